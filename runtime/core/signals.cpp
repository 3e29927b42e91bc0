// Console events and the SIGNAL array.  The event handler (running inside a
// signal handler) only records: it raises the entry's pending count and the
// engine's pending counter, or ends the process at once when the user insists.
// All other work (aborting, calling the program's handler functions) happens
// on the interpreter's own path, at the next line instruction or while a read
// blocks.
//
// Owns: the signal table, the SIGNAL cell, the flag of an ending event.
#include "core/signals.h"

#include <cstring>

#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "stream/stream.h"
#include "platform/platform.h"
#include "startup/startup.h"

namespace {

struct SignalEntry {
  const char* name;
  volatile int32_t action;
  volatile int32_t pending;
  volatile int32_t handler;  // function identifier for ACTION_FUNCTION
};

SignalEntry table[SIGNAL_COUNT] = {
    {"SIGCRIT", 0, 0, 0}, {"SIGINT", 0, 0, 0},  {"BREAK", 0, 0, 0},
    {"SIGCLOSE", 0, 0, 0}, {"SIGTERM", 0, 0, 0}, {"SIGHUP", 0, 0, 0},
};

Cell signal_cell;            // the value of SIGNAL
volatile int32_t ending = 0;  // a close, log-off or shutdown event arrived

bool is_ending_event(int index) { return index >= SIGNAL_CLOSE; }

void watch_hook(Array* a) {
  if (signal_cell.tag == TAG_ARRAY && signal_cell.v.a == a) signal_refresh();
}

void signal_special_hook(int mode, Cell* cell, void*) {
  if (mode == 0) {
    cell_copy(cell, &signal_cell);
    return;
  }
  Cell stored;
  cell_copy(&stored, cell);
  if (signal_cell.tag == TAG_ARRAY && !(stored.tag == TAG_ARRAY && stored.v.a == signal_cell.v.a))
    signal_cell.v.a->watch = 0;
  cell_release(&signal_cell);
  signal_cell = stored;
  if (signal_cell.tag == TAG_ARRAY) signal_cell.v.a->watch = 1;
  signal_refresh();
}

// The action an element of SIGNAL names.
int parse_action(const Cell* value, int32_t* handler) {
  *handler = 0;
  if (value->tag == TAG_ARRAY) {
    report('n', "unrecognized SIGNAL value: %s", "(array)");
    return ACTION_DEFAULT;
  }
  String* text = to_string(value);
  int action = ACTION_DEFAULT;
  if (std::strcmp(text->bytes, "ABORT") == 0) {
    action = ACTION_ABORT;
  } else if (std::strcmp(text->bytes, "DEFAULT") == 0) {
    action = ACTION_DEFAULT;
  } else if (std::strcmp(text->bytes, "IGNORE") == 0) {
    action = ACTION_IGNORE;
  } else if (std::strcmp(text->bytes, "FAIL") == 0) {
    action = ACTION_FAIL;
  } else {
    int id = text->length == std::strlen(text->bytes) && image_loaded() ? lookup_name(text->bytes) : 0;
    if (id >= imgfmt::kFunctionFirst && id <= imgfmt::kFunctionLast && function_entry(id)) {
      action = ACTION_FUNCTION;
      *handler = id;
    } else {
      report('n', "unrecognized SIGNAL value: %s", text->bytes);
    }
  }
  string_release(text);
  return action;
}

[[noreturn]] void abort_by(int index) {
  flush_all_output();
  report('M', "program aborted by %s signal", table[index].name);
  terminate(255, true);
}

void call_handler(int index) {
  if (__atomic_exchange_n(&table[index].pending, 0, __ATOMIC_SEQ_CST) == 0) return;
  int id = table[index].handler;
  if (!function_entry(id)) return;
  Cell result;
  set_uninit(&result);
  call_user_function(id, 0, nullptr, &result);
  cell_release(&result);
}

// A close, log-off or shutdown event: the entry's handler function runs
// when one is named, then the process ends with 255 (the exit function runs).
[[noreturn]] void end_by_event() {
  for (int i = SIGNAL_CLOSE; i < SIGNAL_COUNT; ++i)
    if (table[i].action == ACTION_FUNCTION) call_handler(i);
  terminate(255, true);
}

void serve(bool run_handlers) {
  os_console_events_calm();
  __atomic_store_n(&signals_pending, 0, __ATOMIC_SEQ_CST);
  if (ending) end_by_event();
  for (int i = 0; i < SIGNAL_CLOSE; ++i)
    if (table[i].pending && table[i].action != ACTION_FUNCTION) abort_by(i);
  for (int i = 0; i < SIGNAL_CLOSE; ++i) {
    if (!table[i].pending || table[i].action != ACTION_FUNCTION) continue;
    if (run_handlers) call_handler(i);
    else __atomic_add_fetch(&signals_pending, 1, __ATOMIC_SEQ_CST);  // for the next line
  }
}

}  // namespace

void signal_record_event(int event) {
  int index;
  switch (event) {
    case OS_EVENT_INTERRUPT: index = SIGNAL_INT; break;
    case OS_EVENT_BREAK: index = SIGNAL_BREAK; break;
    case OS_EVENT_CLOSE: index = SIGNAL_CLOSE; break;
    case OS_EVENT_SHUTDOWN: index = SIGNAL_TERM; break;
    case OS_EVENT_LOGOFF: index = SIGNAL_HUP; break;
    default: return;
  }
  SignalEntry& e = table[index];
  if (is_ending_event(index)) {
    // A second ending event while the first is still being served (a handler
    // function that does not return, a long built-in) ends the process now.
    if (ending) os_exit_now(255);
    ending = 1;
  } else {
    if (e.action == ACTION_DEFAULT && e.pending >= 2) os_exit_now(2);
    if (e.action == ACTION_FAIL || e.action == ACTION_IGNORE) return;
  }
  __atomic_add_fetch(&e.pending, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&signals_pending, 1, __ATOMIC_SEQ_CST);
  *static_cast<volatile int32_t*>(&engine.statements) = 0;
  os_console_events_nudge();
}

void signals_init() {
  cell_release(&signal_cell);
  Array* a = array_new(8);
  for (const SignalEntry& e : table) {
    Cell value;
    set_string(&value, string_from_text("DEFAULT"));
    array_set_text(a, e.name, &value);
  }
  a->watch = 1;
  signal_cell.tag = TAG_ARRAY;
  signal_cell.places = 0;
  signal_cell.aux = 0;
  signal_cell.v.bits = 0;
  signal_cell.v.a = a;
  for (SignalEntry& e : table) e.pending = 0;
  ending = 0;
  array_watch_hook = watch_hook;
  signal_poll_hook = signal_poll;
  special_set_hook(imgfmt::SV_SIGNAL, signal_special_hook, nullptr);
  special_set_hook(imgfmt::SV_SYMINFO, debug_syminfo_hook, nullptr);
  special_set_hook(imgfmt::SV_FUNINFO, debug_funinfo_hook, nullptr);
  signal_refresh();
}

void signal_refresh() {
  for (SignalEntry& e : table) {
    int32_t handler = 0;
    int action = ACTION_DEFAULT;
    if (signal_cell.tag == TAG_ARRAY && signal_cell.v.a->kind == ARRAY_HASH) {
      HashSlot* slot = array_find_text(signal_cell.v.a, e.name, std::strlen(e.name), false);
      if (slot) action = parse_action(&slot->value, &handler);
    }
    e.handler = handler;
    e.action = action;
  }
  signal_reinstall();
}

void signal_reinstall() {
  os_console_events_install(signal_record_event);
  int crit = table[SIGNAL_CRIT].action;
  os_critical_error_mode(crit == ACTION_FAIL || crit == ACTION_IGNORE);
}

void signal_poll() { serve(true); }
void signal_poll_blocked() { serve(false); }

int signal_action(int index) { return index >= 0 && index < SIGNAL_COUNT ? table[index].action : -1; }
int signal_handler(int index) { return index >= 0 && index < SIGNAL_COUNT ? table[index].handler : 0; }
int signal_pending_count(int index) { return index >= 0 && index < SIGNAL_COUNT ? table[index].pending : 0; }
const char* signal_name(int index) { return index >= 0 && index < SIGNAL_COUNT ? table[index].name : ""; }
