// GPS time of the simulated sky: a week and an integer second of week with a fraction, so that
// a sample instant keeps sub-nanosecond resolution, and the calendar conversion that RINEX
// epochs need (GPS time scale, no leap seconds; IS-GPS-200 Rev. N, 20.3.3.3.3.1 week numbers).
#pragma once
#include "common/types.h"

struct TSkyTime {
  s32 week;         // full GPS week count since 1980-01-06
  s32 second;       // whole seconds of week, 0..604799
  double fraction;  // fraction of a second, 0 <= fraction < 1
};

// Builds a normalised time from a week and (possibly fractional, possibly out of range)
// seconds of week.
TSkyTime SkyTimeMake(s32 week, double secondsOfWeek);

// a - b in seconds.
double SkyTimeDiff(const TSkyTime& a, const TSkyTime& b);

// t + seconds, normalised.
TSkyTime SkyTimeAdd(const TSkyTime& t, double seconds);

// Seconds of week as one double (for orbit formulas that take seconds of week).
double SkyTimeSecondsOfWeek(const TSkyTime& t);

// Calendar date and time of the GPS time scale (year 1980..2199, month 1..12, day 1..31) to GPS
// week and seconds of week. Result 0, -1 for a date outside that range or before the GPS epoch.
int SkyTimeFromCalendar(int year, int month, int day, int hour, int minute, double second,
                        TSkyTime* out);
