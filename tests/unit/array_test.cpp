// Associative arrays: placement, growth, paging, deletion, key lists and
// their sort orders, element access by the engine, and the linking of a
// stored symbol table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/array.h"
#include "core/cell.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/image_format.h"

namespace {

// Fixture for tests that must leave the allocator as they found it: the live block count is taken
// after setup and compared in TearDown, so a missed release in the array code or in a test fails
// there.
class Arrays : public ::testing::Test {
 protected:
  void SetUp() override {
    // The string and special tables are set up before the count is taken, so anything they
    // allocate is part of blocks_before and never reported as a leak.
    strings_init();
    specials_init();
    warnings_mask = 7;
    blocks_before = live_blocks;
  }
  void TearDown() override { EXPECT_EQ(live_blocks, blocks_before) << "blocks leaked"; }
  int32_t blocks_before = 0;
};

// Wraps an array without retaining it; the tests release either the cell or the array, never both,
// so the cell carries array_new's single reference.
Cell array_cell(Array* a) {
  Cell c;
  c.tag = TAG_ARRAY;
  c.places = 0;
  c.aux = 0;
  c.v.bits = 0;
  c.v.a = a;
  return c;
}
Cell text_cell(const std::string& t) {
  Cell c;
  c.aux = 0;
  set_string(&c, string_new(t.data(), t.size()));
  return c;
}
Cell int_cell(int32_t i) {
  Cell c;
  c.aux = 0;
  set_int(&c, i);
  return c;
}

// The new key string goes to array_set and is not released here, while remove releases its own;
// the fixture's block count checks that both paths balance.
void put(Array* a, const std::string& key, int32_t value) {
  Cell v = int_cell(value);
  array_set(a, string_new(key.data(), key.size()), &v);
}
// Looks a key up by its bytes without building a String; null when absent.
HashSlot* get(Array* a, const std::string& key) {
  return array_find_text(a, key.data(), key.size(), false);
}
// Deleting a key that is not present leaves the count unchanged, as the cluster test checks with
// "absent".
void remove(Array* a, const std::string& key) {
  String* k = string_new(key.data(), key.size());
  array_delete(a, k);
  string_release(k);
}

// Copies each listed key with its length, so keys holding NUL bytes survive, then releases the
// list; sort_type 0 gives slot order.
std::vector<std::string> keys_in_order(Array* a, int sort_type) {
  Cell c = array_cell(a);
  Cell list;
  array_keys(&c, sort_type, &list);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < list.v.a->count; ++i) {
    String* k = keylist_at(list.v.a, i);
    out.emplace_back(k->bytes, k->length);
  }
  cell_release(&list);
  return out;
}

// Slot n's element (null when empty) and its stored hash.
HashSlot* slot_number(Array* a, uint32_t n, uint32_t* hash = nullptr) { return array_slot(a, n, hash); }

// The placement model, the reachability check and the symbol table builder all compute home slots
// with this hash, so each of them agrees with the array only while it matches the array's own.
uint32_t hash_of(const std::string& k) {
  return imgfmt::array_hash(reinterpret_cast<const unsigned char*>(k.data()), k.size());
}

// Every used slot is reachable from its home slot without crossing an empty one.
void expect_reachable(Array* a) {
  // Counted here so the number of filled slots can be compared with the array's count at the end.
  uint32_t used = 0;
  for (uint32_t n = 0; n < a->capacity; ++n) {
    uint32_t hash = 0;
    const HashSlot* s = slot_number(a, n, &hash);
    if (!s) continue;
    ++used;
    // The stored hash must equal the one recomputed from the key, or lookups would start from the
    // wrong home slot.
    ASSERT_EQ(hash, hash_of(std::string(s->key->bytes, s->key->length)));
    // Linear probing stops at the first empty slot, so an empty slot between a key's home and its
    // place would hide that key from every lookup.
    for (uint32_t m = hash % a->capacity; m != n; m = (m + 1) % a->capacity)
      ASSERT_NE(slot_number(a, m), nullptr) << "slot " << n << " cut off at " << m;
  }
  EXPECT_EQ(used, a->count);
}

// ---------------------------------------------------------------------------
// Placement and growth
// ---------------------------------------------------------------------------

TEST(ArrayHash, KnownValues) {
  // h = rotl(h, 6) + c + 4h per byte, then 9h; never 0.
  EXPECT_EQ(imgfmt::array_hash(nullptr, 0), 1u);
  // With h starting at 0, one byte gives h = 97 and 97 × 9 = 873; the empty key's 0 would stay 0,
  // and the expected 1 follows the never-0 rule.
  EXPECT_EQ(hash_of("a"), 97u * 9u);
  uint32_t h = 97;
  // For "ab": rotl(97, 6) = 6208 (no bits wrap around), plus 98 and 4 × 97 = 388 gives 6694, and
  // 6694 × 9 = 60246.
  h = ((h << 6) | (h >> 26)) + 98 + 4 * h;
  EXPECT_EQ(hash_of("ab"), h * 9u);
}

// The table doubles once the count passes three quarters of the capacity: 6 keys against 8 slots
// sit exactly at 6, the seventh passes it.
TEST_F(Arrays, GrowsAtTheSeventhKey) {
  Array* a = array_new();
  EXPECT_EQ(a->capacity, 8u);
  for (int i = 1; i <= 6; ++i) put(a, "k" + std::to_string(i), i);
  EXPECT_EQ(a->capacity, 8u);
  put(a, "k7", 7);
  EXPECT_EQ(a->capacity, 16u);
  // The exponent is the base-2 logarithm of the capacity: 16 = 2^4.
  EXPECT_EQ(a->exponent, 4);
  EXPECT_EQ(a->count, 7u);
  // Every key must survive the re-insertion into the doubled storage.
  for (int i = 1; i <= 7; ++i) {
    HashSlot* s = get(a, "k" + std::to_string(i));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->value.v.i, i);
  }
  expect_reachable(a);
  array_release(a);
}

// A model of the placement rules for tables up to 256 slots: home slot,
// linear probing, doubling by re-insertion in slot order.
struct Model {
  // Starts at the same 8 slots as array_new; occupancy is kept apart from the key text.
  std::vector<std::string> slots = std::vector<std::string>(8);
  std::vector<bool> used = std::vector<bool>(8);
  size_t count = 0;
  void place(const std::string& k) {
    // Home slot then forward with wrap-around; the probe always ends because growth keeps at least
    // a quarter of the slots empty.
    size_t n = hash_of(k) % slots.size();
    while (used[n]) n = (n + 1) % slots.size();
    slots[n] = k;
    used[n] = true;
  }
  void insert(const std::string& k) {
    ++count;
    // The count already includes the incoming key, so with 8 slots the seventh key gives 24 < 28
    // and doubles before it is placed.
    if (slots.size() * 3 < count * 4) {
      Model bigger;
      bigger.slots.assign(slots.size() * 2, "");
      bigger.used.assign(slots.size() * 2, false);
      // Old entries are re-placed in old slot order; that order decides who wins a contested slot,
      // so the model must use it to predict the array's layout.
      for (size_t n = 0; n < slots.size(); ++n)
        if (used[n]) bigger.place(slots[n]);
      slots = bigger.slots;
      used = bigger.used;
    }
    place(k);
  }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (size_t n = 0; n < slots.size(); ++n)
      if (used[n]) out.push_back(slots[n]);
    return out;
  }
};

// 7919 mod 1000 = 919 shares no factor with 1000, so the 150 keys (key0, key919, key838, …) are
// distinct; 128 × 3 = 384 < 600 but 256 × 3 = 768 ≥ 600, ending at 256 slots.
TEST_F(Arrays, SlotOrderFollowsHashAndGrowth) {
  Array* a = array_new();
  Model m;
  for (int i = 0; i < 150; ++i) {
    std::string k = "key" + std::to_string(i * 7919 % 1000);
    put(a, k, i);
    m.insert(k);
    // Compared after each insertion, so a wrong placement fails at the key that caused it.
    ASSERT_EQ(keys_in_order(a, 0), m.order()) << "after " << k;
  }
  EXPECT_EQ(a->capacity, 256u);
  array_release(a);
}

TEST_F(Arrays, PagesAboveTwoHundredFiftySixSlots) {
  Array* a = array_new();
  for (int i = 0; i < 192; ++i) put(a, std::to_string(i), i);
  EXPECT_EQ(a->capacity, 256u);
  put(a, "192", 192);  // 193 > 3/4 of 256
  EXPECT_EQ(a->capacity, 512u);
  EXPECT_EQ(a->exponent, 9);
  // 5000 keys: 4096 × 3 = 12288 < 20000 forces 8192 slots, and 8192 × 3 = 24576 ≥ 20000 stops
  // there.
  for (int i = 193; i < 5000; ++i) put(a, std::to_string(i), i);
  EXPECT_EQ(a->capacity, 8192u);
  for (int i = 0; i < 5000; ++i) {
    HashSlot* s = get(a, std::to_string(i));
    ASSERT_NE(s, nullptr) << i;
    ASSERT_EQ(s->value.v.i, i);
  }
  expect_reachable(a);
  array_release(a);

  // 300 keys exceed 256's mark of 192 but fit under 512's mark of 384, so the table starts at 512;
  // a hint of 4 keeps the minimum of 8.
  Array* big = array_new(300);
  EXPECT_EQ(big->capacity, 512u);
  array_release(big);
  Array* hinted = array_new(4);  // the engine's size hint for new arrays
  EXPECT_EQ(hinted->capacity, 8u);
  array_release(hinted);
}

// ---------------------------------------------------------------------------
// Deletion
// ---------------------------------------------------------------------------

TEST_F(Arrays, DeletionInsideAClusterKeepsTheRestFindable) {
  // Keys that share a home slot in an 8-slot table form one cluster.
  std::vector<std::string> same_home;
  // Searches c0, c1, … for four keys whose home in an 8-slot table is slot 6.
  for (int i = 0; same_home.size() < 4; ++i) {
    std::string k = "c" + std::to_string(i);
    if (hash_of(k) % 8 == 6) same_home.push_back(k);
  }
  Array* a = array_new();
  for (size_t i = 0; i < same_home.size(); ++i) put(a, same_home[i], int(i));
  // Four keys stay under the growth mark of seven, so no doubling breaks up the cluster.
  ASSERT_EQ(a->capacity, 8u);  // the cluster wraps from slot 6 around to slot 1
  // Removes the key from slot 7, leaving the keys in slots 0 and 1 to be kept reachable from slot
  // 6.
  remove(a, same_home[1]);
  EXPECT_EQ(a->count, 3u);
  EXPECT_EQ(get(a, same_home[1]), nullptr);
  for (size_t i : {0u, 2u, 3u}) ASSERT_NE(get(a, same_home[i]), nullptr) << i;
  expect_reachable(a);
  remove(a, "absent");
  EXPECT_EQ(a->count, 3u);
  array_release(a);
}

// A repeated lookup of the same key (a[k]++ fetches, then stores) is served
// from the last element found; every change that moves or empties slots must
// make that answer stale.
TEST_F(Arrays, RepeatedLookupsFollowMovesAndReleases) {
  // Yields -1 when the element is not a slot of the current storage, which is how a stale answer
  // pointing into moved or freed storage shows.
  auto slot_index = [](Array* a, const HashSlot* s) {
    for (uint32_t n = 0; n < a->capacity; ++n)
      if (slot_number(a, n) == s) return int64_t(n);
    return int64_t(-1);
  };
  // The element must be a slot of the table, carry the key's bytes and hold the expected value.
  auto expect_element = [&](Array* a, const std::string& key, int32_t value) {
    HashSlot* s = get(a, key);
    ASSERT_NE(s, nullptr) << key;
    ASSERT_GE(slot_index(a, s), 0) << key << ": slot outside the table";
    EXPECT_EQ(std::string(s->key->bytes, s->key->length), key);
    EXPECT_EQ(s->value.v.i, value) << key;
  };
  std::vector<std::string> same_home;
  for (int i = 0; same_home.size() < 4; ++i) {
    std::string k = "c" + std::to_string(i);
    if (hash_of(k) % 8 == 6) same_home.push_back(k);
  }
  Array* a = array_new();
  for (size_t i = 0; i < same_home.size(); ++i) put(a, same_home[i], int(i));
  // Deletion inside the cluster moves the later keys down.
  expect_element(a, same_home[3], 3);
  remove(a, same_home[1]);
  expect_element(a, same_home[3], 3);
  EXPECT_EQ(get(a, same_home[1]), nullptr);
  // Another key object with the same bytes, and a different key, after a hit.
  expect_element(a, same_home[2], 2);
  // A different String object with the same bytes must reach the same element as the text lookup
  // did.
  String* twin = string_new(same_home[2].data(), same_home[2].size());
  EXPECT_EQ(array_find(a, twin, false), get(a, same_home[2]));
  string_release(twin);
  // A different key right after a hit must not be answered from that hit.
  expect_element(a, same_home[0], 0);
  // Growth moves every entry into new storage.
  expect_element(a, same_home[2], 2);
  // 304 keys pass 256 × 3/4 = 192, ending at 512 slots, so every element moves to new storage.
  for (int i = 0; i < 300; ++i) put(a, "g" + std::to_string(i), i);
  expect_element(a, same_home[2], 2);
  expect_element(a, "g7", 7);
  // Clearing empties the table.
  array_clear(a);
  // After clearing, the earlier hit for g7 must not be returned.
  EXPECT_EQ(get(a, "g7"), nullptr);
  put(a, "g7", 70);
  expect_element(a, "g7", 70);
  // A released array may be followed by a new one at the same address.
  array_release(a);
  // b may reuse a's memory, so an answer remembered for a must not serve b.
  Array* b = array_new();
  EXPECT_EQ(get(b, "g7"), nullptr);
  put(b, "g7", 1);
  expect_element(b, "g7", 1);
  array_release(b);
}

TEST_F(Arrays, RandomizedAgainstUnorderedMap) {
  // A fixed seed makes every failing round and step repeat exactly.
  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    Array* a = array_new();
    std::unordered_map<std::string, int32_t> model;
    // Small key domains make long clusters; large ones reach the paged sizes.
    int domain = round % 3 == 0 ? 12 : round % 3 == 1 ? 300 : 4000;
    int steps = round % 3 == 2 ? 12000 : 3000;
    for (int step = 0; step < steps; ++step) {
      std::string k = "k" + std::to_string(random() % domain);
      // About one step in three deletes, so clusters both grow and shrink.
      if (random() % 3 == 0) {
        remove(a, k);
        model.erase(k);
      } else {
        int32_t v = int32_t(random());
        put(a, k, v);
        model[k] = v;
      }
      // With only 12 keys clusters change shape at almost every step, so they are checked each
      // step; larger domains every 500 steps.
      if (step % 500 == 0 || domain == 12) {
        ASSERT_EQ(a->count, model.size());
        for (const auto& [key, value] : model) {
          HashSlot* s = get(a, key);
          ASSERT_NE(s, nullptr) << key << " round " << round << " step " << step;
          ASSERT_EQ(s->value.v.i, value);
        }
      }
    }
    expect_reachable(a);
    // Sizes match and each listed key is known to the model.
    std::vector<std::string> listed = keys_in_order(a, 0);
    ASSERT_EQ(listed.size(), model.size());
    for (const std::string& k : listed) ASSERT_EQ(model.count(k), 1u) << k;
    array_release(a);
  }
}

// Clearing returns the table to 8 slots whatever it had grown to.
TEST_F(Arrays, ClearStartsOverWithEightSlots) {
  Array* a = array_new();
  for (int i = 0; i < 40; ++i) put(a, std::to_string(i), i);
  array_clear(a);
  EXPECT_EQ(a->capacity, 8u);
  EXPECT_EQ(a->count, 0u);
  EXPECT_EQ(get(a, "3"), nullptr);
  put(a, "3", 3);
  EXPECT_NE(get(a, "3"), nullptr);
  // Cleared again at the starting size: the storage is kept, the elements
  // released (the fixture counts the blocks), the slots usable again.
  for (int i = 0; i < 5; ++i) put(a, "k" + std::to_string(i), i);
  // Five keys stay under the growth mark of seven, so the second clear really runs at the starting
  // size.
  ASSERT_EQ(a->capacity, 8u);
  array_clear(a);
  EXPECT_EQ(a->count, 0u);
  for (const char* k : {"3", "k0", "k4"}) EXPECT_EQ(get(a, k), nullptr) << k;
  put(a, "k4", 4);
  // Only k4 may remain: no key from before either clear survives.
  EXPECT_EQ(keys_in_order(a, 0), std::vector<std::string>{"k4"});
  array_release(a);
}

// ---------------------------------------------------------------------------
// Key lists and sort types
// ---------------------------------------------------------------------------

std::vector<std::string> sorted(const std::vector<std::string>& keys, int sort_type) {
  // Values are all 0 since only key order matters here.
  Array* a = array_new();
  for (const std::string& k : keys) put(a, k, 0);
  std::vector<std::string> out = keys_in_order(a, sort_type);
  array_release(a);
  return out;
}

using Keys = std::vector<std::string>;

// Type 1 compares embedded numbers by value ("item9" before "item10", "-10" before "-5", "a1"
// before "a01"); 2 is byte order; bit 8 reverses, as 9 gives type 1's order backwards and 10 gives
// type 2's; 5 puts case pairs side by side, capitals first; after a point, type 1 compares digits
// as fractions ("v1.25" before "v1.3") while 17 compares them as whole numbers.
TEST_F(Arrays, SortTypes) {
  struct {
    int sort_type;
    Keys keys, expected;
  } cases[] = {
      {1, {"10", "9", "100"}, {"9", "10", "100"}},
      {2, {"10", "9", "100"}, {"10", "100", "9"}},
      {10, {"10", "9", "100"}, {"9", "100", "10"}},
      {9, {"10", "9", "100"}, {"100", "10", "9"}},
      {5, {"apple", "Apple", "banana", "Banana"}, {"Apple", "apple", "Banana", "banana"}},
      {1, {"apple", "Apple", "banana", "Banana"}, {"Apple", "Banana", "apple", "banana"}},
      {4, {"b", "A", "a", "B"}, {"A", "a", "B", "b"}},
      {1, {"x -3", "x 2", "x -5", "x -10"}, {"x -10", "x -5", "x -3", "x 2"}},
      {1, {"-3", "-5"}, {"-5", "-3"}},
      {1, {"item10", "item9", "item1"}, {"item1", "item9", "item10"}},
      {1, {"v1.5", "v1.25", "v1.3"}, {"v1.25", "v1.3", "v1.5"}},
      {17, {"v1.5", "v1.25", "v1.3"}, {"v1.3", "v1.5", "v1.25"}},
      {1, {"a01", "a2", "a1"}, {"a1", "a01", "a2"}},
      {33, {"a01", "a2"}, {"a2", "a01"}},
      // Points belong to numbers: the parts after them compare as fractions.
      {1, {"1.2.10", "1.2.9", "1.10.1"}, {"1.10.1", "1.2.10", "1.2.9"}},
      {17, {"1.2.10", "1.2.9", "1.10.1"}, {"1.2.9", "1.2.10", "1.10.1"}},
      {1, {"b", "a", "", "ab"}, {"", "a", "ab", "b"}},
      {3, {"10", "9"}, {"9", "10"}},
  };
  // Each case is sorted in its own fresh array.
  for (const auto& c : cases) {
    // Several cases share a sort type, so the first key is added to tell them apart.
    SCOPED_TRACE(testing::Message() << "SORTTYPE " << c.sort_type << " " << c.keys[0]);
    EXPECT_EQ(sorted(c.keys, c.sort_type), c.expected);
  }
}

// Type 0 does not sort: its list must equal the keys read straight from the slots in storage
// order.
TEST_F(Arrays, SortTypeZeroIsSlotOrder) {
  Array* a = array_new();
  for (const char* k : {"10", "9", "100"}) put(a, k, 0);
  Keys expected;
  for (uint32_t n = 0; n < a->capacity; ++n)
    if (HashSlot* s = slot_number(a, n)) expected.emplace_back(s->key->bytes);
  EXPECT_EQ(keys_in_order(a, 0), expected);
  array_release(a);
}

// 3000 draws from 100000 may repeat, but a repeated key replaces its element, so the numbers must
// rise strictly.
TEST_F(Arrays, LargeSortsAreOrdered) {
  Array* a = array_new();
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) put(a, "n" + std::to_string(random() % 100000), 0);
  Keys keys = keys_in_order(a, 1);
  for (size_t i = 1; i < keys.size(); ++i) {
    int x = std::stoi(keys[i - 1].substr(1)), y = std::stoi(keys[i].substr(1));
    ASSERT_LT(x, y);
  }
  // Type 2 must agree with std::string's own ordering.
  Keys bytes = keys_in_order(a, 2);
  EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end()));
  array_release(a);
}

// Neighbours in a sorted list agree with the comparison itself, for keys
// where the shortcuts of the sort (numbers, byte prefixes) could disagree.
TEST_F(Arrays, SortedNeighboursAgreeWithTheComparison) {
  std::mt19937 random(99);
  // Shapes sit where a number's reading is ambiguous: empty text, zeros, leading zeros, lone signs
  // and points, an embedded NUL (given with length 3), long letter runs and case pairs.
  const std::string shapes[] = {"",   "0",  "00", "007",          "-",          "x",
                                 "x-", "1.", ".5", {"a\0b", 3}, "ABCDEFGHIJ", "k",
                                 "k0", "K",  " -", "a -",         "a/",         "item",
                                 "97.", "9.0", "0.", "-4.",         "x 1.",       "1.00"};
  Array* a = array_new();
  for (int i = 0; i < 2000; ++i) {
    std::string k = shapes[random() % (sizeof shapes / sizeof shapes[0])];
    // Odd steps add numbers below 1000, even steps numbers up to four billion, beyond int32_t.
    k += std::to_string(random() % (i % 2 ? 1000 : 4000000000u));
    if (random() % 4 == 0) k += std::to_string(random());
    // Reversing puts digits before the shape and moves signs and points to the end.
    if (random() % 5 == 0) k = std::string(k.rbegin(), k.rend());
    put(a, k, 0);
    // Words, mostly without digits, in mixed case (the terminating NUL of
    // the letter table included), some sharing long prefixes.
    std::string w;
    for (int n = 1 + int(random() % 12); n > 0; --n) {
      const char letters[] = "aAbBzZ_-\xe9 .7/0";
      w += letters[random() % sizeof letters];
    }
    if (random() % 3 == 0) w = "prefix_" + w;
    put(a, w, 0);
  }
  // Includes reversed types (bit 8 set) and combined flags as well as the plain ones.
  for (int sort_type : {1, 9, 33, 5, 13, 4, 12, 2, 10, 17, 21, 49}) {
    SCOPED_TRACE(sort_type);
    Keys keys = keys_in_order(a, sort_type);
    for (size_t i = 1; i < keys.size(); ++i) {
      String* x = string_new(keys[i - 1].data(), keys[i - 1].size());
      String* y = string_new(keys[i].data(), keys[i].size());
      // Types 2 and 10 compare raw bytes; every other type goes through natural_compare with the
      // same type.
      int c = sort_type == 2 || sort_type == 10 ? keys[i - 1].compare(keys[i])
                                                : natural_compare(x, y, sort_type);
      // Reversed types come out descending, so negating lets one ≤ 0 check cover both directions.
      if (sort_type & 8) c = -c;
      EXPECT_LE(c, 0) << keys[i - 1] << " before " << keys[i];
      string_release(x);
      string_release(y);
    }
  }
  array_release(a);
}

// The order of a walk is the one that the comparison alone gives with the
// same quicksort (middle pivot, scans stopping at the bounds): the sort's
// shortcuts (summaries of the first bytes and of the bytes after them) never
// decide a pair otherwise, not even one that the comparison calls equal.
void reference_sort(std::vector<String*>& v, int64_t lo, int64_t hi, int sort_type) {
  auto cmp = [sort_type](String* x, String* y) {
    int c;
    if (sort_type == 2 || sort_type == 10)
      c = std::string(x->bytes, x->length).compare(std::string(y->bytes, y->length));
    else
      c = natural_compare(x, y, sort_type);
    // Keeps only the sign, so the reversal below is a plain negation.
    c = c < 0 ? -1 : c > 0;
    return sort_type == 10 || (sort_type != 2 && (sort_type & 8)) ? -c : c;
  };
  // Recursing into the smaller part and looping on the larger keeps the recursion depth
  // logarithmic in the list length.
  while (lo < hi) {
    // The pivot pointer is taken before partitioning, so swaps that move its slot do not change
    // the value compared against.
    String* pivot = v[size_t(lo + (hi - lo) / 2)];
    int64_t i = lo, j = hi;
    while (i <= j) {
      while (i < hi && cmp(v[size_t(i)], pivot) < 0) ++i;
      while (j > lo && cmp(v[size_t(j)], pivot) > 0) --j;
      // Swapping and stepping also on keys equal to the pivot is what lets the scans stop at equal
      // keys and still make progress.
      if (i <= j) std::swap(v[size_t(i++)], v[size_t(j--)]);
    }
    // Smaller part recursed into, larger part handled by the next loop round.
    if (j - lo < hi - i) {
      reference_sort(v, lo, j, sort_type);
      lo = i;
    } else {
      reference_sort(v, i, hi, sort_type);
      hi = j;
    }
  }
}

TEST_F(Arrays, WalkOrderIsTheComparisonsOwn) {
  std::mt19937 random(5);
  // Heads differ only late, in case, or in a digit, so the sort's shortcuts meet pairs they cannot
  // settle on their own.
  const char* heads[] = {"item95", "item9", "ITEM95", "abcdefgh", "abcdefg", "x12345",
                         "k0001", "k 7", "-12", "a -3", "1234567", "0.", ".5", ""};
  const char tails[] = "0123456789.-/ aAzZ\x01\xe9";
  Array* a = array_new();
  for (int i = 0; i < 3000; ++i) {
    std::string k = heads[random() % (sizeof heads / sizeof heads[0])];
    // sizeof tails - 1 leaves out the table's terminating NUL; NUL bytes come only from the next
    // line.
    for (int n = int(random() % 14); n > 0; --n) k += tails[random() % (sizeof tails - 1)];
    if (random() % 9 == 0) k += '\0';
    if (random() % 3 == 0) k += std::to_string(random() % 1000);
    put(a, k, 0);
  }
  // The reference starts from slot order, the walk's own input: quicksort is not stable, so keys
  // that compare equal end in an order that depends on where they started.
  std::vector<String*> slots;
  for (uint32_t n = 0; n < a->capacity; ++n)
    if (HashSlot* s = slot_number(a, n)) slots.push_back(s->key);
  for (int sort_type : {1, 33, 5, 17, 49, 21, 9, 13, 3, 4, 12, 2, 10}) {
    SCOPED_TRACE(sort_type);
    std::vector<String*> v = slots;
    reference_sort(v, 0, int64_t(v.size()) - 1, sort_type);
    Keys expected;
    for (String* k : v) expected.emplace_back(k->bytes, k->length);
    // The whole sequence must match, not only be sorted.
    ASSERT_EQ(keys_in_order(a, sort_type), expected);
  }
  array_release(a);
}

TEST_F(Arrays, KeyListIsASnapshot) {
  Array* a = array_new();
  for (const char* k : {"a", "b", "c"}) put(a, k, 0);
  Cell c = array_cell(a);
  Cell list;
  // The list is sorted by type 1, so "b" is at index 1 when taken.
  array_keys(&c, 1, &list);
  remove(a, "b");
  put(a, "d", 0);
  ASSERT_EQ(list.v.a->count, 3u);
  EXPECT_STREQ(keylist_at(list.v.a, 1)->bytes, "b");
  cell_release(&list);
  // A cell that is not an array yields an empty list rather than an error.
  Cell not_array = int_cell(4);
  array_keys(&not_array, 1, &list);
  EXPECT_EQ(list.v.a->count, 0u);
  cell_release(&list);
  array_release(a);
}

// ---------------------------------------------------------------------------
// Element access by the engine
// ---------------------------------------------------------------------------

TEST_F(Arrays, SubscriptFlags) {
  // The cell owns the new array; cell_release(&a) at the end frees it.
  Cell a = array_cell(array_new());
  Cell out;
  Cell index = int_cell(42);
  // Fetching a missing key reports false, leaves out uninitialised and creates nothing.
  EXPECT_FALSE(array_subscript(&a, &index, &out, SUB_FETCH));
  EXPECT_EQ(out.tag, TAG_UNINIT);
  EXPECT_EQ(a.v.a->count, 0u);
  // Creating stores the integer index under its decimal text, as the lookup of "42" shows.
  EXPECT_TRUE(array_subscript(&a, &index, &out, SUB_CREATE));
  EXPECT_NE(get(a.v.a, "42"), nullptr);

  Cell value = text_cell("v");
  array_assign(&a, &index, &value);
  Cell same = text_cell("42");
  // The text "42" reaches the element the integer 42 made.
  EXPECT_TRUE(array_subscript(&a, &same, &out, SUB_FETCH));
  EXPECT_EQ(std::string(out.v.s->bytes), "v");
  // Two references: the element's and out's, which is released next.
  EXPECT_EQ(out.v.s->refs, 2);
  cell_release(&out);

  // Flag 4 turns a scalar element into a fresh array.
  EXPECT_TRUE(array_subscript(&a, &same, &out, SUB_ARRAY));
  ASSERT_EQ(out.tag, TAG_ARRAY);
  EXPECT_EQ(out.v.a->refs, 2);
  Cell inner_index = text_cell("x");
  Cell inner_value = int_cell(5);
  array_assign(&out, &inner_index, &inner_value);
  Cell again;
  // A second request returns the same inner array, already holding x, rather than a fresh one.
  EXPECT_TRUE(array_subscript(&a, &same, &again, SUB_ARRAY));
  EXPECT_EQ(again.v.a, out.v.a);
  EXPECT_EQ(again.v.a->count, 1u);
  cell_release(&again);
  cell_release(&out);
  cell_release(&inner_index);
  cell_release(&same);

  Cell not_array = int_cell(1);
  // A base that is not an array gives false, even when creation is asked for.
  EXPECT_FALSE(array_subscript(&not_array, &index, &out, SUB_CREATE));

  Cell f;
  f.aux = 0;
  set_float(&f, 2.5, 1);
  Cell one = int_cell(1);
  // A float index is stored under its text, "2.5".
  array_assign(&a, &f, &one);
  EXPECT_NE(get(a.v.a, "2.5"), nullptr);
  cell_release(&a);
}

TEST_F(Arrays, UninitializedIndexUsesTheEmptyKeyWithANote) {
  Cell a = array_cell(array_new());
  Cell u, out;
  set_uninit(&u);
  testing::internal::CaptureStderr();
  // Fetching with an uninitialised index gives false without a note.
  EXPECT_FALSE(array_subscript(&a, &u, &out, SUB_FETCH));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  Cell v = int_cell(1);
  // Assigning with it prints the note and stores under the empty key.
  array_assign(&a, &u, &v);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Uninitialized variable used as array index"),
            std::string::npos);
  EXPECT_NE(get(a.v.a, ""), nullptr);
  // With warnings_mask at 3 the creating subscript stays silent.
  warnings_mask = 3;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(array_subscript(&a, &u, &out, SUB_CREATE));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  cell_release(&a);
}

TEST_F(Arrays, SetVariantsAndValueOwnership) {
  Array* a = array_new();
  Cell s = text_cell("held");
  String* held = s.v.s;
  // The extra reference keeps held alive past the array's and lets its count be read.
  string_retain(held);
  array_set_text(a, "t", &s);
  // The array takes the cell's reference without adding one: 1 from text_cell plus the retain
  // gives 2.
  EXPECT_EQ(held->refs, 2);
  Cell n = int_cell(1);
  array_set_text(a, "t", &n);  // the old value is released
  EXPECT_EQ(held->refs, 1);
  string_release(held);
  Cell i = int_cell(3);
  // 4000000000 is above int32_t's range; the key is its unsigned decimal text.
  array_set_index(a, 4000000000u, &i);
  ASSERT_NE(get(a, "4000000000"), nullptr);
  EXPECT_EQ(get(a, "4000000000")->value.v.i, 3);
  array_release(a);
}

// Shared by the hook and the watch tests, which set both before a watched array changes.
Array* watched = nullptr;
int watch_calls = 0;
// Fails when the hook reports an array other than the watched one.
void watch(Array* a) {
  EXPECT_EQ(a, watched);
  ++watch_calls;
}

// split's results: the split form must show, after every kind of use, the
// array that inserting "1".."n" in order into a cleared array builds.
Array* split_filled(uint32_t n, Array* a = nullptr) {
  // Passing an existing array splits into it again, replacing its contents.
  if (!a) a = array_new();
  // The stores must come between begin and end, indexes 1..n in order.
  array_split_begin(a);
  for (uint32_t k = 1; k <= n; ++k) {
    Cell v = int_cell(int32_t(k * 10));
    // Value k × 10 shows which index an element came from.
    array_split_store(a, k, &v);
  }
  array_split_end(a);
  return a;
}
Array* hash_filled(uint32_t n) {
  Array* a = array_new();
  // Cleared first so the reference is the array that inserting "1".."n" into a cleared array
  // builds.
  array_clear(a);
  for (uint32_t k = 1; k <= n; ++k) {
    Cell v = int_cell(int32_t(k * 10));
    array_set_index(a, k, &v);
  }
  return a;
}

TEST_F(Arrays, SplitFormShowsTheHashFormOfItsKeys) {
  Array* warm = split_filled(4096);  // the permanent index keys are made once
  keys_in_order(warm, 0);
  array_release(warm);
  // Counted after the warm-up, so the index keys it made once are not taken for leaks.
  blocks_before = live_blocks;

  using Use = void (*)(Array*);
  // Each use is applied to the split form and to the reference, and the results are compared.
  const std::vector<std::pair<const char*, Use>> uses = {
      {"walk", [](Array*) {}},
      {"delete a present key", [](Array* a) { remove(a, "2"); }},
      {"delete an absent key", [](Array* a) { remove(a, "02"); }},
      {"new key", [](Array* a) { put(a, "x", 1); }},
      {"next index", [](Array* a) { put(a, std::to_string(a->count + 1), 1); }},
      {"existing key", [](Array* a) { put(a, "1", 5); }},
      {"outside lookup", [](Array* a) { get(a, "1"); }},
      {"engine lookups", [](Array* a) {
         Cell c = array_cell(a), out;
         // Texts that are not an index's exact decimal text ("01", "+1", "1.0"), the empty key,
         // negatives, zero and numbers past the uint32_t range must not match index keys.
         for (const char* k : {"1", "01", "+1", "1.0", "", "-1", "0", "99999999999", "4294967297"}) {
           Cell key = text_cell(k);
           array_subscript(&c, &key, &out, SUB_FETCH);
           cell_release(&key);
         }
         // Integer indexes around the ends: negative, zero, first, second, last and one past the
         // last.
         for (int32_t i : {-3, 0, 1, 2, int32_t(a->count), int32_t(a->count) + 1}) {
           Cell key = int_cell(i);
           array_subscript(&c, &key, &out, SUB_FETCH);
           cell_release(&out);
         }
         Cell key = int_cell(1);
         array_subscript(&c, &key, &out, SUB_CREATE);  // present: nothing made
       }},
      {"engine creation", [](Array* a) {
         // count + 2 leaves a gap after the last index.
         Cell c = array_cell(a), key = int_cell(int32_t(a->count + 2)), out;
         array_subscript(&c, &key, &out, SUB_CREATE);
       }},
      {"engine store", [](Array* a) {
         Cell c = array_cell(a), key = int_cell(1), v = int_cell(7);
         array_assign(&c, &key, &v);
       }},
      {"split again, shorter", [](Array* a) { split_filled(a->count / 2, a); }},
      {"cleared", [](Array* a) { array_clear(a); }},
  };
  // 0 and 1 at the bottom, 6 and 7 around the first doubling, 300 past 256 slots, 5000 deep into
  // paged sizes.
  for (uint32_t n : {0u, 1u, 6u, 7u, 100u, 300u, 5000u}) {
    for (const auto& [name, use] : uses) {
      Array* a = split_filled(n);
      Array* b = hash_filled(n);
      use(a);
      use(b);
      EXPECT_EQ(a->count, b->count) << name << ", " << n << " keys";
      ASSERT_EQ(keys_in_order(a, 0), keys_in_order(b, 0)) << name << ", " << n << " keys";
      expect_reachable(a);
      // Goes to n + 1 so one absent index is always probed.
      for (uint32_t k = 1; k <= n + 1; ++k) {
        HashSlot* x = get(a, std::to_string(k));
        HashSlot* y = get(b, std::to_string(k));
        ASSERT_EQ(x == nullptr, y == nullptr) << name << ": key " << k;
        if (x) {
          ASSERT_EQ(x->value.v.i, y->value.v.i) << name << ": key " << k;
        }
      }
      array_release(a);
      array_release(b);
    }
  }
  // Values are read and replaced in place while the form lasts.
  Array* a = split_filled(3);
  Cell c = array_cell(a), key = text_cell("2"), out;
  ASSERT_TRUE(array_subscript(&c, &key, &out, SUB_FETCH));
  EXPECT_EQ(out.v.i, 20);
  cell_release(&key);
  key = text_cell("4");
  // Only 1..3 exist, so "4" is absent.
  EXPECT_FALSE(array_subscript(&c, &key, &out, SUB_FETCH));
  cell_release(&key);
  key = text_cell("2");
  Cell v = text_cell("two");
  array_assign(&c, &key, &v);
  ASSERT_TRUE(array_subscript(&c, &key, &out, SUB_FETCH));
  EXPECT_EQ(std::string(out.v.s->bytes), "two");
  cell_release(&out);
  cell_release(&key);
  // Replacing a value changes neither the count nor the form.
  EXPECT_EQ(a->count, 3u);
  EXPECT_TRUE(a->split_form);
  array_release(a);
}

// A watched array (SIGNAL) hears of every piece.
TEST_F(Arrays, SplitIntoAWatchedArrayReportsEachPiece) {
  Array* a = array_new();
  watched = a;
  watch_calls = 0;
  // The hook is global, so each test clears it before finishing.
  array_watch_hook = watch;
  // Set before the split, so the split itself is reported.
  a->watch = 1;
  split_filled(3, a);
  EXPECT_EQ(watch_calls, 4);  // the clearing and three pieces
  // A watched array ends in the hash form.
  EXPECT_FALSE(a->split_form);
  array_watch_hook = nullptr;
  array_release(a);
}


TEST_F(Arrays, WatchedArraysReportChanges) {
  Array* a = array_new();
  watched = a;
  watch_calls = 0;
  array_watch_hook = watch;
  // Changes to an unwatched array reach no hook.
  put(a, "quiet", 1);
  EXPECT_EQ(watch_calls, 0);
  a->watch = 1;
  // Four changes follow, one call each: put, assign, remove and clear.
  put(a, "SIGINT", 1);
  Cell c = array_cell(a), k = text_cell("x"), v = int_cell(2);
  array_assign(&c, &k, &v);
  cell_release(&k);
  remove(a, "x");
  array_clear(a);
  EXPECT_EQ(watch_calls, 4);
  array_watch_hook = nullptr;
  array_release(a);
}

// Assigns through a cell holding a number rather than an array.
void assign_to_a_number() {
  Cell n = int_cell(1), k = int_cell(1), v = int_cell(1);
  array_assign(&n, &k, &v);
}
// Uses a key list as the target of a clear.
void clear_a_key_list() {
  Cell a = array_cell(array_new());
  Cell list;
  array_keys(&a, 0, &list);
  array_clear(list.v.a);
}

TEST_F(Arrays, MisuseIsAnInternalError) {
  // Each call runs in a child process; it must exit with code 2 and print the given error code.
  EXPECT_EXIT(assign_to_a_number(), testing::ExitedWithCode(2), "#1b04H");
  EXPECT_EXIT(clear_a_key_list(), testing::ExitedWithCode(2), "#160cH");
}

// ---------------------------------------------------------------------------
// The stored symbol table
// ---------------------------------------------------------------------------

// A fake image segment: stored records at offsets, addresses segment 1.
struct Segment {
  // Four zero bytes first, so no record starts at offset 0.
  std::vector<unsigned char> bytes = std::vector<unsigned char>(4, 0);
  // Pads to a 4-byte boundary, appends the record and returns its segment-1 address.
  uint32_t put(const void* data, size_t n) {
    while (bytes.size() % 4) bytes.push_back(0);
    uint32_t at = uint32_t(bytes.size());
    const auto* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return imgfmt::make_address(1, int(at));
  }
  // String record: length in the first 4 bytes, text from offset 8, and the extra zero byte ends
  // it with a NUL.
  uint32_t string(const std::string& s) {
    std::vector<unsigned char> b(8 + s.size() + 1, 0);
    uint32_t n = uint32_t(s.size());
    std::memcpy(b.data(), &n, 4);
    b[4] = 1;
    std::memcpy(b.data() + 8, s.data(), s.size());
    return put(b.data(), b.size());
  }
};
// Globals, because resolve is handed over as a plain function with no context.
Segment* current_segment = nullptr;
unsigned char* segment_base = nullptr;

// Yields null for any other segment or for a range that runs past the written bytes, so a bad
// address is refused before it is read.
const unsigned char* resolve(uint32_t address, size_t need) {
  if (imgfmt::address_segment(address) != 1) return nullptr;
  size_t offset = size_t(imgfmt::address_offset(address));
  if (offset + need > current_segment->bytes.size()) return nullptr;
  return segment_base + offset;
}

void put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

TEST_F(Arrays, LinkKeepsTheStoredSlotOrder) {
  Segment seg;
  std::vector<std::string> names = {"ARGV", "NR", "main", "x"};
  std::vector<uint32_t> key_addresses;
  for (const auto& n : names) key_addresses.push_back(seg.string(n));
  // Slots placed as the image writer places them, capacity 8.
  std::vector<unsigned char> slots(8 * 20, 0);
  std::vector<int> position(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    uint32_t h = hash_of(names[i]);
    uint32_t n = h % 8;
    // A zero stored hash marks an empty slot, which works because the hash is never 0.
    uint32_t stored;
    while (std::memcpy(&stored, &slots[n * 20], 4), stored) n = (n + 1) % 8;
    put32(&slots[n * 20], h);
    put32(&slots[n * 20 + 4], key_addresses[i]);
    slots[n * 20 + 8] = 1;  // tag int
    // A value distinct per name, so each link result can be matched to its key.
    put32(&slots[n * 20 + 10], 0x10000 + uint32_t(i));
    position[i] = int(n);
  }
  uint32_t storage = seg.put(slots.data(), slots.size());
  unsigned char header[20] = {};
  header[0] = 1;
  header[2] = 1;
  header[3] = 20;
  header[6] = 3;
  // Capacity at offset 8, count at 12 and storage address at 16, the fields the refused cases
  // below alter.
  put32(header + 8, 8);
  put32(header + 12, uint32_t(names.size()));
  put32(header + 16, storage);
  uint32_t header_address = seg.put(header, sizeof header);
  current_segment = &seg;
  // Taken after the last put, because put can reallocate the vector and move the bytes.
  segment_base = seg.bytes.data();

  const unsigned char* stored = resolve(header_address, 20);
  Array* a = array_link(stored, resolve);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 8u);
  EXPECT_EQ(a->count, names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    HashSlot* s = get(a, names[i]);
    ASSERT_NE(s, nullptr) << names[i];
    EXPECT_EQ(s->value.v.u, 0x10000 + uint32_t(i));
    // The element sits in the very slot the writer chose: linking keeps the stored layout instead
    // of re-placing keys.
    EXPECT_EQ(s, slot_number(a, uint32_t(position[i])));
    // Image strings are used in place and never freed.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(s->key),
              resolve(key_addresses[i], 8));
    EXPECT_GE(s->key->refs, kPermanentRefs);
  }
  array_release(a);

  // A malformed table is refused, not followed.
  unsigned char bad[20];
  // Each refused case starts from the good header and changes one field.
  std::memcpy(bad, stored, 20);
  // Capacity 300 against a table written with 8 slots.
  put32(bad + 8, 300);
  EXPECT_EQ(array_link(bad, resolve), nullptr);
  std::memcpy(bad, stored, 20);
  // Storage in segment 2, which resolve refuses.
  put32(bad + 16, imgfmt::make_address(2, 0));
  EXPECT_EQ(array_link(bad, resolve), nullptr);
  std::memcpy(bad, stored, 20);
  // A count of 9 cannot fit in 8 slots.
  put32(bad + 12, 9);
  EXPECT_EQ(array_link(bad, resolve), nullptr);
  std::memcpy(bad, stored, 20);
  put32(bad + 12, 3);  // count disagrees with the used slots
  EXPECT_EQ(array_link(bad, resolve), nullptr);
}

}  // namespace
