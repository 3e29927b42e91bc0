// Wildcard matching of file names, one matcher for every platform: `*` any
// run, `?` any one byte; letters compare without case where the system's
// names ignore it (os_names_ignore_case).
//
// Owns no state.
#include <cctype>

#include "platform/platform.h"

namespace {

inline int fold(int c) {
  return os_names_ignore_case ? std::tolower(static_cast<unsigned char>(c)) : c;
}

}  // namespace

bool os_name_matches(const char* pattern, const char* name) {
  // Iterative matcher with one backtrack point: linear in practice and
  // never recursive, whatever the pattern.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || (*pattern && fold(*pattern) == fold(*name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}
