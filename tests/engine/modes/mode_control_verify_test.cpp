// The aiding verification's job on a snap of the simulated sky: aiding that names satellites
// the sky does not hold, while strong ones the aiding leaves out are in view, is proven wrong
// by the unaided search (-19, the unaided cold start, verify state 0); aiding that names the
// satellites in view rearms the verification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "engine/calibration.h"
#include "engine/mode_control.h"
#include "mode_control_fixture.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/sky_visible.h"

namespace modetest {
namespace {

class VerifyJobTest : public ModeControlTest {
 protected:
  // A 64-ms raw snap of four strong satellites in view, and the job around it.
  void Snap(const std::vector<TSkySatTruth>& inView, int seed) {
    std::vector<std::pair<int, double>> sats;
    for (const TSkySatTruth& t : inView) sats.push_back({t.prn, 47.0});
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed));
    ASSERT_TRUE(sky);
    const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 64, 2);
    ASSERT_EQ(raw.size(), kQkVerifyJobSampleBytes);
    TQkVerifyJob& v = d_->verifyJob;
    v.request = TQkSnapRequest{};
    v.request.snapLength = 128;  // the job holds the first 64 ms of the 128-ms snap
    v.request.requestedLength = 128;
    v.request.sampleFormat = 2;
    v.request.sampleRate = 1024;
    std::copy(raw.begin(), raw.end(), v.samples);
    v.sampleBytes = static_cast<u32>(raw.size());
    pad_.resize(HandleVerifyConditionsMemSize(&d_->spThresholds.ncfix));
  }
  void Aid(int prn, double doppler) {
    TQkAidingList& list = d_->verifyJob.request.aiding;
    TQkSatAiding& a = list.entries[list.count++];
    a.svid = static_cast<s8>(prn);
    a.doppler = static_cast<float>(doppler);
    a.flags = kQkAidingEphemeris;
  }
  int Run() {
    QkAgpsVerifyStateSet(d_, kQkVerifyQueued);
    return HandleVerifyConditions(d_, &d_->verifyJob.job, pad_.data(),
                                  static_cast<u32>(pad_.size()));
  }
  std::vector<u8> pad_;
};

TEST_F(VerifyJobTest, AidingOfTheWrongSkySendsTheEngineToTheUnaidedStart) {
  const std::vector<TSkySatTruth> visible = skytest::VisibleSatellites(0.0);
  ASSERT_GE(visible.size(), 4u);
  const std::vector<TSkySatTruth> inView(visible.begin(), visible.begin() + 4);
  for (int seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    Snap(inView, seed);
    // Satellites below the horizon here, as a reference position far away would list them.
    d_->verifyJob.request.aiding = TQkAidingList{};
    int listed = 0;
    for (int prn = 1; prn <= 32 && listed < 4; ++prn) {
      const bool seen = std::any_of(visible.begin(), visible.end(),
                                    [prn](const TSkySatTruth& t) { return t.prn == prn; });
      if (!seen) {
        Aid(prn, 1500.0 * (listed + 1));
        ++listed;
      }
    }
    d_->timeAccuracyClass = 1;
    d_->lastPositionMissing = 0;
    QkAgpsAbortSet(d_, 0);
    LogCapture log;
    EXPECT_EQ(Run(), EQkFatal);
    EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyIdle);
    EXPECT_EQ(QkAgpsAbortGet(d_), 1);
    EXPECT_EQ(d_->timeAccuracyClass, kQkTimeAccuracyUnknown);
    EXPECT_EQ(d_->lastPositionMissing, 1);
    EXPECT_EQ(log.Count("aw9"), 1u);
    // The satellite it found is one of the sky's, at its Doppler.
    int prn = 0;
    double doppler = 0.0;
    for (const TQkCapturedLine& line : log.Lines()) {
      if (line.text.rfind("awd,", 0) == 0) {
        std::sscanf(line.text.c_str(), "awd,%d,%*f,%lf", &prn, &doppler);
      }
    }
    const auto truth = std::find_if(inView.begin(), inView.end(),
                                    [prn](const TSkySatTruth& t) { return t.prn == prn; });
    ASSERT_NE(truth, inView.end()) << prn;
    EXPECT_NEAR(doppler, truth->doppler, 300.0);
  }
}

TEST_F(VerifyJobTest, AidingOfTheSkyInViewRearms) {
  const std::vector<TSkySatTruth> visible = skytest::VisibleSatellites(0.0);
  ASSERT_GE(visible.size(), 6u);
  const std::vector<TSkySatTruth> inView(visible.begin(), visible.begin() + 6);
  for (int seed : {4, 5, 6}) {
    SCOPED_TRACE(seed);
    Snap(inView, seed);
    d_->verifyJob.request.aiding = TQkAidingList{};
    for (const TSkySatTruth& t : inView) Aid(t.prn, t.doppler);
    LogCapture log;
    EXPECT_GE(Run(), 0);
    EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyArmed);
    EXPECT_EQ(QkAgpsAbortGet(d_), 0);
    EXPECT_EQ(log.Count("aw9"), 0u);
    EXPECT_EQ(log.Count("awa,6,6,6,6,"), 1u);  // all six found: no unaided search is needed
    EXPECT_EQ(log.Count("awe,"), 0u);
  }
}

}  // namespace
}  // namespace modetest
