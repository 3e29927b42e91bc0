// Console events and the SIGNAL array: the six-entry signal table, the
// SIGNAL, SYMINFO and FUNINFO special variables, and serving recorded events
// at the next line instruction.
//
// Owns: the signal table, the SIGNAL cell, and the flag of an ending event.
#pragma once

#include <cstdint>

#include "core/cell.h"

// Indexes of the signal table.
enum SignalIndex { SIGNAL_CRIT = 0, SIGNAL_INT, SIGNAL_BREAK, SIGNAL_CLOSE, SIGNAL_TERM, SIGNAL_HUP, SIGNAL_COUNT };

// Actions of the signal table (the text stored in SIGNAL).
enum SignalAction { ACTION_DEFAULT = 0, ACTION_ABORT = 1, ACTION_FAIL = 2, ACTION_IGNORE = 3, ACTION_FUNCTION = 4 };

// Installs the SIGNAL, SYMINFO and FUNINFO hooks, makes SIGNAL an array that
// maps every signal name to "DEFAULT", installs the event handler and the
// engine's poll hook.  Called once by start-up after linking.
void signals_init();

// Re-reads the actions from SIGNAL and installs the event handler again.
void signal_refresh();
// Installs the event handler again without re-reading SIGNAL (after a child
// process ran).
void signal_reinstall();

// Serves recorded events (the engine's line instruction): an abort or an
// ending event ends the process, handler functions are called.
void signal_poll();
// Serves events while a read or a wait blocks: aborts and ending events as
// signal_poll does; handler functions wait for the next line instruction.
void signal_poll_blocked();

// The recorder the event handler calls (async-signal-safe); exposed for tests.
void signal_record_event(int event);

// Read access for tests and the debugging module.
int signal_action(int index);
int signal_handler(int index);
int signal_pending_count(int index);
const char* signal_name(int index);

// SYMINFO and FUNINFO (debug.cpp): built on the first read of either.
void debug_syminfo_hook(int mode, Cell* cell, void*);
void debug_funinfo_hook(int mode, Cell* cell, void*);
