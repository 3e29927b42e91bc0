// Win32 side of console events, sleeping and the immediate exit: the
// console's control handler runs on a thread of its own and hands each event
// to the recorder the signal module installed.  Ctrl-C and Ctrl-Break are
// served by the interpreter; closing the window, log-off and shutdown end the
// process with 255 once served (the system ends it anyway soon after the
// handler returns).
//
// Owns: the recorder pointer, whether the handler is installed, and the flag
// of events waiting to be served.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32_common.h"

namespace {

void (*volatile recorder)(int event) = nullptr;
bool installed = false;
volatile LONG pending = 0;

constexpr DWORD kEndingGraceMs = 4000;

BOOL WINAPI on_console_event(DWORD type) {
  int event;
  switch (type) {
    case CTRL_C_EVENT: event = OS_EVENT_INTERRUPT; break;
    case CTRL_BREAK_EVENT: event = OS_EVENT_BREAK; break;
    case CTRL_CLOSE_EVENT: event = OS_EVENT_CLOSE; break;
    case CTRL_LOGOFF_EVENT: event = OS_EVENT_LOGOFF; break;
    case CTRL_SHUTDOWN_EVENT: event = OS_EVENT_SHUTDOWN; break;
    default: return FALSE;
  }
  if (recorder) recorder(event);
  if (event == OS_EVENT_CLOSE || event == OS_EVENT_LOGOFF || event == OS_EVENT_SHUTDOWN) {
    // The interpreter serves the event and ends the process; should it not
    // get there in time, the process ends here.
    Sleep(kEndingGraceMs);
    os_exit_now(255);
  }
  return TRUE;
}

}  // namespace

bool win32_event_pending() { return pending != 0; }

void os_console_events_install(void (*record)(int event)) {
  recorder = record;
  if (!installed) installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

void os_console_events_nudge() { InterlockedExchange(&pending, 1); }

void os_console_events_calm() { InterlockedExchange(&pending, 0); }

void os_critical_error_mode(bool fail_quietly) {
  SetErrorMode(fail_quietly ? SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX : 0);
}

void os_exit_now(int status) {
  os_console_restore_now();
  ExitProcess(UINT(status));
}

void os_sleep_milliseconds(int64_t milliseconds, void (*interrupted)()) {
  if (milliseconds <= 0) return;
  // In slices, so that an event is served while the sleep goes on.
  ULONGLONG end = GetTickCount64() + ULONGLONG(milliseconds);
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (now >= end) return;
    ULONGLONG rest = end - now;
    Sleep(DWORD(rest < 50 ? rest : 50));
    if (pending && interrupted) interrupted();
  }
}
