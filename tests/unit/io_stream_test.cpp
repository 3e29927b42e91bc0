// Tests of the stream table: redirections to one name, direction changes,
// pipes made of temporary files, commands, the stdout variable, output
// errors, and descriptors over many open/close cycles.
#include <signal.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "io_fixture.h"

namespace {

using StreamTest = IoTest;

// Three redirections name "out.txt" with truncate, truncate and append modes, and the expected
// text holds all three lines without the old contents: only the first one opens and truncates the
// file, and the later ones reuse that open stream whatever their mode.
TEST_F(StreamTest, TruncatesOnceThenAppendsToTheSameStream) {
  write_file("out.txt", "old contents\n");
  print_line(writer("out.txt", kModeTruncate), "one");
  print_line(writer("out.txt", kModeTruncate), "two");
  print_line(writer("out.txt", kModeAppend), "three");
  Cell name = text_cell("out.txt");
  // Finds the entry for the name the way close does and closes it, so the written lines are in the
  // file before it is read back.
  stream_close(stream_for_operation(&name, MODE_READ, "close", GATE_PIPES), 2);
  cell_release(&name);
  EXPECT_EQ(read_file("out.txt"), text_lines("one\ntwo\nthree\n"));
}

// The name is still open for writing when the reader asks for it: a warning is expected, and the
// reopened stream must give the written line from the beginning of the file.
TEST_F(StreamTest, ReadingAfterWritingWarnsAndStartsAtTheBeginning) {
  print_line(writer("f.txt", kModeTruncate), "written");
  testing::internal::CaptureStderr();
  Stream* s = reader("f.txt");
  std::string messages = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(messages.find("getline: Automatically closing file \"f.txt\" previously open for writing"),
            std::string::npos)
      << messages;
  auto got = records(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "written");
}

TEST_F(StreamTest, MissingFileGivesNoStreamAndNoMessage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader("does-not-exist"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Closing with a second argument of 0, as here, leaves the entry at end of input in the table:
// asking for the name again returns the same pointer, and reading it gives no more records.
TEST_F(StreamTest, AtEndOfInputTheEntryStaysFindableUntilClosed) {
  write_file("in.txt", "a\n");
  Stream* s = reader("in.txt");
  ASSERT_EQ(records(s).size(), 1u);
  stream_close(s, 0);
  EXPECT_EQ(reader("in.txt"), s);
  EXPECT_EQ(read_record(s), nullptr);
}

// The commands of the pipe tests, in the system's command language.  The
// Windows interpreter redirects the last command of a list to the pipe.
#ifdef _WIN32
const char* const kTwoLinesAndCount = "echo ran>>runs.txt& type xy.txt";
// Each command of this list appends "ran" to runs.txt every time it runs, so the file counts the
// runs of the command.
const char* const kCopyInput = "more > delivered.txt";
const char* const kCopyInputToSorted = "more > sorted.txt";
#else
const char* const kTwoLinesAndCount = "printf 'x\\ny\\n'; echo ran >> runs.txt";
const char* const kCopyInput = "cat > delivered.txt";
const char* const kCopyInputToSorted = "sort > sorted.txt";
#endif

// Opening the same command while its pipe is open returns the same stream, which reads on ("y"
// after "x") without running the command again, since runs.txt holds one line. After the close the
// temporary file is gone, and a new open runs the command a second time.
TEST_F(StreamTest, InputPipeRunsOnceReadsOnAndRunsAgainAfterClose) {
#ifdef _WIN32
  write_file("xy.txt", "x\r\ny\r\n");
#endif
  String* command = string_from_text(kTwoLinesAndCount);
  Stream* first = pipe_open(command, 0);
  ASSERT_NE(first, nullptr);
  String* r = read_record(first);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text_of(r), "x");
  string_release(r);
  EXPECT_EQ(pipe_open(command, 0), first);
  r = read_record(first);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text_of(r), "y");
  string_release(r);
  EXPECT_EQ(read_record(first), nullptr);
  EXPECT_EQ(read_file("runs.txt"), text_lines("ran\n"));
  // The path is copied before the close so that the removal of the temporary file can be checked
  // after it.
  std::string temporary = first->temp_path;
  stream_close(first, 2);
  EXPECT_EQ(read_file(temporary), "<missing>");
  Stream* again = pipe_open(command, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(records(again).size(), 2u);
  EXPECT_EQ(read_file("runs.txt"), text_lines("ran\nran\n"));
  string_release(command);
}

TEST_F(StreamTest, OutputPipeReachesItsCommandAtClose) {
  String* command = string_from_text(kCopyInput);
  Stream* s = pipe_open(command, 1);
  ASSERT_NE(s, nullptr);
  print_line(s, "hello");
  print_line(s, "world");
  // The written lines are held until the close, so the command has not run yet and its output file
  // does not exist.
  EXPECT_EQ(read_file("delivered.txt"), "<missing>");
  stream_close(s, 2);
  EXPECT_EQ(read_file("delivered.txt"), text_lines("hello\nworld\n"));
  string_release(command);
}

TEST_F(StreamTest, ProgramEndRunsOpenOutputPipes) {
  String* command = string_from_text(kCopyInputToSorted);
  Stream* s = pipe_open(command, 1);
  print_line(s, "b");
  print_line(s, "a");
  // Closing every stream at program end must also run the open output pipe; on POSIX systems sort
  // turns "b", "a" into "a", "b".
  streams_close_all();
#ifdef _WIN32
  EXPECT_EQ(read_file("sorted.txt"), "b\r\na\r\n");  // Wine has no sort command
#else
  EXPECT_EQ(read_file("sorted.txt"), "a\nb\n");
#endif
  string_release(command);
}

TEST_F(StreamTest, CommandsReportTheirExitCode) {
  EXPECT_EQ(run_command("exit 3"), 3);
#ifdef _WIN32
  EXPECT_EQ(run_command("rem"), 0);
#else
  EXPECT_EQ(run_command("true"), 0);
  // A command ended by a signal reports 256 plus the signal number, for example 256 + 15 = 271 for
  // SIGTERM.
  EXPECT_EQ(run_command("kill -TERM $$"), 256 + SIGTERM);
#endif
}

TEST_F(StreamTest, CommandsSeeOutputPrintedBeforeThem) {
  print_line(writer("log.txt", kModeTruncate), "before");
  // The line printed to log.txt must be in the file when the command runs, or the copy would be
  // empty.
  EXPECT_EQ(run_command("cat log.txt > copy.txt"), 0);
  EXPECT_EQ(read_file("copy.txt"), "before\n");
}

// Assigning a file name to the stdout variable makes stdout_target open that file and turn the
// variable into a fileid, so a second call returns the same stream. Writing starts at offset 0
// without truncating: "added\n" (6 bytes) replaces "012345" and leaves "6789\n"; on Windows
// "added\r\n" is 7 bytes and leaves "789\n".
TEST_F(StreamTest, StdoutVariableNamingAFileWritesThereWithoutTruncating) {
  write_file("target.txt", "0123456789\n");
  Cell* variable = global_cell(imgfmt::G_stdout);
  Cell name = text_cell("target.txt");
  cell_assign(variable, &name);
  cell_release(&name);
  Stream* s = stdout_target();
  ASSERT_NE(s, nullptr);
  print_line(s, "added");
  EXPECT_EQ(variable->tag, TAG_FILEID);
  EXPECT_EQ(stdout_target(), s);
  stream_close(s, 2);
  // From the start, not truncated.
#ifdef _WIN32
  EXPECT_EQ(read_file("target.txt"), "added\r\n789\n");
#else
  EXPECT_EQ(read_file("target.txt"), "added\n6789\n");
#endif
  // Linking the globals again makes stdout_target give standard output once more.
  streams_link_globals();
  EXPECT_EQ(stdout_target(), standard_stream(1));
}

TEST_F(StreamTest, OutputErrorOnABrokenPipeIsReportedOnce) {
  int ends[2];
#ifdef _WIN32
  ASSERT_EQ(_pipe(ends, 4096, _O_BINARY), 0);
#else
  // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with an error instead
  // of ending the test process; the default is restored at the end.
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(pipe(ends), 0);
#endif
  close(ends[0]);
  Stream* s = stream_adopt(ends[1], "pipe end", MODE_WRITE, OPTION_FLUSH);
  testing::internal::CaptureStderr();
  print_line(s, "lost");
  print_line(s, "lost again");
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("warning: Output error (broken pipe) writing pipe end"), std::string::npos)
      << messages;
  // A second "Output error" after the first one would mean the failure was reported for each
  // print, not once.
  EXPECT_EQ(messages.find("Output error", messages.find("Output error") + 1), std::string::npos);
  stream_close(s, 2);
#ifndef _WIN32
  signal(SIGPIPE, SIG_DFL);
#endif
}

// A number is not a valid print destination. The fileid cell takes its own hold on the stream with
// stream_retain, so it still points at the Stream after the close, and getline through it must
// report that the file is not open; cell_release drops that hold.
TEST_F(StreamTest, InvalidDestinationAndClosedFileid) {
  testing::internal::CaptureStderr();
  Cell number;
  set_int(&number, 5);
  EXPECT_EQ(stream_for_operation(&number, kModeTruncate, "print",
                                 GATE_OPEN | GATE_DIRECTION | GATE_REDIRECTION),
            nullptr);
  Stream* s = writer("gone.txt", kModeTruncate);
  Cell id;
  id.tag = TAG_FILEID;
  id.places = 0;
  id.v.bits = 0;
  id.v.f = s;
  stream_retain(s);
  stream_close(s, 2);
  EXPECT_EQ(stream_for_operation(&id, MODE_READ, "getline", 0), nullptr);
  cell_release(&id);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("print: invalid file redirection argument"), std::string::npos) << messages;
  EXPECT_NE(messages.find("getline: file is not open"), std::string::npos) << messages;
}

TEST_F(StreamTest, ModeTexts) {
  struct Case {
    const char* text;
    bool valid;
    uint16_t mode;
    uint16_t options;
  } cases[] = {
      {"r", true, 0x0000, 0},        {"w", true, 0x0301, 0},
      {"a", true, 0x0109, 0},        {"r+b", true, 0x0002, 0x0100},
      {"wdn", true, 0x0301, 0x0040}, {"rw", false, 0, 0},
      {"rbt", false, 0, 0},          {"x", false, 0, 0},
      {"rd", false, 0, 0},           {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    String* text = string_from_text(c.text);
    // Both outputs start at 0xFFFF so that a successful parse that leaves either one unset fails
    // the comparison.
    uint16_t mode = 0xFFFF, options = 0xFFFF;
    testing::internal::CaptureStderr();
    bool ok = parse_open_mode(text, "fopen", &mode, &options);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.valid) << c.text;
    if (ok) {
      EXPECT_EQ(mode, c.mode) << c.text;
      EXPECT_EQ(options, c.options) << c.text;
    } else {
      EXPECT_NE(messages.find("invalid fopen argument"), std::string::npos) << c.text;
    }
    string_release(text);
  }
}

// The number of open descriptors must be the same after a thousand file write/read cycles and the
// command pipe cycles, in both directions, as before them.
TEST_F(StreamTest, NoDescriptorsLeakOverAThousandCycles) {
  int before = open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    Stream* w = writer("cycle.txt", kModeTruncate);
    print_line(w, "x");
    stream_close(w, 2);
    Stream* r = reader("cycle.txt");
    ASSERT_NE(r, nullptr);
    string_release(read_record(r));
    stream_close(r, 2);
  }
  String* in = string_from_text("echo p");
#ifdef _WIN32
  // A command costs Wine about 150 ms: fewer cycles.
  String* out = string_from_text("more > NUL");
  const int command_cycles = 20;
#else
  String* out = string_from_text("cat > /dev/null");
  const int command_cycles = 1000;
#endif
  for (int i = 0; i < command_cycles; ++i) {
    Stream* p = pipe_open(in, 0);
    ASSERT_NE(p, nullptr);
    string_release(read_record(p));
    stream_close(p, 2);
    Stream* q = pipe_open(out, 1);
    ASSERT_NE(q, nullptr);
    print_line(q, "y");
    stream_close(q, 2);
  }
  string_release(in);
  string_release(out);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
