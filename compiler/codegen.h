// The code generator: a resolved program to instructions, handed function by
// function to the image writer.  Phase functions (BEGIN, main rule, END,
// BEGINFILE, ENDFILE) are built from the rules in source order; rule sets
// too long for one function, or spread over several source files, become
// several functions that the phase function calls in turn.
#pragma once

#include <vector>

#include "ast.h"
#include "image_writer.h"
#include "resolver.h"

namespace vexc {

// Generates every function into the writer.  sources give the source-file
// table (one entry each, in order).  Errors go to diag.
void generate(Program& prog, const Resolution& res, const std::vector<Source>& sources,
              ImageWriter& writer, Diagnostics& diag);

}  // namespace vexc
