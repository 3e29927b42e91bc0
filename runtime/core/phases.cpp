// Program phases: the exported entries that run the pre-BEGIN and BEGIN
// functions, the main loop over the input records, the END and final
// functions, and the exit function at process end.
//
// Owns: whether the exit function has run.
//
// A header function runs with the control flags cleared, and an exit it
// requests stays requested afterwards: so an exit in one phase function
// never cuts the next one short at its first call, yet still skips the main
// loop.
#include "core/code.h"
#include "core/report.h"
#include "image/loader.h"
#include "input/fields.h"
#include "input/record.h"

using namespace imgfmt;

namespace {

bool exit_function_done = false;
bool rules_active = false;  // the main rule function runs for a record

void set_empty_record() {
  Cell empty;
  string_retain(empty_string);
  set_string(&empty, empty_string);
  field_set(0, &empty);
}

}  // namespace

void run_header_function(int id) {
  if (id == 0) return;
  if (id < kFunctionFirst || id > kFunctionLast) internal_error(0x3D02);
  uint32_t requested = engine.control & CONTROL_EXIT;
  bool rules = rules_active;  // a per-file function may run inside a rule's getline
  rules_active = false;
  engine.control = 0;
  run_phase_function(id);
  engine.control = (engine.control & CONTROL_EXIT) | requested;
  rules_active = rules;
}

bool rules_running() { return rules_active; }

void run_exit_function() {
  if (exit_function_done || !image_loaded()) return;
  exit_function_done = true;
  int id = header_function(kOffExitFunction);
  if (id == 0) return;
  set_empty_record();
  run_header_function(id);
}

extern "C" {

__attribute__((visibility("default"))) void awk_begin_exec() {
  exit_function_done = false;
  run_header_function(header_function(kOffPreBeginFunction));
  run_header_function(header_function(kOffBeginFunction));
}

__attribute__((visibility("default"))) int awk_patact_exec() {
  int main_rule = header_function(kOffMainFunction);
  int end = header_function(kOffEndFunction);
  if (main_rule != 0 && (main_rule < kFunctionFirst || main_rule > 7999)) internal_error(0x3D03);
  if (end != 0 && (end < kFunctionFirst || end > 7999)) internal_error(0x3D04);
  if (main_rule == 0 && end == 0 && header_function(kOffFileStartFunction) == 0 &&
      header_function(kOffFileEndFunction) == 0)
    return 0;
  // Decoding first makes a main rule beyond the function table a fatal
  // error before any input is read.
  if (main_rule) decoded_function(main_rule);
  while (!(engine.control & CONTROL_EXIT)) {
    engine.control = 0;
    String* record = read_record(nullptr);
    if (!record) break;
    if (!main_rule || (engine.control & CONTROL_EXIT)) {
      // Without a main rule the input is still read to its end so that NR,
      // FNR and the file functions see every record; an exit from a file
      // function ends the loop before the record is used.  POSIX AWK
      // programs still see the last record in END.
      if (posix_semantics && !(engine.control & CONTROL_EXIT)) {
        field_set_record(record);
      } else {
        string_release(record);
      }
      continue;
    }
    field_set_record(record);
    rules_active = true;
    rule_entry(main_rule);
    rules_active = false;
    if (engine.control & CONTROL_NEXTFILE) end_main_input_file();
    engine.control &= ~uint32_t(CONTROL_NEXT | CONTROL_NEXTFILE);
  }
  return 0;
}

__attribute__((visibility("default"))) int awk_end_exec() {
  engine.control = 0;
  int end = header_function(kOffEndFunction);
  if (end) {
    // POSIX AWK keeps $0, the fields and NF of the last record for END
    // (also after exit); the classic rules clear them.
    if (!posix_semantics) set_empty_record();
    run_header_function(end);
  }
  int final_function = header_function(kOffFinalFunction);
  if (final_function) {
    set_empty_record();
    run_header_function(final_function);
  }
  return 0;
}

}  // extern "C"
