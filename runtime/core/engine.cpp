// The execution engine: evaluation stack, registers and the dispatch loop.
//
// Owns: the evaluation stack, the engine registers and the decoded form of
// every function.
#include "core/engine.h"

#include "core/report.h"

EngineRegisters engine;
Cell evaluation_stack[kStackCells];
volatile int32_t signals_pending;
void (*signal_poll_hook)();
void (*foreign_call_hook)(int, int);

void engine_init() {
  engine = EngineRegisters{};
  engine.sp = evaluation_stack + kStackCells;
}

void stack_overflow() { report('f', "awk stack overflow"); internal_error(0x50F0); }

void engine_reset_program() {}
