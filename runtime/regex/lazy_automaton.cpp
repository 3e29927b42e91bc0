// The machinery shared by the lazily built automata: byte classes, state key
// interning and node marks (see lazy_automaton.h).
//
// Owns no process-wide state.
#include "regex/lazy_automaton.h"

#include <algorithm>
#include <cstring>

namespace {

// Mixes each key element into the running value by xor, then multiply; equal keys always hash
// alike, so the table only needs a full compare on a hash match.
uint32_t hash_key(const int32_t* key, int n) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < n; ++i) h = (h ^ uint32_t(key[i])) * 16777619u;
  return h;
}

// Rebuilds the probe table at `size` slots, which must be a power of two because the mask `size -
// 1` stands in for a modulo.
void rehash(StateKeys* k, int size) {
  release(k->table);
  k->table_size = size;
  k->table = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(size)));
  // Every byte 0xFF makes each int32 slot -1, the empty marker that probing stops at.
  memset(k->table, 0xFF, sizeof(int32_t) * size_t(size));
  for (int s = 0; s < k->count; ++s) {
    // Stored hashes mean no key is rehashed; collisions probe linearly to the next free slot.
    uint32_t i = k->key_hash[s] & uint32_t(size - 1);
    while (k->table[i] >= 0) i = (i + 1) & uint32_t(size - 1);
    k->table[i] = s;
  }
}

}  // namespace

// Refines one partition of the 256 bytes per set node, splitting each class by whether the node
// accepts the byte.
void compute_byte_classes(ByteClasses* b, const Pattern* p) {
  memset(b->class_of, 0, sizeof b->class_of);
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
        // Old class times two plus the accept bit names the new class, so at most 512 keys; e.g.
        // one set [a-z] leaves bytes outside it in class 0 and 'a'..'z' in class 1.
        int key = b->class_of[c] * 2 + (set_accepts(w, node, c, fold) ? 1 : 0);
        if (remap[key] == 0xFF) remap[key] = uint8_t(fresh++);
        next_class[c] = remap[key];
      }
      memcpy(b->class_of, next_class, sizeof next_class);
      classes = fresh;
      node += 3 + kind;
    } else if (kind == NODE_EMPTY || kind == NODE_START_ANCHOR || kind == NODE_END_ANCHOR) {
      node += 3;
    } else {
      node += 4;
    }
  }
  b->classes = classes;
  // Walking down from 255 leaves the lowest byte of each class as its representative.
  for (int c = 255; c >= 0; --c) b->representative[b->class_of[c]] = uint8_t(c);
}

void state_keys_init(StateKeys* k, int capacity, size_t keys_capacity) {
  k->count = 0;
  k->capacity = capacity;
  k->key_at = static_cast<size_t*>(allocate(sizeof(size_t) * size_t(capacity)));
  k->key_size = static_cast<int32_t*>(allocate(sizeof(int32_t) * size_t(capacity)));
  k->key_hash = static_cast<uint32_t*>(allocate(sizeof(uint32_t) * size_t(capacity)));
  k->keys_used = 0;
  k->keys_capacity = keys_capacity;
  k->keys = static_cast<int32_t*>(allocate(sizeof(int32_t) * keys_capacity));
  k->table = nullptr;
  rehash(k, 64);
}

void state_keys_free(StateKeys* k) {
  release(k->key_at);
  release(k->key_size);
  release(k->key_hash);
  release(k->keys);
  release(k->table);
}

int intern_state(StateKeys* k, const int32_t* key, int n, int limit, bool* added) {
  *added = false;
  uint32_t h = hash_key(key, n);
  uint32_t mask = uint32_t(k->table_size - 1);
  // Hash, size and contents must all agree before an existing state is returned.
  for (uint32_t i = h & mask; k->table[i] >= 0; i = (i + 1) & mask) {
    int s = k->table[i];
    if (k->key_hash[s] == h && k->key_size[s] == n &&
        memcmp(k->keys + k->key_at[s], key, sizeof(int32_t) * size_t(n)) == 0)
      return s;
  }
  // The limit is checked only after the lookup, so states already known are still found once the
  // automaton is full.
  if (k->count >= limit) return -1;
  if (k->count == k->capacity) {
    k->capacity *= 2;
    k->key_at = grow(k->key_at, size_t(k->capacity));
    k->key_size = grow(k->key_size, size_t(k->capacity));
    k->key_hash = grow(k->key_hash, size_t(k->capacity));
  }
  if (k->keys_used + size_t(n) > k->keys_capacity) {
    k->keys_capacity = std::max(k->keys_capacity * 2, k->keys_used + size_t(n));
    k->keys = grow(k->keys, k->keys_capacity);
  }
  int s = k->count++;
  memcpy(k->keys + k->keys_used, key, sizeof(int32_t) * size_t(n));
  k->key_at[s] = k->keys_used;
  k->key_size[s] = n;
  k->key_hash[s] = h;
  k->keys_used += size_t(n);
  // The table is kept at most half full; the rehash already includes the new state, since count
  // was raised first.
  if (k->count * 2 > k->table_size) {
    rehash(k, k->table_size * 2);
  } else {
    uint32_t j = h & mask;
    while (k->table[j] >= 0) j = (j + 1) & mask;
    k->table[j] = s;
  }
  *added = true;
  return s;
}

void node_marks_init(NodeMarks* m, size_t size) {
  m->mark = static_cast<uint32_t*>(allocate_zeroed(sizeof(uint32_t) * size));
  // Round 0 is never current: the first next_round makes it 1, so zeroed marks read as unmarked.
  m->round = 0;
  m->size = size;
}

void node_marks_free(NodeMarks* m) { release(m->mark); }

void node_marks_reset(NodeMarks* m) {
  memset(m->mark, 0, sizeof(uint32_t) * m->size);
  // Called when the round wraps to 0; clearing the array makes round 1 safe to reuse.
  m->round = 1;
}
