// Declarations of every built-in handler (bi_<name>), one per entry of the
// built-in table, and helpers shared by the handler families.
#pragma once

#include "image/image_format.h"

#define VEX_X(no, ident, name, mn, mx, open, kinds, result, varies, callable) \
  void bi_##ident(int count);
VEX_BUILTINS(VEX_X)
#undef VEX_X
