// Function calls, frames and references.
#include "core/engine.h"

#include "core/report.h"

int32_t run_phase_function(int) { internal_error(0x50F1); }
int call_user_function(int, int, const Cell*, Cell*) { internal_error(0x50F2); }
void rule_entry(int) { internal_error(0x50F3); }
uint32_t callback_entry(int, int, uint32_t, uint32_t, uint32_t, uint32_t) { internal_error(0x50F4); }
bool call_by_name(const char*, int, const Cell*, Cell*, char*) { internal_error(0x50F5); }
void read_through_reference(Cell*, Cell*, bool) { internal_error(0x50F6); }
void write_through_reference(Cell*, Cell*) { internal_error(0x50F7); }
Cell* reference_target(Cell*) { internal_error(0x50F8); }
int32_t reference_to_int(Cell*) { internal_error(0x50F9); }
String* reference_to_string(Cell*) { internal_error(0x50FA); }
void ref_stack_push(const Cell*, const Cell*) { internal_error(0x50FB); }
void ref_stack_pop(Cell*) { internal_error(0x50FC); }
int ref_stack_depth() { return 0; }
bool frame_info(const Cell*, FrameInfo*) { return false; }
