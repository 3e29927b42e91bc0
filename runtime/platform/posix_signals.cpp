// POSIX side of console events, sleeping and the immediate exit: signals
// stand for the console's events, and their handler only hands the event to
// the recorder the signal module installed.
//
// Owns: the recorder pointer, which signals were ignored at start, and the
// nudge timer.
//
// An event that arrives after the runtime's last look at its counters but
// before a read starts to block would wait for the next input.  While events
// are recorded and not yet served, a timer therefore interrupts the process
// every 50 ms, so that a blocked read or wait returns and serves them.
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

constexpr long kNudgeNanoseconds = 50 * 1000000L;
timer_t nudge_timer;
bool have_nudge_timer = false;
volatile sig_atomic_t nudging = 0;

void set_nudge(bool on) {
  if (!have_nudge_timer) return;
  struct itimerspec when {};
  if (on) when.it_value.tv_nsec = when.it_interval.tv_nsec = kNudgeNanoseconds;
  timer_settime(nudge_timer, 0, &when, nullptr);
}

// The nudge only interrupts a blocking call; once the events were served
// the timer stops itself.
void on_nudge(int) {
  int saved = errno;
  if (!nudging) set_nudge(false);
  errno = saved;
}

void create_nudge_timer() {
  struct sigaction action {};
  action.sa_handler = on_nudge;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  int number = SIGRTMIN + 2;
  if (sigaction(number, &action, nullptr) != 0) return;
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = number;
  have_nudge_timer = timer_create(CLOCK_MONOTONIC, &event, &nudge_timer) == 0;
}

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
    create_nudge_timer();
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns with EINTR
  for (int i = 0; i < kEventSignals; ++i)
    if (!ignored_at_start[i]) sigaction(event_signals[i].number, &action, nullptr);
}

void os_console_events_nudge() {
  nudging = 1;
  set_nudge(true);
}

void os_console_events_calm() {
  nudging = 0;
  set_nudge(false);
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
