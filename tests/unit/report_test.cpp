// Diagnostics: severity letters, the prefix, location and input-position
// suffixes, the 79-column break, the WARNINGS filter, stopping letters, the
// internal-error number, and floating-point and math-library conditions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/cell.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/loader.h"
#include "image_writer.h"
#include "loaded_image.h"
#include "scratch_folder.h"

using namespace imgfmt;
using ::testing::ExitedWithCode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

int function_with_source = 0;

// An image with one function whose source file is prog.awk, and one whose
// source file name is longer than the prefix buffer.
void load_sample() {
  vexc::ImageWriter w;
  int prog = w.add_source_file("C:\\work\\prog.awk", 0, 0);
  int huge = w.add_source_file(std::string(600, 'n') + ".awk", 0, 0);
  std::vector<uint8_t> ret = {opcode_byte(OP_RETURN)};
  function_with_source = w.add_function(ret, 0, ";", prog, "f");
  w.add_function(ret, 0, ";", huge, "g");
  // A folder of this process: ctest runs the cases of this program side by side.
  std::string path = scratch_folder() + "/report_test.ae";
  load_image_bytes(path, w.finish());
}

void set_special_text(int id, const char* text) {
  Cell value;
  set_string(&value, string_from_text(text));
  write_special(id, &value);
  cell_release(&value);
}

void set_special_int(int id, int32_t n) {
  Cell value;
  set_int(&value, n);
  write_special(id, &value);
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    strings_init();
    load_sample();
    specials_init();
    set_message_name("dropkiln");
    warnings_mask = 7;
    float_mask = int32_t(0xFFFFFFCDu);
    errors_continue = false;
    engine.function = 0;
    engine.line = 0;
    engine.statements = 0;
  }
};

// One message line as the reporter lays it out: the message moves to its own
// indented line when prefix and message reach 79 columns.
std::string line(const std::string& prefix, const std::string& message) {
  return prefix + (prefix.size() + message.size() >= 79 ? "\n     " : "") + message + "\n";
}

template <typename F>
std::string captured(F&& f) {
  CaptureStderr();
  f();
  return GetCapturedStderr();
}

TEST_F(Report, LevelWordsAndPrefix) {
  struct {
    char letter;
    const char* expected;
  } cases[] = {
      {'W', "dropkiln: warning: text\n"}, {'A', "dropkiln: warning: text\n"},
      {'N', "dropkiln: note: text\n"},    {'D', "dropkiln: error: text\n"},
      {'M', "dropkiln: text\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(captured([&] { report(c.letter, "%s", "text"); }), c.expected) << c.letter;
  errors_continue = true;
  EXPECT_EQ(captured([] { report('E', "went on"); }), "dropkiln: error: went on\n");
}

TEST_F(Report, WarningsFilter) {
  warnings_mask = 0;
  EXPECT_EQ(captured([] { report('W', "w"); report('A', "a"); report('N', "n"); report('w', "w"); }), "");
  EXPECT_EQ(captured([] { report('D', "d"); report('M', "m"); }), "dropkiln: error: d\ndropkiln: m\n");
  warnings_mask = 2;
  EXPECT_EQ(captured([] { report('W', "w"); report('A', "a"); report('N', "n"); }),
            "dropkiln: warning: a\n");
  warnings_mask = 4;
  EXPECT_EQ(captured([] { report('W', "w"); report('N', "n"); }), "dropkiln: note: n\n");
}

TEST_F(Report, LongMessagesBreakAfterThePrefix) {
  // "dropkiln: warning: " is 19 characters: 60 more reach column 79.
  std::string fits(59, 'x'), breaks(60, 'y');
  EXPECT_EQ(captured([&] { report('W', "%s", fits.c_str()); }), "dropkiln: warning: " + fits + "\n");
  EXPECT_EQ(captured([&] { report('W', "%s", breaks.c_str()); }),
            "dropkiln: warning: \n     " + breaks + "\n");
}

TEST_F(Report, LocationAndInputPosition) {
  engine.function = function_with_source;
  engine.line = 12 | 0x8000;  // only the low 15 bits are the line
  EXPECT_EQ(captured([] { report('w', "x"); }), "dropkiln: warning in C:\\work\\prog.awk(line 12) (NR=0): x\n");

  set_special_text(SV_FILENAME, "data.txt");
  set_special_int(SV_FNR, 3);
  set_special_int(SV_NR, 7);
  EXPECT_EQ(captured([] { report('n', "x"); }),
            "dropkiln: note in C:\\work\\prog.awk(line 12) (FILENAME=\"data.txt\" FNR=3): x\n");
  set_special_text(SV_FILENAME, "-");
  EXPECT_EQ(captured([] { report('d', "x"); }), "dropkiln: error in C:\\work\\prog.awk(line 12) (NR=7): x\n");

  // No line, no function or no source file: no location, position still.
  engine.line = 0;
  EXPECT_EQ(captured([] { report('w', "x"); }), "dropkiln: warning (NR=7): x\n");
  engine.line = 5;
  engine.function = 0;
  EXPECT_EQ(captured([] { report('w', "x"); }), "dropkiln: warning (NR=7): x\n");
  // Upper case: neither.
  engine.function = function_with_source;
  EXPECT_EQ(captured([] { report('W', "x"); }), "dropkiln: warning: x\n");
}

TEST_F(Report, PiecesThatDoNotFitThePrefixAreDropped) {
  engine.function = function_with_source + 1;  // source name of 604 characters
  engine.line = 3;
  EXPECT_EQ(captured([] { report('w', "x"); }), "dropkiln: warning (NR=0): x\n");
}

TEST_F(Report, StoppingLetters) {
  EXPECT_EXIT(report('F', "gone"), ExitedWithCode(2), "^dropkiln: fatal error: gone\n$");
  EXPECT_EXIT(report('E', "stop"), ExitedWithCode(2), "^dropkiln: error: stop\n$");
  EXPECT_EXIT(report('I', "bad"), ExitedWithCode(2), "^dropkiln: internal error: bad\n$");
  EXPECT_EXIT(report('Q', "never shown"), ExitedWithCode(2), "^internal error \\(oops\\)\n$");
  engine.function = function_with_source;
  engine.line = 4;
  // 'i' adds the location but not the input position.
  EXPECT_EXIT(report('i', "out of memory"), ExitedWithCode(2),
              "^dropkiln: internal error in C:.work.prog.awk\\(line 4\\): out of memory\n$");
}

TEST_F(Report, InternalErrorNumberInLowerCaseHex) {
  EXPECT_EXIT(internal_error(0x3D05), ExitedWithCode(2),
              "dropkiln: internal error: \n     #3d05H \\(please call Vexmor Automation with this number\\)");
  EXPECT_EXIT(internal_error(0x1403), ExitedWithCode(2), "#1403H ");
  EXPECT_EXIT(internal_error(0x21), ExitedWithCode(2), "#21H ");
}

TEST_F(Report, SharedMessages) {
  EXPECT_EQ(captured([] { report_bad_argument("substr"); }), "dropkiln: warning (NR=0): invalid argument to substr\n");
  EXPECT_EQ(captured([] { report_no_handles(); }),
            "dropkiln: warning (NR=0): \n     Out of file handles; use close() to close some files or pipes.\n");
}

TEST_F(Report, FloatingPointConditionsRepeatGuardAndMask) {
  engine.function = function_with_source;
  engine.line = 9;
  engine.statements = 100;
  const std::string divide =
      line("dropkiln: warning in C:\\work\\prog.awk(line 9) (NR=0): ", "floating point: divide by zero");
  EXPECT_EQ(captured([] { fp_condition(3); fp_condition(3); }), divide);
  engine.statements = 99;  // the statement runs again
  EXPECT_EQ(captured([] { fp_condition(3); }), divide);
  set_special_int(SV_NR, 1);  // next record
  engine.statements = 99;
  EXPECT_EQ(captured([] { fp_condition(3); }),
            line("dropkiln: warning in C:\\work\\prog.awk(line 9) (NR=1): ", "floating point: divide by zero"));

  // Underflow (16) and precision loss (32) are off by default.
  EXPECT_EQ(captured([] { fp_condition(1); fp_condition(5); }), "");
  float_mask = -1;
  engine.line = 10;
  EXPECT_EQ(captured([] { fp_condition(7); }),
            line("dropkiln: warning in C:\\work\\prog.awk(line 10) (NR=1): ", "hex number larger than 8 digits"));
  warnings_mask = 5;  // A class off
  EXPECT_EQ(captured([] { fp_condition(0); }), "");
}

TEST_F(Report, StatusCheckReportsOneConditionInOrder) {
  volatile double zero = 0.0, one = 1.0, huge = 1e308;
  fp_clear();
  EXPECT_EQ(captured([&] {
              volatile double r = one / zero;
              r = huge * huge;  // overflow as well: divide by zero wins
              (void)r;
              fp_check();
            }),
            "dropkiln: warning (NR=0): floating point: divide by zero\n");
  // 0/0 is an invalid operation: status bit 0x10 is clear in the default mask.
  EXPECT_EQ(captured([&] {
              volatile double r = zero / zero;
              (void)r;
              fp_check();
            }),
            "");
  float_mask = -1;
  engine.statements = 1;
  EXPECT_EQ(captured([&] {
              volatile double r = zero / zero;
              (void)r;
              fp_check();
            }),
            "dropkiln: warning (NR=0): floating point: invalid operation\n");
  // fp_clear forgets a pending condition.
  engine.statements = 2;
  EXPECT_EQ(captured([&] {
              volatile double r = one / zero;
              (void)r;
              fp_clear();
              fp_check();
            }),
            "");
}

TEST_F(Report, MathLibraryConditions) {
  EXPECT_EQ(captured([] { math_error(MATH_SING, "log"); }), "dropkiln: warning (NR=0): log function argument singularity\n");
  EXPECT_EQ(captured([] { math_error(MATH_DOMAIN, "sqrt"); }), "dropkiln: warning (NR=0): sqrt function invalid argument\n");
  EXPECT_EQ(captured([] { math_error(99, "exp"); }), "dropkiln: warning (NR=0): exp function total loss of significance\n");
  float_mask = int32_t(0xFFFFFFCDu) & ~128;
  EXPECT_EQ(captured([] { math_error(MATH_SING, "log"); }), "");
  float_mask = 0;
  EXPECT_EQ(captured([] { math_error(99, "exp"); }), "");
  float_mask = 0x10000;  // only bits outside 0xFFFF: "any other kind" stays silent
  EXPECT_EQ(captured([] { math_error(99, "exp"); }), "");
}

}  // namespace
