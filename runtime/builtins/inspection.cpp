// Inspection built-ins: typeof, addressof, getawkvar, setawkvar, _precof,
// _refcnt, and the machine-format conversions _cvtin and _cvtout.
#include <cstring>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/loader.h"
#include "stream/stream.h"
#include "regex/pattern.h"

namespace {

// Places given to every float that _cvtin decodes from machine bytes; numbers.cpp gives its exact
// results the same value.
constexpr int kExactPlaces = 400;
// Identifiers in this range are accepted as special variables; they are read and written through
// read_special and write_special.
constexpr int kFirstSpecial = 200, kLastSpecial = 236;
// Global variable identifiers; variable_id also requires id - 8000 to be below global_count(), so
// with 5 globals only 8000-8004 count.
constexpr int kFirstGlobal = 8000, kLastGlobal = 9999;

// The identifier of a global or special variable named by the argument, or 0.
int variable_id(const Cell* name_cell) {
  String* name = to_string(name_cell);
  // A name holding a NUL byte is never looked up, because lookup_name gets only the byte pointer
  // and would see just the part before the NUL.
  int id = std::memchr(name->bytes, 0, name->length) ? 0 : lookup_name(name->bytes);
  string_release(name);
  // Any identifier outside both accepted ranges gives 0, which the callers treat as "no such
  // variable".
  bool variable = (id >= kFirstGlobal && id <= kLastGlobal && id - kFirstGlobal < global_count()) ||
                  (id >= kFirstSpecial && id <= kLastSpecial);
  return variable ? id : 0;
}

}  // namespace

// A field is typed by its text: "12" gives "int", "3.5" gives "float" when scan_number reads it
// that way, and "abc" gives "string"; every other tag is named by type_name.
void bi_typeof(int) {
  const Cell* x = builtin_arg(1);
  const char* name;
  if (x->tag == TAG_FIELD) {
    Cell number;
    if (scan_number(x->v.s->bytes, false, &number))
      name = number.tag == TAG_FLOAT ? "float" : "int";
    else
      name = "string";
  } else {
    name = type_name(x->tag);
  }
  set_string(builtin_result(), string_from_text(name));
}

void bi_addressof(int) {
  const Cell* x = builtin_arg(1);
  // Only string and field cells have text to point at; anything else is reported and the result
  // cell is left as it was.
  if (x->tag != TAG_STRING && x->tag != TAG_FIELD) {
    report_bad_argument("addressof");
    return;
  }
  Cell* result = builtin_result();
  // The address cell shares the argument's string, so it takes a reference of its own.
  string_retain(x->v.s);
  result->tag = TAG_ADDRESS;
  result->places = 0;
  // All of v.bits is cleared before the pointer is stored, so no stale bytes remain; pack's
  // address_of reads v.bits whole for an address cell.
  result->v.bits = 0;
  result->v.s = x->v.s;
}

void bi_getawkvar(int count) {
  // For an unknown name the result stays as it was, but the optional flag is still written as 0.
  int id = variable_id(builtin_arg(1));
  if (id >= kFirstGlobal) {
    cell_copy(builtin_result(), global_cell(id));
  } else if (id) {
    Cell value;
    // If read_special reports a failure (non-zero), the result is left untouched.
    if (read_special(id, &value) == 0) *builtin_result() = value;
  }
  if (count >= 2) {
    Cell found;
    set_int(&found, id ? 1 : 0);
    write_through_reference(builtin_arg(2), &found);
  }
}

void bi_setawkvar(int count) {
  if (count < 2 || count > 3) internal_error(0x4001);
  int id = variable_id(builtin_arg(1));
  if (!id) {
    set_int(builtin_result(), 0);
    return;
  }
  Cell value;
  // A non-zero third argument stores the value as a field, so setawkvar("X", "12", 1) leaves a
  // value that typeof reports as "int" rather than "string".
  if (count >= 3 && to_int(builtin_arg(3)) != 0)
    set_field(&value, to_string(builtin_arg(2)));
  else
    cell_copy(&value, builtin_arg(2));
  if (id >= kFirstGlobal) {
    Cell* target = global_cell(id);
    // The old global value is released before it is overwritten, and the references held by value
    // pass to the global, so value is not released on this branch.
    cell_release(target);
    *target = value;
  } else {
    write_special(id, &value);
    // On the special branch the local copy is released after the write.
    cell_release(&value);
  }
  set_int(builtin_result(), 1);
}

void bi_precof(int) {
  const Cell* x = builtin_arg(1);
  // Floats report their stored places, and fields report the places of the number their text scans
  // to; any other value leaves the result untouched.
  if (x->tag == TAG_FLOAT) {
    set_int(builtin_result(), x->places);
  } else if (x->tag == TAG_FIELD) {
    Cell number;
    if (scan_number(x->v.s->bytes, false, &number) && number.tag == TAG_FLOAT)
      set_int(builtin_result(), number.places);
  }
}

void bi_refcnt(int) {
  const Cell* x = builtin_arg(1);
  int32_t n;
  switch (x->tag) {
    case TAG_STRING:
    case TAG_FIELD:
      // Each counted object is reported with its reference count less one; tags without a count
      // give -1.
      n = x->v.s->refs - 1;
      break;
    case TAG_ARRAY:
      n = x->v.a->refs - 1;
      break;
    case TAG_FILEID:
      n = x->v.f->refs - 1;
      break;
    case TAG_REGEX:
      n = x->v.re->refs - 1;
      break;
    default:
      n = -1;
      break;
  }
  set_int(builtin_result(), n);
}

// --- machine formats --------------------------------------------------------------

namespace {

char type_letter(const Cell* c) {
  // Strings and fields give their first byte without a conversion. An empty text gives '\0', which
  // falls to the warning in the callers.
  if ((c->tag == TAG_STRING || c->tag == TAG_FIELD) && c->v.s->length) return c->v.s->bytes[0];
  String* s = to_string(c);
  char letter = s->length ? s->bytes[0] : '\0';
  string_release(s);
  return letter;
}

}  // namespace

void bi_cvtin(int) {
  String* bytes = to_string(builtin_arg(1));
  unsigned char raw[8] = {};
  // Only the first 8 bytes are read; shorter texts are zero-filled, so "\x01\x02" read with 'S'
  // gives 513.
  std::memcpy(raw, bytes->bytes, bytes->length < 8 ? bytes->length : 8);
  string_release(bytes);
  uint64_t word = 0;
  // Building from byte 7 down makes byte 0 the least significant, which is little-endian order.
  for (int i = 7; i >= 0; --i) word = word << 8 | raw[i];
  char letter = type_letter(builtin_arg(2));
  Cell* result = builtin_result();
  switch (letter) {
    case 'C': set_int(result, int32_t(uint8_t(word))); break;
    case 'c': set_int(result, int32_t(int8_t(uint8_t(word)))); break;
    case 'S': set_int(result, int32_t(uint16_t(word))); break;
    case 's': set_int(result, int32_t(int16_t(uint16_t(word)))); break;
    case 'l': set_int(result, int32_t(uint32_t(word))); break;
    case 'L': {
      uint32_t u = uint32_t(word);
      // Unsigned 32-bit values with the top bit set do not fit an int, so 0xFFFFFFFF becomes the
      // float 4294967295.
      if (u < 0x80000000u)
        set_int(result, int32_t(u));
      else
        set_float(result, double(u), kExactPlaces);
      break;
    }
    case 'f': {
      float f;
      uint32_t u = uint32_t(word);
      std::memcpy(&f, &u, sizeof f);
      set_float(result, double(f), kExactPlaces);
      break;
    }
    case 'd': {
      double d;
      std::memcpy(&d, &word, sizeof d);
      set_float(result, d, kExactPlaces);
      break;
    }
    default:
      report('w', "unrecognized %s format specifier:%c", "cvtin", letter);
      break;
  }
}

void bi_cvtout(int) {
  const Cell* x = builtin_arg(1);
  char letter = type_letter(builtin_arg(2));
  unsigned char out[8];
  size_t n;
  uint64_t word;
  switch (letter) {
    case 'C':
    case 'c': word = uint32_t(to_int(x)); n = 1; break;
    case 'S':
    case 's': word = uint32_t(to_int(x)); n = 2; break;
    case 'L':
    case 'l': word = uint32_t(to_int(x, letter == 'L')); n = 4; break;
    case 'f': {
      float f = float(to_double(x));
      uint32_t u;
      std::memcpy(&u, &f, sizeof u);
      word = u;
      n = 4;
      break;
    }
    case 'd': {
      double d = to_double(x);
      std::memcpy(&word, &d, sizeof word);
      n = 8;
      break;
    }
    default:
      report('w', "unrecognized %s format specifier:%c", "cvtout", letter);
      // The shared empty string gets a reference of its own before it becomes the result, just as
      // the other results here are handed a fresh reference.
      string_retain(empty_string);
      set_string(builtin_result(), empty_string);
      return;
  }
  // The low n bytes are written least significant first: 'S' with 513 gives the bytes 01 02, which
  // _cvtin turns back into 513.
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(word >> (8 * i));
  set_string(builtin_result(), string_new(reinterpret_cast<const char*>(out), n));
}
