// The compiled pattern record shared by the compiler, the matcher and the
// lazily built yes/no automaton.  Internal to runtime/regex/.
//
// Node layout in `words` (indices are word indices; 0 means "accept"):
//   scratch word (always 0 here: the matcher keeps its marks elsewhere),
//   kind word, then by kind:
//     n >= 1  character set: n range words (low << 8) | high, then next
//     -1 empty: next            -2 start anchor: next   -3 end anchor: next
//     -4 fork: first, second    -5 group open: next, group number (1-based)
//     -6 group close: next, group number (1-based)
//     -7 back reference: next, group index (0-based)
// The first kPatternHeaderWords words are the header's room and hold no node.
#pragma once

#include <cstddef>
#include <cstdint>

#include "regex/regex.h"

constexpr int kPatternHeaderWords = 28;

enum NodeKind : int {
  NODE_EMPTY = -1,
  NODE_START_ANCHOR = -2,
  NODE_END_ANCHOR = -3,
  NODE_FORK = -4,
  NODE_GROUP_OPEN = -5,
  NODE_GROUP_CLOSE = -6,
  NODE_BACK_REFERENCE = -7,
};

struct Dfa;
struct SpanDfa;

struct Pattern {
  int32_t refs;
  String* source;       // one reference, or null when compiled without source
  int state_count;      // set nodes + 1
  int group_count;
  int back_references;  // back-reference nodes (listed while they wait)
  int flags;
  int start;
  int length;           // words in use, header included
  uint64_t first_bytes[4];
  uint8_t first_table[256];  // the same set, one byte per value, for scanning
  uint8_t first_count;    // bytes in the first-byte set when 2 or 3 (listed in first_list), else 0
  uint8_t first_list[3];
  bool can_match_empty;
  bool anchored;
  bool single_literal;
  uint8_t literal;
  uint8_t other_case;
  uint8_t prefix_length;  // bytes every match begins with (case-sensitive patterns)
  uint8_t rare_index;     // the prefix byte searched for first: the one likely rarest in text
  bool pure_literal;      // the prefix is the whole pattern
  bool literal_at_end;    // the prefix then $ is the whole pattern
  int16_t end_window;     // every match ends at $ and is at most this long; -1: not so
  uint8_t quick;          // QuickKind: how a yes/no search can be answered without the automata
  bool end_table_ready;   // end_table holds the answers (built on first use)
  // With an end window: the yes/no answer by the subject's last byte alone,
  // 0 no match, 1 a match, 2 the window decides.
  uint8_t end_table[256];
  char prefix[31];
  int16_t* words;
  Dfa* dfa;             // yes/no automaton, built on first use
  bool dfa_refused;     // the automaton grew too large once: use the threads
  SpanDfa* span_dfa;    // span automata, one per search mode, built on first use
  int span_refused;     // bit (1 << mode): that automaton grew too large
};

// Yes/no searches answered without the automata (Pattern::quick).
enum QuickKind : uint8_t {
  QUICK_NONE,
  QUICK_LITERAL,         // the prefix is the whole pattern
  QUICK_LITERAL_AT_END,  // the prefix, then $
  QUICK_SET,             // one byte of the first-byte set
  QUICK_SET_AT_START,    // ^, then one byte of it
  QUICK_SET_AT_END,      // one byte of it, then $
  QUICK_END_TABLE,       // the last byte decides, through end_table, where it can
};

inline bool first_byte_has(const Pattern* p, unsigned c) {
  return (p->first_bytes[c >> 6] >> (c & 63)) & 1;
}

// The first offset at or after `from` (< length) where a match can begin, by
// the literal prefix, the single literal byte or the first-byte set; length
// when there is none.  Not for patterns that can match empty.
size_t find_candidate(const Pattern* p, const unsigned char* text, size_t from, size_t length);

// Byte searches for up to three bytes (list has three entries; with two
// bytes the second is repeated): skip_absent passes over bytes that are
// none of them, at least over whole blocks of sixteen that hold none (the
// caller scans on from where it stops); find_any gives the first offset
// holding one of the first `count` bytes (count 0: none), or n.  find_byte
// is memchr for short texts (and is given the bytes before s it may read).
size_t skip_absent(const uint8_t* list, const unsigned char* s, size_t n);
// As skip_absent, also stopping at blocks that hold a byte from 128 up.
size_t skip_absent_or_high(const uint8_t* list, const unsigned char* s, size_t n);
size_t find_any(const uint8_t* list, int count, const unsigned char* s, size_t n);
// `before`: bytes before s that may be read too.
const unsigned char* find_byte(unsigned char c, const unsigned char* s, size_t n, size_t before);
// The offsets of the bytes c among the n bytes at s, in order, at most
// `room` of them; returns how many were stored.
size_t find_bytes(unsigned char c, const unsigned char* s, size_t n, size_t* offsets, size_t room);

inline unsigned range_low(int16_t w) { return (uint16_t(w) >> 8) & 0xFF; }
inline unsigned range_high(int16_t w) { return uint16_t(w) & 0xFF; }

inline bool ascii_letter(unsigned c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline unsigned other_case_of(unsigned c) { return ascii_letter(c) ? c ^ 0x20 : c; }

// Whether the set node at index `node` accepts byte c (with case folding of
// letters below 128 when ignore_case).
inline bool set_accepts(const int16_t* words, int node, unsigned c, bool ignore_case) {
  int n = words[node];
  const int16_t* r = words + node + 1;
  for (int i = 0; i < n; ++i)
    if (c >= range_low(r[i]) && c <= range_high(r[i])) return true;
  if (ignore_case && ascii_letter(c)) {
    unsigned o = c ^ 0x20;
    for (int i = 0; i < n; ++i)
      if (o >= range_low(r[i]) && o <= range_high(r[i])) return true;
  }
  return false;
}

inline int set_next(const int16_t* words, int node) { return words[node + 1 + words[node]]; }

// The yes/no automaton (dfa.cpp): whether p matches anywhere in the text at
// or after `start`, with ^ succeeding only at `anchor`.  Returns -1 when the
// automaton cannot serve this pattern (back references, or it grew too
// large); the caller then runs the thread simulation.
int dfa_matches(Pattern* p, const unsigned char* text, size_t length, size_t start, size_t anchor);
void dfa_free(Dfa* d);

// The span automaton (span_dfa.cpp): the leftmost-longest (or shortest)
// whole match at or after `start` without group spans.  mode is the search
// flags PAT_SHORTEST | PAT_NO_EMPTY.  Returns 1 with *match set, 0 for no
// match, -1 when the automaton cannot serve (back references, too large).
int span_dfa_search(Pattern* p, const unsigned char* text, size_t length, size_t start, size_t anchor,
                    int mode, MatchSpan* match);
void span_dfa_free(SpanDfa* d);

// The stream entry on a span automaton of its own (mode as above).  Begin
// is false when the automaton cannot serve the pattern.  A run takes
// bytes[0..n), the record's bytes from `offset` on (those before were taken
// by earlier runs); *taken is how many it took: all, or up to the byte that
// settles the separator.  Returns 1 when settled, 0 when not yet, -1 when the
// automaton grew too large (the bytes not taken are then for the threads).
bool span_stream_begin(Pattern* p, int mode);
int span_stream_run(const unsigned char* bytes, size_t n, size_t offset, size_t* taken);
// The separator once settled; at the end of input, the best match so far.
bool span_stream_span(MatchSpan* span);

// Tests set this to run every search on the thread simulation alone.
extern bool regex_threads_only;
