// Keyboard and screen on a terminal: the decoding of the bytes a terminal
// sends into key events, and getkey, kbhit and the scr_ functions of a
// vexrun whose controlling terminal is a pseudo-terminal made here.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <termios.h>
#endif

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#ifndef _WIN32
#include "terminal_child.h"
#endif

namespace {

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

struct DecodeCase {
  // An input byte string, how many bytes the decoder must consume, and the event fields it must
  // produce.
  const char* bytes;
  size_t used;
  int virtual_key, character;
  bool alt, ctrl, shift;
};

// Going by the table's columns, an Esc prefix sets alt, a modifier parameter of 5 sets ctrl, 2
// sets shift and 3 sets alt, and a control byte sets ctrl with the byte as its character.
// Upper-case letters, "?" and ESC [ Z set shift.
TEST(KeyDecoding, TerminalSequencesBecomeConsoleKeyEvents) {
  const DecodeCase cases[] = {
      {"a", 1, 'A', 'a', false, false, false},
      {"A", 1, 'A', 'A', false, false, true},
      {"\x01", 1, 'A', 1, false, true, false},
      {"\r", 1, 0x0D, 13, false, false, false},
      {"\x7f", 1, 0x08, 8, false, false, false},
      {"\x1b[A", 3, 0x26, 0, false, false, false},
      {"\x1bOD", 3, 0x25, 0, false, false, false},
      {"\x1b[1;5C", 6, 0x27, 0, false, true, false},
      {"\x1b[1;2Q", 6, 0x71, 0, false, false, true},
      {"\x1bOP", 3, 0x70, 0, false, false, false},
      {"\x1b[24~", 5, 0x7B, 0, false, false, false},
      {"\x1b[5~", 4, 0x21, 0, false, false, false},
      {"\x1b[3;3~", 6, 0x2E, 0, true, false, false},
      {"\x1b[[B", 4, 0x71, 0, false, false, false},
      {"\x1bx", 2, 'X', 'x', true, false, false},
      {"\x1b\x1b[B", 4, 0x28, 0, true, false, false},
      {"\x1b[Z", 3, 0x09, 9, false, false, true},
      {"?", 1, 0xBF, '?', false, false, true},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    OsKeyEvent e;
    size_t length = std::strlen(c.bytes);
    // Passing true says no more bytes will follow. ASSERT stops this case on a wrong length,
    // before the fields are compared.
    ASSERT_EQ(os_decode_key(reinterpret_cast<const unsigned char*>(c.bytes), length, true, &e), c.used);
    EXPECT_EQ(e.virtual_key, c.virtual_key);
    EXPECT_EQ(e.character, c.character);
    EXPECT_EQ(e.alt, c.alt);
    EXPECT_EQ(e.ctrl, c.ctrl);
    EXPECT_EQ(e.shift, c.shift);
  }
}

// With false, a lone Esc or an unfinished sequence returns 0 so the caller can wait for more
// bytes. With true, the same lone Esc becomes the Esc key. Only one key is consumed per call, so
// "ab" yields 1.
TEST(KeyDecoding, AnEscapeThatMayStartASequenceWaitsForMore) {
  OsKeyEvent e;
  const unsigned char* escape = reinterpret_cast<const unsigned char*>("\x1b[1;5");
  EXPECT_EQ(os_decode_key(escape, 1, false, &e), 0u);
  EXPECT_EQ(os_decode_key(escape, 5, false, &e), 0u);
  ASSERT_EQ(os_decode_key(escape, 1, true, &e), 1u);  // nothing followed: the Esc key
  EXPECT_EQ(e.virtual_key, 0x1B);
  EXPECT_EQ(e.character, 27);
  // Two keys in one read are two events.
  const unsigned char* two = reinterpret_cast<const unsigned char*>("ab");
  EXPECT_EQ(os_decode_key(two, 2, false, &e), 1u);
}

// The keyboard and screen of a POSIX terminal (the Windows console is
// tested under Wine through the console of tests/win32/wine_checks.py).
#ifndef _WIN32
// ---------------------------------------------------------------------------
// A vexrun on a pseudo-terminal
// ---------------------------------------------------------------------------

class TerminalProgram {
 public:
  // The child makes the pty slave its controlling terminal and sets the window to 24 rows by 80
  // columns. It takes stdin from /dev/null, so keys reach the program only through the terminal.
  // Its stdout and stderr go to pipes. _exit(127) runs only if execl fails.
  explicit TerminalProgram(const std::string& source) {
    available_ = have_built_tool("vexrun");
    if (!available_) return;
    program_.emplace(source, "console_test");
    std::string vexrun = built_tool("vexrun");
    std::string slave;
    master_ = open_pseudo_terminal(&slave);
    if (master_ < 0) {
      available_ = false;
      return;
    }
    struct winsize size = {24, 80, 0, 0};
    int out[2], err[2];
    if (pipe(out) || pipe(err)) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      int tty = take_controlling_terminal(slave);
      ioctl(tty, TIOCSWINSZ, &size);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Closing every extra descriptor, the master included, leaves the child holding only the
      // slave and the pipe ends it uses.
      for (int fd : {out[0], out[1], err[0], err[1], tty, null, master_}) close(fd);
      execl(vexrun.c_str(), "vexrun", program_->image().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent closes the write ends, so that reads on out_ and err_ see end-of-file once the
    // child exits.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // The child is killed only if finish did not already reap it.
  ~TerminalProgram() {
    if (pid_ > 0 && !finished_) kill_child(pid_);
    for (int fd : {master_, out_, err_})
      if (fd >= 0) close(fd);
  }
  bool available() const { return available_; }

  // Reads the program's standard output and the terminal until the output
  // holds `text` after what was taken before; answers cursor queries with
  // row 5, column 7.
  bool expect_output(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The search starts at taken_, so repeated prompts such as "?\n" match one new occurrence per
    // call. For example, with output "?\n[a]\n" and taken_ 0, the call expect_output("?\n") sets
    // taken_ to 2.
    while (out_text_.find(text, taken_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump(20);
    }
    taken_ = out_text_.find(text, taken_) + text.size();
    return true;
  }
  // Sends bytes as typed keys once the program waits for one.
  void type(const std::string& bytes, int pause_ms = 100) {
    // The pause gives the program time to reach getkey and switch the terminal before the bytes
    // arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    if (write(master_, bytes.data(), bytes.size()) != ssize_t(bytes.size())) ADD_FAILURE() << "write";
  }
  int finish() {
    int status = 0;
    // pump runs while waiting, so the child never blocks on a full pipe or on an unanswered cursor
    // query. The result is -1 unless the child was reaped and exited normally.
    finished_ = wait_for_child(pid_, 20, &status, [this] { pump(10); });
    pump(0);
    return finished_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return out_text_; }
  // The terminal's line mode as the program left it.
  bool line_mode() const {
    struct termios mode;
    // Reports true only when both canonical input and echo are set, which is the state the program
    // must restore on exit.
    return tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO);
  }
  std::string screen() const { return screen_text_; }
  std::string err() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    return text;
  }

 private:
  // Does at most one read from each descriptor per call. Every new cursor-position query (ESC [ 6
  // n) in the terminal output is answered once with row 5, column 7, and answered_ moves past it
  // so it is never answered twice.
  void pump(int timeout_ms) {
    struct pollfd p[2] = {{out_, POLLIN, 0}, {master_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return;
    char buffer[4096];
    if (p[0].revents & POLLIN) {
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n > 0) out_text_.append(buffer, size_t(n));
    }
    if (p[1].revents & POLLIN) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) {
        screen_text_.append(buffer, size_t(n));
        size_t at;
        while ((at = screen_text_.find("\x1b[6n", answered_)) != std::string::npos) {
          answered_ = at + 4;
          if (write(master_, "\x1b[5;7R", 6) != 6) ADD_FAILURE() << "answer";
        }
      }
    }
  }

  bool available_ = false;
  bool finished_ = false;
  std::optional<CompiledProgram> program_;
  pid_t pid_ = -1;
  int master_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, screen_text_;
  size_t taken_ = 0, answered_ = 0;
};

// Skips the test, rather than failing it, when vexrun was not built or no pseudo-terminal could be
// opened.
#define START(program) \
  if (!(program).available()) GTEST_SKIP() << "no vexrun or no pseudo-terminal"

TEST(Keyboard, GetkeyNamesAndCodesTheKeysTyped) {
  TerminalProgram p(
      "BEGIN { while (1) { print \"?\"; fflush(); k = getkey(); print \"[\" k \"]\"; if (k == \"q\") break }\n"
      "  print \"?\"; fflush(); print getkey(1)\n"
      "  print \"?\"; fflush(); print getkey(1) }\n");
  START(p);
  struct {
    const char* bytes;
    const char* name;
  } keys[] = {
      {"a", "[a]"},          {"\x1bx", "[A-x]"},     {"\x1b[1;5C", "[C-RIGHT]"}, {"\x1b[1;2Q", "[S-F2]"},
      {"\x1b[24~", "[F12]"}, {"\x01", "[C-A]"},      {"\x1b", "[ESC]"},          {"\x1b[A", "[UP]"},
      {"\x1b[6~", "[PGDN]"}, {"\x1a", "[C-Z]"}, {"\x1d", "[C-]]"},     {"\x1b[1;3D", "[A-LEFT]"},  {"q", "[q]"},
  };
  for (auto& k : keys) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(p.expect_output("?\n")) << p.out();
    // Ctrl-Z typed before getkey switched the terminal would stop the
    // program: give it time to get there.
    p.type(k.bytes, k.bytes[0] == '\x1a' ? 600 : 100);
    ASSERT_TRUE(p.expect_output(std::string(k.name) + "\n")) << p.out();
  }
  // getkey(1) returns a number: the virtual key times 256 plus the character.
  ASSERT_TRUE(p.expect_output("?\n"));
  p.type("\x1bOP");
  ASSERT_TRUE(p.expect_output("28672\n")) << p.out();  // F1: 0x70 x 256
  ASSERT_TRUE(p.expect_output("?\n"));
  p.type("a");
  ASSERT_TRUE(p.expect_output("16737\n")) << p.out();  // 'A' x 256 + 'a'
  EXPECT_EQ(p.finish(), 0);
}

// kbhit returns "" while no key waits, so the loop spins until the key arrives. It returns the key
// without consuming it, so getkey then reads the same key, and a final kbhit is empty again.
TEST(Keyboard, KbhitReportsAWaitingKeyWithoutConsumingIt) {
  TerminalProgram p(
      "BEGIN { print \"[\" kbhit() \"]\"; print \"?\"; fflush()\n"
      "  while ((k = kbhit()) == \"\") n++\n"
      "  print \"[\" k \"]\", \"[\" kbhit(1) \"]\", \"[\" getkey() \"]\", \"[\" kbhit() \"]\" }\n");
  START(p);
  ASSERT_TRUE(p.expect_output("[]\n?\n")) << p.out();
  p.type("\x1b[H");
  ASSERT_TRUE(p.expect_output("[HOME] [9216] [HOME] []\n")) << p.out();  // 0x24 x 256
  EXPECT_EQ(p.finish(), 0);
}

TEST(Keyboard, InterruptKeyDuringGetkeyAbortsAndRestoresTheTerminal) {
  TerminalProgram p("BEGIN { print \"?\"; fflush(); k = getkey(); print \"not reached\" }\n");
  START(p);
  ASSERT_TRUE(p.expect_output("?\n"));
  // Ctrl-C during getkey must end the program with status 255 and a message on stderr, and must
  // leave the terminal back in line mode.
  p.type("\x03");
  EXPECT_EQ(p.finish(), 255);
  EXPECT_EQ(p.out(), "?\n");
  EXPECT_EQ(p.err(), "prog: program aborted by SIGINT signal\n");
  EXPECT_TRUE(p.line_mode());
}

TEST(Screen, CellsAreDrawnWithSequencesAndReadBackFromTheShadow) {
  // scr_put without an attribute keeps each cell's existing one. "y" takes the 30 that "Hi" left,
  // while "o" keeps the default, as the two sequences checked below show.
  TerminalProgram p(
      "BEGIN {\n"
      "  scr_put(\"Hi\", 2, 3, 30)\n"                       // 0x1E: bright yellow on blue
      "  scr_put(\"yo\", 2, 4)\n"                            // keeps the attribute
      "  print scr_get(3, 2, 3) \"|\" scr_get(2, 9, 9) \"|\"\n"
      "  c = scr_getcells(2, 2, 3); print ord(substr(c, 2, 1)), substr(c, 1, 1) substr(c, 3, 1)\n"
      "  scr_putcells(\"A\" sprintf(\"%c\", 65) \"B\" sprintf(\"%c\", 66), 0, 0); print scr_getcells(2, 0, 0) == \"AABB\"\n"
      "  scr_frame(\"T\", 10, 5, 14, 7)\n"
      "  print scr_get(5, 5, 10) \"|\" scr_get(5, 6, 10) \"|\" scr_get(5, 7, 10)\n"
      "  scr_frame(\"no\", 10, 5, 11, 9); print scr_get(2, 9, 10) \"|\"\n"
      "  scr_scp(3, 4); scr_gcp(r, c); print r, c\n"
      "  scr_scm(80, 1, 0); scr_gcm(size, shown); print size, shown\n"
      "}\n");
  START(p);
  // The "4 6" line follows from pump's answer of row 5, column 7 to scr_gcp's cursor query, read
  // back as zero-based values.
  EXPECT_EQ(p.finish(), 0) << p.err();
  EXPECT_EQ(p.out(),
            "Hyo|  |\n"
            "30 Hy\n"
            "1\n"
            "ITMM6|5   5|HMMM7\n"
            "  |\n"
            "4 6\n"
            "80 0\n");
  const std::string screen = p.screen();
  // Cell row 2, column 3 is drawn at terminal position 3;4, so the terminal is one-based where the
  // program is zero-based. The cursor is saved before the write and restored after it.
  EXPECT_NE(screen.find("\x1b" "7\x1b[3;4H\x1b[0;93;44mHi\x1b[0m\x1b" "8"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[3;5H\x1b[0;93;44my\x1b[0;37;40mo"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[4;5H"), std::string::npos);  // scr_scp
  EXPECT_NE(screen.find("\x1b[?25l"), std::string::npos);  // hidden cursor
  EXPECT_NE(screen.find("\x1b[?25h"), std::string::npos);  // shown again at exit
}

#endif

}  // namespace
