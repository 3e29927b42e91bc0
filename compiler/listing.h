// A plain listing of every function of an image (vexc -S), read from the
// image bytes with the instruction table of the image format.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexc {

// One line per instruction: offset from the first instruction, the
// operation name and its operands.  names maps function ids to names.
std::string list_image(const std::vector<uint8_t>& image, const std::map<int, std::string>& names = {});

// The instructions of one function's code (without its header).
std::string list_code(const uint8_t* code, size_t size);

}  // namespace vexc
