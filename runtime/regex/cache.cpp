// Patterns from values: the four-entry dynamic-pattern cache that compiles a
// pattern text once and hands out the same pattern while the text recurs
// (round-robin replacement), and "pattern from a cell".
//
// Owns: the cache entries (a copy of each text and its pattern, one
// reference each) and the replacement index.
#include <cstring>

#include "core/report.h"
#include "image/loader.h"
#include "regex/pattern.h"

namespace {

constexpr int kCacheEntries = 4;

struct CacheEntry {
  String* text;
  Pattern* pattern;  // may be null: the text did not compile
  int mode;          // the mode flags it was compiled under
};

CacheEntry cache[kCacheEntries];
// Starts at the last entry so that the entries fill in order: a lookup may
// then stop at the first empty one.
int current_entry = kCacheEntries - 1;

bool same_text(const String* a, const String* b) {
  return a->length == b->length && memcmp(a->bytes, b->bytes, a->length) == 0;
}

// A new reference to the pattern of text, or null when it does not compile.
Pattern* cached_pattern(String* text, int flags) {
  for (int i = 0; i < kCacheEntries; ++i) {
    if (!cache[i].text) break;
    if (cache[i].mode == pattern_mode_flags() && same_text(cache[i].text, text)) {
      current_entry = i;
      if (cache[i].pattern) pattern_retain(cache[i].pattern);
      return cache[i].pattern;
    }
  }
  current_entry = (current_entry + 1) % kCacheEntries;
  CacheEntry& e = cache[current_entry];
  if (e.text) string_release(e.text);
  if (e.pattern) pattern_release(e.pattern);
  // A copy: the caller's string may be a field or a buffer that changes.
  e.text = string_copy(text);
  e.mode = pattern_mode_flags();
  e.pattern = pattern_compile(e.text, flags | PAT_NO_SOURCE, "pattern");
  if (e.pattern) pattern_retain(e.pattern);
  return e.pattern;
}

}  // namespace

Pattern* pattern_from_cell_flags(const Cell* c, const char* context, int flags) {
  switch (c->tag) {
    case TAG_REGEX:
      pattern_retain(c->v.re);
      return c->v.re;
    case TAG_STRING:
    case TAG_FIELD:
      return cached_pattern(c->v.s, flags);
    case TAG_INT:
    case TAG_FLOAT: {
      // A number stands for the regular expression of its text ("a5" ~ 5).
      String* text = to_string(c);
      Pattern* p = cached_pattern(text, flags);
      string_release(text);
      return p;
    }
    case TAG_UNINIT:
      // POSIX AWK: an unset variable is the empty regular expression.
      if (posix_semantics) return cached_pattern(empty_string, flags);
      report('e', "regular expression required for %s", context);
      return nullptr;
    default:
      report('e', "regular expression required for %s", context);
      return nullptr;
  }
}

Pattern* pattern_from_cell(const Cell* c, const char* context) {
  return pattern_from_cell_flags(c, context, 0);
}

void pattern_cache_clear() {
  for (auto& e : cache) {
    if (e.text) string_release(e.text);
    if (e.pattern) pattern_release(e.pattern);
    e = {};
  }
  current_entry = kCacheEntries - 1;
}
