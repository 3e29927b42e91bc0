// String built-ins: substr and its assignment form, length, index, rindex,
// toupper, tolower, ord, char, strdup, paste, translate, split, splitp and
// table.  Positions are 1-based byte positions, or character positions when
// the program counts characters (core/characters.h); strings may hold zero
// bytes.
//
// Owns: the cache of one-character strings behind char(n), the reused piece
// strings behind split and splitp, and the last substr result (reused once it
// is dropped).
#include <cstdint>
#include <cstring>
#include <string_view>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/characters.h"
#include "core/engine.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/loader.h"
#include "input/fields.h"
#include "output/format.h"
#include "platform/platform.h"
#include "regex/regex.h"

namespace {

constexpr size_t kMaxLength = 2147483647;
// substr counts its start in 16 bits.
constexpr int32_t kMaxSubstrStart = 32767;

void check_count(int count, int low, int high, unsigned error) {
  if (count < low || count > high) internal_error(error);
}

int32_t int_arg(int i) { return to_int(builtin_arg(i)); }

String* empty() {
  string_retain(empty_string);
  return empty_string;
}

void set_result_string(String* s) { set_string(builtin_result(), s); }

// A string argument without a copy: string and field cells lend their object.
struct TextArg {
  String* s;
  bool owned;
  explicit TextArg(const Cell* c) {
    if (c->tag == TAG_STRING || c->tag == TAG_FIELD) {
      s = c->v.s;
      owned = false;
    } else {
      s = to_string(c);
      owned = true;
    }
  }
  ~TextArg() {
    if (owned) string_release(s);
  }
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;
  std::string_view view() const { return std::string_view(s->bytes, s->length); }
};

// Position (0-based) of the first or last occurrence of t in range, or -1.
// An empty range or empty t: 0 for a first-occurrence search in a non-empty
// range, else -1.
long search(std::string_view range, std::string_view t, bool last) {
  if (range.empty() || t.empty()) return (!last && !range.empty()) ? 0 : -1;
  size_t at = last ? range.rfind(t) : range.find(t);
  return at == std::string_view::npos ? -1 : long(at);
}

}  // namespace

// --- substr --------------------------------------------------------------------

// Whether the first n bytes of text are ASCII (each one a character).
static bool ascii_prefix(const char* text, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, text + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// POSIX AWK programs: the whole numeric range (no 16-bit start, no 32-bit
// clamp or warning); a start below 1 counts from 1, fractions truncate.
// Where the program counts characters, start and length are character
// positions.
static void posix_substr(int count) {
  TextArg s(builtin_arg(1));
  double m = to_double(builtin_arg(2));
  size_t length = s.s->length;
  if (!(m >= 1)) m = 1;  // also NaN
  if (m > double(length)) {
    set_result_string(empty());
    return;
  }
  double n = count >= 3 ? to_double(builtin_arg(3)) : 0;
  size_t offset = size_t(m) - 1;
  size_t take = length - offset;
  bool cut = false;
  if (count >= 3) {
    if (!(n > 0)) take = 0;
    else if (n < double(take)) take = size_t(n), cut = true;
  }
  // Where the bytes before the piece (and those of a piece cut short) are
  // ASCII, character positions are byte positions.
  if (!character_semantics || ascii_prefix(s.s->bytes, cut ? offset + take : offset)) {
    set_result_string(string_new(s.s->bytes + offset, take));
    return;
  }
  // No character counts more than a byte: skipping finds the start without
  // counting the whole text.
  offset = skip_characters(s.s->bytes, length, size_t(m) - 1);
  if (offset >= length) {
    set_result_string(empty());
    return;
  }
  take = length - offset;
  if (count >= 3) {
    if (!(n > 0)) take = 0;
    else if (n < double(take)) take = skip_characters(s.s->bytes + offset, take, size_t(n));
  }
  set_result_string(string_new(s.s->bytes + offset, take));
}

// The last substr result made here, with its capacity: once nothing else
// holds it (its count is back to 1), the next result that fits takes its
// block, so a piece that is printed or compared and dropped costs no
// allocation.  A result that is kept is an ordinary string of its own size.
static String* last_substr;
static size_t last_substr_capacity;

static String* substr_result(const char* bytes, size_t n) {
  String* s = last_substr;
  if (s && s->refs == 1 && last_substr_capacity >= n) {
    s->length = uint32_t(n);
    std::memcpy(s->bytes, bytes, n);
    s->bytes[n] = 0;
    string_retain(s);
    return s;
  }
  if (s) string_release(s);
  s = string_new(bytes, n);
  last_substr = s;
  last_substr_capacity = n;
  string_retain(s);
  return s;
}

// POSIX AWK substr of a string with integer positions, the usual call: no
// conversions, and byte positions where the text before the end of the
// piece is ASCII.  False when the call is not of that kind.
static bool posix_substr_plain(int count) {
  const Cell* text = builtin_arg(1);
  const Cell* start = builtin_arg(2);
  const Cell* wanted = count >= 3 ? builtin_arg(3) : nullptr;
  if ((text->tag != TAG_STRING && text->tag != TAG_FIELD) || start->tag != TAG_INT ||
      (wanted && wanted->tag != TAG_INT))
    return false;
  const String* s = text->v.s;
  int64_t m = start->v.i < 1 ? 1 : start->v.i;
  if (m > int64_t(s->length)) {
    set_result_string(empty());
    return true;
  }
  size_t offset = size_t(m - 1);
  size_t take = s->length - offset;
  bool cut = false;
  if (wanted) {
    if (wanted->v.i <= 0) {
      take = 0;
    } else if (size_t(wanted->v.i) < take) {
      take = size_t(wanted->v.i);
      cut = true;
    }
  }
  if (character_semantics && !ascii_prefix(s->bytes, cut ? offset + take : offset)) return false;
  set_result_string(take ? substr_result(s->bytes + offset, take) : empty());
  return true;
}

void bi_substr(int count) {
  check_count(count, 2, 3, 0x3104);
  if (posix_semantics) {
    if (!posix_substr_plain(count)) posix_substr(count);
    return;
  }
  TextArg s(builtin_arg(1));
  int32_t m = int_arg(2);
  if (m < 1) m = 1;
  if (m > kMaxSubstrStart) m = kMaxSubstrStart;
  size_t offset = size_t(m - 1);
  size_t length = s.s->length;
  if (offset >= length) {
    set_result_string(empty());
    return;
  }
  size_t take = length - offset;
  if (count >= 3) {
    int32_t n = int_arg(3);
    if (n < 0) n = 0;
    if (size_t(n) < take) take = size_t(n);
  }
  set_result_string(string_new(s.s->bytes + offset, take));
}

// substr(target, m, n) = value, compiled as __lsubstr(value, target, m, n).
void bi_lsubstr(int count) {
  check_count(count, 3, 4, 0x3105);
  TextArg value(builtin_arg(1));
  Cell* target = builtin_arg(2);
  String* t = reference_to_string(target);
  size_t length = character_semantics ? count_characters(t->bytes, t->length) : t->length;
  int32_t m = int_arg(3);
  size_t c = m < 1 ? 0 : size_t(m - 1) > length ? length : size_t(m - 1);
  size_t r = length - c;
  if (count >= 4) {
    int32_t n = int_arg(4);
    if (n < 0) n = 0;
    if (size_t(n) < r) r = size_t(n);
  }
  if (character_semantics) {  // the positions counted characters
    c = skip_characters(t->bytes, t->length, c);
    r = skip_characters(t->bytes + c, t->length - c, r);
    length = t->length;
  }
  size_t head = c, middle = value.s->length, tail = length - c - r;
  if (head + middle > kMaxLength) middle = kMaxLength - head;
  if (head + middle + tail > kMaxLength) tail = kMaxLength - head - middle;
  String* result = string_alloc(head + middle + tail);
  std::memcpy(result->bytes, t->bytes, head);
  std::memcpy(result->bytes + head, value.s->bytes, middle);
  std::memcpy(result->bytes + head + middle, t->bytes + c + r, tail);
  string_release(t);
  Cell cell;
  set_string(&cell, result);
  write_through_reference(target, &cell);
}

// --- length, index, rindex ---------------------------------------------------------

void bi_length(int count) {
  check_count(count, 1, 1, 0x3107);
  const Cell* x = builtin_arg(1);
  int32_t n;
  switch (x->tag) {
    case TAG_ARRAY:
      n = int32_t(x->v.a->count);
      break;
    case TAG_STRING:
    case TAG_FIELD:
      n = int32_t(character_semantics ? count_characters(x->v.s->bytes, x->v.s->length) : x->v.s->length);
      break;
    case TAG_INT: {
      char digits[kNumberTextRoom];
      n = int32_t(format_int(digits, x->v.i));
      break;
    }
    default: {
      String* s = to_string(x);
      n = int32_t(character_semantics ? count_characters(s->bytes, s->length) : s->length);
      string_release(s);
      break;
    }
  }
  set_int(builtin_result(), n);
}

void bi_index(int count) {
  check_count(count, 2, 3, 0x3106);
  TextArg s(builtin_arg(1));
  TextArg t(builtin_arg(2));
  size_t start = 1;
  if (count >= 3) {
    int32_t v = int_arg(3);
    size_t units = character_semantics ? count_characters(s.s->bytes, s.s->length) : s.s->length;
    if (v <= 0 || size_t(v) > units) {
      set_int(builtin_result(), 0);
      return;
    }
    start = size_t(v);
  }
  size_t skip = character_semantics ? skip_characters(s.s->bytes, s.s->length, start - 1) : start - 1;
  long at = search(s.view().substr(skip), t.view(), false);
  if (at >= 0 && character_semantics) at = long(count_characters(s.s->bytes + skip, size_t(at)));
  set_int(builtin_result(), at < 0 ? 0 : int32_t(at + long(start)));
}

void bi_rindex(int count) {
  check_count(count, 2, 3, 0x310F);
  TextArg s(builtin_arg(1));
  TextArg t(builtin_arg(2));
  std::string_view range = s.view();
  if (count >= 3) {
    int32_t limit = int_arg(3);
    if (limit <= 0) {
      set_int(builtin_result(), 0);
      return;
    }
    size_t cut = character_semantics ? skip_characters(range.data(), range.size(), size_t(limit)) : size_t(limit);
    if (cut < range.size()) range = range.substr(0, cut);
  }
  long at = search(range, t.view(), true);
  if (at > 0 && character_semantics) at = long(count_characters(range.data(), size_t(at)));
  set_int(builtin_result(), int32_t(at + 1));
}

// --- case, ord, char --------------------------------------------------------------

namespace {

// Characters beyond ASCII take the C library's case mapping; a changed
// character may need more or fewer bytes, and bytes that are no valid
// character pass through unchanged.
String* change_case_of_characters(const String* s, bool upper) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s->bytes);
  size_t room = s->length + 16;
  char* out = static_cast<char*>(allocate(room));
  size_t used = 0;
  for (size_t i = 0; i < s->length;) {
    if (used + 4 > room) {
      room = room * 2;
      out = static_cast<char*>(reallocate(out, room));
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c ^= 0x20;
      out[used++] = char(c);
      ++i;
      continue;
    }
    size_t n = character_bytes(p + i, s->length - i);
    if (n == 1) {
      out[used++] = char(c);
      ++i;
      continue;
    }
    uint32_t code = decode_character(p + i, n);
    uint32_t other = upper ? os_upper_case(code) : os_lower_case(code);
    if (other == code || other >= 0x110000 || (other >= 0xD800 && other < 0xE000)) {
      std::memcpy(out + used, p + i, n);
      used += n;
    } else {
      used += encode_character(other, out + used);
    }
    i += n;
  }
  String* result = string_new(out, used);
  release(out);
  return result;
}

void change_case(int count, unsigned error, bool upper) {
  check_count(count, 1, 1, error);
  TextArg s(builtin_arg(1));
  if (character_semantics) {
    set_result_string(change_case_of_characters(s.s, upper));
    return;
  }
  String* out = string_alloc(s.s->length);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.s->bytes);
  for (size_t i = 0; i < s.s->length; ++i) {
    unsigned char c = p[i];
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c ^= 0x20;
    out->bytes[i] = char(c);
  }
  set_result_string(out);
}

String* one_character[256];

}  // namespace

void bi_toupper(int count) { change_case(count, 0x3100, true); }
void bi_tolower(int count) { change_case(count, 0x3101, false); }

void bi_ord(int count) {
  TextArg s(builtin_arg(1));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.s->bytes);
  int32_t v;
  if (count < 2) {
    v = s.s->length ? p[0] : 0;
  } else {
    int32_t i = int_arg(2);
    v = (i < 1 || size_t(i) > s.s->length) ? -1 : p[i - 1];
  }
  set_int(builtin_result(), v);
}

void bi_char(int count) {
  if (count == 1) {
    // Permanent, not merely given a high count at each hand-out: resetting
    // the count while more than that many cells hold the string would let
    // their releases free it under them.
    if (!one_character[0]) {
      for (int b = 0; b < 256; ++b) {
        char c = char(b);
        one_character[b] = string_new(&c, 1);
        one_character[b]->refs = kPermanentRefs;
      }
    }
    set_result_string(one_character[int_arg(1) & 0xFF]);
    return;
  }
  String* out = string_alloc(size_t(count > 0 ? count : 0));
  for (int i = 1; i <= count; ++i) out->bytes[i - 1] = char(int_arg(i));
  set_result_string(out);
}

// --- strdup, paste ---------------------------------------------------------------

void bi_strdup(int count) {
  TextArg s(builtin_arg(1));
  int32_t times = count >= 2 ? int_arg(2) : 1;
  size_t length = s.s->length;
  if (times <= 0 || length == 0) {
    set_result_string(empty());
    return;
  }
  if (times == 1 && !s.owned) {
    string_retain(s.s);
    set_result_string(s.s);
    return;
  }
  size_t total = length * size_t(times);
  if (total > kMaxLength) {
    report('w', "strdup maximum string length of %d exceeded", int(kMaxLength));
    total = kMaxLength;
  }
  String* out = string_alloc(total);
  for (size_t at = 0; at < total; at += length)
    std::memcpy(out->bytes + at, s.s->bytes, total - at < length ? total - at : length);
  set_result_string(out);
}

namespace {

// Pieces of paste: the items flattened (an array item gives its elements 1,
// 2, ... up to the first missing key), each with one reference.
struct Pieces {
  String** items = nullptr;
  size_t count = 0;
  size_t room = 0;
  ~Pieces() {
    for (size_t i = 0; i < count; ++i) string_release(items[i]);
    release(items);
  }
  void add(String* s) {
    if (count == room) {
      room = room ? room * 2 : 16;
      items = static_cast<String**>(reallocate(items, room * sizeof *items));
    }
    items[count++] = s;
  }
};

// Element i (from 1) of an array, or null; no new reference.
const Cell* element_at(Array* a, uint32_t i) {
  char key[kNumberTextRoom];
  size_t n = format_int(key, i);
  HashSlot* slot = array_find_text(a, key, n, false);
  return slot ? &slot->value : nullptr;
}

}  // namespace

void bi_paste(int count) {
  if (count < 1) {
    set_result_string(empty());
    return;
  }
  Pieces pieces;
  for (int i = 1; i < count; ++i) {
    const Cell* item = builtin_arg(i);
    if (item->tag == TAG_ARRAY) {
      for (uint32_t k = 1;; ++k) {
        const Cell* e = element_at(item->v.a, k);
        if (!e) break;
        pieces.add(to_string(e));
      }
    } else {
      pieces.add(to_string(item));
    }
  }
  // Separators: one value between every two pieces, or element i of an
  // array after piece i (its last element found repeated).
  const Cell* sep_cell = builtin_arg(count);
  Pieces separators;
  if (sep_cell->tag == TAG_ARRAY) {
    for (uint32_t k = 1;; ++k) {
      const Cell* e = element_at(sep_cell->v.a, k);
      if (!e) break;
      separators.add(to_string(e));
    }
  } else {
    separators.add(to_string(sep_cell));
  }
  auto separator = [&](size_t i) -> const String* {  // after piece i (0-based)
    if (separators.count == 0) return empty_string;
    return separators.items[i < separators.count ? i : separators.count - 1];
  };
  size_t total = 0;
  bool too_long = false;
  for (size_t i = 0; i < pieces.count; ++i) {
    total += pieces.items[i]->length;
    if (i + 1 < pieces.count) total += separator(i)->length;
    if (total > kMaxLength) {
      too_long = true;
      total = kMaxLength;
      break;
    }
  }
  if (too_long) report('w', "paste result too long, truncated");
  String* out = string_alloc(total);
  size_t at = 0;
  auto put = [&](const String* s) {
    size_t n = s->length < total - at ? s->length : total - at;
    std::memcpy(out->bytes + at, s->bytes, n);
    at += n;
  };
  for (size_t i = 0; i < pieces.count && at < total; ++i) {
    put(pieces.items[i]);
    if (i + 1 < pieces.count) put(separator(i));
  }
  set_result_string(out);
}

// --- translate --------------------------------------------------------------------

namespace {

constexpr int kTranslateChars = 400;
constexpr uint16_t kDelete = 512;
constexpr uint16_t kSqueeze = 1024;

// Expands ranges x-y (ascending or descending) unless no_ranges; a minus
// sign first or last is literal.  Returns the list length.
int expand_set(const String* s, bool no_ranges, unsigned char* list) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s->bytes);
  size_t length = s->length;
  int n = 0;
  auto store = [&](unsigned char c) {
    list[n++] = c;
    if (n == kTranslateChars) {
      report('w', "Too many characters in argument to translate()");
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = p[i];
    if (!no_ranges && i + 2 < length && p[i + 1] == '-') {
      unsigned char last = p[i + 2];
      int step = last >= c ? 1 : -1;
      for (int b = c;; b += step) {
        if (!store(static_cast<unsigned char>(b))) return n;
        if (b == last) break;
      }
      i += 2;
      continue;
    }
    if (!store(c)) return n;
  }
  return n;
}

}  // namespace

void bi_translate(int count) {
  TextArg s(builtin_arg(1));
  TextArg from_arg(builtin_arg(2));
  TextArg to_arg(builtin_arg(3));
  bool del = false, squeeze = false, no_ranges = false, complement = false;
  if (count >= 4) {
    TextArg flags(builtin_arg(4));
    for (char f : flags.view()) {
      if (f == 'd') del = true;
      if (f == 's') squeeze = true;
      if (f == 'n') no_ranges = true;
      if (f == 'c') complement = true;
    }
  }
  unsigned char from[kTranslateChars > 256 ? kTranslateChars : 256];
  unsigned char to[kTranslateChars];
  int from_count = expand_set(from_arg.s, no_ranges, from);
  int to_count = expand_set(to_arg.s, no_ranges, to);
  if (complement) {
    bool present[256] = {};
    for (int i = 0; i < from_count; ++i) present[from[i]] = true;
    from_count = 0;
    for (int b = 0; b < 256; ++b)
      if (!present[b]) from[from_count++] = static_cast<unsigned char>(b);
  }
  uint16_t map[256];
  for (int b = 0; b < 256; ++b) map[b] = uint16_t(b);
  uint16_t squeeze_bit = squeeze ? kSqueeze : 0;
  for (int i = 0; i < from_count; ++i) {
    uint16_t m;
    if (i < to_count)
      m = uint16_t(to[i] | squeeze_bit);
    else if (del || to_count == 0)
      m = kDelete;
    else
      m = uint16_t(to[to_count - 1] | squeeze_bit);
    map[from[i]] = m;
  }
  String* out = string_alloc(s.s->length);
  size_t n = 0;
  int last_squeezed = -1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.s->bytes);
  for (size_t i = 0; i < s.s->length; ++i) {
    uint16_t m = map[p[i]];
    if (m == kDelete) continue;
    int b = m & 0xFF;
    if (m & kSqueeze) {
      if (b == last_squeezed) continue;
      last_squeezed = b;
    } else {
      last_squeezed = -1;
    }
    out->bytes[n++] = char(b);
  }
  if (n == s.s->length) {
    set_result_string(out);
    return;
  }
  String* cut = string_new(out->bytes, n);
  string_release(out);
  set_result_string(cut);
}

// --- split, splitp ------------------------------------------------------------------

namespace {

// The strings of pieces 1 to 16: split into the same array record after
// record empties it first, so last time's piece k is usually held by nobody
// else any more and takes this time's text instead of a new allocation.
// (Later pieces reuse the strings their array held before.)
constexpr int kRecycledPieces = 16;
constexpr size_t kRecycledLength = 240;  // longer pieces are not kept
String* piece_strings[kRecycledPieces + 1];
uint32_t piece_capacities[kRecycledPieces + 1];

// Piece k's text with one reference for the caller.  The string is reused
// when nothing else holds it but (perhaps) the array's previous piece k,
// which this piece replaces.
String* piece_string(Array* a, int k, const char* bytes, size_t length) {
  String* s = piece_strings[k];
  if (!s || piece_capacities[k] < length ||
      (s->refs != 1 && !(s->refs == 2 && array_split_previous(a, uint32_t(k), s)))) {
    if (s) string_release(s);
    uint32_t capacity = uint32_t(length < 24 ? 24 : length + length / 2);
    s = string_alloc(capacity);
    piece_strings[k] = s;
    piece_capacities[k] = capacity;
  }
  s->length = uint32_t(length);
  std::memcpy(s->bytes, bytes, length);
  s->bytes[length] = 0;
  string_retain(s);
  return s;
}

int store_piece(void* context, int k, const char* bytes, size_t length) {
  auto* a = static_cast<Array*>(context);
  if (k > kRecycledPieces || length > kRecycledLength) {
    array_split_store_text(a, uint32_t(k), bytes, length);
    return 0;
  }
  Cell value;
  set_field(&value, length ? piece_string(a, k, bytes, length) : empty());
  array_split_store(a, uint32_t(k), &value);
  return 0;
}

// Common part of split and splitp; pattern null means "by separator".
void split_into(const Cell* separator, Pattern* pattern) {
  Array* a = builtin_arg(2)->v.a;
  String* text = to_string(builtin_arg(1));  // before the array is emptied
  array_split_begin(a);
  int n = split_text(text->bytes, text->length, store_piece, a, separator, pattern);
  array_split_end(a);
  string_release(text);
  set_int(builtin_result(), n);
}

bool array_argument(const char* name) {
  if (builtin_arg(2)->tag == TAG_ARRAY) return true;
  report('w', "%s argument to %s must be an array", "second", name);
  return false;
}

// split(s, a) of a program that reads CSV splits s by the same rules.
void split_csv_into() {
  Array* a = builtin_arg(2)->v.a;
  String* text = to_string(builtin_arg(1));
  array_split_begin(a);
  char* values = static_cast<char*>(allocate(text->length));
  int n = split_csv(text->bytes, text->length, values, store_piece, a);
  array_split_end(a);
  release(values);
  string_release(text);
  set_int(builtin_result(), n);
}

}  // namespace

void bi_split(int count) {
  check_count(count, 2, 3, 0x3F01);
  if (!array_argument("split")) return;
  if (count < 3 && csv_input) {
    split_csv_into();
    return;
  }
  split_into(count >= 3 ? builtin_arg(3) : field_separator(), nullptr);
}

void bi_splitp(int count) {
  check_count(count, 2, 3, 0x3F01);
  if (!array_argument("splitp")) return;
  Pattern* pattern;
  if (count >= 3) {
    pattern = pattern_from_cell(builtin_arg(3), "splitp");
    if (!pattern) return;
  } else {
    pattern = field_pattern();
    if (!pattern) {
      report('w', "FPAT is not set and no third arg to splitp");
      return;
    }
    pattern_retain(pattern);
  }
  split_into(nullptr, pattern);
  pattern_release(pattern);
}

// --- table -------------------------------------------------------------------------

void bi_table(int count) {
  if (count % 2) {
    report('e', "table must have an even number of arguments");
    return;
  }
  Array* a = array_new();
  for (int i = 1; i < count; i += 2) {
    Cell value;
    cell_copy(&value, builtin_arg(i + 1));
    array_set(a, to_string(builtin_arg(i)), &value);
  }
  Cell* result = builtin_result();
  result->tag = TAG_ARRAY;
  result->places = 0;
  result->v.bits = 0;
  result->v.a = a;
}
