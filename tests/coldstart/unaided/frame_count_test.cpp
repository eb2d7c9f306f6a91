// The bit count the first position is given by the subframe job, against the travel time of
// the signal: a subframe snap starts 40 ms before the 6-s mark of the subframe it carries
// (the subframe grid), its strip holds the satellite's navigation message (IS-GPS-200
// encoder of the simulated sky) arriving after a known travel time, and the list entry the
// job writes must read as the sky's timing frame counts it (travel mod 600 ms plus one bit).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "../frames/frame_strips.h"
#include "coldstart/frame_jobs.h"
#include "common/time.h"
#include "dsp/math_init.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "support/engine_context.h"
#include "tracking/bit_sync.h"

namespace {

TEST(FrameCount, SubframeJobCountsTheTravelAsTheSkysFrames) {
  constexpr double kLeadMs = 40.0;  // the snap starts this long before the 6-s mark
  const double travels[] = {0.0673, 0.0715, 0.0768, 0.0801, 0.0859};  // s
  unsigned seed = 1;
  for (const double travel : travels) {
    SCOPED_TRACE(travel);
    EngineContext engine;
    ASSERT_EQ(engine.CreateResult(), 0);
    ASSERT_EQ(QkMathInit(), 0);
    TQkAgpsData* d = engine.Data();
    TQkAgpsTime now{};
    QkTimeSet(&now, static_cast<u16>(navtest::kWeek + 300), 1000, 0);
    ASSERT_EQ(QkTimeSystemSet(&now, 1), 0);
    for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, navtest::kPrn, k, 1);
    d->coldStart.frames.requiredCount = 3;
    std::vector<u64> pad(BitDetectMngMemSize() / 8 + 1, 0);

    // The TLM of the subframe starting at kSow arrives kLeadMs + travel into the strip.
    const double tlmMs = kLeadMs + travel * 1000.0;
    framestrip::TSpec spec;
    spec.sow = navtest::kSow;
    spec.edgeMs = std::fmod(tlmMs, 20.0);
    spec.leadBits = static_cast<int>(std::lround((tlmMs - spec.edgeMs) / 20.0)) + 1;
    spec.seed = seed++;
    auto slot = std::make_unique<TQkStripJobSlot>();
    slot->job.type = 8;
    slot->svid = static_cast<u8>(spec.prn);
    slot->kind = 0;
    slot->earlyDetections = 6;
    slot->dopplerOffset = static_cast<f32>(spec.dopplerHz);
    slot->snr = 15.0f;
    slot->range = 2.1e7f;
    QkTimeSet(&slot->snapTime, static_cast<u16>(spec.week), static_cast<u32>(spec.sow - 1),
              static_cast<u32>((1000.0 - kLeadMs) * 1e6));
    framestrip::Fill(spec, 6220 + 200, slot->strip.iq);
    slot->snapLength = 6220;
    HandleFrame(d, &slot->job, pad.data(), static_cast<u32>(pad.size() * 8));

    const TQkInitialPosEntry* entry = nullptr;
    for (const TQkInitialPosEntry& e : d->coldStart.frames.initialPos.entries) {
      if (e.svid == spec.prn) entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    const TQkInitialPosFrame& f = entry->frames[0];
    const double totalMs = std::fmod(travel * 1000.0, 600.0);
    EXPECT_EQ(f.bitCount, static_cast<int>(std::floor(totalMs / 20.0)) + 1);
    EXPECT_NEAR(f.totalTime, totalMs + 20.0, 0.5);
    EXPECT_NEAR(f.timeInBit, std::fmod(totalMs, 20.0), 0.5);
  }
}

}  // namespace
