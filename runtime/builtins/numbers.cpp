// Number built-ins: the bit operations, int, the random generator (rand,
// srand), the mathematical functions and convertnum.
//
// Owns: the random generator's state (two linear congruential generators
// combined through a 32-entry shuffle table).
#include <cmath>
#include <cstdint>
#include <ctime>

#include "builtins/builtins.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/loader.h"

namespace {

// Floats made here are exact results: the zero test uses all their bits.
constexpr int kExactPlaces = 400;

int32_t int_arg(int i) { return to_int(builtin_arg(i)); }

// Int and float cells are read directly; only other tags go through to_double.
double float_arg(int i) {
  const Cell* c = builtin_arg(i);
  if (c->tag == TAG_FLOAT) return c->v.d;
  if (c->tag == TAG_INT) return double(c->v.i);
  return to_double(c);
}

void check_count(int count, int low, int high, unsigned error) {
  if (count < low || count > high) internal_error(error);
}

// --- random generator --------------------------------------------------------
// All arithmetic in signed 32-bit integers that wrap; division truncates.

struct RandomState {
  // s1 and s2 are the two generator states, s3 is the last output, and table is the 32-entry
  // shuffle table.
  int32_t s1;
  int32_t s2;
  int32_t s3;
  int32_t table[32];
  bool seeded;
};
// The initial s2 never survives: seed_random sets s1 and s2 to the seed before the first draw.
RandomState random_state = {0, 123456789, 0, {}, false};

// Keeps the low 32 bits as a signed value, so 2147483648 becomes -2147483648.
inline int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

void step_first() {
  int32_t s = random_state.s1;
  // The state is multiplied by 40014, and the quotient by -53668 times 2147483563 is added, all
  // modulo 2^32; a negative result is then raised by 2147483563.
  s = wrap(int64_t(uint32_t(s) * 40014u) + int64_t(uint32_t(s / -53668) * 2147483563u));
  if (s < 0) s = wrap(int64_t(s) + 2147483563);
  random_state.s1 = s;
}

void step_second() {
  int32_t s = random_state.s2;
  // Same step as step_first, with 2111702627 in the product and 2147483399 as the lift.
  s = wrap(int64_t(uint32_t(s) * 40014u) + int64_t(uint32_t(s / -53668) * 2111702627u));
  if (s < 0) s = wrap(int64_t(s) + 2147483399);
  random_state.s2 = s;
}

void seed_random(int32_t v) {
  if (v < 0) v = wrap(-int64_t(v));
  // A zero seed would stay zero, since 0 * 40014 plus a zero quotient is 0, so it becomes 1.
  if (v == 0) v = 1;
  random_state.s1 = v;
  random_state.s2 = v;
  // Runs 40 steps of the first generator: the first 8 are discarded, and the last 32 fill the
  // table from index 31 down to 0, after which s3 takes table[0].
  for (int index = 39; index >= 0; --index) {
    step_first();
    if (index < 32) random_state.table[index] = random_state.s1;
  }
  random_state.s3 = random_state.table[0];
  random_state.seeded = true;
}

double next_random() {
  // The first draw without srand seeds with 0, which becomes 1, so such runs repeat the same
  // sequence.
  if (!random_state.seeded) seed_random(0);
  step_first();
  step_second();
  // The last output picks the table slot (masked to 0-31), and that slot is refilled with the new
  // s1 value.
  int32_t j = random_state.s3 / 67108862;
  int32_t t = random_state.table[j & 31];
  random_state.table[j & 31] = random_state.s1;
  int32_t s3 = wrap(int64_t(t) - random_state.s2);
  // Outputs below 1 are raised by 2147483562, so s3 stays at least 1 and r stays above 0.
  if (s3 < 1) s3 = wrap(int64_t(s3) + 2147483562);
  random_state.s3 = s3;
  double r = s3 * 4.656613057391769e-10;
  // The cap keeps rand strictly below 1.
  return r > 0.9999998807907104 ? 0.9999998807907104 : r;
}

void set_exact_float(double d) { set_float(builtin_result(), d, kExactPlaces); }

}  // namespace

// --- bits --------------------------------------------------------------------

void bi_not(int count) {
  check_count(count, 1, 1, 0x3109);
  set_int(builtin_result(), ~int_arg(1));
}

void bi_and(int count) {
  int32_t v = int_arg(1);
  // With a single argument, the result is that argument.
  for (int i = 2; i <= count; ++i) v &= int_arg(i);
  set_int(builtin_result(), v);
}

void bi_or(int count) {
  int32_t v = int_arg(1);
  for (int i = 2; i <= count; ++i) v |= int_arg(i);
  set_int(builtin_result(), v);
}

void bi_xor(int count) {
  int32_t v = int_arg(1);
  for (int i = 2; i <= count; ++i) v ^= int_arg(i);
  set_int(builtin_result(), v);
}

void bi_shiftl(int count) {
  check_count(count, 2, 2, 0x310D);
  uint32_t n = uint32_t(int_arg(1));
  // The shift count is masked to 0-31, so shiftl(1, 33) gives 2; the shift is done unsigned to
  // avoid signed overflow.
  set_int(builtin_result(), int32_t(n << (uint32_t(int_arg(2)) & 31)));
}

void bi_shiftr(int count) {
  check_count(count, 2, 2, 0x310E);
  int32_t n = int_arg(1);
  // Shifting a signed value fills with its sign: shiftr(-8, 1) gives -4.
  set_int(builtin_result(), n >> (uint32_t(int_arg(2)) & 31));
}

// --- int ---------------------------------------------------------------------

void bi_int(int count) {
  check_count(count, 1, 1, 0x3103);
  Cell number;
  to_number(builtin_arg(1), &number);
  if (number.tag == TAG_INT) {
    set_int(builtin_result(), number.v.i);
    return;
  }
  // The value is cut toward zero: int(-3.7) gives -3, while 3e10 does not fit 32 bits and stays
  // the float 30000000000 with 0 places.
  double t = std::trunc(number.v.d);
  if (std::fabs(t) < 2147483648.0)
    set_int(builtin_result(), int32_t(t));
  else
    set_float(builtin_result(), t, 0);
}

// --- random numbers ------------------------------------------------------------

void bi_rand(int) { set_exact_float(next_random()); }

// The seed last given to srand, which POSIX AWK's srand returns (1 before
// the first call, as in other AWKs); the classic srand returns nothing.
namespace {
double previous_seed = 1;
}  // namespace

void bi_srand(int count) {
  check_count(count, 0, 1, 0x3800);
  // The time or the argument, read once: it seeds and is the seed remembered.
  double given = count == 0 ? double(std::time(nullptr)) : float_arg(1);
  if (posix_semantics) {
    // The returned seed is the previous one; the value just given is remembered for the next call.
    set_exact_float(previous_seed);
    previous_seed = given;
  }
  if (count == 0) {
    int64_t now = int64_t(given);
    // A reseed from the time after earlier seeding adds up to 31999 from a draw, so two calls in
    // the same second seed differently.
    if (random_state.seeded) now += int64_t(next_random() * 32000);
    seed_random(wrap(now));
    return;
  }
  double x = given;
  // Seeds of at most 1 (negatives included) are scaled, so srand(0.5) seeds with 1073741820;
  // values outside the 32-bit range become 0 and then seed 1.
  if (x <= 1) x *= 2147483640.0;
  if (!(x > -2147483647.0 && x < 2147483647.0)) x = 0;
  seed_random(int32_t(x));
}

// --- mathematical functions ------------------------------------------------------

void bi_atan2(int count) {
  check_count(count, 2, 2, 0x3801);
  set_exact_float(std::atan2(float_arg(1), float_arg(2)));
}

void bi_cos(int count) {
  check_count(count, 1, 1, 0x3802);
  double x = float_arg(1);
  // An infinite argument is reported as a domain error.
  if (std::isinf(x)) math_error(MATH_DOMAIN, "cos");
  set_exact_float(std::cos(x));
}

void bi_sin(int count) {
  check_count(count, 1, 1, 0x3805);
  double x = float_arg(1);
  if (std::isinf(x)) math_error(MATH_DOMAIN, "sin");
  set_exact_float(std::sin(x));
}

void bi_exp(int count) {
  check_count(count, 1, 1, 0x3803);
  double x = float_arg(1);
  double r = std::exp(x);
  // Only finite arguments are checked, so exp(inf) and exp(-inf) are not reported; exp(-800), for
  // example, is reported as underflow.
  if (std::isfinite(x)) {
    if (std::isinf(r))
      math_error(MATH_OVERFLOW, "exp");
    else if (r < 2.2250738585072014e-308)  // zero or subnormal
      math_error(MATH_UNDERFLOW, "exp");
  }
  set_exact_float(r);
}

void bi_log(int count) {
  check_count(count, 1, 1, 0x3804);
  double x = float_arg(1);
  // Negative arguments are reported as domain errors, and zero as a singularity.
  if (x < 0)
    math_error(MATH_DOMAIN, "log");
  else if (x == 0)
    math_error(MATH_SING, "log");
  set_exact_float(std::log(x));
}

void bi_sqrt(int count) {
  check_count(count, 1, 1, 0x3806);
  double x = float_arg(1);
  if (x < 0) math_error(MATH_DOMAIN, "sqrt");
  set_exact_float(std::sqrt(x));
}

// --- convertnum ------------------------------------------------------------------

namespace {

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds upper-case letters to lower case, so 'A' and 'a' are both 10;
  // non-digits give 99, which is above any base.
  c |= 0x20;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

}  // namespace

void bi_convertnum(int count) {
  String* text = to_string(builtin_arg(1));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text->bytes);
  const unsigned char* end = p + text->length;
  int base = 0;
  if (count >= 2) {
    base = int_arg(2);
    // Bases outside 2-16 are ignored with a warning, and the base is then detected from the text.
    if (base < 2 || base > 16) {
      report('w', "invalid convertnum base ignored");
      base = 0;
    }
  }
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (base == 0) {
    // After the sign, "0x" selects base 16, so "-0x10" gives -16.
    if (end - p >= 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
      base = 16;
      p += 2;
    } else {
      const unsigned char* q = p;
      while (q < end && digit_value(*q) < 16) ++q;
      // Hex digits followed by 'h' select base 16 ("1Fh" gives 31), a leading 0 selects base 8
      // ("017" gives 15), and everything else is base 10.
      if (q < end && (*q | 0x20) == 'h')
        base = 16;
      else if (p < end && *p == '0')
        base = 8;
      else
        base = 10;
    }
  }
  uint32_t value = 0;
  for (; p < end; ++p) {
    int d = digit_value(*p);
    // Conversion stops at the first character that is not a digit of the base, so "12z" gives 12;
    // the value wraps modulo 2^32.
    if (d >= base) break;
    value = value * uint32_t(base) + uint32_t(d);
  }
  string_release(text);
  // Negation is done on the unsigned value, so it wraps instead of overflowing before the cast.
  set_int(builtin_result(), int32_t(negative ? 0u - value : value));
}

