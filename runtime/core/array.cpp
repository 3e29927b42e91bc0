// Associative arrays: the open-addressing hash table behind every AWK array,
// its growth and deletion rules, the key lists of for (k in a) with their
// sort orders, and the linking of the symbol table stored in an image.
//
// Owns: the watch hook pointer and the last-element memo.  Arrays themselves
// belong to the cells that hold them (reference counted).
//
// The slot order is observable (SORTTYPE 0) and the stored symbol table is
// laid out by the same rules, so the placement rules here are exact: home
// slot = hash mod capacity, linear probing upward with wrap-around, growth to
// twice the capacity when the count would exceed three quarters, deletion by
// re-inserting the rest of the cluster instead of leaving tombstones.
#include "core/array.h"

#include <cstring>

#include "core/report.h"
#include "core/alloc.h"
#include "image/image_format.h"

void (*array_watch_hook)(Array* a) = nullptr;

namespace {

constexpr uint32_t kPageSlots = imgfmt::kArrayPageSlots;
constexpr uint32_t kStartCapacity = 8;

inline HashSlot* slot_at(const Array* a, uint32_t n) {
  return a->capacity <= kPageSlots ? &a->storage.slots[n] : &a->storage.pages[n >> 8][n & 0xFF];
}

uint16_t exponent_for(uint32_t capacity) {
  uint16_t e = 1;
  while (e < 32 && (uint64_t(1) << e) < capacity) ++e;
  return e;
}

// Storage for a hash array of the given capacity (already rounded), zeroed.
void make_storage(Array* a, uint32_t capacity) {
  a->capacity = capacity;
  a->exponent = exponent_for(capacity);
  if (capacity <= kPageSlots) {
    a->storage.slots = static_cast<HashSlot*>(allocate_zeroed(size_t(capacity) * sizeof(HashSlot)));
    return;
  }
  uint32_t pages = capacity / kPageSlots;
  a->storage.pages = static_cast<HashSlot**>(allocate(size_t(pages) * sizeof(HashSlot*)));
  for (uint32_t p = 0; p < pages; ++p)
    a->storage.pages[p] = static_cast<HashSlot*>(allocate_zeroed(kPageSlots * sizeof(HashSlot)));
}

void free_storage(HashSlot* slots, HashSlot** pages, uint32_t capacity) {
  if (capacity <= kPageSlots) {
    release(slots);
    return;
  }
  if (!pages) return;
  for (uint32_t p = 0; p < capacity / kPageSlots; ++p) release(pages[p]);
  release(pages);
}

void check_storage(const Array* a) {
  if (a->kind != ARRAY_HASH) internal_error(0x1600);
  if (a->capacity && !a->storage.slots) internal_error(0x1601);
}

// The home slot: hash mod capacity (a mask for the usual power-of-two sizes).
// The last element found or made: a[k]++ and a[k] op= v look the same key
// up twice in a row (fetch, then store), and the second lookup takes the slot
// from here without hashing or probing.  The memo is trusted only while the
// layout epoch is unchanged: every change that moves or empties slots or frees
// an array (growth, deletion, clearing, release) starts a new epoch, so the
// slot pointer never dangles.  A plain insertion moves no other entry and
// leaves the memo valid.  The key is still compared, against the slot's own
// key, which the table keeps alive.
struct LastElement {
  const Array* array;
  HashSlot* slot;
  uint64_t epoch;
};
uint64_t layout_epoch = 1;
LastElement last_element = {nullptr, nullptr, 0};

inline void layout_changed() { ++layout_epoch; }

inline uint32_t home(uint32_t capacity, uint32_t h) {
  return (capacity & (capacity - 1)) == 0 ? h & (capacity - 1) : h % capacity;
}

inline bool same_key(const String* k, const char* key, size_t length) {
  if (k->length != length) return false;
  if (k->bytes == key) return true;  // the slot's own key (a for (k in a) walk's)
  if (length == 0) return true;
  return k->bytes[0] == key[0] && std::memcmp(k->bytes, key, length) == 0;
}

struct Probe {
  HashSlot* slot;  // the element, or the empty slot where it would go; null when full
  uint32_t index;
  bool found;
};

Probe probe(const Array* a, uint32_t h, const char* key, size_t length) {
  const uint32_t capacity = a->capacity;
  uint32_t n = home(capacity, h);
  if (capacity <= kPageSlots) {
    HashSlot* slots = a->storage.slots;
    for (uint32_t i = 0; i < capacity; ++i) {
      HashSlot* s = &slots[n];
      if (s->hash == h) {
        if (!s->key) internal_error(0x1602);
        if (same_key(s->key, key, length)) return {s, n, true};
      } else if (s->hash == 0) {
        return {s, n, false};
      }
      if (++n == capacity) n = 0;
    }
    return {nullptr, 0, false};
  }
  // Paged: walk each page's slots directly and move to the next page at its
  // end (clusters grow long under this hash, so the inner loop holds only the
  // two hash tests; the capacity is a multiple of the page size).
  HashSlot* const* pages = a->storage.pages;
  uint32_t page_index = n >> 8, j = n & 0xFF;
  for (uint32_t scanned = 0; scanned <= capacity; scanned += kPageSlots) {
    HashSlot* page = pages[page_index];
    for (; j < kPageSlots; ++j) {
      HashSlot* s = &page[j];
      if (s->hash == h) {
        if (!s->key) internal_error(0x1602);
        if (same_key(s->key, key, length)) return {s, page_index << 8 | j, true};
      } else if (s->hash == 0) {
        return {s, page_index << 8 | j, false};
      }
    }
    j = 0;
    if (++page_index == capacity >> 8) page_index = 0;
  }
  return {nullptr, 0, false};
}

// Puts a taken-out entry at the first empty slot from its home slot.
HashSlot* place(Array* a, const HashSlot& entry) {
  const uint32_t capacity = a->capacity;
  uint32_t n = home(capacity, entry.hash);
  for (uint32_t i = 0; i < capacity; ++i) {
    HashSlot* s = slot_at(a, n);
    if (s->hash == 0) {
      *s = entry;
      return s;
    }
    if (++n == capacity) n = 0;
  }
  internal_error(0x1603);
}

// place() into a paged table whose pages are allocated as entries reach them.
void place_growing(Array* a, const HashSlot& entry) {
  const uint32_t capacity = a->capacity;
  uint32_t n = home(capacity, entry.hash);
  for (uint32_t i = 0; i < capacity; ++i) {
    HashSlot*& page = a->storage.pages[n >> 8];
    if (!page) page = static_cast<HashSlot*>(allocate_zeroed(kPageSlots * sizeof(HashSlot)));
    HashSlot* s = &page[n & 0xFF];
    if (s->hash == 0) {
      *s = entry;
      return;
    }
    if (++n == capacity) n = 0;
  }
  internal_error(0x1603);
}

// Doubles the capacity: every entry moves, in slot order, to the first empty
// slot from its new home in fresh storage (pages of 256 slots above 256).
// Growing a paged table in place, page by page, would save the second set of
// pages but can leave an entry behind a slot that a later page emptied, so
// the whole table is rebuilt instead.  Its pages are allocated as entries
// reach them and each old page is released once walked, so the old and the
// new table are never both whole in memory: that is the peak of an array
// that keeps growing.
void grow(Array* a) {
  const uint32_t old_capacity = a->capacity;
  const uint32_t new_capacity = old_capacity * 2;
  if (new_capacity < old_capacity || new_capacity > (1u << 30)) internal_error(0x1604);
  layout_changed();
  Array old = *a;
  if (new_capacity <= kPageSlots) {
    make_storage(a, new_capacity);
    for (uint32_t n = 0; n < old_capacity; ++n) {
      const HashSlot* s = slot_at(&old, n);
      if (s->hash) place(a, *s);
    }
    free_storage(old.storage.slots, old.storage.pages, old_capacity);
    return;
  }
  const uint32_t pages = new_capacity / kPageSlots;
  a->capacity = new_capacity;
  a->exponent = exponent_for(new_capacity);
  a->storage.pages = static_cast<HashSlot**>(allocate_zeroed(size_t(pages) * sizeof(HashSlot*)));
  const bool old_paged = old_capacity > kPageSlots;
  for (uint32_t n = 0; n < old_capacity; ++n) {
    const HashSlot* s = slot_at(&old, n);
    if (s->hash) place_growing(a, *s);
    if (old_paged && (n & 0xFF) == 0xFF) {
      release(old.storage.pages[n >> 8]);
      old.storage.pages[n >> 8] = nullptr;
    }
  }
  release(old_paged ? static_cast<void*>(old.storage.pages) : static_cast<void*>(old.storage.slots));
  for (uint32_t p = 0; p < pages; ++p)
    if (!a->storage.pages[p])
      a->storage.pages[p] = static_cast<HashSlot*>(allocate_zeroed(kPageSlots * sizeof(HashSlot)));
}

// A key was added or removed: the kept key list no longer matches.
inline void drop_key_list(Array* a) {
  if (Array* list = a->key_list) {
    a->key_list = nullptr;
    array_release(list);
  }
}

// Inserts a key known to be absent; takes over one reference to key.  The
// probe that missed already found the slot, unless the table has to grow.
HashSlot* insert(Array* a, uint32_t h, String* key, HashSlot* empty) {
  if (a->key_list) drop_key_list(a);
  ++a->count;
  HashSlot entry;
  std::memset(static_cast<void*>(&entry), 0, sizeof entry);
  entry.hash = h;
  entry.key = key;
  if (uint64_t(a->capacity) * 3 < uint64_t(a->count) * 4 || !empty) {
    grow(a);
    return place(a, entry);
  }
  *empty = entry;
  return empty;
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

// Find or create the element named by a key text.
HashSlot* element(Array* a, const KeyText& k, bool create) {
  check_storage(a);
  if (a == last_element.array && last_element.epoch == layout_epoch) {
    HashSlot* s = last_element.slot;
    if (s->key == k.string || same_key(s->key, k.bytes, k.length)) return s;
  }
  uint32_t h = imgfmt::array_hash(reinterpret_cast<const unsigned char*>(k.bytes), k.length);
  Probe p = probe(a, h, k.bytes, k.length);
  if (p.found) {
    last_element = {a, p.slot, layout_epoch};
    return p.slot;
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
  last_element = {a, s, layout_epoch};
  return s;
}

void note_uninitialized_index(const Cell* index, int flags) {
  if (index->tag == TAG_UNINIT && (flags & (SUB_CREATE | SUB_ARRAY)))
    report('n', "Uninitialized variable used as array index");
}

// Stores value (handed over) into the slot; the old value is released after
// the store, so a release that reaches other arrays sees a consistent table.
void store(HashSlot* s, Cell* value) {
  Cell old = s->value;
  s->value = *value;
  cell_release(&old);
}

void release_contents(Array* a) {
  for (uint32_t n = 0; n < a->capacity; ++n) {
    HashSlot* s = slot_at(a, n);
    if (!s->hash) continue;
    String* key = s->key;
    Cell value = s->value;
    s->hash = 0;
    s->key = nullptr;
    set_uninit(&s->value);
    if (key) string_release(key);
    cell_release(&value);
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
//     two numbers at the same place goes: "k00875" is k 0 3 8 7 5.
enum SummaryKind : uint32_t { SUMMARY_NONE, SUMMARY_NUMBER, SUMMARY_PLAIN };

struct SortItem {
  uint64_t summary;
  String* key;
  uint32_t kind;
};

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

  SortItem item(String* k) const {
    if (bytes) return {prefix(k, false), k, SUMMARY_PLAIN};
    const auto* b = reinterpret_cast<const unsigned char*>(k->bytes);
    const bool fold = type & NAT_IGNORE_CASE;
    if (!(type & NAT_NUMERIC)) return {prefix(k, fold), k, SUMMARY_PLAIN};
    // Up to six digits the summary below holds the whole number and also
    // orders it against keys that are not numbers.
    if (k->length > 6 && k->length <= 18 && is_digit(b[0]) && b[0] != '0') {
      uint64_t v = 0;
      uint32_t i = 0;
      for (; i < k->length && is_digit(b[i]); ++i) v = v * 10 + (b[i] - '0');
      if (i == k->length) return {v, k, SUMMARY_NUMBER};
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
        uint32_t end = p;
        while (end < k->length && is_digit(b[end])) ++end;
        if (end - p > 255) return {0, k, SUMMARY_NONE};
        if (i < 8) v = v << 8 | (end - p), ++i;
        for (; i < 8 && p < end; ++i, ++p) v = v << 8 | uint8_t(b[p]);
        break;
      }
      if (points && c == '/') return {0, k, SUMMARY_NONE};
      v = v << 8 | (fold ? upper(c) : c);
    }
    return {i < 8 ? v << 8 * (8 - i) : v, k, SUMMARY_PLAIN};
  }

  int compare(const SortItem& x, const SortItem& y) const {
    int c;
    if (x.kind == y.kind && x.kind != SUMMARY_NONE && x.summary != y.summary)
      c = x.summary < y.summary ? -1 : 1;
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
    const SortItem pivot = items[lo + (hi - lo) / 2];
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

// Every array starts with at least 8 slots: smaller size hints (the engine's
// new arrays pass 4) do not change the slot order an array shows.
Array* array_new(uint32_t capacity) {
  if (capacity < kStartCapacity) capacity = kStartCapacity;
  if (capacity > kPageSlots) capacity = (capacity + kPageSlots - 1) / kPageSlots * kPageSlots;
  auto* a = static_cast<Array*>(allocate(sizeof(Array)));
  a->refs = 1;
  a->kind = ARRAY_HASH;
  a->watch = 0;
  a->count = 0;
  a->key_list = nullptr;
  a->key_list_sort = 0;
  make_storage(a, capacity);
  return a;
}

void array_release(Array* a) {
  if (!a || a->refs <= 0) internal_error(0x160E);
  if (--a->refs > 0) return;
  layout_changed();
  if (a->kind == ARRAY_HASH) {
    if (a->capacity && !a->storage.slots) internal_error(0x1601);
    drop_key_list(a);
    release_contents(a);
    free_storage(a->storage.slots, a->storage.pages, a->capacity);
  } else if (a->kind == ARRAY_KEYLIST) {
    for (uint32_t i = 0; i < a->count; ++i) string_release(a->storage.keys[i]);
    release(a->storage.keys);
  } else {
    internal_error(0x160D);
  }
  release(a);
}

HashSlot* array_find_text(Array* a, const char* key, size_t length, bool create) {
  KeyText k;
  k.bytes = key;
  k.length = length;
  k.string = nullptr;
  k.owned = nullptr;
  return element(a, k, create);
}

HashSlot* array_find(Array* a, const String* key, bool create) {
  if (!key || key->refs <= 0) internal_error(0x1609);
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
  KeyText k;
  key_text(index, &k);
  HashSlot* s = element(a, k, flags & (SUB_CREATE | SUB_ARRAY));
  if (k.owned) string_release(k.owned);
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
  uint32_t h = imgfmt::array_hash(reinterpret_cast<const unsigned char*>(key->bytes), key->length);
  Probe p = probe(a, h, key->bytes, key->length);
  if (!p.found) return;
  layout_changed();
  drop_key_list(a);
  HashSlot removed = *p.slot;
  std::memset(static_cast<void*>(p.slot), 0, sizeof(HashSlot));
  --a->count;
  // Re-insert the rest of the cluster so that no key is cut off from its home.
  const uint32_t capacity = a->capacity;
  uint32_t n = p.index;
  for (uint32_t i = 1; i < capacity; ++i) {
    if (++n == capacity) n = 0;
    HashSlot* s = slot_at(a, n);
    if (!s->hash) break;
    HashSlot entry = *s;
    std::memset(static_cast<void*>(s), 0, sizeof(HashSlot));
    place(a, entry);
  }
  // Released last: a value's release may reach other arrays but never this
  // table in a half-updated state.
  string_release(removed.key);
  cell_release(&removed.value);
  notify(a);
}

void array_clear(Array* a) {
  if (a->kind != ARRAY_HASH) internal_error(0x160C);
  if (a->capacity && !a->storage.slots) internal_error(0x1601);
  layout_changed();
  drop_key_list(a);
  HashSlot* slots = a->storage.slots;
  HashSlot** pages = a->storage.pages;
  uint32_t capacity = a->capacity;
  if (capacity == kStartCapacity) {
    // A table already at the starting size (split's target, record after
    // record) keeps its storage: the contents are taken out into a copy, the
    // table emptied, then the copy released.
    Array old = *a;
    HashSlot taken[kStartCapacity];
    std::memcpy(static_cast<void*>(taken), slots, sizeof taken);
    std::memset(static_cast<void*>(slots), 0, sizeof taken);
    a->count = 0;
    a->exponent = exponent_for(kStartCapacity);
    old.storage.slots = taken;
    release_contents(&old);
    notify(a);
    return;
  }
  // Take the contents out first and empty the table, then release them.
  Array old = *a;
  a->count = 0;
  make_storage(a, kStartCapacity);
  release_contents(&old);
  free_storage(slots, pages, capacity);
  notify(a);
}

void array_keys(const Cell* array_cell, int sort_type, Cell* out) {
  Array* a = array_cell->tag == TAG_ARRAY && array_cell->v.a->kind == ARRAY_HASH
                 ? array_cell->v.a
                 : nullptr;
  out->tag = TAG_ARRAY;
  out->places = 0;
  out->aux = 0;
  out->v.bits = 0;
  if (a && a->key_list && a->key_list_sort == sort_type) {
    // The keys are the same as when the list was made (lists never change).
    array_retain(a->key_list);
    out->v.a = a->key_list;
    return;
  }
  uint32_t count = a ? a->count : 0;
  auto* list = static_cast<Array*>(allocate(sizeof(Array)));
  list->refs = 1;
  list->kind = ARRAY_KEYLIST;
  list->key_list = nullptr;
  list->key_list_sort = 0;
  list->watch = 0;
  list->exponent = exponent_for(count ? count : 1);
  list->capacity = count;
  list->count = 0;
  list->storage.keys = static_cast<String**>(allocate(size_t(count) * sizeof(String*)));
  if (a) {
    if (a->capacity && !a->storage.slots) internal_error(0x1601);
    for (uint32_t n = 0; n < a->capacity && list->count < count; ++n) {
      HashSlot* s = slot_at(a, n);
      if (!s->hash) continue;
      if (!s->key) internal_error(0x1602);
      string_retain(s->key);
      list->storage.keys[list->count++] = s->key;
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

// ---------------------------------------------------------------------------
// The symbol table stored in an image
// ---------------------------------------------------------------------------

namespace {

inline uint16_t read16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t read32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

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
  a->refs = 1;
  a->kind = ARRAY_HASH;
  a->watch = stored[4];
  a->count = 0;
  a->key_list = nullptr;
  a->key_list_sort = 0;
  make_storage(a, capacity);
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
      if (int16_t(read16(src + 8)) != TAG_INT) {
        valid = false;
        break;
      }
      HashSlot* s = slot_at(a, p * kPageSlots + i);
      s->hash = hash;
      s->key = key;
      s->value.tag = TAG_INT;
      s->value.places = int16_t(read16(src + 18));
      s->value.aux = 0;
      s->value.v.bits = 0;
      s->value.v.u = read32(src + 10);
      ++a->count;
    }
  }
  if (valid && a->count != count) valid = false;
  if (!valid) {
    // Keys are permanent image strings and values are plain words: only the
    // native storage goes.
    free_storage(a->storage.slots, a->storage.pages, a->capacity);
    release(a);
    layout_changed();
    return nullptr;
  }
  return a;
}
