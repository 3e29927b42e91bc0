// Calling a built-in handler from a test the way the engine does: the
// arguments on the evaluation stack with the first on top, the result slot
// beyond the last, the arguments released afterwards.
#pragma once

#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/cell.h"
#include "core/engine.h"

// An argument of a call: converted to a cell that the call owns.
struct Arg {
  Cell cell;
  Arg(int v) { set_int(&cell, v); }
  Arg(double v) { set_float(&cell, v, 400); }
  Arg(const char* s) { set_string(&cell, string_from_text(s)); }
  Arg(const std::string& s) { set_string(&cell, string_new(s.data(), s.size())); }
  explicit Arg(Array* a) {
    cell.tag = TAG_ARRAY;
    cell.places = 0;
    cell.v.bits = 0;
    cell.v.a = a;
    array_retain(a);
  }
  explicit Arg(const Cell& c) { cell_copy(&cell, &c); }
};

// The caller owns the returned cell.
inline Cell call(BuiltinHandler handler, std::vector<Arg> args) {
  int n = int(args.size());
  Cell* base = evaluation_stack + kStackCells - 1 - n;
  for (int i = 0; i < n; ++i) base[i] = args[i].cell;
  set_uninit(&base[n]);
  engine.sp = base;
  engine.argument_base = base + n;
  handler(n);
  for (int i = 0; i < n; ++i) cell_release(&base[i]);
  return base[n];
}
