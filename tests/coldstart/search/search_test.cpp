// The unaided satellite search on the simulated receiver: the search machine with its jobs on
// "JENF" finds satellites of a sky it knows nothing about, judged against the sky's truth;
// the hand-shake of FM state bit 0x1000 over normal, cancelled and refused jobs; a sky without
// signal and the hardware reset it asks for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "coldstart/search.h"
#include "coldstart/shared_steps.h"
#include "coldstart/verification.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "engine/hw_recovery.h"
#include "engine/snap_service.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "records/coldstart_jobs.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_driver.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

// What the mode's initialisation leaves for the search.
void PrepareSearch(TQkAgpsData* d) {
  d->coldStart.satsToCollect = d->config.coldStartMaxSatellitesForSearch;
  QkAgpsWordOr(d->fmState, kQkFmStateExtraSearch);
}

u32 FmState(TQkAgpsData* d) { return QkAgpsWordLoad(d->fmState); }

// One 64-ms search snap with the 11 Doppler hypotheses, taken as the search machine takes it.
void SearchSnap(TQkAgpsData* d) {
  PrepareSearch(d);
  ASSERT_EQ(SearchSatellitesPrepareSnap(nullptr, d, 0), 0);
  d->snapRequest.snapLength = 64;
  d->snapRequest.requestedLength = 64;
  d->modeSteps.dopplerSpanIncrement = 11;
  ASSERT_GE(RequestNoneTrackingSnap(reinterpret_cast<void*>(&DetectAutonomousSatellitesAidingHelper), d, 0), 0);
  ASSERT_GE(FmServiceSnapWait(nullptr, d, 0), 0);
}

// Row 3 of the unaided cold start: the search machine while its condition holds.
int SearchLoop(modeharness::ModeHarness& h, double limitS) {
  TQkAgpsData* d = h.Data();
  const s64 start = QkOsClockMonotonicNs();
  int passes = 0;
  while (SearchSatellitesCond(nullptr, d, 0, 0) != 0 &&
         (QkOsClockMonotonicNs() - start) * 1e-9 < limitS) {
    h.Run(&SearchSatellitesSM);
    ++passes;
  }
  return passes;
}

TEST(UnaidedSearch, FindsSatellitesOfTheSkyWithinTenSeconds) {
  const auto vis = skytest::VisibleSatellites(0.4);
  ASSERT_GE(vis.size(), 8u);
  std::vector<std::pair<int, double>> sats;
  for (int k = 0; k < 8; ++k) sats.push_back({vis[k].prn, 45.0});
  std::vector<double> code, doppler;
  for (int seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    modeharness::TConfig c;
    c.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.4, seed)).release();
    c.tcxoPpm = 0.4;
    c.engineClockOffsetS = 3 * 3600.0 + 1234.5;  // the engine's clock is hours off
    modeharness::ModeHarness h(c);
    ASSERT_TRUE(h.ok());
    TQkAgpsData* d = h.Data();
    PrepareSearch(d);
    const s64 start = QkOsClockMonotonicNs();
    const int passes = SearchLoop(h, 10.0);
    const double took = (QkOsClockMonotonicNs() - start) * 1e-9;
    TQkSatResultsList list{};
    QkSatellitesResultsListGet(d, &list);
    std::printf("seed %d: %d passes, %.1f s of virtual time, %u satellites\n", seed, passes, took,
                list.count);
    EXPECT_GE(list.count, 3u);
    EXPECT_LE(took, 10.0);
    const std::vector<int> inSky = h.VisiblePrns(h.TicksNow());
    for (const TQkSatResultsSlot& e : list.slots) {
      if (e.svid == 0) continue;
      bool planned = false;
      for (const auto& s : sats) planned |= s.first == e.svid;
      EXPECT_TRUE(planned) << "PRN " << int(e.svid) << " is not in the sky";
      double truthCode = 0, truthDoppler = 0;
      if (!planned || !h.SatAtTicks(h.TicksAtEngineTime(e.time), e.svid, &truthCode, &truthDoppler)) continue;
      const double ce = chipsnap::CodeDifference(e.codePhase, truthCode);
      const double de = e.doppler - truthDoppler;
      std::printf("  PRN %2d: code %+.3f chips, Doppler %+.1f Hz, SNR %.1f dB\n", e.svid, ce, de, e.snr);
      EXPECT_LE(std::fabs(ce), 1.0) << "PRN " << int(e.svid);
      EXPECT_LE(std::fabs(de), 300.0) << "PRN " << int(e.svid);
      code.push_back(std::fabs(ce));
      doppler.push_back(std::fabs(de));
    }
    // Let a job still running end before the harness goes.
    QkJobsExecutorWaitForJobs(h.Jenf(), kQkSearchJobType, kQkSearchJobType);
  }
  EXPECT_GE(code.size(), 9u);
}

// Job 7 searches the samples of the last search snap again: what it finds is in the sky, at
// the sky's code phase and Doppler, marked as found by the additional search.
TEST(UnaidedSearch, AdditionalSearchOverTheLastSnap) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_GE(vis.size(), 5u);
  std::vector<std::pair<int, double>> sats;
  for (int k = 0; k < 5; ++k) sats.push_back({vis[k].prn, 45.0});
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, 7)).release();
  modeharness::ModeHarness h(c);
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  ASSERT_NO_FATAL_FAILURE(SearchSnap(d));
  const u64 snapTicks = d->snapRequest.snapStart.ticks;
  ASSERT_EQ(SendAdditionSearchJob(nullptr, d, 0), 0);
  QkJobsExecutorWaitForJobs(h.Jenf(), kQkAdditionJobType, kQkJobTypeNone);
  EXPECT_EQ(FmState(d) & kQkFmStateSearchJob, 0u);
  EXPECT_EQ(d->coldStart.additionSearchDone, 1);
  const TQkRawResults& r = d->coldStart.additionResults;
  EXPECT_EQ(r.state, 1);
  int inSky = 0;
  for (u16 i = 0; i < r.count; ++i) {
    const TQkSatMeasurement& m = r.measurements[i];
    SCOPED_TRACE(int(m.svid));
    EXPECT_EQ(m.status, 4);
    EXPECT_EQ(IsSatReq(d, m.svid, 0), 1);
    EXPECT_EQ(d->satResults.slots[m.svid - 1].svid, m.svid);
    double code = 0, doppler = 0;
    if (!h.SatAtTicks(snapTicks, m.svid, &code, &doppler)) {
      // Asked for more satellites than the sky holds, the unaided acquisition may confirm a
      // weak false one; never a strong one.
      std::printf("  PRN %2d not in the sky, SNR %.1f dB\n", m.svid, m.snr);
      EXPECT_LT(m.snr, 12.0f);
      continue;
    }
    ++inSky;
    EXPECT_LE(std::fabs(chipsnap::CodeDifference(m.codePhase, code)), 1.0);
    EXPECT_LE(std::fabs(m.doppler - doppler), 300.0);
  }
  EXPECT_GE(inSky, 3);
}

// In the download the job wants new satellites only: those the download list already holds are
// not searched again (found again, they filled the job's count before its wider offsets).
TEST(UnaidedSearch, DownloadAdditionalSearchLooksOnlyForSatellitesNotListed) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_GE(vis.size(), 6u);
  std::vector<std::pair<int, double>> sats;
  for (int k = 0; k < 6; ++k) sats.push_back({vis[k].prn, 45.0});
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, 0.0, 5)).release();
  modeharness::ModeHarness h(c);
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  ASSERT_NO_FATAL_FAILURE(SearchSnap(d));
  TQkColdStartState& cs = d->coldStart;
  cs.downloadActive = 1;
  for (int k = 0; k < 4; ++k) cs.lastResults.measurements[cs.lastResults.count++].svid = static_cast<s8>(sats[k].first);
  ASSERT_EQ(SendAdditionSearchJob(nullptr, d, 0), 0);
  QkJobsExecutorWaitForJobs(h.Jenf(), kQkAdditionJobType, kQkJobTypeNone);
  const TQkRawResults& r = cs.additionResults;
  int unlisted = 0;
  for (u16 i = 0; i < r.count; ++i) {
    const int svid = r.measurements[i].svid;
    for (int k = 0; k < 4; ++k) EXPECT_NE(svid, sats[k].first) << "a listed satellite searched again";
    unlisted += svid == sats[4].first || svid == sats[5].first ? 1 : 0;
  }
  EXPECT_EQ(unlisted, 2) << "both satellites the list lacks are found";
}

// A harness whose jobs are only queued: the test runs them.
modeharness::TConfig QueuedOnly(bool signal, u32 queue) {
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody({{1, 45.0}}, 0.0, 1)).release();
  c.signal = signal;
  c.jobThreads = false;
  c.jobQueue = queue;
  return c;
}

// A search snap as the snap machine leaves it (zeros in the buffer: a constant snap).
void SearchSnapRequest(TQkAgpsData* d) {
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureRaw;
  r.snapLength = 64;
  r.requestedLength = 16;
  r.sampleFormat = 2;
  r.sampleRate = 1024;
  r.snapBuffer = 0;
  d->modeSteps.dopplerSpanIncrement = 3;
  CreateRequiredSatellitesList(nullptr, d, 0);
}

TEST(SearchHandShake, BitClearsAfterNormalCancelledAndRefusedJobs) {
  modeharness::ModeHarness h(QueuedOnly(false, 1));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  PrepareSearch(d);
  SearchSnapRequest(d);
  TQkSearchSnapJob& job = d->coldStart.searchJob;

  // A normal job.
  ASSERT_EQ(SendSnapToProcess(nullptr, d, 0), 0);
  EXPECT_NE(FmState(d) & kQkFmStateSearchJob, 0u);
  EXPECT_EQ(FmState(d) & kQkFmStateExtraSearch, 0u);
  EXPECT_EQ(SearchNotInProcessCond(nullptr, d, 0, 0), 0);
  ASSERT_EQ(h.RunJob(h.Jenf()), 0);
  EXPECT_EQ(FmState(d) & kQkFmStateSearchJob, 0u);
  EXPECT_EQ(QkJobStateGet(&job.job), EQkJobStateFree);
  EXPECT_EQ(QkEventWait(d->coldStart.resultsEvent, 0), 0);

  // A cancelled job: -22, and still the bit cleared and the event signalled.
  ASSERT_EQ(SendSnapToProcess(nullptr, d, 0), 0);
  QkJobsExecutorCancelJobs(h.Jenf(), kQkSearchJobType);
  ASSERT_EQ(h.RunJob(h.Jenf()), 0);
  EXPECT_EQ(FmState(d) & kQkFmStateSearchJob, 0u);
  EXPECT_EQ(QkEventWait(d->coldStart.resultsEvent, 0), 0);

  // The queue held full: the posting is refused, the bit and the record are free again, and
  // the next pass posts once the queue has room.
  TQkJobDescriptor filler{};
  filler.type = 3;
  filler.state = EQkJobStateQueued;
  ASSERT_EQ(QkJobsExecutorAdd(h.Jenf(), &filler), 0);
  EXPECT_EQ(SendSnapToProcess(nullptr, d, 0), EQkTableFull);
  EXPECT_EQ(FmState(d) & kQkFmStateSearchJob, 0u);
  EXPECT_EQ(QkJobStateGet(&job.job), EQkJobStateFree);
  EXPECT_EQ(SearchNotInProcessCond(nullptr, d, 0, 0), 1);
  d->coldStart.savedSnapLength = 0;
  EXPECT_EQ(SendAdditionSearchJob(nullptr, d, 0), EQkTableFull);
  EXPECT_EQ(FmState(d) & kQkFmStateSearchJob, 0u);
  ASSERT_EQ(h.RunJob(h.Jenf()), 0);  // the filler leaves the queue
  EXPECT_EQ(SendSnapToProcess(nullptr, d, 0), 0);
  EXPECT_NE(FmState(d) & kQkFmStateSearchJob, 0u);
  ASSERT_EQ(h.RunJob(h.Jenf()), 0);
  EXPECT_EQ(FmState(d) & kQkFmStateSearchJob, 0u);
}

// While a search job is held, a verification pass takes no snap: it waits 0.6 s for the
// results and, when none come, publishes the current results so that clients see progress.
TEST(SearchHandShake, PassesWaitWhileAJobRuns) {
  modeharness::ModeHarness h(QueuedOnly(true, 4));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  PrepareSearch(d);
  SearchSnapRequest(d);
  ASSERT_EQ(SendSnapToProcess(nullptr, d, 0), 0);
  QkAgpsWordOr(d->fmState, kQkFmStateVerificationRequired);
  const u64 lastSnap = d->snapRequest.snapStart.ticks;
  const s8 published = d->navInfoCount;
  const s64 start = QkOsClockMonotonicNs();
  EXPECT_EQ(h.Run(&VerificationSnapProcessSM), 0);
  EXPECT_GE(QkOsClockMonotonicNs() - start, 600000000LL);
  EXPECT_LT(QkOsClockMonotonicNs() - start, 700000000LL);
  const u64 nowSnap = d->snapRequest.snapStart.ticks;  // a copy: the member is 4-byte packed
  EXPECT_EQ(nowSnap, lastSnap) << "no snap while the job is held";
  EXPECT_EQ(d->navInfoCount, published + 1);
  ASSERT_EQ(h.RunJob(h.Jenf()), 0);
  EXPECT_EQ(FmState(d) & (kQkFmStateSearchJob | kQkFmStateVerificationRequired), 0u);
}

// A snap without signal: nothing found, the armed empty-snap check asks for a hardware reset,
// which the next search pass makes before anything else.
TEST(SearchHandShake, EmptySnapAsksForAHardwareReset) {
  modeharness::ModeHarness h(QueuedOnly(false, 4));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  PrepareSearch(d);
  SearchSnapRequest(d);
  d->emptySnapCheck = 1;
  ASSERT_EQ(SendSnapToProcess(nullptr, d, 0), 0);
  ASSERT_EQ(h.RunJob(h.Jenf()), 0);
  EXPECT_EQ(d->coldStart.searchJob.results.count, 0);
  EXPECT_EQ(d->emptySnapCheck, 0);
  EXPECT_NE(FmState(d) & kQkFmStateHardwareResetRequired, 0u);
  EXPECT_EQ(HardwareResetRequiredCond(nullptr, d, 0, 0), 1);
  d->coldStart.searchAttempts = 5;
  EXPECT_GE(HardwareReset(nullptr, d, 0), 0);
  EXPECT_EQ(FmState(d) & kQkFmStateHardwareResetRequired, 0u);
  EXPECT_EQ(d->coldStart.searchAttempts, 0u);
}

// A driver overrun in the snap wait goes to the recovery row and no job is posted.
TEST(SearchHandShake, SnapFailureReachesTheRecovery) {
  modeharness::ModeHarness h(QueuedOnly(true, 4));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  PrepareSearch(d);
  TSimDrvFaults faults{};
  faults.overruns = 1;
  SimDrvFaultsSet(SimDrvInstalled(), &faults);
  h.Run(&SnapProcessSM);
  EXPECT_NE(FmState(d) & kQkFmStateHardwareError, 0u) << "the recovery row saw the failure";
  EXPECT_EQ(FmState(d) & kQkFmStateSearchJob, 0u);
  u32 held = 99;
  QkJobsExecutorGetNumJobInQ(h.Jenf(), &held);
  EXPECT_EQ(held, 0u);
}

TEST(SearchConditions, ListSizesEndTheSearchAndChooseTheExtraSearches) {
  modeharness::ModeHarness h(QueuedOnly(true, 4));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  TQkAgpsTime now{};
  ASSERT_GE(QkFmGetHardwareTime(d, &now), 0);
  auto fill = [&](int n) {
    d->satResults = TQkSatResultsList{};
    for (int i = 0; i < n; ++i) d->satResults.slots[i] = TQkSatResultsSlot{static_cast<u8>(i + 1), 1.0f, 0.0f, 20.0f, now};
    d->satResults.count = static_cast<u8>(n);
  };
  fill(0);
  EXPECT_EQ(SearchSatellitesCond(nullptr, d, 0, 0), 1);
  fill(2);
  EXPECT_EQ(SearchSatellitesCond(nullptr, d, 0, 0), 1);
  EXPECT_EQ(d->coldStart.searchComplete, 0);
  fill(3);
  EXPECT_EQ(SearchSatellitesCond(nullptr, d, 0, 0), 0);
  EXPECT_EQ(d->coldStart.searchComplete, 1);
  // The extra search: only with bit 0x8000 alone and fewer than 9 satellites.
  QkAgpsWordOr(d->fmState, kQkFmStateExtraSearch);
  fill(8);
  EXPECT_EQ(ExtraSearchCond(nullptr, d, 0, 0), 1);
  fill(9);
  EXPECT_EQ(ExtraSearchCond(nullptr, d, 0, 0), 0);
  fill(8);
  QkAgpsWordOr(d->fmState, kQkFmStateSearchJob);
  EXPECT_EQ(ExtraSearchCond(nullptr, d, 0, 0), 0);
  EXPECT_EQ(SendAdditionSearchCond(nullptr, d, 0, 0), 0);
  QkAgpsWordClear(d->fmState, kQkFmStateSearchJob);
  d->snapRequest.snapLength = 256;
  d->snapRequest.requestedLength = 128;
  EXPECT_EQ(SendAdditionSearchCond(nullptr, d, 0, 0), 1);
  EXPECT_EQ(d->coldStart.savedSnapLength, 256u);
  EXPECT_EQ(d->coldStart.savedRequestedLength, 128);
  // No longer integration from the last snap: nothing posted, the saved lengths cleared.
  d->snapRequest.requestedLength = 128;
  EXPECT_EQ(SendAdditionSearchJob(nullptr, d, 0), 0);
  u32 held = 99;
  QkJobsExecutorGetNumJobInQ(h.Jenf(), &held);
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(d->coldStart.savedSnapLength, 0u);
  fill(9);
  EXPECT_EQ(SendAdditionSearchCond(nullptr, d, 0, 0), 0);
  // Abort: every condition false, every action -22.
  QkAgpsAbortSet(d, 1);
  fill(0);
  EXPECT_EQ(SearchSatellitesCond(nullptr, d, 0, 0), 0);
  EXPECT_EQ(SendSnapToProcess(nullptr, d, 0), EQkExitMode);
}

// The blind list: satellites already in the results list are not searched again.
TEST(SearchConditions, RequiredListExcludesTheFoundSatellites) {
  modeharness::ModeHarness h(QueuedOnly(true, 4));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  d->satResults.slots[4].svid = 5;
  d->satResults.slots[19].svid = 20;
  d->satResults.count = 2;
  ASSERT_EQ(CreateRequiredSatellitesList(nullptr, d, 0), 0);
  const TQkRequiredSats& q = d->coldStart.requiredSats;
  EXPECT_EQ(q.count, 30);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(q.svid[i], i + 1);
    EXPECT_EQ(q.excluded[i], (i == 4 || i == 19) ? 1 : 0);
  }
  TQkSnapRequest r{};
  r.aiding.count = 3;
  r.aiding.entries[0].svid = 2;
  r.aiding.entries[1].svid = 2;  // listed twice, excluded once
  r.aiding.entries[2].svid = 31;
  TQkRequiredSats a{};
  ASSERT_EQ(CreateAdditionSatellitesList(&r, &a), 0);
  EXPECT_EQ(a.count, 30);
  EXPECT_EQ(a.excluded[1], 1);
  EXPECT_EQ(a.excluded[30], 1);
}

}  // namespace
