// The stream table: every named file, device and pipe, reached through one
// gate; fileid cells refer to its entries.
//
// Owns: the table (a circular list with its own head entry), the three
// permanent standard streams, every stream's read and write buffers, and the
// temporary files behind pipes.  Streams do their own buffering over file
// descriptors so that the record reader can scan the read buffer in place and
// print reaches the system only when a buffer fills or is flushed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cell.h"
#include "platform/platform.h"

struct Stream;

void stream_retain(Stream* s);   // no effect on uncounted streams
void stream_release(Stream* s);
int32_t stream_file_number(const Stream* s);  // non-zero while open, 0 otherwise

// ---------------------------------------------------------------------------
// Modes and options
// ---------------------------------------------------------------------------

// Open mode: direction in the low two bits, open flags above (the values the
// mode text letters give).
enum StreamMode : uint16_t {
  MODE_READ = 0,
  MODE_WRITE = 1,
  MODE_READ_WRITE = 2,
  MODE_DIRECTION = 3,
  MODE_APPEND = 0x0008,
  MODE_CREATE = 0x0100,
  MODE_TRUNCATE = 0x0200,
  MODE_EXCLUSIVE = 0x0400,
};
// Wanted modes of the output statements.
constexpr uint16_t kModeTruncate = MODE_WRITE | MODE_CREATE | MODE_TRUNCATE;  // >
constexpr uint16_t kModeAppend = MODE_WRITE | MODE_CREATE | MODE_APPEND;      // >>
constexpr uint16_t kModeStdoutVariable = MODE_WRITE | MODE_CREATE;

// Option word of a mode text.
enum StreamOption : uint16_t {
  OPTION_SHARE_MASK = 0x0070,  // 0x10 deny both, 0x20 deny write, 0x30 deny read, 0x40 none
  OPTION_BINARY = 0x0100,
  OPTION_TEXT = 0x0200,
  OPTION_FLUSH = 0x0400,
  OPTION_NOT_INHERITED = 0x1000,
  OPTION_OS_HANDLE = 0x2000,   // "h"
  OPTION_OS_HANDLE_S = 0x4000, // "s"
  OPTION_C_STREAM = 0x8000,    // "F"
};

// Behaviour bits of an entry.
enum StreamFlag : uint16_t {
  STREAM_DEVICE = 0x0001,          // a character device
  STREAM_PERMANENT = 0x0002,       // stdin, stdout, stderr
  STREAM_REOPEN_REFUSED = 0x0004,
  STREAM_CLOSED_REFERENCED = 0x0008,
  STREAM_PIPE = 0x0010,
  STREAM_ERROR_REPORTED = 0x0020,
  STREAM_FLUSH_EACH = 0x0040,
  STREAM_WRITTEN = 0x0080,         // an output pipe's temporary file was written
  STREAM_CONSOLE = 0x0100,         // reads the console: the prompt is shown
  STREAM_STDIN_TTY = 0x0200,       // standard input is a terminal
  STREAM_MAIN_INPUT = 0x8000,      // the main input under POSIX semantics: not found by name
};

// Option bits of stream_for_operation.
enum GateOption : int {
  GATE_PIPES = 1,         // include pipes in the name lookup
  GATE_OPEN = 2,          // open the file when no entry has the name
  GATE_WARN = 4,          // warn when that open fails
  GATE_DIRECTION = 8,     // check the direction of an existing entry
  GATE_REDIRECTION = 16,  // wording of the invalid-argument message
  GATE_QUIET_CLOSED = 32, // no warning for a closed fileid
};

// Flags of open_input.
enum OpenInputFlag : int {
  OPEN_USE_FILEMODE = 2,
  OPEN_WARN = 4,
  OPEN_REDIRECTION = 8,  // print > name, print >> name: a failure loses output
};
// Whether output was lost because a redirection could not be opened (the
// classic rules warn and go on; the final exit status then says so).
bool stream_output_lost();

// ---------------------------------------------------------------------------
// The entry
// ---------------------------------------------------------------------------

struct Stream {
  Stream* prev;
  Stream* next;
  int32_t refs;          // one for the table while listed, one per fileid; permanent: 10000
  String* name;          // empty once closed at level 1 or 2
  uint16_t mode;
  uint16_t options;
  uint16_t flags;
  char last_direction;   // 'r', 'w' or 0
  bool eof;              // end-of-file indication
  bool error;            // error indication of the open file
  bool saved_error;      // error state saved at close
  int fd;                // -1 when there is no open file
  int32_t serial;        // the file number while open
  int close_status;      // saved at close
  int64_t position;      // file offset of read_buffer[0] (or of the write buffer's start)
  // Read side: bytes [read_pos, read_len) of read_buffer are unread.
  char* read_buffer;
  size_t read_pos, read_len, read_cap;
  uint32_t fills;        // process-wide number of the last refill (for scan caches)
  // Write side: write_len pending bytes.
  char* write_buffer;
  size_t write_len, write_cap;
  char* temp_path;       // pipes made of temporary files: the file
  int64_t process;       // real pipes: the command's process until it is waited for, else 0
};

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

// Creates the three standard entries (once).
void streams_init();
// Stores the stdin, stdout and stderr fileid values into their globals.
void streams_link_globals();
Stream* standard_stream(int which);  // 0 stdin, 1 stdout, 2 stderr

// The open entry with that name; a main input stream marked
// STREAM_MAIN_INPUT is never found (getline < FILENAME opens its own).
Stream* stream_find(const String* name, bool include_pipes);
// The single gate: value is a name or a fileid.  Null when there is no stream
// (messages already given).
Stream* stream_for_operation(const Cell* value, uint16_t wanted_mode, const char* operation,
                             int options);
// Opens a file by name: the device names, "-" for standard input (without an
// explicit mode), FILEMODE with OPEN_USE_FILEMODE.  has_mode false means "no
// explicit mode" (read).  The entry is added to the table (which holds its
// reference); a caller that keeps it as a fileid retains it.
Stream* open_input(const String* name, bool has_mode, uint16_t mode, uint16_t options, int flags);
// Adds an entry for an already open descriptor (fdopen).
Stream* stream_adopt(int fd, const char* name, uint16_t mode, uint16_t options);
// Parses a mode text; false after "invalid %s argument".
bool parse_open_mode(const String* text, const char* operation, uint16_t* mode,
                     uint16_t* options);

// Close levels: 0 end of input, 1 reopening, 2 close() and program end.
// The result is what close() reports: for a real pipe closed at level 1 or
// 2, the command's exit status (256 + signal when a signal ended it); else 0,
// or -1 when closing the file failed or it had an output error.
int stream_close(Stream* s, int level);
bool stream_is_open(const Stream* s);

// ---------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------

// Prepares an entry for writing (repositions after a read); false when it
// has no open file.
bool stream_begin_write(Stream* s);
// Appends bytes to the write buffer (text mode needs no translation here).
void stream_write(Stream* s, const char* bytes, size_t length);
// stream_write for the output statements' many short pieces: bytes that fit
// the write buffer and need no newline translation are copied in place.
inline void stream_put(Stream* s, const char* bytes, size_t length) {
  if (s->write_len + length <= s->write_cap && (!os_text_newline_crlf || (s->options & OPTION_BINARY))) {
    __builtin_memcpy(s->write_buffer + s->write_len, bytes, length);
    s->write_len += length;
    return;
  }
  stream_write(s, bytes, length);
}
void stream_flush(Stream* s);
// End of a print: flush when asked, check and report the output error.
void stream_end_write(Stream* s);

// Prepares an entry for reading (flushes and repositions after a write);
// false when it has no open file.
bool stream_begin_read(Stream* s);
// Refills the read buffer keeping the unread bytes; returns the number of new
// bytes, 0 at end of input or error (the eof / error indications are set).
size_t stream_fill(Stream* s);
// Reads up to length bytes; returns the count (0 at end).
size_t stream_read(Stream* s, char* out, size_t length);
// Next byte without consuming it, or -1 at end of input.
int stream_peek(Stream* s);
bool stream_seek(Stream* s, int64_t offset, int origin);
int64_t stream_tell(Stream* s);
void stream_clear_eof(Stream* s);

// ---------------------------------------------------------------------------
// Pipes, commands and program end
// ---------------------------------------------------------------------------

// __pipeopen: direction 0 reads the command's output, 1 writes its input.
// Under POSIX rules (where the platform has them) the command runs at once,
// connected by a real pipe; otherwise through a temporary file.  Null after
// "Failure of pipe "%s"".
Stream* pipe_open(const String* command, int direction);
// Runs a command line through the command interpreter; the exit code, 256 +
// signal when killed, -1 when it could not be run.  Flushes output first.
int run_command(const char* command);

// Flushes standard output, standard error and every open non-pipe output
// stream, and the output of real pipes (before diagnostics, commands and
// aborts).
void flush_all_output();
// As flush_all_output, and closes and deletes the temporary files of open pipes.
void flush_before_abort();
// Program end: flush standard output and close every entry at level 2.
void streams_close_all();
// Deletes the temporary files of all streams (the last step before exit).
void streams_delete_temporaries();

// ---------------------------------------------------------------------------
// The output statements (print.cpp)
// ---------------------------------------------------------------------------

// The stream the stdout variable designates (opened and stored back as a
// fileid when it holds a name); null after the error.
Stream* stdout_target();
// print: the values joined by OFS, then ORS; no values prints $0.
void print_values(Stream* s, const Cell* values, int count);
// printf: values[0] is the format.
void printf_values(Stream* s, const Cell* values, int count);
