// GPS time arithmetic, the UTC calendar against IS-GPS-200 week starts, time text, and the
// engine clock over the OS-clock offset layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>

#include "common/os/os_time.h"
#include "common/result_codes.h"
#include "common/time.h"

namespace {

// Installs a leap-second count for one test and puts the zero record back afterwards.
class LeapSeconds {
 public:
  explicit LeapSeconds(s8 gpsMinusUtc) { QkTimeUtcGpsSet(TQkUtcGpsTime{0, gpsMinusUtc, 0}); }
  // Running this in the destructor also restores the record when an ASSERT leaves the test early.
  // Tests without this guard rely on a count of zero.
  ~LeapSeconds() { QkTimeUtcGpsSet(TQkUtcGpsTime{}); }
};

// EXPECT is used so that one wrong field does not hide the other two. The second member of the
// struct is 0 in all the initialisers here and is not compared.
void ExpectTime(const TQkAgpsTime& t, u16 week, u32 seconds, u32 ns) {
  EXPECT_EQ(t.week, week);
  EXPECT_EQ(t.seconds, seconds);
  EXPECT_EQ(t.nanoseconds, ns);
}

}  // namespace

// ---- calendar ------------------------------------------------------------------------------
TEST(CoreCalendar, UtcToGpsAtIsGps200WeekStartsAndBack) {
  // Month and day count from 0, so {1999, 7, 21} is 22 August. The dates are UTC midnights at a
  // GPS week start, so the expected seconds equal the leap count: GPS time is already that far
  // into the week.
  struct Case { u16 year, month, day; s8 leap; u16 week; u32 seconds; };
  const Case cases[] = {
      {1980, 0, 5, 0, 0, 0},        // 1980-01-06, the GPS epoch
      {1999, 7, 21, 13, 1024, 13},  // 1999-08-22, first week roll-over
      {2006, 0, 0, 14, 1356, 14},   // 2006-01-01
      {2017, 0, 0, 18, 1930, 18},   // 2017-01-01
      {2019, 3, 6, 18, 2048, 18},   // 2019-04-07, second week roll-over
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each row's count is withdrawn before the next one is installed.
    LeapSeconds leap(c.leap);
    const TQkSystemTime utc{c.year, c.month, c.day, 0, 0, 0, 0};
    TQkAgpsTime gps{};
    ASSERT_EQ(QkTimeSystemToGps(&utc, &gps), 0) << c.year;
    ExpectTime(gps, c.week, c.seconds, 0);
    TQkSystemTime back{};
    ASSERT_EQ(QkTimeGpsToSystem(&gps, &back), 0);
    // Comparing whole structs covers all the fields at once, the time of day and microseconds
    // included.
    EXPECT_EQ(std::memcmp(&back, &utc, sizeof utc), 0) << c.year;
  }
}

TEST(CoreCalendar, LeapDayRoundTripsWithinAMicrosecond) {
  LeapSeconds leap(18);
  const TQkSystemTime utc{2020, 1, 28, 12, 34, 56, 789012};  // 2020-02-29 12:34:56.789012
  TQkAgpsTime gps{};
  ASSERT_EQ(QkTimeSystemToGps(&utc, &gps), 0);
  // 2020-02-29 is the Saturday, day 6, of GPS week 2094 (which began on 2020-02-23).
  EXPECT_EQ(gps.week, 2094);
  // Six full days, the time of day and the leap seconds: 518400 + 43200 + 2040 + 56 + 18 = 563714.
  EXPECT_EQ(gps.seconds, 6u * 86400 + 12 * 3600 + 34 * 60 + 56 + 18);
  TQkSystemTime back{};
  ASSERT_EQ(QkTimeGpsToSystem(&gps, &back), 0);
  EXPECT_EQ(back.year, 2020);
  EXPECT_EQ(back.month, 1);
  EXPECT_EQ(back.day, 28);
  EXPECT_EQ(back.hour, 12);
  EXPECT_EQ(back.minute, 34);
  EXPECT_EQ(back.second, 56);
  // The way through nanoseconds and back may cost one microsecond, so the fields are compared one
  // by one here rather than with memcmp.
  EXPECT_NEAR(static_cast<double>(back.microseconds), 789012.0, 1.0);
}

// A signed 32-bit count of seconds since 1970 ends in January 2038; the conversion must not pass
// through one.
TEST(CoreCalendar, DatesAfter2038) {
  LeapSeconds leap(18);
  // 2040-01-01 is 21,910 days after the GPS epoch: the Sunday that starts week 3130.
  const TQkSystemTime utc{2040, 0, 0, 0, 0, 0, 0};
  TQkAgpsTime gps{};
  ASSERT_EQ(QkTimeSystemToGps(&utc, &gps), 0);
  ExpectTime(gps, 3130, 18, 0);
  TQkSystemTime back{};
  ASSERT_EQ(QkTimeGpsToSystem(&gps, &back), 0);
  EXPECT_EQ(std::memcmp(&back, &utc, sizeof utc), 0);
}

TEST(CoreCalendar, EveryDayTo2099AgreesWithTheCLibrary) {
  // The C library's UTC calendar is independent of the engine's day tables; 1980-01-06 is
  // 315,964,800 s after 1970-01-01. A different second of the day each time covers the
  // time-of-day split as well.
  constexpr s64 kGpsEpochUnix = 315964800;
  for (s64 day = 0; day * 86400 + kGpsEpochUnix < 4102444800; ++day) {  // up to 2100-01-01
    // 7919 shares no factor with 86400, so the second of the day does not repeat for 86400 days.
    // Day 1, for example, is tested at 7919 s, which is 02:11:59.
    const s64 secondOfDay = (day * 7919) % 86400;
    const time_t unix = static_cast<time_t>(kGpsEpochUnix + day * 86400 + secondOfDay);
    std::tm ref{};
    gmtime_r(&unix, &ref);
    // No leap count is installed here, so GPS and UTC seconds agree. The epoch was a Sunday, the
    // first day of a GPS week, so day / 7 is the week and day % 7 the day within it.
    const TQkAgpsTime gps{static_cast<u16>(day / 7), 0,
                          static_cast<u32>((day % 7) * 86400 + secondOfDay), 0};
    TQkSystemTime cal{};
    // ASSERT stops at the first wrong day; an error in the day tables would otherwise be reported
    // thousands of times.
    ASSERT_EQ(QkTimeGpsToSystem(&gps, &cal), 0) << day;
    // tm_year counts from 1900 and tm_mday from 1, while tm_mon starts at 0 just as the engine's
    // month does.
    ASSERT_EQ(cal.year, ref.tm_year + 1900) << day;
    ASSERT_EQ(cal.month, ref.tm_mon) << day;
    ASSERT_EQ(cal.day, ref.tm_mday - 1) << day;
    ASSERT_EQ(cal.hour * 3600 + cal.minute * 60 + cal.second, secondOfDay) << day;
    TQkAgpsTime back{};
    ASSERT_EQ(QkTimeSystemToGps(&cal, &back), 0) << day;
    ASSERT_EQ(back.week, gps.week) << day;
    ASSERT_EQ(back.seconds, gps.seconds) << day;
  }
}

// Taking off the leap seconds gives 17.25 - 18 = -0.75 s, so the conversion has to borrow from the
// week before and lands on Saturday at 23:59:59.25.
TEST(CoreCalendar, LeapSecondsReachBackOverTheWeekStart) {
  LeapSeconds leap(18);
  const TQkAgpsTime gps{2048, 0, 17, 250000000};  // 1 s before the UTC week start
  TQkSystemTime cal{};
  ASSERT_EQ(QkTimeGpsToSystem(&gps, &cal), 0);
  const TQkSystemTime expected{2019, 3, 5, 23, 59, 59, 250000};  // 2019-04-06 23:59:59.25
  EXPECT_EQ(std::memcmp(&cal, &expected, sizeof cal), 0);
  TQkAgpsTime back{};
  ASSERT_EQ(QkTimeSystemToGps(&cal, &back), 0);
  ExpectTime(back, 2048, 17, 250000000);
}

// Time zero is the sixth day of 1980, so the conversion has to add five days to the start of the
// year before it splits off the month.
TEST(CoreCalendar, EpochBackwardsGivesTheSixthOfJanuary) {
  const TQkAgpsTime gps{0, 0, 0, 0};
  TQkSystemTime cal{};
  ASSERT_EQ(QkTimeGpsToSystem(&gps, &cal), 0);
  EXPECT_EQ(cal.year, 1980);
  EXPECT_EQ(cal.month, 0);
  EXPECT_EQ(cal.day, 5);
  EXPECT_EQ(cal.hour + cal.minute + cal.second, 0);
}

TEST(CoreCalendar, OutOfRangeFieldsAreRefusedAndNothingIsWritten) {
  const TQkSystemTime good{2010, 5, 10, 10, 10, 10, 0};
  TQkSystemTime bad[7] = {good, good, good, good, good, good, good};
  // With counting from 0 the last valid month is 11 and the last valid day 30, so 12 and 31 are
  // the first values to be refused.
  bad[0].month = 12;
  bad[1].day = 31;
  bad[2].hour = 24;
  bad[3].minute = 60;
  // A second of 60 is refused too, so the leap second itself, 23:59:60, cannot be given as a
  // calendar time.
  bad[4].second = 60;
  bad[5].month = 0xFFFF;
  bad[6].year = 1979;  // before the GPS epoch
  for (const TQkSystemTime& c : bad) {
    // The sevens prove that a refused date leaves the caller's time as it was.
    TQkAgpsTime out{7, 0, 7, 7};
    EXPECT_EQ(QkTimeSystemToGps(&c, &out), EQkInvalidArgument);
    ExpectTime(out, 7, 7, 7);
  }
  EXPECT_EQ(QkTimeSystemToGps(nullptr, nullptr), EQkInvalidArgument);
}

// ---- arithmetic ----------------------------------------------------------------------------
TEST(CoreTimeArithmetic, NormalisesAndCarries) {
  TQkAgpsTime t{};
  // 604800 is the length of a week in seconds, one more than the last valid second, so it must
  // carry into week 6.
  ASSERT_EQ(QkTimeSet(&t, 5, 604800, 0), 0);
  ExpectTime(t, 6, 0, 0);
  ASSERT_EQ(QkTimeSet(&t, 5, 10, 999999999), 0);
  const TQkAgpsTime oneNs{0, 0, 0, 1};
  // 999999999 + 1 ns fills the second, so 10 s becomes 11 s with no nanoseconds left.
  ASSERT_EQ(QkTimeIncrement(&t, &oneNs), 0);
  ExpectTime(t, 5, 11, 0);
  ASSERT_EQ(QkTimeSecondsToGPS(2 * 604800 + 5, &t), 0);
  ExpectTime(t, 2, 5, 0);
  u32 s = 0;
  ASSERT_EQ(QkTimeGpsTimeToSeconds(&t, &s), 0);
  EXPECT_EQ(s, 2u * 604800 + 5);
  EXPECT_EQ(QkTimeIsZERO(&t), 0);
  QkTimeZERO(&t);
  EXPECT_EQ(QkTimeIsZERO(&t), 1);
  // A null pointer answers 255, which differs from both regular answers; a caller testing just for
  // non-zero would read it as "is zero".
  EXPECT_EQ(QkTimeIsZERO(nullptr), 255);
}

// Half a second taken from the start of week 1 borrows a week and leaves 604799.5 s of week 0; the
// same step from week 0 has nowhere to go and fails. Forwards, 604799.6 + 1.5 = 604801.1 carries
// into week 4 with 1.1 s. NaN, infinity and offsets of 2^32 s in either direction are refused with
// the time unchanged.
TEST(CoreTimeArithmetic, AddBorrowsAndStopsAtWeekZero) {
  struct Case { TQkAgpsTime start; double offset; int rc; TQkAgpsTime expected; };
  const Case cases[] = {
      {{1, 0, 0, 0}, -0.5, 0, {0, 0, 604799, 500000000}},
      {{0, 0, 0, 0}, -0.5, EQkGeneralError, {}},
      {{3, 0, 604799, 600000000}, 1.5, 0, {4, 0, 1, 100000000}},
      {{3, 0, 100, 0}, -2.0 * 604800, 0, {1, 0, 100, 0}},
      {{3, 0, 100, 0}, -4.0 * 604800, EQkGeneralError, {}},
      {{0, 0, 100, 0}, -101.0, EQkGeneralError, {}},
      {{2, 0, 0, 0}, std::nan(""), EQkInvalidArgument, {2, 0, 0, 0}},
      {{2, 0, 0, 0}, std::numeric_limits<double>::infinity(), EQkInvalidArgument, {2, 0, 0, 0}},
      {{2, 0, 0, 0}, 4294967296.0, EQkInvalidArgument, {2, 0, 0, 0}},
      {{2, 0, 0, 0}, -4294967296.0, EQkInvalidArgument, {2, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TQkAgpsTime t = c.start;
    EXPECT_EQ(QkTimeAdd(&t, c.offset), c.rc) << c.offset;
    if (c.rc != EQkGeneralError) {  // -3 may leave the time partly changed
      ExpectTime(t, c.expected.week, c.expected.seconds, c.expected.nanoseconds);
    }
  }
}

TEST(CoreTimeArithmetic, AddMsAcrossTheWeekEnd) {
  TQkAgpsTime t{7, 0, 604799, 600000000};
  ASSERT_EQ(QkTimeAddMs(&t, 1500), 0);
  ExpectTime(t, 8, 1, 100000000);
  ASSERT_EQ(QkTimeAddMs(&t, -1500), 0);
  ExpectTime(t, 7, 604799, 600000000);
  TQkAgpsTime zero{};
  EXPECT_EQ(QkTimeAddMs(&zero, -1), EQkGeneralError);
  TQkAgpsTime far{100, 0, 0, 0};
  // 2147483648 ms is about 24.86 days, which leads from the start of week 100 back to the fourth
  // day of week 96. The 14 days added next give week 98.
  ASSERT_EQ(QkTimeAddMs(&far, INT32_MIN), 0);  // |INT32_MIN| has no s32 magnitude
  ASSERT_EQ(QkTimeAddDay(&far, 14), 0);
  EXPECT_EQ(far.week, 98);
}

// Each decrement borrows from the next larger unit and refuses a result before week 0 with
// EQkInvalidData.
TEST(CoreTimeArithmetic, DecrementFamily) {
  TQkAgpsTime t{0, 0, 10, 200000000};
  u32 ns = 700000000;
  // 10.2 s less 0.7 s: the fraction is too small, so a second is borrowed and 9.5 s remain.
  ASSERT_EQ(QkTimeDecrementSecFrac(&t, &ns), 0);
  ExpectTime(t, 0, 9, 500000000);

  TQkAgpsTime start{0, 0, 0, 100};
  // Week 0 has neither a second nor a week to borrow from; the same subtraction from week 1
  // succeeds below.
  EXPECT_EQ(QkTimeDecrementSecFrac(&start, &ns), EQkInvalidData);
  TQkAgpsTime w1{1, 0, 0, 100};
  ASSERT_EQ(QkTimeDecrementSecFrac(&w1, &ns), 0);
  ExpectTime(w1, 0, 604799, 300000100);

  u32 s = 20;
  TQkAgpsTime a{1, 0, 10, 0};
  ASSERT_EQ(QkTimeDecrementSec(&a, &s), 0);
  ExpectTime(a, 0, 604790, 0);
  TQkAgpsTime b{0, 0, 10, 0};
  EXPECT_EQ(QkTimeDecrementSec(&b, &s), EQkInvalidData);

  TQkAgpsTime x{5, 0, 100, 0};
  const TQkAgpsTime y{2, 0, 200, 1};
  // The nanosecond borrows a second and the seconds then borrow a week: 604800 + 100 - 200 -
  // 0.000000001 = 604699.999999999, in week 5 - 2 - 1 = 2.
  ASSERT_EQ(QkTimeDecrement(&x, &y), 0);
  ExpectTime(x, 2, 604699, 999999999);
  TQkAgpsTime small{1, 0, 0, 0};
  const TQkAgpsTime big{2, 0, 0, 0};
  EXPECT_EQ(QkTimeDecrement(&small, &big), EQkInvalidData);
  // Larger by a single nanosecond, so the shortage appears in the smallest field and must still be
  // noticed before anything is written.
  const TQkAgpsTime justOver{1, 0, 0, 1};
  EXPECT_EQ(QkTimeDecrement(&small, &justOver), EQkInvalidData);
  ExpectTime(small, 1, 0, 0);  // a failed borrow changes nothing
}

TEST(CoreTimeArithmetic, Differences) {
  const TQkAgpsTime a{100, 0, 10, 0};
  const TQkAgpsTime b{100, 0, 13, 0};
  s32 ms = 0;
  // The result is the first time minus the second, so swapping the arguments changes the sign.
  ASSERT_EQ(QkTimeDiffMS(&b, &a, &ms), 0);
  EXPECT_EQ(ms, 3000);
  ASSERT_EQ(QkTimeDiffMS(&a, &b, &ms), 0);
  EXPECT_EQ(ms, -3000);
  const TQkAgpsTime far{600, 0, 10, 0};
  ASSERT_EQ(QkTimeDiffMS(&far, &a, &ms), 0);
  // 500 weeks are 302,400,000,000 ms, far beyond an s32. The result stops at 2^27 - 1 in either
  // direction instead of wrapping.
  EXPECT_EQ(ms, 134217727);
  ASSERT_EQ(QkTimeDiffMS(&a, &far, &ms), 0);
  EXPECT_EQ(ms, -134217727);

  const TQkAgpsTime c{101, 0, 5, 250000000};
  double d = 0;
  ASSERT_EQ(QkTimeDiffDouble(&c, &a, &d), 0);
  EXPECT_DOUBLE_EQ(d, 604800.0 - 5 + 0.25);
  float f = 0;
  ASSERT_EQ(QkTimeDiff(&c, &a, &f), 0);
  // Near 600,000 neighbouring floats are 0.0625 apart, hence the wide tolerance next to the exact
  // double above.
  EXPECT_NEAR(f, 604795.25f, 0.1f);
  s32 sec = 0;
  ASSERT_EQ(QkTimeDiffSec(&c, &a, &sec), 0);
  EXPECT_EQ(sec, 604795);
  s32 days = 0;
  ASSERT_EQ(QkTimeDiffDay(&c, &a, &days), 0);
  // 604795.25 s is a little under seven days; the result must be 7, not cut down to 6.
  EXPECT_EQ(days, 7);
  EXPECT_EQ(QkTimeGreater(&c, &a), 1);
  EXPECT_EQ(QkTimeGreater(&a, &c), 0);
  EXPECT_EQ(QkTimeDiff(nullptr, &a, &f), EQkInvalidArgument);
}

TEST(CoreTimeArithmetic, Offsets) {
  TQkAgpsTime span{};
  ASSERT_EQ(QkTimeOffsetSetMS(2500, &span), 0);
  ExpectTime(span, 0, 2, 500000000);
  u32 v = 0;
  ASSERT_EQ(QkTimeOffsetGetMS(&span, &v), 0);
  EXPECT_EQ(v, 2500u);
  ASSERT_EQ(QkTimeOffsetSetUS(1234567, &span), 0);
  ExpectTime(span, 0, 1, 234567000);
  ASSERT_EQ(QkTimeOffsetGetUS(&span, &v), 0);
  EXPECT_EQ(v, 1234567u);
  // These offsets hold a span of time, which cannot be negative.
  EXPECT_EQ(QkTimeOffsetSetMS(-1, &span), EQkGeneralError);
}

// ---- text ----------------------------------------------------------------------------------
TEST(CoreTimeText, FormatPeriod) {
  // The size is the number of bytes offered. Pairs of rows mark the smallest accepted size and the
  // one below it: 14 and 13 for "12.50 seconds", 12 and 11 for "2.00 weeks". The limit is not
  // always the text length plus one, as the ten characters of "2.00 weeks" show.
  struct Case { double seconds; u32 size; int rc; const char* text; };
  const Case cases[] = {
      {90061.5, 13, 0, "1.04 days"},
      {12.5, 14, 0, "12.50 seconds"},
      {12.5, 13, EQkGeneralError, ""},  // the table's 13 would cut the unit word
      {9.5, 13, 0, "9.50 seconds"},
      {1209600, 12, 0, "2.00 weeks"},
      {1209600, 11, EQkGeneralError, ""},
      {5400, 13, 0, "1.50 hours"},
      {150, 13, 0, "2.50 minutes"},
      {12.5, 12, EQkGeneralError, ""},
      {10 * 604800.0, 12, EQkGeneralError, ""},
      {10 * 604800.0, 13, 0, "10.00 weeks"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    // Zero filling makes the comparison with "" valid for the rows where nothing is written.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(QkTimeFormatPeriod(c.seconds, buffer, c.size), c.rc) << c.seconds;
    EXPECT_STREQ(buffer, c.text) << c.seconds;  // -3 writes nothing
  }
  char buffer[16];
  EXPECT_EQ(QkTimeFormatPeriod(std::nan(""), buffer, sizeof buffer), EQkInvalidArgument);
}

TEST(CoreTimeText, FormatGpsTime) {
  char buffer[64];
  // 90061 s is one day plus 3661 s, so 01:01:01 on the second day. Weeks start on Sunday, which
  // makes it Monday. The hour is padded with a blank, not a zero.
  const TQkAgpsTime t{2000, 0, 90061, 5000000};
  ASSERT_EQ(QkTimeFormatGpsTime(&t, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Mon  1:01:01.005 GMT (90061.005)");
  const TQkAgpsTime invalid{0, 0, 604800, 0};
  // A second past the end of the week is not an error code here: the call returns 0 and puts the
  // notice into the text.
  ASSERT_EQ(QkTimeFormatGpsTime(&invalid, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "<Invalid>");
  EXPECT_EQ(QkTimeFormatGpsTime(&t, buffer, 0), EQkGeneralError);
}

TEST(CoreTimeText, FormatDateAndTime) {
  // The count is used on the way to GPS time and again by the formatter, so the text shows the UTC
  // date and time given below.
  LeapSeconds leap(18);
  TQkAgpsTime t{};
  const TQkSystemTime utc{2017, 5, 14, 8, 9, 10, 0};  // 2017-06-15 08:09:10
  ASSERT_EQ(QkTimeSystemToGps(&utc, &t), 0);
  char buffer[64];
  ASSERT_EQ(QkTimeFormat(&t, 3, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "2017/06/15 08:09:10");
  ASSERT_EQ(QkTimeFormat(&t, 2, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "2017/06/15");
  ASSERT_EQ(QkTimeFormat(&t, 1, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "08:09:10");
  ASSERT_EQ(QkTimeFormat(&t, 5, buffer, sizeof buffer), 0);
  // Format 5 appends something after the time; just the time and the blank behind it are fixed
  // here.
  EXPECT_EQ(std::string(buffer).substr(0, 9), "08:09:10 ");
  ASSERT_EQ(QkTimeFormat(&t, 3, buffer, 8), 0);
  EXPECT_STREQ(buffer, "2017/06");  // cut, still terminated
}

// ---- engine clock --------------------------------------------------------------------------
class CoreEngineClock : public testing::Test {
 protected:
  // The clock offset and both biases outlive a test, so they are set to zero here, even after a
  // failed ASSERT. The tests below count on starting from zero.
  void TearDown() override {
    QkOsClockSetOffsetNs(0);
    const double zero = 0;
    QkTimeClockBiasSet(&zero);
    QkTimeClockPreviousBiasSet(&zero);
  }
  // The monotonic clock is not moved by setting the time, so it can measure how long a test took
  // while the engine time is being changed.
  static double MonotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
  }
  // Host realtime minus monotonic: constant while nobody steps the host clock.
  static double HostRealtimeLead() {
    timespec r;
    timespec m;
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &m);
    return (r.tv_sec - m.tv_sec) + (r.tv_nsec - m.tv_nsec) * 1e-9;
  }
};

TEST_F(CoreEngineClock, SetFarFromTheOsTimeReadsBackWithinAMillisecond) {
  TQkAgpsTime device{};
  ASSERT_EQ(QkTimeDeviceGet(&device), 0);
  TQkAgpsTime target = device;
  ASSERT_EQ(QkTimeAdd(&target, 1e8 + 0.123456), 0);
  // Taken before the set call, so that elapsed covers at least the time the engine clock had to
  // run on past the target.
  const double start = MonotonicSeconds();
  ASSERT_EQ(QkTimeSystemSet(&target, 1), 0);
  TQkAgpsTime now{};
  ASSERT_EQ(QkTimeSystemGet(&now), 0);
  double diff = 0;
  QkTimeDiffDouble(&now, &target, &diff);
  const double elapsed = MonotonicSeconds() - start;
  EXPECT_GE(diff, -1e-3);
  EXPECT_LE(diff, elapsed + 1e-3);

  double bias = 0;
  ASSERT_EQ(QkTimeClockBiasGet(&bias), 0);
  // The device time was read a moment before the set call, so the bias may differ from the offset
  // by the time between the two.
  EXPECT_NEAR(bias, 1e8 + 0.123456, 1e-2);
  ASSERT_EQ(QkTimeClockRestorePreviousBias(), 0);  // saved before the step
  ASSERT_EQ(QkTimeClockBiasGet(&bias), 0);
  EXPECT_EQ(bias, 0.0);
}

TEST_F(CoreEngineClock, RepeatedUpdatesKeepTheEngineTimeAndLeaveTheHostClock) {
  const double lead = HostRealtimeLead();
  TQkAgpsTime device{};
  ASSERT_EQ(QkTimeDeviceGet(&device), 0);
  TQkAgpsTime target = device;
  ASSERT_EQ(QkTimeAdd(&target, 3600.25), 0);
  const double start = MonotonicSeconds();
  ASSERT_EQ(QkTimeSystemSet(&target, 0), 0);
  // An update may move the step from the bias into the OS-clock offset, but the sum has to stay
  // the same. Ten rounds would make a small error per update add up.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(QkTimeSystemUpdate(), 0);
  TQkAgpsTime now{};
  ASSERT_EQ(QkTimeSystemGet(&now), 0);
  const double elapsed = MonotonicSeconds() - start;
  double diff = 0;
  QkTimeDiffDouble(&now, &target, &diff);
  // Engine time must have advanced by exactly the time that passed, to within 100 microseconds.
  EXPECT_NEAR(diff, elapsed, 100e-6);

  // The OS clock (the offset) now carries the step and the bias is (almost) gone.
  double bias = 1;
  ASSERT_EQ(QkTimeClockBiasGet(&bias), 0);
  EXPECT_NEAR(bias, 0.0, 100e-6);
  EXPECT_NEAR(QkOsClockGetOffsetNs() * 1e-9, 3600.25, 1e-2);
  EXPECT_NEAR(HostRealtimeLead(), lead, 5e-3);  // the host clock was not stepped
}

TEST_F(CoreEngineClock, BiasesAndYears) {
  // The argument is in microseconds: 1500000 adds 1.5 s to a bias that starts at zero.
  ASSERT_EQ(QkTimeAdjust(1500000), 0);
  double bias = 0;
  QkTimeClockBiasGet(&bias);
  EXPECT_DOUBLE_EQ(bias, 1.5);
  ASSERT_EQ(QkTimeRtcBiasSet(2.0), 0);
  // The update adds to the current bias, 2.0 + 0.5 = 2.5, and the value before it can be brought
  // back with the call further down.
  ASSERT_EQ(QkTimeRtcBiasUpdate(0.5), 0);
  double rtc = 0;
  QkTimeRtcBiasGet(&rtc);
  EXPECT_DOUBLE_EQ(rtc, 2.5);
  ASSERT_EQ(QkTimePreviousRtcBiasSet(), 0);
  QkTimeRtcBiasGet(&rtc);
  EXPECT_DOUBLE_EQ(rtc, 2.0);
  // TearDown does not touch this bias, so the test has to clear it itself.
  QkTimeRtcBiasSet(0.0);

  struct Case { u16 year; int rc; };
  // The accepted years run from 1980 to 30827, and both neighbours of that range are refused.
  for (Case c : {Case{1980, 0}, Case{30827, 0}, Case{1979, -8}, Case{30828, -8}}) {
    EXPECT_EQ(QkTimeSystemCheckYearValidation(c.year), c.rc) << c.year;
  }
}

TEST_F(CoreEngineClock, LocalCalendarFollowsTheOffset) {
  // With month and day counted from 0 this is 4 July 2031, 04:05:06.7. The clock runs on after the
  // set call, but a second more does not reach the next minute, so the fields down to the minute
  // can be compared exactly.
  const TQkSystemTime set{2031, 6, 3, 4, 5, 6, 700000};
  ASSERT_EQ(QkTimeSystemLocalSet(set), 0);
  TQkSystemTime got{};
  ASSERT_EQ(QkTimeSystemLocalGet(&got), 0);
  EXPECT_EQ(got.year, 2031);
  EXPECT_EQ(got.month, 6);
  EXPECT_EQ(got.day, 3);
  EXPECT_EQ(got.hour, 4);
  EXPECT_EQ(got.minute, 5);
  // Unsigned arithmetic checks both sides at once: a reading before 6.7 s would wrap to a huge
  // number and fail, and a later one may be at most 1 s ahead.
  EXPECT_LE(got.second * 1000000u + got.microseconds - 6700000u, 1000000u);
}

TEST(CoreMarker, AgeAndItsWrapRule) {
  u32 now = 0;
  ASSERT_EQ(QkTimeGetMarker(&now), 0);
  const u32 past = now - 1000;
  u32 age = 0;
  ASSERT_EQ(QkTimeGetMarkerAge(&past, &age), 0);
  EXPECT_GE(age, 1000u);
  // The upper limit is generous so that a busy machine does not fail the test.
  EXPECT_LT(age, 60000u);
  // A marker ahead of the clock counts as wrapped: 0xFFFFFFFF - marker + now.
  u32 ahead = 0;
  QkTimeGetMarker(&ahead);
  ahead += 100000;
  ASSERT_EQ(QkTimeGetMarkerAge(&ahead, &age), 0);
  // A marker 100000 ahead gives 0xFFFFFFFF - 100000, plus the few milliseconds that passed between
  // the two readings.
  EXPECT_GE(age, 0xFFFFFFFFu - 100000u);
  EXPECT_EQ(QkTimeGetMarkerAge(nullptr, &age), EQkInvalidArgument);
  u64 frequency = 0;
  ASSERT_EQ(QkTimeHighResFrequencyGet(&frequency), 0);
  // 1000 ticks per second, so markers and their ages are in milliseconds.
  EXPECT_EQ(frequency, 1000u);
  u32 before = 0;
  QkTimeGetMarker(&before);
  // The sleep takes microseconds: 20000 is 20 ms, or 20 marker ticks.
  ASSERT_EQ(QkTimeSleep(20000), 0);
  u32 slept = 0;
  ASSERT_EQ(QkTimeGetMarkerAge(&before, &slept), 0);
  EXPECT_GE(slept, 19u);  // ms markers may truncate one
}

// Two threads replacing the leap-second count at once (the sky's page and a configuration)
// each move the bias by their own step: bias + GPS minus UTC stays what it was, exactly.
TEST_F(CoreEngineClock, LeapSecondReplacementsAtOnceEachMoveTheBiasByTheirOwnStep) {
  // With the bias at zero this fixes the sum to be kept at 0 + 16.
  const LeapSeconds start(16);
  std::atomic<int> ready{0};
  const auto replace = [&ready](s8 first, s8 second) {
    // Each thread reports in and then spins until both have, so the two loops overlap instead of
    // running one after the other.
    ++ready;
    while (ready.load() < 2) {
    }
    for (int k = 0; k < 1000000; ++k) {
      QkTimeUtcGpsReplace(TQkUtcGpsTime{2190, k % 2 == 0 ? first : second, 0});
    }
  };
  // The two threads install different counts. If one took its step from a count the other had just
  // replaced, going from 16 to 18 but counting from 17, for instance, the bias would move by 1
  // instead of 2 and the sum would stay wrong from then on.
  std::thread a(replace, s8{17}, s8{16});
  std::thread b(replace, s8{18}, s8{15});
  a.join();
  b.join();
  TQkUtcGpsTime leap{};
  ASSERT_EQ(QkTimeUtcGpsGet(&leap), 0);
  double bias = 0;
  ASSERT_EQ(QkTimeClockBiasGet(&bias), 0);
  // The steps are whole seconds, which a double adds without rounding, so exact equality is right
  // here whichever thread wrote last.
  EXPECT_EQ(bias + leap.gpsMinusUtc, 16.0);
}
