// Built-ins of the stream family: the output statements, getline, the pipe
// set-up, close, sprintf, system and abort.
#include <cstring>

#include "builtins/builtins.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/loader.h"
#include "input/fields.h"
#include "input/record.h"
#include "output/format.h"
#include "stream/stream.h"
#include "startup/startup.h"

namespace {

void set_fileid(Cell* c, Stream* s) {
  c->tag = TAG_FILEID;
  c->places = 0;
  c->v.bits = 0;
  c->v.f = s;
  // The cell holds a reference of its own to the stream.
  stream_retain(s);
}

Stream* redirection_target(int kind_argument, const char* operation) {
  // A kind argument of 1 opens the target for truncation; any other kind appends.
  uint16_t wanted = to_int(builtin_arg(kind_argument)) == 1 ? kModeTruncate : kModeAppend;
  return stream_for_operation(builtin_arg(1), wanted, operation,
                              GATE_OPEN | GATE_WARN | GATE_DIRECTION | GATE_REDIRECTION);
}

}  // namespace

void bi_print(int count) { print_values(stdout_target(), builtin_arg(1), count); }

void bi_printf(int count) { printf_values(stdout_target(), builtin_arg(1), count); }

void bi_fprint(int count) {
  if (count < 2) internal_error(0x3C30);
  // Argument 1 is the destination and argument 2 its kind; the count - 2 values to print start at
  // argument 3.
  print_values(redirection_target(2, "print"), builtin_arg(3), count - 2);
}

void bi_fprintf(int count) {
  if (count < 3) internal_error(0x3C31);
  printf_values(redirection_target(2, "printf"), builtin_arg(3), count - 2);
}

// getline [target] [source]: a ref target receives the record, else it
// becomes $0.  Result 1 record, 0 end of input, -1 no source.
void bi_getline(int count) {
  Cell* result = builtin_result();
  Stream* source = nullptr;
  // With no source argument, read_record gets a null stream and reads the main input.
  bool main_input = count < 2;
  if (!main_input) {
    source = stream_for_operation(builtin_arg(2), MODE_READ, "getline",
                                  GATE_OPEN | GATE_DIRECTION | GATE_REDIRECTION);
    if (!source) {
      set_int(result, -1);
      return;
    }
  }
  String* record = read_record(source);
  if (!record) {
    // A named source is closed when its input ends.
    if (source) stream_close(source, 0);
    set_int(result, 0);
    return;
  }
  Cell value;
  set_field(&value, record);
  Cell* target = count >= 1 ? builtin_arg(1) : nullptr;
  // Only a reference target receives the record; a missing or non-reference target makes it the
  // new $0.
  if (target && target->tag == TAG_REF) write_through_reference(target, &value);
  else field_set(0, &value);
  set_int(result, 1);
}

void bi_pipeopen(int) {
  String* command = to_string(builtin_arg(1));
  // Any non-zero direction counts as 1.
  int direction = to_int(builtin_arg(2)) == 0 ? 0 : 1;
  Stream* s = pipe_open(command, direction);
  string_release(command);
  Cell* result = builtin_result();
  result->tag = TAG_FILEID;
  result->places = 0;
  result->v.bits = 0;
  // When the pipe cannot be opened, the result is a file-id cell with a null stream.
  if (s) set_fileid(result, s);
}

// Under POSIX rules close reports: 0, -1 when the name is not open (or the
// close failed), and a pipe command's exit status.
void bi_close(int) {
  Stream* s = stream_for_operation(builtin_arg(1), MODE_READ, "close", GATE_PIPES);
  int status = s ? stream_close(s, 2) : -1;
  // Outside POSIX rules the status is computed but the result cell is left untouched.
  if (posix_semantics) set_int(builtin_result(), status);
}

void bi_sprintf(int count) {
  const Cell* format = builtin_arg(1);
  if (format->tag != TAG_STRING && format->tag != TAG_FIELD) internal_error(0x3400);
  const char* message = nullptr;
  String* text = format_awk(format->v.s, builtin_arg(2), count - 1, &message);
  report_format_message("in sprintf", message);
  set_string(builtin_result(), text);
}

void bi_system(int) {
  String* command = to_string(builtin_arg(1));
  int status = 0;
  // An empty command is not run and gives status 0.
  if (command->length) status = run_command(command->bytes);
  string_release(command);
  set_int(builtin_result(), status);
}

void bi_abort(int count) {
  int status = count >= 1 ? to_int(builtin_arg(1)) : 0;
  // Output is flushed before terminate is called.
  flush_before_abort();
  terminate(status, true);
}
