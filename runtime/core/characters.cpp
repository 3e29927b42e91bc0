// Counting and cutting text by UTF-8 characters (see characters.h).
//
// Owns: character_semantics.
#include "core/characters.h"

#include <cstring>

#include "platform/platform.h"

bool character_semantics = false;

void decide_character_semantics(bool posix, bool bytes) {
  character_semantics = posix && !bytes && os_locale_is_utf8();
}

uint32_t decode_character(const unsigned char* s, size_t n) {
  switch (n) {
    case 2: return uint32_t(s[0] & 0x1F) << 6 | (s[1] & 0x3F);
    case 3: return uint32_t(s[0] & 0x0F) << 12 | uint32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    case 4:
      return uint32_t(s[0] & 0x07) << 18 | uint32_t(s[1] & 0x3F) << 12 | uint32_t(s[2] & 0x3F) << 6 |
             (s[3] & 0x3F);
    default: return s[0];
  }
}

size_t encode_character(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = char(0xC0 | c >> 6);
    out[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = char(0xE0 | c >> 12);
    out[1] = char(0x80 | (c >> 6 & 0x3F));
    out[2] = char(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | c >> 18);
  out[1] = char(0x80 | (c >> 12 & 0x3F));
  out[2] = char(0x80 | (c >> 6 & 0x3F));
  out[3] = char(0x80 | (c & 0x3F));
  return 4;
}

namespace {

// Whether the eight bytes at s are all ASCII.
inline bool ascii_word(const unsigned char* s) {
  uint64_t w;
  std::memcpy(&w, s, sizeof w);
  return (w & 0x8080808080808080ull) == 0;
}

// Length of the ASCII run that begins s: 32 bytes at a time, then 8, then
// byte by byte to the first byte above 0x7F (or the end).
inline size_t ascii_run(const unsigned char* s, size_t length) {
  size_t i = 0;
  while (i + 32 <= length) {
    uint64_t w[4];
    std::memcpy(w, s + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
    i += 32;
  }
  while (i + 8 <= length && ascii_word(s + i)) i += 8;
  while (i < length && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

size_t count_characters(const char* text, size_t length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = ascii_run(s, length), count = i;
  while (i < length) {
    if (i + 8 <= length && ascii_word(s + i)) {
      i += 8;
      count += 8;
      continue;
    }
    i += s[i] < 0x80 ? 1 : character_bytes(s + i, length - i);
    ++count;
  }
  return count;
}

size_t skip_characters(const char* text, size_t length, size_t n) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = ascii_run(s, length < n ? length : n);  // ASCII characters are bytes
  n -= i;
  while (n > 0 && i < length) {
    if (n >= 8 && i + 8 <= length && ascii_word(s + i)) {
      i += 8;
      n -= 8;
      continue;
    }
    i += s[i] < 0x80 ? 1 : character_bytes(s + i, length - i);
    --n;
  }
  return i;
}
