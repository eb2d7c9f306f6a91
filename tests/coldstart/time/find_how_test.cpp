// The find-HOW snap on the simulated receiver: six satellites of the sky put into the results
// list from its truth, the engine clock over an hour off; the 13-block correlation snap with
// its HOW jobs on "JOBE" sets the engine clock, judged against the sky's true GPS time of the
// snap start, and the snap is cut where the truth's subframe of the first HOW ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "coldstart/time_of_week.h"
#include "common/lock.h"
#include "dsp/math_init.h"
#include "common/result_codes.h"
#include "engine/hw_recovery.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

constexpr double kClockOffsetS = 3917.25;  // the engine clock against true GPS time
constexpr u32 kEarlyWaitMs = 5760;  // the snap then starts a few bits before a TLM

// The results list from the sky's truth now, as the search and refresh leave it.
void ListFromTruth(modeharness::ModeHarness& h, const std::vector<std::pair<int, double>>& sats) {
  TQkAgpsData* d = h.Data();
  TQkAgpsTime now{};
  ASSERT_GE(QkFmGetHardwareTime(d, &now), 0);
  const u64 ticks = h.TicksNow();
  QkLock(d->satResultsLock);
  for (const auto& [prn, cn0] : sats) {
    double code = 0, doppler = 0;
    ASSERT_TRUE(h.SatAtTicks(ticks, prn, &code, &doppler));
    TQkSatResultsSlot& s = d->satResults.slots[prn - 1];
    s = TQkSatResultsSlot{static_cast<u8>(prn), static_cast<float>(code),
                          static_cast<float>(doppler), static_cast<float>(cn0 - 30.0), now};
    ++d->satResults.count;
  }
  QkLockRelease(d->satResultsLock);
}

modeharness::TConfig Config(const std::vector<std::pair<int, double>>& sats, int seed, bool signal) {
  modeharness::TConfig config;
  config.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed)).release();
  config.signal = signal;
  config.engineClockOffsetS = kClockOffsetS;
  return config;
}

// What the mode's initialisation and the search leave.
void Prepare(modeharness::ModeHarness& h, const std::vector<std::pair<int, double>>& sats) {
  ASSERT_EQ(QkMathInit(), 0);
  QkTimeOfWeekReset(h.Data());
  ListFromTruth(h, sats);
}

// The unaided cold start's rows 10, 11 and 15: the snap, the time calculation on "_FM_" when
// no HOW job took it, the wait for the HOW jobs.
struct TRun {
  int findHow = 0;
  int check = 0;
};
TRun RunRows(modeharness::ModeHarness& h) {
  TQkAgpsData* d = h.Data();
  TRun out;
  out.findHow = h.Run(&FindHowSM);
  if (CalculateTimeSMCond(nullptr, d, 0, 0) != 0) h.Run(&CalculateTimeSM);
  out.check = CheckIfTimeSynchronize(nullptr, d, 0);
  return out;
}

struct TCase {
  int seed;
  u32 waitMs;  // before the snap: moves the subframe grid against the snap start
};

TEST(FindHow, TimeOfWeekFromTheSkyAndTheSnapCutAfterItsSubframe) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_GE(vis.size(), 6u);
  std::vector<std::pair<int, double>> sats;
  for (int k = 0; k < 6; ++k) sats.push_back({vis[k].prn, 42.0 + k % 4});
  const TCase cases[] = {{1, 1000}, {2, 2700}, {3, 4400}, {4, 5300}, {5, 13500}, {6, 19200}};
  std::vector<double> errorsMs;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.seed);
    modeharness::ModeHarness h(Config(sats, c.seed, true));
    ASSERT_TRUE(h.ok());
    TQkAgpsData* d = h.Data();
    Prepare(h, sats);
    h.Advance(c.waitMs);
    const TRun run = RunRows(h);
    const TQkTimeOfWeekState& s = d->coldStart.tow;
    EXPECT_GE(run.findHow, 0);
    ASSERT_EQ(run.check, 0);
    ASSERT_EQ(s.timeSynchronised, 1);
    EXPECT_GE(__builtin_popcount(s.decodedMask), 2);
    // The channels, and so the candidates, go strongest first.
    auto cn0Of = [&](int prn) {
      for (const auto& [p, cn0] : sats)
        if (p == prn) return cn0;
      return 0.0;
    };
    for (u32 k = 0; k + 1 < kQkTimeCandidates; ++k) {
      ASSERT_NE(s.candidates[k + 1].svid, 0);
      EXPECT_GE(cn0Of(s.candidates[k].svid), cn0Of(s.candidates[k + 1].svid));
    }

    // The decoded snap start against the truth at the snap's first tick.
    TSkyTruth truth{};
    ASSERT_TRUE(h.TruthAtTicks(s.calibration.ticks, &truth));
    const double decoded = s.calibration.time.seconds + s.calibration.time.nanoseconds * 1e-9;
    const double trueSow = truth.gpsTime.second + truth.gpsTime.fraction;
    errorsMs.push_back((decoded - trueSow) * 1e3);
    EXPECT_EQ(s.calibration.time.week, truth.gpsTime.week);
    // Whole seconds equal the truth's unless the true start lies within 15 ms of a second.
    const double frac = trueSow - std::floor(trueSow);
    if (frac > 0.015 && frac < 0.985) {
      EXPECT_EQ(s.calibration.time.seconds, static_cast<u32>(std::floor(trueSow)));
    }
    std::printf("TOW %u s (truth %.3f s), snap-start error %+.2f ms, HOW at bit %d of subframe %u\n",
                s.calibration.time.seconds, trueSow, errorsMs.back(), s.firstHowBitOffset,
                s.subframeIndex + 1);

    // The first HOW lies where one satellite's subframe starts in the truth: its TLM
    // (b + 1) bits after the strip's first bit edge. The snap keeps the rest of that subframe.
    ASSERT_GT(s.firstHowBitOffset, 4);
    bool matched = false;
    for (const auto& [prn, cn0] : sats) {
      const TSkySatTruth* t = nullptr;
      for (int i = 0; i < truth.count; ++i)
        if (truth.sat[i].prn == prn) t = &truth.sat[i];
      ASSERT_NE(t, nullptr);
      for (int k = 1; k <= 3 && !matched; ++k) {
        const double start = (std::floor(t->tow / 6.0) + k) * 6.0;  // subframe start, TOW
        const double msIn = (start - t->tow) * 1e3;
        const int bits = static_cast<int>(std::floor(msIn / 20.0)) - 1;
        if (std::abs(bits - s.firstHowBitOffset) > 1) continue;
        matched = true;
        const u8 index = static_cast<u8>((static_cast<u32>(std::lround(start)) % 30) / 6);
        EXPECT_EQ(s.subframeIndex, index) << prn;
        const TQkHowKeep keep = QkHowKeepLength(s.firstHowBitOffset, index, false);
        EXPECT_EQ(s.blockCount, keep.blockCount);
        // Subframes 1-3 are kept whole; the others to half of the subframe.
        const double end = msIn + (index <= 2 ? 6000.0 : 3000.0);
        EXPECT_GE(static_cast<double>(keep.keepMs), end) << prn;
        EXPECT_LT(static_cast<double>(keep.keepMs), end + 128.0 + 260.0) << prn;
      }
    }
    EXPECT_TRUE(matched) << "bit offset " << s.firstHowBitOffset;
  }
  std::vector<double> magnitudes;
  for (double e : errorsMs) magnitudes.push_back(std::fabs(e));
  std::sort(magnitudes.begin(), magnitudes.end());
  ASSERT_FALSE(magnitudes.empty());
  EXPECT_LE(magnitudes.back(), 15.0);  // the fixed 75 ms against true travel times of 67..86 ms
}

// A snap that starts just before a HOW: the time is set from it, the snap is stopped at once
// (its strips hold no whole subframe) and the check drops every strip. The stop ends with the
// find-HOW snap: the download's block waits read the same flag, and a stop left standing ended
// every subframe snap after its first block.
TEST(FindHow, HowAtTheSnapStartStopsTheSnapAndDropsTheStrips) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_GE(vis.size(), 4u);
  std::vector<std::pair<int, double>> sats;
  for (int k = 0; k < 4; ++k) sats.push_back({vis[k].prn, 45.0 - k});
  modeharness::ModeHarness h(Config(sats, 7, true));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  Prepare(h, sats);
  h.Advance(kEarlyWaitMs);
  const TQkTimeOfWeekState& s = d->coldStart.tow;
  h.Run(&FindHowSM);
  if (CalculateTimeSMCond(nullptr, d, 0, 0) != 0) h.Run(&CalculateTimeSM);
  EXPECT_EQ(s.snapCancelled, 1) << "the snap was not stopped at its HOW";
  const int check = CheckIfTimeSynchronize(nullptr, d, 0);
  EXPECT_EQ(check, 0);
  EXPECT_EQ(s.snapCancelled, 0);
  EXPECT_EQ(s.cancelWait, 0u);
  ASSERT_EQ(s.timeSynchronised, 1);
  TSkyTruth truth{};
  ASSERT_TRUE(h.TruthAtTicks(s.calibration.ticks, &truth));
  EXPECT_NEAR(s.calibration.time.seconds + s.calibration.time.nanoseconds * 1e-9,
              truth.gpsTime.second + truth.gpsTime.fraction, 0.015);
  EXPECT_LE(s.firstHowBitOffset, 4) << "HOW at bit " << s.firstHowBitOffset;
  EXPECT_GE(s.firstHowBitOffset, 0);
  EXPECT_EQ(s.earlyHow, 0);  // cleared by the check with the strips
  for (const TQkStripJobSlot& slot : d->modeSteps.stripJobs) EXPECT_EQ(slot.svid, 0);
}

// A sky without signal: nothing is detected in the first block, the snap is stopped at once
// and the time stays unsynchronised (-3 from the check) with the clock untouched.
TEST(FindHow, NothingDetectedStopsTheSnapAtTheFirstBlock) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_GE(vis.size(), 3u);
  std::vector<std::pair<int, double>> sats;
  for (int k = 0; k < 3; ++k) sats.push_back({vis[k].prn, 44.0});
  modeharness::ModeHarness h(Config(sats, 1, false));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  Prepare(h, sats);
  TQkAgpsTime before{};
  ASSERT_GE(QkFmGetHardwareTime(d, &before), 0);
  const TRun run = RunRows(h);
  const TQkTimeOfWeekState& s = d->coldStart.tow;
  EXPECT_EQ(s.snapCancelled, 1);
  EXPECT_EQ(s.blockIndex, 1);  // the condition after block 0 ended the loop
  EXPECT_EQ(s.timeSynchronised, 0);
  EXPECT_EQ(run.check, EQkGeneralError);
  EXPECT_EQ(d->coldStart.tow.candidates[0].svid, 0);
  TQkAgpsTime after{};
  ASSERT_GE(QkFmGetHardwareTime(d, &after), 0);
  double elapsed = 0;
  QkTimeDiffDouble(&after, &before, &elapsed);
  EXPECT_LT(elapsed, 5.0);  // no jump of the clock, and not the whole 13.3-s snap
}

}  // namespace
