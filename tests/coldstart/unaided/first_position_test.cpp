// The first-position job on timing frames of the simulated sky (true travel times for a
// known receiver and clock bias, the scenario's broadcast ephemeris behind the aiding data
// manager): which satellites it gives the fix, what it stores, and how it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "coldstart/first_position.h"
#include "coldstart/sky_download.h"
#include "common/lock.h"
#include "common/result_codes.h"
#include "engine/mode_steps.h"
#include "position/first_fix.h"
#include "position/firstfix/ff_inputs.h"
#include "position/sky_stores.h"
#include "records/agps_data.h"

namespace {

struct FirstPosition : skystores::SkyStores {
  std::unique_ptr<TQkAgpsData> d{new TQkAgpsData{}};
  ffscene::Inputs in;
  u8 downloaded = 3;
  std::vector<u8> work = std::vector<u8>(NavFirstFixAutonomous_MemSize());

  void SetUp() override {
    SkyStores::SetUp();
    d->adm = &adm;
    d->predictedSatInfo = &info;
    d->gdopLimit = d->hdopLimit = d->vdopLimit = 20.0f;
    d->initialAltitude = static_cast<s16>(0x8000);
    QkLockCreate(&d->maintenanceSnapResultsLock, "MaintenanceSnapResultsLock");
    d->fmState = kQkFmStateNoFirstPosition | kQkFmStateBestResultsSaved;
    d->coldStart.firstPosition.elevationMaskDeg = 5;
  }
  void TearDown() override {
    QkLockDestroy(&d->maintenanceSnapResultsLock);
    SkyStores::TearDown();
  }

  // The frame jobs' store and the saved best snap for a receiver at the scenario's site.
  void Scene(double bias, int count, double t = 30.0, double driftSps = 0.0) {
    const TSkyScenario* s = SkyScenarioOf(sky);
    in = ffscene::Inputs{};
    ASSERT_GE(ffscene::BuildInputs(SkyNavDataOf(sky), s->start, s->lat / ffscene::kDeg,
                                   s->lon / ffscene::kDeg, s->height, bias, count, 1, t,
                                   driftSps, 5.0, &in),
              3);
    QkFirstPositionSetInputs(d.get(), {&in.list, in.msExpected, in.sync, &downloaded});
    d->coldStart.syncTime = in.snap;
    d->modeSteps.bestResults = in.raw;
  }

  void RunJob(u8 cancel = 0) {
    TQkInitialPosJobSlot& slot = d->coldStart.firstPosition.jobs[0];
    slot.job.cancel = cancel;
    slot.job.type = 17;
    HandleInitialPosition(d.get(), &slot.job, work.data(), static_cast<u32>(work.size()));
  }
  bool Stored() const { return (d->fmState & kQkFmStateNoFirstPosition) == 0; }
};

TEST_F(FirstPosition, StoresPositionBiasAndDriftOfTheSky) {
  // Receiver clock bias and drift of the synthesised frames against what the job stores.
  struct Case {
    double bias;   // s
    double drift;  // s/s
    double t;      // s after the scenario start
  };
  const Case cases[] = {{0.0125, 0.0, 30.0}, {-0.0031, 0.8e-6, 600.0}, {0.00042, -0.5e-6, 2400.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    d->fmState = kQkFmStateNoFirstPosition | kQkFmStateBestResultsSaved;
    Scene(c.bias, 8, c.t, c.drift);
    RunJob();
    ASSERT_TRUE(Stored());
    const TQkFirstPositionState& fp = d->coldStart.firstPosition;
    EXPECT_EQ(fp.state, 1);
    const double err = std::sqrt(std::pow(fp.position.x - in.truth[0], 2) +
                                 std::pow(fp.position.y - in.truth[1], 2) +
                                 std::pow(fp.position.z - in.truth[2], 2));
    EXPECT_LT(err, 100.0);
    // The solution's horizontal error estimate is kept for the first published fix: a real
    // bound of the stored position, not a placeholder.
    EXPECT_GT(fp.errorEstimate, 0.0);
    EXPECT_LT(fp.errorEstimate, 500.0);
    // One timing frame gives the whole bias: the bit count places the word boundary.
    const double bias = fp.clockBiasMs * 1e-3 + fp.clockBiasNs * 1e-9;
    EXPECT_NEAR(bias, c.bias, 1e-6);
    // The receiver's drift in ppm is what the hand-over adds to the oscillator estimate.
    EXPECT_NEAR(fp.driftChange, c.drift * 1e6, 0.05);
    EXPECT_EQ(fp.lastPositionSource, 3);
    EXPECT_EQ(d->coldStart.ownWeek, 1);
    EXPECT_NE(d->dataUpdated & kQkDataUpdatedRefLocation, 0u);
    EXPECT_GE(d->modeSteps.bestResults.count, 3);
  }
}

TEST_F(FirstPosition, TooFewSatellitesAboveTheMaskRetryAtZeroDegrees) {
  Scene(0.0, 8);
  d->coldStart.firstPosition.elevationMaskDeg = 80;
  RunJob();
  EXPECT_TRUE(Stored());
  EXPECT_EQ(d->coldStart.firstPosition.elevationMaskInUse, 0);
}

// Three satellites fix the receiver only on a held height: with none known (held at the
// ellipsoid, the receiver 450 m up) the job stores nothing and counts no failure; with the
// aiding altitude it stores the fix near the receiver.
TEST_F(FirstPosition, ThreeSatellitesWaitForAFourthUnlessTheHeightIsKnown) {
  Scene(0.0, 3);
  ASSERT_EQ(d->modeSteps.bestResults.count, 3);
  RunJob();
  EXPECT_FALSE(Stored());
  EXPECT_EQ(d->coldStart.firstPosition.state, 1);
  EXPECT_EQ(d->fmState & kQkFmStateFirstPositionGivenUp, 0u);
  EXPECT_EQ(d->coldStart.firstPosition.satelliteMask, 0u) << "no failure marked";

  d->initialAltitude = static_cast<s16>(std::lround(SkyScenarioOf(sky)->height));
  Scene(0.0, 3);
  RunJob();
  ASSERT_TRUE(Stored());
  const TQkFirstPositionState& fp = d->coldStart.firstPosition;
  EXPECT_LT(std::hypot(fp.position.x - in.truth[0], fp.position.y - in.truth[1],
                       fp.position.z - in.truth[2]),
            100.0);
}

TEST_F(FirstPosition, ListEntriesAreReorderedAndCounted) {
  auto entry = [](u8 svid, u8 valid, s16 bits) {
    TQkInitialPosEntry e{};
    e.svid = svid;
    e.valid = valid;
    e.frames[0].bitCount = bits;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<TQkInitialPosEntry> entries;
    std::vector<u8> order;  // svids after preparation
    int count;
  };
  const Case cases[] = {
      {"unusable then usable", {entry(5, 0, 3), entry(7, 1, 4)}, {7, 5}, 1},
      {"unusable, empty slot, usable: moves into the empty slot",
       {entry(5, 0, 3), entry(0, 0, 0), entry(7, 1, 4)}, {5, 7, 0}, 1},
      {"no bit count is unusable", {entry(5, 1, 0), entry(6, 1, 2), entry(7, 1, 2)}, {6, 7, 5}, 2},
  };
  Scene(0.0, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in.list = TQkInitialPosList{};
    for (size_t i = 0; i < c.entries.size(); ++i) in.list.entries[i] = c.entries[i];
    TQkRawResults raw = in.raw;
    u32 eph = 1, listMask = 1;
    EXPECT_EQ(PrepareForInitialPosition(d.get(), &raw, &eph, &listMask), EQkGeneralError);
    for (size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(in.list.entries[i].svid, c.order[i]);
    EXPECT_EQ(in.list.count, c.count);
    EXPECT_EQ(eph, 0u);
  }
}

TEST_F(FirstPosition, OnlyNineUnexpiredHealthyEphemeridesEnter) {
  Scene(0.0, 4);
  // Eleven satellites with ephemeris and a usable list entry each (visibility is not checked).
  const TSkyNavData* nav = SkyNavDataOf(sky);
  in.raw = TQkRawResults{};
  in.raw.time = in.snap;
  in.list = TQkInitialPosList{};
  for (int prn = 1; prn <= 32 && in.raw.count < 11; ++prn) {
    if (!nav->present[prn] || nav->eph[prn].health != 0) continue;
    in.raw.measurements[in.raw.count++].svid = static_cast<s8>(prn);
    TQkInitialPosEntry& e = in.list.entries[in.raw.count - 1];
    e.svid = static_cast<u8>(prn);
    e.valid = 1;
    e.frames[0].bitCount = 5;
  }
  ASSERT_EQ(in.raw.count, 11);
  // The first satellite's ephemeris is unhealthy and the second's is gone.
  const int unhealthy = in.raw.measurements[0].svid, absent = in.raw.measurements[1].svid;
  eph->records[unhealthy].health = 1;
  eph->records[absent].satellite = 0;
  TQkRawResults raw = in.raw;
  u32 ephMask = 0, listMask = 0;
  ASSERT_EQ(PrepareForInitialPosition(d.get(), &raw, &ephMask, &listMask), 0);
  u32 expected = 0;
  for (int i = 2; i < 11; ++i) expected |= 1u << (in.raw.measurements[i].svid - 1);
  EXPECT_EQ(ephMask, expected);
  EXPECT_EQ(raw.count, 9);
  EXPECT_EQ(d->coldStart.firstPosition.validEphemerisMask, expected);

  // Hours past the ephemerides' expiry nothing is accepted.
  raw = in.raw;
  QkTimeAdd(&raw.time, 6 * 3600.0);
  EXPECT_EQ(PrepareForInitialPosition(d.get(), &raw, &ephMask, &listMask), EQkGeneralError);
  EXPECT_EQ(ephMask, 0u);
}

TEST_F(FirstPosition, RefusedWhileTheStateDoesNotAllowIt) {
  Scene(0.0, 6);
  const u32 states[] = {kQkFmStateBestResultsSaved, kQkFmStateNoFirstPosition,
                        kQkFmStateNoFirstPosition | kQkFmStateBestResultsSaved |
                            kQkFmStateFirstPositionGivenUp};
  for (u32 s : states) {
    d->fmState = s;
    TQkRawResults raw = in.raw;
    u32 a = 0, b = 0;
    EXPECT_EQ(PrepareForInitialPosition(d.get(), &raw, &a, &b), EQkGeneralError) << s;
  }
}

// Four satellites, none to spare, on the bundled sky's start. Three of 1, 8, 21 and 27 lie in
// the west (8 near the zenith): the solver refuses the fix on its geometry. 8, 16, 21 and 27
// give a fix whose own DOPs (PDOP about 26) pass only on the Earth-held ones: nothing after the
// first position can use it. Neither is stored, and the download, which searched no more once it
// held four usable satellites, looks for a fifth: its next pass asks for an NCFIX snap. Four
// spread over the sky (1, 8, 10, 16) give the position at once.
TEST_F(FirstPosition, FourSatellitesOfPoorGeometrySendTheDownloadSearching) {
  const struct {
    u8 svids[4];
    bool stored;
  } cases[] = {{{1, 8, 21, 27}, false}, {{8, 16, 21, 27}, false}, {{1, 8, 10, 16}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "PRN " << int(c.svids[0]) << ", " << int(c.svids[1]) << ", "
                                    << int(c.svids[2]) << ", " << int(c.svids[3]));
    std::memset(&d->coldStart, 0, sizeof d->coldStart);
    d->coldStart.firstPosition.elevationMaskDeg = 5;
    d->fmState = kQkFmStateNoFirstPosition | kQkFmStateBestResultsSaved;
    Scene(0.0, 32);
    int n = 0;
    for (int i = 0; i < in.list.count; ++i) {
      const u8 s = in.list.entries[i].svid;
      if (std::find(std::begin(c.svids), std::end(c.svids), s) == std::end(c.svids)) continue;
      in.list.entries[n] = in.list.entries[i];
      in.raw.measurements[n] = in.raw.measurements[i];
      ++n;
    }
    ASSERT_EQ(n, 4) << "the four are in the bundled sky";
    for (int i = n; i < kQkInitialPosEntries; ++i) in.list.entries[i] = TQkInitialPosEntry{};
    in.list.count = static_cast<u8>(n);
    in.raw.count = static_cast<u16>(n);
    d->modeSteps.bestResults = in.raw;

    TQkColdStartState& cs = d->coldStart;
    auto searchesAgain = [&] {
      for (u8 s : c.svids) {
        cs.lastResults.measurements[cs.lastResults.count++].svid = static_cast<s8>(s);
        cs.resultTimes[s - 1] = in.snap;
      }
      d->snapRequest.snapStart.time = in.snap;
      cs.additionSearchRequested = 1;
      EXPECT_GE(DownloadDataPrepareFlags(nullptr, d.get(), 0), 0);
      const bool again = cs.additionSearchRequested == 0 && (d->snapTypeMask & 0x10) != 0;
      cs.lastResults = TQkRawResults{};
      return again;
    };
    EXPECT_FALSE(searchesAgain()) << "four usable satellites and no attempt yet";
    RunJob();
    EXPECT_EQ(cs.firstPosition.state, 1);
    EXPECT_EQ(Stored(), c.stored);
    if (c.stored) {
      const TQkFirstPositionState& fp = cs.firstPosition;
      EXPECT_LT(std::hypot(fp.position.x - in.truth[0], fp.position.y - in.truth[1],
                           fp.position.z - in.truth[2]),
                100.0);
    } else {
      EXPECT_TRUE(searchesAgain());
    }
  }
}

TEST_F(FirstPosition, FailuresStoreNothing) {
  // Two satellites: refused; the job still finishes.
  Scene(0.0, 8);
  d->modeSteps.bestResults.count = 2;
  RunJob();
  EXPECT_FALSE(Stored());
  EXPECT_EQ(d->coldStart.firstPosition.state, 1);
  EXPECT_EQ(d->fmState & kQkFmStateFirstPositionGivenUp, 0u);

  // A cancelled job touches nothing.
  d->coldStart.firstPosition.state = 0;
  Scene(0.0, 8);
  RunJob(1);
  EXPECT_FALSE(Stored());
  EXPECT_EQ(d->coldStart.firstPosition.state, 0);

  // Seven downloaded ephemerides and a failed attempt give the start up; every further job
  // is refused.
  // (Synchronisation times an hour before the snap leave the fix no usable timing.)
  Scene(0.0, 8);
  downloaded = 6;
  for (TQkAgpsTime& t : in.sync) QkTimeAdd(&t, -3600.0);
  RunJob();
  EXPECT_FALSE(Stored());
  EXPECT_EQ(d->fmState & kQkFmStateFirstPositionGivenUp, 0u);
  // Seven with retries on later snaps left: no giving up, a retry newer than this snap.
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  downloaded = 7;
  fp.retriesLeft = kQkFirstPositionRetries;
  fp.retryWanted = 0;
  RunJob();
  EXPECT_FALSE(Stored());
  EXPECT_EQ(d->fmState & kQkFmStateFirstPositionGivenUp, 0u);
  EXPECT_EQ(fp.retryWanted, 1);
  EXPECT_EQ(fp.retrySnapTime.seconds, in.raw.time.seconds);
  EXPECT_EQ(InitialPositionRetryCond(nullptr, d.get(), 0, 0), 0) << "the same snap again";
  QkTimeAdd(&d->modeSteps.bestResults.time, 1.0);
  EXPECT_EQ(InitialPositionRetryCond(nullptr, d.get(), 0, 0), 1);
  d->modeSteps.bestResults = in.raw;
  // The last retry failed as well: given up.
  fp.retriesLeft = 0;
  fp.retryWanted = 0;
  RunJob();
  EXPECT_FALSE(Stored());
  EXPECT_NE(d->fmState & kQkFmStateFirstPositionGivenUp, 0u);
  EXPECT_EQ(fp.retryWanted, 0);
  // Every satellite of the list joins the engine's satellite mask.
  EXPECT_EQ(d->coldStart.firstPosition.satelliteMask & in.ephemerisMask, in.ephemerisMask);
  Scene(0.0, 8);
  RunJob();
  EXPECT_FALSE(Stored());
}

TEST(FirstPositionValues, ClockBiasTruncatesTowardZero) {
  struct Case {
    double bias;
    s32 ms, ns;
  };
  const Case cases[] = {{0.0125, 12, 500000}, {-0.0125, -12, -500000}, {0.0, 0, 0},
                        {0.9999999995, 999, 999999}};
  for (const Case& c : cases) {
    s32 ms = 0, ns = 0;
    FirstPositionClockBias(c.bias, &ms, &ns);
    EXPECT_EQ(ms, c.ms) << c.bias;
    EXPECT_EQ(ns, c.ns) << c.bias;
  }
  // A drift of +1575.42 Hz is a slow oscillator of -1 ppm.
  EXPECT_NEAR(FirstPositionDriftPpm(1575.42), -1.0, 1e-12);
}

TEST(FirstPositionValues, VdopHoldsTheAltitude) {
  const struct {
    double vdop;
    s32 mode;
  } cases[] = {{1.1, 1}, {1.05, 2}, {0.9, 1}, {5.01, 2}, {5.0, 1}, {2.0, 1}};
  for (const auto& c : cases) EXPECT_EQ(FirstPositionAltitudeMode(1, c.vdop), c.mode) << c.vdop;
  EXPECT_EQ(FirstPositionAltitudeMode(4, 9.0), 4);
}

}  // namespace
