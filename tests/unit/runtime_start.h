// The runtime the built-in and input tests work in, started once per test
// program: strings, the predefined globals and `user_globals` more, fields,
// special variables, and errors that let the program go on.
#pragma once

#include "core/cell.h"
#include "core/report.h"
#include "image/image_format.h"
#include "input/fields.h"

inline void start_runtime_once(int user_globals = 0) {
  static bool started = false;
  if (started) return;
  started = true;
  strings_init();
  globals_init(imgfmt::kFirstUserGlobal - imgfmt::kGlobalFirst + user_globals);
  fields_init();
  specials_init();
  errors_continue = true;
}
