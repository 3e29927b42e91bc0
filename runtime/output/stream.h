// The stream table: every named file, device and pipe, reached through one
// gate; fileid cells refer to its entries.
#pragma once

#include <cstdint>

struct Stream;

void stream_retain(Stream* s);   // no effect on uncounted streams
void stream_release(Stream* s);
int32_t stream_file_number(const Stream* s);  // non-zero while open, 0 otherwise
