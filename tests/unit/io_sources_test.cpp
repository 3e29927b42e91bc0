// Tests of the main input: the ARGV walk (empty elements, ARGI, wildcard
// operands, a non-array ARGV) with NR, FNR and FILENAME, and the console
// prompt shown on a terminal.
#include <sys/stat.h>

#include <cstring>

#include "core/array.h"
#include "core/engine.h"
#include "io_fixture.h"
#include "platform/platform.h"
#ifndef _WIN32
#include "terminal_child.h"
#endif

namespace {

class SourcesTest : public IoTest {
 protected:
  void TearDown() override {
    while (next_input_source()) {
    }
    IoTest::TearDown();
  }
  static void set_global_int(int id, int value) {
    Cell c;
    set_int(&c, value);
    cell_assign(global_cell(id), &c);
  }
  static void set_argv(const std::vector<std::string>& operands) {
    Array* a = array_new();
    for (size_t i = 0; i < operands.size(); ++i) {
      Cell c;
      set_field(&c, string_new(operands[i].data(), operands[i].size()));
      array_set_text(a, std::to_string(i + 1).c_str(), &c);
    }
    Cell c;
    c.tag = TAG_ARRAY;
    c.places = 0;
    c.v.bits = 0;
    c.v.a = a;
    cell_release(global_cell(imgfmt::G_ARGV));
    *global_cell(imgfmt::G_ARGV) = c;
    set_global_int(imgfmt::G_ARGC, int(operands.size()) + 1);
    set_global_int(imgfmt::G_ARGI, 1);
  }
  // FILENAME:FNR:NR:record for every record of the main input.
  static std::vector<std::string> main_input() {
    std::vector<std::string> out;
    while (String* r = read_record(nullptr)) {
      Cell name, fnr, nr;
      read_special(imgfmt::SV_FILENAME, &name);
      read_special(imgfmt::SV_FNR, &fnr);
      read_special(imgfmt::SV_NR, &nr);
      out.push_back(text_of(name.v.s) + ":" + std::to_string(fnr.v.i) + ":" +
                    std::to_string(nr.v.i) + ":" + text_of(r));
      cell_release(&name);
      string_release(r);
    }
    return out;
  }
};

TEST_F(SourcesTest, WalksArgvSkippingEmptyElements) {
  set_number(imgfmt::SV_NR, 0);
  write_file("a", "1\n2\n");
  write_file("b", "3\n");
  set_argv({"a", "", "b"});
  EXPECT_EQ(main_input(), (std::vector<std::string>{"a:1:1:1", "a:2:2:2", "b:1:3:3"}));
  Cell argi;
  read_special(imgfmt::G_ARGI, &argi);
  EXPECT_EQ(argi.v.i, 4);
}

TEST_F(SourcesTest, ArgiCanRevisitAnOperand) {
  set_number(imgfmt::SV_NR, 0);
  write_file("a", "x\n");
  set_argv({"a", "a"});
  set_global_int(imgfmt::G_ARGI, 2);
  EXPECT_EQ(main_input(), (std::vector<std::string>{"a:1:1:x"}));
}

TEST_F(SourcesTest, ExpandedWildcardOperandsSkipDirectoriesAndHiddenFiles) {
  set_number(imgfmt::SV_NR, 0);
  write_file("w1.txt", "one\n");
  write_file("w2.txt", "two\n");
  write_file(".w3.txt", "hidden\n");
  ASSERT_EQ(mkdir("wdir.txt", 0755), 0);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  write_file("sub/s.txt", "deep\n");
  engine.exit_status = 0;
  // Where the runtime expands operands itself (Windows); on POSIX systems the
  // shell has done it and the runtime reads "*w*.txt" as a name.
  struct Expanding {
    Expanding() { os_expand_wildcards = true; }
    ~Expanding() { os_expand_wildcards = false; }
  } expanding;
  testing::internal::CaptureStderr();
  set_argv({"*w*.txt", "*.none", "sub/*.txt"});
  std::vector<std::string> got = main_input();
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<std::string>{"w1.txt:1:1:one", "w2.txt:1:2:two", "sub/s.txt:1:3:deep"}));
  EXPECT_NE(messages.find("Can not open file: \"*.none\""), std::string::npos) << messages;
  EXPECT_EQ(engine.exit_status, 1);
  engine.exit_status = 0;
}

TEST_F(SourcesTest, NonArrayArgvEndsTheInput) {
  set_global_int(imgfmt::G_ARGC, 2);
  set_global_int(imgfmt::G_ARGI, 1);
  set_global_int(imgfmt::G_ARGV, 5);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(next_input_source());
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("ARGV has been changed to a non-array"), std::string::npos) << messages;
}

// On POSIX terminals (the Windows console is tested under Wine by
// tests/win32/wine_checks.py).
#ifndef _WIN32
// vexc running a program on a new pseudo-terminal that is its controlling
// terminal and its standard output; standard input is the terminal too, or
// /dev/null.
struct TerminalRun {
  int master = -1;
  pid_t child = -1;
  std::string output;

  bool start(const char* program, bool input_from_terminal) {
    std::string vexc = built_tool("vexc");
    std::string slave_name;
    master = open_pseudo_terminal(&slave_name);
    if (master < 0) return false;
    child = fork();
    if (child == 0) {
      int slave = take_controlling_terminal(slave_name);
      if (slave < 0) _exit(126);
      dup2(input_from_terminal ? slave : open("/dev/null", O_RDONLY), 0);
      dup2(slave, 1);
      dup2(slave, 2);
      execl(vexc.c_str(), "vexc", program, static_cast<char*>(nullptr));
      _exit(127);
    }
    return child > 0;
  }
  // Reads until wanted appears after offset from (or about ten seconds pass).
  void read_until(const std::string& wanted, size_t from = 0) {
    for (int i = 0; i < 100 && output.find(wanted, from) == std::string::npos; ++i)
      if (read_ready(master, &output, 100, 256) < 0) break;
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(master, text.data(), text.size()), ssize_t(text.size()));
  }
  int finish() {
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    return status;
  }
};

bool have_vexc() { return have_built_tool("vexc"); }

// The prompt appears on a terminal before each record read from it.
TEST_F(SourcesTest, ConsolePromptOnATerminal) {
  if (!have_vexc()) GTEST_SKIP() << "no vexc in " << VEX_BIN_DIR;
  TerminalRun run;
  ASSERT_TRUE(run.start("{ print \"got \" $0 }", true));
  run.read_until("qrun input? ");
  run.type("hello\n");
  run.read_until("got hello");
  run.read_until("got hello\r\nqrun input? ");
  run.type("\x04");
  int status = run.finish();
  const std::string& output = run.output;
  size_t prompt = output.find("qrun input? ");
  size_t record = output.find("got hello");
  ASSERT_NE(prompt, std::string::npos) << output;
  ASSERT_NE(record, std::string::npos) << output;
  EXPECT_LT(prompt, record);
  EXPECT_NE(output.find("qrun input? ", record), std::string::npos) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

// The console names, in any case, read the controlling terminal, not a
// file of that name and not standard input.
TEST_F(SourcesTest, ConsoleNamesReadTheTerminal) {
  if (!have_vexc()) GTEST_SKIP() << "no vexc in " << VEX_BIN_DIR;
  TerminalRun run;
  ASSERT_TRUE(run.start("BEGIN { getline a < \"con\"; getline b < \"/Dev/Tty\"; getline c < \"CON\";"
                        " print \"read \" a \"+\" b \"+\" c }",
                        false));
  run.type("one\ntwo\nthree\n");
  run.read_until("read one+two+three");
  int status = run.finish();
  EXPECT_NE(run.output.find("read one+two+three"), std::string::npos) << run.output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.output;
}

#endif

}  // namespace
