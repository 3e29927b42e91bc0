// Associative arrays: the open-addressing hash table behind every AWK array,
// its growth and deletion rules, the split form of split's results, the key
// lists of for (k in a) with their sort orders, and the linking of the symbol
// table stored in an image.
//
// Owns: the watch hook pointer, the last-element memo and the permanent
// index keys.  Arrays themselves belong to the cells that hold them
// (reference counted).
//
// The slot order is observable (SORTTYPE 0) and the stored symbol table is
// laid out by the same rules, so the placement rules here are exact: home
// slot = hash mod capacity, linear probing upward with wrap-around, growth to
// twice the capacity when the count would exceed three quarters (every entry
// re-placed in slot order), deletion by re-placing the rest of the cluster
// instead of leaving tombstones.  Only index slots (hash and element number)
// move; elements stay where they were made.
#include "core/array.h"

#include <cstring>

#include "core/report.h"
#include "core/alloc.h"
#include "image/image_format.h"

void (*array_watch_hook)(Array* a) = nullptr;

namespace {

constexpr uint32_t kPageSlots = imgfmt::kArrayPageSlots;
constexpr uint32_t kElementsPerPage = 256;
constexpr uint32_t kStartCapacity = 8;
constexpr uint32_t kNoElement = 0xFFFFFFFFu;

uint16_t exponent_for(uint32_t capacity) {
  uint16_t e = 1;
  while (e < 32 && (uint64_t(1) << e) < capacity) ++e;
  return e;
}

// The last two elements found or made: a[k]++ and a[k] op= v look the same
// key up twice in a row (fetch, then store), and a loop such as
// for (j in x) ... x[i] - x[j] alternates between two keys; a lookup of
// either takes the element from here without hashing or probing.  The memo
// is trusted only while the layout epoch is unchanged: every change that
// frees, moves or empties elements (deletion, clearing, release, a change of
// form, the first page growing) starts a new epoch, so no pointer dangles.
// The key is still compared, against the element's own key, which the
// table keeps alive.
struct LastElement {
  const Array* array;
  HashSlot* slot;
  uint64_t epoch;
};
uint64_t layout_epoch = 1;
LastElement last_elements[2] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 0}};

// The element becomes the most recent one (the other one stays second).
inline void remember(const Array* a, HashSlot* s) {
  last_elements[1] = last_elements[0];
  last_elements[0] = {a, s, layout_epoch};
}

inline void layout_changed() { ++layout_epoch; }

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

inline HashSlot* element_at(const Array* a, uint32_t e) {
  return &a->pages[e / kElementsPerPage][e % kElementsPerPage];
}

// Makes sure element e has storage (elements are handed out in order).  The
// first page grows by doubling from 8 elements, moving its elements (a new
// layout epoch); the later pages hold 256 from the start.
void reach_element(Array* a, uint32_t e) {
  const uint32_t page = e / kElementsPerPage;
  if (page >= a->page_slots) {
    uint32_t slots = a->page_slots ? a->page_slots * 2 : 4;
    while (slots <= page) slots *= 2;
    a->pages = static_cast<HashSlot**>(reallocate(a->pages, size_t(slots) * sizeof(HashSlot*)));
    for (uint32_t p = a->page_slots; p < slots; ++p) a->pages[p] = nullptr;
    a->page_slots = slots;
  }
  if (page == 0) {
    if (e < a->first_page) return;
    uint32_t room = a->first_page ? a->first_page : 8;
    while (room <= e) room *= 2;
    if (a->first_page) layout_changed();
    a->pages[0] = static_cast<HashSlot*>(reallocate(a->pages[0], room * sizeof(HashSlot)));
    a->first_page = uint16_t(room);
    return;
  }
  if (!a->pages[page])
    a->pages[page] = static_cast<HashSlot*>(allocate(kElementsPerPage * sizeof(HashSlot)));
}

// Whether the next element (number e, handed out in order) already has storage.
inline bool element_ready(const Array* a, uint32_t e) {
  return e < a->first_page || (e >= kElementsPerPage && e % kElementsPerPage != 0);
}

// A fresh element (key and value unset): the free list first, else the next.
uint32_t new_element(Array* a) {
  uint32_t e = a->free_element;
  if (e != kNoElement) {
    a->free_element = element_at(a, e)->value.v.u;
    return e;
  }
  e = a->next_element++;
  if (e == kNoElement) internal_error(0x1604);
  reach_element(a, e);
  return e;
}

void free_element(Array* a, uint32_t e) {
  HashSlot* s = element_at(a, e);
  s->key = nullptr;
  s->value.tag = TAG_UNINIT;
  s->value.v.bits = 0;
  s->value.v.u = a->free_element;
  a->free_element = e;
}

// Releases the element pages from page `keep` on (the table stays).
void free_pages(Array* a, uint32_t keep) {
  for (uint32_t p = keep; p < a->page_slots; ++p) {
    release(a->pages[p]);
    a->pages[p] = nullptr;
  }
  if (keep == 0) a->first_page = 0;
}

// ---------------------------------------------------------------------------
// The index
// ---------------------------------------------------------------------------

// A zeroed index of the given capacity (already rounded).
void make_index(Array* a, uint32_t capacity) {
  a->capacity = capacity;
  a->exponent = exponent_for(capacity);
  a->storage.index = static_cast<IndexSlot*>(allocate_zeroed(size_t(capacity) * sizeof(IndexSlot)));
}

void check_storage(const Array* a) {
  if (a->kind != ARRAY_HASH) internal_error(0x1600);
  if (a->capacity && !a->storage.index) internal_error(0x1601);
}


// The home slot: hash mod capacity (a mask for the usual power-of-two sizes).
inline uint32_t home(uint32_t capacity, uint32_t h) {
  return (capacity & (capacity - 1)) == 0 ? h & (capacity - 1) : h % capacity;
}

// Whether n bytes at x and y are the same: keys of up to 16 bytes (most
// are) in two loads per side that stay within the bytes.
inline bool same_bytes(const char* x, const char* y, size_t n) {
  if (n >= 8) {
    if (n > 16) return x[0] == y[0] && std::memcmp(x, y, n) == 0;
    uint64_t a, b, c, d;
    std::memcpy(&a, x, 8);
    std::memcpy(&b, y, 8);
    std::memcpy(&c, x + n - 8, 8);
    std::memcpy(&d, y + n - 8, 8);
    return ((a ^ b) | (c ^ d)) == 0;
  }
  if (n >= 4) {
    uint32_t a, b, c, d;
    std::memcpy(&a, x, 4);
    std::memcpy(&b, y, 4);
    std::memcpy(&c, x + n - 4, 4);
    std::memcpy(&d, y + n - 4, 4);
    return ((a ^ b) | (c ^ d)) == 0;
  }
  if (n == 0) return true;
  return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
}

inline bool same_key(const String* k, const char* key, size_t length) {
  if (k->length != length) return false;
  if (k->bytes == key) return true;  // the slot's own key (a for (k in a) walk's)
  return same_bytes(k->bytes, key, length);
}

struct Probe {
  IndexSlot* slot;  // the entry, or the empty slot where it would go; null when full
  HashSlot* element;  // found: the element
};

[[gnu::always_inline]] inline Probe probe(const Array* a, uint32_t h, const char* key,
                                          size_t length) {
  const uint32_t capacity = a->capacity;
  IndexSlot* index = a->storage.index;
  uint32_t n = home(capacity, h);
  for (uint32_t i = 0; i < capacity; ++i) {
    IndexSlot* s = &index[n];
    if (s->hash == h) {
      HashSlot* e = element_at(a, s->element);
      if (!e->key) internal_error(0x1602);
      if (same_key(e->key, key, length)) return {s, e};
    } else if (s->hash == 0) {
      return {s, nullptr};
    }
    if (++n == capacity) n = 0;
  }
  return {nullptr, nullptr};
}

// Puts an index entry at the first empty slot from its home slot.
IndexSlot* place(Array* a, IndexSlot entry) {
  const uint32_t capacity = a->capacity;
  IndexSlot* index = a->storage.index;
  uint32_t n = home(capacity, entry.hash);
  for (uint32_t i = 0; i < capacity; ++i) {
    if (index[n].hash == 0) {
      index[n] = entry;
      return &index[n];
    }
    if (++n == capacity) n = 0;
  }
  internal_error(0x1603);
}

// Doubles the capacity: every entry moves, in slot order, to the first empty
// slot from its new home in a fresh index.
void grow(Array* a) {
  const uint32_t old_capacity = a->capacity;
  const uint32_t new_capacity = old_capacity * 2;
  if (new_capacity < old_capacity || new_capacity > (1u << 30)) internal_error(0x1604);
  IndexSlot* old = a->storage.index;
  make_index(a, new_capacity);
  for (uint32_t n = 0; n < old_capacity; ++n)
    if (old[n].hash) place(a, old[n]);
  release(old);
}

// A key was added or removed: the kept key list no longer matches.
inline void drop_key_list(Array* a) {
  if (Array* list = a->key_list) {
    a->key_list = nullptr;
    array_release(list);
  }
}

// Enters element e under hash h as the count-th entry; `empty` is the slot a
// missed probe found (null when the table was full).
void enter(Array* a, uint32_t h, uint32_t e, uint32_t count, IndexSlot* empty) {
  IndexSlot entry = {h, e};
  if (uint64_t(a->capacity) * 3 < uint64_t(count) * 4 || !empty) {
    grow(a);
    place(a, entry);
    return;
  }
  *empty = entry;
}

// Inserts a key known to be absent; takes over one reference to key.
HashSlot* insert(Array* a, uint32_t h, String* key, IndexSlot* empty) {
  if (a->key_list) drop_key_list(a);
  ++a->count;
  uint32_t e = new_element(a);
  HashSlot* s = element_at(a, e);
  s->key = key;
  std::memset(static_cast<void*>(&s->value), 0, sizeof s->value);
  enter(a, h, e, a->count, empty);
  return s;
}

inline uint32_t hash_of(const char* bytes, size_t length) {
  return imgfmt::array_hash(reinterpret_cast<const unsigned char*>(bytes), length);
}

// ---------------------------------------------------------------------------
// The split form
// ---------------------------------------------------------------------------

// Keys "1" ... "4096", made once and permanent: split results that take the
// hash form allocate no key below that.
constexpr uint32_t kCachedIndexKeys = 4096;
String* index_keys[kCachedIndexKeys + 1];

// The key text of index k with one reference for the caller.
String* index_key(uint32_t k) {
  char room[16];
  char* end = room + sizeof room;
  char* p = end;
  uint32_t m = k;
  do *--p = char('0' + m % 10); while (m /= 10);
  if (k > kCachedIndexKeys) return string_new(p, size_t(end - p));
  if (!index_keys[k]) {
    index_keys[k] = string_new(p, size_t(end - p));
    index_keys[k]->refs = kPermanentRefs;
  }
  return index_keys[k];
}

// The element number of a key in the split form: keys "1".."count" written
// as split writes them (no sign, no leading zero); kNoElement otherwise.
uint32_t split_element(const Array* a, const char* bytes, size_t length) {
  if (length == 0 || length > 10 || bytes[0] == '0') return kNoElement;
  uint64_t k = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned d = unsigned(static_cast<unsigned char>(bytes[i])) - '0';
    if (d > 9) return kNoElement;
    k = k * 10 + d;
  }
  return k <= a->count ? uint32_t(k - 1) : kNoElement;
}

// Gives a split array the hash form: keys "1".."count" entered in order into
// the empty index, growing as inserting them one by one would.
void leave_split_form(Array* a) {
  a->split_form = 0;
  layout_changed();
  for (uint32_t e = 0; e < a->count; ++e) {
    String* key = index_key(e + 1);
    element_at(a, e)->key = key;
    uint32_t h = hash_of(key->bytes, key->length);
    Probe p = probe(a, h, key->bytes, key->length);
    if (p.element) internal_error(0x1604);
    enter(a, h, e, e + 1, p.slot);
  }
}

inline void settle(Array* a) {
  if (a->split_form) leave_split_form(a);
}

// Whether releasing the value may have effects beyond freeing memory (a
// stream closed, an array with its own values): those are released in slot
// order, so a split array takes its hash form first.
inline bool plain_value(const Cell& c) {
  return c.tag <= TAG_FIELD || c.tag == TAG_VMSTRING || c.tag == TAG_VMFIELD;
}

bool only_plain_values(const Array* a) {
  for (uint32_t e = 0; e < a->count; ++e)
    if (!plain_value(element_at(a, e)->value)) return false;
  return true;
}

// Releases the previous pieces that split did not reuse.
void drop_leftovers(Array* a) {
  while (a->leftover > a->count) {
    HashSlot* s = element_at(a, --a->leftover);
    Cell value = s->value;
    set_uninit(&s->value);
    cell_release(&value);
  }
  a->leftover = 0;
  if (a->split_form) a->next_element = a->count;
}

void notify(Array* a) {
  if (a->watch && array_watch_hook) array_watch_hook(a);
}

// The text of a subscript without allocating for the common kinds: strings
// and fields use their own bytes, integers are written into `room`.  Other
// kinds convert with to_string; `owned` then holds that reference.
struct KeyText {
  const char* bytes;
  size_t length;
  String* string;  // the key as an object when one exists (no reference)
  String* owned;   // a reference to release afterwards
  char room[16];
};

void key_text(const Cell* index, KeyText* k) {
  k->owned = nullptr;
  switch (index->tag) {
    case TAG_STRING:
    case TAG_FIELD:
      k->string = index->v.s;
      k->bytes = index->v.s->bytes;
      k->length = index->v.s->length;
      return;
    case TAG_INT: {
      char* end = k->room + sizeof k->room;
      char* p = end;
      int32_t i = index->v.i;
      uint32_t m = i < 0 ? 0u - uint32_t(i) : uint32_t(i);
      do *--p = char('0' + m % 10); while (m /= 10);
      if (i < 0) *--p = '-';
      k->string = nullptr;
      k->bytes = p;
      k->length = size_t(end - p);
      return;
    }
    case TAG_UNINIT:
      k->string = empty_string;
      k->bytes = empty_string->bytes;
      k->length = 0;
      return;
    default:
      k->owned = to_string(index);
      k->string = k->owned;
      k->bytes = k->owned->bytes;
      k->length = k->owned->length;
      return;
  }
}

// Find or create the element named by a key text.  A split array answers
// its own keys in place; anything else gives it the hash form.
HashSlot* element(Array* a, const KeyText& k, bool create) {
  check_storage(a);
  if (a->split_form) {
    uint32_t e = split_element(a, k.bytes, k.length);
    if (e != kNoElement) return element_at(a, e);
    if (!create) return nullptr;
    leave_split_form(a);
  }
  for (int m = 0; m < 2; ++m) {
    const LastElement& last = last_elements[m];
    if (a != last.array || last.epoch != layout_epoch) continue;
    HashSlot* s = last.slot;
    if (s->key == k.string || same_key(s->key, k.bytes, k.length)) {
      if (m) {
        last_elements[1] = last_elements[0];
        last_elements[0] = {a, s, layout_epoch};
      }
      return s;
    }
  }
  uint32_t h = hash_of(k.bytes, k.length);
  Probe p = probe(a, h, k.bytes, k.length);
  if (p.element) {
    remember(a, p.element);
    return p.element;
  }
  if (!create) return nullptr;
  String* key;
  if (k.string) {
    key = k.string;
    string_retain(key);
  } else {
    key = string_new(k.bytes, k.length);
  }
  HashSlot* s = insert(a, h, key, p.slot);
  remember(a, s);
  return s;
}

void note_uninitialized_index(const Cell* index, int flags) {
  if (index->tag == TAG_UNINIT && (flags & (SUB_CREATE | SUB_ARRAY)))
    report('n', "Uninitialized variable used as array index");
}

// Stores value (handed over) into the element; the old value is released
// after the store, so a release that reaches other arrays sees a consistent
// table.
void store(HashSlot* s, Cell* value) {
  Cell old = s->value;
  s->value = *value;
  cell_release(&old);
}

// Releases the keys and values of a table taken out of its array (`old`
// holds the index and the element pages): in slot order for the hash form,
// in element order for the split form (plain values only).
void release_contents(Array* old) {
  if (old->split_form) {
    for (uint32_t e = 0; e < old->count; ++e) {
      HashSlot* s = element_at(old, e);
      Cell value = s->value;
      set_uninit(&s->value);
      cell_release(&value);
    }
    return;
  }
  for (uint32_t n = 0; n < old->capacity; ++n) {
    IndexSlot* slot = &old->storage.index[n];
    if (!slot->hash) continue;
    HashSlot* s = element_at(old, slot->element);
    slot->hash = 0;
    String* key = s->key;
    Cell value = s->value;
    s->key = nullptr;
    set_uninit(&s->value);
    if (key) string_release(key);
    cell_release(&value);
  }
}

// Frees what make_index and the element pages hold.
void free_storage(Array* old) {
  release(old->storage.index);
  if (old->pages) {
    free_pages(old, 0);
    release(old->pages);
  }
}

// ---------------------------------------------------------------------------
// Key lists and their orders
// ---------------------------------------------------------------------------

int byte_compare(const String* x, const String* y) {
  size_t n = x->length < y->length ? x->length : y->length;
  int c = std::memcmp(x->bytes, y->bytes, n);
  if (c) return c;
  return x->length < y->length ? -1 : x->length > y->length ? 1 : 0;
}

// Bytes of a key, with the terminating NUL at position length and NULs past it.
struct KeyBytes {
  const unsigned char* bytes;
  size_t length;
  unsigned at(size_t i) const { return i < length ? bytes[i] : 0u; }
};

inline bool is_digit(unsigned c) { return c - '0' < 10u; }
inline bool is_letter(unsigned c) { return ((c | 0x20u) - 'a') < 26u; }
inline bool is_space(unsigned c) { return c == ' ' || (c - '\t') < 5u; }
inline unsigned upper(unsigned c) { return (c - 'a') < 26u ? c - 0x20u : c; }

enum NaturalBits { NAT_NUMERIC = 1, NAT_IGNORE_CASE = 4, NAT_NO_POINT = 16, NAT_ZEROS_COUNT = 32 };

}  // namespace

// The natural comparison.  Each level walks two remainders in step; a stop
// inside a number compares the numbers and, when they are equal, the next
// level compares what follows them.  The result of a level whose walk ends is
// final when non-zero; otherwise the leading-zero difference of the nearest
// level that had one decides.
int natural_compare(const String* xs, const String* ys, int bits) {
  KeyBytes x{reinterpret_cast<const unsigned char*>(xs->bytes), xs->length};
  KeyBytes y{reinterpret_cast<const unsigned char*>(ys->bytes), ys->length};
  const bool numeric = bits & NAT_NUMERIC, fold = bits & NAT_IGNORE_CASE;
  const bool points = !(bits & NAT_NO_POINT), zeros_count = bits & NAT_ZEROS_COUNT;
  auto in_number = [points](unsigned c) { return is_digit(c) || (points && c == '.'); };

  size_t xstart = 0, ystart = 0;  // the current level's remainders
  int fallback = 0;               // leading-zero difference of the nearest level
  for (bool outermost = true;; outermost = false) {
    int tie = 0;
    size_t i = 0;
    unsigned cx, cy;
    for (;; ++i) {
      cx = x.at(xstart + i);
      cy = y.at(ystart + i);
      bool xend = xstart + i >= x.length, yend = ystart + i >= y.length;
      if (cx == cy) {
        if (xend || yend) {
          int r = xend && yend ? tie : (xend ? -1 : 1);
          return r ? r : fallback;
        }
        continue;
      }
      if (fold && is_letter(cx) && is_letter(cy) && (cx | 0x20u) == (cy | 0x20u)) {
        if (!tie) tie = int(cx) - int(cy);
        continue;
      }
      break;
    }
    if (!numeric || !(in_number(cx) || in_number(cy))) {
      if (fold && cx < 0x80 && cy < 0x80) return int(upper(cx)) - int(upper(cy));
      return int(cx) - int(cy);
    }
    // Back to the start of the number that holds the difference (the bytes
    // before the stop are equal on both sides, so one walk serves both).
    size_t back = i;
    while (back > 0 && in_number(x.at(xstart + back - 1))) --back;
    size_t px = xstart + back, py = ystart + back;
    if (!(in_number(x.at(px)) && in_number(y.at(py)))) {
      if (fold && cx < 0x80 && cy < 0x80) return int(upper(cx)) - int(upper(cy));
      return int(cx) - int(cy);
    }
    bool negative = false;
    if (back > 0 && x.at(px - 1) == '-') {
      if (back - 1 == 0)
        negative = outermost;
      else
        negative = is_space(x.at(px - 2));
    }
    const int sign = negative ? -1 : 1;
    int zero_tie = 0;
    if (!zeros_count) {
      size_t zx = 0, zy = 0;
      while (x.at(px) == '0' && px < x.length) ++px, ++zx;
      while (y.at(py) == '0' && py < y.length) ++py, ++zy;
      zero_tie = int(zx) - int(zy);
    }
    size_t nx = 0, ny = 0;
    while (px + nx < x.length && is_digit(x.at(px + nx))) ++nx;
    while (py + ny < y.length && is_digit(y.at(py + ny))) ++ny;
    if (nx != ny) return nx > ny ? sign : -sign;
    for (size_t k = 0; k < nx; ++k) {
      unsigned dx = x.at(px + k), dy = y.at(py + k);
      if (dx != dy) return dx > dy ? sign : -sign;
    }
    px += nx;
    py += ny;
    if (points) {
      if (x.at(px) == '.' && px < x.length) ++px;
      if (y.at(py) == '.' && py < y.length) ++py;
      for (;;) {
        bool dx = px < x.length && is_digit(x.at(px)), dy = py < y.length && is_digit(y.at(py));
        if (dx && dy) {
          if (x.at(px) != y.at(py)) return x.at(px) > y.at(py) ? sign : -sign;
          ++px, ++py;
          continue;
        }
        if (dx != dy) return dx ? sign : -sign;
        break;
      }
    }
    if (zero_tie) fallback = zero_tie;
    xstart = px;
    ystart = py;
  }
}

namespace {

// A key with a summary that settles most comparisons without touching the
// key's bytes (which, in a large array, lie all over the heap):
//   bytes: the first eight bytes, big-endian, zero-padded; byte order of the
//     summaries is byte order of the keys unless they are equal;
//   number: a key of 7 to 18 decimal digits without a leading zero compares as its
//     value under the numeric-aware order;
//   plain: first eight bytes (letters upper-cased when case is ignored) that
//     hold no digit or point, or any bytes without the numeric-aware bit: two
//     such summaries that differ decide as the natural comparison would,
//     because its walk stops inside them at bytes that start no number.
//     Under the numeric-aware order a key whose first eight bytes hold a
//     digit or point is summarised up to that byte, which becomes '0'
//     (where two such summaries first differ no number precedes and at most
//     one side is in a number, so the comparison is by those bytes: '0'
//     stands for any digit or point against the bytes outside 0x2E-0x39, and
//     a '/', between the point and the digits, leaves the key without a
//     summary).  When that byte is a digit of a number that is not negative,
//     the number's count of digits (leading zeros left out unless they
//     count) and as many of its digits as fit follow, as the comparison of
//     two numbers at the same place goes: "k00875" is k 0 3 8 7 5; a
//     fraction's digits follow a whole integer part: "97.02" is 0 2 9 7 0 2.
enum SummaryKind : uint32_t { SUMMARY_NONE, SUMMARY_NUMBER, SUMMARY_PLAIN };

struct SortItem {
  uint64_t summary;
  String* key;
  uint64_t more;   // the next eight bytes of the encoding (see extend below)
  uint32_t kind;
  uint32_t exact;  // how many bytes of `more` are exact (0: none; kNotYet)
};
constexpr uint32_t kNotYet = 0xFF;

// The summary's encoding continued to sixteen bytes, for keys that tie in
// their first eight (such as "item952-hot" and "item952-kil").  A number is
// followed by a byte 1 when the key goes on after it (below the digits of a
// fraction, above the end of a key), then the encoding of what follows.
// Where the natural comparison would weigh bytes that the encoding does not
// show (a negative number, a fraction and what follows it, a number after a
// point, a '/'), the encoding stops: its bytes from there on are not exact.
// Returns the number of exact bytes (16 when the key ends within them).
uint32_t extend(const String* k, int type, unsigned char* e) {
  const auto* b = reinterpret_cast<const unsigned char*>(k->bytes);
  const uint32_t length = k->length;
  const bool fold = type & NAT_IGNORE_CASE, points = !(type & NAT_NO_POINT);
  std::memset(e, 0, 16);
  uint32_t n = 0, i = 0;
  while (n < 16) {
    if (i >= length) return 16;
    unsigned c = b[i++];
    if (!(type & NAT_NUMERIC) || !(is_digit(c) || (points && c == '.'))) {
      if ((type & NAT_NUMERIC) && points && c == '/') return n;
      e[n++] = uint8_t(fold ? upper(c) : c);
      continue;
    }
    e[n++] = '0';
    const bool negative = i >= 2 && b[i - 2] == '-' && (i == 2 || is_space(b[i - 3]));
    if (!is_digit(c) || negative) return n;
    uint32_t p = i - 1;
    if (!(type & NAT_ZEROS_COUNT))
      while (p < length && b[p] == '0') ++p;
    const uint32_t digits = p;
    uint32_t end = p;
    while (end < length && is_digit(b[end])) ++end;
    if (end - p > 255 || n == 16) return n;
    e[n++] = uint8_t(end - p);
    while (n < 16 && p < end) e[n++] = b[p++];
    if (p < end) return n;
    if (points && p < length && b[p] == '.') {
      if (end > digits)
        for (++p; n < 16 && p < length && is_digit(b[p]);) e[n++] = b[p++];
      return n;
    }
    if (p >= length) return 16;
    if (n == 16) return n;
    e[n++] = 1;
    i = p;
  }
  return 16;
}

struct SortOrder {
  int type;
  bool bytes;
  bool descending;

  static uint64_t prefix(const String* k, bool fold) {
    const auto* b = reinterpret_cast<const unsigned char*>(k->bytes);
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) {
      unsigned c = i < k->length ? b[i] : 0u;
      v = v << 8 | (fold ? upper(c) : c);
    }
    return v;
  }

  // The item; its continued encoding is worked out when it first ties.
  SortItem item(String* k) const {
    SortItem it = first(k);
    it.more = 0;
    it.exact = it.kind == SUMMARY_PLAIN ? kNotYet : 0;
    return it;
  }

  // The bytes after the summary, where the first sixteen bytes of the
  // continued encoding are exact and begin with the summary.
  void extend_item(SortItem& it) const {
    unsigned char e[16];
    uint32_t exact = 16;
    if (bytes) {
      std::memset(e, 0, sizeof e);
      std::memcpy(e, it.key->bytes, it.key->length < 16 ? it.key->length : 16);
    } else {
      exact = extend(it.key, type, e);
    }
    it.exact = 0;
    if (exact <= 8) return;
    uint64_t head = 0, tail = 0;
    for (int n = 0; n < 8; ++n) head = head << 8 | e[n], tail = tail << 8 | e[8 + n];
    if (head != it.summary) return;
    it.more = tail;
    it.exact = exact - 8;
  }

  SortItem first(String* k) const {
    if (bytes) return {prefix(k, false), k, 0, SUMMARY_PLAIN, 0};
    const auto* b = reinterpret_cast<const unsigned char*>(k->bytes);
    const bool fold = type & NAT_IGNORE_CASE;
    if (!(type & NAT_NUMERIC)) return {prefix(k, fold), k, 0, SUMMARY_PLAIN, 0};
    // Up to six digits the summary below holds the whole number and also
    // orders it against keys that are not numbers.
    if (k->length > 6 && k->length <= 18 && is_digit(b[0]) && b[0] != '0') {
      uint64_t v = 0;
      uint32_t i = 0;
      for (; i < k->length && is_digit(b[i]); ++i) v = v * 10 + (b[i] - '0');
      if (i == k->length) return {v, k, 0, SUMMARY_NUMBER, 0};
    }
    const bool points = !(type & NAT_NO_POINT);
    uint64_t v = 0;
    uint32_t i = 0;
    while (i < 8) {
      unsigned c = i < k->length ? b[i] : 0u;
      ++i;
      if (is_digit(c) || (points && c == '.')) {
        v = v << 8 | '0';
        const bool negative = i >= 2 && b[i - 2] == '-' && (i == 2 || is_space(b[i - 3]));
        if (!is_digit(c) || negative) break;
        uint32_t p = i - 1;
        if (!(type & NAT_ZEROS_COUNT))
          while (p < k->length && b[p] == '0') ++p;
        const uint32_t digits = p;
        uint32_t end = p;
        while (end < k->length && is_digit(b[end])) ++end;
        if (end - p > 255) return {0, k, 0, SUMMARY_NONE, 0};
        if (i < 8) v = v << 8 | (end - p), ++i;
        for (; i < 8 && p < end; ++i, ++p) v = v << 8 | uint8_t(b[p]);
        // A whole integer part of at least one digit (after a key that
        // starts with a point the padding is no end) followed by a point:
        // the fraction's digits, compared one by one, a digit above the end
        // of the fraction (the padding), as two equal integer parts go on.
        if (p == end && end > digits && points && p < k->length && b[p] == '.')
          for (++p; i < 8 && p < k->length && is_digit(b[p]); ++i, ++p) v = v << 8 | uint8_t(b[p]);
        break;
      }
      if (points && c == '/') return {0, k, 0, SUMMARY_NONE, 0};
      v = v << 8 | (fold ? upper(c) : c);
    }
    return {i < 8 ? v << 8 * (8 - i) : v, k, 0, SUMMARY_PLAIN, 0};
  }

  int compare(SortItem& x, SortItem& y) const {
    int c;
    if (x.kind == y.kind && x.kind != SUMMARY_NONE && x.summary != y.summary) {
      c = x.summary < y.summary ? -1 : 1;
      return descending ? -c : c;
    }
    if (x.kind == SUMMARY_PLAIN && y.kind == SUMMARY_PLAIN) {
      if (x.exact == kNotYet) extend_item(x);
      if (y.exact == kNotYet) extend_item(y);
    }
    if (x.kind == y.kind && x.more != y.more &&
        uint32_t(__builtin_clzll(x.more ^ y.more) / 8) < (x.exact < y.exact ? x.exact : y.exact))
      c = x.more < y.more ? -1 : 1;
    else if (bytes)
      c = byte_compare(x.key, y.key);
    else
      c = natural_compare(x.key, y.key, type);
    return descending ? -c : c;
  }
};

// Quicksort with the middle element as pivot, recursing into the smaller
// part and looping over the larger.  The scans stop at the bounds, so an
// inconsistent order cannot run off the list.
void sort_keys(SortItem* items, int64_t lo, int64_t hi, const SortOrder& order) {
  while (lo < hi) {
    // The pivot meets many keys, some of them likely to tie: its continued
    // encoding is worked out in the list, once.
    SortItem& middle = items[lo + (hi - lo) / 2];
    if (middle.exact == kNotYet) order.extend_item(middle);
    SortItem pivot = middle;
    int64_t i = lo, j = hi;
    while (i <= j) {
      while (i < hi && order.compare(items[i], pivot) < 0) ++i;
      while (j > lo && order.compare(items[j], pivot) > 0) --j;
      if (i <= j) {
        SortItem t = items[i];
        items[i] = items[j];
        items[j] = t;
        ++i;
        --j;
      }
    }
    if (j - lo < hi - i) {
      sort_keys(items, lo, j, order);
      lo = i;
    } else {
      sort_keys(items, i, hi, order);
      hi = j;
    }
  }
}

void sort_list(String** keys, uint32_t count, int sort_type) {
  SortOrder order;
  order.type = sort_type;
  order.bytes = sort_type == 2 || sort_type == 10;
  order.descending = sort_type == 10 || (!order.bytes && (sort_type & 8));
  auto* items = static_cast<SortItem*>(allocate(size_t(count) * sizeof(SortItem)));
  for (uint32_t i = 0; i < count; ++i) items[i] = order.item(keys[i]);
  sort_keys(items, 0, int64_t(count) - 1, order);
  for (uint32_t i = 0; i < count; ++i) keys[i] = items[i].key;
  release(items);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------

namespace {

// One reference, no elements, no pages, no cached key list: the fields a hash
// array and a key list start with alike (exponent, capacity and storage are
// the caller's).
void clear_header(Array* a, uint8_t kind) {
  a->refs = 1;
  a->kind = kind;
  a->watch = 0;
  a->count = 0;
  a->pages = nullptr;
  a->page_slots = 0;
  a->next_element = 0;
  a->free_element = kNoElement;
  a->split_form = 0;
  a->first_page = 0;
  a->key_list = nullptr;
  a->key_list_sort = 0;
  a->leftover = 0;
}

void init_header(Array* a, uint32_t capacity) {
  clear_header(a, ARRAY_HASH);
  make_index(a, capacity);
}

}  // namespace

// Every array starts with at least 8 slots: smaller size hints (the engine's
// new arrays pass 4) do not change the slot order an array shows.
Array* array_new(uint32_t capacity) {
  if (capacity < kStartCapacity) capacity = kStartCapacity;
  if (capacity > kPageSlots) capacity = (capacity + kPageSlots - 1) / kPageSlots * kPageSlots;
  auto* a = static_cast<Array*>(allocate(sizeof(Array)));
  init_header(a, capacity);
  return a;
}

void array_release(Array* a) {
  if (!a || a->refs <= 0) internal_error(0x160E);
  if (--a->refs > 0) return;
  layout_changed();
  if (a->kind == ARRAY_HASH) {
    if (a->capacity && !a->storage.index) internal_error(0x1601);
    drop_key_list(a);
    drop_leftovers(a);
    if (a->split_form && !only_plain_values(a)) leave_split_form(a);
    release_contents(a);
    free_storage(a);
  } else if (a->kind == ARRAY_KEYLIST) {
    for (uint32_t i = 0; i < a->count; ++i) string_release(a->storage.keys[i]);
    release(a->storage.keys);
  } else {
    internal_error(0x160D);
  }
  release(a);
}

HashSlot* array_find_text(Array* a, const char* key, size_t length, bool create) {
  check_storage(a);
  settle(a);  // callers may read the element's key
  KeyText k;
  k.bytes = key;
  k.length = length;
  k.string = nullptr;
  k.owned = nullptr;
  return element(a, k, create);
}

HashSlot* array_find(Array* a, const String* key, bool create) {
  if (!key || key->refs <= 0) internal_error(0x1609);
  check_storage(a);
  settle(a);
  KeyText k;
  k.bytes = key->bytes;
  k.length = key->length;
  k.string = const_cast<String*>(key);
  k.owned = nullptr;
  return element(a, k, create);
}

bool array_subscript(const Cell* array_cell, const Cell* index, Cell* out, int flags) {
  if (array_cell->tag != TAG_ARRAY || array_cell->v.a->kind != ARRAY_HASH) return false;
  Array* a = array_cell->v.a;
  note_uninitialized_index(index, flags);
  HashSlot* s;
  if (a->split_form && index->tag == TAG_INT && index->v.i > 0 && uint32_t(index->v.i) <= a->count) {
    s = element_at(a, uint32_t(index->v.i) - 1);  // a[i] of split's a[1..n]
  } else {
    KeyText k;
    key_text(index, &k);
    s = element(a, k, flags & (SUB_CREATE | SUB_ARRAY));
    if (k.owned) string_release(k.owned);
  }
  if (!s) {
    if (flags & SUB_FETCH) set_uninit(out);
    return false;
  }
  if (flags & SUB_ARRAY) {
    int16_t t = s->value.tag;
    if (t != TAG_ARRAY && t != TAG_PACKED_ARRAY && t != TAG_RAW_POINTER) {
      Cell fresh;
      fresh.tag = TAG_ARRAY;
      fresh.places = 0;
      fresh.aux = 0;
      fresh.v.bits = 0;
      fresh.v.a = array_new(kStartCapacity);
      store(s, &fresh);
    }
    cell_copy(out, &s->value);
  } else if (flags & SUB_FETCH) {
    cell_copy(out, &s->value);
  }
  return true;
}

void array_set(Array* a, String* key, Cell* value) {
  if (!key || key->refs <= 0) internal_error(0x1609);
  HashSlot* s = array_find(a, key, true);
  store(s, value);
  string_release(key);
  notify(a);
}

void array_set_text(Array* a, const char* key, Cell* value) {
  HashSlot* s = array_find_text(a, key, std::strlen(key), true);
  store(s, value);
  notify(a);
}

void array_set_index(Array* a, uint32_t index, Cell* value) {
  char room[16];
  char* end = room + sizeof room;
  char* p = end;
  do *--p = char('0' + index % 10); while (index /= 10);
  HashSlot* s = array_find_text(a, p, size_t(end - p), true);
  store(s, value);
  notify(a);
}

void array_assign(const Cell* array_cell, const Cell* index, Cell* value) {
  if (array_cell->tag != TAG_ARRAY || array_cell->v.a->kind != ARRAY_HASH) internal_error(0x1B04);
  Array* a = array_cell->v.a;
  note_uninitialized_index(index, SUB_CREATE);
  KeyText k;
  key_text(index, &k);
  HashSlot* s = element(a, k, true);
  if (k.owned) string_release(k.owned);
  store(s, value);
  notify(a);
}

void array_delete(Array* a, const String* key) {
  check_storage(a);
  if (a->split_form) {
    if (split_element(a, key->bytes, key->length) == kNoElement) return;
    leave_split_form(a);
  }
  uint32_t h = hash_of(key->bytes, key->length);
  Probe p = probe(a, h, key->bytes, key->length);
  if (!p.element) return;
  layout_changed();
  drop_key_list(a);
  const uint32_t gone = p.slot->element;
  String* removed_key = p.element->key;
  Cell removed_value = p.element->value;
  free_element(a, gone);
  p.slot->hash = 0;
  p.slot->element = 0;
  --a->count;
  // Re-place the rest of the cluster so that no key is cut off from its home.
  const uint32_t capacity = a->capacity;
  IndexSlot* index = a->storage.index;
  uint32_t n = uint32_t(p.slot - index);
  for (uint32_t i = 1; i < capacity; ++i) {
    if (++n == capacity) n = 0;
    if (!index[n].hash) break;
    IndexSlot entry = index[n];
    index[n].hash = 0;
    index[n].element = 0;
    place(a, entry);
  }
  // Released last: a value's release may reach other arrays but never this
  // table in a half-updated state.
  string_release(removed_key);
  cell_release(&removed_value);
  notify(a);
}

namespace {

// delete a, and split's emptying of its target.  The contents are taken out
// and the array emptied first, then they are released.  An array cleared
// again and again (split's target, record after record) keeps an index at
// the starting size and its first element page; split keeps every page
// until its pieces are stored.
void clear(Array* a, bool keep_pages) {
  if (a->kind != ARRAY_HASH) internal_error(0x160C);
  if (a->capacity && !a->storage.index) internal_error(0x1601);
  layout_changed();
  drop_key_list(a);
  drop_leftovers(a);
  if (a->split_form && !only_plain_values(a)) leave_split_form(a);
  Array old = *a;
  IndexSlot taken[kStartCapacity];
  if (a->capacity == kStartCapacity) {
    std::memcpy(static_cast<void*>(taken), a->storage.index, sizeof taken);
    std::memset(static_cast<void*>(a->storage.index), 0, sizeof taken);
    old.storage.index = taken;
  } else {
    make_index(a, kStartCapacity);
  }
  a->count = 0;
  a->split_form = 0;
  a->next_element = 0;
  a->free_element = kNoElement;
  release_contents(&old);
  if (old.storage.index != taken) release(old.storage.index);
  if (a->pages && !keep_pages) free_pages(a, 1);
  notify(a);
}

}  // namespace

void array_clear(Array* a) { clear(a, false); }

// A split array whose values are plain (strings and numbers, whose release
// has no other effect) keeps them aside; the next pieces take their places.
void array_split_begin(Array* a) {
  if (a->kind == ARRAY_HASH && a->split_form && !a->watch && only_plain_values(a)) {
    layout_changed();
    drop_key_list(a);
    drop_leftovers(a);
    a->leftover = a->count;
    a->next_element = a->count;
    a->count = 0;
    return;
  }
  clear(a, true);
}

void array_split_end(Array* a) {
  drop_leftovers(a);
  if (a->pages) {
    uint32_t used = (a->next_element + kElementsPerPage - 1) / kElementsPerPage;
    free_pages(a, used ? used : 1);
  }
}

bool array_split_previous(const Array* a, uint32_t k, const String* s) {
  if (!a->split_form || k == 0 || k != a->count + 1 || k - 1 >= a->leftover) return false;
  const Cell& v = element_at(a, k - 1)->value;
  return (v.tag == TAG_FIELD || v.tag == TAG_STRING) && v.v.s == s;
}

namespace {

// The first piece, a piece that opens a page, and anything out of order.
[[gnu::noinline]] void split_store_slowly(Array* a, uint32_t k, Cell* value) {
  const bool in_order = a->split_form ? k == a->count + 1
                                      : k == 1 && a->count == 0 && a->next_element == 0;
  if (a->kind != ARRAY_HASH || a->watch || !in_order || k == kNoElement) {
    drop_leftovers(a);
    array_set_index(a, k, value);
    return;
  }
  if (!a->split_form) {
    layout_changed();
    drop_key_list(a);
    a->split_form = 1;
  }
  const uint32_t e = k - 1;
  reach_element(a, e);
  HashSlot* s = element_at(a, e);
  s->key = nullptr;
  s->value = *value;
  if (a->next_element < k) a->next_element = k;
  a->count = k;
}

}  // namespace

void array_split_store(Array* a, uint32_t k, Cell* value) {
  if (a->split_form && k == a->count + 1) {
    const uint32_t e = k - 1;
    if (e < a->leftover) {
      // The previous piece k makes room.
      HashSlot* s = element_at(a, e);
      Cell old = s->value;
      s->value = *value;
      a->count = k;
      cell_release(&old);
      return;
    }
    if (element_ready(a, e)) {
      // The next element, on a page that is already there.
      HashSlot* s = element_at(a, e);
      s->key = nullptr;
      s->value = *value;
      a->next_element = k;
      a->count = k;
      return;
    }
  }
  split_store_slowly(a, k, value);
}

// A string held by nothing but the previous piece is not shared: its bytes
// can take the new piece (no longer than its own, which its block holds).
void array_split_store_text(Array* a, uint32_t k, const char* bytes, size_t length) {
  if (a->split_form && k == a->count + 1 && k - 1 < a->leftover && length) {
    Cell* v = &element_at(a, k - 1)->value;
    if ((v->tag == TAG_FIELD || v->tag == TAG_STRING) && v->v.s->refs == 1 &&
        length <= v->v.s->length) {
      String* piece = v->v.s;
      std::memcpy(piece->bytes, bytes, length);
      piece->bytes[length] = 0;
      piece->length = uint32_t(length);
      v->tag = TAG_FIELD;
      v->places = 0;
      a->count = k;
      return;
    }
  }
  Cell value;
  if (length) {
    set_field(&value, string_new(bytes, length));
  } else {
    string_retain(empty_string);
    set_field(&value, empty_string);
  }
  array_split_store(a, k, &value);
}

void array_keys(const Cell* array_cell, int sort_type, Cell* out) {
  Array* a = array_cell->tag == TAG_ARRAY && array_cell->v.a->kind == ARRAY_HASH
                 ? array_cell->v.a
                 : nullptr;
  out->tag = TAG_ARRAY;
  out->places = 0;
  out->aux = 0;
  out->v.bits = 0;
  if (a) settle(a);
  if (a && a->key_list && a->key_list_sort == sort_type) {
    // The keys are the same as when the list was made (lists never change).
    array_retain(a->key_list);
    out->v.a = a->key_list;
    return;
  }
  uint32_t count = a ? a->count : 0;
  auto* list = static_cast<Array*>(allocate(sizeof(Array)));
  clear_header(list, ARRAY_KEYLIST);
  list->exponent = exponent_for(count ? count : 1);
  list->capacity = count;
  list->count = 0;
  list->storage.keys = static_cast<String**>(allocate(size_t(count) * sizeof(String*)));
  if (a) {
    if (a->capacity && !a->storage.index) internal_error(0x1601);
    const IndexSlot* index = a->storage.index;
    for (uint32_t n = 0; n < a->capacity && list->count < count; ++n) {
      if (!index[n].hash) continue;
      String* key = element_at(a, index[n].element)->key;
      if (!key) internal_error(0x1602);
      string_retain(key);
      list->storage.keys[list->count++] = key;
    }
    if (list->count != count) internal_error(0x1300);
  }
  if (sort_type != 0 && list->count > 1) sort_list(list->storage.keys, list->count, sort_type);
  out->v.a = list;
  // Kept for the next walk over an unchanged array; not worth it for tiny
  // arrays, whose lists are cheap and often made once (split targets).
  if (a && count > 8) {
    drop_key_list(a);
    array_retain(list);
    a->key_list = list;
    a->key_list_sort = sort_type;
  }
}

String* keylist_at(const Array* list, uint32_t i) {
  if (list->kind != ARRAY_KEYLIST || i >= list->count) internal_error(0x1300);
  return list->storage.keys[i];
}

uint32_t array_slot_count(Array* a) {
  check_storage(a);
  settle(a);
  return a->capacity;
}

HashSlot* array_slot(Array* a, uint32_t n, uint32_t* hash) {
  check_storage(a);
  settle(a);
  if (n >= a->capacity) internal_error(0x1300);
  const IndexSlot& slot = a->storage.index[n];
  if (hash) *hash = slot.hash;
  return slot.hash ? element_at(a, slot.element) : nullptr;
}

// ---------------------------------------------------------------------------
// The symbol table stored in an image
// ---------------------------------------------------------------------------

namespace {

inline uint16_t read16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t read32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Stored slot n becomes index slot n; its element is the next one made, so
// the native array shows the stored slot order.
Array* array_link(const unsigned char* stored,
                  const unsigned char* (*resolve)(uint32_t address, size_t need)) {
  if (!stored || !resolve) return nullptr;
  const uint8_t kind = stored[2], slot_size = stored[3];
  const uint32_t capacity = read32(stored + 8), count = read32(stored + 12);
  const uint32_t storage = read32(stored + 16);
  if (kind != ARRAY_HASH || slot_size != imgfmt::kHashSlotSize) return nullptr;
  if (capacity == 0 || count >= capacity) return nullptr;
  if (capacity > kPageSlots && capacity % kPageSlots) return nullptr;
  if (capacity > (1u << 24)) return nullptr;

  const uint32_t pages = capacity > kPageSlots ? capacity / kPageSlots : 1;
  const uint32_t per_page = capacity > kPageSlots ? kPageSlots : capacity;
  const unsigned char* table = nullptr;
  if (capacity > kPageSlots) {
    table = resolve(storage, size_t(pages) * 4);
    if (!table) return nullptr;
  }

  auto* a = static_cast<Array*>(allocate(sizeof(Array)));
  init_header(a, capacity);
  a->watch = stored[4];
  a->exponent = read16(stored + 6);

  bool valid = true;
  for (uint32_t p = 0; p < pages && valid; ++p) {
    const unsigned char* page =
        table ? resolve(read32(table + 4 * p), size_t(per_page) * imgfmt::kHashSlotSize)
              : resolve(storage, size_t(per_page) * imgfmt::kHashSlotSize);
    if (!page) {
      valid = false;
      break;
    }
    for (uint32_t i = 0; i < per_page; ++i) {
      const unsigned char* src = page + size_t(i) * imgfmt::kHashSlotSize;
      uint32_t hash = read32(src);
      if (!hash) continue;
      const unsigned char* head = resolve(read32(src + 4), imgfmt::kStringHeaderSize);
      if (!head) {
        valid = false;
        break;
      }
      uint32_t length = read32(head);
      const unsigned char* whole =
          resolve(read32(src + 4), size_t(imgfmt::kStringHeaderSize) + length + 1);
      if (!whole || (reinterpret_cast<uintptr_t>(whole) & 3) || int16_t(read16(whole + 4)) <= 0) {
        valid = false;
        break;
      }
      // Image strings are used in place and must outlive every reference.
      auto* key = reinterpret_cast<String*>(const_cast<unsigned char*>(whole));
      if (key->refs < kPermanentRefs) key->refs = kPermanentRefs;
      if (int16_t(read16(src + 8)) != TAG_INT || a->count >= count) {
        valid = false;
        break;
      }
      const uint32_t e = new_element(a);
      HashSlot* s = element_at(a, e);
      s->key = key;
      s->value.tag = TAG_INT;
      s->value.places = int16_t(read16(src + 18));
      s->value.aux = 0;
      s->value.v.bits = 0;
      s->value.v.u = read32(src + 10);
      a->storage.index[p * kPageSlots + i] = {hash, e};
      ++a->count;
    }
  }
  if (valid && a->count != count) valid = false;
  if (!valid) {
    // Keys are permanent image strings and values are plain words: only the
    // native storage goes.
    free_storage(a);
    release(a);
    layout_changed();
    return nullptr;
  }
  return a;
}
