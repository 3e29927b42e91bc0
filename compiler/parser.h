// The lexer and the parser: AWK source texts to tokens to the syntax tree.
// Errors go to Diagnostics; the parser recovers at the next statement or
// rule so that one run reports several errors.
#pragma once

#include <string>
#include <vector>

#include "ast.h"

namespace vexc {

enum class Tok : uint8_t {
  End, Newline, Number, String, Regex, Name, FuncName, Builtin,
  // keywords
  Begin, EndKw, BeginFile, EndFile, Function, If, Else, While, For, Do, Break, Continue,
  Next, NextFile, Exit, Return, Delete, Getline, Print, Printf, In, Local, Extern,
  // punctuation and operators
  LBrace, RBrace, LParen, RParen, LBracket, RBracket, Semicolon, Comma,
  Plus, Minus, Star, Slash, Percent, Caret, Not, Greater, Less, Pipe, Question, Colon,
  Tilde, NoMatch, Dollar, Incr, Decr, AddAssign, SubAssign, MulAssign, DivAssign, ModAssign,
  PowAssign, Assign, Equal, NotEqual, LessEqual, GreaterEqual, Append, And, Or,
  Error,
};

struct Token {
  Tok kind;
  Pos pos;
  std::string text;   // names, string contents (escapes done), regex source
  double num = 0;
  int places = 0;
  bool is_int = false;
};

// Tokenizes one source; file is the index stored in each position.  With
// posix, an unknown string escape \c is the character c (with a warning);
// otherwise it keeps its backslash.
std::vector<Token> lex(const std::string& text, int file, Diagnostics& diag, bool posix = false);

// Parses every source into one program.
Program parse(const std::vector<Source>& sources, Diagnostics& diag, bool posix = false);

// The longest name (variable, function, parameter) a program may use.
constexpr size_t kMaxNameLength = 1024;

// Decodes the escape that follows a backslash at text[at] (at points after
// the backslash): appends its bytes to out and returns the index after it.
// unknown is set for an escape that AWK does not define.
size_t decode_escape(const std::string& text, size_t at, std::string& out, bool* unknown);

// The number scanner shared with the tests: text → value, int-ness, places.
bool scan_number_literal(const std::string& text, double* value, bool* is_int, int* places);

}  // namespace vexc
