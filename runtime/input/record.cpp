// The record reader: RS in its four modes (single byte, paragraph, none,
// pattern), RECLEN, RAWMODE's end-of-line and end-of-file handling, RSM,
// NR/FNR, the console prompt, and the main input with its per-file start and
// end functions.
//
// Owns: the RS state, the record buffer and the one-byte separator strings.
// Records are scanned in the stream's read buffer: with a single-byte RS a
// record that lies whole in the buffer becomes its string in one copy; the
// record buffer only collects records that span refills or need end-of-line
// translation.
#include "input/record.h"

#include <climits>
#include <cstring>

#include "core/engine.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "input/recycle.h"
#include "stream/stream.h"
#include "platform/platform.h"
#include "regex/regex.h"

namespace {

constexpr int32_t kDefaultRecordLength = INT_MAX;
constexpr int kNoTerminator = -1;

enum RsMode { RS_BYTE, RS_PARAGRAPH, RS_NONE, RS_PATTERN };

Cell rs_stored;
RsMode rs_mode = RS_BYTE;
int rs_byte = '\n';
Pattern* rs_pattern;
int32_t record_length_limit = kDefaultRecordLength;  // RECLEN

// The record buffer.
char* buffer;
size_t buffer_length, buffer_capacity;

String* one_byte[256];

StringRecycler<4> record_strings;

String* new_record(const char* bytes, size_t n) { return record_strings.make(bytes, n); }

void buffer_reserve(size_t more) {
  if (buffer_length + more <= buffer_capacity) return;
  size_t want = buffer_capacity ? buffer_capacity : 1024;
  while (want < buffer_length + more) want *= 2;
  buffer = static_cast<char*>(reallocate(buffer, want));
  buffer_capacity = want;
}

void buffer_append(const char* bytes, size_t n) {
  buffer_reserve(n);
  std::memcpy(buffer + buffer_length, bytes, n);
  buffer_length += n;
}

void buffer_push(char c) {
  buffer_reserve(1);
  buffer[buffer_length++] = c;
}

bool global_exists(int id) { return global_count() > id - imgfmt::kGlobalFirst; }

void set_separator_match(const char* bytes, size_t n) {
  if (!global_exists(imgfmt::G_RSM)) return;
  Cell* c = global_cell(imgfmt::G_RSM);
  String* s;
  if (n == 0) {
    s = empty_string;
  } else if (n == 1) {
    unsigned char b = static_cast<unsigned char>(bytes[0]);
    if (!one_byte[b]) {
      one_byte[b] = string_new(bytes, 1);
      one_byte[b]->refs = kPermanentRefs;
    }
    s = one_byte[b];
  } else {
    s = string_new(bytes, n);
  }
  // The same permanent string again (one separator after another) needs no
  // reference traffic.
  if (c->tag == TAG_STRING && c->v.s == s && n <= 1) return;
  if (n <= 1) string_retain(s);
  cell_release(c);
  set_string(c, s);
}

// RSM after a one-byte separator: usually the same byte as last time, which
// the variable still holds (nothing to do).
inline void set_separator_byte(const char* byte) {
  String* s = one_byte[static_cast<unsigned char>(*byte)];
  if (s && global_exists(imgfmt::G_RSM)) {
    const Cell* c = global_cell(imgfmt::G_RSM);
    if (c->tag == TAG_STRING && c->v.s == s) return;
  }
  set_separator_match(byte, 1);
}

// Storage of the integer specials the reader updates for every record,
// looked up once they exist.
int32_t* storage(int id, int32_t** cached) {
  if (!*cached) *cached = special_int_storage(id);
  return *cached;
}
int32_t* nr_storage;
int32_t* fnr_storage;
int32_t* rawmode_storage;

// RAWMODE bits for a stream: the binary option reads raw, the text option
// translates, anything else follows RAWMODE.
int raw_bits(const Stream* s) {
  if (s->options & OPTION_BINARY) return 3;
  if (s->options & OPTION_TEXT) return 0;
  int32_t* raw = storage(imgfmt::SV_RAWMODE, &rawmode_storage);
  return raw ? *raw : 0;
}

// Offset of the next byte in the read buffer that needs the byte-wise
// reader (a CR to translate or a 0x1A that ends the input), or read_len.
// Scanned once per refill, not once per record.
struct SpecialScan {
  const Stream* stream;
  uint32_t fills;
  size_t length;
  int raw;
  size_t from;  // the scan covers from..next: valid while read_pos lies there
  size_t next;
} scan;

__attribute__((noinline)) size_t scan_special(Stream* s, int raw) {
  const char* p = s->read_buffer + s->read_pos;
  size_t n = s->read_len - s->read_pos;
  size_t next = n;
  if (!(raw & 2))
    if (const void* hit = std::memchr(p, '\r', next)) next = size_t(static_cast<const char*>(hit) - p);
  if (!(raw & 1))
    if (const void* hit = std::memchr(p, 0x1A, next)) next = size_t(static_cast<const char*>(hit) - p);
  scan = {s, s->fills, s->read_len, raw, s->read_pos, s->read_pos + next};
  return scan.next;
}

// The last scan's answer while it still holds (the usual case: the next
// record of the same buffer), else a new scan.  With RAWMODE 3 no byte is
// special and nothing is scanned.
inline size_t next_special(Stream* s, int raw) {
  if ((raw & 3) == 3) return s->read_len;
  if (scan.stream == s && scan.fills == s->fills && scan.length == s->read_len && scan.raw == raw &&
      scan.next >= s->read_pos && scan.from <= s->read_pos)
    return scan.next;
  return scan_special(s, raw);
}

void show_prompt() {
  flush_all_output();
  int target = os_is_terminal(1) ? 1 : os_is_terminal(2) ? 2 : -1;
  if (target < 0 || !global_exists(imgfmt::G_PROMPT)) return;
  String* prompt = to_string(global_cell(imgfmt::G_PROMPT));
  Stream* out = standard_stream(target);
  if (stream_begin_write(out)) {
    stream_write(out, prompt->bytes, prompt->length);
    stream_flush(out);
  }
  string_release(prompt);
}

enum ReadEnd { END_NOTHING, END_TERMINATOR, END_INPUT, END_LIMIT };

// Appends bytes of s to the record buffer until the terminator (stored as
// the buffer's last byte), the end of input, or the buffer holding limit
// bytes.  END_NOTHING: end of input before any byte.
ReadEnd read_bytes(Stream* s, int terminator, size_t limit) {
  int raw = raw_bits(s);
  bool translate_cr = !(raw & 2);
  bool stop_at_ctrl_z = !(raw & 1);
  bool got_any = false;
  for (;;) {
    if (buffer_length >= limit) return END_LIMIT;
    if (s->read_pos == s->read_len && !stream_fill(s)) return got_any ? END_INPUT : END_NOTHING;
    const char* p = s->read_buffer + s->read_pos;
    size_t n = s->read_len - s->read_pos;
    if (n > limit - buffer_length) n = limit - buffer_length;
    size_t i = n;
    if (terminator >= 0) {
      const void* hit = std::memchr(p, terminator, n);
      if (hit) i = size_t(static_cast<const char*>(hit) - p);
    }
    if (translate_cr) {
      const void* hit = std::memchr(p, '\r', i);
      if (hit) i = size_t(static_cast<const char*>(hit) - p);
    }
    if (stop_at_ctrl_z) {
      const void* hit = std::memchr(p, 0x1A, i);
      if (hit) i = size_t(static_cast<const char*>(hit) - p);
    }
    if (i) {
      buffer_append(p, i);
      s->read_pos += i;
      got_any = true;
    }
    if (i == n) continue;
    unsigned char b = static_cast<unsigned char>(p[i]);
    if (b == 0x1A && stop_at_ctrl_z) {
      // Left unread: later reads of this stream end here too.
      return got_any ? END_INPUT : END_NOTHING;
    }
    if (b == '\r' && translate_cr) {
      ++s->read_pos;
      got_any = true;
      if ((s->read_pos < s->read_len || stream_fill(s)) && s->read_buffer[s->read_pos] == '\n') {
        ++s->read_pos;
        b = '\n';
      }
      if (s->eof && s->read_pos == s->read_len) s->eof = false;  // the byte after CR is not read yet
      buffer_push(char(b));
      if (b == terminator) return END_TERMINATOR;
      continue;
    }
    // The terminator (also when it is CR or 0x1A, which are then data).
    ++s->read_pos;
    buffer_push(char(b));
    return END_TERMINATOR;
  }
}

String* finish_record(size_t record_end, size_t separator_end) {
  set_separator_match(buffer + record_end, separator_end - record_end);
  String* r = new_record(buffer, record_end);
  buffer_length = 0;
  return r;
}

String* limit_record(size_t limit) {
  if (limit == size_t(kDefaultRecordLength)) report('w', "input record too long, is split");
  return finish_record(buffer_length, buffer_length);
}

// A record that lies whole in the read buffer of s, ended by the byte
// terminator, becomes its string directly; null when the record is not
// there whole (or needs the byte-wise reader).
inline String* record_in_buffer(Stream* s, int terminator, size_t limit) {
  const char* p = s->read_buffer + s->read_pos;
  size_t n = s->read_len - s->read_pos;
  if (n > limit) n = limit;
  const void* hit = std::memchr(p, terminator, n);
  if (!hit) return nullptr;
  size_t i = size_t(static_cast<const char*>(hit) - p);
  if (s->read_pos + i >= next_special(s, raw_bits(s))) return nullptr;
  String* r = new_record(p, i);
  s->read_pos += i + 1;
  set_separator_byte(p + i);
  return r;
}

String* read_delimited(Stream* s, int terminator, size_t limit) {
  if (terminator >= 0 && s->read_pos < s->read_len)
    if (String* r = record_in_buffer(s, terminator, limit)) return r;
  buffer_length = 0;
  switch (read_bytes(s, terminator, limit)) {
    case END_NOTHING: return nullptr;
    case END_TERMINATOR: return finish_record(buffer_length - 1, buffer_length);
    case END_INPUT: return finish_record(buffer_length, buffer_length);
    case END_LIMIT: return limit_record(limit);
  }
  return nullptr;
}

// Consumes one empty line at the read position of s (LF, or CR LF when CR
// LF is translated); false, consuming nothing, when the next line is not
// empty or the input has ended.
bool take_empty_line(Stream* s, bool translate_cr) {
  if (s->read_pos == s->read_len && !stream_fill(s)) return false;
  char c = s->read_buffer[s->read_pos];
  if (c == '\n') {
    ++s->read_pos;
    return true;
  }
  if (c != '\r' || !translate_cr) return false;
  if (s->read_pos + 1 == s->read_len && !stream_fill(s)) return false;
  if (s->read_buffer[s->read_pos + 1] != '\n') return false;
  s->read_pos += 2;
  return true;
}

// Paragraphs as POSIX AWK reads them: empty lines before a record are
// skipped, a run of one or more empty lines ends it, and the newline that
// ends its last line is not part of it.  RSM receives every newline between
// the record and the next one (or the end of input).
String* read_paragraph_posix(Stream* s, size_t limit) {
  bool translate_cr = !(raw_bits(s) & 2);
  while (take_empty_line(s, translate_cr)) {
  }
  buffer_length = 0;
  ReadEnd end = read_bytes(s, '\n', limit);
  if (end == END_NOTHING) return nullptr;
  for (;;) {
    if (end != END_TERMINATOR) return finish_record(buffer_length, buffer_length);
    size_t text_end = buffer_length - 1;
    if (take_empty_line(s, translate_cr)) {
      do buffer_push('\n');
      while (take_empty_line(s, translate_cr));
      return finish_record(text_end, buffer_length);
    }
    if (buffer_length >= limit) return finish_record(buffer_length, buffer_length);
    end = read_bytes(s, '\n', limit);
    if (end == END_NOTHING) return finish_record(text_end, buffer_length);
  }
}

String* read_paragraph(Stream* s, size_t limit) {
  buffer_length = 0;
  ReadEnd end = read_bytes(s, '\n', limit);
  if (end == END_NOTHING) return nullptr;
  if (end != END_TERMINATOR) return finish_record(buffer_length, buffer_length);
  size_t previous_text_end = buffer_length - 1;
  for (;;) {
    if (buffer_length >= limit) return finish_record(buffer_length, buffer_length);
    size_t line_start = buffer_length;
    end = read_bytes(s, '\n', limit);
    if (end == END_TERMINATOR && buffer_length - line_start == 1)
      return finish_record(previous_text_end, buffer_length);
    if (end != END_TERMINATOR) return finish_record(buffer_length, buffer_length);
    previous_text_end = buffer_length - 1;
  }
}

// Puts bytes read past a separator back in front of the unread bytes of s,
// when a refill has already dropped them from its read buffer (the record
// buffer still holds them, as read).
void give_back(Stream* s, const char* bytes, size_t n) {
  size_t unread = s->read_len - s->read_pos;
  if (n + unread > s->read_cap) {
    size_t cap = s->read_cap ? s->read_cap : 256;
    while (cap < n + unread) cap *= 2;
    s->read_buffer = static_cast<char*>(reallocate(s->read_buffer, cap));
    s->read_cap = cap;
  }
  std::memmove(s->read_buffer + n, s->read_buffer + s->read_pos, unread);
  std::memcpy(s->read_buffer, bytes, n);
  s->position += int64_t(s->read_pos) - int64_t(n);
  s->read_pos = 0;
  s->read_len = n + unread;  // an end of input seen stays seen
  scan.stream = nullptr;     // the bytes moved: scan them again
}

// Pattern separators are matched as the bytes arrive.  The matcher settles
// a match once no longer one can follow; bytes read past its end go back to
// the stream (its buffer usually still holds them).
String* read_pattern(Stream* s, size_t limit) {
  int raw = raw_bits(s);
  bool stop_at_ctrl_z = !(raw & 1);
  pattern_stream_begin(rs_pattern, PAT_NO_EMPTY);
  buffer_length = 0;
  // Offsets of the last bytes stored for a CR LF pair (two raw bytes), so
  // that the bytes read past a match can be given back.
  constexpr size_t kRing = 256;
  size_t pairs[kRing];
  size_t pair_count = 0;
  MatchSpan span;
  bool settled = false;
  while (!settled) {
    if (buffer_length >= limit) return limit_record(limit);
    if (s->read_pos == s->read_len && !stream_fill(s)) break;
    // The plain bytes up to the next CR or 0x1A in one run, matched where
    // they lie; those two one at a time.
    size_t run = next_special(s, raw) - s->read_pos;
    if (run > limit - buffer_length) run = limit - buffer_length;
    const unsigned char* record = reinterpret_cast<const unsigned char*>(buffer);
    if (run) {
      const char* bytes = s->read_buffer + s->read_pos;
      size_t taken = pattern_stream_run(record, buffer_length, reinterpret_cast<const unsigned char*>(bytes),
                                        run, &settled);
      buffer_append(bytes, taken);
      s->read_pos += taken;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(s->read_buffer[s->read_pos]);
    if (b == 0x1A && stop_at_ctrl_z) break;
    ++s->read_pos;
    if (s->read_pos < s->read_len || stream_fill(s)) {
      if (s->read_buffer[s->read_pos] == '\n') {
        ++s->read_pos;
        b = '\n';
        pairs[pair_count++ % kRing] = buffer_length;
      }
    }
    if (s->eof && s->read_pos == s->read_len) s->eof = false;  // the byte after CR is not read yet
    pattern_stream_run(record, buffer_length, &b, 1, &settled);
    buffer_push(char(b));
  }
  if (!settled && buffer_length == 0) return nullptr;
  // At the end of input, a match that ends there ends the record.
  if (!pattern_stream_span(&span) || span.end > buffer_length || span.end <= span.start)
    return finish_record(buffer_length, buffer_length);
  size_t extra = buffer_length - span.end;
  if (extra) {
    size_t raw_extra = extra;
    bool can_return = true;
    for (size_t k = pair_count; k > 0; --k) {
      if (pair_count - k == kRing) {
        can_return = false;  // more pairs than remembered
        break;
      }
      if (pairs[(k - 1) % kRing] < span.end) break;
      ++raw_extra;
    }
    if (can_return && raw_extra <= s->read_pos) {
      s->read_pos -= raw_extra;
      s->eof = false;
    } else {
      // Also at the end of input, where the shorter match stands: nothing
      // is lost.
      give_back(s, buffer + span.end, extra);
    }
  }
  buffer_length = span.end;
  return finish_record(span.start, span.end);
}

// Where the CSV scanner stands: a quote opens a quoted part only at the
// start of a field; in it, a quote closes it unless another quote follows
// (a doubled quote); elsewhere quotes are text.  The field splitter reads the
// same way.
enum CsvState { CSV_FIELD_START, CSV_PLAIN, CSV_QUOTED, CSV_CLOSED };

CsvState csv_step(CsvState state, char b) {
  switch (state) {
    case CSV_FIELD_START: return b == '"' ? CSV_QUOTED : b == ',' ? CSV_FIELD_START : CSV_PLAIN;
    case CSV_PLAIN: return b == ',' ? CSV_FIELD_START : CSV_PLAIN;
    case CSV_QUOTED: return b == '"' ? CSV_CLOSED : CSV_QUOTED;
    case CSV_CLOSED: return b == '"' ? CSV_QUOTED : b == ',' ? CSV_FIELD_START : CSV_PLAIN;
  }
  return state;
}

// CSV records end at a newline outside a quoted part (RS plays no part); a
// CR just before that newline is dropped, so CR LF files read alike.
String* read_csv(Stream* s, size_t limit) {
  buffer_length = 0;
  size_t scanned = 0;
  CsvState state = CSV_FIELD_START;
  for (;;) {
    ReadEnd end = read_bytes(s, '\n', limit);
    if (end == END_NOTHING && buffer_length == 0) return nullptr;
    if (end == END_LIMIT) return limit_record(limit);
    for (; scanned < buffer_length; ++scanned) state = csv_step(state, buffer[scanned]);
    if (end == END_TERMINATOR && state == CSV_QUOTED) continue;
    // The record ends here; at the end of the input (a quote left open) a
    // final newline still ends the record rather than belonging to it.
    if (buffer[buffer_length - 1] != '\n') return finish_record(buffer_length, buffer_length);
    size_t record_end = buffer_length - 1;
    if (record_end > 0 && buffer[record_end - 1] == '\r') --record_end;
    return finish_record(record_end, buffer_length);
  }
}

String* read_from(Stream* s) {
  if ((s->last_direction != 'r' || !s->read_buffer || s->fd < 0) && !stream_begin_read(s))
    return nullptr;
  if (s->eof && s->read_pos == s->read_len) return nullptr;
  if (s->flags & STREAM_CONSOLE) show_prompt();
  size_t limit = size_t(record_length_limit);
  if (csv_input) return read_csv(s, limit);
  switch (rs_mode) {
    case RS_BYTE: return read_delimited(s, rs_byte, limit);
    case RS_NONE: return read_delimited(s, kNoTerminator, limit);
    case RS_PARAGRAPH:
      return posix_semantics ? read_paragraph_posix(s, limit) : read_paragraph(s, limit);
    case RS_PATTERN: return read_pattern(s, limit);
  }
  return nullptr;
}

// --- The main input ------------------------------------------------------------

bool file_started;  // the per-file start function ran for the current file

int header_id(size_t offset) { return image_loaded() ? header_function(offset) : 0; }

void end_of_file() {
  if (file_started) {
    file_started = false;
    run_header_function(header_id(imgfmt::kOffFileEndFunction));
  }
}

// The usual case: a single-byte RS and the record whole in the read buffer
// of s (what read_from would find there, without its checks); null
// otherwise.
inline String* quick_record(Stream* s) {
  if (rs_mode == RS_BYTE && !csv_input && s->last_direction == 'r' && s->fd >= 0 &&
      s->read_pos < s->read_len && !(s->flags & STREAM_CONSOLE))
    return record_in_buffer(s, rs_byte, size_t(record_length_limit));
  return nullptr;
}

inline void count_record() {
  if (int32_t* nr = storage(imgfmt::SV_NR, &nr_storage)) ++*nr;
  if (int32_t* fnr = storage(imgfmt::SV_FNR, &fnr_storage)) ++*fnr;
}

// quick_tried: quick_record has found nothing in the current stream.
__attribute__((noinline)) String* read_main(bool quick_tried) {
  for (;; quick_tried = false) {
    Stream* s = main_input_stream();
    if (!s) {
      if (!next_input_source()) return nullptr;
      s = main_input_stream();
      file_started = true;
      run_header_function(header_id(imgfmt::kOffFileStartFunction));
      if (engine.control & CONTROL_EXIT) return nullptr;
    }
    String* r = quick_tried ? nullptr : quick_record(s);
    if (!r) r = read_from(s);
    if (!r && !(s->flags & STREAM_DEVICE) && stream_is_open(s)) {
      // A file that has grown since its end was seen is read further.
      stream_clear_eof(s);
      r = read_from(s);
    }
    if (r) {
      count_record();
      return r;
    }
    end_of_file();
    if (engine.control & CONTROL_EXIT) return nullptr;
    main_input_exhausted();
  }
}

// --- Hooks -----------------------------------------------------------------------

bool globals_linked;

// RS gets its start value again once the image is linked (specials_init);
// from then on the input side's globals exist and get theirs.
void link_input_globals() {
  if (globals_linked || global_count() <= imgfmt::G_stdout - imgfmt::kGlobalFirst) return;
  globals_linked = true;
  streams_link_globals();
  set_separator_match("", 0);
}

void rs_hook(int mode, Cell* cell, void*) {
  if (mode == 0) {
    cell_copy(cell, &rs_stored);
    return;
  }
  link_input_globals();
  cell_assign(&rs_stored, cell);
  if (rs_pattern) pattern_release(rs_pattern);
  rs_pattern = nullptr;
  if (cell->tag == TAG_UNINIT || cell->tag == TAG_INT) {
    if (cell->tag == TAG_INT && cell->v.i != 0) report('n', "RS disabled by numeric assignment");
    rs_mode = RS_NONE;
    return;
  }
  if (cell->tag == TAG_REGEX) {
    rs_pattern = cell->v.re;
    pattern_retain(rs_pattern);
  } else {
    String* text = to_string(cell);
    if (text->length == 1) {
      rs_mode = RS_BYTE;
      rs_byte = static_cast<unsigned char>(text->bytes[0]);
      string_release(text);
      return;
    }
    if (text->length == 0) {
      rs_mode = RS_PARAGRAPH;
      string_release(text);
      return;
    }
    rs_pattern = pattern_compile(text, 0, "RS pattern");
    string_release(text);
    if (!rs_pattern) {
      rs_mode = RS_NONE;
      return;
    }
  }
  rs_mode = RS_PATTERN;
  if (pattern_flags(rs_pattern) & (PAT_START_ANCHOR | PAT_END_ANCHOR | PAT_TRACK_GROUPS))
    report('f', "RS pattern may not contain ^ or $ or (( ))");
}

void reclen_hook(int mode, Cell* cell, void*) {
  if (mode == 0) {
    set_int(cell, record_length_limit);
    return;
  }
  int32_t v = to_int(cell);
  if (v <= 0) {
    report('w', "Invalid RECLEN value; RECLEN set to %d", kDefaultRecordLength);
    v = kDefaultRecordLength;
  }
  record_length_limit = v;
}

}  // namespace

void end_main_input_file() {
  if (!main_input_stream()) return;
  end_of_file();
  main_input_exhausted();
}

void input_init() {
  streams_init();
  special_set_hook(imgfmt::SV_RS, rs_hook, nullptr);
  special_set_hook(imgfmt::SV_RECLEN, reclen_hook, nullptr);
  Cell newline;
  set_string(&newline, string_new("\n", 1));
  rs_hook(1, &newline, nullptr);
  cell_release(&newline);
  record_length_limit = kDefaultRecordLength;
  globals_linked = false;
  link_input_globals();
}

bool paragraph_mode() { return rs_mode == RS_PARAGRAPH; }

String* read_record(Stream* s) {
  if (s) return read_from(s);
  Stream* main = main_input_stream();
  if (main)
    if (String* r = quick_record(main)) {
      count_record();
      return r;
    }
  return read_main(main != nullptr);
}

size_t input_buffer_size() {
  int32_t* size = special_int_storage(imgfmt::SV_BUFSIZE);
  if (!size) return 2048;
  if (*size < 256) *size = 256;
  *size %= 65536;
  return size_t(*size);
}
