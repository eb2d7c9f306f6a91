// Conversion between GPS time and the UTC calendar through the leap-second record
// (IS-GPS-200 20.3.3.5.2.4: t_UTC = t_GPS - dt_LS), and GPS time and periods as text.
// The day count runs from 1901-01-01 with the four-year rule, valid 1901..2099.
#include <atomic>
#include <cmath>

#include "common/result_codes.h"
#include "common/string.h"
#include "common/time.h"

namespace {

// Days before each month, and the year's length at index 12; [1] for years divisible by 4.
constexpr u16 kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
constexpr s64 kDays1901ToGpsEpoch = 28859;  // 1901-01-01 to 1980-01-06
constexpr s64 kMjdGpsEpoch = 44244;         // modified Julian day of 1980-01-06
constexpr s64 kMjd1901 = 15385;             // modified Julian day of 1901-01-01
constexpr s64 kSecondsPerDay = 86400;
constexpr u16 kLastYear = 2099;             // the four-year rule fails at 2100

std::atomic<TQkUtcGpsTime> gUtcGpsTime{TQkUtcGpsTime{}};
// The count, the one it replaced and the GPS time (whole ms from the GPS epoch) from which the
// count holds, in one word so that a reader takes all three at once: bits 0-7 the count, 8-15
// the previous count, 16-63 the time.
std::atomic<u64> gLeapChange{0};

u64 PackLeapChange(s8 count, s8 previous, u64 fromMs) {
  return u64{static_cast<u8>(count)} | u64{static_cast<u8>(previous)} << 8 | fromMs << 16;
}

u64 GpsMs(const TQkAgpsTime& t) {
  return (static_cast<u64>(t.week) * kQkSecondsPerWeek + t.seconds) * 1000 + t.nanoseconds / 1000000;
}

s64 FloorDiv(s64 a, s64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int QkTimeUtcGpsSet(TQkUtcGpsTime record) {
  gLeapChange.store(PackLeapChange(record.gpsMinusUtc, record.gpsMinusUtc, 0));
  gUtcGpsTime.store(record);
  return EQkOk;
}

int QkTimeUtcGpsChange(TQkUtcGpsTime record, s8 previous, const TQkAgpsTime* from) {
  if (from != nullptr) gLeapChange.store(PackLeapChange(record.gpsMinusUtc, previous, GpsMs(*from)));
  gUtcGpsTime.store(record);
  return EQkOk;
}

s32 QkTimeUtcGpsCountAt(const TQkAgpsTime* t) {
  const u64 change = gLeapChange.load();
  const s8 count = static_cast<s8>(change & 0xFF);
  if (t == nullptr) return count;
  return GpsMs(*t) < (change >> 16) ? static_cast<s8>((change >> 8) & 0xFF) : count;
}

int QkTimeUtcGpsGet(TQkUtcGpsTime* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = gUtcGpsTime.load();
  return EQkOk;
}

int QkTimeSystemToGps(const TQkSystemTime* in, TQkAgpsTime* out) {
  if (in == nullptr || out == nullptr) return EQkInvalidArgument;
  const TQkSystemTime c = *in;
  // Calendar records come from outside data: a field out of range would index past the
  // month table or give a time that is not normalised.
  if (c.year < 1901 || c.year > kLastYear || c.month > 11 || c.day > 30 || c.hour > 23 ||
      c.minute > 59 || c.second > 59 || c.microseconds > 999999) {
    return EQkInvalidArgument;
  }
  const s64 y = c.year - 1901;
  const s64 days = (y % 4) * 365 + (y / 4) * 1461 +
                   kDaysBeforeMonth[c.year % 4 == 0][c.month] + c.day - kDays1901ToGpsEpoch;
  // Whole seconds in integers, so a week start stays exactly on its second and the
  // microseconds carry over without rounding.
  const s64 total = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second +
                    gUtcGpsTime.load().gpsMinusUtc;
  if (total < 0) return EQkInvalidArgument;  // before the GPS epoch
  const s64 week = total / kQkSecondsPerWeek;
  if (week > 65535) return EQkInvalidArgument;
  out->week = static_cast<u16>(week);
  out->reserved = 0;
  out->seconds = static_cast<u32>(total % kQkSecondsPerWeek);
  out->nanoseconds = c.microseconds * 1000;
  return EQkOk;
}

int QkTimeGpsToSystem(const TQkAgpsTime* t, TQkSystemTime* out) {
  return QkTimeGpsToUtc(t, gUtcGpsTime.load().gpsMinusUtc, out);
}

int QkTimeGpsToUtc(const TQkAgpsTime* t, s32 gpsMinusUtc, TQkSystemTime* out) {
  if (t == nullptr || out == nullptr) return EQkInvalidArgument;
  const s64 seconds = static_cast<s64>(t->seconds) - gpsMinusUtc;
  // The day count is kept wide, so dates after 2038-04-18 (MJD 65535) stay right.
  const s64 mjd = static_cast<s64>(t->week) * 7 + FloorDiv(seconds, kSecondsPerDay) + kMjdGpsEpoch;
  const s64 secondOfDay = seconds - FloorDiv(seconds, kSecondsPerDay) * kSecondsPerDay;
  const s64 d1901 = mjd - kMjd1901;
  if (d1901 < 0) return EQkInvalidArgument;
  const s64 q = d1901 / 1461;
  const s64 o = d1901 % 1461;
  const s64 year = 1901 + 4 * q + o / 365 - o / 1460;
  const s64 dayOfYear = o % 365 + (o / 1460) * 365 + 1;  // 1-based
  if (year > 65535) return EQkInvalidArgument;
  const u16* table = kDaysBeforeMonth[year % 4 == 0];
  // d x 0.032 is the month or one short of it.
  s64 m = static_cast<s64>(static_cast<double>(dayOfYear) * 0.032);
  if (dayOfYear > table[m + 1]) ++m;
  out->year = static_cast<u16>(year);
  out->month = static_cast<u16>(m);
  out->day = static_cast<u16>(dayOfYear - 1 - table[m]);
  out->hour = static_cast<u16>(secondOfDay / 3600);
  out->minute = static_cast<u16>(secondOfDay % 3600 / 60);
  out->second = static_cast<u16>(secondOfDay % 60);
  out->microseconds = (t->nanoseconds % kQkNanosecondsPerSecond) / 1000;
  return EQkOk;
}

int QkTimeFormatGpsTime(const TQkAgpsTime* t, char* buffer, u32 size) {
  if (t == nullptr || buffer == nullptr) return EQkInvalidArgument;
  static constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  int n = 0;
  if (t->seconds >= kQkSecondsPerWeek) {
    n = QkStringFormat(buffer, size, "<Invalid>");
  } else {
    const u32 secondOfDay = t->seconds % 86400;
    n = QkStringFormat(buffer, size, "%s %2d:%02d:%02d.%03ld GMT (%.3f)",
                       kDays[t->seconds / 86400], static_cast<int>(secondOfDay / 3600),
                       static_cast<int>(secondOfDay % 3600 / 60),
                       static_cast<int>(secondOfDay % 60),
                       static_cast<long>(t->nanoseconds / 1000000),
                       t->seconds + t->nanoseconds * 1e-9);
  }
  return (n <= 0 || size == 0) ? EQkGeneralError : EQkOk;
}

int QkTimeFormatPeriod(double seconds, char* buffer, u32 size) {
  if (buffer == nullptr) return EQkInvalidArgument;
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 4294967296.0) {
    return EQkInvalidArgument;
  }
  const u32 s = static_cast<u32>(seconds);
  const long weeks = s / kQkSecondsPerWeek;
  const long days = s / 86400 - 7 * weeks;
  const long hours = (s / 3600) % 24;
  const long minutes = (s / 60) % 60;
  // The first row that holds gives the unit, the whole count and its hundredths.
  struct Row {
    bool holds;
    const char* unit;
    long whole;
    long hundredths;
  };
  const Row rows[] = {
      {weeks >= 1, "weeks", weeks, days * 100 / 7},
      {days > 0, "days", days, hours * 100 / 24},
      {hours > 0, "hours", hours, minutes * 100 / 60},
      {minutes > 0, "minutes", minutes, static_cast<long>(s % 60) * 100 / 60},
      {true, "seconds", static_cast<long>(s % 60), static_cast<long>((seconds - s) * 1000) / 10},
  };
  const Row* row = rows;
  while (!row->holds) ++row;
  const u32 minimum = weeks < 1 ? 13 : weeks < 10 ? 12 : weeks < 100 ? 13 : weeks < 1000 ? 14 : 15;
  // Two-digit minutes and seconds need one byte more than that minimum: a text that would
  // be cut is refused too, so a caller never gets a clipped unit word.
  char text[48];
  const int length =
      QkStringFormat(text, sizeof text, "%ld.%02ld %s", row->whole, row->hundredths, row->unit);
  if (size < minimum || length < 0 || static_cast<u32>(length) >= size) return EQkGeneralError;
  QkStringCopy(buffer, text, 0);
  return EQkOk;
}

int QkTimeGpsParse() { return EQkGeneralError; }
