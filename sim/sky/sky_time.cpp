// GPS time arithmetic of the simulated sky.
#include "sim/sky/sky_time.h"

#include <cmath>

#include "common/result_codes.h"
#include "sim/sky/sky_constants.h"

// Does arithmetic on GPS time held as week, whole second and fraction, and converts calendar dates
// to it. Dates go through SkyTimeMake to SkyTimeAdd, which carries into a second of 0..604799 and
// a fraction below 1. No leap seconds are applied.
TSkyTime SkyTimeMake(s32 week, double secondsOfWeek) {
  TSkyTime t{week, 0, 0.0};
  return SkyTimeAdd(t, secondsOfWeek);
}

// Adding -0.25 s to second 0 gives whole -1 and fraction 0.75; second -1 then borrows a week and
// becomes 604799.
TSkyTime SkyTimeAdd(const TSkyTime& t, double seconds) {
  const double whole = std::floor(seconds);
  double fraction = t.fraction + (seconds - whole);
  s64 second = static_cast<s64>(t.second) + static_cast<s64>(whole);
  const double carry = std::floor(fraction);
  fraction -= carry;
  second += static_cast<s64>(carry);
  if (fraction >= 1.0) {  // rounding of fraction - carry can land on 1.0
    fraction = 0.0;
    ++second;
  }
  s64 week = t.week;
  const s64 perWeek = 604800;
  // Integer division truncates toward zero, so negative seconds are rounded down by hand.
  week += second >= 0 ? second / perWeek : -((-second + perWeek - 1) / perWeek);
  second -= (week - t.week) * perWeek;
  return TSkyTime{static_cast<s32>(week), static_cast<s32>(second), fraction};
}

double SkyTimeDiff(const TSkyTime& a, const TSkyTime& b) {
  const s64 whole = (static_cast<s64>(a.week) - b.week) * 604800 +
                    (static_cast<s64>(a.second) - b.second);
  return static_cast<double>(whole) + (a.fraction - b.fraction);
}

double SkyTimeSecondsOfWeek(const TSkyTime& t) { return t.second + t.fraction; }

int SkyTimeFromCalendar(int year, int month, int day, int hour, int minute, double second,
                        TSkyTime* out) {
  // Hour 24 and seconds up to 61 pass, since SkyTimeMake carries them; the negated comparison also
  // rejects NaN.
  if (out == nullptr || year < 1980 || year > 2199 || month < 1 || month > 12 || day < 1 ||
      day > 31 || hour < 0 || hour > 24 || minute < 0 || minute > 59 || !(second >= 0.0) ||
      second > 61.0)
    return EQkInvalidArgument;
  // Days from 1970-01-01 of the civil date (proleptic Gregorian calendar).
  const int y = year - (month <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day last. For 1980-01-06, y is 1979, era 4,
  // doy 311 and doe 138737, so days is 3657.
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const s64 days = static_cast<s64>(era) * 146097 + doe - 719468;
  const s64 gpsDays = days - 3657;  // 1980-01-06 is day 3657 after 1970-01-01
  if (gpsDays < 0) return EQkInvalidArgument;
  const s32 week = static_cast<s32>(gpsDays / 7);
  const double sow = static_cast<double>(gpsDays % 7) * 86400.0 + hour * 3600.0 + minute * 60.0 +
                     second;
  *out = SkyTimeMake(week, sow);
  return EQkOk;
}
