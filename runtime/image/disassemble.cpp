// The disassembler (see disassemble.h).  It follows the control flow from a
// function's first instruction, as the engine's decoder does, because the
// image records no function length.
//
// Owns: nothing.
#include "image/disassemble.h"

#include <cstdio>
#include <set>
#include <vector>

#include "image/image_format.h"

namespace imgfmt {

namespace {

// Reads two bytes with the low byte first, so the bytes 0x34, 0x12 give 0x1234.
uint16_t u16_at(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Reads the same bits as signed, so the bytes 0xFE, 0xFF give -2; jump displacements and local
// offsets depend on this.
int16_t i16_at(const uint8_t* p) { return int16_t(u16_at(p)); }
// Reads four bytes with the low byte first, the same layout as u16_at.
uint32_t u32_at(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Output longer than 159 characters is cut off by snprintf, which still ends the buffer with a
// NUL, so one line of operands can never overrun.
std::string format(const char* f, auto... args) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, f, args...);
  return buffer;
}

// Each of these operations has a signed 16-bit displacement as its first operand, counted from the
// byte after the opcode.
bool is_jump(int op) {
  return op == OP_AND_JUMP || op == OP_OR_JUMP || op == OP_JUMP || op == OP_JUMP_IF_TRUE ||
         op == OP_JUMP_IF_FALSE || op == OP_FOR_IN_NEXT;
}

// Control never falls through to the next instruction after these, so the walk does not queue it;
// the conditional jumps are absent because both of their paths continue.
bool ends_path(int op) {
  return op == OP_RETURN || op == OP_RETURN_VALUE || op == OP_EXIT || op == OP_NEXT || op == OP_NEXTFILE ||
         op == OP_JUMP;
}

// The parameter is the operand byte, not an opcode: only even values up to 10 map, by halving (4
// gives names[2], ">"), and odd or larger values give "?".
const char* compare_name(int op) {
  static const char* const names[] = {"<", "<=", ">", ">=", "==", "!="};
  return op % 2 == 0 && op <= 10 ? names[op / 2] : "?";
}

// p skips the opcode byte; the shapes below are decoded by hand, and every other operation falls
// through to the generic walk over the operation table.
std::string operands_text(const uint8_t* at, int op, const StringLookup& strings) {
  const uint8_t* p = at + 1;
  switch (op) {
    case OP_COMPARE: case OP_COMPARE_INT:
      return format("%s", compare_name(p[0]));
    case OP_PUSH_STRING: case OP_PUSH_REGEX_SOURCE: case OP_MATCH_RECORD_SOURCE: {
      // The high 16 bits of the address select the segment and the low 16 bits give the offset;
      // without a lookup, or when it fails, the address is shown as segment:offset.
      uint32_t address = u32_at(p);
      std::optional<std::string> text = strings ? strings(address) : std::nullopt;
      std::string shown = text ? quote_string(*text) : format("%04x:%04x", address >> 16, address & 0xFFFF);
      if (op == OP_PUSH_STRING) return shown;
      // The regex-source and record-match forms have a flags byte after the 4-byte address.
      return shown + format(", flags %u", p[4]);
    }
    case OP_PUSH_REGEX: case OP_MATCH_RECORD:
      return format("pattern %08x, flags %u", u32_at(p), p[4]);
    case OP_CALL_BUILTIN: {
      int number = i16_at(p + 2);
      // A builtin number outside the table shows "?" and the table is not indexed.
      const char* name = number >= kBuiltinFirst && number <= kBuiltinLast ? builtins[number].name : "?";
      return format("%u, %u, %d (%s)", p[0], p[1], number, name);
    }
    case OP_CALL_FOREIGN:
      return format("%u, %u, %d", p[0], p[1], i16_at(p + 2));
    case OP_CALL_FUNCTION:
      return format("%u, %u, %u", p[0], p[1], u16_at(p + 2));
    case OP_STORE_SPECIAL: case OP_PUSH_SPECIAL: case OP_PUSH_REF_SPECIAL: {
      // The reference form reads its index as unsigned and the others read it as signed; a
      // negative or too-large index shows "?".
      int k = op == OP_PUSH_REF_SPECIAL ? u16_at(p) : i16_at(p);
      const char* name = k >= 0 && k < kSpecialCount ? special_names[k] : "?";
      return format("%d (%s)", k, name);
    }
    case OP_PUSH_GLOBAL_ARRAY: case OP_STORE_GLOBAL: case OP_PUSH_GLOBAL: case OP_PUSH_REF_GLOBAL: {
      int id = u16_at(p);
      // Only ids below kFirstUserGlobal have predefined names; user globals show as plain numbers.
      if (id >= kGlobalFirst && id < kFirstUserGlobal)
        return format("%d (%s)", id, predefined_global_names[id - kGlobalFirst]);
      return format("%d", id);
    }
    case OP_PUSH_LOCAL_ARRAY: case OP_STORE_LOCAL: case OP_PUSH_LOCAL: case OP_FOR_IN_START:
    case OP_PUSH_REF_LOCAL: {
      // An offset of 2*kStoredCellSize shows as "param 2" and -3*kStoredCellSize as "local 3";
      // offsets that are zero or not whole cells are shown raw.
      int offset = i16_at(p);
      if (offset > 0 && offset % kStoredCellSize == 0) return format("param %d", offset / kStoredCellSize);
      if (offset < 0 && offset % kStoredCellSize == 0) return format("local %d", -offset / kStoredCellSize);
      return format("offset %d", offset);
    }
    case OP_PUSH_FLOAT: {
      // The eight bytes are little-endian, so the loop starts at p[7] and p[0] ends up in the
      // lowest byte; the 16-bit places count follows them.
      uint64_t bits = 0;
      for (int k = 7; k >= 0; --k) bits = bits << 8 | p[k];
      double d;
      static_assert(sizeof d == sizeof bits);
      __builtin_memcpy(&d, &bits, sizeof d);
      return format("%.17g places %u", d, u16_at(p + 8));
    }
    default:
      break;
  }
  // Remaining shapes straight from the table.
  const OperationInfo& info = operations[op];
  // Each operand advances by operand_size of its kind, so a kF10 operand, shown only as "?", still
  // moves the position past its bytes.
  std::string text;
  size_t at_byte = 0;
  for (int k = 0; k < info.operand_count; ++k) {
    if (k) text += ", ";
    const uint8_t* q = p + at_byte;
    switch (info.operand_kinds[k]) {
      case kU8: text += format("%u", q[0]); break;
      case kI8: text += format("%d", int8_t(q[0])); break;
      case kU16: text += format("%u", u16_at(q)); break;
      case kI16: text += format("%d", i16_at(q)); break;
      case kI32: text += format("%d", int32_t(u32_at(q))); break;
      case kU32: text += format("%08x", u32_at(q)); break;
      case kF10: text += "?"; break;
    }
    at_byte += size_t(operand_size(info.operand_kinds[k]));
  }
  return text;
}

}  // namespace

// After 60 bytes have been shown, "..." replaces the rest, so a 61-byte text shows 60 bytes
// followed by "..."; bytes below 0x20 or from 0x7F up become \xNN escapes.
std::string quote_string(const std::string& bytes) {
  std::string out = "\"";
  size_t shown = 0;
  for (unsigned char c : bytes) {
    if (shown++ == 60) {
      out += "...";
      break;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7F) out += format("\\x%02x", c);
        else out += char(c);
    }
  }
  return out + "\"";
}

// Offsets inside a function are 16-bit, so available is capped at 0xFFFF; a name-list offset that
// lies past the header and inside that range marks the end of the code.
std::string disassemble_function(const uint8_t* code, size_t available, const StringLookup& strings) {
  std::string out;
  // The header and at least one opcode byte must fit.
  if (available < kFunctionHeaderSize + 1) return "  ; function header runs past the end of its segment\n";
  if (available > 0xFFFF) available = 0xFFFF;
  size_t names = u16_at(code + kFnOffNameList);  // the name list follows the code
  if (names > kFunctionHeaderSize && names < available) available = names;
  out += format("  ; %u parameters\n", u16_at(code + kFnOffParamCount));

  // The walk is a stack of offsets: starts records every offset that is reached, and targets
  // records jump destinations for labels. An offset is inserted before it is checked, so an
  // unrecognized or overlong instruction is still listed below with its own message.
  std::set<uint32_t> starts, targets;
  std::vector<uint32_t> work{uint32_t(kFunctionHeaderSize)};
  std::vector<std::string> problems;
  while (!work.empty()) {
    uint32_t at = work.back();
    work.pop_back();
    if (!starts.insert(at).second) continue;
    // The operation number is the byte shifted right by one, so the low bit is not part of it.
    int op = code[at] >> 1;
    if (op >= kOperationCount || !operations[op].assigned) continue;
    uint32_t next = at + operations[op].length;
    if (next > available) continue;
    if (!ends_path(op)) work.push_back(next);
    if (is_jump(op)) {
      // A target outside the code is not followed; the listing below marks it as a jump outside
      // the function.
      int32_t t = int32_t(at + 1) + i16_at(code + at + 1);
      if (t >= int32_t(kFunctionHeaderSize) && t < int32_t(available)) {
        targets.insert(uint32_t(t));
        work.push_back(uint32_t(t));
      }
    }
  }

  // A std::set iterates in ascending order, so the listing is in address order even though the
  // walk is depth-first; bytes that no path reaches are never listed.
  for (uint32_t at : starts) {
    if (targets.count(at)) out += format("L%04x:\n", at);
    int op = code[at] >> 1;
    if (op >= kOperationCount || !operations[op].assigned) {
      out += format("  %04x  ; unrecognized opcode %02x\n", at, code[at]);
      continue;
    }
    const OperationInfo& info = operations[op];
    if (at + info.length > available) {
      out += format("  %04x  ; %s runs past the end of its segment\n", at, info.name);
      continue;
    }
    std::string operands;
    if (is_jump(op)) {
      int32_t t = int32_t(at + 1) + i16_at(code + at + 1);
      bool inside = t >= int32_t(kFunctionHeaderSize) && t < int32_t(available);
      operands = inside ? format("%04x", unsigned(t)) : format("%d ; jump outside the function", t);
      // The for-in step also carries a local offset after its displacement, at at+3.
      if (op == OP_FOR_IN_NEXT) {
        int offset = i16_at(code + at + 3);
        operands += offset < 0 && offset % kStoredCellSize == 0
                        ? format(", local %d", -offset / kStoredCellSize)
                        : format(", offset %d", offset);
      }
    } else {
      operands = operands_text(code + at, op, strings);
    }
    out += format("  %04x  %s", at, info.name);
    if (!operands.empty()) out += " " + operands;
    out += "\n";
  }
  return out;
}

// Bits from the table are named and any remaining bits are shown together as "other" in hex.
std::string disassemble_flags(const uint8_t* image, size_t size) {
  if (size < kHeaderSize || u32_at(image + kOffMagic) != kMagic) return "; not a program image\n";
  std::string out;
  uint16_t flags = uint16_t(i16_at(image + kOffFlags));
  static const struct {
    uint16_t bit;
    const char* name;
  } flag_names[] = {
      {kFlagErrorsContinue, "errors-continue"}, {kFlagReportTempFiles, "report-temp-files"},
      {kFlagNoWildcards, "no-wildcards"},       {kFlagNoOptions, "no-options"},
      {kFlagPosix, "posix"},                    {kFlagCsv, "csv"},
      {kFlagBytes, "bytes"},                    {kFlagLint, "lint"},
  };
  out += format("; flags: 0x%04x", flags);
  uint16_t named = 0;
  for (const auto& f : flag_names) {
    if (!(flags & f.bit)) continue;
    out += format(" %s", f.name);
    named |= f.bit;
  }
  if (flags & ~named) out += format(" other 0x%04x", flags & ~named);
  out += flags & kFlagPosix ? " (POSIX AWK semantics)\n" : " (classic semantics)\n";
  return out;
}

// The segment sizes are 16-bit entries, and the segments lie end to end from kHeaderSize. A
// negative size or one that runs past the image stops the loop, leaving the later segments null; a
// zero-size segment is also null.
std::string disassemble_image(const uint8_t* image, size_t size) {
  if (size < kHeaderSize || u32_at(image + kOffMagic) != kMagic) return "; not a program image\n";
  int count = int32_t(u32_at(image + kOffSegmentCount));
  if (count < 0 || count > kMaxSegments) return "; segment count outside 0-600\n";
  std::vector<const uint8_t*> segments(size_t(count), nullptr);
  std::vector<size_t> sizes(size_t(count), 0);
  size_t at = kHeaderSize;
  for (int k = 0; k < count; ++k) {
    size_t n = size_t(uint16_t(i16_at(image + kOffSegmentSizes + 2 * k)));
    if (i16_at(image + kOffSegmentSizes + 2 * k) < 0 || at + n > size) break;
    segments[size_t(k)] = n ? image + at : nullptr;
    sizes[size_t(k)] = n;
    at += n;
  }
  // The segment number is the signed high half of the address; the result is null unless need
  // bytes fit from the offset, and after receives the byte count from the offset to the end of the
  // segment.
  auto locate = [&](uint32_t address, size_t need, size_t* after) -> const uint8_t* {
    int segment = int16_t(address >> 16);
    size_t offset = address & 0xFFFF;
    if (segment < 0 || segment >= count || !segments[size_t(segment)]) return nullptr;
    if (offset + need > sizes[size_t(segment)]) return nullptr;
    if (after) *after = sizes[size_t(segment)] - offset;
    return segments[size_t(segment)] + offset;
  };
  // A stored string is a 32-bit length, then kStringHeaderSize-based bytes and one more byte; both
  // the header and the full text must fit in the segment, or the caller shows the raw address.
  StringLookup strings = [&](uint32_t address) -> std::optional<std::string> {
    size_t after = 0;
    const uint8_t* p = locate(address, kStringHeaderSize + 1, &after);
    if (!p) return std::nullopt;
    uint32_t length = u32_at(p);
    if (size_t(length) + kStringHeaderSize + 1 > after) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p + kStringHeaderSize), length);
  };

  std::string out;
  static const struct {
    HeaderOffset field;
    const char* name;
  } phases[] = {
      {kOffInitFunction, "initialisation"}, {kOffPreBeginFunction, "pre-BEGIN"}, {kOffBeginFunction, "BEGIN"},
      {kOffMainFunction, "main rule"},      {kOffFileStartFunction, "file start"}, {kOffFileEndFunction, "file end"},
      {kOffEndFunction, "END"},             {kOffFinalFunction, "final"},         {kOffExitFunction, "exit"},
  };
  // A phase whose function id is zero is not listed.
  for (const auto& phase : phases) {
    int id = i16_at(image + phase.field);
    if (id) out += format("; %s: function %d\n", phase.name, id);
  }
  int functions = i16_at(image + kOffFunctionCount);
  size_t table_after = 0;
  // The table has one 4-byte address per function, numbered from kFunctionFirst, and must fit
  // whole in one segment; zero entries are skipped below.
  const uint8_t* table = functions > 0 ? locate(u32_at(image + kOffFunctionTable), size_t(functions) * 4, &table_after)
                                       : nullptr;
  if (functions > 0 && !table) return out + "; function table outside every segment\n";
  for (int k = 0; k < functions; ++k) {
    uint32_t entry = u32_at(table + 4 * k);
    if (entry == 0) continue;
    size_t after = 0;
    const uint8_t* code = locate(entry, 1, &after);
    out += format("\nfunction %d:\n", kFunctionFirst + k);
    if (!code) {
      out += "  ; code outside every segment\n";
      continue;
    }
    // after, the bytes up to the end of the segment, becomes the function's available size.
    out += disassemble_function(code, after, strings);
  }
  return out;
}

}  // namespace imgfmt
