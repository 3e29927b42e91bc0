// Cells, string objects, conversions, comparisons and special variables.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/array.h"
#include "core/cell.h"
#include "core/engine.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/image_format.h"

namespace {

using namespace imgfmt;

// Restores the masks and the output context at the start of every test, since several tests below
// change them (WARNINGS to 0, MASK87 to -1, output_context to true) and the later ones expect the
// start values.
class Values : public ::testing::Test {
 protected:
  void SetUp() override {
    strings_init();
    specials_init();
    warnings_mask = 7;
    float_mask = int32_t(0xFFFFFFCDu);
    output_context = false;
  }
  // Each check counts as its own statement, so the repeat guard of the
  // floating-point reports never hides an expected message.
  static void next_statement() { --engine.statements; }
};

// The cell owns a new string with one reference, so the caller must release it with cell_release;
// v.bits is zeroed before the pointer is stored so no part of the value is left unset.
Cell string_cell(const std::string& text, int16_t tag = TAG_STRING) {
  Cell c;
  c.tag = tag;
  c.places = 0;
  c.aux = 0;
  c.v.bits = 0;
  c.v.s = string_new(text.data(), text.size());
  return c;
}
// set_int gives the tag and the value; aux is cleared here because set_int is not shown to touch
// it.
Cell int_cell(int32_t i) {
  Cell c;
  set_int(&c, i);
  c.aux = 0;
  return c;
}
// set_float stores both the value and its count of decimal places, which the zero test and
// comparisons use.
Cell float_cell(double d, int places) {
  Cell c;
  c.aux = 0;
  c.v.bits = 0;
  set_float(&c, d, places);
  return c;
}
// Consumes one reference to s, so the results of to_string and to_string_consuming can be passed
// straight in without leaking.
std::string text_of(String* s) {
  std::string t(s->bytes, s->length);
  string_release(s);
  return t;
}

// ---------------------------------------------------------------------------
// The number scanner
// ---------------------------------------------------------------------------

struct ScanCase {
  // The scanner sees this text exactly as written, leading and trailing blanks included.
  const char* text;
  // The value scan_number must return: true only when the whole text is a number.
  bool numeric;
  // The tag, value and places the scan leaves in the cell, even when the text is not numeric.
  int tag;
  double value;
  int places;
  const char* message;  // expected in a strict scan, or null for none
};

// Examples from the table: "1234567890" has ten digits and comes back as a float, while
// "123456789" stays an int. "1.25e-2" keeps 4 places, 2 written plus 2 from the exponent, and
// "1.5E+1" keeps 0. "0x123456789" is rejected, keeps the value 0x23456789 and reports its length.
TEST_F(Values, ScanNumberTable) {
  const ScanCase cases[] = {
      {" 12", true, TAG_INT, 12, 0, nullptr},
      {"\t-7", true, TAG_INT, -7, 0, nullptr},
      {"+5", true, TAG_INT, 5, 0, nullptr},
      {"12 ", false, TAG_INT, 12, 0, nullptr},
      {"12abc", false, TAG_INT, 12, 0, nullptr},
      {"abc", false, TAG_INT, 0, 0, nullptr},
      {"", false, TAG_INT, 0, 0, nullptr},
      {"-", false, TAG_INT, 0, 0, nullptr},
      {".", false, TAG_FLOAT, 0, 0, nullptr},
      {"0x1F", true, TAG_INT, 31, 0, nullptr},
      {"0X1f", true, TAG_INT, 31, 0, nullptr},
      {"-0x10", true, TAG_INT, -16, 0, nullptr},
      {"0x0", true, TAG_INT, 0, 0, nullptr},
      {"0x", false, TAG_INT, 0, 0, nullptr},
      {"0x000000FFFFFFFF", true, TAG_INT, -1, 0, nullptr},
      {"0x123456789", false, TAG_INT, int32_t(0x23456789), 0, "hex number larger than 8 digits"},
      {"0x1G", false, TAG_INT, 1, 0, nullptr},
      {"123456789", true, TAG_INT, 123456789, 0, nullptr},
      {"000000000123", true, TAG_INT, 123, 0, nullptr},
      {"1234567890", true, TAG_FLOAT, 1234567890.0, 0, nullptr},
      {"1.5", true, TAG_FLOAT, 1.5, 1, nullptr},
      {"-0.25", true, TAG_FLOAT, -0.25, 2, nullptr},
      {".5", true, TAG_FLOAT, 0.5, 1, nullptr},
      {"5.", true, TAG_FLOAT, 5.0, 0, nullptr},
      {"1e3", true, TAG_FLOAT, 1000.0, 0, nullptr},
      {"1.25e-2", true, TAG_FLOAT, 0.0125, 4, nullptr},
      {"1.5E+1", true, TAG_FLOAT, 15.0, 0, nullptr},
      {"1e", false, TAG_FLOAT, 1.0, 0, nullptr},
      {"1e+", false, TAG_FLOAT, 1.0, 0, nullptr},
      {"1e5x", false, TAG_FLOAT, 1e5, 0, nullptr},
      {"1.2.3", false, TAG_FLOAT, 1.2, 1, nullptr},
      {"1e300", true, TAG_FLOAT, 1e300, 0, nullptr},
      {"1e999", false, TAG_FLOAT, HUGE_VAL, 0, "floating point: overflow"},
      {"0e-999", true, TAG_FLOAT, 0.0, 999, nullptr},
      {"12345678901234567", true, TAG_FLOAT, 12345678901234567.0, 0,
       "floating point: too many significant digits"},
      {"10000000000000000000", true, TAG_FLOAT, 1e19, 0, nullptr},
      {"0.000000000000000000001", true, TAG_FLOAT, 1e-21, 21, nullptr},
      {"3.14159265358979", true, TAG_FLOAT, 3.14159265358979, 14, nullptr},
  };
  // Each text is scanned twice. The non-strict scan is checked only for its result and tag. The
  // strict scan has its stderr captured so that the expected message, or the lack of any message,
  // can be checked.
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.text);
    Cell classified;
    EXPECT_EQ(scan_number(c.text, false, &classified), c.numeric);
    EXPECT_EQ(classified.tag, c.tag);
    // Placed before the strict scan because that scan is the one whose report is checked.
    next_statement();
    testing::internal::CaptureStderr();
    Cell strict;
    EXPECT_EQ(scan_number(c.text, true, &strict), c.numeric);
    std::string err = testing::internal::GetCapturedStderr();
    // ASSERT rather than EXPECT, because reading v.i or v.d under the wrong tag would check the
    // wrong union member.
    ASSERT_EQ(strict.tag, c.tag);
    if (c.tag == TAG_INT) {
      EXPECT_EQ(strict.v.i, int32_t(c.value));
    } else {
      EXPECT_DOUBLE_EQ(strict.v.d, c.value);
      EXPECT_EQ(strict.places, c.places);
    }
    if (c.message)
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
}

// Values of decimal texts agree with the C library's conversion exactly,
// whether the scanner takes its exact shortcut or hands the text over.
TEST_F(Values, ScannedValuesMatchStrtod) {
  // A fixed seed, so a failing text comes back on every run.
  std::mt19937_64 random(2024);
  warnings_mask = 0;  // long mantissas report lost digits; not the point here
  for (int i = 0; i < 50000; ++i) {
    std::string t;
    if (random() % 2) t += '-';
    int digits = 1 + int(random() % 20);
    // point runs from -1 to digits; -1 and digits never equal a digit index, so those draws give a
    // text with no point. Example: with 3 digits, point 0 gives ".ddd" and point 3 gives "ddd".
    int point = int(random() % (digits + 2)) - 1;
    for (int d = 0; d < digits; ++d) {
      if (d == point) t += '.';
      t += char('0' + random() % 10);
    }
    // About a third of the texts get an exponent from -45 to 44.
    if (random() % 3 == 0) t += "e" + std::to_string(int(random() % 90) - 45);
    Cell out;
    // Every generated text, even one with 20 digits and an exponent, must be accepted as numeric
    // by a strict scan.
    ASSERT_TRUE(scan_number(t.c_str(), true, &out)) << t;
    double expected = std::strtod(t.c_str(), nullptr);
    double got = out.tag == TAG_INT ? double(out.v.i) : out.v.d;
    // An exact comparison, not EXPECT_DOUBLE_EQ, because the scanner must match strtod bit for
    // bit.
    ASSERT_EQ(got, expected) << t;
  }
}

TEST_F(Values, ScanStopsAtTheLengthNotAtNul) {
  Cell out;
  // A length of 3 takes in the NUL byte, which counts as trailing junk, so the text is rejected
  // while still yielding 12. A length of 2 stops before it.
  EXPECT_FALSE(scan_text("12\0", 3, true, &out));
  EXPECT_EQ(out.v.i, 12);
  EXPECT_TRUE(scan_text("12\0", 2, true, &out));
}

TEST_F(Values, UnderflowIsMaskedByDefaultAndShownWithFullMask) {
  Cell out;
  testing::internal::CaptureStderr();
  // Under the start mask, underflow still makes the scan fail; it is only its report that stays
  // silent.
  EXPECT_FALSE(scan_number("1e-999", true, &out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  float_mask = -1;
  next_statement();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(scan_number("1e-999", true, &out));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("floating point: underflow"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Float zero test and truth
// ---------------------------------------------------------------------------

TEST_F(Values, FloatZeroTest) {
  // The sign depends on places. 0.01 is zero at 1 place but positive at 2. -0.5 at 0 places counts
  // as zero. 1e-9 at 7 places is zero, while 1e-7 at 7 places is not. At 400 places even 4.9e-324
  // is positive.
  struct {
    double d;
    int places, sign;
  } cases[] = {
      {0.01, 1, 0},  {0.01, 2, 1},    {0.1, 1, 1},       {0.0, 0, 0},   {-0.0, 400, 0},
      {-0.5, 0, 0},  {-0.5, 1, -1},   {1e-300, 400, 1},  {4.9e-324, 400, 1},
      {-2.0, 0, -1}, {1e-7, 7, 1},    {1e-9, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.d << " places " << c.places);
    EXPECT_EQ(float_sign(c.d, c.places), c.sign);
    Cell f = float_cell(c.d, c.places);
    // A float cell's truth follows float_sign, so a value that counts as zero at its places is
    // false.
    EXPECT_EQ(truth(&f), c.sign != 0);
  }
}

TEST_F(Values, TruthByKind) {
  Cell u;
  set_uninit(&u);
  EXPECT_EQ(truth(&u), 0);
  // A string constant is true whenever it is non-empty, so "0" is true. A field is judged by its
  // content: "0", "0.0" and "0x0" are false, while " " and "abc" are true.
  struct {
    const char* text;
    int16_t tag;
    int truth;
  } texts[] = {{"", TAG_STRING, 0},  {"0", TAG_STRING, 1}, {"0", TAG_FIELD, 0},
               {"0.0", TAG_FIELD, 0}, {" ", TAG_FIELD, 1},  {"abc", TAG_FIELD, 1},
               {"0x0", TAG_FIELD, 0}, {"2", TAG_FIELD, 1}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    Cell c = string_cell(t.text, t.tag);
    EXPECT_EQ(truth(&c) != 0, t.truth != 0);
    cell_release(&c);
  }
  Cell a;
  a.tag = TAG_ARRAY;
  a.places = 0;
  a.v.a = array_new();
  testing::internal::CaptureStderr();
  // An array tests true and also warns.
  EXPECT_EQ(truth(&a), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "odd test of array for TRUE or FALSE, use: length(array)"),
            std::string::npos);
  cell_release(&a);
}

// ---------------------------------------------------------------------------
// Value to integer
// ---------------------------------------------------------------------------

TEST_F(Values, ToIntSaturatesWithCondition9) {
  const char* overflow = "Overflow in conversion of floating point number to integer";
  // Signed mode saturates and reports. -1.5 truncates to -1, and 2147483647.05 clamps to INT_MAX
  // without a report. Unsigned mode keeps the bit pattern of 3e9 silently, gives -1 with a report
  // for 5e9, and gives INT_MIN with a report for -3e9.
  struct {
    double d;
    bool unsigned_mode;
    int32_t result;
    bool reported;
  } cases[] = {
      {3e9, false, INT_MAX, true},
      {-3e9, false, INT_MIN, true},
      {-1.5, false, -1, false},
      {2147483647.05, false, INT_MAX, false},
      {-2147483648.05, false, INT_MIN, false},
      {3e9, true, int32_t(3000000000u), false},
      {5e9, true, -1, true},
      {-1.5, true, -1, false},
      {-3e9, true, INT_MIN, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.d << (c.unsigned_mode ? " unsigned" : " signed"));
    next_statement();
    Cell f = float_cell(c.d, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(to_int(&f, c.unsigned_mode), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(overflow) != std::string::npos, c.reported) << err;
  }
  next_statement();
  Cell s = string_cell("3e9");
  testing::internal::CaptureStderr();
  // The string "3e9" is scanned to a float first, and then saturates like the float case.
  EXPECT_EQ(to_int(&s), INT_MAX);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(overflow), std::string::npos);
  cell_release(&s);
  // FLOATMASK bit 8 controls the report, not the clamping.
  float_mask = 0;
  next_statement();
  Cell big = float_cell(3e9, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(to_int(&big), INT_MAX);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------
// Number to text
// ---------------------------------------------------------------------------

TEST_F(Values, ToStringOfNumbers) {
  // Integers print exactly, INT_MIN included. Floats go through "%.6g": -0.0 prints as "0" and
  // 123456789.0 prints as "1.23457e+08".
  struct {
    Cell c;
    const char* text;
  } cases[] = {
      {int_cell(0), "0"},
      {int_cell(-42), "-42"},
      {int_cell(1023), "1023"},
      {int_cell(INT_MIN), "-2147483648"},
      {float_cell(3.0, 0), "3"},
      {float_cell(-0.0, 0), "0"},
      {float_cell(1e6, 0), "1e+06"},
      {float_cell(123456789.0, 0), "1.23457e+08"},
      {float_cell(0.1, 1), "0.1"},
      {float_cell(-2.5, 1), "-2.5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(to_string(&c.c)), c.text);
  }
}

// CONVFMT applies to ordinary conversions and OFMT applies while output_context is set. For
// example, 3.14159 gives "3.14" under "%.2f" and "3.142e+00" under "%.3e".
TEST_F(Values, ConvfmtAndOfmtChooseTheFormat) {
  Cell f = string_cell("%.2f");
  ASSERT_EQ(write_special(SV_CONVFMT, &f), 0);
  cell_release(&f);
  Cell o = string_cell("%.3e");
  ASSERT_EQ(write_special(SV_OFMT, &o), 0);
  cell_release(&o);
  Cell pi = float_cell(3.14159, 5);
  EXPECT_EQ(text_of(to_string(&pi)), "3.14");
  output_context = true;
  EXPECT_EQ(text_of(to_string(&pi)), "3.142e+00");
  output_context = false;
  // The integral shortcut belongs to "%.6g" only.
  Cell three = float_cell(3.0, 0);
  EXPECT_EQ(text_of(to_string(&three)), "3.00");
}

// Called only inside EXPECT_EXIT, so both the changed CONVFMT and the exit stay in the child
// process of the death test.
void convert_under_a_bad_convfmt() {
  Cell f = string_cell("%d%d%q");
  write_special(SV_CONVFMT, &f);
  Cell pi = float_cell(3.5, 1);
  to_string(&pi);
}

// A format whose conversion would convert the float to text again.
void convert_under_a_recursive_convfmt() {
  Cell f = string_cell("%s");
  write_special(SV_CONVFMT, &f);
  Cell pi = float_cell(3.5, 1);
  to_string(&pi);
}

// Both the malformed format and the "%s" format end the run with exit code 2 and the same message.
TEST_F(Values, InvalidConvfmtIsFatal) {
  EXPECT_EXIT(convert_under_a_bad_convfmt(), testing::ExitedWithCode(2),
              "invalid CONVFMT or OFMT format string");
  EXPECT_EXIT(convert_under_a_recursive_convfmt(), testing::ExitedWithCode(2),
              "invalid CONVFMT or OFMT format string");
}

// An uninitialized cell converts to the shared empty_string with a reference the caller must
// release. A plain string cell returns its own object with one more reference, while a
// TAG_VMSTRING cell returns a separate copy.
TEST_F(Values, ToStringOfOtherKinds) {
  Cell u;
  set_uninit(&u);
  String* e = to_string(&u);
  EXPECT_EQ(e, empty_string);
  string_release(e);

  Cell s = string_cell("abc");
  String* same = to_string(&s);
  EXPECT_EQ(same, s.v.s);
  EXPECT_EQ(s.v.s->refs, 2);
  string_release(same);

  Cell vm = string_cell("xyz", TAG_VMSTRING);
  String* copy = to_string(&vm);
  EXPECT_NE(copy, vm.v.s);
  EXPECT_EQ(text_of(copy), "xyz");
  cell_release(&vm);

  // Consuming hands the cell's reference over and leaves the cell empty.
  String* taken = to_string_consuming(&s);
  // s is not released later, because its reference has moved to taken and the cell is left
  // uninitialized.
  EXPECT_EQ(taken->refs, 1);
  EXPECT_EQ(s.tag, TAG_UNINIT);
  EXPECT_EQ(text_of(taken), "abc");

  Cell n = int_cell(77);
  EXPECT_EQ(text_of(to_string_consuming(&n)), "77");
}

// The trailing zero of " 2.50" still counts, giving 2 places.
TEST_F(Values, ToNumberOfKinds) {
  Cell out;
  Cell s = string_cell(" 2.50");
  to_number(&s, &out);
  EXPECT_EQ(out.tag, TAG_FLOAT);
  EXPECT_DOUBLE_EQ(out.v.d, 2.5);
  EXPECT_EQ(out.places, 2);
  cell_clear(&s);
  // A cleared cell reads as 0.0.
  EXPECT_DOUBLE_EQ(to_double(&s), 0.0);
  Cell a;
  a.tag = TAG_ARRAY;
  a.places = 0;
  a.v.a = array_new();
  testing::internal::CaptureStderr();
  // An array has no number: the result is int 0 and a message is printed.
  to_number(&a, &out);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Array used in inappropriate context"),
            std::string::npos);
  EXPECT_EQ(out.tag, TAG_INT);
  EXPECT_EQ(out.v.i, 0);
  cell_release(&a);
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

int sign(int x) { return (x > 0) - (x < 0); }

// other_array copies the tag and places of same_array, then gets its own array, so the two cells
// hold different arrays.
TEST_F(Values, ComparisonRules) {
  Cell uninit;
  set_uninit(&uninit);
  Cell same_array;
  same_array.tag = TAG_ARRAY;
  same_array.places = 0;
  same_array.v.a = array_new();
  Cell other_array = same_array;
  other_array.v.a = array_new();
  // op and expected are compared only through sign(), because compare may return any magnitude.
  struct Case {
    const char* what;
    Cell a, b;
    int op, expected;
  } cases[] = {
      {"two string constants compare as text", string_cell("10"), string_cell("9"), 0, -1},
      {"field against number is numeric", string_cell("10", TAG_FIELD), int_cell(9), 4, 1},
      {"numeric string constant against number", string_cell("10"), int_cell(9), 4, 1},
      {"non-numeric constant against number is text", string_cell("abc"), int_cell(9), 8, 1},
      {"places keep small differences", int_cell(1), string_cell("1.0000001", TAG_FIELD), 8, -1},
      {"equal as numbers", int_cell(1), string_cell("1.0", TAG_FIELD), 8, 0},
      {"float zero test decides", float_cell(0.5, 0), int_cell(0), 8, 0},
      {"floats by places", float_cell(0.5, 1), int_cell(0), 4, 1},
      {"uninitialized equals empty text", uninit, string_cell(""), 8, 0},
      {"uninitialized equals zero", uninit, int_cell(0), 8, 0},
      {"two non-numeric fields", string_cell("abc", TAG_FIELD), string_cell("abd", TAG_FIELD), 0, -1},
      {"numeric field against non-numeric field", string_cell("10", TAG_FIELD),
       string_cell("9x", TAG_FIELD), 0, -1},
      {"two numeric fields", string_cell("10", TAG_FIELD), string_cell(" 9", TAG_FIELD), 4, 1},
      {"prefix is smaller", string_cell("ab"), string_cell("abc"), 0, -1},
      {"bytes compare unsigned", string_cell("\xe9"), string_cell("z"), 4, 1},
      {"same array", same_array, same_array, 8, 0},
      {"different arrays", same_array, other_array, 10, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // None of these cases may print anything.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sign(compare(c.op, &c.a, &c.b)), c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // The array cells are skipped here because same_array appears in several cases as a plain copy
  // of one cell; each array is released once below.
  for (Case& c : cases) {
    if (c.a.tag != TAG_ARRAY) cell_release(&c.a);
    if (c.b.tag != TAG_ARRAY) cell_release(&c.b);
  }
  Cell n = int_cell(3);
  testing::internal::CaptureStderr();
  // Comparing an array with a number, in either order, gives 0 and reports.
  EXPECT_EQ(compare(8, &same_array, &n), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("use of array in comparison"),
            std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(compare(8, &n, &same_array), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("use of array in comparison"),
            std::string::npos);
  cell_release(&same_array);
  cell_release(&other_array);
}

TEST_F(Values, ComparisonNotesFollowWarnings) {
  const char* zero_note = "Comparison of 0 to \"\" (0 != \"\" in AWK)";
  const char* mixed_note = "Comparison of number with non-numeric string may give unexpected results";
  struct {
    int32_t number;
    const char* text;
    int op;
    const char* note;  // shown with WARNINGS 7
  } cases[] = {
      {0, "", 8, zero_note},
      {0, "", 10, zero_note},
      {10, "abc", 0, mixed_note},   // "10" < "abc" as text, 10 > 0 as numbers
      {-1, "abc", 0, nullptr},      // both say less
      {1, "", 8, nullptr},
      {5, "abc", 8, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << " op " << c.op << " \"" << c.text << "\"");
    // Each pair is compared both ways under WARNINGS 7, 3 and 0. The two results must have
    // opposite signs, and the note appears only at 7.
    for (int32_t warnings : {7, 3, 0}) {
      warnings_mask = warnings;
      Cell n = int_cell(c.number), s = string_cell(c.text);
      testing::internal::CaptureStderr();
      int r = compare(c.op, &n, &s);
      int mirrored = compare(c.op, &s, &n);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(sign(r), -sign(mirrored));
      if (c.note && warnings == 7) {
        EXPECT_NE(err.find(c.note), std::string::npos) << err;
        EXPECT_NE(err.find(": note"), std::string::npos) << err;
      } else {
        EXPECT_EQ(err, "");
      }
      if (c.op == 8 && c.number == 0) {
        EXPECT_NE(r, 0);  // 0 != "" in AWK
      }
      // Only s is released, because n holds no string.
      cell_release(&s);
    }
  }
}

// ---------------------------------------------------------------------------
// String objects
// ---------------------------------------------------------------------------

TEST_F(Values, StringCountsAndPermanence) {
  // live_blocks counts the blocks that are live, so balanced retains and releases must bring it
  // back to this count.
  int32_t before = live_blocks;
  String* s = string_new("abc", 3);
  EXPECT_EQ(s->refs, 1);
  EXPECT_EQ(s->length, 3u);
  // The bytes carry a NUL after the given length.
  EXPECT_EQ(s->bytes[3], 0);
  string_retain(s);
  string_release(s);
  string_release(s);
  EXPECT_EQ(live_blocks, before);

  String* p = string_from_text("kept");
  // Once refs reaches kPermanentRefs, the 40000 releases below no longer bring it under that
  // level, and the block stays live (before + 1).
  for (int i = 1; i < kPermanentRefs; ++i) string_retain(p);
  EXPECT_EQ(p->refs, kPermanentRefs);
  string_retain(p);
  string_retain(p);
  for (int i = 0; i < 40000; ++i) string_release(p);
  EXPECT_GE(p->refs, kPermanentRefs);
  EXPECT_EQ(std::string(p->bytes, p->length), "kept");
  EXPECT_EQ(live_blocks, before + 1);

  // string_copy makes a distinct object with one reference, even from a permanent string.
  String* c = string_copy(p);
  EXPECT_NE(c, p);
  EXPECT_EQ(c->refs, 1);
  string_release(c);
  string_free(p);  // a permanent string is never released; free it by hand

  EXPECT_EQ(empty_string->length, 0u);
  // empty_string is permanent too, so a release leaves it in place.
  string_release(empty_string);
  EXPECT_GE(empty_string->refs, kPermanentRefs);
}

// Called only under EXPECT_EXIT. Releasing a string whose count is already 0 must end the run.
void release_a_dead_string() {
  String* s = string_new("x", 1);
  s->refs = 0;
  string_release(s);
}

TEST_F(Values, ReferenceMisuseIsAnInternalError) {
  EXPECT_EXIT(string_from_text(nullptr), testing::ExitedWithCode(2), "#1400H");
  EXPECT_EXIT(release_a_dead_string(), testing::ExitedWithCode(2), "#1403H");
}

// element_ref_new takes a reference to both the array and the key, which raises each to 2.
TEST_F(Values, ElementReferencesHoldArrayAndKey) {
  Array* a = array_new();
  String* key = string_from_text("k");
  Cell r;
  r.tag = TAG_REF;
  r.places = REF_ELEMENT;
  r.aux = 0;
  r.v.elem = element_ref_new(a, key);
  EXPECT_EQ(a->refs, 2);
  EXPECT_EQ(key->refs, 2);
  Cell copy;
  // Copying the cell shares the element reference object and raises its count rather than making a
  // new one.
  cell_copy(&copy, &r);
  EXPECT_EQ(r.v.elem->refs, 2);
  cell_release(&copy);
  cell_release(&r);
  // Releasing both cells drops the element reference, which gives back its holds on the array and
  // the key.
  EXPECT_EQ(a->refs, 1);
  EXPECT_EQ(key->refs, 1);
  array_release(a);
  string_release(key);
}

// ---------------------------------------------------------------------------
// Special variables and globals
// ---------------------------------------------------------------------------

std::string read_text(int id) {
  // A failed read is recorded as a test failure, but the function still goes on to convert the
  // cell.
  Cell c;
  EXPECT_EQ(read_special(id, &c), 0);
  String* s = to_string_consuming(&c);
  return text_of(s);
}

// These are the values specials_init sets up; SetUp runs it before each test.
TEST_F(Values, SpecialStartValues) {
  EXPECT_EQ(read_text(SV_CONVFMT), "%.6g");
  EXPECT_EQ(read_text(SV_OFMT), "%.6g");
  EXPECT_EQ(read_text(SV_OFS), " ");
  EXPECT_EQ(read_text(SV_ORS), "\n");
  EXPECT_EQ(read_text(SV_SUBSEP), "\x1c");
  EXPECT_EQ(read_text(SV_FILENAME), "");
  EXPECT_EQ(read_text(SV_SORTTYPE), "1");
  EXPECT_EQ(read_text(SV_BUFSIZE), "2048");
  EXPECT_EQ(read_text(SV_WARNINGS), "7");
  EXPECT_EQ(read_text(SV_FLOATMASK), std::to_string(int32_t(0xFFFFFFCDu)));
  EXPECT_EQ(read_text(SV_NR), "0");
  Cell c;
  ASSERT_EQ(read_special(SV_STACKAVAIL, &c), 0);
  EXPECT_GT(c.v.i, 0);
  EXPECT_LE(c.v.i, 1000000);
  ASSERT_EQ(read_special(SV_MEMAVAIL, &c), 0);
  EXPECT_GE(c.v.i, 1024);
  ASSERT_EQ(read_special(SV_MALLOCS, &c), 0);
  // MALLOCS reads the same live_blocks counter used above.
  EXPECT_EQ(c.v.i, live_blocks);
}

// A write to WARNINGS or MASK87 changes the global masks directly, and FLOATMASK reads the same
// value that MASK87 wrote.
TEST_F(Values, SpecialWritesAndStatus) {
  Cell v = int_cell(0);
  EXPECT_EQ(write_special(SV_WARNINGS, &v), 0);
  EXPECT_EQ(warnings_mask, 0);
  Cell m = float_cell(-1.0, 0);
  EXPECT_EQ(write_special(SV_MASK87, &m), 0);
  EXPECT_EQ(float_mask, -1);
  EXPECT_EQ(read_text(SV_FLOATMASK), "-1");

  Cell nr = string_cell("12");
  EXPECT_EQ(write_special(SV_NR, &nr), 0);
  EXPECT_EQ(nr.v.s->refs, 1);  // the written cell is not consumed
  cell_release(&nr);
  // NR keeps integer storage, so the string "12" is stored as 12. OFS has no integer storage and
  // gives null.
  EXPECT_EQ(*special_int_storage(SV_NR), 12);
  EXPECT_EQ(special_int_storage(SV_OFS), nullptr);

  Cell ofs = int_cell(-5);
  EXPECT_EQ(write_special(SV_OFS, &ofs), 0);
  // Writing int -5 to OFS stores its text, with a NUL after it, because the bytes are read here as
  // a C string.
  EXPECT_EQ(std::string(special_string(SV_OFS)->bytes), "-5");

  // PROGFN has storage of its own; the shared empty string stays empty.
  Cell name = string_cell("main");
  EXPECT_EQ(write_special(SV_PROGFN, &name), 0);
  cell_release(&name);
  EXPECT_EQ(read_text(SV_PROGFN), "main");
  EXPECT_EQ(empty_string->length, 0u);

  // Writes to the read-only ones are ignored.
  Cell big = int_cell(5);
  EXPECT_EQ(write_special(SV_STACKAVAIL, &big), 0);

  Cell out;
  // ids 150 and 7000 give 1, and SYMINFO with its hook removed gives 2; 0 means success.
  EXPECT_EQ(read_special(150, &out), 1);
  EXPECT_EQ(write_special(7000, &big), 1);
  special_set_hook(SV_SYMINFO, nullptr, nullptr);
  EXPECT_EQ(read_special(SV_SYMINFO, &out), 2);
}

// Indexed by mode: the tests show mode 0 counted on a read and mode 1 counted on a write.
int hook_calls[2];
// On a read it puts the int its argument points to into the cell; on a write it only counts the
// call.
void counting_hook(int mode, Cell* cell, void* argument) {
  ++hook_calls[mode];
  if (mode == 0) set_int(cell, *static_cast<int*>(argument));
}

TEST_F(Values, OwnHooksAreCalledWithTheirArgument) {
  static int value = 99;
  hook_calls[0] = hook_calls[1] = 0;
  special_set_hook(SV_SIGNAL, counting_hook, &value);
  Cell out;
  ASSERT_EQ(read_special(SV_SIGNAL, &out), 0);
  EXPECT_EQ(out.v.i, 99);
  Cell v = int_cell(1);
  ASSERT_EQ(write_special(SV_SIGNAL, &v), 0);
  EXPECT_EQ(hook_calls[0], 1);
  EXPECT_EQ(hook_calls[1], 1);
  // The hook is removed so that later tests do not call into it.
  special_set_hook(SV_SIGNAL, nullptr, nullptr);
}

TEST_F(Values, FsAndRsStartThroughTheirHooks) {
  hook_calls[0] = hook_calls[1] = 0;
  static int unused = 0;
  special_set_hook(SV_FS, counting_hook, &unused);
  special_set_hook(SV_RS, counting_hook, &unused);
  // specials_init sends the start values of FS and RS through their write hooks, one call each, so
  // mode 1 is counted twice.
  specials_init();
  EXPECT_EQ(hook_calls[1], 2);
  special_set_hook(SV_FS, nullptr, nullptr);
  special_set_hook(SV_RS, nullptr, nullptr);
}

TEST_F(Values, GlobalTable) {
  // With 20 globals the valid ids are 8000 to 8019: 8020 and 7999 are both fatal, with different
  // codes.
  globals_init(20);
  EXPECT_EQ(global_count(), 20);
  Cell s = string_cell("value");
  ASSERT_EQ(write_special(8019, &s), 0);
  // A write takes its own reference (2), and a read hands out another (3).
  EXPECT_EQ(s.v.s->refs, 2);
  Cell out;
  ASSERT_EQ(read_special(8019, &out), 0);
  EXPECT_EQ(out.v.s, s.v.s);
  EXPECT_EQ(s.v.s->refs, 3);
  cell_release(&out);
  cell_release(&s);
  EXPECT_EQ(global_cell(8019)->tag, TAG_STRING);
  EXPECT_EXIT(global_cell(8020), testing::ExitedWithCode(2), "#2102H");
  EXPECT_EXIT(global_cell(7999), testing::ExitedWithCode(2), "#2101H");
  // The table is emptied so that no global outlives this test.
  globals_init(0);
}

TEST_F(Values, TypeClassesAndNames) {
  Cell u;
  set_uninit(&u);
  EXPECT_EQ(type_class(&u), 5);
  // Fields are classed by their content, so the fields "12", "1.5" and "x" get three different
  // classes, and the string constant "x" gets yet another. i and f hold no string and are not
  // released.
  Cell i = int_cell(1), f = float_cell(1, 0), s = string_cell("x");
  Cell fi = string_cell("12", TAG_FIELD), ff = string_cell("1.5", TAG_FIELD),
       fs = string_cell("x", TAG_FIELD);
  EXPECT_EQ(type_class(&i), 1);
  EXPECT_EQ(type_class(&f), 2);
  EXPECT_EQ(type_class(&s), 12);
  EXPECT_EQ(type_class(&fi), 5);
  EXPECT_EQ(type_class(&ff), 6);
  EXPECT_EQ(type_class(&fs), 4);
  for (Cell* c : {&s, &fi, &ff, &fs}) cell_release(c);
  EXPECT_STREQ(type_name(TAG_REGEX), "regular_expression");
  EXPECT_STREQ(type_name(TAG_RAW_POINTER), "raw_pointer");
  EXPECT_STREQ(type_name(0), "uninitialized");
}

}  // namespace
