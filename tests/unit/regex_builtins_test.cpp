// Tests of the pattern built-ins through their handlers and the engine's
// calling convention: match with start and arrays, the substitution engine
// of sub, gsub, subs and gsubs in its three replacement modes (one table),
// targets ($0, variables, numbers), regex with its option letters, and the
// messages they give.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/cell.h"
#include "core/engine.h"
#include "core/report.h"
#include "input/fields.h"
#include "regex/regex.h"

namespace {

constexpr int kTarget = 8000;  // a global used as the target variable
// Globals filled by match: the Match test expects kRstart to equal match's result and kRlength the
// match length, or -1 when nothing matched.
constexpr int kRstart = 8011;
constexpr int kRlength = 8009;

// Gives a fresh string cell; once the cell is passed to call, its reference is released there.
Cell str(const std::string& s) {
  Cell c;
  set_string(&c, string_new(s.data(), s.size()));
  return c;
}
Cell num(int i) {
  Cell c;
  set_int(&c, i);
  return c;
}
// A reference to global id, the form that sub and gsub write back through; places holds the
// reference kind and v.i the id.
Cell ref_global(int id) {
  Cell c;
  set_uninit(&c);
  c.tag = TAG_REF;
  c.places = REF_GLOBAL;
  c.v.i = id;
  return c;
}
// Copies the text out and releases the converted string.
std::string text_of(const Cell* c) {
  String* s = to_string(c);
  std::string r(s->bytes, s->length);
  string_release(s);
  return r;
}

// Calls a handler the way the engine does: arguments on the stack (first on
// top), the result slot beyond them; arguments are released afterwards.
Cell call(BuiltinHandler handler, std::vector<Cell> args) {
  // The result slot is the stack's last cell; the arguments sit just below it, with the first at
  // sp.
  Cell* result = evaluation_stack + kStackCells - 1;
  set_uninit(result);
  engine.argument_base = result;
  engine.sp = result - args.size();
  // Cells are copied bitwise, so each argument's reference moves to the stack and is released once
  // below; a test that reuses a cell afterwards must retain it first.
  for (size_t i = 0; i < args.size(); ++i) engine.sp[i] = args[i];
  handler(int(args.size()));
  for (size_t i = 0; i < args.size(); ++i) cell_release(&engine.sp[i]);
  engine.sp = result;
  // The caller owns the returned cell.
  return *result;
}

class RegexBuiltins : public ::testing::Test {
 protected:
  // Runs once for the suite; errors_continue is set because several tests check an error message
  // and then go on using the result.
  static void SetUpTestSuite() {
    strings_init();
    specials_init();
    globals_init(20);
    fields_init();
    errors_continue = true;
  }
  // Before each test the target global is released and reset to the empty string.
  void SetUp() override {
    Cell empty;
    set_string(&empty, string_new("", 0));
    cell_release(global_cell(kTarget));
    *global_cell(kTarget) = empty;
  }
  static void set_target(const std::string& s) {
    cell_release(global_cell(kTarget));
    *global_cell(kTarget) = str(s);
  }
  static std::string target() { return text_of(global_cell(kTarget)); }
  static int32_t global_int(int id) { return to_int(global_cell(id)); }
};

// One substitution row: a mode of -1 passes no mode argument, and count is the expected return
// value.
struct SubCase {
  BuiltinHandler handler;
  const char* pattern;
  const char* replacement;
  const char* subject;
  int mode;  // -1: no mode argument
  const char* result;
  int count;
};

TEST_F(RegexBuiltins, SubstitutionTable) {
  // Rules the rows fix: an empty match is replaced at each position, but not one that directly
  // follows a nonempty match ("b*" on "abc" gives "-a-c-" with a count of 3); & is the match, \& a
  // literal & and \\& a backslash then the match; $n is group n and $0 the whole match, a group
  // that took no part gives empty text, and a number past the group count stays literal; mode 0
  // leaves & literal; subs and gsubs take the pattern as plain text yet still expand &; matches do
  // not overlap ("aa" in "aaaaa" is replaced twice).
  const SubCase cases[] = {
      {bi_gsub, "x*", "-", "abc", -1, "-a-b-c-", 4},
      {bi_gsub, "b*", "-", "abc", -1, "-a-c-", 3},
      {bi_sub, "b", "[&]", "abc", -1, "a[b]c", 1},
      {bi_sub, "b", "[\\&]", "abc", -1, "a[&]c", 1},
      {bi_sub, "b", "[\\\\&]", "abc", -1, "a[\\b]c", 1},
      {bi_sub, "b", "[\\\\\\&]", "abc", -1, "a[\\&]c", 1},
      {bi_sub, "(a)(b)", "$2$1", "ab", -1, "ba", 1},
      {bi_sub, "ab", "$1", "ab", -1, "$1", 1},
      {bi_sub, "(a)", "$5", "a", -1, "$5", 1},
      {bi_sub, "(a)(b)", "<$0>", "xab", -1, "x<ab>", 1},
      {bi_sub, "(a)(b)", "\\$1", "ab", -1, "$1", 1},
      {bi_sub, "(a)|(b)", "[$1$2]", "b", -1, "[b]", 1},
      {bi_gsub, "a", "&", "aa", 0, "&&", 2},
      {bi_gsub, "a", "\\&&", "aa", 2, "&a&a", 2},
      {bi_gsub, "a", "\\\\&", "a", 2, "\\a", 1},
      {bi_gsub, "a", "x", "banana", -1, "bxnxnx", 3},
      {bi_sub, "a", "x", "banana", -1, "bxnana", 1},
      {bi_gsub, "^a", "", "aaa", -1, "aa", 1},
      {bi_gsub, "^a", "b", "aaa", -1, "baa", 1},
      {bi_gsub, "a$", "!", "aaa", -1, "aa!", 1},
      {bi_gsub, "z", "y", "abc", -1, "abc", 0},
      {bi_gsub, "", "-", "ab", -1, "-a-b-", 3},
      {bi_gsub, "a|b*", "-", "abc", -1, "--c-", 3},
      {bi_gsubs, ".", "!", "a.b.c", -1, "a!b!c", 2},
      {bi_gsubs, "", "-", "ab", -1, "-a-b-", 3},
      {bi_subs, "b.", "[&]", "ab.b.", -1, "a[b.]b.", 1},
      {bi_gsubs, "aa", "a", "aaaaa", -1, "aaa", 2},
      {bi_subs, "q", "x", "abc", -1, "abc", 0},
      // Plain texts replaced by plain texts (matches found first, the result
      // made at its length).
      {bi_gsub, "ab", "X", "abababa", -1, "XXXa", 3},
      {bi_gsub, "aa", "b", "aaaaa", -1, "bba", 2},
      {bi_sub, "na", "", "banana", -1, "bana", 1},
      {bi_gsub, "a", "xyz", "a", -1, "xyz", 1},
      {bi_gsub, "a", "x", "", -1, "", 0},
      {bi_gsub, "c", "[c]", "abcc", -1, "ab[c][c]", 2},
      {bi_sub, "c", "-", "cbc", -1, "-bc", 1},
      {bi_gsub, "0123456789abcdefghijklmnopqrstuvwxyz", "!", "<0123456789abcdefghijklmnopqrstuvwxyz>", -1, "<!>", 1},
  };
  for (const auto& c : cases) {
    set_target(c.subject);
    std::vector<Cell> args{str(c.pattern), str(c.replacement), ref_global(kTarget)};
    if (c.mode >= 0) args.push_back(num(c.mode));
    // Stderr is captured to keep the notes from the invalid-group rows out of the test log.
    testing::internal::CaptureStderr();
    Cell r = call(c.handler, args);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(target(), c.result) << c.pattern << " / " << c.replacement << " on " << c.subject;
    EXPECT_EQ(r.tag, TAG_INT);
    EXPECT_EQ(r.v.i, c.count) << c.pattern << " / " << c.replacement << " on " << c.subject;
    // The target is stored back as a string even when nothing was replaced.
    EXPECT_EQ(global_cell(kTarget)->tag, TAG_STRING);
  }
}

// A group number past the count gives a note rather than an error, and the replacement still runs
// with "$5" kept as text.
TEST_F(RegexBuiltins, InvalidGroupReferenceGivesANote) {
  set_target("a");
  testing::internal::CaptureStderr();
  call(bi_sub, {str("(a)"), str("$5"), ref_global(kTarget)});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("note"), std::string::npos) << err;
  EXPECT_NE(err.find("sub replacement string contains invalid $5 "), std::string::npos) << err;
  EXPECT_EQ(target(), "$5");
}

TEST_F(RegexBuiltins, NumberTargetBecomesAString) {
  cell_release(global_cell(kTarget));
  set_int(global_cell(kTarget), 12);
  Cell r = call(bi_sub, {str("x"), str("y"), ref_global(kTarget)});
  // There is no match and the count is 0, yet the number 12 is now the string "12".
  EXPECT_EQ(r.v.i, 0);
  EXPECT_EQ(global_cell(kTarget)->tag, TAG_STRING);
  EXPECT_EQ(target(), "12");
}

TEST_F(RegexBuiltins, RecordIsTheDefaultTarget) {
  Cell record = str("hello world");
  field_set(0, &record);
  // With only two arguments the target is $0, which field_set filled just above.
  Cell r = call(bi_gsub, {str("o"), str("0")});
  EXPECT_EQ(r.v.i, 2);
  Cell now;
  field_get(0, &now);
  EXPECT_EQ(text_of(&now), "hell0 w0rld");
  cell_release(&now);
  Cell second;
  field_get(2, &second);
  EXPECT_EQ(text_of(&second), "w0rld");  // the record was split again
  cell_release(&second);
}

TEST_F(RegexBuiltins, CompiledPatternArgument) {
  // Option "i" folds case, so B+ matches "bbb" as a single match.
  Cell re = call(bi_regex, {str("B+"), str("i")});
  ASSERT_EQ(re.tag, TAG_REGEX);
  set_target("abbbc");
  Cell r = call(bi_gsub, {re, str("-"), ref_global(kTarget)});  // the call releases re
  EXPECT_EQ(r.v.i, 1);
  EXPECT_EQ(target(), "a-c");
}

// A number stands for the regular expression of its text; other kinds that
// are not text are an error.
TEST_F(RegexBuiltins, NumberAsPatternAndPatternOfTheWrongKind) {
  set_target("a5b55");
  // The number 5 acts as the pattern "5" and gives three replacements; match then finds "10" at
  // position 2.
  Cell r = call(bi_gsub, {num(5), str("-"), ref_global(kTarget)});
  EXPECT_EQ(r.v.i, 3);
  EXPECT_EQ(target(), "a-b--");
  r = call(bi_match, {str("x10y"), num(10)});
  EXPECT_EQ(r.v.i, 2);

  Cell array;
  array.tag = TAG_ARRAY;
  array.places = 0;
  array.aux = 0;
  array.v.bits = 0;
  array.v.a = array_new(4);
  testing::internal::CaptureStderr();
  // An array is refused with a message, nothing is replaced, and the target keeps its text.
  r = call(bi_gsub, {array, str("-"), ref_global(kTarget)});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("regular expression required for gsub"), std::string::npos) << err;
  EXPECT_EQ(r.v.i, 0);
  EXPECT_EQ(target(), "a-b--");
}

// Rows: positions count from 1; no match gives 0 and a length of -1; a start argument begins the
// search there and ^ anchors at it, so "^abc" from 4 matches at 4; a negative start searches from
// 1; on a three-byte subject the empty pattern matches at start 3 but not at 4.
TEST_F(RegexBuiltins, Match) {
  struct {
    const char* subject;
    const char* pattern;
    int start;  // 0: no start argument
    int result;
    int rlength;
  } cases[] = {
      {"foobar", "o+", 0, 2, 2},     {"foobar", "z", 0, 0, -1},    {"abcabc", "^abc", 4, 4, 3},
      {"abcabc", "^abc", 10, 0, -1}, {"abcabc", "abc", 2, 4, 3},   {"abcabc", "abc", -3, 1, 3},
      {"abc", "", 4, 0, -1},         {"abc", "", 3, 3, 0},         {"abc", "c$", 0, 3, 1},       {"abc", "x*", 0, 1, 0},
  };
  for (const auto& c : cases) {
    std::vector<Cell> args{str(c.subject), str(c.pattern)};
    if (c.start) args.push_back(num(c.start));
    Cell r = call(bi_match, args);
    EXPECT_EQ(r.v.i, c.result) << c.pattern << " on " << c.subject << " from " << c.start;
    EXPECT_EQ(global_int(kRstart), c.result);
    EXPECT_EQ(global_int(kRlength), c.rlength) << c.pattern << " on " << c.subject;
  }
  Cell none;
  set_uninit(&none);
  // An uninitialised pattern gives 0 and a length of -1.
  Cell r = call(bi_match, {str("abc"), none});
  EXPECT_EQ(r.v.i, 0);
  EXPECT_EQ(global_int(kRlength), -1);
}

TEST_F(RegexBuiltins, MatchFillsTheArrays) {
  Cell starts, lengths;
  starts.tag = lengths.tag = TAG_ARRAY;
  starts.v.a = array_new();
  lengths.v.a = array_new();
  Cell old = num(99);
  array_set_index(starts.v.a, 7, &old);
  // The engine releases array arguments after the call: hand it references.
  auto arrays = [&] {
    array_retain(starts.v.a);
    array_retain(lengths.v.a);
  };
  arrays();
  // Element 0 holds the whole match and elements 1 and 2 the groups: "aabbb" at 2 with length 5,
  // "aa" at 2 with length 2, and "bbb" at 4 with length 3.
  Cell r = call(bi_match, {str("xaabbb"), str("(a+)(b+)"), num(1), starts, lengths});
  EXPECT_EQ(r.v.i, 2);
  // -1000 marks an absent key.
  auto element = [](const Cell& a, int k) {
    HashSlot* s = array_find_text(a.v.a, std::to_string(k).c_str(), std::to_string(k).size(), false);
    return s ? to_int(&s->value) : -1000;
  };
  EXPECT_EQ(element(starts, 0), 2);
  EXPECT_EQ(element(lengths, 0), 5);
  EXPECT_EQ(element(starts, 1), 2);
  EXPECT_EQ(element(lengths, 1), 2);
  EXPECT_EQ(element(starts, 2), 4);
  EXPECT_EQ(element(lengths, 2), 3);
  EXPECT_EQ(element(starts, 7), -1000);  // the array was cleared first
  EXPECT_EQ(starts.v.a->count, 3u);

  // A group that took no part: start 0 and length 0.
  arrays();
  r = call(bi_match, {str("b"), str("(a)|(b)"), num(1), starts, lengths});
  EXPECT_EQ(element(starts, 1), 0);
  EXPECT_EQ(element(lengths, 1), 0);
  EXPECT_EQ(element(starts, 2), 1);
  EXPECT_EQ(element(lengths, 2), 1);

  // No match leaves the arrays alone.
  arrays();
  call(bi_match, {str("zzz"), str("(a)"), num(1), starts, lengths});
  EXPECT_EQ(element(starts, 2), 1);
  array_release(starts.v.a);
  array_release(lengths.v.a);
}

TEST_F(RegexBuiltins, RegexOptions) {
  testing::internal::CaptureStderr();
  // With options "ic" a failed compile prints nothing and gives an uninitialised cell.
  Cell quiet = call(bi_regex, {str("("), str("ic")});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(quiet.tag, TAG_UNINIT);

  testing::internal::CaptureStderr();
  Cell loud = call(bi_regex, {str("(")});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(loud.tag, TAG_UNINIT);
  EXPECT_NE(err.find("error"), std::string::npos) << err;
  EXPECT_NE(err.find("in regex: missing )"), std::string::npos) << err;

  Cell folded = call(bi_regex, {str("ab"), str("i")});
  ASSERT_EQ(folded.tag, TAG_REGEX);
  EXPECT_TRUE(pattern_matches(folded.v.re, "xAB", 3));
  EXPECT_EQ(text_of(&folded), "ab");  // keeps its source text

  // Option "s" takes the shortest match, so a+ on "aaa" ends after one byte.
  Cell shortest = call(bi_regex, {str("a+"), str("s")});
  MatchSpan m;
  ASSERT_TRUE(pattern_search(shortest.v.re, "aaa", 3, 0, 0, &m));
  EXPECT_EQ(m.end, 1u);
  cell_release(&shortest);

  pattern_retain(folded.v.re);  // the call below releases one reference
  testing::internal::CaptureStderr();
  // Options cannot be added to a compiled pattern: the call gives a message, hands back the same
  // pattern, and leaves its flags unchanged.
  Cell shared = call(bi_regex, {folded, str("s")});
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Can not add flags to previously compiled pattern"), std::string::npos) << err;
  EXPECT_EQ(shared.v.re, folded.v.re);
  EXPECT_FALSE(pattern_flags(shared.v.re) & PAT_SHORTEST);
  cell_release(&shared);
  cell_release(&folded);

  testing::internal::CaptureStderr();
  // An unknown option letter is reported, yet the pattern still compiles.
  Cell odd = call(bi_regex, {str("a"), str("q")});
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid argument to regex"), std::string::npos) << err;
  EXPECT_EQ(odd.tag, TAG_REGEX);
  cell_release(&odd);

  testing::internal::CaptureStderr();
  Cell number = call(bi_regex, {num(5)});
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid argument to regex"), std::string::npos) << err;
  EXPECT_EQ(number.tag, TAG_UNINIT);
}

TEST_F(RegexBuiltins, DynamicPatternCache) {
  Cell text = str("c+d");
  Pattern* a = pattern_from_cell(&text, "~ or !~");
  Pattern* b = pattern_from_cell(&text, "~ or !~");
  EXPECT_EQ(a, b);  // compiled once
  EXPECT_EQ(pattern_source(a), nullptr);  // the cache keeps the text itself
  // Four other texts push it out of the cache.
  for (const char* other : {"x1", "x2", "x3", "x4"}) {
    Cell o = str(other);
    pattern_release(pattern_from_cell(&o, "~ or !~"));
    cell_release(&o);
  }
  Pattern* c = pattern_from_cell(&text, "~ or !~");
  EXPECT_TRUE(pattern_matches(c, "xccd", 4));
  EXPECT_TRUE(pattern_matches(a, "xccd", 4));  // still alive: we hold references
  pattern_release(a);
  pattern_release(b);
  pattern_release(c);
  cell_release(&text);
  // Clearing the cache keeps its entries from reaching later tests.
  pattern_cache_clear();
}

}  // namespace

// One byte replaced everywhere: subjects of every length around the sixteen-
// byte blocks the search works in, NUL and high bytes, and more matches
// than the offsets buffer first holds.
TEST_F(RegexBuiltins, OneByteReplacedEverywhere) {
  // A fixed seed makes the subjects the same on every run.
  std::mt19937 rng(5);
  const char alphabet[] = {'a', 'b', 'a', '\0', '\xe9', 'a'};
  for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 47, 100, 255, 256, 257, 1000, 5000}) {
    for (int round = 0; round < 4; ++round) {
      std::string subject;
      // 'a' fills three of the six alphabet slots, so about half the bytes match, while NUL and
      // 0xE9 must pass through unchanged; in round 3 every byte is 'a' and every byte is a match.
      for (size_t i = 0; i < length; ++i) subject += round == 3 ? 'a' : alphabet[rng() % sizeof alphabet];
      // The expected text and count are built by hand, one byte at a time.
      std::string expected;
      int count = 0;
      for (char c : subject) {
        if (c == 'a') {
          expected += "<>";
          ++count;
        } else {
          expected += c;
        }
      }
      set_target(subject);
      Cell r = call(bi_gsub, {str("a"), str("<>"), ref_global(kTarget)});
      ASSERT_EQ(target(), expected) << "length " << length << " round " << round;
      ASSERT_EQ(r.v.i, count) << "length " << length << " round " << round;
    }
  }
}
