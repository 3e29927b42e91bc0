// POSIX dynamic libraries for foreign function calls (platform.h).
//
// Owns: the loader's reason for the last failed library load.
//
// A name without '/' is tried as lib<name>.so, then as the lib<name>.so.N
// that the library folders hold (lib<name>.so is often only a linker script
// for the linker, or missing where no development package is installed),
// then as <name>.so, then as given, so that programs can name a library the
// short way ("m") or by its installed file name ("libm.so.6").  Names with
// '/' are paths and are used as they are.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

char last_load_reason[512];

void* open_library(const char* file) {
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    std::snprintf(last_load_reason, sizeof last_load_reason, "%s", reason ? reason : "unknown reason");
  }
  return handle;
}

// The version number that follows `prefix` ("lib<name>.so.") in a file
// name: N of lib<name>.so.N or lib<name>.so.N.M...; -1 for other names.
long version_after(const char* file, const char* prefix, size_t prefix_length) {
  if (std::strncmp(file, prefix, prefix_length) != 0) return -1;
  const char* p = file + prefix_length;
  if (*p < '0' || *p > '9') return -1;
  char* end;
  long version = std::strtol(p, &end, 10);
  for (const char* q = end; *q; ++q)
    if (*q != '.' && (*q < '0' || *q > '9')) return -1;
  return version;
}

// Loads the newest lib<name>.so.N of the first library folder that has one:
// the folders of LD_LIBRARY_PATH, the folder the C library came from and its
// /usr twin, then the usual ones.  Of equal versions the shortest name (the
// one the loader records, libm.so.6 rather than libm.so.6.0.1) wins.
void* open_versioned(const char* name) {
  char prefix[300];
  int prefix_length = std::snprintf(prefix, sizeof prefix, "lib%s.so.", name);
  if (prefix_length < 0 || size_t(prefix_length) >= sizeof prefix) return nullptr;

  char folders[4096] = "";
  size_t used = 0;
  auto add = [&](const char* folder, size_t length) {
    if (length == 0 || used + length + 2 > sizeof folders) return;
    std::memcpy(folders + used, folder, length);
    used += length;
    folders[used++] = ':';
    folders[used] = '\0';
  };
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) add(path, std::strlen(path));
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&std::strlen), &info) && info.dli_fname) {
    if (const char* slash = std::strrchr(info.dli_fname, '/')) {
      size_t length = size_t(slash - info.dli_fname);
      add(info.dli_fname, length);
      if (std::strncmp(info.dli_fname, "/lib", 4) == 0) {
        char twin[1024];
        int n = std::snprintf(twin, sizeof twin, "/usr%.*s", int(length), info.dli_fname);
        if (n > 0 && size_t(n) < sizeof twin) add(twin, size_t(n));
      }
    }
  }
  const char usual[] = "/usr/local/lib:/usr/lib:/lib:/usr/lib64:/lib64";
  add(usual, sizeof usual - 1);

  for (char* folder = folders; *folder;) {
    char* end = std::strchr(folder, ':');
    *end = '\0';
    DIR* dir = opendir(folder);
    char best[512] = "";
    long best_version = -1;
    while (dir) {
      dirent* entry = readdir(dir);
      if (!entry) break;
      long version = version_after(entry->d_name, prefix, size_t(prefix_length));
      if (version < 0) continue;
      if (version > best_version ||
          (version == best_version && std::strlen(entry->d_name) < std::strlen(best))) {
        if (std::strlen(entry->d_name) >= sizeof best) continue;
        best_version = version;
        std::strcpy(best, entry->d_name);
      }
    }
    if (dir) closedir(dir);
    if (best_version >= 0) {
      char file[2048];
      int n = std::snprintf(file, sizeof file, "%s/%s", folder, best);
      if (n > 0 && size_t(n) < sizeof file) {
        if (void* handle = open_library(file)) return handle;
      }
    }
    folder = end + 1;
  }
  return nullptr;
}

}  // namespace

const bool os_library_decorated_names = false;
const char os_default_libraries[] = "libc.so.6 libm.so.6";

OsLibrary* os_library_load(const char* name) {
  char candidate[1024];
  bool path = std::strchr(name, '/') != nullptr;
  if (!path) {
    int n = std::snprintf(candidate, sizeof candidate, "lib%s.so", name);
    if (n > 0 && size_t(n) < sizeof candidate) {
      if (void* handle = open_library(candidate)) return static_cast<OsLibrary*>(handle);
    }
    if (void* handle = open_versioned(name)) return static_cast<OsLibrary*>(handle);
    n = std::snprintf(candidate, sizeof candidate, "%s.so", name);
    if (n > 0 && size_t(n) < sizeof candidate) {
      if (void* handle = open_library(candidate)) return static_cast<OsLibrary*>(handle);
    }
  }
  return static_cast<OsLibrary*>(open_library(name));
}

const char* os_library_error() { return last_load_reason; }

void* os_library_symbol(OsLibrary* library, const char* name) {
  return library ? dlsym(static_cast<void*>(library), name) : nullptr;
}

void os_library_free(OsLibrary* library) {
  if (library) dlclose(static_cast<void*>(library));
}
