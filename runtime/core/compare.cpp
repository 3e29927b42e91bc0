// Comparison of two cells (placeholder body until the real one lands).
#include "core/cell.h"
#include "core/report.h"

int compare(int, const Cell*, const Cell*) { internal_error(0x15F0); }
