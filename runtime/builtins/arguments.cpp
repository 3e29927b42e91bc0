// The argument built-ins: argcount and argval read the call frame of the
// innermost active user-function call.
//
// Owns: nothing.
#include "builtins/builtins.h"
#include "core/engine.h"
#include "core/report.h"

// argcount(): the number of arguments written in the current call.
void bi_argcount(int) {
  FrameInfo frame;
  if (!engine.fp) internal_error(0x3300);
  if (!frame_info(engine.fp, &frame) ||
      (frame.marker != TAG_FRAME_COMPILED && frame.marker != TAG_FRAME_NATIVE))
    internal_error(0x3302);
  set_int(builtin_result(), frame.argument_count);
}

// argval(n): the n-th argument of the current call (1 = first), or no
// result outside 1..argcount.  A pass-by-reference argument gives the value
// it refers to.
void bi_argval(int) {
  int32_t n = to_int(builtin_arg(1));
  FrameInfo frame;
  if (!engine.fp || !frame_info(engine.fp, &frame)) return;
  if (n <= 0 || n > frame.argument_count || n > frame.cell_count) return;
  Cell* argument = engine.fp + n;
  Cell* result = builtin_result();
  cell_release(result);
  read_through_reference(argument, result, false);
}
