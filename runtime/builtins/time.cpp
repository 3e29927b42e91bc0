// Time built-ins: time, ctime and timetab.  Every time value counts local
// seconds: seconds since 1970-01-01 00:00:00 of the local clock, in 64 bits
// (a value past 32 bits is given as an exact float, as file sizes are).
// Dates are broken down by plain calendar arithmetic without a zone (a leap
// day in every year divisible by 4 except 2100), so that a time and its date
// agree on every machine.
//
// Owns no state.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "platform/platform.h"

namespace {

// The day count of date_to_seconds gives 1970-01-01 00:00:00 this many
// seconds.
constexpr int64_t kEpochSeconds = 2207606400;

// Times are broken down within the years 1900 to 9999 of that calendar; any
// other value is taken as no time.
constexpr int64_t kFirstTime = -2209075200;  // 1900-01-01 00:00:00
constexpr int64_t kLastTime = 253407398399;  // 9999-12-31 23:59:59

bool leap_year(int year) { return year % 4 == 0 && year != 2100; }

const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int64_t date_to_seconds(int year, int month, int day, int hour, int minute, int second) {
  int64_t y = year - 1900;
  int m = month - 1;
  int64_t days = int64_t(day) + 365 * y + (y - 1) / 4 + kDaysBefore[m] +
                 (leap_year(year) && m >= 2 ? 1 : 0) - 17;
  return ((days * 24 + hour) * 60 + minute) * 60 + second - kEpochSeconds;
}

// The runtime's broken-down time.
struct BrokenTime {
  int16_t second, minute, hour, day, month, year, weekday, yearday, daylight;
};

// t lies within kFirstTime and kLastTime.
BrokenTime break_down(int64_t t) {
  BrokenTime b = {};
  int64_t days = t / 86400, rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  b.second = int16_t(rest % 60);
  b.minute = int16_t(rest / 60 % 60);
  b.hour = int16_t(rest / 3600);
  b.weekday = int16_t(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  int year = 1970;
  while (days < 0) {
    --year;
    days += leap_year(year) ? 366 : 365;
  }
  for (;;) {
    int64_t length = leap_year(year) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  b.year = int16_t(year - 1900);
  b.yearday = int16_t(days);
  int month = 0;
  while (month < 11) {
    int64_t next = kDaysBefore[month + 1] + (leap_year(year) && month + 1 >= 2 ? 1 : 0);
    if (days < next) break;
    ++month;
  }
  b.month = int16_t(month);
  b.day = int16_t(days - kDaysBefore[month] - (leap_year(year) && month >= 2 ? 1 : 0) + 1);
  return b;
}

// The time argument i, or now when there is none; 0 for a value outside
// kFirstTime to kLastTime.
int64_t time_argument(int count, int i) {
  if (count < i) return local_seconds(os_current_time());
  double t = std::trunc(to_double(builtin_arg(i)));
  if (!(t >= double(kFirstTime) && t <= double(kLastTime))) return 0;
  return int64_t(t);
}

}  // namespace

int64_t local_seconds(int64_t utc_seconds) { return utc_seconds + os_local_offset(utc_seconds); }

void bi_time(int count) {
  Cell* result = builtin_result();
  if (count == 0) {
    set_count(result, local_seconds(os_current_time()));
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
  set_count(result, date_to_seconds(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]));
}

void bi_ctime(int count) {
  int64_t t = time_argument(count, 1);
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
