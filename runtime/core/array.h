// Associative arrays: open addressing with linear probing over the array
// hash, growth at three quarters, pages of 256 slots above 256, deletion
// without tombstones, and key lists for for (k in a) sorted by SORTTYPE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cell.h"

enum ArrayKind : uint8_t { ARRAY_HASH = 1, ARRAY_KEYLIST = 2 };

// 32 bytes: two slots per cache line, so a probe touches one line.
struct HashSlot {
  uint32_t hash;  // 0 = empty
  String* key;    // one reference
#if UINTPTR_MAX == 0xFFFFFFFFu
  uint32_t pad[2];  // 32-bit machines: the same 32 bytes
#endif
  Cell value;
};
static_assert(sizeof(HashSlot) == 32);

struct Array {
  int32_t refs;            // 32 bits in memory: no cell count can overflow it
  uint8_t kind;
  uint8_t watch;           // bound to SIGNAL: changes refresh the signal table
  uint16_t exponent;       // smallest e >= 1 with 2^e >= capacity
  uint32_t capacity;
  uint32_t count;
  // Capacity <= 256: one block; above: pages of 256 slots.
  union {
    HashSlot* slots;
    HashSlot** pages;
    String** keys;         // key list: count keys in order
  } storage;
  // The key list last made for for (k in a), kept while no key is added or
  // removed (one reference; each walk holds its own), and its sort type.
  // Nested walks over one array then sort once.
  Array* key_list;
  int32_t key_list_sort;
};

// capacity is a size hint: at least 8 slots, above 256 a multiple of 256.
Array* array_new(uint32_t capacity = 8);
inline void array_retain(Array* a) { ++a->refs; }
void array_release(Array* a);

// The slot for key, or null.  With create, a missing key is inserted with an
// uninitialised value (the key gets its own reference).  A slot pointer is
// valid only until the next insertion or deletion in the same array.
HashSlot* array_find(Array* a, const String* key, bool create);
HashSlot* array_find_text(Array* a, const char* key, size_t length, bool create);

enum SubscriptFlags { SUB_CREATE = 1, SUB_FETCH = 2, SUB_ARRAY = 4 };
// The engine's element access; returns whether an element was found or made.
bool array_subscript(const Cell* array_cell, const Cell* index, Cell* out, int flags);
// Stores value (its reference is handed over); the key reference is released.
void array_set(Array* a, String* key, Cell* value);
void array_set_text(Array* a, const char* key, Cell* value);
void array_set_index(Array* a, uint32_t index, Cell* value);
// The engine's a[k] = v: value handed over; index converted with to_string.
void array_assign(const Cell* array_cell, const Cell* index, Cell* value);
void array_delete(Array* a, const String* key);
void array_clear(Array* a);
// Key list for for (k in a), sorted by sort type; an empty list for a non-array.
void array_keys(const Cell* array_cell, int sort_type, Cell* out);
String* keylist_at(const Array* list, uint32_t i);  // no new reference

// The comparison behind the sort types other than 0, 2 and 10 (bit 8, the
// descending order, is not applied here).  Negative, 0 or positive.
int natural_compare(const String* x, const String* y, int sort_type);

// Hook called after changes to an array whose watch flag is set.
extern void (*array_watch_hook)(Array* a);

// Builds a native array from a stored array inside a loaded image (the symbol
// table).  resolve maps image addresses to memory (null when invalid); the
// stored values are kept as image addresses in v.u.  Hash order is preserved.
Array* array_link(const unsigned char* stored, const unsigned char* (*resolve)(uint32_t address,
                                                                                size_t need));
