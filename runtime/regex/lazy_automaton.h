// What the two lazily built automata (dfa.cpp: yes/no, span_dfa.cpp: match
// spans) share: byte classes over the compiled pattern's set nodes, the
// interning of state keys, per-node visit marks and the closure walk over
// the pattern's nodes.  Each automaton keeps its own state keys, tables and
// stepping rules; this is only the machinery under them.
//
// Owns no process-wide state: every structure here lives inside one automaton.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "regex/pattern.h"

template <typename T>
T* grow(T* block, size_t count) {
  return static_cast<T*>(reallocate(block, count * sizeof(T)));
}

// Bytes that every set node treats alike share a class; the representative
// of a class is its lowest byte.
struct ByteClasses {
  int classes;
  uint8_t class_of[256];
  uint8_t representative[256];
};

void compute_byte_classes(ByteClasses* b, const Pattern* p);

// The states of an automaton by key (a run of int32 the automaton defines),
// numbered in the order they were first asked for.
struct StateKeys {
  int count;
  int capacity;  // room for per-state arrays; owners grow theirs to match
  size_t* key_at;
  int32_t* key_size;
  uint32_t* key_hash;
  int32_t* keys;
  size_t keys_used, keys_capacity;
  int32_t* table;  // open addressing over state numbers, -1 empty
  int table_size;
};

void state_keys_init(StateKeys* k, int capacity, size_t keys_capacity);
void state_keys_free(StateKeys* k);

// The state whose key is key[0..n).  A state not seen before is added and
// *added set, unless `limit` states exist already: then -1 (the automaton has
// grown too large).  Adding may raise k->capacity.
int intern_state(StateKeys* k, const int32_t* key, int n, int limit, bool* added);

inline const int32_t* state_key(const StateKeys* k, int s) { return k->keys + k->key_at[s]; }

// One mark per pattern word, valid for the current round only: starting a
// round forgets every mark without touching the array (but once in 2^32).
struct NodeMarks {
  uint32_t* mark;
  uint32_t round;
  size_t size;
};

void node_marks_init(NodeMarks* m, size_t size);
void node_marks_free(NodeMarks* m);
void node_marks_reset(NodeMarks* m);

inline void next_round(NodeMarks* m) {
  if (++m->round == 0) node_marks_reset(m);
}

// Marks `node`; false when it was marked already this round.
inline bool mark_node(NodeMarks* m, int node) {
  if (m->mark[node] == m->round) return false;
  m->mark[node] = m->round;
  return true;
}

// The search loop both automata share: follows the cells of `table` that
// hold a plain target (its row offset, >= 0) from `*row` at text[*at],
// skipping to the next place a match can begin whenever the row is
// `restart` (skip(i) gives that place, or length).  Returns the first cell
// that needs the automaton's own care (< 0), with *at at its byte, or 0 when
// the text ran out (*at == length).
template <typename Skip>
inline int32_t follow_rows(const int32_t* table, const uint8_t* class_of, const unsigned char* text,
                           size_t length, int32_t restart, size_t* at, int32_t* row, Skip&& skip) {
  size_t i = *at;
  int32_t r = *row;
  int32_t next = 0;
  while (i < length) {
    if (r == restart) {
      i = skip(i);
      if (i == length) break;
    }
    // The hot loop: one table lookup per byte, four bytes a round; stepping
    // on in the restart row is right too, so it is looked for once a round.
    while (length - i >= 4) {
      int32_t a = table[r + class_of[text[i]]];
      if (a < 0) {
        next = a;
        goto stop;
      }
      int32_t b = table[a + class_of[text[i + 1]]];
      if (b < 0) {
        r = a, i += 1, next = b;
        goto stop;
      }
      int32_t c = table[b + class_of[text[i + 2]]];
      if (c < 0) {
        r = b, i += 2, next = c;
        goto stop;
      }
      int32_t d = table[c + class_of[text[i + 3]]];
      if (d < 0) {
        r = c, i += 3, next = d;
        goto stop;
      }
      r = d, i += 4;
      if (r == restart) break;
    }
    if (r == restart && length - i >= 4) continue;
    while (i < length) {
      next = table[r + class_of[text[i]]];
      if (next < 0) goto stop;
      r = next;
      ++i;
    }
    next = 0;
  }
stop:
  *at = i;
  *row = r;
  return next < 0 ? next : 0;
}

// follow_rows over a whole subject: the candidates of find_candidate.
inline int32_t follow_rows(const Pattern* p, const int32_t* table, const uint8_t* class_of,
                           const unsigned char* text, size_t length, int32_t restart, size_t* at,
                           int32_t* row) {
  return follow_rows(table, class_of, text, length, restart, at, row,
                     [p, text, length](size_t i) { return find_candidate(p, text, i, length); });
}

enum ClosureResult : int {
  ACCEPT_BEFORE = 1,  // the accepting end is reachable before the byte (or at the end)
  ACCEPT_AFTER = 2,   // a set accepting the byte leads to the accepting end
};

// Walks the closures of nodes[0..n) in this round of `walked` (the caller
// starts the round).  byte >= 0: every set accepting it hands its successor
// node to successor(next); byte < 0 (end of input): only whether the
// accepting end is reachable.  ^ is passed only at_anchor, $ only at the end.
// Returns ClosureResult bits; kStopAtAccept returns at the first one.
// `stack` has room for one entry per pattern word.
template <bool kStopAtAccept, typename Successor>
inline int walk_closure(const Pattern* p, NodeMarks* walked, int32_t* stack, const int32_t* nodes, int n,
                        bool at_anchor, int byte, Successor&& successor) {
  const int16_t* w = p->words;
  bool fold = p->flags & PAT_IGNORE_CASE;
  int result = 0;
  int top = 0;
  for (int i = 0; i < n; ++i) stack[top++] = nodes[i];
  while (top > 0) {
    int node = stack[--top];
    for (;;) {
      if (node == 0) {
        if (kStopAtAccept) return ACCEPT_BEFORE;
        result |= ACCEPT_BEFORE;
        break;
      }
      if (!mark_node(walked, node)) break;
      int kind = w[node];
      if (kind > 0) {
        if (byte >= 0 && set_accepts(w, node, unsigned(byte), fold)) {
          int next = set_next(w, node);
          if (next != 0) {
            successor(next);
          } else {
            if (kStopAtAccept) return ACCEPT_AFTER;
            result |= ACCEPT_AFTER;
          }
        }
        break;
      }
      if (kind == NODE_FORK) {
        stack[top++] = w[node + 2];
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
  return result;
}
