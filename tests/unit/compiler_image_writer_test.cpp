// The image writer: header fields, record placement, and the stored symbol
// table read back the way the loader reads it (hash, linear probing, pages).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image_writer.h"

using namespace imgfmt;
using vexc::get_u16;
using vexc::get_u32;

namespace {

// A minimal reader over a finished image: resolves addresses like the loader.
struct ImageView {
  // The whole finished image, plus the file offset and length of each segment, so that addresses
  // can be turned into pointers.
  std::vector<uint8_t> bytes;
  std::vector<size_t> seg_start, seg_size;

  // Segments lie back to back after the fixed header, and each one's size is a u16 in the header's
  // size table. The final EXPECT checks that the sizes add up to the whole image, so no bytes are
  // left over.
  explicit ImageView(std::vector<uint8_t> b) : bytes(std::move(b)) {
    int count = int(get_u32(&bytes[kOffSegmentCount]));
    size_t at = kHeaderSize;
    for (int k = 0; k < count; ++k) {
      size_t size = get_u16(&bytes[kOffSegmentSizes + 2 * k]);
      seg_start.push_back(at);
      seg_size.push_back(size);
      at += size;
    }
    EXPECT_EQ(at, bytes.size());
  }
  // An address is split into a segment and an offset, and need bytes from that offset must lie
  // inside the segment. The checks are non-fatal, so a bad address still returns a pointer after
  // the failure is recorded.
  const uint8_t* resolve(uint32_t a, size_t need = 1) const {
    size_t seg = size_t(address_segment(a)), off = size_t(address_offset(a));
    EXPECT_LT(seg, seg_start.size());
    EXPECT_LE(off + need, seg_size[seg]);
    return &bytes[seg_start[seg] + off];
  }
  // A string record has a u32 length at 0, a u16 at 4 read as signed that must be at least 1, the
  // text at 8, and a NUL after it. For example, "hello" needs 8 + 5 + 1 = 14 bytes at a 4-aligned
  // address.
  std::string string_at(uint32_t a) const {
    const uint8_t* p = resolve(a, 8);
    uint32_t len = get_u32(p);
    EXPECT_GE(int16_t(get_u16(p + 4)), 1);
    EXPECT_EQ(address_offset(a) % 4, 0);
    p = resolve(a, 8 + len + 1);
    EXPECT_EQ(p[8 + len], 0);
    return std::string(reinterpret_cast<const char*>(p + 8), len);
  }
  // Returns the symbol record address, or 0.
  uint32_t lookup(const std::string& name) const {
    const uint8_t* h = resolve(get_u32(&bytes[kOffSymbolTable]), kStoredArrayHeaderSize);
    uint32_t capacity = get_u32(h + 8);
    uint32_t storage = get_u32(h + 16);
    uint32_t hash = array_hash(reinterpret_cast<const unsigned char*>(name.data()), name.size());
    for (uint32_t n = 0, i = hash % capacity; n < capacity; ++n, i = (i + 1) % capacity) {
      const uint8_t* slot;
      if (capacity <= kArrayPageSlots) {
        slot = resolve(storage + i * kHashSlotSize, kHashSlotSize);
      } else {
        uint32_t page = get_u32(resolve(storage + 4 * (i / kArrayPageSlots), 4));
        slot = resolve(page + (i % kArrayPageSlots) * kHashSlotSize, kHashSlotSize);
      }
      uint32_t sh = get_u32(slot);
      if (sh == 0) return 0;
      if (sh == hash && string_at(get_u32(slot + 4)) == name) {
        EXPECT_EQ(get_u16(slot + 8), 1);
        return get_u32(slot + 10);
      }
    }
    return 0;
  }
};

// Each int is truncated to one byte, so callers must pass values from 0 to 255.
std::vector<uint8_t> code_of(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(uint8_t(x));
  return v;
}

// Repeated add_string and add_global calls return the first id. An empty global name still gets a
// fresh id. greet is reserved first and defined later, so it keeps the first function id.
TEST(ImageWriter, HeaderTablesAndRecords) {
  vexc::ImageWriter w;
  w.set_stamp(1234567);
  int src = w.add_source_file("/tmp/main.awk", 77, 99);
  uint32_t hello = w.add_string("hello");
  EXPECT_EQ(w.add_string("hello"), hello);
  EXPECT_NE(hello, 0u);
  int count = w.add_global("count", src, 5);
  EXPECT_EQ(count, kFirstUserGlobal);
  EXPECT_EQ(w.add_global("count", src), count);
  EXPECT_EQ(w.add_global("", src), kFirstUserGlobal + 1);
  int f = w.reserve_function();
  std::vector<uint8_t> code = code_of({0x4A, 0x36});
  // The string's address is embedded in the code bytes so that the record can be compared byte for
  // byte below.
  vexc::put_u32(code, hello);
  code.insert(code.end(), {0x48, 1, 1, 1, 0, 0x56, 0x64});
  w.define_function(f, code, 2, "a b;c", src, "greet", 3);
  int begin = w.add_function(code_of({0x64}), 0, "", vexc::kNoSource, "");
  w.set_phase(kOffBeginFunction, begin);
  w.set_argument_list({"prog", "x=1", "file"});
  w.set_flags(kFlagNoOptions);
  ImageView img(w.finish());

  const auto& b = img.bytes;
  EXPECT_EQ(get_u32(&b[kOffMagic]), kMagic);
  EXPECT_EQ(get_u32(&b[kOffVersion]), kVersion);
  // Two functions are counted: greet and the BEGIN phase. The global count of 20 includes the two
  // user globals, count and the unnamed one.
  EXPECT_EQ(get_u16(&b[kOffFunctionCount]), 2);
  EXPECT_EQ(get_u16(&b[kOffGlobalCount]), 20);
  EXPECT_EQ(get_u16(&b[kOffSourceCount]), 1);
  EXPECT_EQ(get_u16(&b[kOffForeignCount]), 0);
  EXPECT_EQ(get_u32(&b[kOffForeignTable]), 0u);
  EXPECT_EQ(get_u16(&b[kOffBeginFunction]), begin);
  EXPECT_EQ(get_u16(&b[kOffMainFunction]), 0);
  EXPECT_EQ(get_u16(&b[kOffFlags]), kFlagNoOptions);
  EXPECT_EQ(get_u32(&b[kOffStamp]), 1234567u);

  // Function table and header of function 1000.
  const uint8_t* ft = img.resolve(get_u32(&b[kOffFunctionTable]), 8);
  // Entry 0 of the function table is greet (id 1000), whose header is followed directly by its
  // code.
  const uint8_t* fn = img.resolve(get_u32(ft), kFunctionHeaderSize + code.size());
  EXPECT_EQ(get_u16(fn + kFnOffOne), 1);
  EXPECT_EQ(get_u16(fn + kFnOffParamCount), 2);
  EXPECT_EQ(get_u16(fn + kFnOffSourceIndex), src);
  EXPECT_EQ(0, std::memcmp(fn + kFunctionHeaderSize, code.data(), code.size()));
  EXPECT_STREQ(reinterpret_cast<const char*>(fn + get_u16(fn + kFnOffNameList)), "a b;c");
  // Entry 1 is the BEGIN function, which was added with kNoSource and is stored as kNoSourceFile.
  const uint8_t* phase = img.resolve(get_u32(ft + 4), kFunctionHeaderSize + 1);
  EXPECT_EQ(get_u16(phase + kFnOffSourceIndex), kNoSourceFile);

  // Source table.
  const uint8_t* st = img.resolve(get_u32(&b[kOffSourceTable]), kSourceEntrySize);
  EXPECT_EQ(img.string_at(get_u32(st)), "/tmp/main.awk");
  EXPECT_EQ(get_u32(st + kSrcOffMtime), 77u);
  EXPECT_EQ(get_u32(st + kSrcOffSize), 99u);
  // The source entry carries the image stamp set by set_stamp.
  EXPECT_EQ(get_u32(st + kSrcOffStamp), 1234567u);

  // Embedded argument list.
  const char* args = reinterpret_cast<const char*>(img.resolve(get_u32(&b[kOffArgumentList]), 16));
  EXPECT_EQ(0, std::memcmp(args, "prog\0x=1\0file\0\0", 15));

  // Symbols of every kind.
  struct Case { const char* name; int kind; int id; };
  // The symbol kind is in the low four bits of the record's first u16, and the id is at offset 4.
  for (Case c : {Case{"print", kSymBuiltin, 1}, Case{"table", kSymBuiltin, 120},
                 Case{"substr", kSymBuiltin, 14}, Case{"RS", kSymSpecial, 200},
                 Case{"BUFSIZE", kSymSpecial, 236}, Case{"ARGV", kSymPredefinedGlobal, 8002},
                 Case{"stdout", kSymPredefinedGlobal, 8017}, Case{"count", kSymUserGlobal, 8018},
                 Case{"greet", kSymFunction, 1000}}) {
    SCOPED_TRACE(c.name);
    uint32_t rec = img.lookup(c.name);
    ASSERT_NE(rec, 0u);
    const uint8_t* r = img.resolve(rec, kSymbolHeaderSize);
    EXPECT_EQ(get_u16(r) & 15, c.kind);
    EXPECT_EQ(get_u16(r + 4), c.id);
  }
  EXPECT_EQ(img.lookup("nosuchname"), 0u);
  const uint8_t* sub = img.resolve(img.lookup("substr"), kSymbolHeaderSize + kSymbolEntrySize);
  // substr has one entry, whose words are copied from the builtins table.
  EXPECT_EQ(get_u16(sub + 2), 1);
  EXPECT_EQ(get_u16(sub + 8), builtins[BI_substr].entry_word());
  EXPECT_EQ(get_u16(sub + 10), builtins[BI_substr].count_word());
  EXPECT_EQ(get_u16(sub + 12), 0 | (1 << 3) | (1 << 6));
  const uint8_t* cnt = img.resolve(img.lookup("count"), kSymbolHeaderSize + kSymbolEntrySize);
  // count was added twice from the same file, so there is one definition. Its first word packs the
  // source index above bit 7 with kDefGlobal, and the 5 given to add_global is at offset 12.
  EXPECT_EQ(get_u16(cnt + 2), 1);  // one definition: same file twice
  EXPECT_EQ(get_u16(cnt + 8), (src << 7) | kDefGlobal);
  EXPECT_EQ(get_u16(cnt + 12), 5);
}

// Each expected capacity is the smallest power of two that is at least 4n/3. For example, 6 gives
// 8 (8 x 0.75 = 6), 7 gives 16, 192 gives 256, and 193 gives 512.
TEST(ImageWriter, CapacityFollowsTheArrayGrowthRule) {
  EXPECT_EQ(vexc::ImageWriter::symbol_capacity(6), 8u);
  EXPECT_EQ(vexc::ImageWriter::symbol_capacity(7), 16u);
  EXPECT_EQ(vexc::ImageWriter::symbol_capacity(192), 256u);
  EXPECT_EQ(vexc::ImageWriter::symbol_capacity(193), 512u);
}

// 1500 globals plus the built-in names push the table past one page of slots, so the paged layout
// is used.
TEST(ImageWriter, PagedSymbolTableAndManySegments) {
  vexc::ImageWriter w;
  std::vector<int> ids;
  for (int i = 0; i < 1500; ++i) ids.push_back(w.add_global("v" + std::to_string(i)));
  // Enough string data to need several segments.
  std::vector<uint32_t> big;
  // Eight strings of 10000 bytes come to 80000 bytes, more than two segments of at most 32767
  // bytes each can hold.
  for (int i = 0; i < 8; ++i) big.push_back(w.add_string(std::string(10000, char('a' + i))));
  ImageView img(w.finish());
  EXPECT_GT(get_u32(&img.bytes[kOffSegmentCount]), 2u);
  for (size_t k = 0; k < img.seg_size.size(); ++k) EXPECT_LE(img.seg_size[k], 32767u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(img.string_at(big[i]), std::string(10000, char('a' + i)));
  // Every 37th name is sampled, and each record's id at offset 4 must match the id returned by
  // add_global.
  for (int i = 0; i < 1500; i += 37) {
    uint32_t rec = img.lookup("v" + std::to_string(i));
    ASSERT_NE(rec, 0u) << i;
    EXPECT_EQ(get_u16(img.resolve(rec, 8) + 4), ids[i]);
  }
  // Built-in names must still be findable in the paged table.
  EXPECT_NE(img.lookup("length"), 0u);
}

// Each case breaks one limit. A 40000-byte string and 33000 bytes of code exceed a segment. One
// global past kMaxGlobals overflows the table. A function that is reserved but never defined makes
// finish throw.
TEST(ImageWriter, LimitsThrowInsteadOfWritingBadImages) {
  vexc::ImageWriter w;
  EXPECT_THROW(w.add_string(std::string(40000, 'x')), vexc::ImageError);
  int f = w.reserve_function();
  EXPECT_THROW(w.define_function(f, std::vector<uint8_t>(33000, 0x6C), 0, ";", -1, "big"),
               vexc::ImageError);
  vexc::ImageWriter g;
  for (int i = 0; i < kMaxGlobals - kPredefinedGlobalCount; ++i) g.add_global("");
  EXPECT_THROW(g.add_global("one_more"), vexc::ImageError);
  vexc::ImageWriter h;
  h.reserve_function();
  EXPECT_THROW(h.finish(), vexc::ImageError);
}

}  // namespace
