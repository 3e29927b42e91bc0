// Compile-time regex check: runs the runtime's pattern compiler (which
// reports nothing itself in this form) and keeps only its error messages;
// warnings are left for the runtime to give.
#include "regex_check.h"

#include "regex/regex.h"

namespace vexc {

std::string check_regex(const std::string& text, bool posix) {
  const char* message = nullptr;
  Pattern* p = pattern_compile_text(text.data(), text.size(), PAT_NO_SOURCE | (posix ? PAT_POSIX : 0),
                                    &message);
  std::string result;
  if (message && message[0] == 'e' && message[1] == ':') result = message + 2;
  else if (!p) result = message && message[1] == ':' ? message + 2 : "not accepted";
  if (p) pattern_release(p);
  return result;
}

}  // namespace vexc
