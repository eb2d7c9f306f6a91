// The time calculation on strips of two satellites carrying the simulated sky's navigation
// message with known travel times: the decoded snap start against the true one, over seeds
// and bit-edge positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "../frames/frame_strips.h"
#include "coldstart/time_of_week.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "dsp/math_init.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "support/engine_context.h"
#include "tracking/bit_sync.h"

namespace {

constexpr u32 kBlocks = 8;

std::vector<int> TwoPrns() {
  std::vector<int> prns;
  for (int p = 1; p <= 32 && prns.size() < 2; ++p)
    if (navtest::NavData().present[p]) prns.push_back(p);
  return prns;
}

TEST(TimeFromSky, SnapStartWithin15MsOfTheTruth) {
  const std::vector<int> prns = TwoPrns();
  ASSERT_EQ(prns.size(), 2u);
  // Travel times of 67..86 ms stand against the fixed 75 ms.
  struct TCase {
    double travel[2];  // s
    double lead;       // s from the snap start to the subframe start
    unsigned seed;
  };
  const TCase cases[] = {{{0.0703, 0.0818}, 1.3, 1}, {{0.0671, 0.0859}, 2.47, 2},
                         {{0.0755, 0.0745}, 0.91, 3}, {{0.0812, 0.0688}, 3.333, 4}};
  std::vector<double> errors;
  for (const TCase& c : cases) {
    EngineContext engine;
    ASSERT_EQ(engine.CreateResult(), 0);
    ASSERT_EQ(QkMathInit(), 0);
    TQkAgpsData* d = engine.Data();
    const s32 sow = navtest::kSow + 6;
    const double truth = sow - c.lead;  // true snap start, seconds of week
    TQkSnapRequest& r = d->snapRequest;
    r.snapLength = 13312;
    r.blockLength = 1024;
    r.channelCount = 3;  // two satellites and a noise channel
    // The engine's idea of the snap start: over an hour off.
    r.snapStart.ticks = 1000;
    QkTimeSet(&r.snapStart.time, navtest::kWeek, static_cast<u32>(truth) - 4000, 250000000);
    TQkTimeOfWeekState& s = d->coldStart.tow;
    s.howFound = 1;
    s.blocksAvailable = kBlocks;
    s.blockIndex = kBlocks - 1;
    s.firstHowBitOffset = -1;
    for (int k = 0; k < 2; ++k) {
      const double tlmMs = (c.lead + c.travel[k]) * 1000.0;
      framestrip::TSpec spec;
      spec.prn = prns[k];
      spec.sow = sow;
      spec.edgeMs = std::fmod(tlmMs, 20.0);
      spec.leadBits = static_cast<int>(std::lround((tlmMs - spec.edgeMs) / 20.0)) + 1;
      spec.seed = c.seed * 10 + k;
      spec.subframes = 2;
      TQkStripJobSlot& slot = d->modeSteps.stripJobs[k];
      slot.svid = static_cast<u8>(prns[k]);
      // Samples beyond the message read as the subframe after: 8 blocks hold 8.19 s.
      framestrip::Fill(spec, kBlocks * 1024, slot.strip.iq);
      slot.blockCount = kBlocks;
      TQkTimeCandidate& cand = s.candidates[k];
      cand.svid = slot.svid;
      cand.rejected = 0;
      cand.dopplerOffset = static_cast<f32>(spec.dopplerHz);
      cand.blocks = kBlocks;
      cand.bitOffset = -1;
    }
    std::vector<u64> pad(BitDetectMngMemSize() / 8 + 1);
    s.timePad = reinterpret_cast<u8*>(pad.data());
    s.timePadSize = static_cast<u32>(pad.size() * 8);
    QkStateMachineRun(&CalculateTimeSM, d, 0);
    ASSERT_EQ(s.timeSynchronised, 1) << "seed " << c.seed;
    for (int k = 0; k < 2; ++k) EXPECT_NE(s.decodedMask & (1u << (prns[k] - 1)), 0u);
    const double decoded = s.calibration.time.seconds + s.calibration.time.nanoseconds * 1e-9;
    errors.push_back(decoded - truth);
    std::printf("TOW %u s, snap-start error %+.2f ms (seed %u)\n", s.calibration.time.seconds,
                (decoded - truth) * 1e3, c.seed);
  }
  std::vector<double> magnitudes;
  for (double e : errors) magnitudes.push_back(std::fabs(e));
  std::sort(magnitudes.begin(), magnitudes.end());
  EXPECT_LE(magnitudes.back(), 0.015);  // every case: the 75-ms stand-in against 67..86 ms
}

}  // namespace
