// Win32 side of the spawn built-in and of peek and poke: starting programs
// by path with their command line, and checked access to the process's own
// memory.
//
// Owns: nothing.
#include <cstring>
#include <string>

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32_common.h"

bool os_is_program_file(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t os_start_program(const char* path, char* const* argv, char* const* environment, bool wait,
                         void (*interrupted)()) {
  std::string line;
  for (char* const* a = argv; *a; ++a) win32_append_argument(&line, *a);
  HANDLE process = win32_start(path, line, environment);
  if (!process) return -1;
  if (!wait) {
    int64_t id = int64_t(GetProcessId(process));
    CloseHandle(process);
    return id;
  }
  return win32_wait(process, interrupted);
}

bool os_read_memory(uint64_t address, void* buffer, size_t length) {
  if (address > UINTPTR_MAX) return false;
  SIZE_T n = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(uintptr_t(address)), buffer, length,
                           &n) &&
         n == length;
}

bool os_write_memory(uint64_t address, const void* buffer, size_t length) {
  if (address > UINTPTR_MAX) return false;
  // Only memory the program may write: WriteProcessMemory would also change
  // read-only pages (code) of its own process.
  MEMORY_BASIC_INFORMATION info;
  uintptr_t at = uintptr_t(address);
  uintptr_t end = at + length;
  while (at < end) {
    if (!VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) || info.State != MEM_COMMIT)
      return false;
    DWORD p = info.Protect & 0xFF;
    if (!(p == PAGE_READWRITE || p == PAGE_EXECUTE_READWRITE || p == PAGE_WRITECOPY ||
          p == PAGE_EXECUTE_WRITECOPY) || (info.Protect & PAGE_GUARD))
      return false;
    at = uintptr_t(info.BaseAddress) + info.RegionSize;
  }
  std::memcpy(reinterpret_cast<void*>(uintptr_t(address)), buffer, length);
  return true;
}
