// The stream table (see stream.h).  Placeholder bodies until the table lands.
#include "output/stream.h"

#include "core/report.h"

// Defines the stream table's calls from stream.h: every call that takes or gives a stream, a count
// or a command result reports internal_error with one shared code, while the setup, linking,
// flushing, closing and cleanup calls return at once without effect.
void stream_retain(Stream*) { internal_error(0x3C20); }
void stream_release(Stream*) { internal_error(0x3C20); }
int32_t stream_file_number(const Stream*) { internal_error(0x3C20); }
void streams_init() {}
void streams_link_globals() {}
// stdout_target in print.cpp calls this for descriptor 1 before anything else, so a print to
// standard output reaches the shared code here.
Stream* standard_stream(int) { internal_error(0x3C20); }
Stream* stream_find(const String*, bool) { internal_error(0x3C20); }
Stream* stream_for_operation(const Cell*, uint16_t, const char*, int) { internal_error(0x3C20); }
Stream* open_input(const String*, bool, uint16_t, uint16_t, int) { internal_error(0x3C20); }
Stream* stream_adopt(int, const char*, uint16_t, uint16_t) { internal_error(0x3C20); }
bool parse_open_mode(const String*, const char*, uint16_t*, uint16_t*) { internal_error(0x3C20); }
void stream_close(Stream*, int) { internal_error(0x3C20); }
bool stream_is_open(const Stream*) { internal_error(0x3C20); }
bool stream_begin_write(Stream*) { internal_error(0x3C20); }
void stream_write(Stream*, const char*, size_t) { internal_error(0x3C20); }
void stream_flush(Stream*) { internal_error(0x3C20); }
void stream_end_write(Stream*) { internal_error(0x3C20); }
bool stream_begin_read(Stream*) { internal_error(0x3C20); }
size_t stream_fill(Stream*) { internal_error(0x3C20); }
size_t stream_read(Stream*, char*, size_t) { internal_error(0x3C20); }
int stream_peek(Stream*) { internal_error(0x3C20); }
bool stream_seek(Stream*, int64_t, int) { internal_error(0x3C20); }
int64_t stream_tell(Stream*) { internal_error(0x3C20); }
void stream_clear_eof(Stream*) { internal_error(0x3C20); }
Stream* pipe_open(const String*, int) { internal_error(0x3C20); }
int run_command(const char*) { internal_error(0x3C20); }
// This and the three calls after it have empty bodies, so the flushing and cleanup at exit or
// abort never reach internal_error.
void flush_all_output() {}
void flush_before_abort() {}
void streams_close_all() {}
void streams_delete_temporaries() {}
