// Fields: the field table ($0 .. $10000), lazy splitting by FS or FPAT, NF,
// $0 rebuilding with OFS, and the hooks of FS, FPAT and NF.
//
// Owns: the field table, the split and stale flags, NF, the FS and FPAT
// state, and (POSIX semantics) the separator the current record was read
// under.  A split only records where each field lies in the text it split
// (split_source); a field's string object is made when the field is first
// read, so programs that look at one field or only at NF allocate nothing
// for the others.  Under POSIX semantics a record split by a one-byte or
// blank FS is split only as far as the highest field read so far.
#include "input/fields.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/characters.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "input/record.h"
#include "input/recycle.h"
#include "regex/regex.h"

namespace {

struct Span {
  uint32_t start;
  uint32_t length;
};

// The table holds cells 0 .. capacity - 1: kMaxFields + 1 under the
// classic rules; under POSIX semantics it grows as far as memory allows.
Cell* table;
Span* spans;             // where field k lies in split_source
uint8_t* pending;        // 1: cell k is not made yet, spans[k] describes it
int64_t capacity;
String* split_source;    // the text of the last split (one reference)
String* record_cache;    // text of a non-string $0 (one reference)
bool split_done;  // the whole record is split: nf is its field count
bool stale;
int nf;
// A POSIX AWK record split by its own FS of one byte (or blanks) is split
// only as far as the fields read so far: fields 1 .. nf are known and the
// text from resume_at on is not split yet.  NF, assignments and $0
// rebuilding split the rest first.
bool split_partial;
size_t resume_at;
char partial_separator;  // ' ' for blanks, else the byte

Cell fs_stored;
Cell fs_derived;
uint32_t fs_generation;  // counts FS assignments
// POSIX semantics: a record is split by the FS in force when it became $0
// (a later FS assignment counts from the next record), and in paragraph mode
// a newline also ends a field when FS is one character other than a blank.
Cell record_fs;
uint32_t record_fs_generation;
bool record_newline_too;
Cell fpat_stored;
Pattern* fpat;
bool both_active_noted;

StringRecycler<16> field_strings;
StringRecycler<4> rebuilt_records;

// Grows the table so that it holds cell n (POSIX semantics only: the
// classic table has its fixed size).
void grow_table(int n) {
  size_t wanted = size_t(capacity) * 2;
  if (wanted < size_t(n) + 1) wanted = size_t(n) + 1;
  table = static_cast<Cell*>(reallocate(table, sizeof(Cell) * wanted));
  spans = static_cast<Span*>(reallocate(spans, sizeof(Span) * wanted));
  pending = static_cast<uint8_t*>(reallocate(pending, wanted));
  size_t old = size_t(capacity);
  std::memset(static_cast<void*>(table + old), 0, sizeof(Cell) * (wanted - old));
  std::memset(static_cast<void*>(spans + old), 0, sizeof(Span) * (wanted - old));
  std::memset(pending + old, 0, wanted - old);
  capacity = int64_t(wanted);
}

// Whether field k can be stored: the classic table stops at kMaxFields with
// a warning; under POSIX semantics the table grows.
inline bool field_room(int k) {
  if (k < capacity) return true;
  if (!posix_semantics) {
    report('w', "Too many fields in record, extras ignored.");
    return false;
  }
  grow_table(k);
  return true;
}

void make_empty_field(int k) {
  cell_release(&table[k]);
  string_retain(empty_string);
  set_field(&table[k], empty_string);
  pending[k] = 0;
}

void materialise(int k) {
  const Span& span = spans[k];
  String* s;
  if (span.length == 0) {
    s = empty_string;
    string_retain(s);
  } else {
    s = field_strings.make(split_source->bytes + span.start, span.length);
  }
  set_field(&table[k], s);
  pending[k] = 0;
}

int store_span(void*, int k, const char* bytes, size_t length) {
  if (!field_room(k)) return 1;
  if (!pending[k]) cell_clear(&table[k]);
  pending[k] = 1;
  spans[k].start = uint32_t(bytes - split_source->bytes);
  spans[k].length = uint32_t(length);
  return 0;
}

// The record's own splitting by the default FS and by one byte: the common
// cases, without the callback of the shared engine.
inline bool note_span(int k, size_t start, size_t length) {
  if (!field_room(k)) return false;
  if (!pending[k]) cell_clear(&table[k]);
  pending[k] = 1;
  spans[k].start = uint32_t(start);
  spans[k].length = uint32_t(length);
  return true;
}

// The blanks of the default FS as a table: one load per byte in the loops
// below, which see every byte of every record split by the default FS.  The
// classic rules count space, tab, LF, VT, FF and CR; POSIX AWK only space,
// tab and newline.
struct BlankTable {
  bool blank[256];
  constexpr explicit BlankTable(bool posix) : blank() {
    for (int c = 0; c < 256; ++c)
      blank[c] = c == ' ' || c == '\t' || c == '\n' || (!posix && c >= '\t' && c <= '\r');
  }
};
constexpr BlankTable kClassicBlanks(false);
constexpr BlankTable kPosixBlanks(true);

const bool* blank_table() { return posix_semantics ? kPosixBlanks.blank : kClassicBlanks.blank; }

// The first blank at or after p, or end.  Eight bytes at a time while no
// byte is below 0x21 (no blank can be among them): the lowest flagged byte of
// the word test is exactly the first such byte, and the bytes above it may be
// flagged falsely, so only that one is looked at.
const unsigned char* field_end(const unsigned char* p, const unsigned char* const end,
                               const bool* blank) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  for (;;) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      uint64_t low = (w - kOnes * 0x21) & ~w & (kOnes * 0x80);
      if (low) {
        p += std::countr_zero(low) >> 3;
        break;
      }
      p += 8;
    }
    if (end - p < 8) {
      while (p != end && !blank[*p]) ++p;
      return p;
    }
    if (blank[*p]) return p;
    ++p;  // a control byte that is not a blank
  }
}

int split_record_blanks(const unsigned char* text, size_t length) {
  int k = 0;
  const bool* blank = blank_table();
  const unsigned char* p = text;
  const unsigned char* const end = text + length;
  for (;;) {
    while (p != end && blank[*p]) ++p;
    if (p == end) return k;
    const unsigned char* start = p;
    p = field_end(p, end, blank);
    if (!note_span(k + 1, size_t(start - text), size_t(p - start))) return k;
    ++k;
  }
}

int split_record_byte(const char* text, size_t length, char c) {
  int k = 0;
  size_t p = 0;
  for (;;) {
    const void* hit = std::memchr(text + p, c, length - p);
    size_t end = hit ? size_t(static_cast<const char*>(hit) - text) : length;
    if (!note_span(k + 1, p, end - p)) return k;
    ++k;
    if (!hit) return k;
    p = end + 1;
  }
}

// Paragraph mode under POSIX semantics: a newline ends a field as well as c.
int split_record_byte_or_newline(const char* text, size_t length, char c) {
  int k = 0;
  size_t p = 0;
  for (size_t i = 0;; ++i) {
    if (i == length || text[i] == c || text[i] == '\n') {
      if (!note_span(k + 1, p, i - p)) return k;
      ++k;
      if (i == length) return k;
      p = i + 1;
    }
  }
}

void fill_empty(int from, int to) {
  for (int k = from; k <= to; ++k) make_empty_field(k);
}

int clamp_index(int n, const char* message) {
  if (n < 0 || (n > kMaxFields && !posix_semantics)) {
    report('w', message, n);
    return kMaxFields;
  }
  return n;
}

// --- Hooks -----------------------------------------------------------------

void fs_hook(int mode, Cell* cell, void*) {
  if (mode == 0) {
    cell_copy(cell, &fs_stored);
    return;
  }
  both_active_noted = false;
  ++fs_generation;
  cell_assign(&fs_stored, cell);
  cell_clear(&fs_derived);
  if ((cell->tag == TAG_INT && cell->v.i == 0) || cell->tag == TAG_REGEX) {
    cell_copy(&fs_derived, cell);
    return;
  }
  String* text = to_string(cell);
  if (text->length >= 2) {
    Pattern* p = pattern_compile(text, 0, "FS pattern");
    if (p) {
      fs_derived.tag = TAG_REGEX;
      fs_derived.v.re = p;
      string_release(text);
      return;
    }
  }
  set_string(&fs_derived, text);
}

void fpat_hook(int mode, Cell* cell, void*) {
  if (mode == 0) {
    cell_copy(cell, &fpat_stored);
    return;
  }
  both_active_noted = false;
  if (fpat) pattern_release(fpat);
  fpat = nullptr;
  cell_assign(&fpat_stored, cell);
  switch (cell->tag) {
    case TAG_UNINIT:
      break;
    case TAG_INT:
      if (cell->v.i != 0) report('n', "invalid assignment to FPAT");
      break;
    case TAG_STRING:
    case TAG_FIELD:
      if (cell->v.s->length) fpat = pattern_compile(cell->v.s, 0, "FPAT pattern");
      break;
    case TAG_REGEX:
      fpat = cell->v.re;
      pattern_retain(fpat);
      break;
    default:
      report('n', "invalid assignment to FPAT");
      break;
  }
}

void nf_hook(int mode, Cell* cell, void*) {
  if (!split_done) split_fields();
  if (mode == 0) {
    set_int(cell, nf);
    return;
  }
  int v = to_int(cell);
  if (posix_semantics) {
    // NF = 0 empties $0; the table grows for a larger NF.
    if (v < 0) {
      report('e', "invalid assignment to NF");
      v = 0;
    }
    if (v >= capacity) grow_table(v);
  } else if (v <= 0) {
    report('e', "invalid assignment to NF");
    v = 1;
  } else if (v > kMaxFields) {
    report('e', "attempt to set NF greater than %d", kMaxFields);
    v = kMaxFields;
  }
  if (v > nf) fill_empty(nf + 1, v);
  stale = true;
  nf = v;
}

}  // namespace

void fields_init() {
  if (!table) {
    capacity = kMaxFields + 1;
    table = static_cast<Cell*>(allocate_zeroed(sizeof(Cell) * size_t(capacity)));
    spans = static_cast<Span*>(allocate_zeroed(sizeof(Span) * size_t(capacity)));
    pending = static_cast<uint8_t*>(allocate_zeroed(size_t(capacity)));
  }
  special_set_hook(imgfmt::SV_FS, fs_hook, nullptr);
  special_set_hook(imgfmt::SV_FPAT, fpat_hook, nullptr);
  special_set_hook(imgfmt::SV_NF, nf_hook, nullptr);
  input_init();
  Cell blank;
  set_string(&blank, string_new(" ", 1));
  fs_hook(1, &blank, nullptr);
  cell_release(&blank);
}

// --- The splitting engine ----------------------------------------------------

int split_text(const char* text, size_t length, FieldStore store, void* context,
               const Cell* separator, Pattern* pattern) {
  int k = 0;
  // POSIX AWK: an empty text has no fields, whatever the separator.
  if (length == 0 && posix_semantics) return 0;
  if (pattern) {
    size_t p = 0;
    bool produced = false;
    MatchSpan m;
    while (p <= length && pattern_search(pattern, text, length, p, 0, &m)) {
      if (m.end == p && produced) {
        produced = false;
        ++p;
        continue;
      }
      if (store(context, ++k, text + m.start, m.end - m.start)) return k - 1;
      produced = true;
      if (m.end == length) break;
      p = m.end;
    }
    return k;
  }
  if (!separator) internal_error(0x3E02);
  if (separator->tag == TAG_REGEX) {
    Pattern* sep = separator->v.re;
    size_t p = 0;
    MatchSpan m;
    for (;;) {
      if (!pattern_search(sep, text, length, p, PAT_NO_EMPTY, &m)) {
        if (store(context, ++k, text + p, length - p)) return k - 1;
        return k;
      }
      if (store(context, ++k, text + p, m.start - p)) return k - 1;
      p = m.end;
      if (p >= length) {
        if (store(context, ++k, text + length, 0)) return k - 1;
        return k;
      }
    }
  }
  String* owned = nullptr;
  const String* sep;
  if (separator->tag == TAG_STRING || separator->tag == TAG_FIELD) {
    sep = separator->v.s;
  } else {
    owned = to_string(separator);
    sep = owned;
  }
  if (sep->length >= 2) {
    // A text used directly (split's third argument) is a pattern.
    Pattern* p = pattern_compile(const_cast<String*>(sep), 0, "FS pattern");
    int count = 0;
    if (p) {
      Cell c;
      c.tag = TAG_REGEX;
      c.places = 0;
      c.v.re = p;
      count = split_text(text, length, store, context, &c, nullptr);
      pattern_release(p);
    }
    if (owned) string_release(owned);
    return count;
  }
  if (sep->length == 0) {
    // One field per character (per byte unless the program counts characters).
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length;) {
      size_t n = character_semantics ? character_bytes(s + i, length - i) : 1;
      if (store(context, ++k, text + i, n)) return k - 1;
      i += n;
    }
  } else if (sep->bytes[0] == ' ') {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    const bool* blank = blank_table();
    size_t i = 0;
    for (;;) {
      while (i < length && blank[s[i]]) ++i;
      if (i == length) break;
      size_t start = i;
      while (i < length && !blank[s[i]]) ++i;
      if (store(context, ++k, text + start, i - start)) return k - 1;
    }
  } else {
    char c = sep->bytes[0];
    const char* p = text;
    const char* end = text + length;
    for (;;) {
      const char* hit = static_cast<const char*>(std::memchr(p, c, size_t(end - p)));
      if (!hit) {
        if (store(context, ++k, p, size_t(end - p))) return k - 1;
        break;
      }
      if (store(context, ++k, p, size_t(hit - p))) return k - 1;
      p = hit + 1;
    }
  }
  if (owned) string_release(owned);
  return k;
}

int split_csv(const char* text, size_t length, char* out, FieldStore store, void* context) {
  if (length == 0) return 0;
  int k = 0;
  size_t i = 0, o = 0;
  for (;;) {
    size_t start = o;
    if (i < length && text[i] == '"') {
      // A quoted part: a doubled quote stands for one; an unclosed quote
      // takes the rest of the text.
      ++i;
      while (i < length) {
        if (text[i] == '"') {
          if (i + 1 < length && text[i + 1] == '"') {
            out[o++] = '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out[o++] = text[i++];
      }
    }
    // Unquoted text (also after a closing quote) runs to the next comma.
    while (i < length && text[i] != ',') out[o++] = text[i++];
    if (store(context, ++k, out + start, o - start)) return k - 1;
    if (i >= length) return k;
    ++i;  // a comma: another field follows, empty when the text ends here
  }
}

const Cell* field_separator() { return &fs_derived; }
Pattern* field_pattern() { return fpat; }

// --- The record --------------------------------------------------------------

namespace {

// Splits split_source on from resume_at: as far as field stop, or to the
// end when stop is 0 (the split is then done).
void continue_split(int stop) {
  const char* text = split_source->bytes;
  size_t length = split_source->length;
  int k = nf;
  size_t p = resume_at;
  if (partial_separator == ' ') {
    const bool* blank = blank_table();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
      while (p < length && blank[s[p]]) ++p;
      if (p == length) break;
      size_t start = p;
      p = size_t(field_end(s + p, s + length, blank) - s);
      if (!note_span(k + 1, start, p - start)) break;
      if (++k == stop) {
        nf = k;
        resume_at = p;
        return;
      }
    }
  } else {
    char c = partial_separator;
    for (;;) {
      const void* hit = std::memchr(text + p, c, length - p);
      size_t end = hit ? size_t(static_cast<const char*>(hit) - text) : length;
      if (!note_span(k + 1, p, end - p)) break;
      ++k;
      if (!hit) break;
      p = end + 1;
      if (k == stop) {
        nf = k;
        resume_at = p;
        return;
      }
    }
  }
  nf = k;
  split_partial = false;
  split_done = true;
}

// Starts a partial split of $0 where its splitting allows one; false when
// it does not (the whole record is then split by split_fields).
bool begin_partial_split() {
  if (!posix_semantics || csv_input || fpat) return false;
  const Cell* separator = record_fs.tag != TAG_UNINIT ? &record_fs : &fs_derived;
  if (separator->tag != TAG_STRING || separator->v.s->length != 1) return false;
  char c = separator->v.s->bytes[0];
  if (c != ' ' && record_newline_too) return false;
  String* text = to_string(&table[0]);
  if (c != ' ' && text->length == 0) {
    string_release(text);
    return false;
  }
  if (split_source) string_release(split_source);
  split_source = text;
  partial_separator = c;
  resume_at = 0;
  nf = 0;
  split_partial = true;
  return true;
}

// Fields 1 .. n are known afterwards (or the whole record is split).
void split_through(int n) {
  if (split_partial || begin_partial_split())
    continue_split(n);
  else
    split_fields();
}

}  // namespace

void split_fields() {
  if (split_done) return;
  if (split_partial) {
    continue_split(0);
    return;
  }
  String* text = to_string(&table[0]);
  if (fpat && !(fs_derived.tag == TAG_INT && fs_derived.v.i == 0) && !both_active_noted) {
    report('n', "Both FS and FPAT active: only FPAT will be used");
    both_active_noted = true;
  }
  if (split_source) string_release(split_source);
  split_source = text;
  if (csv_input) {
    // Without quotes a CSV record splits at every comma; with them, the
    // fields' values (quotes removed) are laid out in a text of their own.
    if (!std::memchr(text->bytes, '"', text->length)) {
      nf = text->length ? split_record_byte(text->bytes, text->length, ',') : 0;
    } else {
      String* values = string_alloc(text->length);
      split_source = values;
      nf = split_csv(text->bytes, text->length, values->bytes, store_span, nullptr);
      string_release(text);
    }
    split_done = true;
    return;
  }
  const Cell* separator = &fs_derived;
  if (posix_semantics && record_fs.tag != TAG_UNINIT) separator = &record_fs;
  if (!fpat && separator->tag == TAG_STRING && separator->v.s->length == 1) {
    char c = separator->v.s->bytes[0];
    if (c == ' ')
      nf = split_record_blanks(reinterpret_cast<const unsigned char*>(text->bytes), text->length);
    else if (posix_semantics && text->length == 0)
      nf = 0;
    else if (record_newline_too && posix_semantics)
      nf = split_record_byte_or_newline(text->bytes, text->length, c);
    else
      nf = split_record_byte(text->bytes, text->length, c);
  } else {
    nf = split_text(text->bytes, text->length, store_span, nullptr, separator, fpat);
  }
  split_done = true;
}

int field_count() {
  if (!split_done) split_fields();
  return nf;
}

void field_get(int n, Cell* out) {
  if (n == 0) {
    if (stale) string_release(rebuild_record());
    cell_copy(out, &table[0]);
    return;
  }
  n = clamp_index(n, "Out of range field reference: $%d");
  if (!split_done && !(split_partial && n <= nf)) split_through(n);
  if (n >= capacity) {
    // Beyond the table (POSIX semantics): an empty field, nothing stored.
    string_retain(empty_string);
    set_field(out, empty_string);
    return;
  }
  if (n > nf) {
    make_empty_field(n);
  } else if (pending[n]) {
    materialise(n);
  }
  cell_copy(out, &table[n]);
}

namespace {

// $0 becomes value (its reference handed over): the fields are split from it
// again when read.
inline void set_record_cell(Cell* value) {
  split_done = false;
  split_partial = false;
  stale = false;
  if (record_cache) {
    string_release(record_cache);
    record_cache = nullptr;
  }
  cell_release(&table[0]);
  table[0] = *value;
  if (posix_semantics) {
    if (record_fs_generation != fs_generation) {
      cell_release(&record_fs);
      cell_copy(&record_fs, &fs_derived);
      record_fs_generation = fs_generation;
    }
    record_newline_too = paragraph_mode();
  }
}

}  // namespace

void field_set(int n, Cell* value) {
  if (n != 0) n = clamp_index(n, "Out of range field assignment: $%d");
  if (n > 0) {
    if (!split_done) split_fields();
    if (n >= capacity) grow_table(n);
    stale = true;
    if (n > nf) {
      fill_empty(nf + 1, n - 1);
      nf = n;
    }
    if (!pending[n]) cell_release(&table[n]);
    pending[n] = 0;
    table[n] = *value;
    return;
  }
  set_record_cell(value);
}

void field_set_record(String* record) {
  Cell cell;
  set_field(&cell, record);
  set_record_cell(&cell);
}

String* rebuild_record() {
  if (!stale) {
    if (table[0].tag == TAG_STRING || table[0].tag == TAG_FIELD) {
      string_retain(table[0].v.s);
      return table[0].v.s;
    }
    return to_string(&table[0]);
  }
  const String* ofs = special_string(imgfmt::SV_OFS);
  size_t ofs_length = ofs ? ofs->length : 0;
  // Fields that are made already are converted once; the others are copied
  // straight from the split text.
  uint64_t total = nf > 1 ? uint64_t(nf - 1) * ofs_length : 0;
  for (int k = 1; k <= nf; ++k) {
    if (pending[k]) {
      total += spans[k].length;
    } else if (table[k].tag != TAG_STRING && table[k].tag != TAG_FIELD) {
      String* s = to_string(&table[k]);
      total += s->length;
      string_release(s);
    } else {
      total += table[k].v.s->length;
    }
  }
  if (total > 2147483647u) {
    report('w', "String $0 is too long, truncated.");
    total = 2147483647u;
  }
  String* out = rebuilt_records.reserve(size_t(total));
  char* at = out->bytes;
  char* end = out->bytes + total;
  for (int k = 1; k <= nf && at < end; ++k) {
    if (k > 1 && ofs_length) {
      size_t n = ofs_length < size_t(end - at) ? ofs_length : size_t(end - at);
      std::memcpy(at, ofs->bytes, n);
      at += n;
    }
    const char* bytes;
    size_t length;
    String* converted = nullptr;
    if (pending[k]) {
      bytes = split_source->bytes + spans[k].start;
      length = spans[k].length;
    } else if (table[k].tag != TAG_STRING && table[k].tag != TAG_FIELD) {
      converted = to_string(&table[k]);
      bytes = converted->bytes;
      length = converted->length;
    } else {
      bytes = table[k].v.s->bytes;
      length = table[k].v.s->length;
    }
    if (length > size_t(end - at)) length = size_t(end - at);
    std::memcpy(at, bytes, length);
    at += length;
    if (converted) string_release(converted);
  }
  cell_release(&table[0]);
  set_string(&table[0], out);
  stale = false;
  if (record_cache) {
    string_release(record_cache);
    record_cache = nullptr;
  }
  string_retain(out);
  return out;
}

String* record_text() {
  if (stale) string_release(rebuild_record());
  if (table[0].tag == TAG_STRING || table[0].tag == TAG_FIELD) return table[0].v.s;
  if (!record_cache) record_cache = to_string(&table[0]);
  return record_cache;
}
