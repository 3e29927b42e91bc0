// POSIX side of the stream table and the command runner: descriptors,
// transfers and child processes.
//
// Owns: the error number of the last failed stream call.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

extern char** environ;

// Set by each failing call in this file and never cleared on success, so os_stream_error and the
// other queries describe the most recent failure, not the most recent call.
static int stream_errno = 0;

// When set, os_read and os_run_command call it each time a blocking call returns EINTR, then
// retry; os_open_file and os_write retry without it.
void (*os_interrupted_hook)() = nullptr;

// The low two mode bits choose access: 0 read, 1 write, 2 or 3 read-write. The higher bits add
// append, create, truncate and exclusive; for example 0x0301 gives O_WRONLY|O_CREAT|O_TRUNC. The
// 0666 permissions are reduced by the umask.
int os_open_file(const char* path, uint16_t mode, bool inheritable) {
  int flags = 0;
  switch (mode & 3) {
    case 0: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY; break;
    default: flags = O_RDWR; break;
  }
  if (mode & 0x0008) flags |= O_APPEND;
  if (mode & 0x0100) flags |= O_CREAT;
  if (mode & 0x0200) flags |= O_TRUNC;
  if (mode & 0x0400) flags |= O_EXCL;
  if (!inheritable) flags |= O_CLOEXEC;
  int fd;
  do fd = ::open(path, flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) stream_errno = errno;
  return fd;
}

// Returns after the first successful read, which may be shorter than length; 0 means end of input.
long os_read(int fd, void* buffer, size_t length) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) return long(n);
    if (errno != EINTR) {
      stream_errno = errno;
      return -1;
    }
    if (os_interrupted_hook) os_interrupted_hook();
  }
}

// Loops until every byte is written, resuming a short write at `done`. An error after a partial
// write still returns -1. A length of 0 returns 0 without calling write.
long os_write(int fd, const void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      stream_errno = errno;
      return -1;
    }
    done += size_t(n);
  }
  return long(done);
}

int64_t os_seek(int fd, int64_t offset, int origin) {
  // Origin 1 is the current position and 2 is the end; any other value counts from the start.
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  off_t r = ::lseek(fd, off_t(offset), whence);
  if (r < 0) stream_errno = errno;
  return int64_t(r);
}

int os_close_file(int fd) {
  if (::close(fd) == 0) return 0;
  stream_errno = errno;
  // The EINTR is still recorded in stream_errno, even though the call reports success.
  return errno == EINTR ? 0 : -1;  // the descriptor is gone either way
}

bool os_is_terminal(int fd) { return ::isatty(fd) == 1; }

bool os_is_character_device(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

const char* os_null_device() { return "/dev/null"; }
const char* os_console_device() { return "/dev/tty"; }

OsError os_stream_error() {
  switch (stream_errno) {
    case 0: return OS_ERR_NONE;
    case EEXIST: return OS_ERR_EXISTS;
    case EMFILE: case ENFILE: return OS_ERR_TOO_MANY_FILES;
    case ENOENT: case ENOTDIR: return OS_ERR_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return OS_ERR_ACCESS;
    default: return OS_ERR_OTHER;
  }
}
const char* os_stream_error_text() { return std::strerror(stream_errno); }

bool os_stream_error_broken_pipe() { return stream_errno == EPIPE; }
// EDQUOT (quota exhausted) counts as a full disk too.
bool os_stream_error_disk_full() { return stream_errno == ENOSPC || stream_errno == EDQUOT; }

namespace {

// Signals a command starts with, whatever the runtime has installed or
// ignored for itself: a reader that went away ends a writing command.
void default_child_signals(posix_spawnattr_t* attributes) {
  // Initializes `attributes`; the caller must destroy them after spawning. The empty mask keeps
  // the child from inheriting signals the runtime blocked.
  posix_spawnattr_init(attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// A death by signal maps above every exit status; for example, SIGKILL (9) gives 265. A status
// that is neither an exit nor a signal gives -1.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 256 + WTERMSIG(status);
  return -1;
}

}  // namespace

int os_run_command(const char* interpreter, const char* command, char* const* environment) {
  const char* shell = interpreter ? interpreter : "/bin/sh";
  char* const argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"),
                        const_cast<char*>(command), nullptr};
  posix_spawnattr_t attributes;
  default_child_signals(&attributes);
  pid_t child;
  // posix_spawnp searches PATH when the shell name has no '/'. It returns its error number instead
  // of setting errno, hence `stream_errno = rc`.
  int rc = ::posix_spawnp(&child, shell, nullptr, &attributes, argv,
                         environment ? environment : environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    stream_errno = rc;
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      stream_errno = errno;
      return -1;
    }
    if (os_interrupted_hook) os_interrupted_hook();
  }
  return exit_code(status);
}

const bool os_has_real_pipes = true;

// Direction 0 lets the caller read the command's standard output; any other value lets the caller
// write its standard input. Returns the child's id and sets *fd only on success. Both ends are
// created close-on-exec, so the child keeps only the dup2 copy and no other child inherits either
// end.
int64_t os_start_pipe(const char* interpreter, const char* command, char* const* environment,
                      int direction, int* fd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    stream_errno = errno;
    return -1;
  }
  int own = direction == 0 ? ends[0] : ends[1];
  int child_end = direction == 0 ? ends[1] : ends[0];
  int child_target = direction == 0 ? 1 : 0;
  // dup2 onto itself would keep close-on-exec: move a low end out of the way.
  if (child_end <= 2) {
    // If the move fails, the low end stays in place and the dup2 onto itself still follows.
    int moved = ::fcntl(child_end, F_DUPFD_CLOEXEC, 3);
    if (moved >= 0) {
      ::close(child_end);
      child_end = moved;
    }
  }
  const char* shell = interpreter ? interpreter : "/bin/sh";
  char* const argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"),
                        const_cast<char*>(command), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, child_target);
  posix_spawnattr_t attributes;
  default_child_signals(&attributes);
  pid_t child;
  int rc = ::posix_spawnp(&child, shell, &actions, &attributes, argv,
                          environment ? environment : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  if (rc != 0) {
    ::close(own);
    stream_errno = rc;
    return -1;
  }
  *fd = own;
  return child;
}

// Waits for an id returned by os_start_pipe, calling `interrupted` on each EINTR before waiting
// again.
int os_wait_process(int64_t process, void (*interrupted)()) {
  int status = 0;
  while (::waitpid(pid_t(process), &status, 0) < 0) {
    if (errno != EINTR) return -1;
    if (interrupted) interrupted();
  }
  return exit_code(status);
}
