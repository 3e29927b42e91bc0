// The program image format: the one definition shared by the runtime (loader,
// engine, disassembler) and the compiler (code generator, image writer).
//
// Everything here describes bytes that leave the process: header offsets,
// identifier ranges, the instruction set with its operand shapes, the built-in
// table with the signatures images record, and the stored layouts of string
// objects, function headers, the source-file table, symbol records and the
// stored array that holds the symbol table.  All multi-byte numbers in an
// image are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgfmt {

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

constexpr uint32_t kMagic = 0x5678DCCEu;
constexpr uint32_t kVersion = 0x3205DFC7u;
constexpr size_t kHeaderSize = 1276;
constexpr int kMaxSegments = 600;
constexpr int kMaxSegmentSize = 32767;

// Byte offsets of the header fields.
enum HeaderOffset : size_t {
  kOffMagic = 0x00,           // u32
  kOffVersion = 0x04,         // u32
  kOffSymbolTable = 0x08,     // u32 image address of the stored symbol array
  kOffSourceTable = 0x0C,     // u32 image address of the source-file table
  kOffFunctionTable = 0x10,   // u32 image address of the function table
  kOffForeignTable = 0x14,    // u32 image address of the foreign-function table
  kOffSourceCount = 0x18,     // i16
  kOffFunctionCount = 0x1A,   // i16
  kOffForeignCount = 0x1C,    // i16
  kOffGlobalCount = 0x1E,     // i16 number of global variables (incl. the 18 predefined)
  kOffInitFunction = 0x20,    // i16 initialisation function
  kOffMainFunction = 0x22,    // i16 main rule function
  kOffEndFunction = 0x24,     // i16 END
  kOffFinalFunction = 0x26,   // i16 final, after END
  kOffExitFunction = 0x28,    // i16 exit function, once at normal termination
  kOffBeginFunction = 0x2A,   // i16 BEGIN
  kOffPreBeginFunction = 0x2C,// i16 pre-BEGIN
  kOffFileStartFunction = 0x2E,// i16 after each ARGV input file is opened
  kOffFileEndFunction = 0x30, // i16 after each ARGV input file is exhausted
  kOffCompilerBytes1 = 0x32,  // 6 bytes, compiler's own
  kOffArgumentList = 0x38,    // u32 image address of the embedded argument list (0 = none)
  kOffFlags = 0x3C,           // i16 image flags word
  kOffCompilerBytes2 = 0x3E,  // 6 bytes, compiler's own
  kOffStamp = 0x44,           // u32 compile stamp, seconds since 1970 UTC
  kOffSegmentCount = 0x48,    // i32, at most 600
  kOffSegmentSizes = 0x4C,    // 600 x i16
};

// Image flags word bits.
enum ImageFlag : uint16_t {
  kFlagErrorsContinue = 1,    // level "error" does not stop the program
  kFlagReportTempFiles = 2,   // print "Temporary file %s has been created."
  kFlagNoWildcards = 4,       // set by the runtime when an embedded argument list exists
  kFlagNoOptions = 8,         // do not interpret options on the command line
  // Bits of our own, set only by vexc; images made elsewhere never carry them.
  kFlagPosix = 0x10,          // POSIX AWK semantics (vexc's default; --classic clears it)
  kFlagCsv = 0x20,            // records and fields read as CSV (vexc --csv)
  kFlagBytes = 0x40,          // text is bytes even in a UTF-8 locale (vexc --bytes)
  kFlagLint = 0x80,           // notes shown also under kFlagPosix (vexc --lint)
};

// An image address: segment number in the high 16 bits, offset in the low 16.
constexpr uint32_t make_address(int segment, int offset) {
  return (uint32_t(uint16_t(segment)) << 16) | uint16_t(offset);
}
constexpr int address_segment(uint32_t a) { return int16_t(a >> 16); }
constexpr int address_offset(uint32_t a) { return int(a & 0xFFFF); }

// Bound executables: the image followed by a u32 trailer holding the image
// length (header plus segments).  The runtime's name slot follows an 8-byte
// marker in initialised data; the unbound runtime's slot starts with "X1X2".
constexpr char kMarker[8] = {'Y', 'Z', 'Y', 'Z', 'Y', 'Z', 'Y', '\0'};
constexpr size_t kNameSlotSize = 12;  // NUL-terminated, at most 11 characters
constexpr char kUnboundSlot[4] = {'X', '1', 'X', '2'};

// ---------------------------------------------------------------------------
// Identifier space
// ---------------------------------------------------------------------------

constexpr int kBuiltinFirst = 1, kBuiltinLast = 120, kBuiltinCount = 120;
constexpr int kSpecialFirst = 200, kSpecialLast = 236, kSpecialCount = 37;
constexpr int kFunctionFirst = 1000, kFunctionLast = 2999;
constexpr int kGlobalFirst = 8000, kGlobalLast = 9999;
constexpr int kForeignFirst = 10000, kForeignLast = 11999;
constexpr int kMaxFunctions = 2000, kMaxGlobals = 2000;

// Special variables, in hook-table order (id = 200 + position).
#define VEX_SPECIAL_VARIABLES(X)                                              \
  X(RS) X(FS) X(FPAT) X(NF) X(RECLEN) X(RAWMODE) X(STACKAVAIL) X(MEMAVAIL)    \
  X(CONVFMT) X(OFMT) X(OFS) X(ORS) X(SUBSEP) X(TMPDIR) X(FILENAME) X(DLLS)    \
  X(SORTTYPE) X(ERRNO) X(ERRNO_OS) X(ERRNO_CRIT) X(XMSLIMIT) X(XMSRESIZE)     \
  X(EMSLIMIT) X(WARNINGS) X(FNR) X(NR) X(MASK87) X(FLOATMASK) X(PROGLN)       \
  X(PROGFN) X(PROGTIME) X(PROGCTIME) X(SYMINFO) X(FUNINFO) X(SIGNAL)          \
  X(MALLOCS) X(BUFSIZE)

enum SpecialVariable : int {
  kSpecialBase = 199,
#define VEX_X(name) SV_##name,
  VEX_SPECIAL_VARIABLES(VEX_X)
#undef VEX_X
};
static_assert(SV_RS == 200 && SV_BUFSIZE == 236);
extern const char* const special_names[kSpecialCount];  // index id - 200

// Predefined globals, in order from 8000; the program's own follow from 8018.
#define VEX_PREDEFINED_GLOBALS(X)                                             \
  X(ARGC) X(ARGI) X(ARGV) X(ENV) X(ENVIRON) X(FILEMODE) X(OSMODE) X(PID)      \
  X(PROMPT) X(RLENGTH) X(RSM) X(RSTART) X(SYSSWAP) X(VENDOR) X(VERSION)       \
  X(stderr) X(stdin) X(stdout)

enum PredefinedGlobal : int {
  kGlobalBase = 7999,
#define VEX_X(name) G_##name,
  VEX_PREDEFINED_GLOBALS(VEX_X)
#undef VEX_X
  kFirstUserGlobal
};
static_assert(G_ARGC == 8000 && G_stdout == 8017 && kFirstUserGlobal == 8018);
constexpr int kPredefinedGlobalCount = 18;
extern const char* const predefined_global_names[kPredefinedGlobalCount];

// ---------------------------------------------------------------------------
// Instruction set
// ---------------------------------------------------------------------------
//
// One opcode byte, then the operands packed without alignment.  The operation
// is the opcode byte shifted right by one; the low bit is ignored.  Operand
// shapes: u8 i8 u16 i16 i32 u32 (image address, or a pattern after rewriting)
// f10 (IEEE double + i16 places).  A jump offset is added to the address of
// the offset field itself.  Local offsets are byte offsets of 12-byte cells
// from the frame cell: parameters positive, locals negative.
//
//   X(name, byte, operands, stack effect / meaning)
#define VEX_OPERATIONS(X)                                                          \
  X(COMPARE, 0x00, "u8", "a b -> int(a op b); op 0< 2<= 4> 6>= 8== 10!=")          \
  X(COMPARE_INT, 0x02, "u8", "a b -> int; both known integers")                     \
  X(TO_STRING, 0x04, "", "x -> s")                                                  \
  X(TO_INT, 0x06, "", "x -> int")                                                   \
  X(TO_FLOAT, 0x08, "", "x -> float")                                               \
  X(TO_NUMBER, 0x0A, "", "x -> int or float")                                       \
  X(AND_JUMP, 0x0C, "i16", "x -> int(0) and jump when false; popped when true")     \
  X(UNASSIGNED_7, 0x0E, "", "no operation")                                          \
  X(OR_JUMP, 0x10, "i16", "x -> int(1) and jump when true; popped when false")      \
  X(UNASSIGNED_9, 0x12, "", "no operation")                                          \
  X(NOT, 0x14, "", "x -> int(!x)")                                                  \
  X(NOT_INT, 0x16, "", "i -> int(i == 0)")                                          \
  X(TO_BOOL, 0x18, "", "x -> int(x true)")                                          \
  X(TO_BOOL_INT, 0x1A, "", "i -> int(i != 0)")                                      \
  X(STORE_ELEMENT, 0x1C, "", "v arr key -> ; arr[key] = v")                         \
  X(LOAD_ELEMENT, 0x1E, "", "arr key -> arr[key] (created when absent)")            \
  X(TEST_ELEMENT, 0x20, "", "arr key -> int(key in arr)")                           \
  X(PUSH_GLOBAL_ARRAY, 0x22, "u16", "-> arr; the global made an array")             \
  X(PUSH_LOCAL_ARRAY, 0x24, "i16", "-> arr; the local made an array")               \
  X(LOAD_ELEMENT_ARRAY, 0x26, "", "arr key -> arr2; the element made an array")     \
  X(STORE_GLOBAL, 0x28, "u16", "v -> ; global = v")                                 \
  X(PUSH_GLOBAL, 0x2A, "u16", "-> global")                                          \
  X(STORE_LOCAL, 0x2C, "i16", "v -> ; local = v (through a reference)")             \
  X(PUSH_LOCAL, 0x2E, "i16", "-> local (a reference followed)")                     \
  X(PUSH_INT, 0x30, "i32", "-> int")                                                \
  X(PUSH_FLOAT, 0x32, "f10", "-> float")                                            \
  X(PUSH_UNINIT_ALT, 0x34, "", "-> uninitialized (same as 0x4A)")                   \
  X(PUSH_STRING, 0x36, "u32", "-> string object of the image, new reference")       \
  X(UNASSIGNED_28, 0x38, "", "no operation")                                         \
  X(PUSH_REGEX_SOURCE, 0x3A, "u32 u8", "-> re; compiles once, becomes PUSH_REGEX")  \
  X(PUSH_REGEX, 0x3C, "u32 u8", "-> re")                                            \
  X(CONCAT, 0x3E, "u8", "s1 .. sn -> s")                                            \
  X(PUSH_SUBSEP, 0x40, "", "-> SUBSEP")                                             \
  X(DIVIDE, 0x42, "", "a b -> a / b")                                               \
  X(EXIT, 0x44, "", "x -> ; exit flag, status unless x uninitialized")              \
  X(CALL_FOREIGN, 0x46, "u8 u8 i16", "r an .. a1 -> r")                             \
  X(CALL_BUILTIN, 0x48, "u8 u8 i16", "r an .. a1 -> r")                             \
  X(PUSH_UNINIT, 0x4A, "", "-> uninitialized")                                      \
  X(PUSH_N_UNINIT, 0x4C, "u8", "-> n x uninitialized")                              \
  X(CALL_FUNCTION, 0x4E, "u8 u8 u16", "r an .. a1 -> r")                            \
  X(JUMP, 0x50, "i16", "")                                                          \
  X(JUMP_IF_TRUE, 0x52, "i16", "x -> ; jump when true")                             \
  X(JUMP_IF_FALSE, 0x54, "i16", "x -> ; jump when false")                           \
  X(POP, 0x56, "", "x -> ")                                                         \
  X(SUBTRACT, 0x58, "", "a b -> a - b")                                             \
  X(MODULO, 0x5A, "", "a b -> a % b (floored)")                                     \
  X(NEGATE, 0x5C, "", "a -> -a")                                                    \
  X(ADD, 0x5E, "", "a b -> a + b")                                                  \
  X(POWER, 0x60, "", "a b -> a ^ b")                                                \
  X(RETURN_VALUE, 0x62, "", "v -> ; result = v, return")                            \
  X(RETURN, 0x64, "", "release locals, return")                                     \
  X(MATCH, 0x66, "", "s re -> int(s ~ re)")                                         \
  X(MULTIPLY, 0x68, "", "a b -> a * b")                                             \
  X(LINE, 0x6A, "u16", "line word = n; signals and line hook")                      \
  X(DUP, 0x6C, "", "x -> x x")                                                      \
  X(ADD_INT, 0x6E, "i32", "a -> a + n")                                             \
  X(RESERVE, 0x70, "u16", "-> n x uninitialized locals (checked)")                  \
  X(STORE_SPECIAL, 0x72, "i16", "v -> ; special 200+k = v")                         \
  X(PUSH_SPECIAL, 0x74, "i16", "-> special 200+k")                                  \
  X(CHECK_TYPE, 0x76, "u16", "x -> x; fatal when the tag differs")                  \
  X(FOR_IN_START, 0x78, "i16", "arr -> ; local = key list")                         \
  X(FOR_IN_NEXT, 0x7A, "i16 i16", "-> key, or jump by exit when done")              \
  X(DELETE, 0x7C, "u16", "n=1: arr -> ; n=2: key arr -> ")                          \
  X(LOAD_FIELD, 0x7E, "", "i -> $i")                                                \
  X(STORE_FIELD, 0x80, "", "v i -> ; $i = v")                                       \
  X(NEXT, 0x82, "", "next flag, return")                                            \
  X(PUSH_NEW_ARRAY, 0x84, "", "-> new array")                                       \
  X(PUSH_SMALL_INT, 0x86, "i8", "-> int")                                           \
  X(REF_STACK_PUSH, 0x88, "", "arr key -> arr key; recorded")                       \
  X(REF_STACK_POP, 0x8A, "", "v -> ; recorded element = v")                         \
  X(SWAP, 0x8C, "", "a b -> b a")                                                   \
  X(MATCH_RECORD_SOURCE, 0x8E, "u32 u8", "-> int($0 ~ re); compiles once")         \
  X(MATCH_RECORD, 0x90, "u32 u8", "-> int($0 ~ re)")                                \
  X(PUSH_REF_GLOBAL, 0x92, "u16", "-> ref kind 1")                                  \
  X(PUSH_REF_LOCAL, 0x94, "i16", "-> ref kind 3 (or the local's reference)")        \
  X(MAKE_REF_ELEMENT, 0x96, "", "arr key -> ref kind 5")                            \
  X(MAKE_REF_FIELD, 0x98, "", "i -> ref kind 4")                                    \
  X(PUSH_REF_SPECIAL, 0x9A, "u16", "-> ref kind 2")                                 \
  X(ENSURE_ARRAY, 0x9C, "", "x -> arr")                                            \
  /* Our own, beyond the 79 slots images from elsewhere use. */                  \
  X(NEXTFILE, 0x9E, "", "next-file and next flags, return (in a rule only)")

// Operation numbers (opcode byte >> 1).
enum Op : uint8_t {
#define VEX_X(name, byte, operands, effect) OP_##name = (byte) >> 1,
  VEX_OPERATIONS(VEX_X)
#undef VEX_X
};
constexpr int kOperationCount = 80;
static_assert(OP_ENSURE_ARRAY == 78 && OP_NEXTFILE == kOperationCount - 1);

// The opcode byte the compiler writes for an operation.
constexpr uint8_t opcode_byte(Op op) { return uint8_t(op << 1); }

enum OperandKind : uint8_t { kU8, kI8, kU16, kI16, kI32, kU32, kF10 };

struct OperationInfo {
  const char* name;         // as the disassembler prints it
  const char* operands;     // shape text, e.g. "u8 u8 i16"
  const char* effect;       // one-line meaning
  uint8_t operand_count;
  OperandKind operand_kinds[3];
  uint8_t length;           // whole instruction, opcode byte included
  bool assigned;            // false for the three unassigned slots
};
extern const OperationInfo operations[kOperationCount];

constexpr int operand_size(OperandKind k) {
  return k == kU8 || k == kI8 ? 1 : k == kU16 || k == kI16 ? 2 : k == kF10 ? 10 : 4;
}

// Operand of COMPARE / COMPARE_INT.
enum CompareOp : uint8_t { kLess = 0, kLessEqual = 2, kGreater = 4, kGreaterEqual = 6,
                           kEqual = 8, kNotEqual = 10 };

// Stored cell layout (float constants, symbol-table values): i16 tag, 8-byte
// payload, i16 places.  Compiled code counts locals in cells of this size.
constexpr int kStoredCellSize = 12;

// ---------------------------------------------------------------------------
// Built-in table
// ---------------------------------------------------------------------------
//
// The numbering is part of the image format and never changes.  Columns:
// number, handler identifier (bi_<ident>), AWK name, minimum count, maximum
// count (15 = no maximum), open-ended list, recorded kinds of the first five
// positions (. any, i int, f float, s string, a array), recorded result tag
// (0 = none), result varies, callable by name at run time.
#define VEX_BUILTINS(X)                                                         \
  X(1, print, "print", 0, 15, 1, ".....", 0, 1, 1)                              \
  X(2, printf, "printf", 1, 15, 1, ".....", 0, 1, 1)                            \
  X(3, fprint, "__fprint", 0, 15, 1, ".....", 0, 1, 0)                          \
  X(4, fprintf, "__fprintf", 1, 15, 1, ".....", 0, 1, 0)                        \
  X(5, sub, "sub", 2, 4, 0, "...i", 1, 0, 1)                                    \
  X(6, gsub, "gsub", 2, 4, 0, "...i", 1, 0, 1)                                  \
  X(7, subs, "subs", 2, 4, 0, "...i", 1, 0, 1)                                  \
  X(8, gsubs, "gsubs", 2, 4, 0, "...i", 1, 0, 1)                                \
  X(9, getline, "getline", 0, 2, 0, "..", 1, 0, 1)                              \
  X(10, lsubstr, "__lsubstr", 3, 4, 0, "..ii", 3, 0, 0)                         \
  X(11, match, "match", 2, 5, 0, "..iaa", 1, 0, 1)                              \
  X(12, split, "split", 2, 3, 0, ".a.", 1, 0, 1)                                \
  X(13, splitp, "splitp", 2, 3, 0, ".a.", 1, 0, 1)                              \
  X(14, substr, "substr", 2, 3, 0, ".ii", 3, 0, 1)                              \
  X(15, system, "system", 1, 1, 0, ".", 1, 0, 1)                                \
  X(16, close, "close", 1, 1, 0, ".", 1, 0, 1)                                  \
  X(17, length, "length", 1, 1, 0, ".", 1, 0, 1)                                \
  X(18, index, "index", 2, 3, 0, "..i", 1, 0, 1)                                \
  X(19, rindex, "rindex", 2, 3, 0, "..i", 1, 0, 1)                              \
  X(20, sprintf, "sprintf", 1, 15, 1, ".....", 3, 0, 1)                         \
  X(21, toupper, "toupper", 1, 1, 0, ".", 3, 0, 1)                              \
  X(22, tolower, "tolower", 1, 1, 0, ".", 3, 0, 1)                              \
  X(23, typeof, "typeof", 1, 1, 0, ".", 3, 0, 1)                                \
  X(24, ord, "ord", 1, 2, 0, ".i", 1, 0, 1)                                     \
  X(25, time, "time", 0, 6, 0, "iiiii", 1, 0, 1)                                \
  X(26, ctime, "ctime", 0, 1, 0, ".", 3, 0, 1)                                  \
  X(27, filetime, "filetime", 1, 2, 0, "..", 1, 0, 1)                           \
  X(28, filesize, "filesize", 1, 1, 0, ".", 1, 0, 1)                            \
  X(29, filemode, "filemode", 1, 2, 0, "..", 3, 0, 1)                           \
  X(30, not, "not", 1, 1, 0, "i", 1, 0, 1)                                      \
  X(31, and, "and", 2, 15, 1, "iiiii", 1, 0, 1)                                 \
  X(32, or, "or", 2, 15, 1, "iiiii", 1, 0, 1)                                   \
  X(33, xor, "xor", 2, 15, 1, "iiiii", 1, 0, 1)                                 \
  X(34, shiftl, "shiftl", 2, 2, 0, "ii", 1, 0, 1)                               \
  X(35, shiftr, "shiftr", 2, 2, 0, "ii", 1, 0, 1)                               \
  X(36, int, "int", 1, 1, 0, ".", 1, 1, 1)                                      \
  X(37, getkey, "getkey", 0, 1, 0, "i", 1, 1, 1)                                \
  X(38, kbhit, "kbhit", 0, 1, 0, "i", 1, 0, 1)                                  \
  X(39, rand, "rand", 0, 0, 0, "", 2, 0, 1)                                     \
  X(40, srand, "srand", 0, 1, 0, "f", 2, 0, 1)                                  \
  X(41, atan2, "atan2", 2, 2, 0, "ff", 2, 0, 1)                                 \
  X(42, cos, "cos", 1, 1, 0, "f", 2, 0, 1)                                      \
  X(43, exp, "exp", 1, 1, 0, "f", 2, 0, 1)                                      \
  X(44, log, "log", 1, 1, 0, "f", 2, 0, 1)                                      \
  X(45, sin, "sin", 1, 1, 0, "f", 2, 0, 1)                                      \
  X(46, sqrt, "sqrt", 1, 1, 0, "f", 2, 0, 1)                                    \
  X(47, pipeopen, "__pipeopen", 2, 2, 0, ".i", 6, 0, 0)                         \
  X(48, argcount, "argcount", 0, 0, 0, "", 1, 0, 1)                             \
  X(49, chdir, "chdir", 1, 1, 0, ".", 1, 0, 1)                                  \
  X(50, getcwd, "getcwd", 0, 1, 0, ".", 3, 0, 1)                                \
  X(51, spawn, "spawn", 1, 3, 0, "..i", 1, 0, 1)                                \
  X(52, fopen, "fopen", 2, 2, 0, "..", 6, 0, 1)                                 \
  X(53, fread, "fread", 2, 2, 0, "i.", 3, 0, 1)                                 \
  X(54, fwrite, "fwrite", 2, 2, 0, "..", 1, 0, 1)                               \
  X(55, fseek, "fseek", 2, 3, 0, ".ii", 1, 0, 1)                                \
  X(56, ftell, "ftell", 1, 1, 0, ".", 1, 0, 1)                                  \
  X(57, fflush, "fflush", 1, 2, 0, ".i", 0, 1, 1)                               \
  X(58, fileno, "fileno", 1, 2, 0, ".i", 1, 0, 1)                               \
  X(59, feof, "feof", 1, 1, 0, ".", 1, 0, 1)                                    \
  X(60, findfirst, "findfirst", 1, 3, 0, ".ia", 3, 0, 1)                        \
  X(61, findnext, "findnext", 0, 1, 0, "a", 3, 0, 1)                            \
  X(62, peek, "peek", 1, 1, 0, "i", 1, 0, 1)                                    \
  X(63, poke, "poke", 2, 2, 0, "ii", 0, 1, 1)                                   \
  X(64, inp, "inp", 1, 1, 0, "i", 1, 0, 1)                                      \
  X(65, inpw, "inpw", 1, 1, 0, "i", 1, 0, 1)                                    \
  X(66, outp, "outp", 2, 2, 0, "ii", 0, 1, 1)                                   \
  X(67, outpw, "outpw", 2, 2, 0, "ii", 0, 1, 1)                                 \
  X(68, scr_gcp, "scr_gcp", 2, 2, 0, "..", 0, 1, 1)                             \
  X(69, scr_scp, "scr_scp", 2, 2, 0, "ii", 0, 1, 1)                             \
  X(70, scr_gcm, "scr_gcm", 2, 3, 0, "...", 0, 1, 1)                            \
  X(71, scr_scm, "scr_scm", 2, 3, 0, "iii", 0, 1, 1)                            \
  X(72, scr_put, "scr_put", 3, 4, 0, ".iii", 0, 1, 1)                           \
  X(73, scr_putcells, "scr_putcells", 3, 3, 0, ".ii", 0, 1, 1)                  \
  X(74, scr_frame, "scr_frame", 5, 6, 0, ".iiii", 0, 1, 1)                      \
  X(75, scr_end, "scr_end", 0, 1, 0, "i", 0, 1, 1)                              \
  X(76, scr_getcells, "scr_getcells", 3, 3, 0, "iii", 3, 0, 1)                  \
  X(77, scr_refresh, "scr_refresh", 0, 1, 0, "i", 0, 1, 1)                      \
  X(78, scr_get, "scr_get", 3, 3, 0, "iii", 3, 0, 1)                            \
  X(79, interrupt, "interrupt", 1, 10, 0, "i....", 1, 0, 1)                     \
  X(80, addressof, "addressof", 1, 1, 0, ".", 1, 0, 1)                          \
  X(81, setawkvar, "setawkvar", 2, 3, 0, "..i", 1, 0, 1)                        \
  X(82, getawkvar, "getawkvar", 1, 2, 0, "..", 1, 1, 1)                         \
  X(83, precof, "_precof", 1, 1, 0, ".", 1, 0, 1)                               \
  X(84, refcnt, "_refcnt", 1, 1, 0, ".", 1, 0, 1)                               \
  X(85, cvtin, "_cvtin", 2, 2, 0, "..", 1, 1, 1)                                \
  X(86, cvtout, "_cvtout", 2, 2, 0, "..", 3, 0, 1)                              \
  X(87, regex, "regex", 1, 2, 0, "..", 7, 0, 1)                                 \
  X(88, sleep, "sleep", 1, 2, 0, ".i", 0, 1, 1)                                 \
  X(89, translate, "translate", 3, 4, 0, "....", 3, 0, 1)                       \
  X(90, strdup, "strdup", 1, 2, 0, ".i", 3, 0, 1)                               \
  X(91, flock, "flock", 3, 4, 0, ".ii.", 1, 0, 1)                               \
  X(92, funlock, "funlock", 3, 3, 0, ".ii", 1, 0, 1)                            \
  X(93, pack, "pack", 1, 15, 1, ".....", 1, 1, 1)                               \
  X(94, unpack, "unpack", 3, 3, 0, "..a", 1, 0, 1)                              \
  X(95, abort, "abort", 0, 1, 0, "i", 1, 0, 1)                                  \
  X(96, timetab, "timetab", 1, 2, 0, "a.", 1, 0, 1)                             \
  X(97, dirlist, "dirlist", 1, 3, 0, ".aa", 1, 0, 1)                            \
  X(98, getdirlist, "getdirlist", 1, 3, 0, ".aa", 1, 0, 1)                      \
  X(99, debug_function, "debug_function", 0, 1, 0, ".", 0, 1, 1)               \
  X(100, debug_get_frame, "debug_get_frame", 1, 2, 0, "ia", 1, 0, 1)            \
  X(101, debug_get_stack_var, "debug_get_stack_var", 2, 3, 0, "i..", 1, 1, 1)   \
  X(102, debug_set_stack_var, "debug_set_stack_var", 3, 3, 0, "i..", 1, 0, 1)   \
  X(103, rmfile, "rmfile", 1, 1, 0, ".", 1, 0, 1)                               \
  X(104, rmdir, "rmdir", 1, 1, 0, ".", 1, 0, 1)                                 \
  X(105, mkdir, "mkdir", 1, 1, 0, ".", 1, 0, 1)                                 \
  X(106, rename, "rename", 2, 2, 0, "..", 1, 0, 1)                              \
  X(107, registercallback, "registercallback", 1, 2, 0, "..", 1, 0, 1)          \
  X(108, unregistercallback, "unregistercallback", 1, 1, 0, ".", 1, 0, 1)       \
  X(109, chmod, "chmod", 2, 2, 0, "..", 1, 1, 1)                                \
  X(110, chsize, "chsize", 2, 2, 0, ".i", 1, 1, 1)                              \
  X(111, argval, "argval", 1, 1, 0, "i", 1, 1, 1)                               \
  X(112, ferror, "ferror", 1, 2, 0, ".i", 1, 0, 1)                              \
  X(113, char, "char", 1, 15, 1, "iiiii", 3, 0, 1)                              \
  X(114, stat, "stat", 1, 3, 0, ".ai", 3, 0, 1)                                 \
  X(115, paste, "paste", 2, 15, 1, ".....", 3, 0, 1)                            \
  X(116, convertnum, "convertnum", 1, 2, 0, ".i", 1, 0, 1)                      \
  X(117, call, "call", 1, 15, 1, ".....", 1, 1, 1)                              \
  X(118, calla, "calla", 2, 3, 0, ".a.", 1, 1, 1)                               \
  X(119, fdopen, "fdopen", 2, 2, 0, "i.", 6, 0, 1)                              \
  X(120, table, "table", 0, 15, 1, ".....", 5, 0, 1)

enum BuiltinNumber : int {
#define VEX_X(no, ident, name, mn, mx, open, kinds, result, varies, callable) BI_##ident = no,
  VEX_BUILTINS(VEX_X)
#undef VEX_X
};

// Argument kinds of a recorded signature (3 bits per position).
enum ArgumentKind : uint8_t { kArgAny = 0, kArgInt = 1, kArgFloat = 2, kArgString = 3, kArgArray = 5 };

struct BuiltinInfo {
  const char* name;
  uint8_t min_args, max_args;  // max 15 = no maximum
  bool open_ended;
  const char* kinds;           // up to five of ". i f s a"
  uint8_t result_tag;          // 0 = none
  bool result_varies;
  bool callable;               // may be called by name at run time
  // The words recorded in the built-in's symbol record (first definition entry).
  uint16_t entry_word() const;   // kind 14 in the low 4 bits, bit 4 callable, bit 7 open-ended
  uint16_t count_word() const;   // bits 0-3 min, 4-7 max, 8-11 result tag, 12-15 = 2 when varies
  uint16_t kinds_word() const;   // 3 bits per position, first parameter lowest
};
extern const BuiltinInfo builtins[kBuiltinCount + 1];  // index = number; [0] unused

// ---------------------------------------------------------------------------
// Stored records
// ---------------------------------------------------------------------------

// String object: u32 length, i16 reference count (at least 1 in an image),
// 2 filler bytes, the bytes, a NUL.  The image writer places every string
// object at an offset that is a multiple of 4.
constexpr size_t kStringHeaderSize = 8;

// Function code: 10-byte header, then the instructions.
constexpr size_t kFunctionHeaderSize = 10;
enum FunctionHeaderOffset : size_t {
  kFnOffOne = 0,          // u16, written as 1
  kFnOffParamCount = 2,   // u16 declared parameters
  kFnOffUnused = 4,       // u16
  kFnOffSourceIndex = 6,  // u16 source-file table index, 0xFFFF = none
  kFnOffNameList = 8,     // u16 offset from the function start of "params;locals"
};
constexpr uint16_t kNoSourceFile = 0xFFFF;
constexpr uint8_t kFunctionFiller = 0x20;  // pads after the final RETURN

// Source-file table entry (20 bytes).
constexpr size_t kSourceEntrySize = 20;
enum SourceEntryOffset : size_t {
  kSrcOffName = 0, kSrcOffMtime = 4, kSrcOffSize = 8, kSrcOffStamp = 12, kSrcOffReserved = 16,
};

// Symbol record: u16 kind word (low 4 bits kind), u16 definition count,
// u16 identifier, u16 unused, then count x 10-byte definition entries:
// u16 entry word (bits 7-15 source-file index, low 4 bits entry kind; in a
// built-in's record bit 4 = callable, bit 7 = open-ended), u16 identifier (a
// built-in: count word), u16 third word (a built-in: kinds word; otherwise the
// number SYMINFO/FUNINFO show), 4 bytes not interpreted.
constexpr size_t kSymbolHeaderSize = 8;
constexpr size_t kSymbolEntrySize = 10;
enum SymbolKind : uint8_t {
  kSymUserGlobal = 4, kSymPredefinedGlobal = 12, kSymSpecial = 13, kSymBuiltin = 14,
};
// Definition entry kinds: 1 function, 2 file-local function, 4 global,
// 5 file-local global, 6 declared-only name (identifier may be 0).
enum DefinitionKind : uint8_t {
  kDefFunction = 1, kDefFileFunction = 2, kDefGlobal = 4, kDefFileGlobal = 5, kDefOther = 6,
};
// Kind word of a user function's symbol record (not one of the kinds above).
constexpr uint8_t kSymFunction = 1;
// Kind word of a foreign function's symbol record.
constexpr uint8_t kSymForeign = 3;

// Stored array (the symbol table): 20-byte header, then storage elsewhere.
//   +0  i16 reference count      +2 u8 kind (1 = hash array)   +3 u8 slot size (20)
//   +4  u8 watch flag            +5 u8 filler (0)              +6 u16 capacity exponent
//   +8  u32 capacity             +12 u32 count                 +16 u32 storage address
// Capacity at most 256: storage is capacity x 20-byte slots.  Above 256 the
// capacity is a multiple of 256 and storage is a table of capacity/256 u32
// page addresses, each page 256 slots.  Slot: u32 hash (0 = empty), u32 key
// (image address of a string object), 12-byte stored cell whose tag is 1 and
// whose payload's first four bytes hold the image address of the symbol record.
constexpr size_t kStoredArrayHeaderSize = 20;
constexpr size_t kHashSlotSize = 20;
constexpr uint32_t kArrayPageSlots = 256;

// The array hash: h = rotl32(h, 6) + c + 4h over every byte; 9h, or 1 when 0.
inline uint32_t array_hash(const unsigned char* bytes, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) h = ((h << 6) | (h >> 26)) + bytes[i] + 4u * h;
  h *= 9u;
  return h ? h : 1u;
}

}  // namespace imgfmt
