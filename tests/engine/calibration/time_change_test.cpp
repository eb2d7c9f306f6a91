// The operating system's time changes under a running engine: the notification thread's new
// clock bias keeps the engine's GPS time continuous, and the time records it shares with the
// flow manager and the maintenance thread are never seen torn.
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "calibration_fixture.h"
#include "common/os/os_time.h"
#include "common/result_codes.h"
#include "engine/calibration.h"

namespace {

constexpr double kTicksPerSecond = 16368000.0 * (1 + 1.2e-6);
constexpr s64 kStepNs = 37000000000LL;

using Clock = std::chrono::steady_clock;

// The engine clock in seconds since the GPS epoch.
double Seconds(const TQkAgpsTime& t) { return t.week * 604800.0 + t.seconds + t.nanoseconds * 1e-9; }

class TimeChange : public CalibrationTest {
 protected:
  void SetUp() override {
    CalibrationTest::SetUp();
    offset_ = QkOsClockGetOffsetNs();
    QkTimeClockBiasGet(&bias_);
  }
  void TearDown() override {
    QkOsClockSetOffsetNs(offset_);
    QkTimeClockBiasSet(&bias_);
    CalibrationTest::TearDown();
  }
  // A snap timing whose first start lies 0.6 s after the engine clock read now, read within one
  // millisecond marker (the handler counts whole milliseconds since it).
  void TimingNow(TQkAgpsTime* now, Clock::time_point* at) {
    for (;;) {
      u32 m1 = 0, m2 = 0;
      QkTimeGetMarker(&m1);
      const Clock::time_point t1 = Clock::now();
      QkTimeSystemGet(now);
      const Clock::time_point t2 = Clock::now();
      QkTimeGetMarker(&m2);
      if (m1 == m2 && t2 - t1 < std::chrono::microseconds(100)) {
        *at = t1 + (t2 - t1) / 2;
        TQkSnapTiming timing{};
        timing.start.time = Plus(*now, 0.6);
        timing.ticksNow = 3000000000ull;
        timing.start.ticks = timing.ticksNow + static_cast<u64>(0.6 * kTicksPerSecond);
        timing.marker = m1;
        timing.ticksPerSecond = kTicksPerSecond;
        QkAgpsSnapTimingStore(d_, timing);
        return;
      }
    }
  }
  s64 offset_ = 0;
  double bias_ = 0.0;
};

TEST_F(TimeChange, ASteppedOsClockLeavesTheEnginesGpsTimeContinuous) {
  struct {
    const char* name;
    u8 timeSync;
    u32 fmState;
    u8 save;
    bool timed;      // a snap start was computed
    bool follows;    // the engine time stays continuous (else it jumps with the OS clock)
    u32 maintenance;
    u32 fmStateAfter;
  } cases[] = {
      {"Saving", 1, 0, 1, true, true, 0x2, 0},
      {"NotSaving", 1, 0, 0, true, true, 0, 0},
      {"NotSynchronised", 0, 0, 1, true, false, 0, 0},
      {"Resuming", 1, 0x200, 1, true, false, 0, 0x200},
      {"NoSnapStartYet", 1, 0, 1, false, false, 0, 0},
      {"PowerOffStandby", 1, 0x400000, 1, true, true, 0x2, 0x402000},
  };
  for (const auto& c : cases) {
    d_->timeSync = c.timeSync;
    d_->fmState = c.fmState;
    d_->initialTimeSave = c.save;
    d_->maintenanceRequest = 0;
    QkAgpsLastTimeStore(d_, TQkAgpsTime{});
    TQkAgpsTime now{};
    Clock::time_point at;
    TimingNow(&now, &at);
    if (!c.timed) QkAgpsSnapTimingStore(d_, TQkSnapTiming{});

    QkOsClockSetOffsetNs(QkOsClockGetOffsetNs() + kStepNs);
    ASSERT_EQ(FmTimeChangeNotifHandler(d_, kQkNotifyTimeChange, kQkNotifyTimeChange), 0);
    const Clock::time_point t1 = Clock::now();
    TQkAgpsTime after{};
    QkTimeSystemGet(&after);
    const Clock::time_point t2 = Clock::now();
    const double elapsed = std::chrono::duration<double>(t1 + (t2 - t1) / 2 - at).count();
    const double jump = Seconds(after) - Seconds(now) - elapsed;
    if (c.follows) {
      EXPECT_LT(std::fabs(jump), 1e-3) << c.name;
      EXPECT_LT(std::fabs(Seconds(QkAgpsLastTimeLoad(d_)) - Seconds(after)), 1e-3) << c.name;
    } else {
      EXPECT_NEAR(jump, 37.0, 1e-3) << c.name;
      EXPECT_EQ(QkAgpsLastTimeLoad(d_).week, 0) << c.name;
    }
    EXPECT_EQ(d_->maintenanceRequest, c.maintenance) << c.name;
    EXPECT_EQ(d_->fmState, c.fmStateAfter) << c.name;
    // The next case starts from an engine clock without the step.
    QkOsClockSetOffsetNs(QkOsClockGetOffsetNs() - kStepNs);
    QkTimeClockBiasSet(&bias_);
  }
  EXPECT_EQ(FmTimeChangeNotifHandler(nullptr, 2, 2), EQkInvalidArgument);
}

// The handler on its own thread while "_FM_" stores new snap timings and reads the engine
// clock and "MANT" reads the last time: every last time read is one of the two times the
// timings stand for (a torn copy would pair one's week with the other's seconds).
TEST_F(TimeChange, TheLastTimeIsNeverSeenTorn) {
  d_->timeSync = 1;
  d_->initialTimeSave = 1;
  constexpr int kRounds = 4000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  auto timingOf = [](u16 week, u32 seconds) {
    TQkSnapTiming t{};
    t.start.time = TQkAgpsTime{week, 0, seconds, 999000000};
    QkTimeGetMarker(&t.marker);
    return t;
  };
  QkAgpsSnapTimingStore(d_, timingOf(2000, 100));
  std::thread monitor([&] {
    for (int i = 0; i < kRounds; ++i) FmTimeChangeNotifHandler(d_, 2, 2);
  });
  std::thread fm([&] {
    for (int i = 0; !done.load(); ++i) {
      QkAgpsSnapTimingStore(d_, i % 2 == 0 ? timingOf(2100, 500000) : timingOf(2000, 100));
      TQkAgpsTime now{};
      QkTimeSystemGet(&now);
    }
  });
  std::thread maintenance([&] {
    while (!done.load()) {
      const TQkAgpsTime t = QkAgpsLastTimeLoad(d_);
      const bool a = t.week == 2000 && t.seconds >= 100 && t.seconds < 200;
      const bool b = t.week == 2100 && t.seconds >= 500000 && t.seconds < 500100;
      if (!(a || b || t.week == 0)) torn.fetch_add(1);
    }
  });
  monitor.join();
  done.store(true);
  fm.join();
  maintenance.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(d_->maintenanceRequest & 0x2u, 0x2u);
}

}  // namespace
