// What the Win32 files of the platform layer share: error classification
// and time conversion.  Included only by runtime/platform/win32_*.cpp.
#pragma once

#include <string>

#include <windows.h>

#include "platform/platform.h"

// The platform's error kind of a system error code (GetLastError) and of a
// C runtime error number (errno).
OsError win32_error_kind(unsigned long code);
OsError win32_errno_kind(int number);
// Seconds since 1970 UTC of a file time; 0 for a zero file time.
int64_t win32_unix_time(const FILETIME& t);
// Whether a console event waits to be served (set by the handler thread);
// sleeps and waits end early on it.
bool win32_event_pending();
// Appends one argument to a command line, quoted the way the C runtime's
// start-up splits it again.
void win32_append_argument(std::string* line, const char* argument);
// Starts command_line (application null: the system searches its first
// word) with this process's standard handles and environment (null: this
// process's); the process handle, or null.
HANDLE win32_start(const char* application, std::string command_line, char* const* environment);
// Waits for a started process and closes its handle: the exit code, or -1.
// While the wait lasts, a pending console event calls interrupted.
int64_t win32_wait(HANDLE process, void (*interrupted)());
