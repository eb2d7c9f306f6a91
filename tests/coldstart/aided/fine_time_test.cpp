// The aided cold start's fine time synchronisation on the simulated sky, the whole mode run
// as the engine runs it (UnifiedHotStart) on the virtual clock: 5 satellites with ephemeris
// (too few for the coarse-time path without the terrain bit), a reference 50 km off. Judged
// against the sky's truth: the HOW bias against the engine clock's true error, the fix against
// the receiver's position, the engine's time against GPS time at the counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "aided_sky.h"
#include "coldstart/fine_time.h"
#include "coldstart/unified_hot_start.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/lock.h"
#include "common/os/os_clock.h"
#include "records/coldstart_jobs.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "dsp/math_init.h"
#include "records/agps_data.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"
#include "trackmodes/modes.h"

namespace {

struct FineRun {
  int rc = 0;
  double took = 0;       // s of virtual time
  s32 biasMs = 0;
  bool howFound = false;
  int verified = 0;      // table entries whose decoded HOW holds the time
  bool fixed = false;    // the compressed-snap fix was published
  double horizontal = 0, vertical = 0;
  double timeError = 0;  // s, engine calibration against GPS time
  double engineError = 0;  // s, the engine clock's error the run started with
};

struct Aiding {
  double clockS;   // engine clock against GPS time
  u32 claimMs;
  double east, north;
  u32 claimM;
};

bool RunMode(int seed, u32 laterMs, int satellites, const Aiding& a, FineRun* out, bool fineOnly = false) {
  const auto vis = skytest::VisibleSatellites(0.0);
  std::vector<std::pair<int, double>> sats;
  for (int k = 0; k < satellites && k < static_cast<int>(vis.size()); ++k) sats.push_back({vis[k].prn, 45.0});
  QkTrackModesInstall();
  QkMathInit();  // the bit detection of the HOW verification uses the trigonometry tables
  modeharness::TConfig config;
  TSky* sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed)).release();
  config.sky = sky;
  config.engineClockOffsetS = a.clockS;
  modeharness::ModeHarness h(config);
  if (!h.ok()) return false;
  TQkAgpsData* d = h.Data();
  // The flow manager's lock and wake-ups of the detection, made and freed as it does.
  QkLockCreate(&d->aidedNcfixResultsLock, "AidedNcfixResultsLock");
  QkEventCreate(&d->aidedNcfixEvent, "AidedNcfixEvent");
  QkEventCreate(&d->aidedNcfixEndEvent, "AidedNcfixEndEvent");
  struct Handshake {
    TQkAgpsData* d;
    modeharness::ModeHarness* h;
    ~Handshake() {
      QkJobsExecutorWaitForJobs(h->Jenf(), kQkAidedNcfixJobType, kQkAidedNcfixJobType);
      QkLockDestroy(&d->aidedNcfixResultsLock);
      QkEventDestroy(&d->aidedNcfixEvent);
      QkEventDestroy(&d->aidedNcfixEndEvent);
    }
  } handshake{d, &h};
  if (laterMs != 0) h.Advance(laterMs);
  if (!aidedsky::LoadAiding(d, sky, {}, a.east, a.north, a.claimM)) return false;
  QkAgpsWordClear(d->fmState, kQkFmStateHiMapEnabled);
  d->calibrationSnapshotUncertainty = a.claimMs;
  d->minSatsForSuccess = 4;
  d->snapBufferSize = 1u << 20;
  // Five satellites also take the coarse-time fix (on the held height): for a run of the fine
  // time alone the stricter coarse-time mode leaves the coarse path to long integrations, which
  // a strong sky never needs.
  if (fineOnly) d->coldStart.coarseTimeMode = 1;
  out->engineError = a.clockS;
  const s64 start = QkOsClockMonotonicNs();
  out->rc = h.Run(&UnifiedHotStart);
  out->took = (QkOsClockMonotonicNs() - start) * 1e-9;
  const TQkFineTimeState& f = d->coldStart.fineTime;
  out->biasMs = f.biasMs;
  out->howFound = f.howFound != 0;
  for (const TQkHowCorrEntry& e : f.table) out->verified += e.svid != 0 && e.howState == kQkHowVerified ? 1 : 0;
  out->fixed = d->navResult.status == 0 && d->refLocationError == 500;
  aidedsky::FixError(sky, d->navResult, &out->horizontal, &out->vertical);
  TSkyTruth truth{};
  if (!h.TruthAtTicks(d->calibrationSnapshot.ticks, &truth)) return false;
  TQkAgpsTime gps{};
  gps.week = static_cast<u16>(truth.gpsTime.week);
  QkTimeAdd(&gps, truth.gpsTime.second + truth.gpsTime.fraction);
  QkTimeDiffDouble(&d->calibrationSnapshot.time, &gps, &out->timeError);
  return true;
}

}  // namespace

// Over seeds, start times and clock errors: the whole-ms bias is the grid's 2340 ms plus the
// engine clock's error; a decoded HOW verifies the time; the compressed-snap fix is published within 25 s of virtual time,
// within 50 m horizontally; the engine's time within 10 us of GPS time; the mode ends with -3
// (no coarse-time fix), which sends the engine on to tracking.
TEST(AidedFineTime, FiveSatellitesGiveTheTimeAndAFix) {
  std::vector<double> horizontal, times;
  for (double clock : {0.0123, -0.3456, 0.7071}) {
    for (u32 later : {0u, 300000u}) {
      for (int seed : {1, 2}) {
        SCOPED_TRACE("clock " + std::to_string(clock) + " later " + std::to_string(later) + " seed " +
                     std::to_string(seed));
        FineRun r;
        ASSERT_TRUE(RunMode(seed, later, 5, {clock, 2000, 30000.0, 40000.0, 60000}, &r, true));
        EXPECT_EQ(r.rc, EQkGeneralError);
        EXPECT_TRUE(r.howFound);
        EXPECT_GE(r.verified, 1) << "no decoded HOW held the time";
        EXPECT_LE(std::abs(r.biasMs - 2340 - clock * 1000.0), 1.0) << r.biasMs;
        EXPECT_TRUE(r.fixed);
        EXPECT_LE(r.took, 25.0);
        if (!r.fixed) continue;
        horizontal.push_back(r.horizontal);
        times.push_back(std::fabs(r.timeError));
      }
    }
  }
  ASSERT_FALSE(times.empty());
  const double h = *std::max_element(horizontal.begin(), horizontal.end());
  const double t = *std::max_element(times.begin(), times.end());
  std::printf("fine-time fixes: %zu, worst %.1f m horizontal, %.2f us\n", times.size(), h, t * 1e6);
  EXPECT_LE(h, 50.0);
  EXPECT_LE(t, 10e-6);
}

// Wrong aiding never publishes a wrong fix: a reference 100 km off claiming 3 km, and a time
// 1 s off claiming 10 ms. Whatever the path ends with, a fix it publishes lies within 100 m of
// the receiver.
TEST(AidedFineTime, WrongAidingNeverPublishesAWrongFix) {
  const struct {
    const char* what;
    Aiding aiding;
  } cases[] = {
      {"reference 100 km off claiming 3 km", {0.2, 2000, 60000.0, 80000.0, 3000}},
      {"time 1 s off claiming 10 ms", {1.0, 10, 3000.0, 4000.0, 10000}},
  };
  for (const auto& c : cases) {
    for (int seed : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + " seed " + std::to_string(seed));
      FineRun r;
      ASSERT_TRUE(RunMode(seed, 0, 5, c.aiding, &r));
      std::printf("%s seed %d: rc %d, fix %d, %.1f m\n", c.what, seed, r.rc, r.fixed ? 1 : 0, r.horizontal);
      EXPECT_LT(r.rc, 0);
      if (r.fixed) {
        EXPECT_LE(std::hypot(r.horizontal, r.vertical), 100.0);
      }
    }
  }
}

// A reference 300 km off that says so: the grouped HOW offsets give a first position without
// it, from which the range/Doppler and compressed fixes go on. Each run ends with a fix within
// 50 m of the receiver, or in the verification's -19 without one; never with a wrong fix.
TEST(AidedFineTime, FarReferenceFixesFromTheHowOffsets) {
  int fixed = 0;
  for (int seed : {1, 2, 3}) {
    for (double clock : {0.0123, -0.3456}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " clock " + std::to_string(clock));
      FineRun r;
      ASSERT_TRUE(RunMode(seed, 0, 5, {clock, 2000, 180000.0, 240000.0, 300000}, &r));
      std::printf("far reference seed %d clock %.4f: rc %d, how %d, fix %d, %.1f m, %.2f us\n", seed, clock, r.rc,
                  r.howFound ? 1 : 0, r.fixed ? 1 : 0, r.horizontal, r.timeError * 1e6);
      if (r.fixed) {
        ++fixed;
        EXPECT_LE(r.horizontal, 50.0);
        EXPECT_EQ(r.rc, EQkGeneralError);
      } else {
        EXPECT_EQ(r.rc, EQkFatal);
      }
    }
  }
  EXPECT_GE(fixed, 4) << "the HOW offsets should fix most runs";
}
