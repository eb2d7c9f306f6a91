// The detection steps on snaps of the simulated sky, against its known Dopplers: the aided
// detection of the snap aiding list, and the hypothesis check that replaces a weak detection
// 1000 Hz off the satellite's true Doppler while it keeps a weak detection that was right.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "common/result_codes.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/sky_visible.h"

namespace {

// Renders a short snap with known satellites and Dopplers, runs the detection steps on it and
// compares their raw results with that truth. The parameterised fixture makes one snap per seed
// and points a bare data record at it, with a work pad and a filled snap request. The tests then
// add the aiding list or hand-made detections and call a step. The record only borrows the snap
// and the pad, so both have to outlive each call. A separate test runs the unaided search over
// noise with its own record.
constexpr int kSnapMs = 128;

// The tests pick satellites by index: 0 and 1 are strong, 2 is weak and 3 is absent from the
// signal. Both vectors stay empty when too few satellites are visible.
struct DetectSnap {
  std::vector<TSkySatTruth> sats;  // strong, then weaker
  std::vector<u8> raw;
};

DetectSnap RenderDetectSnap(int seed) {
  DetectSnap s;
  const std::vector<TSkySatTruth> visible = skytest::VisibleSatellites(0.0);
  // An early return leaves fewer than four satellites, which the size check in SetUp turns into a
  // failure before a test indexes them.
  if (visible.size() < 4) return s;
  // Two strong signals and a weak one (about 11 dB in a 64-ms search).
  const std::vector<std::pair<int, double>> wanted = {
      {visible[0].prn, 46.0}, {visible[1].prn, 44.0}, {visible[2].prn, 33.0}};
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody(wanted, 0.0, seed));
  TSkyTruth truth{};
  if (!sky || SkyTruthAt(sky.get(), 0.0, &truth) != 0) return s;
  // The outer loop runs over the wanted list, so the truth entries come out in that order whatever
  // order the sky reports them in.
  for (const auto& w : wanted) {
    for (int k = 0; k < truth.count; ++k) {
      if (truth.sat[k].prn == w.first) s.sats.push_back(truth.sat[k]);
    }
  }
  s.sats.push_back(visible[3]);  // above the horizon but not in the signal
  s.raw = chipsnap::RenderSnap(sky.get(), kSnapMs, 2);
  return s;
}

class DetectStepsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    snap_ = RenderDetectSnap(GetParam());
    ASSERT_EQ(snap_.sats.size(), 4u);
    // A snap takes 512 bytes per millisecond, so 128 ms gives 65536 bytes.
    ASSERT_EQ(snap_.raw.size(), static_cast<size_t>(kSnapMs) * 512);
    // The thresholds have to be set before the pad is sized, because NCFIX_MemSize reads them.
    d_->spThresholds.ncfix = QkNcfixThresholdsDefault();
    pad_.resize(sizeof(TQkRawResults) + sizeof(TQkSnapRequest) +
                NCFIX_MemSize(&d_->spThresholds.ncfix) + 64);
    // These are plain pointers into the fixture's vectors; resizing pad_ or snap_.raw after this
    // would leave them dangling.
    d_->workPad = pad_.data();
    d_->workPadSize = static_cast<u32>(pad_.size());
    d_->snapBuffer = snap_.raw.data();
    TQkSnapRequest& r = d_->snapRequest;
    r.captureMode = kQkCaptureRaw;
    r.snapLength = kSnapMs;
    r.requestedLength = kSnapMs;
    r.sampleFormat = 2;
    r.sampleRate = 1024;
    r.freqUncertainty = 0;
    r.snapStart.time = TQkAgpsTime{2191, 0, 518400, 0};
  }
  void Aid(int svid, double doppler) {
    TQkAidingList& a = d_->snapRequest.aiding;
    a.entries[a.count].svid = static_cast<s8>(svid);
    a.entries[a.count].doppler = static_cast<float>(doppler);
    ++a.count;
  }
  // Returns null when the satellite was not detected. The pointer leads into rawResults, so the
  // next detection may overwrite what it shows.
  const TQkSatMeasurement* Found(int svid) const {
    for (u16 i = 0; i < d_->rawResults.count; ++i) {
      if (d_->rawResults.measurements[i].svid == svid) return &d_->rawResults.measurements[i];
    }
    return nullptr;
  }
  DetectSnap snap_;
  std::vector<u8> pad_;
  // Has to stay declared before d_, since members are initialised in declaration order and d_ is
  // taken from it.
  std::unique_ptr<TQkAgpsData> owner_ = std::make_unique<TQkAgpsData>();
  TQkAgpsData* d_ = owner_.get();
};

TEST_P(DetectStepsTest, AidedDetectionFindsTheSignalsOfTheList) {
  for (const TSkySatTruth& s : snap_.sats) Aid(s.prn, s.doppler);
  const TSkySatTruth& absent = snap_.sats[3];
  EXPECT_GE(DetectSatellitesInSnap(nullptr, d_, 0), 0);
  const TQkRawResults& raw = d_->rawResults;
  EXPECT_EQ(raw.state, 1);
  EXPECT_EQ(raw.integrationMs, kSnapMs);
  EXPECT_EQ(raw.time.seconds, 518400u);
  // Only the two strong signals must be found; the weak one is in the list too, but the test
  // accepts either outcome for it.
  for (int k = 0; k < 2; ++k) {
    const TQkSatMeasurement* m = Found(snap_.sats[k].prn);
    ASSERT_NE(m, nullptr) << snap_.sats[k].prn;
    EXPECT_NEAR(m->doppler, snap_.sats[k].doppler, 100.0);
    EXPECT_NEAR(chipsnap::CodeDifference(m->codePhase, chipsnap::EpochCodePhase(snap_.sats[k])),
                0.0, 1.0);
  }
  EXPECT_EQ(Found(absent.prn), nullptr) << "not in the signal";

  // Only the absent satellite listed: nothing found.
  d_->snapRequest.aiding = TQkAidingList{};
  Aid(absent.prn, absent.doppler);
  // An empty result is an error for the aided step, and the state drops from 1 to 0 so the earlier
  // detections no longer count as current.
  EXPECT_EQ(DetectSatellitesInSnap(nullptr, d_, 0), EQkGeneralError);
  EXPECT_EQ(d_->rawResults.state, 0);
}

TEST_P(DetectStepsTest, HypothesisCheckReplacesAWeakDetectionOffItsDoppler) {
  const TSkySatTruth& off = snap_.sats[0];
  const TSkySatTruth& right = snap_.sats[2];
  TQkRawResults& raw = d_->rawResults;
  raw = TQkRawResults{};
  // Entries are appended, so the order of the calls fixes the indexes 0, 1 and 2 checked below.
  auto add = [&raw](int svid, double doppler, float snr) {
    TQkSatMeasurement& m = raw.measurements[raw.count++];
    m.svid = static_cast<s8>(svid);
    m.doppler = static_cast<float>(doppler);
    m.snr = snr;
  };
  add(off.prn, off.doppler - 1000.0, 10.0f);  // a weak false peak 1000 Hz below the signal
  add(right.prn, right.doppler, 11.0f);       // weak, but at the signal
  // The Doppler of 2500 is chosen without regard to the true one, so finding it unchanged shows
  // that the entry was skipped.
  add(snap_.sats[1].prn, 2500.0, 25.0f);      // strong: not looked at again
  EXPECT_GE(HypoVerification(d_, &d_->spThresholds.ncfix, snap_.raw.data(), &raw, d_->workPad,
                             d_->workPadSize, &d_->abort, kSnapMs, kSnapMs),
            0);
  // The entry started 1000 Hz off, ten times the tolerance, so it passes only if it was replaced,
  // and in place, as the count stays 3.
  EXPECT_NEAR(raw.measurements[0].doppler, off.doppler, 100.0) << "replaced by the verified one";
  EXPECT_GT(raw.measurements[0].snr, 10.0f);
  // A near-exact comparison, unlike the 100 Hz tolerance above, shows that the original value was
  // kept.
  EXPECT_FLOAT_EQ(raw.measurements[1].doppler, static_cast<float>(right.doppler));
  EXPECT_FLOAT_EQ(raw.measurements[2].doppler, 2500.0f);
  EXPECT_EQ(raw.count, 3);
  EXPECT_NE(d_->fmState & kQkFmStateHypothesisReplaced, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DetectStepsTest, ::testing::Values(3, 11, 29));

}  // namespace

namespace {

// The unaided detection over a snap of noise only: nothing found, so the armed empty-snap check
// resets the receiver and restarts the search attempts; the request comes back as it was.
TEST(UnaidedDetection, EmptySnapRestartsTheSearch) {
  auto owner = std::make_unique<TQkAgpsData>();
  TQkAgpsData* d = owner.get();
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{1, 0.0}}, 0.0, 5));
  ASSERT_TRUE(sky);
  std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), kSnapMs, 2);
  d->spThresholds.ncfix = QkNcfixThresholdsDefault();
  std::vector<u8> pad(AutonomousNCFIX_MemSize(&d->spThresholds.ncfix));
  d->workPad = pad.data();
  d->workPadSize = static_cast<u32>(pad.size());
  d->snapBuffer = raw.data();
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureRaw;
  r.snapLength = kSnapMs;
  // Shorter than the 128-ms snap, so the check of snapLength at the end would notice a search that
  // left its own length in the request.
  r.requestedLength = 64;
  r.sampleFormat = 2;
  r.sampleRate = 1024;
  r.freqUncertainty = 1000;
  for (int svid : {3, 8, 21}) {
    r.aiding.entries[r.aiding.count].svid = static_cast<s8>(svid);
    r.aiding.entries[r.aiding.count].doppler = 1500.0f;
    ++r.aiding.count;
  }
  ASSERT_EQ(CreateReqSatsListFunc(d), 0);
  d->modeSteps.dopplerSpanIncrement = 9;
  // This arms the check; the attempts and the flag below start non-zero so that the zeros
  // afterwards prove a reset.
  d->emptySnapCheck = 1;
  d->coldStart.searchAttempts = 6;
  QkAgpsWordOr(d->fmState, kQkFmStateVerificationRequired);

  LogCapture log;
  // Finding nothing returns 0 here, whereas the aided step returns an error.
  EXPECT_EQ(DetectAutonomousSatellitesInSnap(nullptr, d, 0), 0);
  EXPECT_EQ(log.Count("aU3"), 0u) << "the search ran";
  EXPECT_EQ(d->rawResults.count, 0);
  EXPECT_EQ(d->rawResults.state, 0);
  EXPECT_EQ(d->coldStart.searchAttempts, 0u);
  EXPECT_EQ(d->emptySnapCheck, 0);
  EXPECT_EQ(d->fmState & kQkFmStateVerificationRequired, 0u);
  EXPECT_EQ(r.snapLength, static_cast<u32>(kSnapMs));
  // A mode switch passed in as the previous result comes back unchanged.
  EXPECT_EQ(DetectAutonomousSatellitesInSnap(nullptr, d, EQkExitMode), EQkExitMode);
}

}  // namespace
