// The lexer: one AWK source text to tokens.  Decides regex-or-division by the
// previous token, joins backslash-newline, drops comments, does string
// escapes, and scans numbers the way the runtime's number scanner does.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "image/image_format.h"
#include "parser.h"

namespace vexc {

// Returns false for text that is not a valid literal. Otherwise it sets *value, whether the
// literal is an integer, and *places, the digits after the point less the exponent, clamped to
// 0..400. For example, "1.25e1" gives 2 - 1 = 1 and "12e-3" gives 3.
bool scan_number_literal(const std::string& text, double* value, bool* is_int, int* places) {
  *places = 0;
  *is_int = false;
  // Hex literals are read as 32-bit patterns and stored signed, so 0xFFFFFFFF yields -1. A bare
  // "0x" is too short for this branch and fails on the 'x' below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t v = 0;
    size_t digits = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      int c = text[i], d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      // Leading zeros do not count, so 0x00000000FF is accepted while nine significant digits are
      // rejected.
      if (v || d) ++digits;
      v = v * 16 + uint64_t(d);
      if (digits > 8) return false;
    }
    *value = double(int32_t(uint32_t(v)));
    *is_int = true;
    return true;
  }
  bool point = false, exponent = false;
  int significant = 0, after_point = 0;
  bool leading = true;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      if (c != '0') leading = false;
      if (!leading) ++significant;
      if (point) ++after_point;
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == 'e' || c == 'E') {
      exponent = true;
      break;
    } else {
      return false;
    }
  }
  long exp_value = 0;
  if (exponent) {
    // The exponent needs at least one digit after an optional sign, and nothing but digits may
    // follow.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j >= text.size()) return false;
    for (size_t k = j; k < text.size(); ++k)
      if (text[k] < '0' || text[k] > '9') return false;
    exp_value = std::strtol(text.c_str() + i + 1, nullptr, 10);
  }
  *value = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(*value)) return false;
  // A literal with a point or an exponent, more than 9 significant digits, or a value above
  // INT32_MAX is kept as a non-integer double. For example, "1234567890" has 10 significant
  // digits, so it takes this branch with places 0.
  if (point || exponent || significant > 9 || *value > 2147483647.0) {
    long p = long(after_point) - exp_value;
    *places = int(p < 0 ? 0 : p > 400 ? 400 : p);
    return true;
  }
  *is_int = true;
  return true;
}

// i indexes the character after the backslash and must be in range. The decoded bytes are appended
// to out, and the index past the escape is returned. *unknown marks escapes that were not
// recognised, whose character is appended as is.
size_t decode_escape(const std::string& text, size_t i, std::string& out, bool* unknown) {
  *unknown = false;
  size_t n = text.size();
  char e = text[i++];
  switch (e) {
    case 'n': out += '\n'; break;
    case 't': out += '\t'; break;
    case 'r': out += '\r'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'v': out += '\v'; break;
    case 'a': out += '\a'; break;
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    // Up to three octal digits in all; for example, "\101" gives 65 and "\18" stops after the 1.
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      int v = e - '0';
      for (int k = 0; k < 2 && i < n && text[i] >= '0' && text[i] <= '7'; ++k) v = v * 8 + (text[i++] - '0');
      out += char(v);
      break;
    }
    case 'x': {
      // Up to two hexadecimal digits, as other AWKs take them.
      int v = 0, digits = 0;
      while (digits < 2 && i < n && std::isxdigit(static_cast<unsigned char>(text[i]))) {
        char d = text[i++];
        v = v * 16 + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
        ++digits;
      }
      // A "\x" with no hex digit after it is reported as unknown and yields a plain 'x'.
      if (digits) {
        out += char(v);
        break;
      }
      *unknown = true;
      out += 'x';
      break;
    }
    default:
      *unknown = true;
      out += e;
  }
  return i;
}

namespace {

// Built once on first use; "func" is an alias of "function".
const std::unordered_map<std::string, Tok>& keywords() {
  static const std::unordered_map<std::string, Tok> map = {
      {"BEGIN", Tok::Begin}, {"END", Tok::EndKw}, {"BEGINFILE", Tok::BeginFile},
      {"ENDFILE", Tok::EndFile}, {"function", Tok::Function}, {"func", Tok::Function},
      {"if", Tok::If}, {"else", Tok::Else}, {"while", Tok::While}, {"for", Tok::For},
      {"do", Tok::Do}, {"break", Tok::Break}, {"continue", Tok::Continue}, {"next", Tok::Next},
      {"nextfile", Tok::NextFile}, {"exit", Tok::Exit}, {"return", Tok::Return},
      {"delete", Tok::Delete}, {"getline", Tok::Getline}, {"print", Tok::Print},
      {"printf", Tok::Printf}, {"in", Tok::In},
  };
  return map;
}

// Built-in table entries whose names start with "__" are not built-ins in source text; such names
// lex as ordinary names.
bool is_builtin_name(const std::string& name) {
  for (int n = imgfmt::kBuiltinFirst; n <= imgfmt::kBuiltinLast; ++n)
    if (name == imgfmt::builtins[n].name) return name.compare(0, 2, "__") != 0;
  return false;
}

// Shows a byte as "\x" and two lowercase hex digits, so byte 0xE9 becomes "\xe9".
std::string hex_byte(char c) {
  static const char digits[] = "0123456789abcdef";
  unsigned char b = static_cast<unsigned char>(c);
  return std::string("\\x") + digits[b >> 4] + digits[b & 15];
}

// A '/' after a token that ends an operand is division, otherwise it starts a regex. So "a / b"
// divides, while "(/x/)" is a regex after the parenthesis; a bare length, "x]" and a postfix "i++"
// all count as operands.
bool ends_operand(const std::vector<Token>& toks) {
  if (toks.empty()) return false;
  const Token& t = toks.back();
  switch (t.kind) {
    case Tok::Number: case Tok::String: case Tok::Regex: case Tok::Name: case Tok::RParen:
    case Tok::RBracket: case Tok::Dollar: case Tok::Incr: case Tok::Decr:
      return true;
    case Tok::Builtin:
      return t.text == "length";
    default:
      return false;
  }
}

}  // namespace

std::vector<Token> lex(const std::string& src, int file, Diagnostics& diag, bool posix) {
  std::vector<Token> toks;
  size_t i = 0, n = src.size();
  // A leading byte order mark is skipped, so line_start begins after it and columns ignore it.
  if (src.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;  // a UTF-8 byte order mark
  int line = 1;
  size_t line_start = i;
  // Columns are 1-based from line_start; for example, line_start 10 and at 13 give column 4.
  auto pos_at = [&](size_t at) { return Pos{file, line, int(at - line_start) + 1}; };
  auto add = [&](Tok k, size_t at, std::string text = {}) {
    toks.push_back(Token{k, pos_at(at), std::move(text)});
  };
  while (i < n) {
    char c = src[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') { ++i; continue; }
    // A backslash before LF or CRLF joins the lines without producing a Newline token, but the
    // line counter still advances.
    if (c == '\\' && i + 1 < n && (src[i + 1] == '\n' || (src[i + 1] == '\r' && i + 2 < n && src[i + 2] == '\n'))) {
      i += src[i + 1] == '\n' ? 2 : 3;
      ++line;
      line_start = i;
      continue;
    }
    // The comment stops before the '\n', so the newline token is still produced.
    if (c == '#') {
      while (i < n && src[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      add(Tok::Newline, i);
      ++i;
      ++line;
      line_start = i;
      continue;
    }
    size_t start = i;
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      while (i < n && (std::isalnum(static_cast<unsigned char>(src[i])) || src[i] == '_')) ++i;
      std::string word = src.substr(start, i - start);
      // An overlong name is reported and then truncated, so lexing continues with the shortened
      // name.
      if (word.size() > kMaxNameLength) {
        diag.error(pos_at(start), "name too long: " + std::to_string(word.size()) + " bytes (at most " +
                                      std::to_string(kMaxNameLength) + ")");
        word.resize(kMaxNameLength);
      }
      // Keywords take precedence over built-ins, then FuncName needs '(' right after the name;
      // "foo (x)" lexes foo as a Name.
      auto kw = keywords().find(word);
      if (kw != keywords().end()) add(kw->second, start, word);
      else if (is_builtin_name(word)) add(Tok::Builtin, start, word);
      else if (i < n && src[i] == '(') add(Tok::FuncName, start, word);
      else add(Tok::Name, start, word);
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(src[i + 1])))) {
      // The decimal scan takes digits and any number of dots and leaves validation to
      // scan_number_literal. An exponent is consumed only when a digit follows, so in "1e" the 'e'
      // starts the next token.
      if (c == '0' && i + 1 < n && (src[i + 1] == 'x' || src[i + 1] == 'X')) {
        i += 2;
        while (i < n && std::isxdigit(static_cast<unsigned char>(src[i]))) ++i;
      } else {
        while (i < n && (std::isdigit(static_cast<unsigned char>(src[i])) || src[i] == '.')) ++i;
        if (i < n && (src[i] == 'e' || src[i] == 'E')) {
          size_t j = i + 1;
          if (j < n && (src[j] == '+' || src[j] == '-')) ++j;
          if (j < n && std::isdigit(static_cast<unsigned char>(src[j]))) {
            i = j;
            while (i < n && std::isdigit(static_cast<unsigned char>(src[i]))) ++i;
          }
        }
      }
      std::string text = src.substr(start, i - start);
      Token t{Tok::Number, pos_at(start), text};
      // An invalid literal is reported and becomes the integer 0 so parsing can go on.
      if (!scan_number_literal(text, &t.num, &t.is_int, &t.places)) {
        diag.error(t.pos, "invalid number '" + text + "'");
        t.num = 0;
        t.is_int = true;
      }
      toks.push_back(std::move(t));
      continue;
    }
    if (c == '"') {
      std::string s;
      ++i;
      bool closed = false;
      while (i < n) {
        char d = src[i];
        // A raw newline ends the string as unterminated; only a backslash-newline continues it,
        // with both characters dropped.
        if (d == '"') { closed = true; ++i; break; }
        if (d == '\n') break;
        if (d == '\\' && i + 1 < n) {
          if (src[i + 1] == '\n') {
            i += 2;
            ++line;
            line_start = i;
            continue;
          }
          size_t at = i;
          std::string decoded;
          bool unknown = false;
          // Known escapes are decoded. In POSIX mode an unknown escape becomes its plain character
          // with a warning; otherwise the backslash is kept.
          i = decode_escape(src, i + 1, decoded, &unknown);
          if (!unknown) {
            s += decoded;
          } else if (posix) {
            s += decoded;
            std::string written = src.substr(at, i - at);
            diag.warning(pos_at(at), "escape sequence '" + written + "' treated as plain '" + decoded + "'");
          } else {
            // Kept as written: "\." reaches a dynamic regex as an escaped dot.
            s += '\\';
            s += decoded;
          }
          continue;
        }
        s += d;
        ++i;
      }
      if (!closed) diag.error(pos_at(start), "unterminated string");
      add(Tok::String, start, std::move(s));
      continue;
    }
    // Inside the regex, "\/" becomes a plain '/' and other escapes are kept as written for the
    // regex engine. A '/' inside a bracket expression does not end it, so /[/]/ yields "[/]".
    if (c == '/' && !ends_operand(toks)) {
      std::string re;
      ++i;
      bool closed = false, bracket = false;
      while (i < n) {
        char d = src[i];
        if (d == '\n') break;
        if (d == '\\' && i + 1 < n) {
          if (src[i + 1] == '/') re += '/';
          else { re += d; re += src[i + 1]; }
          i += 2;
          continue;
        }
        if (d == '[' && !bracket) {
          bracket = true;
          re += d;
          ++i;
          // A '^' and a ']' right after '[' are taken as members of the bracket, so "[]/]" does
          // not close early.
          if (i < n && src[i] == '^') re += src[i++];
          if (i < n && src[i] == ']') re += src[i++];
          continue;
        }
        if (d == ']' && bracket) bracket = false;
        if (d == '/' && !bracket) { closed = true; ++i; break; }
        re += d;
        ++i;
      }
      if (!closed) diag.error(pos_at(start), "unterminated regular expression");
      add(Tok::Regex, start, std::move(re));
      continue;
    }
    auto two = [&](char a, char b) { return c == a && i + 1 < n && src[i + 1] == b; };
    Tok k = Tok::Error;
    size_t len = 2;
    // "**=" is tested before "**", which lexes as Caret. This makes "**" and "**=" the same tokens
    // as '^' and "^=".
    if (two('*', '*') && i + 2 < n && src[i + 2] == '=') { k = Tok::PowAssign; len = 3; }
    else if (two('*', '*')) k = Tok::Caret;
    else if (two('+', '+')) k = Tok::Incr;
    else if (two('-', '-')) k = Tok::Decr;
    else if (two('+', '=')) k = Tok::AddAssign;
    else if (two('-', '=')) k = Tok::SubAssign;
    else if (two('*', '=')) k = Tok::MulAssign;
    else if (two('/', '=')) k = Tok::DivAssign;
    else if (two('%', '=')) k = Tok::ModAssign;
    else if (two('^', '=')) k = Tok::PowAssign;
    else if (two('=', '=')) k = Tok::Equal;
    else if (two('!', '=')) k = Tok::NotEqual;
    else if (two('!', '~')) k = Tok::NoMatch;
    else if (two('<', '=')) k = Tok::LessEqual;
    else if (two('>', '=')) k = Tok::GreaterEqual;
    else if (two('>', '>')) k = Tok::Append;
    else if (two('&', '&')) k = Tok::And;
    else if (two('|', '|')) k = Tok::Or;
    else {
      // Everything that is not a two-character operator is tried as a single character.
      len = 1;
      switch (c) {
        case '{': k = Tok::LBrace; break;
        case '}': k = Tok::RBrace; break;
        case '(': k = Tok::LParen; break;
        case ')': k = Tok::RParen; break;
        case '[': k = Tok::LBracket; break;
        case ']': k = Tok::RBracket; break;
        case ';': k = Tok::Semicolon; break;
        case ',': k = Tok::Comma; break;
        case '+': k = Tok::Plus; break;
        case '-': k = Tok::Minus; break;
        case '*': k = Tok::Star; break;
        case '/': k = Tok::Slash; break;
        case '%': k = Tok::Percent; break;
        case '^': k = Tok::Caret; break;
        case '!': k = Tok::Not; break;
        case '>': k = Tok::Greater; break;
        case '<': k = Tok::Less; break;
        case '|': k = Tok::Pipe; break;
        case '?': k = Tok::Question; break;
        case ':': k = Tok::Colon; break;
        case '~': k = Tok::Tilde; break;
        case '$': k = Tok::Dollar; break;
        case '=': k = Tok::Assign; break;
        default: break;
      }
    }
    // A character that fits no token is reported, printable ones as themselves and others as a hex
    // escape. One byte is skipped.
    if (k == Tok::Error) {
      diag.error(pos_at(start), std::string("unexpected character '") +
                                    (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : hex_byte(c)) + "'");
      ++i;
      continue;
    }
    // The token text is the operator exactly as written, one to three bytes.
    add(k, start, src.substr(start, len));
    i += len;
  }
  // A closing Newline and then End are always appended, so the last line is terminated even when
  // the source lacks a final newline.
  add(Tok::Newline, n);
  toks.push_back(Token{Tok::End, pos_at(n), ""});
  return toks;
}

}  // namespace vexc
