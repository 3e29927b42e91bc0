// Cells and string objects: the runtime's one value record and the
// reference-counted byte string that string-like cells point to.
//
// Owns: the shared empty string (empty_string).  Retain/release are inline
// because every instruction copies cells; tags below 3 need no work.
//
// Ownership rule: whoever holds a cell holds one reference to its string
// object, array, pattern or stream.  Copying a cell that will live on takes a
// reference (cell_retain); overwriting or dropping one releases it
// (cell_release).  Functions that return a String* return it with one
// reference owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

// Value tags.  The numbers are fixed: images and the type-name table use them.
enum Tag : int16_t {
  TAG_UNINIT = 0,
  TAG_INT = 1,
  TAG_FLOAT = 2,
  TAG_STRING = 3,
  TAG_FIELD = 4,          // text read from input: compares as a number when it looks like one
  TAG_ARRAY = 5,
  TAG_FILEID = 6,
  TAG_REGEX = 7,
  TAG_REF = 8,            // places holds the reference kind
  TAG_ADDRESS = 9,
  TAG_VMSTRING = 10,
  TAG_VMFIELD = 11,
  TAG_PACKED_ARRAY = 12,
  TAG_RAW_POINTER = 13,
  // Frame markers (call frames on the evaluation stack, never values).
  TAG_FRAME_RULE = 29,
  TAG_FRAME_COMPILED = 30,
  TAG_FRAME_NATIVE = 31,
};

// Reference kinds of a TAG_REF cell (held in places).
enum RefKind : int16_t {
  REF_GLOBAL = 1,   // v.i = global identifier 8000-9999
  REF_SPECIAL = 2,  // v.i = special identifier 200-236
  REF_LOCAL = 3,    // v.c = a local cell of an active frame
  REF_FIELD = 4,    // v.i = field number
  REF_ELEMENT = 5,  // v.elem = array + key
};

// String object, in exactly the stored layout of an image: u32 length, i16
// reference count, 2 reserved bytes, the bytes and a NUL.  Image string
// objects are used in place, so the in-memory and stored records are one.
struct String {
  uint32_t length;
  int16_t refs;
  uint16_t reserved;
  char bytes[1];  // really length + 1 bytes; allocated as length + 9
};
static_assert(offsetof(String, bytes) == 8);

constexpr int16_t kPermanentRefs = 32000;

struct Array;
struct Pattern;
struct Stream;
struct Cell;

// Target of a kind-5 reference: an array element.  Reference counted so that
// the 16-byte cell can hold it by one pointer; holds a reference to the array
// and to the key.
struct ElementRef {
  int32_t refs;
  Array* array;
  String* key;
};
// A new element reference (count 1) taking its own references to a and key.
ElementRef* element_ref_new(Array* a, String* key);

// The cell.  Images store cells as 12 packed bytes (i16 tag, 8-byte payload,
// i16 places); in memory it is 16 bytes so the payload can hold a pointer.
// `aux` is free for frame cells and other internal uses.
struct Cell {
  int16_t tag;
  int16_t places;  // float: decimal places; ref: reference kind
  uint32_t aux;
  union {
    int32_t i;
    uint32_t u;
    double d;
    String* s;
    Array* a;
    Pattern* re;
    Stream* f;
    Cell* c;
    ElementRef* elem;
    void* p;
    uint64_t bits;
  } v;
};
static_assert(sizeof(Cell) == 16);

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

extern String* empty_string;  // shared, permanent, length 0

void strings_init();  // creates the shared empty string

String* string_new(const char* bytes, size_t length);  // count 1
String* string_from_text(const char* text);            // NUL-terminated source
String* string_alloc(size_t length);                   // uninitialised bytes, NUL placed
String* string_copy(const String* s);                  // new object, same bytes
void string_free(String* s);                           // the block itself (count reached 0)

[[noreturn]] void internal_error(unsigned number);  // diagnostics

inline void string_retain(String* s) {
  if (!s || s->refs <= 0) internal_error(0x1401);
  if (s->refs <= kPermanentRefs) ++s->refs;
}

inline void string_release(String* s) {
  if (!s || s->refs <= 0) internal_error(0x1403);
  if (s->refs >= kPermanentRefs) return;
  if (--s->refs == 0) string_free(s);
}

// ---------------------------------------------------------------------------
// Retain and release by tag
// ---------------------------------------------------------------------------

void cell_retain_slow(Cell* c);   // tags 3 and up
void cell_release_slow(Cell* c);  // tags 3 and up

// Strings and fields, the cells copied most (records, fields, operands),
// are counted here; other kinds go through the slow path.
inline void cell_retain(Cell* c) {
  if ((c->tag == TAG_STRING || c->tag == TAG_FIELD) && c->v.s) string_retain(c->v.s);
  else if (c->tag >= TAG_STRING) cell_retain_slow(c);
}
inline void cell_release(Cell* c) {
  if ((c->tag == TAG_STRING || c->tag == TAG_FIELD) && c->v.s) string_release(c->v.s);
  else if (c->tag >= TAG_STRING) cell_release_slow(c);
}
// Release and make the cell uninitialised.
inline void cell_clear(Cell* c) {
  cell_release(c);
  c->tag = TAG_UNINIT;
  c->places = 0;
  c->v.bits = 0;
}
// *dst = copy of *src with a new reference (dst's old value is not released).
inline void cell_copy(Cell* dst, const Cell* src) {
  *dst = *src;
  cell_retain(dst);
}
// Release *dst, then copy *src into it with a new reference.
inline void cell_assign(Cell* dst, const Cell* src) {
  Cell tmp = *src;
  cell_retain(&tmp);
  cell_release(dst);
  *dst = tmp;
}

inline void set_uninit(Cell* c) { c->tag = TAG_UNINIT; c->places = 0; c->v.bits = 0; }
inline void set_int(Cell* c, int32_t i) { c->tag = TAG_INT; c->places = 0; c->v.bits = 0; c->v.i = i; }
inline void set_float(Cell* c, double d, int places) {
  c->tag = TAG_FLOAT; c->places = int16_t(places); c->v.d = d;
}
// The cell takes over the caller's reference to s.
inline void set_string(Cell* c, String* s) { c->tag = TAG_STRING; c->places = 0; c->v.bits = 0; c->v.s = s; }
inline void set_field(Cell* c, String* s) { c->tag = TAG_FIELD; c->places = 0; c->v.bits = 0; c->v.s = s; }

// ---------------------------------------------------------------------------
// Conversions and comparisons
// ---------------------------------------------------------------------------

// Set by the output statements while they convert their operands: floats
// then convert with OFMT instead of CONVFMT.
extern bool output_context;

String* to_string(const Cell* c);      // one reference owned by the caller
// Takes over c's own reference where it can; c is left uninitialised.
String* to_string_consuming(Cell* c);
void to_number(const Cell* c, Cell* out);  // out: int or float
int32_t to_int(const Cell* c, bool unsigned_mode = false);
double to_double(const Cell* c);           // to_number, as a double
// Scans a NUL-terminated text; returns whether it looks numeric.  Strict mode
// also computes the value into out (int or float with places) and raises the
// floating-point conditions.
bool scan_number(const char* text, bool strict, Cell* out);
// The same over counted bytes: the text ends at length (an embedded NUL is an
// ordinary non-digit).  out may be null when only the classification counts.
bool scan_text(const char* text, size_t length, bool strict, Cell* out);
// Float zero test with places: 0 when it counts as zero, else -1 or 1.
int float_sign(double d, int places);
int truth(const Cell* c);
// op: the COMPARE operand (0 < 2 <= 4 > 6 >= 8 == 10 !=); result <0, 0, >0.
int compare(int op, const Cell* a, const Cell* b);
int type_class(const Cell* c);
const char* type_name(int tag);

// ---------------------------------------------------------------------------
// Special variables and globals
// ---------------------------------------------------------------------------

// Status: 0 success, 1 id outside both ranges, 2 special id without hook.
int read_special(int id, Cell* out);
int write_special(int id, Cell* value);  // value is not consumed
void specials_init();  // start values of every special variable

// Hook of a special variable: mode 0 reads into cell, mode 1 writes cell.
using SpecialHook = void (*)(int mode, Cell* cell, void* argument);
void special_set_hook(int id, SpecialHook hook, void* argument);

// Integer storage of the integer-hook specials, for fast access by the
// modules that own their meaning.
int32_t* special_int_storage(int id);
String* special_string(int id);  // current string of a string-hook special (no new reference)

// Global variable table (ids 8000-9999), created by linking.  The table
// is special.cpp's; it is read here so that the library modules that look
// up a global for every record or print pay no call for it.
void globals_init(int count);
extern Cell* global_table;
extern int global_table_length;
[[noreturn]] void global_cell_fault(int id);  // internal errors 0x2101 / 0x2102
inline Cell* global_cell(int id) {
  unsigned index = unsigned(id - 8000);
  if (index >= unsigned(global_table_length) || !global_table) global_cell_fault(id);
  return &global_table[index];
}
inline int global_count() { return global_table_length; }
