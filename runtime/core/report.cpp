// Diagnostics: the one reporting function with its severity letters,
// location and input-position suffixes, and the reporting of floating-point
// and math-library conditions.
//
// Owns: the message name, warnings_mask (WARNINGS), float_mask
// (FLOATMASK/MASK87), errors_continue and the floating-point repeat guard.
#include "core/report.h"

#include <cfenv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cell.h"
#include "core/engine.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "platform/platform.h"
#include "startup/startup.h"

// Bits 1, 2 and 4 are the filters of the 'W', 'A' and 'N' severities, so the default 7 lets all
// three through; report drops a filtered message before it flushes anything.
int32_t warnings_mask = 7;
// fp_condition and math_error report only when their row's bit is set here, and fp_check masks the
// processor status with it before choosing a condition.
int32_t float_mask = int32_t(0xFFFFFFCDu);
// When true, an 'E' report returns to its caller instead of terminating; 'F' and 'I' still end the
// process.
bool errors_continue = false;
// Called by report before stdout and stderr are flushed, so buffered program output appears ahead
// of the diagnostic.
void (*flush_output_hook)() = nullptr;

namespace {

// Printed on a line of its own after an 'F' message, only when non-empty.
char fatal_hint[600];  // see set_fatal_hint
// set_message_name truncates longer names to 13 bytes plus the terminator.
char name_buffer[14] = "vexr";

constexpr size_t kPrefixSize = 518;
constexpr size_t kMessageSize = 312;
// When prefix and message together reach this width, the message goes on a new line indented by
// five spaces.
constexpr int kLineWidth = 79;
// Diagnostics end their lines the way text output does (CR LF on Windows).
const char* const kLineEnd = os_text_newline_crlf ? "\r\n" : "\n";

// The prefix of one message.  Each report builds its own, so that a message
// given while another is being built cannot garble it.
struct Prefix {
  char text[kPrefixSize];
  size_t length;
};

// A message from inside a message (a conversion failing while the input
// position is formatted) must not recurse into the suffixes again.
bool reporting = false;

// The last floating-point condition reported, with the line word, statement counter and NR at that
// moment; fp_condition skips a report when all four match again.
struct FpGuard {
  int32_t line, statements, condition;
  double nr;
  bool set;
} fp_guard;

// Appends a piece only when the whole of it fits.
void append(Prefix& prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The piece is formatted into a local buffer first. Example: with length 510, an 8-byte piece
// gives 518 >= 518, so it is dropped whole rather than cut.
void append(Prefix& prefix, const char* format, ...) {
  char piece[kPrefixSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  if (n < 0 || prefix.length + size_t(n) >= kPrefixSize) return;
  std::memcpy(prefix.text + prefix.length, piece, size_t(n) + 1);
  prefix.length += size_t(n);
}

// Yields 0 when read_special fails; otherwise the value is converted and the cell released.
double special_number(int id) {
  Cell value;
  set_uninit(&value);
  if (read_special(id, &value) != 0) return 0;
  double d = to_double(&value);
  cell_release(&value);
  return d;
}

void append_location(Prefix& prefix) {
  int line = engine.line & 0x7FFF;
  if (line == 0 || engine.function == 0) return;
  const String* file = source_file_name(function_source_index(engine.function));
  if (file) append(prefix, " in %s(line %d)", file->bytes, line);
}

void append_input_position(Prefix& prefix) {
  Cell filename;
  set_uninit(&filename);
  String* text = nullptr;
  // An unset FILENAME leaves text null, which selects the NR form below.
  if (read_special(imgfmt::SV_FILENAME, &filename) == 0 && filename.tag != TAG_UNINIT)
    text = to_string(&filename);
  cell_release(&filename);
  // An empty FILENAME or "-" also selects the NR form.
  if (text && text->length > 0 && std::strcmp(text->bytes, "-") != 0)
    append(prefix, " (FILENAME=\"%s\" FNR=%ld)", text->bytes, long(special_number(imgfmt::SV_FNR)));
  else
    append(prefix, " (NR=%ld)", long(special_number(imgfmt::SV_NR)));
  if (text) string_release(text);
}

struct Severity {
  char letter;
  const char* word;
  int32_t filter;  // WARNINGS bit, 0 = always shown
};
// Filter 0 means shown whatever WARNINGS holds; 'M' has an empty word and gets no ": " separator.
constexpr Severity severities[] = {
    {'W', "warning", 1}, {'A', "warning", 2}, {'N', "note", 4},        {'D', "error", 0},
    {'E', "error", 0},   {'F', "fatal error", 0}, {'I', "internal error", 0}, {'M', "", 0},
};

}  // namespace

void set_message_name(const char* name) {
  std::snprintf(name_buffer, sizeof name_buffer, "%s", name);
}

const char* message_name() { return name_buffer; }

void report(char letter, const char* format, ...) {
  // A lowercase letter selects the uppercase severity plus the location suffix and, except for
  // 'i', the input position. Example: 'w' becomes 'W' with filter 1.
  bool with_location = letter >= 'a' && letter <= 'z';
  char upper = with_location ? char(letter - 32) : letter;
  const Severity* severity = nullptr;
  for (const Severity& s : severities)
    if (s.letter == upper) severity = &s;
  if (severity && severity->filter && !(warnings_mask & severity->filter)) return;

  if (flush_output_hook) flush_output_hook();
  std::fflush(stdout);
  std::fflush(stderr);

  // An unknown letter prints a fixed line and ends the process.
  if (!severity) {
    std::fputs("internal error (oops)", stderr);
    std::fputs(kLineEnd, stderr);
    std::fflush(stderr);
    terminate(2, false);
  }

  Prefix prefix;
  prefix.length = 0;
  prefix.text[0] = '\0';
  append(prefix, "%s: ", name_buffer);
  append(prefix, "%s", severity->word);
  // The suffixes call read_special and conversions that may report again; the flag makes such
  // nested reports skip the suffixes.
  if (with_location && !reporting) {
    reporting = true;
    append_location(prefix);
    if (letter != 'i') append_input_position(prefix);
    reporting = false;
  }
  if (upper != 'M') append(prefix, ": ");

  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // A truncated message keeps 311 bytes; a formatting failure leaves it empty.
  size_t message_length = n < 0 ? 0 : size_t(n) < sizeof message ? size_t(n) : sizeof message - 1;

  std::fputs(prefix.text, stderr);
  if (message_length + prefix.length >= size_t(kLineWidth)) {
    std::fputs(kLineEnd, stderr);
    std::fputs("     ", stderr);
  }
  std::fwrite(message, 1, message_length, stderr);
  std::fputs(kLineEnd, stderr);
  std::fflush(stderr);

  // 'E' ends the process unless errors_continue; 'F' prints the hint, then shares the 'I' exit;
  // other severities return.
  switch (upper) {
    case 'E':
      if (!errors_continue) terminate(2, true);
      break;
    case 'F':
      if (fatal_hint[0]) {
        std::fprintf(stderr, "%s: %s%s", name_buffer, fatal_hint, kLineEnd);
        std::fflush(stderr);
      }
      [[fallthrough]];
    case 'I':
      terminate(2, false);
    default:
      break;
  }
}

void set_fatal_hint(const char* format, const char* argument) {
  // A null format clears the hint; otherwise argument is substituted into format.
  if (!format) fatal_hint[0] = '\0';
  else std::snprintf(fatal_hint, sizeof fatal_hint, format, argument);
}

void internal_error(unsigned number) {
  report('I', "#%xH (please call Vexmor Automation with this number)", number);
  std::abort();  // report ends the process for 'I'
}

void report_no_handles() {
  report('w', "Out of file handles; use close() to close some files or pipes.");
}

void report_bad_argument(const char* name) { report('w', "invalid argument to %s", name); }

// ---------------------------------------------------------------------------
// Floating-point conditions
// ---------------------------------------------------------------------------

namespace {
struct FpRow {
  const char* format;
  int32_t bit;
};
// Indexed by fp_condition's number; fp_check uses rows 0, 1, 3, 4, 5 and 6. Rows 2 and 3 share bit
// 4, and rows 7 to 9 ignore the prefix argument.
constexpr FpRow fp_rows[10] = {
    {"%soverflow", 8},
    {"%sunderflow", 16},
    {"%smodulus by zero", 4},
    {"%sdivide by zero", 4},
    {"%sdenormalized operand", 2},
    {"%sprecision loss", 32},
    {"%sinvalid operation", 1},
    {"hex number larger than 8 digits", 2048},
    {"%stoo many significant digits", 1024},
    {"Overflow in conversion of floating point number to integer", 8},
};

// The processor status bits the program relates to FLOATMASK.
enum : int32_t {
  STATUS_INEXACT = 0x1, STATUS_UNDERFLOW = 0x2, STATUS_OVERFLOW = 0x4,
  // Mapped from the fenv flags in fp_check, then masked with float_mask.
  STATUS_ZERO_DIVIDE = 0x8, STATUS_INVALID = 0x10, STATUS_DENORMAL = 0x80000,
};

#if defined(__FE_DENORM)
constexpr int kDenormalFlag = __FE_DENORM;
#else
// Without a denormal flag, fp_check never reports a denormalized operand.
constexpr int kDenormalFlag = 0;
#endif
constexpr int kAllFlags = FE_ALL_EXCEPT | kDenormalFlag;
}  // namespace

void fp_condition(int number) {
  // Only 0 to 9 index fp_rows.
  if (number < 0 || number >= 10) internal_error(0x1A01);
  if (!(float_mask & fp_rows[number].bit)) return;
  double nr = special_number(imgfmt::SV_NR);
  if (fp_guard.set && fp_guard.line == engine.line && fp_guard.statements == engine.statements &&
      fp_guard.nr == nr && fp_guard.condition == number)
    return;
  fp_guard = {engine.line, engine.statements, number, nr, true};
  report('a', fp_rows[number].format, "floating point: ");
}

void fp_check() {
  // Flags are cleared before mapping, so the next check sees only conditions raised since this
  // one.
  int raised = std::fetestexcept(kAllFlags);
  if (!raised) return;
  std::feclearexcept(kAllFlags);
  int32_t status = 0;
  if (raised & FE_INEXACT) status |= STATUS_INEXACT;
  if (raised & FE_UNDERFLOW) status |= STATUS_UNDERFLOW;
  if (raised & FE_OVERFLOW) status |= STATUS_OVERFLOW;
  if (raised & FE_DIVBYZERO) status |= STATUS_ZERO_DIVIDE;
  if (raised & FE_INVALID) status |= STATUS_INVALID;
  if (kDenormalFlag && (raised & kDenormalFlag)) status |= STATUS_DENORMAL;
  status &= float_mask;
  if (!status) return;
  // One condition per check, in this order. Example: overflow plus inexact, both allowed by the
  // mask, gives status 0x5 and reports row 0, overflow.
  if (status & STATUS_ZERO_DIVIDE) fp_condition(3);
  else if (status & STATUS_OVERFLOW) fp_condition(0);
  else if (status & STATUS_UNDERFLOW) fp_condition(1);
  else if (status & STATUS_INVALID) fp_condition(6);
  else if (status & STATUS_DENORMAL) fp_condition(4);
  else fp_condition(5);
}

void fp_clear() { std::feclearexcept(kAllFlags); }

// ---------------------------------------------------------------------------
// Math-library conditions
// ---------------------------------------------------------------------------

void math_error(int kind, const char* function_name) {
  const char* word = "total loss of significance";
  // An unknown kind keeps these defaults and is reported when any of the mask's low 16 bits is
  // set.
  int32_t bit = 0xFFFF;
  switch (kind) {
    case MATH_DOMAIN: word = "invalid argument"; bit = 64; break;
    case MATH_SING: word = "argument singularity"; bit = 128; break;
    case MATH_OVERFLOW: word = "overflow"; bit = 8; break;
    case MATH_UNDERFLOW: word = "underflow"; bit = 16; break;
    case MATH_TLOSS: word = "total loss of significance"; bit = 512; break;
    case MATH_PLOSS: word = "loss of significance"; bit = 256; break;
    default: break;
  }
  // Example: MATH_DOMAIN for "log" with bit 64 set prints "log function invalid argument" with
  // location and input position.
  if (float_mask & bit) report('a', "%s function %s", function_name, word);
}
