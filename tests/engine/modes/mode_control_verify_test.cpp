// The aiding verification's job on a snap of the simulated sky: the aiding of a reference
// position 5,000 km from the receiver is proven wrong by the unaided search, which finds a
// strong satellite it left out (-19, the unaided cold start, verify state 0); the aiding of
// the satellites in view rearms the verification. Also the hand-over of the snap to the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <cstdio>
#include <cstring>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "engine/calibration.h"
#include "engine/mode_control.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "common/jobs_executor.h"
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

// The satellites above 5 degrees seen from a receiver at latitude, longitude (degrees), highest
// first: the aiding list a reference position there gives (number and Doppler).
std::vector<TSkySatTruth> SkyFrom(double latitude, double longitude) {
  std::string body = chipsnap::ScenarioBody({}, 0.0, 1, false);
  const std::string from = "latitude=\"46.5197\" longitude=\"6.6323\"";
  const size_t at = body.find(from);
  if (at == std::string::npos) return {};
  body.replace(at, from.size(), "latitude=\"" + std::to_string(latitude) + "\" longitude=\"" +
                                    std::to_string(longitude) + "\"");
  const skytest::SkyPtr sky = skytest::MakeSky(body);
  std::vector<TSkySatTruth> out;
  TSkyTruth truth{};
  if (!sky || SkyTruthAt(sky.get(), 0.0, &truth) != 0) return out;
  for (int i = 0; i < truth.count; ++i) {
    if (truth.sat[i].visible && truth.sat[i].elevation > 5.0 * M_PI / 180.0) {
      out.push_back(truth.sat[i]);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.elevation > b.elevation; });
  return out;
}

TEST_F(VerifyJobTest, AReferencePositionFiveThousandKilometresOffIsProvenWrong) {
  // The scenario's receiver is at 46.52 N 6.63 E; 45 degrees of latitude south is ~5,000 km.
  const std::vector<TSkySatTruth> truth = SkyFrom(46.5197, 6.6323);
  const std::vector<TSkySatTruth> claimed = SkyFrom(1.5197, 6.6323);
  ASSERT_GE(truth.size(), 6u);
  ASSERT_GE(claimed.size(), 6u);
  for (int seed : {7, 8, 9}) {
    SCOPED_TRACE(seed);
    Snap(truth, seed);
    d_->verifyJob.request.aiding = TQkAidingList{};
    for (size_t i = 0; i < claimed.size() && i < 10; ++i) Aid(claimed[i].prn, claimed[i].doppler);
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
    int prn = 0;
    for (const TQkCapturedLine& line : log.Lines()) {
      if (line.text.rfind("awd,", 0) == 0) std::sscanf(line.text.c_str(), "awd,%d", &prn);
    }
    // What proved it is a satellite of the true sky that the claimed aiding left out.
    EXPECT_TRUE(std::any_of(truth.begin(), truth.end(),
                            [prn](const TSkySatTruth& t) { return t.prn == prn; }))
        << prn;
    for (size_t i = 0; i < claimed.size() && i < 10; ++i) EXPECT_NE(claimed[i].prn, prn);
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

TEST_F(ModeControlTest, TheSnapIsHandedToTheJobOnceAndARefusedJobRearms) {
  constexpr u32 kBuffer = 1u << 20;
  u8* buffer = nullptr;
  ASSERT_EQ(QkHardwareAllocateBuffer(d_->hardware, kBuffer, &buffer), 0);
  TQkJobsExecutor* jobe = nullptr;
  ASSERT_EQ(QkJobsExecutorCreate(&jobe, 1, nullptr, nullptr), 0);
  ASSERT_EQ(QkJobsExecutorSetHandler(jobe, kQkVerifyJobType, HandleVerifyConditions, d_, 4096, 8,
                                     0, 0),
            0);
  ASSERT_EQ(QkJobsExecutorStart(jobe, 0, 1, "JOBE", 3, 8), 0);
  d_->jobsExecutor = jobe;

  ASSERT_EQ(VerifiyConditionsInitilize(nullptr, d_, 0), 0);
  const TQkSnapRequest& r = d_->snapRequest;
  EXPECT_EQ(r.captureMode, 0);
  EXPECT_EQ(r.snapLength, 128u);
  EXPECT_EQ(r.requestedLength, 128);
  EXPECT_EQ(r.blockLength, 0u);
  EXPECT_EQ(r.gridPeriod, 10);
  // The snap of 128 ms of 2-bit samples is 64 KiB; the job keeps the first half.
  d_->snapRequest.snapBuffer = 4096;
  u8* samples = d_->hardware->snapBuffer + d_->snapRequest.snapBuffer;
  for (u32 i = 0; i < 65536; ++i) samples[i] = static_cast<u8>(i * 7 + (i >> 9));
  d_->snapRequest.aiding.count = 3;
  QkAgpsVerifyStateSet(d_, kQkVerifyDue);
  ASSERT_EQ(VerifyConditionsSendJobToProcess(nullptr, d_, 0), 0);
  const TQkVerifyJob& v = d_->verifyJob;
  EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyQueued);
  EXPECT_EQ(v.job.type, kQkVerifyJobType);
  EXPECT_EQ(v.job.priority, 3);
  EXPECT_EQ(QkJobStateGet(&v.job), EQkJobStateQueued);
  EXPECT_EQ(v.sampleBytes, kQkVerifyJobSampleBytes);
  EXPECT_EQ(std::memcmp(v.samples, samples, kQkVerifyJobSampleBytes), 0);
  EXPECT_EQ(v.request.aiding.count, 3);
  // The terminal row leaves a queued job alone.
  EXPECT_EQ(VerifyConditionsTerminate(nullptr, d_, 0), 0);
  EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyQueued);

  // The executor is full: the next verification is refused and rearms at once.
  QkAgpsVerifyStateSet(d_, kQkVerifyDue);
  TQkJobDescriptor other{};
  other.type = kQkVerifyJobType;
  other.state = EQkJobStateQueued;
  d_->verifyJob.job = TQkJobDescriptor{};
  ASSERT_EQ(QkJobsExecutorRemoveJobs(jobe, EQkJobStateQueued), 0);
  ASSERT_EQ(QkJobsExecutorAdd(jobe, &other), 0);
  EXPECT_EQ(VerifyConditionsSendJobToProcess(nullptr, d_, 0), EQkTableFull);
  EXPECT_EQ(QkAgpsVerifyStateGet(d_), kQkVerifyArmed);
  // A mode switch sends nothing.
  EXPECT_EQ(VerifyConditionsSendJobToProcess(nullptr, d_, EQkExitMode), EQkExitMode);

  QkJobsExecutorRemoveJobs(jobe, EQkJobStateQueued);
  d_->jobsExecutor = nullptr;
  QkJobsExecutorDestroy(&jobe);
  QkHardwareFreeBuffer(d_->hardware, kBuffer, &buffer);
}

}  // namespace
}  // namespace modetest
