// The built-in handler table: 120 handlers indexed by built-in number, in the
// order the image format fixes.  Each handler lives in the module of its
// family and is named bi_<name>.
#include "builtins/builtins.h"
#include "core/engine.h"

const BuiltinHandler builtin_handlers[121] = {
    nullptr,
#define VEX_X(no, ident, name, mn, mx, open, kinds, result, varies, callable) bi_##ident,
    VEX_BUILTINS(VEX_X)
#undef VEX_X
};
