// Win32 dynamic-link libraries for foreign function calls (platform.h): the
// system's own search and name forms ("kernel32" finds kernel32.dll), and
// decorated names ("_name@bytes", "nameA") worth a second lookup.
//
// Owns: the error code of the last failed library load.
#include <cstdio>
#include <windows.h>

#include "platform/platform.h"

namespace {
DWORD last_load_error = 0;
}

const bool os_library_decorated_names = true;
const char os_default_libraries[] =
    "user32 kernel32 gdi32 comdlg32 shellapi32 wsock32 tcpcfg winmm advapi32 lz32 mpr msacm32 olecli32 "
    "olesrv32 rpcndr rpcns4 rpcrt4 version vfw32 netapi32";

OsLibrary* os_library_load(const char* name) {
  // A missing library fails quietly instead of a dialog box.
  UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryA(name);
  last_load_error = module ? 0 : GetLastError();
  SetErrorMode(previous);
  return reinterpret_cast<OsLibrary*>(module);
}

const char* os_library_error() {
  static char text[32];
  std::snprintf(text, sizeof text, "error code %lu", static_cast<unsigned long>(last_load_error));
  return text;
}

void* os_library_symbol(OsLibrary* library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void os_library_free(OsLibrary* library) {
  if (library) FreeLibrary(reinterpret_cast<HMODULE>(library));
}
