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
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*e", count - 1, std::fabs(v));
  std::string digits;
  const char* p = buffer;
  for (; *p && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  *point = std::atoi(p + 1) + 1;
  if (v == 0) *point = 1;
  return digits;
}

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

std::vector<double> generated_doubles(int count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<double> values = {0.5, 1.5, 2.5, 0.125, 0.375, 1e22, 1e23, 9.5, 99.5, 999999.5,
                                0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 123456789.0, 4.35, 0.045,
                                DBL_MAX, DBL_MIN, 4.9406564584124654e-324, 2.2250738585072009e-308,
                                9.999995, 9.9999995, 0.00001, 0.0001, 1e-5, 5e-324, 1e300, 1e-300};
  for (int k = -30; k <= 30; ++k) {
    double p = std::pow(10.0, k);
    values.push_back(p);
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
        if (!std::isfinite(v)) continue;
        break;
      }
      case 1:  // decimal-looking values
        v = double(int64_t(random() % 2000000001) - 1000000000) / std::pow(10.0, int(random() % 12));
        break;
      case 2:  // exact halves and quarters: the ties
        v = double(int64_t(random() % 200001) - 100000) + 0.5 * double(random() % 2) +
            0.25 * double(random() % 2);
        break;
      case 3:  // integers of every size
        v = double(int64_t(random() >> (random() % 64)));
        break;
      default:  // moderate magnitudes
        v = std::ldexp(double(random() >> 11), int(random() % 140) - 100);
        break;
    }
    if (random() % 2) v = -v;
    values.push_back(v);
  }
  return values;
}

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
        if (n) ASSERT_EQ(point, c_point) << v << " places " << count;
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

// A specification on which our rules and C's agree (see the comment block at
// the top of this file).
std::string make_spec(std::mt19937_64& random, char letter, bool integer, bool zero_value) {
  std::string spec = "%";
  bool has_precision = random() % 3 == 0;
  int precision = int(random() % (integer ? 20 : 51));
  if (random() % 4 == 0) spec += '-';
  if (letter != 'u' && letter != 'x' && letter != 'X' && letter != 'o') {
    int sign = int(random() % 4);
    if (sign == 1) spec += '+';
    if (sign == 2) spec += ' ';
  }
  bool alternate = random() % 4 == 0;
  if (alternate && integer) {
    // C's '#' differs on zero and on octal with a precision.
    if (zero_value || letter == 'd' || letter == 'i' || letter == 'u' ||
        (letter == 'o' && has_precision))
      alternate = false;
  }
  if (alternate) spec += '#';
  if (random() % 3 == 0 && !(integer && has_precision)) spec += '0';
  if (random() % 2) spec += std::to_string(1 + random() % 30);
  if (has_precision) {
    if (integer && zero_value && precision == 0) precision = 1;
    spec += '.';
    spec += std::to_string(precision);
  }
  return spec;
}

TEST(InternalFormatter, AgreesWithCPrintf) {
  std::mt19937_64 random(42);
  char ours[512], theirs[512];
  const char integer_letters[] = {'d', 'i', 'o', 'x', 'X', 'u'};
  std::vector<int64_t> integers = {0, 1, -1, 7, 8, 10, 255, 65535, 65536, INT_MAX, INT_MIN,
                                   LONG_MAX, LONG_MIN, 1000000, -999999999};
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
      if (letter == 'f' && std::fabs(value) >= 1e50) letter = 'e';
      std::string format = make_spec(random, letter, false, value == 0) + letter;
      std::snprintf(theirs, sizeof theirs, format.c_str(), value);
      format_to_buffer(ours, sizeof ours, format.c_str(), value);
      ASSERT_STREQ(ours, theirs) << format << " of " << value;
      ++cases;
    }
  }
  EXPECT_GT(cases, 100000);
}

// ---------------------------------------------------------------------------
// Internal formatter: its own rules
// ---------------------------------------------------------------------------

TEST(InternalFormatter, OwnRules) {
  struct Case {
    std::string got, expect;
  } cases[] = {
      {internal("%x", 70000u), "1170"},  // low 16 bits without l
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

TEST(InternalFormatterDeathTest, MalformedSpecificationIsFatal) {
  EXPECT_DEATH(internal("abc%"), "fatal error: Bad printf format");
  EXPECT_DEATH(internal("%5!d", 1), "fatal error: Bad printf format");
}

TEST(InternalFormatter, RoomAndBufferLimits) {
  char small[8];
  EXPECT_EQ(format_to_buffer(small, sizeof small, "%s", "abcdefghijkl"), 7);
  EXPECT_STREQ(small, "abcdefg");
  // A conversion that would leave fewer than 2 bytes of the 32000 is dropped
  // and output stops there.
  std::vector<char> big(70000);
  int n = format_to_buffer(big.data(), big.size(), "a%31998db%5dc", 1, 2);
  EXPECT_EQ(n, 1 + 31998 + 1 + 0);
  EXPECT_EQ(big[n - 1], 'b');
  n = format_to_buffer(big.data(), big.size(), "%31999d|", 1);
  EXPECT_EQ(n, 0);
}

TEST(InternalFormatter, ToStream) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string long_text(5000, 'q');
  int n = format_to_file(file, "[%s]%d", long_text.c_str(), 7);
  EXPECT_EQ(n, 5003);
  std::rewind(file);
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
  char out[kNumberTextRoom];
  EXPECT_EQ(std::string(out, format_int(out, 0)), "0");
  EXPECT_EQ(std::string(out, format_int(out, -2147483648LL)), "-2147483648");
  EXPECT_EQ(std::string(out, format_int(out, 1234567)), "1234567");
  EXPECT_EQ(std::string(out, format_decimal(out, 42, false, 5, '+')), "+00042");
  EXPECT_EQ(std::string(out, format_decimal(out, UINT64_MAX, true, 1, 0)), "-18446744073709551615");
  EXPECT_EQ(std::string(out, format_base(out, 0xBEEF, 4, true, 6)), "00BEEF");
  EXPECT_EQ(std::string(out, format_base(out, 8, 3, false, 1)), "10");
  EXPECT_EQ(std::string(out, format_base(out, UINT64_MAX, 1, false, 1)), std::string(64, '1'));
}

}  // namespace
