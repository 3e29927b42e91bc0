// The syntax tree of an AWK program as the parser builds it, with the slots
// the resolver fills in (what each name means, array-ness) for the code
// generator.  Also the shared source position and diagnostic types.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexc {

struct Pos {
  int file = 0;  // index into the program's source list
  int line = 0, column = 0;
};

struct Diagnostic {
  Pos pos;
  std::string message;
};

// A source file (or the program text given on the command line).
struct Source {
  std::string name;   // as shown in messages and stored in the source table
  std::string text;
  uint32_t mtime = 0, size = 0;
};

// Collects compile errors; stops compilation (by throwing TooManyErrors)
// after a number of them, so that a garbage input cannot flood the user.
struct TooManyErrors {};
class Diagnostics {
 public:
  void error(Pos pos, std::string message) {
    errors.push_back({pos, std::move(message)});
    if (errors.size() >= 20) throw TooManyErrors{};
  }
  // A warning never stops compilation.
  void warning(Pos pos, std::string message) {
    if (warnings.size() < 100) warnings.push_back({pos, "warning: " + std::move(message)});
  }
  bool failed() const { return !errors.empty(); }
  std::vector<Diagnostic> errors;
  std::vector<Diagnostic> warnings;
};

// ---------------------------------------------------------------------------
// Names as the resolver binds them
// ---------------------------------------------------------------------------

enum class NameKind : uint8_t {
  Unresolved, Global, Local, Special, Builtin, Function, Foreign,
};

struct NameRef {
  NameKind kind = NameKind::Unresolved;
  int id = 0;          // global / special / builtin / function / foreign identifier
  int offset = 0;      // a local's byte offset from the frame cell
  bool array = false;  // the variable holds an array
};

// ---------------------------------------------------------------------------
// Expressions
// ---------------------------------------------------------------------------

enum class ExprKind : uint8_t {
  Number,      // num, is_int
  String,      // text
  Regex,       // text: a regex literal
  Name,        // text, ref
  Index,       // kids[0] = array (Name or Index), kids[1..] = subscripts
  Field,       // kids[0] = index
  Group,       // kids[0] (parenthesised: a regex inside stays a value)
  Unary,       // op: '-', '+', '!'
  Binary,      // op: '+','-','*','/','%','^', 'c' concat, '<','l'(<=),'>','g'(>=),'=','n'(!=)
  Match,       // op: '~' or '!' (no match); kids[0] subject, kids[1] pattern
  And, Or,     // kids[0], kids[1]
  In,          // kids[0..n-2] subscripts, kids.back() = array (Name or Index)
  Cond,        // kids[0] ? kids[1] : kids[2]
  Assign,      // op: '=' or one of + - * / % ^ ; kids[0] lvalue, kids[1] value
  IncDec,      // op: '+' or '-'; prefix; kids[0] lvalue
  Call,        // text name, kids args, ref (function / builtin / foreign)
  Getline,     // op: 0 plain, '<' from file, '|' from command; kids: [target?] [source?]
  Grouping,    // (a, b) list: only valid before `in`
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind;
  Pos pos;
  int op = 0;
  bool prefix = false;
  bool is_int = false;
  bool has_target = false;  // getline with a variable
  double num = 0;
  int places = 0;
  int depth = 1;             // height of the tree below, bounded by the parser
  std::string text;
  std::vector<ExprPtr> kids;
  NameRef ref;

  Expr(ExprKind k, Pos p) : kind(k), pos(p) {}
};

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------

enum class StmtKind : uint8_t {
  Expr,       // exprs[0]
  Print,      // op 'p' print / 'f' printf; exprs = items; redirect: 0, '>', 'a' (>>), '|'; dest
  If,         // exprs[0]; body[0] then, body[1] else (optional)
  While,      // exprs[0]; body[0]
  Do,         // body[0]; exprs[0]
  For,        // init (body[0] or null), exprs[0] cond (or null), step (body[1] or null), body[2]
  ForIn,      // exprs[0] variable (Name/Index/Field), exprs[1] array; body[0]
  Block,      // body
  Next, NextFile, Break, Continue,
  Exit,       // exprs[0] optional
  Return,     // exprs[0] optional
  Delete,     // exprs[0]: Name (whole array) or Index
  Local,      // names declared (text list in names)
  Nop,
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;

struct Stmt {
  StmtKind kind;
  Pos pos;
  int op = 0;
  int redirect = 0;
  std::vector<ExprPtr> exprs;
  ExprPtr dest;
  std::vector<StmtPtr> body;
  std::vector<std::string> names;
  std::vector<Pos> name_pos;

  Stmt(StmtKind k, Pos p) : kind(k), pos(p) {}
};

// ---------------------------------------------------------------------------
// Program
// ---------------------------------------------------------------------------

enum class RuleKind : uint8_t { Begin, End, BeginFile, EndFile, Main };

struct Rule {
  RuleKind kind = RuleKind::Main;
  Pos pos;
  ExprPtr pattern, pattern_end;  // both set: a range pattern
  StmtPtr action;                // null: print the record
  int range_flag = 0;            // hidden global of a range pattern (code generator)
};

struct Function {
  std::string name;
  Pos pos;
  std::vector<std::string> params;
  std::vector<Pos> param_pos;
  StmtPtr body;
  int id = 0;
  std::vector<uint8_t> param_array;  // 0 unknown, 1 scalar, 2 array (resolver)
  std::vector<std::string> locals;   // names declared with `local`
};

// A declared foreign function.
struct Foreign {
  std::string name, library;
  Pos pos;
  int result = 2;
  std::vector<int> params;  // argument type codes
  bool decorated = false, ansi = false;
  int id = 0;
};

struct Program {
  std::vector<Rule> rules;
  std::vector<Function> functions;
  std::vector<Foreign> foreigns;
};

}  // namespace vexc
