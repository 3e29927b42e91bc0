// Regular expressions: the compiled pattern, the compiler, the matcher and
// the dynamic-pattern cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cell.h"

// Pattern flag bits (shared by compiled patterns and search flags).
enum PatternFlag : int {
  PAT_IGNORE_CASE = 0x0001,
  PAT_NO_SOURCE = 0x0004,      // compile: do not keep the source text
  PAT_NO_EMPTY = 0x0010,       // search: an empty match is not accepted
  PAT_TRACK_GROUPS = 0x0020,
  PAT_SHORTEST = 0x0040,
  PAT_POSIX = 0x0100,          // compile: POSIX syntax (bracket classes, $ only an anchor)
  PAT_CHARACTERS = 0x0200,     // compile: . and bracket sets match UTF-8 characters
  PAT_START_ANCHOR = 0x1000,   // set by the compiler: the pattern contains ^
  PAT_END_ANCHOR = 0x2000,     // set by the compiler: the pattern contains $
};

// The compiled pattern may not grow beyond this many 16-bit words.
constexpr int kPatternWordLimit = 16350;

struct Pattern;  // reference counted; keeps its source text

// PAT_POSIX when the program follows POSIX rules (with PAT_CHARACTERS when
// it counts characters), else 0: pattern_compile,
// pattern_compile_quiet and the cache add it; the bare compiler takes the
// flags as given.
int pattern_mode_flags();
// Compiles source; errors are reported under the context word (e.g. "pattern",
// "FS pattern").  Returns a pattern with one reference, or null on error.
Pattern* pattern_compile(String* source, int flags, const char* context);
// As pattern_compile, but any message (even a warning) gives null and
// nothing is reported.
Pattern* pattern_compile_quiet(String* source, int flags);
// The bare compiler: nothing is reported.  *message receives the pending
// message ("e:..." or "w:...") or null.  The source text kept is a new
// string of the bytes unless flags has PAT_NO_SOURCE.
Pattern* pattern_compile_text(const char* text, size_t length, int flags, const char** message);

void pattern_retain(Pattern* p);
void pattern_release(Pattern* p);
String* pattern_source(const Pattern* p);  // no new reference; may be null
int pattern_flags(const Pattern* p);
int pattern_group_count(const Pattern* p);

// A pattern from a cell: a regular_expression cell gives its pattern, any
// other value is converted to text and compiled through the dynamic-pattern
// cache.  Returns a new reference, or null after "regular expression
// required for %s".
Pattern* pattern_from_cell(const Cell* c, const char* context);
// The same with compile flags for a pattern that the cache has to compile.
Pattern* pattern_from_cell_flags(const Cell* c, const char* context, int flags);
// Empties the dynamic-pattern cache (end of run, tests).
void pattern_cache_clear();

constexpr size_t kNoPosition = SIZE_MAX;

struct MatchSpan {
  size_t start;  // byte offsets into the text
  size_t end;
};

// Leftmost-longest search (or shortest with PAT_SHORTEST) from start; a
// start anchor succeeds only at offset 0.
bool pattern_search(Pattern* p, const char* text, size_t length, size_t start, int flags,
                    MatchSpan* match);
// The same with the offset at which a start anchor succeeds.
bool pattern_search_anchored(Pattern* p, const char* text, size_t length, size_t start,
                             size_t anchor, int flags, MatchSpan* match);
// Whether the pattern matches anywhere in the text (start and anchor 0).
// The fastest entry: the ~ operator and bare /re/ patterns use it.
bool pattern_matches(Pattern* p, const char* text, size_t length);

// Whether every match of p is exactly one text (a pattern of plain bytes
// searched with its own flags): *text and *length then give it, and the
// first occurrence of it from a start offset is the leftmost-longest match.
// The text belongs to the pattern.
bool pattern_literal_text(const Pattern* p, const char** text, size_t* length);

// The first byte c among the n bytes at s, or null: memchr, quicker on the
// short texts that records and fields usually are.  The `before` bytes
// before s may be read too.
const char* text_find_byte(const char* s, size_t n, unsigned char c, size_t before);
// The offsets (from s) of every byte c among the n bytes at s, in order, at
// most `room` of them; returns how many were stored.
size_t text_find_bytes(const char* s, size_t n, unsigned char c, size_t* offsets, size_t room);

// Results of the last pattern_search*: the whole match, and the span of
// group k (1-based).  pattern_group_span is false unless that search tracked
// groups, found a match with group spans, and 1 <= k <= group count; a group
// that took no part gives start = end = kNoPosition.
bool pattern_match_span(MatchSpan* span);
bool pattern_group_span(int k, MatchSpan* span);

// Stream entry for record separators: begin, then feed the bytes of the
// record as they arrive, by runs (pattern_stream_run, the record reader's
// entry) or one at a time (pattern_stream_feed); one record uses one of the
// two.  The entry settles a separator once no longer match can follow;
// pattern_stream_span then gives it.  At end of input, pattern_stream_span
// gives the best match so far, if any.  Begin reports the fatal error
// "RS contains ()" for a pattern that needs group tracking.  The stream
// entry has its own state: searches may run between feeds.
void pattern_stream_begin(Pattern* p, int extra_flags);
// Feeds bytes[0..n), the record's bytes from offset `from` on; `record`
// holds the bytes before them (0..from), all fed already.  Returns how many
// it took: all of them, or up to and including the byte on which the
// separator settled (*settled is then true).
size_t pattern_stream_run(const unsigned char* record, size_t from, const unsigned char* bytes, size_t n,
                          bool* settled);
// Feeds one byte at `offset` of the record; true once the separator is settled.
bool pattern_stream_feed(unsigned char byte, size_t offset);
bool pattern_stream_span(MatchSpan* span);
