// The execution engine: evaluation stack, engine registers, the dispatch loop
// and the built-in calling convention.
//
// Owns: the evaluation stack (4999 cells, growing downward, 40-cell reserve)
// and the engine registers.
#pragma once

#include <cstdint>

#include "cell.h"

constexpr int kStackCells = 4999;
constexpr int kStackReserve = 40;

// Control flags.
enum ControlFlag : uint32_t { CONTROL_NEXT = 1, CONTROL_EXIT = 2 };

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
extern Cell evaluation_stack[kStackCells];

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
// Native call of a user function with argument cells (call by name).
int call_user_function(int id, int argc, const Cell* args, Cell* out);
