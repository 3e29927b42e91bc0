// Tables of the program image format: operation descriptions, special and
// predefined variable names, and the built-in signatures images record.
#include "image_format.h"

#include <cstring>

namespace imgfmt {

const char* const special_names[kSpecialCount] = {
#define VEX_X(name) #name,
    VEX_SPECIAL_VARIABLES(VEX_X)
#undef VEX_X
};

const char* const predefined_global_names[kPredefinedGlobalCount] = {
#define VEX_X(name) #name,
    VEX_PREDEFINED_GLOBALS(VEX_X)
#undef VEX_X
};

namespace {

// Parses the shape text into operand kinds and the instruction length, which starts at 1 for the
// opcode byte. Tokens are split on spaces and told apart by their first two characters, so "u16"
// and "u32" differ by their second. For example, "u8 u8 i16" gives three operands and length
// 1+1+1+2 = 5.
constexpr OperationInfo describe(const char* name, const char* operands, const char* effect,
                                 bool assigned) {
  OperationInfo info{name, operands, effect, 0, {kU8, kU8, kU8}, 1, assigned};
  const char* p = operands;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    OperandKind k = kU8;
    if (p[0] == 'u' && p[1] == '8') k = kU8;
    else if (p[0] == 'i' && p[1] == '8') k = kI8;
    else if (p[0] == 'u' && p[1] == '1') k = kU16;
    else if (p[0] == 'i' && p[1] == '1') k = kI16;
    else if (p[0] == 'i' && p[1] == '3') k = kI32;
    else if (p[0] == 'u' && p[1] == '3') k = kU32;
    else if (p[0] == 'f') k = kF10;
    info.operand_kinds[info.operand_count++] = k;
    info.length = uint8_t(info.length + operand_size(k));
    while (*p && *p != ' ') ++p;
  }
  return info;
}

// A prefix test: a shorter name fails at its NUL, which differs from the next letter of
// "UNASSIGNED".
constexpr bool starts_with_unassigned(const char* name) {
  const char* u = "UNASSIGNED";
  for (int i = 0; u[i]; ++i)
    if (name[i] != u[i]) return false;
  return true;
}

// Both 0x34 and 0x4A push an uninitialized cell and print alike.
constexpr const char* display_name(const char* name) {
  const char* alt = "PUSH_UNINIT_ALT";
  // Only an exact match, with both strings reaching their NUL together, is renamed. "PUSH_UNINIT"
  // itself differs at its NUL and is returned unchanged.
  for (int i = 0;; ++i) {
    if (name[i] != alt[i]) return name;
    if (!name[i]) return "PUSH_UNINIT";
  }
}

}  // namespace

// The list is in opcode-byte order with bytes stepping by 2, so each position equals byte >> 1,
// the Op value.
const OperationInfo operations[kOperationCount] = {
#define VEX_X(name, byte, operands, effect) \
  describe(display_name(#name), operands, effect, !starts_with_unassigned(#name)),
    VEX_OPERATIONS(VEX_X)
#undef VEX_X
};

// The empty entry at index 0 makes each index equal its built-in number.
const BuiltinInfo builtins[kBuiltinCount + 1] = {
    {"", 0, 0, false, "", 0, false, false},
#define VEX_X(no, ident, name, mn, mx, open, kinds, result, varies, callable) \
  {name, mn, mx, open != 0, kinds, result, varies != 0, callable != 0},
    VEX_BUILTINS(VEX_X)
#undef VEX_X
};

uint16_t BuiltinInfo::entry_word() const {
  // For print, 14 | 0x10 | 0x80 gives 0x9E.
  return uint16_t(kSymBuiltin | (callable ? 0x10 : 0) | (open_ended ? 0x80 : 0));
}

uint16_t BuiltinInfo::count_word() const {
  // For sub, 2 | 4<<4 | 1<<8 gives 0x142.
  return uint16_t((min_args & 15) | ((max_args & 15) << 4) | ((result_tag & 15) << 8) |
                  (result_varies ? 0x2000 : 0));
}

uint16_t BuiltinInfo::kinds_word() const {
  uint16_t word = 0;
  // Stops at five positions or at the end of the kinds text. "...i" sets only position 3, giving 1
  // << 9 = 0x200.
  for (int i = 0; i < 5 && kinds[i]; ++i) {
    uint16_t k = 0;
    switch (kinds[i]) {
      case 'i': k = kArgInt; break;
      case 'f': k = kArgFloat; break;
      case 's': k = kArgString; break;
      case 'a': k = kArgArray; break;
      default: k = kArgAny; break;
    }
    word = uint16_t(word | (k << (3 * i)));
  }
  return word;
}

}  // namespace imgfmt
