// Tests of the record reader: the four RS modes, RECLEN, RAWMODE's CR LF and
// 0x1A handling, RSM, and records that span the read buffer's refills.
#include "io_fixture.h"
#include "image/loader.h"

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

class RecordTest : public IoTest {
 protected:
  void TearDown() override {
    posix_semantics = false;
    set_text(imgfmt::SV_RS, "\n");
    set_number(imgfmt::SV_RAWMODE, 0);
    set_number(imgfmt::SV_RECLEN, 2147483647);
    IoTest::TearDown();
  }
  Records read_all(const std::string& bytes) {
    write_file("input", bytes);
    Stream* s = reader("input");
    EXPECT_NE(s, nullptr);
    Records r = records(s);
    stream_close(s, 2);
    return r;
  }
};

struct RsCase {
  const char* name;
  std::string input;
  std::string rs;  // "<none>" assigns the number 0
  int rawmode;
  int reclen;
  Records expected;
};

TEST_F(RecordTest, SeparatorModes) {
  const RsCase cases[] = {
      {"CR LF becomes LF", std::string("a\r\nb"), "\n", 0, 0, {{"a", "\n"}, {"b", ""}}},
      {"RAWMODE 2 keeps CR", std::string("a\r\nb"), "\n", 2, 0, {{"a\r", "\n"}, {"b", ""}}},
      {"lone CR is data", std::string("a\rb\n"), "\n", 0, 0, {{"a\rb", "\n"}}},
      {"CR at end of input", std::string("a\r"), "\n", 0, 0, {{"a\r", ""}}},
      {"0x1A ends the input", std::string("a\nb\x1a" "c\nd\n"), "\n", 0, 0, {{"a", "\n"}, {"b", ""}}},
      {"RAWMODE 1 reads past 0x1A", std::string("a\nb\x1a" "c\n"), "\n", 1, 0, {{"a", "\n"}, {"b\x1a" "c", "\n"}}},
      {"semicolon and RSM", "x;y;z", ";", 0, 0, {{"x", ";"}, {"y", ";"}, {"z", ""}}},
      {"final separator", "x;y;", ";", 0, 0, {{"x", ";"}, {"y", ";"}}},
      {"empty records", "\n\nq\n", "\n", 0, 0, {{"", "\n"}, {"", "\n"}, {"q", "\n"}}},
      {"paragraphs", "a\nb\n\nc\n", "", 0, 0, {{"a\nb", "\n\n"}, {"c\n", ""}}},
      {"one leading empty line", "\na\n\nb", "", 0, 0, {{"\na", "\n\n"}, {"b", ""}}},
      {"two leading empty lines", "\n\na\n", "", 0, 0, {{"", "\n\n"}, {"a\n", ""}}},
      {"paragraph with CR LF", "a\r\n\r\nb\r\n", "", 0, 0, {{"a", "\n\n"}, {"b\n", ""}}},
      {"pattern separator", "a12b3c", "[0-9]+", 0, 0, {{"a", "12"}, {"b", "3"}, {"c", ""}}},
      {"pattern at end", "a--b--", "--", 0, 0, {{"a", "--"}, {"b", "--"}}},
      {"pattern settled after look-ahead", "xabcy", "ab|abcd", 0, 0, {{"x", "ab"}, {"cy", ""}}},
      {"shorter match at end of input", "xabc", "ab|abcd", 0, 0, {{"x", "ab"}, {"c", ""}}},
      {"pattern over CR LF", "a\r\n\r\nb", "\n\n", 0, 0, {{"a", "\n\n"}, {"b", ""}}},
      {"pattern across a CR LF", "a-\r\n-b", "-\n-", 0, 0, {{"a", "-\n-"}, {"b", ""}}},
      {"look-ahead over CR LF given back", "ax\r\n\r\nb", "x\n|x\n\nz", 0, 0, {{"a", "x\n"}, {"\nb", ""}}},
      {"no separator: whole input", "ab\ncd\n", "<none>", 0, 0, {{"ab\ncd\n", ""}}},
      {"fixed-length records", std::string(200, 'x'), "<none>", 0, 80,
       {{std::string(80, 'x'), ""}, {std::string(80, 'x'), ""}, {std::string(40, 'x'), ""}}},
      {"RECLEN cuts a line", "abcdef\ngh\n", "\n", 0, 4, {{"abcd", ""}, {"ef", "\n"}, {"gh", "\n"}}},
  };
  for (const RsCase& c : cases) {
    if (c.rs == "<none>") set_number(imgfmt::SV_RS, 0);
    else set_text(imgfmt::SV_RS, c.rs);
    set_number(imgfmt::SV_RAWMODE, c.rawmode);
    set_number(imgfmt::SV_RECLEN, c.reclen ? c.reclen : 2147483647);
    EXPECT_EQ(read_all(c.input), c.expected) << c.name;
  }
}

TEST_F(RecordTest, RecordsAcrossRefillsMatchTheWholeInput) {
  // Lines of every length around the buffer size, with CR LF pairs falling
  // on refill boundaries.
  std::string input, joined;
  size_t count = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string line(size_t((i * 37) % 301), char('a' + i % 26));
    input += line + (i % 3 == 0 ? "\r\n" : "\n");
    joined += line + "|";
    ++count;
  }
  Records r = read_all(input);
  ASSERT_EQ(r.size(), count);
  std::string got;
  for (auto& [text, rsm] : r) got += text + "|";
  EXPECT_EQ(got, joined);
  std::string one(200000, 'z');
  r = read_all(one + "\n" + one);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, one);
  EXPECT_EQ(r[1].first, one);
}

// Paragraphs as POSIX AWK reads them: empty lines before a record skipped,
// any run of them one separator (all of it in RSM), no final newline.
TEST_F(RecordTest, PosixParagraphs) {
  posix_semantics = true;
  set_text(imgfmt::SV_RS, "");
  const RsCase cases[] = {
      {"runs of empty lines", "\n\na\nb\n\n\n\nc\n\nd\n", "", 3, 0,
       {{"a\nb", "\n\n\n\n"}, {"c", "\n\n"}, {"d", "\n"}}},
      {"no final newline", "a\n\nb", "", 3, 0, {{"a", "\n\n"}, {"b", ""}}},
      {"trailing empty lines", "a\n\n\n", "", 3, 0, {{"a", "\n\n\n"}}},
      {"empty lines only", "\n\n\n", "", 3, 0, {}},
      {"nothing", "", "", 3, 0, {}},
      {"CR LF translated", "\r\na\r\n\r\n\r\nb\r\n", "", 0, 0, {{"a", "\n\n\n"}, {"b", "\n"}}},
      {"CR kept as data", "a\r\n\r\nb", "", 3, 0, {{"a\r\n\r\nb", ""}}},  // no empty line
  };
  for (const RsCase& c : cases) {
    set_number(imgfmt::SV_RAWMODE, c.rawmode);
    EXPECT_EQ(read_all(c.input), c.expected) << c.name;
  }
  // Long paragraphs across refills of the read buffer: line i follows i % 4
  // empty lines (at the start, leading ones).
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    std::string line(size_t((i * 53) % 700 + 1), char('a' + i % 26));
    input += std::string(size_t(i % 4), '\n') + line + "\n";
    if (i % 4 == 0 && !expected.empty()) expected.back() += "\n" + line;
    else expected.push_back(line);
  }
  std::vector<std::string> got;
  for (auto& [text, rsm] : read_all(input)) got.push_back(text);
  EXPECT_EQ(got, expected);
}

// Bytes read past a pattern separator go back to the stream even when a
// refill of the read buffer has dropped them (both sets of rules).
TEST_F(RecordTest, PatternLookAheadAcrossRefills) {
  set_text(imgfmt::SV_RS, "ab|abcd");
  for (bool posix : {false, true}) {
    posix_semantics = posix;
    for (size_t n = 65530; n < 65540; ++n) {  // around the 64 KiB read buffer
      std::string lead(n, 'x');
      testing::internal::CaptureStderr();
      Records r = read_all(lead + "abcxy");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << n;
      if (!r.empty() && r[0].first == lead) r[0].first = "<lead>";
      EXPECT_EQ(r, (Records{{"<lead>", "ab"}, {"cxy", ""}})) << n;
    }
  }
}

TEST_F(RecordTest, AssignmentMessages) {
  testing::internal::CaptureStderr();
  set_number(imgfmt::SV_RECLEN, 0);
  Cell v;
  read_special(imgfmt::SV_RECLEN, &v);
  EXPECT_EQ(v.v.i, 2147483647);
  set_number(imgfmt::SV_RS, 5);
  set_number(imgfmt::SV_RS, 0);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("Invalid RECLEN value; RECLEN set to 2147483647"), std::string::npos)
      << messages;
  EXPECT_EQ(messages.find("RS disabled by numeric assignment"),
            messages.rfind("RS disabled by numeric assignment"));
  EXPECT_NE(messages.find("RS disabled by numeric assignment"), std::string::npos) << messages;
  Cell rs;
  read_special(imgfmt::SV_RS, &rs);
  EXPECT_EQ(rs.tag, TAG_INT);  // RS reads back what was assigned
}

TEST_F(RecordTest, GetlineFromStandardInputName) {
  // "-" without an explicit mode is standard input.
  Cell dash = text_cell("-");
  Stream* s = stream_for_operation(&dash, MODE_READ, "getline", GATE_OPEN | GATE_DIRECTION);
  cell_release(&dash);
  EXPECT_EQ(s, standard_stream(0));
}

}  // namespace
