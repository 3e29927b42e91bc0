// Program phases: the exported entries that run BEGIN, the main loop and END.
#include "core/engine.h"

#include "core/report.h"

void run_header_function(int) { internal_error(0x50FD); }
void run_exit_function() {}

extern "C" {
void awk_begin_exec() { internal_error(0x50FE); }
int awk_patact_exec() { internal_error(0x50FE); }
int awk_end_exec() { internal_error(0x50FE); }
}
