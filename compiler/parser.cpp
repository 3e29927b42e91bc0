// The parser: tokens to the syntax tree by recursive descent, one function
// per precedence level (lowest first: ?: and assignment, ||, &&, in, ~ !~,
// relational and `| getline`, concatenation, + -, * / %, unary, ^, ++ --, $).
#include <unordered_set>

#include "parser.h"

namespace vexc {

namespace {

// Thrown by fail after the error is recorded. block catches it and skips to the next statement;
// program catches it outside any block and skips to the next item.
struct ParseError {};
// Thrown by block when a rule, a function keyword or the end of the tokens comes before the
// closing brace. Only program catches it, and since the current token already starts the next
// item, parsing resumes there without skipping anything.
struct MissingBrace {};

// Parses one source's tokens and appends its rules, functions and foreign declarations to the
// shared Program. Errors go to the shared Diagnostics and parsing continues, so one run can report
// many. The position p_ and the context flags below are state shared by all the recursive methods.
class Parser {
 public:
  Parser(std::vector<Token> toks, Diagnostics& diag, Program& prog, std::string file,
         std::string next_file)
      : t_(std::move(toks)), diag_(diag), prog_(prog), file_(std::move(file)),
        next_file_(std::move(next_file)) {}

  // Each pass parses one top-level item. loop_depth_ is reset afterwards because a thrown error
  // skips the decrements in the loop statements, and a stale count would let break or continue
  // through in the next rule.
  void program() {
    while (true) {
      skip_terms();
      if (at(Tok::End)) break;
      try {
        item();
      } catch (const ParseError&) {
        recover_top();
      } catch (const MissingBrace&) {
        // Resume at the rule or function that follows.
      }
      in_function_ = false;
      loop_depth_ = 0;
    }
  }

 private:
  std::vector<Token> t_;
  size_t p_ = 0;
  Diagnostics& diag_;
  Program& prog_;
  std::string file_, next_file_;  // names of this source and of the one after it
  // While set, rel_expr does not read '>' as a comparison and pipe_getline does not take '|'
  // getline, so both stay for print's redirection. Parentheses, brackets and call arguments switch
  // it off and restore it afterwards.
  bool print_ctx_ = false;   // '>' and '|' end an expression (print arguments)
  // Number of enclosing loops in the current rule or function; break and continue at zero are
  // reported.
  int loop_depth_ = 0;
  bool in_function_ = false;
  std::string special_action_;  // BEGIN, END, BEGINFILE or ENDFILE while parsing its action

  // p_ stays a valid index as long as the tokens end with Tok::End, because advance stops there.
  const Token& cur() const { return t_[p_]; }
  // An index past the end yields the last token instead of reading out of range.
  const Token& peek(size_t k = 1) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool at(Tok k) const { return cur().kind == k; }
  void advance() {
    if (!at(Tok::End)) ++p_;
  }
  bool accept(Tok k) {
    if (!at(k)) return false;
    advance();
    return true;
  }
  // Records the error and unwinds to the nearest ParseError handler, so callers can treat it as
  // never returning.
  [[noreturn]] void fail(const Pos& pos, const std::string& msg) {
    diag_.error(pos, msg);
    throw ParseError{};
  }
  std::string describe(const Token& t) const {
    switch (t.kind) {
      case Tok::End: return "end of program";
      case Tok::Newline: return "end of line";
      case Tok::String: return "string";
      case Tok::Number: return "number '" + t.text + "'";
      case Tok::Regex: return "regular expression";
      default: return "'" + t.text + "'";
    }
  }
  // The end of a source that is followed by another: what is open here
  // cannot continue there.
  std::string spans_files() const {
    return "the end of " + file_ + ": a rule or function cannot continue in the next file, " + next_file_;
  }
  // At the end of a source that another source follows, the message says the construct cannot span
  // files instead of naming the token.
  [[noreturn]] void unexpected(const std::string& wanted = "") {
    if (at(Tok::End) && !next_file_.empty()) fail(cur().pos, "syntax error at " + spans_files());
    fail(cur().pos, "syntax error at " + describe(cur()) + (wanted.empty() ? "" : ", expected " + wanted));
  }
  void expect(Tok k, const char* what) {
    if (!accept(k)) unexpected(what);
  }
  void opt_newlines() {
    while (at(Tok::Newline)) advance();
  }
  void skip_terms() {
    while (at(Tok::Newline) || at(Tok::Semicolon)) advance();
  }
  // Skips the rest of a broken top-level item. A newline outside braces ends it, and so does a
  // closing brace that balances the braces seen (or a stray one at depth zero), which is consumed.
  // For "( { y } z", '{' raises depth to 1 and '}' brings it back to 0, so parsing resumes at z.
  void recover_top() {
    int depth = 0;
    while (!at(Tok::End)) {
      if (at(Tok::LBrace)) ++depth;
      if (at(Tok::RBrace) && --depth <= 0) {
        advance();
        if (depth <= 0) return;
      }
      if (at(Tok::Newline) && depth <= 0) return;
      advance();
    }
  }
  // Skips to the end of a failed statement. A brace group is skipped whole, so its inner '}'
  // cannot stop the scan. The enclosing block's '}' is left for block to consume, and one newline
  // or semicolon is consumed.
  void recover_stmt() {
    while (!at(Tok::End) && !at(Tok::Newline) && !at(Tok::Semicolon) && !at(Tok::RBrace)) {
      if (at(Tok::LBrace)) {
        int depth = 0;
        do {
          if (at(Tok::LBrace)) ++depth;
          if (at(Tok::RBrace)) --depth;
          advance();
        } while (depth > 0 && !at(Tok::End));
        continue;
      }
      advance();
    }
    if (at(Tok::Newline) || at(Tok::Semicolon)) advance();
  }

  // ------------------------------------------------------------------ items

  void item() {
    Pos pos = cur().pos;
    switch (cur().kind) {
      case Tok::Function: function(); return;
      case Tok::Name:
        // "extern" starts a declaration only before a library name, so
        // that it stays usable as a variable.
        if (cur().text == "extern" && peek().kind == Tok::String) {
          foreign();
          return;
        }
        break;
      // BEGIN, END, BEGINFILE and ENDFILE take no pattern and need an action in braces, which may
      // start on a later line.
      case Tok::Begin: case Tok::EndKw: case Tok::BeginFile: case Tok::EndFile: {
        Rule r;
        r.kind = at(Tok::Begin) ? RuleKind::Begin : at(Tok::EndKw) ? RuleKind::End
                 : at(Tok::BeginFile) ? RuleKind::BeginFile : RuleKind::EndFile;
        r.pos = pos;
        std::string word = cur().text;
        advance();
        opt_newlines();
        if (!at(Tok::LBrace)) fail(cur().pos, word + " must be followed by an action in braces");
        // special_action_ names the keyword for the nextfile check. It is cleared on every exit,
        // including a throw, so the following rule does not inherit it.
        special_action_ = word;
        try {
          r.action = block();
        } catch (...) {
          special_action_.clear();
          throw;
        }
        special_action_.clear();
        prog_.rules.push_back(std::move(r));
        return;
      }
      default: break;
    }
    Rule r;
    r.pos = pos;
    // Any other item starts with a pattern unless it opens with '{'. A comma makes it a range
    // pattern, whose end may follow a line break.
    if (!at(Tok::LBrace)) {
      r.pattern = expr();
      if (accept(Tok::Comma)) {
        opt_newlines();
        r.pattern_end = expr();
      }
    }
    if (at(Tok::LBrace)) r.action = block();
    else if (!at(Tok::Newline) && !at(Tok::Semicolon) && !at(Tok::End)) unexpected("'{' or end of line");
    prog_.rules.push_back(std::move(r));
  }

  // The first advance steps over the function keyword. A repeated parameter, or one named like the
  // function, is reported without stopping the parse.
  void function() {
    advance();
    Function f;
    f.pos = cur().pos;
    if (!at(Tok::Name) && !at(Tok::FuncName)) {
      // A built-in name gets its own message instead of the generic syntax error.
      if (at(Tok::Builtin)) fail(cur().pos, "'" + cur().text + "' is a built-in function and cannot be redefined");
      unexpected("function name");
    }
    f.name = cur().text;
    advance();
    expect(Tok::LParen, "'('");
    std::unordered_set<std::string> seen;
    while (!at(Tok::RParen)) {
      opt_newlines();
      if (!at(Tok::Name)) unexpected("parameter name");
      if (!seen.insert(cur().text).second) diag_.error(cur().pos, "parameter '" + cur().text + "' given twice");
      if (cur().text == f.name) diag_.error(cur().pos, "parameter '" + cur().text + "' has the name of its function");
      f.params.push_back(cur().text);
      f.param_pos.push_back(cur().pos);
      advance();
      opt_newlines();
      // A parameter not followed by a comma ends the list, so a missing comma shows up as the ')'
      // error.
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RParen, "')'");
    opt_newlines();
    if (!at(Tok::LBrace)) unexpected("'{'");
    // in_function_ allows return statements. Both handlers clear it before rethrowing, as the
    // normal path does, so the flag never outlives the body.
    in_function_ = true;
    try {
      f.body = block();
    } catch (const MissingBrace&) {
      in_function_ = false;
      throw;
    } catch (...) {
      in_function_ = false;
      throw;
    }
    in_function_ = false;
    prog_.functions.push_back(std::move(f));
  }

  // extern "library" TYPE name(TYPE, ...) [decorated] [ansi]
  int type_code(bool result) {
    bool is_unsigned = false;
    if (at(Tok::Name) && cur().text == "unsigned") {
      is_unsigned = true;
      advance();
    }
    if (!at(Tok::Name) && !at(Tok::Builtin) && !at(Tok::FuncName)) unexpected("a type name");
    std::string name = cur().text;
    Pos pos = cur().pos;
    advance();
    bool pointer = accept(Tok::Star);
    int code = 0;
    if (pointer) {
      if (name == "short") code = 17;
      else if (name == "int") code = 18;
      else if (name == "long") code = 19;
      else if (name == "double") code = 20;
      else if (name == "float") code = 21;
      else if (name == "char") code = 7;
      else if (name == "void") code = 8;
    } else {
      if (name == "short") code = 1;
      else if (name == "int") code = 2;
      else if (name == "long") code = 3;
      else if (name == "double") code = 4;
      else if (name == "float") code = 5;
      else if (name == "string") code = 6;
      else if (name == "cstring") code = 7;
      else if (name == "pointer") code = 8;
      else if (name == "cell" && !result) code = 9;
      else if (name == "char") code = 10;
    }
    if (code == 0) fail(pos, "unknown foreign type '" + name + (pointer ? "*" : "") + "'");
    // A result can be neither cell nor a typed pointer (codes above 10); char* and void* pass
    // because they map to 7 and 8.
    if (result && (code == 9 || code > 10)) fail(pos, "'" + name + "*' cannot be a result type");
    if (is_unsigned) {
      // Only short, int, long, their pointers and char can be unsigned. A parameter adds 32 to the
      // code, while a result sets bit 0x100 instead: unsigned int gives 34 as a parameter and 2 |
      // 0x100 as a result.
      if (!(code <= 3 || (code >= 17 && code <= 19) || code == 10)) fail(pos, "only integer types can be unsigned");
      code += result ? 0 : 32;
    }
    return result && is_unsigned ? code | 0x100 : code;
  }

  void foreign() {
    Foreign f;
    f.pos = cur().pos;
    advance();
    if (!at(Tok::String)) unexpected("the library name as a string");
    f.library = cur().text;
    advance();
    int r = type_code(true);
    f.result = r & 0xFF;
    // The 0x100 bit becomes 0x20 in the result code, so an unsigned int result also ends as 34.
    if (r & 0x100) f.result |= 0x20;
    if (!at(Tok::Name) && !at(Tok::FuncName)) unexpected("the function name");
    f.name = cur().text;
    // pos moves from the extern keyword to the function name, which later messages point at.
    f.pos = cur().pos;
    advance();
    expect(Tok::LParen, "'('");
    while (!at(Tok::RParen)) {
      f.params.push_back(type_code(false));
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RParen, "')'");
    // Optional trailing words; any other name there is a syntax error.
    while (at(Tok::Name)) {
      if (cur().text == "decorated") f.decorated = true;
      else if (cur().text == "ansi") f.ansi = true;
      else unexpected("'decorated', 'ansi' or end of line");
      advance();
    }
    // The limit is checked after the whole list is read, so the message points at the function
    // name.
    if (f.params.size() > 20) fail(f.pos, "a foreign function takes at most 20 parameters");
    if (!at(Tok::Newline) && !at(Tok::Semicolon) && !at(Tok::End)) unexpected("end of line");
    prog_.foreigns.push_back(std::move(f));
  }

  // ------------------------------------------------------------- statements

  StmtPtr block() {
    Pos pos = cur().pos;
    expect(Tok::LBrace, "'{'");
    auto s = std::make_unique<Stmt>(StmtKind::Block, pos);
    while (true) {
      skip_terms();
      if (at(Tok::RBrace)) break;
      // Reaching another rule or function keyword, or the end of the tokens, means this brace was
      // never closed, and the error points at the '{' itself.
      if (at(Tok::End) || at(Tok::Begin) || at(Tok::EndKw) || at(Tok::BeginFile) ||
          at(Tok::EndFile) || at(Tok::Function)) {
        // A new rule or function: the block was never closed.
        if (at(Tok::End) && !next_file_.empty()) diag_.error(pos, "missing '}' for the '{' here before " + spans_files());
        else diag_.error(pos, "missing '}' for the '{' here");
        throw MissingBrace{};
      }
      try {
        s->body.push_back(stmt());
      } catch (const ParseError&) {
        recover_stmt();
      }
    }
    // Consumes the closing brace.
    advance();
    return s;
  }

  // A semicolon or newline is consumed, while '}' or the end is left for the caller, so { x = 1 }
  // needs no separator.
  void end_simple() {
    if (at(Tok::Semicolon) || at(Tok::Newline)) {
      advance();
      return;
    }
    if (at(Tok::RBrace) || at(Tok::End)) return;
    unexpected("';' or end of line");
  }

  // The body of if, while, do or for may start on a later line, and a lone ';' there is an empty
  // body.
  StmtPtr body_stmt() {
    opt_newlines();
    if (accept(Tok::Semicolon)) return std::make_unique<Stmt>(StmtKind::Nop, cur().pos);
    return stmt();
  }

  // Current recursion depth of stmt, expr, unary, power and field, kept by Nest.
  int nesting_ = 0;
  // Counts one level for its lifetime. Past kMaxDepth it undoes its own increment before failing,
  // because the destructor does not run when the constructor throws.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) {
      if (++p.nesting_ > kMaxDepth) {
        --p.nesting_;
        p.fail(p.cur().pos, "program nested too deeply");
      }
    }
    ~Nest() { --p.nesting_; }
  };

  StmtPtr stmt() {
    Nest nest(*this);
    Pos pos = cur().pos;
    switch (cur().kind) {
      case Tok::LBrace: return block();
      case Tok::Semicolon: advance(); return std::make_unique<Stmt>(StmtKind::Nop, pos);
      case Tok::If: {
        advance();
        auto s = std::make_unique<Stmt>(StmtKind::If, pos);
        expect(Tok::LParen, "'('");
        s->exprs.push_back(expr());
        expect(Tok::RParen, "')'");
        s->body.push_back(body_stmt());
        // Looks past separators for else and, without one, rewinds so those separators still end
        // the if for the enclosing block; if (a) b; else c thus keeps its else.
        size_t save = p_;
        skip_terms();
        if (accept(Tok::Else)) s->body.push_back(body_stmt());
        else p_ = save;
        return s;
      }
      case Tok::While: {
        advance();
        auto s = std::make_unique<Stmt>(StmtKind::While, pos);
        expect(Tok::LParen, "'('");
        s->exprs.push_back(expr());
        expect(Tok::RParen, "')'");
        // while (x); has an empty body, built without counting a loop.
        if (at(Tok::Semicolon)) {
          advance();
          s->body.push_back(std::make_unique<Stmt>(StmtKind::Nop, pos));
          return s;
        }
        ++loop_depth_;
        s->body.push_back(body_stmt());
        --loop_depth_;
        return s;
      }
      case Tok::Do: {
        advance();
        auto s = std::make_unique<Stmt>(StmtKind::Do, pos);
        // Only the body counts as inside the loop; the while condition after it does not.
        ++loop_depth_;
        s->body.push_back(body_stmt());
        --loop_depth_;
        // The body and its while may be separated by newlines or semicolons.
        skip_terms();
        expect(Tok::While, "'while'");
        expect(Tok::LParen, "'('");
        s->exprs.push_back(expr());
        expect(Tok::RParen, "')'");
        end_simple();
        return s;
      }
      case Tok::For: return for_stmt();
      case Tok::Break: case Tok::Continue: {
        bool brk = at(Tok::Break);
        // Reported but still built, so parsing goes on.
        if (loop_depth_ == 0) diag_.error(pos, std::string(brk ? "break" : "continue") + " outside a loop");
        advance();
        end_simple();
        return std::make_unique<Stmt>(brk ? StmtKind::Break : StmtKind::Continue, pos);
      }
      default: {
        auto s = simple_stmt();
        end_simple();
        return s;
      }
    }
  }

  StmtPtr for_stmt() {
    Pos pos = cur().pos;
    advance();
    expect(Tok::LParen, "'('");
    // for (var in array): var is any variable, element or field.
    if (starts_lvalue()) {
      // The attempt is speculative: the position and the number of recorded errors are saved. When
      // the text is not exactly var in array followed by ')', both are restored, so for (i = 0; i
      // < n; i++) keeps no error from the try.
      size_t save = p_;
      size_t errors = diag_.errors.size();
      ExprPtr var, arr;
      try {
        var = lvalue();
        if (accept(Tok::In)) {
          arr = array_ref();
          // for (k in a && b; ;) reads k in a and then finds no ')', so the three-part form
          // reparses the whole condition.
          if (!accept(Tok::RParen)) arr.reset();
        }
      } catch (const ParseError&) {
        arr.reset();
      }
      if (arr) {
        auto s = std::make_unique<Stmt>(StmtKind::ForIn, pos);
        s->exprs.push_back(std::move(var));
        s->exprs.push_back(std::move(arr));
        ++loop_depth_;
        s->body.push_back(body_stmt());
        --loop_depth_;
        return s;
      }
      p_ = save;
      diag_.errors.resize(errors);
    }
    // body[0] is the init, exprs[0] the condition, body[1] the step and body[2] the loop body; an
    // omitted part stays null.
    auto s = std::make_unique<Stmt>(StmtKind::For, pos);
    s->body.resize(3);
    s->exprs.resize(1);
    if (!at(Tok::Semicolon)) s->body[0] = simple_stmt();
    expect(Tok::Semicolon, "';'");
    opt_newlines();
    if (!at(Tok::Semicolon)) s->exprs[0] = expr();
    expect(Tok::Semicolon, "';'");
    opt_newlines();
    if (!at(Tok::RParen)) s->body[1] = simple_stmt();
    expect(Tok::RParen, "')'");
    // for (...); has an empty body, as with while.
    if (at(Tok::Semicolon)) {
      advance();
      s->body[2] = std::make_unique<Stmt>(StmtKind::Nop, pos);
      return s;
    }
    ++loop_depth_;
    s->body[2] = body_stmt();
    --loop_depth_;
    return s;
  }

  StmtPtr simple_stmt() {
    Pos pos = cur().pos;
    switch (cur().kind) {
      case Tok::Print: case Tok::Printf: return print_stmt();
      case Tok::Next: case Tok::NextFile: {
        bool file = at(Tok::NextFile);
        // Functions are checked when they run: they may be called from a rule.
        if (file && !special_action_.empty()) diag_.error(pos, "nextfile cannot be used in " + special_action_);
        advance();
        return std::make_unique<Stmt>(file ? StmtKind::NextFile : StmtKind::Next, pos);
      }
      case Tok::Exit: case Tok::Return: {
        bool ret = at(Tok::Return);
        // Reported but still built as a Return statement.
        if (ret && !in_function_) diag_.error(pos, "return outside a function");
        advance();
        auto s = std::make_unique<Stmt>(ret ? StmtKind::Return : StmtKind::Exit, pos);
        // The value is optional: a separator, '}' or the end right after the keyword leaves exprs
        // empty.
        if (!at(Tok::Semicolon) && !at(Tok::Newline) && !at(Tok::RBrace) && !at(Tok::End))
          s->exprs.push_back(expr());
        return s;
      }
      case Tok::Delete: {
        advance();
        auto s = std::make_unique<Stmt>(StmtKind::Delete, pos);
        // Accepts both delete (a) and delete a[i]; array_ref takes any subscripts.
        bool paren = accept(Tok::LParen);
        ExprPtr target = array_ref();
        if (paren) expect(Tok::RParen, "')'");
        s->exprs.push_back(std::move(target));
        return s;
      }
      case Tok::Name: {
        // "local" declares only when a name follows; otherwise it is a variable.
        if (cur().text != "local" || peek().kind != Tok::Name) {
          auto s = std::make_unique<Stmt>(StmtKind::Expr, pos);
          s->exprs.push_back(expr());
          return s;
        }
        advance();
        auto s = std::make_unique<Stmt>(StmtKind::Local, pos);
        while (true) {
          // One or more names separated by commas.
          if (!at(Tok::Name)) unexpected("a variable name");
          s->names.push_back(cur().text);
          s->name_pos.push_back(cur().pos);
          advance();
          if (!accept(Tok::Comma)) break;
        }
        return s;
      }
      default: {
        auto s = std::make_unique<Stmt>(StmtKind::Expr, pos);
        s->exprs.push_back(expr());
        return s;
      }
    }
  }

  // Tokens that end a print list: the statement ends and the three redirections.
  bool ends_print_list() const {
    switch (cur().kind) {
      case Tok::Semicolon: case Tok::Newline: case Tok::RBrace: case Tok::End:
      case Tok::Greater: case Tok::Append: case Tok::Pipe:
        return true;
      default:
        return false;
    }
  }

  // op is 'p' for print and 'f' for printf. A leading '(' is tried as the whole list and kept only
  // if ')' is followed by an end of list. print (a)(b) therefore rewinds and parses (a)(b) as a
  // concatenation, while print (a, b) > "f" keeps the list.
  StmtPtr print_stmt() {
    auto s = std::make_unique<Stmt>(StmtKind::Print, cur().pos);
    s->op = at(Tok::Print) ? 'p' : 'f';
    advance();
    bool parsed = false;
    if (at(Tok::LParen)) {
      // print (a, b) > "f": the parentheses hold the whole list when the
      // statement ends or a redirection follows them.
      size_t save = p_;
      size_t errors = diag_.errors.size();
      try {
        advance();
        std::vector<ExprPtr> items;
        bool saved = print_ctx_;
        // Inside the parentheses '>' compares, so print (a > b) prints the result of the
        // comparison.
        print_ctx_ = false;
        opt_newlines();
        if (!at(Tok::RParen)) {
          items.push_back(expr());
          while (accept(Tok::Comma)) {
            opt_newlines();
            items.push_back(expr());
          }
        }
        print_ctx_ = saved;
        if (accept(Tok::RParen) && ends_print_list()) {
          s->exprs = std::move(items);
          parsed = true;
        }
      } catch (const ParseError&) {
      }
      if (!parsed) {
        p_ = save;
        diag_.errors.resize(errors);
      }
    }
    if (!parsed && !ends_print_list()) {
      bool saved = print_ctx_;
      // Without parentheses, '>' and '|' end the list, so print a > "f" writes a to f; the saved
      // flag is restored afterwards for nested contexts.
      print_ctx_ = true;
      s->exprs.push_back(expr());
      while (accept(Tok::Comma)) {
        opt_newlines();
        s->exprs.push_back(expr());
      }
      print_ctx_ = saved;
    }
    // printf with nothing after it fails, while a bare print keeps an empty list.
    if (s->op == 'f' && s->exprs.empty()) fail(s->pos, "printf needs a format");
    if (at(Tok::Greater) || at(Tok::Append) || at(Tok::Pipe)) {
      // redirect is '>' for >, 'a' for >> and '|' for a pipe.
      s->redirect = at(Tok::Greater) ? '>' : at(Tok::Append) ? 'a' : '|';
      advance();
      bool saved = print_ctx_;
      print_ctx_ = true;
      // The destination is a concatenation parsed with print_ctx_ on, so print a > "out" n writes
      // to "out" joined with n.
      s->dest = concat();
      print_ctx_ = saved;
    }
    return s;
  }

  // ------------------------------------------------------------ expressions

  static bool is_lvalue(const Expr& e) {
    // A parenthesised (x) is a Group, so it is not assignable.
    return (e.kind == ExprKind::Name) || e.kind == ExprKind::Index || e.kind == ExprKind::Field;
  }

  ExprPtr make(ExprKind k, Pos pos, int op = 0) {
    auto e = std::make_unique<Expr>(k, pos);
    e->op = op;
    return e;
  }
  // Trees deeper than this are refused, so that no later stage recurses
  // without bound on hostile input.
  static constexpr int kMaxDepth = 400;      // parser recursion
  static constexpr int kMaxHeight = 3000;    // operator chains such as a + b + c ...
  // A node's depth is one more than its deepest kid. Chains such as a + b + c are built in loops,
  // so they raise the depth by one per operator without deepening parser recursion; this bound,
  // not Nest, is what limits them.
  void check_depth(Expr& e) {
    for (auto& k : e.kids)
      if (k && k->depth + 1 > e.depth) e.depth = k->depth + 1;
    if (e.depth > kMaxHeight) fail(e.pos, "expression too long: more than 3000 operators in a chain");
  }
  ExprPtr binary(ExprKind k, Pos pos, int op, ExprPtr a, ExprPtr b) {
    auto e = make(k, pos, op);
    e->kids.push_back(std::move(a));
    e->kids.push_back(std::move(b));
    check_depth(*e);
    return e;
  }

  // The condition of ?: is an or_expr and both branches are full expressions, so a ? b : c ? d : e
  // nests to the right. Newlines may surround ? and :. Without ?, an assignment may follow.
  ExprPtr expr() {
    Nest nest(*this);
    ExprPtr lhs = or_expr();
    Pos pos = cur().pos;
    if (at(Tok::Question)) {
      advance();
      opt_newlines();
      auto e = make(ExprKind::Cond, pos);
      e->kids.push_back(std::move(lhs));
      e->kids.push_back(expr());
      opt_newlines();
      expect(Tok::Colon, "':'");
      opt_newlines();
      e->kids.push_back(expr());
      return e;
    }
    return assign_tail(std::move(lhs));
  }

  // Maps each assignment token to its operator character, '=' for plain assignment and 0 when the
  // token is none.
  int assign_op() const {
    switch (cur().kind) {
      case Tok::Assign: return '=';
      case Tok::AddAssign: return '+';
      case Tok::SubAssign: return '-';
      case Tok::MulAssign: return '*';
      case Tok::DivAssign: return '/';
      case Tok::ModAssign: return '%';
      case Tok::PowAssign: return '^';
      default: return 0;
    }
  }

  // lhs followed by an assignment operator: the assignment (right
  // associative).  Also used for the right operand of && || ! ~ and the
  // comparisons, where other AWKs take 1 && x = 2 as 1 && (x = 2).
  ExprPtr assign_tail(ExprPtr lhs) {
    int op = assign_op();
    if (!op) return lhs;
    Pos pos = cur().pos;
    // substr(...) = value is accepted as a target, with plain '=' only.
    bool substr_target = op == '=' && lhs->kind == ExprKind::Call && lhs->text == "substr";
    if (!is_lvalue(*lhs) && !substr_target) fail(pos, "the left side of an assignment must be a variable, element or field");
    advance();
    opt_newlines();
    // The right side is a full expr, so a = b = c assigns c to b first.
    return binary(ExprKind::Assign, pos, op, std::move(lhs), expr());
  }

  ExprPtr or_expr() {
    ExprPtr e = and_expr();
    while (at(Tok::Or)) {
      Pos pos = cur().pos;
      advance();
      opt_newlines();
      e = binary(ExprKind::Or, pos, 0, std::move(e), assign_tail(and_expr()));
    }
    return e;
  }

  ExprPtr and_expr() {
    ExprPtr e = in_expr();
    while (at(Tok::And)) {
      Pos pos = cur().pos;
      advance();
      opt_newlines();
      e = binary(ExprKind::And, pos, 0, std::move(e), assign_tail(in_expr()));
    }
    return e;
  }

  // An array operand: name, or name[...]... (an element holding an array),
  // or a call of table(), whose value is an array.
  ExprPtr array_ref() {
    if (at(Tok::Builtin) && cur().text == "table" && peek().kind == Tok::LParen) return primary();
    if (!at(Tok::Name)) unexpected("an array name");
    auto e = make(ExprKind::Name, cur().pos);
    e->text = cur().text;
    advance();
    while (at(Tok::LBracket)) e = subscript(std::move(e));
    return e;
  }

  // in is left-associative, so k in a in b reads as (k in a) in b. A Grouping (i, j) is unpacked,
  // so the In node's kids are i, j and then the array, always last.
  ExprPtr in_expr() {
    ExprPtr e = match_expr();
    while (at(Tok::In)) {
      Pos pos = cur().pos;
      advance();
      auto in = make(ExprKind::In, pos);
      if (e->kind == ExprKind::Grouping) {
        for (auto& k : e->kids) in->kids.push_back(std::move(k));
      } else {
        in->kids.push_back(std::move(e));
      }
      in->kids.push_back(array_ref());
      check_depth(*in);
      e = std::move(in);
    }
    if (e->kind == ExprKind::Grouping) fail(e->pos, "a parenthesised list must be followed by 'in'");
    return e;
  }

  ExprPtr match_expr() {
    ExprPtr e = rel_expr();
    while (at(Tok::Tilde) || at(Tok::NoMatch)) {
      Pos pos = cur().pos;
      int op = at(Tok::Tilde) ? '~' : '!';
      advance();
      e = binary(ExprKind::Match, pos, op, std::move(e), assign_tail(rel_expr()));
    }
    return e;
  }

  ExprPtr rel_expr() {
    ExprPtr e = pipe_getline();
    int op = 0;
    // The codes are '<', 'l' for <=, '>', 'g' for >=, '=' for == and 'n' for !=. Only one
    // comparison is taken at this level, and its right operand may be an assignment.
    switch (cur().kind) {
      case Tok::Less: op = '<'; break;
      case Tok::LessEqual: op = 'l'; break;
      // In a print list '>' is a redirection, not a comparison.
      case Tok::Greater: op = print_ctx_ ? 0 : '>'; break;
      case Tok::GreaterEqual: op = 'g'; break;
      case Tok::Equal: op = '='; break;
      case Tok::NotEqual: op = 'n'; break;
      default: break;
    }
    if (!op) return e;
    Pos pos = cur().pos;
    advance();
    return binary(ExprKind::Binary, pos, op, std::move(e), assign_tail(pipe_getline()));
  }

  ExprPtr pipe_getline() {
    ExprPtr e = concat();
    // Consumes '|' and getline together; in print context the '|' is left for the pipe
    // redirection. The node holds the target first when there is one, then the command.
    while (at(Tok::Pipe) && peek().kind == Tok::Getline && !print_ctx_) {
      Pos pos = cur().pos;
      advance();
      advance();
      auto g = make(ExprKind::Getline, pos, '|');
      if (starts_lvalue()) {
        g->has_target = true;
        g->kids.push_back(lvalue());
      }
      g->kids.push_back(std::move(e));
      check_depth(*g);
      // The value of cmd | getline is an operand like any other:
      // "cmd" | getline x + 1 adds to it, as the POSIX grammar has it.
      e = concat(std::move(g));
    }
    return e;
  }

  // A token that starts another operand of a concatenation.  A sign never
  // does: "a -1" is a subtraction, as in other AWKs; '!' does: $1 !$2.
  bool starts_concat_operand() const {
    switch (cur().kind) {
      case Tok::Number: case Tok::String: case Tok::Regex: case Tok::Name: case Tok::FuncName:
      case Tok::Builtin: case Tok::Dollar: case Tok::LParen: case Tok::Incr: case Tok::Decr:
      case Tok::Not:
        return true;
      default:
        return false;
    }
  }

  // Each level may start from an operand already parsed (first).
  ExprPtr concat(ExprPtr first = nullptr) {
    // first, when given, becomes the leftmost operand instead of one parsed here; pipe_getline
    // passes its result this way so arithmetic and concatenation can follow it.
    ExprPtr e = additive(std::move(first));
    while (starts_concat_operand()) {
      Pos pos = cur().pos;
      e = binary(ExprKind::Binary, pos, 'c', std::move(e), additive());
    }
    return e;
  }

  ExprPtr additive(ExprPtr first = nullptr) {
    ExprPtr e = multiplicative(std::move(first));
    while (at(Tok::Plus) || at(Tok::Minus)) {
      Pos pos = cur().pos;
      int op = at(Tok::Plus) ? '+' : '-';
      advance();
      e = binary(ExprKind::Binary, pos, op, std::move(e), multiplicative());
    }
    return e;
  }

  ExprPtr multiplicative(ExprPtr first = nullptr) {
    // The operand handed down through concat and additive, if any, stands in for the first unary.
    ExprPtr e = first ? std::move(first) : unary();
    while (at(Tok::Star) || at(Tok::Slash) || at(Tok::Percent)) {
      Pos pos = cur().pos;
      int op = at(Tok::Star) ? '*' : at(Tok::Slash) ? '/' : '%';
      advance();
      e = binary(ExprKind::Binary, pos, op, std::move(e), unary());
    }
    return e;
  }

  // Prefix !, - and + nest to the right through recursion. The operand of ! may take an
  // assignment, so !x = y is !(x = y).
  ExprPtr unary() {
    Nest nest(*this);
    Pos pos = cur().pos;
    if (at(Tok::Not) || at(Tok::Minus) || at(Tok::Plus)) {
      int op = at(Tok::Not) ? '!' : at(Tok::Minus) ? '-' : '+';
      advance();
      ExprPtr operand = unary();
      if (op == '!') operand = assign_tail(std::move(operand));
      // A minus on a numeric literal is folded into the literal, so -5 is a Number, not a Unary
      // node.
      if (op == '-' && operand->kind == ExprKind::Number) {
        operand->num = -operand->num;
        // Negating twice can give a positive value above the int range: - -2147483648 is
        // 2147483648 and loses is_int.
        if (operand->is_int && operand->num > 2147483647.0) operand->is_int = false;
        // -2147483648 written as a decimal integer is still an integer.
        if (!operand->is_int && operand->num == -2147483648.0 && operand->places == 0 &&
            operand->text.find_first_of(".eE") == std::string::npos)
          operand->is_int = true;
        // The folded literal takes the position of the minus sign.
        operand->pos = pos;
        return operand;
      }
      auto e = make(ExprKind::Unary, pos, op);
      e->kids.push_back(std::move(operand));
      return e;
    }
    return power();
  }

  // ^ binds tighter than unary minus, so -2^2 reaches here as 2^2 and becomes -(4). It is
  // right-associative, so 2^3^2 is 2^9.
  ExprPtr power() {
    Nest nest(*this);
    ExprPtr e = postfix();
    if (at(Tok::Caret)) {
      Pos pos = cur().pos;
      advance();
      // Right-associative, and the exponent may carry a sign: 2^-1.
      ExprPtr rhs;
      if (at(Tok::Minus) || at(Tok::Plus) || at(Tok::Not)) rhs = unary();
      else rhs = power();
      e = binary(ExprKind::Binary, pos, '^', std::move(e), std::move(rhs));
    }
    return e;
  }

  ExprPtr postfix() {
    ExprPtr e = primary();
    // ++ or -- after a primary is postfix only when the primary is assignable; otherwise the token
    // stays for the caller.
    if ((at(Tok::Incr) || at(Tok::Decr)) && is_lvalue(*e)) {
      auto inc = make(ExprKind::IncDec, cur().pos, at(Tok::Incr) ? '+' : '-');
      advance();
      inc->kids.push_back(std::move(e));
      return inc;
    }
    return e;
  }

  // A variable, element or field can start at this token; for-in and getline targets are decided
  // by it.
  bool starts_lvalue() const { return at(Tok::Name) || at(Tok::Dollar); }

  ExprPtr lvalue() {
    if (at(Tok::Dollar)) return field();
    if (!at(Tok::Name)) unexpected("a variable");
    auto e = make(ExprKind::Name, cur().pos);
    e->text = cur().text;
    advance();
    while (at(Tok::LBracket)) e = subscript(std::move(e));
    return e;
  }

  // The comma list inside the brackets gives a multi-subscript, and '>' compares there even inside
  // a print list.
  ExprPtr subscript(ExprPtr base) {
    auto e = make(ExprKind::Index, cur().pos);
    advance();
    bool saved = print_ctx_;
    print_ctx_ = false;
    e->kids.push_back(std::move(base));
    opt_newlines();
    e->kids.push_back(expr());
    while (accept(Tok::Comma)) {
      opt_newlines();
      e->kids.push_back(expr());
    }
    print_ctx_ = saved;
    expect(Tok::RBracket, "']'");
    check_depth(*e);
    return e;
  }

  // $ applies to a primary, so $NF-1 is ($NF) - 1 and $i++ is ($i)++. A sign, ! or prefix ++/--
  // right after $ takes a whole operand, as in $-1 or $++i.
  ExprPtr field() {
    Nest nest(*this);
    Pos pos = cur().pos;
    advance();
    auto e = make(ExprKind::Field, pos);
    if (at(Tok::Incr) || at(Tok::Decr) || at(Tok::Minus) || at(Tok::Plus) || at(Tok::Not)) {
      if (at(Tok::Incr) || at(Tok::Decr)) {
        auto inc = make(ExprKind::IncDec, cur().pos, at(Tok::Incr) ? '+' : '-');
        inc->prefix = true;
        advance();
        inc->kids.push_back(lvalue());
        e->kids.push_back(std::move(inc));
      } else {
        e->kids.push_back(unary());
      }
    } else if (at(Tok::Dollar)) {
      // $$i++ is $($i++), as in other AWKs; $i++ is ($i)++.
      e->kids.push_back(postfix());
    } else {
      e->kids.push_back(primary());
    }
    return e;
  }

  // Newlines are allowed after '(' and around each comma, and print_ctx_ is off so '>' in an
  // argument compares.
  std::vector<ExprPtr> call_args() {
    expect(Tok::LParen, "'('");
    bool saved = print_ctx_;
    print_ctx_ = false;
    std::vector<ExprPtr> args;
    opt_newlines();
    if (!at(Tok::RParen)) {
      args.push_back(expr());
      opt_newlines();
      while (accept(Tok::Comma)) {
        opt_newlines();
        args.push_back(expr());
        opt_newlines();
      }
    }
    print_ctx_ = saved;
    expect(Tok::RParen, "')'");
    return args;
  }

  ExprPtr primary() {
    const Token& t = cur();
    Pos pos = t.pos;
    switch (t.kind) {
      // Copies the lexer's value, integer flag, places and text, which the negative folding in
      // unary reads.
      case Tok::Number: {
        auto e = make(ExprKind::Number, pos);
        e->num = t.num;
        e->is_int = t.is_int;
        e->places = t.places;
        e->text = t.text;
        advance();
        return e;
      }
      case Tok::String: case Tok::Regex: {
        auto e = make(t.kind == Tok::String ? ExprKind::String : ExprKind::Regex, pos);
        e->text = t.text;
        advance();
        return e;
      }
      case Tok::Dollar: return field();
      case Tok::Incr: case Tok::Decr: {
        auto inc = make(ExprKind::IncDec, pos, at(Tok::Incr) ? '+' : '-');
        inc->prefix = true;
        advance();
        inc->kids.push_back(lvalue());
        return inc;
      }
      case Tok::LParen: {
        advance();
        bool saved = print_ctx_;
        print_ctx_ = false;
        opt_newlines();
        ExprPtr first = expr();
        opt_newlines();
        // (a, b) is valid only as the subscript list of in; anywhere else it is an error here.
        if (at(Tok::Comma)) {
          auto g = make(ExprKind::Grouping, pos);
          g->kids.push_back(std::move(first));
          while (accept(Tok::Comma)) {
            opt_newlines();
            g->kids.push_back(expr());
            opt_newlines();
          }
          print_ctx_ = saved;
          expect(Tok::RParen, "')'");
          if (!at(Tok::In)) fail(pos, "a parenthesised list must be followed by 'in'");
          return g;
        }
        print_ctx_ = saved;
        expect(Tok::RParen, "')'");
        // A single parenthesised expression stays a Group, so (x) = 1 is refused and (x)++ is not
        // an increment of x.
        auto g = make(ExprKind::Group, pos);
        g->kids.push_back(std::move(first));
        return g;
      }
      case Tok::Name: return lvalue();
      case Tok::FuncName: {
        auto e = make(ExprKind::Call, pos);
        e->text = t.text;
        advance();
        e->kids = call_args();
        return e;
      }
      case Tok::Builtin: {
        auto e = make(ExprKind::Call, pos);
        e->text = t.text;
        e->ref.kind = NameKind::Builtin;
        advance();
        // length may be used without parentheses; every other built-in must be called.
        if (at(Tok::LParen)) e->kids = call_args();
        else if (e->text != "length") fail(pos, "built-in function '" + e->text + "' used without '(': it cannot be a variable name");
        return e;
      }
      // Plain getline with an optional target and an optional < file. The file is one postfix
      // operand, so in getline < "a" "b" the "b" is concatenated with getline's result.
      case Tok::Getline: {
        advance();
        auto g = make(ExprKind::Getline, pos, 0);
        if (starts_lvalue()) {
          g->has_target = true;
          g->kids.push_back(lvalue());
        }
        if (at(Tok::Less)) {
          advance();
          g->op = '<';
          g->kids.push_back(postfix());
        }
        return g;
      }
      default:
        // Any other token cannot start an operand.
        unexpected();
    }
  }
};

}  // namespace

// Lexes and parses each source in turn into one Program, passing lex the source's index.
// Diagnostics accumulate across sources, and an error in one source does not stop the next.
Program parse(const std::vector<Source>& sources, Diagnostics& diag, bool posix) {
  Program prog;
  for (size_t i = 0; i < sources.size(); ++i) {
    std::vector<Token> toks = lex(sources[i].text, int(i), diag, posix);
    // Each source is parsed alone: a rule or function ends in its file.
    std::string this_file = sources[i].name, next_file = i + 1 < sources.size() ? sources[i + 1].name : "";
    Parser(std::move(toks), diag, prog, this_file, next_file).program();
  }
  return prog;
}

}  // namespace vexc
