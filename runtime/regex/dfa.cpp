// The yes/no automaton: a deterministic automaton built lazily, one state and
// one transition at a time, from the same compiled pattern the thread
// simulation runs.  A state is the set of automaton nodes at which threads
// are listed (what the simulation's thread list holds, without the starts);
// it answers "is there a match at or after this offset" in one table lookup
// per byte.  Searches that need a span or group spans still run the thread
// simulation; this automaton lets them give up early when there is nothing
// to find, and serves the ~ operator and bare /re/ patterns entirely.
//
// Owns: each pattern's automaton (Pattern::dfa), freed with the pattern.
#include <algorithm>
#include <cstring>

#include "image/alloc.h"
#include "regex/pattern.h"

namespace {

constexpr int kMaxStates = 2000;
constexpr int32_t kUnknown = -1;
constexpr int32_t kMatch = -2;
constexpr int32_t kDead = -3;
constexpr int32_t kAnchorMarker = -1;  // first key element of the state "at the anchor"

}  // namespace

struct Dfa {
  int classes;
  uint8_t class_of[256];
  uint8_t representative[256];
  int count;
  int capacity;
  int32_t* transitions;  // count * classes
  int8_t* end_match;     // -1 unknown, 0, 1
  size_t* key_offset;    // into keys
  int32_t* key_size;
  uint32_t* key_hash;
  int32_t* keys;
  size_t keys_used;
  size_t keys_capacity;
  int32_t* table;  // open addressing over state numbers, -1 empty
  int table_size;
  int initial;     // {start} at the anchor position
  int restart;     // {start} elsewhere
  // Building scratch.
  int32_t* set;
  int set_count;
  uint32_t* seen;   // per node: stamp of the set being built
  uint32_t* walked; // per node: stamp of the closure walk
  uint32_t stamp;
  int32_t* stack;
};

namespace {

uint32_t hash_key(const int32_t* key, int n) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < n; ++i) h = (h ^ uint32_t(key[i])) * 16777619u;
  return h;
}

void rehash(Dfa* d, int size) {
  release(d->table);
  d->table_size = size;
  d->table = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(size)));
  memset(d->table, 0xFF, sizeof(int32_t) * size_t(size));
  for (int s = 0; s < d->count; ++s) {
    uint32_t i = d->key_hash[s] & uint32_t(size - 1);
    while (d->table[i] >= 0) i = (i + 1) & uint32_t(size - 1);
    d->table[i] = s;
  }
}

// The state for d->set (sorted, anchor marker first); -1 when the automaton
// has reached its size limit.
int state_for(Dfa* d) {
  int n = d->set_count;
  const int32_t* key = d->set;
  uint32_t h = hash_key(key, n);
  uint32_t i = h & uint32_t(d->table_size - 1);
  for (; d->table[i] >= 0; i = (i + 1) & uint32_t(d->table_size - 1)) {
    int s = d->table[i];
    if (d->key_hash[s] == h && d->key_size[s] == n &&
        memcmp(d->keys + d->key_offset[s], key, sizeof(int32_t) * size_t(n)) == 0)
      return s;
  }
  if (d->count >= kMaxStates) return -1;
  if (d->count == d->capacity) {
    d->capacity *= 2;
    d->transitions = static_cast<int32_t*>(
        reallocate(d->transitions, sizeof(int32_t) * size_t(d->capacity) * size_t(d->classes)));
    d->end_match = static_cast<int8_t*>(reallocate(d->end_match, size_t(d->capacity)));
    d->key_offset = static_cast<size_t*>(reallocate(d->key_offset, sizeof(size_t) * size_t(d->capacity)));
    d->key_size = static_cast<int32_t*>(reallocate(d->key_size, sizeof(int32_t) * size_t(d->capacity)));
    d->key_hash = static_cast<uint32_t*>(reallocate(d->key_hash, sizeof(uint32_t) * size_t(d->capacity)));
  }
  if (d->keys_used + size_t(n) > d->keys_capacity) {
    d->keys_capacity = std::max(d->keys_capacity * 2, d->keys_used + size_t(n));
    d->keys = static_cast<int32_t*>(reallocate(d->keys, sizeof(int32_t) * d->keys_capacity));
  }
  int s = d->count++;
  memcpy(d->keys + d->keys_used, key, sizeof(int32_t) * size_t(n));
  d->key_offset[s] = d->keys_used;
  d->key_size[s] = n;
  d->key_hash[s] = h;
  d->keys_used += size_t(n);
  d->end_match[s] = -1;
  for (int c = 0; c < d->classes; ++c) d->transitions[size_t(s) * size_t(d->classes) + size_t(c)] = kUnknown;
  if (d->count * 2 > d->table_size)
    rehash(d, d->table_size * 2);
  else {
    uint32_t j = h & uint32_t(d->table_size - 1);
    while (d->table[j] >= 0) j = (j + 1) & uint32_t(d->table_size - 1);
    d->table[j] = s;
  }
  return s;
}

void add_to_set(Dfa* d, int node) {
  if (d->seen[node] == d->stamp) return;
  d->seen[node] = d->stamp;
  d->set[d->set_count++] = node;
}

// Walks the closures of the state's nodes.  With byte >= 0: collects the
// successors of the sets accepting it into d->set and returns whether a
// match ends before or right after the byte.  With byte < 0 (end of input):
// returns whether the accepting end is reachable.
bool closure(Dfa* d, const Pattern* p, int state, int byte) {
  const int16_t* w = p->words;
  bool fold = p->flags & PAT_IGNORE_CASE;
  const int32_t* key = d->keys + d->key_offset[state];
  int n = d->key_size[state];
  bool at_anchor = n > 0 && key[0] == kAnchorMarker;
  int top = 0;
  for (int i = at_anchor ? 1 : 0; i < n; ++i) d->stack[top++] = key[i];
  while (top > 0) {
    int node = d->stack[--top];
    for (;;) {
      if (node == 0) return true;
      if (d->walked[node] == d->stamp) break;
      d->walked[node] = d->stamp;
      int kind = w[node];
      if (kind > 0) {
        if (byte >= 0 && set_accepts(w, node, unsigned(byte), fold)) {
          int next = set_next(w, node);
          if (next == 0) return true;
          add_to_set(d, next);
        }
        break;
      }
      if (kind == NODE_FORK) {
        d->stack[top++] = w[node + 2];
        node = w[node + 1];
      } else if (kind == NODE_START_ANCHOR) {
        if (!at_anchor) break;
        node = w[node + 1];
      } else if (kind == NODE_END_ANCHOR) {
        if (byte >= 0) break;
        node = w[node + 1];
      } else {
        node = w[node + 1];
      }
    }
  }
  return false;
}

void next_stamp(Dfa* d, const Pattern* p) {
  if (++d->stamp == 0) {
    memset(d->seen, 0, sizeof(uint32_t) * size_t(p->length));
    memset(d->walked, 0, sizeof(uint32_t) * size_t(p->length));
    d->stamp = 1;
  }
}

// Computes the transition of `state` on byte class `cls`.
int32_t transition(Dfa* d, const Pattern* p, int state, int cls) {
  next_stamp(d, p);
  d->set_count = 0;
  int32_t result;
  if (closure(d, p, state, d->representative[cls])) {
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
  d->transitions[size_t(state) * size_t(d->classes) + size_t(cls)] = result >= 0 ? result * d->classes : result;
  return result;
}

bool matches_at_end(Dfa* d, const Pattern* p, int state) {
  if (d->end_match[state] < 0) {
    next_stamp(d, p);
    d->end_match[state] = closure(d, p, state, -1) ? 1 : 0;
  }
  return d->end_match[state];
}

// Byte classes: bytes that every set node treats alike share a class.
void compute_classes(Dfa* d, const Pattern* p) {
  memset(d->class_of, 0, sizeof d->class_of);
  int classes = 1;
  bool fold = p->flags & PAT_IGNORE_CASE;
  const int16_t* w = p->words;
  uint8_t remap[512];
  for (int node = kPatternHeaderWords + 1; node < p->length;) {
    int kind = w[node];
    if (kind > 0) {
      memset(remap, 0xFF, sizeof remap);
      int fresh = 0;
      uint8_t next_class[256];
      for (unsigned c = 0; c < 256; ++c) {
        int key = d->class_of[c] * 2 + (set_accepts(w, node, c, fold) ? 1 : 0);
        if (remap[key] == 0xFF) remap[key] = uint8_t(fresh++);
        next_class[c] = remap[key];
      }
      memcpy(d->class_of, next_class, sizeof next_class);
      classes = fresh;
      node += 3 + kind;
    } else if (kind == NODE_EMPTY || kind == NODE_START_ANCHOR || kind == NODE_END_ANCHOR) {
      node += 3;
    } else {
      node += 4;
    }
  }
  d->classes = classes;
  for (int c = 255; c >= 0; --c) d->representative[d->class_of[c]] = uint8_t(c);
}

Dfa* build(const Pattern* p) {
  Dfa* d = static_cast<Dfa*>(allocate_zeroed(sizeof(Dfa)));
  compute_classes(d, p);
  d->capacity = 16;
  d->transitions = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(d->capacity) * size_t(d->classes)));
  d->end_match = static_cast<int8_t*>(allocate(size_t(d->capacity)));
  d->key_offset = static_cast<size_t*>(allocate(sizeof(size_t) * size_t(d->capacity)));
  d->key_size = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(d->capacity)));
  d->key_hash = static_cast<uint32_t*>(allocate(sizeof(uint32_t) * size_t(d->capacity)));
  d->keys_capacity = 64;
  d->keys = static_cast<int32_t*>(allocate(sizeof(int32_t) * d->keys_capacity));
  d->table = nullptr;
  rehash(d, 64);
  d->set = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(p->length + 1)));
  d->seen = static_cast<uint32_t*>(allocate_zeroed(sizeof(uint32_t) * size_t(p->length)));
  d->walked = static_cast<uint32_t*>(allocate_zeroed(sizeof(uint32_t) * size_t(p->length)));
  d->stack = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(p->length + 1)));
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
  release(d->transitions);
  release(d->end_match);
  release(d->key_offset);
  release(d->key_size);
  release(d->key_hash);
  release(d->keys);
  release(d->table);
  release(d->set);
  release(d->seen);
  release(d->walked);
  release(d->stack);
  release(d);
}

int dfa_matches(Pattern* p, const unsigned char* text, size_t length, size_t start, size_t anchor) {
  if (p->back_references || p->dfa_refused) return -1;
  if (start > length) return 0;
  if (p->anchored && start != anchor) return 0;
  if (!p->dfa) p->dfa = build(p);
  Dfa* d = p->dfa;
  const int32_t classes = d->classes;
  // States as row offsets into the transition table.
  int32_t row = (start == anchor ? d->initial : d->restart) * classes;
  const int32_t restart = p->can_match_empty ? -1 : d->restart * classes;
  const uint8_t* class_of = d->class_of;
  const int32_t* table = d->transitions;
  size_t i = start;
  while (i < length) {
    if (row == restart) {
      i = find_candidate(p, text, i, length);
      if (i == length) break;
    }
    // The hot loop: one table lookup per byte until something needs care.
    int32_t next;
    do {
      next = table[row + class_of[text[i]]];
      if (next < 0) break;
      row = next;
      ++i;
    } while (i < length && row != restart);
    if (next >= 0) continue;
    if (next == kUnknown) {
      next = transition(d, p, row / classes, class_of[text[i]]);
      if (next == kUnknown) {
        // Too many states: this pattern runs on the thread simulation.
        p->dfa_refused = true;
        dfa_free(d);
        p->dfa = nullptr;
        return -1;
      }
      table = d->transitions;
      if (next >= 0) next *= classes;
    }
    if (next == kMatch) return 1;
    if (next == kDead) return 0;
    row = next;
    ++i;
  }
  return matches_at_end(d, p, row / classes) ? 1 : 0;
}
