// String objects: creation, copying and freeing of the reference-counted
// byte strings that string-like cells, keys and variables share.
//
// Owns: the shared empty string.  It lives in static storage with a
// permanent count, so it exists before start-up and is never freed.
#include <cstring>

#include "core/cell.h"
#include "core/report.h"
#include "core/alloc.h"

namespace {
String empty_storage = {0, kPermanentRefs, 0, {0}};
}  // namespace

String* empty_string = &empty_storage;

void strings_init() {
  empty_storage.length = 0;
  empty_storage.refs = kPermanentRefs;
  empty_storage.bytes[0] = 0;
  empty_string = &empty_storage;
}

String* string_alloc(size_t length) {
  // The header, the bytes and the NUL: length + 9.  A length that would not
  // fit the 32-bit field cannot be satisfied.
  if (length > 0xFFFFFFF0u) internal_error(0x1404);
  auto* s = static_cast<String*>(allocate(offsetof(String, bytes) + length + 1));
  s->length = uint32_t(length);
  s->refs = 1;
  s->reserved = 0;
  s->bytes[length] = 0;
  return s;
}

String* string_new(const char* bytes, size_t length) {
  if (!bytes && length) internal_error(0x1400);
  String* s = string_alloc(length);
  if (length) std::memcpy(s->bytes, bytes, length);
  return s;
}

String* string_from_text(const char* text) {
  if (!text) internal_error(0x1400);
  return string_new(text, std::strlen(text));
}

String* string_copy(const String* s) {
  if (!s || s->refs <= 0) internal_error(0x1402);
  return string_new(s->bytes, s->length);
}

void string_free(String* s) {
  if (s == &empty_storage) return;
  release(s);
}
