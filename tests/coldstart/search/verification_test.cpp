// The verification of found satellites on the simulated receiver: a result more than 20 s old
// starts one aided detection snap searched by job 16; satellites of the sky come back fresh,
// a satellite that is not in the sky is dropped, and a list of absent satellites ends in -3.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "coldstart/search.h"
#include "coldstart/verification.h"
#include "common/jobs_executor.h"
#include "common/lock.h"
#include "common/result_codes.h"
#include "engine/hw_recovery.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "records/coldstart_jobs.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

// Puts prn into the results list with the sky's truth of now, its time ageS seconds back.
void ListEntry(modeharness::ModeHarness& h, int prn, s32 ageS) {
  TQkAgpsData* d = h.Data();
  TQkAgpsTime now{};
  ASSERT_GE(QkFmGetHardwareTime(d, &now), 0);
  double code = 100.0, doppler = 1000.0;
  h.SatAtTicks(h.TicksNow(), prn, &code, &doppler);
  QkTimeAddSec(&now, -ageS);
  QkLock(d->satResultsLock);
  TQkSatResultsSlot& s = d->satResults.slots[prn - 1];
  if (s.svid == 0) ++d->satResults.count;
  s = TQkSatResultsSlot{static_cast<u8>(prn), static_cast<float>(code), static_cast<float>(doppler),
                        20.0f, now};
  QkLockRelease(d->satResultsLock);
}

modeharness::TConfig Sky(const std::vector<std::pair<int, double>>& sats) {
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, 5)).release();
  return c;
}

// The four highest satellites of the scenario at 45 dB-Hz.
std::vector<std::pair<int, double>> HighestFour() {
  std::vector<std::pair<int, double>> sats;
  const auto vis = skytest::VisibleSatellites(0.0);
  for (size_t k = 0; k < 4 && k < vis.size(); ++k) sats.push_back({vis[k].prn, 45.0});
  return sats;
}

TEST(Verification, StartsOnlyAfterTwentySeconds) {
  modeharness::ModeHarness h(Sky({{1, 45.0}}));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  EXPECT_EQ(SatellitesVerificationCond(nullptr, d, 0, 0), 0);  // empty list
  ListEntry(h, 1, 20);
  EXPECT_EQ(SatellitesVerificationCond(nullptr, d, 0, 0), 0);
  EXPECT_EQ(QkAgpsWordLoad(d->fmState) & kQkFmStateVerificationRequired, 0u);
  ListEntry(h, 1, 21);
  EXPECT_EQ(SatellitesVerificationCond(nullptr, d, 0, 0), 1);
  EXPECT_NE(QkAgpsWordLoad(d->fmState) & kQkFmStateVerificationRequired, 0u);
  EXPECT_EQ(SearchRequiredCond(nullptr, d, 0, 0), 1);
  QkAgpsAbortSet(d, 1);
  EXPECT_EQ(SatellitesVerificationCond(nullptr, d, 0, 0), 0);
  EXPECT_EQ(SearchRequiredCond(nullptr, d, 0, 0), 0);
}

TEST(Verification, SkySatellitesComeBackAndAnAbsentOneIsDropped) {
  const std::vector<std::pair<int, double>> sats = HighestFour();
  ASSERT_EQ(sats.size(), 4u);
  modeharness::ModeHarness h(Sky(sats));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  d->coldStart.satsToCollect = 9;
  const int absent = h.AbsentPrn();
  ASSERT_NE(absent, 0);
  for (const auto& s : sats) ListEntry(h, s.first, 21);
  ListEntry(h, absent, 21);
  ASSERT_EQ(SatellitesVerificationCond(nullptr, d, 0, 0), 1);
  LogCapture log;
  const int rc = h.Run(&SatellitesVerificationSM);
  EXPECT_GE(rc, 0);
  EXPECT_EQ(log.Count("aNb,"), 1u) << "one detection snap went to job 16";
  EXPECT_EQ(QkAgpsWordLoad(d->fmState) & (kQkFmStateVerificationRequired | kQkFmStateSearchJob), 0u);
  // The aiding list of the snap held the listed satellites with their Dopplers.
  const TQkSearchSnapJob& job = d->coldStart.searchJob;
  EXPECT_EQ(job.request.aiding.count, 5);
  EXPECT_EQ(job.wanted, 0);
  TQkSatResultsList list{};
  QkSatellitesResultsListGet(d, &list);
  EXPECT_EQ(list.slots[absent - 1].svid, 0);
  TQkAgpsTime now{};
  ASSERT_GE(QkFmGetHardwareTime(d, &now), 0);
  for (const auto& s : sats) {
    SCOPED_TRACE(s.first);
    ASSERT_EQ(list.slots[s.first - 1].svid, s.first);
    s32 age = 99;
    QkTimeDiffSec(&now, &list.slots[s.first - 1].time, &age);
    EXPECT_LE(age, 2);
  }
}

TEST(Verification, AListOfAbsentSatellitesEndsWithMinusThree) {
  modeharness::ModeHarness h(Sky({{1, 45.0}}));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  for (int prn : {3, 4, 6}) ListEntry(h, prn, 25);
  ASSERT_EQ(SatellitesVerificationCond(nullptr, d, 0, 0), 1);
  LogCapture log;
  EXPECT_EQ(h.Run(&SatellitesVerificationSM), EQkGeneralError);
  EXPECT_EQ(log.Count("aVb,"), 1u);
  EXPECT_EQ(d->satResults.count, 0);
  // A list entry outside 1..32 never becomes an aiding entry.
  d->satResults.slots[0].svid = 40;
  EXPECT_EQ(VerificationSnapProcessAidingHelper(d), 0);
  EXPECT_EQ(d->snapRequest.aiding.count, 0);
}

// The detection machine that the signal test nests: an aided detection snap searched on the
// flow manager's thread finds the sky's satellites of its aiding list (Dopplers 60 Hz off).
TEST(DetectionMachine, FindsTheSkysSatellitesInOneSnap) {
  const std::vector<std::pair<int, double>> sats = HighestFour();
  ASSERT_EQ(sats.size(), 4u);
  modeharness::ModeHarness h(Sky(sats));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  d->snapRequest.requestedLength = 64;
  TQkAidingList& aiding = d->snapRequest.aiding;
  for (const auto& s : sats) {
    double doppler = 0;
    ASSERT_TRUE(h.SatAtTicks(h.TicksNow(), s.first, nullptr, &doppler));
    TQkSatAiding& a = aiding.entries[aiding.count++];
    a.svid = static_cast<s8>(s.first);
    a.doppler = static_cast<float>(doppler + 60.0);
  }
  EXPECT_GE(h.Run(&DetectAutonomousSatellitesSM), 0);
  EXPECT_EQ(d->snapRequest.snapLength, 128u);
  const TQkRawResults& raw = d->rawResults;
  EXPECT_GE(raw.count, 3u);
  for (u16 i = 0; i < raw.count; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    double code = 0, doppler = 0;
    ASSERT_TRUE(h.SatAtTicks(d->snapRequest.snapStart.ticks, m.svid, &code, &doppler)) << int(m.svid);
    EXPECT_LE(std::fabs(chipsnap::CodeDifference(m.codePhase, code)), 1.0) << int(m.svid);
    EXPECT_LE(std::fabs(m.doppler - doppler), 300.0) << int(m.svid);
  }
}

}  // namespace
