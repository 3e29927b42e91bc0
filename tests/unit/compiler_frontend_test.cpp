// The compiler's front end: compile errors (position, wording, source line
// and caret, several per run), number literals, and the array-ness
// inference over the call graph.
#include <gtest/gtest.h>

#include <string>

#include "compiler.h"
#include "parser.h"
#include "resolver.h"

namespace {

// Compiles program as the single source p.awk and returns every diagnostic formatted and
// concatenated, or an empty string on success; whenever errors were reported it also checks that
// no image was written, so every error case tests that rule as well.
std::string errors_of(const std::string& program) {
  std::vector<vexc::Source> sources{{"p.awk", program, 0, 0}};
  vexc::CompileOutput out = vexc::compile(sources);
  std::string text;
  for (const auto& d : out.errors) text += vexc::format_diagnostic(d, sources);
  if (!out.errors.empty()) {
    EXPECT_TRUE(out.image.empty());
  }
  return text;
}

// Text up to the first newline; when there is none, find gives npos and substr returns the whole
// string, so a one-line report comes back unchanged.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

struct ErrorCase {
  const char* program;
  const char* message;  // first line of the report
};

// Columns count from 1 and point at the token a message concerns: in "BEGIN { x = }" the '}' is
// the 13th character, hence 1:13. A byte that is not valid text, like \xc3, is shown escaped in
// the message.
TEST(CompileErrors, PositionAndWording) {
  const ErrorCase cases[] = {
      {"BEGIN { x = }", "p.awk:1:13: syntax error at '}'"},
      {"BEGIN { print \"abc }", "p.awk:1:15: unterminated string"},
      {"BEGIN { x = /abc\n}", "p.awk:1:13: unterminated regular expression"},
      {"BEGIN { a[1] = 1; a = 2 }", "p.awk:1:19: 'a' is used both as an array and as a scalar"},
      {"function f(a) { a[1] = 1 }\nBEGIN { x = 1; f(x) }",
       "p.awk:2:9: 'x' is passed as a scalar to parameter 'a', which is used as an array"},
      {"BEGIN { f(1) }", "p.awk:1:9: function 'f' is not defined"},
      {"function f(a) { }\nBEGIN { f(1, 2) }", "p.awk:2:9: function f takes at most 1 arguments, 2 given"},
      {"BEGIN { substr(\"a\") }", "p.awk:1:9: substr takes 2 to 3 arguments, 1 given"},
      {"BEGIN { x = length(1, 2) }", "p.awk:1:13: length takes 1 argument, 2 given"},
      {"BEGIN { return 1 }", "p.awk:1:9: return outside a function"},
      {"BEGIN { continue }", "p.awk:1:9: continue outside a loop"},
      {"function NR() { }", "p.awk:1:10: 'NR' is a predefined variable and cannot name a function"},
      {"function f(a, a) { }", "p.awk:1:15: parameter 'a' given twice"},
      {"function f() { }\nfunction f() { }", "p.awk:2:10: function 'f' is defined twice"},
      {"BEGIN { split(\"a\", \"b\") }", "p.awk:1:20: argument 2 of split must be an array"},
      {"BEGIN { sub(/a/, \"b\", \"c\") }", "p.awk:1:23: argument 3 of sub must be a variable, element or field"},
      {"BEGIN { time = 1 }", "p.awk:1:9: built-in function 'time' used without '(': it cannot be a variable name"},
      {"BEGIN { x = 0x1FFFFFFFF }", "p.awk:1:13: invalid number '0x1FFFFFFFF'"},
      {"BEGIN { @ }", "p.awk:1:9: unexpected character '@'"},
      {"BEGIN { x = 1 \xc3 }", "p.awk:1:15: unexpected character '\\xc3'"},
      {"BEGIN { nextfile }", "p.awk:1:9: nextfile cannot be used in BEGIN"},
      {"ENDFILE { if (1) nextfile }", "p.awk:1:18: nextfile cannot be used in ENDFILE"},
      {"BEGIN { $1 = table(\"a\", 1) }", "p.awk:1:9: an array cannot be assigned to a field"},
      {"BEGIN { t = table(); t = 1 }", "p.awk:1:22: 't' is used both as an array and as a scalar"},
      {"BEGIN { print feof(1, 2) }", "p.awk:1:15: feof takes 0 to 1 arguments, 2 given"},
      {"BEGIN { !x + 1 = 2 }", "p.awk:1:16: the left side of an assignment must be a variable, element or field"},
      {"BEGIN { f = 1 }\nfunction f() { }", "p.awk:1:9: function 'f' used as a variable"},
      {"BEGIN { (1, 2) }", "p.awk:1:9: a parenthesised list must be followed by 'in'"},
      {"BEGIN { 3 = 4 }", "p.awk:1:11: the left side of an assignment must be a variable, element or field"},
      {"BEGIN", "p.awk:1:6: BEGIN must be followed by an action in braces"},
      {"{ print $1\nBEGIN { }", "p.awk:1:1: missing '}' for the '{' here"},
      {"BEGIN { __fprint(1) }", "p.awk:1:9: function '__fprint' is not defined"},
      {"BEGIN { printf }", "p.awk:1:9: printf needs a format"},
      // Regex literals are checked with the runtime's own regex compiler.
      {"BEGIN { x = /a(b/ }", "p.awk:1:13: invalid regular expression /a(b/: missing )"},
      {"$0 ~ /*a/", "p.awk:1:6: invalid regular expression /*a/: unexpected *"},
  };
  for (const ErrorCase& c : cases) {
    // Labels any failure with its program, since every case in the loop would otherwise report the
    // same source location.
    SCOPED_TRACE(c.program);
    EXPECT_EQ(first_line(errors_of(c.program)), c.message);
  }
}

TEST(CompileErrors, SourceLineAndCaret) {
  // Column 9 counts the tab as one character; the caret line copies the tab and turns the seven
  // other characters before '*' into spaces, so the caret stays under '*' whatever the tab width.
  EXPECT_EQ(errors_of("BEGIN {\n\tx = 1 +* 2\n}"),
            "p.awk:2:9: syntax error at '*'\n"
            "    \tx = 1 +* 2\n"
            "    \t       ^\n");
}

TEST(CompileErrors, SeveralErrorsInOneRun) {
  // Three faulty rules on three lines: the parser must recover after each syntax error for the
  // later reports, the resolver's included, to appear.
  std::string text = errors_of("BEGIN { x = 1 +* 2 }\nEND { y = ) }\n{ z[1] = 1; z = 2 }\n");
  EXPECT_NE(text.find("p.awk:1:16: syntax error at '*'"), std::string::npos) << text;
  EXPECT_NE(text.find("p.awk:2:11: syntax error at ')'"), std::string::npos) << text;
  // Resolution errors are reported too once the syntax errors were recovered from.
  EXPECT_NE(text.find("p.awk:3:13: 'z' is used both as an array and as a scalar"), std::string::npos) << text;
}

TEST(CompileErrors, GarbageStopsAfterTwentyErrors) {
  // Two hundred '@' would each be an unexpected-character error; reporting stops with the give-up
  // message, and fewer than 25 carets shows only a bounded number of quoted reports were printed.
  std::string text = errors_of(std::string(200, '@'));
  EXPECT_NE(text.find("too many errors; giving up"), std::string::npos);
  EXPECT_LT(std::count(text.begin(), text.end(), '^'), 25);
}

TEST(CompileErrors, LimitsAreCompileErrors) {
  // More than 255 arguments to one call.
  std::string args;
  // Builds "0, 1, ..., 299": 300 arguments, 45 more than the 255 allowed.
  for (int i = 0; i < 300; ++i) args += (i ? ", " : "") + std::to_string(i);
  EXPECT_NE(errors_of("BEGIN { x = and(" + args + ") }").find("more than 255 arguments"), std::string::npos);
  // A function whose code cannot fit in one image segment.
  std::string big = "function big() {\n";
  // 3000 lines of two statements each inside one function, so its code outgrows a single image
  // segment.
  for (int i = 0; i < 3000; ++i) big += "  x = x + " + std::to_string(i) + "; print \"line\", x\n";
  big += "}\nBEGIN { big() }\n";
  EXPECT_NE(errors_of(big).find("function big is too long"), std::string::npos);
  // Deep nesting is refused rather than overflowing the stack.
  EXPECT_NE(errors_of("BEGIN { x = " + std::string(3000, '(') + "1" + std::string(3000, ')') + " }")
                .find("nested too deeply"),
            std::string::npos);
  // Names longer than the image can hold are refused where they stand.
  EXPECT_EQ(first_line(errors_of("BEGIN {\n  " + std::string(1100, 'v') + " = 1 }")),
            "p.awk:2:3: name too long: 1100 bytes (at most 1024)");
  // A long regex is shown by its start, with the regex compiler's own words.
  EXPECT_EQ(first_line(errors_of("/" + std::string(20000, 'a') + "/")),
            "p.awk:1:1: invalid regular expression /" + std::string(57, 'a') + ".../: pattern takes too much room");
  // An expression needing more stack than the runtime has: located at the
  // call being evaluated at the deepest point (the 20th nested sprintf).
  std::string nested = "1";
  // Each level is sprintf("%s", inner, then 249 ones): 251 arguments, and since built-in arguments
  // are pushed last to first, the ones are already on the stack while the inner call is evaluated,
  // so the stack need grows with depth.
  for (int depth = 1; depth <= 20; ++depth) {
    std::string call = "sprintf(\"%s\", " + nested;
    for (int k = 0; k < 249; ++k) call += ", 1";
    nested = call + ")";
  }
  std::string deep = errors_of("BEGIN {\n x = " + nested + "\n}");
  std::string deepest = "p.awk:2:" + std::to_string(6 + 19 * 14) + ": expression nested too deeply: it needs 5002";
  // Only the start of the message, up to the amount needed, is compared, so the rest of its
  // wording may vary.
  EXPECT_EQ(first_line(deep).substr(0, deepest.size()), deepest);
  // Too many globals.
  std::string many = "BEGIN {";
  for (int i = 0; i < 2100; ++i) many += " v" + std::to_string(i) + " = 1;";
  EXPECT_NE(errors_of(many + " }").find("too many global variables"), std::string::npos);
}

// 4000 one-line rules must compile into an image without errors, unlike the single over-long
// function above.
TEST(CompileErrors, LongRuleSetsAreSplitAcrossFunctions) {
  std::string rules;
  for (int i = 0; i < 4000; ++i) rules += "$1 == " + std::to_string(i) + " { n++; print \"rule\", $2 }\n";
  std::vector<vexc::Source> sources{{"p.awk", rules, 0, 0}};
  vexc::CompileOutput out = vexc::compile(sources);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_FALSE(out.image.empty());
}

struct NumberCase {
  const char* text;
  double value;
  bool is_int;
  // Digits after the decimal point that the scanner records for the value: 2 for 3.25, 3 for
  // 1.5e-2, and 0 for 1e3 and 2.
  int places;
};

TEST(NumberLiterals, ScanLikeTheRuntime) {
  // 0xFFFFFFFF scans as the integer -1, its 32 set bits read as signed, while 0x1FFFFFFFF needs 33
  // bits and is an error among the cases above; 1234567890 scans as a non-integer though 123456789
  // is an integer.
  const NumberCase cases[] = {
      {"0", 0, true, 0},         {"42", 42, true, 0},           {"123456789", 123456789, true, 0},
      {"1234567890", 1234567890, false, 0},                     {"3.25", 3.25, false, 2},
      {"1e3", 1000, false, 0},   {"1.5e-2", 0.015, false, 3},   {".5", 0.5, false, 1},
      {"0x1F", 31, true, 0},     {"0xFFFFFFFF", -1, true, 0},   {"2.", 2, false, 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    double v;
    bool is_int;
    int places;
    ASSERT_TRUE(vexc::scan_number_literal(c.text, &v, &is_int, &places));
    EXPECT_DOUBLE_EQ(v, c.value);
    EXPECT_EQ(is_int, c.is_int);
    EXPECT_EQ(places, c.places);
  }
}

TEST(Lexer, RegexOrDivisionByThePreviousToken) {
  vexc::Diagnostics diag;
  // After an identifier or ++ a slash divides, and at the start of a line it opens a regex; length
  // is followed by a division even though it names a built-in.
  auto toks = vexc::lex("a / b / c\n/x/ ~ $1\nlength / 2\nx++ / 2", 0, diag);
  std::vector<vexc::Tok> kinds;
  for (const auto& t : toks)
    if (t.kind == vexc::Tok::Slash || t.kind == vexc::Tok::Regex) kinds.push_back(t.kind);
  EXPECT_EQ(kinds, (std::vector<vexc::Tok>{vexc::Tok::Slash, vexc::Tok::Slash, vexc::Tok::Regex,
                                           vexc::Tok::Slash, vexc::Tok::Slash}));
  // diag is reused for the second lex below, so this is the only check that the first input raised
  // no diagnostics.
  EXPECT_FALSE(diag.failed());
  auto re = vexc::lex("/a\\/b[/]c/", 0, diag);
  ASSERT_EQ(re[0].kind, vexc::Tok::Regex);
  // An escaped slash and a slash inside brackets do not end the regex; the backslash of the
  // escaped slash is dropped and the bracketed slash is kept as written.
  EXPECT_EQ(re[0].text, "a/b[/]c");
}

TEST(Lexer, StringEscapes) {
  vexc::Diagnostics diag;
  auto toks = vexc::lex(R"("a\tb\\c\"d\101\/\.")", 0, diag);
  ASSERT_EQ(toks[0].kind, vexc::Tok::String);
  EXPECT_EQ(toks[0].text, "a\tb\\c\"dA/\\.");
}

TEST(Lexer, ByteOrderMarkAndCrLfLineEnds) {
  // A leading byte order mark is skipped, CR LF ends lines, and a backslash before CR LF joins the
  // next line.
  EXPECT_EQ(errors_of("\xEF\xBB\xBF" "BEGIN {\r\n  x = 1 + \\\r\n  2\r\n  print x\r\n}\r\n"), "");
  // Column 9 again, so the mark's three bytes are not counted in positions.
  EXPECT_EQ(first_line(errors_of("\xEF\xBB\xBF" "BEGIN { @ }")), "p.awk:1:9: unexpected character '@'");
}

// Array-ness flows both ways along call edges, through several levels.
TEST(Resolver, ArrayInferenceOverTheCallGraph) {
  // g reaches inner's q through outer, so it must be an array; h reaches scalar's s through pass,
  // where s + 1 makes it a scalar.
  std::vector<vexc::Source> sources{{"p.awk",
                                     "function inner(q) { q[1] = 1 }\n"
                                     "function outer(p) { inner(p) }\n"
                                     "function scalar(s) { return s + 1 }\n"
                                     "function pass(t) { return scalar(t) }\n"
                                     "BEGIN { outer(g); x = pass(h) }\n",
                                     0, 0}};
  vexc::Diagnostics diag;
  vexc::Program prog = vexc::parse(sources, diag);
  vexc::Resolution res = vexc::resolve(prog, diag);
  ASSERT_FALSE(diag.failed());
  auto global = [&](const std::string& n) {
    // Returns a copy of the first global with that name; a missing name is recorded as a failure
    // and yields a default GlobalVar.
    for (const auto& g : res.globals)
      if (g.name == n) return g;
    ADD_FAILURE() << n;
    return vexc::GlobalVar{};
  };
  EXPECT_TRUE(global("g").array);
  EXPECT_FALSE(global("h").array);
  EXPECT_FALSE(global("x").array);
  // functions is indexed in definition order, inner being 0.
  EXPECT_EQ(prog.functions[1].param_array[0], 2);  // outer(p): array, from inner
  EXPECT_EQ(prog.functions[3].param_array[0], 1);  // pass(t): scalar
}

}  // namespace
