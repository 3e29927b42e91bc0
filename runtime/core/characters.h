// Text as characters.  A POSIX-mode program run in a UTF-8 locale (and not
// compiled with --bytes) counts, cuts, pads and matches text by UTF-8
// characters; every other program, and the C locale, keeps bytes.  A byte
// that does not begin a valid UTF-8 sequence counts as one character of its
// own and is kept as it is.
//
// Owns: character_semantics (decided once when the image is linked).
#pragma once

#include <cstddef>
#include <cstdint>

extern bool character_semantics;

// Decides character_semantics for an image: posix (the POSIX flag), bytes
// (the --bytes flag); asks the platform about the locale only when needed.
void decide_character_semantics(bool posix, bool bytes);

// Bytes of the character that begins at s (rest > 0 bytes available): 2 to 4
// for a valid multi-byte sequence, 1 for ASCII and for any other byte.
inline size_t character_bytes(const unsigned char* s, size_t rest) {
  unsigned c = s[0];
  if (c < 0xC2 || c > 0xF4) return 1;
  auto follows = [&](size_t i, unsigned low, unsigned high) {
    return i < rest && s[i] >= low && s[i] <= high;
  };
  if (c < 0xE0) return follows(1, 0x80, 0xBF) ? 2 : 1;
  if (c < 0xF0) {
    unsigned low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    return follows(1, low, high) && follows(2, 0x80, 0xBF) ? 3 : 1;
  }
  unsigned low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
  return follows(1, low, high) && follows(2, 0x80, 0xBF) && follows(3, 0x80, 0xBF) ? 4 : 1;
}

// The code point of the valid sequence of n bytes at s (n from character_bytes;
// for n == 1 the byte itself).
uint32_t decode_character(const unsigned char* s, size_t n);
// Writes the UTF-8 form of code point c (below 0x110000) to out; returns 1-4.
size_t encode_character(uint32_t c, char* out);

// Characters in the first `length` bytes of s.
size_t count_characters(const char* s, size_t length);
// Byte offset reached after skipping n characters from the start of s (at
// most length).
size_t skip_characters(const char* s, size_t length, size_t n);
