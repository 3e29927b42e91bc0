// The stream table: lookup by name, the single gate every I/O operation goes
// through, opening, closing at the three levels, the buffered transfers, and
// pipes made of temporary files.
//
// Owns: the table (a circular list through a head entry of its own), the
// three permanent standard entries and the serial numbers that identify open
// files.  Every entry except the permanent ones is reference counted; the
// table itself holds one reference while the entry is listed, fileid cells
// hold the others.
#include "stream/stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/array.h"
#include "core/engine.h"
#include "core/signals.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "input/record.h"
#include "platform/platform.h"
#include "startup/startup.h"

namespace {

constexpr size_t kWriteBuffer = 65536;
bool output_lost = false;  // a redirection could not be opened
constexpr size_t kMinimumReadBuffer = 65536;
constexpr int32_t kPermanentStreamRefs = 10000;

Stream table_head;
Stream* standard[3];
int32_t next_serial = 1;
bool initialised = false;

bool global_exists(int id) { return global_count() > id - imgfmt::kGlobalFirst; }

void link_entry(Stream* s) {
  s->prev = table_head.prev;
  s->next = &table_head;
  table_head.prev->next = s;
  table_head.prev = s;
}

void unlink_entry(Stream* s) {
  if (!s->prev) return;
  s->prev->next = s->next;
  s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

Stream* new_entry(const char* name, size_t length, int fd, uint16_t mode, uint16_t options) {
  auto* s = static_cast<Stream*>(allocate_zeroed(sizeof(Stream)));
  s->refs = 1;  // the table's
  s->name = string_new(name, length);
  s->mode = mode;
  s->options = options;
  s->fd = fd;
  s->serial = fd >= 0 ? next_serial++ : 0;
  if (options & OPTION_FLUSH) s->flags |= STREAM_FLUSH_EACH;
  if (fd >= 0 && os_is_character_device(fd)) s->flags |= STREAM_DEVICE;
  link_entry(s);
  return s;
}

void free_entry(Stream* s) {
  unlink_entry(s);
  if (s->name) string_release(s->name);
  release(s->read_buffer);
  release(s->write_buffer);
  release(s->temp_path);
  release(s);
}

// Where the system ignores the case of file names (Windows), so does the
// table: letters compare without case.
bool names_equal(const String* a, const char* b, size_t length) {
  if (!a || a->length != length) return false;
  if (!os_names_ignore_case) return std::memcmp(a->bytes, b, length) == 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char x = static_cast<unsigned char>(a->bytes[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// ENVIRON: the environment of commands, and where COMSPEC is looked up.
Array* environ_array() {
  if (!global_exists(imgfmt::G_ENVIRON)) return nullptr;
  Cell* c = global_cell(imgfmt::G_ENVIRON);
  return c->tag == TAG_ARRAY ? c->v.a : nullptr;
}

String* environ_value(const char* key) {
  Array* a = environ_array();
  if (!a || a->kind != ARRAY_HASH) return nullptr;
  HashSlot* slot = array_find_text(a, key, std::strlen(key), false);
  if (!slot) return nullptr;
  return to_string(&slot->value);
}

// NAME=value texts of ENVIRON in its iteration order, for a child process.
char** build_environment() {
  Array* a = environ_array();
  if (!a || a->kind != ARRAY_HASH) return nullptr;
  const uint32_t slots = array_slot_count(a);
  size_t count = 0;
  for (uint32_t i = 0; i < slots; ++i)
    if (array_slot(a, i)) ++count;
  char** block = static_cast<char**>(allocate((count + 1) * sizeof(char*)));
  size_t n = 0;
  for (uint32_t i = 0; i < slots; ++i) {
    HashSlot* slot = array_slot(a, i);
    if (!slot || slot->value.tag == TAG_ARRAY) continue;  // no text for a subarray
    String* value = to_string(&slot->value);
    size_t length = slot->key->length + 1 + value->length;
    char* text = static_cast<char*>(allocate(length + 1));
    std::memcpy(text, slot->key->bytes, slot->key->length);
    text[slot->key->length] = '=';
    std::memcpy(text + slot->key->length + 1, value->bytes, value->length);
    text[length] = 0;
    string_release(value);
    block[n++] = text;
  }
  block[n] = nullptr;
  return block;
}

void free_environment(char** block) {
  if (!block) return;
  for (char** p = block; *p; ++p) release(*p);
  release(block);
}

// A path quoted for the command interpreter.
void append_quoted(char* out, size_t* at, const char* path) {
  out[(*at)++] = '\'';
  for (const char* p = path; *p; ++p) {
    if (*p == '\'') {
      std::memcpy(out + *at, "'\\''", 4);
      *at += 4;
    } else {
      out[(*at)++] = *p;
    }
  }
  out[(*at)++] = '\'';
  out[*at] = 0;
}

// The whole command line, not only its last command, reads or writes the
// temporary file: "{ command\n} > path".  The Windows command interpreter
// has no such grouping and no single quotes: "command > "path"" there.
int run_with_redirection(const char* command, const char* redirection, const char* path) {
  size_t command_length = std::strlen(command);
  size_t redirection_length = std::strlen(redirection);
  char* text = static_cast<char*>(allocate(command_length + redirection_length + 4 * std::strlen(path) + 16));
  size_t at = 0;
  if (!os_posix_shell) {
    std::snprintf(text, command_length + redirection_length + 4 * std::strlen(path) + 16, "%s%s\"%s\"", command,
                  redirection, path);
    int status = run_command(text);
    release(text);
    return status;
  }
  std::memcpy(text + at, "{ ", 2);
  at += 2;
  std::memcpy(text + at, command, command_length);
  at += command_length;
  std::memcpy(text + at, "\n}", 2);
  at += 2;
  std::memcpy(text + at, redirection, redirection_length);
  at += redirection_length;
  append_quoted(text, &at, path);
  int status = run_command(text);
  release(text);
  return status;
}

bool directions_compatible(uint16_t a, uint16_t b) {
  int da = a & MODE_DIRECTION, db = b & MODE_DIRECTION;
  return da == MODE_READ_WRITE || db == MODE_READ_WRITE || da == db;
}

const char* direction_word(const Stream* s) {
  if (s->last_direction == 'w') return "writing";
  if (s->last_direction == 'r') return "reading";
  return (s->mode & MODE_DIRECTION) == MODE_READ ? "reading" : "writing";
}

void flush_at_exit();

void write_out(Stream* s) {
  if (!s->write_len) return;
  if (s->fd >= 0 && !s->error) {
    if (os_write(s->fd, s->write_buffer, s->write_len) < 0) s->error = true;
  }
  s->position += int64_t(s->write_len);
  s->write_len = 0;
}

// Makes the file position match what the program has consumed, so that the
// other direction starts there.
// Console events that arrive while a read waits are served at once (they
// may end the program or run its handler) instead of at the next line.
void serve_events_during_read() {
  if (signals_pending && signal_poll_hook) signal_poll_blocked();
}

// The first output error of an entry is reported, and makes the exit status
// show that output was lost.
void check_output_error(Stream* s) {
  if (!s->error || (s->flags & STREAM_ERROR_REPORTED) || s->last_direction != 'w') return;
  s->flags |= STREAM_ERROR_REPORTED;
  const char* why = os_stream_error_broken_pipe() ? "(broken pipe) "
                    : os_stream_error_disk_full() ? "(disk full) "
                                                  : "";
  report('W', "Output error %swriting %s", why, (s->flags & STREAM_PIPE) ? "pipe" : s->name->bytes);
  if (engine.exit_status == 0) engine.exit_status = 2;
}

void drop_read_ahead(Stream* s) {
  size_t unread = s->read_len - s->read_pos;
  if (unread && s->fd >= 0) os_seek(s->fd, -int64_t(unread), 1);
  s->position += int64_t(s->read_pos);
  s->read_pos = s->read_len = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reference counts
// ---------------------------------------------------------------------------

void stream_retain(Stream* s) {
  if (s && s->refs > 0) ++s->refs;
}

void stream_release(Stream* s) {
  if (!s || s->refs <= 0 || (s->flags & STREAM_PERMANENT)) return;
  if (--s->refs == 0) free_entry(s);
}

int32_t stream_file_number(const Stream* s) { return s && s->fd >= 0 ? s->serial : 0; }

bool stream_is_open(const Stream* s) { return s && s->fd >= 0; }

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

void streams_init() {
  if (initialised) return;
  initialised = true;
  table_head.prev = table_head.next = &table_head;
  static const char* const names[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    Stream* s = new_entry(names[i], std::strlen(names[i]), i, i == 0 ? MODE_READ : MODE_WRITE, 0);
    s->refs = kPermanentStreamRefs;
    s->flags |= STREAM_PERMANENT;
    standard[i] = s;
  }
  if (os_is_terminal(0)) standard[0]->flags |= STREAM_CONSOLE;
  close_streams_hook = streams_close_all;
  delete_temp_files_hook = streams_delete_temporaries;
  flush_output_hook = flush_all_output;
  os_interrupted_hook = serve_events_during_read;
  // Every way out of the process passes exit(): nothing printed to a file is
  // lost.  Real pipes get theirs at a normal end (streams_close_all).
  std::atexit(flush_at_exit);
  // An interactive user sees every print at once.
  if (os_is_terminal(1)) standard[1]->flags |= STREAM_FLUSH_EACH;
}

void streams_link_globals() {
  streams_init();
  if (!global_exists(imgfmt::G_stdout)) return;
  static const int ids[3] = {imgfmt::G_stdin, imgfmt::G_stdout, imgfmt::G_stderr};
  for (int i = 0; i < 3; ++i) {
    if (!global_exists(ids[i])) continue;
    Cell* c = global_cell(ids[i]);
    cell_release(c);
    c->tag = TAG_FILEID;
    c->places = 0;
    c->v.bits = 0;
    c->v.f = standard[i];
    stream_retain(standard[i]);
  }
}

Stream* standard_stream(int which) {
  streams_init();
  return standard[which];
}

Stream* stream_find(const String* name, bool include_pipes) {
  streams_init();
  for (Stream* s = table_head.next; s != &table_head; s = s->next) {
    if ((s->flags & STREAM_PIPE) && !include_pipes) continue;
    if (s->flags & STREAM_MAIN_INPUT) continue;
    if (names_equal(s->name, name->bytes, name->length)) return s;
  }
  return nullptr;
}

bool parse_open_mode(const String* text, const char* operation, uint16_t* mode_out,
                     uint16_t* options_out) {
  uint16_t mode = 0, options = 0;
  int directions = 0;
  bool plus = false, ok = text->length > 0 && std::strchr("rwa", text->bytes[0]) != nullptr;
  for (uint32_t i = 0; ok && i < text->length; ++i) {
    switch (text->bytes[i]) {
      case 'r': mode |= 0x0000; ++directions; break;
      case 'w': mode |= 0x0301; ++directions; break;
      case 'a': mode |= 0x0109; ++directions; break;
      case '+': plus = true; break;
      case 'e': mode |= MODE_EXCLUSIVE; break;
      case 'b': options |= OPTION_BINARY; break;
      case 't': options |= OPTION_TEXT; break;
      case 'f': options |= OPTION_FLUSH; break;
      case 'n': options |= OPTION_NOT_INHERITED; break;
      case 'h': options |= OPTION_OS_HANDLE; break;
      case 's': options |= OPTION_OS_HANDLE_S; break;
      case 'F': options |= OPTION_C_STREAM; break;
      case 'd': {
        if (i + 1 >= text->length) { ok = false; break; }
        char c = text->bytes[++i];
        options &= ~OPTION_SHARE_MASK;
        if (c == '+') options |= 0x10;
        else if (c == 'w') options |= 0x20;
        else if (c == 'r') options |= 0x30;
        else if (c == 'n') options |= 0x40;
        else ok = false;
        break;
      }
      default: ok = false; break;
    }
  }
  if (ok && directions != 1) ok = false;
  if (ok && (options & OPTION_BINARY) && (options & OPTION_TEXT)) ok = false;
  if (!ok) {
    report('e', "invalid %s argument", operation);
    return false;
  }
  if (plus) mode = uint16_t((mode & ~MODE_DIRECTION) | MODE_READ_WRITE);
  *mode_out = mode;
  *options_out = options;
  return true;
}

Stream* stream_adopt(int fd, const char* name, uint16_t mode, uint16_t options) {
  streams_init();
  return new_entry(name, std::strlen(name), fd, mode, options);
}

bool stream_output_lost() { return output_lost; }

namespace {

// Where text mode has the DOS conventions (Windows), a Ctrl-Z that ends a
// file opened in text mode for appending marks the end of its text: what is
// appended overwrites it.
void drop_trailing_ctrl_z(const char* path, Stream* s) {
  if (s->position <= 0) return;
  int reader = os_open_file(path, MODE_READ, false);
  if (reader < 0) return;
  char last = 0;
  bool found = os_seek(reader, s->position - 1, 0) == s->position - 1 && os_read(reader, &last, 1) == 1 &&
               last == 0x1A;
  os_close_file(reader);
  if (found && os_resize_file(s->fd, s->position - 1)) s->position = os_seek(s->fd, 0, 2);
}

}  // namespace

Stream* open_input(const String* name, bool has_mode, uint16_t mode, uint16_t options, int flags) {
  streams_init();
  if (!has_mode && name->length == 1 && name->bytes[0] == '-') {
    if (global_exists(imgfmt::G_stdin)) {
      Cell* c = global_cell(imgfmt::G_stdin);
      if (c->tag == TAG_FILEID) return c->v.f && stream_is_open(c->v.f) ? c->v.f : standard[0];
      if ((c->tag == TAG_STRING || c->tag == TAG_FIELD) &&
          !(c->v.s->length == 1 && c->v.s->bytes[0] == '-'))
        return stream_for_operation(c, MODE_READ, "stdin", GATE_OPEN | GATE_DIRECTION);
    }
    return standard[0];
  }
  if (!has_mode) {
    mode = MODE_READ;
    options = 0;
    if ((flags & OPEN_USE_FILEMODE) && global_exists(imgfmt::G_FILEMODE)) {
      String* text = to_string(global_cell(imgfmt::G_FILEMODE));
      if (text->length) {
        if (!parse_open_mode(text, "FILEMODE", &mode, &options)) {
          mode = MODE_READ;
          options = 0;
        } else if ((mode & MODE_DIRECTION) == MODE_WRITE) {
          string_release(text);
          report('f', "invalid FILEMODE");
          return nullptr;
        }
      }
      string_release(text);
    }
  }
  // Names are NUL-free C strings for the system; a name with a NUL byte
  // names no file.
  if (std::memchr(name->bytes, 0, name->length)) {
    if (flags & OPEN_WARN) report('w', "Can not open file: \"%s\"", name->bytes);
    return nullptr;
  }
  const char* path = name->bytes;
  if (name->length == 9 || name->length == 8 || name->length == 12 || name->length == 3) {
    char upper[16];
    for (uint32_t i = 0; i < name->length; ++i) {
      char c = name->bytes[i];
      upper[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    upper[name->length] = 0;
    if (!std::strcmp(upper, "/DEV/NULL")) path = os_null_device();
    else if (!std::strcmp(upper, "/DEV/TTY") || !std::strcmp(upper, "/DEV/CONSOLE") ||
             !std::strcmp(upper, "CON"))
      path = os_console_device();
  }
  // A directory opens for reading on POSIX but holds no records.
  bool directory = (mode & MODE_DIRECTION) == MODE_READ && os_is_directory(path);
  int fd = directory ? -1 : os_open_file(path, mode, !(options & OPTION_NOT_INHERITED));
  if (fd < 0) {
    if (directory) {
      if (flags & OPEN_WARN) report('w', "Can not open file: \"%s\"", name->bytes);
      return nullptr;
    }
    if (os_stream_error() == OS_ERR_TOO_MANY_FILES) {
      report_no_handles();
    } else if (flags & OPEN_REDIRECTION) {
      // Output that cannot go where the program sends it: POSIX AWK programs
      // stop (as every awk does), the classic rules warn and the exit status
      // tells at the end.
      output_lost = true;
      if (posix_semantics)
        report('e', "Can not open file: \"%s\" (%s)", name->bytes, os_stream_error_text());
      else if (flags & OPEN_WARN)
        report('w', "Can not open file: \"%s\"", name->bytes);
    } else if (flags & OPEN_WARN) {
      report('w', "Can not open file: \"%s\"", name->bytes);
    }
    return nullptr;
  }
  Stream* s = new_entry(name->bytes, name->length, fd, mode, options);
  if (mode & MODE_APPEND) {
    s->position = os_seek(fd, 0, 2);
    if (os_text_newline_crlf && !(options & OPTION_BINARY)) drop_trailing_ctrl_z(path, s);
  }
  return s;
}

Stream* stream_for_operation(const Cell* value, uint16_t wanted_mode, const char* operation,
                             int options) {
  streams_init();
  if (value->tag == TAG_STRING || value->tag == TAG_FIELD) {
    String* name = value->v.s;
    // The system's names of the standard streams reach the same buffers as
    // print and the diagnostics, so that output stays in order.
    if (name->length == 11 && !std::memcmp(name->bytes, "/dev/stdout", 11)) return standard[1];
    if (name->length == 11 && !std::memcmp(name->bytes, "/dev/stderr", 11)) return standard[2];
    Stream* s = stream_find(name, options & GATE_PIPES);
    if (s) {
      if (!(options & GATE_DIRECTION) || directions_compatible(s->mode, wanted_mode)) return s;
      if (s->flags & STREAM_REOPEN_REFUSED) {
        report('e', "%s: file \"%s\" is open for %s only", operation, name->bytes, direction_word(s));
        return nullptr;
      }
      if (s->flags & STREAM_PERMANENT) {
        // stdin, stdout and stderr keep their direction.
        report('e', "%s: file \"%s\" is open for %s only", operation, name->bytes, direction_word(s));
        return nullptr;
      }
      if (!(s->flags & STREAM_DEVICE))
        report('w', "%s: Automatically closing file \"%s\" previously open for %s", operation,
               name->bytes, direction_word(s));
      stream_close(s, 1);
    }
    if (!(options & GATE_OPEN)) return nullptr;
    bool reading = (wanted_mode & MODE_DIRECTION) == MODE_READ;
    return open_input(name, !(reading && name->length == 1 && name->bytes[0] == '-'), wanted_mode,
                      0, ((options & GATE_WARN) ? OPEN_WARN : 0) |
                             (!reading && (options & GATE_REDIRECTION) ? OPEN_REDIRECTION : 0));
  }
  if (value->tag == TAG_FILEID) {
    Stream* s = value->v.f;
    if (s && s->prev) {  // listed: open, or read to its end
      if (!(options & GATE_OPEN) || directions_compatible(s->mode, wanted_mode)) return s;
      report('e', "%s: file \"%s\" is open for %s only", operation, s->name->bytes,
             direction_word(s));
      return nullptr;
    }
    if (!(options & GATE_QUIET_CLOSED)) report('w', "%s: file is not open", operation);
    return nullptr;
  }
  report('e', "%s: invalid file%s argument", operation,
         (options & GATE_REDIRECTION) ? " redirection" : "");
  return nullptr;
}

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

int stream_close(Stream* s, int level) {
  if (!s) return -1;
  if (s->flags & STREAM_PERMANENT) {
    write_out(s);
    check_output_error(s);
    int result = s->error ? -1 : 0;
    s->eof = false;
    s->error = false;
    return result;
  }
  if ((s->flags & STREAM_REOPEN_REFUSED) && level < 2) return 0;
  // What the program printed before closing a command appears before what
  // the command prints as it ends.
  if (s->process && level >= 1) flush_all_output();
  if (s->fd >= 0) {
    write_out(s);
    check_output_error(s);
    s->saved_error = s->error;
    s->close_status = os_close_file(s->fd);
    s->fd = -1;
  }
  int result = s->close_status != 0 || s->saved_error ? -1 : 0;
  // A real pipe's command is waited for when the program is done with the
  // entry: at end of input it may still be running.
  if (s->process && level >= 1) {
    result = os_wait_process(s->process, serve_events_during_read);
    s->process = 0;
  }
  release(s->read_buffer);
  s->read_buffer = nullptr;
  s->read_pos = s->read_len = s->read_cap = 0;
  if (s->flags & STREAM_PIPE) {
    if (s->temp_path) {
      if ((s->flags & STREAM_WRITTEN) && (s->mode & MODE_DIRECTION) != MODE_READ)
        run_with_redirection(s->name->bytes, " <", s->temp_path);
      os_remove_file(s->temp_path);
      release(s->temp_path);
      s->temp_path = nullptr;
    }
    s->flags &= uint16_t(~STREAM_WRITTEN);
  }
  if (level >= 1 && s->prev) {
    string_release(s->name);
    string_retain(empty_string);
    s->name = empty_string;
    unlink_entry(s);
    if (s->refs > 1) s->flags |= STREAM_CLOSED_REFERENCED;
    stream_release(s);  // the table's reference
  }
  return result;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

bool stream_begin_write(Stream* s) {
  if (!s || s->fd < 0) return false;
  if (s->last_direction == 'r') drop_read_ahead(s);
  s->last_direction = 'w';
  if (!s->write_buffer) {
    s->write_cap = kWriteBuffer;
    s->write_buffer = static_cast<char*>(allocate(s->write_cap));
  }
  if (s->flags & STREAM_PIPE) s->flags |= STREAM_WRITTEN;
  return true;
}

namespace {

void write_bytes(Stream* s, const char* bytes, size_t length) {
  if (s->write_len + length > s->write_cap) {
    write_out(s);
    if (length >= s->write_cap) {
      if (s->fd >= 0 && !s->error && os_write(s->fd, bytes, length) < 0) s->error = true;
      s->position += int64_t(length);
      return;
    }
  }
  std::memcpy(s->write_buffer + s->write_len, bytes, length);
  s->write_len += length;
}

}  // namespace

void stream_write(Stream* s, const char* bytes, size_t length) {
  // Where text mode means CR LF (Windows), every newline of a stream not
  // opened in binary mode is written as CR LF here; elsewhere nothing to do.
  if (os_text_newline_crlf && !(s->options & OPTION_BINARY)) {
    const char* end = bytes + length;
    while (const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', size_t(end - bytes)))) {
      write_bytes(s, bytes, size_t(newline - bytes));
      write_bytes(s, "\r\n", 2);
      bytes = newline + 1;
    }
    length = size_t(end - bytes);
  }
  write_bytes(s, bytes, length);
}

void stream_flush(Stream* s) {
  if (s) write_out(s);
}

void stream_end_write(Stream* s) {
  if ((s->flags & STREAM_FLUSH_EACH) || s == standard[2]) write_out(s);
  check_output_error(s);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool stream_begin_read(Stream* s) {
  if (!s || s->fd < 0) return false;
  if (s->last_direction == 'w') {
    write_out(s);
    s->eof = false;
  }
  s->last_direction = 'r';
  if (!s->read_buffer) {
    size_t size = input_buffer_size();
    s->read_cap = size < kMinimumReadBuffer ? kMinimumReadBuffer : size;
    s->read_buffer = static_cast<char*>(allocate(s->read_cap));
    s->read_pos = s->read_len = 0;
  }
  return true;
}

size_t stream_fill(Stream* s) {
  if (s->fd < 0 || s->eof) return 0;
  if (s->read_pos > 0) {
    size_t unread = s->read_len - s->read_pos;
    std::memmove(s->read_buffer, s->read_buffer + s->read_pos, unread);
    s->position += int64_t(s->read_pos);
    s->read_pos = 0;
    s->read_len = unread;
  }
  if (s->read_len == s->read_cap) {
    s->read_cap *= 2;
    s->read_buffer = static_cast<char*>(reallocate(s->read_buffer, s->read_cap));
  }
  long n = os_read(s->fd, s->read_buffer + s->read_len, s->read_cap - s->read_len);
  if (n <= 0) {
    if (n < 0) s->error = true;
    s->eof = true;
    return 0;
  }
  s->read_len += size_t(n);
  static uint32_t fill_generation;
  s->fills = ++fill_generation;
  return size_t(n);
}

size_t stream_read(Stream* s, char* out, size_t length) {
  if (!stream_begin_read(s)) return 0;
  size_t done = 0;
  while (done < length) {
    if (s->read_pos == s->read_len && !stream_fill(s)) break;
    size_t n = s->read_len - s->read_pos;
    if (n > length - done) n = length - done;
    std::memcpy(out + done, s->read_buffer + s->read_pos, n);
    s->read_pos += n;
    done += n;
  }
  return done;
}

int stream_peek(Stream* s) {
  if (!stream_begin_read(s)) return -1;
  if (s->read_pos == s->read_len && !stream_fill(s)) return -1;
  return static_cast<unsigned char>(s->read_buffer[s->read_pos]);
}

void stream_clear_eof(Stream* s) {
  if (s) s->eof = false;
}

bool stream_seek(Stream* s, int64_t offset, int origin) {
  if (!s || s->fd < 0) return false;
  if (s->last_direction == 'w') write_out(s);
  // The read-ahead is dropped only once the system has moved: a refused seek
  // leaves the stream and its position as they were.
  bool reading = s->last_direction == 'r';
  if (reading && origin == 1) offset -= int64_t(s->read_len - s->read_pos);
  int64_t r = os_seek(s->fd, offset, origin);
  if (r < 0) return false;
  if (reading) s->read_pos = s->read_len = 0;
  s->position = r;
  s->eof = false;
  return true;
}

int64_t stream_tell(Stream* s) {
  if (!s) return -1;
  if (s->flags & STREAM_DEVICE) return 0;
  if (s->last_direction == 'w') return s->position + int64_t(s->write_len);
  return s->position + int64_t(s->read_pos);
}

// ---------------------------------------------------------------------------
// Pipes and commands
// ---------------------------------------------------------------------------

namespace {

// The command interpreter: ENVIRON["COMSPEC"] when the program set one (a
// new C string in *shell), else null for the system's own.  Where there is
// no system shell (Windows) the interpreter is also found under the names
// Windows itself uses, and without one the result is false.
bool command_interpreter(char** shell) {
  String* interpreter = environ_value("COMSPEC");
  if (!os_posix_shell) {
    if (!interpreter) interpreter = environ_value("ComSpec");
    if (!interpreter) interpreter = environ_value("Comspec");
    if (!interpreter) return false;
  }
  *shell = nullptr;
  if (interpreter && interpreter->length && !std::memchr(interpreter->bytes, 0, interpreter->length)) {
    *shell = static_cast<char*>(allocate(interpreter->length + 1));
    std::memcpy(*shell, interpreter->bytes, interpreter->length + 1);
  }
  if (interpreter) string_release(interpreter);
  return true;
}

void report_pipe_failure(const String* command) {
  if (os_stream_error() == OS_ERR_TOO_MANY_FILES) report_no_handles();
  else report('e', "Failure of pipe \"%s\"", command->bytes);
}

// The table entry of a pipe, temporary-file or real: never a device.
Stream* new_pipe_entry(const String* command, int fd, uint16_t mode) {
  Stream* s = new_entry(command->bytes, command->length, fd, mode, 0);
  s->flags |= STREAM_PIPE;
  s->flags &= uint16_t(~STREAM_DEVICE);
  return s;
}

// The command runs beside the program from now on: what it writes can be
// read as it is produced, and what the program prints reaches it as the
// write buffer fills or is flushed.  Only descriptors limit how many run.
Stream* start_real_pipe(const String* command, uint16_t mode) {
  if (std::memchr(command->bytes, 0, command->length)) {
    report('e', "Failure of pipe \"%s\"", command->bytes);
    return nullptr;
  }
  flush_all_output();
  char* shell = nullptr;
  command_interpreter(&shell);  // real pipes exist only where there is a system shell
  char** environment = build_environment();
  int fd = -1;
  int64_t process = os_start_pipe(shell, command->bytes, environment,
                                  (mode & MODE_DIRECTION) == MODE_READ ? 0 : 1, &fd);
  free_environment(environment);
  release(shell);
  if (process < 0) {
    report_pipe_failure(command);
    return nullptr;
  }
  Stream* s = new_pipe_entry(command, fd, mode);
  s->process = process;
  return s;
}

}  // namespace

Stream* pipe_open(const String* command, int direction) {
  streams_init();
  uint16_t mode = direction == 0 ? uint16_t(MODE_READ) : kModeTruncate;
  for (Stream* s = table_head.next; s != &table_head; s = s->next) {
    if ((s->flags & STREAM_PIPE) && (s->mode & MODE_DIRECTION) == (mode & MODE_DIRECTION) &&
        names_equal(s->name, command->bytes, command->length))
      return s;
  }
  if (posix_semantics && os_has_real_pipes) return start_real_pipe(command, mode);
  char name[kTempNameSize];
  int fd = create_temp_file(name);
  if (fd < 0) return nullptr;
  os_close_file(fd);
  size_t name_length = std::strlen(name);
  char* path = static_cast<char*>(allocate(name_length + 1));
  std::memcpy(path, name, name_length + 1);
  if (direction == 0) run_with_redirection(command->bytes, " > ", path);
  fd = os_open_file(path, mode, true);
  if (fd < 0) {
    report_pipe_failure(command);
    os_remove_file(path);
    release(path);
    return nullptr;
  }
  Stream* s = new_pipe_entry(command, fd, mode);
  s->temp_path = path;
  return s;
}

int run_command(const char* command) {
  flush_all_output();
  char* shell = nullptr;
  if (!command_interpreter(&shell)) {
    report('w', "system() error: no %s variable in ENVIRON array", "COMSPEC");
    return -1;
  }
  char** environment = build_environment();
  int status = os_run_command(shell, command, environment);
  free_environment(environment);
  release(shell);
  signal_reinstall();
  return status;
}

// ---------------------------------------------------------------------------
// Flushing and program end
// ---------------------------------------------------------------------------

namespace {

// Pipes made of temporary files gain nothing from a flush; real pipes are
// flushed unless the program is being aborted (their output is dropped then,
// as the temporary files of the other kind are).
void flush_outputs(bool real_pipes) {
  if (!initialised) return;
  write_out(standard[1]);
  write_out(standard[2]);
  for (Stream* s = table_head.next; s != &table_head; s = s->next)
    if ((!(s->flags & STREAM_PIPE) || (real_pipes && s->process)) && s->write_len) write_out(s);
}

void flush_at_exit() { flush_outputs(false); }

}  // namespace

void flush_all_output() { flush_outputs(true); }

void flush_before_abort() {
  flush_outputs(false);
  if (!initialised) return;
  for (Stream* s = table_head.next; s != &table_head; s = s->next) {
    if (!(s->flags & STREAM_PIPE) || !s->temp_path) continue;
    if (s->fd >= 0) {
      os_close_file(s->fd);
      s->fd = -1;
    }
    os_remove_file(s->temp_path);
    release(s->temp_path);
    s->temp_path = nullptr;
  }
}

void streams_close_all() {
  if (!initialised) return;
  write_out(standard[1]);
  check_output_error(standard[1]);
  Stream* s = table_head.next;
  while (s != &table_head) {
    Stream* next = s->next;
    stream_close(s, 2);
    s = next;
  }
}

void streams_delete_temporaries() {
  if (!initialised) return;
  for (Stream* s = table_head.next; s != &table_head; s = s->next) {
    if (!s->temp_path) continue;
    if (s->fd >= 0) {
      os_close_file(s->fd);
      s->fd = -1;
    }
    os_remove_file(s->temp_path);
    release(s->temp_path);
    s->temp_path = nullptr;
  }
}
