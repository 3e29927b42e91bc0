// The formatted-output engine: one conversion core behind the AWK formatter
// (sprintf, printf) and the internal formatter, also used for number-to-text
// conversion under CONVFMT and OFMT.
//
// Conversions beyond the usual set: %b (binary), %m (accounting form for
// money), the ^ flag (engineering exponents), the z flag (strip trailing
// zeros).  Precision is limited to 50 digits (warned once per run).  See
// docs/printf.md for the full rules and where they differ from C's printf.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/cell.h"

// ---------------------------------------------------------------------------
// AWK formatter (sprintf, the printf statements, CONVFMT/OFMT)
// ---------------------------------------------------------------------------

// Formats `nargs` argument cells with the counted format.  Returns a new
// string (one reference, owned by the caller) holding the text produced so
// far, even when formatting stopped early.  *message (may be null) receives
// nullptr or one static text beginning with its level letter and a colon:
//   "e:fewer arguments than print format specifications"
//   "e:illegal format string"
//   "e:unrecognized print format character"
//   "w:output string too long, truncated"
//   "n:too many arguments"
// sprintf reports it as "in sprintf: %s" and printf as "printf: %s", passing
// message + 2 at the level of message[0] (report_format_message does that).
String* format_awk(const String* format, const Cell* args, int nargs, const char** message);
// The same text handed to write(target, bytes, length) once, without
// making a string object (the printf statements).  The message is reported
// first, under `context` as report_format_message does, with output_context
// already cleared.
using FormatWriter = void (*)(void* target, const char* bytes, size_t length);
void format_awk_write(const String* format, const Cell* args, int nargs, const char* context,
                      FormatWriter write, void* target);

// Reports a formatter message: `context` is "in sprintf" or "printf".  The
// level letter becomes the report letter (e -> 'e', w -> 'w', n -> 'n', with
// the program position).  Does nothing for a null message.
void report_format_message(const char* context, const char* message);

// Formats one float with a CONVFMT/OFMT format; false when the engine rejects
// the format.  *out receives a new string with one reference.  A value that
// counts as zero under its places is formatted as 0.
bool format_number(const String* format, double value, int places, String** out);

// ---------------------------------------------------------------------------
// Internal formatter (diagnostics, prompts, file names)
// ---------------------------------------------------------------------------
// C-style arguments: %d %i %h int (%ld long), %u %x %X %o %b unsigned int
// (%l.. unsigned long), %c int, %s const char* (null prints "(null)"),
// %e %f %g %m double, %p a pointer (all its bits).  Without `l` the bases 2,
// 8 and 16 convert only the low 16 bits.  `*` is accepted but consumes no
// argument.  A malformed directive is the fatal error "Bad printf
// format".  At most 32000 bytes of conversions are written per call.
// Not declared with the printf format attribute: %b, %m, z and ^ are ours.

// To a C stream; standard error is flushed afterwards.  Returns bytes written.
int format_to_file(FILE* file, const char* format, ...);
int format_to_file_v(FILE* file, const char* format, va_list args);
// To standard output.
int format_to_stdout(const char* format, ...);
// Into a caller's buffer of `size` bytes (size >= 1), always zero-terminated.
// Returns the length written (without the terminator).
int format_to_buffer(char* buffer, size_t size, const char* format, ...);
int format_to_buffer_v(char* buffer, size_t size, const char* format, va_list args);

// ---------------------------------------------------------------------------
// Number formatting routines shared by both formatters and other modules
// ---------------------------------------------------------------------------

// Room a caller must provide for format_decimal / format_base output.
constexpr size_t kNumberTextRoom = 72;

// Decimal digits of `magnitude`, zero-filled to at least min_digits (at most
// 64), preceded by '-' when negative, else by `sign` when it is not 0.
// Writes to out (no terminator); returns the length.
size_t format_decimal(char* out, uint64_t magnitude, bool negative, int min_digits, char sign);
// Signed 32-bit integer to text: the fast path of to_string for int cells.
size_t format_int(char* out, int64_t value);
// Base 2, 8 or 16 (shift 1, 3 or 4) by shift and mask, zero-filled to at least
// min_digits (at most 64); upper selects A-F.  Returns the length.
size_t format_base(char* out, uint64_t value, int shift, bool upper, int min_digits);

// Decimal digits of a finite double's magnitude, correctly rounded (ties to
// even on the exact binary value, as C's printf does).
//   significant mode (places_mode false): `count` (1..51) significant digits
//     are written; *point = decimal exponent of the first digit + 1.  The
//     value 0 gives count zeros and *point = 1.
//   places mode (places_mode true): the digits of round(|value| * 10^count)
//     without leading zeros (none for 0); *point = digit count - count.
// `digits` must hold 400 bytes; returns the number of digits written.
int format_float_digits(double value, bool places_mode, int count, char* digits, int* point);

// Module state for tests: forget that the precision warning was shown.
void format_reset_warning();
