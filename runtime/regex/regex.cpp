// Regular expressions: placeholder entries until the compiler and matcher
// land.  Each reports an internal error when reached.
#include "regex/regex.h"

#include "core/report.h"

// Gives the regex interface bodies in which every entry except pattern_cache_clear calls
// internal_error. Related entries share one code: compilation, the reference and accessor calls,
// conversion from cells, searching with its span results, and the stream entry.
Pattern* pattern_compile(String*, int, const char*) { internal_error(0x2320); }
Pattern* pattern_compile_quiet(String*, int) { internal_error(0x2320); }
Pattern* pattern_compile_text(const char*, size_t, int, const char**) { internal_error(0x2320); }
void pattern_retain(Pattern*) { internal_error(0x2321); }
void pattern_release(Pattern*) { internal_error(0x2321); }
String* pattern_source(const Pattern*) { internal_error(0x2321); }
int pattern_flags(const Pattern*) { internal_error(0x2321); }
int pattern_group_count(const Pattern*) { internal_error(0x2321); }
Pattern* pattern_from_cell(const Cell*, const char*) { internal_error(0x2322); }
Pattern* pattern_from_cell_flags(const Cell*, const char*, int) { internal_error(0x2322); }
// The only entry that raises no error: clearing the cache does nothing, so end-of-run and test
// callers return normally.
void pattern_cache_clear() {}
// The searches, pattern_match_span and pattern_group_span all report under the same code.
bool pattern_search(Pattern*, const char*, size_t, size_t, int, MatchSpan*) { internal_error(0x2323); }
bool pattern_search_anchored(Pattern*, const char*, size_t, size_t, size_t, int, MatchSpan*) {
  internal_error(0x2323);
}
bool pattern_matches(Pattern*, const char*, size_t) { internal_error(0x2323); }
bool pattern_match_span(MatchSpan*) { internal_error(0x2323); }
bool pattern_group_span(int, MatchSpan*) { internal_error(0x2323); }
void pattern_stream_begin(Pattern*, int) { internal_error(0x2324); }
bool pattern_stream_feed(unsigned char, size_t) { internal_error(0x2324); }
bool pattern_stream_span(MatchSpan*) { internal_error(0x2324); }
