// The aided detection on the simulated receiver: the sky's broadcast ephemeris and almanac in
// the engine's stores, a reference position off the receiver; SatellitesDetectSM takes the
// long raw snap block by block while job 15 searches it on "JENF". Judged against the sky's
// truth (code phase and Doppler of every satellite reported) and the chip's request log (the
// cancel of the rest of the snap).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "coldstart/aided_detect.h"
#include "coldstart/coarse_time.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/lock.h"
#include "config/aiding/adm.h"
#include "engine/results.h"
#include "position/geodesy.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "records/coldstart_jobs.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_chip_regs.h"
#include "sim/driver/sim_driver.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"
#include "aided_sky.h"

namespace {
using aidedsky::FixError;
using aidedsky::LoadAiding;

struct Detection {
  std::unique_ptr<modeharness::ModeHarness> h;
  TQkAgpsData* d = nullptr;
  TSky* sky = nullptr;

  bool Make(const std::vector<std::pair<int, double>>& sats, int seed) {
    modeharness::TConfig c;
    sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed)).release();
    c.sky = sky;
    h = std::make_unique<modeharness::ModeHarness>(c);
    if (!h->ok()) return false;
    d = h->Data();
    QkLockCreate(&d->aidedNcfixResultsLock, "AidedNcfixResultsLock");
    QkEventCreate(&d->aidedNcfixEvent, "AidedNcfixEvent");
    QkEventCreate(&d->aidedNcfixEndEvent, "AidedNcfixEndEvent");
    return true;
  }
  ~Detection() {
    if (d != nullptr) {
      QkJobsExecutorWaitForJobs(h->Jenf(), kQkAidedNcfixJobType, kQkAidedNcfixJobType);
      QkLockDestroy(&d->aidedNcfixResultsLock);
      QkEventDestroy(&d->aidedNcfixEvent);
      QkEventDestroy(&d->aidedNcfixEndEvent);
    }
    h.reset();
  }
};

u32 Requests(u32 code) {
  TSimDriver* sim = SimDrvInstalled();
  u32 n = 0;
  for (u32 i = 0; i < SimDrvLogCount(sim); ++i) {
    TSimDrvLogEntry e{};
    SimDrvLogAt(sim, i, &e);
    if (e.code == code) ++n;
  }
  return n;
}

}  // namespace

// Strong signals: the detection stops after its first blocks of the 8192-ms snap and cancels
// the rest (3 or more blocks still to come); every satellite reported is in the sky at its
// code phase and Doppler; the satellite aided by almanac only never enters the raw results.
TEST(AidedDetection, StrongSkyStopsEarlyAndKeepsAlmanacOnlySatellitesOut) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_GE(vis.size(), 8u);
  std::vector<std::pair<int, double>> sats;
  for (int k = 0; k < 8; ++k) sats.push_back({vis[k].prn, 48.0});
  const int almanacOnly = vis[0].prn;  // the highest: surely found by the search
  for (int seed : {1, 2}) {
    SCOPED_TRACE(seed);
    Detection t;
    ASSERT_TRUE(t.Make(sats, seed));
    TQkAgpsData* d = t.d;
    ASSERT_TRUE(LoadAiding(d, t.sky, {almanacOnly}, 12000.0, 16000.0, 30000));
    d->validEphemerisCount = 5;  // the aiding list keeps the almanac entries
    d->minSatsForSuccess = 6;
    d->snapBufferSize = 4u << 20;  // 8192 ms
    SimDrvLogClear(SimDrvInstalled());
    const int rc = t.h->Run(&SatellitesDetectSM);
    EXPECT_GE(rc, 0);
    QkJobsExecutorWaitForJobs(t.h->Jenf(), kQkAidedNcfixJobType, kQkAidedNcfixJobType);
    const TQkRawResults& raw = d->rawResults;
    std::printf("seed %d: rc %d, %u satellites, blocks %u, cancels %u, aiding %u\n", seed, rc,
                raw.count, d->snapBlockCount, Requests(ESimCmdCancelReceive),
                d->coldStart.aidedJob.request.aiding.count);
    EXPECT_GE(raw.count, 5u);
    EXPECT_LE(d->snapBlockCount + 3u, 64u) << "the detection took every block";
    EXPECT_GE(Requests(ESimCmdCancelReceive), 1u);
    const u64 ticks = t.h->TicksAtEngineTime(raw.time);
    for (u16 i = 0; i < raw.count; ++i) {
      const TQkSatMeasurement& m = raw.measurements[i];
      EXPECT_NE(m.svid, almanacOnly);
      double code = 0, doppler = 0;
      ASSERT_TRUE(t.h->SatAtTicks(ticks, m.svid, &code, &doppler)) << int(m.svid);
      EXPECT_LE(std::fabs(chipsnap::CodeDifference(m.codePhase, code)), 1.0) << int(m.svid);
      EXPECT_LE(std::fabs(m.doppler - doppler), 150.0) << int(m.svid);
    }
  }
}

namespace {
using aidedsky::FixError;
using aidedsky::LoadAiding;

struct CoarseCase {
  const char* what;
  double clockOffsetS;  // the engine clock against GPS time
  u32 claimedTimeMs;    // the uncertainty the time claims
  double east, north;   // m: the reference position off the receiver
  u32 claimedM;         // the error the reference claims
  bool good;            // the aiding is right: a fix is expected
  s16 detectionMsAtMost = 0;  // when set, the detection's integration lengths held to it (ms)
};

}  // namespace

namespace {
using aidedsky::FixError;
using aidedsky::LoadAiding;

// One run of the detection and the coarse-time path on the virtual clock.
struct CoarseRun {
  int rc = 0;
  bool accepted = false;
  double took = 0;        // s of virtual time
  double horizontal = 0;  // m
  double vertical = 0;    // m
  double timeError = 0;   // s, engine time of the calibration against the sky's
  double claimedS = 0;    // s, the uncertainty the engine then claims
  u8 failures = 0, attempts = 0, rawFixed = 0;
  std::vector<double> dopplerErrors;  // Hz, the last correlation snap's against the sky's
};

bool RunCoarse(const std::vector<std::pair<int, double>>& sats, int seed, u32 laterMs,
               const CoarseCase& c, CoarseRun* out) {
  modeharness::TConfig config;
  TSky* sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, seed)).release();
  config.sky = sky;
  config.engineClockOffsetS = c.clockOffsetS;
  Detection t;
  t.sky = sky;
  t.h = std::make_unique<modeharness::ModeHarness>(config);
  if (!t.h->ok()) return false;
  t.d = t.h->Data();
  TQkAgpsData* d = t.d;
  QkLockCreate(&d->aidedNcfixResultsLock, "AidedNcfixResultsLock");
  QkEventCreate(&d->aidedNcfixEvent, "AidedNcfixEvent");
  QkEventCreate(&d->aidedNcfixEndEvent, "AidedNcfixEndEvent");
  if (laterMs != 0) t.h->Advance(laterMs);  // another start time: another geometry
  if (!LoadAiding(d, sky, {}, c.east, c.north, c.claimedM)) return false;
  d->calibrationSnapshotUncertainty = c.claimedTimeMs;
  d->minSatsForSuccess = 6;
  d->snapBufferSize = 1u << 20;  // 2048 ms
  const s64 start = QkOsClockMonotonicNs();
  if (t.h->Run(&SatellitesDetectSM) < 0 || CoarseTimeSyncCond(nullptr, d, 0, 0) != 1) return false;
  if (c.detectionMsAtMost > 0) {
    // A detection that found every satellite within that time: the correlation snaps are short.
    for (u16 i = 0; i < d->rawResults.count; ++i) {
      s16& ms = d->rawResults.measurements[i].integrationMs;
      ms = std::min(ms, c.detectionMsAtMost);
    }
  }
  out->rc = t.h->Run(&CoarseTimeSyncSM);
  out->took = (QkOsClockMonotonicNs() - start) * 1e-9;
  out->accepted = (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0;
  out->failures = d->coldStart.coarseFailures;
  out->attempts = d->coldStart.coarseAttempts;
  out->rawFixed = d->coldStart.coarseRawFixed;
  if (d->snapRequest.captureMode == kQkCaptureCorrelation) {
    const TQkRawResults& raw = d->rawResults;
    for (u16 i = 0; i < raw.count; ++i) {
      double code = 0, doppler = 0;
      if (!t.h->SatAtTicks(d->snapRequest.snapStart.ticks, raw.measurements[i].svid, &code, &doppler)) continue;
      out->dopplerErrors.push_back(std::fabs(raw.measurements[i].doppler - doppler));
    }
  }
  if (!out->accepted) return true;
  FixError(sky, d->navResult, &out->horizontal, &out->vertical);
  TSkyTruth truth{};
  if (!t.h->TruthAtTicks(d->calibrationSnapshot.ticks, &truth)) return false;
  TQkAgpsTime gps{};
  gps.week = static_cast<u16>(truth.gpsTime.week);
  QkTimeAdd(&gps, truth.gpsTime.second + truth.gpsTime.fraction);
  QkTimeDiffDouble(&d->calibrationSnapshot.time, &gps, &out->timeError);
  out->claimedS = d->calibrationSnapshotUncertainty * 1e-3;
  return true;
}

std::vector<std::pair<int, double>> EightSatellites() {
  const auto vis = skytest::VisibleSatellites(0.0);
  std::vector<std::pair<int, double>> sats;
  for (size_t k = 0; k < vis.size() && k < 8; ++k) sats.push_back({vis[k].prn, 45.0});
  return sats;
}

}  // namespace

// Right aiding (8 satellites with ephemeris, reference 20 km off claiming 30 km, the engine's
// clock 1.5 s late or early claiming 2 s), over seeds and start times: the raw detection fix
// is followed by at most two correlation attempts, whose fix is accepted within 15 s of
// virtual time; every fix within 50 m horizontally and 75 m vertically of the receiver, the
// engine's time within 50 ms of the sky's, and the claimed uncertainty no better than the
// time's error.
TEST(AidedCoarseTime, RightAidingFixesPositionAndTime) {
  const auto sats = EightSatellites();
  ASSERT_EQ(sats.size(), 8u);
  std::vector<double> horizontal, vertical, times;
  for (double clock : {1.5, -1.5}) {
    for (u32 laterMs : {0u, 420000u}) {
      for (int seed : {1, 2, 3}) {
        SCOPED_TRACE("clock " + std::to_string(clock) + " later " + std::to_string(laterMs) +
                     " seed " + std::to_string(seed));
        const CoarseCase c{"right", clock, 2000, 12000.0, 16000.0, 30000, true};
        CoarseRun r;
        ASSERT_TRUE(RunCoarse(sats, seed, laterMs, c, &r));
        EXPECT_TRUE(r.accepted);
        if (!r.accepted) continue;
        EXPECT_GE(r.rc, 0);
        EXPECT_EQ(r.rawFixed, 1);
        // A correlation fix that disagrees with the raw one is refused and tried once more.
        EXPECT_LE(r.attempts, 2) << "more than one correlation fix was refused";
        EXPECT_LE(r.took, 15.0);
        EXPECT_GE(r.claimedS, std::fabs(r.timeError));
        horizontal.push_back(r.horizontal);
        vertical.push_back(r.vertical);
        times.push_back(std::fabs(r.timeError));
      }
    }
  }
  ASSERT_FALSE(times.empty());
  const double h = *std::max_element(horizontal.begin(), horizontal.end());
  const double v = *std::max_element(vertical.begin(), vertical.end());
  const double dt = *std::max_element(times.begin(), times.end());
  std::printf("coarse-time fixes: %zu, worst %.1f m horizontal, %.1f m vertical, %.1f ms\n",
              times.size(), h, v, dt * 1e3);
  EXPECT_LE(h, 50.0);
  EXPECT_LE(v, 75.0);
  EXPECT_LE(dt, 0.050);
}

// The whole milliseconds of the accepted time over start times and seeds, against the sky's
// time: the correlation snap's data-bit changes (its search's blocks weigh unequally) and a
// measured Doppler in the time offset's partials had put the clock a start-dependent 10-25 ms
// off, the same on every seed (median 9 ms), until the first HOW check. Now a few ms.
TEST(AidedCoarseTime, AcceptedTimeIsRightToAFewMillisecondsOverStartsAndSeeds) {
  const auto sats = EightSatellites();
  ASSERT_EQ(sats.size(), 8u);
  std::vector<double> errors;
  for (u32 laterMs : {0u, 40000u, 80000u, 120000u, 124000u, 420000u, 780000u, 1500000u}) {
    for (int seed : {1, 2, 3}) {
      SCOPED_TRACE("later " + std::to_string(laterMs) + " seed " + std::to_string(seed));
      const CoarseCase c{"right", 1.5, 2000, 12000.0, 16000.0, 30000, true};
      CoarseRun r;
      ASSERT_TRUE(RunCoarse(sats, seed, laterMs, c, &r));
      ASSERT_TRUE(r.accepted);
      errors.push_back(std::fabs(r.timeError) * 1e3);
    }
  }
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2];
  std::printf("accepted time error over %zu starts x seeds: median %.0f ms, worst %.0f ms\n",
              errors.size(), median, errors.back());
  EXPECT_LE(median, 4.0);
  EXPECT_LE(errors.back(), 10.0);
}

// At 28 dB-Hz on short correlation snaps (256 ms), the Dopplers against the sky's: the
// search's 18-ms blocks straddle data-bit changes, which flatten its peak (p90 6 Hz, worst
// 12 Hz here; 15 Hz of scatter on the bundled scenario, where every correlation fix's velocity
// was refused and the start went on to the fine time, 21 s). Measured again on bit-aligned
// blocks.
TEST(AidedCoarseTime, WeakShortCorrelationSnapsMeasureTheDoppler) {
  const auto vis = skytest::VisibleSatellites(0.0);
  std::vector<std::pair<int, double>> sats;
  for (size_t k = 0; k < vis.size() && k < 8; ++k) sats.push_back({vis[k].prn, 28.0});
  std::vector<double> errors;
  for (u32 laterMs : {0u, 120000u, 420000u}) {
    for (int seed : {1, 2, 3}) {
      SCOPED_TRACE("later " + std::to_string(laterMs) + " seed " + std::to_string(seed));
      CoarseCase c{"weak", 1.5, 2000, 12000.0, 16000.0, 30000, true};
      c.detectionMsAtMost = 256;
      CoarseRun r;
      ASSERT_TRUE(RunCoarse(sats, seed, laterMs, c, &r));
      errors.insert(errors.end(), r.dopplerErrors.begin(), r.dopplerErrors.end());
    }
  }
  ASSERT_GE(errors.size(), 40u);
  std::sort(errors.begin(), errors.end());
  const double p90 = errors[errors.size() * 9 / 10];
  std::printf("28 dB-Hz correlation Dopplers: %zu, median %.1f Hz, p90 %.1f Hz, worst %.1f Hz\n", errors.size(),
              errors[errors.size() / 2], p90, errors.back());
  EXPECT_LE(p90, 5.0);
  EXPECT_LE(errors.back(), 8.0);
}

// A position message states no accuracy and is taken at 500 m; a network's position 3 km
// off is still right aiding: its coarse-time fix is accepted, not refused for lying beyond
// the claim.
TEST(AidedCoarseTime, NetworkPositionAFewKilometresOffIsStillAccepted) {
  const auto sats = EightSatellites();
  ASSERT_EQ(sats.size(), 8u);
  for (int seed : {1, 2}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const CoarseCase c{"network", 1.5, 2000, 0.0, 3500.0, 500, true};
    CoarseRun r;
    ASSERT_TRUE(RunCoarse(sats, seed, 0, c, &r));
    EXPECT_TRUE(r.accepted);
    EXPECT_GE(r.rc, 0);
    EXPECT_LE(r.horizontal, 50.0);
  }
}

// Wrong aiding (a reference 100 km off claiming 3 km, a time 1 s off claiming 10 ms) never
// gives an accepted fix: the path ends with -3, its failure counted, and no bit 0x800000.
TEST(AidedCoarseTime, WrongAidingNeverGivesAnAcceptedFix) {
  const auto sats = EightSatellites();
  ASSERT_EQ(sats.size(), 8u);
  const CoarseCase cases[] = {
      {"reference 100 km off claiming 3 km", 0.3, 2000, 60000.0, 80000.0, 3000, false},
      {"time 1 s off claiming 10 ms", 1.0, 10, 1000.0, 1000.0, 3000, false},
  };
  for (const CoarseCase& c : cases) {
    for (int seed : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + " seed " + std::to_string(seed));
      CoarseRun r;
      ASSERT_TRUE(RunCoarse(sats, seed, 0, c, &r));
      EXPECT_FALSE(r.accepted);
      EXPECT_EQ(r.rc, EQkGeneralError);
      EXPECT_EQ(r.failures, 1);
    }
  }
}
