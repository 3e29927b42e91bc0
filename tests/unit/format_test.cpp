// Tests of the formatted-output engine: the documented formatting examples,
// messages of the AWK formatter, CONVFMT conversion, and a differential test
// against the C library's snprintf.
//
// Deliberate differences from C's printf (excluded from the differential
// test, each covered by the example tables instead):
//   - internal formatter: %x %o %b without `l` convert only the low 16 bits;
//   - %b (binary), %m (accounting), the ^ (engineering) and z (strip zeros)
//     flags do not exist in C;
//   - `#` with %o always adds a leading 0 and with %x/%b adds 0x/0b also for
//     the value 0 ("%#x" of 0 is "0x0", "%#.3o" of 8 is "0010");
//   - zero padding applies to integer conversions even when a precision is
//     given ("%05.2d" of 3 is "00003", C gives "   03");
//   - a precision of 0 still writes the digit 0 ("%.0d" of 0 is "0");
//   - a later ' ' flag replaces an earlier '+' (C lets '+' win);
//   - a negative precision from `*` means 0 places, not "not given";
//   - precision is limited to 50 digits; %f of a value with more than 50
//     integer digits uses the exponent form;
//   - the AWK formatter prints a float that counts as zero under its places
//     as 0 (so never "-0").
#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cell.h"
#include "output/format.h"

namespace {

// Formats through format_to_buffer_v into a 4096-byte stack buffer and returns the text up to its
// first zero byte, so each case below compares as a std::string.
std::string internal(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  format_to_buffer_v(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// ---------------------------------------------------------------------------
// Digit generation against the C library's exact conversions
// ---------------------------------------------------------------------------

std::string c_significant(double v, int count, int* point) {
  // Reference digits for significant-digit mode: "%.*e" with count - 1 places gives exactly count
  // digits; the '.' is dropped and the exponent after 'e' plus one becomes the point. For example,
  // 1234.5 with count 3 prints "1.23e+03", giving digits "123" and point 4.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*e", count - 1, std::fabs(v));
  std::string digits;
  const char* p = buffer;
  for (; *p && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  *point = std::atoi(p + 1) + 1;
  // A zero value is given point 1.
  if (v == 0) *point = 1;
  return digits;
}

// Reference digits for fixed-places mode: "%.*f" with count places, the '.' removed and leading
// zeros stripped. The point is the digit count minus count, so 12.5 with count 2 gives "1250" and
// point 2, and 0.0012 with count 3 gives "1" and point -2. A value that rounds to nothing gives ""
// and point -count.
std::string c_places(double v, int count, int* point) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, "%.*f", count, std::fabs(v));
  std::string digits;
  for (const char* p = buffer; *p; ++p)
    if (*p != '.') digits += *p;
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "" : digits.substr(first);
  *point = int(digits.size()) - count;
  return digits;
}

// Builds the deterministic test set for a seed: a fixed list of ties, powers of ten and subnormal
// extremes comes first, and random values follow until count is reached.
std::vector<double> generated_doubles(int count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<double> values = {0.5, 1.5, 2.5, 0.125, 0.375, 1e22, 1e23, 9.5, 99.5, 999999.5,
                                0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 123456789.0, 4.35, 0.045,
                                DBL_MAX, DBL_MIN, 4.9406564584124654e-324, 2.2250738585072009e-308,
                                9.999995, 9.9999995, 0.00001, 0.0001, 1e-5, 5e-324, 1e300, 1e-300};
  for (int k = -30; k <= 30; ++k) {
    double p = std::pow(10.0, k);
    values.push_back(p);
    // The neighbours one step below and above each power of ten are the values where the digit
    // count and the rounding direction change.
    values.push_back(std::nextafter(p, 0.0));
    values.push_back(std::nextafter(p, 1e308));
  }
  std::uniform_int_distribution<int> kind(0, 4);
  while (int(values.size()) < count) {
    double v;
    switch (kind(random)) {
      case 0: {  // any finite bit pattern
        uint64_t bits = random();
        std::memcpy(&v, &bits, sizeof v);
        // NaN and infinity patterns are skipped; `continue` acts on the while loop, so a new draw
        // is made and nothing is pushed.
        if (!std::isfinite(v)) continue;
        break;
      }
      case 1:  // decimal-looking values
        // An integer in [-1e9, 1e9] divided by 10^0 to 10^11, giving values with few decimal
        // digits.
        v = double(int64_t(random() % 2000000001) - 1000000000) / std::pow(10.0, int(random() % 12));
        break;
      case 2:  // exact halves and quarters: the ties
        v = double(int64_t(random() % 200001) - 100000) + 0.5 * double(random() % 2) +
            0.25 * double(random() % 2);
        break;
      case 3:  // integers of every size
        // Shifting by 0 to 63 bits gives integers of every bit length; the int64 cast lets some of
        // them be negative.
        v = double(int64_t(random() >> (random() % 64)));
        break;
      default:  // moderate magnitudes
        // A 53-bit integer scaled by 2^-100 to 2^39.
        v = std::ldexp(double(random() >> 11), int(random() % 140) - 100);
        break;
    }
    // Half of all values are negated, so every family also covers negatives.
    if (random() % 2) v = -v;
    values.push_back(v);
  }
  return values;
}

// Each value is checked in significant-digit mode for counts up to 51 and, below 1e60, in places
// mode for up to 50 places. Both the digit string and the point must equal the C library's
// correctly rounded output.
TEST(FloatDigits, SignificantAndPlacesMatchCorrectRounding) {
  char digits[400];
  int point, c_point;
  for (double v : generated_doubles(30000, 1)) {
    for (int count : {1, 2, 6, 7, 15, 17, 20, 36, 37, 51}) {
      int n = format_float_digits(v, false, count, digits, &point);
      std::string expect = c_significant(v, count, &c_point);
      ASSERT_EQ(std::string(digits, size_t(n)), expect) << v << " sig " << count;
      ASSERT_EQ(point, c_point) << v << " sig " << count;
    }
    if (std::fabs(v) < 1e60) {
      for (int count : {0, 1, 2, 6, 10, 20, 50}) {
        int n = format_float_digits(v, true, count, digits, &point);
        std::string expect = c_places(v, count, &c_point);
        ASSERT_EQ(std::string(digits, size_t(n)), expect) << v << " places " << count;
        // When no digits are produced, the point is not compared.
        if (n) {
          ASSERT_EQ(point, c_point) << v << " places " << count;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Differential test of the conversion core against snprintf
// ---------------------------------------------------------------------------

struct Generated {
  std::string format;
  char letter;
};

// A directive on which our rules and C's agree (see the comment block at
// the top of this file).
std::string make_spec(std::mt19937_64& random, char letter, bool integer, bool zero_value) {
  // Builds only the flags, width and precision of a directive; the caller appends the length
  // modifier and the letter. Every later case depends on the order of the random() draws here, so
  // reordering them changes the whole test.
  std::string directive = "%";
  // The precision is drawn even when it is not used, so each directive consumes the same draws at
  // this point. Integers get 0–19 places and floats 0–50, which stays inside the 50-digit limit.
  bool has_precision = random() % 3 == 0;
  int precision = int(random() % (integer ? 20 : 51));
  if (random() % 4 == 0) directive += '-';
  // sign 0 and 3 add nothing, 1 adds '+' and 2 adds ' '. At most one of the two flags is added,
  // which avoids the rule that a later ' ' replaces '+'.
  if (letter != 'u' && letter != 'x' && letter != 'X' && letter != 'o') {
    int sign = int(random() % 4);
    if (sign == 1) directive += '+';
    if (sign == 2) directive += ' ';
  }
  bool alternate = random() % 4 == 0;
  // '#' is left out on zero values, on d, i and u, and on octal with a precision, where the rules
  // at the top of the file differ from C's.
  if (alternate && integer) {
    // C's '#' differs on zero and on octal with a precision.
    if (zero_value || letter == 'd' || letter == 'i' || letter == 'u' ||
        (letter == 'o' && has_precision))
      alternate = false;
  }
  if (alternate) directive += '#';
  // A '0' flag is never combined with an integer precision, because "%05.2d" pads differently here
  // than in C.
  if (random() % 3 == 0 && !(integer && has_precision)) directive += '0';
  if (random() % 2) directive += std::to_string(1 + random() % 30);
  if (has_precision) {
    // C prints nothing for a zero value with precision 0, while this formatter prints "0", so such
    // a precision is raised to 1.
    if (integer && zero_value && precision == 0) precision = 1;
    directive += '.';
    directive += std::to_string(precision);
  }
  return directive;
}

// Integers are always formatted with 'l', since without it %x and %o keep only 16 bits. The plain
// int form is tried only for d and i values in int range. Floats follow, and each format string
// and argument goes to both snprintf and format_to_buffer.
TEST(InternalFormatter, AgreesWithCPrintf) {
  std::mt19937_64 random(42);
  char ours[512], theirs[512];
  const char integer_letters[] = {'d', 'i', 'o', 'x', 'X', 'u'};
  std::vector<int64_t> integers = {0, 1, -1, 7, 8, 10, 255, 65535, 65536, INT_MAX, INT_MIN,
                                   LONG_MAX, LONG_MIN, 1000000, -999999999};
  // Random values of every bit length, with either sign.
  for (int i = 0; i < 3000; ++i) integers.push_back(int64_t(random()) >> (random() % 64));
  int cases = 0;
  for (int64_t value : integers) {
    for (int repeat = 0; repeat < 8; ++repeat) {
      char letter = integer_letters[random() % sizeof integer_letters];
      std::string format = make_spec(random, letter, true, value == 0) + "l" + letter;
      std::snprintf(theirs, sizeof theirs, format.c_str(), long(value));
      format_to_buffer(ours, sizeof ours, format.c_str(), long(value));
      ASSERT_STREQ(ours, theirs) << format << " of " << value;
      if (value >= INT_MIN && value <= INT_MAX && (letter == 'd' || letter == 'i')) {
        std::string short_format = make_spec(random, letter, true, value == 0) + letter;
        std::snprintf(theirs, sizeof theirs, short_format.c_str(), int(value));
        format_to_buffer(ours, sizeof ours, short_format.c_str(), int(value));
        ASSERT_STREQ(ours, theirs) << short_format << " of " << value;
      }
      ++cases;
    }
  }
  const char float_letters[] = {'e', 'E', 'f', 'g', 'G'};
  for (double value : generated_doubles(20000, 7)) {
    for (int repeat = 0; repeat < 6; ++repeat) {
      char letter = float_letters[random() % sizeof float_letters];
      // %f of a value of 1e50 or more uses the exponent form here, so such values are switched to
      // 'e' before the comparison.
      if (letter == 'f' && std::fabs(value) >= 1e50) letter = 'e';
      std::string format = make_spec(random, letter, false, value == 0) + letter;
      std::snprintf(theirs, sizeof theirs, format.c_str(), value);
      format_to_buffer(ours, sizeof ours, format.c_str(), value);
      ASSERT_STREQ(ours, theirs) << format << " of " << value;
      ++cases;
    }
  }
  // The loops run (15 + 3000) × 8 = 24120 integer cases and 20000 × 6 = 120000 float cases, well
  // above this bound.
  EXPECT_GT(cases, 100000);
}

// ---------------------------------------------------------------------------
// Internal formatter: its own rules
// ---------------------------------------------------------------------------

TEST(InternalFormatter, OwnRules) {
  // 70000 is 0x11170, so %x without 'l' shows only 0x1170. '*' takes no argument from the list, so
  // 42 goes to the d. An unknown letter such as k is written as itself.
  struct Case {
    std::string got, expect;
  } cases[] = {
      {internal("%x", 70000u), "1170"},  // low 16 bits without l
      {internal("%.0d|%.0x|%05.2d", 0, 0u, 3), "0|0|00003"},
      {internal("%lx", 70000ul), "11170"},
      {internal("%b", 5u), "101"},
      {internal("%#b", 5u), "0b101"},
      {internal("%#B", 5u), "0B101"},
      {internal("%5%"), "    %"},
      {internal("%k"), "k"},
      {internal("%h", -12), "-12"},
      {internal("%s|%-4s|", "ab", "c"), "ab|c   |"},
      {internal("%s", static_cast<const char*>(nullptr)), "(null)"},
      {internal("%*d", 42), "42"},  // '*' consumes nothing
      {internal("%m", -1234.5), "(1234.50)"},
      {internal("%p", reinterpret_cast<void*>(0x12345678)), "12345678"},
      {internal("%#p", reinterpret_cast<void*>(0xab)), "0pab"},
      {internal("%e", INFINITY), "inf"},
      {internal("%05f", -INFINITY), " -inf"},
      {internal("%G", NAN), "NAN"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expect);
}

// Here a trailing '%' and a stray '!' abort the program, whereas the AWK formatter reports the
// same formats as "e:illegal format string" messages.
TEST(InternalFormatterDeathTest, MalformedDirectiveIsFatal) {
  EXPECT_DEATH(internal("abc%"), "fatal error: Bad printf format");
  EXPECT_DEATH(internal("%5!d", 1), "fatal error: Bad printf format");
}

TEST(InternalFormatter, RoomAndBufferLimits) {
  char small[8];
  // The text is cut to 7 characters plus the terminator, and the return value is the count
  // actually written, 7, not the length that would have been needed.
  EXPECT_EQ(format_to_buffer(small, sizeof small, "%s", "abcdefghijkl"), 7);
  EXPECT_STREQ(small, "abcdefg");
  // A conversion that would leave fewer than 2 bytes of the 32000 is dropped
  // and output stops there.
  std::vector<char> big(70000);
  // 'a' and the 31998-wide field take 31999 bytes, and the literal 'b' still fits at 32000. The
  // %5d would exceed the limit, so it and the rest of the format, including 'c', are dropped.
  int n = format_to_buffer(big.data(), big.size(), "a%31998db%5dc", 1, 2);
  EXPECT_EQ(n, 1 + 31998 + 1 + 0);
  EXPECT_EQ(big[n - 1], 'b');
  // Starting from 0, a 31999-wide field would leave only 1 byte of the 32000, so it is dropped,
  // nothing is written and '|' never appears.
  n = format_to_buffer(big.data(), big.size(), "%31999d|", 1);
  EXPECT_EQ(n, 0);
}

TEST(InternalFormatter, ToStream) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string long_text(5000, 'q');
  int n = format_to_file(file, "[%s]%d", long_text.c_str(), 7);
  // The expected count is 1 + 5000 + 1 + 1 = 5003, because the long string goes through the file
  // path in full.
  EXPECT_EQ(n, 5003);
  std::rewind(file);
  // Reading up to 6000 bytes takes the whole file, and the string is then trimmed to what was
  // read.
  std::string back(6000, '\0');
  size_t read = std::fread(back.data(), 1, back.size(), file);
  back.resize(read);
  EXPECT_EQ(back, "[" + long_text + "]7");
  std::fclose(file);
}

// ---------------------------------------------------------------------------
// Number routines
// ---------------------------------------------------------------------------

TEST(NumberRoutines, DecimalAndBases) {
  // Each routine returns the length it wrote, and that length builds each string, so no terminator
  // is assumed.
  char out[kNumberTextRoom];
  EXPECT_EQ(std::string(out, format_int(out, 0)), "0");
  EXPECT_EQ(std::string(out, format_int(out, -2147483648LL)), "-2147483648");
  EXPECT_EQ(std::string(out, format_int(out, 1234567)), "1234567");
  // The arguments are magnitude, negative flag, minimum digits and sign character, so 42 with 5
  // digits and '+' gives "+00042". For UINT64_MAX the magnitude is unsigned, so the negative flag
  // prints all of 2^64 - 1.
  EXPECT_EQ(std::string(out, format_decimal(out, 42, false, 5, '+')), "+00042");
  EXPECT_EQ(std::string(out, format_decimal(out, UINT64_MAX, true, 1, 0)), "-18446744073709551615");
  // As these three cases show, the third argument is bits per digit: 4 gives hex, 3 octal and 1
  // binary. The fourth selects upper case and the fifth is the minimum digit count.
  EXPECT_EQ(std::string(out, format_base(out, 0xBEEF, 4, true, 6)), "00BEEF");
  EXPECT_EQ(std::string(out, format_base(out, 8, 3, false, 1)), "10");
  EXPECT_EQ(std::string(out, format_base(out, UINT64_MAX, 1, false, 1)), std::string(64, '1'));
  std::mt19937_64 random(11);
  std::vector<int64_t> values = {INT64_MIN, INT64_MAX, -1, 9, 10, 99, 100};
  // Powers of ten, the values one below them and their negatives sit at digit-count boundaries.
  // The loop stops at p = 1e17, so p *= 10 never overflows.
  for (int64_t p = 1; p < INT64_MAX / 10; p *= 10) {
    values.push_back(p);
    values.push_back(p - 1);
    values.push_back(-p);
  }
  for (int i = 0; i < 20000; ++i) values.push_back(int64_t(random()) >> (random() % 64));
  char expect[32];
  for (int64_t v : values) {
    std::snprintf(expect, sizeof expect, "%lld", static_cast<long long>(v));
    ASSERT_EQ(std::string(out, format_int(out, v)), expect);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// AWK formatter
// ---------------------------------------------------------------------------

namespace {

// Implicit constructors let brace lists pick the cell type: {42} makes an int, {3.14} a float with
// 400 places, and {"ab"} a string.
struct Arg {
  Cell cell;
  Arg(int v) { set_int(&cell, v); }
  Arg(double v, int places = 400) { set_float(&cell, v, places); }
  Arg(const char* s) { set_string(&cell, string_from_text(s)); }
};

struct AwkResult {
  std::string text;
  std::string message;
};

// Builds the format String, copies each Arg's cell, and calls format_awk, which returns the output
// and may set message. Messages begin with "e:" or "n:", and an empty message here means none was
// set.
AwkResult awk(const char* format, std::vector<Arg> args) {
  String* f = string_from_text(format);
  std::vector<Cell> cells;
  for (Arg& a : args) cells.push_back(a.cell);
  const char* message = nullptr;
  String* out = format_awk(f, cells.data(), int(cells.size()), &message);
  AwkResult r{std::string(out->bytes, out->length), message ? message : ""};
  string_release(out);
  string_release(f);
  for (Cell& c : cells) cell_release(&c);
  return r;
}

// strings_init runs only while empty_string is still null, so later tests reuse the string module
// that is already set up.
class AwkFormatter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!empty_string) strings_init();
  }
};

TEST_F(AwkFormatter, DocumentedExamples) {
  struct Case {
    const char* format;
    std::vector<Arg> args;
    const char* expect;
  };
  // Among these cases, "%.0f" of 0.5, 1.5 and 2.5 rounds ties to even. A negative '*' width
  // left-justifies. %x here keeps all 32 bits, giving "11170" and "ffffffff".
  const Case cases[] = {
      {"%5.2f", {3.14159}, " 3.14"},
      {"%-8d|", {42}, "42      |"},
      {"%08.3f", {-3.5}, "-003.500"},
      {"%+d", {5}, "+5"},
      {"% d", {5}, " 5"},
      {"%#x", {255}, "0xff"},
      {"%#X", {255}, "0XFF"},
      {"%#x", {0}, "0x0"},
      {"%#o", {8}, "010"},
      {"%b", {5}, "101"},
      {"%#06x", {255}, "0x00ff"},
      {"%.4x", {10}, "000a"},
      {"%x", {-1}, "ffffffff"},
      {"%x", {70000}, "11170"},
      {"%m", {-1234.5}, "(1234.50)"},
      {"%m", {12}, " 12.00 "},
      {"%^e", {12345}, "12.34500e+03"},
      {"%^.2e", {0.00012}, "120e-06"},
      {"%ze", {1.5}, "1.5e+00"},
      {"%zf", {2.0}, "2"},
      {"%#zf", {2.0}, "2."},
      {"%g", {100000}, "100000"},
      {"%g", {1000000}, "1e+06"},
      {"%g", {0.0001}, "0.0001"},
      {"%g", {0.00001}, "1e-05"},
      {"%#g", {1}, "1.00000"},
      {"%f", {1e60}, "1.000000e+60"},
      {"%m", {-1e60}, "(1.00e+60)"},
      {"%.3s", {"abcdef"}, "abc"},
      {"%c", {65}, "A"},
      {"%c", {"hello"}, "h"},
      {"%%", {}, "%"},
      {"abc%", {}, "abc%"},
      {"%*d", {5, 42}, "   42"},
      {"%*d", {-5, 42}, "42   "},
      {"%e", {1500}, "1.500000e+03"},
      {"%.1e", {0.00002}, "2.0e-05"},
      {"%08m", {-1234.5}, "(1234.50)"},
      {"%011m", {-1234.5}, "(001234.50)"},
      {"%^g", {1234567.0}, "1.23457e+06"},
      {"%^.3e", {-0.5}, "-500.0e-03"},
      {"%e", {0}, "0.000000e+00"},
      {"%g", {0}, "0"},
      {"%d", {3.99}, "3"},
      {"%d", {"12abc"}, "12"},
      {"%s", {17}, "17"},
      {"%5s|%-5s|", {"ab", "cd"}, "   ab|cd   |"},
      {"%05s", {"ab"}, "   ab"},
      {"%.0c", {"x"}, ""},
      {"%u", {-1}, "4294967295"},
      {"%lo", {8}, "10"},
      {"%B", {10}, "1010"},
      {"%#B", {2}, "0B10"},
      {"%.*f", {2, 3.14159}, "3.14"},
      {"%*.*f|", {-7, 1, 2.25}, "2.2    |"},
      {"%.0f %.0f %.0f", {0.5, 1.5, 2.5}, "0 2 2"},
  };
  // Every documented example must also produce no message.
  for (const Case& c : cases) {
    AwkResult r = awk(c.format, c.args);
    EXPECT_EQ(r.text, c.expect) << c.format;
    EXPECT_EQ(r.message, "") << c.format;
  }
}

// The second Arg argument is the number of places under which the value counts as zero. A negative
// zero with 0 places also prints without a sign.
TEST_F(AwkFormatter, ValuesThatCountAsZeroPrintAsZero) {
  // 0.01 with one decimal place counts as zero; with two it does not.
  EXPECT_EQ(awk("%g", {Arg(0.01, 1)}).text, "0");
  EXPECT_EQ(awk("%g", {Arg(0.01, 2)}).text, "0.01");
  EXPECT_EQ(awk("%f", {Arg(-0.0, 0)}).text, "0.000000");
}

TEST_F(AwkFormatter, MessagesAndPartialResults) {
  struct Case {
    const char* format;
    std::vector<Arg> args;
    const char* text;
    const char* message;
  };
  // The text written before the failing directive is kept. "%5%" is rejected here even though the
  // internal formatter prints it as "    %". "n:too many arguments" still gives the full text.
  const Case cases[] = {
      {"%d %d", {1}, "1 ", "e:fewer arguments than print format specifications"},
      {"%d", {1, 2}, "1", "n:too many arguments"},
      {"%q", {1}, "", "e:unrecognized print format character"},
      {"%5%", {1}, "", "e:unrecognized print format character"},
      {"ab%d", {}, "ab", "e:fewer arguments than print format specifications"},
      {"x%*d", {5}, "x", "e:fewer arguments than print format specifications"},
      {"x%.*d", {5}, "x", "e:fewer arguments than print format specifications"},
      {"x%5!d", {5}, "x", "e:illegal format string"},
      {"x%5", {5}, "x", "e:illegal format string"},
      {"plain", {}, "plain", ""},
      {"plain", {1}, "plain", "n:too many arguments"},
  };
  for (const Case& c : cases) {
    AwkResult r = awk(c.format, c.args);
    EXPECT_EQ(r.text, c.text) << c.format;
    EXPECT_EQ(r.message, c.message) << c.format;
  }
}

TEST_F(AwkFormatter, CountedStringsKeepZeroBytes) {
  // string_new takes an explicit length, so the zero bytes inside both the format and the argument
  // survive; the 7-byte result shows they are copied through.
  String* format = string_new("a\0%s\0b", 6);
  Cell arg;
  set_string(&arg, string_new("x\0y", 3));
  const char* message = nullptr;
  String* out = format_awk(format, &arg, 1, &message);
  EXPECT_EQ(std::string(out->bytes, out->length), std::string("a\0x\0y\0b", 7));
  EXPECT_EQ(message, nullptr);
  string_release(out);
  string_release(format);
  cell_release(&arg);
  // %c of an empty string writes one zero byte.
  AwkResult r = awk("[%c]", {""});
  // %c of an empty string writes a single zero byte between the brackets.
  EXPECT_EQ(r.text, std::string("[\0]", 3));
}

TEST_F(AwkFormatter, LongResultsGrow) {
  std::string text(100000, 'k');
  AwkResult r = awk("%s|%32767d|%s", {text.c_str(), 1, text.c_str()});
  // The output is 100000 + 1 + 32767 + 1 + 100000 = 232769 bytes, so it grows far past any fixed
  // buffer. The field begins right after the first '|', padded with spaces.
  EXPECT_EQ(r.text.size(), 100000u + 1 + 32767 + 1 + 100000);
  EXPECT_EQ(r.text.substr(100000, 3), "|  ");
  // A width beyond the 16-bit limit saturates instead of wrapping.
  EXPECT_EQ(awk("%99999d", {1}).text.size(), 32767u);
}

TEST_F(AwkFormatter, PrecisionLimitWarnsOncePerRun) {
  // This clears the once-per-run flag; without it, an earlier test could already have used up the
  // warning.
  format_reset_warning();
  testing::internal::CaptureStderr();
  AwkResult first = awk("%.60f", {1});
  AwkResult second = awk("%.60f", {1});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.text, "1." + std::string(50, '0'));
  EXPECT_EQ(second.text, first.text);
  const std::string warning = "printf/sprintf limited to 50 digits after decimal point";
  size_t at = err.find(warning);
  ASSERT_NE(at, std::string::npos) << err;
  // Searching again from just past the first match confirms the warning appeared only once across
  // both calls.
  EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
  // %s is not limited.
  EXPECT_EQ(awk("%.60s", {std::string(70, 's').c_str()}).text.size(), 60u);
}

TEST_F(AwkFormatter, RandomFormatsNeverBreak) {
  // '%' appears three times, so random formats contain many directives. Indexing with sizeof
  // alphabet - 1 leaves out the terminating zero.
  const char alphabet[] = "%%%-+ #0123456789.*^lzhdioxXubBcsefgGEmMpq!a\n";
  const std::vector<std::string> messages = {
      "", "e:fewer arguments than print format specifications", "e:illegal format string",
      "e:unrecognized print format character", "n:too many arguments"};
  std::mt19937 random(3);
  format_reset_warning();
  // stderr is captured to absorb the precision warning that random formats can trigger.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 20000; ++i) {
    std::string format;
    int length = int(random() % 24);
    for (int k = 0; k < length; ++k) format += alphabet[random() % (sizeof alphabet - 1)];
    std::vector<Arg> args;
    int nargs = int(random() % 5);
    for (int k = 0; k < nargs; ++k) {
      switch (random() % 4) {
        case 0: args.emplace_back(int(random())); break;
        case 1: args.emplace_back(std::ldexp(double(random()), int(random() % 400) - 200)); break;
        case 2: args.emplace_back("text"); break;
        default: args.emplace_back(-1.0 / 3); break;
      }
    }
    AwkResult r = awk(format.c_str(), args);
    ASSERT_NE(std::find(messages.begin(), messages.end(), r.message), messages.end())
        << format << " gave " << r.message;
    // A format with no '%' and no message must come back unchanged.
    if (r.message.empty() && format.find('%') == std::string::npos) {
      ASSERT_EQ(r.text, format);
    }
  }
  testing::internal::GetCapturedStderr();
}

// format_number gives true and an output String for a format that takes one number. A format with
// no directive, such as "abc", also succeeds. Formats needing two numbers, an unknown letter or an
// illegal directive give false.
TEST_F(AwkFormatter, ConvfmtNumbers) {
  struct Case {
    const char* format;
    double value;
    int places;
    const char* expect;
  } cases[] = {
      {"%.6g", 3.0, 0, "3"},
      {"%.6g", 1e6, 0, "1e+06"},
      {"%.6g", 123456789.0, 0, "1.23457e+08"},
      {"%.6g", 0.1 + 0.2, 400, "0.3"},
      {"%.6g", 0.01, 1, "0"},
      {"%.2f", 2.345, 400, "2.35"},  // 2.345 is above the tie in binary
      {"%d", 3.7, 400, "3"},
      {"<%.3e>", -1234.5, 400, "<-1.234e+03>"},
      {"abc", 1.0, 400, "abc"},
  };
  for (const Case& c : cases) {
    String* format = string_from_text(c.format);
    String* out = nullptr;
    ASSERT_TRUE(format_number(format, c.value, c.places, &out)) << c.format;
    EXPECT_EQ(std::string(out->bytes, out->length), c.expect) << c.format;
    string_release(out);
    string_release(format);
  }
  for (const char* bad : {"%d %d", "%q", "%5!"}) {
    String* format = string_from_text(bad);
    String* out = nullptr;
    EXPECT_FALSE(format_number(format, 1.5, 400, &out)) << bad;
    string_release(format);
  }
}

}  // namespace
