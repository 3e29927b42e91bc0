// The decoder: turns a function's image code into the engine's decoded form
// once, on its first call, and checks it so that the dispatch loop needs no
// bounds check per step.
//
// Owns: the table of decoded functions and the aligned copies of string
// constants that an image stores off a 4-byte boundary.
//
// Decoding follows the control flow from the first instruction (the image
// gives no function length: code is followed by filler and other records),
// so only instructions that can be reached are decoded.  The checks:
//   - every instruction and its operands lie inside the segment;
//   - jump targets lie inside the function (before its name list, which
//     follows the code) and start an instruction, and no two reachable
//     instructions overlap;
//   - local offsets are whole 12-byte cells; a local below the frame exists
//     on every path that reaches the instruction (stack depth analysis);
//   - every path keeps one stack depth at each instruction, never pops the
//     frame, and ends in RETURN, RETURN_VALUE, EXIT, NEXT or an unassigned
//     opcode (which reports "unrecognized opcode" when reached);
//   - string operands are whole string objects; global, special, built-in,
//     function and foreign identifiers name existing entries.
#include <cstdlib>
#include <cstring>

#include "core/code.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/loader.h"
#include "regex/regex.h"

using namespace imgfmt;

DecodedFunction* decoded_functions[kMaxFunctions];

namespace {


// Aligned permanent copies of misaligned string constants, freed with the
// decoded program.
String** string_copies = nullptr;
int string_copy_count = 0, string_copy_capacity = 0;

int current_id = 0;  // function being decoded, for messages

[[noreturn]] void fault(const char* problem, uint32_t offset) { code_fault(problem, current_id, offset); }

bool is_jump(int op) {
  return op == OP_AND_JUMP || op == OP_OR_JUMP || op == OP_JUMP || op == OP_JUMP_IF_TRUE ||
         op == OP_JUMP_IF_FALSE || op == OP_FOR_IN_NEXT;
}

bool ends_path(int op) {
  return op == OP_RETURN || op == OP_RETURN_VALUE || op == OP_EXIT || op == OP_NEXT ||
         op == OP_NEXTFILE ||
         op == OP_JUMP || op == IOP_BAD;
}

int operation_of(uint8_t byte) {
  int op = byte >> 1;
  if (op >= kOperationCount || !operations[op].assigned) return IOP_BAD;
  return op;
}

int length_of(int op) { return op == IOP_BAD ? 1 : operations[op].length; }

// A string constant of the image: whole object inside its segment, count at
// least 1.  An object off a 4-byte boundary gets an aligned permanent copy.
String* string_operand(uint32_t address, uint32_t at) {
  const unsigned char* p = resolve_or_null(address, kStringHeaderSize + 1);
  if (!p) fault("string constant outside its segment", at);
  uint32_t length = read_u32(p);
  if (size_t(length) + kStringHeaderSize + 1 > segment_bytes_after(address))
    fault("string constant runs past the end of its segment", at);
  if (read_i16(p + 4) < 1) fault("string constant without a reference", at);
  if (reinterpret_cast<uintptr_t>(p) % alignof(String) == 0)
    return reinterpret_cast<String*>(const_cast<unsigned char*>(p));
  String* copy = string_new(reinterpret_cast<const char*>(p + kStringHeaderSize), length);
  copy->refs = kPermanentRefs;
  if (string_copy_count == string_copy_capacity) {
    string_copy_capacity = string_copy_capacity ? 2 * string_copy_capacity : 16;
    string_copies = static_cast<String**>(
        reallocate(string_copies, size_t(string_copy_capacity) * sizeof(String*)));
  }
  string_copies[string_copy_count++] = copy;
  return copy;
}

// Cell index of a local offset: whole 12-byte cells, never the frame cell.
int cell_index(int16_t offset, uint32_t at) {
  if (offset == 0 || offset % kStoredCellSize != 0) fault("local offset is not a whole cell", at);
  return offset / kStoredCellSize;
}

Cell* global_operand(int id, uint32_t at) {
  if (id < kGlobalFirst || id >= kGlobalFirst + global_count()) fault("global variable identifier out of range", at);
  return global_cell(id);
}

// Stack effect: cells taken (must exist below the frame) and cells left.
struct Effect {
  int pops, pushes, peak;
};

Effect effect_of(const Instr& in) {
  switch (in.op) {
    case OP_COMPARE: case OP_COMPARE_INT: case OP_DIVIDE: case OP_SUBTRACT: case OP_MODULO:
    case OP_ADD: case OP_POWER: case OP_MATCH: case OP_MULTIPLY: case OP_LOAD_ELEMENT:
    case OP_TEST_ELEMENT: case OP_LOAD_ELEMENT_ARRAY: case OP_MAKE_REF_ELEMENT:
      return {2, 1, 0};
    case OP_TO_STRING: case OP_TO_INT: case OP_TO_FLOAT: case OP_TO_NUMBER: case OP_NOT:
    case OP_NOT_INT: case OP_TO_BOOL: case OP_TO_BOOL_INT: case OP_NEGATE: case OP_ADD_INT:
    case OP_CHECK_TYPE: case OP_LOAD_FIELD: case OP_MAKE_REF_FIELD: case OP_ENSURE_ARRAY:
      return {1, 1, 0};
    case OP_AND_JUMP: case OP_OR_JUMP:  // the jump keeps the cell (see successors)
    case OP_STORE_GLOBAL: case OP_STORE_LOCAL: case OP_JUMP_IF_TRUE: case OP_JUMP_IF_FALSE:
    case OP_POP: case OP_STORE_SPECIAL: case OP_FOR_IN_START: case OP_REF_STACK_POP:
    case OP_EXIT: case OP_RETURN_VALUE:
      return {1, 0, 0};
    case OP_STORE_ELEMENT:
      return {3, 0, 0};
    case OP_PUSH_GLOBAL_ARRAY: case OP_PUSH_LOCAL_ARRAY: case OP_PUSH_GLOBAL: case OP_PUSH_LOCAL:
    case OP_PUSH_INT: case OP_PUSH_FLOAT: case OP_PUSH_UNINIT_ALT: case OP_PUSH_STRING:
    case OP_PUSH_REGEX_SOURCE: case OP_PUSH_REGEX: case OP_PUSH_SUBSEP: case OP_PUSH_UNINIT:
    case OP_PUSH_SPECIAL: case OP_PUSH_NEW_ARRAY: case OP_PUSH_SMALL_INT:
    case OP_MATCH_RECORD_SOURCE: case OP_MATCH_RECORD: case OP_PUSH_REF_GLOBAL:
    case OP_PUSH_REF_LOCAL: case OP_PUSH_REF_SPECIAL:
      return {0, 1, 0};
    case OP_FOR_IN_NEXT:  // pushes the key when it continues
      return {0, 1, 0};
    case OP_CONCAT:
      return {in.a, 1, 0};
    case OP_CALL_FOREIGN: case OP_CALL_BUILTIN: case OP_CALL_FUNCTION:
      return {in.a + 1, 1, 0};
    case OP_PUSH_N_UNINIT:
      return {0, in.a, 0};
    case OP_RESERVE:
      return {0, in.b, 0};
    case OP_DUP:
      return {1, 2, 0};
    case OP_SWAP: case OP_REF_STACK_PUSH:
      return {2, 2, 0};
    case OP_DELETE:
      return {in.b, 0, 0};
    case OP_STORE_FIELD:
      return {2, 0, 0};
    case OP_LINE:  // the line hook's result cell and two arguments
      return {0, 0, 3};
    default:  // JUMP, RETURN, NEXT, unassigned
      return {0, 0, 0};
  }
}

// Fills the operands of the instruction at code[at] (already known to lie
// inside the segment).  Jump targets are byte offsets here; they become
// pointers once every instruction has its index.
void decode_operands(const unsigned char* code, uint32_t at, Instr* in, uint32_t* jump_offset,
                     uint32_t* exit_offset) {
  const unsigned char* p = code + at + 1;
  int op = in->op;
  *jump_offset = *exit_offset = 0;
  switch (op) {
    case OP_COMPARE: case OP_COMPARE_INT:
      in->a = p[0];
      if (in->a > kNotEqual || in->a % 2) fault("unknown comparison operator", at);
      break;
    case OP_AND_JUMP: case OP_OR_JUMP: case OP_JUMP: case OP_JUMP_IF_TRUE: case OP_JUMP_IF_FALSE:
      *jump_offset = uint32_t(int32_t(at + 1) + read_i16(p));
      break;
    case OP_FOR_IN_NEXT:
      *exit_offset = uint32_t(int32_t(at + 1) + read_i16(p));
      in->i = cell_index(read_i16(p + 2), at);
      break;
    case OP_PUSH_GLOBAL_ARRAY: case OP_STORE_GLOBAL: case OP_PUSH_GLOBAL: case OP_PUSH_REF_GLOBAL:
      in->i = read_u16(p);
      in->x.global = global_operand(in->i, at);
      break;
    case OP_PUSH_LOCAL_ARRAY: case OP_STORE_LOCAL: case OP_PUSH_LOCAL: case OP_FOR_IN_START:
    case OP_PUSH_REF_LOCAL:
      in->i = cell_index(read_i16(p), at);
      break;
    case OP_PUSH_INT: case OP_ADD_INT:
      in->i = int32_t(read_u32(p));
      break;
    case OP_PUSH_FLOAT: {
      uint64_t bits = 0;
      for (int k = 7; k >= 0; --k) bits = bits << 8 | p[k];
      in->x.bits = bits;
      in->b = read_u16(p + 8);
      break;
    }
    case OP_PUSH_STRING:
      in->x.s = string_operand(read_u32(p), at);
      break;
    case OP_PUSH_REGEX_SOURCE: case OP_MATCH_RECORD_SOURCE:
      in->x.s = string_operand(read_u32(p), at);
      in->a = p[4];
      break;
    case OP_PUSH_REGEX: case OP_MATCH_RECORD:
      // Only the runtime itself makes these, from the source forms.
      fault("compiled-pattern operation in image code", at);
    case OP_CONCAT: case OP_PUSH_N_UNINIT:
      in->a = p[0];
      break;
    case OP_CALL_BUILTIN: {
      in->a = p[0];
      in->b = p[1];
      int number = read_i16(p + 2);
      if (number < kBuiltinFirst || number > kBuiltinLast) fault("built-in number out of range", at);
      in->i = number;
      in->x.handler = builtin_handlers[number];
      break;
    }
    case OP_CALL_FOREIGN: {
      in->a = p[0];
      in->b = p[1];
      int id = read_i16(p + 2);
      if (id < kForeignFirst || id >= kForeignFirst + foreign_count() || foreign_entry(id) == 0)
        fault("call of a foreign function without table entry", at);
      in->i = id;
      break;
    }
    case OP_CALL_FUNCTION: {
      in->a = p[0];
      in->b = p[1];
      int id = read_u16(p + 2);
      if (!function_entry(id)) fault("call of a function without table entry", at);
      in->i = id;
      break;
    }
    case OP_LINE:
      in->i = read_u16(p);
      break;
    case OP_RESERVE: case OP_CHECK_TYPE:
      in->b = read_u16(p);
      break;
    case OP_DELETE:
      in->b = read_u16(p);
      if (in->b != 1 && in->b != 2) fault("DELETE with neither 1 nor 2 operands", at);
      break;
    case OP_STORE_SPECIAL: case OP_PUSH_SPECIAL: case OP_PUSH_REF_SPECIAL: {
      int k = op == OP_PUSH_REF_SPECIAL ? read_u16(p) : read_i16(p);
      if (k < 0 || k >= kSpecialCount) fault("special variable out of range", at);
      in->i = kSpecialFirst + k;
      break;
    }
    case OP_PUSH_SMALL_INT:
      in->i = int8_t(p[0]);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Fused operations
// ---------------------------------------------------------------------------

uint8_t compare_mask(int compare_op) {
  switch (compare_op) {
    case kLess: return kJumpWhenLess;
    case kLessEqual: return kJumpWhenLess | kJumpWhenEqual;
    case kGreater: return kJumpWhenGreater;
    case kGreaterEqual: return kJumpWhenGreater | kJumpWhenEqual;
    case kEqual: return kJumpWhenEqual;
    default: return kJumpWhenLess | kJumpWhenGreater;
  }
}

bool is_compare(const Instr& in) { return in.op == OP_COMPARE || in.op == OP_COMPARE_INT; }
bool is_conditional_jump(const Instr& in) { return in.op == OP_JUMP_IF_FALSE || in.op == OP_JUMP_IF_TRUE; }
bool is_constant(const Instr& in) { return in.op == OP_PUSH_INT || in.op == OP_PUSH_SMALL_INT; }

// The jump mask of COMPARE at c followed by the conditional jump at j.
uint8_t jump_mask(const Instr& c, const Instr& j) {
  uint8_t m = compare_mask(c.a);
  return j.op == OP_JUMP_IF_TRUE ? m : uint8_t(~m & 7);
}

// Kind of a pushed second operand, or -1 when the push is of another kind.
int operand_kind(const Instr& in) {
  if (is_constant(in)) return kOperandConstant;
  if (in.op == OP_PUSH_GLOBAL) return kOperandGlobal;
  if (in.op == OP_PUSH_LOCAL) return kOperandLocal;
  return -1;
}

bool same_variable(const Instr& push, const Instr& store) {
  if (push.op == OP_PUSH_GLOBAL) return store.op == OP_STORE_GLOBAL && store.x.global == push.x.global;
  return store.op == OP_STORE_LOCAL && store.i == push.i;
}

// The length of the fused sequence that starts at code[k] (its first
// instruction gets the fused operation and operands), or 0.  Only the
// instructions in [k, k + room) may belong to it.
int fuse_at(Instr* code, int k, int room) {
  Instr& in = code[k];
  const Instr* n = &code[k + 1];
  bool variable = in.op == OP_PUSH_GLOBAL || in.op == OP_PUSH_LOCAL;
  if (variable && room >= 4 && operand_kind(n[0]) >= 0 && is_compare(n[1]) && is_conditional_jump(n[2])) {
    in.b = uint16_t(operand_kind(n[0]));
    in.a = jump_mask(n[1], n[2]);
    in.op = in.op == OP_PUSH_GLOBAL ? IOP_GLOBAL_COMPARE_JUMP : IOP_LOCAL_COMPARE_JUMP;
    return 4;
  }
  if (variable && room >= 4 && n[0].op == OP_TO_NUMBER && n[1].op == OP_ADD_INT && same_variable(in, n[2])) {
    in.op = in.op == OP_PUSH_GLOBAL ? IOP_GLOBAL_INCREMENT : IOP_LOCAL_INCREMENT;
    return 4;
  }
  if (variable && room >= 6 && n[0].op == OP_TO_NUMBER &&
      (n[1].op == OP_PUSH_GLOBAL || n[1].op == OP_PUSH_LOCAL) && n[2].op == OP_TO_NUMBER &&
      (n[3].op == OP_ADD || n[3].op == OP_SUBTRACT) && same_variable(in, n[4])) {
    in.b = uint16_t(operand_kind(n[1]));
    in.op = in.op == OP_PUSH_GLOBAL ? IOP_GLOBAL_UPDATE : IOP_LOCAL_UPDATE;
    return 6;
  }
  if (variable && room >= 2 && n[0].op == OP_TO_NUMBER) {
    in.op = in.op == OP_PUSH_GLOBAL ? IOP_PUSH_GLOBAL_NUMBER : IOP_PUSH_LOCAL_NUMBER;
    return 2;
  }
  if (variable && room >= 2 && n[0].op == OP_TO_INT) {
    in.op = in.op == OP_PUSH_GLOBAL ? IOP_PUSH_GLOBAL_INT : IOP_PUSH_LOCAL_INT;
    return 2;
  }
  if (is_constant(in) && room >= 3 && is_compare(n[0]) && is_conditional_jump(n[1])) {
    in.a = jump_mask(n[0], n[1]);
    in.op = IOP_CONSTANT_COMPARE_JUMP;
    return 3;
  }
  return 0;
}

// Replaces common sequences by fused operations.  A sequence never spans
// an instruction that a jump or a for-in exit lands on: such an
// instruction must run as it stands.
void fuse(DecodedFunction* f) {
  auto* landing = static_cast<uint8_t*>(allocate_zeroed(size_t(f->count)));
  for (int k = 0; k < f->count; ++k)
    if (is_jump(f->code[k].op)) landing[f->code[k].x.target - f->code] = 1;
  for (int k = 0; k < f->count;) {
    int room = 1;
    while (k + room < f->count && room < 6 && !landing[k + room]) ++room;
    int length = fuse_at(f->code, k, room);
    k += length ? length : 1;
  }
  release(landing);
}

void free_function(DecodedFunction* f) {
  for (int k = 0; k < f->count; ++k)
    if (f->code[k].op == OP_PUSH_REGEX || f->code[k].op == OP_MATCH_RECORD) pattern_release(f->code[k].x.re);
  release(f->code);
  release(f->offsets);
  release(f);
}

DecodedFunction* decode(int id) {
  const unsigned char* code = function_entry(id);
  size_t size = function_code_size(id);
  current_id = id;
  if (!code) fault("call of a function without table entry", 0);
  if (size <= kFunctionHeaderSize) fault("function code runs past the end of its segment", 0);
  if (size > 0xFFFF) size = 0xFFFF;
  // The name list follows the code, so its offset bounds the function.
  size_t names = read_u16(code + kFnOffNameList);
  if (names > kFunctionHeaderSize && names < size) size = names;

  // Pass 1: the instructions reachable from the first one.
  auto* starts = static_cast<uint8_t*>(allocate_zeroed(size));
  auto* work = static_cast<uint32_t*>(allocate(size * sizeof(uint32_t)));
  int pending = 0;
  work[pending++] = kFunctionHeaderSize;
  starts[kFunctionHeaderSize] = 1;
  int count = 0;
  while (pending) {
    uint32_t at = work[--pending];
    ++count;
    int op = operation_of(code[at]);
    uint32_t next = at + uint32_t(length_of(op));
    if (next > size) fault("instruction runs past the end of the function", at);
    uint32_t targets[2];
    int n = 0;
    if (!ends_path(op)) {
      if (next >= size) fault("code runs past the end of the function", at);
      targets[n++] = next;
    }
    if (is_jump(op)) {
      int32_t t = int32_t(at + 1) + read_i16(code + at + 1);
      if (t < int32_t(kFunctionHeaderSize) || t >= int32_t(size)) fault("jump outside the function", at);
      targets[n++] = uint32_t(t);
    }
    for (int k = 0; k < n; ++k)
      if (!starts[targets[k]]) {
        starts[targets[k]] = 1;
        work[pending++] = targets[k];
      }
  }

  // Pass 2: instruction indexes in code order; overlapping instructions are
  // a malformed image (a jump into the middle of an instruction).
  auto* index = reinterpret_cast<int32_t*>(work);  // reused: one slot per byte
  auto* f = static_cast<DecodedFunction*>(allocate_zeroed(sizeof(DecodedFunction)));
  f->id = id;
  f->params = read_u16(code + kFnOffParamCount);
  f->count = count;
  f->code = static_cast<Instr*>(allocate_zeroed(size_t(count) * sizeof(Instr)));
  f->offsets = static_cast<uint32_t*>(allocate(size_t(count) * sizeof(uint32_t)));
  int k = 0;
  uint32_t covered = 0;
  for (uint32_t at = kFunctionHeaderSize; at < size; ++at) {
    index[at] = -1;
    if (!starts[at]) continue;
    if (at < covered) fault("jump into the middle of an instruction", at);
    index[at] = k;
    f->offsets[k++] = at;
    covered = at + uint32_t(length_of(operation_of(code[at])));
  }

  // Pass 3: operands.
  for (k = 0; k < count; ++k) {
    uint32_t at = f->offsets[k];
    Instr* in = &f->code[k];
    in->op = uint8_t(operation_of(code[at]));
    uint32_t jump = 0, exit = 0;
    decode_operands(code, at, in, &jump, &exit);
    if (jump) in->x.target = &f->code[index[jump]];
    if (exit) in->x.target = &f->code[index[exit]];
  }

  // Pass 4: stack depth below the frame cell on every path.
  auto* depth = static_cast<int32_t*>(allocate(size_t(count) * sizeof(int32_t)));
  for (k = 0; k < count; ++k) depth[k] = -1;
  int* stack = static_cast<int*>(allocate(size_t(count) * sizeof(int)));
  int top = 0;
  depth[0] = 0;
  stack[top++] = 0;
  int max_depth = 0, max_param = 0;
  while (top) {
    int at = stack[--top];
    const Instr& in = f->code[at];
    uint32_t where = f->offsets[at];
    int d = depth[at];
    Effect e = effect_of(in);
    if (d < e.pops) fault("instruction takes more cells than the function pushed", where);
    int after = d - e.pops + e.pushes;
    if (after > kStackCells || d + e.peak > kStackCells) fault("stack depth beyond the stack size", where);
    if (after > max_depth) max_depth = after;
    if (d + e.peak > max_depth) max_depth = d + e.peak;
    switch (in.op) {
      case OP_PUSH_LOCAL_ARRAY: case OP_STORE_LOCAL: case OP_PUSH_LOCAL: case OP_FOR_IN_START:
      case OP_PUSH_REF_LOCAL: case OP_FOR_IN_NEXT:
        if (in.i > 0) {
          if (in.i > max_param) max_param = in.i;
        } else if (-in.i > d - e.pops) {
          fault("local variable outside the frame", where);
        }
        break;
      default:
        break;
    }
    // Successors with the depth each one sees.
    int succ[2], succ_depth[2], n = 0;
    if (!ends_path(in.op)) {
      succ[n] = at + 1;
      succ_depth[n++] = in.op == OP_FOR_IN_NEXT ? d + 1 : after;
    }
    if (is_jump(in.op)) {
      succ[n] = int(in.x.target - f->code);
      succ_depth[n++] = in.op == OP_AND_JUMP || in.op == OP_OR_JUMP ? d : in.op == OP_FOR_IN_NEXT ? d : after;
    }
    for (int s = 0; s < n; ++s) {
      if (succ[s] >= count) fault("code falls off the end of the function", where);
      if (depth[succ[s]] < 0) {
        depth[succ[s]] = succ_depth[s];
        stack[top++] = succ[s];
      } else if (depth[succ[s]] != succ_depth[s]) {
        fault("paths meet with different stack depths", f->offsets[succ[s]]);
      }
    }
  }
  release(stack);
  release(depth);
  release(starts);
  release(work);
  f->max_depth = max_depth;
  f->max_param = max_param;
  fuse(f);
  return f;
}

}  // namespace

void code_fault(const char* problem, int id, uint32_t offset) {
  report('F', "invalid program image: %s in function %d at offset %u", problem, id, unsigned(offset));
  std::abort();
}

DecodedFunction* decode_function(int id) {
  unsigned k = unsigned(id - kFunctionFirst);
  if (k >= unsigned(kMaxFunctions)) code_fault("function identifier out of range", id, 0);
  DecodedFunction* f = decoded_functions[k];
  if (!f) f = decoded_functions[k] = decode(id);
  return f;
}

void engine_reset_program() {
  for (auto& f : decoded_functions)
    if (f) {
      free_function(f);
      f = nullptr;
    }
  for (int k = 0; k < string_copy_count; ++k) string_free(string_copies[k]);
  release(string_copies);
  string_copies = nullptr;
  string_copy_count = string_copy_capacity = 0;
}
