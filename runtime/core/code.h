// The decoded form of function code, shared by the decoder, the dispatch loop
// and the call machinery.
//
// Every function of the image is decoded once, on its first call, into an
// array of fixed-size instructions: operands are resolved (string objects,
// global cells, built-in handlers), local offsets become cell indexes from
// the frame cell, jump offsets become instruction pointers.  The decoder
// checks what would otherwise need a check per step (operands inside the
// segment, jump targets on instruction boundaries inside the function, local
// offsets that are whole cells inside the frame, the stack depth of every
// path) and ends a malformed image with a fatal error.
//
// Owns: the table of decoded functions (one entry per function identifier).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cell.h"
#include "core/engine.h"
#include "image/image_format.h"

// Operations beyond the image format's: the decoder's own.
//
// The fused operations stand for a common sequence of image instructions.
// The decoder writes one into the first instruction of the sequence and
// leaves the others as they are, so a fused operation reads its operands
// from the instructions that follow and, where its fast path does not
// apply, runs the first instruction as it was and steps on into the
// unchanged rest.  No jump lands inside a fused sequence.
enum InternalOp : uint8_t {
  IOP_BAD = imgfmt::kOperationCount,  // unassigned or out-of-range opcode: "unrecognized opcode" when run
  // PUSH_GLOBAL v; PUSH_INT k | PUSH_SMALL_INT k | PUSH_GLOBAL w | PUSH_LOCAL w;
  // COMPARE op | COMPARE_INT op; JUMP_IF_FALSE | JUMP_IF_TRUE.
  // a = the jump mask (kJumpWhen*), b = the second operand's kind (kOperand*).
  IOP_GLOBAL_COMPARE_JUMP,
  IOP_LOCAL_COMPARE_JUMP,  // the same after PUSH_LOCAL v
  // PUSH_INT k | PUSH_SMALL_INT k; COMPARE op | COMPARE_INT op; JUMP_IF_FALSE |
  // JUMP_IF_TRUE: the value on the stack against a constant.  a = jump mask.
  IOP_CONSTANT_COMPARE_JUMP,
  // PUSH_GLOBAL v; TO_NUMBER; ADD_INT n; STORE_GLOBAL v (v++, v += n).
  IOP_GLOBAL_INCREMENT,
  IOP_LOCAL_INCREMENT,  // the same with PUSH_LOCAL v ... STORE_LOCAL v
  // PUSH_GLOBAL v; TO_NUMBER; PUSH_GLOBAL w | PUSH_LOCAL w; TO_NUMBER;
  // ADD | SUBTRACT; STORE_GLOBAL v (v += w, v -= w).  b = w's kind.
  IOP_GLOBAL_UPDATE,
  IOP_LOCAL_UPDATE,  // the same with PUSH_LOCAL v ... STORE_LOCAL v
  IOP_PUSH_GLOBAL_NUMBER,  // PUSH_GLOBAL v; TO_NUMBER
  IOP_PUSH_LOCAL_NUMBER,   // PUSH_LOCAL v; TO_NUMBER
  IOP_PUSH_GLOBAL_INT,     // PUSH_GLOBAL v; TO_INT (a field index: $i)
  IOP_PUSH_LOCAL_INT,      // PUSH_LOCAL v; TO_INT
  IOP_COUNT,
};

// A fused comparison's jump mask: the jump is taken when the bit of the
// sign of (first - second) is set.
constexpr uint8_t kJumpWhenLess = 1, kJumpWhenEqual = 2, kJumpWhenGreater = 4;
// Kinds of a fused instruction's second operand.
enum FusedOperand : uint16_t { kOperandConstant, kOperandGlobal, kOperandLocal };

struct Instr {
  uint8_t op;    // imgfmt::Op or InternalOp
  uint8_t a;     // u8 operand: compare op, argument cells, pattern flags
  uint16_t b;    // u16 operand: argument count, n, tag, float places
  int32_t i;     // i32 operand: integer, cell index from the frame, identifier
  union {
    const Instr* target;  // jump target (FOR_IN_NEXT: the exit)
    String* s;            // string constant; pattern source before compiling
    Pattern* re;          // compiled pattern
    Cell* global;         // global variable cell
    BuiltinHandler handler;
    struct DecodedFunction* callee;  // CALL_FUNCTION, after its first call
    double d;
    uint64_t bits;
  } x;
};
static_assert(sizeof(Instr) == 16);

struct DecodedFunction {
  int id;
  int params;     // declared parameters (function header)
  int max_param;  // highest parameter cell the code addresses
  int max_depth;  // most cells below the frame cell any path uses
  int count;      // instructions
  Instr* code;
  uint32_t* offsets;  // image byte offset of each instruction (diagnostics)
};

// Index = identifier - 1000; null until the first call.
extern DecodedFunction* decoded_functions[2000];
// Decodes the function of an identifier on its first use; a function
// without table entry or with malformed code is a fatal error.
DecodedFunction* decode_function(int id);
// The decoded function for an identifier (the rule entry asks for every
// record).
inline DecodedFunction* decoded_function(int id) {
  unsigned k = unsigned(id - imgfmt::kFunctionFirst);
  if (k < unsigned(imgfmt::kMaxFunctions) && decoded_functions[k]) return decoded_functions[k];
  return decode_function(id);
}

// Runs the current frame's function from its first instruction until the
// frame's RETURN (the caller has pushed the frame and set the registers).
void execute(DecodedFunction* f);

// Frame push (marker, argument count, parameter cells, callee): the stack
// checks ("awk stack overflow"), the frame cell with the caller's registers,
// then current function = callee, frame pointer = the new cell, line = 0.
Cell* push_frame(int marker, int argument_count, int cells, DecodedFunction* f);
// Restores the caller's registers from the frame cell at the stack pointer.
void restore_registers();

// Whether n more cells leave the stack pointer above the reserve.
inline bool room_for(const Cell* sp, ptrdiff_t n) { return (sp - evaluation_stack) - n > kStackReserve; }
// Whether a frame cell pushed at sp fits, with its callee's deepest path.
inline bool frame_fits(const Cell* sp, int max_depth) {
  ptrdiff_t frame = (sp - evaluation_stack) - 1;
  return frame > kStackReserve && frame - max_depth >= 0;
}

// Return addresses of compiled calls, beside the frame cells that save the
// other registers (index = frame cell - evaluation_stack).
extern const Instr** return_addresses;  // stack_cells entries

[[noreturn]] void code_fault(const char* problem, int id, uint32_t offset);
