// Decimal digits of doubles for %e, %f, %g and CONVFMT: correctly rounded
// (ties to even on the exact binary value, as C's printf rounds), without
// C's printf and without heap allocation.
//
// Two methods give the same digits.  The fast one computes round(v * 10^s)
// in 128-bit integers when every intermediate fits, which covers everyday
// values at everyday precisions (the "%.6g" of to_string among them).  The
// exact one generates digits one at a time from a ratio of big integers and
// takes every other case (huge and tiny exponents, 50-digit precisions).
//
// Owns: a table of powers of ten as doubles, built on first use.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "output/format.h"

namespace {

#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;
#else
// 32-bit targets have no 128-bit integer type: the few operations the exact
// method needs, on two 64-bit halves.
struct u128 {
  uint64_t hi = 0, lo = 0;
  constexpr u128() = default;
  constexpr u128(uint64_t v) : lo(v) {}
  constexpr u128(int v) : hi(v < 0 ? ~0ULL : 0), lo(uint64_t(int64_t(v))) {}
  constexpr u128(uint64_t h, uint64_t l) : hi(h), lo(l) {}
  constexpr explicit operator uint64_t() const { return lo; }
  constexpr explicit operator bool() const { return hi || lo; }
  friend constexpr bool operator==(u128 a, u128 b) { return a.hi == b.hi && a.lo == b.lo; }
  friend constexpr bool operator<(u128 a, u128 b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
  friend constexpr bool operator>(u128 a, u128 b) { return b < a; }
  friend constexpr bool operator>=(u128 a, u128 b) { return !(a < b); }
  friend constexpr bool operator<=(u128 a, u128 b) { return !(b < a); }
  friend constexpr u128 operator+(u128 a, u128 b) {
    uint64_t lo = a.lo + b.lo;
    return u128(a.hi + b.hi + (lo < a.lo), lo);
  }
  friend constexpr u128 operator-(u128 a, u128 b) { return u128(a.hi - b.hi - (a.lo < b.lo), a.lo - b.lo); }
  friend constexpr u128 operator&(u128 a, u128 b) { return u128(a.hi & b.hi, a.lo & b.lo); }
  friend constexpr u128 operator<<(u128 a, int n) {
    if (n <= 0) return a;
    if (n >= 128) return u128();
    if (n >= 64) return u128(a.lo << (n - 64), 0);
    return u128(a.hi << n | a.lo >> (64 - n), a.lo << n);
  }
  friend constexpr u128 operator>>(u128 a, int n) {
    if (n <= 0) return a;
    if (n >= 128) return u128();
    if (n >= 64) return u128(0, a.hi >> (n - 64));
    return u128(a.hi >> n, a.lo >> n | a.hi << (64 - n));
  }
  friend constexpr u128 operator*(u128 a, u128 b) {
    // The low 128 bits of the product.
    uint64_t a0 = a.lo & 0xFFFFFFFFu, a1 = a.lo >> 32, b0 = b.lo & 0xFFFFFFFFu, b1 = b.lo >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    uint64_t lo = (middle << 32) | (p00 & 0xFFFFFFFFu);
    uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32) + a.hi * b.lo + a.lo * b.hi;
    return u128(hi, lo);
  }
  // Long division, one bit at a time (the slow path of a slow path).
  static constexpr void divide(u128 n, u128 d, u128* q, u128* r) {
    u128 quotient, rest;
    for (int i = 127; i >= 0; --i) {
      rest = rest << 1;
      rest.lo |= (i >= 64 ? n.hi >> (i - 64) : n.lo >> i) & 1;
      if (rest >= d) {
        rest = rest - d;
        if (i >= 64) quotient.hi |= 1ULL << (i - 64);
        else quotient.lo |= 1ULL << i;
      }
    }
    *q = quotient;
    *r = rest;
  }
  friend constexpr u128 operator/(u128 a, u128 b) {
    u128 q, r;
    divide(a, b, &q, &r);
    return q;
  }
  friend constexpr u128 operator%(u128 a, u128 b) {
    u128 q, r;
    divide(a, b, &q, &r);
    return r;
  }
  constexpr u128& operator<<=(int n) { return *this = *this << n; }
  constexpr u128& operator/=(u128 b) { return *this = *this / b; }
  constexpr u128& operator++() { return *this = *this + u128(1); }
};
#endif

// ---------------------------------------------------------------------------
// Small big-integer arithmetic for the exact method
// ---------------------------------------------------------------------------

// Values stay below 2^1200 (see exact_digits), so 40 limbs are plenty.
constexpr int kLimbs = 42;

struct Big {
  int n;  // limbs in use; limb[n - 1] != 0 unless n == 0
  uint32_t limb[kLimbs];
};

void big_set(Big& b, uint64_t v) {
  b.n = 0;
  while (v) {
    b.limb[b.n++] = uint32_t(v);
    v >>= 32;
  }
}

void big_mul_small(Big& b, uint32_t m) {
  uint64_t carry = 0;
  for (int i = 0; i < b.n; ++i) {
    uint64_t t = uint64_t(b.limb[i]) * m + carry;
    b.limb[i] = uint32_t(t);
    carry = t >> 32;
  }
  if (carry) b.limb[b.n++] = uint32_t(carry);
}

void big_mul_pow5(Big& b, int k) {
  while (k >= 13) {  // 5^13 is the largest power of five below 2^32
    big_mul_small(b, 1220703125u);
    k -= 13;
  }
  static const uint32_t small_pow5[13] = {1, 5, 25, 125, 625, 3125, 15625, 78125,
                                          390625, 1953125, 9765625, 48828125, 244140625};
  if (k) big_mul_small(b, small_pow5[k]);
}

void big_shift_left(Big& b, int bits) {
  if (b.n == 0 || bits == 0) return;
  int words = bits / 32, rest = bits % 32;
  if (rest) {
    uint32_t carry = 0;
    for (int i = 0; i < b.n; ++i) {
      uint32_t next = b.limb[i] >> (32 - rest);
      b.limb[i] = (b.limb[i] << rest) | carry;
      carry = next;
    }
    if (carry) b.limb[b.n++] = carry;
  }
  if (words) {
    for (int i = b.n - 1; i >= 0; --i) b.limb[i + words] = b.limb[i];
    for (int i = 0; i < words; ++i) b.limb[i] = 0;
    b.n += words;
  }
}

int big_compare(const Big& a, const Big& b) {
  if (a.n != b.n) return a.n < b.n ? -1 : 1;
  for (int i = a.n - 1; i >= 0; --i)
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
  return 0;
}

void big_subtract(Big& a, const Big& b) {  // a >= b
  int64_t borrow = 0;
  for (int i = 0; i < a.n; ++i) {
    int64_t t = int64_t(a.limb[i]) - (i < b.n ? b.limb[i] : 0) - borrow;
    borrow = t < 0;
    a.limb[i] = uint32_t(t + (borrow << 32));
  }
  while (a.n && a.limb[a.n - 1] == 0) --a.n;
}

// Compares 2 * a with b.
int big_compare_double(const Big& a, const Big& b) {
  Big twice = a;
  big_shift_left(twice, 1);
  return big_compare(twice, b);
}

// Next digit of num / den (which lies below 10), leaving the remainder.
int big_digit(Big& num, const Big& den) {
  int d = 0;
  while (big_compare(num, den) >= 0) {
    big_subtract(num, den);
    ++d;
  }
  return d;
}

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

// value = mantissa * 2^exponent, mantissa below 2^53 (finite, non-zero).
void decompose(double v, uint64_t* mantissa, int* exponent) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  int biased = int((bits >> 52) & 0x7FF);
  uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
  if (biased == 0) {
    *mantissa = fraction;
    *exponent = -1074;
  } else {
    *mantissa = fraction | (uint64_t(1) << 52);
    *exponent = biased - 1075;
  }
}

// Powers of ten as doubles (10^-323 .. 10^308), correctly rounded.
double pow10_table[308 + 323 + 1];
bool pow10_ready = false;

void build_pow10_table() {
  char text[16];
  for (int k = -323; k <= 308; ++k) {
    std::snprintf(text, sizeof text, "1e%d", k);
    pow10_table[k + 323] = std::strtod(text, nullptr);
  }
  pow10_ready = true;
}

// Decimal exponent of |v| (floor of log10), possibly one off near powers of
// ten; the callers correct it.
int estimate_exponent(double v) {
  if (!pow10_ready) build_pow10_table();
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  int biased = int((bits >> 52) & 0x7FF);
  // Binary exponent of the leading bit; subnormals lie below 2^-1022.
  int binary = biased ? biased - 1023 : -1023 - __builtin_clzll(bits & ((uint64_t(1) << 52) - 1)) + 11;
  int e = (binary * 78913) >> 18;  // floor(binary * log10(2)) for |binary| < 1650
  if (e < -323) e = -323;
  if (e < 308 && v >= pow10_table[e + 1 + 323]) ++e;
  return e;
}

const u128 kPow10[39] = {
    u128(1), u128(10), u128(100), u128(1000), u128(10000), u128(100000), u128(1000000),
    u128(10000000), u128(100000000), u128(1000000000), u128(10000000000ULL),
    u128(100000000000ULL), u128(1000000000000ULL), u128(10000000000000ULL),
    u128(100000000000000ULL), u128(1000000000000000ULL), u128(10000000000000000ULL),
    u128(100000000000000000ULL), u128(1000000000000000000ULL),
    u128(10000000000000000000ULL), u128(10000000000000000000ULL) * 10,
    u128(10000000000000000000ULL) * 100, u128(10000000000000000000ULL) * 1000,
    u128(10000000000000000000ULL) * 10000, u128(10000000000000000000ULL) * 100000,
    u128(10000000000000000000ULL) * 1000000, u128(10000000000000000000ULL) * 10000000,
    u128(10000000000000000000ULL) * 100000000, u128(10000000000000000000ULL) * 1000000000,
    u128(10000000000000000000ULL) * 10000000000ULL,
    u128(10000000000000000000ULL) * 100000000000ULL,
    u128(10000000000000000000ULL) * 1000000000000ULL,
    u128(10000000000000000000ULL) * 10000000000000ULL,
    u128(10000000000000000000ULL) * 100000000000000ULL,
    u128(10000000000000000000ULL) * 1000000000000000ULL,
    u128(10000000000000000000ULL) * 10000000000000000ULL,
    u128(10000000000000000000ULL) * 100000000000000000ULL,
    u128(10000000000000000000ULL) * 1000000000000000000ULL,
    u128(10000000000000000000ULL) * 10000000000000000000ULL,
};

const uint64_t kPow5[28] = {
    1ULL, 5ULL, 25ULL, 125ULL, 625ULL, 3125ULL, 15625ULL, 78125ULL, 390625ULL, 1953125ULL,
    9765625ULL, 48828125ULL, 244140625ULL, 1220703125ULL, 6103515625ULL, 30517578125ULL,
    152587890625ULL, 762939453125ULL, 3814697265625ULL, 19073486328125ULL,
    95367431640625ULL, 476837158203125ULL, 2384185791015625ULL, 11920928955078125ULL,
    59604644775390625ULL, 298023223876953125ULL, 1490116119384765625ULL,
    7450580596923828125ULL};

int bit_length(u128 v) {
  uint64_t hi = uint64_t(v >> 64);
  if (hi) return 128 - __builtin_clzll(hi);
  uint64_t lo = uint64_t(v);
  return lo ? 64 - __builtin_clzll(lo) : 0;
}

// round(m * 2^e * 10^s), ties to even, when every step fits in 128 bits.
bool scaled_round(uint64_t m, int e, int s, u128* result) {
  int a = e + s;  // power of two after splitting 10^s = 5^s * 2^s
  u128 q, rem, half;
  if (s >= 0) {
    if (s > 27) return false;
    u128 num = u128(m) * kPow5[s];
    if (a >= 0) {
      if (bit_length(num) + a > 127) return false;
      *result = num << a;
      return true;
    }
    int shift = -a;
    if (shift >= 127) {  // num < 2^117: below one half
      *result = 0;
      return true;
    }
    q = num >> shift;
    rem = num & ((u128(1) << shift) - 1);
    half = u128(1) << (shift - 1);
    if (rem > half || (rem == half && (q & 1))) ++q;
    *result = q;
    return true;
  }
  int t = -s;
  if (t > 27) return false;
  u128 den = kPow5[t];
  u128 num;
  if (a >= 0) {
    if (53 + a > 127) return false;
    num = u128(m) << a;
  } else {
    if (bit_length(den) + (-a) > 126) return false;
    den <<= -a;
    num = m;
  }
  if ((num >> 64) == 0 && (den >> 64) == 0) {  // 64-bit division is far cheaper
    uint64_t q64 = uint64_t(num) / uint64_t(den);
    q = q64;
    rem = uint64_t(num) - q64 * uint64_t(den);
  } else {
    q = num / den;
    rem = num - q * den;
  }
  u128 twice = rem << 1;
  if (twice > den || (twice == den && (q & 1))) ++q;
  *result = q;
  return true;
}

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes exactly n digits of v (below 10^n), two at a time from the end.
void write_digits(uint64_t v, int n, char* out) {
  char* p = out + n;
  while (p - out >= 2) {
    p -= 2;
    std::memcpy(p, kDigitPairs + (v % 100) * 2, 2);
    v /= 100;
  }
  if (p > out) *--p = char('0' + v);
}

// Writes the decimal digits of v (no leading zeros; nothing for 0).
int u128_digits(u128 v, char* out) {
  if ((v >> 64) == 0) {
    uint64_t small = uint64_t(v);
    int n = 0;
    for (uint64_t t = small; t; t /= 10) ++n;
    write_digits(small, n, out);
    return n;
  }
  char buffer[48];
  char* p = buffer + sizeof buffer;
  while (v >= u128(10000000000000000000ULL)) {
    uint64_t low = uint64_t(v % u128(10000000000000000000ULL));
    v /= u128(10000000000000000000ULL);
    for (int i = 0; i < 19; ++i) {
      *--p = char('0' + low % 10);
      low /= 10;
    }
  }
  uint64_t small = uint64_t(v);
  while (small) {
    *--p = char('0' + small % 10);
    small /= 10;
  }
  int n = int(buffer + sizeof buffer - p);
  std::memcpy(out, p, size_t(n));
  return n;
}

// Rounds the digit string up by one unit in its last place; returns true
// when it carried out of the first digit (then the string is 1000...).
bool round_up(char* digits, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (digits[i] != '9') {
      ++digits[i];
      return false;
    }
    digits[i] = '0';
  }
  if (n > 0) digits[0] = '1';
  return true;
}

// The exact method.  Significant mode: `count` digits; places mode: digits of
// round(v * 10^count).  Same contract as format_float_digits.
int exact_digits(double v, bool places_mode, int count, char* digits, int* point) {
  uint64_t m;
  int e;
  decompose(v, &m, &e);
  // num / den = v, then scaled by 10^-E so that 1 <= num / den < 10.
  Big num, den;
  big_set(num, m);
  big_set(den, 1);
  if (e >= 0)
    big_shift_left(num, e);
  else
    big_shift_left(den, -e);
  int exponent = estimate_exponent(v);
  if (exponent >= 0) {
    big_mul_pow5(den, exponent);
    big_shift_left(den, exponent);
  } else {
    big_mul_pow5(num, -exponent);
    big_shift_left(num, -exponent);
  }
  if (big_compare(num, den) < 0) {
    big_mul_small(num, 10);
    --exponent;
  } else {
    Big ten_den = den;
    big_mul_small(ten_den, 10);
    if (big_compare(num, ten_den) >= 0) {
      den = ten_den;
      ++exponent;
    }
  }

  int n = places_mode ? exponent + 1 + count : count;
  if (n <= 0) {
    // Below one unit of the last place: 0, or 1 unit when at least half.
    *point = places_mode ? -count : 1;
    if (n == 0) {
      Big ten_den = den;
      big_mul_small(ten_den, 10);
      int c = big_compare_double(num, ten_den);  // v / unit against one half
      if (c > 0) {
        digits[0] = '1';
        *point = 1 - count;
        return 1;
      }
    }
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    digits[i] = char('0' + big_digit(num, den));
    if (i + 1 < n) big_mul_small(num, 10);
  }
  int c = big_compare_double(num, den);
  bool up = c > 0 || (c == 0 && ((digits[n - 1] - '0') & 1));
  int first_power = exponent;  // decimal power of the first digit
  if (up && round_up(digits, n)) {
    ++first_power;
    if (places_mode) digits[n++] = '0';
  }
  *point = places_mode ? n - count : first_power + 1;
  return n;
}

}  // namespace

int format_float_digits(double value, bool places_mode, int count, char* digits, int* point) {
  double v = std::fabs(value);
  if (count < 0) count = 0;
  if (!places_mode && count < 1) count = 1;
  if (v == 0 || !std::isfinite(v)) {
    if (places_mode) {
      *point = -count;
      return 0;
    }
    std::memset(digits, '0', size_t(count));
    *point = 1;
    return count;
  }
  uint64_t m;
  int e;
  decompose(v, &m, &e);
  u128 r;
  if (places_mode) {
    if (scaled_round(m, e, count, &r) && r < kPow10[38]) {
      int n = u128_digits(r, digits);
      *point = n - count;
      return n;
    }
    return exact_digits(v, true, count, digits, point);
  }
  if (count <= 36) {
    int exponent = estimate_exponent(v);
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!scaled_round(m, e, count - 1 - exponent, &r)) break;
      if (r >= kPow10[count]) {
        ++exponent;
        continue;
      }
      if (r < kPow10[count - 1]) {
        --exponent;
        continue;
      }
      // Exactly 10^(count-1) may be a value just below 10^exponent rounded
      // at one digit too few: the next lower exponent decides.
      u128 finer;
      if (r == kPow10[count - 1] && scaled_round(m, e, count - exponent, &finer) &&
          finer < kPow10[count]) {
        r = finer;
        --exponent;
      }
      if ((r >> 64) == 0)
        write_digits(uint64_t(r), count, digits);
      else
        u128_digits(r, digits);
      *point = exponent + 1;
      return count;
    }
  }
  return exact_digits(v, false, count, digits, point);
}
