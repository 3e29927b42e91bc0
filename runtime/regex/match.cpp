// The regular expression matcher: a breadth-first simulation of the compiled
// automaton, one thread per state per step, leftmost-longest (or shortest)
// with optional group spans and back references; the search entries, which
// hand what they can to the quick answers and the lazily built automata
// (dfa.cpp, span_dfa.cpp); and the stream entry the record reader uses for
// pattern separators (on its own automaton, or on the threads byte by byte).
//
// Owns: two matcher instances with their buffers (grown, never shrunk): one
// for searches, whose results stay readable until the next search, and one
// for the stream entry, so that searches may run between stream feeds; the
// state of the stream entry in progress.
//
// Positions are 1-based inside the matcher so that 0 can mean "unset" in the
// capture store; the interface speaks 0-based offsets.
#include <cstring>

#include "core/report.h"
#include "core/alloc.h"
#include "regex/pattern.h"

namespace {

// A pattern whose working buffers would reach this size is refused (the
// buffers of a single search are bounded).
constexpr size_t kBufferLimit = 32700;

struct Thread {
  int32_t state;  // node index listed
  int32_t slot;   // capture slot (1-based), 0 = none
  size_t start;   // 1-based position of the match's first byte
  size_t wait;    // back reference: bytes still to go by
};

struct Frame {
  int32_t node;
  int32_t events;  // event count when the path forked
};

struct Matcher {
  Pattern* p;
  const int16_t* w;
  const unsigned char* text;
  size_t length;
  size_t pos;      // 1-based index of the byte being consumed
  unsigned byte;
  size_t anchor;   // 1-based position at which ^ succeeds
  int flags;
  bool tracking;
  bool fold;
  bool at_end;
  bool skip;           // candidates may be skipped by the first-byte set
  bool stop_at_first;  // yes/no question: any match ends the search
  int waiting;

  // Thread lists and their marks.
  Thread* current;
  Thread* next;
  int current_count;
  int next_count;
  int list_capacity;
  int32_t* listed;      // per node: 1 + index in the next list, or 0
  uint32_t* visited;    // per node: closure walk stamp
  uint32_t stamp;
  int node_capacity;
  Frame* frames;

  // Capture store.
  int group_words;      // 2 * group count
  int slot_count;
  size_t* captures;     // slot_count + 1 slots (slot 0 unused)
  int32_t* free_slots;
  int free_top;
  int32_t* events;
  int event_count;
  size_t* base;         // the stepped thread's captures during its walk
  size_t* candidate;    // a newcomer's captures, being judged
  int capture_capacity; // words allocated in captures
  int slot_capacity;    // entries allocated in free_slots
  int group_capacity;   // words allocated in base / candidate / events

  // The stepped thread.
  Thread* stepped;
  bool handed_on;

  // Best match.
  bool found;
  size_t best_start;
  size_t best_end;
  int32_t best_slot;
};

Matcher searcher;
Matcher streamer;

template <typename T>
T* grow(T* block, size_t count) {
  return static_cast<T*>(reallocate(block, count * sizeof(T)));
}

// Sizes the buffers for the pattern; the pattern's limit is checked first.
// Every search entry checks this first, whichever engine then serves it.
void check_size(const Pattern* p) {
  if (size_t(p->state_count * 6 + p->group_count) * 4 + 8 >= kBufferLimit) [[unlikely]]
    report('f', "regular expression pattern too large");
}

void prepare(Matcher& m, Pattern* p, int flags) {
  int lists = p->state_count + p->back_references + 1;
  check_size(p);
  m.p = p;
  m.w = p->words;
  m.flags = p->flags | flags;
  m.tracking = (m.flags & PAT_TRACK_GROUPS) && p->group_count > 0;
  m.fold = m.flags & PAT_IGNORE_CASE;
  // The first-byte set folds case only when the pattern was compiled so.
  m.skip = !(flags & ~p->flags & PAT_IGNORE_CASE);
  m.stop_at_first = false;
  m.at_end = false;
  m.found = false;
  m.best_slot = 0;
  m.current_count = m.next_count = 0;
  if (lists > m.list_capacity) {
    m.current = grow(m.current, size_t(lists));
    m.next = grow(m.next, size_t(lists));
    m.list_capacity = lists;
  }
  if (p->length > m.node_capacity) {
    m.listed = grow(m.listed, size_t(p->length));
    m.visited = grow(m.visited, size_t(p->length));
    m.frames = grow(m.frames, size_t(p->length));
    memset(m.listed, 0, sizeof(int32_t) * size_t(p->length));
    memset(m.visited, 0, sizeof(uint32_t) * size_t(p->length));
    m.stamp = 0;
    m.node_capacity = p->length;
  }
  if (!m.tracking) return;
  m.group_words = 2 * p->group_count;
  // Current and next lists, the best match, and one newcomer in flight.
  m.slot_count = 2 * lists + 3;
  int words = (m.slot_count + 1) * m.group_words;
  if (words > m.capture_capacity) {
    m.captures = grow(m.captures, size_t(words) + 1);
    m.capture_capacity = words;
  }
  if (m.slot_count > m.slot_capacity) {
    m.free_slots = grow(m.free_slots, size_t(m.slot_count) + 1);
    m.slot_capacity = m.slot_count;
  }
  if (p->length + m.group_words > m.group_capacity) {
    m.group_capacity = p->length + m.group_words;
    m.events = grow(m.events, size_t(m.group_capacity));
    m.base = grow(m.base, size_t(m.group_capacity));
    m.candidate = grow(m.candidate, size_t(m.group_capacity));
  }
  m.free_top = 0;
  for (int s = m.slot_count; s >= 1; --s) m.free_slots[m.free_top++] = s;
}

size_t* slot_words(Matcher& m, int slot) { return m.captures + size_t(slot) * size_t(m.group_words); }

int take_slot(Matcher& m) {
  if (m.free_top == 0) internal_error(0x2330);
  return m.free_slots[--m.free_top];
}
void give_slot(Matcher& m, int slot) {
  if (slot) m.free_slots[m.free_top++] = slot;
}

// The newcomer's captures: the stepped thread's, with this path's events.
void build_candidate(Matcher& m) {
  memcpy(m.candidate, m.base, sizeof(size_t) * size_t(m.group_words));
  for (int i = 0; i < m.event_count; ++i) {
    int32_t e = m.events[i];
    if (e & 0x8000) {
      int k = e & 0x7FFF;
      m.candidate[2 * k] = m.pos;
      m.candidate[2 * k + 1] = 0;
    } else {
      m.candidate[2 * e + 1] = m.pos;
    }
  }
}

// Submatch preference between the candidate and an existing capture slot
// with the same start: groups are compared in number order (outer groups
// before the groups they enclose, left before right), and the first group
// that differs decides: a group that took part beats one that did not, an
// earlier start beats a later one, and for equal starts the longer span wins
// (a group still open counts as longer than a closed one).  Equal captures
// keep the existing thread.
bool prefer_candidate(Matcher& m, int existing_slot) {
  static const size_t kOpen = SIZE_MAX;
  const size_t* e = existing_slot ? slot_words(m, existing_slot) : nullptr;
  const size_t* n = m.candidate;
  for (int k = 0; k < m.group_words; k += 2) {
    size_t es = e ? e[k] : 0, ee = e ? e[k + 1] : 0;
    size_t ns = n[k], ne = n[k + 1];
    if (ns == es && ne == ee) continue;
    if (!ns != !es) return ns != 0;
    if (ns != es) return ns < es;
    size_t nend = ne ? ne : kOpen, eend = ee ? ee : kOpen;
    if (nend != eend) return nend > eend;
  }
  return false;
}

// The capture slot for a successor of the stepped thread.
int successor_slot(Matcher& m, bool candidate_built) {
  Thread& t = *m.stepped;
  if (m.event_count == 0) {
    if (t.slot == 0) return 0;
    if (!m.handed_on) {
      m.handed_on = true;
      return t.slot;
    }
  }
  int slot = take_slot(m);
  if (!candidate_built) build_candidate(m);
  memcpy(slot_words(m, slot), m.candidate, sizeof(size_t) * size_t(m.group_words));
  return slot;
}

void add_thread(Matcher& m, int state, size_t wait) {
  Thread& t = *m.stepped;
  int32_t mark = m.listed[state];
  bool built = false;
  Thread* target;
  if (mark) {
    target = &m.next[mark - 1];
    if (target->start < t.start) return;
    if (target->start == t.start) {
      if (!m.tracking) return;
      build_candidate(m);
      built = true;
      if (!prefer_candidate(m, target->slot)) return;
    }
    if (m.tracking) give_slot(m, target->slot);
  } else {
    target = &m.next[m.next_count++];
    m.listed[state] = m.next_count;
  }
  target->state = state;
  target->start = t.start;
  target->wait = wait;
  target->slot = m.tracking ? successor_slot(m, built) : 0;
}

// A match of the stepped thread ending before 1-based position `end`.
void record_match(Matcher& m, size_t end) {
  Thread& t = *m.stepped;
  if ((m.flags & PAT_NO_EMPTY) && end == t.start) return;
  bool built = false;
  if (m.found) {
    if (t.start > m.best_start) return;
    if (t.start == m.best_start) {
      if (end == m.best_end) {
        if (!m.tracking) return;
        build_candidate(m);
        built = true;
        if (!prefer_candidate(m, m.best_slot)) return;
      } else if (m.flags & PAT_SHORTEST) {
        if (end > m.best_end) return;
      } else if (end < m.best_end) {
        return;
      }
    }
  }
  m.found = true;
  m.best_start = t.start;
  m.best_end = end;
  if (m.tracking) {
    give_slot(m, m.best_slot);
    m.best_slot = successor_slot(m, built);
  }
}

// The closure walk of one thread, from its state, on the current byte (or
// at the end of the input).  Every node is visited at most once per walk, so
// a walk costs at most the size of the automaton; the first path (in fork
// order) to reach a node carries on.
void walk(Matcher& m, Thread& t) {
  const int16_t* w = m.w;
  m.stepped = &t;
  m.handed_on = false;
  if (m.tracking) {
    if (t.slot)
      memcpy(m.base, slot_words(m, t.slot), sizeof(size_t) * size_t(m.group_words));
    else
      memset(m.base, 0, sizeof(size_t) * size_t(m.group_words));
  }
  if (++m.stamp == 0) {
    memset(m.visited, 0, sizeof(uint32_t) * size_t(m.node_capacity));
    m.stamp = 1;
  }
  int top = 0;
  int first = t.state;
  m.event_count = 0;
  if (t.wait > 0) {
    // A back reference letting its captured bytes go by; the last one
    // brings the thread to the node after it.
    if (t.wait > 1) {
      if (m.at_end)
        ++m.waiting;
      else
        add_thread(m, first, t.wait - 1);
      if (m.tracking && t.slot && !m.handed_on) give_slot(m, t.slot);
      return;
    }
    first = w[first + 1];
  }
  m.frames[top++] = {first, 0};
  while (top > 0) {
    Frame f = m.frames[--top];
    int node = f.node;
    m.event_count = f.events;
    for (;;) {
      if (node == 0) {
        record_match(m, m.pos);
        break;
      }
      if (m.visited[node] == m.stamp) break;
      m.visited[node] = m.stamp;
      int kind = w[node];
      if (kind > 0) {
        if (m.at_end) {
          ++m.waiting;
          break;
        }
        if (set_accepts(w, node, m.byte, m.fold)) {
          int next = w[node + 1 + kind];
          if (next == 0)
            record_match(m, m.pos + 1);
          else
            add_thread(m, next, 0);
        }
        break;
      }
      switch (kind) {
        case NODE_EMPTY:
          node = w[node + 1];
          continue;
        case NODE_FORK:
          m.frames[top++] = {w[node + 2], m.event_count};
          node = w[node + 1];
          continue;
        case NODE_GROUP_OPEN:
          if (m.tracking) m.events[m.event_count++] = (w[node + 2] - 1) | 0x8000;
          node = w[node + 1];
          continue;
        case NODE_GROUP_CLOSE:
          if (m.tracking) m.events[m.event_count++] = w[node + 2] - 1;
          node = w[node + 1];
          continue;
        case NODE_START_ANCHOR:
          if (m.pos != m.anchor) break;
          node = w[node + 1];
          continue;
        case NODE_END_ANCHOR:
          if (!m.at_end) break;
          node = w[node + 1];
          continue;
        case NODE_BACK_REFERENCE: {
          if (!m.tracking) break;
          // The group's span on this path: the stepped thread's captures
          // with the events met so far.
          int g = w[node + 2];
          size_t gs = m.base[2 * g], ge = m.base[2 * g + 1];
          for (int i = 0; i < m.event_count; ++i) {
            int32_t e = m.events[i];
            if (e == (g | 0x8000)) {
              gs = m.pos;
              ge = 0;
            } else if (e == g) {
              ge = m.pos;
            }
          }
          if (gs == ge || (gs == 0 && ge == 0)) {
            node = w[node + 1];
            continue;
          }
          if (gs > ge || ge == 0 || gs == 0) break;
          size_t len = ge - gs;
          if (m.at_end) break;
          size_t here = m.pos - 1;  // 0-based offset of the current byte
          if (m.length - here < len) break;
          if (memcmp(m.text + here, m.text + gs - 1, len) != 0) break;
          add_thread(m, node, len);
          break;
        }
        default:
          internal_error(0x2331);
      }
      break;
    }
  }
  if (m.tracking && t.slot && !m.handed_on) give_slot(m, t.slot);
}

// One step: walk every current thread; the next list becomes current.
// With `start_at` non-zero an initial thread starting there is offered to
// the next list after the walks (it loses to any thread already there).
void step(Matcher& m, size_t start_at) {
  m.next_count = 0;
  for (int i = 0; i < m.current_count; ++i) walk(m, m.current[i]);
  if (start_at && !m.found) {
    Thread initial{m.p->start, 0, start_at, 0};
    m.stepped = &initial;
    m.handed_on = false;
    m.event_count = 0;
    if (m.tracking) memset(m.base, 0, sizeof(size_t) * size_t(m.group_words));
    add_thread(m, m.p->start, 0);
  }
  for (int i = 0; i < m.next_count; ++i) m.listed[m.next[i].state] = 0;
  if (m.found && !m.stop_at_first) {
    bool longest = !(m.flags & PAT_SHORTEST);
    int kept = 0;
    for (int i = 0; i < m.next_count; ++i) {
      Thread& t = m.next[i];
      if (t.start < m.best_start || (longest && t.start == m.best_start))
        m.next[kept++] = t;
      else if (m.tracking)
        give_slot(m, t.slot);
    }
    m.next_count = kept;
  }
  Thread* swap = m.current;
  m.current = m.next;
  m.next = swap;
  m.current_count = m.next_count;
  m.next_count = 0;
}

void final_closure(Matcher& m) {
  m.at_end = true;
  m.waiting = 0;
  m.next_count = 0;
  for (int i = 0; i < m.current_count; ++i) walk(m, m.current[i]);
  m.at_end = false;
}

// The first position at or after `from` (0-based) where a match can begin,
// or kNoPosition.
size_t next_candidate(const Matcher& m, size_t from) {
  const Pattern* p = m.p;
  if (p->can_match_empty || !m.skip) return from < m.length || p->can_match_empty ? from : kNoPosition;
  if (from >= m.length) return kNoPosition;
  size_t at = find_candidate(p, m.text, from, m.length);
  return at < m.length ? at : kNoPosition;
}

bool search(Matcher& m, Pattern* p, const unsigned char* text, size_t length, size_t start,
            size_t anchor, int flags, bool stop_at_first) {
  prepare(m, p, flags);
  m.stop_at_first = stop_at_first;
  m.text = text;
  m.length = length;
  m.anchor = anchor + 1;
  if (start > length) return false;
  size_t candidate;
  if (p->anchored) {
    if (start != anchor) return false;
    candidate = start;
  } else {
    candidate = next_candidate(m, start);
    if (candidate == kNoPosition) return false;
  }
  m.current[0] = {p->start, 0, candidate + 1, 0};
  m.current_count = 1;
  m.pos = candidate;
  while (m.pos < length) {
    m.byte = text[m.pos];
    ++m.pos;
    size_t start_at = 0;
    if (!p->anchored && (m.pos < length ? !m.skip || first_byte_has(p, text[m.pos]) : p->can_match_empty))
      start_at = m.pos + 1;
    step(m, start_at);
    if (m.found && m.stop_at_first) return true;
    if (m.current_count > 0) continue;
    if (m.found) return true;
    if (p->anchored) return false;
    candidate = next_candidate(m, m.pos);
    if (candidate == kNoPosition) return false;
    m.current[0] = {p->start, 0, candidate + 1, 0};
    m.current_count = 1;
    m.pos = candidate;
  }
  m.pos = length + 1;
  final_closure(m);
  return m.found;
}

}  // namespace

bool regex_threads_only = false;

namespace {

// Results of the last search.
bool last_found = false;
bool last_tracked = false;  // the thread simulation ran with group tracking
MatchSpan last_span;

}  // namespace

bool pattern_search_anchored(Pattern* p, const char* text, size_t length, size_t start,
                             size_t anchor, int flags, MatchSpan* match) {
  check_size(p);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  int effective = p->flags | flags;
  bool own_folding = !(flags & ~p->flags & PAT_IGNORE_CASE) && !regex_threads_only;
  bool tracking = (effective & PAT_TRACK_GROUPS) && p->group_count > 0;
  last_tracked = false;
  int answer = -1;
  if (p->pure_literal && own_folding && !tracking) {
    // A plain text: its first occurrence is the match.
    size_t at = start < length ? find_candidate(p, bytes, start, length) : length;
    answer = at < length;
    last_span = {at, at + p->prefix_length};
  } else if (p->literal_at_end && own_folding && !tracking) {
    // A plain text at the end: only the subject's last bytes can match.
    size_t n = p->prefix_length;
    answer = length >= n && length - n >= start && memcmp(bytes + length - n, p->prefix, n) == 0;
    last_span = {length - n, length};
  } else if (own_folding && !tracking)
    answer = span_dfa_search(p, bytes, length, start, anchor, effective & (PAT_SHORTEST | PAT_NO_EMPTY),
                             &last_span);
  if (answer < 0) {
    // The yes/no automaton answers "nothing to find" cheaply first.
    if (own_folding && dfa_matches(p, bytes, length, start, anchor) == 0) {
      answer = 0;
    } else {
      answer = search(searcher, p, bytes, length, start, anchor, flags, false);
      last_tracked = searcher.tracking;
      if (answer) {
        last_span.start = searcher.best_start - 1;
        last_span.end = searcher.best_end - 1;
      }
    }
  }
  last_found = answer > 0;
  if (last_found && match) *match = last_span;
  return last_found;
}

bool pattern_search(Pattern* p, const char* text, size_t length, size_t start, int flags,
                    MatchSpan* match) {
  return pattern_search_anchored(p, text, length, start, 0, flags, match);
}

namespace {

// Whether the accepting end is reachable from `node` without another byte
// ($ passes: the subject ends there).
bool ends_without_byte(const int16_t* w, int node, int depth) {
  while (node != 0) {
    int kind = w[node];
    if (depth > 64) return true;  // too deep to follow: taken as reachable (the window decides)
    if (kind > 0 || kind == NODE_START_ANCHOR || kind == NODE_BACK_REFERENCE) return false;
    if (kind == NODE_FORK) {
      if (ends_without_byte(w, w[node + 1], depth + 1)) return true;
      node = w[node + 2];
    } else {
      node = w[node + 1];
    }
    ++depth;
  }
  return true;
}

// The end table of a pattern with an end window: a byte that no set ending
// a match accepts cannot end a subject that matches; a byte that matches on
// its own ends a match whatever stands before it (no ^: the window exists
// only without).  Otherwise the window is searched.
void build_end_table(Pattern* p) {
  const int16_t* w = p->words;
  bool fold = p->flags & PAT_IGNORE_CASE;
  bool last[256] = {};
  for (int node = kPatternHeaderWords + 1; node < p->length;) {
    int kind = w[node];
    if (kind > 0) {
      if (ends_without_byte(w, set_next(w, node), 0))
        for (unsigned c = 0; c < 256; ++c)
          if (set_accepts(w, node, c, fold)) last[c] = true;
      node += 3 + kind;
    } else if (kind == NODE_EMPTY || kind == NODE_START_ANCHOR || kind == NODE_END_ANCHOR) {
      node += 3;
    } else {
      node += 4;
    }
  }
  for (unsigned c = 0; c < 256; ++c) {
    uint8_t answer = 0;
    if (last[c]) {
      unsigned char byte = static_cast<unsigned char>(c);
      int alone = dfa_matches(p, &byte, 1, 0, 0);
      if (alone < 0) alone = search(searcher, p, &byte, 1, 0, 0, PAT_SHORTEST, true);
      answer = alone ? 1 : 2;
    }
    p->end_table[c] = answer;
  }
  p->end_table_ready = true;
}

}  // namespace

bool pattern_matches(Pattern* p, const char* text, size_t length) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  check_size(p);
  last_found = false;  // no span is computed
  last_tracked = false;
  size_t start = 0;
  switch (regex_threads_only ? int(QUICK_NONE) : int(p->quick)) {
    case QUICK_LITERAL:
      return length && find_candidate(p, bytes, 0, length) < length;
    case QUICK_LITERAL_AT_END: {
      size_t n = p->prefix_length;
      if (length < n) return false;
      const unsigned char* tail = bytes + length - n;
      // From the last byte back: most subjects differ there.
      for (size_t k = n; k-- > 0;)
        if (tail[k] != static_cast<unsigned char>(p->prefix[k])) return false;
      return true;
    }
    case QUICK_SET_AT_START:
      return length && p->first_table[bytes[0]];
    case QUICK_SET_AT_END:
      return length && p->first_table[bytes[length - 1]];
    case QUICK_SET:
      for (size_t i = 0; i < length; ++i)
        if (p->first_table[bytes[i]]) return true;
      return false;
    case QUICK_END_TABLE: {
      // Every match ends at $ within the last end_window bytes: often the
      // last byte decides; else no match begins before the window.
      if (length == 0) return false;
      if (!p->end_table_ready) build_end_table(p);
      uint8_t answer = p->end_table[bytes[length - 1]];
      if (answer < 2) return answer;
      if (length > size_t(p->end_window)) start = length - size_t(p->end_window);
      break;
    }
    default:
      if (p->end_window >= 0 && length > size_t(p->end_window)) start = length - size_t(p->end_window);
      break;
  }
  int answer = regex_threads_only ? -1 : dfa_matches(p, bytes, length, start, 0);
  if (answer >= 0) return answer;
  return search(searcher, p, bytes, length, 0, 0, PAT_SHORTEST, true);
}

const char* text_find_byte(const char* s, size_t n, unsigned char c, size_t before) {
  return reinterpret_cast<const char*>(find_byte(c, reinterpret_cast<const unsigned char*>(s), n, before));
}

size_t text_find_bytes(const char* s, size_t n, unsigned char c, size_t* offsets, size_t room) {
  return find_bytes(c, reinterpret_cast<const unsigned char*>(s), n, offsets, room);
}

bool pattern_literal_text(const Pattern* p, const char** text, size_t* length) {
  if (!p->pure_literal || regex_threads_only) return false;
  *text = p->prefix;
  *length = p->prefix_length;
  return true;
}

bool pattern_match_span(MatchSpan* span) {
  if (!last_found) return false;
  *span = last_span;
  return true;
}

bool pattern_group_span(int k, MatchSpan* span) {
  Matcher& m = searcher;
  if (!last_found || !last_tracked || !m.best_slot || k < 1 || k > m.p->group_count) return false;
  const size_t* c = slot_words(m, m.best_slot);
  size_t s = c[2 * (k - 1)], e = c[2 * (k - 1) + 1];
  if (s == 0 || e == 0 || s > e) {
    span->start = span->end = kNoPosition;
  } else {
    span->start = s - 1;
    span->end = e - 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Stream entry
// ---------------------------------------------------------------------------

namespace {

// The stream entry in progress: on the stream automaton, or on the threads
// (the automaton cannot serve, threads only, or bytes fed one at a time).
Pattern* stream_pattern;
int stream_flags;
bool stream_on_threads;
bool stream_threads_ready;

void stream_threads_begin() {
  prepare(streamer, stream_pattern, stream_flags);
  streamer.anchor = 0;  // no position: ^ never succeeds
  streamer.text = nullptr;
  streamer.length = 0;
  stream_on_threads = stream_threads_ready = true;
}

bool stream_threads_feed(unsigned char byte, size_t offset) {
  Matcher& m = streamer;
  if (!m.found && first_byte_has(m.p, byte)) {
    bool listed = false;
    for (int i = 0; i < m.current_count; ++i)
      if (m.current[i].state == m.p->start) listed = true;
    if (!listed) m.current[m.current_count++] = {m.p->start, 0, offset + 1, 0};
  }
  if (m.current_count == 0) return false;
  m.byte = byte;
  m.pos = offset + 1;
  step(m, 0);
  if (m.current_count == 0) return m.found;
  // As if the input ended after this byte: a match may end here.
  m.pos = offset + 2;
  final_closure(m);
  return m.found && ((m.flags & PAT_SHORTEST) || m.waiting == 0);
}

// The threads over bytes[0..n), the record's bytes from `offset` on: bytes
// that cannot begin a match while none is in progress are passed over
// without a step.  Returns how many bytes were taken.
size_t stream_threads_run(const unsigned char* bytes, size_t n, size_t offset, bool* settled) {
  const Matcher& m = streamer;
  const uint8_t* begins = m.p->first_table;
  size_t i = 0;
  while (i < n) {
    if (!m.current_count && !m.found) {
      while (i < n && !begins[bytes[i]]) ++i;
      if (i == n) break;
    }
    if (stream_threads_feed(bytes[i], offset + i)) {
      *settled = true;
      return i + 1;
    }
    ++i;
  }
  return n;
}

}  // namespace

void pattern_stream_begin(Pattern* p, int extra_flags) {
  if ((p->flags | extra_flags) & PAT_TRACK_GROUPS) report('f', "RS contains ()");
  check_size(p);
  stream_pattern = p;
  stream_flags = extra_flags;
  stream_threads_ready = false;
  bool own_folding = !(extra_flags & ~p->flags & PAT_IGNORE_CASE);
  stream_on_threads = regex_threads_only || !own_folding ||
                      !span_stream_begin(p, (p->flags | extra_flags) & (PAT_SHORTEST | PAT_NO_EMPTY));
  if (stream_on_threads) stream_threads_begin();
}

size_t pattern_stream_run(const unsigned char* record, size_t from, const unsigned char* bytes, size_t n,
                          bool* settled) {
  *settled = false;
  if (stream_on_threads) return stream_threads_run(bytes, n, from, settled);
  size_t taken;
  int state = span_stream_run(bytes, n, from, &taken);
  if (state >= 0) {
    *settled = state > 0;
    return taken;
  }
  // The automaton grew too large: the threads take over, fed the record
  // from its start.  They settle no sooner than the automaton would have;
  // if they did, the bytes after the separator go back like any look-ahead.
  stream_threads_begin();
  stream_threads_run(record, from, 0, settled);
  if (!*settled) stream_threads_run(bytes, taken, from, settled);
  if (*settled) return taken;
  return taken + stream_threads_run(bytes + taken, n - taken, from + taken, settled);
}

bool pattern_stream_feed(unsigned char byte, size_t offset) {
  if (!stream_threads_ready) stream_threads_begin();
  return stream_threads_feed(byte, offset);
}

bool pattern_stream_span(MatchSpan* span) {
  if (!stream_on_threads) return span_stream_span(span);
  if (!streamer.found) return false;
  span->start = streamer.best_start - 1;
  span->end = streamer.best_end - 1;
  return true;
}
