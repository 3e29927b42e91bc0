// Compile-time check of regex literals with the runtime's own regex
// compiler, so that a pattern the runtime would reject is a compile error.
#pragma once

#include <string>

namespace vexc {

// "" when the runtime accepts the pattern, else the runtime's message text.
// posix: the syntax of images with POSIX semantics (bracket classes, $ only
// an anchor).
std::string check_regex(const std::string& text, bool posix = false);

}  // namespace vexc
