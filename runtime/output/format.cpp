// The formatted-output engine (seam: the real core follows).
#include "output/format.h"

#include "core/report.h"

String* format_awk(const String*, const Cell*, int, const char**) { internal_error(0x6100); }
void report_format_message(const char*, const char*) { internal_error(0x6101); }
bool format_number(const String*, double, int, String**) { internal_error(0x6102); }
int format_to_file(FILE*, const char*, ...) { internal_error(0x6103); }
int format_to_file_v(FILE*, const char*, va_list) { internal_error(0x6103); }
int format_to_stdout(const char*, ...) { internal_error(0x6103); }
int format_to_buffer(char*, size_t, const char*, ...) { internal_error(0x6103); }
int format_to_buffer_v(char*, size_t, const char*, va_list) { internal_error(0x6103); }
size_t format_decimal(char*, uint64_t, bool, int, char) { internal_error(0x6104); }
size_t format_int(char*, int64_t) { internal_error(0x6104); }
size_t format_base(char*, uint64_t, int, bool, int) { internal_error(0x6104); }
int format_float_digits(double, bool, int, char*, int*) { internal_error(0x6105); }
void format_reset_warning() {}
