// A plain listing of every function of an image (vexc -S), read from the
// image bytes with the instruction table of the image format.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vexc {

// One line per instruction: offset from the first instruction, the
// operation name and its operands.  names maps function ids to names.
std::string list_image(const std::vector<uint8_t>& image, const std::map<int, std::string>& names = {});

// The instructions of one function's code (without its header).  strings,
// when given, renders the image address operand of PUSH_STRING and the
// pattern instructions (e.g. as the quoted text of the string object).
std::string list_code(const uint8_t* code, size_t size,
                      const std::function<std::string(uint32_t)>& strings = nullptr);

}  // namespace vexc
