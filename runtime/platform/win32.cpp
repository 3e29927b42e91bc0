// Win32 implementation of the platform layer (platform.h): paths, files,
// directory search, environment and process facts.
//
// Owns: the last error of a platform call and the open directory searches
// (each search holds its own sorted name list).
//
// Descriptors are those of the C runtime (msvcrt): the stream table, the
// file built-ins and the standard streams share one numbering, as on POSIX.
#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <initializer_list>
#include <string>
#include <vector>

#include <fcntl.h>
#include <float.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>

#include "platform/win32_common.h"

const char os_path_separator = '\\';
// The Windows command interpreter does not expand wildcards: the runtime does.
bool os_expand_wildcards = true;
const char os_executable_suffix[] = ".exe";
const char os_path_list_separator = ';';
const bool os_posix_shell = false;
const bool os_names_ignore_case = true;
const bool os_text_newline_crlf = true;

static OsError last_error = OS_ERR_NONE;

OsError win32_error_kind(unsigned long code) {
  switch (code) {
    case ERROR_SUCCESS: return OS_ERR_NONE;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return OS_ERR_EXISTS;
    case ERROR_TOO_MANY_OPEN_FILES: return OS_ERR_TOO_MANY_FILES;
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: case ERROR_INVALID_NAME: return OS_ERR_NOT_FOUND;
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return OS_ERR_ACCESS;
    default: return OS_ERR_OTHER;
  }
}

OsError win32_errno_kind(int number) {
  switch (number) {
    case 0: return OS_ERR_NONE;
    case EEXIST: return OS_ERR_EXISTS;
    case EMFILE: case ENFILE: return OS_ERR_TOO_MANY_FILES;
    case ENOENT: case ENOTDIR: return OS_ERR_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return OS_ERR_ACCESS;
    default: return OS_ERR_OTHER;
  }
}

static void note_system_error() { last_error = win32_error_kind(GetLastError()); }

OsError os_last_error() { return last_error; }

bool os_is_separator(char c) { return c == '\\' || c == '/'; }

const char* os_file_part(const char* path) {
  const char* part = path;
  // A drive letter's colon ends the directory part too ("C:name").
  if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') part = path + 2;
  for (const char* p = part; *p; ++p)
    if (*p == '\\' || *p == '/') part = p + 1;
  return part;
}

int64_t win32_unix_time(const FILETIME& t) {
  uint64_t ticks = uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime;
  if (ticks == 0) return 0;
  return int64_t(ticks / 10000000ULL) - 11644473600LL;
}

bool os_file_exists(const char* path) {
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
  note_system_error();
  return false;
}

bool os_is_directory(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int os_create_exclusive(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    note_system_error();
    return -1;
  }
  int fd = _open_osfhandle(intptr_t(h), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    last_error = OS_ERR_TOO_MANY_FILES;
  }
  return fd;
}

int os_close(int fd) { return _close(fd); }

bool os_remove_file(const char* path) {
  if (DeleteFileA(path)) return true;
  note_system_error();
  return false;
}

bool os_file_status(const char* path, OsFileStatus* out) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
    note_system_error();
    return false;
  }
  bool directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  bool read_only = data.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  out->size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  out->modified = win32_unix_time(data.ftLastWriteTime);
  out->accessed = win32_unix_time(data.ftLastAccessTime);
  out->changed = win32_unix_time(data.ftCreationTime);
  // The permission bits a C runtime reports for such a file.
  out->mode = read_only ? 0444 : 0666;
  if (directory) out->mode |= 0111;
  out->is_directory = directory;
  out->is_device = data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE;
  out->is_regular = !directory && !out->is_device;
  out->read_only = read_only;
  out->hidden = data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN;
  return true;
}

// ---------------------------------------------------------------------------
// Directory search
// ---------------------------------------------------------------------------

struct OsDirSearch {
  std::vector<OsDirEntry> entries;  // matching entries, sorted by name
  size_t next = 0;
};

OsDirSearch* os_dir_search_open(const char* pattern) {
  const char* name_pattern = os_file_part(pattern);
  std::string all(pattern, size_t(name_pattern - pattern));
  all += "*";
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(all.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // An existing directory without entries is an empty search.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return new OsDirSearch;
    last_error = win32_error_kind(code);
    return nullptr;
  }
  auto* search = new OsDirSearch;
  do {
    if (!os_name_matches(name_pattern, data.cFileName)) continue;
    OsDirEntry e{};
    size_t n = std::strlen(data.cFileName);
    if (n >= sizeof e.name) continue;
    std::memcpy(e.name, data.cFileName, n + 1);
    e.is_directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    e.hidden = data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN;
    e.is_link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    e.size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    e.modified = win32_unix_time(data.ftLastWriteTime);
    search->entries.push_back(e);
  } while (FindNextFileA(h, &data));
  FindClose(h);
  std::sort(search->entries.begin(), search->entries.end(),
            [](const OsDirEntry& a, const OsDirEntry& b) { return std::strcmp(a.name, b.name) < 0; });
  return search;
}

bool os_dir_search_next(OsDirSearch* search, OsDirEntry* out) {
  if (!search || search->next >= search->entries.size()) return false;
  *out = search->entries[search->next++];
  return true;
}

void os_dir_search_close(OsDirSearch* search) { delete search; }

// ---------------------------------------------------------------------------
// Environment and process
// ---------------------------------------------------------------------------

const char* os_getenv(const char* name) { return std::getenv(name); }

// As the Windows ports of other AWKs decide it: the first of LC_ALL,
// LC_CTYPE and LANG that is set names the character set; without them the
// process's ANSI code page does.
bool os_locale_is_utf8() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string lower(value);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  return GetACP() == CP_UTF8;
}

// The C library's wide characters are 16 bits: code points above them keep
// their case.
uint32_t os_upper_case(uint32_t c) { return c > 0xFFFF ? c : uint32_t(towupper(wint_t(c))); }
uint32_t os_lower_case(uint32_t c) { return c > 0xFFFF ? c : uint32_t(towlower(wint_t(c))); }

char** os_environment() { return _environ; }

int os_process_id() { return int(GetCurrentProcessId()); }

bool os_executable_path(char* buffer, size_t size) {
  if (size < 2) return false;
  DWORD n = GetModuleFileNameA(nullptr, buffer, DWORD(size));
  return n > 0 && n < size;
}

const char* os_default_temp_directory() {
  static char directory[MAX_PATH + 1];
  const char* tmp = std::getenv("TMP");
  if (tmp && *tmp) return tmp;
  DWORD n = GetTempPathA(sizeof directory, directory);
  if (n == 0 || n >= sizeof directory) return ".";
  // Without the trailing separator, as the names the program gives.
  if (n > 3 && directory[n - 1] == '\\') directory[n - 1] = '\0';
  return directory;
}

void os_program_name_form(char* path) {
  // ARGV[0] the Windows way: lower case, backslashes, upper-case drive letter.
  for (char* p = path; *p; ++p) {
    *p = char(std::tolower(static_cast<unsigned char>(*p)));
    if (*p == '/') *p = '\\';
  }
  if (path[0] && path[1] == ':') path[0] = char(std::toupper(static_cast<unsigned char>(path[0])));
}

void os_binary_standard_streams() {
  // The runtime writes CR LF itself; the C runtime must not translate again.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  _fmode = _O_BINARY;
}

void os_mask_float_traps() {
  std::feclearexcept(FE_ALL_EXCEPT);
  _clearfp();
  _controlfp(_MCW_EM, _MCW_EM);
}

// Input keeps the platform's text convention: CR LF folded, 0x1A ends it.
int os_posix_rawmode() { return 0; }
