// The listing of vexc -S: walks the function table of a finished image and
// decodes instructions with the shared operation table.
#include "listing.h"

#include <cstdio>
#include <cstring>

#include "image/image_format.h"
#include "image_writer.h"

namespace vexc {

using namespace imgfmt;

// Decodes instructions from offset 0 and stops at the first of four things: size is used up, an
// operation byte is unknown, an instruction would run past size, or a zero byte follows a RETURN.
// Each line holds the offset, the operation name and its operands separated by commas.
std::string list_code(const uint8_t* code, size_t size,
                      const std::function<std::string(uint32_t)>& strings) {
  std::string out;
  char buf[160];
  size_t pc = 0;
  while (pc < size) {
    // The operation number is the byte's upper seven bits and the lowest bit is not part of it, so
    // bytes 0x0A and 0x0B both select operation 5.
    int operation = code[pc] >> 1;
    // An unknown operation is shown once as its raw byte in hex and ends the listing, because its
    // length, and so the next instruction's offset, cannot be known.
    if (operation >= kOperationCount) {
      std::snprintf(buf, sizeof buf, "%6zu  ?? %02X\n", pc, code[pc]);
      out += buf;
      break;
    }
    const OperationInfo& info = operations[operation];
    // A truncated last instruction is left out without a message instead of reading operand bytes
    // beyond size.
    if (pc + info.length > size) break;
    std::snprintf(buf, sizeof buf, "%6zu  %s", pc, info.name);
    out += buf;
    // p walks the operands, which start right after the operation byte and follow each other at
    // the sizes operand_size gives.
    const uint8_t* p = code + pc + 1;
    for (int k = 0; k < info.operand_count; ++k) {
      OperandKind kind = info.operand_kinds[k];
      out += k ? ", " : " ";
      switch (kind) {
        case kU8: std::snprintf(buf, sizeof buf, "%u", p[0]); break;
        case kI8: std::snprintf(buf, sizeof buf, "%d", int8_t(p[0])); break;
        case kU16: std::snprintf(buf, sizeof buf, "%u", get_u16(p)); break;
        case kI16: {
          int v = int16_t(get_u16(p));
          // Only branch operands get a target, counted from the operand's own offset: a JUMP at
          // offset 10 with 5 stored prints "5 (to 16)". Only the first operand of FOR_IN_NEXT is a
          // branch.
          bool jump = operation == OP_JUMP || operation == OP_JUMP_IF_TRUE || operation == OP_JUMP_IF_FALSE ||
                      operation == OP_AND_JUMP || operation == OP_OR_JUMP || (operation == OP_FOR_IN_NEXT && k == 0);
          if (jump) std::snprintf(buf, sizeof buf, "%d (to %ld)", v, long(p - code) + v);
          else std::snprintf(buf, sizeof buf, "%d", v);
          break;
        }
        case kI32: std::snprintf(buf, sizeof buf, "%d", int32_t(get_u32(p))); break;
        case kU32:
          // With a renderer, the operand is replaced by its text and buf is emptied so the shared
          // append below adds nothing. Without one, the operand is split into its high and low 16
          // bits, so 0x00020010 prints as "2:16".
          if (strings) {
            out += strings(get_u32(p));
            buf[0] = 0;
          } else {
            std::snprintf(buf, sizeof buf, "%u:%u", get_u32(p) >> 16, get_u32(p) & 0xFFFF);
          }
          break;
        // Ten bytes: an 8-byte double copied out with memcpy because p need not be aligned, then a
        // signed 16-bit value printed after a slash.
        case kF10: {
          double d;
          std::memcpy(&d, p, 8);
          std::snprintf(buf, sizeof buf, "%.17g/%d", d, int16_t(get_u16(p + 8)));
          break;
        }
      }
      out += buf;
      p += operand_size(kind);
    }
    out += "\n";
    pc += info.length;
    // A zero byte right after a RETURN ends the listing even when size goes further.
    if (operation == OP_RETURN && pc < size && code[pc] == 0) break;
  }
  return out;
}

// Locates the segments from the header and maps each phase entry to a function id. It then lists
// every function in the function table as a title line followed by its code. An image shorter than
// the header gives an empty listing.
std::string list_image(const std::vector<uint8_t>& image, const std::map<int, std::string>& names) {
  if (image.size() < kHeaderSize) return "";
  std::vector<size_t> start;
  std::vector<size_t> length;
  size_t at = kHeaderSize;
  // Segments lie back to back after the header, in the order of their 16-bit sizes: sizes 100 and
  // 40 put segment 0 at kHeaderSize and segment 1 at kHeaderSize + 100. At most kMaxSegments are
  // taken, whatever count the header states.
  int segments = int(get_u32(&image[kOffSegmentCount]));
  for (int k = 0; k < segments && k < kMaxSegments; ++k) {
    size_t n = get_u16(&image[kOffSegmentSizes + 2 * size_t(k)]);
    start.push_back(at);
    length.push_back(n);
    at += n;
  }
  // Returns a pointer only when need bytes from the address's offset lie inside both its segment
  // and the image. Otherwise it returns nullptr, which callers show as "?" or skip.
  auto resolve = [&](uint32_t a, size_t need) -> const uint8_t* {
    size_t seg = size_t(address_segment(a)), off = size_t(address_offset(a));
    if (seg >= start.size() || off + need > length[seg] || start[seg] + off + need > image.size()) return nullptr;
    return &image[start[seg] + off];
  };
  const char* phase_names[] = {"initialisation", "main rule", "END", "final", "exit",
                               "BEGIN", "pre-BEGIN", "BEGINFILE", "ENDFILE"};
  std::map<int, std::string> phase_of;
  // Nine 16-bit function ids follow kOffInitFunction in the order of phase_names; an id of zero
  // means that phase has no function.
  for (int i = 0; i < 9; ++i) {
    int id = get_u16(&image[kOffInitFunction + 2 * size_t(i)]);
    if (id) phase_of[id] = phase_names[i];
  }
  // Renders a string object: a 32-bit length at its start, then the bytes after kStringHeaderSize.
  // Quote and backslash get a backslash, newline and tab get their escapes, and other bytes
  // outside 32..126 get a three-digit octal escape, so byte 7 becomes \007.
  auto quoted = [&](uint32_t a) -> std::string {
    const uint8_t* s = resolve(a, kStringHeaderSize);
    if (!s) return "?";
    uint32_t n = get_u32(s);
    // Checked again with the length added, so a string running past its segment prints as "?".
    const uint8_t* text = resolve(a, kStringHeaderSize + n);
    if (!text) return "?";
    std::string q = "\"";
    for (uint32_t i = 0; i < n; ++i) {
      unsigned char c = text[kStringHeaderSize + i];
      if (c == '"' || c == '\\') q += '\\', q += char(c);
      else if (c == '\n') q += "\\n";
      else if (c == '\t') q += "\\t";
      else if (c < 32 || c >= 127) {
        char b[8];
        std::snprintf(b, sizeof b, "\\%03o", c);
        q += b;
      } else q += char(c);
    }
    return q + "\"";
  };
  std::string out;
  int count = get_u16(&image[kOffFunctionCount]);
  // The table holds count 4-byte addresses and is resolved as a whole, so each entry can be read
  // without further checks.
  const uint8_t* table = resolve(get_u32(&image[kOffFunctionTable]), size_t(count) * 4);
  if (!table) return out;
  for (int k = 0; k < count; ++k) {
    int id = kFunctionFirst + k;
    uint32_t address = get_u32(table + 4 * k);
    // A zero entry, or one whose header falls outside its segment, is skipped. Ids still follow
    // table position from kFunctionFirst, so the numbering does not shift.
    const uint8_t* fn = address ? resolve(address, kFunctionHeaderSize) : nullptr;
    if (!fn) continue;
    size_t seg = size_t(address_segment(address));
    // avail is the room from the function's start to the end of its segment, which resolve has
    // already shown to be at least the header size.
    size_t avail = length[seg] - size_t(address_offset(address));
    size_t names_at = get_u16(fn + kFnOffNameList);
    // The code ends where the name list starts if that offset lies after the header and inside the
    // segment. Otherwise it runs to the segment's end, and list_code may still stop earlier at a
    // zero byte after RETURN.
    size_t end = names_at > kFunctionHeaderSize && names_at <= avail ? names_at : avail;
    std::string title = "function " + std::to_string(id);
    if (auto n = names.find(id); n != names.end()) title += " " + n->second;
    if (auto p = phase_of.find(id); p != phase_of.end()) title += " (" + p->second + ")";
    char buf[96];
    std::snprintf(buf, sizeof buf, ": %u parameters", get_u16(fn + kFnOffParamCount));
    title += buf;
    if (names_at < avail) title += std::string(", names \"") + reinterpret_cast<const char*>(fn + names_at) + "\"";
    out += title + "\n";
    out += list_code(fn + kFunctionHeaderSize, end - kFunctionHeaderSize, quoted);
  }
  return out;
}

}  // namespace vexc
