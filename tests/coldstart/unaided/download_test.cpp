// The unaided cold start from nothing on the simulated sky: the search, the time of week from
// the HOW and the sky download run on the process virtual clock until job 17 stores the first
// position, where the mode is stopped (before the hand-over clears the frame store), or until
// a time limit. Judged against the sky: the engine clock against its GPS time, the download
// list against its code phases and Dopplers, the subframes in hand, the ephemerides stored
// against its broadcast ones (to the LSB of every field) and the stored position
// against the receiver's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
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
#include "support/broadcast_ephemeris.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

constexpr double kLimitS = 150.0;  // virtual seconds the mode may run
constexpr double kPositionBoundM = 1000.0;  // one-frame first position before the hand-over

// Eight visible satellites at 44..46 dB-Hz, the oscillator 0.8 ppm off, the engine clock an
// hour and a little off.
modeharness::TConfig EightSatellites(int seed, double clockOffsetS) {
  const auto vis = skytest::VisibleSatellites(0.4);
  std::vector<std::pair<int, double>> sats;
  for (size_t k = 0; k < 8 && k < vis.size(); ++k) {
    sats.push_back({vis[k].prn, 44.0 + static_cast<double>(k % 3)});
  }
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.8, seed)).release();
  c.tcxoPpm = 0.8;
  c.engineClockOffsetS = clockOffsetS;
  return c;
}

TEST(UnaidedRun, TimeSubframesAndEphemerisFromTheSky) {
  ASSERT_GE(skytest::VisibleSatellites(0.4).size(), 8u);
  std::vector<double> clockErrors, positionErrors;
  for (int seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    modeharness::TConfig c = EightSatellites(seed, 3600.0 + 97.3 * seed);
    const TSkyNavData* nav = SkyNavDataOf(c.sky);
    modeharness::ModeHarness h(c);
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(QkMathInit(), 0);
    TQkAgpsData* d = h.Data();
    QkAgpsWordOr(d->fmState, kQkFmStateNoFirstPosition);
    // Job 17 stops the mode as it stores the position: the frame masks are taken there, since
    // the hand-over that follows clears the frame store. A time limit stops a run that never
    // gets there.
    LogCapture log;
    u32 framesAtFix[2] = {0, 0};
    std::atomic<bool> stored{false};
    log.OnFirst("aIm,", [&] {
      for (int k = 0; k < 2; ++k) framesAtFix[k] = QkAgpsWordLoad(d->coldStart.frames.frameMask[k]);
      stored.store(true);
      QkAgpsAbortSet(d, 1);
    });
    const int rc = h.RunFor(&AutonomousNew, kLimitS, nullptr);
    EXPECT_EQ(rc, EQkExitMode);
    ASSERT_TRUE(stored.load()) << "no first position within " << kLimitS << " s";
    // The job finishes its store after the line that stopped the mode.
    for (int k = 0; k < 100 && (QkAgpsWordLoad(d->fmState) & kQkFmStateNoFirstPosition) != 0; ++k) {
      QkOsClockSleepSeconds(0.01);
    }
    ASSERT_EQ(QkAgpsWordLoad(d->fmState) & kQkFmStateNoFirstPosition, 0u);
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
      framed += (framesAtFix[0] & bit) != 0 && (framesAtFix[1] & bit) != 0;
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
      broadcast::ExpectEphemeris(set->records[prn], nav->eph[prn], prn, truth.gpsTime.week);
      ++compared;
    }
    EXPECT_GE(compared, 3) << "the first position needs three ephemerides";

    // The stored first position against the receiver's.
    const TQkEcef& fix = cs.firstPosition.position;
    const double error = std::hypot(fix.x - truth.pos[0], fix.y - truth.pos[1], fix.z - truth.pos[2]);
    positionErrors.push_back(error);
    std::printf("seed %d: clock %+.2f ms, %u listed, %u with subframes 1-2, %d ephemerides, "
                "position %.1f m\n",
                seed, (engine - sky) * 1e3, listed, framed, compared, error);
  }
  std::sort(clockErrors.begin(), clockErrors.end());
  EXPECT_LE(clockErrors.back(), 25.0) << "the HOW time of every seed within 25 ms";
  std::sort(positionErrors.begin(), positionErrors.end());
  ASSERT_FALSE(positionErrors.empty());
  EXPECT_LE(positionErrors.back(), kPositionBoundM) << "the first position of every seed";
}

// First attempts that fail (their measurements spoiled as the job starts on them) are tried
// again on the next tracking snap's measurements, on the time of week, strips and ephemerides
// in hand: the position follows within seconds, with no second time sync and no fresh start.
// Every attempt up to the first retry is spoiled: without the retry none would ever succeed.
TEST(UnaidedRun, AFailedFirstAttemptIsRetriedOnTheNextSnap) {
  ASSERT_GE(skytest::VisibleSatellites(0.4).size(), 8u);
  for (int seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    modeharness::ModeHarness h(EightSatellites(seed, 3600.0 + 41.9 * seed));
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(QkMathInit(), 0);
    TQkAgpsData* d = h.Data();
    QkAgpsWordOr(d->fmState, kQkFmStateNoFirstPosition);
    TQkFirstPositionState& fp = d->coldStart.firstPosition;
    auto running = [&]() -> TQkInitialPosJobSlot* {
      for (TQkInitialPosJobSlot& slot : fp.jobs) {
        if (QkJobStateGet(&slot.job) == EQkJobStateRunning) return &slot;
      }
      return nullptr;
    };
    LogCapture log;
    TQkAgpsTime failedAt{}, storedAt{};
    int spoiled = 0;
    std::atomic<bool> stored{false};
    // An attempt with enough measurements (line aIk): the code phases and Dopplers handed on
    // to the next satellite of the snap, so that no position fits them.
    std::function<void()> spoil = [&] {
      TQkInitialPosJobSlot* slot = running();
      if (log.Count("aIx,") != 0) {
        log.OnFirst("aIm,", [&] {
          if (TQkInitialPosJobSlot* s = running()) storedAt = s->raw.time;
          stored.store(true);
          QkAgpsAbortSet(d, 1);
        });
        return;
      }
      if (slot != nullptr && slot->raw.count >= 2) {
        if (spoiled++ == 0) failedAt = slot->raw.time;
        TQkSatMeasurement* m = slot->raw.measurements;
        const TQkSatMeasurement first = m[0];
        for (u16 i = 0; i + 1 < slot->raw.count; ++i) {
          m[i].codePhase = m[i + 1].codePhase;
          m[i].doppler = m[i + 1].doppler;
        }
        m[slot->raw.count - 1].codePhase = first.codePhase;
        m[slot->raw.count - 1].doppler = first.doppler;
      }
      log.OnFirst("aIk,", spoil);
    };
    log.OnFirst("aIk,", spoil);
    h.RunFor(&AutonomousNew, kLimitS, nullptr);
    ASSERT_GE(spoiled, 1);
    ASSERT_TRUE(stored.load()) << "no first position after the failed attempts";
    EXPECT_EQ(log.Count("aqg,TS,"), 1u) << "one time sync";
    EXPECT_EQ(log.Count("aqg,CS-Unified"), 1u) << "no fresh start";
    double wait = 0.0;
    ASSERT_EQ(QkTimeDiffDouble(&storedAt, &failedAt, &wait), 0);
    // The next tracking snap, or at worst the next snap of the subframe grid (6 s).
    EXPECT_GT(wait, 0.0);
    EXPECT_LE(wait, 8.0);
    // The stored position against the receiver's.
    for (int k = 0; k < 100 && (QkAgpsWordLoad(d->fmState) & kQkFmStateNoFirstPosition) != 0; ++k) {
      QkOsClockSleepSeconds(0.01);
    }
    TQkAgpsTime now{};
    ASSERT_GE(QkFmGetHardwareTime(d, &now), 0);
    TSkyTruth truth{};
    ASSERT_TRUE(h.TruthAtTicks(h.TicksAtEngineTime(now), &truth));
    const TQkEcef& fix = fp.position;
    EXPECT_LE(std::hypot(fix.x - truth.pos[0], fix.y - truth.pos[1], fix.z - truth.pos[2]),
              kPositionBoundM);
    std::printf("seed %d: %d attempts spoiled, position %.1f s after the first one's snap\n",
                seed, spoiled, wait);
  }
}

}  // namespace
