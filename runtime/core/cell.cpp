// Retain and release by tag for the cells whose payload is shared: strings,
// arrays, patterns, streams and element references.  The inline fast path in
// cell.h handles the tags below 3; everything else comes here.
//
// Owns: nothing; element references are freed here when their count ends.
#include "core/array.h"
#include "core/cell.h"
#include "core/report.h"
#include "core/alloc.h"
#include "stream/stream.h"
#include "regex/regex.h"

ElementRef* element_ref_new(Array* a, String* key) {
  auto* r = static_cast<ElementRef*>(allocate(sizeof(ElementRef)));
  r->refs = 1;
  r->array = a;
  r->key = key;
  array_retain(a);
  string_retain(key);
  return r;
}

void cell_retain_slow(Cell* c) {
  switch (c->tag) {
    case TAG_STRING:
    case TAG_FIELD:
    case TAG_ADDRESS:
    case TAG_VMSTRING:
    case TAG_VMFIELD:
      if (!c->v.s) internal_error(0x1105);
      string_retain(c->v.s);
      return;
    case TAG_ARRAY:
      if (!c->v.a) internal_error(0x1106);
      array_retain(c->v.a);
      return;
    case TAG_REGEX:
      if (!c->v.re) internal_error(0x1108);
      pattern_retain(c->v.re);
      return;
    case TAG_FILEID:
      if (c->v.f) stream_retain(c->v.f);
      return;
    case TAG_REF:
      if (c->places == REF_ELEMENT) {
        if (!c->v.elem || c->v.elem->refs <= 0) internal_error(0x110A);
        ++c->v.elem->refs;
      }
      return;
    default:
      return;
  }
}

void cell_release_slow(Cell* c) {
  switch (c->tag) {
    case TAG_STRING:
    case TAG_FIELD:
    case TAG_ADDRESS:
    case TAG_VMSTRING:
    case TAG_VMFIELD:
      if (!c->v.s) internal_error(0x1105);
      string_release(c->v.s);
      return;
    case TAG_ARRAY:
      if (!c->v.a) internal_error(0x1107);
      array_release(c->v.a);
      return;
    case TAG_REGEX:
      if (!c->v.re) internal_error(0x1109);
      pattern_release(c->v.re);
      return;
    case TAG_FILEID:
      if (c->v.f) stream_release(c->v.f);
      return;
    case TAG_REF:
      if (c->places == REF_ELEMENT) {
        ElementRef* r = c->v.elem;
        if (!r || r->refs <= 0) internal_error(0x110B);
        if (--r->refs == 0) {
          array_release(r->array);
          string_release(r->key);
          release(r);
        }
      }
      return;
    default:
      return;
  }
}
