// Declarations of every built-in handler (bi_<name>), one per entry of the
// built-in table, and helpers shared by the handler families.
#pragma once

#include "image/image_format.h"

#define VEX_X(no, ident, name, mn, mx, open, kinds, result, varies, callable) \
  void bi_##ident(int count);
VEX_BUILTINS(VEX_X)
#undef VEX_X

struct Array;
// Decodes a binary record with an unpack format into a, which is emptied
// first (unpack itself, and the status and time built-ins for their
// machine records).
void unpack_record(const char* format, size_t format_length, const char* data, size_t length,
                   Array* a);

// Local seconds of a moment given in seconds since 1970 UTC: the time value
// of the time and file built-ins.
int64_t local_seconds(int64_t utc_seconds);

struct Cell;
// A count that may pass 32 bits (file sizes and positions, time values): an
// int while it fits, else a float of its exact value.
void set_count(Cell* c, int64_t value);
