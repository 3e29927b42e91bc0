// Associative arrays (placeholder bodies).
#include "core/array.h"
#include "core/report.h"

void (*array_watch_hook)(Array* a) = nullptr;

Array* array_new(uint32_t) { internal_error(0x16F0); }
void array_release(Array*) { internal_error(0x16F1); }
HashSlot* array_find(Array*, const String*, bool) { internal_error(0x16F2); }
HashSlot* array_find_text(Array*, const char*, size_t, bool) { internal_error(0x16F3); }
bool array_subscript(const Cell*, const Cell*, Cell*, int) { internal_error(0x16F4); }
void array_set(Array*, String*, Cell*) { internal_error(0x16F5); }
void array_set_text(Array*, const char*, Cell*) { internal_error(0x16F6); }
void array_set_index(Array*, uint32_t, Cell*) { internal_error(0x16F7); }
void array_assign(const Cell*, const Cell*, Cell*) { internal_error(0x16F8); }
void array_delete(Array*, const String*) { internal_error(0x16F9); }
void array_clear(Array*) { internal_error(0x16FA); }
void array_keys(const Cell*, int, Cell*) { internal_error(0x16FB); }
String* keylist_at(const Array*, uint32_t) { internal_error(0x16FC); }
Array* array_link(const unsigned char*, const unsigned char* (*)(uint32_t, size_t)) {
  internal_error(0x16FD);
}
