// Tests of fields: splitting by every kind of FS and by FPAT, field and NF
// assignment with $0 rebuilding, limits, and the split engine's callback.
#include "io_fixture.h"
#include "image/loader.h"

#include <random>
#include <utility>

namespace {

class FieldTest : public IoTest {
 protected:
  // Puts posix_semantics, RS, FS and FPAT back to their defaults, so each test starts with
  // blank-FS splitting and no FPAT. FPAT is cleared by writing an uninitialized cell instead of a
  // string.
  void TearDown() override {
    posix_semantics = false;
    set_text(imgfmt::SV_RS, "\n");
    set_text(imgfmt::SV_FS, " ");
    Cell none;
    set_uninit(&none);
    write_special(imgfmt::SV_FPAT, &none);
    IoTest::TearDown();
  }
  // Stores the text in $0 as a field-tagged cell, like a record that was read. Splitting waits
  // until a field is first accessed, which is why
  // FsAssignedBeforeTheFirstAccessSplitsTheCurrentRecord sees a later FS.
  static void set_record(const std::string& text) {
    Cell c;
    set_field(&c, string_new(text.data(), text.size()));
    field_set(0, &c);
  }
  // Converts the cell with to_string and copies its bytes. It then releases both the String and
  // the cell, so any field, $0 included, comes back as plain text.
  static std::string field(int n) {
    Cell c;
    field_get(n, &c);
    String* s = to_string(&c);
    std::string r = text_of(s);
    string_release(s);
    cell_release(&c);
    return r;
  }
  static void assign_field(int n, const std::string& text) {
    Cell c = text_cell(text);
    field_set(n, &c);
  }
  // Reads the integer member of NF directly, so the tests depend on NF reading back with an
  // integer value.
  static int nf() {
    Cell c;
    read_special(imgfmt::SV_NF, &c);
    return c.v.i;
  }
  // NF is read once, before the loop, and the loop collects $1 to $NF in order.
  static std::vector<std::string> fields() {
    std::vector<std::string> r;
    for (int k = 1, n = nf(); k <= n; ++k) r.push_back(field(k));
    return r;
  }
};

using Fields = std::vector<std::string>;

// Callback for split_text: appends each piece to the Fields vector passed as context. Returning 0
// lets splitting go on; a nonzero return stops it, as SplitTextCallbackCanRefuse shows. The field
// index is ignored.
int collect_piece(void* context, int, const char* bytes, size_t length) {
  static_cast<Fields*>(context)->emplace_back(bytes, length);
  return 0;
}

TEST_F(FieldTest, SplittingBySeparator) {
  struct Case {
    const char* fs;
    std::string record;
    Fields expected;
  } cases[] = {
      {" ", "  a b\t\tc \n", {"a", "b", "c"}},
      {" ", "   ", {}},
      {" ", "", {}},
      {" ", "x\xa0y", {"x\xa0y"}},  // bytes from 0x80 up are never blanks
      // Blanks are space and \t to \r; NUL, \b and \x0e are field bytes.
      {" ", std::string("\va\fb\rc\0d\b e\x0e", 12), {"a", "b", std::string("c\0d\b", 4), "e\x0e"}},
      {",", "a,b,", {"a", "b", ""}},
      {",", "", {""}},
      {"|", "a|b", {"a", "b"}},  // one byte is never a pattern
      {"", "abc", {"a", "b", "c"}},
      {", *", "a, b,c,  d", {"a", "b", "c", "d"}},
      {", *", "a, ", {"a", ""}},
      {"[0-9]", "", {""}},
  };
  // FS is set before the record, so each record is split by its own case's separator.
  for (const Case& c : cases) {
    set_text(imgfmt::SV_FS, c.fs);
    set_record(c.record);
    EXPECT_EQ(fields(), c.expected) << "FS \"" << c.fs << "\" record \"" << c.record << "\"";
  }
}

// The default splitting scans eight bytes at a time: records of every length
// from bytes around the blank boundary (0x20, control bytes, NUL, 0x21, high
// bytes) against a byte-by-byte reading, under both sets of rules (POSIX AWK
// blanks are only space, tab and newline).
TEST_F(FieldTest, DefaultSplittingAgreesWithAByteByByteReading) {
  // 'a' appears four times so that field bytes are common. The other bytes sit on both sides of
  // the blank range: control bytes, NUL, 0x1f, '!' and high bytes.
  const char alphabet[] = {'a', 'a', 'a', 'a', ' ', '\t', '\r', '\n', '\v', '\f',
                           '\x01', '\0', '\x1f', '!', '\x80', '\xff'};
  // The fixed seed makes a failing round number reproducible.
  std::mt19937 random(2024);
  set_text(imgfmt::SV_FS, " ");
  for (int round = 0; round < 4000; ++round) {
    // Odd rounds use the POSIX rules and even rounds the default ones.
    posix_semantics = round % 2 == 1;
    // Record lengths run from 0 to 39.
    std::string record(random() % 40, 'a');
    for (char& c : record) c = alphabet[random() % sizeof alphabet];
    Fields expected;
    std::string current;
    for (char c : record) {
      // This is the reference rule. Under POSIX only space, tab and newline are blanks; otherwise
      // '\t' through '\r' are too. For example, '\v' ends a field only when posix_semantics is
      // false.
      bool blank = c == ' ' || c == '\t' || c == '\n' || (!posix_semantics && c >= '\t' && c <= '\r');
      if (!blank) current += c;
      else if (!current.empty()) expected.push_back(std::exchange(current, ""));
    }
    // A field still open at the end of the record has no blank after it and is added here.
    if (!current.empty()) expected.push_back(current);
    set_record(record);
    Fields pieces;
    // Runs split_text directly on the same bytes with the current separator. Its return value and
    // its pieces must both match the reference, as must the fields of $0.
    int n = split_text(record.data(), record.size(), collect_piece, &pieces, field_separator(), nullptr);
    ASSERT_EQ(fields(), expected) << "round " << round;
    ASSERT_EQ(n, int(expected.size())) << "round " << round;
    ASSERT_EQ(pieces, expected) << "round " << round;
  }
  // An ASSERT failure returns before this line, but TearDown resets the flag as well.
  posix_semantics = false;
}

TEST_F(FieldTest, FieldsBeyondNfAndAssignments) {
  set_record("a b c");
  EXPECT_EQ(field(5), "");
  EXPECT_EQ(nf(), 3);
  // Assigning $5 on a three-field record raises NF to 5 and rebuilds $0 with OFS " " and an empty
  // $4: "a b c" + " " + "" + " " + "e" = "a b c  e".
  assign_field(5, "e");
  EXPECT_EQ(nf(), 5);
  EXPECT_EQ(field(0), "a b c  e");
  set_record("1 2 3 4");
  // Lowering NF to 2 drops $3 and $4 and rebuilds $0 as "1 2".
  set_number(imgfmt::SV_NF, 2);
  EXPECT_EQ(field(0), "1 2");
  set_text(imgfmt::SV_OFS, "-");
  set_record("p q r");
  // The rebuild uses the current OFS, so "p q r" with $2 = "Q" becomes "p-Q-r".
  assign_field(2, "Q");
  EXPECT_EQ(field(0), "p-Q-r");
  set_text(imgfmt::SV_OFS, " ");
}

TEST_F(FieldTest, RebuiltRecordIsAStringAndTheReadOneAField) {
  set_record("10 x");
  Cell c;
  field_get(0, &c);
  EXPECT_EQ(c.tag, TAG_FIELD);
  cell_release(&c);
  assign_field(2, "y");
  field_get(0, &c);
  EXPECT_EQ(c.tag, TAG_STRING);
  cell_release(&c);
  // A numeric field keeps its type and is written with its text form.
  Cell number;
  set_int(&number, 42);
  field_set(1, &number);
  field_get(1, &c);
  EXPECT_EQ(c.tag, TAG_INT);
  EXPECT_EQ(field(0), "42 y");
}

// FS changes after the record is set but before any field is read, and the new FS still governs
// the split.
TEST_F(FieldTest, FsAssignedBeforeTheFirstAccessSplitsTheCurrentRecord) {
  set_record("a:b c");
  set_text(imgfmt::SV_FS, ":");
  EXPECT_EQ(fields(), (Fields{"a", "b c"}));
  set_text(imgfmt::SV_FS, " ");
  EXPECT_EQ(nf(), 2);  // an assignment does not split again
}

TEST_F(FieldTest, FieldPatternAndTheNoteShownOnce) {
  testing::internal::CaptureStderr();
  set_text(imgfmt::SV_FPAT, "[0-9]+");
  set_record("ab12cd345e");
  EXPECT_EQ(fields(), (Fields{"12", "345"}));
  set_record("7 8");
  EXPECT_EQ(nf(), 2);
  // FS is turned off by a number while FPAT stays active. The later records must not repeat the
  // note.
  set_number(imgfmt::SV_FS, 0);
  set_record("9");
  EXPECT_EQ(fields(), (Fields{"9"}));
  std::string messages = testing::internal::GetCapturedStderr();
  size_t first = messages.find("Both FS and FPAT active: only FPAT will be used");
  EXPECT_NE(first, std::string::npos) << messages;
  // Searching again from just past the first hit checks that the note appears only once.
  EXPECT_EQ(messages.find("Both FS and FPAT", first + 1), std::string::npos) << messages;
}

TEST_F(FieldTest, EmptyMatchingFieldPattern) {
  set_number(imgfmt::SV_FS, 0);
  set_text(imgfmt::SV_FPAT, "x*");
  set_record("ab");
  // "x*" matches the empty string at offsets 0, 1 and 2 of "ab", which gives three empty fields.
  EXPECT_EQ(fields(), (Fields{"", "", ""}));
}

TEST_F(FieldTest, FieldLimits) {
  testing::internal::CaptureStderr();
  set_record("a");
  EXPECT_EQ(field(10001), "");
  assign_field(-1, "z");
  std::string many;
  for (int i = 0; i < 10005; ++i) many += "f ";
  set_record(many);
  // The 10005 fields are cut to kMaxFields, and the extras are reported once.
  EXPECT_EQ(nf(), kMaxFields);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("Out of range field reference: $10001"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Out of range field assignment: $-1"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Too many fields in record, extras ignored."), std::string::npos) << messages;
}

TEST_F(FieldTest, NfAssignmentLimits) {
  testing::internal::CaptureStderr();
  set_record("a b c");
  set_number(imgfmt::SV_NF, 0);
  // Outside POSIX, NF = 0 is rejected with a message and NF ends up 1; 20000 is clamped to
  // kMaxFields.
  EXPECT_EQ(nf(), 1);
  set_number(imgfmt::SV_NF, 20000);
  EXPECT_EQ(nf(), kMaxFields);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("invalid assignment to NF"), std::string::npos) << messages;
  EXPECT_NE(messages.find("attempt to set NF greater than 10000"), std::string::npos) << messages;
}

// POSIX AWK rules: the separator in force when the record became $0, no
// fields in an empty text, NF = 0, newline ending fields of paragraphs, and
// no field limit.
TEST_F(FieldTest, PosixRules) {
  posix_semantics = true;
  set_record("a:b c");
  set_text(imgfmt::SV_FS, ":");
  // The record was split when it became $0, under the blank FS, so the later ":" does not apply to
  // it.
  EXPECT_EQ(fields(), (Fields{"a:b", "c"}));  // read under the blank FS
  set_record("a:b c");
  EXPECT_EQ(fields(), (Fields{"a", "b c"}));
  // An empty record has no fields under every FS kind, through $0 and through split_text alike.
  for (const char* fs : {" ", ",", "\t", ", *", ""}) {
    set_text(imgfmt::SV_FS, fs);
    set_record("");
    EXPECT_EQ(nf(), 0) << "FS \"" << fs << "\"";
    Fields pieces;
    EXPECT_EQ(split_text("", 0, collect_piece, &pieces, field_separator(), nullptr), 0) << fs;
  }
  set_text(imgfmt::SV_FS, " ");
  set_record("a b c");
  // Under POSIX, NF may be 0, and $0 then becomes empty.
  set_number(imgfmt::SV_NF, 0);
  EXPECT_EQ(nf(), 0);
  EXPECT_EQ(field(0), "");
  // With RS "" (paragraphs), a newline also ends fields for the one-byte separators ":" and "\t".
  set_text(imgfmt::SV_RS, "");
  for (const char* fs : {":", "\t"}) {
    set_text(imgfmt::SV_FS, fs);
    set_record(std::string("a") + fs + "b\nc");
    EXPECT_EQ(fields(), (Fields{"a", "b", "c"})) << "FS \"" << fs << "\"";
  }
  set_text(imgfmt::SV_FS, "[:]");
  set_record("a:b\nc");
  EXPECT_EQ(fields(), (Fields{"a", "b\nc"}));  // a pattern is used as it is
  set_text(imgfmt::SV_RS, "\n");
  set_text(imgfmt::SV_FS, " ");
  std::string many;
  // The 30000 fields are over kMaxFields. Under POSIX they are all kept, and NF can grow to 50000
  // with no message on stderr.
  for (int i = 1; i <= 30000; ++i) many += std::to_string(i) + " ";
  testing::internal::CaptureStderr();
  set_record(many);
  EXPECT_EQ(nf(), 30000);
  EXPECT_EQ(field(25000), "25000");
  EXPECT_EQ(field(40000), "");
  assign_field(40000, "z");
  EXPECT_EQ(nf(), 40000);
  set_number(imgfmt::SV_NF, 50000);
  EXPECT_EQ(nf(), 50000);
  EXPECT_EQ(field(40000), "z");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  posix_semantics = false;
}

TEST_F(FieldTest, SplitTextCallbackCanRefuse) {
  std::vector<std::string> seen;
  // Field indices start at 1. "a" and "b" are kept, "c" (k = 3) is refused, and split_text returns
  // the two pieces accepted.
  auto store = [](void* context, int k, const char* bytes, size_t length) -> int {
    auto* out = static_cast<std::vector<std::string>*>(context);
    if (k > 2) return 1;
    out->emplace_back(bytes, length);
    return 0;
  };
  Cell comma = text_cell(",");
  int n = split_text("a,b,c,d", 7, store, &seen, &comma, nullptr);
  cell_release(&comma);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(seen, (Fields{"a", "b"}));
}

}  // namespace
