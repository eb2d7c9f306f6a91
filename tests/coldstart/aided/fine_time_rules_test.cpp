// The fine time synchronisation's small rules on a test engine: the gate a satellite's strip
// is cut from (never a neighbour channel's), the table index bounds of the HOW steps, the
// range/Doppler snap's channels, the height and satellite gates of the fixes, the start code
// phase from an expected range, and the checks that send the engine to the unaided start.
#include <gtest/gtest.h>

#include <memory>

#include "coldstart/fine_time.h"
#include "coldstart/range_doppler.h"
#include "common/jobs_executor.h"
#include "common/thread.h"
#include "common/result_codes.h"
#include "engine/calibration.h"
#include "engine/dpm.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"

namespace {

struct FineEngine : ::testing::Test {
  std::unique_ptr<modeharness::ModeHarness> h;
  TQkAgpsData* d = nullptr;
  void SetUp() override { Make(8, true); }
  void Make(u32 queue, bool threads) {
    modeharness::TConfig c;
    c.jobQueue = queue;
    c.jobThreads = threads;
    c.sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false)).release();
    c.signal = false;
    h = std::make_unique<modeharness::ModeHarness>(c);
    ASSERT_TRUE(h->ok());
    d = h->Data();
  }
  void Raw(u16 n) {
    TQkRawResults& r = d->rawResults;
    r = TQkRawResults{};
    for (u16 i = 0; i < n; ++i) {
      TQkSatMeasurement& m = r.measurements[r.count++];
      m.svid = static_cast<s8>(i + 1);
      m.codePhase = 100.0f + i;
      m.doppler = 50.0f * i;
      m.snr = 20.0f;
    }
  }
};

}  // namespace

// The middle gate g = (int)(2 d + 0.5) of the 15 gates: the strip takes g - 1 .. g + 1, so
// only 1 <= g <= 13 stays inside the channel.
TEST(FineTimeRules, StripGateStaysInsideTheChannel) {
  const struct {
    double start, measured;
    int gate;
  } cases[] = {{102.5, 100.0, 5}, {106.5, 100.0, 13}, {107.0, 100.0, -1}, {100.0, 100.0, -1},
               {100.5, 100.0, 1}, {1.0, 1022.0, 4}, {100.2, 100.0, -1}, {100.3, 100.0, 1}, {106.75, 100.0, -1}, {106.7, 100.0, 13}};
  for (const auto& c : cases) EXPECT_EQ(FineTimeStripGate(c.start, c.measured), c.gate) << c.start << " " << c.measured;
}

// The HOW steps read a 16-entry table: a raw-results index of 16 or more is refused, also
// when the raw results hold more satellites.
TEST_F(FineEngine, TableIndexBeyondTheTableIsRefused) {
  Raw(20);
  TQkFineTimeState& f = d->coldStart.fineTime;
  EXPECT_EQ(CorrelateHowSMCond(nullptr, d, 15, 0), 1);
  EXPECT_EQ(CorrelateHowSMCond(nullptr, d, 16, 0), 0);
  f.tableIndex = 16;
  EXPECT_EQ(FtsBitSync(nullptr, d, 0), EQkOutOfBounds);
  EXPECT_EQ(FtsCopyTheBits(nullptr, d, 0), EQkOutOfBounds);
  EXPECT_EQ(FindHow(nullptr, d, 0), EQkOutOfBounds);
  EXPECT_EQ(SingleSatellitesHowCorrelation(nullptr, d, 0), EQkOutOfBounds);
}

// 14 raw results: 13 satellite channels and 1 noise channel; 5: 5 and 1.
TEST_F(FineEngine, RangeDopplerSnapChannels) {
  for (const auto& c : {std::pair<u16, u16>{14, 13}, {13, 12}, {12, 12}, {5, 5}}) {
    SCOPED_TRACE(c.first);
    Raw(c.first);
    d->snapRequest.snapLength = kQkRangeDopplerSnapMs;
    ASSERT_EQ(RangeDopplerAidingHelper(d), 0);
    const TQkSnapRequest& q = d->snapRequest;
    EXPECT_EQ(q.channelCount, c.second + 1);
    for (u16 i = 0; i < c.second; ++i) EXPECT_EQ(q.channels[i].svid, i + 1);
    EXPECT_EQ(q.channels[c.second].svid, q.noiseReferenceSvid);
    EXPECT_EQ(q.sampleRate >> 8, 2);
  }
}

// Heights outside -450 .. 6000 m and fewer satellites than the configured minimum give -1127.
TEST_F(FineEngine, FixGates) {
  d->config.hotstartMinSatsNavSolution = 4;
  EXPECT_EQ(QkAidedFixGate(d, 6001.0, 6), EQkAgpsErrNav);
  EXPECT_EQ(QkAidedFixGate(d, 6000.0, 6), 0);
  EXPECT_EQ(QkAidedFixGate(d, -450.0, 6), 0);
  EXPECT_EQ(QkAidedFixGate(d, -451.0, 6), EQkAgpsErrNav);
  EXPECT_EQ(QkAidedFixGate(d, 450.0, 3), EQkAgpsErrNav);
  EXPECT_EQ(QkAidedFixGate(d, 450.0, 4), 0);
}

// A range's part of a millisecond in chips, to the half chip, + 2.5: 20,200 km is 67.38 ms,
// whose 0.3806 ms are 389.36 chips.
TEST(FineTimeRules, StartCodePhaseFromTheRange) {
  const double ms = 299792.4375;
  const float range = 20200000.0f;
  const double chips = std::fmod(static_cast<double>(range), ms) / 293.0522561;
  EXPECT_DOUBLE_EQ(QkRangeStartCodePhase(range), std::floor(2.0 * chips + 0.5) / 2.0 + 2.5);
  EXPECT_DOUBLE_EQ(QkRangeStartCodePhase(static_cast<float>(ms * 70 + 1022.0 * 293.0522561)), 1.5);
}

// A hypothesis verification that replaced a measurement, or an aiding-check counter above 1,
// ends the pass with -19 and the unaided cold start (time class 4); otherwise the result
// passes.
TEST_F(FineEngine, ChecksSendTheEngineToTheUnaidedStart) {
  EXPECT_EQ(CheckVerifyHypo(nullptr, d, 7), 7);
  EXPECT_EQ(CheckVerifyAiding(nullptr, d, 7), 7);
  QkAgpsWordOr(d->fmState, kQkFmStateHypothesisReplaced);
  d->coldStart.aidingCheckCounter = 1;
  EXPECT_EQ(CheckVerifyHypo(nullptr, d, 7), EQkFatal);
  EXPECT_EQ(QkAgpsWordLoad(d->fmState) & kQkFmStateHypothesisReplaced, 0u);
  EXPECT_EQ(d->coldStart.aidingCheckCounter, 0);
  d->timeAccuracyClass = 0;
  d->coldStart.aidingCheckCounter = 2;
  EXPECT_EQ(CheckVerifyAiding(nullptr, d, 7), EQkFatal);
  EXPECT_EQ(d->coldStart.aidingCheckCounter, 0);
  EXPECT_EQ(d->timeAccuracyClass, kQkTimeAccuracyUnknown);
}

// A full "JOBE" leaves job 18 unposted: its slot is free again, the HOW-job flag stays set (no
// further HOW job in this snap), the block goes on (0); the correlation of all strips then
// finds the HOW.
TEST_F(FineEngine, FullQueueLeavesTheHowJobUnposted) {
  h.reset();
  Make(1, false);
  Raw(3);
  d->rawResults.measurements[1].snr = 30.0f;  // the strongest
  d->snapRequest.blockLength = kQkFineTimeBlockMs;
  d->snapRequest.snapLength = kQkFineTimeSnapMs;
  const int strip = GetJobIndex(d, 0, 0);
  ASSERT_GE(strip, 0);
  d->modeSteps.stripJobs[strip].svid = 2;
  TQkJobDescriptor other{};
  other.type = 13;
  QkJobStateSet(&other, EQkJobStateQueued);
  ASSERT_EQ(QkJobsExecutorAdd(d->jobsExecutor, &other), 0);  // the one place of the queue
  d->snapBlockIndex = 0;
  ASSERT_EQ(SendSearchHowJobCond(nullptr, d, 0, 0), 1);
  EXPECT_EQ(SendSearchHowJob(nullptr, d, 0), 0);
  EXPECT_EQ(d->coldStart.fineTime.howJobFlag, 1);
  int queued = 0;
  for (const TQkStripJobSlot& slot : d->modeSteps.stripJobs) {
    queued += slot.job.type == kQkHowJobType && QkJobStateGet(&slot.job) != EQkJobStateFree ? 1 : 0;
  }
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(SendSearchHowJobCond(nullptr, d, 1, 0), 0);
  QkJobStateSet(&other, EQkJobStateFree);
  h.reset();
}

namespace {

int IdleThread(TQkThread* self) {
  u8 shutdown = 0;
  while (QkThreadIsShutdownCalled(self, &shutdown) == 0 && shutdown == 0) {
    QkThreadEventWait(self, 1000000);
  }
  return 0;
}

}  // namespace

// The correlation of every strip runs raised on the first-fix base priority; its end, and the
// end of the fine time synchronisation, give both back (also on an abort).
TEST_F(FineEngine, CorrelationRaisesTheFlowManagerAndItsEndsLowerItAgain) {
  TQkThread* fm = nullptr;
  ASSERT_EQ(QkThreadStart(&fm, "FMT", IdleThread, 4096, nullptr, 0, 2, 8), 0);
  d->fmThread = fm;
  d->basePriority = 3;
  d->basePriority1 = 5;
  auto request = [this, fm]() -> const TQkDpmRequest* {
    for (const TQkDpmRequest& r : d->dpmRequests) {
      if (r.thread == fm) return &r;
    }
    return nullptr;
  };
  u32 base = 0;
  FindCorrelationSMInitialize(nullptr, d, 0);
  ASSERT_NE(request(), nullptr);
  EXPECT_EQ(request()->importance, kQkFmRaisedImportance);
  EXPECT_EQ(QkThreadGetBasePriority(&base), 0);
  EXPECT_EQ(base, 5u);
  FindCorrelationSMTerminate(nullptr, d, 0);
  EXPECT_EQ(request(), nullptr);
  EXPECT_EQ(QkThreadGetBasePriority(&base), 0);
  EXPECT_EQ(base, 3u);

  FindCorrelationSMInitialize(nullptr, d, 0);
  d->abort = 1;
  EXPECT_EQ(FindCorrelationSMTerminate(nullptr, d, 0), EQkExitMode);
  EXPECT_EQ(request(), nullptr);
  d->abort = 0;
  FindCorrelationSMInitialize(nullptr, d, 0);
  FineTimeSyncTerminate(nullptr, d, EQkGeneralError);
  EXPECT_EQ(request(), nullptr);
  d->fmThread = nullptr;
  QkThreadDestroy(&fm);
}
