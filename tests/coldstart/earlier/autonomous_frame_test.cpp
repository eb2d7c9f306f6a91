// The earlier frame job on strips that carry the simulated sky's navigation message (the
// sky's IS-GPS-200 encoder, tests/coldstart/frames/frame_strips.h): subframes 1 to 3 give the
// sky's broadcast ephemeris, and the ephemeris that reaches the required count stops a running
// subframe snap.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "../frames/frame_strips.h"
#include "coldstart/earlier_download.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "dsp/math_init.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "records/aiding_records.h"
#include "records/strip_job_slot.h"
#include "support/engine_context.h"
#include "support/log_capture.h"
#include "tracking/bit_sync.h"

namespace {

constexpr int kPrn = navtest::kPrn;
constexpr u32 kBit = 1u << (kPrn - 1);
constexpr int kLaterSnapBits = 61;  // the snaps of subframes 2 and 3 start this much later

s64 Q(double value, int exponent) { return std::llround(std::ldexp(value, -exponent)); }

class AutonomousFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
    ASSERT_EQ(QkMathInit(), 0);
    TQkAgpsTime now{};
    QkTimeSet(&now, static_cast<u16>(navtest::kWeek + 300), 1000, 0);
    ASSERT_EQ(QkTimeSystemSet(&now, 1), 0);
    for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d_, kPrn, k, 1);
    pad_.assign(BitDetectMngMemSize() / 8 + 1, 0);
  }
  // Job 8 of this set on a subframe snap's strip of subframe index n.
  int Run(int n) {
    framestrip::TSpec spec;
    spec.sow = navtest::kSow + 6 * n;
    spec.seed = 20 + static_cast<unsigned>(n);
    spec.leadBits = n == 0 ? 5 : 5 - kLaterSnapBits;
    auto slot = std::make_unique<TQkStripJobSlot>();
    slot->job.type = 8;
    slot->svid = kPrn;
    slot->kind = static_cast<u8>(n);
    slot->earlyDetections = 6;
    slot->dopplerOffset = static_cast<f32>(spec.dopplerHz);
    QkTimeSet(&slot->snapTime, static_cast<u16>(spec.week), static_cast<u32>(spec.sow - 1), 920000000);
    framestrip::Fill(spec, static_cast<int>(QkEarlierFrameDetectionMs(static_cast<u8>(n))) + 200,
                     slot->strip.iq);
    const int rc = HandleAutonomousFrame(d_, &slot->job, pad_.data(), static_cast<u32>(pad_.size() * 8));
    EXPECT_EQ(d_->coldStart.frames.bitBuffer, nullptr) << "bit buffers held after the job";
    return rc;
  }
  void RunAll() {
    for (int n = 0; n < 3; ++n) EXPECT_GE(Run(n), 0) << n;
  }
  std::unique_ptr<EngineContext> engine_;
  TQkAgpsData* d_ = nullptr;
  std::vector<u64> pad_;
};

TEST_F(AutonomousFrameTest, SubframesOneToThreeStoreTheSkysEphemeris) {
  d_->coldStart.frames.requiredCount = 4;
  RunAll();
  const TQkFrameStore& f = d_->coldStart.frames;
  EXPECT_EQ(f.downloadedCount, 1);
  EXPECT_NE(f.syncSatMask & kBit, 0u);
  EXPECT_NE(d_->coldStart.firstPosition.validEphemerisMask & kBit, 0u);
  for (u32 k = 0; k < 3; ++k) EXPECT_EQ(IsSatReq(d_, kPrn, k), 0) << k;
  void* p = nullptr;
  ASSERT_EQ(AdmGetDataPtr(d_->adm, kQkDataUpdatedEphemeris, &p), 0);
  ASSERT_NE(p, nullptr);
  const TQkEphemerisRecord r = static_cast<const TQkEphemerisData*>(p)->records[kPrn];
  const TSkyEphemeris& e = navtest::NavData().eph[kPrn];
  constexpr double kPi = 3.1415926535898;  // IS-GPS-200 pi
  EXPECT_EQ(+r.satellite, kPrn);
  EXPECT_EQ(+r.iode, static_cast<u8>(e.iode));
  EXPECT_EQ(+r.week, navtest::kWeek);
  EXPECT_EQ(+r.t_oe, Q(e.toe, 4));
  EXPECT_EQ(+r.sqrtA, static_cast<u32>(Q(e.sqrtA, -19)));
  EXPECT_EQ(+r.e, static_cast<u32>(Q(e.e, -33)));
  EXPECT_EQ(+r.M0, Q(e.m0 / kPi, -31));
  EXPECT_EQ(+r.omega, Q(e.omega / kPi, -31));
  EXPECT_EQ(+r.a_f0, Q(e.af0, -31));
  // A subframe already in hand is not decoded again.
  LogCapture log;
  EXPECT_EQ(Run(1), 0);
  EXPECT_EQ(log.Count("aFv"), 1u);
  EXPECT_EQ(f.downloadedCount, 1);
}

// Three ephemerides held, the fourth completes during a subframe snap (snap-type word 1): a
// required count of 4 stops the snap at once; with 5 it runs on.
TEST_F(AutonomousFrameTest, TheEphemerisThatReachesTheRequiredCountStopsTheSubframeSnap) {
  for (const u8 required : {u8{4}, u8{5}}) {
    SCOPED_TRACE(int(required));
    SetUp();
    TQkFrameStore& f = d_->coldStart.frames;
    f.downloadedCount = 3;
    f.requiredCount = required;
    d_->currentSnapType = 1;
    LogCapture log;
    RunAll();
    EXPECT_EQ(f.downloadedCount, 4);
    const bool stopped = required == 4;
    EXPECT_EQ(d_->coldStart.tow.snapCancelled, stopped ? 1 : 0);
    size_t stops = 0;  // "aFc" alone: the stop (the subframe bits' line carries numbers)
    for (const TQkCapturedLine& l : log.Lines()) stops += l.text == "aFc";
    EXPECT_EQ(stops, stopped ? 1u : 0u);
    EXPECT_EQ(d_->coldStart.tow.cancelWait != 0, stopped);
    d_->coldStart.tow.snapCancelled = 0;
    d_->coldStart.tow.cancelWait = 0;
  }
}

}  // namespace
