// Tests of pack and unpack through the built-in calling convention: the
// exact bytes of every type letter, round trips, keys, alignment, byte order
// and the format messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "builtin_call.h"
#include "builtins/builtins.h"
#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/image_format.h"
#include "input/fields.h"
#include "runtime_start.h"

namespace {

// Narrows each integer to a char, so expected records can hold NULs and high bytes such as 0xFE.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

// SetUp starts the runtime and makes a fresh array for unpack to fill; TearDown releases that
// array.
class Pack : public ::testing::Test {
 protected:
  void SetUp() override {
    start_runtime_once(4);
    a_ = array_new();
  }
  void TearDown() override { array_release(a_); }


  // A result that is not a string fails the tag check and gives an empty record, so the caller's
  // comparison still runs; the cell is released once its bytes are copied.
  static std::string pack(std::vector<Arg> args) {
    Cell r = call(bi_pack, std::move(args));
    EXPECT_EQ(r.tag, TAG_STRING);
    std::string s = r.tag == TAG_STRING ? std::string(r.v.s->bytes, r.v.s->length) : "";
    cell_release(&r);
    return s;
  }

  // Unpack returns no value; its effect is the set of elements it leaves in a_, which element and
  // text read.
  void unpack(const std::string& format, const std::string& data) {
    Cell r = call(bi_unpack, {format, data, Arg(a_)});
    EXPECT_EQ(r.tag, TAG_UNINIT);
  }

  // Looks a key up without creating it, so a null return proves unpack never made that element.
  Cell* element(const char* key) {
    HashSlot* slot = array_find_text(a_, key, std::strlen(key), false);
    return slot ? &slot->value : nullptr;
  }
  // A missing key gives the marker "<missing>" instead of a crash, so it shows up as a readable
  // mismatch.
  std::string text(const char* key) {
    Cell* c = element(key);
    if (!c) return "<missing>";
    String* s = to_string(c);
    std::string out(s->bytes, s->length);
    string_release(s);
    return out;
  }

  // Each unpack empties it first, so checks only ever see the last call's elements.
  Array* a_;
};

TEST_F(Pack, BytesOfEveryLetter) {
  struct Case {
    std::vector<Arg> args;
    std::string expect;
  };
  // The '@d' row compares against the host's own in-memory bytes for 0.5.
  double one_half = 0.5;
  std::string d(8, 0);
  std::memcpy(&d[0], &one_half, 8);
  // As the rows show: '>' and '<' switch byte order for what follows; b and B keep the low byte
  // (0x141 gives 0x41); a pads with NUL, A with spaces, '+' pads on the left, and a count cuts
  // text ("hello" in 3a gives "hel"); X steps back one byte, so an l followed by two X leaves
  // bytes 4 and 3 and the b writes 9 after them; '#' aligns each item to its size, so after one
  // byte an l starts at offset 4.
  const Case cases[] = {
      {{"@l", 1}, bytes({1, 0, 0, 0})},
      {{">@l", 1}, bytes({0, 0, 0, 1})},
      {{"@>l<@l", 1, 1}, bytes({0, 0, 0, 1, 1, 0, 0, 0})},
      {{"@l", -2}, bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {{"@L", 4294967295.0}, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {{"@2s", 1, 2}, bytes({1, 0, 2, 0})},
      {{"@S>@S", 0x1234, 0x1234}, bytes({0x34, 0x12, 0x12, 0x34})},
      {{"@b@B", -1, 0x141}, bytes({0xFF, 0x41})},
      {{"@c@C", "hi", 66}, bytes({'h', 66})},
      {{"@f", 1.0}, bytes({0, 0, 0x80, 0x3F})},
      {{">@F", 1.0}, bytes({0x3F, 0x80, 0, 0})},
      {{"@d", 0.5}, d},
      {{"@a", "hi"}, bytes({'h', 'i', 0})},
      {{"@5A", "hi"}, "hi   "},
      {{"@+5A", "hi"}, "   hi"},
      {{"@3a", "hello"}, "hel"},
      {{"@4a", "hi"}, bytes({'h', 'i', 0, 0})},
      {{"@+A", "hi"}, " hi"},
      {{"@b@3x@b", 1, 2}, bytes({1, 0, 0, 0, 2})},
      {{"@l@X@X@b", 0x01020304, 9}, bytes({4, 3, 9})},
      {{"@X@b", 7}, bytes({7})},
      {{"#@b@l", 1, 2}, bytes({1, 0, 0, 0, 2, 0, 0, 0})},
      {{"@b#@s@d", 1, 2, 0.5}, bytes({1, 0, 2, 0, 0, 0, 0, 0}) + d},
      {{"@b@#s@s", 1, 2, 3}, bytes({1, 0, 2, 0, 3, 0})},
      {{"  x@l\ty@b", 1, 2}, bytes({1, 0, 0, 0, 2})},
      {{"@2l", 5}, bytes({5, 0, 0, 0, 0, 0, 0, 0})},  // values run out: uninitialised
      {{"@0l@b", 5}, bytes({5})},
      {{"@p", 0}, std::string(sizeof(void*), '\0')},
  };
  // The format is read back only to label a failing row.
  for (const Case& c : cases) {
    std::string format(c.args[0].cell.v.s->bytes, c.args[0].cell.v.s->length);
    EXPECT_EQ(pack(c.args), c.expect) << format;
  }
}

TEST_F(Pack, RoundTripOfEveryLetter) {
  std::string record = pack({"A@l B@L C@s D@S E@b F@B G@c H@f I@d J@5a K@6A L@x M@a", -7,
                             3000000000.0, -300, 60000, -5, 200, "q", 0.25, 1e100, "ab", "cd",
                             "zz"});
  // Sizes in format order: 4, 4, 2, 2, three single bytes, 4, 8, then 5 and 6 for the counted a
  // and A, 1 for x, and 3 for the bare a, which writes "zz" plus its NUL.
  ASSERT_EQ(record.size(), 4 + 4 + 2 + 2 + 1 + 1 + 1 + 4 + 8 + 5 + 6 + 1 + 3u);
  unpack("A@l B@L C@s D@S E@b F@B G@c H@f I@d J@5a K@6A L@x M@a", record);
  EXPECT_EQ(element("A")->tag, TAG_INT);
  EXPECT_EQ(element("A")->v.i, -7);
  EXPECT_EQ(element("B")->tag, TAG_FLOAT);
  EXPECT_EQ(element("B")->v.d, 3000000000.0);
  EXPECT_EQ(element("B")->places, 400);
  EXPECT_EQ(element("C")->v.i, -300);
  EXPECT_EQ(element("D")->v.i, 60000);
  EXPECT_EQ(element("E")->v.i, -5);
  EXPECT_EQ(element("F")->v.i, 200);
  EXPECT_EQ(text("G"), "q");
  EXPECT_EQ(element("H")->tag, TAG_FLOAT);
  EXPECT_EQ(element("H")->v.d, 0.25);
  EXPECT_EQ(element("I")->v.d, 1e100);
  EXPECT_EQ(text("J"), "ab");
  EXPECT_EQ(text("K"), "cd");
  EXPECT_EQ(element("L"), nullptr);
  EXPECT_EQ(text("M"), "zz");
  EXPECT_EQ(a_->count, 12u);

  // Big-endian and aligned records read back the same way.
  record = pack({"#>@b@l@s@d", 1, 0x01020304, 0x0506, 2.5});
  ASSERT_EQ(record.size(), 24u);
  EXPECT_EQ(record.substr(0, 8), bytes({1, 0, 0, 0, 1, 2, 3, 4}));
  unpack("#>@b@l@s@d", record);
  EXPECT_EQ(element("2")->v.i, 0x01020304);
  EXPECT_EQ(element("3")->v.i, 0x0506);
  EXPECT_EQ(element("4")->v.d, 2.5);
}

TEST_F(Pack, PointerRoundTrip) {
  Arg s("pointed at");
  // '@p' on a string cell stores its address; s stays alive until the unpack below has read the
  // text back through it.
  std::string record = pack({"@p", Arg(s.cell)});
  ASSERT_EQ(record.size(), sizeof(void*));
  unpack("@p@p", record + std::string(sizeof(void*), '\0'));
  EXPECT_EQ(text("1"), "pointed at");
  // A zero address stores an uninitialised value.
  ASSERT_NE(element("2"), nullptr);
  EXPECT_EQ(element("2")->tag, TAG_UNINIT);
  cell_release(&s.cell);
  // An address that cannot be read gives the uninitialised value too.
  std::string wild(sizeof(void*), '\0');
  wild[0] = 0x10;
  unpack("@p", wild);
  ASSERT_NE(element("1"), nullptr);
  EXPECT_EQ(element("1")->tag, TAG_UNINIT);
}

TEST_F(Pack, UnpackFieldsAndKeys) {
  unpack("N@5A X@b", "ab   " + bytes({7}));
  EXPECT_EQ(text("N"), "ab");
  EXPECT_EQ(text("X"), "7");
  unpack("@c@c", "xy");
  EXPECT_EQ(text("1"), "x");
  EXPECT_EQ(text("2"), "y");
  unpack("@l@l", bytes({1, 0, 0, 0}));
  EXPECT_EQ(text("1"), "1");
  EXPECT_EQ(element("2"), nullptr);
  EXPECT_EQ(a_->count, 1u);  // emptied first
  // Without a count a field runs to and including its first pad byte.
  unpack("@a@a@a", std::string("one\0two\0rest", 12));
  EXPECT_EQ(text("1"), "one");
  EXPECT_EQ(text("2"), "two");
  EXPECT_EQ(text("3"), "rest");
  unpack("@A@A", "ab cd");
  EXPECT_EQ(text("1"), "ab");
  EXPECT_EQ(text("2"), "cd");
  // Raw keeps the field whole; "+" strips leading pads instead of trailing.
  unpack("R@&4a P@+6A S@4a", std::string("a\0b\0", 4) + "  hi  " + std::string("x\0yz", 4));
  EXPECT_EQ(text("R"), std::string("a\0b\0", 4));
  EXPECT_EQ(text("P"), "hi  ");
  EXPECT_EQ(text("S"), "x");
  // A named item repeated keeps its last value; unnamed ones count on.
  unpack("V@3b@b", bytes({1, 2, 3, 4}));
  EXPECT_EQ(text("V"), "3");
  EXPECT_EQ(text("1"), "4");
  // x skips, X backs up, alignment skips.
  unpack("@x@b@X@B#@s", bytes({9, 0xFF, 5, 0}));
  EXPECT_EQ(text("1"), "-1");
  EXPECT_EQ(text("2"), "255");
  EXPECT_EQ(text("3"), "5");
  // A count longer than the data is clamped.
  unpack("@9a", "abc");
  EXPECT_EQ(text("1"), "abc");
}

TEST_F(Pack, ArrayArgument) {
  Array* source = array_new();
  Cell v;
  set_int(&v, 0x11);
  array_set_text(source, "1", &v);
  set_int(&v, 0x33);
  array_set_text(source, "3", &v);  // key 2 belongs to the x
  set_string(&v, string_from_text("nm"));
  array_set_text(source, "name", &v);
  // Values come from the array by key. Keys 1 and 3 give 0x11 and 0x33, "name" gives "nm" padded
  // to three bytes, and the last b finds no value under its number, so it writes 0.
  EXPECT_EQ(pack({"@b@x@b name@3a @b", Arg(source)}), bytes({0x11, 0, 0x33, 'n', 'm', 0, 0}));
  array_release(source);
}

TEST_F(Pack, FormatMessages) {
  struct Case {
    bool packing;
    std::string format;
    std::string message;
    std::string result;
  };
  // A bad format stops at the faulty item. Bytes packed before it stay in the record, and a failed
  // unpack leaves the array empty.
  const Case cases[] = {
      {true, "@l name", "Bad pack format string", bytes({1, 0, 0, 0})},
      {true, "@l@", "Bad pack format string", bytes({1, 0, 0, 0})},
      {true, "@+a", "Bad pack format string", ""},
      {true, "@q", "Bad pack format string", ""},
      {false, "@q", "Bad unpack format string", "abcd"},
      {false, "@C", "Bad unpack format string", "abcd"},
      // The count is clamped; the empty record stops the decoding at once.
      {false, "@99999999999x", "pack/unpack count too large, max is 2147483647", ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    if (c.packing) {
      EXPECT_EQ(pack({c.format, 1}), c.result) << c.format;
    } else {
      unpack(c.format, c.result);
      EXPECT_EQ(a_->count, 0u);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << c.format << ": " << err;
  }
  // A '@p' needs a value whose address it can take; an array in a value position is refused with
  // this message.
  testing::internal::CaptureStderr();
  Array* not_addressable = array_new();
  pack({"@b@p", 1, Arg(not_addressable)});  // an array after the first value is a value
  array_release(not_addressable);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("illegal value for \"@p\" conversion"), std::string::npos) << err;
}

TEST_F(Pack, LongRecordsGrowTheBuffer) {
  std::string big(5000, 'z');
  // The first a writes 5000 bytes and a NUL, so the later items sit at offsets 5001, 5005 and
  // 10005.
  std::string record = pack({"@a@l@5000A@l", big, 7, "x", 8});
  ASSERT_EQ(record.size(), 5001 + 4 + 5000 + 4u);
  EXPECT_EQ(record.substr(0, 5000), big);
  EXPECT_EQ(record.substr(5001, 4), bytes({7, 0, 0, 0}));
  EXPECT_EQ(record.substr(5005, 2), "x ");
  EXPECT_EQ(record.substr(10005), bytes({8, 0, 0, 0}));
  EXPECT_EQ(pack({"@1000x"}), std::string(1000, '\0'));
}

}  // namespace
