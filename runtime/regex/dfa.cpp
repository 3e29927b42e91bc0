// The yes/no automaton: a deterministic automaton built lazily, one state and
// one transition at a time, from the same compiled pattern the thread
// simulation runs.  A state is the set of automaton nodes at which threads
// are listed (what the simulation's thread list holds, without the starts);
// it answers "is there a match at or after this offset" in one table lookup
// per byte.  Searches that need a span or group spans still run the thread
// simulation; this automaton lets them give up early when there is nothing
// to find, and serves the ~ operator and bare /re/ patterns entirely.
// A state where searches end up spending their time, and that all bytes but
// a few lead back to, is accelerated: the search looks for those few bytes
// instead of stepping through it.
//
// Owns: each pattern's automaton (Pattern::dfa), freed with the pattern.
#include <algorithm>

#include "regex/lazy_automaton.h"

namespace {

constexpr int kMaxStates = 2000;
constexpr int32_t kUnknown = -1;
constexpr int32_t kMatch = -2;
constexpr int32_t kDead = -3;
constexpr int32_t kAnchorMarker = -1;  // first key element of the state "at the anchor"
// A cell into an accelerated state holds kAccelBase - the state's row.
constexpr int32_t kAccelBase = -16;

}  // namespace

// The bytes that leave an accelerated state: below 128 at most three
// (listed), from 128 up any number (`high`: some are).
struct Escapes {
  uint8_t count;
  uint8_t list[3];
  bool high;
  uint8_t member[256];
};

struct Dfa {
  ByteClasses bytes;
  StateKeys states;      // key: sorted nodes, kAnchorMarker first at the anchor
  int32_t* transitions;  // states.capacity * bytes.classes
  int8_t* end_match;     // -1 unknown, 0, 1
  // Accelerated states: most bytes lead back to the state itself, and the
  // few that do not (escapes, at most three) are searched for rather than
  // stepped to.  -1 not yet judged, 0 no, 1 yes.
  int8_t* accel;
  int32_t* escape_at;    // per accelerated state: its entry in escapes
  Escapes* escapes;
  int escape_count, escape_capacity;
  int initial;           // {start} at the anchor position
  int restart;           // {start} elsewhere
  // Building scratch.
  int32_t* set;
  int set_count;
  NodeMarks seen;    // nodes in the set being built
  NodeMarks walked;  // nodes the closure walk has passed
  int32_t* stack;
};

namespace {

// The state for d->set (sorted, anchor marker first); -1 when the automaton
// has reached its size limit.
int state_for(Dfa* d) {
  int capacity = d->states.capacity;
  bool added;
  int s = intern_state(&d->states, d->set, d->set_count, kMaxStates, &added);
  if (!added) return s;
  int classes = d->bytes.classes;
  if (d->states.capacity != capacity) {
    d->transitions = grow(d->transitions, size_t(d->states.capacity) * size_t(classes));
    d->end_match = grow(d->end_match, size_t(d->states.capacity));
    d->accel = grow(d->accel, size_t(d->states.capacity));
    d->escape_at = grow(d->escape_at, size_t(d->states.capacity));
  }
  d->end_match[s] = -1;
  d->accel[s] = -1;
  for (int c = 0; c < classes; ++c) d->transitions[size_t(s) * size_t(classes) + size_t(c)] = kUnknown;
  return s;
}

void add_to_set(Dfa* d, int node) {
  if (mark_node(&d->seen, node)) d->set[d->set_count++] = node;
}

// Walks the closures of the state's nodes.  With byte >= 0: collects the
// successors of the sets accepting it into d->set and returns whether a
// match ends before or right after the byte.  With byte < 0 (end of input):
// returns whether the accepting end is reachable.
bool closure(Dfa* d, const Pattern* p, int state, int byte) {
  next_round(&d->seen);
  next_round(&d->walked);
  const int32_t* key = state_key(&d->states, state);
  int n = d->states.key_size[state];
  bool at_anchor = n > 0 && key[0] == kAnchorMarker;
  if (at_anchor) ++key, --n;
  return walk_closure<true>(p, &d->walked, d->stack, key, n, at_anchor, byte,
                            [d](int next) { add_to_set(d, next); }) != 0;
}

// Computes the transition of `state` on byte class `cls`.  Out of line: it
// runs once per new transition, and inlined into the search it would cost
// the search loop registers.
[[gnu::noinline]] int32_t transition(Dfa* d, const Pattern* p, int state, int cls) {
  d->set_count = 0;
  int32_t result;
  if (closure(d, p, state, d->bytes.representative[cls])) {
    result = kMatch;
  } else {
    if (!p->anchored) add_to_set(d, p->start);
    if (d->set_count == 0) {
      result = kDead;
    } else {
      std::sort(d->set, d->set + d->set_count);
      result = state_for(d);
      if (result < 0) return kUnknown;
    }
  }
  // Ordinary transitions are stored as the target's row offset, so that the
  // search loop needs no multiplication.
  int classes = d->bytes.classes;
  int32_t cell = result;
  if (result >= 0) cell = d->accel[result] == 1 && result != state ? kAccelBase - result * classes : result * classes;
  d->transitions[size_t(state) * size_t(classes) + size_t(cls)] = cell;
  return result;
}

// The first of the n bytes at s that leaves the state, or n.
size_t skip_to_escape(const Escapes& e, const unsigned char* s, size_t n) {
  if (!e.high) return find_any(e.list, e.count, s, n);
  size_t i = 0;
  while (i < n) {
    i += skip_absent_or_high(e.list, s + i, n - i);
    size_t block_end = n - i > 16 ? i + 16 : n;
    for (; i < block_end; ++i)
      if (e.member[s[i]]) return i;
  }
  return n;
}

// Judges whether the search should skip through `state` by its escapes
// (after a search ended in it: a place where time goes).  Computes the
// state's whole row; cells into it from other states then lead the search
// to the byte search.
void judge_acceleration(Dfa* d, const Pattern* p, int state) {
  d->accel[state] = 0;
  if (state == d->restart || state == d->initial) return;  // the candidate search serves these
  int classes = d->bytes.classes;
  size_t at = size_t(state) * size_t(classes);
  for (int c = 0; c < classes; ++c)  // (a new state may move the table)
    if (d->transitions[at + size_t(c)] == kUnknown && transition(d, p, state, c) == kUnknown) return;
  const int32_t* row = d->transitions + at;
  int32_t self = state * classes;
  Escapes e{};
  for (unsigned b = 0; b < 256; ++b) {
    if (row[d->bytes.class_of[b]] == self) continue;
    e.member[b] = 1;
    if (b >= 128) {
      e.high = true;
    } else {
      if (e.count == 3) return;  // too many ways out: stepping is as good
      e.list[e.count++] = uint8_t(b);
    }
  }
  // Unused entries repeat a member (0x80 stands for the bytes from 128 up).
  for (int k = e.count; k < 3; ++k) e.list[k] = e.count ? e.list[0] : 0x80;
  if (d->escape_count == d->escape_capacity) {
    d->escape_capacity = d->escape_capacity ? d->escape_capacity * 2 : 4;
    d->escapes = grow(d->escapes, size_t(d->escape_capacity));
  }
  d->escape_at[state] = d->escape_count;
  d->escapes[d->escape_count++] = e;
  d->accel[state] = 1;
  size_t cells = size_t(d->states.count) * size_t(classes);
  for (size_t k = 0; k < cells; ++k)
    if (d->transitions[k] == self && k / size_t(classes) != size_t(state)) d->transitions[k] = kAccelBase - self;
}

bool matches_at_end(Dfa* d, const Pattern* p, int state) {
  if (d->end_match[state] < 0) d->end_match[state] = closure(d, p, state, -1) ? 1 : 0;
  return d->end_match[state];
}

Dfa* build(const Pattern* p) {
  Dfa* d = static_cast<Dfa*>(allocate_zeroed(sizeof(Dfa)));
  compute_byte_classes(&d->bytes, p);
  state_keys_init(&d->states, 16, 64);
  size_t cells = size_t(d->states.capacity) * size_t(d->bytes.classes);
  d->transitions = static_cast<int32_t*>(allocate(sizeof(int32_t) * cells));
  d->end_match = static_cast<int8_t*>(allocate(size_t(d->states.capacity)));
  d->accel = static_cast<int8_t*>(allocate(size_t(d->states.capacity)));
  d->escape_at = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(d->states.capacity)));
  size_t nodes = size_t(p->length) + 1;
  d->set = static_cast<int32_t*>(allocate(sizeof(int32_t) * nodes));
  node_marks_init(&d->seen, nodes);
  node_marks_init(&d->walked, nodes);
  d->stack = static_cast<int32_t*>(allocate(sizeof(int32_t) * nodes));
  d->set[0] = p->start;
  d->set_count = 1;
  d->restart = state_for(d);
  d->initial = d->restart;
  if (p->flags & PAT_START_ANCHOR) {
    d->set[0] = kAnchorMarker;
    d->set[1] = p->start;
    d->set_count = 2;
    d->initial = state_for(d);
  }
  return d;
}

}  // namespace

void dfa_free(Dfa* d) {
  state_keys_free(&d->states);
  release(d->transitions);
  release(d->end_match);
  release(d->accel);
  release(d->escape_at);
  release(d->escapes);
  release(d->set);
  node_marks_free(&d->seen);
  node_marks_free(&d->walked);
  release(d->stack);
  release(d);
}

int dfa_matches(Pattern* p, const unsigned char* text, size_t length, size_t start, size_t anchor) {
  if (p->back_references || p->dfa_refused) return -1;
  if (start > length) return 0;
  if (p->anchored && start != anchor) return 0;
  if (!p->dfa) p->dfa = build(p);
  Dfa* d = p->dfa;
  const int32_t classes = d->bytes.classes;
  // States as row offsets into the transition table.
  int32_t row = (start == anchor ? d->initial : d->restart) * classes;
  const int32_t restart = p->can_match_empty ? -1 : d->restart * classes;
  const uint8_t* class_of = d->bytes.class_of;
  size_t i = start;
  for (;;) {
    int32_t next = follow_rows(p, d->transitions, class_of, text, length, restart, &i, &row);
    if (next == 0) break;
    if (next == kUnknown) {
      int cls = class_of[text[i]];
      if (transition(d, p, row / classes, cls) == kUnknown) {
        // Too many states: this pattern runs on the thread simulation.
        p->dfa_refused = true;
        dfa_free(d);
        p->dfa = nullptr;
        return -1;
      }
      next = d->transitions[size_t(row) + size_t(cls)];
    }
    if (next == kMatch) return 1;
    if (next == kDead) return 0;
    ++i;
    if (next <= kAccelBase) {
      // An accelerated state: on to the next byte that leaves it.
      row = kAccelBase - next;
      i += skip_to_escape(d->escapes[d->escape_at[row / classes]], text + i, length - i);
    } else {
      row = next;
    }
  }
  int state = row / classes;
  if (d->accel[state] < 0) judge_acceleration(d, p, state);
  return matches_at_end(d, p, state) ? 1 : 0;
}
