// Associative arrays: open addressing with linear probing over the array
// hash, growth at three quarters, deletion without tombstones, and key lists
// for for (k in a) sorted by SORTTYPE.
//
// In memory the table is split in two: the index (one 8-byte slot per
// position: the key's hash and the number of its element) decides the slot
// order, and the elements (key and value) live in pages of 256 (the first
// one grows to that size, so small arrays stay small).  Growth and deletion
// move only index slots.
//
// An array filled by split holds keys "1".."n" in its split form: the
// elements are numbered by their keys and the index stays empty.  The first
// use that needs more (a new key, a deletion, a walk, an outside lookup)
// gives it the hash form that inserting "1".."n" in order would have built,
// so nothing observable depends on which form an array has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cell.h"

enum ArrayKind : uint8_t { ARRAY_HASH = 1, ARRAY_KEYLIST = 2 };

// An element: 24 bytes.
struct HashSlot {
  String* key;  // one reference; null in the split form and on the free list
  Cell value;
};
static_assert(sizeof(HashSlot) == 24 || sizeof(void*) != 8);

struct IndexSlot {
  uint32_t hash;     // 0 = empty
  uint32_t element;  // the element's number
};

struct Array {
  int32_t refs;            // 32 bits in memory: no cell count can overflow it
  uint8_t kind;
  uint8_t watch;           // bound to SIGNAL: changes refresh the signal table
  uint16_t exponent;       // smallest e >= 1 with 2^e >= capacity
  uint32_t capacity;       // index slots
  uint32_t count;
  union {
    IndexSlot* index;      // hash array: capacity slots
    String** keys;         // key list: count keys in order
  } storage;
  HashSlot** pages;        // element pages of 256, page_slots entries
  uint32_t page_slots;
  uint32_t next_element;   // elements below this number have been handed out
  uint32_t free_element;   // first element of the free list (kNoElement: none)
  uint8_t split_form;      // keys "1".."count" are elements 0..count-1
  uint16_t first_page;     // elements page 0 holds (it grows from 8 to 256)
  // The key list last made for for (k in a), kept while no key is added or
  // removed (one reference; each walk holds its own), and its sort type.
  // Nested walks over one array then sort once.
  Array* key_list;
  int32_t key_list_sort;
  // While split stores its pieces: elements count..leftover-1 still hold the
  // previous pieces (their values owned), for reuse or release.
  uint32_t leftover;
};
static_assert(sizeof(Array) <= 64 || sizeof(void*) != 8);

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
// split's filling of its target: begin empties it as array_clear does (a
// split array keeps its previous pieces aside until end, and its pages);
// store puts piece k (k = 1, 2, ... in order; the value is handed over);
// store_text makes piece k from text, reusing the string of the previous
// piece k when nothing else holds it; end releases what was not reused.
void array_split_begin(Array* a);
void array_split_store(Array* a, uint32_t k, Cell* value);
void array_split_store_text(Array* a, uint32_t k, const char* bytes, size_t length);
void array_split_end(Array* a);
// Whether s is split's previous piece k, kept aside while the array is
// refilled (and k is the next piece to store).
bool array_split_previous(const Array* a, uint32_t k, const String* s);
// Walks in slot order (the order of SORTTYPE 0), for modules that read an
// array whole: the number of slots, and slot n's element (null when the slot
// is empty) with its hash.  Both give a split array its hash form first.
uint32_t array_slot_count(Array* a);
HashSlot* array_slot(Array* a, uint32_t n, uint32_t* hash = nullptr);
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
