// Special variables and the global table (placeholder bodies).
#include "core/cell.h"
#include "core/report.h"

int read_special(int, Cell*) { internal_error(0x21F0); }
int write_special(int, Cell*) { internal_error(0x21F1); }
void specials_init() {}
void special_set_hook(int, SpecialHook, void*) { internal_error(0x21F2); }
int32_t* special_int_storage(int) { internal_error(0x21F3); }
String* special_string(int) { internal_error(0x21F4); }
void globals_init(int) { internal_error(0x21F5); }
Cell* global_cell(int) { internal_error(0x21F6); }
int global_count() { return 0; }
