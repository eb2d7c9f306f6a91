// The unaided cold start from nothing on the simulated sky: the search, the time of week from
// the HOW and the sky download run on the process virtual clock until the first position is
// stored (or a time limit aborts the mode). Judged against the sky: the engine clock against
// its GPS time, the download list against its code phases and Dopplers, the subframes in hand
// and the ephemerides stored against its broadcast ones (IS-GPS-200 20.3.3.4 scale factors).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "config/aiding/adm.h"
#include "records/aiding_records.h"
#include "coldstart/autonomous.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "dsp/math_init.h"
#include "engine/hw_recovery.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"
#include "sim/sky/nav_message.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

constexpr double kLimitS = 150.0;  // virtual seconds the mode may run
constexpr double kPi = 3.1415926535898;  // IS-GPS-200 pi

s64 Q(double value, int exponent) { return std::llround(std::ldexp(value, -exponent)); }

TEST(UnaidedRun, TimeSubframesAndEphemerisFromTheSky) {
  const auto vis = skytest::VisibleSatellites(0.4);
  ASSERT_GE(vis.size(), 8u);
  std::vector<std::pair<int, double>> sats;
  for (size_t k = 0; k < 8; ++k) sats.push_back({vis[k].prn, 44.0 + static_cast<double>(k % 3)});
  std::vector<double> clockErrors;
  for (int seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    modeharness::TConfig c;
    TSky* skyOwned = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.8, seed)).release();
    const TSkyNavData* nav = SkyNavDataOf(skyOwned);
    c.sky = skyOwned;
    c.tcxoPpm = 0.8;
    c.engineClockOffsetS = 3600.0 + 97.3 * seed;
    modeharness::ModeHarness h(c);
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(QkMathInit(), 0);
    TQkAgpsData* d = h.Data();
    QkAgpsWordOr(d->fmState, kQkFmStateNoFirstPosition);
    // The mode runs until job 17 stored a position; the limit aborts it.
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      for (double s = 0; s < kLimitS && !done.load(); s += 0.5) {
        QkOsClockSleepSeconds(0.5);
        if ((QkAgpsWordLoad(d->fmState) & kQkFmStateNoFirstPosition) == 0) break;
      }
      QkAgpsAbortSet(d, 1);
    });
    LogCapture log;
    const int rc = h.Run(&AutonomousNew);
    done.store(true);
    watcher.join();
    EXPECT_EQ(rc, EQkExitMode);
    EXPECT_EQ(log.Count("aqg,TS,"), 1u) << "the time of week is set once";

    // The engine clock against the sky's GPS time at the same counter value.
    TQkAgpsTime now{};
    ASSERT_GE(QkFmGetHardwareTime(d, &now), 0);
    TSkyTruth truth{};
    ASSERT_TRUE(h.TruthAtTicks(h.TicksAtEngineTime(now), &truth));
    const double engine = now.seconds + now.nanoseconds * 1e-9;
    const double sky = truth.gpsTime.second + truth.gpsTime.fraction;
    EXPECT_EQ(now.week, truth.gpsTime.week);
    clockErrors.push_back(std::fabs(engine - sky) * 1e3);

    // The download list: satellites of the sky at their code phase and Doppler.
    const TQkColdStartState& cs = d->coldStart;
    u32 listed = 0, framed = 0;
    for (u16 i = 0; i < cs.lastResults.count; ++i) {
      const TQkSatMeasurement& m = cs.lastResults.measurements[i];
      SCOPED_TRACE(testing::Message() << "PRN " << int(m.svid));
      double code = 0, doppler = 0;
      ASSERT_TRUE(h.SatAtTicks(h.TicksAtEngineTime(cs.resultTimes[m.svid - 1]), m.svid, &code,
                               &doppler));
      EXPECT_LE(std::fabs(chipsnap::CodeDifference(m.codePhase, code)), 1.0);
      EXPECT_LE(std::fabs(m.doppler - doppler), 300.0);
      ++listed;
      const u32 bit = 1u << (m.svid - 1);
      framed += (cs.frames.frameMask[0] & bit) != 0 && (cs.frames.frameMask[1] & bit) != 0;
    }
    EXPECT_GE(listed, 5u);
    // Subframes 1 and 2 are in hand for most listed satellites.
    EXPECT_GE(framed, 4u);

    // Every ephemeris stored from the sky is the broadcast one.
    void* p = nullptr;
    ASSERT_EQ(AdmGetDataPtr(d->adm, kQkDataUpdatedEphemeris, &p), 0);
    const auto* set = static_cast<const TQkEphemerisData*>(p);
    int compared = 0;
    for (int prn = 1; prn <= 32; ++prn) {
      if ((cs.frames.syncSatMask & (1u << (prn - 1))) == 0) continue;
      SCOPED_TRACE(testing::Message() << "ephemeris of PRN " << prn);
      ASSERT_TRUE(nav->present[prn]);
      const TSkyEphemeris& e = nav->eph[prn];
      const TQkEphemerisRecord r = set->records[prn];
      EXPECT_EQ(+r.satellite, prn);
      EXPECT_EQ(+r.iode, static_cast<u8>(e.iode));
      EXPECT_EQ(+r.week, truth.gpsTime.week);
      EXPECT_EQ(+r.t_oe, Q(e.toe, 4));
      EXPECT_EQ(+r.sqrtA, static_cast<u32>(Q(e.sqrtA, -19)));
      EXPECT_EQ(+r.e, static_cast<u32>(Q(e.e, -33)));
      EXPECT_EQ(+r.M0, Q(e.m0 / kPi, -31));
      EXPECT_EQ(+r.OMEGA0, Q(e.omega0 / kPi, -31));
      EXPECT_EQ(static_cast<s32>(+r.i0), Q(e.i0 / kPi, -31));
      EXPECT_EQ(+r.omega, Q(e.omega / kPi, -31));
      EXPECT_EQ(+r.a_f0, Q(e.af0, -31));
      ++compared;
    }
    std::printf("seed %d: clock %+.2f ms, %u listed, %u with subframes 1-2, %d ephemerides\n",
                seed, (engine - sky) * 1e3, listed, framed, compared);
  }
  std::sort(clockErrors.begin(), clockErrors.end());
  EXPECT_LE(clockErrors.back(), 25.0) << "the HOW time of every seed within 25 ms";
}

}  // namespace
