// Hardware time from the simulated chip's counter: GPS time from a calibration point, tick
// offsets, the snap-start grid against hand-computed schedules, and the oscillator enable.
#include <algorithm>
#include <cmath>

#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "hardware/hw_sim_fixture.h"

namespace {

constexpr double kHz = 16368000.0;

class HwTime : public HwSimTest {
 protected:
  void SetUp() override {
    HwSimTest::SetUp();
    Initialise();
  }
  u64 Now() { return SimDrvCounterNow(Sim()) & ((u64{1} << 45) - 1); }
  // A calibration point whose time is seconds + ns at the counter value now - behindTicks.
  TQkHwTimePoint Point(u16 week, u32 seconds, u32 ns, s64 behindTicks = 0) {
    TQkHwTimePoint p{};
    p.ticks = static_cast<u64>(static_cast<s64>(Now()) - behindTicks);
    p.time.week = week;
    p.time.seconds = seconds;
    p.time.nanoseconds = ns;
    return p;
  }
};

TEST_F(HwTime, TimeFromTheCounter) {
  TQkHwTimePoint out{};
  TQkHwTimePoint p = Point(2000, 100, 0, 16368000);
  ASSERT_EQ(QkHardwareTimeGet(hw_, &p, &out), 0);
  EXPECT_EQ(out.time.week, 2000);
  EXPECT_EQ(out.time.seconds, 101u);
  EXPECT_EQ(out.time.nanoseconds, 0u);
  EXPECT_EQ(out.ticks, Now());
  // Exactly one week's end rolls into the next week.
  p = Point(2000, 604799, 0, 16368000);
  ASSERT_EQ(QkHardwareTimeGet(hw_, &p, &out), 0);
  EXPECT_EQ(out.time.week, 2001);
  EXPECT_EQ(out.time.seconds, 0u);
  // Before the calibration week's start.
  p = Point(2000, 1, 0, -2 * 16368000);
  EXPECT_EQ(QkHardwareTimeGet(hw_, &p, &out), kQkHwCounterFailure);
}

// A counter's time is the point's plus ticks / 16,368,000 s, to the nearest ns (expected
// values from exact rational arithmetic by hand: 8 ticks are 488.7586 ns).
TEST_F(HwTime, TimeFromTheCounterToTheNearestNanosecond) {
  const struct {
    const char* name;
    u32 seconds, ns;
    s64 behind;
    u16 week;
    u32 outSeconds, outNs;
  } cases[] = {
      {"fraction above a half", 100, 0, 8, 2000, 100, 489},
      {"rounds into the next second", 100, 999999511, 8, 2000, 101, 0},
      {"rounds into the next week", 604799, 999999511, 8, 2001, 0, 0},
      // 200 s + 1,234,567 ticks: 200.075425647605 s after the point.
      {"late in the week, a long span", 600000, 123456789, 16368000LL * 200 + 1234567, 2000, 600200,
       198882437},
  };
  for (const auto& c : cases) {
    TQkHwTimePoint p = Point(2000, c.seconds, c.ns, c.behind);
    TQkHwTimePoint out{};
    ASSERT_EQ(QkHardwareTimeGet(hw_, &p, &out), 0) << c.name;
    EXPECT_EQ(out.time.week, c.week) << c.name;
    EXPECT_EQ(out.time.seconds, c.outSeconds) << c.name;
    EXPECT_EQ(out.time.nanoseconds, c.outNs) << c.name;
  }
}

// A start off the tick grid gets the time of its whole tick to the nearest ns: the grid point
// 100.6799999 s is 11,130,238.3632 ticks after a point at 100 s, the start tick 11,130,238
// stands for 100.679999877810 s.
TEST_F(HwTime, SnapStartTimeIsItsTicksToTheNearestNanosecond) {
  const TQkHwTimePoint p = Point(2000, 100, 0);
  const f64 offsets[1] = {1e-7}, leads[1] = {0.1};
  const u8 periods[1] = {10};
  TQkHwTimePoint start{};
  u32 ms = 0;
  ASSERT_EQ(QkHardwareTimeCalcSnapStart(hw_, &p, periods, offsets, 0.0f, leads, &start, &ms, 1,
                                        nullptr),
            0);
  EXPECT_EQ(start.ticks - p.ticks, 11130238u);
  EXPECT_EQ(start.time.seconds, 100u);
  EXPECT_EQ(start.time.nanoseconds, 679999878u);
}

// Each start counted on from the one before, as the tracking's snapshot is, against the time
// the counter gives it from the first point at the engine's rate (long double): 600 one-second
// snaps at 0.8 ppm. Every start is its exact time to the nearest ns; the fraction the rounding
// takes off repeats from snap to snap, so dropping it lost 0.23 ns a snap (truncating, 0.5).
TEST_F(HwTime, StartsCountedOnFromEachOtherKeepToTheCounter) {
  struct VirtualClock {
    VirtualClock() {
      EXPECT_EQ(QkOsClockUseVirtual(), 0);
      EXPECT_EQ(QkOsClockThreadRegister("TEST"), 0);
    }
    ~VirtualClock() {
      QkOsClockThreadUnregister();
      QkOsClockUseHost();
    }
  } clock;
  const f32 ppm = 0.8f;
  const long double rate = (1.0 + static_cast<double>(ppm) * 1e-6) * kHz;
  const f64 offsets[1] = {0.0}, leads[1] = {0.1};
  const u8 periods[1] = {10};
  const TQkHwTimePoint first = Point(2000, 100, 250000000);
  TQkHwTimePoint previous = first;
  double worst = 0.0;
  for (int i = 0; i < 600; ++i) {
    TQkHwTimePoint start{};
    u32 ms = 0;
    ASSERT_EQ(QkHardwareTimeCalcSnapStart(hw_, &previous, periods, offsets, ppm, leads, &start,
                                          &ms, 1, nullptr),
              0)
        << i;
    const long double exact = 100.25L + static_cast<long double>(start.ticks - first.ticks) / rate;
    const long double tag = start.time.seconds + start.time.nanoseconds * 1e-9L;
    worst = std::max(worst, std::fabs(static_cast<double>((tag - exact) * 1e9L)));
    ASSERT_NEAR(static_cast<double>(tag), 100.68 + i, 1e-6) << i;  // one grid point a second
    ASSERT_EQ(QkOsClockSleepNs((s64{ms} + 50) * 1000000), 0);
    previous = start;
  }
  EXPECT_LE(worst, 0.5001);
}

TEST_F(HwTime, TickOffsets) {
  TQkHwTimePoint p{};
  p.ticks = 100000000;
  EXPECT_EQ(QkHardwareTimeHwAdd(hw_, &p, 1.0, 0.0), 0);
  EXPECT_EQ(p.ticks, 116368000u);
  EXPECT_EQ(QkHardwareTimeHwAdd(hw_, &p, -0.5, 0.0), 0);
  EXPECT_EQ(p.ticks, 108184000u);
  EXPECT_EQ(QkHardwareTimeHwAdd(hw_, &p, 1.0, 1.0), 0);
  EXPECT_EQ(p.ticks, 108184000u + 16368016u);  // 16,368,016.368
  // To the nearest tick either way: 1,636.8 ticks.
  EXPECT_EQ(QkHardwareTimeHwAdd(hw_, &p, -0.0001, 0.0), 0);
  EXPECT_EQ(p.ticks, 108184000u + 16368016u - 1637u);
  EXPECT_EQ(QkHardwareTimeHwAdd(hw_, &p, 0.0001, 0.0), 0);
  EXPECT_EQ(p.ticks, 108184000u + 16368016u);
}

struct GridCase {
  const char* name;
  u32 seconds, ns;  // now (the calibration point at the counter now)
  u8 period;
  double offset, lead;
  u16 weekDelta;
  u32 startSeconds, startMs;  // hand-computed start
  u32 delayMs;
};

TEST_F(HwTime, SnapStartsOnTheGrid) {
  const GridCase cases[] = {
      {"1 s grid", 100, 300000000, 10, 0.0, 0.1, 0, 100, 680, 380},
      {"less than the lead ahead", 100, 600000000, 10, 0.0, 0.1, 0, 101, 680, 1080},
      {"0.1 s grid", 100, 750000000, 1, 0.0, 0.1, 0, 100, 880, 130},
      {"0.1 s grid, first point", 100, 300000000, 1, 0.0, 0.1, 0, 100, 680, 380},
      {"6 s grid", 100, 300000000, 60, 0.0, 0.1, 0, 102, 680, 2380},
      {"offset", 100, 300000000, 10, 0.2, 0.1, 0, 100, 480, 180},
      {"week end", 604799, 900000000, 10, 0.0, 0.1, 1, 0, 680, 780},
  };
  for (const GridCase& c : cases) {
    const TQkHwTimePoint p = Point(2000, c.seconds, c.ns);
    const u64 now = p.ticks;
    const f64 offsets[1] = {c.offset}, leads[1] = {c.lead};
    const u8 periods[1] = {c.period};
    TQkHwTimePoint start{};
    u32 ms = 0;
    TQkSnapTiming timing{};
    ASSERT_EQ(QkHardwareTimeCalcSnapStart(hw_, &p, periods, offsets, 0.0f, leads, &start, &ms, 1,
                                          &timing),
              0)
        << c.name;
    EXPECT_EQ(start.time.week, 2000 + c.weekDelta) << c.name;
    EXPECT_EQ(start.time.seconds, c.startSeconds) << c.name;
    EXPECT_NEAR(start.time.nanoseconds, c.startMs * 1e6, 100.0) << c.name;
    EXPECT_NEAR(ms, c.delayMs, 1.0) << c.name;
    // The start ticks stand for the delay at the nominal rate (within the tick rounding).
    EXPECT_NEAR(static_cast<double>(start.ticks - now), c.delayMs * kHz / 1000.0, 1.0) << c.name;
    EXPECT_EQ(timing.ticksNow, now);
    EXPECT_EQ(timing.start.ticks, start.ticks);
    EXPECT_DOUBLE_EQ(timing.ticksPerSecond, kHz);
    // Prediction without the counter gives the same time.
    TQkHwTimePoint predicted{};
    ASSERT_EQ(QkHardwarePredicteSnapStart(hw_, &p, c.period, static_cast<f32>(c.offset), c.lead,
                                          &predicted),
              0);
    if (c.period >= 10 && c.weekDelta == 0) {
      EXPECT_EQ(predicted.time.seconds, c.startSeconds) << c.name;
      EXPECT_NEAR(predicted.time.nanoseconds, c.startMs * 1e6, 1e4) << c.name;
    }
  }
}

TEST_F(HwTime, CounterBehindTheCalibration) {
  const f64 offsets[1] = {0.0}, leads[1] = {0.1};
  const u8 periods[1] = {10};
  TQkHwTimePoint start{};
  u32 ms = 0;
  LogCapture log;
  TQkHwTimePoint p = Point(2000, 100, 0, -2 * 16368000);
  EXPECT_EQ(QkHardwareTimeCalcSnapStart(hw_, &p, periods, offsets, 0.0f, leads, &start, &ms, 1,
                                        nullptr),
            kQkHwCounterFailure);
  EXPECT_EQ(log.Count("a1wo,"), 1u);
  p = Point(2000, 100, 800000000, -8184000);  // half a second behind: now is 100.30
  ASSERT_EQ(QkHardwareTimeCalcSnapStart(hw_, &p, periods, offsets, 0.0f, leads, &start, &ms, 1,
                                        nullptr),
            0);
  EXPECT_EQ(start.time.seconds, 100u);
  EXPECT_NEAR(ms, 380, 1);
}

TEST_F(HwTime, StartTooFarAheadOrCounterStuck) {
  const f64 offsets[1] = {-200.0}, leads[1] = {0.1};
  const u8 periods[1] = {10};
  TQkHwTimePoint start{};
  u32 ms = 7;
  LogCapture log;
  TQkHwTimePoint p = Point(2000, 100, 300000000);
  EXPECT_EQ(QkHardwareTimeCalcSnapStart(hw_, &p, periods, offsets, 0.0f, leads, &start, &ms, 1,
                                        nullptr),
            EQkGeneralError);
  EXPECT_EQ(ms, 0u);
  EXPECT_EQ(log.Count("a1wb,"), 1u);
  TSimDrvFaults f{};
  f.counterStuck = true;
  SimDrvFaultsSet(Sim(), &f);
  EXPECT_EQ(QkHardwareTimeCalcSnapStart(hw_, &p, periods, offsets, 0.0f, leads, &start, &ms, 1,
                                        nullptr),
            kQkHwCounterFailure);
  EXPECT_EQ(log.Count("d8"), 1u);
  EXPECT_EQ(QkHardwareTimeCalcSnapStart(hw_, nullptr, periods, offsets, 0.0f, leads, &start, &ms,
                                        1, nullptr),
            EQkInvalidArgument);
}

TEST_F(HwTime, TcxoEnableGivesUpOnAStuckCounter) {
  TSimDrvFaults f{};
  f.counterStuck = true;
  SimDrvFaultsSet(Sim(), &f);
  LogCapture log;
  EXPECT_EQ(QkHardwareTcxoEnable(hw_), kQkHwCounterFailure);
  EXPECT_EQ(log.Count("xf,990"), 1u);
  SimDrvFaultsSet(Sim(), &(f = TSimDrvFaults{}));
  EXPECT_EQ(QkHardwareTcxoEnable(hw_), 0);
  EXPECT_EQ(log.Count("xf,0"), 1u);
}

TEST_F(HwTime, CounterLatchAndBackwardsWarning) {
  ClearLog();
  u32 t[2];
  ASSERT_EQ(QkHardwareTimeHwGet(hw_, t), 0);
  const auto w = Log(QKX_IOCTL_WRITE_REG);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].words[0], 0x038u);
  EXPECT_EQ(w[0].words[1], 0x55u);
  EXPECT_EQ(w[1].words[0], 0x03Cu);
  EXPECT_EQ(w[1].words[1], 0xAAu);
  EXPECT_EQ((u64{t[1]} << 32 | t[0]), Now());
  LogCapture log;
  hw_->lastCounter = Now() + 100;
  ASSERT_EQ(QkHardwareTimeHwGet(hw_, t), 0);
  EXPECT_EQ(log.Count("x2W,"), 1u);
}

}  // namespace
