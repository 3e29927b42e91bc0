// The resolver: name binding, arity checks and array-ness inference.
// Every variable (user global, predefined global, parameter, local) is a
// slot whose state is unknown, scalar or array; uses set the state, and a
// bare variable passed to a user function ties its slot to the parameter's
// slot.  The ties are propagated to a fixpoint; a slot that is used both
// ways is an error, one that stays unknown is a scalar.
#include "resolver.h"

#include <algorithm>
#include <cstring>

#include "image/image_format.h"

namespace vexc {

using namespace imgfmt;

// Scans the builtins table from kBuiltinFirst to kBuiltinLast by name and returns 0 when no entry
// matches; call() stores the result as the builtin's id.
int builtin_number(const std::string& name) {
  for (int n = kBuiltinFirst; n <= kBuiltinLast; ++n)
    if (name == builtins[n].name) return n;
  return 0;
}

// feof and ferror accept a call with no argument whatever the table says; every other builtin
// takes its lower bound from the table's min_args.
int builtin_min_args(int b) {
  switch (b) {
    case BI_feof: case BI_ferror: return 0;
    default: return builtins[b].min_args;
  }
}

// Looks through any depth of Group wrappers, so ((table())) counts too; only a call of the builtin
// named table yields an array value, which lets it stand where an array is needed or be assigned
// with '='.
bool is_array_value(const Expr& e) {
  if (e.kind == ExprKind::Group) return is_array_value(*e.kids[0]);
  return e.kind == ExprKind::Call && e.ref.kind == NameKind::Builtin && e.text == "table";
}

// Positions are 1-based and mark arguments the builtin writes into, so call() demands a variable,
// element or field there and binds a bare name as a scalar; for example, the third argument of sub
// and gsub, or the first and second of scr_gcp.
bool builtin_arg_is_reference(int b, int pos) {
  switch (b) {
    case BI_sub: case BI_gsub: case BI_subs: case BI_gsubs: return pos == 3;
    case BI_lsubstr: return pos == 2;
    case BI_scr_gcp: case BI_scr_gcm: return pos == 1 || pos == 2;
    case BI_getawkvar: return pos == 2;
    case BI_debug_get_stack_var: return pos == 3;
    case BI_calla: return pos == 3;  // receives the message text
    default: return false;
  }
}

// The kinds string holds one character per argument position, and 'a' means an array; positions
// past 5 or past the string's end are never arrays, so for kinds "sa" position 2 is an array and
// position 3 is not.
bool builtin_arg_is_array(int b, int pos) {
  const char* kinds = builtins[b].kinds;
  if (pos >= 1 && pos <= 5 && size_t(pos) <= std::strlen(kinds)) return kinds[pos - 1] == 'a';
  return false;
}

// Reports the 1-based positions where a builtin accepts a regex, for example the third argument of
// split and splitp.
bool builtin_arg_takes_regex(int b, int pos) {
  switch (b) {
    case BI_sub: case BI_gsub: return pos == 1;
    case BI_match: return pos == 2;
    case BI_split: case BI_splitp: return pos == 3;
    case BI_regex: return pos == 1;
    default: return false;
  }
}

namespace {

// Once a slot leaves kUnknown, only propagate() can fill in other slots; mark() never changes a
// known state and only reports a clash.
enum State : uint8_t { kUnknown = 0, kScalar = 1, kArray = 2 };
// Neutral is used for a bare name passed as an argument: the slot stays as it is, so the callee's
// parameter (through an edge) or other uses decide its kind.
enum class Use : uint8_t { Scalar, Array, Neutral };

// pos is the declaration or the use that fixed the state, so messages point there; reported allows
// at most one clash message per slot.
struct Slot {
  std::string name;
  State state = kUnknown;
  Pos pos;
  bool reported = false;
};

// One Scope per function or rule; the pair is the slot index and the frame offset written into
// Local references.
struct Scope {
  std::unordered_map<std::string, std::pair<int, int>> names;  // name -> (slot, offset)
};

class Resolver {
 public:
  Resolver(Program& prog, Diagnostics& diag) : prog_(prog), diag_(diag) {}

  // The order is needed: predefined and special names come first so that function, parameter and
  // local names can be checked against them; all function names come before any body so that calls
  // may precede definitions; propagation runs after every use is seen and before the array flags
  // are written back.
  Resolution run() {
    // Predefined globals get a slot with a fixed state (ARGV, ENVIRON and ENV arrays, the rest
    // scalars), so a user's contrary use is reported by mark().
    for (int k = 0; k < kPredefinedGlobalCount; ++k) {
      std::string name = predefined_global_names[k];
      int slot = new_slot(name, {});
      bool array = name == "ARGV" || name == "ENVIRON" || name == "ENV";
      slots_[size_t(slot)].state = array ? kArray : kScalar;
      predefined_.emplace(name, std::make_pair(kGlobalFirst + k, slot));
    }
    for (int k = 0; k < kSpecialCount; ++k) specials_.emplace(special_names[k], kSpecialFirst + k);

    // A foreign function keeps its positional id even when its name is rejected, so ids stay
    // kForeignFirst plus the vector index.
    for (size_t i = 0; i < prog_.foreigns.size(); ++i) {
      Foreign& f = prog_.foreigns[i];
      f.id = kForeignFirst + int(i);
      if (!check_new_name(f.name, f.pos)) continue;
      foreign_index_.emplace(f.name, int(i));
    }
    // A rejected function keeps its id but is left out of function_index_; for a duplicate, calls
    // bind to the first definition.
    for (size_t i = 0; i < prog_.functions.size(); ++i) {
      Function& f = prog_.functions[i];
      f.id = kFunctionFirst + int(i);
      if (foreign_index_.count(f.name)) {
        diag_.error(f.pos, "function '" + f.name + "' is already declared as a foreign function");
        continue;
      }
      if (!check_new_name(f.name, f.pos)) continue;
      if (function_index_.count(f.name)) {
        diag_.error(f.pos, "function '" + f.name + "' is defined twice");
        continue;
      }
      function_index_.emplace(f.name, int(i));
      result_.function_ids.emplace(f.name, f.id);
    }
    // Parameter slots first: calls may precede definitions.
    for (Function& f : prog_.functions) {
      std::vector<int> slots;
      // A parameter may share its own function's name but not another function's; a slot is made
      // even after an error so that param_slots_[i][k] lines up with params[k].
      for (size_t k = 0; k < f.params.size(); ++k) {
        if (specials_.count(f.params[k]) || predefined_.count(f.params[k]))
          diag_.error(f.param_pos[k], "'" + f.params[k] + "' is a predefined variable and cannot be a parameter");
        if (function_index_.count(f.params[k]) && f.params[k] != f.name)
          diag_.error(f.param_pos[k], "parameter '" + f.params[k] + "' has the name of a function");
        slots.push_back(new_slot(f.params[k], f.param_pos[k]));
      }
      param_slots_.push_back(std::move(slots));
    }
    for (size_t i = 0; i < prog_.functions.size(); ++i) {
      Function& f = prog_.functions[i];
      Scope scope;
      for (size_t k = 0; k < f.params.size(); ++k)
        scope.names[f.params[k]] = {param_slots_[i][k], int(12 * (k + 1))};
      // Locals are declared over the whole body before it is walked, so a use that comes before
      // its `local` statement still binds to the local.
      declare_locals(*f.body, scope, f.locals);
      scope_ = &scope;
      stmt(*f.body);
      scope_ = nullptr;
    }
    // A rule's pattern and range-end pattern are resolved in the same scope as its action, so they
    // see the action's locals; the list of local names is not kept.
    for (Rule& r : prog_.rules) {
      Scope scope;
      std::vector<std::string> locals;
      if (r.action) declare_locals(*r.action, scope, locals);
      scope_ = &scope;
      if (r.pattern) expr(*r.pattern);
      if (r.pattern_end) expr(*r.pattern_end);
      if (r.action) stmt(*r.action);
      scope_ = nullptr;
    }
    propagate();
    // A slot still unknown after propagation ends up as a scalar, since only kArray sets the flag.
    for (auto& [e, slot] : patches_) e->ref.array = slots_[size_t(slot)].state == kArray;
    for (size_t i = 0; i < prog_.functions.size(); ++i) {
      Function& f = prog_.functions[i];
      // param_array holds 2 for an array parameter and 1 otherwise, in parameter order.
      for (int slot : param_slots_[i]) f.param_array.push_back(slots_[size_t(slot)].state == kArray ? 2 : 1);
    }
    for (GlobalVar& g : result_.globals) g.array = slots_[size_t(global_slot_[g.name])].state == kArray;
    return std::move(result_);
  }

 private:
  Program& prog_;
  Diagnostics& diag_;
  Resolution result_;
  std::vector<Slot> slots_;
  // Predefined globals have a slot; specials_ maps to an id only, so specials never take part in
  // inference.
  std::unordered_map<std::string, std::pair<int, int>> predefined_;  // name -> (id, slot)
  std::unordered_map<std::string, int> specials_;
  std::unordered_map<std::string, int> function_index_, foreign_index_;
  std::unordered_map<std::string, int> global_slot_;
  std::vector<std::vector<int>> param_slots_;
  // Each pair is (slot of a bare name passed as an argument, slot of the user function's
  // parameter); propagate() makes both sides agree.
  std::vector<std::pair<int, int>> edges_;
  // Every Name bound by bind(), with its slot, so run() can set ref.array once the final states
  // are known.
  std::vector<std::pair<Expr*, int>> patches_;
  Scope* scope_ = nullptr;

  // Slots are only appended, so indices held in scopes, maps and edges stay valid.
  int new_slot(const std::string& name, Pos pos) {
    slots_.push_back({name, kUnknown, pos, false});
    return int(slots_.size() - 1);
  }

  bool check_new_name(const std::string& name, Pos pos) {
    if (specials_.count(name) || predefined_.count(name)) {
      diag_.error(pos, "'" + name + "' is a predefined variable and cannot name a function");
      return false;
    }
    return true;
  }

  // Binds the names of every `local` statement of a body, in order.
  void declare_locals(Stmt& s, Scope& scope, std::vector<std::string>& out) {
    // A name already used as a parameter or earlier local, or a reserved name, is reported and
    // skipped; the k-th accepted local gets offset -12*k (-12, then -24), and nested bodies are
    // visited, so locals in inner blocks share the function's one scope.
    if (s.kind == StmtKind::Local) {
      for (size_t k = 0; k < s.names.size(); ++k) {
        const std::string& n = s.names[k];
        if (scope.names.count(n)) {
          diag_.error(s.name_pos[k], "'" + n + "' is already a parameter or local");
          continue;
        }
        if (specials_.count(n) || predefined_.count(n) || function_index_.count(n)) {
          diag_.error(s.name_pos[k], "'" + n + "' cannot be a local variable name");
          continue;
        }
        out.push_back(n);
        scope.names[n] = {new_slot(n, s.name_pos[k]), -12 * int(out.size())};
      }
    }
    for (auto& b : s.body)
      if (b) declare_locals(*b, scope, out);
  }

  // The first constraint wins and records its position; a contrary later use yields one error per
  // slot.
  void mark(int slot, State st, Pos pos) {
    Slot& s = slots_[size_t(slot)];
    if (s.state == kUnknown) {
      s.state = st;
      s.pos = pos;
    } else if (s.state != st && !s.reported) {
      s.reported = true;
      diag_.error(pos, "'" + s.name + "' is used both as an array and as a scalar");
    }
  }

  // Each edge is applied in both directions: the unknown side copies the known one, and passes
  // repeat until none changes. Each slot leaves kUnknown at most once, so this ends. Example: g
  // passed to f(p), with p used as an array, makes g an array; had g been a scalar, one error is
  // given at g's position.
  void propagate() {
    bool changed = true;
    while (changed) {
      changed = false;
      for (auto [a, b] : edges_) {
        Slot& x = slots_[size_t(a)];
        Slot& y = slots_[size_t(b)];
        if (x.state == y.state) continue;
        if (x.state == kUnknown) {
          x.state = y.state;
          changed = true;
        } else if (y.state == kUnknown) {
          y.state = x.state;
          changed = true;
        } else if (!x.reported && !y.reported) {
          x.reported = y.reported = true;
          diag_.error(x.pos, "'" + x.name + "' is passed as " + (x.state == kArray ? "an array" : "a scalar") +
                                 " to parameter '" + y.name + "', which is used as " +
                                 (y.state == kArray ? "an array" : "a scalar"));
        }
      }
    }
  }

  // Binds a Name; returns its slot or -1 (special variable).
  int bind(Expr& e, Use use) {
    // Parameters and locals are looked up first, then specials, predefined globals, function and
    // foreign names (an error), and finally user globals, which are created on first sight.
    const std::string& n = e.text;
    int slot = -1;
    if (scope_) {
      auto it = scope_->names.find(n);
      if (it != scope_->names.end()) {
        e.ref.kind = NameKind::Local;
        e.ref.offset = it->second.second;
        slot = it->second.first;
      }
    }
    if (slot < 0) {
      // A special has no slot: its array flag comes straight from this use, and -1 tells callers
      // that nothing is tied or marked.
      if (auto sp = specials_.find(n); sp != specials_.end()) {
        e.ref.kind = NameKind::Special;
        e.ref.id = sp->second;
        e.ref.array = use == Use::Array;
        return -1;
      }
      if (auto pd = predefined_.find(n); pd != predefined_.end()) {
        e.ref.kind = NameKind::Global;
        e.ref.id = pd->second.first;
        slot = pd->second.second;
      } else if (function_index_.count(n) || foreign_index_.count(n)) {
        diag_.error(e.pos, "function '" + n + "' used as a variable");
        return -1;
      } else {
        auto it = global_slot_.find(n);
        if (it == global_slot_.end()) {
          int s = new_slot(n, e.pos);
          it = global_slot_.emplace(n, s).first;
          GlobalVar g;
          g.name = n;
          // User global ids run from kFirstUserGlobal in order of first appearance, and the source
          // and line of that first use are recorded.
          g.id = kFirstUserGlobal + int(result_.globals.size());
          g.source = e.pos.file;
          g.line = e.pos.line;
          result_.globals.push_back(g);
          global_ids_[n] = g.id;
        }
        e.ref.kind = NameKind::Global;
        e.ref.id = global_ids_[n];
        slot = it->second;
        std::vector<int>& files = result_.globals[size_t(e.ref.id - kFirstUserGlobal)].files;
        // files lists each source file that uses the global, once each, in order of first use.
        if (std::find(files.begin(), files.end(), e.pos.file) == files.end()) files.push_back(e.pos.file);
      }
    }
    // A Neutral use marks nothing but is still patched, so it takes whatever state inference
    // reaches.
    if (use == Use::Scalar) mark(slot, kScalar, e.pos);
    else if (use == Use::Array) mark(slot, kArray, e.pos);
    patches_.push_back({&e, slot});
    return slot;
  }
  // Maps a user global's name to its id; filled only by bind().
  std::unordered_map<std::string, int> global_ids_;

  // For an Index operand the base is handled recursively, so a[i] used as an array still marks a
  // as an array.
  void array_operand(Expr& e) {
    if (e.kind == ExprKind::Name) bind(e, Use::Array);
    else if (e.kind == ExprKind::Index) index(e);
    else if (is_array_value(e)) expr(e);
    else diag_.error(e.pos, "an array is needed here");
  }

  // The base is the array and the rest are subscripts, resolved as ordinary expressions.
  void index(Expr& e) {
    array_operand(*e.kids[0]);
    for (size_t i = 1; i < e.kids.size(); ++i) expr(*e.kids[i]);
  }

  // A bare name assigned to is a scalar use; for a field only its subscript expression is
  // resolved.
  void lvalue(Expr& e) {
    switch (e.kind) {
      case ExprKind::Name: bind(e, Use::Scalar); break;
      case ExprKind::Index: index(e); break;
      case ExprKind::Field: expr(*e.kids[0]); break;
      default: diag_.error(e.pos, "a variable, element or field is needed here");
    }
  }

  // length() and fflush() with no arguments return before the arity check. A max_args of 15 means
  // no upper bound: least 2 and max 3 gives "2 to 3 arguments", and least equal to max of 1 gives
  // "1 argument".
  void call(Expr& e) {
    if (e.ref.kind == NameKind::Builtin) {
      int b = builtin_number(e.text);
      e.ref.id = b;
      const BuiltinInfo& info = builtins[b];
      int n = int(e.kids.size());
      if (e.text == "length" && n == 0) return;  // length of $0
      if (b == BI_fflush && n == 0) return;      // fflush() flushes standard output
      int least = builtin_min_args(b);
      if (n < least || (info.max_args != 15 && n > info.max_args)) {
        std::string range = info.max_args == 15 ? std::to_string(least) + " or more"
                            : least == info.max_args ? std::to_string(least)
                            : std::to_string(least) + " to " + std::to_string(info.max_args);
        diag_.error(e.pos, e.text + " takes " + range + " argument" + (range == "1" ? "" : "s") +
                               ", " + std::to_string(n) + " given");
      }
      if (n > 255) diag_.error(e.pos, "more than 255 arguments in a call");
      // Reference positions bind a name as a scalar, array positions as an array, and other bare
      // names as Neutral, so a name passed to a builtin in one of those other positions leaves its
      // slot unchanged.
      for (int i = 0; i < n; ++i) {
        Expr& a = *e.kids[size_t(i)];
        if (builtin_arg_is_reference(b, i + 1)) {
          if (a.kind == ExprKind::Name || a.kind == ExprKind::Index || a.kind == ExprKind::Field) lvalue(a);
          else diag_.error(a.pos, "argument " + std::to_string(i + 1) + " of " + e.text + " must be a variable, element or field");
        } else if (builtin_arg_is_array(b, i + 1)) {
          if (a.kind == ExprKind::Name || a.kind == ExprKind::Index || is_array_value(a)) array_operand(a);
          else diag_.error(a.pos, "argument " + std::to_string(i + 1) + " of " + e.text + " must be an array");
        } else if (a.kind == ExprKind::Name) {
          bind(a, Use::Neutral);
        } else {
          expr(a);
        }
      }
      return;
    }
    // A foreign call must match the declared count exactly. Codes above 32 are folded down by 32,
    // and 17 to 21 then mean pass by reference: 50 becomes 18 (by reference), and 5 stays by
    // value. Extra arguments get code 0.
    if (auto fi = foreign_index_.find(e.text); fi != foreign_index_.end()) {
      Foreign& f = prog_.foreigns[size_t(fi->second)];
      e.ref.kind = NameKind::Foreign;
      e.ref.id = f.id;
      if (e.kids.size() != f.params.size())
        diag_.error(e.pos, "foreign function " + e.text + " takes " + std::to_string(f.params.size()) +
                               " arguments, " + std::to_string(e.kids.size()) + " given");
      for (size_t i = 0; i < e.kids.size(); ++i) {
        Expr& a = *e.kids[i];
        int code = i < f.params.size() ? f.params[i] : 0;
        if (code > 32) code -= 32;
        bool by_ref = code >= 17 && code <= 21;
        if (by_ref) {
          if (a.kind == ExprKind::Name || a.kind == ExprKind::Index || a.kind == ExprKind::Field) lvalue(a);
          else diag_.error(a.pos, "argument " + std::to_string(i + 1) + " of " + e.text + " must be a variable");
        } else if (a.kind == ExprKind::Name) {
          bind(a, Use::Neutral);
        } else {
          expr(a);
        }
      }
      return;
    }
    // For an undefined function the arguments are still resolved, so their names get bound and
    // globals get created.
    auto it = function_index_.find(e.text);
    if (it == function_index_.end()) {
      diag_.error(e.pos, "function '" + e.text + "' is not defined");
      for (auto& a : e.kids) expr(*a);
      return;
    }
    Function& f = prog_.functions[size_t(it->second)];
    e.ref.kind = NameKind::Function;
    e.ref.id = f.id;
    // Fewer arguments than parameters are allowed; only too many is an error.
    if (e.kids.size() > f.params.size())
      diag_.error(e.pos, "function " + e.text + " takes at most " + std::to_string(f.params.size()) +
                             " arguments, " + std::to_string(e.kids.size()) + " given");
    for (size_t i = 0; i < e.kids.size(); ++i) {
      Expr& a = *e.kids[i];
      if (a.kind == ExprKind::Name) {
        int slot = bind(a, Use::Neutral);
        // A special variable passed on ties nothing: it is pushed as a value,
        // or, to an array parameter, as the array it holds (SYMINFO, SIGNAL).
        if (slot >= 0 && i < f.params.size()) edges_.push_back({slot, param_slots_[size_t(it->second)][i]});
      } else if (a.kind == ExprKind::Index) {
        // An element passed on ties no slot: only its array and subscripts are resolved.
        index(a);
      } else {
        expr(a);
        // An array value makes the parameter an array.
        if (is_array_value(a) && i < f.params.size()) mark(param_slots_[size_t(it->second)][i], kArray, a.pos);
      }
    }
  }
  // Literals bind nothing, and a bare name read in an expression is a scalar use.
  void expr(Expr& e) {
    switch (e.kind) {
      case ExprKind::Number: case ExprKind::String: case ExprKind::Regex: return;
      case ExprKind::Name: bind(e, Use::Scalar); return;
      case ExprKind::Index: index(e); return;
      case ExprKind::In:
        // Every kid but the last is a subscript; the last is the array being tested.
        for (size_t i = 0; i + 1 < e.kids.size(); ++i) expr(*e.kids[i]);
        array_operand(*e.kids.back());
        return;
      case ExprKind::Assign:
        // A Call on the left of an assignment is handled as an assigned substr: its first argument
        // must be assignable, and the others are plain expressions.
        if (e.kids[0]->kind == ExprKind::Call) {
          Expr& c = *e.kids[0];
          if (c.kids.size() < 2 || c.kids.size() > 3) {
            diag_.error(c.pos, "substr takes 2 or 3 arguments");
          } else {
            Expr& target = *c.kids[0];
            if (target.kind == ExprKind::Name || target.kind == ExprKind::Index || target.kind == ExprKind::Field) lvalue(target);
            else diag_.error(target.pos, "the first argument of an assigned substr must be a variable, element or field");
            for (size_t i = 1; i < c.kids.size(); ++i) expr(*c.kids[i]);
          }
        } else if (e.op == '=' && is_array_value(*e.kids[1])) {
          // The variable (or element) takes the array.
          Expr& target = *e.kids[0];
          if (target.kind == ExprKind::Name) {
            // bind() also returns -1 after reporting a function name, so the special-variable
            // error is given only for a real special.
            if (bind(target, Use::Array) < 0 && target.ref.kind == NameKind::Special)
              diag_.error(target.pos, "an array cannot be assigned to the special variable " + target.text);
          } else if (target.kind == ExprKind::Index) {
            index(target);
          } else {
            diag_.error(target.pos, "an array cannot be assigned to a field");
          }
        } else {
          lvalue(*e.kids[0]);
        }
        // The right side is resolved after the target in every branch.
        expr(*e.kids[1]);
        return;
      case ExprKind::IncDec: lvalue(*e.kids[0]); return;
      case ExprKind::Call: call(e); return;
      case ExprKind::Getline:
        // With has_target the first kid is the variable read into; the remaining kids are ordinary
        // expressions.
        if (e.has_target) lvalue(*e.kids[0]);
        for (size_t i = e.has_target ? 1 : 0; i < e.kids.size(); ++i) expr(*e.kids[i]);
        return;
      case ExprKind::Grouping:
        diag_.error(e.pos, "a parenthesised list must be followed by 'in'");
        return;
      default:
        for (auto& k : e.kids) expr(*k);
    }
  }

  // Each statement kind resolves its own expressions first, then its nested body statements.
  void stmt(Stmt& s) {
    switch (s.kind) {
      case StmtKind::ForIn:
        // The loop variable is assigned each key, so it is an assignable target, and the second
        // expression must be an array.
        lvalue(*s.exprs[0]);
        array_operand(*s.exprs[1]);
        break;
      case StmtKind::Delete: {
        Expr& t = *s.exprs[0];
        // Deleting a bare name deletes the whole array, so the name is an array use; otherwise the
        // target is an element.
        if (t.kind == ExprKind::Name) bind(t, Use::Array);
        else index(t);
        break;
      }
      default:
        for (auto& e : s.exprs)
          if (e) expr(*e);
        // The optional dest expression is resolved after the statement's other expressions.
        if (s.dest) expr(*s.dest);
    }
    for (auto& b : s.body)
      if (b) stmt(*b);
  }
};

}  // namespace

// A fresh Resolver per program; run() moves its result out, so each Resolver serves one call.
Resolution resolve(Program& prog, Diagnostics& diag) { return Resolver(prog, diag).run(); }

}  // namespace vexc
