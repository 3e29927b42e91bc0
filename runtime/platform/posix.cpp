// POSIX implementation of the platform layer (platform.h).
//
// Owns: the last error of a platform call and the open directory searches
// (each search holds its own sorted name list).
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <clocale>
#include <cwctype>
#include <vector>

#include <dirent.h>
#include <langinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

const char os_path_separator = '/';
bool os_expand_wildcards = false;
const char os_executable_suffix[] = "";
const char os_path_list_separator = ':';
const bool os_posix_shell = true;
const bool os_names_ignore_case = false;
const bool os_text_newline_crlf = false;

// Holds the mapped error of the latest call that went through note_errno. Successful calls do not
// reset it, so it only describes a failure when read right after a call that failed.
// os_is_directory and os_close never set it.
static OsError last_error = OS_ERR_NONE;

// Must run right after the failing system call, before anything else can overwrite errno. ENOTDIR
// counts as not found: with "a/b" where "a" is a plain file, stat fails with ENOTDIR and this
// stores OS_ERR_NOT_FOUND.
static void note_errno() {
  switch (errno) {
    case 0: last_error = OS_ERR_NONE; break;
    case EEXIST: last_error = OS_ERR_EXISTS; break;
    case EMFILE: case ENFILE: last_error = OS_ERR_TOO_MANY_FILES; break;
    case ENOENT: case ENOTDIR: last_error = OS_ERR_NOT_FOUND; break;
    case EACCES: case EPERM: case EROFS: last_error = OS_ERR_ACCESS; break;
    default: last_error = OS_ERR_OTHER; break;
  }
}

OsError os_last_error() { return last_error; }

bool os_is_separator(char c) { return c == '/'; }

// "dir/sub/name.txt" gives "name.txt", "dir/" gives the empty string, and a path with no slash is
// returned whole. The result points into the caller's string.
const char* os_file_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool os_file_exists(const char* path) {
  struct stat st;
  if (::stat(path, &st) == 0) return true;
  note_errno();
  return false;
}

// stat follows symbolic links, so a link to a directory counts as one. A failure here is not
// recorded in last_error.
bool os_is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int os_create_exclusive(const char* path) {
  // With O_CREAT|O_EXCL an existing path fails with EEXIST, reported as OS_ERR_EXISTS. The 0666
  // mode is reduced by the process umask, and O_CLOEXEC keeps the descriptor out of programs
  // started with exec.
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) note_errno();
  return fd;
}

int os_close(int fd) { return ::close(fd); }

bool os_remove_file(const char* path) {
  if (::unlink(path) == 0) return true;
  note_errno();
  return false;
}

bool os_file_status(const char* path, OsFileStatus* out) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    note_errno();
    return false;
  }
  out->size = uint64_t(st.st_size);
  out->modified = st.st_mtime;
  out->accessed = st.st_atime;
  out->changed = st.st_ctime;
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits; the
  // type is reported in the flags below.
  out->mode = uint32_t(st.st_mode & 07777);
  out->is_directory = S_ISDIR(st.st_mode);
  out->is_regular = S_ISREG(st.st_mode);
  out->is_device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  // Looks only at the owner's write bit, not at whether the calling user may write.
  out->read_only = !(st.st_mode & S_IWUSR);
  // Follows the dot-name rule on the last component: "dir/.profile" is hidden and "dir/profile" is
  // not.
  out->hidden = os_file_part(path)[0] == '.';
  return true;
}

// ---------------------------------------------------------------------------
// Directory search
// ---------------------------------------------------------------------------

struct OsDirSearch {
  // Kept with its trailing slash so that directory + name in os_dir_search_next is a usable path.
  std::string directory;            // with its trailing separator, or empty
  std::vector<std::string> names;   // matching names, sorted
  // Index into names of the next entry to report.
  size_t next = 0;
};

OsDirSearch* os_dir_search_open(const char* pattern) {
  const char* name_pattern = os_file_part(pattern);
  std::string directory(pattern, size_t(name_pattern - pattern));
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (!dir) {
    note_errno();
    return nullptr;
  }
  auto* search = new OsDirSearch;
  search->directory = directory;
  while (struct dirent* entry = ::readdir(dir)) {
    if (os_name_matches(name_pattern, entry->d_name)) search->names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // Sorting makes the order of results independent of the order in which readdir returns entries.
  std::sort(search->names.begin(), search->names.end());
  return search;
}

bool os_dir_search_next(OsDirSearch* search, OsDirEntry* out) {
  if (!search) return false;
  while (search->next < search->names.size()) {
    const std::string& name = search->names[search->next++];
    // A name too long to copy with its terminator is skipped. next has already moved past it, so
    // it is never retried.
    if (name.size() >= sizeof out->name) continue;  // cannot be reported whole
    std::memcpy(out->name, name.c_str(), name.size() + 1);
    std::string full = search->directory + name;
    struct stat st;
    // lstat reveals whether the entry is a link. For a link, stat then replaces the data with the
    // target's, so the directory flag, size and time describe the target. A dangling link keeps
    // the link's own data.
    bool known = ::lstat(full.c_str(), &st) == 0;
    out->is_link = known && S_ISLNK(st.st_mode);
    if (out->is_link) {
      struct stat target;
      if (::stat(full.c_str(), &target) == 0) st = target;
    }
    out->is_directory = known && S_ISDIR(st.st_mode);
    out->hidden = name[0] == '.';
    // If lstat fails, for example because the entry was removed after the listing, size and time
    // are 0 and the entry is not a directory.
    out->size = known ? uint64_t(st.st_size) : 0;
    out->modified = known ? int64_t(st.st_mtime) : 0;
    return true;
  }
  return false;
}

void os_dir_search_close(OsDirSearch* search) { delete search; }

// ---------------------------------------------------------------------------
// Environment and process
// ---------------------------------------------------------------------------

const char* os_getenv(const char* name) { return std::getenv(name); }

// decided is -1 until the first call, then 0 or 1 for the rest of the process. The first call sets
// LC_CTYPE from the environment for the whole process. If the code set is not UTF-8 it puts back
// the "C" locale, so later calls such as towupper run under a known locale.
bool os_locale_is_utf8() {
  static int decided = -1;
  if (decided < 0) {
    decided = 0;
    if (std::setlocale(LC_CTYPE, "")) {
      const char* set = nl_langinfo(CODESET);
      decided = set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
      if (!decided) std::setlocale(LC_CTYPE, "C");
    }
  }
  return decided == 1;
}

// The mapping depends on the LC_CTYPE locale, which os_locale_is_utf8 may have changed.
uint32_t os_upper_case(uint32_t c) { return uint32_t(std::towupper(wint_t(c))); }
uint32_t os_lower_case(uint32_t c) { return uint32_t(std::towlower(wint_t(c))); }

char** os_environment() { return environ; }

int os_process_id() { return int(::getpid()); }

bool os_executable_path(char* buffer, size_t size) {
  if (size < 2) return false;
  // readlink does not add a terminator, so one byte is kept free for it. A result that fills all
  // size - 1 bytes may be cut short and is refused. With size 16, a 15-byte path gives n = 15 >=
  // 15, and the call returns false.
  ssize_t n = ::readlink("/proc/self/exe", buffer, size - 1);
  if (n <= 0 || size_t(n) >= size - 1) return false;
  buffer[n] = '\0';
  return true;
}

void os_program_name_form(char*) {}

const char* os_default_temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as if it were unset.
  return dir && *dir ? dir : "/tmp";
}

void os_binary_standard_streams() {
  // POSIX streams never translate line ends.
}

int os_posix_rawmode() { return 3; }

// Clears any pending floating-point flags. On glibc it also disables trapping, so invalid or
// overflowing operations give NaN or infinity instead of SIGFPE. Elsewhere only the flags are
// cleared.
void os_mask_float_traps() {
  std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__GLIBC__)
  fedisableexcept(FE_ALL_EXCEPT);
#endif
}
