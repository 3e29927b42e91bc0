// The disassembler: function code of a program image as text, one
// instruction a line, with the operation names of the instruction table,
// their operands, absolute jump targets and the string constants they name.
//
// Used by the tests and by vexc; it reads image bytes only and needs nothing
// of the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace imgfmt {

// The bytes of the string object at an image address, when it resolves.
using StringLookup = std::function<std::optional<std::string>(uint32_t address)>;

// One function: code points at its 10-byte header, available is the number
// of bytes from there to the end of its segment.  The instructions reachable
// from the first one are listed in address order as
//   "  001a  JUMP_IF_FALSE 0026"
// with offsets from the start of the function (header included).  A jump
// target gets a label line "L0026:" before it.  Problems (an instruction
// past the segment end, a jump outside the function) are shown as lines
// starting with "  ; ".
std::string disassemble_function(const uint8_t* code, size_t available, const StringLookup& strings);

// A whole image (header + segments, no trailer): the phase table and every
// function of the function table.  Returns the text; a malformed header gives
// a line saying so.
std::string disassemble_image(const uint8_t* image, size_t size);

// The header's flags word as one line: "; flags: 0x0010 posix (POSIX AWK
// semantics)", naming every known bit.
std::string disassemble_flags(const uint8_t* image, size_t size);

// A string constant as the disassembler shows it: in double quotes, with
// \" \\ \n \t \r and \xNN for other control and non-ASCII bytes, cut after
// 60 characters with "...".
std::string quote_string(const std::string& bytes);

}  // namespace imgfmt
