// pack and unpack: binary records made from and decoded into AWK values,
// driven by one format language of named, counted items with byte-order and
// alignment modifiers.  unpack_record also serves the status and time
// built-ins, which hand their machine records over as bytes.
//
// Owns: the pack buffer (one for all calls, made on first use and kept).
#include <cstring>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "core/alloc.h"
#include "output/format.h"
#include "platform/platform.h"

namespace {

// Item counts above this limit are clamped to it, with a warning.
constexpr uint64_t kMaxCount = 2147483647;
// Largest record pack builds; pack_room refuses to grow past it.
constexpr size_t kMaxRecord = 2147483647;
// Free space reserved before each fixed-size item: an 8-byte value plus up to 7 alignment bytes.
constexpr size_t kRoomPerItem = 15;
// Slack added to each growth of the pack buffer.
constexpr size_t kGrowth = 100;
constexpr int kFloatPlaces = 400;

// One item of a format text.
struct Item {
  const char* name;     // the key text when named
  size_t name_length;   // 0: unnamed, keyed by the counter
  uint32_t count;       // repetitions, or the field width of "a" and "A"
  // True when digits were given; without them, an "a" or "A" field takes its width from the text.
  bool has_count;
  // Pads the record so the value starts at a multiple of its size.
  bool align;
  bool raw;             // "&"
  bool leading;         // "+"
  bool big_endian;
  char type;            // normalised type letter
};

// Walks a format text item by item, keeping the sticky modifiers.
struct FormatReader {
  // Read cursor and end of the format text; the text need not be NUL-terminated.
  const char* at;
  const char* end;
  // Sticky settings: once '#' appears between items, every later item aligns, while '<' and '>'
  // switch the byte order of the items that follow.
  bool align = false;
  bool big_endian = false;
  const char* operation;  // "pack" or "unpack"

  FormatReader(const char* text, size_t length, const char* op)
      : at(text), end(text + length), operation(op) {}

  // Next item; false at the end of the text or after a bad item (reported).
  bool next(Item* item) {
    // Spaces, tabs and the sticky modifiers are consumed between items.
    while (at < end && (*at == ' ' || *at == '\t' || *at == '#' || *at == '<' || *at == '>')) {
      if (*at == '#') align = true;
      else if (*at == '<') big_endian = false;
      else if (*at == '>') big_endian = true;
      ++at;
    }
    if (at == end) return false;
    const char* mark = static_cast<const char*>(std::memchr(at, '@', size_t(end - at)));
    // Every item needs an '@'; the text before it, which may be empty, is the item's name.
    if (!mark) return bad();
    item->name = at;
    item->name_length = size_t(mark - at);
    at = mark + 1;
    // Each item starts from the sticky settings; modifiers after the '@' change only this item.
    item->align = align;
    item->big_endian = big_endian;
    item->raw = item->leading = item->has_count = false;
    uint64_t count = 0;
    bool too_large = false;
    for (; at < end; ++at) {
      char c = *at;
      if (c >= '0' && c <= '9') {
        item->has_count = true;
        count = count * 10 + uint64_t(c - '0');
        if (count > kMaxCount) {
          too_large = true;
          count = kMaxCount + 1;  // stays above the limit however long the digits run
        }
      } else if (c == '#') {
        item->align = true;
      } else if (c == '&') {
        item->raw = true;
      } else if (c == '+') {
        item->leading = true;
      } else if (c == '<') {
        item->big_endian = false;
      } else if (c == '>') {
        item->big_endian = true;
      } else {
        break;
      }
    }
    // Modifiers or digits with no type letter after them make a bad item.
    if (at == end) return bad();
    item->type = normalise(*at++);
    if (!item->type) return bad();
    // A "+" on an "a" item needs an explicit width.
    if (item->leading && item->type == 'a' && !item->has_count) return bad();
    if (too_large) {
      report('w', "pack/unpack count too large, max is %d", int(kMaxCount));
      count = kMaxCount;
    }
    item->count = item->has_count ? uint32_t(count) : 1;
    return true;
  }

  // pack takes "C", "D", "F" and "P" for their lower-case letters; unpack
  // takes exactly the letters of the table.  0 for an unknown letter.
  char normalise(char c) const {
    // The "&& c" test is needed because strchr also finds the terminating NUL, which would
    // otherwise accept a NUL byte.
    if (std::strchr("aAbBcsSlLfdpxX", c) && c) return c;
    // Adding 32 turns the upper-case letter into its lower-case one, so 'C' packs as 'c'.
    if (operation[0] == 'p' && c && std::strchr("CDFP", c)) return char(c + 32);
    return 0;
  }

  bool bad() {
    report('w', "Bad %s format string", operation);
    // Moving to the end makes every later call to next return false.
    at = end;
    return false;
  }
};

size_t value_size(char type) {
  switch (type) {
    case 's': case 'S': return 2;
    case 'l': case 'L': case 'f': return 4;
    case 'd': return 8;
    case 'p': return sizeof(void*);
    // "a", "A", "b", "B", "c", "x" and "X" occupy one byte each.
    default: return 1;
  }
}

// Key of an unnamed item: the counter's number, one reference for the caller.
String* counter_key(uint32_t n) {
  char digits[kNumberTextRoom];
  // format_int returns the length of the digits it wrote.
  return string_new(digits, format_int(digits, n));
}

String* item_key(const Item& item, uint32_t* counter) {
  if (item.name_length) return string_new(item.name, item.name_length);
  // Only unnamed items use and advance the counter, so in "n@l @s @s" the keys are "n", "1" and
  // "2".
  return counter_key((*counter)++);
}

// ---------------------------------------------------------------------------
// pack
// ---------------------------------------------------------------------------

char* pack_buffer;
// Shared by every pack call and never freed; it is only grown.
size_t pack_capacity;

// Makes room for need more bytes after used; false when the record would
// pass its limit.
bool pack_room(size_t used, size_t need) {
  // Written as a subtraction so that used + need cannot overflow.
  if (need > kMaxRecord - used) return false;
  if (!pack_buffer) {
    pack_capacity = kGrowth;
    pack_buffer = static_cast<char*>(allocate(pack_capacity));
  }
  if (pack_capacity - used >= need) return true;
  size_t wanted = used + need;
  // Grows to the needed size plus 100 bytes, capped at the limit: with used 95, need 15 and
  // capacity 100, the capacity becomes 210.
  pack_capacity = wanted > kMaxRecord - kGrowth ? kMaxRecord : wanted + kGrowth;
  pack_buffer = static_cast<char*>(reallocate(pack_buffer, pack_capacity));
  return true;
}

void put_bytes(char* out, uint64_t value, size_t size, bool big_endian) {
  for (size_t i = 0; i < size; ++i) {
    // Byte i of the value goes to position i, or to the mirrored position for big-endian: 0x0102
    // in 2 bytes big-endian gives 01 02.
    size_t at = big_endian ? size - 1 - i : i;
    out[at] = char(value >> (8 * i));
  }
}

uint64_t address_of(const Cell* value) {
  switch (value->tag) {
    case TAG_UNINIT: return 0;
    // Ints are zero-extended, so -1 gives 0xFFFFFFFF.
    case TAG_INT: return uint64_t(uint32_t(value->v.i));
    // A number holding a machine address exactly (what converting an
    // address gives on 64 bits) is that address.
    case TAG_FLOAT: return uint64_t(value->v.d);
    case TAG_STRING: case TAG_FIELD:
      return uint64_t(reinterpret_cast<uintptr_t>(value->v.s->bytes));
    case TAG_ADDRESS: return value->v.bits;
    default:
      report('w', "illegal value for \"@p\" conversion");
      // Other tags are reported and their raw v.bits are used.
      return value->v.bits;
  }
}

// The record's bytes for one item repetition; false stops packing.
bool pack_one(const Item& item, const Cell* value, size_t* used) {
  size_t pos = *used;
  if (item.type == 'a' || item.type == 'A') {
    char pad = item.type == 'a' ? '\0' : ' ';
    String* text = to_string(value);
    size_t take = text->length, width;
    if (item.has_count) {
      width = item.count;
      if (take > width) take = width;
    } else {
      // Without a count the field is the text plus one pad byte: "hi" under "a" packs as "hi\0"; a
      // count that is shorter than the text cuts the text.
      width = take + 1;
    }
    // Reserves at least kRoomPerItem bytes even for short fields.
    if (!pack_room(pos, width < kRoomPerItem ? kRoomPerItem : width)) {
      string_release(text);
      return false;
    }
    char* out = pack_buffer + pos;
    size_t padding = width - take;
    // "+" right-justifies the field: "x" under "A3+" packs as two spaces followed by "x".
    if (item.leading) {
      std::memset(out, pad, padding);
      std::memcpy(out + padding, text->bytes, take);
    } else {
      std::memcpy(out, text->bytes, take);
      std::memset(out + take, pad, padding);
    }
    string_release(text);
    *used = pos + width;
    return true;
  }
  if (item.type == 'X') {
    // "X" moves back one byte and takes no value; at the start of the record it stays at 0.
    if (pos) *used = pos - 1;
    return true;
  }
  if (!pack_room(pos, kRoomPerItem)) return false;
  size_t size = value_size(item.type);
  if (item.align && size > 1) {
    // Pads with zero bytes up to the next multiple of the size: position 5 with size 4 skips 3
    // bytes and lands on 8.
    size_t skip = (size - pos % size) % size;
    std::memset(pack_buffer + pos, 0, skip);
    pos += skip;
  }
  uint64_t bits = 0;
  switch (item.type) {
    case 'x': break;
    case 'b': case 'B': case 'c':
      // One-byte items take a string's first character code ("A" gives 65, an empty string 0) and
      // otherwise the low byte of the number.
      if (value->tag == TAG_STRING || value->tag == TAG_FIELD)
        bits = value->v.s->length ? uint8_t(value->v.s->bytes[0]) : 0;
      else
        bits = uint32_t(to_int(value));
      break;
    case 's': case 'S': case 'l': bits = uint32_t(to_int(value)); break;
    case 'L': bits = uint32_t(to_int(value, true)); break;
    case 'f': {
      float f = float(to_double(value));
      uint32_t u;
      std::memcpy(&u, &f, 4);
      bits = u;
      break;
    }
    case 'd': {
      double d = to_double(value);
      std::memcpy(&bits, &d, 8);
      break;
    }
    case 'p': bits = address_of(value); break;
  }
  put_bytes(pack_buffer + pos, bits, size, item.big_endian);
  *used = pos + size;
  return true;
}

}  // namespace

void bi_pack(int count) {
  if (count < 1) internal_error(0x4700);
  String* format = to_string(builtin_arg(1));
  // With an array as the second argument, values are looked up by item key; otherwise they are
  // taken positionally, starting at argument 2.
  Array* source = count >= 2 && builtin_arg(2)->tag == TAG_ARRAY ? builtin_arg(2)->v.a : nullptr;
  int next_argument = 2;
  uint32_t counter = 1;
  size_t used = 0;
  bool stopped = false;
  FormatReader reader(format->bytes, format->length, "pack");
  Item item;
  Cell none;
  set_uninit(&none);
  while (!stopped && reader.next(&item)) {
    bool field = item.type == 'a' || item.type == 'A';
    // For "a" and "A" the count is the field width, so there is only one repetition.
    uint32_t repetitions = field ? 1 : item.count;
    for (uint32_t r = 0; r < repetitions; ++r) {
      const Cell* value = &none;
      bool takes_value = item.type != 'x' && item.type != 'X';
      if (source) {
        // With an array, unnamed "x" and "X" items still draw a counter number, so in "@l @x @l"
        // the second l reads key "3".
        if (takes_value || !item.name_length) {
          String* key = item_key(item, &counter);
          HashSlot* slot = takes_value ? array_find(source, key, false) : nullptr;
          // A missing key packs as the uninitialised value.
          if (slot) value = &slot->value;
          string_release(key);
        }
      } else if (takes_value && next_argument <= count) {
        value = builtin_arg(next_argument++);
      }
      // pack_one fails only when the record would pass kMaxRecord; the bytes packed so far are
      // kept.
      if (!pack_one(item, value, &used)) {
        report('w', "pack() result string too long, truncated to %d", int(kMaxRecord));
        stopped = true;
        break;
      }
    }
  }
  string_release(format);
  // When nothing was ever packed the buffer does not exist yet, so the result is empty.
  set_string(builtin_result(), string_new(pack_buffer ? pack_buffer : "", used));
}

// ---------------------------------------------------------------------------
// unpack
// ---------------------------------------------------------------------------

namespace {

// The inverse of put_bytes: reads size bytes as a value in the chosen byte order.
uint64_t get_bytes(const unsigned char* in, size_t size, bool big_endian) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    size_t at = big_endian ? size - 1 - i : i;
    value |= uint64_t(in[at]) << (8 * i);
  }
  return value;
}

void store(Array* a, const Item& item, uint32_t* counter, Cell* value) {
  array_set(a, item_key(item, counter), value);
}

// The text of an "a" or "A" field as unpack stores it.
String* field_text(const Item& item, const char* field, size_t length) {
  char pad = item.type == 'a' ? '\0' : ' ';
  if (item.raw) return string_new(field, length);
  if (item.leading) {
    size_t skip = 0;
    while (skip < length && field[skip] == pad) ++skip;
    return string_new(field + skip, length - skip);
  }
  if (item.type == 'a') {
    const void* nul = std::memchr(field, 0, length);
    if (nul) length = size_t(static_cast<const char*>(nul) - field);
    return string_new(field, length);
  }
  while (length && field[length - 1] == ' ') --length;
  return string_new(field, length);
}

// The NUL-terminated text at a machine address.  Records come from
// anywhere, so an address that cannot be read (or a zero address) gives
// the uninitialised value instead of ending the process.
void set_pointed_text(Cell* value, uintptr_t address) {
  // The value starts uninitialised, so a zero address or an unreadable text leaves it that way.
  set_uninit(value);
  if (!address) return;
  size_t length = 0, capacity = 256;
  char* text = static_cast<char*>(allocate(capacity));
  for (;;) {
    if (length == capacity) {
      // The buffer doubles when it fills, so a text of any length can be read.
      capacity *= 2;
      text = static_cast<char*>(reallocate(text, capacity));
    }
    size_t want = capacity - length < 256 ? capacity - length : 256;
    // Copies at most 256 bytes at a time; os_copy_readable returns how many it could copy.
    size_t got = os_copy_readable(text + length, address + length, want);
    const void* nul = std::memchr(text + length, 0, got);
    if (nul) {
      length = size_t(static_cast<const char*>(nul) - text);
      set_string(value, string_new(text, length));
      break;
    }
    length += got;
    // A short copy with no NUL found ends the loop and the value stays uninitialised.
    if (got < want) break;  // unreadable before the end of the text
  }
  release(text);
}

}  // namespace

void unpack_record(const char* format, size_t format_length, const char* data, size_t length,
                   Array* a) {
  // The array is emptied first, so only this record's keys remain; keys follow the same naming and
  // counter rules as pack.
  array_clear(a);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  size_t pos = 0;
  uint32_t counter = 1;
  FormatReader reader(format, format_length, "unpack");
  Item item;
  while (reader.next(&item)) {
    bool field = item.type == 'a' || item.type == 'A';
    uint32_t repetitions = field ? 1 : item.count;
    for (uint32_t r = 0; r < repetitions; ++r) {
      // When the data ends, the remaining items store nothing.
      if (pos >= length) return;
      Cell value;
      if (field) {
        // A counted field is capped at the remaining bytes; an uncounted one runs up to and
        // including the first pad byte, so "ab\0cd" under "a" stores "ab" and the next item starts
        // at 'c'.
        size_t width = length - pos;
        if (item.has_count) {
          if (item.count < width) width = item.count;
        } else {
          char pad = item.type == 'a' ? '\0' : ' ';
          const void* stop = std::memchr(data + pos, pad, width);
          if (stop) width = size_t(static_cast<const char*>(stop) - (data + pos)) + 1;
        }
        set_string(&value, field_text(item, data + pos, width));
        pos += width;
        store(a, item, &counter, &value);
        continue;
      }
      switch (item.type) {
        // "x" skips a byte and "X" steps back one byte; neither stores a value or draws a counter
        // number.
        case 'x': ++pos; continue;
        case 'X': if (pos) --pos; continue;
        case 'c':
          // Unlike pack, which writes a character code, unpack stores "c" as a one-character
          // string.
          set_string(&value, string_new(data + pos, 1));
          ++pos;
          store(a, item, &counter, &value);
          continue;
        default: break;
      }
      size_t size = value_size(item.type);
      if (item.align && size > 1) pos += (size - pos % size) % size;
      // A value that would run past the data, alignment included, ends unpacking.
      if (pos > length || size > length - pos) return;
      uint64_t bits = get_bytes(bytes + pos, size, item.big_endian);
      pos += size;
      switch (item.type) {
        // The sign depends on the letter: the byte 0xFF gives -1 under "b" and 255 under "B".
        case 'b': set_int(&value, int8_t(bits)); break;
        case 'B': set_int(&value, uint8_t(bits)); break;
        case 's': set_int(&value, int16_t(bits)); break;
        case 'S': set_int(&value, uint16_t(bits)); break;
        case 'l': set_int(&value, int32_t(uint32_t(bits))); break;
        case 'L':
          // Values of 2^31 and above do not fit an int and are stored as floats.
          if (bits < 0x80000000u) set_int(&value, int32_t(bits));
          else set_float(&value, double(bits), kFloatPlaces);
          break;
        case 'f': {
          uint32_t u = uint32_t(bits);
          float f;
          std::memcpy(&f, &u, 4);
          set_float(&value, double(f), kFloatPlaces);
          break;
        }
        case 'd': {
          double d;
          std::memcpy(&d, &bits, 8);
          set_float(&value, d, kFloatPlaces);
          break;
        }
        // The bytes are taken as a machine address, and the NUL-terminated text found there is
        // stored.
        case 'p': set_pointed_text(&value, uintptr_t(bits)); break;
      }
      store(a, item, &counter, &value);
    }
  }
}

void bi_unpack(int count) {
  // Exactly three arguments are required, and the third must be an array.
  if (count != 3 || builtin_arg(3)->tag != TAG_ARRAY) internal_error(0x4701);
  String* format = to_string(builtin_arg(1));
  String* data = to_string(builtin_arg(2));
  unpack_record(format->bytes, format->length, data->bytes, data->length, builtin_arg(3)->v.a);
  string_release(data);
  string_release(format);
}
