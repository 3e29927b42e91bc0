// The formatted-output engine: directive parser, conversion core and
// layout, and the two front doors over them (the AWK formatter with cell
// arguments and returned messages, the internal formatter with C-style
// arguments).  Float digits come from format_digits.cpp.
//
// Owns: the once-per-run flag of the precision warning.  Everything else is
// on the caller's stack, so a %s argument whose conversion re-enters the
// engine (a float under CONVFMT) is safe.
#include "output/format.h"

#include <cmath>
#include <cstring>

#include "core/characters.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/loader.h"

namespace {

// Largest precision of every conversion but %s; limit_precision lowers larger ones to this and
// warns once per run, and float_text uses the same 50 as its limit on integer digits in fixed
// form.
constexpr int kMaxPrecision = 50;
// Width and precision are 16-bit quantities; larger values saturate here
// instead of wrapping into nonsense (a wrapped width could turn negative).
constexpr int kFieldLimit = 32767;
// POSIX AWK programs take widths and precisions up to 16 MiB (the result
// is still bounded by kMaxResult).
constexpr int kPosixFieldLimit = 1 << 24;
// Bound that parse_directive applies to written widths and precisions and clamp_field applies to
// '*' arguments: 16777216 under POSIX semantics, 32767 otherwise.
inline int field_limit() { return posix_semantics ? kPosixFieldLimit : kFieldLimit; }
// Room of the internal formatter per call.
constexpr long kInternalRoom = 32000;
// Largest AWK formatter result.
constexpr size_t kMaxResult = 2147483646;
// Room for one numeric conversion text: 50 integer digits, 50 places, signs,
// exponent, accounting brackets.
constexpr size_t kTextRoom = 192;

// Set the first time limit_precision lowers a precision; format_reset_warning clears it so the
// warning can appear again.
bool precision_warned = false;

// One conversion directive, cleared before parsing.
struct Directive {
  // From digits or a '*' argument; negative only from a '*' argument, which lay_out turns into
  // left justification.
  int width;
  // Digits after '.'; can be negative only from a '*' argument, which limit_precision raises to 0.
  int precision;
  // Set by the '.' alone, so "%.s" has precision 0 and prints no text.
  bool has_precision;
  bool left;
  bool is_long;
  bool alternate;
  // The 'z' flag; write_fixed drops trailing zeros of the places, and %g sets it unless '#' is
  // given.
  bool strip;
  // Set by float_text for %m: negative numbers in brackets, others with a space on each side
  // instead.
  bool accounting;
  // The '^' flag: write_exponent moves the exponent to a multiple of 3.
  bool engineering;
  // A '*' before any '.'; the argument is read by the caller, not here.
  bool width_arg;
  bool precision_arg;
  // '0' only when a 0 comes before any width digit and before '.'.
  char pad;
  char sign;    // 0, ' ' or '+'
  char letter;  // as written
};

// ASCII letter test by folding case with the 0x20 bit; lower likewise changes only ASCII capitals.
inline bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; }

// Parses the directive after a '%'.  Returns the position after the
// conversion letter, or null for an invalid directive.
const char* parse_directive(const char* p, const char* end, Directive* dir) {
  // Flags may repeat and come in any order, even after width digits. Trace of "-08.3f": '-' sets
  // left, '0' (no width digit yet) sets the pad, '8' makes width 8, '.' then '3' make precision 3,
  // and 'f' ends it; the result points past the 'f'.
  std::memset(dir, 0, sizeof *dir);
  dir->pad = ' ';
  bool dot = false, width_digit = false;
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case ' ': dir->sign = ' '; continue;
      case '+': dir->sign = '+'; continue;
      case '-': dir->left = true; continue;
      case '#': dir->alternate = true; continue;
      case '.': dot = true; dir->has_precision = true; continue;
      case '*':
        if (dot)
          dir->precision_arg = true;
        else
          dir->width_arg = true;
        continue;
      case '^': dir->engineering = true; continue;
      case 'l': dir->is_long = true; continue;
      case 'z': dir->strip = true; continue;
      default: break;
    }
    // In "%10d" this 0 is a width digit instead, because width_digit is already set; after '.' it
    // is a precision digit.
    if (c == '0' && !width_digit && !dot) {
      dir->pad = '0';
      continue;
    }
    if (is_digit(c)) {
      int* target = dot ? &dir->precision : &dir->width;
      *target = *target * 10 + (c - '0');
      // Saturating at each step keeps the next *10 within int: at most 167772169 under POSIX
      // semantics.
      if (*target > field_limit()) *target = field_limit();
      if (!dot) width_digit = true;
      continue;
    }
    // Any ASCII letter or '%' ends the directive, even letters no caller converts; the callers
    // check the letter.
    if (is_letter(c) || c == '%') {
      dir->letter = char(c);
      return p + 1;
    }
    // Any other byte, or the end of the format before a letter, makes the directive invalid.
    return nullptr;
  }
  return nullptr;
}

// Keeps the sign of a '*' argument so lay_out can read a negative width as '-'; outside POSIX
// semantics -40000 becomes -32767.
int clamp_field(int64_t v) {
  int limit = field_limit();
  if (v > limit) return limit;
  if (v < -limit) return -limit;
  return int(v);
}

// Step 1 of every conversion: the 50-digit limit (not for %s) and no
// negative precision.
void limit_precision(Directive* dir) {
  // %s is exempt because its precision only cuts the text, which lay_out does.
  if (dir->precision < 0) dir->precision = 0;
  if (lower(dir->letter) != 's' && dir->precision > kMaxPrecision) {
    dir->precision = kMaxPrecision;
    if (!precision_warned) {
      precision_warned = true;
      report('W', "printf/sprintf limited to %d digits after decimal point", kMaxPrecision);
    }
  }
}

// ---------------------------------------------------------------------------
// Conversion texts
// ---------------------------------------------------------------------------

char* write_lead(char* o, bool negative, const Directive& dir) {
  // The accounting lead is '(' or a space so negative and positive values line up; otherwise '-'
  // for negatives and the ' ' or '+' flag for the rest.
  if (dir.accounting)
    *o++ = negative ? '(' : ' ';
  else if (negative)
    *o++ = '-';
  else if (dir.sign)
    *o++ = dir.sign;
  return o;
}

// Fixed form of a digit string whose decimal point lies after `point`
// digits: integer digits (or 0), the point, `places` places, then the
// strip-zeros rule.
char* write_fixed(char* o, const char* digits, int n, int point, int places, const Directive& dir) {
  // Integer digits past the n given are zeros: digits "12" with point 4 give "1200"; point 0 or
  // below gives "0".
  if (point > 0) {
    int copied = point < n ? point : n;
    std::memcpy(o, digits, size_t(copied));
    std::memset(o + copied, '0', size_t(point - copied));
    o += point;
  } else {
    *o++ = '0';
  }
  // The point also appears with '#' and no places, so "%#.0f" of 3 gives "3.".
  if (places > 0 || dir.alternate) *o++ = '.';
  if (places > 0) {
    // Zeros before the first digit, the digits that fall among the places,
    // then zeros once they run out.
    int lead = point < 0 ? (-point < places ? -point : places) : 0;
    std::memset(o, '0', size_t(lead));
    // With point above 0 the integer part has used the first point digits; with point below 0 lead
    // covers the zeros first.
    int first = point + lead;  // index of the next digit
    // Fewer digits than places, or none left, give zero or a negative count, set to 0 below.
    int copied = n - first < places - lead ? n - first : places - lead;
    if (copied > 0)
      std::memcpy(o + lead, digits + first, size_t(copied));
    else
      copied = 0;
    std::memset(o + lead + copied, '0', size_t(places - lead - copied));
    o += places;
  }
  // "1.500" becomes "1.5" and "2.000" becomes "2"; with '#' the point stays. The loop stops at the
  // point, which places > 0 guarantees.
  if (dir.strip && places > 0) {
    while (o[-1] == '0') --o;
    if (o[-1] == '.' && !dir.alternate) --o;
  }
  return o;
}

// Exponent form: `digits` are significant digits, the first of decimal
// power `exponent`; `places` places after a one-digit integer part (more
// integer digits and fewer places for engineering exponents).
char* write_exponent(char* o, const char* digits, int n, int exponent, int places, const Directive& dir,
                     bool upper) {
  // Trace of engineering form: digits "1234", exponent 4, places 3: shift 1, places 2, write_fixed
  // gives "12.34", and x is 3, so "12.34e+03".
  int shift = 0;
  if (dir.engineering) {
    shift = exponent % 3;
    if (shift < 0) shift += 3;
    places = places > shift ? places - shift : 0;
  }
  o = write_fixed(o, digits, n, shift + 1, places, dir);
  *o++ = upper ? 'E' : 'e';
  int x = exponent - shift;
  *o++ = x < 0 ? '-' : '+';
  if (x < 0) x = -x;
  // The exponent has at least two digits: 5 gives "05".
  if (x < 10) *o++ = '0';
  char buffer[8];
  size_t len = format_decimal(buffer, uint64_t(x), false, 1, 0);
  std::memcpy(o, buffer, len);
  return o + len;
}

// Text of %e, %f, %g or %m (letter in lower case).
size_t float_text(double v, const Directive& in_spec, char letter, bool upper, char* out) {
  // A copy, since %m adds accounting and %g adds strip without touching the caller's directive.
  Directive dir = in_spec;
  if (letter == 'm') dir.accounting = true;
  // signbit gives -0.0 its '-' too.
  bool negative = std::signbit(v);
  v = std::fabs(v);
  char* o = out;
  if (!std::isfinite(v)) {
    // NaN never gets a '-' or brackets; infinities do.
    o = write_lead(o, negative && !std::isnan(v), dir);
    const char* word = std::isnan(v) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    std::memcpy(o, word, 3);
    o += 3;
    if (dir.accounting) *o++ = negative && !std::isnan(v) ? ')' : ' ';
    return size_t(o - out);
  }
  // Default precision is 6, or 2 for %m.
  int precision = dir.has_precision ? dir.precision : (letter == 'm' ? 2 : 6);
  char digits[400];
  int point, n;
  o = write_lead(o, negative, dir);
  switch (letter) {
    case 'e':
      // precision+1 significant digits; point counts the digits before the decimal point, so the
      // first digit's power is point-1. Value 1234.5 with precision 2 gives digits "123", point 4,
      // text "1.23e+03".
      n = format_float_digits(v, false, precision + 1, digits, &point);
      o = write_exponent(o, digits, n, point - 1, precision, dir, upper);
      break;
    case 'f':
    case 'm':
      // Fixed form only while the integer part has at most 50 digits; larger values take the
      // exponent form, keeping the text within kTextRoom.
      if (v < 1e51) {
        n = format_float_digits(v, true, precision, digits, &point);
        if (point <= 50) {
          o = write_fixed(o, digits, n, point, precision, dir);
          break;
        }
      }
      n = format_float_digits(v, false, precision + 1, digits, &point);
      o = write_exponent(o, digits, n, point - 1, precision, dir, upper);
      break;
    // %g gives precision significant digits and uses the exponent form when the exponent is below
    // -4 or at least the precision: 0.0001 (point -3) prints "0.0001", 0.00001 (point -4) prints
    // "1e-05", and 1234567 with precision 6 (point 7) prints "1.23457e+06".
    default: {  // 'g'
      if (!dir.alternate) dir.strip = true;
      // Precision 0 counts as 1 significant digit.
      if (precision == 0) precision = 1;
      n = format_float_digits(v, false, precision, digits, &point);
      if (point > 50 || point > precision || point < -3)
        o = write_exponent(o, digits, n, point - 1, precision - 1, dir, upper);
      else
        o = write_fixed(o, digits, n, point, precision - point, dir);
      break;
    }
  }
  // The closing bracket, or a space matching the leading one.
  if (dir.accounting) *o++ = negative ? ')' : ' ';
  return size_t(o - out);
}

// Text of an integer conversion.  For d and i `value` is the signed value;
// for the others its bits.  `letter` as written.
size_t integer_text(uint64_t value, bool is_signed, const Directive& dir, char* out) {
  // 'h' converts like 'd', in decimal.
  char letter = lower(dir.letter);
  // The value 0 still writes its digit when the precision is 0.
  int min_digits = dir.has_precision && dir.precision > 1 ? dir.precision : 1;
  if (letter == 'd' || letter == 'i' || letter == 'h' || letter == 'u') {
    if (!is_signed) return format_decimal(out, value, false, min_digits, 0);
    int64_t s = int64_t(value);
    // Unsigned negation gives the magnitude of the most negative value, 2^63, without signed
    // overflow.
    uint64_t magnitude = s < 0 ? uint64_t(0) - value : value;
    return format_decimal(out, magnitude, s < 0, min_digits, dir.sign);
  }
  // Bits per digit: 1 for binary, 3 for octal, 4 for hexadecimal and for %p.
  int shift = letter == 'b' ? 1 : letter == 'o' ? 3 : 4;
  bool is_long = dir.is_long || letter == 'p';
  // Without 'l' (and not %p) only the low 16 bits show: %x of -1 gives "ffff". The AWK formatter
  // always sets is_long.
  if (!is_long) value &= 0xFFFF;
  char* o = out;
  // The '#' prefix is "0" for octal ("%#o" of 8 gives "010") and "0" plus the letter as written
  // for the others, as in "0X".
  if (dir.alternate) {
    *o++ = '0';
    if (letter != 'o') *o++ = dir.letter;
  }
  bool upper = dir.letter == 'X' || dir.letter == 'P';
  o += format_base(o, value, shift, upper, min_digits);
  return size_t(o - out);
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

struct Layout {
  // A sign, space or '(' (1 byte) or a "0x"-style prefix (2 bytes) that zero padding goes after.
  size_t prefix;  // bytes of the text written before the padding
  size_t pad;     // pad count
  char pad_char;
  bool left;
  size_t length;  // text length after cutting
};

// Turns a directive and its converted text into pad counts and a cut; a negative width means left
// justification.
Layout lay_out(const Directive& dir, const char* text, size_t length, bool finite) {
  Layout l{};
  char letter = lower(dir.letter);
  int width = dir.width;
  l.left = dir.left;
  if (width < 0) {
    l.left = true;
    width = -width;
  }
  bool textual = letter == 's' || letter == 'c';
  // With character semantics %s and %c count characters, not bytes, for width and precision, and
  // the cut keeps whole characters.
  if (textual && character_semantics && (width > 0 || dir.has_precision)) {
    // Precision and width count characters; the cut keeps whole characters.
    size_t shown = count_characters(text, length);
    if (dir.has_precision && size_t(dir.precision) < shown) {
      shown = size_t(dir.precision);
      length = skip_characters(text, length, shown);
    }
    l.length = length;
    l.pad = size_t(width) > shown ? size_t(width) - shown : 0;
    l.pad_char = ' ';
    return l;
  }
  // Otherwise the precision of %s and %c cuts bytes.
  if (textual && dir.has_precision && size_t(dir.precision) < length) length = size_t(dir.precision);
  l.length = length;
  l.pad = size_t(width) > length ? size_t(width) - length : 0;
  l.pad_char = ' ';
  // Zero padding applies only to numeric conversions of finite values; infinities and NaN are
  // padded with spaces, and left justification always pads with spaces.
  if (dir.pad == '0' && !textual && finite) {
    l.pad_char = '0';
    // "%06d" of -42 gives "-00042", and "%#08x" of 255 gives "0x0000ff", because the prefix is
    // written before the zeros.
    unsigned char first = length ? static_cast<unsigned char>(text[0]) : 'a';
    if (!is_letter(first) && !is_digit(first) && first != '.')
      l.prefix = 1;
    else if (dir.alternate && length >= 2 && std::strchr("xXbBpP", dir.letter))
      l.prefix = 2;
  }
  return l;
}

// Sink is Growing or InternalSink; both take put and fill.
template <typename Sink>
void write_laid_out(Sink& sink, const Layout& l, const char* text) {
  if (l.left) {
    sink.put(text, l.length);
    sink.fill(' ', l.pad);
    return;
  }
  sink.put(text, l.prefix);
  sink.fill(l.pad_char, l.pad);
  sink.put(text + l.prefix, l.length - l.prefix);
}

// ---------------------------------------------------------------------------
// AWK formatter
// ---------------------------------------------------------------------------

// The result under construction: on the stack while small, then on the heap.
struct Growing {
  // Points at local until the first growth past its 512 bytes, then at a heap block owned here.
  char* data;
  size_t length;
  size_t room;
  char local[512];

  explicit Growing(size_t initial) : data(local), length(0), room(sizeof local) { reserve(initial); }
  ~Growing() {
    if (data != local) release(data);
  }
  // Copying is deleted because data may point into the object's own local array.
  Growing(const Growing&) = delete;
  Growing& operator=(const Growing&) = delete;

  void reserve(size_t need) {
    if (need <= room) return;
    // Doubles the room up to kMaxResult+1 and takes need when that is larger.
    size_t grown = room * 2 < kMaxResult + 1 ? room * 2 : kMaxResult + 1;
    if (grown < need) grown = need;
    // The first growth copies out of local; later ones reallocate the heap block.
    if (data == local) {
      char* block = static_cast<char*>(allocate(grown));
      std::memcpy(block, local, length);
      data = block;
    } else {
      data = static_cast<char*>(reallocate(data, grown));
    }
    room = grown;
  }
  void put(const char* p, size_t n) {
    reserve(length + n);
    std::memcpy(data + length, p, n);
    length += n;
  }
  void fill(char c, size_t n) {
    reserve(length + n);
    std::memset(data + length, c, n);
    length += n;
  }
};

// Each message is a report level letter, ':' and the text; report_format_message splits them, and
// format_number treats level 'e' as failure.
const char kFewerArguments[] = "e:fewer arguments than print format specifications";
const char kIllegalFormat[] = "e:illegal format string";
const char kUnrecognized[] = "e:unrecognized print format character";
const char kTooLong[] = "w:output string too long, truncated";
const char kTooMany[] = "n:too many arguments";

// A float that float_sign, given its places, reports as zero becomes +0.0, so no "-0" is printed
// for it.
double float_argument(const Cell* cell) {
  Cell number;
  to_number(cell, &number);
  if (number.tag == TAG_FLOAT) return float_sign(number.v.d, number.places) == 0 ? 0.0 : number.v.d;
  return double(number.v.i);
}

// Decides %c: numeric cells give a character code, the rest their first character. A TAG_FIELD
// counts as numeric when either low bit of type_class is set.
bool is_numeric_cell(const Cell* cell) {
  switch (cell->tag) {
    case TAG_STRING:
    case TAG_VMSTRING:
    case TAG_VMFIELD:
    case TAG_UNINIT:
      return false;
    case TAG_FIELD:
      return (type_class(cell) & 3) != 0;
    default:
      return true;
  }
}

// POSIX AWK's printf integer argument: its integral part as 64 bits (two's
// complement for negative values of the unsigned conversions); false when it
// does not fit (NaN, infinities, beyond 2^63 signed or 2^64 unsigned).
bool whole_value(const Cell* arg, bool is_signed, uint64_t* out) {
  // Truncated toward zero. Values in [-2^63, 2^63) pass through int64_t, so -1 under %u becomes
  // 18446744073709551615; unsigned conversions also take [2^63, 2^64).
  double v = std::trunc(float_argument(arg));
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    *out = uint64_t(int64_t(v));
    return true;
  }
  if (!is_signed && v >= 0 && v < 18446744073709551616.0) {
    *out = uint64_t(v);
    return true;
  }
  return false;
}

// The AWK formatter's loop; writes into `out`, returns the message or null.
const char* format_awk_into(Growing& out, const char* p, const char* end, const Cell* args,
                            int nargs) {
  // Index of the next argument; a directive takes its width, its precision and then its value, in
  // that order.
  int next = 0;
  while (p < end) {
    const char* percent = static_cast<const char*>(std::memchr(p, '%', size_t(end - p)));
    if (!percent) {
      out.put(p, size_t(end - p));
      break;
    }
    out.put(p, size_t(percent - p));
    p = percent;
    // A '%' that ends the format is written as it stands.
    if (p + 1 == end) {
      out.put("%", 1);
      break;
    }
    if (p[1] == '%') {
      out.put("%", 1);
      p += 2;
      continue;
    }
    // Checked before parsing, so a directive with no argument left stops with kFewerArguments even
    // if it is invalid.
    if (next >= nargs) return kFewerArguments;
    // Plain %s of a string and plain %d of an integer, the common cases, go
    // straight to the output: no flags, width or precision to lay out.
    if (const Cell* arg = &args[next]; p + 2 <= end) {
      if (p[1] == 's' && (arg->tag == TAG_STRING || arg->tag == TAG_FIELD)) {
        const String* text = arg->v.s;
        // The check counts the rest of the format as well, so a result heading past kMaxResult
        // stops here.
        if (out.length + text->length + size_t(end - p) + 7 > kMaxResult) return kTooLong;
        out.put(text->bytes, text->length);
        ++next;
        p += 2;
        continue;
      }
      if ((p[1] == 'd' || p[1] == 'i') && arg->tag == TAG_INT) {
        char digits[kNumberTextRoom];
        size_t length = format_int(digits, arg->v.i);
        if (out.length + length + size_t(end - p) + 7 > kMaxResult) return kTooLong;
        out.put(digits, length);
        ++next;
        p += 2;
        continue;
      }
    }
    Directive dir;
    const char* after = parse_directive(p + 1, end, &dir);
    if (!after) return kIllegalFormat;
    if (dir.width_arg) {
      // A '*' needs its own argument and one more for the value after it.
      if (next + 1 >= nargs) return kFewerArguments;
      dir.width = clamp_field(to_int(&args[next++]));
    }
    if (dir.precision_arg) {
      if (next + 1 >= nargs) return kFewerArguments;
      dir.precision = clamp_field(to_int(&args[next++]));
    }
    const Cell* arg = &args[next++];
    char letter = lower(dir.letter);
    // Upper-case letters fold to these (%X, %E, %G); 'h' and 'p', which integer_text knows, are
    // refused here.
    if (!std::strchr("boux" "di" "c" "efgm" "s", letter)) return kUnrecognized;
    limit_precision(&dir);

    char buffer[kTextRoom];
    const char* text = buffer;
    size_t length;
    String* string = nullptr;
    bool finite = true;
    switch (letter) {
      case 'b':
      case 'o':
      case 'u':
      case 'x':
      case 'd':
      case 'i': {
        bool is_signed = letter == 'd' || letter == 'i';
        // Forced so integer_text never cuts the value to 16 bits.
        dir.is_long = true;
        if (posix_semantics) {
          // The whole integral value, without a 32-bit clamp; beyond 64
          // bits (and NaN or infinity) the value shows as with %g.
          uint64_t whole;
          if (whole_value(arg, is_signed, &whole)) {
            length = integer_text(whole, is_signed, dir, buffer);
          } else {
            double v = float_argument(arg);
            finite = std::isfinite(v);
            Directive g = dir;
            g.has_precision = false;
            length = float_text(v, g, 'g', false, buffer);
          }
        } else if (is_signed) {
          // Outside POSIX semantics the unsigned conversions see only the low 32 bits of to_int's
          // result.
          length = integer_text(uint64_t(int64_t(to_int(arg, false))), true, dir, buffer);
        } else {
          length = integer_text(uint32_t(to_int(arg, true)), false, dir, buffer);
        }
        break;
      }
      // One byte unless a multibyte character is produced below.
      case 'c':
        length = 1;
        if (is_numeric_cell(arg)) {
          uint64_t code;
          if (posix_semantics) {
            // Under POSIX semantics a code that does not fit 64 bits prints as a NUL byte.
            if (!whole_value(arg, true, &code)) code = 0;
          } else {
            code = uint64_t(to_int(arg, false));
          }
          // Under character semantics a code point from 0x80 up, below 0x110000 and outside the
          // surrogate range, is encoded as a character; anything else prints its low byte, so 65
          // gives "A".
          if (character_semantics && code >= 0x80 && code < 0x110000 && !(code >= 0xD800 && code < 0xE000))
            length = encode_character(uint32_t(code), buffer);
          else
            buffer[0] = char(code);
        } else {
          // An empty string gives a NUL byte of length 1; under character semantics the whole
          // first character is copied.
          String* s = to_string(arg);
          buffer[0] = s->length ? s->bytes[0] : '\0';
          if (character_semantics && s->length)
            length = character_bytes(reinterpret_cast<const unsigned char*>(s->bytes), s->length);
          if (length > 1) std::memcpy(buffer, s->bytes, length);
          string_release(s);
        }
        break;
      case 's':
        // The string is held until written and released on each path below.
        string = to_string(arg);
        text = string->bytes;
        length = string->length;
        break;
      // %e, %f, %g and %m; an upper-case letter passes upper, so %E writes "E" and "INF".
      default: {
        double v = float_argument(arg);
        finite = std::isfinite(v);
        length = float_text(v, dir, letter, dir.letter != letter, buffer);
        break;
      }
    }
    Layout layout = lay_out(dir, text, length, finite);
    // The margin of 9 covers the rest of the format, and need < out.length catches a size_t wrap.
    size_t need = out.length + layout.length + layout.pad + size_t(end - after) + 9;
    if (need > kMaxResult || need < out.length) {
      if (string) string_release(string);
      return kTooLong;
    }
    // One reservation, so the puts inside write_laid_out never grow the buffer step by step.
    out.reserve(need);
    write_laid_out(out, layout, text);
    if (string) string_release(string);
    p = after;
  }
  // Leftover arguments only give a notice message; the result stands.
  return next < nargs ? kTooMany : nullptr;
}

// ---------------------------------------------------------------------------
// Internal formatter
// ---------------------------------------------------------------------------

// Target of the internal formatter: a caller's buffer or a C stream (through
// a small local buffer).
struct InternalSink {
  // Null selects the caller's buffer as target.
  FILE* file;
  char* buffer;
  size_t size;  // buffer target: room including the terminator
  size_t used;
  // Every byte asked for, also those a full caller's buffer drops.
  int written;
  char local[1024];

  void put(const char* p, size_t n) {
    written += int(n);
    if (!file) {
      // One byte of the buffer stays free for the terminator format_to_buffer_v adds.
      size_t room = size - 1 - used;
      if (n > room) n = room;
      std::memcpy(buffer + used, p, n);
      used += n;
      return;
    }
    // File output collects in local and is written once it fills or at flush.
    while (n) {
      if (used == sizeof local) flush();
      size_t chunk = sizeof local - used < n ? sizeof local - used : n;
      std::memcpy(local + used, p, chunk);
      used += chunk;
      p += chunk;
      n -= chunk;
    }
  }
  void fill(char c, size_t n) {
    char run[64];
    std::memset(run, c, sizeof run);
    while (n) {
      size_t chunk = n < sizeof run ? n : sizeof run;
      put(run, chunk);
      n -= chunk;
    }
  }
  void flush() {
    if (file && used) std::fwrite(local, 1, used, file);
    if (file) used = 0;
  }
};

// Unlike the AWK formatter, '*' reads no argument (width 0, precision dropped) and an invalid
// directive is a fatal report.
void format_internal(InternalSink& sink, const char* format, va_list args) {
  if (!format) format = "";
  const char* p = format;
  const char* end = format + std::strlen(format);
  // Output per call is capped at kInternalRoom bytes; a conversion that would leave fewer than 2
  // ends the call, dropping the rest of the format.
  long room = kInternalRoom;
  while (p < end) {
    const char* percent = std::strchr(p, '%');
    if (!percent) {
      sink.put(p, size_t(end - p));
      break;
    }
    sink.put(p, size_t(percent - p));
    Directive dir;
    const char* after = parse_directive(percent + 1, end, &dir);
    if (!after) report('F', "Bad printf format");
    if (dir.width_arg) dir.width = 0;
    if (dir.precision_arg) {
      dir.precision = 0;
      dir.has_precision = false;
    }
    limit_precision(&dir);

    char buffer[kTextRoom];
    const char* text = buffer;
    size_t length = 0;
    bool finite = true;
    char letter = lower(dir.letter);
    switch (letter) {
      case 'd':
      case 'i':
      case 'h': {
        // 'l' reads a long; otherwise an int, widened to 64 bits with its sign.
        int64_t v = dir.is_long ? int64_t(va_arg(args, long)) : int64_t(va_arg(args, int));
        length = integer_text(uint64_t(v), true, dir, buffer);
        break;
      }
      case 'u':
      case 'x':
      case 'o':
      case 'b': {
        uint64_t v = dir.is_long ? uint64_t(va_arg(args, unsigned long))
                                  : uint64_t(va_arg(args, unsigned int));
        length = integer_text(v, false, dir, buffer);
        break;
      }
      case 'p':
        // The pointer's bits in hexadecimal, always as a long value.
        length = integer_text(uint64_t(uintptr_t(va_arg(args, void*))), false, dir, buffer);
        break;
      case 'c':
        buffer[0] = char(va_arg(args, int));
        length = 1;
        break;
      case 's':
        text = va_arg(args, const char*);
        // A null string prints "(null)".
        if (!text) text = "(null)";
        length = std::strlen(text);
        break;
      case 'e':
      case 'f':
      case 'g':
      case 'm': {
        double v = va_arg(args, double);
        finite = std::isfinite(v);
        length = float_text(v, dir, letter, dir.letter != letter, buffer);
        break;
      }
      // So "%%" prints "%" and "%q" prints "q", consuming no argument.
      default:  // any other letter, and '%': the letter itself
        buffer[0] = dir.letter;
        length = 1;
        break;
    }
    Layout layout = lay_out(dir, text, length, finite);
    long cost = long(layout.length + layout.pad);
    if (room - cost < 2) break;
    room -= cost;
    write_laid_out(sink, layout, text);
    p = after;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

String* format_awk(const String* format, const Cell* args, int nargs, const char** message) {
  // The starting room is the format length plus 19.
  if (!format) internal_error(0x6100);
  Growing out(size_t(format->length) + 19);
  const char* m = format_awk_into(out, format->bytes, format->bytes + format->length, args, nargs);
  if (message) *message = m;
  // The text is copied into a new string; *message stays null when all went well.
  return string_new(out.data, out.length);
}

void format_awk_write(const String* format, const Cell* args, int nargs, const char* context,
                      FormatWriter write, void* target) {
  if (!format) internal_error(0x6100);
  Growing out(size_t(format->length) + 19);
  const char* m = format_awk_into(out, format->bytes, format->bytes + format->length, args, nargs);
  output_context = false;  // the operands are converted; the message is not output
  // The message goes out with the context prefix, and the text is written even when a message was
  // produced.
  report_format_message(context, m);
  write(target, out.data, out.length);
}

void report_format_message(const char* context, const char* message) {
  // Null, empty or malformed messages are ignored.
  if (!message || !message[0] || message[1] != ':') return;
  report(message[0], "%s: %s", context, message + 2);
}

// False only for level 'e' messages, leaving *out unset; warnings and notices keep the result.
bool format_number(const String* format, double value, int places, String** out) {
  if (!format) internal_error(0x6102);
  // The default "%.6g" skips the parser and the argument cell.
  if (format->length == 4 && std::memcmp(format->bytes, "%.6g", 4) == 0) {
    // A value float_sign reports as zero prints as "0", not "-0".
    if (float_sign(value, places) == 0) value = 0.0;
    Directive dir;
    std::memset(&dir, 0, sizeof dir);
    dir.pad = ' ';
    dir.letter = 'g';
    dir.precision = 6;
    dir.has_precision = true;
    char buffer[kTextRoom];
    size_t length = float_text(value, dir, 'g', false, buffer);
    *out = string_new(buffer, length);
    return true;
  }
  Cell argument;
  // The places travel with the value so float_argument applies the same zero test.
  set_float(&argument, value, places);
  Growing text(size_t(format->length) + 19);
  const char* m = format_awk_into(text, format->bytes, format->bytes + format->length, &argument, 1);
  if (m && m[0] == 'e') return false;
  *out = string_new(text.data, text.length);
  return true;
}

int format_to_file_v(FILE* file, const char* format, va_list args) {
  InternalSink sink{};
  sink.file = file;
  format_internal(sink, format, args);
  sink.flush();
  // Standard error is flushed after each call.
  if (file == stderr) std::fflush(stderr);
  return sink.written;
}

int format_to_file(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_to_file_v(file, format, args);
  va_end(args);
  return n;
}

int format_to_stdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_to_file_v(stdout, format, args);
  va_end(args);
  return n;
}

int format_to_buffer_v(char* buffer, size_t size, const char* format, va_list args) {
  // A null buffer or zero size writes nothing and returns 0.
  if (!buffer || size == 0) return 0;
  InternalSink sink{};
  sink.buffer = buffer;
  sink.size = size;
  format_internal(sink, format, args);
  // used never exceeds size-1, so the terminator fits; the count returned is of stored bytes, not
  // the requested ones the file form returns.
  buffer[sink.used] = '\0';
  return int(sink.used);
}

int format_to_buffer(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_to_buffer_v(buffer, size, format, args);
  va_end(args);
  return n;
}

// The next limited precision warns again.
void format_reset_warning() { precision_warned = false; }

// ---------------------------------------------------------------------------
// Number routines
// ---------------------------------------------------------------------------

namespace {
// Two-character entries "00" to "99", indexed by value*2.
const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}

// Built from the right two digits at a time: 1234 gives pair "34", then "12". A zero magnitude
// writes no digit itself; min_digits supplies "0", and is capped at 64.
size_t format_decimal(char* out, uint64_t magnitude, bool negative, int min_digits, char sign) {
  char buffer[kNumberTextRoom];
  char* p = buffer + sizeof buffer;
  while (magnitude >= 100) {
    unsigned pair = unsigned(magnitude % 100);
    magnitude /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + pair * 2, 2);
  }
  if (magnitude >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + magnitude * 2, 2);
  } else if (magnitude > 0) {
    *--p = char('0' + magnitude);
  }
  if (min_digits > 64) min_digits = 64;
  while (buffer + sizeof buffer - p < min_digits) *--p = '0';
  if (negative)
    *--p = '-';
  else if (sign)
    *--p = sign;
  size_t length = size_t(buffer + sizeof buffer - p);
  std::memcpy(out, p, length);
  return length;
}

namespace {
const uint64_t kPowersOfTen[20] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                                   10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL,
                                   100000000000ULL, 1000000000000ULL, 10000000000000ULL,
                                   100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
                                   100000000000000000ULL, 1000000000000000000ULL,
                                   10000000000000000000ULL};

// Number of decimal digits of v (1 for 0), from its bit length.
inline size_t decimal_digits(uint64_t v) {
  // Trace: v = 1000 has 10 bits, guess (10*1233)>>12 = 3, and v >= 10^3 gives 4; 999 keeps 3.
  int bits = 64 - __builtin_clzll(v | 1);
  int guess = (bits * 1233) >> 12;  // floor(bits * log10(2))
  if (v == 0) return 1;
  return size_t(guess + (guess < 20 && v >= kPowersOfTen[guess] ? 1 : 0));
}
}  // namespace

// Knowing the digit count, writes in place from the right by pairs, the odd leading digit last:
// -507 becomes '-', then "07", then "5".
size_t format_int(char* out, int64_t value) {
  uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  size_t digits = decimal_digits(magnitude);
  char* o = out;
  if (value < 0) *o++ = '-';
  char* p = o + digits;
  while (p - o >= 2) {
    p -= 2;
    std::memcpy(p, kDigitPairs + (magnitude % 100) * 2, 2);
    magnitude /= 100;
  }
  if (p > o) *--p = char('0' + magnitude);
  return size_t(o - out) + digits;
}

// Takes shift bits per digit from the right; a zero value writes no digit, so min_digits supplies
// the "0".
size_t format_base(char* out, uint64_t value, int shift, bool upper, int min_digits) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[kNumberTextRoom];
  char* p = buffer + sizeof buffer;
  uint64_t mask = (uint64_t(1) << shift) - 1;
  while (value) {
    *--p = alphabet[value & mask];
    value >>= shift;
  }
  if (min_digits > 64) min_digits = 64;
  while (buffer + sizeof buffer - p < min_digits) *--p = '0';
  size_t length = size_t(buffer + sizeof buffer - p);
  std::memcpy(out, p, length);
  return length;
}
