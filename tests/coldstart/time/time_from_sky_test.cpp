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

struct TCase {
  double travel[2];  // s
  double lead;       // s from the snap start to the subframe start
  unsigned seed;
};

// Strips of the two satellites in slots 0 and 1 as the strip cutting leaves them after
// kBlocks blocks, their candidates entered; the true snap start (seconds of week) is returned.
double Prepare(TQkAgpsData* d, const std::vector<int>& prns, const TCase& c) {
  const s32 sow = navtest::kSow + 6;
  const double truth = sow - c.lead;
  TQkSnapRequest& r = d->snapRequest;
  r.snapLength = 13312;
  r.blockLength = 1024;
  r.channelCount = 3;  // two satellites and a noise channel
  // The engine's idea of the snap start: over an hour off.
  r.snapStart.ticks = 1000;
  QkTimeSet(&r.snapStart.time, navtest::kWeek, static_cast<u32>(truth) - 4000, 250000000);
  TQkTimeOfWeekState& s = d->coldStart.tow;
  s.blocksAvailable = kBlocks;
  s.blockIndex = kBlocks - 1;
  s.firstHowBitOffset = -1;
  s.blockCount = 13;
  for (int k = 0; k < 2; ++k) {
    const double tlmMs = (c.lead + c.travel[k]) * 1000.0;
    framestrip::TSpec spec;
    spec.prn = prns[k];
    spec.sow = sow;
    spec.edgeMs = std::fmod(tlmMs, 20.0);
    spec.leadBits = static_cast<int>(std::lround((tlmMs - spec.edgeMs) / 20.0)) + 1;
    spec.seed = c.seed * 10 + k;
    TQkStripJobSlot& slot = d->modeSteps.stripJobs[k];
    slot.svid = static_cast<u8>(prns[k]);
    framestrip::Fill(spec, kBlocks * 1024, slot.strip.iq);
    slot.blockCount = kBlocks;
    QkTimeSet(&slot.snapTime, navtest::kWeek, static_cast<u32>(truth) - 4000, 250000000);
    slot.dopplerOffset = static_cast<f32>(spec.dopplerHz);
    TQkTimeCandidate& cand = s.candidates[k];
    cand.svid = slot.svid;
    cand.rejected = 0;
    cand.dopplerOffset = static_cast<f32>(spec.dopplerHz);
    cand.blocks = kBlocks;
    cand.bitOffset = -1;
  }
  return truth;
}

TEST(TimeFromSky, SnapStartWithin15MsOfTheTruth) {
  const std::vector<int> prns = TwoPrns();
  ASSERT_EQ(prns.size(), 2u);
  // Travel times of 67..86 ms stand against the fixed 75 ms. The last two put the first
  // satellite's bit edge 19.7 and 19.55 ms into its strip, where rounding the edge to the next
  // bit's start matters: counted from 0 instead, the time came out one bit (20 ms) early.
  const TCase cases[] = {{{0.0703, 0.0818}, 1.3, 1},   {{0.0671, 0.0859}, 2.47, 2},
                         {{0.0755, 0.0745}, 0.91, 3},  {{0.0812, 0.0688}, 3.333, 4},
                         {{0.0797, 0.0695}, 1.3, 5},   {{0.07955, 0.0702}, 2.0, 6}};
  std::vector<double> errors;
  for (const TCase& c : cases) {
    EngineContext engine;
    ASSERT_EQ(engine.CreateResult(), 0);
    ASSERT_EQ(QkMathInit(), 0);
    TQkAgpsData* d = engine.Data();
    const double truth = Prepare(d, prns, c);
    TQkTimeOfWeekState& s = d->coldStart.tow;
    s.howFound = 1;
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

// The older decoding steps (no machine runs them): the request from the candidate's bit edge,
// the bits of the blocks available once the HOW was found, and the same snap-start time.
TEST(TimeFromSky, OlderDecodingStepsGiveTheSameSnapStart) {
  const std::vector<int> prns = TwoPrns();
  ASSERT_EQ(prns.size(), 2u);
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  ASSERT_EQ(QkMathInit(), 0);
  TQkAgpsData* d = engine.Data();
  const double truth = Prepare(d, prns, TCase{{0.0703, 0.0818}, 2.47, 5});
  TQkTimeOfWeekState& s = d->coldStart.tow;
  EXPECT_EQ(CopyStripFromBlockCond(nullptr, d, 0, 0), 1);
  s.howFound = 1;
  EXPECT_EQ(CopyStripFromBlockCond(nullptr, d, 0, 0), 0);
  std::vector<u64> pad(BitDetectMngMemSize() / 8 + 1);
  s.timePad = reinterpret_cast<u8*>(pad.data());
  s.timePadSize = static_cast<u32>(pad.size() * 8);
  ASSERT_GE(CalculateTimeInitilize(nullptr, d, 0), 0);
  ASSERT_EQ(FindDeltaForTheFirstBit(nullptr, d, 0), 0);
  ASSERT_EQ(RemoveDeltaForFirstBit(nullptr, d, 0), 0);
  EXPECT_EQ(s.bitRequest.samples, 1600);
  EXPECT_EQ(s.bitRequest.samplesPerBit, 20);
  ASSERT_EQ(DetectingTheBits(nullptr, d, 0), 0);
  EXPECT_GE(s.detectedBits, 400);  // 8 blocks of 1-ms samples, 20 a bit
  ASSERT_EQ(DecodeTheBits(nullptr, d, 0), 0);
  const TQkAgpsTime& t = s.candidates[0].snapStart;
  EXPECT_NEAR(t.seconds + t.nanoseconds * 1e-9, truth, 0.015);
}

// Job 11 on a copy of the first satellite's strip: it finds the HOW, runs the time
// calculation itself (it takes the pending flag) and shortens the snap to the rest of the
// subframe after the HOW.
TEST(TimeFromSky, HowJobSetsTheTimeAndShortensTheSnap) {
  const std::vector<int> prns = TwoPrns();
  ASSERT_EQ(prns.size(), 2u);
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  ASSERT_EQ(QkMathInit(), 0);
  TQkAgpsData* d = engine.Data();
  const TCase c{{0.0703, 0.0818}, 1.3, 7};
  const double truth = Prepare(d, prns, c);
  auto job = std::make_unique<TQkStripJobSlot>(d->modeSteps.stripJobs[0]);
  job->job.type = 11;
  std::vector<u64> pad(BitDetectMngMemSize() / 8 + 1);
  ASSERT_EQ(HandleDetectHow(d, &job->job, pad.data(), static_cast<u32>(pad.size() * 8)), 0);
  const TQkTimeOfWeekState& s = d->coldStart.tow;
  EXPECT_EQ(s.howFound, 1);
  ASSERT_EQ(s.timeSynchronised, 1);
  EXPECT_EQ(s.timePending, 0);
  const double decoded = s.calibration.time.seconds + s.calibration.time.nanoseconds * 1e-9;
  EXPECT_NEAR(decoded, truth, 0.015);
  // The subframe of the HOW: (sow mod 30) / 6 of the subframe start at sow.
  EXPECT_EQ(s.subframeIndex, ((navtest::kSow + 6) % 30) / 6);
  // The truth's TLM starts (lead + travel) ms into the strip, (b + 1) whole bits after the
  // first bit edge.
  const int tlmBits = static_cast<int>(std::floor((c.lead + c.travel[0]) * 1000.0 / 20.0)) - 1;
  EXPECT_EQ(s.firstHowBitOffset, tlmBits);
  const TQkHowKeep keep = QkHowKeepLength(s.firstHowBitOffset, s.subframeIndex, false);
  EXPECT_EQ(s.blockCount, keep.blockCount);
  EXPECT_NE(s.cancelWait, 0u);
  EXPECT_EQ(s.subframeJobsAllowed, 1);
}

}  // namespace
