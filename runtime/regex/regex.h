// Regular expressions: the compiled pattern, the compiler, the matcher and
// the dynamic-pattern cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cell.h"

// Pattern flag bits (shared by compiled patterns and search flags).
enum PatternFlag : int {
  PAT_IGNORE_CASE = 0x0001,
  PAT_NO_EMPTY = 0x0010,
  PAT_TRACK_GROUPS = 0x0020,
  PAT_SHORTEST = 0x0040,
};

struct Pattern;  // reference counted; keeps its source text

// Compiles source; errors are reported under the context word (e.g. "pattern",
// "FS pattern").  Returns a pattern with one reference, or null on error.
Pattern* pattern_compile(String* source, int flags, const char* context);
void pattern_retain(Pattern* p);
void pattern_release(Pattern* p);
String* pattern_source(const Pattern* p);  // no new reference; may be null
int pattern_flags(const Pattern* p);

// A pattern from a cell: a regular_expression cell gives its pattern, any
// other value is converted to text and compiled through the dynamic-pattern
// cache.  Returns a new reference, or null after "regular expression
// required for %s".
Pattern* pattern_from_cell(const Cell* c, const char* context);

struct MatchSpan {
  size_t start;  // byte offsets into the text
  size_t end;
};

// Leftmost-longest search (or shortest with PAT_SHORTEST) from start.
bool pattern_search(Pattern* p, const char* text, size_t length, size_t start, int flags,
                    MatchSpan* match);
