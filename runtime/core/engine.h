// The execution engine: evaluation stack, engine registers, the dispatch loop
// and the built-in calling convention.
//
// Owns: the evaluation stack (growing downward, 40-cell reserve: 4999 cells
// for classic images, kPosixStackCells for POSIX AWK programs, whose
// recursion is limited by memory rather than by the classic stack) and the
// engine registers.
#pragma once

#include <cstdint>

#include "cell.h"

constexpr int kStackCells = 4999;
constexpr int kStackReserve = 40;
// Pages of the POSIX stack are only touched as deep as the program goes.
constexpr int kPosixStackCells = 1 << 22;

// Control flags.
// nextfile sets CONTROL_NEXT as well, so that every unwinding path treats it
// as next; the main loop then ends the current input file.
enum ControlFlag : uint32_t { CONTROL_NEXT = 1, CONTROL_EXIT = 2, CONTROL_NEXTFILE = 4 };

struct EngineRegisters {
  Cell* sp;             // top cell; a push moves it one cell down
  Cell* fp;             // current frame cell
  int32_t function;     // current function identifier, 0 outside any
  int32_t line;         // line word; low 15 bits are the source line
  int32_t statements;   // statement counter, decremented by LINE
  Cell* argument_base;  // result cell of the built-in call being made
  uint32_t control;     // ControlFlag bits
  int32_t exit_status;
  int32_t line_hook;    // function identifiers (debug_function)
  int32_t hook_owner;
};
extern EngineRegisters engine;
extern Cell* evaluation_stack;  // stack_cells cells
extern int32_t stack_cells;     // kStackCells, or kPosixStackCells in POSIX mode

inline Cell* stack_bottom() { return evaluation_stack; }
inline Cell* stack_limit() { return evaluation_stack + kStackReserve; }

// Built-in handlers: the argument count actually written in the call.  The
// first argument is the top of the stack, argument i lies i - 1 cells above
// it; the result slot is engine.argument_base.  Handlers never release their
// arguments; the engine does after the call.
using BuiltinHandler = void (*)(int count);
extern const BuiltinHandler builtin_handlers[121];  // index = built-in number

inline Cell* builtin_arg(int i) { return engine.sp + (i - 1); }
inline Cell* builtin_result() { return engine.argument_base; }

void engine_init();
void stack_overflow();  // fatal "awk stack overflow"

// Runs a phase function (marker 31, no parameters); returns its result word.
int32_t run_phase_function(int id);
// Runs a header function: 0 does nothing, else must lie in 1000-2999.
void run_header_function(int id);
// True while the main rule function runs for a record (and the functions it
// calls), not in BEGIN, END or the per-file functions: where nextfile may run.
bool rules_running();
// Native call of a user function with argument cells (call by name).
int call_user_function(int id, int argc, const Cell* args, Cell* out);

// ---------------------------------------------------------------------------
// Program entry points and the engine's other services
// ---------------------------------------------------------------------------

// Forgets every decoded function; decoding happens again on first use.
// engine_init calls it; a host or test that changes images calls it too.
void engine_reset_program();

// Rule entry: the main rule function for the current record (marker 29).
void rule_entry(int id);

// Runs the image's exit function once (terminate calls it when the process
// ends normally); later calls do nothing.
void run_exit_function();

// Callback entry of foreign code: four 32-bit words as integer parameters;
// returns the result's first payload word.
uint32_t callback_entry(int id, int count, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4);

// Call by name (the call and calla built-ins).  args[0] is the first
// argument; the result goes to out.  At most one message, with its level
// prefix ("w:" or "n:"), is left in message (cleared first); the caller
// reports it.  Returns true when something was called.
constexpr size_t kCallMessageSize = 160;
bool call_by_name(const char* name, int argc, const Cell* args, Cell* out, char* message);

// References (pass-by-reference parameters).
void read_through_reference(Cell* ref, Cell* out, bool array_mode);
void write_through_reference(Cell* ref, Cell* value);  // value moved in
Cell* reference_target(Cell* c);
int32_t reference_to_int(Cell* ref);
String* reference_to_string(Cell* ref);  // one reference owned by the caller

// The pass-by-reference stack (19 entries) for array elements passed to
// built-ins that assign to their argument.
constexpr int kRefStackEntries = 19;
void ref_stack_push(const Cell* array_cell, const Cell* key_cell);
void ref_stack_pop(Cell* value);  // value moved into the recorded element
int ref_stack_depth();

// Frame cells.  A frame cell's tag is its marker; the accessors read what it
// saved of the caller.  Debugging built-ins walk frames with them.
struct FrameInfo {
  int marker;          // TAG_FRAME_RULE, TAG_FRAME_COMPILED or TAG_FRAME_NATIVE
  int argument_count;  // arguments written in the call
  int cell_count;      // parameter cells between the frame and the result cell
  int saved_function;  // caller's registers (none for a rule frame)
  int32_t saved_line;
  Cell* saved_frame;
};
bool frame_info(const Cell* frame, FrameInfo* out);  // false when not a frame cell

// Console events recorded by the signal module and not served yet; LINE
// calls signal_poll_hook when non-zero.
extern volatile int32_t signals_pending;
extern void (*signal_poll_hook)();
// CALL_FOREIGN: the foreign-call module's entry, with the argument base set
// to the result cell and the argument cells on top of the stack.
extern void (*foreign_call_hook)(int id, int count);

extern "C" {
void awk_begin_exec();
int awk_patact_exec();
int awk_end_exec();
}
