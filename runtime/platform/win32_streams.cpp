// Win32 side of the stream table and the command runner: C runtime
// descriptors in binary mode, transfers, and commands run by the command
// interpreter with "/c".
//
// Owns: the error of the last failed stream call.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32_common.h"

namespace {
// Either a C runtime error number or a system error code, whichever the
// failing call gave.
int stream_errno = 0;
DWORD stream_system_error = 0;

void note_errno() {
  stream_errno = errno;
  stream_system_error = 0;
}
void note_system_error() {
  stream_errno = 0;
  stream_system_error = GetLastError();
}
}  // namespace

void (*os_interrupted_hook)() = nullptr;

int os_open_file(const char* path, uint16_t mode, bool inheritable) {
  int flags = _O_BINARY;
  switch (mode & 3) {
    case 0: flags |= _O_RDONLY; break;
    case 1: flags |= _O_WRONLY; break;
    default: flags |= _O_RDWR; break;
  }
  if (mode & 0x0008) flags |= _O_APPEND;
  if (mode & 0x0100) flags |= _O_CREAT;
  if (mode & 0x0200) flags |= _O_TRUNC;
  if (mode & 0x0400) flags |= _O_EXCL;
  if (!inheritable) flags |= _O_NOINHERIT;
  int fd = _sopen(path, flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (fd < 0) note_errno();
  return fd;
}

long os_read(int fd, void* buffer, size_t length) {
  if (length > 0x40000000) length = 0x40000000;
  for (;;) {
    int n = _read(fd, buffer, unsigned(length));
    if (n >= 0) return long(n);
    // A console read ended by Ctrl-C: serve the event, then read on.
    if (errno == EINTR || (win32_event_pending() && os_interrupted_hook)) {
      if (os_interrupted_hook) os_interrupted_hook();
      continue;
    }
    // A pipe whose writer has gone reads as its end.
    if (errno == EPIPE || GetLastError() == ERROR_BROKEN_PIPE) return 0;
    note_errno();
    return -1;
  }
}

long os_write(int fd, const void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t chunk = length - done;
    if (chunk > 0x40000000) chunk = 0x40000000;
    int n = _write(fd, static_cast<const char*>(buffer) + done, unsigned(chunk));
    if (n < 0) {
      note_errno();
      if (GetLastError() == ERROR_NO_DATA || GetLastError() == ERROR_BROKEN_PIPE) stream_errno = EPIPE;
      return -1;
    }
    if (n == 0) {  // a full disk writes nothing
      stream_errno = ENOSPC;
      return -1;
    }
    done += size_t(n);
  }
  return long(done);
}

int64_t os_seek(int fd, int64_t offset, int origin) {
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  int64_t r = _lseeki64(fd, offset, whence);
  if (r < 0) note_errno();
  return r;
}

int os_close_file(int fd) {
  if (_close(fd) == 0) return 0;
  note_errno();
  return -1;
}

bool os_is_terminal(int fd) { return _isatty(fd) != 0; }

bool os_is_character_device(int fd) {
  HANDLE h = HANDLE(_get_osfhandle(fd));
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR;
}

const char* os_null_device() { return "NUL"; }
const char* os_console_device() { return "CON"; }

OsError os_stream_error() {
  if (stream_system_error) return win32_error_kind(stream_system_error);
  return win32_errno_kind(stream_errno);
}
const char* os_stream_error_text() {
  if (stream_system_error) {
    static char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             stream_system_error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = 0;
    if (n > 0) return text;
  }
  return std::strerror(stream_errno);
}
bool os_stream_error_broken_pipe() { return stream_errno == EPIPE; }
bool os_stream_error_disk_full() {
  return stream_errno == ENOSPC || stream_system_error == ERROR_DISK_FULL ||
         stream_system_error == ERROR_HANDLE_DISK_FULL;
}

// ---------------------------------------------------------------------------
// Starting processes
// ---------------------------------------------------------------------------

void win32_append_argument(std::string* line, const char* argument) {
  if (!line->empty()) *line += ' ';
  if (*argument && !std::strpbrk(argument, " \t\n\v\"")) {
    *line += argument;
    return;
  }
  // The C runtime's rules: backslashes count only before a double quote.
  *line += '"';
  size_t backslashes = 0;
  for (const char* p = argument; *p; ++p) {
    if (*p == '\\') {
      ++backslashes;
    } else if (*p == '"') {
      line->append(backslashes + 1, '\\');  // doubles those already written
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    *line += *p;
  }
  line->append(backslashes, '\\');
  *line += '"';
}

// The environment block CreateProcessA takes: NAME=value texts one after
// another, each ended by NUL, and one more NUL.
std::string win32_environment_block(char* const* environment) {
  std::string block;
  for (char* const* e = environment; *e; ++e) {
    block += *e;
    block += '\0';
  }
  if (block.empty()) block += '\0';
  block += '\0';
  return block;
}

// Starts command_line (application may be null: the first word is then
// searched for) with the standard handles of this process; the process
// handle or null.
HANDLE win32_start(const char* application, std::string command_line, char* const* environment) {
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = HANDLE(_get_osfhandle(0));
  startup.hStdOutput = HANDLE(_get_osfhandle(1));
  startup.hStdError = HANDLE(_get_osfhandle(2));
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    if (h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  std::string block;
  if (environment) block = win32_environment_block(environment);
  PROCESS_INFORMATION info;
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  if (!CreateProcessA(application, line.data(), nullptr, nullptr, TRUE, 0,
                      environment ? block.data() : nullptr, nullptr, &startup, &info)) {
    note_system_error();
    return nullptr;
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

// Waits for a started process; its exit code, or -1.  Console events that
// arrive meanwhile are served by interrupted.
int64_t win32_wait(HANDLE process, void (*interrupted)()) {
  for (;;) {
    DWORD r = WaitForSingleObject(process, 50);
    if (r == WAIT_OBJECT_0) break;
    if (r != WAIT_TIMEOUT) {
      CloseHandle(process);
      return -1;
    }
    if (win32_event_pending() && interrupted) interrupted();
  }
  DWORD code = 0;
  bool ok = GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return ok ? int64_t(code) : -1;
}

int os_run_command(const char* interpreter, const char* command, char* const* environment) {
  const char* shell = interpreter;
  if (!shell) shell = std::getenv("COMSPEC");
  if (!shell) shell = "cmd.exe";
  // The interpreter takes the rest of its command line as the command,
  // unchanged.
  std::string line;
  win32_append_argument(&line, shell);
  line += " /c ";
  line += command;
  HANDLE process = win32_start(nullptr, line, environment);
  if (!process) return -1;
  return int(win32_wait(process, os_interrupted_hook));
}

// Pipes are made of temporary files through the command interpreter: no
// command runs beside the runtime.
const bool os_has_real_pipes = false;
int64_t os_start_pipe(const char*, const char*, char* const*, int, int* fd) {
  *fd = -1;
  return -1;
}
int os_wait_process(int64_t, void (*)()) { return -1; }
