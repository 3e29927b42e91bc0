// Differential test of the matcher against a reference written here: random
// patterns (no back references) are generated as trees, printed in the
// pattern syntax and compiled; the reference enumerates every match of the
// tree at every start (sets of end positions) and picks the leftmost-longest
// (or leftmost-shortest).  The whole-match span of the thread simulation,
// the yes/no answer of the automaton, and the separator found by the stream
// entry must all agree with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/cell.h"
#include "regex/pattern.h"
#include "regex/regex.h"

namespace {

// ---------------------------------------------------------------------------
// Pattern trees and the reference
// ---------------------------------------------------------------------------

enum Kind { LITERAL, ANY, SET, GROUP, START, END, ALT, CAT, STAR, PLUS, OPT, REPEAT };

struct Node {
  Kind kind;
  char c = 0;
  bool set[256] = {};
  int m = 0, n = 0;  // REPEAT: n < 0 means open
  std::vector<std::unique_ptr<Node>> kids;
};
using NodeP = std::unique_ptr<Node>;
using Ends = uint64_t;  // bit i: a match can end at offset i

// Computes, for a tree node and a start offset, the set of offsets where a match of that node can
// end, as bits of a uint64_t. Subject offsets therefore stay below 64; the texts used here are at
// most 24 bytes. Offsets run from 0 through text.size() inclusive. A START node matches only at
// anchor, which need not be 0.
struct Reference {
  const std::string& text;
  size_t anchor;
  Ends ends(const Node& node, size_t pos) const {
    size_t n = text.size();
    switch (node.kind) {
      // Each single-byte atom consumes one byte, so it contributes only pos + 1, and nothing at
      // the end of the text.
      case LITERAL: return pos < n && text[pos] == node.c ? bit(pos + 1) : 0;
      case ANY: return pos < n ? bit(pos + 1) : 0;
      case SET: return pos < n && node.set[static_cast<unsigned char>(text[pos])] ? bit(pos + 1) : 0;
      case GROUP: return ends(*node.kids[0], pos);
      // Anchors are zero-width: they return the position itself. START compares with anchor, so it
      // can match in the middle of the text when the search anchors there.
      case START: return pos == anchor ? bit(pos) : 0;
      case END: return pos == n ? bit(pos) : 0;
      case ALT: {
        Ends r = 0;
        for (const auto& k : node.kids) r |= ends(*k, pos);
        return r;
      }
      case CAT: {
        // Starting from the empty match at pos, each child is advanced in turn, so a CAT with no
        // children matches the empty string. For "ab" on "ab" from 0: bit 0, then bit 1, then bit
        // 2.
        Ends r = bit(pos);
        for (const auto& k : node.kids) r = advance(*k, r);
        return r;
      }
      // Zero repetitions are allowed, so the start itself is a possible end.
      case STAR: return closure(*node.kids[0], bit(pos));
      // One repetition is required first, then any number more.
      case PLUS: return closure(*node.kids[0], ends(*node.kids[0], pos));
      case OPT: return bit(pos) | ends(*node.kids[0], pos);
      case REPEAT: {
        Ends r = bit(pos);
        // The first m copies are mandatory. Each optional copy up to n is OR'd in, keeping the
        // shorter ends. For a{1,3} on "aaaa" from 0: after m the set is {1}, then {1,2}, then
        // {1,2,3}.
        for (int i = 0; i < node.m; ++i) r = advance(*node.kids[0], r);
        if (node.n < 0) return closure(*node.kids[0], r);
        for (int i = node.m; i < node.n; ++i) r |= advance(*node.kids[0], r);
        return r;
      }
    }
    // Reached only for a kind outside the switch.
    return 0;
  }
  static Ends bit(size_t i) { return Ends(1) << i; }
  // Union of the node's ends from every offset set in from.
  Ends advance(const Node& node, Ends from) const {
    Ends r = 0;
    for (size_t i = 0; i <= text.size(); ++i)
      if (from & bit(i)) r |= ends(node, i);
    return r;
  }
  // Repeats advance until the set stops growing. The set only gains bits within a finite range, so
  // the loop ends.
  Ends closure(const Node& node, Ends from) const {
    Ends r = from;
    for (;;) {
      Ends more = r | advance(node, r);
      if (more == r) return r;
      r = more;
    }
  }
};

// Leftmost, then longest (or shortest) end: "start,end" or "none".
std::string reference_span(const Node& root, const std::string& text, size_t start, size_t anchor,
                           int flags) {
  // Starts are tried in increasing order, so the first start with any end gives the leftmost
  // match. PAT_NO_EMPTY drops only the empty match at that start. For example, ends {2,5} at s = 2
  // become {5}, giving "2,5".
  Reference ref{text, anchor};
  for (size_t s = start; s <= text.size(); ++s) {
    Ends e = ref.ends(root, s);
    if (flags & PAT_NO_EMPTY) e &= ~Reference::bit(s);
    if (!e) continue;
    // The lowest set bit gives the shortest end and the highest set bit the longest.
    size_t end = (flags & PAT_SHORTEST) ? size_t(__builtin_ctzll(e)) : size_t(63 - __builtin_clzll(e));
    return std::to_string(s) + "," + std::to_string(end);
  }
  return "none";
}

// ---------------------------------------------------------------------------
// Random trees, printed in the pattern syntax
// ---------------------------------------------------------------------------

struct Generator {
  std::mt19937 rng;
  bool anchors;
  // Draws a value in [0, n) by taking the generator output modulo n.
  int pick(int n) { return int(rng() % unsigned(n)); }

  NodeP make(Kind k) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    return n;
  }
  NodeP atom(int depth) {
    // The draw covers 0..9, or 0..11 when anchors are allowed. 0–3 give a literal ('a' twice as
    // likely), 4 gives ANY, 5–6 a bracket set, 7–9 a group, and 10–11 gives ^ or $.
    int r = pick(anchors ? 12 : 10);
    if (r < 4) {
      auto n = make(LITERAL);
      n->c = "abca"[pick(4)];
      return n;
    }
    if (r == 4) return make(ANY);
    if (r == 5 || r == 6) {
      auto n = make(SET);
      bool negate = pick(2);
      const char* members[] = {"a", "ab", "bc", "b-c", "ac"};
      const char* mem = members[pick(5)];
      std::string text = mem;
      bool in[256] = {};
      // Expands a range written as x-y, otherwise marks single bytes. For "b-c": at i = 0 the
      // range marks b and c, i becomes 2, and the loop ends at 3.
      for (size_t i = 0; i < text.size(); ++i) {
        if (i + 2 < text.size() && text[i + 1] == '-') {
          for (int c = text[i]; c <= text[i + 2]; ++c) in[c] = true;
          i += 2;
        } else {
          in[static_cast<unsigned char>(text[i])] = true;
        }
      }
      // Negation inverts all 256 entries, so a negated set also matches uppercase letters,
      // newlines and non-ASCII bytes.
      for (int c = 0; c < 256; ++c) n->set[c] = negate ? !in[c] : in[c];
      // A '^' in c is what print reads to write a negated bracket.
      n->c = negate ? '^' : 0;
      n->kids.clear();
      n->m = 0;
      // m is reused here as an index into set_texts, so print can write back the bracket text
      // exactly as parsed.
      setText(*n, text);
      return n;
    }
    // From depth 3 on, the draws 7–9 no longer nest a group and fall through to the literal 'b'
    // below, which bounds the recursion.
    if (r < 10 && depth < 3) {
      auto n = make(GROUP);
      n->kids.push_back(alternation(depth + 1));
      return n;
    }
    if (r == 10) return make(START);
    if (r == 11) return make(END);
    auto n = make(LITERAL);
    n->c = 'b';
    return n;
  }
  NodeP item(int depth) {
    NodeP a = atom(depth);
    // Half of the items stay bare. 10% each get *, + or ?, and 20% get a counted repeat.
    int r = pick(10);
    Kind k;
    if (r < 5) return a;
    if (r == 5) k = STAR;
    else if (r == 6) k = PLUS;
    else if (r == 7) k = OPT;
    else k = REPEAT;
    auto n = make(k);
    if (k == REPEAT) {
      n->m = pick(3);
      int form = pick(3);
      // Form 0 is exactly m, form 1 is open-ended, form 2 is m to m+0..2. {0} is widened to {0,1},
      // so the repeat is never the empty {0}.
      n->n = form == 0 ? n->m : form == 1 ? -1 : n->m + pick(3);
      if (n->m == 0 && n->n == 0) n->n = 1;
    }
    n->kids.push_back(std::move(a));
    return n;
  }
  NodeP concatenation(int depth) {
    auto n = make(CAT);
    // Zero to three items. An empty concatenation prints as nothing and matches the empty string.
    int count = pick(4);
    for (int i = 0; i < count; ++i) n->kids.push_back(item(depth));
    return n;
  }
  NodeP alternation(int depth) {
    // There is a single branch with probability 2/3; otherwise there are 2 or 3 branches.
    int count = 1 + (pick(3) == 0 ? 1 + pick(2) : 0);
    if (count == 1) return concatenation(depth);
    auto n = make(ALT);
    for (int i = 0; i < count; ++i) n->kids.push_back(concatenation(depth));
    return n;
  }

  // Set indices are valid only for the tree made since the last clear, so each round clears this
  // before generating.
  std::vector<std::string> set_texts;
  void setText(Node& n, const std::string& text) {
    n.m = int(set_texts.size());
    set_texts.push_back(text);
  }

  std::string print(const Node& n) {
    switch (n.kind) {
      case LITERAL: return std::string(1, n.c);
      case ANY: return ".";
      case SET: return std::string("[") + (n.c == '^' ? "^" : "") + set_texts[size_t(n.m)] + "]";
      case GROUP: return "(" + print(*n.kids[0]) + ")";
      case START: return "^";
      case END: return "$";
      case ALT: {
        std::string s;
        // Branches are joined without parentheses. Nested alternations appear only inside GROUP,
        // which adds them.
        for (size_t i = 0; i < n.kids.size(); ++i) s += (i ? "|" : "") + print(*n.kids[i]);
        return s;
      }
      case CAT: {
        std::string s;
        for (const auto& k : n.kids) s += print(*k);
        return s;
      }
      case STAR: return print(*n.kids[0]) + "*";
      case PLUS: return print(*n.kids[0]) + "+";
      case OPT: return print(*n.kids[0]) + "?";
      case REPEAT:
        // An open repeat prints "{m,}" and an exact one "{m}". Otherwise it prints "{m,n}": m = 1,
        // n = 3 gives "{1,3}". Form 2 with an extra of 0 also prints "{m}".
        return print(*n.kids[0]) + "{" + std::to_string(n.m) +
               (n.n < 0 ? "," : n.n == n.m ? "" : "," + std::to_string(n.n)) + "}";
    }
    return "";
  }
};

std::string random_text(std::mt19937& rng) {
  std::string t;
  // Length 0–8 over a, b and c, with a and b twice as likely as c.
  int len = int(rng() % 9);
  for (int i = 0; i < len; ++i) t += "abcab"[rng() % 5];
  return t;
}

class RegexDifferential : public ::testing::Test {
 protected:
  // Runs once before any test of the suite.
  static void SetUpTestSuite() { strings_init(); }
};

// Runs with the automata (the usual searches) and with the thread
// simulation alone.
class RegexDifferentialBoth : public RegexDifferential, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter selects the engine through the global flag. TearDown restores false so later
  // tests see the default.
  void SetUp() override { regex_threads_only = GetParam(); }
  void TearDown() override { regex_threads_only = false; }
};

// Each parameterised test runs twice: false uses the automata, true uses only the thread
// simulation.
INSTANTIATE_TEST_SUITE_P(Engines, RegexDifferentialBoth, ::testing::Values(false, true));

TEST_P(RegexDifferentialBoth, WholeMatchAgreesWithReference) {
  // Fixed seeds make every failing pattern and text reproducible.
  Generator gen{std::mt19937(7), true, {}};
  std::mt19937 texts(11);
  int patterns = 0, comparisons = 0;
  for (int round = 0; round < 6000; ++round) {
    // Anchors are allowed in only one round out of three.
    gen.anchors = round % 3 == 0;
    gen.set_texts.clear();
    NodeP root = gen.alternation(0);
    std::string source = gen.print(*root);
    const char* message = nullptr;
    Pattern* p = pattern_compile_text(source.data(), source.size(), 0, &message);
    if (!p) continue;  // an operand that may be empty under * or +
    // Counted so the final check can detect that too few generated patterns compile.
    ++patterns;
    for (int t = 0; t < 6; ++t) {
      std::string text = random_text(texts);
      for (int flags : {0, int(PAT_SHORTEST), int(PAT_NO_EMPTY)}) {
        // Tries start 0, then steps by 1 + size/2. A text of 8 bytes tries 0 and 5, 3 bytes tries
        // 0 and 2, and an empty text tries 0.
        for (size_t start = 0; start <= text.size(); start += 1 + text.size() / 2) {
          // In odd rounds ^ matches at the search start; in even rounds it matches only at offset
          // 0.
          size_t anchor = (round & 1) ? start : 0;
          MatchSpan m;
          bool found = pattern_search_anchored(p, text.data(), text.size(), start, anchor, flags, &m);
          std::string got = found ? std::to_string(m.start) + "," + std::to_string(m.end) : "none";
          ASSERT_EQ(got, reference_span(*root, text, start, anchor, flags))
              << "pattern /" << source << "/ text \"" << text << "\" start " << start << " anchor "
              << anchor << " flags " << flags;
          ++comparisons;
        }
      }
      bool any = pattern_matches(p, text.data(), text.size());
      // The yes/no answer must equal whether the reference finds any match from 0 with no flags.
      ASSERT_EQ(any, reference_span(*root, text, 0, 0, 0) != "none")
          << "yes/no of /" << source << "/ on \"" << text << "\"";
      // Group tracking must not change the whole match.
      MatchSpan plain, tracked;
      bool a = pattern_search(p, text.data(), text.size(), 0, 0, &plain);
      bool b = pattern_search(p, text.data(), text.size(), 0, PAT_TRACK_GROUPS, &tracked);
      ASSERT_EQ(a, b) << source << " on " << text;
      if (a) {
        ASSERT_EQ(plain.start, tracked.start) << source << " on " << text;
        ASSERT_EQ(plain.end, tracked.end) << source << " on " << text;
      }
    }
    pattern_release(p);
  }
  // The lower bounds keep the test from passing after generation changes that make most patterns
  // fail to compile.
  EXPECT_GT(patterns, 3000);
  EXPECT_GT(comparisons, 50000);
}

// Case folding and automata too large to keep: the automata and the thread
// simulation must agree.
TEST_F(RegexDifferential, AutomataAgreeWithThreads) {
  Generator gen{std::mt19937(23), true, {}};
  std::mt19937 texts(29);
  // Runs the same search and yes/no query with the automata and then with threads only. It
  // combines both answers into one string per engine and restores the flag afterwards.
  auto both = [](Pattern* p, const std::string& text, int flags) {
    MatchSpan m;
    std::string r[2];
    for (int threads = 0; threads < 2; ++threads) {
      regex_threads_only = threads;
      r[threads] = pattern_search(p, text.data(), text.size(), 0, flags, &m)
                       ? std::to_string(m.start) + "," + std::to_string(m.end)
                       : "none";
      r[threads] += pattern_matches(p, text.data(), text.size()) ? " yes" : " no";
    }
    regex_threads_only = false;
    return std::make_pair(r[0], r[1]);
  };
  for (int round = 0; round < 3000; ++round) {
    gen.set_texts.clear();
    NodeP root = gen.alternation(0);
    std::string source = gen.print(*root);
    // Odd rounds put uppercase B in the pattern so case folding is exercised from the pattern side
    // as well.
    for (char& c : source)
      if (c == 'b' && (round & 1)) c = 'B';
    const char* message = nullptr;
    Pattern* p = pattern_compile_text(source.data(), source.size(), PAT_IGNORE_CASE, &message);
    if (!p) continue;
    for (int t = 0; t < 4; ++t) {
      std::string text = random_text(texts);
      for (char& c : text)
        if (texts() % 2) c = char(c - 'a' + 'A');
      for (int flags : {0, int(PAT_SHORTEST), int(PAT_NO_EMPTY)}) {
        auto r = both(p, text, flags);
        ASSERT_EQ(r.first, r.second) << "/" << source << "/i on \"" << text << "\" flags " << flags;
      }
    }
    pattern_release(p);
  }
  // Thousands of automaton states: the automata give up and the threads serve.
  const char* explosive[] = {"(a|b)*a(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)",
                             "[ab]*a[ab]{12}c"};
  std::mt19937 rng(31);
  for (const char* source : explosive) {
    const char* message = nullptr;
    Pattern* p = pattern_compile_text(source, strlen(source), 0, &message);
    ASSERT_NE(p, nullptr);
    for (int t = 0; t < 20; ++t) {
      std::string text;
      // The text holds only a and b, so the second pattern, which needs a c, can only report none
      // after scanning all of it.
      for (int i = 0; i < 3000; ++i) text += "ab"[rng() % 2];
      // Odd rounds end the text with thirteen b's.
      if (t % 2) text += std::string(13, 'b');
      for (int flags : {0, int(PAT_SHORTEST)}) {
        auto r = both(p, text, flags);
        ASSERT_EQ(r.first, r.second) << source << " round " << t;
      }
    }
    pattern_release(p);
  }
}

// The stream entry settles on the same separator a search of the whole text
// finds (empty matches ignored), never later than needed.
TEST_F(RegexDifferential, StreamAgreesWithSearch) {
  // No anchors are generated for the stream tests.
  Generator gen{std::mt19937(13), false, {}};
  std::mt19937 texts(17);
  int checked = 0;
  for (int round = 0; round < 4000; ++round) {
    gen.set_texts.clear();
    NodeP root = gen.alternation(0);
    std::string source = gen.print(*root);
    const char* message = nullptr;
    Pattern* p = pattern_compile_text(source.data(), source.size(), 0, &message);
    if (!p) continue;
    // Patterns whose compiled flags include PAT_TRACK_GROUPS are released and skipped.
    if (pattern_flags(p) & PAT_TRACK_GROUPS) {
      pattern_release(p);
      continue;
    }
    for (int t = 0; t < 4; ++t) {
      std::string text = random_text(texts) + random_text(texts);
      // The reference runs from 0 with empty matches removed, the same mode the stream is begun
      // with.
      std::string expected = reference_span(*root, text, 0, 0, PAT_NO_EMPTY);
      pattern_stream_begin(p, PAT_NO_EMPTY);
      std::string got = "none";
      for (size_t i = 0; i < text.size(); ++i) {
        // A true return means the stream has settled after the byte at offset i.
        if (pattern_stream_feed(static_cast<unsigned char>(text[i]), i)) {
          MatchSpan m;
          ASSERT_TRUE(pattern_stream_span(&m));
          got = std::to_string(m.start) + "," + std::to_string(m.end);
          // The settled match must end no later than the byte just fed.
          ASSERT_LE(m.end, i + 1);
          // Settling on the first byte after the match is what look-ahead allows.
          break;
        }
      }
      // If no byte settled the stream, the span is read after all input has been fed.
      if (got == "none") {
        MatchSpan m;
        if (pattern_stream_span(&m)) got = std::to_string(m.start) + "," + std::to_string(m.end);
      }
      ASSERT_EQ(got, expected) << "stream /" << source << "/ on \"" << text << "\"";
      ++checked;
    }
    pattern_release(p);
  }
  EXPECT_GT(checked, 5000);
}

}  // namespace

namespace {

// The stream entry fed one byte at a time (the thread simulation) and by
// runs of random lengths (the record reader's entry, on the automaton):
// "settled at i: s,e", "end: s,e" or "end: none".
std::string stream_by_bytes(Pattern* p, const std::string& text) {
  // Returns where the stream settled and which span it reports, or the span available at the end
  // of input.
  pattern_stream_begin(p, PAT_NO_EMPTY);
  MatchSpan m;
  for (size_t i = 0; i < text.size(); ++i)
    if (pattern_stream_feed(static_cast<unsigned char>(text[i]), i)) {
      if (!pattern_stream_span(&m)) return "settled without a span";
      return "settled at " + std::to_string(i) + ": " + std::to_string(m.start) + "," + std::to_string(m.end);
    }
  return pattern_stream_span(&m) ? "end: " + std::to_string(m.start) + "," + std::to_string(m.end) : "end: none";
}

// Feeds runs of 1–7 bytes, clamped to what remains. The returned count is how many bytes were
// consumed. When settled, the last consumed byte at - 1 is the settling byte, so the result string
// is comparable with stream_by_bytes.
std::string stream_by_runs(Pattern* p, const std::string& text, std::mt19937& rng) {
  pattern_stream_begin(p, PAT_NO_EMPTY);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  MatchSpan m;
  size_t at = 0;
  while (at < text.size()) {
    size_t n = std::min(text.size() - at, size_t(1 + rng() % 7));
    bool settled = false;
    size_t taken = pattern_stream_run(bytes, at, bytes + at, n, &settled);
    // Consuming fewer bytes than given is allowed only when the stream settled.
    if (taken > n) return "took too many";
    at += taken;
    if (settled) {
      if (!pattern_stream_span(&m)) return "settled without a span";
      return "settled at " + std::to_string(at - 1) + ": " + std::to_string(m.start) + "," + std::to_string(m.end);
    }
    if (taken != n) return "stopped without settling";
  }
  return pattern_stream_span(&m) ? "end: " + std::to_string(m.start) + "," + std::to_string(m.end) : "end: none";
}

}  // namespace

// Runs that split a separator anywhere, case folding, the shortest match and
// automata that give up in the middle of a record: the same separator,
// settled on the same byte, as byte by byte.
TEST_F(RegexDifferential, StreamRunsAgreeWithByteFeeds) {
  Generator gen{std::mt19937(41), false, {}};
  std::mt19937 texts(43), chunks(47);
  int checked = 0;
  for (int round = 0; round < 4000; ++round) {
    gen.set_texts.clear();
    NodeP root = gen.alternation(0);
    std::string source = gen.print(*root);
    // Rounds cycle through no flags, case folding and shortest match.
    int flags = round % 3 == 1 ? PAT_IGNORE_CASE : round % 3 == 2 ? PAT_SHORTEST : 0;
    if (flags & PAT_IGNORE_CASE)
      for (char& c : source)
        if (c == 'b') c = 'B';
    const char* message = nullptr;
    Pattern* p = pattern_compile_text(source.data(), source.size(), flags, &message);
    if (!p) continue;
    if (pattern_flags(p) & PAT_TRACK_GROUPS) {
      pattern_release(p);
      continue;
    }
    for (int t = 0; t < 4; ++t) {
      // Three texts give up to 24 bytes, so separators often straddle run boundaries.
      std::string text = random_text(texts) + random_text(texts) + random_text(texts);
      if (flags & PAT_IGNORE_CASE)
        for (char& c : text)
          if (texts() % 2) c = char(c - 'a' + 'A');
      std::string expected = stream_by_bytes(p, text);
      ASSERT_EQ(stream_by_runs(p, text, chunks), expected) << "stream /" << source << "/ flags " << flags
                                                           << " on \"" << text << "\"";
      ++checked;
    }
    pattern_release(p);
  }
  EXPECT_GT(checked, 8000);
  // The texts end in one of c, d, a or b and then "xx". Whether a c or d closes the text decides
  // whether these patterns can match near the end, after thousands of bytes.
  const char* explosive[] = {"(a|b)*a(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)c",
                             "[ab]*a[ab]{12}c", "a[ab]{11}c|b[ab]{11}d"};
  std::mt19937 rng(53);
  for (const char* source : explosive) {
    const char* message = nullptr;
    Pattern* p = pattern_compile_text(source, strlen(source), 0, &message);
    ASSERT_NE(p, nullptr);
    for (int t = 0; t < 12; ++t) {
      std::string text;
      for (int i = 0; i < 3000; ++i) text += "ab"[rng() % 2];
      text += "cdab"[t % 4];
      text += "xx";
      std::string expected = stream_by_bytes(p, text);
      ASSERT_EQ(stream_by_runs(p, text, chunks), expected) << source << " round " << t;
    }
    pattern_release(p);
  }
}

// Long subjects (the automata skip through blocks of sixteen bytes), in byte
// and character mode with multi-byte and broken UTF-8 text: the automata and
// their shortcuts agree with the thread simulation, several searches on one
// pattern (the shortcuts are made after the first searches).
TEST_F(RegexDifferential, LongSubjectsAgreeWithThreads) {
  Generator gen{std::mt19937(59), true, {}};
  std::mt19937 rng(61);
  // Includes complete two- and three-byte UTF-8 sequences, and a lead and a continuation byte
  // given separately, so joins can form broken sequences. Odd t draws only the first five pieces,
  // which are plain ASCII.
  const char* pieces[] = {"a", "b", "c", "x", "xyzzy ", "\xc3\xa9", "\xe2\x82\xac", "\xc3", "\xa9", "\n", "ab"};
  int checked = 0;
  for (int round = 0; round < 1500; ++round) {
    gen.set_texts.clear();
    NodeP root = gen.alternation(0);
    std::string source = gen.print(*root);
    // Odd rounds compile in POSIX and character mode.
    int flags = round % 2 ? PAT_POSIX | PAT_CHARACTERS : 0;
    const char* message = nullptr;
    Pattern* p = pattern_compile_text(source.data(), source.size(), flags, &message);
    if (!p) continue;
    for (int t = 0; t < 6; ++t) {
      std::string text;
      // Subjects of 10–69 bytes before the prefix added for t == 5.
      size_t want = 10 + rng() % 60;
      while (text.size() < want) text += pieces[rng() % (t % 2 ? 5 : 11)];
      if (t == 5) text = text.substr(0, 3) + "\xc3" + std::string(20, 'x') + text;  // a lone lead byte, far back
      // The automata twice: the first search may judge a state that the
      // second then skips through.
      std::string r[3];
      // Runs 0 and 1 both use the automata and run 2 uses threads only. Both automaton runs are
      // compared with the threads.
      for (int run = 0; run < 3; ++run) {
        regex_threads_only = run == 2;
        MatchSpan m;
        r[run] = pattern_matches(p, text.data(), text.size()) ? "yes " : "no ";
        r[run] += pattern_search(p, text.data(), text.size(), 0, 0, &m)
                      ? std::to_string(m.start) + "," + std::to_string(m.end)
                      : "none";
      }
      regex_threads_only = false;
      ASSERT_EQ(r[0], r[2]) << "/" << source << "/ flags " << flags << " on \"" << text << "\"";
      ASSERT_EQ(r[1], r[2]) << "/" << source << "/ flags " << flags << " on \"" << text << "\" again";
      ++checked;
    }
    pattern_release(p);
  }
  // Guards against most patterns failing to compile.
  EXPECT_GT(checked, 4000);
}
