// The execution engine: evaluation stack, registers and the dispatch loop.
//
// Owns: the evaluation stack, the engine registers, the return addresses of
// compiled calls and the hooks of the signal and foreign-call modules.
//
// One activation of execute runs a function entered from native code and
// every function it calls through CALL_FUNCTION: a compiled call pushes its
// frame and continues in the callee; RETURN pops it and continues after the
// call.  Only native entries (phases, the rule entry, call by name, the line
// hook, callbacks, signal handlers) nest activations.
//
// The stack pointer, frame pointer and instruction pointer live in locals of
// execute; engine.sp is brought up to date before anything that can read it
// (built-ins, diagnostics, nested calls).
#include <bit>
#include <cerrno>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include "core/array.h"
#include "core/code.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "core/report.h"
#include "core/alloc.h"
#include "input/fields.h"
#include "regex/regex.h"

using namespace imgfmt;

EngineRegisters engine;
namespace {
Cell classic_stack[kStackCells];
const Instr* classic_returns[kStackCells];
Cell* posix_stack = nullptr;  // allocated once, at the first POSIX program
const Instr** posix_returns = nullptr;
}  // namespace
Cell* evaluation_stack = classic_stack;
int32_t stack_cells = kStackCells;
const Instr** return_addresses = classic_returns;
volatile int32_t signals_pending;
void (*signal_poll_hook)();
void (*foreign_call_hook)(int, int);

void call_line_hook(int line);  // calls.cpp

void engine_init() {
  engine_reset_program();
  engine = EngineRegisters{};
  evaluation_stack = classic_stack;
  return_addresses = classic_returns;
  stack_cells = kStackCells;
  if (posix_semantics) {
    // Zeroed allocations of this size are mapped lazily by the C library:
    // memory is used only as deep as the program recurses.
    if (!posix_stack) {
      posix_stack = static_cast<Cell*>(std::calloc(size_t(kPosixStackCells), sizeof(Cell)));
      posix_returns = static_cast<const Instr**>(std::calloc(size_t(kPosixStackCells), sizeof(Instr*)));
    }
    if (posix_stack && posix_returns) {
      evaluation_stack = posix_stack;
      return_addresses = posix_returns;
      stack_cells = kPosixStackCells;
    }
  }
  engine.sp = evaluation_stack + stack_cells;
}

void stack_overflow() {
  report('f', "awk stack overflow");
  std::abort();  // report does not return from a fatal error
}

// ---------------------------------------------------------------------------
// Cell stores
// ---------------------------------------------------------------------------
//
// Cells on the hot paths are written and copied as two 8-byte words (the
// tag, places and aux word, then the payload), never in smaller pieces or as
// one 16-byte block: a cell written by one instruction is read by the next,
// and a load that spans several smaller stores cannot be forwarded from them
// and stalls.

namespace {

inline uint64_t header_word(int tag, int places) { return uint64_t(uint16_t(tag)) | uint64_t(uint16_t(places)) << 16; }

inline void put(Cell* c, uint64_t header, uint64_t payload) {
  std::memcpy(static_cast<void*>(c), &header, 8);
  std::memcpy(static_cast<void*>(&c->v), &payload, 8);
}
inline void put_int(Cell* c, int32_t i) { put(c, TAG_INT, uint32_t(i)); }
inline void put_uninit(Cell* c) { put(c, 0, 0); }
inline void put_float(Cell* c, double d, int places) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put(c, header_word(TAG_FLOAT, places), bits);
}
inline void put_string(Cell* c, String* s) { put(c, TAG_STRING, reinterpret_cast<uintptr_t>(s)); }

// *d = *s as two words (no reference taken).
inline void transfer(Cell* d, const Cell* s) {
  uint64_t header, payload;
  std::memcpy(&header, static_cast<const void*>(s), 8);
  std::memcpy(&payload, static_cast<const void*>(&s->v), 8);
  asm("" : "+r"(header), "+r"(payload));  // keep the two words apart
  put(d, header, payload);
}
// A copy that will live on: takes a reference.
inline void copy_cell(Cell* d, const Cell* s) {
  transfer(d, s);
  if (d->tag >= TAG_STRING) cell_retain_slow(d);
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

Cell* push_frame(int marker, int argument_count, int cells, DecodedFunction* f) {
  if (!frame_fits(engine.sp, f->max_depth)) stack_overflow();
  Cell* frame = engine.sp - 1;
  frame->tag = int16_t(marker);
  frame->places = int16_t(cells);
  frame->aux = uint32_t(argument_count & 0xFF) | uint32_t(uint16_t(engine.function)) << 16;
  uint32_t saved_fp = engine.fp ? uint32_t(engine.fp - evaluation_stack) + 1 : 0;
  frame->v.bits = uint64_t(saved_fp) | uint64_t(uint32_t(engine.line)) << 32;
  return_addresses[frame - evaluation_stack] = nullptr;
  engine.sp = frame;
  engine.fp = frame;
  engine.function = f->id;
  engine.line = 0;
  return frame;
}

static inline void restore_from(const Cell* frame) {
  engine.function = int32_t(frame->aux >> 16);
  engine.line = int32_t(frame->v.bits >> 32);
  uint32_t saved_fp = uint32_t(frame->v.bits);
  engine.fp = saved_fp ? evaluation_stack + (saved_fp - 1) : nullptr;
}

void restore_registers() { restore_from(engine.sp); }

bool frame_info(const Cell* frame, FrameInfo* out) {
  if (!frame || frame < evaluation_stack || frame >= evaluation_stack + stack_cells) return false;
  if (frame->tag < TAG_FRAME_RULE || frame->tag > TAG_FRAME_NATIVE) return false;
  out->marker = frame->tag;
  out->argument_count = int(frame->aux & 0xFF);
  out->cell_count = frame->places;
  if (frame->tag == TAG_FRAME_RULE) {
    out->saved_function = 0;
    out->saved_line = 0;
    out->saved_frame = nullptr;
    return true;
  }
  out->saved_function = int(frame->aux >> 16);
  out->saved_line = int32_t(frame->v.bits >> 32);
  uint32_t saved_fp = uint32_t(frame->v.bits);
  out->saved_frame = saved_fp ? evaluation_stack + (saved_fp - 1) : nullptr;
  return true;
}

// ---------------------------------------------------------------------------
// Arithmetic slow paths
// ---------------------------------------------------------------------------

namespace {

enum Arith { ARITH_ADD, ARITH_SUBTRACT, ARITH_MULTIPLY, ARITH_DIVIDE, ARITH_MODULO, ARITH_POWER };

constexpr int kExactPlaces = 400;

// Integer value of a cell with tag 0 or 1 (an uninitialised cell is 0).
inline int32_t int_of(const Cell* c) { return c->tag == TAG_INT ? c->v.i : 0; }
inline bool is_integer(const Cell* c) { return uint16_t(c->tag) <= TAG_INT; }

// Makes the cell an int or a float; the compiler converts operands before
// arithmetic, so this only guards against other kinds.
void make_numeric(Cell* c) {
  if (uint16_t(c->tag) <= TAG_FLOAT) return;
  Cell n;
  to_number(c, &n);
  cell_release(c);
  *c = n;
}

inline double double_of(const Cell* c, int* places) {
  if (c->tag == TAG_FLOAT) {
    *places = c->places;
    return c->v.d;
  }
  *places = 0;
  return double(int_of(c));
}

// Places of a quotient: exact (400) unless the divisor is an integer whose
// odd part is a power of five up to 5^6, which bounds the decimals.
int divide_places(int dividend_places, const Cell* divisor) {
  if (!is_integer(divisor) || dividend_places >= kExactPlaces) return kExactPlaces;
  int32_t d = int_of(divisor);
  uint32_t m = d < 0 ? 0u - uint32_t(d) : uint32_t(d);
  if (m == 0 || m > 15625) return kExactPlaces;
  int k = std::countr_zero(m);
  m >>= k;
  int j = 0;
  while (m % 5 == 0) {
    m /= 5;
    ++j;
  }
  if (m != 1) return kExactPlaces;
  int places = dividend_places + j + (k >= j ? (k - j + 3) >> 2 : 0);
  return places < kExactPlaces ? places : kExactPlaces;
}

// The floating-point status after an operation.  A finite normal result
// can carry only the precision-loss and denormal-operand conditions; while
// FLOATMASK keeps both quiet, reading the status is skipped for it.  (The
// status flags are sticky, so a condition of such a result stays visible to
// the next check, which reports the first in its fixed order.)
constexpr int32_t kQuietRows = 32 | 2;

inline void check_result(double r) {
  if (!(float_mask & kQuietRows) && std::isfinite(r) && std::fabs(r) >= DBL_MIN) return;
  fp_check();
}

inline bool is_number(const Cell* c) { return uint16_t(c->tag) <= TAG_FLOAT; }

// a op b for two numbers of which at least one is a float: the sign of the
// difference under the zero test with the larger places.
inline int numeric_compare(const Cell* a, const Cell* b) {
  int pa, pb;
  double x = double_of(a, &pa), y = double_of(b, &pb);
  return float_sign(x - y, pa > pb ? pa : pb);
}

// Add, subtract or multiply of two numbers, at least one a float.
inline void float_arithmetic(Cell* a, const Cell* b, Arith op) {
  int pa, pb;
  double x = double_of(a, &pa), y = double_of(b, &pb), r;
  int places;
  if (op == ARITH_MULTIPLY) {
    r = x * y;
    places = pa + pb < kExactPlaces ? pa + pb : kExactPlaces;
  } else {
    r = op == ARITH_ADD ? x + y : x - y;
    places = pa > pb ? pa : pb;
  }
  put_float(a, r, places);
  check_result(r);
}

// Floored remainder of two integers: exact, so no floating-point status.
// The classic remainder is floored (it takes the sign of the divisor); POSIX
// AWK's truncates (fmod: the sign of the dividend).
inline void integer_modulo(Cell* a, int32_t x, int32_t y) {
  int32_t r = y == -1 ? 0 : x % y;
  if (r != 0 && (r < 0) != (y < 0) && !posix_semantics) r += y;
  put_float(a, double(r), 0);
}

// a = a op b for every case the integer fast path did not take; b is
// released by the caller.
[[gnu::noinline]] void arithmetic(Cell* a, Cell* b, Arith op) {
  make_numeric(a);
  make_numeric(b);
  if (is_integer(a) && is_integer(b)) {
    int32_t x = int_of(a), y = int_of(b), r;
    bool exact = false;
    switch (op) {
      case ARITH_ADD: exact = !__builtin_add_overflow(x, y, &r); break;
      case ARITH_SUBTRACT: exact = !__builtin_sub_overflow(x, y, &r); break;
      case ARITH_MULTIPLY:
        exact = x > -46340 && x < 46340 && y > -46340 && y < 46340;
        r = x * y;
        break;
      case ARITH_DIVIDE:
        exact = y != 0 && !(x == INT32_MIN && y == -1) && x % y == 0;
        if (exact) r = x / y;
        break;
      case ARITH_MODULO:
        if (y != 0) {
          integer_modulo(a, x, y);
          return;
        }
        break;
      default: break;
    }
    if (exact) {
      put_int(a, r);
      return;
    }
  }
  int pa, pb;
  double x = double_of(a, &pa), y = double_of(b, &pb);
  int places = pa > pb ? pa : pb;
  double r;
  switch (op) {
    case ARITH_ADD: r = x + y; break;
    case ARITH_SUBTRACT: r = x - y; break;
    case ARITH_MULTIPLY:
      r = x * y;
      places = pa + pb < kExactPlaces ? pa + pb : kExactPlaces;
      break;
    case ARITH_DIVIDE:
      r = x / y;
      places = divide_places(pa, b);
      break;
    case ARITH_MODULO:
      if (y == 0) {
        fp_condition(2);
        put_float(a, 0.0, places);
        return;
      }
      // Floored (classic) or truncated (POSIX), as in integer_modulo.
      r = std::fmod(x, y);
      if (r != 0 && (r < 0) != (y < 0) && !posix_semantics) r += y;
      break;
    case ARITH_POWER: {
      errno = 0;
      r = std::pow(x, y);
      if (errno == EDOM) math_error(MATH_DOMAIN, "pow");
      else if (errno == ERANGE) math_error(std::fabs(r) > 1 ? MATH_OVERFLOW : MATH_UNDERFLOW, "pow");
      fp_clear();
      put_float(a, r, kExactPlaces);
      return;
    }
  }
  put_float(a, r, places);
  check_result(r);
}

[[gnu::noinline]] void negate(Cell* a) {
  make_numeric(a);
  if (is_integer(a)) {
    int32_t x = int_of(a);
    if (x != INT32_MIN) put_int(a, -x);
    else put_float(a, 2147483648.0, 0);
    return;
  }
  a->v.d = -a->v.d;
  check_result(a->v.d);
}

// Truth of a cell, which is released.
inline bool test_and_release(Cell* c) {
  if (is_integer(c)) return int_of(c) != 0;
  bool t = truth(c) != 0;
  cell_release(c);
  return t;
}

inline bool compare_result(int op, int r) {
  switch (op) {
    case kLess: return r < 0;
    case kLessEqual: return r <= 0;
    case kGreater: return r > 0;
    case kGreaterEqual: return r >= 0;
    case kEqual: return r == 0;
    default: return r != 0;
  }
}

[[gnu::noinline]] void compare_cells(Cell* a, Cell* b, int op) {
  bool r;
  if (is_integer(a) && is_integer(b)) {
    int32_t x = int_of(a), y = int_of(b);
    r = compare_result(op, (x > y) - (x < y));
  } else if (is_number(a) && is_number(b)) {
    r = compare_result(op, numeric_compare(a, b));
  } else {
    r = compare_result(op, compare(op, a, b));
    cell_release(a);
    cell_release(b);
  }
  put_int(a, r);
}

[[gnu::noinline]] void convert_to_string(Cell* c) {
  if (c->tag == TAG_STRING) return;
  if (c->tag == TAG_FIELD) {
    c->tag = TAG_STRING;
    return;
  }
  String* s = to_string_consuming(c);
  put_string(c, s);
}

[[gnu::noinline]] void convert_to_int(Cell* c) {
  int32_t i = to_int(c);
  cell_release(c);
  put_int(c, i);
}

[[gnu::noinline]] void convert_to_number(Cell* c, bool as_float) {
  Cell n;
  if (is_integer(c)) put_int(&n, int_of(c));
  else to_number(c, &n);
  cell_release(c);
  if (as_float && n.tag == TAG_INT) put_float(&n, double(n.v.i), 0);
  *c = n;
}

// ---------------------------------------------------------------------------
// Fused operations' helpers (see code.h)
// ---------------------------------------------------------------------------

// The sign of a - b for two numbers, as COMPARE finds it.
inline int number_sign(const Cell* a, const Cell* b) {
  if (is_integer(a) && is_integer(b)) {
    int32_t x = int_of(a), y = int_of(b);
    return (x > y) - (x < y);
  }
  int r = numeric_compare(a, b);
  return (r > 0) - (r < 0);
}

inline bool jump_taken(uint8_t mask, int sign) { return (mask >> (sign + 1)) & 1; }

// The cell a fused instruction's second push (in[1]) reads; a constant is
// put in *constant.
inline const Cell* second_operand(const Instr* in, const Cell* fp, Cell* constant) {
  switch (in->b) {
    case kOperandConstant: put_int(constant, in[1].i); return constant;
    case kOperandGlobal: return in[1].x.global;
    default: return fp + in[1].i;
  }
}

// The operand w of a fused v += w or v -= w.
inline const Cell* updating_operand(const Instr* in, const Cell* fp) {
  return in->b == kOperandGlobal ? in[2].x.global : fp + in[2].i;
}

// v = v + w or v - w when both are numbers (false, nothing done, when
// either is not).
inline bool update_number(Cell* v, const Cell* w, bool add) {
  if (!is_number(v) || !is_number(w)) return false;
  int32_t r;
  if (is_integer(v) && is_integer(w) &&
      !(add ? __builtin_add_overflow(int_of(v), int_of(w), &r) : __builtin_sub_overflow(int_of(v), int_of(w), &r))) {
    put_int(v, r);
    return true;
  }
  // As float_arithmetic, but stored after the status check, as ADD then
  // the store would.
  int pv, pw;
  double x = double_of(v, &pv), y = double_of(w, &pw);
  double d = add ? x + y : x - y;
  check_result(d);
  put_float(v, d, pv > pw ? pv : pw);
  return true;
}

// Joins n cells (first part deepest) into one string in *first.
[[gnu::noinline]] void concatenate(Cell* top, int n) {
  if (n == 0) {
    --top;
    put_string(top, empty_string);
    string_retain(empty_string);
    return;
  }
  Cell* first = top + (n - 1);
  for (Cell* c = top; c <= first; ++c)
    if (c->tag != TAG_STRING && c->tag != TAG_FIELD) convert_to_string(c);
  uint64_t total = 0;
  for (Cell* c = top; c <= first; ++c) total += c->v.s->length;
  if (total > uint64_t(INT32_MAX)) {
    report('w', "String too long, is truncated");
    total = INT32_MAX;
  }
  String* s = string_alloc(size_t(total));
  size_t at = 0;
  for (Cell* c = first; c >= top; --c) {
    size_t part = c->v.s->length;
    if (part > total - at) part = total - at;
    std::memcpy(s->bytes + at, c->v.s->bytes, part);
    at += part;
    string_release(c->v.s);
  }
  put_string(first, s);
}

// `v = v x ...`: CONCAT followed by a store into the variable whose string
// is the first part.  When that variable and the first part are the only
// holders, the variable lets go early and the string grows in place
// instead of being copied whole for every append.  Returns false when the
// shape does not apply.
[[gnu::noinline]] bool append_in_place(Cell* top, int n, const Instr* store, Cell* fp) {
  Cell* first = top + (n - 1);
  Cell* target = store->op == OP_STORE_GLOBAL ? store->x.global : fp + store->i;
  if (first->tag != TAG_STRING || (target->tag != TAG_STRING && target->tag != TAG_FIELD) ||
      target->v.s != first->v.s || first->v.s->refs != 2)
    return false;
  for (Cell* c = top; c < first; ++c)
    if (c->tag != TAG_STRING && c->tag != TAG_FIELD) return false;
  String* s = first->v.s;
  uint64_t total = s->length;
  for (Cell* c = top; c < first; ++c) total += c->v.s->length;
  if (total > uint64_t(INT32_MAX)) return false;
  --s->refs;  // the variable's reference: STORE replaces it next
  put_uninit(target);
  size_t at = s->length;
  s = static_cast<String*>(reallocate(s, offsetof(String, bytes) + size_t(total) + 1));
  for (Cell* c = first - 1; c >= top; --c) {
    std::memcpy(s->bytes + at, c->v.s->bytes, c->v.s->length);
    at += c->v.s->length;
    string_release(c->v.s);
  }
  s->length = uint32_t(total);
  s->bytes[total] = 0;
  put_string(first, s);
  return true;
}

[[gnu::noinline]] void make_array(Cell* c) {
  cell_release(c);
  c->tag = TAG_ARRAY;
  c->places = 0;
  c->v.bits = 0;
  c->v.a = array_new(4);
}

[[gnu::noinline]] void match_cell(Cell* s, Cell* re) {
  Pattern* p = pattern_from_cell(re, "~ or !~");
  bool matched = false;
  if (p) {
    if (s->tag != TAG_STRING && s->tag != TAG_FIELD) convert_to_string(s);
    matched = pattern_matches(p, s->v.s->bytes, s->v.s->length);
    pattern_release(p);
  }
  cell_release(re);
  cell_release(s);
  put_int(s, matched);
}

// First execution of a pattern constant: compile it and keep the pattern
// in the decoded instruction, which becomes the compiled form.
[[gnu::noinline]] Pattern* compile_constant(Instr* in) {
  Pattern* p = pattern_compile(in->x.s, in->a, "pattern");
  if (!p) return nullptr;
  in->x.re = p;
  in->op = in->op == OP_PUSH_REGEX_SOURCE ? uint8_t(OP_PUSH_REGEX) : uint8_t(OP_MATCH_RECORD);
  return p;
}

bool match_record(Pattern* p) {
  String* r = record_text();
  return pattern_matches(p, r->bytes, r->length);
}

[[gnu::noinline]] void delete_elements(Cell* top, int n) {
  if (top->tag == TAG_ARRAY) {
    Array* a = top->v.a;
    if (n == 1) {
      array_clear(a);
    } else {
      Cell* key = top + 1;
      if (key->tag != TAG_STRING && key->tag != TAG_FIELD) internal_error(0x1B05);
      array_delete(a, key->v.s);
    }
  }
  for (int k = 0; k < n; ++k) cell_release(top + k);
}

[[gnu::noinline]] void for_in_start(Cell* local, Cell* array_cell) {
  Cell list;
  const int32_t* sort_type = special_int_storage(SV_SORTTYPE);
  array_keys(array_cell, sort_type ? *sort_type : 1, &list);
  cell_release(array_cell);
  cell_release(local);
  *local = list;
  local->aux = 0;  // position of the next key
  engine.statements = 0;
}

inline int32_t int_operand(Cell* c) {
  if (c->tag == TAG_INT) return c->v.i;
  int32_t i = is_integer(c) ? 0 : to_int(c);
  cell_release(c);
  return i;
}

[[gnu::noinline]] void make_element_reference(Cell* array_cell, Cell* key) {
  if (array_cell->tag != TAG_ARRAY) internal_error(0x2215);
  String* k = to_string(key);
  cell_release(key);
  ElementRef* r = element_ref_new(array_cell->v.a, k);
  string_release(k);
  cell_release(array_cell);
  array_cell->tag = TAG_REF;
  array_cell->places = REF_ELEMENT;
  array_cell->v.bits = 0;
  array_cell->v.elem = r;
}

inline void set_ref(Cell* c, int kind) {
  c->tag = TAG_REF;
  c->places = int16_t(kind);
  c->aux = 0;
  c->v.bits = 0;
}

[[gnu::noinline]] void read_special_into(int id, Cell* out) {
  put_uninit(out);
  read_special(id, out);
}

// Parameter cells the callee addresses but the call did not push: moved up
// so the new uninitialised cells lie deepest, as missing arguments do.
[[gnu::noinline]] Cell* pad_parameters(Cell* sp, int n, int wanted) {
  int extra = wanted - n;
  if (!room_for(sp, extra + 1)) {
    engine.sp = sp;
    stack_overflow();
  }
  std::memmove(static_cast<void*>(sp - extra), static_cast<void*>(sp), size_t(n) * sizeof(Cell));
  for (Cell* c = sp - extra + n; c < sp + n; ++c) put_uninit(c);
  return sp - extra;
}

}  // namespace

// ---------------------------------------------------------------------------
// The dispatch loop
// ---------------------------------------------------------------------------

void execute(DecodedFunction* f) {
  static void* const labels[IOP_COUNT] = {
#define VEX_X(name, byte, operands, effect) &&L_##name,
      VEX_OPERATIONS(VEX_X)
#undef VEX_X
      &&L_BAD,
      &&L_GLOBAL_COMPARE_JUMP,
      &&L_LOCAL_COMPARE_JUMP,
      &&L_CONSTANT_COMPARE_JUMP,
      &&L_GLOBAL_INCREMENT,
      &&L_LOCAL_INCREMENT,
      &&L_GLOBAL_UPDATE,
      &&L_LOCAL_UPDATE,
      &&L_PUSH_GLOBAL_NUMBER,
      &&L_PUSH_LOCAL_NUMBER,
      &&L_PUSH_GLOBAL_INT,
      &&L_PUSH_LOCAL_INT,
  };
  static_assert(IOP_COUNT - IOP_BAD == 12, "a label for every internal operation");
  Cell* const entry_fp = engine.fp;
  Cell* fp = entry_fp;
  Cell* sp = engine.sp;
  Instr* pc = f->code;

#define DISPATCH() goto* labels[pc->op]
#define STEP() \
  do {         \
    ++pc;      \
    DISPATCH(); \
  } while (0)
#define SYNC() (engine.sp = sp)
// A taken jump also serves pending signals: a loop without a line
// instruction in its body (while (1);) must still be reachable by SIGTERM,
// SIGHUP and SIGINT.  One load and test when nothing is pending.
#define TAKE_JUMP()                                                 \
  do {                                                              \
    pc = const_cast<Instr*>(pc->x.target);                          \
    if (__builtin_expect(signals_pending != 0, 0) && signal_poll_hook) { \
      SYNC();                                                       \
      signal_poll_hook();                                           \
      if (engine.control) goto do_return;                           \
    }                                                               \
    DISPATCH();                                                     \
  } while (0)
#define LOCAL(in) (fp + (in)->i)

  DISPATCH();

L_COMPARE:
L_COMPARE_INT:
  if (is_integer(sp) && is_integer(sp + 1)) {
    int32_t x = int_of(sp + 1), y = int_of(sp);
    put_int(sp + 1, compare_result(pc->a, (x > y) - (x < y)));
  } else if (is_number(sp) && is_number(sp + 1)) {
    put_int(sp + 1, compare_result(pc->a, numeric_compare(sp + 1, sp)));
  } else {
    SYNC();
    compare_cells(sp + 1, sp, pc->a);
  }
  ++sp;
  STEP();

L_TO_STRING:
  if (sp->tag != TAG_STRING) {
    SYNC();
    convert_to_string(sp);
  }
  STEP();

L_TO_INT:
  if (is_integer(sp)) put_int(sp, int_of(sp));
  else {
    SYNC();
    convert_to_int(sp);
  }
  STEP();

L_TO_FLOAT:
  SYNC();
  convert_to_number(sp, true);
  STEP();

L_TO_NUMBER:
  if (is_integer(sp)) put_int(sp, int_of(sp));
  else if (sp->tag != TAG_FLOAT) {
    SYNC();
    convert_to_number(sp, false);
  }
  STEP();

L_AND_JUMP:
  SYNC();
  if (!test_and_release(sp)) {
    put_int(sp, 0);
    pc = const_cast<Instr*>(pc->x.target);
    DISPATCH();
  }
  ++sp;
  STEP();

L_OR_JUMP:
  SYNC();
  if (test_and_release(sp)) {
    put_int(sp, 1);
    pc = const_cast<Instr*>(pc->x.target);
    DISPATCH();
  }
  ++sp;
  STEP();

L_NOT:
L_NOT_INT:
  if (is_integer(sp)) put_int(sp, int_of(sp) == 0);
  else {
    SYNC();
    put_int(sp, !test_and_release(sp));
  }
  STEP();

L_TO_BOOL:
L_TO_BOOL_INT:
  if (is_integer(sp)) put_int(sp, int_of(sp) != 0);
  else {
    SYNC();
    put_int(sp, test_and_release(sp));
  }
  STEP();

L_STORE_ELEMENT:  // v arr key
  SYNC();
  array_assign(sp + 1, sp, sp + 2);
  cell_release(sp);
  cell_release(sp + 1);
  sp += 3;
  STEP();

L_LOAD_ELEMENT: {  // arr key -> v
  SYNC();
  Cell v;
  if (!array_subscript(sp + 1, sp, &v, SUB_CREATE | SUB_FETCH)) put_uninit(&v);
  cell_release(sp);
  cell_release(sp + 1);
  *++sp = v;
  STEP();
}

L_TEST_ELEMENT: {
  SYNC();
  Cell unused;
  bool found = array_subscript(sp + 1, sp, &unused, 0);
  cell_release(sp);
  cell_release(sp + 1);
  put_int(++sp, found);
  STEP();
}

L_PUSH_GLOBAL_ARRAY: {
  Cell* g = pc->x.global;
  if (g->tag != TAG_ARRAY) {
    SYNC();
    make_array(g);
  }
  copy_cell(--sp, g);
  STEP();
}

L_PUSH_LOCAL_ARRAY: {
  Cell* local = LOCAL(pc);
  if (local->tag == TAG_REF) {
    --sp;
    SYNC();
    read_through_reference(local, sp, true);
    STEP();
  }
  if (local->tag != TAG_ARRAY) {
    SYNC();
    make_array(local);
  }
  copy_cell(--sp, local);
  STEP();
}

L_LOAD_ELEMENT_ARRAY: {
  SYNC();
  Cell v;
  if (!array_subscript(sp + 1, sp, &v, SUB_CREATE | SUB_FETCH | SUB_ARRAY)) {
    v.tag = TAG_ARRAY;
    v.places = 0;
    v.v.bits = 0;
    v.v.a = array_new(8);
  }
  cell_release(sp);
  cell_release(sp + 1);
  *++sp = v;
  STEP();
}

L_STORE_GLOBAL: {
  Cell* g = pc->x.global;
  if (g->tag >= TAG_STRING) {
    SYNC();
    cell_release_slow(g);
  }
  transfer(g, sp++);
  STEP();
}

L_PUSH_GLOBAL:
  copy_cell(--sp, pc->x.global);
  STEP();

L_STORE_LOCAL: {
  Cell* local = LOCAL(pc);
  if (local->tag == TAG_REF) {
    SYNC();
    write_through_reference(local, sp);
  } else {
    cell_release(local);
    transfer(local, sp);
  }
  ++sp;
  STEP();
}

L_PUSH_LOCAL: {
  Cell* local = LOCAL(pc);
  --sp;
  if (local->tag == TAG_REF) {
    SYNC();
    read_through_reference(local, sp, false);
  } else {
    copy_cell(sp, local);
  }
  STEP();
}

L_PUSH_INT:
L_PUSH_SMALL_INT:
  put_int(--sp, pc->i);
  STEP();

L_PUSH_FLOAT:
  put(--sp, header_word(TAG_FLOAT, pc->b), pc->x.bits);
  STEP();

L_PUSH_UNINIT:
L_PUSH_UNINIT_ALT:
  put_uninit(--sp);
  STEP();

L_PUSH_STRING:
  string_retain(pc->x.s);
  put_string(--sp, pc->x.s);
  STEP();

L_PUSH_REGEX_SOURCE: {
  SYNC();
  Pattern* p = compile_constant(pc);
  --sp;
  if (!p) {
    put_uninit(sp);
    STEP();
  }
  pattern_retain(p);
  sp->tag = TAG_REGEX;
  sp->places = 0;
  sp->v.bits = 0;
  sp->v.re = p;
  STEP();
}

L_PUSH_REGEX:
  pattern_retain(pc->x.re);
  --sp;
  sp->tag = TAG_REGEX;
  sp->places = 0;
  sp->v.bits = 0;
  sp->v.re = pc->x.re;
  STEP();

L_CONCAT:
  SYNC();
  if (pc->a >= 2 && (pc[1].op == OP_STORE_GLOBAL || (pc[1].op == OP_STORE_LOCAL && LOCAL(pc + 1)->tag != TAG_REF)) &&
      append_in_place(sp, pc->a, pc + 1, fp)) {
    sp += pc->a - 1;
    STEP();
  }
  concatenate(sp, pc->a);
  sp = pc->a ? sp + (pc->a - 1) : sp - 1;
  STEP();

L_PUSH_SUBSEP: {
  SYNC();
  String* s = special_string(SV_SUBSEP);
  --sp;
  if (s) {
    string_retain(s);
    put_string(sp, s);
  } else {
    read_special_into(SV_SUBSEP, sp);
  }
  STEP();
}

L_DIVIDE:
  SYNC();
  arithmetic(sp + 1, sp, ARITH_DIVIDE);
  cell_release(sp++);
  STEP();

L_EXIT:
  if (sp->tag != TAG_UNINIT) {
    SYNC();
    engine.exit_status = sp->tag == TAG_INT ? sp->v.i : to_int(sp);
  }
  cell_release(sp++);
  engine.control |= CONTROL_EXIT;
  goto do_return;

L_CALL_FOREIGN: {
  Cell* result = sp + pc->a;
  engine.argument_base = result;
  SYNC();
  if (result->tag != TAG_UNINIT) cell_clear(result);
  if (!foreign_call_hook) internal_error(0x5010);
  foreign_call_hook(pc->i, pc->b);
  for (Cell* c = sp; c < result; ++c) cell_release(c);
  sp = result;
  if (engine.control) goto do_return;  // exit or next in a callback
  STEP();
}

L_CALL_BUILTIN: {
  Cell* result = sp + pc->a;
  engine.argument_base = result;
  SYNC();
  if (result->tag != TAG_UNINIT) cell_clear(result);  // compiled code pushes it uninitialised
  pc->x.handler(pc->b);
  for (Cell* c = sp; c < result; ++c) cell_release(c);
  sp = result;
  if (engine.control) goto do_return;  // exit or next in a function called by name
  STEP();
}

L_PUSH_N_UNINIT:
  for (int k = pc->a; k > 0; --k) put_uninit(--sp);
  STEP();

L_CALL_FUNCTION: {
  DecodedFunction* callee = pc->x.callee;
  if (!callee) {  // first call from here: decoded now or earlier, kept in the instruction
    SYNC();
    callee = pc->x.callee = decoded_function(pc->i);
  }
  int n = pc->a;
  if (n < callee->max_param) {
    sp = pad_parameters(sp, n, callee->max_param);
    n = callee->max_param;
  }
  if (!frame_fits(sp, callee->max_depth)) {
    SYNC();
    stack_overflow();
  }
  Cell* frame = sp - 1;
  frame->tag = TAG_FRAME_COMPILED;
  frame->places = int16_t(n);
  frame->aux = uint32_t(pc->b & 0xFF) | uint32_t(uint16_t(engine.function)) << 16;
  frame->v.bits = uint64_t(uint32_t(fp - evaluation_stack) + 1) | uint64_t(uint32_t(engine.line)) << 32;
  return_addresses[frame - evaluation_stack] = pc + 1;
  sp = fp = engine.fp = frame;
  engine.function = pc->i;
  engine.line = 0;
  pc = callee->code;
  DISPATCH();
}

L_JUMP:
  TAKE_JUMP();

L_JUMP_IF_TRUE:
  if (is_integer(sp) ? int_of(sp) != 0 : (SYNC(), test_and_release(sp))) {
    ++sp;
    TAKE_JUMP();
  }
  ++sp;
  STEP();

L_JUMP_IF_FALSE:
  if (!(is_integer(sp) ? int_of(sp) != 0 : (SYNC(), test_and_release(sp)))) {
    ++sp;
    TAKE_JUMP();
  }
  ++sp;
  STEP();

L_POP:
  if (sp->tag >= TAG_STRING) {
    SYNC();
    cell_release_slow(sp);
  }
  ++sp;
  STEP();

L_SUBTRACT: {
  int32_t r;
  if (is_integer(sp) && is_integer(sp + 1) && !__builtin_sub_overflow(int_of(sp + 1), int_of(sp), &r)) {
    put_int(++sp, r);
    STEP();
  }
  if (is_number(sp) && is_number(sp + 1)) {
    float_arithmetic(sp + 1, sp, ARITH_SUBTRACT);
    ++sp;
    STEP();
  }
  SYNC();
  arithmetic(sp + 1, sp, ARITH_SUBTRACT);
  cell_release(sp++);
  STEP();
}

L_MODULO:
  if (is_integer(sp) && is_integer(sp + 1) && int_of(sp) != 0) {
    integer_modulo(sp + 1, int_of(sp + 1), int_of(sp));
    ++sp;
    STEP();
  }
  SYNC();
  arithmetic(sp + 1, sp, ARITH_MODULO);
  cell_release(sp++);
  STEP();

L_NEGATE:
  if (sp->tag == TAG_INT && sp->v.i != INT32_MIN) {
    sp->v.i = -sp->v.i;
    STEP();
  }
  SYNC();
  negate(sp);
  STEP();

L_ADD: {
  int32_t r;
  if (is_integer(sp) && is_integer(sp + 1) && !__builtin_add_overflow(int_of(sp + 1), int_of(sp), &r)) {
    put_int(++sp, r);
    STEP();
  }
  if (is_number(sp) && is_number(sp + 1)) {
    float_arithmetic(sp + 1, sp, ARITH_ADD);
    ++sp;
    STEP();
  }
  SYNC();
  arithmetic(sp + 1, sp, ARITH_ADD);
  cell_release(sp++);
  STEP();
}

L_POWER:
  SYNC();
  arithmetic(sp + 1, sp, ARITH_POWER);
  cell_release(sp++);
  STEP();

L_RETURN_VALUE: {
  if (fp->tag == TAG_FRAME_RULE) {
    SYNC();
    cell_release(sp);  // a rule has no result cell
  } else {
    Cell* result = fp + fp->places + 1;
    cell_release(result);
    transfer(result, sp);
  }
  ++sp;
  goto do_return;
}

L_RETURN:
do_return:
  while (sp < fp) {
    if (sp->tag >= TAG_STRING) {
      if (sp->tag >= TAG_FRAME_RULE && sp->tag <= TAG_FRAME_NATIVE) {
        SYNC();
        internal_error(0x5002);
      }
      engine.sp = sp;
      cell_release_slow(sp);
    }
    ++sp;
  }
  if (fp == entry_fp) {
    engine.sp = sp;
    return;
  }
  {
    // The end of a compiled call: back to the caller.
    Cell* frame = fp;
    pc = const_cast<Instr*>(return_addresses[frame - evaluation_stack]);
    int n = frame->places;
    restore_from(frame);
    fp = engine.fp;
    sp = frame + 1;
    for (Cell* end = sp + n; sp < end; ++sp)
      if (sp->tag >= TAG_STRING) {
        engine.sp = sp;
        cell_release_slow(sp);
      }
    if (engine.control) goto do_return;
    DISPATCH();
  }

L_MATCH:
  SYNC();
  match_cell(sp + 1, sp);
  ++sp;
  STEP();

L_MULTIPLY:
  if (is_integer(sp) && is_integer(sp + 1)) {
    int32_t x = int_of(sp + 1), y = int_of(sp);
    if (x > -46340 && x < 46340 && y > -46340 && y < 46340) {
      put_int(++sp, x * y);
      STEP();
    }
  }
  if (is_number(sp) && is_number(sp + 1)) {
    float_arithmetic(sp + 1, sp, ARITH_MULTIPLY);
    ++sp;
    STEP();
  }
  SYNC();
  arithmetic(sp + 1, sp, ARITH_MULTIPLY);
  cell_release(sp++);
  STEP();

L_LINE:
  engine.line = pc->i;
  --engine.statements;
  if (signals_pending | engine.line_hook) {
    SYNC();
    if (signals_pending && signal_poll_hook) signal_poll_hook();
    if (engine.line_hook && engine.function != engine.hook_owner) call_line_hook(pc->i);
    if (engine.control) goto do_return;
  }
  STEP();

L_DUP:
  copy_cell(sp - 1, sp);
  --sp;
  STEP();

L_ADD_INT: {
  int32_t r;
  if (is_integer(sp) && !__builtin_add_overflow(int_of(sp), pc->i, &r)) {
    put_int(sp, r);
    STEP();
  }
  Cell b;
  put_int(&b, pc->i);
  SYNC();
  arithmetic(sp, &b, ARITH_ADD);
  STEP();
}

L_RESERVE:
  if (pc->b) {
    if (!room_for(sp, pc->b)) {
      SYNC();
      stack_overflow();
    }
    for (int k = pc->b; k > 0; --k) put_uninit(--sp);
  }
  STEP();

L_STORE_SPECIAL:
  SYNC();
  write_special(pc->i, sp);
  cell_release(sp++);
  STEP();

L_PUSH_SPECIAL:
  --sp;
  SYNC();
  read_special_into(pc->i, sp);
  STEP();

L_CHECK_TYPE:
  if (uint16_t(sp->tag) != pc->b) {
    SYNC();
    report('f', "Illegal type for function parameter");
  }
  STEP();

L_FOR_IN_START:
  SYNC();
  for_in_start(LOCAL(pc), sp);
  ++sp;
  STEP();

L_FOR_IN_NEXT: {
  Cell* list = LOCAL(pc);
  if (list->tag == TAG_ARRAY && list->v.a->kind == ARRAY_KEYLIST && list->aux < list->v.a->count) {
    String* key = list->v.a->storage.keys[list->aux++];
    string_retain(key);
    put_string(--sp, key);
    STEP();
  }
  pc = const_cast<Instr*>(pc->x.target);
  DISPATCH();
}

L_DELETE:
  SYNC();
  delete_elements(sp, pc->b);
  sp += pc->b;
  STEP();

L_LOAD_FIELD: {
  SYNC();
  int32_t n = int_operand(sp);
  field_get(n, sp);
  STEP();
}

L_STORE_FIELD: {  // v i
  SYNC();
  int32_t n = int_operand(sp);
  field_set(n, sp + 1);
  sp += 2;
  STEP();
}

L_NEXT:
  engine.control |= CONTROL_NEXT;
  goto do_return;

L_NEXTFILE:
  // The main loop ends the input file once the rule has unwound.
  if (rules_running()) {
    engine.control |= CONTROL_NEXTFILE;
  } else {
    SYNC();
    report('e', "nextfile used outside a rule");
  }
  engine.control |= CONTROL_NEXT;
  goto do_return;

L_PUSH_NEW_ARRAY:
  --sp;
  put_uninit(sp);
  SYNC();
  make_array(sp);
  STEP();

L_REF_STACK_PUSH:
  SYNC();
  ref_stack_push(sp + 1, sp);
  STEP();

L_REF_STACK_POP:
  SYNC();
  ref_stack_pop(sp);
  ++sp;
  STEP();

L_SWAP: {
  Cell t = sp[0];
  sp[0] = sp[1];
  sp[1] = t;
  STEP();
}

L_MATCH_RECORD_SOURCE: {
  SYNC();
  Pattern* p = compile_constant(pc);
  put_int(--sp, p ? match_record(p) : 0);
  STEP();
}

L_MATCH_RECORD:
  SYNC();
  put_int(--sp, match_record(pc->x.re));
  STEP();

L_PUSH_REF_GLOBAL:
  set_ref(--sp, REF_GLOBAL);
  sp->v.i = pc->i;
  STEP();

L_PUSH_REF_LOCAL: {
  Cell* local = LOCAL(pc);
  --sp;
  if (local->tag == TAG_REF) {
    copy_cell(sp, local);
  } else {
    set_ref(sp, REF_LOCAL);
    sp->v.c = local;
  }
  STEP();
}

L_MAKE_REF_ELEMENT:
  SYNC();
  make_element_reference(sp + 1, sp);
  ++sp;
  STEP();

L_MAKE_REF_FIELD: {
  SYNC();
  int32_t n = int_operand(sp);
  set_ref(sp, REF_FIELD);
  sp->v.i = n;
  STEP();
}

L_PUSH_REF_SPECIAL:
  set_ref(--sp, REF_SPECIAL);
  sp->v.i = pc->i;
  STEP();

L_ENSURE_ARRAY:
  if (sp->tag != TAG_ARRAY) {
    SYNC();
    make_array(sp);
  }
  STEP();

// Fused operations: the fast path when every operand is a number (the
// sequence would convert nothing, release nothing and report only what the
// same arithmetic reports), else the first instruction as it stands.

// Each fused operation on a variable exists for a global and for a local:
// the two differ only in where the cell is and which plain instruction
// stands first in the sequence.
#define FUSED_COMPARE_JUMP(CELL, PLAIN)                  \
  {                                                      \
    Cell constant;                                       \
    const Cell* v = (CELL);                              \
    const Cell* w = second_operand(pc, fp, &constant);   \
    if (is_number(v) && is_number(w)) {                  \
      if (jump_taken(pc->a, number_sign(v, w))) {        \
        pc += 3;                                         \
        TAKE_JUMP();                                     \
      }                                                  \
      pc += 4;                                           \
      DISPATCH();                                        \
    }                                                    \
    goto PLAIN;                                          \
  }
#define FUSED_INCREMENT(CELL, PLAIN)                                           \
  {                                                                            \
    Cell* v = (CELL);                                                          \
    int32_t r;                                                                 \
    if (is_integer(v) && !__builtin_add_overflow(int_of(v), pc[2].i, &r)) {    \
      put_int(v, r);                                                           \
      pc += 4;                                                                 \
      DISPATCH();                                                              \
    }                                                                          \
    goto PLAIN;                                                                \
  }
#define FUSED_UPDATE(CELL, PLAIN)                                              \
  SYNC();                                                                      \
  if (update_number((CELL), updating_operand(pc, fp), pc[4].op == OP_ADD)) {   \
    pc += 6;                                                                   \
    DISPATCH();                                                                \
  }                                                                            \
  goto PLAIN;
#define FUSED_PUSH_NUMBER(CELL, PLAIN)                   \
  {                                                      \
    const Cell* v = (CELL);                              \
    if (is_number(v)) {                                  \
      if (is_integer(v)) put_int(--sp, int_of(v));       \
      else transfer(--sp, v);                            \
      pc += 2;                                           \
      DISPATCH();                                        \
    }                                                    \
    goto PLAIN;                                          \
  }
#define FUSED_PUSH_INT(CELL, PLAIN)                      \
  {                                                      \
    const Cell* v = (CELL);                              \
    if (is_integer(v)) {                                 \
      put_int(--sp, int_of(v));                          \
      pc += 2;                                           \
      DISPATCH();                                        \
    }                                                    \
    goto PLAIN;                                          \
  }

L_GLOBAL_COMPARE_JUMP:
  FUSED_COMPARE_JUMP(pc->x.global, L_PUSH_GLOBAL)
L_LOCAL_COMPARE_JUMP:
  FUSED_COMPARE_JUMP(LOCAL(pc), L_PUSH_LOCAL)

L_CONSTANT_COMPARE_JUMP:
  if (is_number(sp)) {
    Cell constant;
    put_int(&constant, pc->i);
    int sign = number_sign(sp, &constant);
    ++sp;
    if (jump_taken(pc->a, sign)) {
      pc += 2;
      TAKE_JUMP();
    }
    pc += 3;
    DISPATCH();
  }
  goto L_PUSH_INT;

L_GLOBAL_INCREMENT:
  FUSED_INCREMENT(pc->x.global, L_PUSH_GLOBAL)
L_LOCAL_INCREMENT:
  FUSED_INCREMENT(LOCAL(pc), L_PUSH_LOCAL)
L_GLOBAL_UPDATE:
  FUSED_UPDATE(pc->x.global, L_PUSH_GLOBAL)
L_LOCAL_UPDATE:
  FUSED_UPDATE(LOCAL(pc), L_PUSH_LOCAL)
L_PUSH_GLOBAL_NUMBER:
  FUSED_PUSH_NUMBER(pc->x.global, L_PUSH_GLOBAL)
L_PUSH_LOCAL_NUMBER:
  FUSED_PUSH_NUMBER(LOCAL(pc), L_PUSH_LOCAL)
L_PUSH_GLOBAL_INT:
  FUSED_PUSH_INT(pc->x.global, L_PUSH_GLOBAL)
L_PUSH_LOCAL_INT:
  FUSED_PUSH_INT(LOCAL(pc), L_PUSH_LOCAL)

#undef FUSED_COMPARE_JUMP
#undef FUSED_INCREMENT
#undef FUSED_UPDATE
#undef FUSED_PUSH_NUMBER
#undef FUSED_PUSH_INT

L_UNASSIGNED_7:
L_UNASSIGNED_9:
L_UNASSIGNED_28:
L_BAD:
  SYNC();
  report('I', "unrecognized opcode");
  std::abort();

#undef DISPATCH
#undef STEP
#undef SYNC
#undef LOCAL
}
