// The resolver: binds every name of the syntax tree (parameter, local,
// special variable, predefined or user global, user function, foreign
// function, built-in), checks call arities, and infers which variables hold
// arrays over the whole call graph (a fixpoint over call edges), so that the
// code generator knows how each name is pushed and passed.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "ast.h"

namespace vexc {

struct GlobalVar {
  std::string name;
  int id = 0;
  int source = 0;       // source file of the first use
  std::vector<int> files;  // every source file that uses it, first use first
  int line = 0;            // line of the first use (SYMINFO shows it)
  bool array = false;
};

struct Resolution {
  std::vector<GlobalVar> globals;                // user globals in identifier order (8018 up)
  std::unordered_map<std::string, int> function_ids;
};

// Fills in the NameRef of every Name and Call expression, the functions' ids
// and parameter array-ness.  Errors go to diag.
Resolution resolve(Program& prog, Diagnostics& diag);

// Built-in argument roles the resolver and the code generator share.
bool builtin_arg_is_reference(int builtin, int position);  // 1-based: a variable it assigns
bool builtin_arg_is_array(int builtin, int position);
bool builtin_arg_takes_regex(int builtin, int position);
int builtin_number(const std::string& name);            // 0 when not a built-in
// The fewest arguments a call may give: the handler's own minimum, which may
// be below the count its table records (feof() and ferror() mean the main
// input).
int builtin_min_args(int builtin);
// An expression whose value is an array: a call of table(), maybe in
// parentheses.  It may be assigned to a variable (which becomes an array),
// passed to an array parameter, and walked by for (k in ...) and in.
bool is_array_value(const Expr& e);

}  // namespace vexc
