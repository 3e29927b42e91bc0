// The formatted-output engine: one conversion core behind the AWK formatter
// (sprintf, printf) and the internal formatter, also used for number-to-text
// conversion under CONVFMT and OFMT.
#pragma once

#include <cstddef>

#include "core/cell.h"

// Formats one float with a CONVFMT/OFMT format; false when the engine rejects
// the format.  *out receives a new string with one reference.
bool format_number(const String* format, double value, int places, String** out);
