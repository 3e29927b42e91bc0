// String objects: creation, copying and freeing of the reference-counted
// byte strings that string-like cells, keys and variables share.
//
// Owns: the shared empty string, and the free lists of small string blocks.
// The empty string lives in static storage with a permanent count, so it
// exists before start-up and is never freed.
//
// Strings come and go once per record, field or built-in call; the free
// lists let a short string's block serve the next string of its size class
// without a trip through the allocator.  A block holds its class in the
// reserved field, so that a block grown in place later still goes back to
// (at least) the class it was made for.  Blocks on a free list do not count
// as live (MALLOCS counts exactly what it would without the lists).
#include <cstring>

#include "core/cell.h"
#include "core/report.h"
#include "core/alloc.h"

namespace {
String empty_storage = {0, kPermanentRefs, 0, {0}};

// Size classes of 16 bytes: class c holds blocks of 16c - 8 bytes (an
// allocator's chunk of 16c bytes has no room left over), for texts up to
// 16c - 17 bytes.
constexpr int kSmallestClass = 2;
constexpr int kLargestClass = 8;
constexpr int kListLimit = 64;  // blocks kept per class
constexpr uint16_t kClassMark = 0xC500;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;  // the sanitizer sees every use of a freed block
#else
constexpr bool kKeepBlocks = true;
#endif

struct FreeBlock {
  FreeBlock* next;
};
FreeBlock* free_blocks[kLargestClass + 1];
int free_counts[kLargestClass + 1];

inline int size_class(size_t length) {
  size_t c = (offsetof(String, bytes) + length + 1 + 8 + 15) >> 4;
  return c < size_t(kSmallestClass) ? kSmallestClass : int(c);
}
inline size_t class_bytes(int c) { return size_t(c) * 16 - 8; }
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
  String* s;
  uint16_t mark = 0;
  int c = size_class(length);
  if (c <= kLargestClass) {
    mark = uint16_t(kClassMark | c);
    if (FreeBlock* block = free_blocks[c]) {
      free_blocks[c] = block->next;
      --free_counts[c];
      ++live_blocks;
      s = reinterpret_cast<String*>(block);
    } else {
      s = static_cast<String*>(allocate(class_bytes(c)));
    }
  } else {
    s = static_cast<String*>(allocate(offsetof(String, bytes) + length + 1));
  }
  s->length = uint32_t(length);
  s->refs = 1;
  s->reserved = mark;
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
  if (kKeepBlocks && (s->reserved & 0xFF00) == kClassMark) {
    int c = s->reserved & 0xFF;
    if (c >= kSmallestClass && c <= kLargestClass && free_counts[c] < kListLimit) {
      auto* block = reinterpret_cast<FreeBlock*>(s);
      block->next = free_blocks[c];
      free_blocks[c] = block;
      ++free_counts[c];
      --live_blocks;
      return;
    }
  }
  release(s);
}
