// Reuse of the strings the input side makes once per record or field: a
// recycler keeps a reference to the last few strings it made, and one that
// nobody else holds any more (its count is back to 1) takes the next text
// instead of a new allocation.  Each recycler is process-wide state of the
// module that declares it.
#pragma once

#include <cstring>

#include "core/cell.h"

template <int Slots>
struct StringRecycler {
  static constexpr size_t kLimit = 16384;  // longer texts are not kept
  String* strings[Slots] = {};
  size_t capacities[Slots] = {};
  int next = 0;
  // Where the search for a free string starts: just after the last one
  // taken, since strings are usually let go in the order they were made.
  // Slots fill from the first, so an empty slot sends the search there.
  int start = 0;

  // A string holding bytes [0, n) with one reference for the caller.
  String* make(const char* bytes, size_t n) {
    String* s = reserve(n);
    std::memcpy(s->bytes, bytes, n);
    return s;
  }

  // A string of length n whose bytes the caller fills, with one reference
  // for the caller.
  String* reserve(size_t n) {
    for (int k = 0, i = start; k < Slots; ++k, i = i + 1 == Slots ? 0 : i + 1) {
      String* s = strings[i];
      if (!s) {
        i = -1;  // the next is the first slot
        continue;
      }
      if (s->refs == 1 && capacities[i] >= n) {
        start = i + 1 == Slots ? 0 : i + 1;
        s->length = uint32_t(n);
        s->bytes[n] = 0;
        string_retain(s);
        return s;
      }
    }
    if (n > kLimit) return string_alloc(n);
    size_t capacity = n < 120 ? 120 : n + n / 4;
    String* s = string_alloc(capacity);
    s->length = uint32_t(n);
    s->bytes[n] = 0;
    if (strings[next]) string_release(strings[next]);
    strings[next] = s;
    capacities[next] = capacity;
    next = (next + 1) % Slots;
    string_retain(s);
    return s;
  }
};
