// Foreign function calls and callbacks: resolving the descriptors of
// declared external functions (library and entry point, searched through
// DLLS), converting argument cells by their type codes, the call through
// libffi and the conversion of its result; the callback slots with their
// trampolines; the call and calla built-ins.
//
// Owns: the table of entry points found (beside the image, which stays as
// loaded) and the three callback slots.
//
// A descriptor: u16 parameter word (low 7 bits the count), u16 return word
// (low 4 bits the result code, 0x20 unsigned, 0x40 and 0x80 the decorated
// second names), u32 entry (unused here: entries live in the native table),
// the parameter type codes from byte 8, the name text from byte 28:
// library, ':' or ';', function name.
//
// Internal errors: 0x4E01 argument type code, 0x4E02 result type code,
// 0x4E03 descriptor outside its segment or with more than 20 parameters,
// 0x4E04 name text without ':' or ';', 0x4E05 libffi refused the signature.
#include "builtins/foreign.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

// 32-bit Windows calls through the platform's own i386 call path (no libffi
// there); everywhere else libffi makes the call.
#if defined(_WIN32) && defined(__i386__)
#define VEX_I386_CALLS 1
#else
#define VEX_I386_CALLS 0
#include <ffi.h>
#endif

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/loader.h"
#include "platform/platform.h"

using namespace imgfmt;

namespace {

constexpr size_t kTypesOffset = 8;
constexpr size_t kNameOffset = 28;
constexpr size_t kMaxNameText = 512;

// Argument type codes (the unsigned variant of an integer type adds 32).
enum ArgCode {
  ARG_SHORT = 1, ARG_INT = 2, ARG_LONG = 3, ARG_DOUBLE = 4, ARG_FLOAT = 5,
  ARG_STRING_OBJECT = 6, ARG_CHARS = 7, ARG_POINTER = 8, ARG_CELL = 9, ARG_CHAR = 10,
  ARG_SHORT_REF = 17, ARG_INT_REF = 18, ARG_LONG_REF = 19, ARG_DOUBLE_REF = 20, ARG_FLOAT_REF = 21,
};
constexpr int kUnsignedArg = 32;
constexpr uint16_t kResultUnsigned = 0x20, kDecorated = 0x40, kAnsi = 0x80;

struct ForeignEntry {
  const unsigned char* descriptor;  // the resolved descriptor this entry describes
  void* entry;                      // null until found
  bool prepared;
#if !VEX_I386_CALLS
  ffi_cif cif;
  ffi_type* types[kForeignMaxParams];
#endif
};

ForeignEntry* entries = nullptr;
int entry_count = 0;

int callback_slots[kCallbackSlots];

// How a slot's entry returns to the library that called it: with the number
// of 32-bit argument words it removes itself (a stdcall caller), or leaving
// them to the caller (kCdeclCaller).  Chosen by registercallback's second
// argument; only 32-bit Windows has the two conventions, elsewhere it is
// checked and kept but changes nothing.
constexpr int kCdeclCaller = -1;
constexpr int kCallbackWords = 4;
int callback_kinds[kCallbackSlots] = {kCallbackWords, kCallbackWords, kCallbackWords};

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

struct Descriptor {
  const unsigned char* bytes;
  int params;
  uint16_t return_word;
  const char* text;  // library, separator, function name (NUL-terminated)
};

// The checked descriptor of id: whole header, type codes and a terminated
// name text inside its segment.
Descriptor read_descriptor(int id) {
  uint32_t address = foreign_entry(id);
  if (address == 0) internal_error(0x4E03);
  Descriptor d;
  d.bytes = resolve(address, kNameOffset + 1);
  size_t available = segment_bytes_after(address);
  if (!std::memchr(d.bytes + kNameOffset, 0, available - kNameOffset)) internal_error(0x4E03);
  d.params = read_u16(d.bytes) & 0x7F;
  if (d.params > kForeignMaxParams) internal_error(0x4E03);
  d.return_word = read_u16(d.bytes + 2);
  d.text = reinterpret_cast<const char*>(d.bytes + kNameOffset);
  return d;
}

ForeignEntry* entry_of(int id, const Descriptor& d) {
  int count = foreign_count();
  if (!entries || entry_count != count) {
    release(entries);
    entries = static_cast<ForeignEntry*>(allocate_zeroed(size_t(count) * sizeof(ForeignEntry)));
    entry_count = count;
  }
  ForeignEntry* e = &entries[id - kForeignFirst];
  if (e->descriptor != d.bytes) {
    std::memset(e, 0, sizeof *e);
    e->descriptor = d.bytes;
  }
  return e;
}

int base_code(int code) { return code > kUnsignedArg ? code - kUnsignedArg : code; }

#if VEX_I386_CALLS
// The stack words of an argument (a double takes two); an internal error for
// a code without a machine argument.
int argument_words(int code) {
  bool is_unsigned = code > kUnsignedArg;
  static constexpr unsigned char integer_codes[] = {ARG_SHORT, ARG_INT, ARG_LONG, ARG_CHAR,
                                                    ARG_SHORT_REF, ARG_INT_REF, ARG_LONG_REF};
  if (is_unsigned && !std::memchr(integer_codes, base_code(code), sizeof integer_codes)) internal_error(0x4E01);
  int base = base_code(code);
  if (base == ARG_DOUBLE) return 2;
  if ((base >= ARG_SHORT && base <= ARG_CHAR) || (base >= ARG_SHORT_REF && base <= ARG_FLOAT_REF)) return 1;
  internal_error(0x4E01);
}

// Whether the result comes from the floating-point stack; an internal error
// for an unknown result code.
bool result_floating(uint16_t return_word) {
  switch (return_word & 0xF) {
    case 1: case 2: case 3: case 6: case 7: case 8: case 10: return false;
    case 4: case 5: return true;
    default: internal_error(0x4E02);
  }
}
#else
ffi_type* argument_type(int code) {
  bool is_unsigned = code > kUnsignedArg;
  // Only the integer types have an unsigned variant.
  static constexpr unsigned char integer_codes[] = {ARG_SHORT, ARG_INT, ARG_LONG, ARG_CHAR,
                                                    ARG_SHORT_REF, ARG_INT_REF, ARG_LONG_REF};
  if (is_unsigned && !std::memchr(integer_codes, base_code(code), sizeof integer_codes)) internal_error(0x4E01);
  switch (base_code(code)) {
    case ARG_SHORT: return is_unsigned ? &ffi_type_uint16 : &ffi_type_sint16;
    case ARG_INT:
    case ARG_LONG: return is_unsigned ? &ffi_type_uint32 : &ffi_type_sint32;
    case ARG_DOUBLE: return &ffi_type_double;
    case ARG_FLOAT: return &ffi_type_float;
    case ARG_STRING_OBJECT: case ARG_CHARS: case ARG_POINTER: case ARG_CELL:
    case ARG_SHORT_REF: case ARG_INT_REF: case ARG_LONG_REF: case ARG_DOUBLE_REF: case ARG_FLOAT_REF:
      return &ffi_type_pointer;
    case ARG_CHAR: return is_unsigned ? &ffi_type_uchar : &ffi_type_schar;
    default: internal_error(0x4E01);
  }
}

ffi_type* result_type(uint16_t return_word) {
  bool is_unsigned = return_word & kResultUnsigned;
  switch (return_word & 0xF) {
    case 1: return is_unsigned ? &ffi_type_uint16 : &ffi_type_sint16;
    case 2: case 3: return is_unsigned ? &ffi_type_uint32 : &ffi_type_sint32;
    case 4: return &ffi_type_double;
    case 5: return &ffi_type_float;
    case 6: case 7: case 8: return &ffi_type_pointer;
    case 10: return is_unsigned ? &ffi_type_uchar : &ffi_type_schar;
    default: internal_error(0x4E02);
  }
}
#endif

// Looks the function up in one library: the plain name, then the decorated
// second name where the declaration and the platform allow it.
void* find_in_library(OsLibrary* library, const char* function, const Descriptor& d, bool decorated) {
  if (void* entry = os_library_symbol(library, function)) return entry;
  char second[kMaxNameText + 16];
  if (decorated && os_library_decorated_names &&
      foreign_decorated_name(function, d.return_word, d.bytes + kTypesOffset, d.params, second, sizeof second))
    return os_library_symbol(library, second);
  return nullptr;
}

// Finds the entry point (first call; kept once found).  Warnings name what
// could not be found; null leaves the call undone.
void* find_entry(const Descriptor& d) {
  const char* separator = std::strchr(d.text, ':');
  bool decorated = false;
  if (!separator) {
    separator = std::strchr(d.text, ';');
    decorated = true;
  }
  if (!separator) internal_error(0x4E04);
  char library_name[kMaxNameText];
  size_t length = size_t(separator - d.text);
  if (length >= sizeof library_name) length = sizeof library_name - 1;
  std::memcpy(library_name, d.text, length);
  library_name[length] = '\0';
  const char* function = separator + 1;

  if (library_name[0]) {
    OsLibrary* library = os_library_load(library_name);
    if (!library) {
      report('w', "Could not load library: '%s' (%s)", library_name, os_library_error());
      return nullptr;
    }
    if (void* entry = find_in_library(library, function, d, decorated)) return entry;
    os_library_free(library);
    report('w', "Could not find function '%s' in library: '%s'", function, library_name);
    return nullptr;
  }

  // The libraries of DLLS in order; each that lacks the function is let go.
  String* list = special_string(SV_DLLS);
  const char* p = list ? list->bytes : "";
  const char* end = list ? list->bytes + list->length : p;
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    size_t n = size_t(p - start);
    if (n == 0 || n >= sizeof library_name) continue;
    std::memcpy(library_name, start, n);
    library_name[n] = '\0';
    OsLibrary* library = os_library_load(library_name);
    if (!library) continue;
    if (void* entry = find_in_library(library, function, d, decorated)) return entry;
    os_library_free(library);
  }
  report('w', "Could not find DLL function '%s'; specify name in extern declaration", function);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

union ArgValue {
  int16_t s16;
  uint16_t u16;
  int32_t s32;
  uint32_t u32;
  signed char s8;
  unsigned char u8;
  double d;
  float f;
  void* p;
};

// Whether a value passed for a numeric pointer parameter reads as a number.
bool numeric(const Cell* c) {
  switch (c->tag) {
    case TAG_UNINIT: case TAG_INT: case TAG_FLOAT: return true;
    case TAG_STRING: case TAG_FIELD: case TAG_VMSTRING: case TAG_VMFIELD:
      return scan_text(c->v.s->bytes, c->v.s->length, false, nullptr);
    default: return false;
  }
}

bool has_characters(const Cell* c) {
  return c->tag == TAG_STRING || c->tag == TAG_FIELD || c->tag == TAG_ADDRESS || c->tag == TAG_VMSTRING ||
         c->tag == TAG_VMFIELD;
}

// A machine pointer for a (char*) or (void*) parameter.
void* pointer_argument(const Cell* c, bool chars) {
  if (has_characters(c)) return c->v.s->bytes;
  switch (c->tag) {
    case TAG_UNINIT:
      return nullptr;
    case TAG_INT:
      if (chars && c->v.i != 0) report('n', "non-zero integer value supplied as (char*) argument");
      return reinterpret_cast<void*>(uintptr_t(uint32_t(c->v.i)));
    case TAG_RAW_POINTER:
      return reinterpret_cast<void*>(uintptr_t(c->v.bits));
    case TAG_FLOAT:
      // A converted machine address: the exact whole number.
      if (c->v.d >= 0 && c->v.d < 18446744073709551616.0 && c->v.d == std::floor(c->v.d))
        return reinterpret_cast<void*>(uintptr_t(uint64_t(c->v.d)));
      break;
    case TAG_FILEID:
      if (!chars) return reinterpret_cast<void*>(uintptr_t(uint32_t(to_int(c))));
      break;
    default:
      break;
  }
  report('e', chars ? "%s supplied as (char*) argument" : "%s supplied as (void*) argument", type_name(c->tag));
  return nullptr;
}

int char_argument(const Cell* c) {
  switch (c->tag) {
    case TAG_INT: return c->v.i & 0xFF;
    case TAG_FLOAT: return to_int(c) & 0xFF;
    case TAG_ARRAY: report('n', "table supplied as char paramter"); return 0;
    default: return has_characters(c) ? static_cast<unsigned char>(c->v.s->bytes[0]) : 0;
  }
}

float narrow_float(double value) {
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) return value > 0 ? HUGE_VALF : -HUGE_VALF;
  return float(value);
}

// A variable passed by reference: where its value lives during the call.
struct ByReference {
  Cell* target;   // the cell the library writes through
  Cell* ref;      // the reference to write back through (special, field, element), or null
  Cell copy;      // the value of such a reference during the call
  int code;
};

// Converts the by-reference target in place and returns the address the
// library receives.
void* reference_argument(Cell* arg, int code, ByReference* r) {
  r->code = code;
  r->ref = nullptr;
  set_uninit(&r->copy);
  if (arg->tag == TAG_REF && (arg->places == REF_GLOBAL || arg->places == REF_LOCAL)) {
    r->target = reference_target(arg);
  } else if (arg->tag == TAG_REF) {
    read_through_reference(arg, &r->copy, false);
    r->ref = arg;
    r->target = &r->copy;
  } else {
    r->target = arg;  // not a variable: the call may write into the argument cell
  }
  Cell* t = r->target;
  switch (base_code(code)) {
    case ARG_SHORT_REF: case ARG_INT_REF: case ARG_LONG_REF: {
      if (!numeric(t)) report('n', "non-numeric argument supplied for int*, short* or long* parameter");
      int32_t value = to_int(t, code > kUnsignedArg);
      cell_release(t);
      set_int(t, value);
      if (code == ARG_SHORT_REF + kUnsignedArg) t->v.i &= 0xFFFF;
      return &t->v.i;
    }
    case ARG_DOUBLE_REF: {
      if (!numeric(t)) report('n', "non-numeric argument supplied for double* parameter");
      double value = to_double(t);
      cell_release(t);
      set_float(t, value, 400);
      return &t->v.d;
    }
    default: {  // float*
      if (!numeric(t)) report('n', "non-numeric argument supplied for float* parameter");
      double value = to_double(t);
      cell_release(t);
      set_int(t, 0);  // holds the float's bits during the call
      float narrow = narrow_float(value);
      std::memcpy(&t->v, &narrow, sizeof narrow);
      return &t->v;
    }
  }
}

void finish_reference(ByReference* r) {
  Cell* t = r->target;
  switch (base_code(r->code)) {
    case ARG_SHORT_REF:
      if (r->code == ARG_SHORT_REF) t->v.i = int16_t(t->v.i);
      break;
    case ARG_FLOAT_REF: {
      float narrow;
      std::memcpy(&narrow, &t->v, sizeof narrow);
      set_float(t, double(narrow), 400);
      break;
    }
    default:
      break;
  }
  if (r->ref) write_through_reference(r->ref, &r->copy);
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

union ResultValue {
#if VEX_I386_CALLS
  uint32_t word;
#else
  ffi_arg word;
#endif
  double d;
  float f;
  void* p;
};

void store_result(uint16_t return_word, const ResultValue& r, Cell* result) {
  bool is_unsigned = return_word & kResultUnsigned;
  switch (return_word & 0xF) {
    case 1:
      set_int(result, is_unsigned ? int32_t(uint16_t(r.word)) : int32_t(int16_t(r.word)));
      return;
    case 2: case 3: {
      uint32_t bits = uint32_t(r.word);
      if (is_unsigned && bits >= 0x80000000u) set_float(result, double(bits), 400);
      else set_int(result, int32_t(bits));
      return;
    }
    case 4: set_float(result, r.d, 400); return;
    case 5: set_float(result, double(r.f), 400); return;
    case 6: {
      String* s = static_cast<String*>(r.p);
      if (!s) return;
      string_retain(s);
      set_string(result, s);
      return;
    }
    case 7: {
      const char* text = static_cast<const char*>(r.p);
      if (text) set_string(result, string_from_text(text));
      return;
    }
    case 8:
      result->tag = TAG_RAW_POINTER;
      result->places = 0;
      result->v.bits = uint64_t(reinterpret_cast<uintptr_t>(r.p));
      return;
    case 10:
      set_int(result, is_unsigned ? int32_t(uint8_t(r.word)) : int32_t(static_cast<signed char>(r.word)));
      return;
    default:
      internal_error(0x4E02);
  }
}

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

// One machine word a library passes: an int cell when it is a 32-bit value
// (sign- or zero-extended), else the whole word as a machine address.
void word_cell(uintptr_t word, Cell* c) {
  uint64_t w = word;
  if (w >> 32 == 0 || int64_t(w) == int64_t(int32_t(uint32_t(w)))) {
    set_int(c, int32_t(uint32_t(w)));
  } else {
    c->tag = TAG_RAW_POINTER;
    c->places = 0;
    c->v.bits = w;
  }
}

intptr_t run_callback(int slot, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  int id = callback_slots[slot];
  if (id == 0) {
    report('e', "Attempt to call unregistered call back function");
    return 0;
  }
  // After exit (or next) the program is unwinding: later calls of the
  // library run no more of it.
  if (engine.control) return 0;
  Cell args[4];
  word_cell(w1, &args[0]);
  word_cell(w2, &args[1]);
  word_cell(w3, &args[2]);
  word_cell(w4, &args[3]);
  Cell out;
  set_uninit(&out);
  call_user_function(id, 4, args, &out);
  intptr_t value;
  switch (out.tag) {
    case TAG_INT: value = out.v.i; break;
    case TAG_RAW_POINTER: value = intptr_t(out.v.bits); break;
    case TAG_ADDRESS: value = reinterpret_cast<intptr_t>(out.v.s->bytes); break;
    default: value = to_int(&out); break;
  }
  cell_release(&out);
  return value;
}

#if VEX_I386_CALLS
// On 32-bit Windows the slots' entries are the platform's: they hand over
// the argument words and remove as many of them on return as the slot's
// kind says.  A stdcall slot of fewer than four words gives 0 for the
// others; a cdecl slot cannot know the count and reads four (the words past
// the caller's arguments lie in its own frame).
uint64_t slot_entered(int slot, const uint32_t* words) {
  int kind = callback_kinds[slot];  // before the function may free the slot
  int count = kind == kCdeclCaller ? kCallbackWords : kind;
  uintptr_t w[kCallbackWords] = {};
  for (int i = 0; i < count; ++i) w[i] = words[i];
  uint32_t value = uint32_t(run_callback(slot, w[0], w[1], w[2], w[3]));
  uint64_t removed = kind == kCdeclCaller ? 0 : uint64_t(4 * kind);
  return removed << 32 | value;
}
#else
intptr_t trampoline0(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) { return run_callback(0, a, b, c, d); }
intptr_t trampoline1(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) { return run_callback(1, a, b, c, d); }
intptr_t trampoline2(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) { return run_callback(2, a, b, c, d); }

using Trampoline = intptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
const Trampoline trampolines[kCallbackSlots] = {trampoline0, trampoline1, trampoline2};
#endif

// The calling convention a registercallback's second argument names:
// "stdcall" (four words), "stdcall N" (N words, 0-4) or "cdecl", in any
// case, with blanks around.  False for anything else.
bool callback_kind(const Cell* c, int* kind) {
  String* text = to_string(c);
  const char* p = text->bytes;
  const char* end = p + text->length;
  auto blanks = [&] { while (p < end && (*p == ' ' || *p == '\t')) ++p; };
  auto word = [&](const char* w) {
    size_t n = std::strlen(w);
    if (size_t(end - p) < n) return false;
    for (size_t i = 0; i < n; ++i)
      if ((p[i] | 0x20) != w[i]) return false;
    p += n;
    return true;
  };
  bool good = false;
  blanks();
  if (word("cdecl")) {
    *kind = kCdeclCaller;
    good = true;
  } else if (word("stdcall")) {
    *kind = kCallbackWords;
    good = true;
    if (p < end && (*p == ' ' || *p == '\t')) {
      blanks();
      if (p < end && *p >= '0' && *p <= '0' + kCallbackWords) *kind = *p++ - '0';
    }
  }
  blanks();
  good = good && p == end;
  string_release(text);
  return good;
}

// The identifier of a program function named by the argument, or 0.
int program_function(const Cell* name_cell) {
  String* name = to_string(name_cell);
  int id = lookup_name(name->bytes);
  string_release(name);
  return id >= kFunctionFirst && id <= kFunctionLast && function_entry(id) ? id : 0;
}

// The engine reaches this module only through its hook; installing it here
// keeps start-up free of knowledge about foreign calls.
const bool hook_installed = (foreign_call_hook = foreign_call, true);

// Reports a call-by-name message at its level ("w:" or "n:").
void report_call_message(const char* message) {
  if (!message[0]) return;
  char letter = message[0] == 'n' ? 'n' : 'w';
  report(letter, "%s", message[1] == ':' ? message + 2 : message);
}

}  // namespace

// ---------------------------------------------------------------------------
// The call
// ---------------------------------------------------------------------------

void foreign_call(int id, int count) {
  Cell* result = builtin_result();
  Descriptor d = read_descriptor(id);
  ForeignEntry* e = entry_of(id, d);
  if (!e->entry) {
    e->entry = find_entry(d);
    if (!e->entry) return;
  }
  const unsigned char* codes = d.bytes + kTypesOffset;
  if (!e->prepared) {
#if VEX_I386_CALLS
    for (int i = 0; i < d.params; ++i) argument_words(codes[i]);
    result_floating(d.return_word);
#else
    for (int i = 0; i < d.params; ++i) e->types[i] = argument_type(codes[i]);
    if (ffi_prep_cif(&e->cif, FFI_DEFAULT_ABI, unsigned(d.params), result_type(d.return_word), e->types) != FFI_OK)
      internal_error(0x4E05);
#endif
    e->prepared = true;
  }

  ArgValue values[kForeignMaxParams];
  void* pointers[kForeignMaxParams];
  ByReference references[kForeignMaxParams];
  bool by_reference[kForeignMaxParams] = {};
  // Arguments a malformed call leaves out are uninitialised values.
  Cell missing[kForeignMaxParams];
  for (int i = count; i < d.params; ++i) set_uninit(&missing[i]);
  for (int i = d.params - 1; i >= 0; --i) {
    int code = codes[i];
    Cell* arg = i < count ? builtin_arg(i + 1) : &missing[i];
    ArgValue& v = values[i];
    pointers[i] = &v;
    bool is_unsigned = code > kUnsignedArg;
    switch (base_code(code)) {
      case ARG_SHORT: {
        int32_t value = to_int(arg);
        if (is_unsigned) v.u16 = uint16_t(value);
        else v.s16 = int16_t(value);
        break;
      }
      case ARG_INT: case ARG_LONG:
        v.s32 = to_int(arg, is_unsigned);
        break;
      case ARG_DOUBLE: v.d = to_double(arg); break;
      case ARG_FLOAT: v.f = narrow_float(to_double(arg)); break;
      case ARG_STRING_OBJECT: {
        String* s = to_string(arg);
        cell_release(arg);
        set_string(arg, s);
        v.p = s;
        break;
      }
      case ARG_CHARS: v.p = pointer_argument(arg, true); break;
      case ARG_POINTER: v.p = pointer_argument(arg, false); break;
      case ARG_CELL:
        if (arg->tag == TAG_FIELD) arg->tag = TAG_STRING;
        v.p = arg;
        break;
      case ARG_CHAR:
        if (is_unsigned) v.u8 = static_cast<unsigned char>(char_argument(arg));
        else v.s8 = static_cast<signed char>(char_argument(arg));
        break;
      case ARG_SHORT_REF: case ARG_INT_REF: case ARG_LONG_REF: case ARG_DOUBLE_REF: case ARG_FLOAT_REF:
        v.p = reference_argument(arg, code, &references[i]);
        by_reference[i] = true;
        break;
      default:
        internal_error(0x4E01);
    }
  }

  ResultValue r;
  std::memset(&r, 0, sizeof r);
#if VEX_I386_CALLS
  // Every argument as 32-bit words, the first argument's lowest: integers
  // widened by their signedness, a float as its bits, a double as two words.
  uint32_t words[2 * kForeignMaxParams];
  size_t word_count = 0;
  for (int i = 0; i < d.params; ++i) {
    const ArgValue& v = values[i];
    bool is_unsigned = codes[i] > kUnsignedArg;
    switch (base_code(codes[i])) {
      case ARG_SHORT: words[word_count++] = is_unsigned ? uint32_t(v.u16) : uint32_t(int32_t(v.s16)); break;
      case ARG_INT: case ARG_LONG: words[word_count++] = v.u32; break;
      case ARG_CHAR: words[word_count++] = is_unsigned ? uint32_t(v.u8) : uint32_t(int32_t(v.s8)); break;
      case ARG_FLOAT: std::memcpy(&words[word_count++], &v.f, 4); break;
      case ARG_DOUBLE:
        std::memcpy(&words[word_count], &v.d, 8);
        word_count += 2;
        break;
      default: words[word_count++] = uint32_t(reinterpret_cast<uintptr_t>(v.p)); break;
    }
  }
  (void)pointers;
  double real = 0;
  bool floating = result_floating(d.return_word);
  uint64_t pair = os_call_words(e->entry, words, word_count, floating, &real);
  if (floating) {
    if ((d.return_word & 0xF) == 5) r.f = float(real);
    else r.d = real;
  } else {
    r.word = uint32_t(pair);
  }
#else
  ffi_call(&e->cif, FFI_FN(e->entry), &r, pointers);
#endif
  // What the library did to the floating-point status is no condition of the
  // program's arithmetic.
  fp_clear();
  for (int i = 0; i < d.params; ++i)
    if (by_reference[i]) finish_reference(&references[i]);
  for (int i = count; i < d.params; ++i) cell_release(&missing[i]);
  cell_release(result);
  set_uninit(result);
  store_result(d.return_word, r, result);
}

void foreign_reset() {
  release(entries);
  entries = nullptr;
  entry_count = 0;
  for (int& slot : callback_slots) slot = 0;
  for (int& kind : callback_kinds) kind = kCallbackWords;
}

bool foreign_decorated_name(const char* name, uint16_t return_word, const unsigned char* types, int params,
                            char* out, size_t size) {
  bool decorated = return_word & kDecorated, ansi = return_word & kAnsi;
  if (decorated == ansi) return false;
  int n;
  if (decorated) {
    int bytes = 0;
    for (int i = 0; i < params; ++i) bytes += base_code(types[i]) == ARG_DOUBLE ? 8 : 4;
    n = std::snprintf(out, size, "_%s@%d", name, bytes);
  } else {
    n = std::snprintf(out, size, "%sA", name);
  }
  return n > 0 && size_t(n) < size;
}

void* callback_address(int slot) {
  if (slot < 0 || slot >= kCallbackSlots) return nullptr;
#if VEX_I386_CALLS
  os_callback_handler(slot_entered);
  return os_callback_entry(slot);
#else
  return reinterpret_cast<void*>(trampolines[slot]);
#endif
}

// ---------------------------------------------------------------------------
// Built-ins
// ---------------------------------------------------------------------------

// registercallback(name [, convention]): the trampoline of the first free
// slot, which now runs the named function and returns to its caller by the
// convention (stdcall with four words when none is named).
void bi_registercallback(int count) {
  if (count < 1) return;
  int id = program_function(builtin_arg(1));
  if (id == 0) {
    report('w', "unrecognized function name");
    return;
  }
  int kind = kCallbackWords;
  if (count >= 2 && !callback_kind(builtin_arg(2), &kind)) {
    String* text = to_string(builtin_arg(2));
    report('w', "unrecognized calling convention '%s'", text->bytes);
    string_release(text);
    return;
  }
  for (int k = 0; k < kCallbackSlots; ++k) {
    if (callback_slots[k] != 0) continue;
    callback_slots[k] = id;
    callback_kinds[k] = kind;
    Cell* result = builtin_result();
    result->tag = TAG_RAW_POINTER;
    result->places = 0;
    result->v.bits = uint64_t(reinterpret_cast<uintptr_t>(callback_address(k)));
    return;
  }
  report('w', "Too many call back functions registered");
}

// unregistercallback(name): frees the first slot that holds the function.
void bi_unregistercallback(int count) {
  int id = count >= 1 ? program_function(builtin_arg(1)) : 0;
  for (int& slot : callback_slots) {
    if (id != 0 && slot == id) {
      slot = 0;
      set_int(builtin_result(), 1);
      return;
    }
  }
  set_int(builtin_result(), 0);
}

// call(name, arguments...)
void bi_call(int count) {
  if (count < 1) return;
  String* name = to_string(builtin_arg(1));
  char message[kCallMessageSize];
  call_by_name(name->bytes, count - 1, count > 1 ? builtin_arg(2) : nullptr, builtin_result(), message);
  string_release(name);
  report_call_message(message);
}

// calla(name, array [, message variable]): the arguments are the elements
// 1, 2, ... up to the first missing index.
void bi_calla(int count) {
  if (count < 2) return;
  char message[kCallMessageSize];
  message[0] = '\0';
  Cell args[kCallaElements];
  int argc = 0;
  const Cell* array_cell = builtin_arg(2);
  if (array_cell->tag != TAG_ARRAY) {
    std::snprintf(message, sizeof message, "w:calla argument not an array");
  } else {
    // Copies: the called function may change the array.
    char key[16];
    for (;;) {
      int n = std::snprintf(key, sizeof key, "%d", argc + 1);
      HashSlot* slot = array_find_text(array_cell->v.a, key, size_t(n), false);
      if (!slot) break;
      if (argc == kCallaElements) {
        std::snprintf(message, sizeof message, "w:more than 127 elements in calla array");
        break;
      }
      cell_copy(&args[argc++], &slot->value);
    }
  }
  if (!message[0]) {
    String* name = to_string(builtin_arg(1));
    call_by_name(name->bytes, argc, args, builtin_result(), message);
    string_release(name);
  }
  for (int k = 0; k < argc; ++k) cell_release(&args[k]);
  if (count < 3) {
    report_call_message(message);
    return;
  }
  Cell text;
  if (message[0]) set_string(&text, string_from_text(message));
  else set_uninit(&text);
  Cell* target = builtin_arg(3);
  if (target->tag == TAG_REF) write_through_reference(target, &text);
  else cell_release(&text);
}
