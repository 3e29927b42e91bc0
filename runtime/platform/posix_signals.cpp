// POSIX side of console events, sleeping and the immediate exit: signals
// stand for the console's events, and their handler only hands the event to
// the recorder the signal module installed.
//
// Owns: the recorder pointer and which signals were ignored at start.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace {

struct EventSignal {
  int number;
  int event;
};
constexpr EventSignal event_signals[] = {
    {SIGINT, OS_EVENT_INTERRUPT},
    {SIGQUIT, OS_EVENT_BREAK},
    {SIGTERM, OS_EVENT_SHUTDOWN},
    {SIGHUP, OS_EVENT_LOGOFF},
};
constexpr int kEventSignals = sizeof event_signals / sizeof event_signals[0];

void (*volatile recorder)(int event) = nullptr;
bool checked_start = false;
bool ignored_at_start[kEventSignals];

void on_signal(int number) {
  int saved = errno;
  for (const EventSignal& s : event_signals)
    if (s.number == number && recorder) recorder(s.event);
  errno = saved;
}

}  // namespace

void os_console_events_install(void (*record)(int event)) {
  recorder = record;
  if (!checked_start) {
    checked_start = true;
    for (int i = 0; i < kEventSignals; ++i) {
      struct sigaction old;
      ignored_at_start[i] = sigaction(event_signals[i].number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
    }
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns with EINTR
  for (int i = 0; i < kEventSignals; ++i)
    if (!ignored_at_start[i]) sigaction(event_signals[i].number, &action, nullptr);
}

void os_critical_error_mode(bool) {}

void os_exit_now(int status) {
  os_console_restore_now();
  _exit(status);
}

void os_sleep_milliseconds(int64_t milliseconds, void (*interrupted)()) {
  if (milliseconds <= 0) return;
  struct timespec rest;
  rest.tv_sec = time_t(milliseconds / 1000);
  rest.tv_nsec = long(milliseconds % 1000) * 1000000L;
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR)
    if (interrupted) interrupted();
}
