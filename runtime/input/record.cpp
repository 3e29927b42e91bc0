// The record reader (see record.h).  Placeholder bodies until it lands.
#include "input/record.h"

#include "core/report.h"

void input_init() {}
String* read_record(Stream*) { internal_error(0x3C22); }
Stream* main_input_stream() { return nullptr; }
bool next_input_source() { internal_error(0x3C22); }
size_t input_buffer_size() { return 2048; }
