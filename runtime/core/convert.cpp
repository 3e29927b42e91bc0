// Conversions between value kinds: number to text under CONVFMT/OFMT, text
// to number (the number scanner), value to 32-bit integer, the float zero
// test, the truth test and the type classes and names.
//
// Owns: the output-context flag, the nesting counter of float-to-text
// conversions and the permanent texts of the integers 0-1023.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/array.h"
#include "core/cell.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "input/fields.h"
#include "output/format.h"
#include "stream/stream.h"
#include "regex/regex.h"

bool output_context = false;

namespace {

int conversion_depth = 0;

// ---------------------------------------------------------------------------
// Integer to text
// ---------------------------------------------------------------------------

constexpr int kSmallInts = 1024;
struct alignas(String) SmallText {
  unsigned char bytes[16];
};
SmallText small_texts[kSmallInts];
bool small_ready = false;

void make_small_texts() {
  for (int i = 0; i < kSmallInts; ++i) {
    char digits[8];
    char* end = digits + sizeof digits;
    char* p = end;
    unsigned m = unsigned(i);
    do *--p = char('0' + m % 10); while (m /= 10);
    auto* s = new (small_texts[i].bytes) String;
    s->length = uint32_t(end - p);
    s->refs = kPermanentRefs;
    s->reserved = 0;
    std::memcpy(s->bytes, p, s->length);
    s->bytes[s->length] = 0;
  }
  small_ready = true;
}

String* int_text(int64_t value) {
  if (value >= 0 && value < kSmallInts) {
    if (!small_ready) make_small_texts();
    return std::launder(reinterpret_cast<String*>(small_texts[value].bytes));
  }
  char room[24];
  char* end = room + sizeof room;
  char* p = end;
  uint64_t m = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  do *--p = char('0' + m % 10); while (m /= 10);
  if (value < 0) *--p = '-';
  return string_new(p, size_t(end - p));
}

String* unsigned_text(uint64_t value) {
  char room[24];
  char* end = room + sizeof room;
  char* p = end;
  do *--p = char('0' + value % 10); while (value /= 10);
  return string_new(p, size_t(end - p));
}

// ---------------------------------------------------------------------------
// Float to text
// ---------------------------------------------------------------------------

const char kDefaultFormat[] = "%.6g";

// CONVFMT in ordinary conversions, OFMT in output context; the start value
// before the special variables exist.
const String* current_format() {
  const String* f = special_string(output_context ? imgfmt::SV_OFMT : imgfmt::SV_CONVFMT);
  if (f) return f;
  static String* start_value = nullptr;
  if (!start_value) {
    start_value = string_new(kDefaultFormat, 4);
    start_value->refs = kPermanentRefs;
  }
  return start_value;
}

String* float_text(double d, int places) {
  if (conversion_depth != 0) report('F', "invalid CONVFMT or OFMT format string");
  ++conversion_depth;
  const String* format = current_format();
  String* out = nullptr;
  // POSIX AWK converts an integral value as an integer; the classic rules
  // use the format for every float.  Below 2^63 the value converts exactly
  // through int64_t; integral values up to 10^30 print all their digits too
  // (%.0f is exact for them), beyond that the format applies.
  if (posix_semantics) {
    double magnitude = std::fabs(d);
    if (magnitude < 9223372036854775808.0 && d == double(int64_t(d))) {
      --conversion_depth;
      return int_text(int64_t(d));
    }
    if (magnitude < 1e30 && d == std::trunc(d)) {
      char digits[40];
      int n = std::snprintf(digits, sizeof digits, "%.0f", d);
      --conversion_depth;
      return string_new(digits, size_t(n));
    }
  }
  // "%.6g" prints an integral value below 10^6 as the integer itself (a value
  // of magnitude below 1 is integral only when it is zero, which prints 0).
  if (format->length == 4 && std::memcmp(format->bytes, kDefaultFormat, 4) == 0 && d > -1e6 &&
      d < 1e6 && d == double(int32_t(d))) {
    out = int_text(int32_t(d));
  } else if (!format_number(format, d, places, &out) || !out) {
    report('F', "invalid CONVFMT or OFMT format string");
    internal_error(0x1110);  // the fatal report does not return
  }
  --conversion_depth;
  return out;
}

inline bool is_digit(unsigned char c) { return unsigned(c - '0') < 10u; }
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  unsigned l = c | 0x20u;
  if (l >= 'a' && l <= 'f') return int(l - 'a' + 10);
  return -1;
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The conditions of text scanning and clamping: POSIX AWK programs convert
// quietly (AWK itself has no such conditions).
inline void classic_condition(int condition) {
  if (!posix_semantics) ::fp_condition(condition);
}

// Signed 32-bit from a double with the clamping rules of to_int.
int32_t clamp_int(double d, bool unsigned_mode) {
  if (std::isnan(d)) {
    classic_condition(9);
    return INT32_MIN;
  }
  if (unsigned_mode && d >= 0) {
    if (d > 4294967295.1) {
      classic_condition(9);
      return -1;
    }
    return int32_t(uint32_t(d));
  }
  if (d > 2147483647.1) {
    classic_condition(9);
    return INT32_MAX;
  }
  if (d <= -2147483648.1) {
    classic_condition(9);
    return INT32_MIN;
  }
  return int32_t(d);
}

}  // namespace

// ---------------------------------------------------------------------------
// The number scanner
// ---------------------------------------------------------------------------

bool scan_text(const char* text, size_t length, bool strict, Cell* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  // Blanks around the number: leading spaces and tabs under the classic
  // rules; POSIX AWK allows any white space before and after it.
  if (posix_semantics) {
    while (p < end && is_space(*p)) ++p;
  } else {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
  }
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p >= end || !(is_digit(*p) || *p == '.')) {
    if (out) set_int(out, 0);
    return false;
  }

  // Hexadecimal text is a number under the classic rules only: POSIX AWK
  // reads "0x1A" as 0 followed by text.
  if (*p == '0' && p + 1 < end && (p[1] | 0x20) == 'x' && !posix_semantics) {
    const unsigned char* q = p + 2;
    uint32_t value = 0;
    int64_t significant = 0;
    bool any = false;
    for (int d; q < end && (d = hex_value(*q)) >= 0; ++q) {
      any = true;
      if (significant || d) ++significant;
      value = value * 16u + uint32_t(d);
    }
    if (strict && significant > 8) classic_condition(7);
    if (out) set_int(out, int32_t(negative ? 0u - value : value));
    return any && significant <= 8 && q == end;
  }

  const unsigned char* q = p;
  bool mantissa_digit = false;
  while (q < end && *q == '0') ++q, mantissa_digit = true;
  int64_t significant = 0, trailing_zeros = 0, fraction_digits = 0;
  uint64_t mantissa = 0;  // the first 19 significant digits
  bool point = false, exponent = false, exponent_digits = false, exponent_negative = false;
  int exponent_value = 0;
  for (; q < end; ++q) {
    unsigned char c = *q;
    if (is_digit(c)) {
      if (exponent) {
        exponent_digits = true;
        if (exponent_value < 100000) exponent_value = exponent_value * 10 + (c - '0');
        continue;
      }
      mantissa_digit = true;
      if (point) ++fraction_digits;
      // Zeros before the first non-zero digit, also after the point, carry
      // no precision and are not counted as significant.
      if (significant || c != '0') {
        ++significant;
        trailing_zeros = c == '0' ? trailing_zeros + 1 : 0;
        if (significant <= 19) mantissa = mantissa * 10 + (c - '0');
      }
    } else if ((c | 0x20) == 'e' && !exponent) {
      exponent = true;
      if (q + 1 < end && (q[1] == '+' || q[1] == '-')) exponent_negative = *++q == '-';
    } else if (c == '.' && !point && !exponent) {
      point = true;
    } else {
      break;
    }
  }
  const unsigned char* last = q;
  if (posix_semantics)
    while (last < end && is_space(*last)) ++last;
  bool numeric = last == end && mantissa_digit && (!exponent || exponent_digits);
  bool is_float = point || exponent || significant > 9;
  int written_exponent = exponent_negative ? -exponent_value : exponent_value;

  if (!is_float) {
    if (out) {
      int64_t v = int64_t(mantissa);
      set_int(out, int32_t(negative ? -v : v));
    }
    return numeric;
  }

  int64_t places = fraction_digits - written_exponent;
  if (places < 0) places = 0;
  if (places > 32767) places = 32767;
  bool range_check = written_exponent > 200 || written_exponent < -200;
  if (!strict && !range_check) {
    if (out) set_float(out, 0.0, int(places));
    return numeric;
  }

  // The value: exact when the digits fit a double and the power of ten is
  // exact, else the C library's decimal conversion.
  double value;
  // The significant digits as an integer times a power of ten.
  const int64_t scale = written_exponent - fraction_digits;
  if (significant <= 15 && scale >= -22 && scale <= 22) {
    value = double(mantissa);
    value = scale < 0 ? value / kPowersOfTen[-scale] : value * kPowersOfTen[scale];
  } else {
    // strtod may set errno on overflow; ERRNO must not see the scanner's work.
    const int saved_errno = errno;
    char buffer[512];
    size_t n = size_t(q - p);
    const char* start = reinterpret_cast<const char*>(p);
    if (n < sizeof buffer) {
      std::memcpy(buffer, start, n);
      buffer[n] = 0;
      value = std::strtod(buffer, nullptr);
    } else {
      char* copy = static_cast<char*>(allocate(n + 1));
      std::memcpy(copy, start, n);
      copy[n] = 0;
      value = std::strtod(copy, nullptr);
      release(copy);
    }
    errno = saved_errno;
  }
  if (range_check) {
    int power = 0;
    bool overflow = std::isinf(value), underflow = false;
    if (!overflow) {
      if (value == 0.0) {
        underflow = significant > 0;
      } else {
        std::frexp(value, &power);
        overflow = power >= 1023;
        underflow = power <= -1024;
      }
    }
    if (overflow || underflow) {
      numeric = false;
      if (strict) classic_condition(overflow ? 0 : 1);
    }
  }
  if (strict && significant - trailing_zeros > 15) classic_condition(8);
  if (out) set_float(out, negative ? -value : value, int(places));
  return numeric;
}

bool scan_number(const char* text, bool strict, Cell* out) {
  return scan_text(text, std::strlen(text), strict, out);
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

int float_sign(double d, int places) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  if ((bits & 0x7FFFFFFFFFFFFFFFull) == 0) return 0;
  if (places < 0) places = 0;
  int exponent = int((bits >> 52) & 0x7FF) - 1023;
  // The classic rules treat a difference below the value's decimal places
  // as zero (0.1 * 3 == 0.3); POSIX AWK compares and tests exact values.
  if (exponent < -4 * places && !posix_semantics) return 0;
  return (bits >> 63) ? -1 : 1;
}

String* to_string(const Cell* c) {
  switch (c->tag) {
    case TAG_INT:
      return int_text(c->v.i);
    case TAG_FLOAT:
      return float_text(c->v.d, c->places);
    case TAG_STRING:
    case TAG_FIELD:
      string_retain(c->v.s);
      return c->v.s;
    case TAG_VMSTRING:
    case TAG_VMFIELD:
      return string_copy(c->v.s);
    case TAG_REGEX: {
      String* source = c->v.re ? pattern_source(c->v.re) : nullptr;
      if (!source) break;
      return string_copy(source);
    }
    case TAG_ARRAY:
      report('n', "Array used in inappropriate context");
      break;
    case TAG_FILEID:
      return unsigned_text(reinterpret_cast<uintptr_t>(c->v.f));
    case TAG_RAW_POINTER:
      return unsigned_text(c->v.bits);
    case TAG_ADDRESS:
      return unsigned_text(c->v.s ? reinterpret_cast<uintptr_t>(c->v.s->bytes) : 0);
    default:
      break;
  }
  string_retain(empty_string);
  return empty_string;
}

String* to_string_consuming(Cell* c) {
  String* s;
  if (c->tag == TAG_STRING || c->tag == TAG_FIELD) {
    s = c->v.s;
  } else if (c->tag == TAG_UNINIT) {
    string_retain(empty_string);
    s = empty_string;
  } else {
    s = to_string(c);
    cell_release(c);
  }
  set_uninit(c);
  return s;
}

void to_number(const Cell* c, Cell* out) {
  switch (c->tag) {
    case TAG_INT:
      set_int(out, c->v.i);
      return;
    case TAG_FLOAT:
      set_float(out, c->v.d, c->places);
      return;
    case TAG_STRING:
    case TAG_FIELD:
      scan_text(c->v.s->bytes, c->v.s->length, true, out);
      return;
    case TAG_FILEID:
      set_int(out, c->v.f ? stream_file_number(c->v.f) : 0);
      return;
    case TAG_RAW_POINTER:
      // A whole 64-bit machine word does not fit an int: its exact value.
      set_float(out, double(c->v.bits), 0);
      return;
    case TAG_ADDRESS:
      set_float(out, c->v.s ? double(reinterpret_cast<uintptr_t>(c->v.s->bytes)) : 0.0, 0);
      return;
    case TAG_ARRAY:
    case TAG_PACKED_ARRAY:
      report('w', "Array used in inappropriate context");
      break;
    case TAG_REGEX:
      report('w', "Regular expression used in inappropriate context");
      break;
    default:
      break;
  }
  set_int(out, 0);
}

double to_double(const Cell* c) {
  if (c->tag == TAG_INT) return c->v.i;
  if (c->tag == TAG_FLOAT) return c->v.d;
  Cell n;
  to_number(c, &n);
  return n.tag == TAG_INT ? double(n.v.i) : n.v.d;
}

int32_t to_int(const Cell* c, bool unsigned_mode) {
  switch (c->tag) {
    case TAG_INT:
      return c->v.i;
    case TAG_FLOAT:
      return clamp_int(c->v.d, unsigned_mode);
    case TAG_STRING:
    case TAG_FIELD: {
      Cell n;
      scan_text(c->v.s->bytes, c->v.s->length, true, &n);
      return n.tag == TAG_INT ? n.v.i : clamp_int(n.v.d, unsigned_mode);
    }
    case TAG_RAW_POINTER:
      return int32_t(uint32_t(c->v.bits));
    case TAG_FILEID:
      return c->v.f ? stream_file_number(c->v.f) : 0;
    case TAG_ADDRESS:
      return c->v.s ? int32_t(uint32_t(reinterpret_cast<uintptr_t>(c->v.s->bytes))) : 0;
    case TAG_ARRAY:
    case TAG_PACKED_ARRAY:
      report('n', "Array used in inappropriate context");
      return 0;
    case TAG_REGEX:
      report('n', "Regular expression used in inappropriate context");
      return 0;
    default:
      return 0;
  }
}

int truth(const Cell* c) {
  switch (c->tag) {
    case TAG_UNINIT:
      return 0;
    case TAG_INT:
      return c->v.i != 0;
    case TAG_FILEID:
      return c->v.f != nullptr;
    case TAG_FLOAT:
      return float_sign(c->v.d, c->places) != 0;
    case TAG_STRING:
      return c->v.s->length != 0;
    case TAG_FIELD: {
      Cell n;
      if (!scan_text(c->v.s->bytes, c->v.s->length, true, &n)) return c->v.s->length != 0;
      return n.tag == TAG_INT ? n.v.i != 0 : float_sign(n.v.d, n.places) != 0;
    }
    case TAG_ARRAY:
      report('n', "odd test of array for TRUE or FALSE, use: length(array)");
      return 1;
    case TAG_REGEX: {
      String* record = record_text();
      if (!record || !c->v.re) return 0;
      return pattern_matches(c->v.re, record->bytes, record->length) ? 1 : 0;
    }
    default:
      report('w', "unrecognized type in testany");
      return 0;
  }
}

int type_class(const Cell* c) {
  switch (c->tag) {
    case TAG_UNINIT:
      return 5;
    case TAG_INT:
    case TAG_FILEID:
      return 1;
    case TAG_FLOAT:
      return 2;
    case TAG_STRING:
      return 12;
    case TAG_FIELD: {
      Cell n;
      if (!scan_text(c->v.s->bytes, c->v.s->length, false, &n)) return 4;
      return n.tag == TAG_INT ? 5 : 6;
    }
    default:
      return 0;
  }
}

const char* type_name(int tag) {
  static const char* const names[] = {
      "uninitialized", "int",   "float",   "string",   "field",        "array",      "fileid",
      "regular_expression", "ref", "address", "vmstring", "vmfield", "packed_array", "raw_pointer"};
  if (tag < 0 || tag >= int(sizeof names / sizeof names[0])) return "unknown";
  return names[tag];
}
