// The unaided cold start's top machine on the simulated receiver: its entry claims the job
// executors from another mode only after that mode's job ended, every entry resets the mode
// and leaves a running receiver clock, an abort in the search unwinds the machine through its
// termination, and the termination keeps or stops the search jobs by the first-position bits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "coldstart/autonomous.h"
#include "coldstart/first_position.h"
#include "coldstart/search.h"
#include "common/jobs_executor.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "dsp/math_init.h"
#include "engine/hw_recovery.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"
#include "records/coldstart_jobs.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/mode_harness.h"
#include "support/sky_visible.h"

namespace {

constexpr u32 kOtherModeJobType = 19;
constexpr s32 kOtherOwner = 2;
constexpr u16 kSentinel = 77;

std::vector<std::pair<int, double>> Sats(size_t n) {
  const auto vis = skytest::VisibleSatellites(0.4);
  std::vector<std::pair<int, double>> sats;
  for (size_t k = 0; k < n && k < vis.size(); ++k) sats.push_back({vis[k].prn, 45.0});
  return sats;
}

modeharness::TConfig Config(size_t satellites, bool jobThreads = true) {
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody(Sats(satellites), 0.8, 1)).release();
  c.tcxoPpm = 0.8;
  c.engineClockOffsetS = 3600.0;
  c.jobThreads = jobThreads;
  return c;
}

u32 Fm(TQkAgpsData* d) { return QkAgpsWordLoad(d->fmState); }

// Another mode's job: runs until cancelled, then writes into the unaided mode's working area
// (as a job of that mode would into its own records) before it ends.
std::atomic<int> gOtherJobRunning{0};
// A search job that runs until it is cancelled.
int SearchUntilCancelled(void*, TQkJobDescriptor* job, void*, u32) {
  gOtherJobRunning.store(1);
  while (QkJobCancelGet(job) == 0) QkOsClockSleepNs(1000000);
  return EQkExitMode;
}
int OtherModeJob(void* context, TQkJobDescriptor* job, void*, u32) {
  auto* d = static_cast<TQkAgpsData*>(context);
  gOtherJobRunning.store(1);
  while (QkJobCancelGet(job) == 0) QkOsClockSleepNs(1000000);
  QkOsClockSleepNs(50000000);  // the cancel is seen late: the write comes well after it
  d->coldStart.lastResults.count = kSentinel;
  d->modeSteps.stripJobs[3].svid = static_cast<u8>(kSentinel);
  return EQkOk;
}

TEST(AutonomousEntry, OwnerChangeClearsTheAreaOnlyAfterTheOtherModesJobEnded) {
  modeharness::ModeHarness h(Config(6));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  u8 changed = 0;
  ASSERT_EQ(QkJobsExecutorSetOwner(h.Jenf(), kOtherOwner, &changed), 0);
  ASSERT_EQ(QkJobsExecutorSetHandler(h.Jenf(), kOtherModeJobType, OtherModeJob, d, 0, 0, 0, 0), 0);
  TQkJobDescriptor job{};
  job.type = kOtherModeJobType;
  job.priority = 3;
  QkJobStateSet(&job, EQkJobStateQueued);
  gOtherJobRunning.store(0);
  ASSERT_EQ(QkJobsExecutorAdd(h.Jenf(), &job), 0);
  while (gOtherJobRunning.load() == 0) QkOsClockSleepNs(1000000);
  d->coldStart.searchJob.wanted = 9;
  QkAgpsWordOr(d->fmState, kQkFmStateSearchJob);

  EXPECT_EQ(AutonomousCleanJobs(nullptr, d, 5), 5);
  EXPECT_EQ(QkJobStateGet(&job), EQkJobStateFree);
  EXPECT_EQ(d->coldStart.lastResults.count, 0) << "the job wrote after the clear";
  EXPECT_EQ(d->modeSteps.stripJobs[3].svid, 0);
  EXPECT_EQ(d->coldStart.searchJob.wanted, 0);
  EXPECT_EQ(Fm(d) & kQkFmStateSearchJob, 0u);

  // The same owner again: nothing is cleared.
  d->coldStart.lastResults.count = 4;
  EXPECT_EQ(AutonomousCleanJobs(nullptr, d, 0), 0);
  EXPECT_EQ(d->coldStart.lastResults.count, 4);
  // An abort: -22, the executors are not touched.
  QkAgpsAbortSet(d, 1);
  EXPECT_EQ(AutonomousCleanJobs(nullptr, d, 0), EQkExitMode);
}

TEST(AutonomousEntry, EveryEntryResetsTheModeAndLeavesTheClockRunning) {
  modeharness::ModeHarness h(Config(6));
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  LogCapture log;
  for (int entry = 1; entry <= 2; ++entry) {
    SCOPED_TRACE(entry);
    // What a previous pass left.
    QkAgpsWordOr(d->fmState, 0x80 | kQkFmStateFirstPositionGivenUp | 0x4000 | 0x10000 | 0x20000 |
                                 kQkFmStateCoarseTimeTracking);
    d->coldStart.tow.timeSynchronised = 1;
    d->coldStart.tow.candidates[2].svid = 5;
    d->coldStart.howInvalidCount = 3;
    d->coldStart.frames.weekState = 3;
    d->modeSteps.stripJobs[0].svid = 4;
    d->furtherSnaps = 2;
    d->config.coldStartMaxSatellitesForSearch = 7;

    ASSERT_GE(AutonomousInitilizeNew(nullptr, d, 0), 0);
    EXPECT_EQ(log.Count("aqg,CS-Unified"), static_cast<size_t>(entry));
    EXPECT_EQ(Fm(d) & (0x80 | kQkFmStateFirstPositionGivenUp | 0x4000 | 0x10000 | 0x20000 |
                       kQkFmStateCoarseTimeTracking),
              0u);
    EXPECT_NE(Fm(d) & kQkFmStateExtraSearch, 0u);
    const TQkTimeOfWeekState& tow = d->coldStart.tow;
    EXPECT_EQ(tow.timeSynchronised, 0);
    EXPECT_EQ(tow.blockCount, 13);
    EXPECT_EQ(tow.firstHowBitOffset, -1);
    for (const TQkTimeCandidate& c : tow.candidates) {
      EXPECT_EQ(c.svid, 0);
      EXPECT_EQ(c.rejected, 1);
      EXPECT_EQ(c.bitOffset, -1);
    }
    EXPECT_EQ(d->coldStart.howInvalidCount, 0);
    EXPECT_EQ(d->coldStart.frames.weekState, 1);
    EXPECT_EQ(d->modeSteps.stripJobs[0].svid, 0);
    EXPECT_EQ(d->furtherSnaps, 0);
    EXPECT_EQ(d->coldStart.satsToCollect, 7);
    EXPECT_EQ(d->currentSnapType, kQkSnapTypeNone);
    // The receiver's reset leaves a counter that still gives the time of the engine's clock.
    TQkAgpsTime now{};
    EXPECT_GE(QkFmGetHardwareTime(d, &now), 0);
    EXPECT_EQ(log.Count("d6,"), 0u) << "a hardware recovery after the entry";
  }
}

// The search finds satellites of the sky; an abort raised when the search posts its next job
// unwinds the machine: every later row gives -22 and the termination stops jobs 16 and 7.
TEST(AutonomousMachine, AbortDuringTheSearchEndsThroughTheTermination) {
  modeharness::ModeHarness h(Config(2));  // two satellites: the search loop goes on
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(QkMathInit(), 0);
  TQkAgpsData* d = h.Data();
  QkAgpsWordOr(d->fmState, kQkFmStateNoFirstPosition);
  LogCapture log;
  int posted = 0;
  log.OnFirst("aNb,", [&] { ++posted; QkAgpsAbortSet(d, 1); });
  EXPECT_EQ(h.Run(&AutonomousNew), EQkExitMode);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(log.Count("aqg,CS-Unified"), 1u);
  // No later row did its work (the extra search, the frame jobs); jobs 16 and 7 were waited
  // out and their records cleared.
  EXPECT_EQ(log.Count("aNd,"), 0u);
  EXPECT_EQ(log.Count("aKf,"), 0u);
  EXPECT_EQ(Fm(d) & kQkFmStateSearchJob, 0u);
  EXPECT_EQ(QkJobStateGet(&d->coldStart.searchJob.job), EQkJobStateFree);
  EXPECT_EQ(d->coldStart.searchJob.wanted, 0);
  EXPECT_EQ(d->coldStart.searchComplete, 0);
}

// Termination: the search jobs live on only while the first position is barred and no unaided
// restart is pending, for any result but -22.
TEST(AutonomousTermination, SearchJobsKeptOnlyWhileTheFirstPositionIsBarred) {
  struct Case {
    const char* name;
    u32 fm;
    int previous;
    bool kept;
  };
  const Case cases[] = {
      {"barred, no restart", kQkFmStateNoFirstPosition, 0, true},
      {"barred, failed pass", kQkFmStateNoFirstPosition, EQkGeneralError, true},
      {"barred but aborted", kQkFmStateNoFirstPosition, EQkExitMode, false},
      {"barred, restart pending", kQkFmStateNoFirstPosition | kQkFmStateFirstPositionGivenUp, 0,
       false},
      {"first position stored", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modeharness::ModeHarness h(Config(3));
    ASSERT_TRUE(h.ok());
    TQkAgpsData* d = h.Data();
    ASSERT_EQ(QkJobsExecutorSetHandler(h.Jenf(), kQkSearchJobType, SearchUntilCancelled, d, 0, 0,
                                       0, 0),
              0);
    gOtherJobRunning.store(0);
    QkAgpsWordClear(d->fmState, 0xFFFFFFFFu);
    QkAgpsWordOr(d->fmState, c.fm | kQkFmStateSearchJob);
    TQkSearchSnapJob& job = d->coldStart.searchJob;
    job.job.type = kQkSearchJobType;
    job.job.priority = kQkSearchJobPriority;
    job.wanted = 6;
    QkJobStateSet(&job.job, EQkJobStateQueued);
    ASSERT_EQ(QkJobsExecutorAdd(h.Jenf(), &job.job), 0);
    while (gOtherJobRunning.load() == 0) QkOsClockSleepNs(1000000);
    d->timeAccuracyClass = 0;

    EXPECT_EQ(AutonomousTermination(nullptr, d, c.previous), c.previous);
    if (c.kept) {
      EXPECT_EQ(QkJobStateGet(&job.job), EQkJobStateRunning);
      EXPECT_EQ(QkJobCancelGet(&job.job), 0);
      EXPECT_EQ(job.wanted, 6);
      EXPECT_NE(Fm(d) & kQkFmStateSearchJob, 0u);
      QkJobsExecutorWaitForJobs(h.Jenf(), kQkSearchJobType, kQkSearchJobType);
    } else {
      EXPECT_EQ(QkJobStateGet(&job.job), EQkJobStateFree);
      EXPECT_EQ(job.wanted, 0);
      EXPECT_EQ(Fm(d) & kQkFmStateSearchJob, 0u);
      EXPECT_EQ(QkJobsExecutorIsEmpty(h.Jenf()), 1);
    }
    // A pending restart is requested (time accuracy unknown) and its bit cleared.
    EXPECT_EQ(Fm(d) & kQkFmStateFirstPositionGivenUp, 0u);
    EXPECT_EQ(d->timeAccuracyClass, (c.fm & kQkFmStateFirstPositionGivenUp) != 0 ? 4u : 0u);
  }
}

}  // namespace
