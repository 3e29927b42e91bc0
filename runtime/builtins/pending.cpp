// Handlers of the built-in families that are not built yet.  Each reports
// an internal error when reached, never a silent no-op.  A family's module
// takes its handlers out of this file when it defines them.
#include "builtins/builtins.h"
#include "core/report.h"

#define PENDING(ident, no) \
  void bi_##ident(int) { internal_error(0x7F00 + no); }

