// Fields (see fields.h).  Placeholder bodies until the splitter lands.
#include "input/fields.h"

#include "core/report.h"

void fields_init() {}
void field_get(int, Cell*) { internal_error(0x3C21); }
void field_set(int, Cell*) { internal_error(0x3C21); }
String* record_text() { internal_error(0x3C21); }
void split_fields() { internal_error(0x3C21); }
String* rebuild_record() { internal_error(0x3C21); }
int field_count() { internal_error(0x3C21); }
int split_text(const char*, size_t, FieldStore, void*, const Cell*, Pattern*) { internal_error(0x3C21); }
const Cell* field_separator() { internal_error(0x3C21); }
Pattern* field_pattern() { internal_error(0x3C21); }
