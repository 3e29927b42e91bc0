// Console events as signals sent to a running vexrun: the actions of the
// SIGNAL array, the abort message and status, handler functions, the
// triple-interrupt rule and the ending events during a blocked read.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "terminal_child.h"

namespace {

// A vexrun child running one compiled program, with pipes on its standard
// streams and the console-event signals at their defaults (or SIGINT
// ignored, as for a background job).
class Program {
 public:
  Program(const std::string& source, bool ignore_interrupt = false) {
    available_ = have_built_tool("vexrun");
    if (!available_) return;
    program_.emplace(source, "signals_test");
    std::string vexrun = built_tool("vexrun");
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
      if (ignore_interrupt) signal(SIGINT, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execl(vexrun.c_str(), "vexrun", program_->image().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (!available_) return;
    if (pid_ > 0 && !finished_) kill_child(pid_);
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }
  bool available() const { return available_; }

  // Waits until the program has printed "ready" (it flushes after it).
  bool ready() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out_text_.find("ready\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Small reads: what follows "ready" stays in the pipe.
      if (read_ready(out_, &out_text_, 100, 64) < 0) return false;
    }
    return true;
  }
  void send(int signal_number, int pause_ms = 150) {
    kill(pid_, signal_number);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  void type(const std::string& text) {
    if (write(in_, text.data(), text.size()) != ssize_t(text.size())) ADD_FAILURE() << "write";
  }
  void close_input() {
    close(in_);
    in_ = -1;
  }
  // Waits for the end (at most 20 s); the exit status, or 1000 + signal.
  int finish() {
    int status = 0;
    finished_ = wait_for_child(pid_, 20, &status, [this] {
      out_text_ += read_available(out_, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    if (!finished_) return -1;
    out_text_ += read_available(out_, 0);
    err_text_ = read_available(err_, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  std::string out() const { return out_text_; }
  std::string err() const { return err_text_; }

 private:
  bool available_ = false;
  bool finished_ = false;
  std::optional<CompiledProgram> program_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

#define START(program)                                          \
  if (!(program).available()) GTEST_SKIP() << "no vexrun built"; \
  ASSERT_TRUE((program).ready()) << (program).err()

// A program that waits for one line of input (a blocked read) and then ends.
const char* const kWaitForLine =
    "BEGIN { print \"ready\"; fflush(); getline line; print \"got\", line }\n"
    "END { print \"end\" }\n";

TEST(Signals, IgnoreLeavesTheProgramRunning) {
  const char* settings[] = {
      "SIGNAL[\"SIGINT\"] = \"IGNORE\"",
      "SIGNAL[\"SIGINT\"] = \"FAIL\"",
  };
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    Program p(std::string("BEGIN { ") + setting + " }\n" + kWaitForLine);
    START(p);
    p.send(SIGINT);
    p.send(SIGINT);
    p.send(SIGINT);
    p.type("line\n");
    p.close_input();
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(p.out(), "ready\ngot line\nend\n");
    EXPECT_EQ(p.err(), "");
  }
}

TEST(Signals, HandlerFunctionRunsAtTheNextStatementAfterEachInterrupt) {
  Program p(
      "function onint() { print \"caught\"; n++ }\n"
      "BEGIN { SIGNAL[\"SIGINT\"] = \"onint\"; print \"ready\"; fflush()\n"
      "  while (n < 2) x++\n"
      "  print \"handled\", n }\n");
  START(p);
  p.send(SIGINT, 300);
  p.send(SIGINT, 300);
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(p.out(), "ready\ncaught\ncaught\nhandled 2\n");
}

TEST(Signals, AbortAndDefaultEndWithTheMessageAndStatus255) {
  struct Case {
    const char* setting;
    int signal_number;
    const char* message;
  } cases[] = {
      {"SIGNAL[\"SIGINT\"] = \"ABORT\"", SIGINT, "prog: program aborted by SIGINT signal\n"},
      {"", SIGINT, "prog: program aborted by SIGINT signal\n"},
      {"", SIGQUIT, "prog: program aborted by BREAK signal\n"},
      {"SIGNAL[\"BREAK\"] = \"FAIL\"; SIGNAL[\"SIGINT\"] = \"ABORT\"", SIGINT,
       "prog: program aborted by SIGINT signal\n"},
      // Deleting the element, or replacing SIGNAL by a non-array, means DEFAULT.
      {"SIGNAL[\"SIGINT\"] = \"IGNORE\"; delete SIGNAL[\"SIGINT\"]", SIGINT,
       "prog: program aborted by SIGINT signal\n"},
      {"SIGNAL[\"SIGINT\"] = \"IGNORE\"; SIGNAL = 0", SIGINT, "prog: program aborted by SIGINT signal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Program p(std::string("BEGIN { ") + c.setting + " }\n" + kWaitForLine);
    START(p);
    p.send(c.signal_number);
    EXPECT_EQ(p.finish(), 255);
    EXPECT_EQ(p.out(), "ready\n");  // END does not run
    EXPECT_EQ(p.err(), c.message);
  }
}

// Loops whose body has no statement of its own (no line instruction) are
// reached through their backward jump.
TEST(Signals, EndingEventsReachLoopsWithoutStatements) {
  struct Case {
    const char* loop;
    int signal_number;
    const char* message;
  } cases[] = {
      {"while (1);", SIGTERM, ""},
      {"while (1);", SIGHUP, ""},
      {"while (1);", SIGINT, "prog: program aborted by SIGINT signal\n"},
      {"for (;;) {}", SIGTERM, ""},
      {"do ; while (1)", SIGINT, "prog: program aborted by SIGINT signal\n"},
      // Comparisons fused with their jump, against a constant or a variable.
      {"do ; while (i < 1)", SIGTERM, ""},
      {"do ; while (i == j)", SIGINT, "prog: program aborted by SIGINT signal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    Program p(std::string("BEGIN { print \"ready\"; fflush(); ") + c.loop + " }\n");
    START(p);
    p.send(c.signal_number);
    EXPECT_EQ(p.finish(), 255);
    EXPECT_EQ(p.err(), c.message);
  }
}

TEST(Signals, WrongCaseActionIsANoteAndMeansDefault) {
  Program p(std::string("BEGIN { SIGNAL[\"SIGINT\"] = \"Abort\" }\n") + kWaitForLine);
  START(p);
  p.send(SIGINT);
  EXPECT_EQ(p.finish(), 255);
  EXPECT_NE(p.err().find("unrecognized SIGNAL value: Abort"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("program aborted by SIGINT signal"), std::string::npos) << p.err();
}

// A write to a full pipe blocks inside one statement and is retried after
// each interruption: nothing is served, the events only count.
TEST(Signals, ThreeInterruptsDuringALongStatementEndAtOnceWithStatus2) {
  Program p("BEGIN { print \"ready\"; fflush(); s = strdup(\"x\", 2000000); print s; print \"after\" }\n");
  START(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // until the write blocks
  p.send(SIGINT);
  p.send(SIGINT);
  p.send(SIGINT);
  EXPECT_EQ(p.finish(), 2);
  EXPECT_EQ(p.out().find("after"), std::string::npos);
  EXPECT_EQ(p.err(), "");
}

TEST(Signals, HangupAndTerminateEndABlockedReadWith255) {
  for (int s : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(s);
    Program p(kWaitForLine);
    START(p);
    p.send(s);
    EXPECT_EQ(p.finish(), 255);
    EXPECT_EQ(p.out(), "ready\n");
    EXPECT_EQ(p.err(), "");
  }
}

TEST(Signals, SleepAndSpawnWaitsServeAbortsAtOnce) {
  struct Case {
    const char* wait;
    int signal_number;
    const char* message;
  } cases[] = {
      {"sleep(20)", SIGINT, "prog: program aborted by SIGINT signal\n"},
      {"sleep(20)", SIGTERM, ""},
      {"spawn(\"sleep 8\")", SIGQUIT, "prog: program aborted by BREAK signal\n"},
      {"spawn(\"sleep 8\")", SIGHUP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    Program p(std::string("BEGIN { print \"ready\"; fflush(); ") + c.wait + "; print \"after\" }\n");
    START(p);
    auto start = std::chrono::steady_clock::now();
    p.send(c.signal_number);
    EXPECT_EQ(p.finish(), 255);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(p.out(), "ready\n");
    EXPECT_EQ(p.err(), c.message);
  }
}

TEST(Signals, TerminateRunsItsHandlerFunctionThenEnds) {
  Program p(std::string("function bye() { print \"bye\" }\nBEGIN { SIGNAL[\"SIGTERM\"] = \"bye\" }\n") +
            kWaitForLine);
  START(p);
  p.send(SIGTERM);
  EXPECT_EQ(p.finish(), 255);
  EXPECT_EQ(p.out(), "ready\nbye\n");
}

TEST(Signals, ASecondTerminateEndsAHandlerThatNeverReturns) {
  Program p(std::string("function stuck() { print \"stuck\"; fflush(); while (1) x++ }\n"
                        "BEGIN { SIGNAL[\"SIGTERM\"] = \"stuck\" }\n") +
            kWaitForLine);
  START(p);
  p.send(SIGTERM, 300);
  p.send(SIGTERM);
  EXPECT_EQ(p.finish(), 255);
  EXPECT_EQ(p.out(), "ready\nstuck\n");
}

TEST(Signals, InterruptIgnoredAtStartStaysIgnored) {
  Program p(kWaitForLine, true);
  START(p);
  p.send(SIGINT);
  p.type("x\n");
  p.close_input();
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(p.out(), "ready\ngot x\nend\n");
}

TEST(Signals, SignalArrayStartsWithEveryNameAtDefault) {
  Program p(
      "BEGIN { n = 0; for (k in SIGNAL) { n++; if (SIGNAL[k] != \"DEFAULT\") bad = bad k }\n"
      "  print n, bad, (\"SIGCRIT\" in SIGNAL), (\"SIGCLOSE\" in SIGNAL), (\"SIGHUP\" in SIGNAL)\n"
      "  print \"ready\" }\n");
  START(p);
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(p.out(), "6  1 1 1\nready\n");
}

}  // namespace
