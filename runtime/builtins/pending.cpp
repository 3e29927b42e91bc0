// Handlers of the built-in families that are not built yet.  Each reports
// an internal error when reached, never a silent no-op.  A family's module
// takes its handlers out of this file when it defines them.
#include "builtins/builtins.h"
#include "core/report.h"

#define PENDING(ident, no) \
  void bi_##ident(int) { internal_error(0x7F00 + no); }

PENDING(getkey, 37)
PENDING(kbhit, 38)
PENDING(spawn, 51)
PENDING(peek, 62)
PENDING(poke, 63)
PENDING(inp, 64)
PENDING(inpw, 65)
PENDING(outp, 66)
PENDING(outpw, 67)
PENDING(scr_gcp, 68)
PENDING(scr_scp, 69)
PENDING(scr_gcm, 70)
PENDING(scr_scm, 71)
PENDING(scr_put, 72)
PENDING(scr_putcells, 73)
PENDING(scr_frame, 74)
PENDING(scr_end, 75)
PENDING(scr_getcells, 76)
PENDING(scr_refresh, 77)
PENDING(scr_get, 78)
PENDING(interrupt, 79)
PENDING(sleep, 88)
PENDING(debug_function, 99)
PENDING(debug_get_frame, 100)
PENDING(debug_get_stack_var, 101)
PENDING(debug_set_stack_var, 102)
