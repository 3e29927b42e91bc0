// The compiler's front door: AWK sources to a program image, and the
// user-facing form of compile errors ("file:line:column: message", the
// source line and a caret).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ast.h"
#include "image_writer.h"

namespace vexc {

struct CompileOutput {
  std::vector<uint8_t> image;          // empty when errors is not
  std::vector<Diagnostic> errors;
  std::vector<Diagnostic> warnings;    // given even when the image is made
};

// Compiles the sources (in order) into an image.  arguments, when not empty,
// become the embedded argument list (the first entry is skipped by the
// runtime); flags and stamp go into the header.
// assigned names the names that command-line assignments will set: those
// the program does not use become globals too, so that the runtime accepts
// the assignment quietly, as awk does.
CompileOutput compile(const std::vector<Source>& sources,
                      const std::vector<std::string>& arguments = {}, uint16_t flags = 0,
                      uint32_t stamp = 0, const std::vector<std::string>& assigned = {});

// The message block for one error.
std::string format_diagnostic(const Diagnostic& d, const std::vector<Source>& sources);

}  // namespace vexc
