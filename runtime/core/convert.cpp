// Conversions between value kinds (placeholder bodies until the real ones land).
#include "core/cell.h"
#include "core/report.h"

bool output_context = false;

String* to_string(const Cell*) { internal_error(0x11F0); }
String* to_string_consuming(Cell*) { internal_error(0x11F1); }
void to_number(const Cell*, Cell*) { internal_error(0x11F2); }
int32_t to_int(const Cell*, bool) { internal_error(0x11F3); }
double to_double(const Cell*) { internal_error(0x11F4); }
bool scan_number(const char*, bool, Cell*) { internal_error(0x11F5); }
int float_sign(double, int) { internal_error(0x11F6); }
int truth(const Cell*) { internal_error(0x11F7); }
int type_class(const Cell*) { internal_error(0x11F8); }
const char* type_name(int) { internal_error(0x11F9); }
