// POSIX side of the spawn built-in and of peek and poke: starting programs
// by path with an argument vector, and checked access to the process's own
// memory.
//
// Owns: nothing.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/platform.h"

extern char** environ;

bool os_is_program_file(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

int64_t os_start_program(const char* path, char* const* argv, char* const* environment, bool wait,
                         void (*interrupted)()) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child;
  int rc = ::posix_spawn(&child, path, nullptr, &attributes, argv, environment ? environment : environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return -1;
  if (!wait) return child;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
    if (interrupted) interrupted();
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 256 + WTERMSIG(status);
  return -1;
}

// The kernel copies with the process's own access rights and answers EFAULT
// for memory that is not mapped (or not writable), instead of a crash.
bool os_read_memory(uint64_t address, void* buffer, size_t length) {
  struct iovec local = {buffer, length};
  struct iovec remote = {reinterpret_cast<void*>(uintptr_t(address)), length};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(length);
}

bool os_write_memory(uint64_t address, const void* buffer, size_t length) {
  struct iovec local = {const_cast<void*>(buffer), length};
  struct iovec remote = {reinterpret_cast<void*>(uintptr_t(address)), length};
  return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(length);
}
