// GPS time (IS-GPS-200 week / seconds of week), its arithmetic and the UTC calendar, the
// engine clock (OS realtime clock as GPS time plus a clock bias), time markers and sleeps.
// Records: TQkAgpsTime, TQkSystemTime, TQkUtcGpsTime.
#pragma once
#include <cstddef>

#include "common/gps_constants.h"
#include "common/types.h"

// GPS time or time span: full week count since 1980-01-06, seconds 0..604799, ns 0..999999999.
struct TQkAgpsTime {
  u16 week;
  u16 reserved;
  u32 seconds;
  u32 nanoseconds;
};
static_assert(sizeof(TQkAgpsTime) == 12);
static_assert(offsetof(TQkAgpsTime, seconds) == 4 && offsetof(TQkAgpsTime, nanoseconds) == 8);

// UTC calendar: month 0..11, day of month 0..30.
struct TQkSystemTime {
  u16 year;
  u16 month;
  u16 day;
  u16 hour;
  u16 minute;
  u16 second;
  u32 microseconds;
};
static_assert(sizeof(TQkSystemTime) == 16);
static_assert(offsetof(TQkSystemTime, second) == 10 && offsetof(TQkSystemTime, microseconds) == 12);

// The leap-second record: GPS minus UTC in whole seconds, and the week of the UTC data.
struct TQkUtcGpsTime {
  u16 week;
  s8 gpsMinusUtc;
  u8 spare;
};
static_assert(sizeof(TQkUtcGpsTime) == 4);
static_assert(offsetof(TQkUtcGpsTime, gpsMinusUtc) == 2);

inline constexpr u32 kQkNanosecondsPerSecond = 1000000000;

// Construction and arithmetic. 0 success, -1 null argument.
int QkTimeZERO(TQkAgpsTime* t);
int QkTimeIsZERO(const TQkAgpsTime* t);  // 1 zero, 0 not, 255 null
int QkTimeSet(TQkAgpsTime* t, u16 week, u32 seconds, u32 nanoseconds);
int QkTimeSecondsToGPS(u32 gpsSeconds, TQkAgpsTime* t);
int QkTimeGpsTimeToSeconds(const TQkAgpsTime* t, u32* out);
int QkTimeIncrement(TQkAgpsTime* t, const TQkAgpsTime* span);
int QkTimeAdd(TQkAgpsTime* t, double seconds);  // -3 before week 0, -1 NaN/huge
int QkTimeAddMs(TQkAgpsTime* t, s32 milliseconds);
int QkTimeAddSec(TQkAgpsTime* t, s32 seconds);
int QkTimeAddDay(TQkAgpsTime* t, s32 days);
int QkTimeRoundUpSec(TQkAgpsTime* t);
int QkTimeDecrement(TQkAgpsTime* a, const TQkAgpsTime* b);  // -35 before week 0
int QkTimeDecrementSec(TQkAgpsTime* t, const u32* seconds);
int QkTimeDecrementSecFrac(TQkAgpsTime* t, const u32* nanoseconds);
int QkTimeDiff(const TQkAgpsTime* a, const TQkAgpsTime* b, float* out);
int QkTimeDiffDouble(const TQkAgpsTime* a, const TQkAgpsTime* b, double* out);
int QkTimeDiffMS(const TQkAgpsTime* a, const TQkAgpsTime* b, s32* out);
int QkTimeDiffSec(const TQkAgpsTime* a, const TQkAgpsTime* b, s32* out);
int QkTimeDiffDay(const TQkAgpsTime* a, const TQkAgpsTime* b, s32* out);
int QkTimeGreater(const TQkAgpsTime* a, const TQkAgpsTime* b);
int QkTimeOffsetGetMS(const TQkAgpsTime* span, u32* out);
int QkTimeOffsetGetUS(const TQkAgpsTime* span, u32* out);
int QkTimeOffsetSetMS(s32 ms, TQkAgpsTime* span);
int QkTimeOffsetSetUS(u32 us, TQkAgpsTime* span);

// Conversions and text. QkTimeGpsToSystem takes GPS minus UTC from the leap-second record (read
// once); QkTimeGpsToUtc from the caller, e.g. the count a fix was made with.
int QkTimeGpsToSystem(const TQkAgpsTime* t, TQkSystemTime* out);
int QkTimeGpsToUtc(const TQkAgpsTime* t, s32 gpsMinusUtc, TQkSystemTime* out);
int QkTimeSystemToGps(const TQkSystemTime* in, TQkAgpsTime* out);
int QkTimeUtcGpsSet(TQkUtcGpsTime record);
int QkTimeUtcGpsGet(TQkUtcGpsTime* out);
// GPS minus UTC for a fix at GPS time t: the record's count, or the count it replaced when t
// lies before the engine time at which QkTimeUtcGpsReplace changed it (one read). A fix
// measured before the engine learnt a new count keeps the old one whichever thread ran first.
s32 QkTimeUtcGpsCountAt(const TQkAgpsTime* t);
// The replacement's store: the record, the count it replaces and the engine time from which the
// new count holds (QkTimeUtcGpsReplace calls it); from null stores the record alone, for a
// record whose count does not change.
int QkTimeUtcGpsChange(TQkUtcGpsTime record, s8 previous, const TQkAgpsTime* from);
// Replaces the leap-second record once the engine's GPS time is known from the satellites: the
// engine clock reads the OS clock (UTC) plus GPS minus UTC plus the clock bias, so the bias
// takes the change of GPS minus UTC and the engine's GPS time stays where it was; only the
// UTC the engine derives from it moves. 0.
int QkTimeUtcGpsReplace(TQkUtcGpsTime record);
int QkTimeFormat(const TQkAgpsTime* t, u32 flags, char* buffer, u32 size);
int QkTimeFormatGpsTime(const TQkAgpsTime* t, char* buffer, u32 size);
int QkTimeFormatPeriod(double seconds, char* buffer, u32 size);
int QkTimeGpsParse();

// Engine clock.
int QkTimeSystemGet(TQkAgpsTime* out);
int QkTimeDeviceGet(TQkAgpsTime* out);
int QkTimeSystemSet(const TQkAgpsTime* t, u32 savePrevious);
int QkTimeAdjust(s32 microseconds);
int QkTimeClockBiasGet(double* out);
int QkTimeClockBiasSet(const double* bias);
int QkTimeClockPreviousBiasSet(const double* bias);
int QkTimeClockRestorePreviousBias();
int QkTimeRtcBiasGet(double* out);
int QkTimeRtcBiasSet(double bias);
int QkTimeRtcBiasUpdate(double delta);
int QkTimePreviousRtcBiasSet();
int QkTimeSystemUpdate();
int QkTimeSystemLocalGet(TQkSystemTime* out);
int QkTimeSystemLocalSet(TQkSystemTime in);
int QkTimeSystemCheckYearValidation(u16 year);

// Markers (u32 milliseconds that wrap) and sleeps (microseconds).
int QkTimeGetMarker(u32* out);
int QkTimeGetMarkerSec(u32* out);
int QkTimeGetMarkerAge(const u32* marker, u32* out);
int QkTimeGetHighResCounter(u64* out);
int QkTimeHighResFrequencyGet(u64* out);
int QkTimeHighResFrequencySet(u64 frequency);
int QkTimeSleep(u32 microseconds);
