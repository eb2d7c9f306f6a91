// The two-pass detection on the simulated receiver: an aided pass that finds nothing is
// followed by an unaided pass over the same samples at the reprocessing stage's length, and an
// aided pass that finds satellites ends the machine at once.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "coldstart/two_pass_detect.h"
#include "common/result_codes.h"
#include "records/agps_data.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

constexpr float kStrongDb = 20.0f;

std::vector<std::pair<int, double>> Highest(size_t n, double cn0) {
  std::vector<std::pair<int, double>> sats;
  const auto vis = skytest::VisibleSatellites(0.0);
  for (size_t k = 0; k < n && k < vis.size(); ++k) sats.push_back({vis[k].prn, cn0});
  return sats;
}

modeharness::TConfig Sky(const std::vector<std::pair<int, double>>& sats, int seed) {
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed)).release();
  return c;
}

// Every detection of at least minSnr dB lies on a satellite of the sky at the snap start; the
// number of them.
int ExpectOnTheSky(modeharness::ModeHarness& h, const std::set<int>& sky, float minSnr = 0.0f) {
  const TQkAgpsData* d = h.Data();
  const TQkRawResults& raw = d->rawResults;
  int strong = 0;
  for (u16 i = 0; i < raw.count; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    if (m.snr < minSnr) continue;
    ++strong;
    EXPECT_TRUE(sky.count(m.svid) == 1) << "detected PRN " << int(m.svid) << " is not in the sky";
    double code = 0, doppler = 0;
    if (!h.SatAtTicks(d->snapRequest.snapStart.ticks, m.svid, &code, &doppler)) continue;
    EXPECT_LE(std::fabs(chipsnap::CodeDifference(m.codePhase, code)), 1.0) << int(m.svid);
    EXPECT_LE(std::fabs(m.doppler - doppler), 500.0) << int(m.svid);
  }
  return strong;
}

TEST(TwoPassDetection, AnAidingListOfAbsentSatellitesFallsBackToTheUnaidedPass) {
  const auto sats = Highest(4, 52.0);
  ASSERT_EQ(sats.size(), 4u);
  std::set<int> sky;
  for (const auto& s : sats) sky.insert(s.first);
  for (int seed : {3, 8, 11}) {
    modeharness::ModeHarness h(Sky(sats, seed));
    ASSERT_TRUE(h.ok());
    TQkAgpsData* d = h.Data();
    d->snapRequest.requestedLength = 64;
    d->coldStart.tow.reprocessingStage = 0;
    d->config.coldStartMaxSatellitesForSearch = 4;
    d->modeSteps.dopplerSpanIncrement = 9;  // the span of the unaided search: the sky's Dopplers
    TQkAidingList& aiding = d->snapRequest.aiding;
    int absent = 0;
    for (int prn = 1; prn <= 32 && aiding.count < 3; ++prn) {
      if (sky.count(prn) != 0) continue;
      TQkSatAiding& a = aiding.entries[aiding.count++];
      a.svid = static_cast<s8>(prn);
      a.doppler = 1500.0f;
      absent = prn;
    }
    ASSERT_NE(absent, 0);
    LogCapture log;
    const int rc = h.Run(&DetectAidingAndAutonomousSatellitesSM);
    EXPECT_GE(rc, 0) << seed;
    EXPECT_EQ(log.Count("aKv,0,16,"), 1u) << "the unaided pass ran at 16 ms";
    EXPECT_EQ(d->snapRequest.requestedLength, 16);
    EXPECT_EQ(d->snapRequest.aiding.count, 0);
    EXPECT_EQ(d->snapRequest.freqUncertainty, kQkConfiguredUncertaintyHz);
    EXPECT_EQ(d->coldStart.earlier.aidedDetectionFound, 0);
    // 16 ms of integration also raise weak false alarms (the verification's business): the
    // strong detections are the sky's.
    EXPECT_GE(ExpectOnTheSky(h, sky, kStrongDb), 2) << seed;
  }
}

TEST(TwoPassDetection, AnAidedPassThatFindsTwoSatellitesEndsTheMachine) {
  const auto sats = Highest(2, 45.0);
  ASSERT_EQ(sats.size(), 2u);
  modeharness::ModeHarness h(Sky(sats, 5));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  d->snapRequest.requestedLength = 64;
  TQkAidingList& aiding = d->snapRequest.aiding;
  std::set<int> sky;
  for (const auto& s : sats) {
    double doppler = 0;
    ASSERT_TRUE(h.SatAtTicks(h.TicksNow(), s.first, nullptr, &doppler));
    TQkSatAiding& a = aiding.entries[aiding.count++];
    a.svid = static_cast<s8>(s.first);
    a.doppler = static_cast<float>(doppler + 60.0);
    sky.insert(s.first);
  }
  LogCapture log;
  EXPECT_GE(h.Run(&DetectAidingAndAutonomousSatellitesSM), 0);
  EXPECT_EQ(d->rawResults.count, 2u);
  EXPECT_EQ(d->coldStart.earlier.aidedDetectionFound, 1);
  EXPECT_EQ(log.Count("aKv"), 0u) << "rows 7 to 9 were skipped";
  EXPECT_EQ(d->snapRequest.aiding.count, 2);
  EXPECT_EQ(d->snapRequest.freqUncertainty, kQkConfiguredUncertaintyHz);
  ExpectOnTheSky(h, sky);
}

}  // namespace
