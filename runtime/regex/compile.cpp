// The regular expression compiler: a recursive-descent parser over the
// counted pattern text that emits automaton nodes into the word array as it
// reads (no syntax tree), followed by the first-byte analysis.  Also the
// lifetime of compiled patterns (reference count, source text).
//
// Owns: the compiler state (one instance; compilation is not re-entrant).
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/report.h"
#include "core/alloc.h"
#include "core/characters.h"
#include "image/loader.h"
#include "regex/pattern.h"

namespace {

constexpr int kInitialCapacity = 64;
constexpr int kCapacityStep = 32;
constexpr int16_t kEmptyRange = (2 << 8) | 1;  // low above high: matches nothing

// Group table entries.
constexpr uint8_t GROUP_OPEN = 0;
constexpr uint8_t GROUP_MAY_BE_EMPTY = 1;
constexpr uint8_t GROUP_CONSUMES = 2;

struct Fragment {
  int first = 0;            // index of the first node
  int exit = 0;             // index of the dangling next word
  bool may_be_empty = false;
  bool is_group = false;
};

struct Compiler {
  const unsigned char* text;
  size_t cursor;
  size_t end;
  const char* message;
  bool failed;
  int16_t* words;
  int used;
  int capacity;
  int flags;
  bool posix;            // POSIX syntax: bracket classes, $ always an anchor
  bool characters;       // . and bracket sets match UTF-8 characters
  int state_count;
  int back_references;
  int groups;            // groups opened so far
  int depth;             // groups open at the cursor
  uint8_t* group_table;  // one entry per group
  int group_capacity;
};

Compiler cc;

void fail(const char* message) {
  if (!cc.failed) cc.message = message;
  cc.failed = true;
}
void warn(const char* message) { cc.message = message; }

bool at_end() { return cc.cursor >= cc.end; }
unsigned peek() { return cc.text[cc.cursor]; }

// Makes room for `need` more words; false (with the message) beyond the limit.
bool reserve(int need) {
  if (cc.used + need <= cc.capacity) return true;
  int wanted = cc.capacity + kCapacityStep;
  if (wanted < cc.used + need) wanted = cc.used + need;
  if (wanted > kPatternWordLimit) {
    fail("e:pattern takes too much room");
    return false;
  }
  cc.words = static_cast<int16_t*>(reallocate(cc.words, size_t(wanted) * sizeof(int16_t)));
  cc.capacity = wanted;
  return true;
}

// Emits scratch, kind and `operands` words; returns the kind word's index or 0.
int emit(int kind, int operands) {
  if (!reserve(2 + operands)) return 0;
  int at = cc.used;
  cc.words[at] = 0;
  cc.words[at + 1] = int16_t(kind);
  for (int i = 0; i < operands; ++i) cc.words[at + 2 + i] = 0;
  cc.used += 2 + operands;
  return at + 1;
}

void patch(int word, int target) { cc.words[word] = int16_t(target); }

Fragment empty_fragment() {
  Fragment f;
  f.first = emit(NODE_EMPTY, 1);
  f.exit = f.first + 1;
  f.may_be_empty = true;
  return f;
}

// A set node is built at the end of the array: its ranges are appended one by
// one, then finish_set adds the next word.
int begin_set() { return emit(0, 0); }

void add_range(int node, unsigned low, unsigned high) {
  if (!reserve(1)) return;
  cc.words[cc.used++] = int16_t((low << 8) | high);
  ++cc.words[node];
}

// Negated mode: removes [a, b] from every range already in the node.
void subtract_range(int node, unsigned a, unsigned b) {
  int count = cc.words[node];
  for (int i = 0; i < count; ++i) {
    int16_t& w = cc.words[node + 1 + i];
    unsigned lo = range_low(w), hi = range_high(w);
    if (lo > hi || hi < a || lo > b) continue;
    bool below = lo < a, above = hi > b;
    if (below && above) {
      w = int16_t((lo << 8) | (a - 1));
      add_range(node, b + 1, hi);
      if (cc.failed) return;
    } else if (below) {
      w = int16_t((lo << 8) | (a - 1));
    } else if (above) {
      w = int16_t(((b + 1) << 8) | hi);
    } else {
      w = kEmptyRange;
    }
  }
}

Fragment finish_set(int node) {
  Fragment f;
  if (!reserve(1)) return f;
  cc.words[cc.used++] = 0;  // next
  ++cc.state_count;
  f.first = node;
  f.exit = cc.used - 1;
  return f;
}

Fragment byte_set(unsigned low, unsigned high) {
  int node = begin_set();
  if (!node) return {};
  add_range(node, low, high);
  if (cc.failed) return {};
  return finish_set(node);
}

int hex_value(unsigned c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return int((c | 0x20) - 'a' + 10);
  return -1;
}

// Reads the escape whose backslash has just been passed; the cursor is on the
// escaped byte, which exists.
unsigned read_escape() {
  unsigned c = peek();
  ++cc.cursor;
  if (c >= '0' && c <= '9') {
    unsigned value = c - '0';
    for (int i = 0; i < 2 && !at_end() && peek() >= '0' && peek() <= '7'; ++i) {
      value = value * 8 + (peek() - '0');
      ++cc.cursor;
    }
    if (value > 255) warn("w:invalid backslash escape sequence; must be in range \\0 to \\377");
    return value & 0xFF;
  }
  switch (c) {
    case 'x':
    case 'X': {
      int value = -1;
      for (int i = 0; i < 2 && !at_end() && hex_value(peek()) >= 0; ++i) {
        value = (value < 0 ? 0 : value * 16) + hex_value(peek());
        ++cc.cursor;
      }
      if (value < 0) {
        warn("w:invalid hex escape sequence");
        return c;
      }
      return unsigned(value);
    }
    case 'a': return 7;
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    default: return c;
  }
}

// One bracket member (a byte or an escape); -1 after an error.
int read_member() {
  if (at_end()) {
    fail("e:missing ]");
    return -1;
  }
  unsigned c = peek();
  ++cc.cursor;
  if (c != '\\') return int(c);
  if (at_end()) {
    fail("e:missing ]");
    return -1;
  }
  return int(read_escape());
}

// The POSIX character classes of the C locale, as byte ranges.
struct ClassRange {
  uint8_t low, high;
};
struct CharacterClass {
  const char* name;
  ClassRange ranges[4];
  int count;
};
constexpr CharacterClass kClasses[] = {
    {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}, 3},
    {"alpha", {{'A', 'Z'}, {'a', 'z'}}, 2},
    {"blank", {{'\t', '\t'}, {' ', ' '}}, 2},
    {"cntrl", {{0, 31}, {127, 127}}, 2},
    {"digit", {{'0', '9'}}, 1},
    {"graph", {{33, 126}}, 1},
    {"lower", {{'a', 'z'}}, 1},
    {"print", {{32, 126}}, 1},
    {"punct", {{33, 47}, {58, 64}, {91, 96}, {123, 126}}, 4},
    {"space", {{9, 13}, {' ', ' '}}, 2},
    {"upper", {{'A', 'Z'}}, 1},
    {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}, 3},
};

// The class whose "[:" is at the cursor, or null (with the message) when the
// name is unknown or the class is not closed by ":]".  The cursor moves past
// the closing "]" on success.
const CharacterClass* read_class() {
  size_t name_at = cc.cursor + 2;
  size_t close = name_at;
  while (close + 1 < cc.end && !(cc.text[close] == ':' && cc.text[close + 1] == ']')) ++close;
  if (close + 1 >= cc.end) {
    fail("e:invalid character class");
    return nullptr;
  }
  size_t length = close - name_at;
  for (const CharacterClass& k : kClasses) {
    if (std::strlen(k.name) == length && std::memcmp(k.name, cc.text + name_at, length) == 0) {
      cc.cursor = close + 2;
      return &k;
    }
  }
  fail("e:invalid character class");
  return nullptr;
}

// A bracket member in a set of characters: a code point, or kRawMember plus
// a byte that stands for itself (an escape above 0x7F, or a lone byte);
// -1 after an error.
constexpr int kRawMember = 0x40000000;

// Reads the members of a bracket expression up to its closing ']' (the cursor
// past '[' and a leading '^'): a class goes to on_class, a member or range to
// on_range; read takes one member (negative when it failed).  False when the
// expression is refused.
template <class Read, class OnClass, class OnRange>
bool scan_bracket(Read read, OnClass on_class, OnRange on_range) {
  bool first = true;
  for (;;) {
    if (cc.failed) return false;
    if (at_end()) {
      fail("e:missing ]");
      return false;
    }
    if (peek() == ']' && !first) {
      ++cc.cursor;
      return true;
    }
    first = false;
    if (cc.posix && peek() == '[' && cc.cursor + 1 < cc.end && cc.text[cc.cursor + 1] == ':') {
      const CharacterClass* k = read_class();
      if (!k) return false;
      on_class(k);
      continue;
    }
    int low = read();
    if (low < 0) return false;
    int high = low;
    if (cc.cursor + 1 < cc.end && peek() == '-' && cc.text[cc.cursor + 1] != ']') {
      ++cc.cursor;
      high = read();
      if (high < 0) return false;
      if ((high & ~kRawMember) < (low & ~kRawMember)) {
        fail("e:character range with first > last");
        return false;
      }
    }
    on_range(low, high);
  }
}

// The cursor is just past '['.
Fragment bracket_set() {
  int node = begin_set();
  if (!node) return {};
  bool negated = false;
  if (!at_end() && peek() == '^') {
    ++cc.cursor;
    add_range(node, 0, 255);
    negated = true;
  }
  auto member = [&](unsigned low, unsigned high) {
    if (negated)
      subtract_range(node, low, high);
    else
      add_range(node, low, high);
  };
  bool read = scan_bracket(
      [] { return read_member(); },
      [&](const CharacterClass* k) {
        for (int i = 0; i < k->count; ++i) member(k->ranges[i].low, k->ranges[i].high);
      },
      [&](int low, int high) { member(unsigned(low), unsigned(high)); });
  if (!read) return {};
  return finish_set(node);
}


// --- Character sets (programs that count characters) ------------------------
//
// A set of characters becomes byte sequences in the automaton, as UTF-8
// spells them: one set node for the one-byte members, then for every run of
// code points with a common form a chain of byte-range nodes, all joined by
// forks.  The automaton stays byte-driven, so matching stays linear and
// ASCII text takes the same path as before.  Bytes that begin no valid
// sequence are members of their own ("raw"), so they are never skipped.

struct CodeRange {
  uint32_t low, high;
};

Fragment concatenate(Fragment left, Fragment right);

struct CharacterSet {
  CodeRange* ranges = nullptr;
  int count = 0;
  int capacity = 0;
  uint64_t raw[4] = {};  // bytes 0x80-0xFF that stand for themselves
  CharacterSet() = default;
  CharacterSet(const CharacterSet&) = delete;
  CharacterSet& operator=(const CharacterSet&) = delete;
  ~CharacterSet() { release(ranges); }
  void add(uint32_t low, uint32_t high) {
    if (count == capacity) {
      capacity = capacity ? capacity * 2 : 16;
      ranges = static_cast<CodeRange*>(reallocate(ranges, sizeof(CodeRange) * size_t(capacity)));
    }
    ranges[count++] = {low, high};
  }
  void add_raw(unsigned b) { raw[b >> 6] |= uint64_t(1) << (b & 63); }
  bool has_raw(unsigned b) const { return (raw[b >> 6] >> (b & 63)) & 1; }
  // Sorts and joins overlapping or touching ranges.
  void normalize() {
    for (int i = 1; i < count; ++i)  // insertion sort: sets are small
      for (int j = i; j > 0 && ranges[j].low < ranges[j - 1].low; --j) {
        CodeRange t = ranges[j];
        ranges[j] = ranges[j - 1];
        ranges[j - 1] = t;
      }
    int out = 0;
    for (int i = 0; i < count; ++i) {
      if (out > 0 && ranges[i].low <= ranges[out - 1].high + 1) {
        if (ranges[i].high > ranges[out - 1].high) ranges[out - 1].high = ranges[i].high;
      } else {
        ranges[out++] = ranges[i];
      }
    }
    count = out;
  }
};

constexpr uint32_t kLastCodePoint = 0x10FFFF;

// Whether byte b can never begin a valid UTF-8 sequence.
bool lone_byte(unsigned b) { return b >= 0x80 && (b < 0xC2 || b > 0xF4); }

// The complement of a normalized set: every other code point, and the lone
// bytes it does not list.
void complement(CharacterSet& set, CharacterSet& out) {
  uint32_t next = 0;
  for (int i = 0; i < set.count; ++i) {
    if (set.ranges[i].low > next) out.add(next, set.ranges[i].low - 1);
    next = set.ranges[i].high + 1;
  }
  if (next <= kLastCodePoint) out.add(next, kLastCodePoint);
  for (unsigned b = 0x80; b < 256; ++b)
    if (lone_byte(b) && !set.has_raw(b)) out.add_raw(b);
}

// Joins two alternatives through a fork into one fragment.
Fragment either(Fragment a, Fragment b) {
  int fork = emit(NODE_FORK, 2);
  if (!fork) return {};
  int exit = emit(NODE_EMPTY, 1);
  if (!exit) return {};
  patch(fork + 1, a.first);
  patch(fork + 2, b.first);
  patch(a.exit, exit);
  patch(b.exit, exit);
  Fragment f;
  f.first = fork;
  f.exit = exit + 1;
  return f;
}

// The byte-range chain of UTF-8 sequences from `low` to `high`, which have
// the same length n and differ only where the ranges allow.
Fragment sequence(uint32_t low, uint32_t high, int n) {
  char a[4], b[4];
  encode_character(low, a);
  encode_character(high, b);
  Fragment result;
  for (int i = 0; i < n; ++i) {
    Fragment f = byte_set(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]));
    if (cc.failed) return {};
    result = i == 0 ? f : concatenate(result, f);
  }
  return result;
}

int encoded_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Splits [low, high] into runs that UTF-8 spells as one chain of byte
// ranges, and adds each chain as an alternative to *alternatives.
void add_sequences(uint32_t low, uint32_t high, Fragment* alternatives, bool* any) {
  CodeRange stack[64];
  int top = 0;
  stack[top++] = {low, high};
  while (top > 0 && !cc.failed) {
    CodeRange r = stack[--top];
    if (r.low > r.high) continue;
    if (r.low <= 0xDFFF && r.high >= 0xD800) {  // surrogates have no UTF-8 form
      if (r.low < 0xD800) stack[top++] = {r.low, 0xD7FF};
      if (r.high > 0xDFFF) stack[top++] = {0xE000, r.high};
      continue;
    }
    bool split = false;
    static constexpr uint32_t kLengthLimits[] = {0x7F, 0x7FF, 0xFFFF};
    for (uint32_t limit : kLengthLimits) {
      if (r.low <= limit && r.high > limit) {
        stack[top++] = {limit + 1, r.high};
        stack[top++] = {r.low, limit};
        split = true;
        break;
      }
    }
    if (split) continue;
    int n = encoded_length(r.low);
    for (int i = 1; i < n && !split; ++i) {
      uint32_t m = (uint32_t(1) << (6 * i)) - 1;
      if ((r.low & ~m) == (r.high & ~m)) continue;
      if ((r.low & m) != 0) {
        stack[top++] = {(r.low | m) + 1, r.high};
        stack[top++] = {r.low, r.low | m};
        split = true;
      } else if ((r.high & m) != m) {
        stack[top++] = {r.high & ~m, r.high};
        stack[top++] = {r.low, (r.high & ~m) - 1};
        split = true;
      }
    }
    if (split) continue;
    Fragment f = sequence(r.low, r.high, n);
    if (cc.failed) return;
    *alternatives = *any ? either(*alternatives, f) : f;
    *any = true;
  }
}

// The fragment of a normalized set; a set of ASCII members only is one set
// node, exactly as in byte mode.
Fragment emit_character_set(const CharacterSet& set) {
  Fragment result;
  bool any = false;
  int node = 0;
  for (int i = 0; i < set.count; ++i) {
    if (set.ranges[i].low > 0x7F) break;
    if (!node) node = begin_set();
    if (!node) return {};
    add_range(node, set.ranges[i].low, set.ranges[i].high > 0x7F ? 0x7F : set.ranges[i].high);
  }
  for (unsigned b = 0x80; b < 256; ++b) {
    if (!set.has_raw(b)) continue;
    unsigned e = b;
    while (e + 1 < 256 && set.has_raw(e + 1)) ++e;
    if (!node) node = begin_set();
    if (!node) return {};
    add_range(node, b, e);
    b = e;
  }
  if (cc.failed) return {};
  if (node) {
    result = finish_set(node);
    any = true;
  }
  for (int i = 0; i < set.count && !cc.failed; ++i) {
    if (set.ranges[i].high <= 0x7F) continue;
    add_sequences(set.ranges[i].low < 0x80 ? 0x80 : set.ranges[i].low, set.ranges[i].high, &result, &any);
  }
  if (cc.failed) return {};
  if (!any) return byte_set(2, 1);  // the empty set matches nothing
  return result;
}

// Any character: every code point and every lone byte.
Fragment any_character() {
  CharacterSet none, all;
  complement(none, all);
  return emit_character_set(all);
}

// The valid multi-byte character at the cursor, as a chain of its bytes;
// false (and nothing consumed) when the cursor is on a single-byte one.
bool multibyte_literal(Fragment* f) {
  size_t n = character_bytes(cc.text + cc.cursor, cc.end - cc.cursor);
  if (n == 1) return false;
  Fragment result;
  for (size_t i = 0; i < n; ++i) {
    unsigned b = cc.text[cc.cursor + i];
    Fragment one = byte_set(b, b);
    if (cc.failed) return true;
    result = i == 0 ? one : concatenate(result, one);
  }
  cc.cursor += n;
  *f = result;
  return true;
}


int read_character_member() {
  if (!at_end() && peek() >= 0x80) {
    size_t n = character_bytes(cc.text + cc.cursor, cc.end - cc.cursor);
    unsigned first = peek();
    cc.cursor += n;
    if (n == 1) return kRawMember | int(first);
    return int(decode_character(cc.text + cc.cursor - n, n));
  }
  bool escape = !at_end() && peek() == '\\';
  int c = read_member();
  if (c >= 0x80 && escape) return kRawMember | c;
  return c;
}

// The cursor is just past '['.
Fragment character_bracket_set() {
  CharacterSet set;
  bool negated = false;
  if (!at_end() && peek() == '^') {
    ++cc.cursor;
    negated = true;
  }
  bool read = scan_bracket(
      [] { return read_character_member(); },
      [&](const CharacterClass* k) {
        for (int i = 0; i < k->count; ++i) set.add(k->ranges[i].low, k->ranges[i].high);
      },
      [&](int low, int high) {
        if ((low | high) & kRawMember) {
          for (int b = low & 0xFF; b <= (high & 0xFF); ++b) {
            if (b < 0x80)
              set.add(uint32_t(b), uint32_t(b));
            else
              set.add_raw(unsigned(b));
          }
        } else {
          set.add(uint32_t(low), uint32_t(high));
        }
      });
  if (!read) return {};
  set.normalize();
  if (!negated) return emit_character_set(set);
  CharacterSet other;
  complement(set, other);
  return emit_character_set(other);
}

Fragment alternation();

// Whether the byte at `index` is escaped by an odd run of backslashes.
bool escaped(size_t index) {
  size_t run = 0;
  while (index > run && cc.text[index - 1 - run] == '\\') ++run;
  return run & 1;
}

Fragment atom() {
  unsigned c = peek();
  switch (c) {
    case '(': {
      // Every open group will cost 8 words when it closes: deeper nesting
      // cannot fit, and refusing it here bounds the parser's recursion.
      if (++cc.depth > kPatternWordLimit / 8) {
        fail("e:pattern takes too much room");
        return {};
      }
      int number = cc.groups++;
      if (number >= cc.group_capacity) {
        cc.group_capacity += 16;
        cc.group_table = static_cast<uint8_t*>(reallocate(cc.group_table, size_t(cc.group_capacity)));
      }
      cc.group_table[number] = GROUP_OPEN;
      ++cc.cursor;
      Fragment inner = alternation();
      if (cc.failed) return {};
      if (at_end() || peek() != ')') {
        fail("e:missing )");
        return {};
      }
      ++cc.cursor;
      --cc.depth;
      int open = emit(NODE_GROUP_OPEN, 2);
      if (!open) return {};
      int close = emit(NODE_GROUP_CLOSE, 2);
      if (!close) return {};
      patch(open + 1, inner.first);
      patch(open + 2, number + 1);
      patch(close + 2, number + 1);
      patch(inner.exit, close);
      if (inner.is_group) cc.flags |= PAT_TRACK_GROUPS;
      cc.group_table[number] = inner.may_be_empty ? GROUP_MAY_BE_EMPTY : GROUP_CONSUMES;
      Fragment f;
      f.first = open;
      f.exit = close + 1;
      f.may_be_empty = inner.may_be_empty;
      f.is_group = true;
      return f;
    }
    case '$': {
      ++cc.cursor;
      if (!cc.posix && !at_end() && peek() >= '1' && peek() <= '9') {
        int n = 0;  // held below 1000: any larger number names no group either
        while (!at_end() && peek() >= '0' && peek() <= '9') {
          n = n * 10 + (peek() - '0');
          if (n > 999) n = 999;
          ++cc.cursor;
        }
        if (n == 0 || n > cc.groups || cc.group_table[n - 1] == GROUP_OPEN) {
          fail("e:$number exceeds paren count");
          return {};
        }
        int node = emit(NODE_BACK_REFERENCE, 2);
        if (!node) return {};
        patch(node + 2, n - 1);
        ++cc.back_references;
        cc.flags |= PAT_TRACK_GROUPS;
        Fragment f;
        f.first = node;
        f.exit = node + 1;
        f.may_be_empty = cc.group_table[n - 1] == GROUP_MAY_BE_EMPTY;
        return f;
      }
      int node = emit(NODE_END_ANCHOR, 1);
      if (!node) return {};
      cc.flags |= PAT_END_ANCHOR;
      size_t look = cc.cursor;
      while (look < cc.end && cc.text[look] == ')') ++look;
      // POSIX syntax allows an anchor anywhere: no warning there.
      if (!cc.posix && look < cc.end && !strchr("|?*+", cc.text[look])) warn("w:unexpected $");
      Fragment f;
      f.first = node;
      f.exit = node + 1;
      f.may_be_empty = true;
      return f;
    }
    case '^': {
      size_t at = cc.cursor;
      ++cc.cursor;
      int node = emit(NODE_START_ANCHOR, 1);
      if (!node) return {};
      cc.flags |= PAT_START_ANCHOR;
      size_t look = at;
      while (look > 0 && cc.text[look - 1] == '(') --look;
      if (!cc.posix && look > 0 && !(cc.text[look - 1] == '|' && !escaped(look - 1))) warn("w:unexpected ^");
      Fragment f;
      f.first = node;
      f.exit = node + 1;
      f.may_be_empty = true;
      return f;
    }
    case '.':
      ++cc.cursor;
      return cc.characters ? any_character() : byte_set(0, 255);
    case '[':
      ++cc.cursor;
      return cc.characters ? character_bracket_set() : bracket_set();
    case '\\': {
      ++cc.cursor;
      if (at_end()) {
        fail("e:trailing \\");
        return {};
      }
      Fragment whole;
      if (cc.characters && multibyte_literal(&whole)) return whole;
      unsigned b = read_escape();
      return byte_set(b, b);
    }
    case '*':
      fail("e:unexpected *");
      return {};
    case '+':
      fail("e:unexpected +");
      return {};
    case '?':
      fail("e:unexpected ?");
      return {};
    default: {
      Fragment whole;
      if (cc.characters && c >= 0xC2 && multibyte_literal(&whole)) return whole;
      ++cc.cursor;
      return byte_set(c, c);
    }
  }
}

// Operators applied to a finished fragment.  Both loop back through a fork
// after the operand; * also enters at the fork, so it may match nothing.
Fragment loop_back(Fragment f, bool may_skip, const char* empty_message) {
  if (f.may_be_empty) {
    fail(empty_message);
    return {};
  }
  int fork = emit(NODE_FORK, 2);
  if (!fork) return {};
  patch(fork + 2, f.first);
  patch(f.exit, fork);
  Fragment r;
  r.first = may_skip ? fork : f.first;
  r.exit = fork + 1;
  r.may_be_empty = may_skip;
  return r;
}

Fragment star(Fragment f) { return loop_back(f, true, "e:operand of * or {} possibly empty"); }
Fragment plus(Fragment f) { return loop_back(f, false, "e:operand of + or {} possibly empty"); }

Fragment optional(Fragment f) {
  int empty = emit(NODE_EMPTY, 1);
  if (!empty) return {};
  int fork = emit(NODE_FORK, 2);
  if (!fork) return {};
  patch(fork + 1, f.first);
  patch(fork + 2, empty);
  patch(f.exit, empty);
  Fragment r;
  r.first = fork;
  r.exit = empty + 1;
  r.may_be_empty = true;
  return r;
}

Fragment concatenate(Fragment left, Fragment right) {
  patch(left.exit, right.first);
  Fragment r;
  r.first = left.first;
  r.exit = right.exit;
  r.may_be_empty = left.may_be_empty && right.may_be_empty;
  return r;
}

constexpr unsigned kCountLimit = 255;

// Reads {m}, {m,} or {m,n} at the cursor (on the '{').  False, with the cursor
// unchanged, when the text has no such form or n < m.  A count above 255 in
// that form fails the pattern: it never stands for a smaller count.
bool read_count(unsigned* m, unsigned* n, bool* open_form) {
  size_t at = cc.cursor + 1;
  bool too_large = false;
  auto digits = [&](unsigned* value) {
    size_t begin = at;
    unsigned v = 0;
    while (at < cc.end && cc.text[at] >= '0' && cc.text[at] <= '9') {
      v = v * 10 + unsigned(cc.text[at++] - '0');
      if (v > kCountLimit) {
        too_large = true;
        v = kCountLimit + 1;
      }
    }
    *value = v;
    return at > begin;
  };
  if (!digits(m)) return false;
  *open_form = false;
  *n = *m;
  if (at < cc.end && cc.text[at] == ',') {
    ++at;
    if (!digits(n)) *open_form = true;
  }
  if (at >= cc.end || cc.text[at] != '}') return false;
  if (too_large) {
    fail("e:repetition count above 255");
    return false;
  }
  if (!*open_form && *n < *m) return false;
  cc.cursor = at + 1;
  return true;
}

// {m,n}: the fragment's text is compiled again for every further copy.
Fragment repeat(Fragment first, size_t text_at, int groups_at) {
  unsigned m, n;
  bool open_form;
  if (!read_count(&m, &n, &open_form)) return cc.failed ? Fragment{} : first;
  size_t after = cc.cursor;
  unsigned copies = open_form ? m + 1 : n;
  if (copies == 0) return empty_fragment();
  Fragment result;
  for (unsigned i = 0; i < copies; ++i) {
    Fragment copy = first;
    if (i > 0) {
      cc.cursor = text_at;
      cc.groups = groups_at;
      copy = atom();
      if (cc.failed) return {};
    }
    if (open_form && i == copies - 1)
      copy = star(copy);
    else if (i >= m)
      copy = optional(copy);
    if (cc.failed) return {};
    result = i == 0 ? copy : concatenate(result, copy);
  }
  cc.cursor = after;
  return result;
}

Fragment postfix_item() {
  size_t text_at = cc.cursor;
  int groups_at = cc.groups;
  Fragment f = atom();
  if (cc.failed || at_end()) return f;
  switch (peek()) {
    case '*':
      ++cc.cursor;
      return star(f);
    case '+':
      ++cc.cursor;
      return plus(f);
    case '?':
      ++cc.cursor;
      return optional(f);
    case '{':
      return repeat(f, text_at, groups_at);
    default:
      return f;
  }
}

Fragment concatenation() {
  Fragment result;
  bool any = false;
  while (!at_end() && peek() != '|' && peek() != ')') {
    Fragment item = postfix_item();
    if (cc.failed) return {};
    if (!any) {
      result = item;
      any = true;
    } else {
      result = concatenate(result, item);
    }
  }
  if (!any) return empty_fragment();
  return result;
}

Fragment alternation() {
  Fragment left = concatenation();
  while (!cc.failed && !at_end() && peek() == '|') {
    ++cc.cursor;
    Fragment right = concatenation();
    if (cc.failed) return {};
    Fragment joined = either(left, right);
    if (!joined.first) return {};
    joined.may_be_empty = left.may_be_empty || right.may_be_empty;
    left = joined;
  }
  return left;
}

// How common a byte is in ordinary text, higher for more common (a rough
// order: space, then letters by their frequency in English words, digits,
// then punctuation and the rest).  The literal prefix is searched for by its
// least common byte, which gives fewer false starts to reject.
int byte_commonness(uint8_t c) {
  static const char kLetters[] = "zqxjkvbpygfwmucldrhsnioate";  // rarest first
  if (c == ' ') return 100;
  unsigned lower = c | 0x20;
  if (lower >= 'a' && lower <= 'z') {
    int rank = int(strchr(kLetters, int(lower)) - kLetters);
    return 60 + rank - (c != lower ? 20 : 0);  // capitals are rarer
  }
  if (c >= '0' && c <= '9') return 60;
  if (c == '\n' || c == '\t' || c == ',' || c == '.' || c == '-' || c == '_') return 50;
  if (c >= 0x80) return 30;
  return c < 0x20 || c == 0x7F ? 0 : 20;
}

// Patterns that are one set, alone, after ^ or before $ (/[0-9]/, /^[a-c]/,
// /^x/, /.$/ on bytes): a yes/no search is a scan of the first-byte set, or a
// look at the first or the last byte.  Returns the QuickKind, QUICK_NONE for
// any other pattern (and for a pattern that folds case).
QuickKind single_set(const Pattern* p) {
  if (p->flags & PAT_IGNORE_CASE) return QUICK_NONE;
  const int16_t* w = p->words;
  auto skip = [w](int node) {
    while (node != 0 && (w[node] == NODE_EMPTY || w[node] == NODE_GROUP_OPEN || w[node] == NODE_GROUP_CLOSE))
      node = w[node + 1];
    return node;
  };
  int node = skip(p->start);
  bool anchored = node != 0 && w[node] == NODE_START_ANCHOR;
  if (anchored) node = skip(w[node + 1]);
  if (node == 0 || w[node] <= 0) return QUICK_NONE;
  int after = skip(set_next(w, node));
  if (after == 0) return anchored ? QUICK_SET_AT_START : QUICK_SET;
  if (!anchored && w[after] == NODE_END_ANCHOR && skip(w[after + 1]) == 0) return QUICK_SET_AT_END;
  return QUICK_NONE;
}

// First-byte analysis: the bytes that can begin a match, and whether the
// accepting end is reachable without consuming a byte.  Back references are
// walked through as if empty: a group they repeat has consumed its bytes
// before them, so the set stays complete.  `seen` guards against the cycle a
// loop through a back reference makes.
void first_bytes(Pattern* p) {
  const int16_t* w = p->words;
  uint8_t* seen = static_cast<uint8_t*>(allocate_zeroed(size_t(p->length)));
  int* stack = static_cast<int*>(allocate(sizeof(int) * size_t(p->length)));
  int top = 0;
  stack[top++] = p->start;
  bool fold = p->flags & PAT_IGNORE_CASE;
  while (top > 0) {
    int node = stack[--top];
    while (true) {
      if (node == 0) {
        p->can_match_empty = true;
        break;
      }
      if (seen[node]) break;
      seen[node] = 1;
      int kind = w[node];
      if (kind > 0) {
        for (int i = 0; i < kind; ++i) {
          for (unsigned c = range_low(w[node + 1 + i]); c <= range_high(w[node + 1 + i]); ++c) {
            p->first_bytes[c >> 6] |= uint64_t(1) << (c & 63);
            if (fold && ascii_letter(c)) {
              unsigned o = c ^ 0x20;
              p->first_bytes[o >> 6] |= uint64_t(1) << (o & 63);
            }
          }
        }
        break;
      }
      if (kind == NODE_FORK) {
        stack[top++] = w[node + 2];
        node = w[node + 1];
      } else {
        node = w[node + 1];
      }
    }
  }
  if (p->can_match_empty)
    for (auto& word : p->first_bytes) word = ~uint64_t(0);
  int members = 0;
  for (unsigned c = 0; c < 256; ++c) {
    p->first_table[c] = first_byte_has(p, c);
    if (p->first_table[c] && members++ < 3) p->first_list[members - 1] = uint8_t(c);
  }
  if (members == 2) p->first_list[2] = p->first_list[1];
  if (members == 2 || members == 3) p->first_count = uint8_t(members);
  int kind = w[p->start];
  if (kind == 1 && range_low(w[p->start + 1]) == range_high(w[p->start + 1])) {
    p->single_literal = true;
    p->literal = uint8_t(range_low(w[p->start + 1]));
    p->other_case = uint8_t(other_case_of(p->literal));
  }
  release(stack);
  release(seen);
  // The literal prefix: single bytes on the one path from the start.
  if (fold) return;
  int node = p->start;
  while (node != 0 && p->prefix_length < sizeof p->prefix) {
    int k = w[node];
    if (k == NODE_EMPTY || k == NODE_GROUP_OPEN || k == NODE_GROUP_CLOSE) {
      node = w[node + 1];
    } else if (k == 1 && range_low(w[node + 1]) == range_high(w[node + 1])) {
      p->prefix[p->prefix_length++] = char(range_low(w[node + 1]));
      node = w[node + 2];
    } else {
      break;
    }
  }
  p->pure_literal = node == 0 && p->prefix_length > 0;
  for (int i = 1; i < p->prefix_length; ++i)
    if (byte_commonness(uint8_t(p->prefix[i])) < byte_commonness(uint8_t(p->prefix[p->rare_index])))
      p->rare_index = uint8_t(i);
  if (node != 0 && w[node] == NODE_END_ANCHOR && p->prefix_length > 0) {
    node = w[node + 1];
    while (node != 0 && (w[node] == NODE_EMPTY || w[node] == NODE_GROUP_CLOSE)) node = w[node + 1];
    p->literal_at_end = node == 0;
  }
}

// The end window: when every match ends at $ and no match is longer than a
// few bytes (/.$/, /(ab|c)$/), a yes/no search need only look at the text's
// last bytes.  Walks the graph from `node`; returns the longest match in
// bytes from there, or -1 when a path reaches the accepting end without $,
// loops, or meets ^ or a back reference (which tie a match to other text).
constexpr int kEndWindowLimit = 64;

int end_window_from(const int16_t* w, int node, int8_t* marks, int16_t* memo, int depth) {
  if (node == 0 || depth > 200) return -1;
  if (marks[node] == 2) return memo[node];
  if (marks[node] == 1) return -1;  // a loop
  marks[node] = 1;
  int kind = w[node], result;
  if (kind > 0) {
    int rest = end_window_from(w, set_next(w, node), marks, memo, depth + 1);
    result = rest < 0 || rest >= kEndWindowLimit ? -1 : rest + 1;
  } else if (kind == NODE_END_ANCHOR) {
    result = 0;  // nothing is consumed after $
  } else if (kind == NODE_FORK) {
    int a = end_window_from(w, w[node + 1], marks, memo, depth + 1);
    int b = a < 0 ? -1 : end_window_from(w, w[node + 2], marks, memo, depth + 1);
    result = b < 0 ? -1 : (a > b ? a : b);
  } else if (kind == NODE_EMPTY || kind == NODE_GROUP_OPEN || kind == NODE_GROUP_CLOSE) {
    result = end_window_from(w, w[node + 1], marks, memo, depth + 1);
  } else {
    result = -1;
  }
  marks[node] = 2;
  memo[node] = int16_t(result);
  return result;
}

void end_window(Pattern* p) {
  p->end_window = -1;
  if (p->back_references || (p->flags & PAT_START_ANCHOR)) return;
  auto* marks = static_cast<int8_t*>(allocate_zeroed(size_t(p->length)));
  auto* memo = static_cast<int16_t*>(allocate(sizeof(int16_t) * size_t(p->length)));
  p->end_window = int16_t(end_window_from(p->words, p->start, marks, memo, 0));
  release(memo);
  release(marks);
}

Pattern* compile(const char* text, size_t length, int flags, String* keep, const char** message) {
  cc.text = reinterpret_cast<const unsigned char*>(text);
  cc.cursor = 0;
  cc.end = length;
  cc.message = nullptr;
  cc.failed = false;
  cc.capacity = kInitialCapacity;
  cc.words = static_cast<int16_t*>(allocate_zeroed(size_t(cc.capacity) * sizeof(int16_t)));
  cc.used = kPatternHeaderWords;
  cc.flags = flags & (PAT_IGNORE_CASE | PAT_NO_EMPTY | PAT_TRACK_GROUPS | PAT_SHORTEST);
  cc.posix = flags & PAT_POSIX;
  cc.characters = flags & PAT_CHARACTERS;
  cc.state_count = 1;
  cc.back_references = 0;
  cc.groups = 0;
  cc.depth = 0;
  cc.group_capacity = 16;
  cc.group_table = static_cast<uint8_t*>(allocate(size_t(cc.group_capacity)));

  Fragment whole = alternation();
  if (!cc.failed && !at_end()) fail("e:missing (");
  release(cc.group_table);
  cc.group_table = nullptr;
  *message = cc.message;
  if (cc.failed) {
    release(cc.words);
    cc.words = nullptr;
    return nullptr;
  }
  patch(whole.exit, 0);

  Pattern* p = static_cast<Pattern*>(allocate_zeroed(sizeof(Pattern)));
  p->refs = 1;
  p->state_count = cc.state_count;
  p->group_count = cc.groups;
  p->back_references = cc.back_references;
  p->flags = cc.flags;
  p->start = whole.first;
  p->length = cc.used;
  p->words = cc.words;
  p->anchored = cc.words[whole.first] == NODE_START_ANCHOR;
  cc.words = nullptr;
  first_bytes(p);
  end_window(p);
  if (p->pure_literal)
    p->quick = QUICK_LITERAL;
  else if (p->literal_at_end)
    p->quick = QUICK_LITERAL_AT_END;
  else if (QuickKind set = single_set(p))
    p->quick = set;
  else if (p->end_window >= 0 && !p->can_match_empty)
    p->quick = QUICK_END_TABLE;
  if (!(flags & PAT_NO_SOURCE)) {
    if (keep) {
      string_retain(keep);
      p->source = keep;
    } else {
      p->source = string_new(text, length);
    }
  }
  return p;
}

}  // namespace

// Block searches, sixteen bytes at a time: with SSE2 a mask of the bytes
// found, otherwise the compiler's generic vectors (whose "any found" the
// caller narrows down byte by byte).
#if defined(__SSE2__)

namespace {

inline __m128i load_block(const unsigned char* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }

// The offset of the first byte of s (n bytes) whose lane in mask_of(block)
// is set: whole blocks, then (n >= 16) one last block overlapping the one
// before, its lanes already seen masked off.  With n < 16 the bytes left
// are for the caller (n - the bytes passed is returned as is).
template <typename MaskOf>
size_t first_lane(const unsigned char* s, size_t n, MaskOf&& mask_of) {
  size_t i = 0;
  for (; n - i >= 16; i += 16)
    if (unsigned mask = mask_of(load_block(s + i))) return i + unsigned(__builtin_ctz(mask));
  if (i == n || n < 16) return i;
  unsigned seen = unsigned(i - (n - 16));
  unsigned mask = (mask_of(load_block(s + n - 16)) >> seen) << seen;
  return mask ? n - 16 + unsigned(__builtin_ctz(mask)) : n;
}

}  // namespace

size_t skip_absent(const uint8_t* list, const unsigned char* s, size_t n) {
  const __m128i a = _mm_set1_epi8(char(list[0])), b = _mm_set1_epi8(char(list[1])), c = _mm_set1_epi8(char(list[2]));
  return first_lane(s, n, [&](__m128i block) {
    return unsigned(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, a), _mm_cmpeq_epi8(block, b)), _mm_cmpeq_epi8(block, c))));
  });
}

size_t skip_absent_or_high(const uint8_t* list, const unsigned char* s, size_t n) {
  const __m128i a = _mm_set1_epi8(char(list[0])), b = _mm_set1_epi8(char(list[1])), c = _mm_set1_epi8(char(list[2]));
  return first_lane(s, n, [&](__m128i block) {
    // A byte's own high bit: 128 and up.
    return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, a), _mm_cmpeq_epi8(block, b)),
                                                   _mm_or_si128(_mm_cmpeq_epi8(block, c), block))));
  });
}

const unsigned char* find_byte(unsigned char c, const unsigned char* s, size_t n, size_t before) {
  if (n >= 256) return static_cast<const unsigned char*>(memchr(s, c, n));
  const __m128i wanted = _mm_set1_epi8(char(c));
  auto mask_of = [&](__m128i block) { return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted))); };
  if (n < 16 && n + before >= 16) {
    // One block ending with the text, the bytes before it masked off.
    unsigned seen = unsigned(16 - n);
    unsigned mask = (mask_of(load_block(s + n - 16)) >> seen) << seen;
    return mask ? s + n - 16 + __builtin_ctz(mask) : nullptr;
  }
  size_t i = first_lane(s, n, mask_of);
  if (n >= 16) return i < n ? s + i : nullptr;
  for (; i < n; ++i)
    if (s[i] == c) return s + i;
  return nullptr;
}

size_t find_bytes(unsigned char c, const unsigned char* s, size_t n, size_t* offsets, size_t room) {
  const __m128i wanted = _mm_set1_epi8(char(c));
  size_t found = 0;
  auto take = [&](unsigned mask, size_t at) {
    for (; mask && found < room; mask &= mask - 1) offsets[found++] = at + unsigned(__builtin_ctz(mask));
  };
  size_t i = 0;
  for (; n - i >= 16 && found < room; i += 16)
    take(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(load_block(s + i), wanted))), i);
  if (found == room) return found;
  if (n >= 16 && i < n) {
    unsigned seen = unsigned(i - (n - 16));
    take((unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(load_block(s + n - 16), wanted))) >> seen) << seen, n - 16);
  } else {
    for (; i < n && found < room; ++i)
      if (s[i] == c) offsets[found++] = i;
  }
  return found;
}

#else

namespace {

typedef uint8_t Block __attribute__((vector_size(16)));

// Whether any lane of a comparison result is set.
template <typename Lanes>
inline bool any_lane(const Lanes& hit) {
  uint64_t halves[2];
  memcpy(halves, &hit, 16);
  return halves[0] | halves[1];
}

template <typename Test>
size_t skip_blocks(const unsigned char* s, size_t n, Test&& test) {
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    Block block;
    memcpy(&block, s + i, 16);
    if (test(block)) break;
  }
  return i;
}

}  // namespace

size_t skip_absent(const uint8_t* list, const unsigned char* s, size_t n) {
  const Block a = Block{} + list[0], b = Block{} + list[1], c = Block{} + list[2];
  return skip_blocks(s, n, [&](const Block& block) { return any_lane((block == a) | (block == b) | (block == c)); });
}

size_t skip_absent_or_high(const uint8_t* list, const unsigned char* s, size_t n) {
  const Block a = Block{} + list[0], b = Block{} + list[1], c = Block{} + list[2], ascii = Block{} + 0x7F;
  return skip_blocks(s, n, [&](const Block& block) {
    return any_lane((block == a) | (block == b) | (block == c) | (block > ascii));
  });
}

const unsigned char* find_byte(unsigned char c, const unsigned char* s, size_t n, size_t) {
  return static_cast<const unsigned char*>(memchr(s, c, n));
}

size_t find_bytes(unsigned char c, const unsigned char* s, size_t n, size_t* offsets, size_t room) {
  size_t found = 0;
  for (size_t i = 0; i < n && found < room; ++i)
    if (s[i] == c) offsets[found++] = i;
  return found;
}

#endif

size_t find_any(const uint8_t* list, int count, const unsigned char* s, size_t n) {
  if (count == 0) return n;
  if (count == 1) {
    const void* hit = memchr(s, list[0], n);
    return hit ? size_t(static_cast<const unsigned char*>(hit) - s) : n;
  }
  size_t i = skip_absent(list, s, n);
  for (; i < n; ++i)
    if (s[i] == list[0] || s[i] == list[1] || s[i] == list[2]) return i;
  return n;
}

size_t find_candidate(const Pattern* p, const unsigned char* text, size_t from, size_t length) {
  const unsigned char* s = text + from;
  size_t rest = length - from;
  if (p->prefix_length >= 2) {
    // The least common byte by memchr, the whole prefix compared around it.
    size_t n = p->prefix_length, r = p->rare_index;
    if (rest < n) return length;
    const unsigned char* at = s + r;
    const unsigned char* end = text + length - (n - 1 - r);  // the last place the byte can stand, + 1
    const unsigned char* prefix = reinterpret_cast<const unsigned char*>(p->prefix);
    while (at < end) {
      const unsigned char* hit = find_byte(prefix[r], at, size_t(end - at), size_t(at - text));
      if (!hit) break;
      const unsigned char* candidate = hit - r;
      size_t k = 0;
      while (k < n && candidate[k] == prefix[k]) ++k;
      if (k == n) return size_t(candidate - text);
      at = hit + 1;
    }
    return length;
  }
  if (p->single_literal) {
    const unsigned char* hit = find_byte(p->literal, s, rest, from);
    if ((p->flags & PAT_IGNORE_CASE) && p->other_case != p->literal) {
      size_t limit = hit ? size_t(hit - s) : rest;
      const unsigned char* other = find_byte(p->other_case, s, limit, from);
      if (other) hit = other;
    }
    return hit ? size_t(hit - text) : length;
  }
  const uint8_t* first = p->first_table;
  size_t i = 0;
  if (p->first_count) i = skip_absent(p->first_list, s, rest);
  for (; i < rest; ++i)
    if (first[s[i]]) return from + i;
  return length;
}

namespace {

void report_message(const char* message, const char* context) {
  report(message[0], "in %s: %s", context, message + 2);
}

}  // namespace

Pattern* pattern_compile_text(const char* text, size_t length, int flags, const char** message) {
  return compile(text, length, flags, nullptr, message);
}

int pattern_mode_flags() {
  return posix_semantics ? PAT_POSIX | (character_semantics ? PAT_CHARACTERS : 0) : 0;
}

Pattern* pattern_compile(String* source, int flags, const char* context) {
  const char* message;
  Pattern* p = compile(source->bytes, source->length, flags | pattern_mode_flags(), source, &message);
  if (message) report_message(message, context);
  return p;
}

Pattern* pattern_compile_quiet(String* source, int flags) {
  const char* message;
  Pattern* p = compile(source->bytes, source->length, flags | pattern_mode_flags(), source, &message);
  if (message && p) {
    pattern_release(p);
    p = nullptr;
  }
  return p;
}

void pattern_retain(Pattern* p) { ++p->refs; }

void pattern_release(Pattern* p) {
  if (--p->refs > 0) return;
  if (p->source) string_release(p->source);
  if (p->dfa) dfa_free(p->dfa);
  if (p->span_dfa) span_dfa_free(p->span_dfa);
  release(p->words);
  release(p);
}

String* pattern_source(const Pattern* p) { return p->source; }
int pattern_flags(const Pattern* p) { return p->flags; }
int pattern_group_count(const Pattern* p) { return p->group_count; }
