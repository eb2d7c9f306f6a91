// GPS time arithmetic of the simulated sky against known dates of the GPS time scale.
#include <gtest/gtest.h>

#include "sim/sky/sky_time.h"

namespace {

struct TDate {
  int year, month, day, hour, minute;
  double second;
  int week;
  int secondOfWeek;
};

TEST(SkyTime, CalendarDatesToGpsWeeks) {
  const TDate dates[] = {
      {1980, 1, 6, 0, 0, 0.0, 0, 0},              // the GPS epoch
      {1999, 8, 22, 0, 0, 0.0, 1024, 0},          // first week-number rollover
      {2019, 4, 7, 0, 0, 0.0, 2048, 0},           // second rollover
      {2022, 1, 1, 0, 30, 0.0, 2190, 520200},     // the bundled scenario's start (a Saturday)
      {2024, 2, 29, 12, 0, 0.0, 2303, 4 * 86400 + 43200},  // a leap day, Thursday noon
  };
  for (const TDate& d : dates) {
    TSkyTime t{};
    ASSERT_EQ(SkyTimeFromCalendar(d.year, d.month, d.day, d.hour, d.minute, d.second, &t), 0) << d.year;
    EXPECT_EQ(t.week, d.week) << d.year << "-" << d.month << "-" << d.day;
    EXPECT_EQ(t.second, d.secondOfWeek) << d.year << "-" << d.month << "-" << d.day;
  }
  TSkyTime t{};
  EXPECT_EQ(SkyTimeFromCalendar(1980, 1, 5, 0, 0, 0.0, &t), -1);
  EXPECT_EQ(SkyTimeFromCalendar(2022, 13, 1, 0, 0, 0.0, &t), -1);
}

TEST(SkyTime, ArithmeticAcrossWeeksKeepsTheFraction) {
  const TSkyTime a = SkyTimeMake(2190, -0.25);
  EXPECT_EQ(a.week, 2189);
  EXPECT_EQ(a.second, 604799);
  EXPECT_DOUBLE_EQ(a.fraction, 0.75);
  const TSkyTime b = SkyTimeAdd(a, 604800.5);  // one week and half a second on
  EXPECT_EQ(b.week, 2191);
  EXPECT_EQ(b.second, 0);
  EXPECT_DOUBLE_EQ(b.fraction, 0.25);
  EXPECT_DOUBLE_EQ(SkyTimeDiff(b, a), 604800.5);
  // A nanosecond survives beside a large second of week.
  const TSkyTime c = SkyTimeAdd(SkyTimeMake(2190, 604799.0), 1e-9);
  EXPECT_NEAR(SkyTimeDiff(c, SkyTimeMake(2190, 604799.0)), 1e-9, 1e-15);
}

}  // namespace
