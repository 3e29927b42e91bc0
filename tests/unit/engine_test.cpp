// The execution engine, calls and phases, driven through program images made
// with the image writer.  Function code is assembled here with a small
// assembler; results are read from global variables after a phase has run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/cell.h"
#include "core/code.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/disassemble.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "image_writer.h"
#include "input/fields.h"
#include "loaded_image.h"
#include "startup/startup.h"

using namespace imgfmt;

namespace {

// ---------------------------------------------------------------------------
// A small assembler
// ---------------------------------------------------------------------------

struct Asm {
  // Bytes of the function body as assembled; each operand follows its opcode.
  std::vector<uint8_t> code;

  Asm& op(Op o) {
    // Appends the byte that encodes o; every other instruction helper starts with it.
    code.push_back(opcode_byte(o));
    return *this;
  }
  Asm& u8(int v) {
    code.push_back(uint8_t(v));
    return *this;
  }
  Asm& u16(int v) {
    // Also carries negative offsets, passed through the conversion to uint32_t.
    vexc::put_u16(code, uint32_t(v));
    return *this;
  }
  Asm& u32(uint32_t v) {
    vexc::put_u32(code, v);
    return *this;
  }
  Asm& push_int(int32_t v) { return op(OP_PUSH_INT).u32(uint32_t(v)); }
  Asm& push_string(uint32_t address) { return op(OP_PUSH_STRING).u32(address); }
  // The double's eight bytes go out low byte first, followed by the number of decimal places the
  // value carries; ConversionsAndTruth shows that 0.01 counts as zero with one place and as true
  // with two.
  Asm& push_float(double d, int places) {
    op(OP_PUSH_FLOAT);
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int k = 0; k < 8; ++k) code.push_back(uint8_t(bits >> (8 * k)));
    return u16(places);
  }
  Asm& store_global(int id) { return op(OP_STORE_GLOBAL).u16(id); }
  Asm& push_global(int id) { return op(OP_PUSH_GLOBAL).u16(id); }
  // Operands are byte offsets, so the cell number is scaled by kStoredCellSize; positive cells are
  // the parameters from 1, negative ones the locals made by RESERVE.
  Asm& store_local(int cell) { return op(OP_STORE_LOCAL).u16(cell * kStoredCellSize); }
  Asm& push_local(int cell) { return op(OP_PUSH_LOCAL).u16(cell * kStoredCellSize); }
  // The first count is the cells pushed for the call and the second the arguments argcount
  // reports; here both are n, while ArgcountAndArgval writes 3 and 2.
  Asm& call(int id, int n) { return op(OP_CALL_FUNCTION).u8(n).u8(n).u16(id); }
  Asm& builtin(int number, int n) { return op(OP_CALL_BUILTIN).u8(n).u8(n).u16(number); }
  Asm& ret() { return op(OP_RETURN); }

  // A forward jump: returns the place of its offset for bind().
  size_t jump(Op o) {
    // Writes o with a zero offset and returns where that offset sits, so bind can fill it in once
    // the target is known.
    op(o);
    size_t at = code.size();
    u16(0);
    return at;
  }
  void bind(size_t at) {
    // The offset counts from the offset field to the current end. Example: a jump opcode at byte 5
    // has its offset at 6; with the code then 12 bytes long, bind stores 6.
    int offset = int(code.size()) - int(at);
    code[at] = uint8_t(offset);
    code[at + 1] = uint8_t(offset >> 8);
  }
  size_t here() const { return code.size(); }
  Asm& jump_back(Op o, size_t target) {
    op(o);
    // Measured from the offset field, as in bind, so a jump to an earlier place gets a negative
    // offset.
    int offset = int(target) - int(code.size());
    return u16(offset);
  }
};

// ---------------------------------------------------------------------------
// Fixture: builds, loads and links an image, then runs its phases
// ---------------------------------------------------------------------------

class Engine : public LoadedImageTest {
 protected:
  // Collects globals, strings and functions for one image; tests that build several images replace
  // it with a fresh writer after SetUp.
  vexc::ImageWriter w;
  // The process id in the name keeps separate test processes from sharing the image file.
  std::string path_ = "/tmp/engine_test_" + std::to_string(getpid()) + ".ae";

  // Returns the id the writer assigns, which is what store_global and push_global take.
  int global(const char* name) { return w.add_global(name); }

  void load() {
    // A fatal failure while loading returns from load before the engine is initialised; the image
    // file is deleted once it has been loaded.
    ASSERT_NO_FATAL_FAILURE(load_image_bytes(path_, w.finish()));
    engine_init();
    std::remove(path_.c_str());
  }
  // BEGIN = code; load and run it.
  void run_begin(Asm& a) {
    // BEGIN takes no parameters and has no name.
    int f = w.add_function(a.code, 0, ";", vexc::kNoSource, "");
    w.set_phase(kOffBeginFunction, f);
    load();
    awk_begin_exec();
  }

  static const Cell* value(int id) { return global_cell(id); }
  static std::string text(int id) {
    // Converts the global to a string, copies its bytes out and releases the converted string, so
    // no reference is kept.
    String* s = to_string(global_cell(id));
    std::string r(s->bytes, s->length);
    string_release(s);
    return r;
  }
  static int32_t integer(int id) {
    // Records a failure when the global is not an integer, but still reads v.i.
    EXPECT_EQ(global_cell(id)->tag, TAG_INT);
    return global_cell(id)->v.i;
  }
};

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

struct ArithmeticCase {
  const char* what;
  double a, b;  // integers unless a_places/b_places >= 0
  // -1 pushes the operand as an integer; 0 or more pushes a float with that many places.
  int a_places, b_places;
  Op op;
  int tag;      // expected
  double value;
  // Checked only when the expected result is a float.
  int places;
};

TEST_F(Engine, ArithmeticFastPathsFallBackToFloatsWithTheirPlaces) {
  // The cases mark where integer fast paths stop: 2147483647+1 and -2147483648/-1 leave 32 bits
  // and become floats, 6/2 stays the integer 3, 7/2 becomes 3.5 with one place.
  const ArithmeticCase cases[] = {
      {"2147483647+1", 2147483647, 1, -1, -1, OP_ADD, TAG_FLOAT, 2147483648.0, 0},
      {"-2147483648-1", -2147483648.0, 1, -1, -1, OP_SUBTRACT, TAG_FLOAT, -2147483649.0, 0},
      {"46339*46339", 46339, 46339, -1, -1, OP_MULTIPLY, TAG_INT, 2147302921.0, 0},
      {"46340*2", 46340, 2, -1, -1, OP_MULTIPLY, TAG_FLOAT, 92680, 0},
      {"7/2", 7, 2, -1, -1, OP_DIVIDE, TAG_FLOAT, 3.5, 1},
      {"6/2", 6, 2, -1, -1, OP_DIVIDE, TAG_INT, 3, 0},
      {"1/8", 1, 8, -1, -1, OP_DIVIDE, TAG_FLOAT, 0.125, 1},
      {"1/3", 1, 3, -1, -1, OP_DIVIDE, TAG_FLOAT, 1.0 / 3, 400},
      {"1/625", 1, 625, -1, -1, OP_DIVIDE, TAG_FLOAT, 0.0016, 4},
      {"-2147483648/-1", -2147483648.0, -1, -1, -1, OP_DIVIDE, TAG_FLOAT, 2147483648.0, 0},
      {"1.5/2", 1.5, 2, 1, -1, OP_DIVIDE, TAG_FLOAT, 0.75, 2},
      {"1.5/2.0", 1.5, 2, 1, 0, OP_DIVIDE, TAG_FLOAT, 0.75, 400},
      {"-7%3", -7, 3, -1, -1, OP_MODULO, TAG_FLOAT, 2, 0},
      {"7%-3", 7, -3, -1, -1, OP_MODULO, TAG_FLOAT, -2, 0},
      {"7.5%2", 7.5, 2, 1, -1, OP_MODULO, TAG_FLOAT, 1.5, 1},
      {"2^10", 2, 10, -1, -1, OP_POWER, TAG_FLOAT, 1024, 400},
      {"1.5*2.25", 1.5, 2.25, 1, 2, OP_MULTIPLY, TAG_FLOAT, 3.375, 3},
      {"0.1+0.25", 0.1, 0.25, 1, 2, OP_ADD, TAG_FLOAT, 0.35, 2},
      {"5-8", 5, 8, -1, -1, OP_SUBTRACT, TAG_INT, -3, 0},
  };
  for (const ArithmeticCase& c : cases) {
    // SetUp runs again so each case starts on a fresh engine; the writer is replaced so no earlier
    // global or function carries over.
    SetUp();
    w = vexc::ImageWriter();
    int r = global("r");
    Asm a;
    if (c.a_places < 0) a.push_int(int32_t(c.a)); else a.push_float(c.a, c.a_places);
    if (c.b_places < 0) a.push_int(int32_t(c.b)); else a.push_float(c.b, c.b_places);
    // a is pushed first, so b is the right operand: 5-8 gives -3, and 7%-3 gives -2.
    a.op(c.op).store_global(r).ret();
    run_begin(a);
    const Cell* v = value(r);
    EXPECT_EQ(v->tag, c.tag) << c.what;
    if (c.tag == TAG_INT) {
      EXPECT_EQ(v->v.i, int32_t(c.value)) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(v->v.d, c.value) << c.what;
      EXPECT_EQ(v->places, c.places) << c.what;
    }
  }
}

TEST_F(Engine, NegateAndAddImmediate) {
  int r1 = global("r1"), r2 = global("r2"), r3 = global("r3"), r4 = global("r4");
  Asm a;
  // INT32_MIN has no positive 32-bit counterpart, so its negation comes back as the float
  // 2147483648 with no places.
  a.push_int(INT32_MIN).op(OP_NEGATE).store_global(r1);
  a.push_int(5).op(OP_NEGATE).store_global(r2);
  // ADD_INT carries its addend inline; adding 1 to INT32_MAX also leaves 32 bits and gives a
  // float.
  a.push_int(2147483647).op(OP_ADD_INT).u32(1).store_global(r3);
  // A float keeps its one place when negated.
  a.push_float(-2.5, 1).op(OP_NEGATE).store_global(r4).ret();
  run_begin(a);
  EXPECT_EQ(value(r1)->tag, TAG_FLOAT);
  EXPECT_DOUBLE_EQ(value(r1)->v.d, 2147483648.0);
  EXPECT_EQ(value(r1)->places, 0);
  EXPECT_EQ(integer(r2), -5);
  EXPECT_EQ(value(r3)->tag, TAG_FLOAT);
  EXPECT_DOUBLE_EQ(value(r3)->v.d, 2147483648.0);
  EXPECT_DOUBLE_EQ(value(r4)->v.d, 2.5);
  EXPECT_EQ(value(r4)->places, 1);
}

TEST_F(Engine, ModulusByZeroWarnsAndGivesZero) {
  int r = global("r");
  Asm a;
  // OP_LINE gives the statement a line for the warning; the run goes on and the result is a float
  // zero.
  a.op(OP_LINE).u16(4).push_int(5).push_int(0).op(OP_MODULO).store_global(r).ret();
  testing::internal::CaptureStderr();
  run_begin(a);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("floating point: modulus by zero"), std::string::npos) << err;
  EXPECT_EQ(value(r)->tag, TAG_FLOAT);
  EXPECT_EQ(value(r)->v.d, 0.0);
}

// ---------------------------------------------------------------------------
// Comparisons, conversions and truth
// ---------------------------------------------------------------------------

TEST_F(Engine, ComparisonsOfIntegersFloatsAndStrings) {
  // Addresses of the two strings in the image's string data, pushed by PUSH_STRING.
  uint32_t ten = w.add_string("10"), nine = w.add_string("9");
  struct Case {
    int op;
    int kind;  // 0 ints 3 < 5, 1 strings "10" vs "9", 2 float 2.5 vs int 2, 3 int INT_MIN vs 1 (COMPARE_INT)
    int expected;
  } cases[] = {
      {kLess, 0, 1}, {kLessEqual, 0, 1}, {kGreater, 0, 0}, {kGreaterEqual, 0, 0}, {kEqual, 0, 0}, {kNotEqual, 0, 1},
      {kLess, 1, 1}, {kGreater, 1, 0}, {kEqual, 1, 0},
      {kGreater, 2, 1}, {kLessEqual, 2, 0},
      {kLess, 3, 1}, {kGreater, 3, 0},
  };
  std::vector<int> results;
  Asm a;
  // All cases share one BEGIN function, each storing into its own global r0, r1 and so on, so
  // results[k] lines up with cases[k].
  for (const Case& c : cases) {
    int r = global(("r" + std::to_string(results.size())).c_str());
    results.push_back(r);
    Op o = OP_COMPARE;
    switch (c.kind) {
      case 0: a.push_int(3).push_int(5); break;
      // Two strings compare by their text, so "10" < "9" holds.
      case 1: a.push_string(ten).push_string(nine); break;
      case 2: a.push_float(2.5, 1).push_int(2); break;
      // Only this kind uses COMPARE_INT, with two integers at opposite ends of the range.
      case 3: a.push_int(INT32_MIN).push_int(1); o = OP_COMPARE_INT; break;
    }
    // The comparison kind is the byte that follows the opcode.
    a.op(o).u8(c.op).store_global(r);
  }
  a.ret();
  run_begin(a);
  for (size_t k = 0; k < results.size(); ++k) EXPECT_EQ(integer(results[k]), cases[k].expected) << "case " << k;
}

TEST_F(Engine, ConversionsAndTruth) {
  uint32_t s12 = w.add_string("12"), abc = w.add_string("abc"), empty = w.add_string("");
  int r[10];
  for (int k = 0; k < 10; ++k) r[k] = global(("r" + std::to_string(k)).c_str());
  Asm a;
  a.push_int(42).op(OP_TO_STRING).store_global(r[0]);
  a.push_string(s12).op(OP_TO_NUMBER).store_global(r[1]);
  a.push_float(3.9, 1).op(OP_TO_INT).store_global(r[2]);
  a.push_int(7).op(OP_TO_FLOAT).store_global(r[3]);
  // A non-empty string is true, so NOT gives 0.
  a.push_string(abc).op(OP_NOT).store_global(r[4]);
  // The empty string is false.
  a.push_string(empty).op(OP_TO_BOOL).store_global(r[5]);
  a.push_int(9).op(OP_TO_BOOL_INT).store_global(r[6]);
  a.push_int(0).op(OP_NOT_INT).store_global(r[7]);
  a.push_float(0.01, 1).op(OP_TO_BOOL).store_global(r[8]);  // counts as zero with one place
  // With two places 0.01 is not zero, so it is true.
  a.push_float(0.01, 2).op(OP_TO_BOOL).store_global(r[9]);
  a.ret();
  run_begin(a);
  EXPECT_EQ(value(r[0])->tag, TAG_STRING);
  EXPECT_EQ(text(r[0]), "42");
  EXPECT_EQ(integer(r[1]), 12);
  EXPECT_EQ(integer(r[2]), 3);
  EXPECT_EQ(value(r[3])->tag, TAG_FLOAT);
  EXPECT_EQ(integer(r[4]), 0);
  EXPECT_EQ(integer(r[5]), 0);
  EXPECT_EQ(integer(r[6]), 1);
  EXPECT_EQ(integer(r[7]), 1);
  EXPECT_EQ(integer(r[8]), 0);
  EXPECT_EQ(integer(r[9]), 1);
}

// ---------------------------------------------------------------------------
// Jumps
// ---------------------------------------------------------------------------

TEST_F(Engine, AndJumpAndOrJumpLeaveTheValueOfTheWholeExpression) {
  const struct {
    const char* what;
    int left;
    Op jump;
    int right;
    int32_t value;
  } cases[] = {
      {"0 && 5: int(0) by the jump", 0, OP_AND_JUMP, 5, 0},
      {"3 && 5: falls through to TO_BOOL(5)", 3, OP_AND_JUMP, 5, 1},
      {"7 || 0: int(1) by the jump", 7, OP_OR_JUMP, 0, 1},
      {"0 || 0: falls through to TO_BOOL(0)", 0, OP_OR_JUMP, 0, 0},
  };
  int r[4];
  Asm a;
  for (int k = 0; k < 4; ++k) {
    r[k] = global(("r" + std::to_string(k)).c_str());
    a.push_int(cases[k].left);
    // When the left value decides, the jump skips the right operand and leaves 0 or 1; otherwise
    // control falls through to TO_BOOL of the right operand, whose result is the value.
    size_t j = a.jump(cases[k].jump);
    a.push_int(cases[k].right).op(OP_TO_BOOL);
    a.bind(j);
    a.store_global(r[k]);
  }
  a.ret();
  run_begin(a);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(integer(r[k]), cases[k].value) << cases[k].what;
}

TEST_F(Engine, LoopWithConditionalJumps) {
  int sum = global("sum"), i = global("i");
  Asm a;
  a.push_int(1).store_global(i);
  size_t top = a.here();
  // i runs from 1 while i <= 10; sum starts uninitialised and ADD treats it as 0, so the loop ends
  // with 55.
  a.push_global(i).push_int(10).op(OP_COMPARE).u8(kLessEqual);
  // Leaves the loop once the comparison is false; its offset is filled in by bind after the
  // backward jump.
  size_t out = a.jump(OP_JUMP_IF_FALSE);
  a.push_global(sum).push_global(i).op(OP_ADD).store_global(sum);
  a.push_global(i).op(OP_ADD_INT).u32(1).store_global(i);
  a.jump_back(OP_JUMP, top);
  a.bind(out);
  a.ret();
  run_begin(a);
  EXPECT_EQ(integer(sum), 55);
}

// ---------------------------------------------------------------------------
// Fused sequences
// ---------------------------------------------------------------------------
//
// The decoder fuses common sequences (code.h).  Each sequence below runs once
// as the compiler writes it and once with a DUP, POP pair inside, which
// keeps the decoder from fusing it; the two must leave the same values.

struct FusedValue {
  const char* what;
  int tag;  // TAG_UNINIT, TAG_INT, TAG_FLOAT or TAG_STRING
  // Used for integers and floats; text is used only for strings.
  double number;
  int places;
  const char* text;
};

// Every tag, the 32-bit limits, floats with zero, one and two places, and strings that look
// numeric or not; the fused tests combine each value with each other value.
const FusedValue kFusedValues[] = {
    {"uninit", TAG_UNINIT, 0, 0, nullptr},
    {"0", TAG_INT, 0, 0, nullptr},
    {"3", TAG_INT, 3, 0, nullptr},
    {"-7", TAG_INT, -7, 0, nullptr},
    {"INT32_MAX", TAG_INT, 2147483647.0, 0, nullptr},
    {"INT32_MIN", TAG_INT, -2147483648.0, 0, nullptr},
    {"3.0", TAG_FLOAT, 3.0, 0, nullptr},
    {"3.04 (1 place)", TAG_FLOAT, 3.04, 1, nullptr},
    {"2.96 (2 places)", TAG_FLOAT, 2.96, 2, nullptr},
    {"1e300", TAG_FLOAT, 1e300, 0, nullptr},
    {"\"10\"", TAG_STRING, 0, 0, "10"},
    {"\"3\"", TAG_STRING, 0, 0, "3"},
    {"\"abc\"", TAG_STRING, 0, 0, "abc"},
    {"\"\"", TAG_STRING, 0, 0, ""},
};

class Fused : public Engine {
 protected:
  Asm& push(Asm& a, const FusedValue& v) {
    // Pushes v as a constant; a string is first added to the image's string data and pushed by its
    // address.
    switch (v.tag) {
      case TAG_UNINIT: return a.op(OP_PUSH_UNINIT);
      case TAG_INT: return a.push_int(int32_t(v.number));
      case TAG_FLOAT: return a.push_float(v.number, v.places);
      default: return a.push_string(w.add_string(v.text));
    }
  }
  // Runs `a` as BEGIN of an image with the flags given; returns BEGIN's id.
  int run(Asm& a, uint16_t flags) {
    // The flags select the mode the image runs in; each fused test runs once per entry of kModes.
    w.set_flags(flags);
    int f = w.add_function(a.code, 0, ";", vexc::kNoSource, "");
    w.set_phase(kOffBeginFunction, f);
    load();
    awk_begin_exec();
    return f;
  }
  static void expect_same(int id, int reference, const std::string& what) {
    // The two globals must have the same tag and, for strings, the same text; otherwise the same
    // places and the same raw value bits, so even 0.0 and -0.0 would differ.
    const Cell* x = value(id);
    const Cell* y = value(reference);
    ASSERT_EQ(x->tag, y->tag) << what;
    if (x->tag == TAG_STRING) {
      EXPECT_EQ(text(id), text(reference)) << what;
    } else {
      EXPECT_EQ(x->places, y->places) << what;
      EXPECT_EQ(x->v.bits, y->v.bits) << what;
    }
  }
  void restart() {
    // A fresh engine and writer, as between the arithmetic cases.
    SetUp();
    w = vexc::ImageWriter();
  }
  // The fused operations in a decoded function.
  static int fused_count(int id) {
    const DecodedFunction* f = decoded_function(id);
    int n = 0;
    // Fused operation codes are numbered after IOP_BAD, so the comparison counts them.
    for (int k = 0; k < f->count; ++k) n += f->code[k].op > IOP_BAD;
    return n;
  }
};

// No flags, then kFlagPosix.
const uint16_t kModes[] = {0, kFlagPosix};

// For each mode and pair of values, every comparison with each conditional jump is written fusable
// and with DUP, POP inside; all variants sit in one BEGIN function, which runs once.
TEST_F(Fused, CompareAndJumpAgreeWithTheUnfusedSequence) {
  const int ops[] = {kLess, kLessEqual, kGreater, kGreaterEqual, kEqual, kNotEqual};
  for (uint16_t mode : kModes)
    for (const FusedValue& x : kFusedValues)
      for (const FusedValue& y : kFusedValues) {
        restart();
        // The values live in globals x and y, so the comparisons read variables.
        int gx = global("x"), gy = global("y");
        Asm a;
        push(a, x).store_global(gx);
        push(a, y).store_global(gy);
        std::vector<std::pair<int, int>> pairs;  // (fused, reference) results
        std::vector<std::string> names;
        int n = 0;
        // Names results r0, r1 and so on in order of creation.
        auto result = [&]() { return global(("r" + std::to_string(n++)).c_str()); };
        // Jumps to a store of 1 or falls through to a store of 2.
        auto tail = [&](Asm& b, int op, Op jump, int r) {
          b.op(OP_COMPARE).u8(op);
          size_t j = b.jump(jump);
          b.push_int(2).store_global(r);
          size_t e = b.jump(OP_JUMP);
          b.bind(j);
          b.push_int(1).store_global(r);
          b.bind(e);
        };
        for (int op : ops)
          for (Op jump : {OP_JUMP_IF_FALSE, OP_JUMP_IF_TRUE}) {
            std::string what = std::string(mode ? "posix " : "classic ") + x.what + " op" + std::to_string(op) +
                               " " + y.what + (jump == OP_JUMP_IF_TRUE ? " if true" : " if false");
            // f gets the fusable form, r the reference with DUP, POP between the pushes and the
            // comparison.
            int f = result(), r = result();
            a.push_global(gx).push_global(gy);
            tail(a, op, jump, f);
            a.push_global(gx).push_global(gy).op(OP_DUP).op(OP_POP);
            tail(a, op, jump, r);
            pairs.push_back({f, r});
            names.push_back(what + " (variables)");
            // Constant forms exist only for an integer y, since push_int is the only constant push
            // built here.
            if (y.tag != TAG_INT) continue;
            // Three more results: the global against a constant, a stack value against a constant,
            // and the unfused rc that both are checked against.
            int fc = result(), fs = result(), rc = result();
            a.push_global(gx).push_int(int32_t(y.number));  // variable against a constant
            tail(a, op, jump, fc);
            a.push_global(gx).op(OP_DUP).op(OP_POP).push_int(int32_t(y.number));  // stack against a constant
            tail(a, op, jump, fs);
            a.push_global(gx).push_int(int32_t(y.number)).op(OP_DUP).op(OP_POP);
            tail(a, op, jump, rc);
            pairs.push_back({fc, rc});
            names.push_back(what + " (constant)");
            pairs.push_back({fs, rc});
            names.push_back(what + " (stack and constant)");
          }
        a.ret();
        int id = run(a, mode);
        // At least one fused operation must be present, or the comparison would be unfused against
        // unfused.
        EXPECT_GT(fused_count(id), 0);
        for (size_t k = 0; k < pairs.size(); ++k) expect_same(pairs[k].first, pairs[k].second, names[k]);
      }
}

// Updates v = v op y, v += k and int(v): each fusable form and its DUP, POP form start from the
// same x and must end equal.
TEST_F(Fused, IncrementsAndUpdatesAgreeWithTheUnfusedSequence) {
  for (uint16_t mode : kModes)
    for (const FusedValue& x : kFusedValues)
      for (const FusedValue& y : kFusedValues) {
        restart();
        int gy = global("y");
        Asm a;
        push(a, y).store_global(gy);
        std::vector<std::pair<int, int>> pairs;
        std::vector<std::string> names;
        int n = 0;
        auto variable = [&]() { return global(("v" + std::to_string(n++)).c_str()); };
        std::string what = std::string(mode ? "posix " : "classic ") + x.what;
        // v += k for the increments (once per y: they do not depend on it).
        if (&y == &kFusedValues[0])
          for (int32_t k : {1, -1, 5}) {
            // f and r both start as x; only f's sequence can be fused.
            int f = variable(), r = variable();
            push(a, x).store_global(f);
            push(a, x).store_global(r);
            // The increment as compiled: push v, convert it to a number, add k inline, store back
            // into v.
            a.push_global(f).op(OP_TO_NUMBER).op(OP_ADD_INT).u32(uint32_t(k)).store_global(f);
            a.push_global(r).op(OP_DUP).op(OP_POP).op(OP_TO_NUMBER).op(OP_ADD_INT).u32(uint32_t(k)).store_global(r);
            pairs.push_back({f, r});
            names.push_back(what + " += " + std::to_string(k));
          }
        for (Op op : {OP_ADD, OP_SUBTRACT}) {
          int f = variable(), r = variable(), p = variable(), q = variable();
          push(a, x).store_global(f);
          push(a, x).store_global(r);
          a.push_global(f).op(OP_TO_NUMBER).push_global(gy).op(OP_TO_NUMBER).op(op).store_global(f);
          a.push_global(r).op(OP_DUP).op(OP_POP).op(OP_TO_NUMBER);
          a.push_global(gy).op(OP_DUP).op(OP_POP).op(OP_TO_NUMBER).op(op).store_global(r);
          pairs.push_back({f, r});
          names.push_back(what + (op == OP_ADD ? " += " : " -= ") + y.what);
          // The pushes of converted variables alone.
          push(a, x).store_global(p);
          // p is x converted plus converted y, with DUP, POP only after y, so only the converted
          // push of x may fuse.
          a.push_global(p).op(OP_TO_NUMBER).push_global(gy).op(OP_TO_NUMBER).op(OP_DUP).op(OP_POP).op(op).store_global(p);
          // q is the reference: y is converted and stored before the operation, so no converted
          // push stands next to it.
          a.push_global(gy).op(OP_DUP).op(OP_POP).op(OP_TO_NUMBER).store_global(q);
          push(a, x).op(OP_TO_NUMBER).push_global(q).op(op).store_global(q);
          pairs.push_back({p, q});
          names.push_back(what + (op == OP_ADD ? " + " : " - ") + y.what + " (converted pushes)");
        }
        if (&y == &kFusedValues[0]) {  // a push converted to an integer
          // r takes int(f) through the fusable push; f is then overwritten through the DUP, POP
          // form, so both end as int(x).
          int f = variable(), r = variable();
          push(a, x).store_global(f);
          a.push_global(f).op(OP_TO_INT).store_global(r);
          a.push_global(f).op(OP_DUP).op(OP_POP).op(OP_TO_INT).store_global(f);
          pairs.push_back({f, r});
          names.push_back("int(" + what + ")");
        }
        a.ret();
        int id = run(a, mode);
        EXPECT_GT(fused_count(id), 0);
        for (size_t k = 0; k < pairs.size(); ++k) expect_same(pairs[k].first, pairs[k].second, names[k]);
      }
}

// A precision-loss report comes from the fused v += w as from ADD: once,
// with the statement's line.
TEST_F(Fused, UpdateReportsTheFloatingPointStatusAsTheUnfusedSequence) {
  std::string errors[2];
  // float_mask is set to -1, all bits, for the run and restored afterwards.
  int32_t saved = float_mask;
  for (int fused = 0; fused < 2; ++fused) {
    restart();
    int v = global("v"), y = global("y");
    Asm a;
    a.op(OP_LINE).u16(7).push_float(0.1, 1).store_global(v).push_float(0.2, 1).store_global(y);
    // (Another line each time: one statement reports a condition once.)
    a.op(OP_LINE).u16(8 + fused).push_global(v).op(OP_TO_NUMBER);
    // Only the unfused pass gets DUP, POP, which keeps v += y from fusing.
    if (!fused) a.op(OP_DUP).op(OP_POP);
    a.push_global(y).op(OP_TO_NUMBER).op(OP_ADD).store_global(v).ret();
    w.set_flags(kFlagPosix);
    int f = w.add_function(a.code, 0, ";", vexc::kNoSource, "");
    w.set_phase(kOffBeginFunction, f);
    load();
    float_mask = -1;
    testing::internal::CaptureStderr();
    awk_begin_exec();
    errors[fused] = testing::internal::GetCapturedStderr();
    float_mask = saved;
    EXPECT_NEAR(value(v)->v.d, 0.3, 1e-15);
    EXPECT_EQ(fused_count(f), fused ? 1 : 2);  // v += y, or the two converted pushes
  }
  // 0.1 + 0.2 must give a report, and the fused run must report exactly what the unfused run
  // reported.
  EXPECT_NE(errors[0], "");
  EXPECT_EQ(errors[1], errors[0]);
}

// A jump that lands inside a sequence keeps it unfused: both ways into the
// comparison see their own first operand.
TEST_F(Fused, NoSequenceIsFusedAcrossAJumpTarget) {
  for (int path = 0; path < 2; ++path) {
    restart();
    int which = global("which"), x = global("x"), r = global("r");
    Asm a;
    // which selects the path; x starts at 1.
    a.push_int(path).store_global(which).push_int(1).store_global(x);
    a.push_global(which);
    size_t other = a.jump(OP_JUMP_IF_FALSE);
    a.push_int(9).push_int(5);  // path 1: 9 < 5 is false
    size_t into = a.jump(OP_JUMP);
    a.bind(other);
    a.push_global(x).push_int(5);  // path 0: 1 < 5 is true
    a.bind(into);
    a.op(OP_COMPARE).u8(kLess);
    size_t yes = a.jump(OP_JUMP_IF_TRUE);
    a.push_int(20).store_global(r);
    size_t over = a.jump(OP_JUMP);
    a.bind(yes);
    a.push_int(10).store_global(r);
    a.bind(over);
    // And the increment: the landing on its TO_NUMBER comes from a path
    // that pushed 100.
    a.push_global(which);
    size_t skip = a.jump(OP_JUMP_IF_FALSE);
    a.push_int(100);
    size_t add = a.jump(OP_JUMP);
    a.bind(skip);
    a.push_global(x);
    a.bind(add);
    // Path 0 adds 1 to x, giving 2; path 1 adds 1 to the pushed 100, giving 101.
    a.op(OP_TO_NUMBER).op(OP_ADD_INT).u32(1).store_global(x).ret();
    int f = run(a, kFlagPosix);
    EXPECT_EQ(integer(r), path ? 20 : 10) << path;
    EXPECT_EQ(integer(x), path ? 101 : 2) << path;
    EXPECT_EQ(fused_count(f), 0);  // every candidate has a landing inside
  }
}

// ---------------------------------------------------------------------------
// Strings and arrays
// ---------------------------------------------------------------------------

TEST_F(Engine, ConcatJoinsInPushOrder) {
  uint32_t x = w.add_string("ab"), y = w.add_string(""), z = w.add_string("cde");
  int r = global("r"), s = global("s");
  Asm a;
  // CONCAT's operand is the number of cells joined, taken in push order; the empty string adds
  // nothing and the converted 7 ends the text.
  a.push_string(x).push_string(y).push_string(z).push_int(7).op(OP_TO_STRING).op(OP_CONCAT).u8(4).store_global(r);
  // SUBSEP sits between the two strings, as in a joined array subscript.
  a.push_string(x).op(OP_PUSH_SUBSEP).push_string(z).op(OP_CONCAT).u8(3).store_global(s).ret();
  run_begin(a);
  EXPECT_EQ(text(r), "abcde7");
  EXPECT_EQ(text(s), "ab\x1c" "cde");
}

TEST_F(Engine, StringConstantOffItsBoundaryIsUsedThroughACopy) {
  // A record holding two filler bytes and then a string object "odd".
  std::vector<uint8_t> record = {0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 'o', 'd', 'd', 0};
  // The string's address is the record's plus the two filler bytes, off the boundary add_string
  // would give it.
  uint32_t odd = w.add_record(record) + 2;
  int r = global("r");
  Asm a;
  // Both operands come from the same off-boundary address.
  a.push_string(odd).push_string(odd).op(OP_CONCAT).u8(2).store_global(r).ret();
  run_begin(a);
  EXPECT_EQ(text(r), "oddodd");
}

TEST_F(Engine, AppendingToAVariableKeepsOtherHoldersIntact) {
  uint32_t a_text = w.add_string("a"), b_text = w.add_string("b"), c_text = w.add_string("c");
  int t = global("t"), copy = global("copy"), from_local = global("from_local");
  Asm a;
  // One local cell for the second half.
  a.op(OP_RESERVE).u16(1);
  a.push_string(a_text).store_global(t);
  // Five appends leave "abbbbb" in t, which is its only holder during them.
  for (int k = 0; k < 5; ++k) a.push_global(t).op(OP_TO_STRING).push_string(b_text).op(OP_CONCAT).u8(2).store_global(t);
  a.push_global(t).store_global(copy);  // a second holder: the next append must copy
  // The append after the copy must not change copy, which still reads "abbbbb" afterwards.
  a.push_global(t).push_string(c_text).push_string(c_text).op(OP_CONCAT).u8(3).store_global(t);
  // The same with a local: l = "a"; l = l "b"; l = l "b" "c"
  a.push_string(a_text).store_local(-1);
  // The same appends through local -1 instead of a global.
  a.push_local(-1).push_string(b_text).op(OP_CONCAT).u8(2).store_local(-1);
  a.push_local(-1).push_string(b_text).push_string(c_text).op(OP_CONCAT).u8(3).store_local(-1);
  a.push_local(-1).store_global(from_local).ret();
  run_begin(a);
  EXPECT_EQ(text(t), "abbbbbcc");
  EXPECT_EQ(text(copy), "abbbbb");
  EXPECT_EQ(text(from_local), "abbc");
}

TEST_F(Engine, ArrayElementsStoreLoadTestDeleteAndNest) {
  uint32_t k1 = w.add_string("k1"), k2 = w.add_string("k2"), inner = w.add_string("in");
  int arr = global("arr"), r[6];
  for (int k = 0; k < 6; ++k) r[k] = global(("r" + std::to_string(k)).c_str());
  Asm a;
  // arr["k1"] = 11; arr["k2"] = 22
  a.push_int(11).op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(k1).op(OP_STORE_ELEMENT);
  a.push_int(22).op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(k2).op(OP_STORE_ELEMENT);
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(k1).op(OP_LOAD_ELEMENT).store_global(r[0]);
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(k2).op(OP_TEST_ELEMENT).store_global(r[1]);
  // delete arr["k2"]
  a.push_string(k2).op(OP_PUSH_GLOBAL_ARRAY).u16(arr).op(OP_DELETE).u16(2);
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(k2).op(OP_TEST_ELEMENT).store_global(r[2]);
  // arr["in"]["k1"] = 5, then read it back
  a.push_int(5).op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(inner).op(OP_LOAD_ELEMENT_ARRAY);
  a.push_string(k1).op(OP_STORE_ELEMENT);
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(inner).op(OP_LOAD_ELEMENT_ARRAY);
  a.push_string(k1).op(OP_LOAD_ELEMENT).store_global(r[3]);
  // ENSURE_ARRAY on an int gives an empty array; PUSH_NEW_ARRAY too.
  a.push_int(3).op(OP_ENSURE_ARRAY).store_global(r[4]);
  // delete arr (all)
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).op(OP_DELETE).u16(1);
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(k1).op(OP_TEST_ELEMENT).store_global(r[5]);
  a.ret();
  run_begin(a);
  EXPECT_EQ(integer(r[0]), 11);
  EXPECT_EQ(integer(r[1]), 1);
  EXPECT_EQ(integer(r[2]), 0);
  EXPECT_EQ(integer(r[3]), 5);
  EXPECT_EQ(value(r[4])->tag, TAG_ARRAY);
  EXPECT_EQ(value(r[4])->v.a->count, 0u);
  EXPECT_EQ(integer(r[5]), 0);
  // Deleting every element leaves arr an array.
  EXPECT_EQ(value(arr)->tag, TAG_ARRAY);
}

TEST_F(Engine, ForInWalksTheSnapshotEvenWhenElementsAreDeleted) {
  // Keys inserted in the order "10", "9", "100"; the walk returns them as 9, 10, 100.
  uint32_t keys[3] = {w.add_string("10"), w.add_string("9"), w.add_string("100")};
  int arr = global("arr"), seen = global("seen"), count = global("count");
  uint32_t empty = w.add_string("");
  Asm a;
  a.op(OP_RESERVE).u16(2);  // local 1: key list, local 2: key
  for (uint32_t k : keys) a.push_int(1).op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(k).op(OP_STORE_ELEMENT);
  a.push_string(empty).store_global(seen);
  // FOR_IN_START takes the array and keeps its key list in local 1.
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).op(OP_FOR_IN_START).u16(-1 * kStoredCellSize);
  size_t top = a.here();
  a.op(OP_FOR_IN_NEXT);
  size_t exit_at = a.here();
  // FOR_IN_NEXT's operands are the exit offset, filled in by bind, and the local holding the key
  // list; it pushes the next key, which is stored in local 2.
  a.u16(0).u16(-1 * kStoredCellSize);
  a.store_local(-2);
  // delete arr (everything) on every pass
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).op(OP_DELETE).u16(1);
  a.push_global(seen).push_local(-2).op(OP_CONCAT).u8(2).store_global(seen);
  a.push_global(count).op(OP_ADD_INT).u32(1).store_global(count);
  a.jump_back(OP_JUMP, top);
  a.bind(exit_at);
  a.ret();
  run_begin(a);
  // Three passes although the first one deletes every element: the walk uses the keys taken at the
  // start.
  EXPECT_EQ(integer(count), 3);
  EXPECT_EQ(text(seen), "910100");  // SORTTYPE 1: numeric order
}

// ---------------------------------------------------------------------------
// Calls, parameters and references
// ---------------------------------------------------------------------------

TEST_F(Engine, MissingParametersActAsLocalsAndReturnValueIsTheCallsValue) {
  int r = global("r"), second = global("second");
  // f(a, b, c): b = a + 1; c = b * 2; return c   (called with one argument)
  Asm f;
  // Parameter cells are numbered from 1, so a, b, c are cells 1, 2, 3.
  f.push_local(1).op(OP_ADD_INT).u32(1).store_local(2);
  f.push_local(2).push_int(2).op(OP_MULTIPLY).store_local(3);
  f.push_local(3).op(OP_RETURN_VALUE);
  int fid = w.add_function(f.code, 3, "a b c;", vexc::kNoSource, "f");
  Asm a;
  // The result cell is pushed first, then the argument; with a = 20, b = 21 and c = 42.
  a.op(OP_PUSH_UNINIT).push_int(20).call(fid, 1).store_global(r);
  // Called again with all three cells: the second parameter starts uninitialised.
  a.op(OP_PUSH_UNINIT).op(OP_PUSH_UNINIT).op(OP_PUSH_UNINIT).push_int(1).call(fid, 3).store_global(second).ret();
  run_begin(a);
  EXPECT_EQ(integer(r), 42);
  EXPECT_EQ(integer(second), 4);
}

TEST_F(Engine, ArrayParameterTurnsAnUninitialisedGlobalIntoAnArray) {
  uint32_t key = w.add_string("x");
  int g = global("g");
  Asm f;  // f(a) { a["x"] = 7 }
  f.push_int(7).op(OP_PUSH_LOCAL_ARRAY).u16(kStoredCellSize).push_string(key).op(OP_STORE_ELEMENT).ret();
  int fid = w.add_function(f.code, 1, "a;", vexc::kNoSource, "f");
  Asm a;
  // PUSH_REF_GLOBAL passes g by reference; the element store in f then makes g an array, and the
  // call's result is popped.
  a.op(OP_PUSH_UNINIT).op(OP_PUSH_REF_GLOBAL).u16(g).call(fid, 1).op(OP_POP).ret();
  run_begin(a);
  ASSERT_EQ(value(g)->tag, TAG_ARRAY);
  HashSlot* s = array_find_text(value(g)->v.a, "x", 1, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->value.v.i, 7);
}

TEST_F(Engine, ReferencesOfEveryKindWriteThrough) {
  uint32_t key = w.add_string("k"), hello = w.add_string("hello");
  int g = global("g"), arr = global("arr"), from_local = global("from_local"), field = global("field");
  int ofs = global("ofs");
  Asm set;  // set(v) { v = 99 }
  set.push_int(99).store_local(1).ret();
  int set_id = w.add_function(set.code, 1, "v;", vexc::kNoSource, "set");
  Asm through;  // through(v) { set(v) }  -- a reference passes on
  through.op(OP_PUSH_UNINIT).op(OP_PUSH_REF_LOCAL).u16(kStoredCellSize).call(set_id, 1).op(OP_POP).ret();
  int through_id = w.add_function(through.code, 1, "v;", vexc::kNoSource, "through");
  Asm a;
  // One local for the local-reference case.
  a.op(OP_RESERVE).u16(1);
  // kind 1: global, through two calls
  a.op(OP_PUSH_UNINIT).op(OP_PUSH_REF_GLOBAL).u16(g).call(through_id, 1).op(OP_POP);
  // kind 3: local
  a.op(OP_PUSH_UNINIT).op(OP_PUSH_REF_LOCAL).u16(-kStoredCellSize).call(set_id, 1).op(OP_POP);
  a.push_local(-1).store_global(from_local);
  // kind 5: element
  a.op(OP_PUSH_UNINIT).op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(key).op(OP_MAKE_REF_ELEMENT);
  a.call(set_id, 1).op(OP_POP);
  // kind 4: field $2 of "hello"
  a.push_string(hello).push_int(0).op(OP_STORE_FIELD);
  a.op(OP_PUSH_UNINIT).push_int(2).op(OP_MAKE_REF_FIELD).call(set_id, 1).op(OP_POP);
  a.push_int(2).op(OP_LOAD_FIELD).store_global(field);
  // kind 2: special OFS
  a.op(OP_PUSH_UNINIT).op(OP_PUSH_REF_SPECIAL).u16(SV_OFS - kSpecialFirst).call(set_id, 1).op(OP_POP);
  a.op(OP_PUSH_SPECIAL).u16(SV_OFS - kSpecialFirst).store_global(ofs);
  a.ret();
  run_begin(a);
  EXPECT_EQ(integer(g), 99);
  EXPECT_EQ(integer(from_local), 99);
  HashSlot* s = array_find_text(value(arr)->v.a, "k", 1, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->value.v.i, 99);
  EXPECT_EQ(text(field), "99");
  EXPECT_EQ(text(ofs), "99");
  // Put OFS back for the other tests.
  Cell blank;
  set_string(&blank, string_new(" ", 1));
  write_special(SV_OFS, &blank);
  cell_release(&blank);
}

TEST_F(Engine, FieldAndSpecialPassedAsArraysGiveTheirNotes) {
  uint32_t line = w.add_string("a b c"), key = w.add_string("x");
  int field = global("field"), nr = global("nr");
  Asm f;  // f(a) { a["x"] = 1 }
  f.op(OP_LINE).u16(3).push_int(1).op(OP_PUSH_LOCAL_ARRAY).u16(kStoredCellSize).push_string(key);
  f.op(OP_STORE_ELEMENT).ret();
  int fid = w.add_function(f.code, 1, "a;", vexc::kNoSource, "f");
  Asm a;
  // $0 becomes "a b c", so field 3 is "c".
  a.push_string(line).push_int(0).op(OP_STORE_FIELD);
  // Field 3 is passed where f stores an element; the store gives a note, and field 3 keeps "c".
  a.op(OP_PUSH_UNINIT).push_int(3).op(OP_MAKE_REF_FIELD).call(fid, 1).op(OP_POP);
  // NR passed the same way gives its own note and stays 0 in BEGIN.
  a.op(OP_PUSH_UNINIT).op(OP_PUSH_REF_SPECIAL).u16(SV_NR - kSpecialFirst).call(fid, 1).op(OP_POP);
  a.push_int(3).op(OP_LOAD_FIELD).store_global(field);
  a.op(OP_PUSH_SPECIAL).u16(SV_NR - kSpecialFirst).store_global(nr);
  a.ret();
  testing::internal::CaptureStderr();
  run_begin(a);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("pass-by-reference parameter is field $3 and can not be converted into an array"),
            std::string::npos) << err;
  EXPECT_NE(err.find("pass-by-reference parameter is a pre-defined variable that can not be converted into an array"),
            std::string::npos) << err;
  EXPECT_EQ(text(field), "c");
  EXPECT_EQ(to_int(value(nr)), 0);
}

TEST_F(Engine, RefStackStoresIntoTheRecordedElement) {
  uint32_t key = w.add_string("k");
  int arr = global("arr"), r = global("r");
  Asm a;
  // REF_STACK_PUSH records the element named by array and key; the two pops below remove the array
  // and key cells still on the stack.
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(key).op(OP_REF_STACK_PUSH).op(OP_POP).op(OP_POP);
  // REF_STACK_POP stores 17 into the recorded element and takes the entry off, so the depth is
  // back to 0.
  a.push_int(17).op(OP_REF_STACK_POP);
  a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(key).op(OP_LOAD_ELEMENT).store_global(r).ret();
  run_begin(a);
  EXPECT_EQ(integer(r), 17);
  EXPECT_EQ(ref_stack_depth(), 0);
}

TEST_F(Engine, RefStackHoldsNineteenEntries) {
  uint32_t key = w.add_string("k");
  int arr = global("arr");
  Asm a;
  // Twenty pushes and no pops; the twentieth overflows the stack, which holds nineteen.
  for (int k = 0; k < 20; ++k) a.op(OP_PUSH_GLOBAL_ARRAY).u16(arr).push_string(key).op(OP_REF_STACK_PUSH).op(OP_POP).op(OP_POP);
  a.ret();
  // EXPECT_EXIT runs the code in a child process, so the fatal exit with code 2 ends only that
  // child.
  EXPECT_EXIT(run_begin(a), testing::ExitedWithCode(2), "Pass-By-Reference Stack Overflow");
}

TEST_F(Engine, CheckTypeStopsOnAMismatch) {
  int r = global("r");
  Asm a;
  // A matching tag lets the value pass on to the store; the second check expects an array and
  // finds an integer.
  a.push_int(1).op(OP_CHECK_TYPE).u16(TAG_INT).store_global(r);
  a.push_int(1).op(OP_CHECK_TYPE).u16(TAG_ARRAY).store_global(r).ret();
  EXPECT_EXIT(run_begin(a), testing::ExitedWithCode(2), "Illegal type for function parameter");
}

TEST_F(Engine, ArgcountAndArgval) {
  int n = global("n"), second = global("second"), none = global("none");
  Asm f;  // f(a, b, c): n = argcount(); second = argval(2); none = argval(3)
  // A built-in's result cell is pushed before its arguments, as for user functions.
  f.op(OP_PUSH_UNINIT).builtin(BI_argcount, 0).store_global(n);
  f.op(OP_PUSH_UNINIT).push_int(2).builtin(BI_argval, 1).store_global(second);
  f.op(OP_PUSH_UNINIT).push_int(3).builtin(BI_argval, 1).store_global(none).ret();
  int fid = w.add_function(f.code, 3, "a b c;", vexc::kNoSource, "f");
  Asm a;
  a.op(OP_PUSH_UNINIT).op(OP_PUSH_UNINIT).push_int(8).push_int(5);
  // Three cells after the result cell but a count of 2: parameters are pushed last first, so 5 is
  // a and 8 is b, argcount reports 2, and argval(3) stays uninitialised.
  a.op(OP_CALL_FUNCTION).u8(3).u8(2).u16(fid).op(OP_POP).ret();
  run_begin(a);
  EXPECT_EQ(integer(n), 2);
  EXPECT_EQ(integer(second), 8);
  EXPECT_EQ(value(none)->tag, TAG_UNINIT);
}

// ---------------------------------------------------------------------------
// Phases, next and exit
// ---------------------------------------------------------------------------

TEST_F(Engine, ExitThreeCallsDeepUnwindsAndEndStillRuns) {
  int after = global("after"), end_ran = global("end_ran");
  Asm f3;
  // f3 exits with 4 inside f1, f2 and f3, called from BEGIN; none of the stores after the calls
  // runs.
  f3.push_int(4).op(OP_EXIT);
  int id3 = w.add_function(f3.code, 0, ";", vexc::kNoSource, "f3");
  Asm f2;
  f2.op(OP_PUSH_UNINIT).call(id3, 0).op(OP_POP).push_int(1).store_global(after).ret();
  int id2 = w.add_function(f2.code, 0, ";", vexc::kNoSource, "f2");
  Asm f1;
  f1.op(OP_PUSH_UNINIT).call(id2, 0).op(OP_POP).push_int(2).store_global(after).ret();
  int id1 = w.add_function(f1.code, 0, ";", vexc::kNoSource, "f1");
  Asm begin;
  begin.op(OP_PUSH_UNINIT).call(id1, 0).op(OP_POP).push_int(3).store_global(after).ret();
  int begin_id = w.add_function(begin.code, 0, ";", vexc::kNoSource, "");
  Asm end;
  end.push_int(1).store_global(end_ran).ret();
  int end_id = w.add_function(end.code, 0, ";", vexc::kNoSource, "");
  w.set_phase(kOffBeginFunction, begin_id);
  w.set_phase(kOffEndFunction, end_id);
  load();
  awk_begin_exec();
  awk_patact_exec();  // skipped: exit was requested
  awk_end_exec();
  EXPECT_EQ(value(after)->tag, TAG_UNINIT);
  EXPECT_EQ(integer(end_ran), 1);
  // BEGIN's status survives the END phase that followed it.
  EXPECT_EQ(engine.exit_status, 4);
  // The stack pointer is back where it stands with nothing pushed, so unwinding left no cells
  // behind.
  EXPECT_EQ(engine.sp, evaluation_stack + kStackCells);
}

TEST_F(Engine, ExitStatusFromBeginSurvivesABareExitInEnd) {
  Asm begin;
  // A bare exit pushes an uninitialised status, which must keep the 3 set in BEGIN.
  begin.push_int(3).op(OP_EXIT);
  Asm end;
  end.op(OP_PUSH_UNINIT).op(OP_EXIT);
  int b = w.add_function(begin.code, 0, ";", vexc::kNoSource, "");
  int e = w.add_function(end.code, 0, ";", vexc::kNoSource, "");
  w.set_phase(kOffBeginFunction, b);
  w.set_phase(kOffEndFunction, e);
  load();
  // Cleared first, so a 3 afterwards can only come from BEGIN.
  engine.exit_status = 0;
  awk_begin_exec();
  awk_patact_exec();
  awk_end_exec();
  EXPECT_EQ(engine.exit_status, 3);
}

TEST_F(Engine, AnExitLetsTheNextPhaseFunctionRunToItsEnd) {
  // pre-BEGIN exits; BEGIN still runs all of it (a call does not cut it
  // short); END exits; the final function still runs all of it.
  int begin_done = global("begin_done"), final_done = global("final_done");
  Asm nothing;
  nothing.ret();
  int nothing_id = w.add_function(nothing.code, 0, ";", vexc::kNoSource, "nothing");
  Asm exits;
  exits.push_int(5).op(OP_EXIT);
  // The same exiting code serves as pre-BEGIN and as END.
  int pre = w.add_function(exits.code, 0, ";", vexc::kNoSource, "");
  int end = w.add_function(exits.code, 0, ";", vexc::kNoSource, "");
  Asm begin;
  begin.op(OP_PUSH_UNINIT).call(nothing_id, 0).op(OP_POP).push_int(1).store_global(begin_done).ret();
  int begin_id = w.add_function(begin.code, 0, ";", vexc::kNoSource, "");
  Asm final_code;
  final_code.op(OP_PUSH_UNINIT).call(nothing_id, 0).op(OP_POP).push_int(1).store_global(final_done).ret();
  int final_id = w.add_function(final_code.code, 0, ";", vexc::kNoSource, "");
  w.set_phase(kOffPreBeginFunction, pre);
  w.set_phase(kOffBeginFunction, begin_id);
  // A main rule is set, but awk_patact_exec reads nothing after the exit.
  w.set_phase(kOffMainFunction, nothing_id);
  w.set_phase(kOffEndFunction, end);
  w.set_phase(kOffFinalFunction, final_id);
  load();
  awk_begin_exec();
  EXPECT_EQ(integer(begin_done), 1);
  EXPECT_TRUE(engine.control & CONTROL_EXIT);
  awk_patact_exec();  // reads nothing: the exit stands
  awk_end_exec();
  EXPECT_EQ(integer(final_done), 1);
  EXPECT_EQ(engine.exit_status, 5);
}

TEST_F(Engine, NextInsideAFunctionSkipsTheRestOfTheRules) {
  // Rule: count++; skip(); after++     where skip() { next }
  int count = global("count"), after = global("after"), end_nr = global("end_nr");
  Asm skip;
  skip.op(OP_NEXT);
  int skip_id = w.add_function(skip.code, 0, ";", vexc::kNoSource, "skip");
  Asm rule;
  rule.push_global(count).op(OP_ADD_INT).u32(1).store_global(count);
  rule.op(OP_PUSH_UNINIT).call(skip_id, 0).op(OP_POP);
  rule.push_global(after).op(OP_ADD_INT).u32(1).store_global(after).ret();
  int rule_id = w.add_function(rule.code, 0, ";", vexc::kNoSource, "");
  Asm end;
  end.op(OP_PUSH_SPECIAL).u16(SV_NR - kSpecialFirst).store_global(end_nr).ret();
  int end_id = w.add_function(end.code, 0, ";", vexc::kNoSource, "");
  w.set_phase(kOffMainFunction, rule_id);
  w.set_phase(kOffEndFunction, end_id);
  load();
  // Three input lines in a per-process file.
  std::string input = "/tmp/engine_input_" + std::to_string(getpid());
  FILE* file = std::fopen(input.c_str(), "w");
  std::fputs("one\ntwo\nthree\n", file);
  std::fclose(file);
  char* argv[] = {const_cast<char*>(input.c_str()), nullptr};
  // The file is the program's only argument, so the main rule runs once for each of its three
  // lines.
  awk_set_argv("engine_test", 1, argv);
  awk_begin_exec();
  awk_patact_exec();
  awk_end_exec();
  std::remove(input.c_str());
  // count and NR both reach 3, while after never runs: next leaves the rule from inside skip().
  EXPECT_EQ(integer(count), 3);
  EXPECT_EQ(value(after)->tag, TAG_UNINIT);
  EXPECT_EQ(to_int(value(end_nr)), 3);
}

TEST_F(Engine, BeginOnlyProgramReadsNoInput) {
  int r = global("r");
  Asm begin;
  begin.push_int(1).store_global(r).ret();
  int b = w.add_function(begin.code, 0, ";", vexc::kNoSource, "");
  w.set_phase(kOffBeginFunction, b);
  load();
  awk_begin_exec();
  EXPECT_EQ(awk_patact_exec(), 0);  // returns at once: no main rule, END or file functions
  awk_end_exec();
  EXPECT_EQ(integer(r), 1);
}

TEST_F(Engine, DeepRecursionIsAStackOverflowNotACrash) {
  Asm f;  // f(n) { return f(n + 1) }
  // The call names function 1000, which is f itself; the assert below checks that f gets that id.
  f.op(OP_PUSH_UNINIT).push_local(1).op(OP_ADD_INT).u32(1).op(OP_CALL_FUNCTION).u8(1).u8(1).u16(1000);
  f.op(OP_RETURN_VALUE);
  int fid = w.add_function(f.code, 1, "n;", vexc::kNoSource, "f");
  ASSERT_EQ(fid, 1000);
  Asm a;
  a.op(OP_PUSH_UNINIT).push_int(0).call(fid, 1).op(OP_POP).ret();
  // Unbounded recursion must end in a fatal error with exit code 2, not a signal.
  EXPECT_EXIT(run_begin(a), testing::ExitedWithCode(2), "awk stack overflow");
}

TEST_F(Engine, LineHookIsCalledOnceWithFunctionAndLine) {
  int got_function = global("got_function"), got_line = global("got_line");
  Asm hook;  // hook(fn, line) { got_function = fn; got_line = line }
  hook.push_local(1).store_global(got_function).push_local(2).store_global(got_line).ret();
  int hook_id = w.add_function(hook.code, 2, "fn line;", vexc::kNoSource, "hook");
  Asm a;
  a.op(OP_LINE).u16(7).op(OP_LINE).u16(8).ret();
  int b = w.add_function(a.code, 0, ";", vexc::kNoSource, "");
  w.set_phase(kOffBeginFunction, b);
  load();
  // The hook is set after load and named by its function id.
  engine.line_hook = hook_id;
  engine.hook_owner = 0;
  awk_begin_exec();
  // The hook receives BEGIN's function id and the first line reached.
  EXPECT_EQ(integer(got_function), b);
  EXPECT_EQ(integer(got_line), 7);  // one-shot: line 8 does not call it again
  EXPECT_EQ(engine.line_hook, 0);
}

// A counter outside the lambda, since the hook is a plain function pointer and the lambda cannot
// capture.
int polls = 0;

TEST_F(Engine, PendingSignalsAreServedAtTheNextLine) {
  int r = global("r");
  Asm a;
  a.push_int(1).store_global(r).op(OP_LINE).u16(2).push_int(2).store_global(r).ret();
  run_begin(a);  // nothing pending: the hook is not called
  // Lets BEGIN run again on the loaded image, this time with a signal pending.
  engine_reset_program();
  void (*saved)() = signal_poll_hook;
  // The hook clears the flag that caused its call.
  signal_poll_hook = [] {
    ++polls;
    signals_pending = 0;
  };
  polls = 0;
  signals_pending = 1;
  awk_begin_exec();
  signal_poll_hook = saved;
  // One OP_LINE in BEGIN, one call, and the store after that line still runs.
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(integer(r), 2);
}

TEST_F(Engine, CallbackEntryPassesFourWordsAndReturnsTheResultWord) {
  Asm f;  // cb(a, b, c, d) { return a * 1000 + d }
  f.push_local(1).push_int(1000).op(OP_MULTIPLY).push_local(4).op(OP_ADD).op(OP_RETURN_VALUE);
  int cb = w.add_function(f.code, 4, "a b c d;", vexc::kNoSource, "cb");
  Asm a;
  a.ret();
  run_begin(a);
  // The four words become a, b, c, d: 7*1000 + 9 gives 7009.
  EXPECT_EQ(callback_entry(cb, 4, 7, 0, 0, 9), 7009u);
  Cell* before = engine.sp;
  testing::internal::CaptureStderr();
  errors_continue = true;  // the error would end the program otherwise
  EXPECT_EQ(callback_entry(0, 4, 1, 2, 3, 4), 0u);
  errors_continue = false;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Attempt to call unregistered call back function"), std::string::npos) << err;
  // The failed call leaves the stack pointer where it was.
  EXPECT_EQ(engine.sp, before);
}

// ---------------------------------------------------------------------------
// Call by name
// ---------------------------------------------------------------------------

TEST_F(Engine, CallByNameOfUserFunctionsAndBuiltins) {
  Asm f;  // twice(x) { return x * 2 }
  f.push_local(1).push_int(2).op(OP_MULTIPLY).op(OP_RETURN_VALUE);
  w.add_function(f.code, 1, "x;", vexc::kNoSource, "twice");
  Asm a;
  a.ret();
  run_begin(a);
  // args[1] is set only for the argval cases.
  Cell args[2], out;
  set_int(&args[0], 21);
  set_uninit(&out);
  char message[kCallMessageSize];
  // An empty message means the call gave no note.
  EXPECT_TRUE(call_by_name("twice", 1, args, &out, message));
  EXPECT_EQ(message[0], '\0');
  EXPECT_EQ(out.tag, TAG_INT);
  EXPECT_EQ(out.v.i, 42);

  EXPECT_FALSE(call_by_name("nosuch", 0, args, &out, message));
  EXPECT_STREQ(message, "w:call() function name 'nosuch' not found");

  // argval takes one argument: an extra one is ignored with a note, a
  // missing one is supplied uninitialised (argval(0): no result).
  set_int(&args[1], 5);
  set_int(&out, 1);
  EXPECT_TRUE(call_by_name("argval", 2, args, &out, message));
  EXPECT_STREQ(message, "n:too many params for function argval, extras ignored");
  EXPECT_TRUE(call_by_name("argval", 0, args, &out, message));
  EXPECT_STREQ(message, "n:too few params for function argval, extras supplied");

  // Arguments are converted by the kinds the built-in's record gives:
  // substr(s, i, i) takes "2" as the integer 2; split(s, a) gets an empty
  // array (and a note) for a scalar.
  Cell text_args[2];
  set_string(&text_args[0], string_from_text("hello"));
  set_string(&text_args[1], string_from_text("2"));
  set_uninit(&out);
  EXPECT_TRUE(call_by_name("substr", 2, text_args, &out, message));
  EXPECT_EQ(message[0], '\0');
  ASSERT_EQ(out.tag, TAG_STRING);
  EXPECT_EQ(std::string(out.v.s->bytes, out.v.s->length), "ello");
  cell_release(&out);
  set_uninit(&out);
  EXPECT_TRUE(call_by_name("split", 2, text_args, &out, message));
  EXPECT_STREQ(message, "n:non-array argument 2 to function split ignored");
  // split of "hello" into the ignored array still counts one field.
  EXPECT_EQ(to_int(&out), 1);
  cell_release(&text_args[0]);
  cell_release(&text_args[1]);

  // __fprint is recorded as not callable.
  EXPECT_FALSE(call_by_name("__fprint", 0, args, &out, message));
  EXPECT_STREQ(message, "w:Function __fprint can not be called at runtime");
}

// ---------------------------------------------------------------------------
// Malformed code
// ---------------------------------------------------------------------------

TEST_F(Engine, MalformedCodeEndsWithAFatalError) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    const char* message;
  };
  // Each case is code that must stop the run with exit code 2 and a message containing the given
  // text.
  std::vector<Case> cases;
  {
    Asm a;
    // An offset of 2000 lands far past the function's end.
    a.op(OP_JUMP).u16(2000).ret();
    cases.push_back({"jump outside", a.code, "jump outside the function"});
  }
  {
    Asm a;
    // An address far past the strings the image holds.
    a.push_string(imgfmt::make_address(0, 32000)).op(OP_POP).ret();
    cases.push_back({"operand past the segment", a.code, "string constant"});
  }
  {
    Asm a;
    // No function 1999 is ever added.
    a.op(OP_PUSH_UNINIT).call(1999, 0).op(OP_POP).ret();
    cases.push_back({"call without entry", a.code, "call of a function without table entry"});
  }
  {
    Asm a;
    a.op(OP_POP).ret();
    // POP on an empty stack.
    cases.push_back({"pop of nothing", a.code, "takes more cells"});
  }
  {
    Asm a;
    a.push_local(-1).op(OP_POP).ret();
    // BEGIN reserves no locals, so local -1 lies outside its frame.
    cases.push_back({"local outside the frame", a.code, "local variable outside the frame"});
  }
  {
    Asm a;
    a.op(OP_PUSH_LOCAL).u16(5).op(OP_POP).ret();
    // An offset of 5 bytes is not a whole number of cells.
    cases.push_back({"offset not a cell", a.code, "not a whole cell"});
  }
  {
    Asm a;
    a.push_int(1);  // falls off the end into filler and beyond
    cases.push_back({"no return", a.code, "invalid program image"});
  }
  {
    Asm a;
    size_t top = a.here();
    a.push_int(1).jump_back(OP_JUMP, top);  // pushes forever
    cases.push_back({"unbounded pushes", a.code, "stack depth"});
  }
  for (const Case& c : cases) {
    // A fresh engine and writer per case, each run inside its own EXPECT_EXIT child.
    SetUp();
    w = vexc::ImageWriter();
    Asm a;
    a.code = c.code;
    EXPECT_EXIT(run_begin(a), testing::ExitedWithCode(2), c.message) << c.what;
  }
}

TEST_F(Engine, UnassignedOpcodeIsReportedWhenReached) {
  Asm a;
  a.u8(0x0E).ret();
  EXPECT_EXIT(run_begin(a), testing::ExitedWithCode(2), "unrecognized opcode");
}

// The disassembly of code without its function header, for messages.
std::string listing(const std::vector<uint8_t>& code) {
  // A zero header of kFunctionHeaderSize bytes lets disassemble_function find the code where it
  // expects it.
  std::vector<uint8_t> function(kFunctionHeaderSize, 0);
  function.insert(function.end(), code.begin(), code.end());
  return disassemble_function(function.data(), function.size(), nullptr);
}

// A run of random code may end normally (0), with a fatal or internal error
// (2) or by the alarm while looping (3); anything else, a signal or a
// sanitizer's exit status, is a fault.
bool ended_cleanly(int status) {
  if (!WIFEXITED(status)) return false;
  int code = WEXITSTATUS(status);
  return code == 0 || code == 2 || code == 3;
}

// Random code never crashes: every run ends normally, with a fatal error, or
// is still looping when the alarm ends it.
TEST_F(Engine, RandomCodeNeverCrashes) {
  // A fixed seed makes every failing round repeatable.
  std::mt19937 random(12345);
  // Operations picked at random; their operands are patched below so that most point at things
  // that exist.
  const Op safe_ops[] = {
      OP_COMPARE, OP_TO_STRING, OP_TO_INT, OP_TO_NUMBER, OP_AND_JUMP, OP_OR_JUMP, OP_NOT, OP_TO_BOOL,
      OP_STORE_ELEMENT, OP_LOAD_ELEMENT, OP_TEST_ELEMENT, OP_PUSH_GLOBAL_ARRAY, OP_PUSH_LOCAL_ARRAY,
      OP_LOAD_ELEMENT_ARRAY, OP_STORE_GLOBAL, OP_PUSH_GLOBAL, OP_STORE_LOCAL, OP_PUSH_LOCAL, OP_PUSH_INT,
      OP_PUSH_FLOAT, OP_PUSH_STRING, OP_CONCAT, OP_DIVIDE, OP_PUSH_UNINIT, OP_PUSH_N_UNINIT, OP_JUMP,
      OP_JUMP_IF_TRUE, OP_JUMP_IF_FALSE, OP_POP, OP_SUBTRACT, OP_MODULO, OP_NEGATE, OP_ADD, OP_MULTIPLY,
      OP_DUP, OP_ADD_INT, OP_RESERVE, OP_FOR_IN_START, OP_FOR_IN_NEXT, OP_DELETE, OP_SWAP, OP_PUSH_NEW_ARRAY,
      OP_PUSH_REF_GLOBAL, OP_PUSH_REF_LOCAL, OP_MAKE_REF_ELEMENT, OP_ENSURE_ARRAY, OP_CALL_FUNCTION,
      OP_RETURN_VALUE, OP_RETURN, OP_EXIT, OP_REF_STACK_PUSH, OP_REF_STACK_POP,
  };
  const char* rounds_text = std::getenv("VEX_FUZZ_ROUNDS");  // longer runs by hand
  // 60 rounds unless VEX_FUZZ_ROUNDS asks for more.
  int rounds = rounds_text ? std::atoi(rounds_text) : 60;
  for (int round = 0; round < rounds; ++round) {
    SetUp();
    w = vexc::ImageWriter();
    uint32_t s = w.add_string("12");
    int g = global("g");
    std::vector<uint8_t> code;
    int length = 8 + int(random() % 40);
    for (int k = 0; k < length; ++k) {
      // Every fourth round is raw random bytes rather than instructions.
      if (round % 4 == 3) {  // raw bytes
        code.push_back(uint8_t(random()));
        continue;
      }
      Op o = safe_ops[random() % (sizeof safe_ops / sizeof safe_ops[0])];
      code.push_back(opcode_byte(o));
      const OperationInfo& info = operations[o];
      // The operand length is the instruction length from the operations table less the opcode
      // byte.
      size_t operand_bytes = info.length - 1u;
      std::vector<uint8_t> operand(operand_bytes);
      for (auto& b : operand) b = uint8_t(random());
      // String and global operands point at the image's only string and only global.
      if (o == OP_PUSH_STRING) operand = {uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24)};
      if (o == OP_PUSH_GLOBAL || o == OP_STORE_GLOBAL || o == OP_PUSH_GLOBAL_ARRAY || o == OP_PUSH_REF_GLOBAL)
        operand = {uint8_t(g), uint8_t(g >> 8)};
      if (o == OP_PUSH_LOCAL || o == OP_STORE_LOCAL || o == OP_PUSH_LOCAL_ARRAY || o == OP_PUSH_REF_LOCAL ||
          o == OP_FOR_IN_START) {
        // Local cells from -3 to 1, on both sides of the frame.
        int cell = int(random() % 5) - 3;
        operand = {uint8_t(cell * 12), uint8_t((cell * 12) >> 8)};
      }
      if (o == OP_CALL_FUNCTION) operand = {uint8_t(random() % 3), 0, 0xE8, 0x03};  // calls itself (1000)
      if (o == OP_RESERVE || o == OP_PUSH_N_UNINIT) operand[0] %= 8, operand.back() = o == OP_RESERVE ? 0 : operand.back();
      if (o == OP_JUMP || o == OP_JUMP_IF_TRUE || o == OP_JUMP_IF_FALSE || o == OP_AND_JUMP || o == OP_OR_JUMP ||
          o == OP_FOR_IN_NEXT) {
        // Jump offsets from -20 to 19, mostly within or near the function.
        int offset = int(random() % 40) - 20;
        operand[0] = uint8_t(offset);
        operand[1] = uint8_t(offset >> 8);
      }
      code.insert(code.end(), operand.begin(), operand.end());
    }
    // A final RETURN, which random jumps and raw bytes may still miss.
    code.push_back(opcode_byte(OP_RETURN));
    Asm a;
    a.code = code;
    // Each round runs in a child: a two-second alarm ends a loop with exit 3, which ended_cleanly
    // accepts.
    EXPECT_EXIT(
        {
          std::signal(SIGALRM, [](int) { _exit(3); });
          alarm(2);
          run_begin(a);
          _exit(0);
        },
        ended_cleanly, "")
        << "round " << round;
  }
}

// Well-formed random code: every instruction finds the cells it takes, so
// the decoder accepts most functions and the operations meet every kind of
// value.  Runs end normally or with a fatal or internal error (an
// operation given a kind that compiled code never gives it), never a crash.
int outcomes[4];

TEST_F(Engine, RandomWellFormedCodeNeverCrashes) {
  std::mt19937 random(777);
  // pops and pushes let the generator track the stack depth as it writes.
  struct Choice {
    Op op;
    int pops, pushes;
  };
  const Choice choices[] = {
      {OP_COMPARE, 2, 1}, {OP_TO_STRING, 1, 1}, {OP_TO_INT, 1, 1}, {OP_TO_FLOAT, 1, 1}, {OP_TO_NUMBER, 1, 1},
      {OP_NOT, 1, 1}, {OP_TO_BOOL, 1, 1}, {OP_STORE_ELEMENT, 3, 0}, {OP_LOAD_ELEMENT, 2, 1},
      {OP_TEST_ELEMENT, 2, 1}, {OP_PUSH_GLOBAL_ARRAY, 0, 1}, {OP_LOAD_ELEMENT_ARRAY, 2, 1},
      {OP_STORE_GLOBAL, 1, 0}, {OP_PUSH_GLOBAL, 0, 1}, {OP_STORE_LOCAL, 1, 0}, {OP_PUSH_LOCAL, 0, 1},
      {OP_PUSH_LOCAL_ARRAY, 0, 1}, {OP_PUSH_INT, 0, 1}, {OP_PUSH_FLOAT, 0, 1}, {OP_PUSH_STRING, 0, 1},
      {OP_PUSH_REGEX_SOURCE, 0, 1}, {OP_CONCAT, 2, 1}, {OP_PUSH_SUBSEP, 0, 1}, {OP_DIVIDE, 2, 1},
      {OP_PUSH_UNINIT, 0, 1}, {OP_POP, 1, 0}, {OP_SUBTRACT, 2, 1}, {OP_MODULO, 2, 1}, {OP_NEGATE, 1, 1},
      {OP_ADD, 2, 1}, {OP_POWER, 2, 1}, {OP_MATCH, 2, 1}, {OP_MULTIPLY, 2, 1}, {OP_DUP, 1, 2},
      {OP_ADD_INT, 1, 1}, {OP_PUSH_SPECIAL, 0, 1}, {OP_DELETE, 2, 0}, {OP_LOAD_FIELD, 1, 1},
      {OP_STORE_FIELD, 2, 0}, {OP_PUSH_NEW_ARRAY, 0, 1}, {OP_SWAP, 2, 2}, {OP_MATCH_RECORD_SOURCE, 0, 1},
      {OP_PUSH_REF_GLOBAL, 0, 1}, {OP_PUSH_REF_LOCAL, 0, 1}, {OP_MAKE_REF_ELEMENT, 2, 1},
      {OP_MAKE_REF_FIELD, 1, 1}, {OP_ENSURE_ARRAY, 1, 1}, {OP_CALL_FUNCTION, 2, 1}, {OP_FOR_IN_START, 1, 0},
      {OP_CHECK_TYPE, 1, 1}, {OP_CALL_BUILTIN, 2, 1},
  };
  const char* rounds_text = std::getenv("VEX_FUZZ_ROUNDS");
  int rounds = rounds_text ? std::atoi(rounds_text) : 40;
  for (int round = 0; round < rounds; ++round) {
    SetUp();
    w = vexc::ImageWriter();
    const uint32_t strings[] = {w.add_string("12"), w.add_string("a.c"), w.add_string(""), w.add_string("x y z")};
    const int globals[] = {global("g1"), global("g2"), global("g3")};
    // Callee 1000: takes one parameter, uses it as a value, an array and a
    // reference target, and returns it.
    Asm callee;
    callee.push_int(1).store_local(1).push_local(1).op(OP_RETURN_VALUE);
    int callee_id = w.add_function(callee.code, 1, "p;", vexc::kNoSource, "callee");
    Asm a;
    const int locals = 3;
    a.op(OP_RESERVE).u16(locals);
    int depth = 0;
    int length = 10 + int(random() % 60);
    for (int k = 0; k < length; ++k) {
      const Choice& c = choices[random() % (sizeof choices / sizeof choices[0])];
      // An operation needing more cells than are on the stack is skipped.
      if (c.pops > depth) continue;
      uint32_t pick = uint32_t(random());
      switch (c.op) {
        case OP_COMPARE: a.op(c.op).u8(2 * int(pick % 6)); break;
        case OP_PUSH_GLOBAL_ARRAY: case OP_STORE_GLOBAL: case OP_PUSH_GLOBAL: case OP_PUSH_REF_GLOBAL:
          a.op(c.op).u16(globals[pick % 3]);
          break;
        case OP_STORE_LOCAL: case OP_PUSH_LOCAL: case OP_PUSH_LOCAL_ARRAY: case OP_PUSH_REF_LOCAL:
        case OP_FOR_IN_START:
          // One of the three reserved locals, as a negative byte offset.
          a.op(c.op).u16(-int(1 + pick % locals) * kStoredCellSize);
          break;
        // Values from -3 to 3, or from INT32_MAX - 6 to INT32_MAX when bit 6 of pick is set, so
        // additions can overflow.
        case OP_PUSH_INT: a.push_int(int32_t(pick % 7) - 3 + (pick & 64 ? INT32_MAX - 3 : 0)); break;
        // Multiples of 1/8 from -125 to 125, with zero to two places.
        case OP_PUSH_FLOAT: a.push_float(double(int32_t(pick % 2001) - 1000) / 8, int(pick % 3)); break;
        case OP_PUSH_STRING: a.push_string(strings[pick % 4]); break;
        case OP_PUSH_REGEX_SOURCE: case OP_MATCH_RECORD_SOURCE: a.op(c.op).u32(strings[pick % 4]).u8(0); break;
        case OP_CONCAT: a.op(c.op).u8(2); break;
        case OP_ADD_INT: a.op(c.op).u32(pick % 5); break;
        case OP_PUSH_SPECIAL: a.op(c.op).u16(pick % 2 ? SV_NR - kSpecialFirst : SV_SUBSEP - kSpecialFirst); break;
        case OP_DELETE: a.op(c.op).u16(1 + pick % 2); break;
        case OP_CALL_FUNCTION:  // the result cell and one argument are the two cells on top
          a.op(c.op).u8(1).u8(1).u16(callee_id);
          break;
        case OP_CHECK_TYPE: a.op(c.op).u16(pick % 6); break;
        case OP_CALL_BUILTIN:  // length(x) or argcount-free typeof(x)
          a.op(c.op).u8(1).u8(1).u16(pick % 2 ? BI_length : BI_typeof);
          break;
        default: a.op(c.op); break;
      }
      // DELETE's change in depth comes from its operand, read back from the bytes just written.
      depth += c.op == OP_DELETE ? 0 : c.pushes - c.pops;
      if (c.op == OP_DELETE) depth -= a.code[a.code.size() - 2];
      // The tracked depth never goes below zero.
      if (depth < 0) depth = 0;
    }
    a.ret();
    int b = w.add_function(a.code, 0, ";", vexc::kNoSource, "");
    w.set_phase(kOffBeginFunction, b);
    EXPECT_EXIT(
        {
          std::signal(SIGALRM, [](int) { _exit(3); });
          alarm(2);
          load();
          awk_begin_exec();
          _exit(0);
        },
        [](int status) {
          // The predicate runs in the test process, so the tally survives the child: exit codes
          // are counted modulo 4 and a signal counts as 3.
          ++outcomes[WIFEXITED(status) ? WEXITSTATUS(status) & 3 : 3];
          return ended_cleanly(status);
        },
        "")
        << "round " << round << "\n" << listing(a.code);
  }
  // The tally is printed only for hand runs that set VEX_FUZZ_ROUNDS.
  if (rounds_text)
    std::printf("ran to the end %d, fatal %d, still looping %d\n", outcomes[0], outcomes[2], outcomes[3]);
}

// ---------------------------------------------------------------------------
// Disassembler
// ---------------------------------------------------------------------------

TEST_F(Engine, DisassemblerShowsNamesOperandsTargetsAndStrings) {
  uint32_t hello = w.add_string("hi \"there\"\n");
  int g = global("g");
  Asm a;
  a.op(OP_LINE).u16(215).op(OP_PUSH_UNINIT).push_string(hello).builtin(BI_print, 1).op(OP_POP);
  a.push_global(g);
  size_t j = a.jump(OP_JUMP_IF_FALSE);
  a.push_int(-5).op(OP_PUSH_SPECIAL).u16(SV_NR - kSpecialFirst).op(OP_COMPARE).u8(kGreaterEqual).store_global(g);
  a.bind(j);
  a.push_local(-1).op(OP_POP);
  a.ret();
  // A ten-byte zero header ahead of the code, so the listing's addresses start at 000a.
  std::vector<uint8_t> function(10, 0);
  function[2] = 0;
  function.insert(function.end(), a.code.begin(), a.code.end());
  function.push_back(0x20);  // filler
  // Lookup the disassembler uses to print string constants; any other address gives no text.
  StringLookup strings = [&](uint32_t address) -> std::optional<std::string> {
    if (address == hello) return std::string("hi \"there\"\n");
    return std::nullopt;
  };
  std::string text = disassemble_function(function.data(), function.size(), strings);
  EXPECT_NE(text.find("  000a  LINE 215\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  000d  PUSH_UNINIT\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PUSH_STRING \"hi \\\"there\\\"\\n\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CALL_BUILTIN 1, 1, 1 (print)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PUSH_GLOBAL 8018\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PUSH_INT -5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PUSH_SPECIAL 25 (NR)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("COMPARE >=\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PUSH_LOCAL local 1\n"), std::string::npos) << text;
  // The conditional jump names its target, which carries a label.
  size_t jump_line = text.find("JUMP_IF_FALSE ");
  ASSERT_NE(jump_line, std::string::npos);
  // 14 is the length of "JUMP_IF_FALSE ", so the next four characters are the target address,
  // which must also appear as a label.
  std::string target = text.substr(jump_line + 14, 4);
  EXPECT_NE(text.find("L" + target + ":\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("TEST_ELEMENT"), std::string::npos) << "filler is not code: " << text;
}

TEST_F(Engine, DisassemblerReadsAWholeImage) {
  uint32_t hello = w.add_string("hello");
  Asm a;
  a.op(OP_PUSH_UNINIT).push_string(hello).builtin(BI_print, 1).op(OP_POP).ret();
  int b = w.add_function(a.code, 0, ";", vexc::kNoSource, "");
  w.set_phase(kOffBeginFunction, b);
  std::vector<uint8_t> bytes = w.finish();
  std::string text = disassemble_image(bytes.data(), bytes.size());
  // BEGIN is listed under 1000, the id DeepRecursionIsAStackOverflowNotACrash shows the first
  // added function gets.
  EXPECT_NE(text.find("; BEGIN: function 1000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("function 1000:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PUSH_STRING \"hello\""), std::string::npos) << text;
  EXPECT_NE(text.find("RETURN"), std::string::npos) << text;
}

}  // namespace
