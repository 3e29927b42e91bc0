// The few POSIX calls the unit tests make, for the Windows build: mkdir with
// a mode (Windows has none to give), mkdtemp, the folder for temporary files
// (Windows has no /tmp), text mode's line ends, the local time's offset, file
// times, and whether a descriptor is open.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <sys/utime.h>
#else
#include <fcntl.h>
#endif

#ifdef _WIN32

inline int mkdir(const char* path, int) { return _mkdir(path); }

inline char* mkdtemp(char* pattern) {
  if (!_mktemp(pattern)) return nullptr;
  return _mkdir(pattern) == 0 ? pattern : nullptr;
}
#endif

// The folder for a test's temporary files, with "/" at the end.
inline std::string test_temp_folder() {
#ifdef _WIN32
  std::string path = std::filesystem::temp_directory_path().string();
  for (char& c : path) c = c == '\\' ? '/' : c;
  if (path.empty() || path.back() != '/') path += '/';
  return path;
#else
  return "/tmp/";
#endif
}

// Lines as text mode writes them: each newline as CR LF on Windows.
inline std::string text_lines(const std::string& text) {
#ifdef _WIN32
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

// Seconds east of UTC of the local time at t.
inline long utc_offset(time_t t) {
#ifdef _WIN32
  struct tm local = *std::localtime(&t);
  return long(_mkgmtime(&local) - t);
#else
  struct tm local;
  localtime_r(&t, &local);
  return local.tm_gmtoff;
#endif
}

// Sets a file's access and write times; true when done.
inline bool set_file_times(const char* path, time_t access, time_t write) {
#ifdef _WIN32
  struct _utimbuf times = {access, write};
  return _utime(path, &times) == 0;
#else
  struct timespec times[2] = {{access, 0}, {write, 0}};
  return utimensat(AT_FDCWD, path, times, 0) == 0;
#endif
}

inline bool descriptor_open(int fd) {
#ifdef _WIN32
  return _get_osfhandle(fd) != -1;
#else
  return fcntl(fd, F_GETFD) != -1;
#endif
}
