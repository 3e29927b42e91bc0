// Win32 side of the file, directory and time built-ins: status records,
// the read-only attribute, directories, byte-range locks, resizing and the
// local clock.
//
// Owns no state.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <direct.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32_common.h"

namespace {

// Devices (NUL, CON, COM1, and "/dev/null" in any case, the runtime's name
// of NUL) have no status in the C runtime: one is opened without access
// and the system says what it is.
bool device_status(const char* path, OsStatusRecord* out) {
  const char* name = _stricmp(path, "/dev/null") == 0 ? "NUL" : path;
  HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(h);
  CloseHandle(h);
  if (type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE) return false;
  *out = OsStatusRecord{};
  out->mode = (type == FILE_TYPE_CHAR ? _S_IFCHR : _S_IFIFO) | _S_IREAD | _S_IWRITE;
  out->links = 1;
  return true;
}

}  // namespace

bool os_status_record(const char* path, int fd, OsStatusRecord* out) {
  struct _stat64 st;
  int rc = path ? _stat64(path, &st) : _fstat64(fd, &st);
  if (rc != 0) return path && device_status(path, out);
  out->device = uint64_t(st.st_dev);
  out->inode = uint64_t(st.st_ino);
  out->rdev = uint64_t(st.st_rdev);
  out->size = uint64_t(st.st_size);
  out->mode = uint32_t(st.st_mode);
  out->links = uint32_t(st.st_nlink);
  out->uid = uint32_t(st.st_uid);
  out->gid = uint32_t(st.st_gid);
  out->accessed = int64_t(st.st_atime);
  out->modified = int64_t(st.st_mtime);
  out->changed = int64_t(st.st_ctime);
  return true;
}

// Links are not followed apart: a link's own status is its target's, and no
// link target is read (Windows symbolic links need privileges to make and
// are rare; directory searches still mark reparse points).
bool os_link_status_record(const char* path, OsStatusRecord* out) { return os_status_record(path, -1, out); }
long os_read_link(const char*, char*, size_t) { return -1; }

bool os_mode_is_directory(uint32_t mode) { return (mode & _S_IFMT) == _S_IFDIR; }
bool os_mode_is_character_device(uint32_t mode) { return (mode & _S_IFMT) == _S_IFCHR; }
bool os_mode_is_pipe(uint32_t mode) { return (mode & _S_IFMT) == _S_IFIFO; }
bool os_mode_owner_writable(uint32_t mode) { return (mode & _S_IWRITE) != 0; }

// The Windows meaning of permission bits: a file without any write bit is
// read-only; the other bits have no counterpart.
bool os_set_permissions(const char* path, uint32_t bits) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (bits & 0222) attributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  else attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesA(path, attributes) != 0;
}

bool os_make_directory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }
bool os_remove_directory(const char* path) { return RemoveDirectoryA(path) != 0; }

bool os_rename_no_replace(const char* old_path, const char* new_path) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when new_path exists.
  return MoveFileExA(old_path, new_path, MOVEFILE_COPY_ALLOWED) != 0;
}

bool os_change_directory(const char* path) { return SetCurrentDirectoryA(path) != 0; }

size_t os_current_directory(char* buffer, size_t size) {
  // The length written, or the size needed (NUL included) when it does not fit.
  return size_t(GetCurrentDirectoryA(DWORD(size), buffer));
}

// Windows keeps a current directory for each drive: the full path of the
// bare drive name "X:" is it (the drive's root when none was kept).
size_t os_drive_directory(int drive, char* buffer, size_t size) {
  if (drive == 0) return os_current_directory(buffer, size);
  if (drive < 1 || drive > 26) return 0;
  char name[3] = {char('A' + drive - 1), ':', 0};
  size_t length = size_t(GetFullPathNameA(name, DWORD(size), buffer, nullptr));
  // A separator at the end is dropped, except after the root "X:\".
  if (length > 3 && length < size && buffer[length - 1] == '\\') buffer[--length] = 0;
  return length;
}

namespace {

HANDLE handle_of(int fd) { return HANDLE(_get_osfhandle(fd)); }

}  // namespace

bool os_lock_range(int fd, int64_t offset, int64_t length, bool exclusive, bool wait) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED where = {};
  where.Offset = DWORD(uint64_t(offset));
  where.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return LockFileEx(h, flags, 0, DWORD(uint64_t(length)), DWORD(uint64_t(length) >> 32), &where) != 0;
}

bool os_unlock_range(int fd, int64_t offset, int64_t length) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED where = {};
  where.Offset = DWORD(uint64_t(offset));
  where.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  return UnlockFileEx(h, 0, DWORD(uint64_t(length)), DWORD(uint64_t(length) >> 32), &where) != 0;
}

bool os_resize_file(int fd, int64_t size) { return _chsize_s(fd, size) == 0; }

bool os_commit_file(int fd) { return _commit(fd) == 0; }

bool os_descriptor_allows(int fd, int direction) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The C runtime keeps no access mode readable from outside: a zero-length
  // transfer in the wanted direction tells whether the handle allows it.
  DWORD n = 0;
  char byte;
  bool can_read = ReadFile(h, &byte, 0, &n, nullptr) != 0;
  bool can_write = WriteFile(h, &byte, 0, &n, nullptr) != 0;
  if (direction == 0) return can_read;
  if (direction == 1) return can_write;
  return can_read && can_write;
}

int os_duplicate_descriptor(int fd) { return _dup(fd); }

int64_t os_current_time() { return int64_t(_time64(nullptr)); }

int64_t os_local_offset(int64_t utc_seconds) {
  __time64_t t = utc_seconds;
  struct tm local, universal;
  if (_localtime64_s(&local, &t) != 0 || _gmtime64_s(&universal, &t) != 0) return 0;
  // The difference of the two broken-down times, as seconds.
  local.tm_isdst = 0;
  universal.tm_isdst = 0;
  return int64_t(_mkgmtime64(&local) - _mkgmtime64(&universal));
}

size_t os_copy_readable(void* to, uintptr_t address, size_t length) {
  size_t done = 0;
  const size_t page = 4096;
  while (done < length) {
    size_t chunk = page - (address + done) % page;
    if (chunk > length - done) chunk = length - done;
    SIZE_T n = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address + done),
                           static_cast<char*>(to) + done, chunk, &n) || n == 0)
      break;
    done += size_t(n);
    if (n < chunk) break;
  }
  return done;
}
