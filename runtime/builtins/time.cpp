// Time built-ins: time, ctime and timetab.  Every time value counts local
// seconds: seconds since 1970-01-01 00:00:00 of the local clock, in 32 bits
// that wrap.  Dates are broken down by plain calendar arithmetic without a
// zone (a leap day in every year divisible by 4 except 2100), so that a time
// and its date agree on every machine.
//
// Owns no state.
#include <cstdio>
#include <cstring>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "platform/platform.h"

namespace {

// Maps 1970-01-01 00:00:00 to 0 in the day count of date_to_seconds.
constexpr uint32_t kEpochBias = 2087360896u;

bool leap_year(int year) { return year % 4 == 0 && year != 2100; }

const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

uint32_t date_to_seconds(int year, int month, int day, int hour, int minute, int second) {
  uint32_t y = uint32_t(year - 1900);
  int m = month - 1;
  uint32_t days = uint32_t(day) + 365u * y + (y - 1) / 4 + uint32_t(kDaysBefore[m]) +
                  (leap_year(year) && m >= 2 ? 1u : 0u) - 17u;
  return ((days * 24u + uint32_t(hour)) * 60u + uint32_t(minute)) * 60u + uint32_t(second) +
         kEpochBias;
}

// The runtime's broken-down time.
struct BrokenTime {
  int16_t second, minute, hour, day, month, year, weekday, yearday, daylight;
};

// Times are taken as unsigned 32-bit counts, so dates run to 2106.
BrokenTime break_down(uint32_t t) {
  BrokenTime b = {};
  uint32_t days = t / 86400, rest = t % 86400;
  b.second = int16_t(rest % 60);
  b.minute = int16_t(rest / 60 % 60);
  b.hour = int16_t(rest / 3600);
  b.weekday = int16_t((days + 4) % 7);  // 1970-01-01 was a Thursday
  int year = 1970;
  for (;;) {
    uint32_t length = leap_year(year) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  b.year = int16_t(year - 1900);
  b.yearday = int16_t(days);
  int month = 0;
  while (month < 11) {
    uint32_t next = uint32_t(kDaysBefore[month + 1]) + (leap_year(year) && month + 1 >= 2 ? 1 : 0);
    if (days < next) break;
    ++month;
  }
  b.month = int16_t(month);
  b.day = int16_t(days - uint32_t(kDaysBefore[month]) - (leap_year(year) && month >= 2 ? 1 : 0) + 1);
  return b;
}

uint32_t time_argument(int count, int i) {
  return count >= i ? uint32_t(to_int(builtin_arg(i))) : local_seconds(os_current_time());
}

}  // namespace

uint32_t local_seconds(int64_t utc_seconds) {
  return uint32_t(uint64_t(utc_seconds + os_local_offset(utc_seconds)));
}

void bi_time(int count) {
  Cell* result = builtin_result();
  if (count == 0) {
    set_int(result, int32_t(local_seconds(os_current_time())));
    return;
  }
  // Day defaults to 1; month, when only the year is given, to January.
  int32_t parts[6] = {0, 1, 1, 0, 0, 0};
  for (int i = 0; i < count && i < 6; ++i) {
    parts[i] = to_int(builtin_arg(i + 1));
    if (parts[i] < 0) {
      set_int(result, 0);
      return;
    }
  }
  if (parts[0] < 1980 || parts[0] > 2100) {
    report('w', "Time() function year must be in range 1980 - 2100");
    set_int(result, 0);
    return;
  }
  if (parts[1] < 1 || parts[1] > 12) {
    report('w', "Time() function month must be in range 1 - 12");
    set_int(result, 0);
    return;
  }
  set_int(result, int32_t(date_to_seconds(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5])));
}

void bi_ctime(int count) {
  uint32_t t = time_argument(count, 1);
  if (t == 0) {
    string_retain(empty_string);
    set_string(builtin_result(), empty_string);
    return;
  }
  BrokenTime b = break_down(t);
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char text[64];
  int n = std::snprintf(text, sizeof text, "%3.3s %3.3s %02d %02d:%02d:%02d %4d",
                        kDays + 3 * b.weekday, kMonths + 3 * b.month, b.day, b.hour, b.minute,
                        b.second, b.year + 1900);
  set_string(builtin_result(), string_new(text, size_t(n)));
}

void bi_timetab(int count) {
  if (count < 1 || builtin_arg(1)->tag != TAG_ARRAY) internal_error(0x4B01);
  BrokenTime b = break_down(time_argument(count, 2));
  int16_t fields[8] = {b.second, b.minute, b.hour, b.day, int16_t(b.month + 1),
                       int16_t(b.year + 1900), int16_t(b.weekday + 1), int16_t(b.yearday + 1)};
  unsigned char record[16];
  for (int i = 0; i < 8; ++i) {
    record[2 * i] = uint8_t(uint16_t(fields[i]));
    record[2 * i + 1] = uint8_t(uint16_t(fields[i]) >> 8);
  }
  static const char kFormat[] = "SEC@s MIN@s HOUR@s DAY@s MONTH@s YEAR@s WEEKDAY@s YEARDAY@s";
  unpack_record(kFormat, sizeof kFormat - 1, reinterpret_cast<const char*>(record), sizeof record,
                builtin_arg(1)->v.a);
}
