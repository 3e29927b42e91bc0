// Tests of the string, number and inspection built-ins, called through the
// built-in calling convention on the evaluation stack.
#include <gtest/gtest.h>

#include <cmath>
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

// Makes a field-tagged argument, the kind input text produces, so typeof and precof see text that
// may read as a number; the local cell is released once the Arg has been built from it.
Arg field(const char* s) {
  Cell c;
  set_field(&c, string_from_text(s));
  Arg a(c);
  cell_release(&c);
  return a;
}

// Each test calls handlers directly through `call` and checks the result cell's tag and value; the
// runtime is started only once per program, so state such as the random generator and the char
// strings carries from test to test.
class Builtins : public ::testing::Test {
 protected:
  // Four user globals beyond the predefined ones; AssignmentToSubstr writes into the first of
  // them, kFirstUserGlobal.
  void SetUp() override { start_runtime_once(4); }

  // Accepts a string or field result and copies it by length, so embedded NUL bytes survive; any
  // other tag fails the expectation and yields "". The result is released afterwards.
  static std::string text(BuiltinHandler handler, std::vector<Arg> args) {
    Cell r = call(handler, std::move(args));
    EXPECT_TRUE(r.tag == TAG_STRING || r.tag == TAG_FIELD) << "tag " << r.tag;
    std::string s = (r.tag == TAG_STRING || r.tag == TAG_FIELD) ? std::string(r.v.s->bytes, r.v.s->length) : "";
    cell_release(&r);
    return s;
  }

  // Only an int result passes, and its value is read straight from v.i.
  static int32_t number(BuiltinHandler handler, std::vector<Arg> args) {
    Cell r = call(handler, std::move(args));
    EXPECT_EQ(r.tag, TAG_INT);
    return r.v.i;
  }

  // Looks up the key without creating it, and returns "<missing>" when it is absent; to_string
  // also renders numeric values, and that string is released after the copy.
  static std::string element(Array* a, const char* key) {
    HashSlot* slot = array_find_text(a, key, std::strlen(key), false);
    if (!slot) return "<missing>";
    String* s = to_string(&slot->value);
    std::string out(s->bytes, s->length);
    string_release(s);
    return out;
  }
};

// Worked cases: substr("hello", 2) is "ello"; a start past the end or a negative length gives "".
// In the 40001-byte case, the expected 7234 'a's plus "b" are what a start held at 32767 would
// give. char keeps only the low byte, so 65+256 gives "A". In translate, a short to-list repeats
// its last character unless the flag is "d", which deletes instead. cvtout writes the low byte
// first: 258 as "s" gives 2, then 1.
TEST_F(Builtins, StringResults) {
  struct Case {
    BuiltinHandler handler;
    std::vector<Arg> args;
    std::string expect;
  };
  const Case cases[] = {
      {bi_substr, {"hello", 2}, "ello"},
      {bi_substr, {"hello", 0}, "hello"},
      {bi_substr, {"hello", 9}, ""},
      {bi_substr, {"hello", 2, -1}, ""},
      {bi_substr, {"hello", 0, 2}, "he"},
      {bi_substr, {"hello", -5, 2}, "he"},
      {bi_substr, {"hello", 2, 100}, "ello"},
      {bi_substr, {std::string(40000, 'a') + "b", 40000}, std::string(40000 - 32766, 'a') + "b"},
      {bi_substr, {std::string("a\0b", 3), 2}, std::string("\0b", 2)},
      {bi_toupper, {"abcXYZ\xe9!"}, "ABCXYZ\xe9!"},
      {bi_tolower, {"ABCxyz\xc9!"}, "abcxyz\xc9!"},
      {bi_strdup, {"ab", 3}, "ababab"},
      {bi_strdup, {"ab", 0}, ""},
      {bi_strdup, {"ab", -2}, ""},
      {bi_strdup, {"ab"}, "ab"},
      {bi_char, {72, 105}, "Hi"},
      {bi_char, {65 + 256}, "A"},
      {bi_translate, {"hello", "a-y", "b-z"}, "ifmmp"},
      {bi_translate, {"hello", "l", "L", "s"}, "heLo"},
      {bi_translate, {"hello", "l", ""}, "heo"},
      {bi_translate, {"abcxyz", "z-x", "123"}, "abc321"},
      {bi_translate, {"a-b", "a-", "xy", "n"}, "xyb"},
      {bi_translate, {"a-b", "-a", "yx"}, "xyb"},
      {bi_translate, {"hello world", "lo", "x", "d"}, "hexx wrxd"},
      {bi_translate, {"hello world", "lo", "x"}, "hexxx wxrxd"},
      {bi_translate, {"hello world", "lo", "x", "s"}, "hex wxrxd"},
      {bi_translate, {"aabbccdd", "abc", "", "c"}, "aabbcc"},
      {bi_translate, {"aabbccdd", "abc", "-", "cs"}, "aabbcc-"},
      {bi_translate, {"banana", "an", "nA"}, "bnAnAn"},
      {bi_translate, {"aaa", "aa", "xy"}, "yyy"},
      {bi_typeof, {1}, "int"},
      {bi_typeof, {1.5}, "float"},
      {bi_typeof, {"s"}, "string"},
      {bi_typeof, {field("12")}, "int"},
      {bi_typeof, {field("1.5")}, "float"},
      {bi_typeof, {field("x")}, "string"},
      {bi_cvtout, {258, "s"}, std::string("\x02\x01", 2)},
      {bi_cvtout, {-1, "C"}, "\xff"},
      {bi_cvtout, {1.5, "d"}, std::string("\0\0\0\0\0\0\xf8\x3f", 8)},
      {bi_cvtout, {1.5, "f"}, std::string("\0\0\xc0\x3f", 4)},
      {bi_cvtout, {3e9, "L"}, std::string("\x00\x5e\xd0\xb2", 4)},
  };
  // The case is const, so its arguments are copied before being handed to the call.
  for (const Case& c : cases) {
    std::vector<Arg> args = c.args;
    EXPECT_EQ(text(c.handler, args), c.expect);
  }
}

// index with an empty needle gives 1, or 0 on an empty string. rindex("abcabc", "bc", 4) gives 2
// because the match at 5 lies beyond the limit. convertnum reads "0x" and "h" as hex and a leading
// 0 as octal, and "4294967297" (2^32 + 1) wraps to 1. length measures a number's text: -12345
// gives 6. shiftl by 33 acts like a shift by 1.
TEST_F(Builtins, IntegerResults) {
  struct Case {
    BuiltinHandler handler;
    std::vector<Arg> args;
    int32_t expect;
  };
  const Case cases[] = {
      {bi_index, {"abc", ""}, 1},
      {bi_index, {"", ""}, 0},
      {bi_index, {"abcabc", "ca"}, 3},
      {bi_index, {"abcabc", "bc", 3}, 5},
      {bi_index, {"abcabc", "", 3}, 3},
      {bi_index, {"abc", "a", 0}, 0},
      {bi_index, {"abc", "a", 4}, 0},
      {bi_index, {"aaa", "aa"}, 1},
      {bi_index, {std::string("a\0b", 3), "b"}, 3},
      {bi_rindex, {"abcabc", "bc"}, 5},
      {bi_rindex, {"abcabc", "bc", 4}, 2},
      {bi_rindex, {"abcabc", "bc", 0}, 0},
      {bi_rindex, {"abcabc", "bc", 99}, 5},
      {bi_rindex, {"aaaa", "aa"}, 3},
      {bi_rindex, {"abc", ""}, 0},
      {bi_ord, {"A"}, 65},
      {bi_ord, {"A", 2}, -1},
      {bi_ord, {"AB", 2}, 66},
      {bi_ord, {""}, 0},
      {bi_ord, {"\xff"}, 255},
      {bi_convertnum, {"0x1F"}, 31},
      {bi_convertnum, {"1Fh"}, 31},
      {bi_convertnum, {"017"}, 15},
      {bi_convertnum, {"-101", 2}, -5},
      {bi_convertnum, {"+z", 16}, 0},
      {bi_convertnum, {"ff", 16}, 255},
      {bi_convertnum, {"123abc"}, 123},
      {bi_convertnum, {"4294967297"}, 1},
      {bi_length, {"abc"}, 3},
      {bi_length, {-12345}, 6},
      {bi_length, {0.5}, 3},
      {bi_not, {0}, -1},
      {bi_and, {12, 10, 8}, 8},
      {bi_or, {12, 10, 1}, 15},
      {bi_xor, {12, 10}, 6},
      {bi_shiftl, {1, 33}, 2},
      {bi_shiftl, {1, 31}, INT32_MIN},
      {bi_shiftr, {-8, 1}, -4},
      {bi_shiftr, {-8, -1}, -1},
      {bi_int, {-3.7}, -3},
      {bi_int, {"12.9"}, 12},
      {bi_cvtin, {"\xff", "C"}, 255},
      {bi_cvtin, {"\xff", "c"}, -1},
      {bi_cvtin, {std::string("\x02\x01", 2), "S"}, 258},
      {bi_cvtin, {"\xfe\xff", "s"}, -2},
      {bi_cvtin, {"\xff\xff\xff\xff", "l"}, -1},
      {bi_cvtin, {"\x01", "L"}, 1},
      {bi_refcnt, {1}, -1},
  };
  for (const Case& c : cases) {
    std::vector<Arg> args = c.args;
    EXPECT_EQ(number(c.handler, args), c.expect);
  }
}

// int keeps values beyond 32 bits as floats, and computed floats carry places 400, the same number
// precof reports. precof of the field "1.250" counts its 3 decimals, and an integer field gives no
// value at all.
TEST_F(Builtins, FloatResults) {
  Cell r = call(bi_int, {3e10});
  EXPECT_EQ(r.tag, TAG_FLOAT);
  EXPECT_EQ(r.v.d, 3e10);
  EXPECT_EQ(r.places, 0);
  r = call(bi_int, {-3.7e10});
  EXPECT_EQ(r.v.d, -37000000000.0);
  r = call(bi_cvtin, {std::string("\0\0\0\x80", 4), "L"});
  EXPECT_EQ(r.tag, TAG_FLOAT);
  EXPECT_EQ(r.v.d, 2147483648.0);
  r = call(bi_cvtin, {std::string("\0\0\xc0\x3f", 4), "f"});
  EXPECT_EQ(r.tag, TAG_FLOAT);
  EXPECT_EQ(r.v.d, 1.5);
  EXPECT_EQ(r.places, 400);
  r = call(bi_sqrt, {16.0});
  EXPECT_EQ(r.v.d, 4.0);
  EXPECT_EQ(r.places, 400);
  r = call(bi_atan2, {0.0, -1.0});
  EXPECT_DOUBLE_EQ(r.v.d, std::acos(-1.0));
  r = call(bi_precof, {1.5});
  EXPECT_EQ(r.v.i, 400);
  r = call(bi_precof, {field("1.250")});
  EXPECT_EQ(r.tag, TAG_INT);
  EXPECT_EQ(r.v.i, 3);
  r = call(bi_precof, {field("12")});
  EXPECT_EQ(r.tag, TAG_UNINIT);
}

// Each bad argument writes its message to standard error, yet a float still comes back; valid
// arguments write nothing.
TEST_F(Builtins, MathErrorsAreReported) {
  struct Case {
    BuiltinHandler handler;
    double x;
    const char* message;
  } cases[] = {
      {bi_log, -1.0, "log function invalid argument"},
      {bi_log, 0.0, "log function argument singularity"},
      {bi_sqrt, -4.0, "sqrt function invalid argument"},
      {bi_exp, 1000.0, "exp function overflow"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Cell r = call(c.handler, {c.x});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(r.tag, TAG_FLOAT);
  }
  testing::internal::CaptureStderr();
  call(bi_exp, {1.0});
  call(bi_log, {1.0});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The generator written out from its definition in 64-bit arithmetic, with
// reduction into signed 32 bits done by hand.
struct ReferenceRandom {
  // s2 starts at 123456789 so that it runs independently of the seed; table is the 32-slot shuffle
  // that next() reads from and refills.
  int64_t s1 = 0, s2 = 123456789, s3 = 0, table[32] = {};
  // Keeps the low 32 bits and reads them as signed, so 0x80000000 becomes -2147483648.
  static int64_t to32(int64_t v) {
    v &= 0xFFFFFFFFLL;
    return v >= 0x80000000LL ? v - 0x100000000LL : v;
  }
  static int64_t div(int64_t a, int64_t b) { return a / b; }  // truncates, as required
  // Both steps take s1*40014, add a truncated quotient times a large constant, and lift a negative
  // result back by adding the modulus.
  void step1() {
    s1 = to32(s1 * 40014 + div(s1, -53668) * 2147483563LL);
    if (s1 < 0) s1 = to32(s1 + 2147483563LL);
  }
  void step2() {
    s2 = to32(s2 * 40014 + div(s2, -53668) * 2111702627LL);
    if (s2 < 0) s2 = to32(s2 + 2147483399LL);
  }
  // A negative seed counts by its magnitude and 0 becomes 1. Of 40 warm-up steps, the last 32 fill
  // the table from slot 31 down to 0, and s3 starts from slot 0.
  void seed(int64_t v) {
    v = v < 0 ? -v : v;
    if (v == 0) v = 1;
    s1 = s2 = v;
    for (int i = 39; i >= 0; --i) {
      step1();
      if (i < 32) table[i] = s1;
    }
    s3 = table[0];
  }
  // j = s3 / 67108862 picks a slot, so s3 = 134217724 picks slot 2. That slot's old value minus s2
  // becomes the new s3 and is kept at least 1. The scaled result is capped just below 1.0.
  double next() {
    step1();
    step2();
    int64_t j = s3 / 67108862;
    int64_t t = table[j];
    table[j] = s1;
    s3 = to32(t - s2);
    if (s3 < 1) s3 = to32(s3 + 2147483562LL);
    double r = double(s3) * 4.656613057391769e-10;
    return r > 0.9999998807907104 ? 0.9999998807907104 : r;
  }
};

// Each srand argument is paired with the seed the generator must start from; -7.0 and 3e9 both
// pair with 0, which seed() turns into 1. Each seed is checked over 2000 draws with exact
// equality, and every draw must lie strictly between 0 and 1.
TEST_F(Builtins, RandomSequencesFollowTheGenerator) {
  struct Seed {
    double argument;
    int64_t seed;
  } seeds[] = {{5.0, 5}, {12345.0, 12345}, {0.5, 1073741820}, {-7.0, 0}, {3e9, 0}, {1.0, 2147483640}};
  for (const Seed& s : seeds) {
    call(bi_srand, {s.argument});
    ReferenceRandom reference;
    reference.seed(s.seed);
    for (int i = 0; i < 2000; ++i) {
      Cell r = call(bi_rand, {});
      ASSERT_EQ(r.tag, TAG_FLOAT);
      ASSERT_EQ(r.v.d, reference.next()) << "seed " << s.argument << " draw " << i;
      ASSERT_GT(r.v.d, 0.0);
      ASSERT_LT(r.v.d, 1.0);
    }
  }
}

// A count of 3 after splitting shows the "stale" key is gone: split empties the array first. Each
// element is field-tagged.
TEST_F(Builtins, SplitStoresFieldsInAFreshArray) {
  Array* a = array_new();
  Cell old;
  set_int(&old, 9);
  array_set_text(a, "stale", &old);
  EXPECT_EQ(number(bi_split, {" a b  c ", Arg(a)}), 3);
  EXPECT_EQ(a->count, 3u);
  EXPECT_EQ(element(a, "1"), "a");
  EXPECT_EQ(element(a, "3"), "c");
  HashSlot* first = array_find_text(a, "1", 1, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->value.tag, TAG_FIELD);
  EXPECT_EQ(number(bi_split, {"x:y::z", Arg(a), ":"}), 4);
  EXPECT_EQ(element(a, "3"), "");
  EXPECT_EQ(element(a, "4"), "z");
  EXPECT_EQ(number(bi_split, {"a1b22c", Arg(a), "[0-9]+"}), 3);
  EXPECT_EQ(element(a, "2"), "b");
  EXPECT_EQ(number(bi_splitp, {"ab 12 cd 345", Arg(a), "[0-9]+"}), 2);
  EXPECT_EQ(element(a, "1"), "12");
  EXPECT_EQ(element(a, "2"), "345");
  // The text is taken before the array is emptied.
  first = array_find_text(a, "1", 1, false);
  ASSERT_NE(first, nullptr);
  // Splitting the array's own element into that array still yields "12", because its text was
  // taken before the emptying.
  EXPECT_EQ(number(bi_split, {Arg(first->value), Arg(a)}), 1);
  EXPECT_EQ(element(a, "1"), "12");
  array_release(a);

  testing::internal::CaptureStderr();
  // A second argument that is not an array is only reported, and no value comes back.
  Cell r = call(bi_split, {"a b", "not an array"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.tag, TAG_UNINIT);
  EXPECT_NE(err.find("second argument to split must be an array"), std::string::npos) << err;
}

TEST_F(Builtins, SplitpWithoutPatternNeedsFpat) {
  Array* a = array_new();
  testing::internal::CaptureStderr();
  Cell r = call(bi_splitp, {"a b", Arg(a)});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.tag, TAG_UNINIT);
  EXPECT_NE(err.find("FPAT is not set and no third arg to splitp"), std::string::npos) << err;
  array_release(a);
}

// bi_lsubstr takes the new text first, then a reference to the target variable, then the position
// and optional length. A start past the end appends, and a length of 0 or less inserts before the
// start.
TEST_F(Builtins, AssignmentToSubstr) {
  struct Case {
    const char* target;
    std::vector<Arg> position;
    const char* value;
    const char* expect;
  } cases[] = {
      {"hello world", {7, 5}, "there", "hello there"},
      {"hello", {2}, "ipp", "hipp"},
      {"hello", {0, 1}, "J", "Jello"},
      {"hello", {9}, "!", "hello!"},
      {"hello", {2, 0}, "-", "h-ello"},
      {"hello", {2, -3}, "-", "h-ello"},
  };
  Cell* global = global_cell(imgfmt::kFirstUserGlobal);
  for (const Case& c : cases) {
    // The previous case's string is released before the global is overwritten.
    cell_release(global);
    set_string(global, string_from_text(c.target));
    Cell ref;
    // The reference is built by hand: its kind goes in places and the global's index in v.i, after
    // the whole value has been cleared.
    ref.tag = TAG_REF;
    ref.places = REF_GLOBAL;
    ref.v.bits = 0;
    ref.v.i = imgfmt::kFirstUserGlobal;
    std::vector<Arg> args = {c.value, Arg(ref)};
    for (const Arg& p : c.position) args.push_back(p);
    Cell r = call(bi_lsubstr, args);
    EXPECT_EQ(r.tag, TAG_UNINIT);
    ASSERT_EQ(global->tag, TAG_STRING);
    EXPECT_EQ(std::string(global->v.s->bytes, global->v.s->length), c.expect);
  }
}

// 66 and 66+512 share a low byte, so both calls must hand out the same String.
TEST_F(Builtins, CharSharesOneStringPerByte) {
  Cell a = call(bi_char, {66});
  Cell b = call(bi_char, {66 + 512});
  ASSERT_EQ(a.tag, TAG_STRING);
  EXPECT_EQ(a.v.s, b.v.s);
  cell_release(&a);
  cell_release(&b);
  // Many holders, a new hand-out, then every holder lets go: the string
  // must survive (the cache keeps it for the whole run).
  std::vector<Cell> holders;
  for (int i = 0; i < 1500; ++i) holders.push_back(call(bi_char, {67}));
  Cell again = call(bi_char, {67});
  for (Cell& c : holders) cell_release(&c);
  ASSERT_GT(again.v.s->refs, 0);
  EXPECT_EQ(std::string(again.v.s->bytes, 1), "C");
  cell_release(&again);
  // char(0) gives one NUL byte, not an empty string.
  Cell zero = call(bi_char, {0});
  EXPECT_EQ(zero.v.s->length, 1u);
  EXPECT_EQ(zero.v.s->bytes[0], '\0');
  cell_release(&zero);
}

// The last argument is the separator, or an array of separators used in turn with the last one
// repeated: "a,b;c;d". An array item adds its elements from key 1 until the first missing key.
TEST_F(Builtins, PasteItemsAndSeparators) {
  Array* items = array_new();
  Array* seps = array_new();
  for (int i = 1; i <= 3; ++i) {
    Cell v;
    set_int(&v, i * 10);
    array_set_index(items, uint32_t(i), &v);
  }
  Cell gap;
  set_int(&gap, 99);  // key 5 is not reached: 4 is missing
  array_set_index(items, 5, &gap);
  for (const char* s : {",", ";"}) {
    Cell v;
    set_string(&v, string_from_text(s));
    array_set_index(seps, seps->count + 1, &v);
  }
  EXPECT_EQ(text(bi_paste, {"a", "b", "c", "-"}), "a-b-c");
  EXPECT_EQ(text(bi_paste, {"a", Arg(items), 7, "+"}), "a+10+20+30+7");
  EXPECT_EQ(text(bi_paste, {"a", "b", "c", "d", Arg(seps)}), "a,b;c;d");
  EXPECT_EQ(text(bi_paste, {"only", "-"}), "only");
  array_release(items);
  array_release(seps);
}

// Arguments pair up as key and value, and a repeated key keeps its later value, so "a" holds 3 and
// there are 2 elements.
TEST_F(Builtins, TableBuildsAnArray) {
  Cell r = call(bi_table, {"a", 1, "b", "two", "a", 3});
  ASSERT_EQ(r.tag, TAG_ARRAY);
  EXPECT_EQ(r.v.a->count, 2u);
  EXPECT_EQ(element(r.v.a, "a"), "3");
  EXPECT_EQ(element(r.v.a, "b"), "two");
  cell_release(&r);
  testing::internal::CaptureStderr();
  r = call(bi_table, {"a"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.tag, TAG_UNINIT);
  EXPECT_NE(err.find("table must have an even number of arguments"), std::string::npos) << err;
}

// After the warning, base 1 is ignored and "12" reads as 12. In the translate check below, 'a' is
// the 400th character and 'b' is dropped, so "abq" maps a and q to x and keeps b.
TEST_F(Builtins, WarningsOfTheFamily) {
  struct Case {
    BuiltinHandler handler;
    std::vector<Arg> args;
    const char* message;
    int result_tag;
  } cases[] = {
      {bi_convertnum, {"12", 1}, "invalid convertnum base ignored", TAG_INT},
      {bi_cvtin, {"ab", "q"}, "unrecognized cvtin format specifier:q", TAG_UNINIT},
      {bi_cvtout, {1, "q"}, "unrecognized cvtout format specifier:q", TAG_STRING},
      {bi_addressof, {1}, "invalid argument to addressof", TAG_UNINIT},
      {bi_translate, {"x", std::string(401, 'a'), "b"}, "Too many characters in argument to translate()",
       TAG_STRING},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Cell r = call(c.handler, c.args);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << c.message << ": " << err;
    EXPECT_EQ(r.tag, c.result_tag) << c.message;
    cell_release(&r);
  }
  EXPECT_EQ(number(bi_convertnum, {"12", 1}), 12);
  // The 400th character is stored, then the rest of the argument is ignored:
  // a range beyond it no longer maps.
  std::string from = std::string(399, 'q') + "ab";
  EXPECT_EQ(text(bi_translate, {"abq", from, "x"}), "xbx");
}

// addressof returns the same String tagged as an address, and while that result is held the count
// reads 2; an array that is only passed in reports 1.
TEST_F(Builtins, InspectionOfReferencesAndAddresses) {
  Cell s;
  set_string(&s, string_from_text("shared"));
  Cell r = call(bi_refcnt, {Arg(s)});  // the argument holds one more
  EXPECT_EQ(r.v.i, 1);
  r = call(bi_addressof, {Arg(s)});
  ASSERT_EQ(r.tag, TAG_ADDRESS);
  EXPECT_EQ(r.v.s, s.v.s);
  EXPECT_EQ(s.v.s->refs, 2);
  cell_release(&r);
  cell_release(&s);
  Array* a = array_new();
  r = call(bi_refcnt, {Arg(a)});
  EXPECT_EQ(r.v.i, 1);
  array_release(a);
}

}  // namespace
