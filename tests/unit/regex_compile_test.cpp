// Tests of the regular expression compiler: which texts are accepted, which
// are rejected with which message, the warnings, the flags the compiler
// adds, the meaning of repetition counts, escapes and bracket sets (checked
// through the matcher), the word limit, and a fuzz run over random texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cell.h"
#include "core/characters.h"
#include "regex/pattern.h"
#include "image/loader.h"
#include "regex/regex.h"

namespace {

// pattern is null when the text is refused; message starts with "e:" for an error and "w:" for a
// warning.
struct Compiled {
  Pattern* pattern;
  std::string message;  // "" when none
};

// A null message from the compiler becomes the empty string.
Compiled compile(const std::string& text, int flags = 0) {
  const char* message = nullptr;
  Pattern* p = pattern_compile_text(text.data(), text.size(), flags, &message);
  return {p, message ? message : ""};
}

// Whole-match span of text in subject as "start,end", or "none".
std::string span(const std::string& pattern, const std::string& subject, int flags = 0) {
  Compiled c = compile(pattern, flags);
  if (!c.pattern) return "error " + c.message;
  MatchSpan m;
  std::string result = "none";
  // Searches from offset 0 with no flags; a refused pattern returns "error " plus its message, so
  // an equality check shows what went wrong.
  if (pattern_search(c.pattern, subject.data(), subject.size(), 0, 0, &m))
    result = std::to_string(m.start) + "," + std::to_string(m.end);
  // Each call compiles afresh and releases the pattern before returning.
  pattern_release(c.pattern);
  return result;
}

class RegexCompile : public ::testing::Test {
 protected:
  // Strings are set up once, before any compile.
  static void SetUpTestSuite() { strings_init(); }
};

struct MessageCase {
  const char* pattern;
  const char* message;  // "" = accepted without message
};

TEST_F(RegexCompile, AcceptsRejectsAndWarns) {
  // Rules the rows fix: a repeat with nothing before it is an error, and so is *, + or {n,} on
  // something that can match empty, while ? or a fixed count on it is allowed; braces that are not
  // a valid count stay literal; $n must name a group already closed, so "(a$1)" fails; a $ before
  // other text, or a ^ after it, only warns; a ] first in a set is a member, and a - last in a set
  // is literal.
  const MessageCase cases[] = {
      {"", ""},
      {"a|", ""},
      {"(|a)", ""},
      {"()", ""},
      {"a**", "e:unexpected *"},
      {"+a", "e:unexpected +"},
      {"(*a)", "e:unexpected *"},
      {"a|*b", "e:unexpected *"},
      {"?", "e:unexpected ?"},
      {"a+?", "e:unexpected ?"},
      {"(a*)*", "e:operand of * or {} possibly empty"},
      {"(a|)+", "e:operand of + or {} possibly empty"},
      {"(^)*", "e:operand of * or {} possibly empty"},
      {"(a?){2,}", "e:operand of * or {} possibly empty"},
      {"(a*)?", ""},
      {"(a*){2}", ""},
      {"a{2,1}", ""},
      {"a{x}", ""},
      {"a{,3}", ""},
      {"a{", ""},
      {"(a)$1", ""},
      {"(a)(b)$2", ""},
      {"$1(a)", "e:$number exceeds paren count"},
      {"(a$1)", "e:$number exceeds paren count"},
      {"(a)$2", "e:$number exceeds paren count"},
      {"(a)$256", "e:$number exceeds paren count"},  // 256 wraps to 0
      {"$0", "w:unexpected $"},
      {"x$y", "w:unexpected $"},
      {"(a$)", ""},
      {"a$|b", ""},
      {"a$?", ""},
      {"a$*", "e:operand of * or {} possibly empty"},
      {"a$)", "e:missing ("},
      {"a^b", "w:unexpected ^"},
      {"\\|^b", "w:unexpected ^"},
      {"\\\\|^b", ""},  // an escaped backslash, then a real alternation
      {"(^a)", ""},
      {"b|^a", ""},
      {"((^a))", ""},
      {"[]a]", ""},
      {"[^]a]", ""},
      {"[a-]", ""},
      {"[z-a]", "e:character range with first > last"},
      {"[abc", "e:missing ]"},
      {"[a-", "e:missing ]"},
      {"[", "e:missing ]"},
      {"[\\", "e:missing ]"},
      {"\\101", ""},
      {"\\x", "w:invalid hex escape sequence"},
      {"[\\x]", "w:invalid hex escape sequence"},
      {"\\777", "w:invalid backslash escape sequence; must be in range \\0 to \\377"},
      {"a\\", "e:trailing \\"},
      {"\\", "e:trailing \\"},
      {"(a", "e:missing )"},
      {"((a)", "e:missing )"},
      {"a)", "e:missing ("},
      {")", "e:missing ("},
  };
  for (const auto& c : cases) {
    Compiled r = compile(c.pattern);
    EXPECT_EQ(r.message, c.message) << "pattern " << c.pattern;
    // Only an "e:" message means refusal; warned rows and accepted rows must still give a pattern.
    bool error = c.message[0] == 'e';
    EXPECT_EQ(r.pattern == nullptr, error) << "pattern " << c.pattern;
    if (r.pattern) pattern_release(r.pattern);
  }
}

TEST_F(RegexCompile, LaterMessageReplacesEarlierWarning) {
  // "x$y" draws a warning and the open group then draws an error; only the error remains.
  Compiled r = compile("x$y(");
  EXPECT_EQ(r.message, "e:missing )");
  EXPECT_EQ(r.pattern, nullptr);
}

TEST_F(RegexCompile, CompilerAddsFlags) {
  struct {
    const char* pattern;
    int flags;
  } cases[] = {
      {"a", 0},
      {"(a)(b)", 0},
      {"((a))", PAT_TRACK_GROUPS},
      {"((a)b)", 0},
      {"(a)$1", PAT_TRACK_GROUPS},
      {"^a", PAT_START_ANCHOR},
      {"a$", PAT_END_ANCHOR},
      {"x|(^a$)", PAT_START_ANCHOR | PAT_END_ANCHOR},
  };
  for (const auto& c : cases) {
    Compiled r = compile(c.pattern);
    ASSERT_NE(r.pattern, nullptr) << c.pattern;
    EXPECT_EQ(pattern_flags(r.pattern) & (PAT_TRACK_GROUPS | PAT_START_ANCHOR | PAT_END_ANCHOR),
              c.flags)
        << c.pattern;
    pattern_release(r.pattern);
  }
  // A flag passed in stays set on the pattern.
  Compiled i = compile("a", PAT_IGNORE_CASE);
  EXPECT_EQ(pattern_flags(i.pattern) & PAT_IGNORE_CASE, PAT_IGNORE_CASE);
  pattern_release(i.pattern);
}

TEST_F(RegexCompile, HeaderAnalysis) {
  // "abc" always starts with 'a', so it counts as a single literal and only 'a' is allowed as a
  // first byte.
  Compiled lit = compile("abc");
  EXPECT_TRUE(lit.pattern->single_literal);
  EXPECT_EQ(lit.pattern->literal, 'a');
  EXPECT_FALSE(lit.pattern->can_match_empty);
  EXPECT_FALSE(lit.pattern->anchored);
  EXPECT_TRUE(first_byte_has(lit.pattern, 'a'));
  EXPECT_FALSE(first_byte_has(lit.pattern, 'b'));
  EXPECT_EQ(lit.pattern->state_count, 4);
  pattern_release(lit.pattern);

  // With case folding the first byte may be either case, so K is stored as other_case and is
  // allowed as a first byte.
  Compiled folded = compile("k[x-z]", PAT_IGNORE_CASE);
  EXPECT_TRUE(folded.pattern->single_literal);
  EXPECT_EQ(folded.pattern->other_case, 'K');
  EXPECT_TRUE(first_byte_has(folded.pattern, 'K'));
  pattern_release(folded.pattern);

  // Each alternative adds its own first byte; d is optional after c and never comes first.
  Compiled alt = compile("b|cd*");
  EXPECT_FALSE(alt.pattern->single_literal);
  EXPECT_TRUE(first_byte_has(alt.pattern, 'b'));
  EXPECT_TRUE(first_byte_has(alt.pattern, 'c'));
  EXPECT_FALSE(first_byte_has(alt.pattern, 'd'));
  pattern_release(alt.pattern);

  // A pattern that can match empty allows any of the 256 first bytes.
  Compiled empty = compile("x*");
  EXPECT_TRUE(empty.pattern->can_match_empty);
  for (unsigned c = 0; c < 256; ++c) EXPECT_TRUE(first_byte_has(empty.pattern, c));
  pattern_release(empty.pattern);

  Compiled anchored = compile("^ab");
  EXPECT_TRUE(anchored.pattern->anchored);
  pattern_release(anchored.pattern);

  // prefix is the fixed text every match starts with. "(ab)+c" gives "ab", the one copy every
  // match has, and "ab*" stops before the star; alternation and ^ give none, and escapes and
  // one-byte sets count as plain bytes.
  struct {
    const char* pattern;
    const char* prefix;
  } prefixes[] = {{"abc", "abc"}, {"(ab)+c", "ab"}, {"ab*", "a"}, {"a|b", ""}, {"^ab", ""}, {"x\\.y[z]", "x.yz"}};
  for (const auto& c : prefixes) {
    Compiled r = compile(c.pattern);
    EXPECT_EQ(std::string(r.pattern->prefix, r.pattern->prefix_length), c.prefix) << c.pattern;
    pattern_release(r.pattern);
  }
  // pure_literal needs the whole pattern to be fixed text, with groups allowed. literal_at_end
  // needs fixed text ending in $, and neither holds when the $ is not last or sits in an
  // alternative.
  struct {
    const char* pattern;
    bool pure, at_end;
  } literals[] = {{"abc", true, false}, {"(ab)c", true, false}, {"abc$", false, true}, {"(x-ban$)", false, true},
                  {"ab*", false, false}, {"ab$c", false, false}, {"a$|b", false, false}};
  for (const auto& c : literals) {
    Compiled r = compile(c.pattern);
    EXPECT_EQ(r.pattern->pure_literal, c.pure) << c.pattern;
    EXPECT_EQ(r.pattern->literal_at_end, c.at_end) << c.pattern;
    pattern_release(r.pattern);
  }
  Compiled folded_prefix = compile("abc", PAT_IGNORE_CASE);
  // Case folding leaves no fixed prefix.
  EXPECT_EQ(folded_prefix.pattern->prefix_length, 0);
  pattern_release(folded_prefix.pattern);

  Compiled groups = compile("(a)((b)|c)");
  // Every opening parenthesis counts, nested or not, so there are three groups.
  EXPECT_EQ(pattern_group_count(groups.pattern), 3);
  pattern_release(groups.pattern);
}

TEST_F(RegexCompile, MeaningThroughTheMatcher) {
  // Rows: braces that form no valid count match as text ("a{2,1}" finds "a{2,1}" at 1); {0} drops
  // its atom, so "ba{0}c" matches "bc"; a bounded repeat takes the most it may; . and negated sets
  // match newline and NUL; hex and octal escapes give their bytes, and an unknown escape gives the
  // letter itself; the warned patterns $0, x$y and a^b match nothing on the texts given.
  struct {
    const char* pattern;
    std::string subject;
    const char* span;
  } cases[] = {
      {"", "abc", "0,0"},
      {"a|", "b", "0,0"},
      {"(|a)", "a", "0,1"},
      {"()", "x", "0,0"},
      {"a{2,1}", "xa{2,1}", "1,7"},
      {"a{x}", "a{x}", "0,4"},
      {"a{,3}", "a{,3}", "0,5"},
      {"a{", "a{", "0,2"},
      {"a{0}", "aaa", "0,0"},
      {"ba{0}c", "bc", "0,2"},
      {"a{1,}", "baaa", "1,4"},
      {"a{2,4}", "aaaaa", "0,4"},
      {"a{2,4}", "a", "none"},
      {"a{3}", "aaaa", "0,3"},
      {"(ab){2}", "abab", "0,4"},
      {"x(a|b){0,2}y", "xbay", "0,4"},
      {"x(a|b){0,2}y", "xbaay", "none"},
      {"[]a]", "b]", "1,2"},
      {"[^]a]", "]ab", "2,3"},
      {"[a-]", "-", "0,1"},
      {"[^a]", std::string("\n"), "0,1"},
      {"[^a]", std::string(1, '\0'), "0,1"},
      {".", std::string(1, '\0'), "0,1"},
      {".", "\n", "0,1"},
      {"[^b-df-h]", "bcdefgh", "3,4"},
      {"[^\\x00-\\xff]", "abc", "none"},
      {"\\101", "A", "0,1"},
      {"\\9", std::string("\t"), "0,1"},
      {"\\x41", "A", "0,1"},
      {"\\x4a", "J", "0,1"},
      {"\\x", "x", "0,1"},
      {"\\q", "q", "0,1"},
      {"\\.", "a.", "1,2"},
      {"\\/", "/", "0,1"},
      {"\\$", "$", "0,1"},
      {"\\n\\t\\r\\a\\b\\f\\v", "\n\t\r\a\b\f\v", "0,7"},
      {"\\0", std::string(1, '\0'), "0,1"},
      {"\\777", "\xff", "0,1"},
      {"$0", "0", "none"},
      {"x$y", "xy", "none"},
      {"a^b", "ab", "none"},
      {"{}", "{}", "0,2"},
      {"]", "]", "0,1"},
  };
  for (const auto& c : cases) EXPECT_EQ(span(c.pattern, c.subject), c.span) << "pattern " << c.pattern;
}

// Two patterns that must mean the same: equal spans on every text over a,b.
TEST_F(RegexCompile, RepetitionEqualsItsExpansion) {
  const char* pairs[][2] = {{"a{1,}", "aa*"}, {"a{2,4}", "aaa?a?"}, {"(ab){1,2}c", "ab(ab)?c"},
                            {"a{0,}", "a*"}, {"[ab]{2}", "[ab][ab]"}, {"a{0,1}", "a?"}};
  // The texts are every a/b string of length 0 to 6, with each nonempty one also tried with "c"
  // added, so repeats are tested at, below and above their bounds.
  std::vector<std::string> texts{""};
  for (int len = 1; len <= 6; ++len)
    for (int bits = 0; bits < (1 << len); ++bits) {
      std::string t;
      for (int i = 0; i < len; ++i) t += (bits >> i) & 1 ? 'b' : 'a';
      texts.push_back(t + "c");
      texts.push_back(t);
    }
  for (const auto& pair : pairs)
    for (const auto& t : texts) EXPECT_EQ(span(pair[0], t), span(pair[1], t)) << pair[0] << " on " << t;
}

TEST_F(RegexCompile, WordLimit) {
  // 255 copies of a ten-byte group still fit the word limit; doubling that is refused.
  Compiled big = compile("(abcdefghij){255}");
  ASSERT_NE(big.pattern, nullptr);
  EXPECT_LE(big.pattern->length, kPatternWordLimit);
  pattern_release(big.pattern);

  Compiled too_big = compile("((abcdefghij){255}){2}");
  EXPECT_EQ(too_big.pattern, nullptr);
  EXPECT_EQ(too_big.message, "e:pattern takes too much room");

  // Deep nesting is refused before the parser recurses that far.
  Compiled deep = compile(std::string(100000, '('));
  EXPECT_EQ(deep.pattern, nullptr);
  EXPECT_EQ(deep.message, "e:pattern takes too much room");
  // A thousand nested groups around one byte fit, counted as 1000 groups.
  Compiled nested = compile(std::string(1000, '(') + "a" + std::string(1000, ')'));
  ASSERT_NE(nested.pattern, nullptr);
  EXPECT_EQ(pattern_group_count(nested.pattern), 1000);
  pattern_release(nested.pattern);

  // A single group of 20000 bytes is too large as well.
  Compiled sets = compile("(" + std::string(20000, 'x') + ")");
  EXPECT_EQ(sets.message, "e:pattern takes too much room");
}

TEST_F(RegexCompile, SourceTextIsKeptUnlessAsked) {
  String* text = string_from_text("a+b");
  // The pattern keeps the String it was compiled from unless PAT_NO_SOURCE is passed.
  Pattern* p = pattern_compile(text, 0, "pattern");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pattern_source(p), text);
  Pattern* q = pattern_compile(text, PAT_NO_SOURCE, "pattern");
  EXPECT_EQ(pattern_source(q), nullptr);
  // A retain followed by a release leaves the original reference, so the source is still there.
  pattern_retain(p);
  pattern_release(p);
  EXPECT_EQ(pattern_source(p), text);
  pattern_release(p);
  pattern_release(q);
  string_release(text);
}

TEST_F(RegexCompile, QuietCompileRefusesWarnings) {
  String* warned = string_from_text("x$y");
  // Quiet compiling refuses a text that draws only a warning.
  EXPECT_EQ(pattern_compile_quiet(warned, 0), nullptr);
  String* fine = string_from_text("xy");
  Pattern* p = pattern_compile_quiet(fine, 0);
  EXPECT_NE(p, nullptr);
  pattern_release(p);
  string_release(warned);
  string_release(fine);
}

// Random texts over the pattern syntax: no crash, a pattern never passes the
// word limit, a refusal always comes with an error message, and every
// accepted pattern can be run over a few subjects.
TEST_F(RegexCompile, FuzzNeverCrashes) {
  // A fixed seed repeats the same 20000 texts on every run.
  std::mt19937 rng(20261212);
  // The bytes above 0x7F make valid and broken UTF-8 for character mode.
  const char alphabet[] = "()[]{}|*+?^$\\-,.0123456789abx\xC3\xA9\xE6\x97\xA5\xFF";
  const std::string subjects[] = {"", "a", "ab0a", "xxa{1}", "a$1-9b", "aaaaaaaaaabbbbbbbb", "\xC3\xA9\xE6\x97\xA5\xFF" "a\xC3"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int len = int(rng() % 24);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    // Every 50th text ends with a {m,n} count whose random bounds run from 0 to 255, in either
    // order.
    if (round % 50 == 0) text += "{" + std::to_string(rng() % 256) + "," + std::to_string(rng() % 256) + "}";
    // Case folding is chosen at random; every third round uses the POSIX syntax in character mode.
    int flags = (int(rng() % 2) ? PAT_IGNORE_CASE : 0) | (round % 3 == 0 ? PAT_POSIX | PAT_CHARACTERS : 0);
    Compiled c = compile(text, flags);
    if (!c.pattern) {
      ASSERT_EQ(c.message.substr(0, 2), "e:") << text;
      continue;
    }
    ASSERT_LE(c.pattern->length, kPatternWordLimit) << text;
    ASSERT_TRUE(c.message.empty() || c.message.substr(0, 2) == "w:") << text;
    for (const auto& s : subjects) {
      MatchSpan m;
      // The search flags vary with round; any span found must lie within the subject.
      if (pattern_search(c.pattern, s.data(), s.size(), 0, round & 0x70, &m)) {
        ASSERT_LE(m.start, m.end);
        ASSERT_LE(m.end, s.size());
      }
      // Its result is unused: the call only has to return.
      pattern_matches(c.pattern, s.data(), s.size());
    }
    pattern_release(c.pattern);
  }
}

}  // namespace

// A count above 255 is refused in both syntaxes (it once wrapped: {256} was
// {0}); so is a back reference number that would wrap to a smaller one.
TEST_F(RegexCompile, CountsAbove255AreRefused) {
  const MessageCase cases[] = {
      {"a{255}", ""},
      {"a{256}", "e:repetition count above 255"},
      {"^a{256}$", "e:repetition count above 255"},
      {"a{0,256}", "e:repetition count above 255"},
      {"a{256,}", "e:repetition count above 255"},
      {"a{300,2}", "e:repetition count above 255"},
      {"a{99999999999}", "e:repetition count above 255"},
      {"a{256", ""},  // not a count: literal text
      {"(a)$257", "e:$number exceeds paren count"},
  };
  // Each row runs in both the classic and the POSIX syntax.
  for (int mode : {0, int(PAT_POSIX)})
    for (const auto& c : cases) {
      if (mode && c.pattern[0] == '(') continue;  // no back references in POSIX syntax
      Compiled r = compile(c.pattern, mode);
      EXPECT_EQ(r.message, c.message) << "pattern " << c.pattern << " mode " << mode;
      EXPECT_EQ(r.pattern == nullptr, c.message[0] == 'e') << "pattern " << c.pattern;
      if (r.pattern) pattern_release(r.pattern);
    }
  // The largest allowed count still means exactly that many: 255 bytes.
  EXPECT_EQ(span("^a{255}$", std::string(255, 'a')), "0,255");
}

// Every class against the C library's own classification (C locale), plain
// and negated, and mixed with other members.
TEST_F(RegexCompile, PosixBracketClasses) {
  struct {
    const char* name;
    int (*is)(int);
  } classes[] = {{"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
                 {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
                 {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit}};
  for (const auto& k : classes) {
    for (bool negated : {false, true}) {
      std::string text = std::string(negated ? "[^" : "[") + "[:" + k.name + ":]]";
      Compiled r = compile(text, PAT_POSIX);
      ASSERT_NE(r.pattern, nullptr) << text << " " << r.message;
      EXPECT_EQ(r.message, "") << text;
      // All 256 bytes are tried; bytes 128 and above are counted outside every class, so a negated
      // class matches them.
      for (int c = 0; c < 256; ++c) {
        char byte = char(c);
        MatchSpan m;
        bool hit = pattern_search(r.pattern, &byte, 1, 0, 0, &m);
        bool in_class = c < 128 && k.is(c);
        EXPECT_EQ(hit, in_class != negated) << text << " byte " << c;
      }
      pattern_release(r.pattern);
    }
  }
  // Rows: a class mixes with ranges and plain bytes, two classes share one negated set, and a -
  // right after a class is literal.
  struct {
    const char* pattern;
    std::string subject;
    const char* span;
  } cases[] = {
      {"[[:digit:]_x-z]+", "a1_y9b", "1,5"},
      {"[^[:alpha:][:digit:]]", "ab1-c", "3,4"},
      {"[[:upper:]]", "abC", "2,3"},
      {"^[[:space:]]*$", " \t\n\v\f\r", "0,6"},
      {"[[:alpha:]-]+", "-ab-", "0,4"},
      {"[]]", "]", "0,1"},
  };
  for (const auto& c : cases) {
    Compiled r = compile(c.pattern, PAT_POSIX);
    ASSERT_NE(r.pattern, nullptr) << c.pattern;
    MatchSpan m;
    std::string got = "none";
    if (pattern_search(r.pattern, c.subject.data(), c.subject.size(), 0, 0, &m))
      got = std::to_string(m.start) + "," + std::to_string(m.end);
    EXPECT_EQ(got, c.span) << c.pattern;
    pattern_release(r.pattern);
  }
  // Case folding lets [[:upper:]] match a lowercase letter.
  Compiled folded = compile("[[:upper:]]", PAT_POSIX | PAT_IGNORE_CASE);
  MatchSpan m;
  EXPECT_TRUE(pattern_search(folded.pattern, "a", 1, 0, 0, &m));
  pattern_release(folded.pattern);

  // Unknown names, a missing colon, uppercase names and an empty name all give the same error.
  for (const char* bad : {"[[:foo:]]", "[[:alpha]", "[[:ALPHA:]]", "[[::]]", "[^[:dig:]]"}) {
    Compiled r = compile(bad, PAT_POSIX);
    EXPECT_EQ(r.pattern, nullptr) << bad;
    EXPECT_EQ(r.message, "e:invalid character class") << bad;
  }
  // The classic syntax has no classes: "[[:alpha:]]" is a set then "]".
  EXPECT_EQ(span("[[:alpha:]]", "a]"), "0,2");
  EXPECT_EQ(span("[[:alpha:]]", "b"), "none");
}

// In POSIX syntax $ is always the end anchor: "$1" is no back reference.
TEST_F(RegexCompile, PosixDollarIsAnAnchor) {
  Compiled r = compile("(a)$1", PAT_POSIX);
  ASSERT_NE(r.pattern, nullptr);
  EXPECT_EQ(r.message, "");  // an anchor anywhere is plain POSIX syntax
  Compiled caret = compile("a^b", PAT_POSIX);
  EXPECT_EQ(caret.message, "");
  pattern_release(caret.pattern);
  MatchSpan m;
  // "(a)$1" needs a 1 after the end of the subject, so nothing matches.
  EXPECT_FALSE(pattern_search(r.pattern, "aa", 2, 0, 0, &m));
  EXPECT_FALSE(pattern_search(r.pattern, "a1", 2, 0, 0, &m));
  pattern_release(r.pattern);
  Compiled d = compile("$1", PAT_POSIX);
  EXPECT_EQ(d.message, "");
  ASSERT_NE(d.pattern, nullptr);
  EXPECT_FALSE(pattern_search(d.pattern, "cost $10", 8, 0, 0, &m));
  pattern_release(d.pattern);
  Compiled e = compile("a$", PAT_POSIX);
  EXPECT_TRUE(pattern_search(e.pattern, "ba", 2, 0, 0, &m));
  EXPECT_EQ(m.start, 1u);
  pattern_release(e.pattern);
  // The classic syntax reads the same text as a reference to a group that does not exist.
  EXPECT_EQ(compile("$1", 0).message, "e:$number exceeds paren count");
}

// The dynamic-pattern cache keeps the two syntaxes apart.
TEST_F(RegexCompile, CacheKeyIncludesTheSyntax) {
  pattern_cache_clear();
  Cell text;
  set_string(&text, string_from_text("[[:digit:]]"));
  MatchSpan m;
  // posix_semantics is switched between lookups of one text; the order false, true, false checks
  // that neither syntax gets the other's cached pattern.
  for (bool posix : {false, true, false}) {
    posix_semantics = posix;
    Pattern* p = pattern_from_cell(&text, "pattern");
    ASSERT_NE(p, nullptr);
    // POSIX reads a digit class, so "5" matches; the classic syntax reads a set and a ], so ":]"
    // matches.
    EXPECT_EQ(pattern_search(p, "5", 1, 0, 0, &m), posix) << posix;
    EXPECT_EQ(pattern_search(p, ":]", 2, 0, 0, &m), !posix) << posix;
    pattern_release(p);
  }
  // The global is reset so that later tests run in the classic syntax.
  posix_semantics = false;
  cell_release(&text);
  pattern_cache_clear();
}

namespace {

std::string utf8(uint32_t c) {
  char out[4];
  // encode_character writes up to four bytes and returns how many it used.
  return std::string(out, encode_character(c, out));
}

// Whole-match length of pattern at the start of subject in character mode,
// or -1.
long leading_match(const std::string& pattern, const std::string& subject) {
  Compiled c = compile(pattern, PAT_POSIX | PAT_CHARACTERS);
  EXPECT_TRUE(c.pattern) << pattern << ": " << c.message;
  if (!c.pattern) return -1;
  MatchSpan m;
  long result = -1;
  // Only a match that begins at offset 0 counts, and its end is the match length.
  if (pattern_search_anchored(c.pattern, subject.data(), subject.size(), 0, 0, 0, &m) && m.start == 0)
    result = long(m.end);
  pattern_release(c.pattern);
  return result;
}

}  // namespace

// Character sets become UTF-8 byte sequences: every code point on either
// side of each encoding boundary must be matched whole by exactly the sets
// that hold it, and a lone byte stays one character of its own.
TEST_F(RegexCompile, CharacterSetsMatchWholeUtf8Characters) {
  // The probes sit on either side of each UTF-8 length change (0x7F/0x80, 0x7FF/0x800 and
  // 0xFFFF/0x10000) and around the surrogate gap, so every set's bounds are crossed at each
  // encoding length.
  const uint32_t probes[] = {0x00,   0x41,   0x7F,   0x80,    0xE9,    0x7FF,    0x800,   0xFFF,
                             0x1000, 0xD7FF, 0xE000, 0xFFFD,  0xFFFF,  0x10000,  0x3FFFF, 0x40000,
                             0xFFFFF, 0x100000, 0x10FFFF};
  struct Range {
    uint32_t low, high;
  };
  const Range ranges[] = {{0x80, 0x7FF},     {0x7F, 0x800},     {0xE9, 0xFFFD},   {0x800, 0xFFFF},
                          {0x1000, 0x3FFFF}, {0xE000, 0x10FFFF}, {0x41, 0x10000}, {0xFFF, 0x100000}};
  for (const Range& r : ranges) {
    std::string set = "[" + utf8(r.low) + "-" + utf8(r.high) + "]";
    std::string negated = "[^" + utf8(r.low) + "-" + utf8(r.high) + "]";
    for (uint32_t c : probes) {
      // The trailing z shows that a match takes the whole character and no more, and "^.z$" shows
      // that . takes the whole character as one.
      std::string text = utf8(c) + "z";
      long whole = long(utf8(c).size());
      bool inside = c >= r.low && c <= r.high;
      EXPECT_EQ(leading_match(set, text), inside ? whole : -1) << set << " U+" << std::hex << c;
      EXPECT_EQ(leading_match(negated, text), inside ? -1 : whole) << negated << " U+" << std::hex << c;
      EXPECT_EQ(leading_match(".", text), whole) << "U+" << std::hex << c;
      EXPECT_EQ(leading_match("^.z$", text), whole + 1) << "U+" << std::hex << c;
    }
  }
  // Multi-byte literals repeat whole; . never takes half a character, and a
  // byte that begins no valid sequence is one character.
  EXPECT_EQ(leading_match("é+", "ééé!"), 6);
  // 日 and 本 take three bytes each, so two repeats give 12 bytes after the a, 13 in all.
  EXPECT_EQ(leading_match("a(日本)*", "a日本日本語"), 13);
  EXPECT_EQ(leading_match("^..$", "é"), -1);
  EXPECT_EQ(leading_match("^.$", "é"), 2);
  EXPECT_EQ(leading_match("^.$", "\xFF"), 1);
  EXPECT_EQ(leading_match("^[^a]$", "\x80"), 1);
  // A set can name a lone byte, so [^\x80] refuses it.
  EXPECT_EQ(leading_match("^[^\x80]$", "\x80"), -1);
  EXPECT_EQ(leading_match("^[[:alpha:]é]+$", "aéZ"), 4);
  EXPECT_EQ(leading_match("^[^[:alpha:]]$", "é"), 2);
  // The same patterns in byte mode count bytes.
  Compiled bytes = compile("^.$", PAT_POSIX);
  MatchSpan m;
  // Here é is two bytes, so "^.$" cannot match it.
  EXPECT_FALSE(pattern_search(bytes.pattern, "é", 2, 0, 0, &m));
  pattern_release(bytes.pattern);
}
