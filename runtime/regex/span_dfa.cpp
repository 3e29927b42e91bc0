// The span automaton: the thread simulation without group tracking,
// determinised lazily.  Threads that started at the same position behave
// alike, so a state is the ordered list of thread groups (earliest start
// first), each the set of nodes its threads are listed at, plus what the
// simulation knows about its best match.  The starts themselves are
// positions in the text: the search keeps them in a small array that a
// transition rearranges only when groups die or a new group takes root.
// Leftmost-longest (or shortest) results equal the simulation's by
// construction; the differential test checks both against a reference.
//
// The record reader's pattern separators run on automata of their own
// (stream automata): their cells into a state where the stream entry may
// settle (a match stands and no thread can lengthen it) leave the hot loop,
// so the separator is settled on the same byte as the thread simulation's
// stream entry settles it.
//
// Owns: each pattern's span automata (one per combination of the shortest
// and no-empty search flags, and per use: search or stream), freed with the
// pattern; the state of the one stream search in progress.
#include <algorithm>
#include "regex/lazy_automaton.h"

namespace {

constexpr int kMaxStates = 1500;
constexpr int32_t kUnknown = -1;
constexpr int32_t kDead = -3;
constexpr int32_t kActing = -4;  // the cell's action must run; its target is in `target`
constexpr int32_t kFromFresh = -2;  // remap entry: the group that began at this byte

// Key layout: flags, group count, then per group its size and sorted nodes.
enum StateFlag : int32_t {
  AT_ANCHOR = 1,    // ^ succeeds here (the initial state when start == anchor)
  FOUND = 2,        // a best match exists
  TAIL_IS_BEST = 4, // the last group started where the best match did
  TAIL_FRESH = 8,   // the last group begins at the next byte (its start is implicit)
};

struct Action {
  int32_t match_group;  // group (old numbering) whose match becomes the best, or -1
  int32_t delta;        // the match ends before (0) or after (1) the byte
  bool identity;        // stored starts unchanged
  int32_t remap_at;     // into remaps
  int32_t remap_count;
};

}  // namespace

struct SpanDfa {
  int mode;  // PAT_SHORTEST | PAT_NO_EMPTY
  bool stream;        // a stream automaton (see above)
  int8_t* settles;    // stream automata, per state: -1 unknown, 0, 1
  ByteClasses bytes;
  StateKeys states;
  int32_t* next;      // states * classes: target row offset, or a negative code
  int32_t* target;    // states * classes: target state of a kActing cell
  int32_t* action;    // states * classes
  int32_t* end_group; // per state: -2 unknown, -1 none, else the group
  int32_t* stored;    // per state: groups whose start is stored (all but a fresh tail)
  Action* actions;
  int action_count, action_capacity;
  int32_t* remaps;
  int remap_used, remap_capacity;
  int initial, restart;
  int max_groups;
  // Building scratch.
  int32_t* scratch;  // new key
  int32_t* group_nodes;
  int32_t* group_origin;
  int32_t* group_begin;
  NodeMarks claimed;  // nodes a group of this transition has listed
  NodeMarks walked;   // nodes the closure walk of one group has passed
  int32_t* stack;
  SpanDfa* chain;  // the pattern's next automaton (other mode)
};

namespace {

int state_for(SpanDfa* d, const int32_t* key, int n) {
  int capacity = d->states.capacity;
  bool added;
  int s = intern_state(&d->states, key, n, kMaxStates, &added);
  if (!added) return s;
  int classes = d->bytes.classes;
  if (d->states.capacity != capacity) {
    size_t cells = size_t(d->states.capacity) * size_t(classes);
    d->next = grow(d->next, cells);
    d->target = grow(d->target, cells);
    d->action = grow(d->action, cells);
    d->end_group = grow(d->end_group, size_t(d->states.capacity));
    d->stored = grow(d->stored, size_t(d->states.capacity));
    if (d->stream) d->settles = grow(d->settles, size_t(d->states.capacity));
  }
  d->end_group[s] = -2;
  if (d->stream) d->settles[s] = -1;
  d->stored[s] = key[1] - ((key[0] & TAIL_FRESH) ? 1 : 0);
  for (int c = 0; c < classes; ++c) {
    d->next[size_t(s) * size_t(classes) + size_t(c)] = kUnknown;
    d->action[size_t(s) * size_t(classes) + size_t(c)] = 0;
  }
  return s;
}

int add_action(SpanDfa* d, const Action& a) {
  if (d->action_count == d->action_capacity) {
    d->action_capacity *= 2;
    d->actions = grow(d->actions, size_t(d->action_capacity));
  }
  d->actions[d->action_count] = a;
  return d->action_count++;
}

// Walks the closure of one group's nodes (one walk: the group's threads share
// their start).  byte >= 0: successors are appended to d->group_nodes at
// *out unless a group of this transition has claimed them.  Returns
// ClosureResult bits.
int walk_group(SpanDfa* d, const Pattern* p, const int32_t* nodes, int n, bool at_anchor, int byte, int* out) {
  next_round(&d->walked);
  return walk_closure<false>(p, &d->walked, d->stack, nodes, n, at_anchor, byte, [d, out](int next) {
    if (mark_node(&d->claimed, next)) d->group_nodes[(*out)++] = next;
  });
}

// The decisions of the simulation's record_match for an event of group g.
struct Best {
  bool found;
  int group;   // -1: the best group is gone (all groups started earlier)
  int delta;
  bool changed;
};

void offer(Best& b, int g, int delta, bool fresh_group, int mode) {
  bool shortest = mode & PAT_SHORTEST;
  if ((mode & PAT_NO_EMPTY) && delta == 0 && fresh_group) return;
  if (!b.found || b.group < 0 || g < b.group) {  // the first, or an earlier start
    b.found = true;
    b.group = g;
    b.delta = delta;
    b.changed = true;
    return;
  }
  if (g > b.group) return;  // a later start
  if (b.changed) {
    if (shortest ? delta < b.delta : delta > b.delta) b.delta = delta;
    return;
  }
  if (!shortest) {  // the same start, ending now: never shorter than before
    b.delta = delta;
    b.changed = true;
  }
}

}  // namespace

static bool stream_settles(SpanDfa* d, const Pattern* p, int state);

// Out of line: it runs once per new transition, and inlined into the search
// it would cost the search loop registers.
[[gnu::noinline]] static int32_t span_transition(SpanDfa* d, const Pattern* p, int state, int cls) {
  const int32_t* key = state_key(&d->states, state);
  int flags = key[0];
  int groups = key[1];
  bool at_anchor = flags & AT_ANCHOR;
  bool fresh = flags & TAIL_FRESH;
  int byte = d->bytes.representative[cls];

  // Claims: a node listed by an earlier group is not listed again.
  next_round(&d->claimed);
  Best best{bool(flags & FOUND), (flags & TAIL_IS_BEST) ? groups - 1 : -1, 0, false};
  int out = 0;
  int kept = 0;
  const int32_t* at = key + 2;
  for (int g = 0; g < groups; ++g) {
    int n = *at++;
    int begin = out;
    int r = walk_group(d, p, at, n, at_anchor, byte, &out);
    at += n;
    bool fresh_group = fresh && g == groups - 1;
    if (r & ACCEPT_BEFORE) offer(best, g, 0, fresh_group, d->mode);
    if (r & ACCEPT_AFTER) offer(best, g, 1, fresh_group, d->mode);
    if (out > begin) {
      d->group_begin[kept] = begin;
      d->group_origin[kept] = g;
      ++kept;
    }
  }
  d->group_begin[kept] = out;
  // The simulation's filter once a best match exists.
  bool shortest = d->mode & PAT_SHORTEST;
  int new_flags = 0;
  int limit = kept;
  if (best.found) {
    new_flags |= FOUND;
    if (best.group >= 0) {
      limit = 0;
      while (limit < kept && (d->group_origin[limit] < best.group || (!shortest && d->group_origin[limit] == best.group)))
        ++limit;
      if (limit > 0 && !shortest && d->group_origin[limit - 1] == best.group) new_flags |= TAIL_IS_BEST;
    }
  }
  // Build the new key.
  int32_t* k = d->scratch;
  int n = 2;
  for (int j = 0; j < limit; ++j) {
    int begin = d->group_begin[j], end = d->group_begin[j + 1];
    std::sort(d->group_nodes + begin, d->group_nodes + end);
    k[n++] = end - begin;
    for (int i = begin; i < end; ++i) k[n++] = d->group_nodes[i];
  }
  int total = limit;
  if (!best.found && !p->anchored) {
    bool taken = false;
    for (int i = 0; i < d->group_begin[limit]; ++i)
      if (d->group_nodes[i] == p->start) taken = true;
    if (!taken) {
      k[n++] = 1;
      k[n++] = p->start;
      ++total;
      new_flags |= TAIL_FRESH;
    }
  }
  k[0] = new_flags;
  k[1] = total;

  Action a{-1, 0, true, 0, 0};
  if (best.changed) {
    a.match_group = best.group;
    a.delta = best.delta;
  }
  // Stored starts of the new state: its groups but a fresh tail.
  int old_stored = groups - (fresh ? 1 : 0);
  bool identity = limit == old_stored;
  for (int j = 0; j < limit && identity; ++j)
    if (d->group_origin[j] != j) identity = false;
  if (!identity) {
    if (d->remap_used + limit > d->remap_capacity) {
      d->remap_capacity = std::max(d->remap_capacity * 2, d->remap_used + limit);
      d->remaps = grow(d->remaps, size_t(d->remap_capacity));
    }
    a.identity = false;
    a.remap_at = d->remap_used;
    a.remap_count = limit;
    for (int j = 0; j < limit; ++j) {
      int o = d->group_origin[j];
      d->remaps[d->remap_used++] = (fresh && o == groups - 1) ? kFromFresh : o;
    }
  }
  int32_t target;
  if (total == 0) {
    target = kDead;
  } else {
    target = state_for(d, k, n);
    if (target < 0) return kUnknown;
  }
  size_t cell = size_t(state) * size_t(d->bytes.classes) + size_t(cls);
  d->action[cell] = (a.match_group < 0 && a.identity) ? 0 : add_action(d, a);
  d->target[cell] = target;
  bool settling = d->stream && target >= 0 && stream_settles(d, p, target);
  d->next[cell] = d->action[cell] || settling ? kActing : target >= 0 ? target * d->bytes.classes : target;
  return target;
}

static int32_t span_end_group(SpanDfa* d, const Pattern* p, int state) {
  if (d->end_group[state] != -2) return d->end_group[state];
  const int32_t* key = state_key(&d->states, state);
  int flags = key[0];
  int groups = key[1];
  bool fresh = flags & TAIL_FRESH;
  Best best{bool(flags & FOUND), (flags & TAIL_IS_BEST) ? groups - 1 : -1, 0, false};
  const int32_t* at = key + 2;
  int result = -1;
  for (int g = 0; g < groups && result < 0; ++g) {
    int n = *at++;
    int out = 0;
    if (walk_group(d, p, at, n, flags & AT_ANCHOR, -1, &out)) {
      offer(best, g, 0, fresh && g == groups - 1, d->mode);
      if (best.changed) result = best.group;
    }
    at += n;
  }
  d->end_group[state] = result;
  return result;
}

// Whether the stream entry settles on entering `state`: as if the input
// ended there, a match stands (found before, or ending here) and, unless the
// shortest match is asked for, no thread that started before the next byte
// stands at a set node (none could make the match longer or earlier).
static bool stream_settles(SpanDfa* d, const Pattern* p, int state) {
  if (d->settles[state] >= 0) return d->settles[state];
  bool settles = false;
  const int32_t* key = state_key(&d->states, state);
  int flags = key[0];
  if ((flags & FOUND) || span_end_group(d, p, state) >= 0) {
    settles = true;
    if (!(d->mode & PAT_SHORTEST)) {
      int groups = key[1] - ((flags & TAIL_FRESH) ? 1 : 0);
      const int16_t* w = p->words;
      next_round(&d->walked);
      int top = 0;
      const int32_t* at = key + 2;
      for (int g = 0; g < groups; ++g) {
        int n = *at++;
        for (int i = 0; i < n; ++i) d->stack[top++] = at[i];
        at += n;
      }
      while (top > 0 && settles) {
        int node = d->stack[--top];
        while (node != 0 && mark_node(&d->walked, node)) {
          int kind = w[node];
          if (kind > 0) {
            settles = false;  // a thread waits for the next byte
            break;
          }
          if (kind == NODE_FORK) {
            d->stack[top++] = w[node + 2];
            node = w[node + 1];
          } else if (kind == NODE_START_ANCHOR && !(flags & AT_ANCHOR)) {
            break;
          } else {
            node = w[node + 1];  // $ passes: the input is taken to end here
          }
        }
      }
    }
  }
  d->settles[state] = settles;
  return settles;
}

namespace {

SpanDfa* build(const Pattern* p, int mode, bool stream) {
  SpanDfa* d = static_cast<SpanDfa*>(allocate_zeroed(sizeof(SpanDfa)));
  d->mode = mode;
  d->stream = stream;
  compute_byte_classes(&d->bytes, p);
  state_keys_init(&d->states, 16, 256);
  if (stream) d->settles = static_cast<int8_t*>(allocate(size_t(d->states.capacity)));
  size_t cells = size_t(d->states.capacity) * size_t(d->bytes.classes);
  d->next = static_cast<int32_t*>(allocate(sizeof(int32_t) * cells));
  d->target = static_cast<int32_t*>(allocate(sizeof(int32_t) * cells));
  d->action = static_cast<int32_t*>(allocate(sizeof(int32_t) * cells));
  d->end_group = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(d->states.capacity)));
  d->stored = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(d->states.capacity)));
  d->action_capacity = 16;
  d->actions = static_cast<Action*>(allocate(sizeof(Action) * size_t(d->action_capacity)));
  d->actions[0] = Action{-1, 0, true, 0, 0};
  d->action_count = 1;
  d->remap_capacity = 64;
  d->remaps = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(d->remap_capacity)));
  size_t nodes = size_t(p->length) + 1;
  // Every group holds at least one node, plus the fresh one.
  d->max_groups = p->length + 1;
  d->scratch = static_cast<int32_t*>(allocate(sizeof(int32_t) * (3 * nodes + 4)));
  d->group_nodes = static_cast<int32_t*>(allocate(sizeof(int32_t) * nodes));
  d->group_origin = static_cast<int32_t*>(allocate(sizeof(int32_t) * nodes));
  d->group_begin = static_cast<int32_t*>(allocate(sizeof(int32_t) * (nodes + 1)));
  node_marks_init(&d->claimed, nodes);
  node_marks_init(&d->walked, nodes);
  d->stack = static_cast<int32_t*>(allocate(sizeof(int32_t) * nodes));
  int32_t key[4] = {TAIL_FRESH, 1, 1, p->start};
  d->restart = state_for(d, key, 4);
  d->initial = d->restart;
  if (p->flags & PAT_START_ANCHOR) {
    key[0] |= AT_ANCHOR;
    d->initial = state_for(d, key, 4);
  }
  return d;
}

void free_one(SpanDfa* d) {
  release(d->next);
  release(d->target);
  release(d->action);
  release(d->end_group);
  release(d->stored);
  release(d->settles);
  state_keys_free(&d->states);
  release(d->actions);
  release(d->remaps);
  release(d->scratch);
  release(d->group_nodes);
  release(d->group_origin);
  release(d->group_begin);
  node_marks_free(&d->claimed);
  node_marks_free(&d->walked);
  release(d->stack);
  release(d);
}

// The search's group starts (two buffers, swapped by rearranging actions).
size_t* starts_a = nullptr;
size_t* starts_b = nullptr;
size_t starts_capacity = 0;

// The bit of Pattern::span_refused for an automaton.
int refusal_bit(int mode, bool stream) {
  return 1 << (((mode & PAT_SHORTEST) ? 2 : 0) | ((mode & PAT_NO_EMPTY) ? 1 : 0) | (stream ? 4 : 0));
}

SpanDfa* automaton(Pattern* p, int mode, bool stream) {
  SpanDfa* d = p->span_dfa;
  while (d && (d->mode != mode || d->stream != stream)) d = d->chain;
  if (!d) {
    d = build(p, mode, stream);
    d->chain = p->span_dfa;
    p->span_dfa = d;
  }
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stream searches (record separators)
// ---------------------------------------------------------------------------

namespace {

struct StreamSearch {
  Pattern* p;
  SpanDfa* d;
  int32_t row;
  size_t fed;      // bytes taken so far
  bool found;
  bool settled;
  bool dead;
  size_t best_start, best_end;
  size_t* starts;  // group starts, own buffers: searches may run between runs
  size_t* spare;
  size_t capacity;
};

StreamSearch stream;

}  // namespace

void span_dfa_free(SpanDfa* d) {
  while (d) {
    SpanDfa* next = d->chain;
    if (stream.d == d) stream.p = nullptr, stream.d = nullptr;
    free_one(d);
    d = next;
  }
}

int span_dfa_search(Pattern* p, const unsigned char* text, size_t length, size_t start, size_t anchor,
                    int mode, MatchSpan* match) {
  int mode_bit = refusal_bit(mode, false);
  if (p->back_references || (p->span_refused & mode_bit)) return -1;
  if (start > length) return 0;
  if (p->anchored && start != anchor) return 0;
  SpanDfa* d = automaton(p, mode, false);
  size_t need = size_t(p->length) + 2;
  if (need > starts_capacity) {
    starts_a = grow(starts_a, need);
    starts_b = grow(starts_b, need);
    starts_capacity = need;
  }
  size_t* starts = starts_a;
  size_t* spare = starts_b;
  bool found = false;
  size_t best_start = 0, best_end = 0;
  const int32_t classes = d->bytes.classes;
  // States as row offsets into the transition table.
  int32_t row = (start == anchor ? d->initial : d->restart) * classes;
  const int32_t restart = p->can_match_empty ? -1 : d->restart * classes;
  const uint8_t* class_of = d->bytes.class_of;
  size_t i = start;
  bool dead = false;
  for (;;) {
    // Plain cells neither match nor rearrange the starts.
    int32_t next = follow_rows(p, d->next, class_of, text, length, restart, &i, &row);
    if (next == 0) break;
    int cls = class_of[text[i]];
    size_t cell = size_t(row) + size_t(cls);
    int from = row / classes;
    int32_t target;
    if (next == kUnknown) {
      target = span_transition(d, p, from, cls);
      if (target == kUnknown) {
        // Too many states for this mode: the thread simulation serves it.
        p->span_refused |= mode_bit;
        return -1;
      }
    } else {
      target = d->target[cell];
    }
    int32_t act = d->action[cell];
    if (act) {
      const Action& a = d->actions[act];
      if (a.match_group >= 0) {
        found = true;
        best_start = a.match_group < d->stored[from] ? starts[a.match_group] : i;
        best_end = i + size_t(a.delta);
      }
      if (!a.identity) {
        const int32_t* r = d->remaps + a.remap_at;
        for (int j = 0; j < a.remap_count; ++j) spare[j] = r[j] == kFromFresh ? i : starts[r[j]];
        std::swap(starts, spare);
      }
    }
    if (target == kDead) {
      dead = true;
      break;
    }
    row = target * classes;
    ++i;
  }
  if (!dead && i == length) {
    int g = span_end_group(d, p, row / classes);
    if (g >= 0) {
      found = true;
      best_start = g < d->stored[row / classes] ? starts[g] : length;
      best_end = length;
    }
  }
  if (found) {
    match->start = best_start;
    match->end = best_end;
  }
  return found ? 1 : 0;
}

bool span_stream_begin(Pattern* p, int mode) {
  StreamSearch& s = stream;
  // The same separator as for the last record (the usual case) needs no
  // look-up: freeing a pattern's automata forgets them here.
  if (s.p != p || s.d->mode != mode || (p->span_refused & refusal_bit(mode, true))) {
    if (p->back_references || (p->span_refused & refusal_bit(mode, true))) return false;
    s.p = p;
    s.d = automaton(p, mode, true);
    size_t need = size_t(p->length) + 2;
    if (need > s.capacity) {
      s.starts = grow(s.starts, need);
      s.spare = grow(s.spare, need);
      s.capacity = need;
    }
  }
  // ^ never succeeds in a stream: the search starts in the unanchored state.
  s.row = s.d->restart * s.d->bytes.classes;
  s.fed = 0;
  s.found = s.settled = s.dead = false;
  return true;
}

int span_stream_run(const unsigned char* bytes, size_t n, size_t offset, size_t* taken) {
  StreamSearch& s = stream;
  Pattern* p = s.p;
  SpanDfa* d = s.d;
  const int32_t classes = d->bytes.classes;
  const int32_t restart = p->can_match_empty ? -1 : d->restart * classes;
  const uint8_t* class_of = d->bytes.class_of;
  const uint8_t* first = p->first_table;
  int32_t row = s.row;
  size_t i = 0;  // index in bytes; record offsets are offset + i
  while (!s.settled) {
    // A match may begin in one run and end in the next: candidates are
    // found by their first byte alone.
    int32_t next = follow_rows(d->next, class_of, bytes, n, restart, &i, &row, [first, bytes, n](size_t k) {
      while (k < n && !first[bytes[k]]) ++k;
      return k;
    });
    if (next == 0) break;
    int cls = class_of[bytes[i]];
    size_t cell = size_t(row) + size_t(cls);
    int at = row / classes;
    int32_t target;
    if (next == kUnknown) {
      target = span_transition(d, p, at, cls);
      if (target == kUnknown) {
        p->span_refused |= refusal_bit(d->mode, true);
        *taken = i;
        return -1;
      }
    } else {
      target = d->target[cell];
    }
    size_t here = offset + i;
    int32_t act = d->action[cell];
    if (act) {
      const Action& a = d->actions[act];
      if (a.match_group >= 0) {
        s.found = true;
        s.best_start = a.match_group < d->stored[at] ? s.starts[a.match_group] : here;
        s.best_end = here + size_t(a.delta);
      }
      if (!a.identity) {
        const int32_t* r = d->remaps + a.remap_at;
        for (int j = 0; j < a.remap_count; ++j) s.spare[j] = r[j] == kFromFresh ? here : s.starts[r[j]];
        std::swap(s.starts, s.spare);
      }
    }
    ++i;
    if (target == kDead) {
      s.dead = s.settled = true;
      break;
    }
    row = target * classes;
    if (d->settles[target] > 0) {  // known: the cell into it was built
      // The input taken to end here: a match ending here is the separator.
      int g = span_end_group(d, p, target);
      if (g >= 0) {
        s.found = true;
        s.best_start = g < d->stored[target] ? s.starts[g] : here + 1;
        s.best_end = here + 1;
      }
      s.settled = true;
    }
  }
  s.row = row;
  s.fed = offset + i;
  *taken = i;
  return s.settled ? 1 : 0;
}

bool span_stream_span(MatchSpan* span) {
  StreamSearch& s = stream;
  bool found = s.found;
  size_t best_start = s.best_start, best_end = s.best_end;
  if (!s.settled && !s.dead) {
    // The end of input: a match ending at the last byte taken counts.
    int state = s.row / s.d->bytes.classes;
    int g = span_end_group(s.d, s.p, state);
    if (g >= 0) {
      found = true;
      best_start = g < s.d->stored[state] ? s.starts[g] : s.fed;
      best_end = s.fed;
    }
  }
  if (found) {
    span->start = best_start;
    span->end = best_end;
  }
  return found;
}
