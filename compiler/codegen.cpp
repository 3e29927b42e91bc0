// The code generator.  Each expression pushes exactly one cell; the static
// kind it reports (any, integer, 0/1 truth value, number, string) decides
// which conversions are emitted (TO_NUMBER before arithmetic, TO_STRING
// before CONCAT, the integer forms of COMPARE / NOT / TO_BOOL).
#include "codegen.h"

#include "regex_check.h"

#include <cstring>
#include <unordered_map>

namespace vexc {

using namespace imgfmt;

namespace {

// The static kind of the one cell an expression leaves. Bool is a value known to be 0 or 1, so the
// two helpers below count it as an integer as well. Any and Str always need a conversion before
// arithmetic.
enum class Ty : uint8_t { Any, Int, Bool, Num, Str };
bool is_int(Ty t) { return t == Ty::Int || t == Ty::Bool; }
bool is_num(Ty t) { return t == Ty::Int || t == Ty::Bool || t == Ty::Num; }

// Most code of one rule or function is well below this; a phase function
// made of several rules is split before it reaches it.
constexpr size_t kMaxCode = size_t(kMaxSegmentSize) - kFunctionHeaderSize - 600;

// Thrown by check_size once the current code buffer grows past kMaxCode. function() and rule()
// catch it, report the error, and put a stub or empty code in place.
struct CodeTooLong {};

// Emits code for one function or rule at a time into the single buffer c_. reset() clears the
// per-unit state (buffer, temporaries, loops, pinned keys, depth marks) before each unit. The
// ImageWriter then receives the finished code.
class Gen {
 public:
  // Keeps references only. The program, resolution, writer and diagnostics must outlive the
  // generator, which lives for one call to generate().
  Gen(Program& prog, const Resolution& res, ImageWriter& w, Diagnostics& diag)
      : prog_(prog), res_(res), w_(w), diag_(diag) {}

  // ---------------------------------------------------------------- driver

  void run(const std::vector<Source>& sources) {
    // Source files are registered before anything else, because the globals and functions added
    // below refer to them by index.
    for (const Source& s : sources) w_.add_source_file(s.name, s.mtime, s.size);
    for (const GlobalVar& g : res_.globals) {
      // The writer must hand out global ids in the same order the resolver numbered them, since
      // code uses the resolver's ids. Any mismatch is an internal error.
      int id = w_.add_global(g.name, g.source, g.line);
      if (id != g.id) throw ImageError("internal: global numbering differs");
      // One definition entry per source file that uses the name, so that
      // file:name finds it from each of them.
      for (int file : g.files) w_.add_global(g.name, file);
    }
    // Each range pattern gets a nameless global after all named globals, so its id never collides
    // with a resolver id.
    for (Rule& r : prog_.rules)
      if (r.pattern_end) r.range_flag = w_.add_global("");
    // Ids for all user functions are reserved before any code is made. A call can then emit the
    // callee's id (e.ref.id) even when the callee is defined later in the source.
    for (size_t i = 0; i < prog_.functions.size(); ++i) {
      int id = w_.reserve_function();
      if (id != prog_.functions[i].id) throw ImageError("internal: function numbering differs");
    }
    // Functions are defined first. The phase functions made by phase() come from add_function
    // afterwards, so they take ids after the reserved ones.
    for (Function& f : prog_.functions) function(f);
    phase(RuleKind::Begin, kOffBeginFunction);
    phase(RuleKind::Main, kOffMainFunction);
    phase(RuleKind::End, kOffEndFunction);
    phase(RuleKind::BeginFile, kOffFileStartFunction);
    phase(RuleKind::EndFile, kOffFileEndFunction);
    // Each foreign descriptor is laid out as: u16 parameter count, u16 result code with 0x40 when
    // decorated and 0x80 when ansi, a zero u32, and 20 parameter type bytes (cut off or
    // zero-padded). Then comes the library text, ';' for decorated or ansi or ':' otherwise, the
    // name, and a NUL. For example library "m", name "f", ansi gives "m;f\0".
    for (Foreign& f : prog_.foreigns) {
      std::vector<uint8_t> d;
      put_u16(d, uint32_t(f.params.size()));
      put_u16(d, uint32_t(f.result | (f.decorated ? 0x40 : 0) | (f.ansi ? 0x80 : 0)));
      put_u32(d, 0);
      for (size_t i = 0; i < 20; ++i) d.push_back(i < f.params.size() ? uint8_t(f.params[i]) : 0);
      std::string text = f.library + ((f.decorated || f.ansi) ? ";" : ":") + f.name;
      d.insert(d.end(), text.begin(), text.end());
      d.push_back(0);
      int id = w_.add_foreign(f.name, d, f.pos.file);
      if (id != f.id) throw ImageError("internal: foreign numbering differs");
    }
  }

 private:
  // Operand positions of the break and continue jumps in one loop, patched by end_loop once the
  // targets are known.
  struct Loop {
    std::vector<size_t> breaks, continues;
  };
  Program& prog_;
  const Resolution& res_;
  ImageWriter& w_;
  Diagnostics& diag_;
  std::vector<uint8_t> c_;   // code of the function or rule being generated
  // Number of named locals of the unit. Temporaries are numbered after them, so their frame
  // offsets never overlap.
  int declared_ = 0;         // declared locals of the current function or rule
  // temps_ counts the temporaries live now. max_temps_ is the high-water mark, added to declared_
  // to size the frame.
  int temps_ = 0, max_temps_ = 0;
  std::vector<Loop> loops_;
  bool in_function_ = false;
  // While an lvalue is pinned, maps its Index or Field node to the temporary holding its already
  // evaluated key. push_key and push_field_index read from there instead of evaluating the key
  // again.
  std::unordered_map<const Expr*, int> key_temps_;  // subscripts already evaluated

  // -------------------------------------------------------------- emitting

  std::unordered_map<std::string, std::string> regex_verdicts_;

  // The image address of a regex literal's text, after checking it with the
  // runtime's regex compiler.
  uint32_t regex_constant(const Expr& e) {
    // The verdict is cached by pattern text, and an empty verdict means the pattern is valid. A
    // bad pattern is still reported at every use, because the error is issued outside the cache
    // lookup.
    auto it = regex_verdicts_.find(e.text);
    if (it == regex_verdicts_.end()) {
      // Whether the image is in POSIX mode changes which patterns the checker accepts, so the flag
      // is taken from the writer.
      bool posix = w_.flags() & imgfmt::kFlagPosix;
      it = regex_verdicts_.emplace(e.text, check_regex(e.text, posix)).first;
    }
    if (!it->second.empty()) {
      // A long pattern is shown by its start only.
      std::string shown = e.text.size() > 60 ? e.text.substr(0, 57) + "..." : e.text;
      diag_.error(e.pos, "invalid regular expression /" + shown + "/: " + it->second);
    }
    // The constant is added even after an error, so emission goes on with a well-formed
    // instruction.
    return string_constant(e);
  }

  // If the writer refuses the string, the error is reported at the literal and address 0 is
  // emitted, which keeps the code shape intact.
  uint32_t string_constant(const Expr& e) {
    try {
      return w_.add_string(e.text);
    } catch (const ImageError& error) {
      diag_.error(e.pos, error.what());
      return 0;
    }
  }

  void op(Op o) { c_.push_back(opcode_byte(o)); }
  void u8(int v) { c_.push_back(uint8_t(v)); }
  void u16(int v) { put_u16(c_, uint32_t(v)); }
  void u32(uint32_t v) { put_u32(c_, v); }
  void op_u16(Op o, int v) { op(o); u16(v); }
  // Emits a jump with a zero placeholder and returns the operand's position, for a later patch or
  // patch_here.
  size_t jump(Op o) {
    op(o);
    size_t at = c_.size();
    u16(0);
    return at;
  }
  // Offsets are relative to the operand, not the opcode. For example, opcode at 10, operand at 11
  // and target 20 give +9. flow_depth reads the target back as pc + 1 + offset.
  void patch(size_t at, size_t target) { patch_offset(at, long(target) - long(at)); }
  void patch_here(size_t at) { patch(at, c_.size()); }
  // Only the low 16 bits are stored, low byte first. A backward jump is a negative offset in two's
  // complement, e.g. -30 is stored as 0xE2 0xFF.
  void patch_offset(size_t at, long offset) {
    c_[at] = uint8_t(offset);
    c_[at + 1] = uint8_t(offset >> 8);
  }
  // Backward jumps target code already emitted, so they are patched at once.
  void jump_back(Op o, size_t target) {
    op(o);
    size_t at = c_.size();
    u16(0);
    patch(at, target);
  }
  void check_size() {
    if (c_.size() > kMaxCode) throw CodeTooLong{};
  }
  void line(const Pos& p) {
    op_u16(OP_LINE, p.line & 0x7FFF);
    check_size();
  }
  // Values from -128 to 127 take 2 bytes and anything else takes 5. A value outside the int32
  // range keeps only its low 32 bits.
  void push_int(long v) {
    if (v >= -128 && v <= 127) {
      op(OP_PUSH_SMALL_INT);
      u8(int(v));
    } else {
      op(OP_PUSH_INT);
      u32(uint32_t(int32_t(v)));
    }
  }
  // n is the number of argument cells on the stack, written as one byte, as is count. The callers
  // pass the same value for both.
  void call_builtin(int n, int count, int number) {
    if (n > 255) throw std::runtime_error("too many arguments");
    op(OP_CALL_BUILTIN);
    u8(n);
    u8(count);
    u16(number);
  }
  // A temporary sits after the declared locals at a negative offset. For example, with 2 declared
  // locals the first temporary is at -3 * kStoredCellSize and the next at -4 * kStoredCellSize.
  int alloc_temp() {
    ++temps_;
    if (temps_ > max_temps_) max_temps_ = temps_;
    return -kStoredCellSize * (declared_ + temps_);
  }
  // Temporaries are released last-in first-out. The slot is then reused by the next alloc_temp.
  void free_temp() { --temps_; }

  // Conversions are skipped when the static kind already fits. For example, an Int operand gets no
  // TO_NUMBER before ADD.
  void to_num(Ty t) {
    if (!is_num(t)) op(OP_TO_NUMBER);
  }
  void to_str(Ty t) {
    if (t != Ty::Str) op(OP_TO_STRING);
  }
  void to_int(Ty t) {
    if (!is_int(t)) op(OP_TO_INT);
  }

  // ------------------------------------------------------------ functions

  // The most cells the code keeps on the evaluation stack at once (an upper
  // bound: code is scanned in order, and every construct we generate joins
  // its paths at equal depth or above).
  static int stack_depth(const std::vector<uint8_t>& code) {
    // A straight scan that ignores jumps. It gives finish_code an estimate of how many cells the
    // code holds above its locals.
    int depth = 0, most = 0;
    for (size_t pc = 0; pc < code.size();) {
      // The opcode sits in the upper seven bits of the first byte. Operands start at the next
      // byte, and the instruction length comes from the operations table.
      int o = code[pc] >> 1;
      const OperationInfo& info = operations[o];
      const uint8_t* p = code.data() + pc + 1;
      switch (o) {
        case OP_PUSH_GLOBAL_ARRAY: case OP_PUSH_LOCAL_ARRAY: case OP_PUSH_GLOBAL: case OP_PUSH_LOCAL:
        case OP_PUSH_INT: case OP_PUSH_FLOAT: case OP_PUSH_UNINIT_ALT: case OP_PUSH_STRING:
        case OP_PUSH_REGEX_SOURCE: case OP_PUSH_REGEX: case OP_PUSH_SUBSEP: case OP_PUSH_UNINIT:
        case OP_DUP: case OP_PUSH_SPECIAL: case OP_FOR_IN_NEXT: case OP_PUSH_NEW_ARRAY:
        case OP_PUSH_SMALL_INT: case OP_MATCH_RECORD_SOURCE: case OP_MATCH_RECORD:
        case OP_PUSH_REF_GLOBAL: case OP_PUSH_REF_LOCAL: case OP_PUSH_REF_SPECIAL:
          ++depth;
          break;
        case OP_PUSH_N_UNINIT: depth += p[0]; break;
        // CONCAT of n pieces leaves one cell, so the net change is -(n-1).
        case OP_CONCAT: depth -= p[0] - 1; break;
        // A call consumes its argument cells. The result slot pushed before the arguments becomes
        // the result, so the net change is -p[0].
        case OP_CALL_BUILTIN: case OP_CALL_FOREIGN: case OP_CALL_FUNCTION: depth -= p[0]; break;
        case OP_DELETE: depth -= get_u16(p); break;
        case OP_STORE_ELEMENT: depth -= 3; break;
        case OP_STORE_FIELD: depth -= 2; break;
        case OP_COMPARE: case OP_COMPARE_INT: case OP_AND_JUMP: case OP_OR_JUMP: case OP_LOAD_ELEMENT:
        case OP_TEST_ELEMENT: case OP_LOAD_ELEMENT_ARRAY: case OP_STORE_GLOBAL: case OP_STORE_LOCAL:
        case OP_DIVIDE: case OP_EXIT: case OP_JUMP_IF_TRUE: case OP_JUMP_IF_FALSE: case OP_POP:
        case OP_SUBTRACT: case OP_MODULO: case OP_ADD: case OP_POWER: case OP_RETURN_VALUE:
        case OP_MATCH: case OP_MULTIPLY: case OP_STORE_SPECIAL: case OP_FOR_IN_START:
        case OP_REF_STACK_POP: case OP_MAKE_REF_ELEMENT:
          --depth;
          break;
        default:
          break;
      }
      // Because paths are not followed, the count can go below zero after a jump target. It is
      // clamped so later pushes are still counted.
      if (depth < 0) depth = 0;
      most = std::max(most, depth);
      pc += info.length;
    }
    return most;
  }

  // The stack depth the runtime's decoder computes for code that starts
  // with `locals` cells reserved: every path is followed from the first
  // instruction, a jump's target sees the depth after it (AND_JUMP and
  // OR_JUMP keep their cell there, FOR_IN_NEXT pushes its key only when it
  // continues), and LINE may call the line hook with three cells.  Returns
  // the largest depth and, in deepest_at, the code offset where it is reached.
  static int flow_depth(const std::vector<uint8_t>& code, int locals, size_t* deepest_at) {
    // -1 marks an offset not yet reached. Each offset keeps the depth of the first path that
    // reaches it, which relies on every construct joining its paths at equal depth.
    std::vector<int> depth(code.size() + 1, -1);
    std::vector<size_t> work{0};
    // The frame's locals count toward the limit, so the walk starts at that depth.
    depth[0] = locals;
    int most = locals;
    *deepest_at = 0;
    while (!work.empty()) {
      size_t pc = work.back();
      work.pop_back();
      if (pc >= code.size()) continue;
      int o = code[pc] >> 1;
      // An opcode outside the table ends that path instead of reading past the table.
      if (o >= kOperationCount) continue;
      const OperationInfo& info = operations[o];
      const uint8_t* p = code.data() + pc + 1;
      int d = depth[pc], pops = 0, pushes = 0, peak = 0;
      switch (o) {
        case OP_COMPARE: case OP_COMPARE_INT: case OP_DIVIDE: case OP_SUBTRACT: case OP_MODULO:
        case OP_ADD: case OP_POWER: case OP_MATCH: case OP_MULTIPLY: case OP_LOAD_ELEMENT:
        case OP_TEST_ELEMENT: case OP_LOAD_ELEMENT_ARRAY: case OP_MAKE_REF_ELEMENT:
          pops = 2, pushes = 1;
          break;
        case OP_AND_JUMP: case OP_OR_JUMP: case OP_STORE_GLOBAL: case OP_STORE_LOCAL:
        case OP_JUMP_IF_TRUE: case OP_JUMP_IF_FALSE: case OP_POP: case OP_STORE_SPECIAL:
        case OP_FOR_IN_START: case OP_REF_STACK_POP: case OP_EXIT: case OP_RETURN_VALUE:
          pops = 1;
          break;
        case OP_STORE_ELEMENT: pops = 3; break;
        case OP_STORE_FIELD: pops = 2; break;
        case OP_PUSH_GLOBAL_ARRAY: case OP_PUSH_LOCAL_ARRAY: case OP_PUSH_GLOBAL: case OP_PUSH_LOCAL:
        case OP_PUSH_INT: case OP_PUSH_FLOAT: case OP_PUSH_UNINIT_ALT: case OP_PUSH_STRING:
        case OP_PUSH_REGEX_SOURCE: case OP_PUSH_REGEX: case OP_PUSH_SUBSEP: case OP_PUSH_UNINIT:
        case OP_PUSH_SPECIAL: case OP_PUSH_NEW_ARRAY: case OP_PUSH_SMALL_INT:
        case OP_MATCH_RECORD_SOURCE: case OP_MATCH_RECORD: case OP_PUSH_REF_GLOBAL:
        case OP_PUSH_REF_LOCAL: case OP_PUSH_REF_SPECIAL: case OP_FOR_IN_NEXT:
          pushes = 1;
          break;
        case OP_CONCAT: pops = p[0], pushes = 1; break;
        // Unlike stack_depth, the result slot is counted as popped together with the arguments and
        // then pushed back as the result.
        case OP_CALL_FOREIGN: case OP_CALL_BUILTIN: case OP_CALL_FUNCTION: pops = p[0] + 1, pushes = 1; break;
        case OP_PUSH_N_UNINIT: pushes = p[0]; break;
        case OP_RESERVE: pushes = get_u16(p); break;
        case OP_DUP: pops = 1, pushes = 2; break;
        case OP_DELETE: pops = get_u16(p); break;
        // LINE does not change the depth, but the line hook may briefly need three more cells.
        case OP_LINE: peak = 3; break;
        default:  // conversions and other one-in one-out operations, JUMP, RETURN, NEXT
          // SWAP and REF_STACK_PUSH take two cells and leave two. Every other unlisted opcode
          // leaves the depth unchanged.
          if (o == OP_SWAP || o == OP_REF_STACK_PUSH) pops = 2, pushes = 2;
          break;
      }
      // The deepest point found so far is remembered with its offset, so check_depth can name the
      // expression responsible.
      int after = d - pops + pushes;
      if (after > most || d + peak > most) {
        most = std::max(after, d + peak);
        *deepest_at = pc;
      }
      auto follow = [&](size_t target, int at_depth) {
        if (target < depth.size() && depth[target] < 0) {
          depth[target] = at_depth;
          work.push_back(target);
        }
      };
      // These instructions never fall through to the next one. Only their jump target, if any, is
      // followed.
      bool ends = o == OP_RETURN || o == OP_RETURN_VALUE || o == OP_EXIT || o == OP_NEXT ||
                  o == OP_NEXTFILE || o == OP_JUMP;
      // FOR_IN_NEXT continues into the loop body with the key pushed (d + 1), and leaves for its
      // exit target at depth d.
      if (!ends) follow(pc + info.length, o == OP_FOR_IN_NEXT ? d + 1 : after);
      if (o == OP_JUMP || o == OP_JUMP_IF_TRUE || o == OP_JUMP_IF_FALSE || o == OP_AND_JUMP ||
          o == OP_OR_JUMP || o == OP_FOR_IN_NEXT) {
        // The jump target is computed the same way patch stores it: the operand position plus the
        // signed 16-bit offset.
        long target = long(pc + 1) + int16_t(get_u16(p));
        // AND_JUMP and OR_JUMP leave their tested cell when they jump, so the target sees d. The
        // conditional jumps see the depth after the pop.
        if (target >= 0)
          follow(size_t(target), o == OP_AND_JUMP || o == OP_OR_JUMP || o == OP_FOR_IN_NEXT ? d : after);
      }
    }
    return most;
  }

  // The deepest stack the runtime gives one function: below this the frame
  // check refuses it ("awk stack overflow") even on an empty stack.
  static constexpr int kMaxFunctionDepth = 4999 - 40 - 2;

  // Reports code that needs more stack than the runtime has, at the
  // expression being evaluated at the deepest point; true when it fits.
  bool check_depth(int locals, const Pos& fallback) {
    // flow_depth is run on c_ as it stands, before finish_code adds RESERVE, so offsets match
    // depth_marks_.
    size_t at = 0;
    int most = flow_depth(c_, locals, &at);
    if (most <= kMaxFunctionDepth) return true;
    Pos pos = fallback;
    // Marks are appended in code order. The position used is that of the last call starting at or
    // before the deepest offset, or the fallback when there is none.
    for (auto& [offset, where] : depth_marks_)
      if (offset <= at) pos = where;
    diag_.error(pos, "expression nested too deeply: it needs " + std::to_string(most) +
                         " stack cells, more than the " + std::to_string(kMaxFunctionDepth) +
                         " a function may use");
    return false;
  }
  // Filled only for Call expressions, with the code offset where each call's code begins.
  std::vector<std::pair<size_t, Pos>> depth_marks_;  // code offset where each call starts

  std::vector<uint8_t> finish_code(int locals) {
    std::vector<uint8_t> out;
    // The engine checks the stack limit only at frame pushes and RESERVE and
    // keeps 40 cells in hand beyond it.  Code that may need more reserves
    // the extra cells together with its locals and gives them back at once,
    // so that the check covers them.
    int pad = std::max(0, stack_depth(c_) - 32);
    // For example, with 3 locals and a scanned depth of 50, pad is 18. The code then starts with
    // RESERVE 21 followed by 18 POPs, so the frame check covers 21 cells and only 3 stay reserved.
    if (locals + pad > 0) {
      out.push_back(opcode_byte(OP_RESERVE));
      put_u16(out, uint32_t(locals + pad));
      for (int i = 0; i < pad; ++i) out.push_back(opcode_byte(OP_POP));
    }
    out.insert(out.end(), c_.begin(), c_.end());
    // Every finished function ends with RETURN, so code that runs off its end still returns.
    out.push_back(opcode_byte(OP_RETURN));
    return out;
  }

  // Called at the start of each function, rule and phase driver. Any state left over would shift
  // temp offsets or patch jumps in the wrong unit.
  void reset(int declared) {
    c_.clear();
    declared_ = declared;
    temps_ = max_temps_ = 0;
    loops_.clear();
    key_temps_.clear();
    depth_marks_.clear();
  }

  void function(Function& f) {
    // Only `local` names count as declared. Parameters do not, so temporaries are numbered after
    // the locals.
    reset(int(f.locals.size()));
    in_function_ = true;
    try {
      stmt(*f.body);
      // The names text lists parameters and then locals, each separated by spaces, with ';'
      // between the two lists. For example, f(a, b) with local c gives "a b;c".
      std::string names;
      for (size_t i = 0; i < f.params.size(); ++i) names += (i ? " " : "") + f.params[i];
      names += ";";
      for (size_t i = 0; i < f.locals.size(); ++i) names += (i ? " " : "") + f.locals[i];
      if (f.params.size() > 255) diag_.error(f.pos, "function " + f.name + " has more than 255 parameters");
      if (c_.size() > kMaxCode) throw CodeTooLong{};
      // Its result is not needed here. A depth error is already in diag_, which marks the
      // compilation as failed.
      check_depth(declared_ + max_temps_, f.pos);
      try {
        w_.define_function(f.id, finish_code(declared_ + max_temps_), int(f.params.size()), names,
                           f.pos.file, f.name, f.pos.line);
      } catch (const ImageError& error) {
        diag_.error(f.pos, error.what());
        w_.define_function(f.id, {opcode_byte(OP_RETURN)}, int(f.params.size()), ";", f.pos.file, f.name);
      }
    } catch (const CodeTooLong&) {
      // The same stub is used for over-long code, so calls to this id stay valid in the image.
      diag_.error(f.pos, "function " + f.name + " is too long for one image function (at most 32767 bytes of code); split it");
      w_.define_function(f.id, {opcode_byte(OP_RETURN)}, int(f.params.size()), ";", f.pos.file, f.name);
    }
    in_function_ = false;
  }

  // The code of one rule, the frame cells it needs, and its source file, used by phase() to decide
  // grouping.
  struct Chunk {
    std::vector<uint8_t> code;
    int locals = 0;
    int file = 0;
  };

  Chunk rule(Rule& r) {
    int declared = 0;
    // The locals of a rule are every name declared by `local` anywhere in its action.
    if (r.action) declared = count_locals(*r.action);
    reset(declared);
    try {
      // A rule without a pattern gets no LINE of its own, because each statement of its action
      // emits one.
      if (r.pattern) line(r.pos);
      size_t skip = 0;
      bool has_skip = false;
      // Range pattern trace: while the flag is 0, the start pattern decides entry. A match sets
      // the flag to 1, and control falls into the end test. If the end test is true the flag goes
      // back to 0, and the action runs for that record either way. So a record matching both start
      // and end runs the action once and leaves the flag at 0.
      if (r.pattern_end) {
        op_u16(OP_PUSH_GLOBAL, r.range_flag);
        size_t inside = jump(OP_JUMP_IF_TRUE);
        cond(*r.pattern);
        skip = jump(OP_JUMP_IF_FALSE);
        has_skip = true;
        push_int(1);
        op_u16(OP_STORE_GLOBAL, r.range_flag);
        patch_here(inside);
        cond(*r.pattern_end);
        size_t body = jump(OP_JUMP_IF_FALSE);
        push_int(0);
        op_u16(OP_STORE_GLOBAL, r.range_flag);
        patch_here(body);
      } else if (r.pattern) {
        cond(*r.pattern);
        skip = jump(OP_JUMP_IF_FALSE);
        has_skip = true;
      }
      if (r.action) {
        stmt(*r.action);
      } else {
        // With no action, the rule prints $0: a result slot, field 0, print with one argument, and
        // the result is then dropped.
        op(OP_PUSH_UNINIT);
        push_int(0);
        op(OP_LOAD_FIELD);
        call_builtin(1, 1, BI_print);
        op(OP_POP);
      }
      // The skip lands after the action, so a failed pattern runs nothing.
      if (has_skip) patch_here(skip);
      check_size();
      // After a depth error, already reported, the rule contributes no code at all.
      if (!check_depth(declared_ + max_temps_, r.pos)) c_.clear();
    } catch (const CodeTooLong&) {
      diag_.error(r.pos, "this rule is too long for one image function (at most 32767 bytes of code); move part of it into a function");
      c_.clear();
    }
    // The code is copied out because the next rule() call resets c_.
    return Chunk{c_, declared_ + max_temps_, r.pos.file};
  }

  // Local statements are counted through nested bodies. Two `local` statements of 2 and 1 names
  // give 3 frame cells.
  int count_locals(const Stmt& s) {
    int n = s.kind == StmtKind::Local ? int(s.names.size()) : 0;
    for (const auto& b : s.body)
      if (b) n += count_locals(*b);
    return n;
  }

  // Rules of one kind are taken in program order, each compiled on its own, and then packed into
  // as few image functions as fit.
  void phase(RuleKind kind, HeaderOffset field) {
    std::vector<Chunk> chunks;
    for (Rule& r : prog_.rules)
      if (r.kind == kind) chunks.push_back(rule(r));
    if (chunks.empty()) return;
    // Consecutive rules of one source file, as many as fit, make one function.
    struct Group {
      std::vector<uint8_t> code;
      int locals = 0, file = 0;
    };
    std::vector<Group> groups;
    for (Chunk& ch : chunks) {
      // A new group starts when the source file changes or when appending would pass kMaxCode. For
      // example, two chunks of 20000 and 15000 bytes from one file end up in separate groups.
      if (groups.empty() || groups.back().file != ch.file ||
          groups.back().code.size() + ch.code.size() > kMaxCode) {
        groups.push_back({{}, 0, ch.file});
      }
      Group& g = groups.back();
      g.code.insert(g.code.end(), ch.code.begin(), ch.code.end());
      // Chunks of a group run one after another and share the frame, so the group needs only the
      // largest chunk's cells.
      g.locals = std::max(g.locals, ch.locals);
    }
    auto make = [&](Group& g) {
      // c_ is replaced so that finish_code scans this group's code for the stack pad.
      c_ = std::move(g.code);
      return w_.add_function(finish_code(g.locals), 0, ";", g.file, "");
    };
    // A single group becomes the phase function directly, with no driver in between.
    if (groups.size() == 1) {
      w_.set_phase(field, make(groups[0]));
      return;
    }
    std::vector<int> ids;
    for (Group& g : groups) ids.push_back(make(g));
    // Otherwise a driver function calls each group in order. Each call gets a result slot
    // (PUSH_N_UNINIT 1), passes no parameters or arguments, and pops the result.
    reset(0);
    for (int id : ids) {
      op(OP_PUSH_N_UNINIT);
      u8(1);
      op(OP_CALL_FUNCTION);
      u8(0);
      u8(0);
      u16(id);
      op(OP_POP);
    }
    // The driver belongs to no source file because it may join groups from several files.
    w_.set_phase(field, w_.add_function(finish_code(0), 0, ";", kNoSource, ""));
  }

  // ----------------------------------------------------------- statements

  void stmt(Stmt& s) {
    // Blocks, Nop and Local produce no code of their own, so they get no LINE.
    switch (s.kind) {
      case StmtKind::Block:
        for (auto& b : s.body) stmt(*b);
        return;
      case StmtKind::Nop: case StmtKind::Local:
        return;
      default:
        break;
    }
    line(s.pos);
    switch (s.kind) {
      case StmtKind::Expr: effect(*s.exprs[0]); break;
      case StmtKind::Print: print(s); break;
      case StmtKind::If: {
        cond(*s.exprs[0]);
        // With no else, the false jump lands right after the then part. With an else, the then
        // part ends in a jump over it.
        size_t to_else = jump(OP_JUMP_IF_FALSE);
        stmt(*s.body[0]);
        if (s.body.size() > 1) {
          size_t to_end = jump(OP_JUMP);
          patch_here(to_else);
          stmt(*s.body[1]);
          patch_here(to_end);
        } else {
          patch_here(to_else);
        }
        break;
      }
      // A loop with a condition tests it at the bottom, entered by a jump
      // to the test: one jump per round instead of two.
      case StmtKind::While: {
        // Continue goes to the test and break goes past the back jump.
        size_t to_test = jump(OP_JUMP);
        size_t top = c_.size();
        loops_.emplace_back();
        stmt(*s.body[0]);
        size_t test = c_.size();
        patch_here(to_test);
        cond(*s.exprs[0]);
        jump_back(OP_JUMP_IF_TRUE, top);
        end_loop(test, c_.size());
        break;
      }
      // The body runs once before the first test, and continue goes to the test.
      case StmtKind::Do: {
        size_t top = c_.size();
        loops_.emplace_back();
        stmt(*s.body[0]);
        size_t test = c_.size();
        cond(*s.exprs[0]);
        jump_back(OP_JUMP_IF_TRUE, top);
        end_loop(test, c_.size());
        break;
      }
      case StmtKind::For: {
        // Init and step are plain statements. Without a condition, the loop is an unconditional
        // back jump that only break leaves.
        if (s.body[0]) simple(*s.body[0]);
        bool has_cond = s.exprs[0] != nullptr;
        size_t to_test = has_cond ? jump(OP_JUMP) : 0;
        size_t top = c_.size();
        loops_.emplace_back();
        stmt(*s.body[2]);
        // Continue goes to the step, not to the test.
        size_t step = c_.size();
        if (s.body[1]) simple(*s.body[1]);
        if (has_cond) {
          patch_here(to_test);
          cond(*s.exprs[0]);
          jump_back(OP_JUMP_IF_TRUE, top);
        } else {
          jump_back(OP_JUMP, top);
        }
        end_loop(step, c_.size());
        break;
      }
      case StmtKind::ForIn: {
        push_array(*s.exprs[1]);
        // The key list lives in a temporary for the whole loop, so nested loops and calls cannot
        // disturb it.
        int list = alloc_temp();
        op_u16(OP_FOR_IN_START, list);
        size_t top = c_.size();
        // FOR_IN_NEXT has two operands: the exit offset and the list's slot. On continuing it
        // pushes the next key, which store consumes into the loop variable.
        op(OP_FOR_IN_NEXT);
        size_t exit_at = c_.size();
        u16(0);
        u16(list);
        store(*s.exprs[0], false);
        loops_.emplace_back();
        stmt(*s.body[0]);
        jump_back(OP_JUMP, top);
        size_t done = c_.size();
        patch(exit_at, done);
        // Continue goes back to FOR_IN_NEXT and break goes to the cleanup after the loop.
        end_loop(top, done);
        // Drop the key list now rather than at return.
        op(OP_PUSH_UNINIT);
        // The slot is cleared with an uninitialised value and then released for reuse.
        op_u16(OP_STORE_LOCAL, list);
        free_temp();
        break;
      }
      case StmtKind::Break: case StmtKind::Continue:
        // Outside a loop, break and continue emit no jump here.
        if (loops_.empty()) break;
        (s.kind == StmtKind::Break ? loops_.back().breaks : loops_.back().continues).push_back(jump(OP_JUMP));
        break;
      case StmtKind::Next:
        op(OP_NEXT);
        break;
      case StmtKind::NextFile:
        op(OP_NEXTFILE);
        break;
      case StmtKind::Exit:
        if (s.exprs.empty()) {
          // A bare exit passes an uninitialised cell. Otherwise the status is converted to an
          // integer.
          op(OP_PUSH_UNINIT);
        } else {
          to_int(expr(*s.exprs[0]));
        }
        op(OP_EXIT);
        break;
      case StmtKind::Return:
        if (s.exprs.empty()) {
          op(OP_RETURN);
        } else {
          value(*s.exprs[0]);
          op(OP_RETURN_VALUE);
        }
        break;
      case StmtKind::Delete: {
        Expr& t = *s.exprs[0];
        // Deleting a whole array passes one cell. Deleting an element pushes the key as a string
        // and then the array, and DELETE pops both.
        if (t.kind == ExprKind::Name) {
          push_array(t);
          op_u16(OP_DELETE, 1);
        } else {
          to_str(push_key(t));
          push_array(*t.kids[0]);
          op_u16(OP_DELETE, 2);
        }
        break;
      }
      default:
        break;
    }
    check_size();
  }

  void simple(Stmt& s) {
    if (s.kind == StmtKind::Block) {
      for (auto& b : s.body) simple(*b);
      return;
    }
    stmt(s);
  }

  // Pops the innermost loop first, so jumps recorded by nested loops have already been patched to
  // their own targets.
  void end_loop(size_t continue_target, size_t break_target) {
    Loop l = std::move(loops_.back());
    loops_.pop_back();
    for (size_t at : l.continues) patch(at, continue_target);
    for (size_t at : l.breaks) patch(at, break_target);
  }

  // Arguments are pushed last to first; when an earlier argument has a side
  // effect (x++, assignment, getline, a call), the values are evaluated in
  // source order into temporaries first, as users expect: print n++, n.
  static bool has_side_effect(const Expr& e) {
    // The check looks through all kids, so a side effect anywhere inside, such as f(x++) + 1,
    // counts.
    switch (e.kind) {
      case ExprKind::Assign: case ExprKind::IncDec: case ExprKind::Getline:
        return true;
      // Calls to user functions and foreign functions are always treated as having effects.
      case ExprKind::Call:
        // Only built-ins that change nothing count as free of effects;
        // match (RSTART), srand, I/O and the rest do not.
        if (e.ref.kind != NameKind::Builtin) return true;
        switch (e.ref.id) {
          case BI_length: case BI_substr: case BI_index: case BI_rindex: case BI_sprintf:
          case BI_toupper: case BI_tolower: case BI_typeof: case BI_ord: case BI_int: case BI_sin:
          case BI_cos: case BI_atan2: case BI_exp: case BI_log: case BI_sqrt: case BI_not:
          case BI_and: case BI_or: case BI_xor: case BI_shiftl: case BI_shiftr: case BI_char:
          case BI_strdup: case BI_translate: case BI_paste: case BI_convertnum: case BI_ctime:
          case BI_argcount: case BI_argval:
            break;
          default:
            return true;
        }
        break;
      default:
        break;
    }
    for (const auto& k : e.kids)
      if (k && has_side_effect(*k)) return true;
    return false;
  }
  // Only the first n - 1 arguments are checked.
  static bool needs_order(const std::vector<ExprPtr>& args, int n) {
    for (int i = 0; i + 1 < n; ++i)
      if (has_side_effect(*args[size_t(i)])) return true;
    return false;
  }
  // Pops the value on top into a new temporary and records its slot. A recorded 0 means the
  // argument was not held.
  void hold(int& slot) {
    slot = alloc_temp();
    op_u16(OP_STORE_LOCAL, slot);
  }
  // Releases in reverse to keep temporaries last-in first-out. Each is cleared with an
  // uninitialised value before it is freed.
  void release_held(std::vector<int>& held) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (*it == 0) continue;
      op(OP_PUSH_UNINIT);
      op_u16(OP_STORE_LOCAL, *it);
      free_temp();
    }
  }

  void print(Stmt& s) {
    // The redirected forms are separate builtins that take two more arguments, the mode and the
    // destination.
    int number = s.op == 'p' ? (s.redirect ? BI_fprint : BI_print) : (s.redirect ? BI_fprintf : BI_printf);
    // This is the result slot, which every builtin call needs beneath its arguments.
    op(OP_PUSH_UNINIT);
    int n = int(s.exprs.size());
    // With no items, print prints $0 as its one argument.
    if (n == 0) {
      push_int(0);
      op(OP_LOAD_FIELD);
      n = 1;
    } else {
      std::vector<int> held(size_t(n), 0);
      // A side effect in the destination also forces source-order evaluation, because the
      // destination is pushed after all items.
      if (needs_order(s.exprs, n) || (s.dest && has_side_effect(*s.dest)))
        for (int i = 0; i < n; ++i) {
          value(*s.exprs[size_t(i)]);
          hold(held[size_t(i)]);
        }
      // Items are pushed from last to first. Held items come from their temporaries and the rest
      // are evaluated here.
      for (int i = n - 1; i >= 0; --i) {
        if (held[size_t(i)]) op_u16(OP_PUSH_LOCAL, held[size_t(i)]);
        else value(*s.exprs[size_t(i)]);
      }
      // The held list is moved to a member so it can be released after the call.
      held_print_ = std::move(held);
    }
    if (s.redirect) {
      // The mode is 1 for '>' and 2 for '>>' or '|'. A pipe destination is the result of
      // pipeopen(1, command), and the command has its own result slot.
      push_int(s.redirect == '>' ? 1 : 2);
      if (s.redirect == '|') {
        op(OP_PUSH_UNINIT);
        push_int(1);
        value(*s.dest);
        call_builtin(2, 2, BI_pipeopen);
      } else {
        value(*s.dest);
      }
      // The mode and destination add two argument cells.
      n += 2;
    }
    // n is written in one byte, so it is capped after reporting.
    if (n > 255) {
      diag_.error(s.pos, "more than 255 items in one print statement");
      n = 255;
    }
    call_builtin(n, n, number);
    release_held(held_print_);
    held_print_.clear();
    op(OP_POP);
  }
  std::vector<int> held_print_;

  // ---------------------------------------------------------- expressions

  // An expression evaluated for its effect only.
  void effect(Expr& e) {
    // Assignments and increments used only as statements skip the DUP, so there is nothing to POP
    // afterwards.
    if (e.kind == ExprKind::Assign) {
      assign(e, false);
    } else if (e.kind == ExprKind::IncDec) {
      incdec(e, false);
    } else {
      expr(e);
      op(OP_POP);
    }
  }

  // A condition: any value, tested by the jump that follows.
  void cond(Expr& e) { expr(e); }

  // A value to be stored or passed (a bare regex literal matches $0).
  Ty value(Expr& e) { return expr(e); }

  Ty expr(Expr& e) {
    switch (e.kind) {
      case ExprKind::Number:
        if (e.is_int) {
          // An integer literal is emitted with push_int, so only its low 32 bits reach the code.
          push_int(long(e.num));
          return Ty::Int;
        } else {
          // The double is copied in host byte order as 8 bytes, followed by the u16 places count.
          op(OP_PUSH_FLOAT);
          uint8_t bytes[8];
          std::memcpy(bytes, &e.num, 8);
          c_.insert(c_.end(), bytes, bytes + 8);
          u16(e.places);
          return Ty::Num;
        }
      case ExprKind::String:
        op(OP_PUSH_STRING);
        u32(string_constant(e));
        return Ty::Str;
      case ExprKind::Regex:
        // A bare regex literal as a value means matching $0, so it yields a truth value.
        op(OP_MATCH_RECORD_SOURCE);
        u32(regex_constant(e));
        u8(0);
        return Ty::Bool;
      case ExprKind::Group:
        return expr(*e.kids[0]);
      case ExprKind::Name:
        push_variable(e);
        return Ty::Any;
      case ExprKind::Index:
        push_array(*e.kids[0]);
        push_key(e);
        op(OP_LOAD_ELEMENT);
        return Ty::Any;
      case ExprKind::Field:
        push_field_index(e);
        op(OP_LOAD_FIELD);
        return Ty::Any;
      case ExprKind::Unary: {
        Ty t = expr(*e.kids[0]);
        if (e.op == '!') {
          // NOT_INT is used when the operand is known to be an integer, and either way the result
          // is 0 or 1.
          op(is_int(t) ? OP_NOT_INT : OP_NOT);
          return Ty::Bool;
        }
        to_num(t);
        if (e.op == '-') {
          op(OP_NEGATE);
          return Ty::Num;
        }
        // Unary plus only converts to a number and keeps Int when the operand was an integer.
        return is_int(t) ? Ty::Int : Ty::Num;
      }
      case ExprKind::Binary: return binary(e);
      case ExprKind::Match: {
        Expr& subject = *e.kids[0];
        Expr& p = *e.kids[1];
        // This path needs a regex literal and a field index that is the literal 0. The reversed
        // match adds NOT_INT.
        if (p.kind == ExprKind::Regex && subject.kind == ExprKind::Field &&
            subject.kids[0]->kind == ExprKind::Number && subject.kids[0]->num == 0) {
          op(OP_MATCH_RECORD_SOURCE);  // $0 ~ /re/ searches the record directly
          u32(regex_constant(p));
          u8(0);
          if (e.op == '!') op(OP_NOT_INT);
          return Ty::Bool;
        }
        // The subject is matched as a string, so numbers are converted first.
        to_str(expr(subject));
        if (p.kind == ExprKind::Regex) {
          op(OP_PUSH_REGEX_SOURCE);
          u32(regex_constant(p));
          u8(0);
        } else {
          // A number is a pattern by its text; other values may hold a
          // compiled pattern (regex()) and go as they are.
          Ty t = expr(p);
          // TO_STRING is emitted only when the pattern is statically a number. Any and Str values
          // pass through unchanged.
          if (is_num(t)) op(OP_TO_STRING);
        }
        op(OP_MATCH);
        if (e.op == '!') op(OP_NOT_INT);
        return Ty::Bool;
      }
      case ExprKind::And: case ExprKind::Or: {
        expr(*e.kids[0]);
        // On a short circuit, AND_JUMP or OR_JUMP leave the left cell as the result. Otherwise the
        // right operand's value follows.
        size_t out = jump(e.kind == ExprKind::And ? OP_AND_JUMP : OP_OR_JUMP);
        Ty t = expr(*e.kids[1]);
        // The right operand is turned into a 0/1 value unless it already is one.
        if (t != Ty::Bool) op(is_int(t) ? OP_TO_BOOL_INT : OP_TO_BOOL);
        patch_here(out);
        return Ty::Bool;
      }
      case ExprKind::In: {
        push_array(*e.kids.back());
        push_subscripts(e.kids, e.kids.size() - 1);
        op(OP_TEST_ELEMENT);
        return Ty::Bool;
      }
      case ExprKind::Cond: {
        cond(*e.kids[0]);
        size_t to_else = jump(OP_JUMP_IF_FALSE);
        Ty a = expr(*e.kids[1]);
        size_t to_end = jump(OP_JUMP);
        patch_here(to_else);
        Ty b = expr(*e.kids[2]);
        patch_here(to_end);
        // Matching kinds are kept. Otherwise both integer gives Int, both numeric gives Num, and
        // anything else is Any. For example, Int with Bool gives Int, and Int with Str gives Any.
        return a == b ? a : (is_int(a) && is_int(b)) ? Ty::Int : (is_num(a) && is_num(b)) ? Ty::Num : Ty::Any;
      }
      case ExprKind::Assign: return assign(e, true);
      case ExprKind::IncDec: return incdec(e, true);
      case ExprKind::Call:
        // Records where this call's code begins, so a depth error can point at it.
        depth_marks_.emplace_back(c_.size(), e.pos);
        return call(e);
      case ExprKind::Getline: return getline(e);
      case ExprKind::Grouping:
        op(OP_PUSH_UNINIT);  // reported by the resolver
        return Ty::Any;
    }
    return Ty::Any;
  }

  Ty binary(Expr& e) {
    switch (e.op) {
      // All pieces of a chain such as a b c d go into one CONCAT. With more than 255 pieces, the
      // first 255 are joined, and that result counts as the first piece of the next CONCAT. For
      // example, 300 pieces give CONCAT 255 and then CONCAT 46.
      case 'c': {
        std::vector<Expr*> parts;
        flatten_concat(e, parts);
        size_t pending = 0;
        for (Expr* p : parts) {
          to_str(expr(*p));
          if (++pending == 255) {
            op(OP_CONCAT);
            u8(255);
            pending = 1;
          }
        }
        op(OP_CONCAT);
        u8(int(pending));
        return Ty::Str;
      }
      case '<': case 'l': case '>': case 'g': case '=': case 'n': {
        Ty a = expr(*e.kids[0]);
        Ty b = expr(*e.kids[1]);
        // The integer comparison is used only when both sides are known to be integers. The
        // condition code is one byte after the opcode.
        op(is_int(a) && is_int(b) ? OP_COMPARE_INT : OP_COMPARE);
        u8(e.op == '<' ? kLess : e.op == 'l' ? kLessEqual : e.op == '>' ? kGreater
           : e.op == 'g' ? kGreaterEqual : e.op == '=' ? kEqual : kNotEqual);
        return Ty::Bool;
      }
      default:
        break;
    }
    to_num(expr(*e.kids[0]));
    Expr& r = *e.kids[1];
    // A literal integer right operand strictly within ±2147483647 folds into one ADD_INT, with
    // subtraction negated. For example, x - 5 becomes ADD_INT -5.
    if ((e.op == '+' || e.op == '-') && r.kind == ExprKind::Number && r.is_int &&
        r.num > -2147483647.0 && r.num < 2147483647.0) {
      op(OP_ADD_INT);
      u32(uint32_t(int32_t(e.op == '+' ? long(r.num) : -long(r.num))));
      return Ty::Num;
    }
    to_num(expr(r));
    arith(e.op);
    return Ty::Num;
  }

  void arith(int o) {
    switch (o) {
      case '+': op(OP_ADD); break;
      case '-': op(OP_SUBTRACT); break;
      case '*': op(OP_MULTIPLY); break;
      case '/': op(OP_DIVIDE); break;
      case '%': op(OP_MODULO); break;
      case '^': op(OP_POWER); break;
    }
  }

  // Flattening keeps left-to-right order, which is the order pieces are pushed and joined.
  void flatten_concat(Expr& e, std::vector<Expr*>& out) {
    if (e.kind == ExprKind::Binary && e.op == 'c') {
      flatten_concat(*e.kids[0], out);
      flatten_concat(*e.kids[1], out);
    } else {
      out.push_back(&e);
    }
  }

  // ------------------------------------------------------------ variables

  void push_variable(Expr& e) {
    switch (e.ref.kind) {
      case NameKind::Global:
        op_u16(e.ref.array ? OP_PUSH_GLOBAL_ARRAY : OP_PUSH_GLOBAL, e.ref.id);
        break;
      case NameKind::Local:
        op_u16(e.ref.array ? OP_PUSH_LOCAL_ARRAY : OP_PUSH_LOCAL, e.ref.offset);
        break;
      case NameKind::Special:
        // Special variables are numbered from kSpecialFirst in the resolver and from 0 in the
        // code.
        op_u16(OP_PUSH_SPECIAL, e.ref.id - kSpecialFirst);
        if (e.ref.array) op(OP_ENSURE_ARRAY);
        break;
      default:
        op(OP_PUSH_UNINIT);  // an error was reported
    }
  }

  // Pushes the array an operand stands for (a name, or an element made an array).
  void push_array(Expr& e) {
    // The array flag is set for this push only, so the same Name node still reads as a scalar
    // where it is used as one elsewhere.
    if (e.kind == ExprKind::Name) {
      bool saved = e.ref.array;
      e.ref.array = true;
      push_variable(e);
      e.ref.array = saved;
    } else if (e.kind == ExprKind::Index) {
      push_array(*e.kids[0]);
      push_key(e);
      // An element used as an array, as in a[i][j], is loaded as a sub-array with
      // LOAD_ELEMENT_ARRAY.
      op(OP_LOAD_ELEMENT_ARRAY);
    } else {
      // Any other operand is evaluated and forced to an array at run time.
      expr(e);
      op(OP_ENSURE_ARRAY);
    }
  }

  // Pushes the subscript of an Index node (joined with SUBSEP when several).
  Ty push_key(Expr& index) {
    // A pinned key was stored already converted to a string, so it reports Str.
    auto t = key_temps_.find(&index);
    if (t != key_temps_.end()) {
      op_u16(OP_PUSH_LOCAL, t->second);
      return Ty::Str;
    }
    // Subscripts start at kid 1, because kid 0 is the array.
    return push_subscripts(index.kids, index.kids.size(), 1);
  }

  Ty push_subscripts(std::vector<ExprPtr>& kids, size_t end, size_t begin = 0) {
    // A single subscript is pushed as it is, without conversion. The callers convert it when they
    // need a string.
    if (end - begin == 1) return expr(*kids[begin]);
    // k subscripts with SUBSEP between them make 2k-1 pieces for one CONCAT, so at most 128 fit.
    // For example, 3 subscripts give CONCAT 5.
    if ((end - begin) * 2 - 1 > 255) {
      diag_.error(kids[begin]->pos, "too many subscripts");
      end = begin + 128;
    }
    for (size_t i = begin; i < end; ++i) {
      if (i > begin) op(OP_PUSH_SUBSEP);
      to_str(expr(*kids[i]));
    }
    op(OP_CONCAT);
    u8(int((end - begin) * 2 - 1));
    return Ty::Str;
  }

  void push_field_index(Expr& field) {
    auto t = key_temps_.find(&field);
    if (t != key_temps_.end()) {
      op_u16(OP_PUSH_LOCAL, t->second);
      return;
    }
    // A field index is always an integer.
    to_int(expr(*field.kids[0]));
  }

  // These expressions give the same value and no effect when evaluated twice, so pin() can leave
  // them in place.
  static bool simple_expr(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Number: case ExprKind::String: return true;
      // A special variable may read differently the second time
      // (STACKAVAIL, MALLOCS, PROGTIME): its value is taken once.
      case ExprKind::Name: return !e.ref.array && e.ref.kind != NameKind::Special;
      case ExprKind::Unary: case ExprKind::Binary: case ExprKind::Group: case ExprKind::Field:
        for (auto& k : e.kids)
          if (!simple_expr(*k)) return false;
        return true;
      default: return false;
    }
  }

  // Evaluates once the subscripts / field index of an lvalue that is both
  // read and written; returns the number of temporaries taken.
  int pin(Expr& lv) {
    // Pinning goes down the array chain first, so a[i()][j()] += 1 evaluates i() once as well.
    // Each non-simple key is stored as a string and each field index as an integer.
    int taken = 0;
    if (lv.kind == ExprKind::Index) {
      taken += pin(*lv.kids[0]);
      bool simple = true;
      for (size_t i = 1; i < lv.kids.size(); ++i) simple = simple && simple_expr(*lv.kids[i]);
      if (!simple) {
        Ty t = push_subscripts(lv.kids, lv.kids.size(), 1);
        to_str(t);
        int tmp = alloc_temp();
        op_u16(OP_STORE_LOCAL, tmp);
        key_temps_[&lv] = tmp;
        ++taken;
      }
    } else if (lv.kind == ExprKind::Field && !simple_expr(*lv.kids[0])) {
      to_int(expr(*lv.kids[0]));
      int tmp = alloc_temp();
      op_u16(OP_STORE_LOCAL, tmp);
      key_temps_[&lv] = tmp;
      ++taken;
    }
    return taken;
  }
  // Removes the pinned entries along the same Index chain and frees the temporaries, which are the
  // most recently allocated ones.
  void unpin(Expr& lv, int taken) {
    for (Expr* e = &lv; e && (e->kind == ExprKind::Index || e->kind == ExprKind::Field);
         e = e->kind == ExprKind::Index ? e->kids[0].get() : nullptr)
      key_temps_.erase(e);
    for (int i = 0; i < taken; ++i) free_temp();
  }

  // Stores the top of the stack into an lvalue (consumes it; with keep, a
  // copy stays as the expression's value).
  void store(Expr& lv, bool keep) {
    // The value is below. An element store adds the array and key, and STORE_ELEMENT pops all
    // three. A field store adds the index.
    if (keep) op(OP_DUP);
    switch (lv.kind) {
      case ExprKind::Name:
        switch (lv.ref.kind) {
          case NameKind::Global: op_u16(OP_STORE_GLOBAL, lv.ref.id); break;
          case NameKind::Local: op_u16(OP_STORE_LOCAL, lv.ref.offset); break;
          case NameKind::Special: op_u16(OP_STORE_SPECIAL, lv.ref.id - kSpecialFirst); break;
          // A name that did not resolve just drops the value.
          default: op(OP_POP);
        }
        break;
      case ExprKind::Index:
        push_array(*lv.kids[0]);
        push_key(lv);
        op(OP_STORE_ELEMENT);
        break;
      case ExprKind::Field:
        push_field_index(lv);
        op(OP_STORE_FIELD);
        break;
      default:
        op(OP_POP);
    }
  }

  Ty assign(Expr& e, bool keep) {
    Expr& lv = *e.kids[0];
    // A call on the left can only be substr, which is handled as a substr assignment.
    if (lv.kind == ExprKind::Call) return assign_substr(e, keep);
    if (e.op == '=') {
      Ty t = value(*e.kids[1]);
      store(lv, keep);
      return t;
    }
    Expr& r = *e.kids[1];
    // When the right side has an effect, its value is pushed before the target's. SWAP puts the
    // target on the left, so x -= f() still computes x minus f().
    if (has_side_effect(r)) {
      // The value first, then the target (its subscript once), as other
      // AWKs do: x += x++ adds to the incremented x.
      to_num(expr(r));
      int taken = pin(lv);
      to_num(expr(lv));
      op(OP_SWAP);
      arith(e.op);
      store(lv, keep);
      unpin(lv, taken);
      return Ty::Num;
    }
    // Without such an effect the target is read first, with its key pinned so that it is evaluated
    // once for both the read and the store.
    int taken = pin(lv);
    to_num(expr(lv));
    if ((e.op == '+' || e.op == '-') && r.kind == ExprKind::Number && r.is_int &&
        r.num > -2147483647.0 && r.num < 2147483647.0) {
      op(OP_ADD_INT);
      u32(uint32_t(int32_t(e.op == '+' ? long(r.num) : -long(r.num))));
    } else {
      to_num(expr(r));
      arith(e.op);
    }
    store(lv, keep);
    unpin(lv, taken);
    return Ty::Num;
  }

  Ty incdec(Expr& e, bool keep) {
    Expr& lv = *e.kids[0];
    int taken = pin(lv);
    to_num(expr(lv));
    // Postfix with a kept value copies the old value before adding. Prefix keeps the new value
    // through store's DUP instead.
    if (keep && !e.prefix) op(OP_DUP);
    op(OP_ADD_INT);
    u32(uint32_t(e.op == '+' ? 1 : -1));
    store(lv, keep && e.prefix);
    unpin(lv, taken);
    return Ty::Num;
  }

  // A reference argument: pushes a ref cell.  Elements go through the
  // pass-by-reference stack and a temporary local; the returned temporary
  // (0 = none) must be handed to finish_reference after the call.
  int reference(Expr& lv) {
    // Names and fields become ref cells directly and need no write-back.
    switch (lv.kind) {
      case ExprKind::Name:
        switch (lv.ref.kind) {
          case NameKind::Global: op_u16(OP_PUSH_REF_GLOBAL, lv.ref.id); break;
          case NameKind::Local: op_u16(OP_PUSH_REF_LOCAL, lv.ref.offset); break;
          case NameKind::Special: op_u16(OP_PUSH_REF_SPECIAL, lv.ref.id - kSpecialFirst); break;
          default: op(OP_PUSH_UNINIT);
        }
        return 0;
      case ExprKind::Field:
        to_int(expr(*lv.kids[0]));
        op(OP_MAKE_REF_FIELD);
        return 0;
      case ExprKind::Index: {
        push_array(*lv.kids[0]);
        push_key(lv);
        // REF_STACK_PUSH records the array and key and leaves them for LOAD_ELEMENT. The element's
        // value goes into a temporary, and the callee receives a reference to that temporary.
        op(OP_REF_STACK_PUSH);
        op(OP_LOAD_ELEMENT);
        int tmp = alloc_temp();
        op_u16(OP_STORE_LOCAL, tmp);
        op_u16(OP_PUSH_REF_LOCAL, tmp);
        return tmp;
      }
      default:
        op(OP_PUSH_UNINIT);
        return 0;
    }
  }
  // Runs right after the call, in reverse push order, so REF_STACK_POP sees the entries recorded
  // last first.
  void write_back(std::vector<int>& temps) {
    // After the call the result cell is on top.  Each element target: push the
    // temporary's (possibly changed) value and store it into the recorded
    // element; the result cell stays.
    for (auto it = temps.rbegin(); it != temps.rend(); ++it) {
      if (*it == 0) continue;
      // The temporary's possibly changed value goes back into the recorded element, and the
      // temporary is then cleared and freed.
      op_u16(OP_PUSH_LOCAL, *it);
      op(OP_REF_STACK_POP);
      op(OP_PUSH_UNINIT);
      op_u16(OP_STORE_LOCAL, *it);
      free_temp();
    }
  }

  // substr(s, m[, n]) = v: the value of the whole expression is v (as a
  // string), kept in a temporary across the call.
  Ty assign_substr(Expr& e, bool keep) {
    // Arguments are pushed in reverse: optional length, start, a reference to the target string,
    // then the replacement. With the result slot that is 3 or 4 cells, which n counts as kids plus
    // one.
    Expr& c = *e.kids[0];
    int held = 0;
    // When the value is kept, it is converted to a string once and held, so the expression's value
    // is exactly what was stored.
    if (keep) {
      to_str(value(*e.kids[1]));
      held = alloc_temp();
      op_u16(OP_STORE_LOCAL, held);
    }
    op(OP_PUSH_UNINIT);
    int n = int(c.kids.size()) + 1;
    if (c.kids.size() > 2) to_int(expr(*c.kids[2]));
    to_int(expr(*c.kids[1]));
    std::vector<int> temps{reference(*c.kids[0])};
    if (keep) op_u16(OP_PUSH_LOCAL, held);
    else to_str(value(*e.kids[1]));
    call_builtin(n, n, BI_lsubstr);
    write_back(temps);
    op(OP_POP);
    // Used as a statement, nothing is left on the stack after the result is popped.
    if (!keep) return Ty::Any;
    op_u16(OP_PUSH_LOCAL, held);
    op(OP_PUSH_UNINIT);
    op_u16(OP_STORE_LOCAL, held);
    free_temp();
    return Ty::Str;
  }

  // --------------------------------------------------------------- calls

  static Ty builtin_result(int b) {
    // Only builtins with a fixed numeric result report Int or Num, so that later conversions can
    // be skipped.
    switch (b) {
      case BI_sub: case BI_gsub: case BI_subs: case BI_gsubs: case BI_getline: case BI_match:
      case BI_split: case BI_splitp: case BI_system: case BI_length: case BI_index: case BI_rindex:
      case BI_ord: case BI_not: case BI_and: case BI_or: case BI_xor: case BI_shiftl: case BI_shiftr:
        return Ty::Int;
      case BI_rand: case BI_atan2: case BI_cos: case BI_exp: case BI_log: case BI_sin: case BI_sqrt:
        return Ty::Num;
      default:
        // String results are still converted before CONCAT: a handler that
        // reports a problem may leave its result uninitialised.
        return Ty::Any;
    }
  }

  Ty call(Expr& e) {
    switch (e.ref.kind) {
      case NameKind::Builtin: return call_builtin_expr(e);
      case NameKind::Function: return call_function(e);
      case NameKind::Foreign: return call_foreign(e);
      default:
        op(OP_PUSH_UNINIT);
        return Ty::Any;
    }
  }

  Ty call_builtin_expr(Expr& e) {
    int b = e.ref.id;
    int n = int(e.kids.size());
    op(OP_PUSH_UNINIT);
    // fflush() with no arguments is compiled as fflush of the standard output global.
    if (b == BI_fflush && n == 0) {
      op_u16(OP_PUSH_GLOBAL, G_stdout);
      call_builtin(1, 1, BI_fflush);
      return Ty::Any;
    }
    // length() with no arguments is compiled as length($0).
    if (b == BI_length && n == 0) {
      push_int(0);
      op(OP_LOAD_FIELD);
      call_builtin(1, 1, BI_length);
      return Ty::Int;
    }
    if (n > 255) n = 255;
    std::vector<int> temps;
    // The kinds string holds one conversion code per argument position. Arguments beyond its end
    // get none.
    const char* kinds = builtins[b].kinds;
    size_t nk = std::strlen(kinds);
    // Only plain value arguments are evaluated ahead into temporaries. References, array arguments
    // and regex literals stay in place.
    auto is_value = [&](int i) {
      Expr& a = *e.kids[size_t(i)];
      return !builtin_arg_is_reference(b, i + 1) && !builtin_arg_is_array(b, i + 1) &&
             !(a.kind == ExprKind::Regex && builtin_arg_takes_regex(b, i + 1)) &&
             !(a.kind == ExprKind::Name && a.ref.array);
    };
    auto eval = [&](int i) {
      Expr& a = *e.kids[size_t(i)];
      Ty t = expr(a);
      // 'i' converts to an integer, 'f' converts to floating point unless the argument is a
      // non-integer literal, and 's' converts to a string.
      char k = size_t(i) < nk ? kinds[i] : '.';
      // peek and poke take a whole machine address, which an int would cut.
      bool address = (b == BI_peek || b == BI_poke) && i == 0;
      // The format of sprintf must reach its handler as a string.
      if (b == BI_sprintf && i == 0) to_str(t);
      else if (k == 'i' && !address) to_int(t);
      else if (k == 'f') { if (t != Ty::Num || a.kind != ExprKind::Number) op(OP_TO_FLOAT); }
      else if (k == 's') to_str(t);
    };
    std::vector<int> held(size_t(n), 0);
    if (needs_order(e.kids, n))
      for (int i = 0; i < n; ++i)
        if (is_value(i)) {
          eval(i);
          hold(held[size_t(i)]);
        }
    // Arguments are pushed from last to first, and position numbers are 1-based.
    for (int i = n - 1; i >= 0; --i) {
      Expr& a = *e.kids[size_t(i)];
      int pos = i + 1;
      if (held[size_t(i)]) {
        op_u16(OP_PUSH_LOCAL, held[size_t(i)]);
      } else if (builtin_arg_is_reference(b, pos)) {
        temps.push_back(reference(a));
      } else if (builtin_arg_is_array(b, pos)) {
        push_array(a);
      } else if (a.kind == ExprKind::Regex && builtin_arg_takes_regex(b, pos)) {
        op(OP_PUSH_REGEX_SOURCE);
        u32(regex_constant(a));
        u8(0);
      } else if (a.kind == ExprKind::Name && a.ref.array) {
        push_array(a);
      } else {
        eval(i);
      }
    }
    call_builtin(n, n, b);
    write_back(temps);
    release_held(held);
    return builtin_result(b);
  }

  Ty call_function(Expr& e) {
    // User function ids start at kFunctionFirst, and the index into the program's list is the
    // difference.
    const Function& f = prog_.functions[size_t(e.ref.id - kFunctionFirst)];
    int p = int(f.params.size());
    // Arguments beyond the parameter count are not emitted.
    int n = std::min(int(e.kids.size()), p);
    if (p > 255) {
      op(OP_PUSH_UNINIT);  // reported with the function
      return Ty::Any;
    }
    auto array_param = [&](int i) { return f.param_array.size() > size_t(i) && f.param_array[size_t(i)] == 2; };
    std::vector<int> held(size_t(n), 0);
    if (needs_order(e.kids, n))
      for (int i = 0; i < n; ++i)
        if (!array_param(i)) {
          value(*e.kids[size_t(i)]);
          hold(held[size_t(i)]);
        }
    // This pushes the result slot plus one cell per missing parameter, in chunks of at most 255.
    // For example, 3 parameters and 1 argument give PUSH_N_UNINIT 3.
    for (int missing = 1 + p - n; missing > 0; missing -= 255) {
      op(OP_PUSH_N_UNINIT);
      u8(std::min(missing, 255));
    }
    for (int i = n - 1; i >= 0; --i) {
      Expr& a = *e.kids[size_t(i)];
      if (held[size_t(i)]) {
        op_u16(OP_PUSH_LOCAL, held[size_t(i)]);
      } else if (array_param(i)) {
        // An array parameter accepts only a name, an element, or an expression that yields an
        // array.
        if (a.kind == ExprKind::Name || a.kind == ExprKind::Index || is_array_value(a)) {
          push_array(a);
        } else {
          diag_.error(a.pos, "argument " + std::to_string(i + 1) + " of " + f.name + " must be an array");
          op(OP_PUSH_UNINIT);
        }
      } else {
        value(a);
      }
    }
    // The instruction carries the parameter count, the argument count and the callee id.
    // flow_depth pops the argument count plus the result slot.
    op(OP_CALL_FUNCTION);
    u8(p);
    u8(n);
    u16(e.ref.id);
    release_held(held);
    return Ty::Any;
  }

  Ty call_foreign(Expr& e) {
    const Foreign& f = prog_.foreigns[size_t(e.ref.id - kForeignFirst)];
    int n = int(e.kids.size());
    op(OP_PUSH_UNINIT);
    std::vector<int> temps;
    for (int i = n - 1; i >= 0; --i) {
      // Type codes above 32 are reduced by 32. Codes 17 to 21 after that are passed as references
      // and written back after the call.
      int code = size_t(i) < f.params.size() ? f.params[size_t(i)] : 0;
      if (code > 32) code -= 32;
      if (code >= 17 && code <= 21) temps.push_back(reference(*e.kids[size_t(i)]));
      else value(*e.kids[size_t(i)]);
    }
    op(OP_CALL_FOREIGN);
    u8(n);
    u8(n);
    u16(e.ref.id);
    write_back(temps);
    return Ty::Any;
  }

  Ty getline(Expr& e) {
    op(OP_PUSH_UNINIT);
    std::vector<int> temps;
    Expr* target = e.has_target ? e.kids[0].get() : nullptr;
    // Plain getline either takes a reference to its target as its one argument or takes no
    // arguments.
    if (e.op == 0) {
      if (target) {
        temps.push_back(reference(*target));
        call_builtin(1, 1, BI_getline);
      } else {
        call_builtin(0, 0, BI_getline);
      }
    } else {
      Expr& source = *e.kids.back();
      // For a command source, the source is pipeopen(0, command). For a file source it is the
      // value itself. Either is pushed below the target, so the call gets two arguments.
      if (e.op == '|') {
        op(OP_PUSH_UNINIT);
        push_int(0);
        value(source);
        call_builtin(2, 2, BI_pipeopen);
      } else {
        value(source);
      }
      if (target) temps.push_back(reference(*target));
      else op(OP_PUSH_UNINIT);
      call_builtin(2, 2, BI_getline);
    }
    write_back(temps);
    return Ty::Int;
  }
};

}  // namespace

// The one entry point. The generator lives only for this call, and all output goes into the
// writer.
void generate(Program& prog, const Resolution& res, const std::vector<Source>& sources,
              ImageWriter& writer, Diagnostics& diag) {
  Gen(prog, res, writer, diag).run(sources);
}

}  // namespace vexc
