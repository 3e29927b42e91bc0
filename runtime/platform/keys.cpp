// The keys a terminal sends, decoded into the console's key events: one
// decoder for every platform, so that a console read through a terminal and
// the tests see the same key codes and names.
//
// Owns no state.
#include "platform/platform.h"

namespace {

enum VirtualKey : uint16_t {
  VK_BACK = 0x08, VK_TAB = 0x09, VK_CLEAR = 0x0C, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
  VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26,
  VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D, VK_DELETE = 0x2E, VK_F1 = 0x70,
};

OsKeyEvent key(uint16_t vk, uint8_t character, bool ctrl = false, bool shift = false) {
  return OsKeyEvent{vk, character, false, ctrl, shift};
}

// Printable bytes on a US keyboard: the key that gives them, and whether
// Shift is needed.
OsKeyEvent printable_key(unsigned char c) {
  if (c >= 'a' && c <= 'z') return key(uint16_t(c - 32), c);
  if (c >= 'A' && c <= 'Z') return key(c, c, false, true);
  if (c >= '0' && c <= '9') return key(c, c);
  if (c == ' ') return key(VK_SPACE, c);
  static const char plain[] = ";=,-./`[\\]'";
  static const char shifted[] = ":+<_>?~{|}\"";
  static const uint16_t codes[] = {0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE};
  static const char digits_shifted[] = ")!@#$%^&*(";
  for (int i = 0; plain[i]; ++i) {
    if (c == (unsigned char)plain[i]) return key(codes[i], c);
    if (c == (unsigned char)shifted[i]) return key(codes[i], c, false, true);
  }
  for (int i = 0; digits_shifted[i]; ++i)
    if (c == (unsigned char)digits_shifted[i]) return key(uint16_t('0' + i), c, false, true);
  return key(0, c);
}

OsKeyEvent byte_key(unsigned char c) {
  switch (c) {
    case 13: return key(VK_RETURN, 13);
    case 10: return key(VK_RETURN, 10, true);
    case 9: return key(VK_TAB, 9);
    case 127: return key(VK_BACK, 8);             // the Backspace key
    case 8: return key(VK_BACK, 127, true);       // Ctrl+Backspace on most terminals
    case 27: return key(VK_ESCAPE, 27);
    case 0: return key(VK_SPACE, 0, true);        // Ctrl+Space gives no character
    case 28: return key(0xDC, 28, true);
    case 29: return key(0xDD, 29, true);
    case 30: return key('6', 30, true);
    case 31: return key(0xBD, 31, true);
    default: break;
  }
  if (c < 32) return key(uint16_t('A' + c - 1), c, true);
  return printable_key(c);
}

uint16_t tilde_key(int n) {
  switch (n) {
    case 1: case 7: return VK_HOME;
    case 2: return VK_INSERT;
    case 3: return VK_DELETE;
    case 4: case 8: return VK_END;
    case 5: return VK_PRIOR;
    case 6: return VK_NEXT;
    case 11: case 12: case 13: case 14: case 15: return uint16_t(VK_F1 + n - 11);
    case 17: case 18: case 19: case 20: case 21: return uint16_t(VK_F1 + 5 + n - 17);
    case 23: case 24: case 25: case 26: return uint16_t(VK_F1 + 10 + n - 23);
    case 28: case 29: return uint16_t(VK_F1 + 14 + n - 28);
    case 31: case 32: case 33: case 34: return uint16_t(VK_F1 + 16 + n - 31);
    default: return 0;
  }
}

uint16_t letter_key(unsigned char final) {
  switch (final) {
    case 'A': return VK_UP;
    case 'B': return VK_DOWN;
    case 'C': return VK_RIGHT;
    case 'D': return VK_LEFT;
    case 'H': return VK_HOME;
    case 'F': return VK_END;
    case 'E': return VK_CLEAR;
    case 'P': case 'Q': case 'R': case 'S': return uint16_t(VK_F1 + final - 'P');
    default: return 0;
  }
}

// ESC [ or ESC O, parameters, final byte.
size_t decode_sequence(const unsigned char* bytes, size_t length, bool complete, OsKeyEvent* out) {
  size_t i = 2;
  if (bytes[1] == '[' && i < length && bytes[i] == '[') {  // Linux console F1-F5: ESC [ [ A-E
    if (i + 1 >= length) return complete ? 0 : 0;
    unsigned char f = bytes[i + 1];
    *out = key(f >= 'A' && f <= 'E' ? uint16_t(VK_F1 + f - 'A') : 0, 0);
    return i + 2;
  }
  int params[4] = {0, 0, 0, 0};
  int count = 0;
  bool any_digit = false;
  while (i < length && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) {
    if (bytes[i] == ';') {
      if (count < 3) ++count;
    } else {
      params[count] = params[count] * 10 + (bytes[i] - '0');
      if (params[count] > 1000) params[count] = 1000;
      any_digit = true;
    }
    ++i;
  }
  if (i >= length) return 0;  // incomplete
  unsigned char final = bytes[i];
  if (final < 0x40 || final > 0x7E) {
    *out = key(0, 0);  // not a key sequence this decoder knows
    return i;
  }
  uint16_t vk = 0;
  uint8_t character = 0;
  int modifiers = 1;
  if (final == '~') {
    vk = tilde_key(params[0]);
    if (count >= 1 && params[1]) modifiers = params[1];
  } else if (final == 'Z') {
    vk = VK_TAB;
    character = 9;
    modifiers = 2;
  } else {
    vk = letter_key(final);
    if (count >= 1 && params[1]) modifiers = params[1];
    else if (bytes[1] == 'O' && any_digit && params[0] > 1) modifiers = params[0];  // ESC O 5 P
  }
  (void)complete;
  *out = key(vk, character);
  int bits = modifiers - 1;
  out->shift = bits & 1;
  out->alt = (bits & 2) || (bits & 8);
  out->ctrl = bits & 4;
  return i + 1;
}

}  // namespace

size_t os_decode_key(const unsigned char* bytes, size_t length, bool complete, OsKeyEvent* out) {
  if (length == 0) return 0;
  if (bytes[0] != 27) {
    *out = byte_key(bytes[0]);
    return 1;
  }
  if (length == 1) {
    if (!complete) return 0;
    *out = byte_key(27);
    return 1;
  }
  if (bytes[1] == '[' || bytes[1] == 'O') {
    if (length == 2 && !complete) return 0;
    if (length > 2) {
      size_t n = decode_sequence(bytes, length, complete, out);
      if (n) return n;
      if (!complete) return 0;
    }
    // A lone ESC [ or ESC O: the Alt form of the second byte.
    *out = byte_key(bytes[1]);
    out->alt = true;
    return 2;
  }
  // ESC before another key: that key with Alt.
  size_t n = os_decode_key(bytes + 1, length - 1, complete, out);
  if (n == 0) return 0;
  out->alt = true;
  return n + 1;
}
