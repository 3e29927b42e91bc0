// POSIX dynamic libraries for foreign function calls (platform.h).
//
// Owns: the error code of the last failed library load.
//
// A name without '/' is tried as lib<name>.so, then <name>.so, then as
// given, so that programs can name a library the short way ("m") or by its
// installed file name ("libm.so.6").  Names with '/' are paths and are used
// as they are.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>

#include "platform/platform.h"

namespace {
int last_load_error = 0;
}

const bool os_library_decorated_names = false;
const char os_default_libraries[] = "libc.so.6 libm.so.6";

OsLibrary* os_library_load(const char* name) {
  char candidate[1024];
  const char* forms[3] = {"lib%s.so", "%s.so", "%s"};
  int first = std::strchr(name, '/') ? 2 : 0;
  last_load_error = 0;
  for (int k = first; k < 3; ++k) {
    int n = std::snprintf(candidate, sizeof candidate, forms[k], name);
    if (n < 0 || size_t(n) >= sizeof candidate) continue;
    errno = 0;
    void* handle = dlopen(candidate, RTLD_NOW | RTLD_LOCAL);
    if (handle) return static_cast<OsLibrary*>(handle);
    last_load_error = errno ? errno : ENOENT;
  }
  if (!last_load_error) last_load_error = ENAMETOOLONG;
  return nullptr;
}

int os_library_error() { return last_load_error; }

void* os_library_symbol(OsLibrary* library, const char* name) {
  return library ? dlsym(static_cast<void*>(library), name) : nullptr;
}

void os_library_free(OsLibrary* library) {
  if (library) dlclose(static_cast<void*>(library));
}
