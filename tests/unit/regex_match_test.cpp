// Tests of the regular expression matcher: whole-match spans under the
// search flags, start and anchor offsets, group spans with the submatch
// rules, back references (including the two misses that merging threads
// per state causes), and the stream entry the record reader uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cell.h"
#include "regex/pattern.h"
#include "regex/regex.h"

namespace {

Pattern* compile(const std::string& text, int flags = 0) {
  const char* message = nullptr;
  Pattern* p = pattern_compile_text(text.data(), text.size(), flags, &message);
  EXPECT_NE(p, nullptr) << text << ": " << (message ? message : "");
  return p;
}

std::string show(const MatchSpan& m) {
  auto pos = [](size_t v) { return v == kNoPosition ? std::string("-1") : std::to_string(v); };
  return pos(m.start) + "," + pos(m.end);
}

class RegexMatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { strings_init(); }
};

struct SpanCase {
  const char* pattern;
  int compile_flags;
  std::string subject;
  size_t start;
  size_t anchor;
  int search_flags;
  const char* span;  // "none" when no match
};

TEST_F(RegexMatch, WholeMatchSpans) {
  const SpanCase cases[] = {
      {"a|ab", 0, "ab", 0, 0, 0, "0,2"},
      {"ab|a", 0, "ab", 0, 0, 0, "0,2"},
      {"b*", 0, "abc", 0, 0, 0, "0,0"},
      {"x*", 0, "", 0, 0, 0, "0,0"},
      {"a+", 0, "aaa", 0, 0, 0, "0,3"},
      {"a+", 0, "aaa", 0, 0, PAT_SHORTEST, "0,1"},
      {"a+", PAT_SHORTEST, "baaa", 0, 0, 0, "1,2"},
      {"a+", 0, "xyz", 0, 0, PAT_SHORTEST, "none"},
      {"^abc", 0, "abcabc", 3, 3, 0, "3,6"},
      {"^abc", 0, "abcabc", 3, 0, 0, "none"},
      {"^abc", 0, "abcabc", 0, 0, 0, "0,3"},
      {"x|^b", 0, "abc", 1, 1, 0, "1,2"},
      {"x|^b", 0, "abc", 1, 0, 0, "none"},
      {"c$", 0, "abc", 0, 0, 0, "2,3"},
      {"b$", 0, "ab\nb", 0, 0, 0, "3,4"},
      {"a$", 0, "a\nb", 0, 0, 0, "none"},
      {"a.b", 0, "a\nb", 0, 0, 0, "0,3"},
      {"ab|$", 0, "a", 0, 0, 0, "1,1"},
      {"[a-c]", PAT_IGNORE_CASE, "xB", 0, 0, 0, "1,2"},
      {"[A-C]+", PAT_IGNORE_CASE, "xbAc", 0, 0, 0, "1,4"},
      {"k", PAT_IGNORE_CASE, "xxK", 0, 0, 0, "2,3"},
      {"\\xe9", PAT_IGNORE_CASE, "\xc9", 0, 0, 0, "none"},
      {"[a-c]", 0, "B", 0, 0, PAT_IGNORE_CASE, "0,1"},
      {"a*", 0, "bbb", 0, 0, PAT_NO_EMPTY, "none"},
      {"a*", 0, "baa", 0, 0, PAT_NO_EMPTY, "1,3"},
      {"a*", 0, "baa", 0, 0, 0, "0,0"},
      {"x*", 0, "abc", 3, 0, 0, "3,3"},
      {"b", 0, "abcb", 2, 0, 0, "3,4"},
      {"b", 0, "abcb", 5, 0, 0, "none"},
      {"(a|ab)(c|bcd)(d*)", 0, "abcd", 0, 0, 0, "0,4"},
      {"xy*|z", 0, "wxyyyz", 0, 0, 0, "1,5"},
      {"(a*)b$1", 0, "aabaa", 0, 0, 0, "0,5"},
      {"(a*)b$1", 0, "aaba", 0, 0, 0, "none"},  // documented miss
      {"(a)$1", 0, "xaa", 0, 0, 0, "1,3"},
      {"(ab|a)$1", 0, "abab", 0, 0, 0, "0,4"},
      {"(a+)x$1", 0, "aaxaa", 0, 0, 0, "0,5"},
      {"(a)$1*", 0, "aaaab", 0, 0, 0, "0,4"},
  };
  for (const auto& c : cases) {
    Pattern* p = compile(c.pattern, c.compile_flags);
    if (!p) continue;
    MatchSpan m;
    std::string got = pattern_search_anchored(p, c.subject.data(), c.subject.size(), c.start, c.anchor,
                                              c.search_flags, &m)
                          ? show(m)
                          : "none";
    EXPECT_EQ(got, c.span) << c.pattern << " on " << c.subject << " from " << c.start;
    MatchSpan again;
    EXPECT_EQ(pattern_match_span(&again), got != "none");
    bool any = pattern_matches(p, c.subject.data(), c.subject.size());
    if (c.start == 0 && c.search_flags == 0) {
      EXPECT_EQ(any, got != "none") << c.pattern << " on " << c.subject;
    }
    pattern_release(p);
  }
}

// The second documented miss: a later-starting thread is dropped in favour
// of an earlier one at the same state, whatever their captures.
TEST_F(RegexMatch, BackReferenceMissesALaterStart) {
  Pattern* p = compile("(a*)b$1");
  MatchSpan m;
  EXPECT_FALSE(pattern_search(p, "aaba", 4, 0, 0, &m));
  EXPECT_TRUE(pattern_search(p, "aaba", 4, 1, 0, &m));  // from offset 1 the match is found
  EXPECT_EQ(show(m), "1,4");
  pattern_release(p);
}

struct GroupCase {
  const char* pattern;
  std::string subject;
  const char* whole;
  std::vector<std::string> groups;  // "start,end" (0-based), "-1,-1" = took no part
};

TEST_F(RegexMatch, GroupSpans) {
  const GroupCase cases[] = {
      {"(a)|(b)", "b", "0,1", {"-1,-1", "0,1"}},
      {"(a+)(b+)", "xaabbb", "1,6", {"1,3", "3,6"}},
      {"(a|ab)(c|bcd)(d*)", "abcd", "0,4", {"0,2", "2,3", "3,4"}},
      {"(a*)(a*)", "aaa", "0,3", {"0,3", "3,3"}},
      {"(a|b)*c", "abc", "0,3", {"1,2"}},
      {"((a)|b)+", "ab", "0,2", {"1,2", "0,1"}},
      {"x(y?)(y?)z", "xyz", "0,3", {"1,2", "2,2"}},
      {"(.*)c(.*)", "abcdce", "0,6", {"0,4", "5,6"}},
      {"((a))", "a", "0,1", {"0,1", "0,1"}},
      {"(a)$1(b)", "aab", "0,3", {"0,1", "2,3"}},
      {"(wee|week)(knights|night)", "weeknights", "0,10", {"0,3", "3,10"}},
  };
  for (const auto& c : cases) {
    const char* message = nullptr;
    Pattern* p = pattern_compile_text(c.pattern, strlen(c.pattern), 0, &message);
    if (!p) continue;
    MatchSpan m;
    ASSERT_TRUE(pattern_search(p, c.subject.data(), c.subject.size(), 0, PAT_TRACK_GROUPS, &m)) << c.pattern;
    EXPECT_EQ(show(m), c.whole) << c.pattern;
    for (size_t k = 0; k < c.groups.size(); ++k) {
      MatchSpan g;
      ASSERT_TRUE(pattern_group_span(int(k + 1), &g)) << c.pattern << " group " << k + 1;
      EXPECT_EQ(show(g), c.groups[k]) << c.pattern << " group " << k + 1;
    }
    MatchSpan g;
    EXPECT_FALSE(pattern_group_span(int(c.groups.size() + 1), &g));
    EXPECT_FALSE(pattern_group_span(0, &g));
    pattern_release(p);
  }
}

TEST_F(RegexMatch, GroupSpansNeedTrackingAndAGroupEvent) {
  Pattern* p = compile("(a)|b");
  MatchSpan m, g;
  ASSERT_TRUE(pattern_search(p, "b", 1, 0, PAT_TRACK_GROUPS, &m));
  EXPECT_FALSE(pattern_group_span(1, &g));  // the matching path met no group
  ASSERT_TRUE(pattern_search(p, "a", 1, 0, 0, &m));
  EXPECT_FALSE(pattern_group_span(1, &g));  // not tracked
  ASSERT_TRUE(pattern_search(p, "a", 1, 0, PAT_TRACK_GROUPS, &m));
  EXPECT_TRUE(pattern_group_span(1, &g));
  EXPECT_FALSE(pattern_search(p, "c", 1, 0, PAT_TRACK_GROUPS, &m));
  EXPECT_FALSE(pattern_group_span(1, &g));
  EXPECT_FALSE(pattern_match_span(&m));
  pattern_release(p);
}

// Feeds the subject to the stream entry; returns "settled at i: span" or
// "end: span" / "end: none".
std::string feed(const char* pattern, const std::string& subject) {
  Pattern* p = compile(pattern);
  pattern_stream_begin(p, PAT_NO_EMPTY);
  std::string result;
  for (size_t i = 0; i < subject.size(); ++i) {
    if (pattern_stream_feed(static_cast<unsigned char>(subject[i]), i)) {
      MatchSpan m;
      EXPECT_TRUE(pattern_stream_span(&m));
      result = "settled at " + std::to_string(i) + ": " + show(m);
      break;
    }
  }
  if (result.empty()) {
    MatchSpan m;
    result = pattern_stream_span(&m) ? "end: " + show(m) : "end: none";
  }
  pattern_release(p);
  return result;
}

TEST_F(RegexMatch, StreamEntrySettles) {
  EXPECT_EQ(feed(";", "ab;cd"), "settled at 2: 2,3");
  EXPECT_EQ(feed("\n\n+", "a\n\n\nb"), "settled at 4: 1,4");
  EXPECT_EQ(feed("\n\n+", "a\nb\n\n"), "end: 3,5");
  EXPECT_EQ(feed("ab|abcd", "xabcx"), "settled at 4: 1,3");  // two bytes of look-ahead
  EXPECT_EQ(feed("ab|abcd", "xabcdx"), "settled at 4: 1,5");
  EXPECT_EQ(feed("x*", "abc"), "end: none");  // empty separators are ignored
  EXPECT_EQ(feed("[,;]+", "a,;,b"), "settled at 4: 1,4");
  EXPECT_EQ(feed("END", "xxENxEND"), "settled at 7: 5,8");
}

TEST_F(RegexMatch, SearchesMayRunBetweenStreamFeeds) {
  Pattern* rs = compile("--+");
  Pattern* other = compile("b+");
  pattern_stream_begin(rs, PAT_NO_EMPTY);
  std::string text = "a---b";
  bool settled = false;
  for (size_t i = 0; i < text.size() && !settled; ++i) {
    settled = pattern_stream_feed(static_cast<unsigned char>(text[i]), i);
    MatchSpan m;
    pattern_search(other, "abbb", 4, 0, 0, &m);
  }
  ASSERT_TRUE(settled);
  MatchSpan m;
  ASSERT_TRUE(pattern_stream_span(&m));
  EXPECT_EQ(show(m), "1,4");
  pattern_release(rs);
  pattern_release(other);
}

TEST_F(RegexMatch, LongSubjects) {
  // Positions beyond 16 bits and a large subject stay exact.
  std::string subject(200000, 'a');
  subject += "xyz";
  subject += std::string(1000, 'b');
  Pattern* p = compile("x[a-z]z");
  MatchSpan m;
  ASSERT_TRUE(pattern_search(p, subject.data(), subject.size(), 0, 0, &m));
  EXPECT_EQ(m.start, 200000u);
  EXPECT_EQ(m.end, 200003u);
  pattern_release(p);
  Pattern* q = compile("a*x");
  ASSERT_TRUE(pattern_search(q, subject.data(), subject.size(), 5, 0, &m));
  EXPECT_EQ(show(m), "5,200001");
  pattern_release(q);
  Pattern* r = compile("(a+)x");
  ASSERT_TRUE(pattern_search(r, subject.data(), subject.size(), 0, PAT_TRACK_GROUPS, &m));
  MatchSpan g;
  ASSERT_TRUE(pattern_group_span(1, &g));
  EXPECT_EQ(show(g), "0,200000");
  pattern_release(r);
}

TEST_F(RegexMatch, WorkingSpaceLimit) {
  Pattern* fits = compile(std::string(1300, 'x'));
  std::string subject = std::string(1300, 'x');
  EXPECT_TRUE(pattern_matches(fits, subject.data(), subject.size()));
  pattern_release(fits);
  Pattern* big = compile(std::string(1400, 'x'));
  EXPECT_EXIT(pattern_matches(big, "x", 1), ::testing::ExitedWithCode(2), "regular expression pattern too large");
  EXPECT_EXIT(pattern_search(big, "x", 1, 0, 0, nullptr), ::testing::ExitedWithCode(2),
              "regular expression pattern too large");
  pattern_release(big);
}

TEST_F(RegexMatch, SeparatorPatternsRefuseGroupTracking) {
  Pattern* nested = compile("((a))");
  EXPECT_EXIT(pattern_stream_begin(nested, PAT_NO_EMPTY), ::testing::ExitedWithCode(2), "RS contains \\(\\)");
  pattern_release(nested);
}

TEST_F(RegexMatch, ExponentialPatternsStayLinear) {
  // Nested optional alternations: every path must not be walked separately.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "(a?|b?)";
  pattern += "c";
  Pattern* p = compile(pattern);
  std::string subject(2000, 'a');
  MatchSpan m;
  EXPECT_FALSE(pattern_search(p, subject.data(), subject.size(), 0, PAT_TRACK_GROUPS, &m));
  EXPECT_FALSE(pattern_matches(p, subject.data(), subject.size()));
  pattern_release(p);
}

// Patterns whose every match ends at $ and is a few bytes long are answered
// from the subject's last bytes, and one set alone or after ^ by the
// first-byte set; patterns with ^ elsewhere, loops or alternatives without $
// are not, and all must answer as a full search would.
TEST_F(RegexMatch, YesNoShortcuts) {
  const std::string long_text(300, 'x');
  struct Case {
    const char* pattern;
    int flags;
    std::string subject;
    bool matches;
  } cases[] = {
      {".$", 0, "", false},
      {".$", 0, long_text + "y", true},
      {"[0-9]$", 0, "12345 abc 7", true},
      {"[0-9]$", 0, "7 abc", false},
      {"(ab|c)$", 0, long_text + "ab", true},
      {"(ab|c)$", 0, long_text + "abx", false},
      {"B$", PAT_IGNORE_CASE, long_text + "b", true},
      {"$", 0, long_text, true},
      {"a$|x", 0, long_text + "q", true},        // x matches without $
      {"y$|^x", 0, long_text, true},              // ^ ties a match to the start
      {"x+y$", 0, long_text + "y", true},         // a loop: no window
      {"(x$)?q", 0, long_text + "q", true},
      {"yy$", 0, "y", false},
      {"[0-9]", 0, long_text + "5", true},
      {"[0-9]", 0, "", false},
      {"(([0-9]))", 0, long_text, false},
      {"^[0-9]", 0, "a5", false},
      {"^[0-9]", 0, "5a", true},
      {"^(x)", 0, "", false},
      {"^x|y", 0, "zy", true},
      {"^[a-c]x", 0, "ay", false},
  };
  for (const Case& c : cases) {
    Pattern* p = compile(c.pattern, c.flags);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pattern_matches(p, c.subject.data(), c.subject.size()), c.matches)
        << c.pattern << " on " << c.subject.size() << " bytes";
    pattern_release(p);
  }
}

}  // namespace

namespace {

// The yes/no answer with the quick paths and automata, and on the threads.
std::pair<bool, bool> both_answers(Pattern* p, const std::string& subject) {
  bool quick = pattern_matches(p, subject.data(), subject.size());
  regex_threads_only = true;
  bool threads = pattern_matches(p, subject.data(), subject.size());
  regex_threads_only = false;
  return {quick, threads};
}

}  // namespace

// Patterns that end at $ are often decided by the last byte: in byte and in
// character mode (where . and sets take whole UTF-8 characters, and a lone
// lead byte at the end is no character), with case folding, and for the
// empty subject.
TEST_F(RegexMatch, EndAnchoredPatternsByTheirLastBytes) {
  const char* patterns[] = {".$", "[a-c]$", "[^a]$", "(ab|c)$", "x.$", "é$", "[é-ü]$", "(.|\n)$",
                            "a[0-9]?$", "-ban$", "[[:alpha:]]$", "B$"};
  const std::string subjects[] = {"", "a", "b", "ab", "xab", "zc", "\n", "a\n", "é", "aé", "\xc3",
                                  "a\xc3", "\xa9", "\xff", "ü", "xé", "a1", "a12", "--ban", "ban", "xB",
                                  "xb", std::string(1, '\0'), std::string("a\0", 2)};
  for (int flags : {0, int(PAT_POSIX), int(PAT_POSIX | PAT_CHARACTERS), int(PAT_IGNORE_CASE),
                    int(PAT_POSIX | PAT_CHARACTERS | PAT_IGNORE_CASE)}) {
    for (const char* source : patterns) {
      const char* message = nullptr;
      Pattern* p = pattern_compile_text(source, strlen(source), flags, &message);
      if (!p) continue;  // [[:alpha:]] is a class only in the POSIX syntax
      for (const std::string& subject : subjects) {
        auto answers = both_answers(p, subject);
        EXPECT_EQ(answers.first, answers.second) << "/" << source << "/ flags " << flags << " on \"" << subject << "\"";
      }
      pattern_release(p);
    }
  }
  // Pinned: a lone lead byte ends no character.
  Pattern* dot = compile(".$", PAT_POSIX | PAT_CHARACTERS);
  EXPECT_TRUE(pattern_matches(dot, "a\xc3\xa9", 3));
  EXPECT_FALSE(pattern_matches(dot, "a\xc3", 2));
  EXPECT_TRUE(pattern_matches(dot, "a\xa9", 2));
  pattern_release(dot);
  Pattern* byte_dot = compile(".$");
  EXPECT_TRUE(pattern_matches(byte_dot, "a\xc3", 2));
  EXPECT_FALSE(pattern_matches(byte_dot, "", 0));
  pattern_release(byte_dot);
}

// A state that most bytes lead back to is skipped through by a byte search
// once a search has ended in it; the bytes that leave it (here also a lone
// UTF-8 lead byte in character mode) must still be seen far into the text.
TEST_F(RegexMatch, SkippingThroughLoopingStates) {
  std::string gap(40, 'x');
  for (int flags : {0, int(PAT_POSIX | PAT_CHARACTERS)}) {
    bool characters = flags != 0;
    Pattern* p = compile("a.*b", flags);
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(pattern_matches(p, "xax", 3));
      EXPECT_FALSE(pattern_matches(p, "xaxxx", 5));
      std::string lone = "a" + gap + "\xc3" + gap + "b";
      EXPECT_EQ(pattern_matches(p, lone.data(), lone.size()), !characters) << flags;
      std::string whole = "a" + gap + "\xc3\xa9" + gap + "b";
      EXPECT_TRUE(pattern_matches(p, whole.data(), whole.size())) << flags;
      std::string late = "a" + gap + gap + "c";
      EXPECT_FALSE(pattern_matches(p, late.data(), late.size())) << flags;
      late.back() = 'b';
      EXPECT_TRUE(pattern_matches(p, late.data(), late.size())) << flags;
    }
    pattern_release(p);
  }
}
