// Diagnostics: the one reporting function and the floating-point and
// math-library condition reporting.
//
// Owns: the message name, the WARNINGS filter, FLOATMASK and the repeat guard
// of floating-point reports.
#pragma once

#include <cstdint>

// Severity letters: W warning, A arithmetic warning, N note, D error that
// continues, E error that ends the program (unless the image allows errors to
// continue), F fatal, I internal, M plain message.  A lower-case letter adds
// the program position (and, except for 'i', the input position).
// Returns unless the letter stops the program.
void report(char letter, const char* format, ...) __attribute__((format(printf, 2, 3)));

[[noreturn]] void internal_error(unsigned number);
// A plain line ("NAME: text") printed after the next fatal message, when the
// cause of a start-up failure is clear: format with one %s.  Null clears it.
void set_fatal_hint(const char* format, const char* argument = "");
void report_no_handles();
void report_bad_argument(const char* name);

void fp_condition(int number);  // a row of the condition table
void fp_check();                // reads and clears the FPU status, reports at most one
void fp_clear();                // clears the FPU status without a report

// Math-library condition kinds.
enum MathErrorKind { MATH_DOMAIN = 1, MATH_SING, MATH_OVERFLOW, MATH_UNDERFLOW, MATH_TLOSS, MATH_PLOSS };
void math_error(int kind, const char* function_name);

// The message name ("vexr" until start-up sets it).
void set_message_name(const char* name);
const char* message_name();

// WARNINGS (special 223) and FLOATMASK/MASK87 (226/227).
extern int32_t warnings_mask;
extern int32_t float_mask;
// Image flags bit 0: level "error" does not stop the program.
extern bool errors_continue;
// Flush of standard output before every message, set by the stream module
// when its standard output is not plain stdio (stdout is flushed as well).
extern void (*flush_output_hook)();
