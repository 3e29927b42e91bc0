// POSIX side of the file, directory and time built-ins: status records,
// permissions, directories, byte-range locks, resizing and the local clock.
//
// Owns no state.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace {

// Copies the whole st_mode, type bits included, unlike os_file_status, which keeps only 07777; the
// os_mode_* tests below rely on those type bits.
void fill_status(const struct stat& st, OsStatusRecord* out) {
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
}

}  // namespace

bool os_status_record(const char* path, int fd, OsStatusRecord* out) {
  struct stat st;
  // A null path means the record describes the open descriptor fd.
  int rc = path ? ::stat(path, &st) : ::fstat(fd, &st);
  if (rc != 0) return false;
  fill_status(st, out);
  return true;
}

// lstat describes a symbolic link itself, not its target.
bool os_link_status_record(const char* path, OsStatusRecord* out) {
  struct stat st;
  if (::lstat(path, &st) != 0) return false;
  fill_status(st, out);
  return true;
}

// Returns the number of bytes stored (no terminator is added), or a larger size to retry with when
// the target may not fit. With size 64 and a 100-byte target, n is 64, st_size is 100, and 100 is
// returned.
long os_read_link(const char* path, char* buffer, size_t size) {
  struct stat st;
  if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
  ssize_t n = ::readlink(path, buffer, size);
  if (n < 0) return -1;
  // readlink cuts silently: a full buffer may hold only the start.
  if (size_t(n) == size && st.st_size > 0 && size_t(st.st_size) > size) return long(st.st_size);
  // When lstat gives no larger size, one more than the buffer is asked for.
  if (size_t(n) == size) return long(size) + 1;
  return long(n);
}

bool os_mode_is_directory(uint32_t mode) { return S_ISDIR(mode); }
bool os_mode_is_character_device(uint32_t mode) { return S_ISCHR(mode); }
bool os_mode_is_pipe(uint32_t mode) { return S_ISFIFO(mode); }
bool os_mode_owner_writable(uint32_t mode) { return (mode & S_IWUSR) != 0; }

bool os_set_permissions(const char* path, uint32_t bits) {
  return ::chmod(path, mode_t(bits & kOsPermissionBits)) == 0;
}

// The 0777 mode is reduced by the process umask.
bool os_make_directory(const char* path) { return ::mkdir(path, 0777) == 0; }
bool os_remove_directory(const char* path) { return ::rmdir(path) == 0; }

bool os_rename_no_replace(const char* old_path, const char* new_path) {
  // RENAME_NOREPLACE makes the kernel refuse with EEXIST when new_path exists. Other errors than
  // EINVAL or ENOSYS are returned as failure without the fallback.
  if (::renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: test, then rename.
  struct stat st;
  // lstat so that any existing entry, even a dangling link, blocks the rename.
  if (::lstat(new_path, &st) == 0) return false;
  return ::rename(old_path, new_path) == 0;
}

bool os_change_directory(const char* path) { return ::chdir(path) == 0; }

size_t os_current_directory(char* buffer, size_t size) {
  // Returns the name's length. On ERANGE it returns a larger size to retry with, 256 -> 512; other
  // errors give 0.
  if (::getcwd(buffer, size)) return std::strlen(buffer);
  // The system does not tell how long the name is: twice the room is tried.
  return errno == ERANGE ? size * 2 : 0;
}

// The drive number is ignored; every drive maps to the current directory.
size_t os_drive_directory(int, char* buffer, size_t size) { return os_current_directory(buffer, size); }

namespace {

// POSIX record locks counted from the start of the file; a length of 0 runs to the end of the file
// and beyond. F_SETLKW waits for a conflicting lock and is retried after a signal; F_SETLK fails
// at once.
bool lock_call(int fd, short type, int64_t offset, int64_t length, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(offset);
  lock.l_len = off_t(length);
  int rc;
  do rc = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

bool os_lock_range(int fd, int64_t offset, int64_t length, bool exclusive, bool wait) {
  return lock_call(fd, exclusive ? F_WRLCK : F_RDLCK, offset, length, wait);
}

bool os_unlock_range(int fd, int64_t offset, int64_t length) {
  return lock_call(fd, F_UNLCK, offset, length, false);
}

bool os_resize_file(int fd, int64_t size) {
  int rc;
  do rc = ::ftruncate(fd, off_t(size));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool os_commit_file(int fd) { return ::fsync(fd) == 0; }

// direction 0 asks about reading and 1 about writing. A read-write descriptor answers true for any
// direction; other values are false otherwise.
bool os_descriptor_allows(int fd, int direction) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int access = flags & O_ACCMODE;
  if (access == O_RDWR) return true;
  if (direction == 0) return access == O_RDONLY;
  if (direction == 1) return access == O_WRONLY;
  return false;
}

// F_DUPFD with 3 takes the lowest free descriptor of at least 3, so the copy never becomes
// standard input, output or error.
int os_duplicate_descriptor(int fd) { return ::fcntl(fd, F_DUPFD, 3); }

int64_t os_current_time() { return int64_t(std::time(nullptr)); }

int64_t os_local_offset(int64_t utc_seconds) {
  time_t t = time_t(utc_seconds);
  struct tm local;
  if (!::localtime_r(&t, &local)) return 0;
  // tm_gmtoff is in seconds east of UTC and includes daylight saving for that moment: UTC+1 in
  // summer time gives 7200. A conversion failure gives 0.
  return int64_t(local.tm_gmtoff);
}

size_t os_copy_readable(void* to, uintptr_t address, size_t length) {
  // The kernel copies and reports an unmapped page as an error, where a
  // plain copy would end the process.  Page by page, so that a readable
  // start before an unreadable page still counts.
  size_t done = 0;
  const size_t page = 4096;
  while (done < length) {
    // Chunks never cross a 4096-byte boundary: address 0x1ff0 with length 0x30 reads 16 bytes,
    // then 32 bytes.
    size_t chunk = page - (address + done) % page;
    if (chunk > length - done) chunk = length - done;
    struct iovec local = {static_cast<char*>(to) + done, chunk};
    struct iovec remote = {reinterpret_cast<void*>(address + done), chunk};
    ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += size_t(n);
    // A short or failed chunk ends the copy; the result counts only the bytes copied before it.
    if (size_t(n) < chunk) break;
  }
  return done;
}
