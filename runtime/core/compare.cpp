// Comparison of two cells by their type classes: numbers numerically, string
// constants bytewise, text that looks numeric against a pure number
// numerically, everything else as text, with the two notes that point at
// comparisons whose AWK meaning surprises.
//
// Owns: nothing.
#include <cstring>

#include "core/cell.h"
#include "core/report.h"
#include "image/loader.h"

namespace {

enum ClassBit { CLASS_INT = 1, CLASS_FLOAT = 2, CLASS_TEXT = 4, CLASS_CONSTANT = 8 };
constexpr int kNumber = CLASS_INT | CLASS_FLOAT;

int string_compare(const String* x, const String* y) {
  if (!x || !y) internal_error(0x1500);
  size_t n = x->length < y->length ? x->length : y->length;
  int c = n ? std::memcmp(x->bytes, y->bytes, n) : 0;
  if (c) return c;
  return x->length < y->length ? -1 : x->length > y->length ? 1 : 0;
}

// A number already known from classifying an operand: an int found by the
// classifying scan equals what the strict conversion gives (nine digits at
// most, no condition possible), so the second scan is skipped.
struct Known {
  bool valid;
  int32_t value;
};

int classify(const Cell* c, Known* known) {
  known->valid = false;
  switch (c->tag) {
    case TAG_UNINIT:
      *known = {true, 0};
      return 5;
    case TAG_INT:
      *known = {true, c->v.i};
      return CLASS_INT;
    case TAG_FLOAT:
      return CLASS_FLOAT;
    case TAG_FIELD: {
      Cell n;
      if (!scan_text(c->v.s->bytes, c->v.s->length, false, &n)) return CLASS_TEXT;
      if (n.tag != TAG_INT) return CLASS_TEXT | CLASS_FLOAT;
      *known = {true, n.v.i};
      return CLASS_TEXT | CLASS_INT;
    }
    default:
      return type_class(c);
  }
}

int numeric_compare(const Cell* a, const Cell* b, int left, int right, const Known& ka,
                    const Known& kb) {
  if ((left & CLASS_INT) && (right & CLASS_INT)) {
    int32_t x = ka.valid ? ka.value : to_int(a), y = kb.valid ? kb.value : to_int(b);
    return (x > y) - (x < y);
  }
  Cell x, y;
  to_number(a, &x);
  to_number(b, &y);
  double dx = x.tag == TAG_INT ? double(x.v.i) : x.v.d;
  double dy = y.tag == TAG_INT ? double(y.v.i) : y.v.d;
  int px = x.tag == TAG_INT ? 0 : x.places, py = y.tag == TAG_INT ? 0 : y.places;
  return float_sign(dx - dy, px > py ? px : py);
}

// The class of a string constant that looks like a number, else 0.
int numeric_class_of_text(const Cell* c, Known* known) {
  Cell n;
  if (!scan_text(c->v.s->bytes, c->v.s->length, false, &n)) return 0;
  if (n.tag != TAG_INT) return CLASS_FLOAT;
  *known = {true, n.v.i};
  return CLASS_INT;
}

int text_compare(int op, const Cell* a, const Cell* b, int left, int right, const Known& ka,
                 const Known& kb) {
  String* x = to_string(a);
  String* y = to_string(b);
  int result = string_compare(x, y);
  if (warnings_mask & 2) {
    if (op == 8 || op == 10) {
      if ((a->tag == TAG_INT && a->v.i == 0 && y->length == 0) ||
          (b->tag == TAG_INT && b->v.i == 0 && x->length == 0))
        report('n', "Comparison of 0 to \"\" (0 != \"\" in AWK)");
    } else if (left < CLASS_TEXT || right < CLASS_TEXT) {
      int numeric = numeric_compare(a, b, left, right, ka, kb);
      bool differs = (numeric > 0) - (numeric < 0) != (result > 0) - (result < 0);
      if (differs && (numeric < 0) != (result < 0))
        report('n', "Comparison of number with non-numeric string may give unexpected results");
    }
  }
  string_release(x);
  string_release(y);
  return result;
}

}  // namespace

int compare(int op, const Cell* a, const Cell* b) {
  if (a->tag == TAG_INT && b->tag == TAG_INT) return (a->v.i > b->v.i) - (a->v.i < b->v.i);
  Known ka, kb;
  int left = classify(a, &ka), right = classify(b, &kb);
  if (left & right & CLASS_CONSTANT) return string_compare(a->v.s, b->v.s);
  if ((left & kNumber) && (right & kNumber)) return numeric_compare(a, b, left, right, ka, kb);
  // The classic rules compare a numeric-looking string with a number
  // numerically; in POSIX AWK a string (not input text) compares as text.
  if (!posix_semantics) {
    if ((left & CLASS_CONSTANT) && (right & kNumber) && !(right & CLASS_TEXT)) {
      if (int k = numeric_class_of_text(a, &ka)) return numeric_compare(a, b, k, right, ka, kb);
    } else if ((right & CLASS_CONSTANT) && (left & kNumber) && !(left & CLASS_TEXT)) {
      if (int k = numeric_class_of_text(b, &kb)) return numeric_compare(a, b, left, k, ka, kb);
    }
  }
  if (left && right) return text_compare(op, a, b, left, right, ka, kb);
  if ((op == 8 || op == 10) && a->tag == TAG_ARRAY && b->tag == TAG_ARRAY)
    return a->v.a == b->v.a ? 0 : 1;
  report('n', "use of %s in comparison", type_name(left ? b->tag : a->tag));
  return 0;
}
