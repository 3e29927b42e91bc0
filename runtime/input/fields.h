// Fields: the field table ($0 .. $10000), lazy splitting by FS or FPAT,
// NF, and $0 rebuilding with OFS.
#pragma once

#include <cstddef>

#include "core/cell.h"

constexpr int kMaxFields = 10000;

void fields_init();
void field_get(int n, Cell* out);  // copy with a new reference
void field_set(int n, Cell* value);  // value's reference handed over
// Text of $0 (rebuilt when stale); no new reference.
String* record_text();
