// The aided cold start's small rules on a test engine: the coarse-time snap length, the
// millisecond word of the correlation channels (travel time against 80 ms), the aiding-check
// counter, the code-phase shift of a coarse-time fix, the channels of the coarse-time snap
// (noise channels and the 16-record limit), the copy of the job's results that keeps
// almanac-only satellites out, the lowered minimum, a full "JENF" and too few detections.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "coldstart/aided_detect.h"
#include "coldstart/channel_settings.h"
#include "coldstart/coarse_time.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/lock.h"
#include "common/result_codes.h"
#include "engine/results.h"
#include "records/agps_data.h"
#include "records/coldstart_jobs.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/mode_harness.h"
#include "tracknav/altitude_control.h"

namespace {

TQkSatMeasurement Meas(int svid, float code, s16 integration = 0, float snr = 20.0f) {
  TQkSatMeasurement m{};
  m.svid = static_cast<s8>(svid);
  m.codePhase = code;
  m.doppler = 100.0f * svid;
  m.snr = snr;
  m.integrationMs = integration;
  return m;
}

TQkRawResults Results(const std::vector<s16>& integrations) {
  TQkRawResults r{};
  for (size_t i = 0; i < integrations.size(); ++i) {
    r.measurements[r.count++] = Meas(static_cast<int>(i) + 1, 10.0f, integrations[i]);
  }
  return r;
}

// A test engine on a quiet sky; the machines' lock and wake-ups made as the flow manager does.
struct AidedEngine : ::testing::Test {
  std::unique_ptr<modeharness::ModeHarness> h;
  TQkAgpsData* d = nullptr;
  void SetUp() override { Make(8, true); }
  void Make(u32 queue, bool threads) {
    modeharness::TConfig c;
    c.sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false)).release();
    c.signal = false;
    c.jobQueue = queue;
    c.jobThreads = threads;
    h = std::make_unique<modeharness::ModeHarness>(c);
    ASSERT_TRUE(h->ok());
    d = h->Data();
    QkLockCreate(&d->aidedNcfixResultsLock, "AidedNcfixResultsLock");
    QkEventCreate(&d->aidedNcfixEvent, "AidedNcfixEvent");
    QkEventCreate(&d->aidedNcfixEndEvent, "AidedNcfixEndEvent");
  }
  void TearDown() override {
    if (d != nullptr) {
      QkJobsExecutorWaitForJobs(h->Jenf(), kQkAidedNcfixJobType, kQkAidedNcfixJobType);
      QkLockDestroy(&d->aidedNcfixResultsLock);
      QkEventDestroy(&d->aidedNcfixEvent);
      QkEventDestroy(&d->aidedNcfixEndEvent);
    }
    h.reset();
  }
  void Aid(int svid, u16 flags, float range = 2.2e7f) {
    TQkAidingList& a = d->coldStart.aidedJob.request.aiding;
    a.entries[a.count].svid = static_cast<s8>(svid);
    a.entries[a.count].flags = flags;
    a.entries[a.count].range = range;
    ++a.count;
  }
};

}  // namespace

TEST(AidedRules, CoarseSnapLength) {
  struct Case {
    std::vector<s16> integrations;
    u32 ms;
  };
  const Case cases[] = {
      {{64, 64, 128, 300, 700, 800}, 1024},  // the 6th smallest, 800, up to 1024
      {{800, 64, 700, 128, 64, 300, 2000}, 1024},  // 7 results: still the 6th smallest
      {{100, 200}, 256},                     // two results: the larger
      {{257}, 512},
      {{3841}, 4096},
      {{5000, 6000}, 4096},                  // never above 4096
      {{}, 256},
  };
  for (const Case& c : cases) {
    const TQkRawResults r = Results(c.integrations);
    EXPECT_EQ(CoarseSnapLength(&r), c.ms) << c.integrations.size() << " results";
  }
  EXPECT_EQ(CoarseSnapLength(nullptr), 256u);
}

// Whole milliseconds of the signal's travel time against 80 ms: 20,200 km is 67.38 ms.
TEST(AidedRules, MillisecondWordOfTheTravelTime) {
  const struct {
    float range;
    s16 word;
  } cases[] = {{20200000.0f, -13}, {25000000.0f, 3}, {23983396.0f, 0}, {0.0f, -80},
               {26000000.0f, 7}};
  for (const auto& c : cases) EXPECT_EQ(FineTimeMillisecondWord(c.range), c.word) << c.range;
}

TEST(AidedRules, AidingCheckCounter) {
  const struct {
    s32 counter;
    u32 error, aided, found, all;
    s32 expected;
  } cases[] = {
      {0, 3000, 5, 2, 4, 2},     // trusted location, too few aided satellites found
      {0, 3000, 6, 2, 4, 0},     // six aided: no complaint
      {1, 3000, 5, 3, 4, 0},     // found nearly all
      {0, 200000, 5, 1, 4, 2},   // far reference: two more found than aided
      {1, 200000, 5, 2, 4, 2},   // counts up instead
      {1, 200000, 7, 2, 4, 2},
      {3, 200000, 6, 5, 6, 0},
      {4, 200000, 8, 0, 9, 0},   // eight aided: cleared
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QkAidingCheckCounter(c.counter, c.error, c.aided, c.found, c.all), c.expected)
        << c.counter << " " << c.error << " " << c.aided << " " << c.found << " " << c.all;
  }
}

TEST(AidedRules, SolverFlags) {
  EXPECT_EQ(CoarseSolverFlags(kQkCaptureCorrelation, 0), 3090u);
  EXPECT_EQ(CoarseSolverFlags(kQkCaptureRaw, 0), 11282u);
  EXPECT_EQ(CoarseSolverFlags(kQkCaptureCorrelation, 1), 68626u);
  EXPECT_EQ(CoarseSolverFlags(kQkCaptureRaw, 1), 76818u);
}

// The code phases give the correction's fraction of a millisecond; its whole milliseconds
// come from the time's claim when that is within the coarse fix's 50 ms: a time 0.6 ms late
// (claim 1 ms) whose fix says -12.6 ms is corrected by -0.6 ms, never by more than the claim
// and half a millisecond.
TEST(CoarseCorrection, WholeMillisecondsStayWithinABetterClaim) {
  const struct {
    double solvedMs;
    u32 claimMs;
    double wantMs;
  } cases[] = {{-12.6, 1, -0.6}, {-2.6, 1, -0.6}, {16.4, 1, 0.4}, {-12.9, 2, -1.9}, {0.3, 2, 0.3},
               {-1501.2, 1501, -1501.2}, {-30.2, 50, -30.2}, {3.25, 0, 0.25}, {-0.6, 1, -0.6},
               // A time off by just its claim: the solve's microsecond beyond it is no whole ms.
               {-30.001, 30, -30.001}, {30.001, 30, 30.001}, {-30.2, 30, -29.2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.solvedMs);
    const double got = CoarseCorrectionWithinClaim(c.solvedMs * 1e-3, c.claimMs) * 1e3;
    EXPECT_NEAR(got, c.wantMs, 1e-9);
    EXPECT_LE(std::fabs(got), std::max(c.claimMs + 0.5, std::fabs(c.solvedMs)));
  }
}

// A correlation fix with a bias of +-0.25 ms moves the engine's time by it and every code
// phase of both result sets by a quarter of the code (modulo 1023); the detection fix moves
// neither (the next snaps are placed on the unmoved time); only the correlation fix is
// accepted.
TEST_F(AidedEngine, CoarseFixShiftsCodePhasesAndOnlyACorrelationFixIsAccepted) {
  for (double biasMs : {0.25, -0.25}) {
    for (bool correlation : {false, true}) {
      QkAgpsWordClear(d->fmState, kQkFmStateCoarseTimeTracking);
      d->rawResults = TQkRawResults{};
      d->rawResults.measurements[0] = Meas(3, 1000.0f);
      d->rawResults.measurements[1] = Meas(7, 12.5f);
      d->rawResults.count = 2;
      d->coldStart.ncfixShared = d->rawResults;
      d->refLocationError = 20000;
      TQkNavResult nav{};
      nav.clockBias = biasMs * 1e-3;
      // WGS-84: latitude 0.5 rad, longitude 0.2 rad, height 300 m.
      nav.latitude = 0.5;
      nav.longitude = 0.2;
      nav.height = 300.0;
      const double a = 6378137.0, e2 = 6.69437999014e-3;
      const double n = a / std::sqrt(1.0 - e2 * std::sin(0.5) * std::sin(0.5));
      nav.ecef[0] = (n + 300.0) * std::cos(0.5) * std::cos(0.2);
      nav.ecef[1] = (n + 300.0) * std::cos(0.5) * std::sin(0.2);
      nav.ecef[2] = (n * (1.0 - e2) + 300.0) * std::sin(0.5);
      ASSERT_GE(HotStartUpdatePosition(d, &nav, correlation), 0);
      const double shift = !correlation ? 0.0 : biasMs > 0 ? 255.75 : 1023.0 - 255.75;
      for (const TQkRawResults* r : {&d->rawResults, &d->coldStart.ncfixShared}) {
        EXPECT_NEAR(r->measurements[0].codePhase, std::fmod(1000.0 + shift, 1023.0), 1e-3);
        EXPECT_NEAR(r->measurements[1].codePhase, std::fmod(12.5 + shift, 1023.0), 1e-3);
      }
      EXPECT_EQ(d->rawResults.state, 2);
      // (The new reference goes through the aiding record, in whole metres.)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(d->refEcef[k], nav.ecef[k], 5.0);
      // The accepted fix is where the re-created tracking navigation starts.
      if (correlation) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(d->lastPositionEcef[k], nav.ecef[k], 5.0);
      }
      EXPECT_NEAR(d->lastFix.latitude, 0.5 * 57.29577951308232, 1e-9);
      EXPECT_EQ((QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0, correlation);
      EXPECT_EQ(d->refLocationError, correlation ? 500u : 20000u);
    }
  }
}

// Three raw results: three satellite channels, one noise channel for an even count and two
// more to reach six. Sixteen raw results: fifteen satellites and one noise channel fill the
// chip's sixteen records.
TEST_F(AidedEngine, CoarseTimeSnapChannels) {
  const struct {
    u16 raw;
    u16 satellites;
    u16 channels;
  } cases[] = {{3, 3, 6}, {1, 1, 6}, {4, 4, 6}, {5, 5, 6}, {6, 6, 8}, {15, 15, 16}, {16, 15, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    TQkRawResults& r = d->rawResults;
    r = TQkRawResults{};
    for (u16 i = 0; i < c.raw; ++i) r.measurements[r.count++] = Meas(i + 1, 100.0f + i);
    d->snapRequest.snapLength = 1024;
    ASSERT_EQ(FineTimeSyncAidingHelper(d), 0);
    const TQkSnapRequest& q = d->snapRequest;
    ASSERT_EQ(q.channelCount, c.channels);
    ASSERT_LE(q.channelCount, kQkCorrChannels);
    for (u16 i = 0; i < c.satellites; ++i) EXPECT_EQ(q.channels[i].svid, i + 1);
    for (u16 i = c.satellites; i < q.channelCount; ++i) {
      EXPECT_EQ(q.channels[i].svid, q.noiseReferenceSvid);
      EXPECT_EQ(q.channels[i].exponent1, static_cast<s32>(kQkNoiseGainCode));
    }
    EXPECT_EQ(d->coldStart.noiseChannels, c.channels - c.satellites);
    EXPECT_EQ(q.sampleRate >> 8, 2);  // 2 ms per correlator output sample
  }
}

// Only satellites that the job's aiding list marks as aided by ephemeris, long-term or SA
// ephemeris enter the raw results; each once.
TEST_F(AidedEngine, CopyKeepsAlmanacOnlySatellitesOut) {
  Aid(3, kQkAidingEphemeris);
  Aid(5, kQkAidingAlmanac);
  Aid(9, kQkAidingSaEphemeris);
  Aid(12, kQkAidingFurther | kQkAidingAlmanac);
  TQkRawResults& shared = d->coldStart.ncfixShared;
  for (int svid : {3, 5, 9, 12, 20}) shared.measurements[shared.count++] = Meas(svid, 1.0f);
  ASSERT_EQ(CopyResultsFromNcfixSharedBuffer(d, &d->coldStart.aidedJob.request.aiding), 0);
  ASSERT_EQ(d->rawResults.count, 3);
  EXPECT_EQ(d->rawResults.measurements[0].svid, 3);
  EXPECT_EQ(d->rawResults.measurements[1].svid, 9);
  EXPECT_EQ(d->rawResults.measurements[2].svid, 12);
  ASSERT_EQ(CopyResultsFromNcfixSharedBuffer(d, &d->coldStart.aidedJob.request.aiding), 0);
  EXPECT_EQ(d->rawResults.count, 3);
  EXPECT_EQ(CopyResultsFromNcfixSharedBuffer(nullptr, nullptr), EQkInvalidArgument);
}

// A detection taken on a 1-kHz alias of its Doppler enters the raw results at the alias
// nearest the ephemeris prediction; one near its prediction keeps its Doppler.
TEST_F(AidedEngine, CopyTakesTheDopplerAliasNearestThePrediction) {
  const struct {
    int svid;
    float predicted, measured, want;
  } cases[] = {{3, 321.7f, -689.9f, 310.1f}, {7, -3593.3f, -4605.2f, -3605.2f}, {9, 2954.0f, 2961.0f, 2961.0f},
               {12, 1360.5f, 2366.0f, 1366.0f}, {14, -2136.8f, -2130.0f, -2130.0f}};
  TQkRawResults& shared = d->coldStart.ncfixShared;
  for (const auto& c : cases) {
    Aid(c.svid, kQkAidingEphemeris);
    TQkAidingList& a = d->coldStart.aidedJob.request.aiding;
    a.entries[a.count - 1].doppler = c.predicted;
    TQkSatMeasurement m = Meas(c.svid, 1.0f);
    m.doppler = c.measured;
    shared.measurements[shared.count++] = m;
  }
  ASSERT_EQ(CopyResultsFromNcfixSharedBuffer(d, &d->coldStart.aidedJob.request.aiding), 0);
  ASSERT_EQ(d->rawResults.count, std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(d->rawResults.measurements[i].svid, cases[i].svid);
    EXPECT_NEAR(d->rawResults.measurements[i].doppler, cases[i].want, 0.01f) << cases[i].svid;
  }
}

TEST_F(AidedEngine, MinimumDropsToFiveAtTheLongIntegrations) {
  const struct {
    s32 reached;
    u8 minimum;
  } cases[] = {{512, 6}, {1024, 5}, {2048, 5}, {1536, 6}, {4096, 6}};
  for (const auto& c : cases) {
    d->minSatsForSuccess = 6;
    d->coldStart.aidedIntegrationMs = c.reached;
    d->rawResults = Results({64, 64, 64, 64, 64});
    EXPECT_EQ(NcfixStopSearching(d), c.minimum == 5 ? 1 : 0) << c.reached;
    EXPECT_EQ(d->minSatsForSuccess, c.minimum) << c.reached;
  }
  d->minSatsForSuccess = 4;  // a lower minimum is kept
  d->coldStart.aidedIntegrationMs = 1024;
  NcfixStopSearching(d);
  EXPECT_EQ(d->minSatsForSuccess, 4);
}

// The coarse-time path needs 5 satellites (the fix holds the height below 6); in coarse-time
// mode 1 also a fourth-smallest integration of at least 513 ms; never after a failed pass.
TEST_F(AidedEngine, CoarseTimePathCondition) {
  const struct {
    std::vector<s16> integrations;
    u8 mode;
    bool hiMap;
    u8 failures;
    int taken;
  } cases[] = {
      {{64, 64, 128, 300, 700, 800}, 0, false, 0, 1},
      {{64, 64, 128, 300, 700, 800}, 1, false, 0, 0},  // 300 < 513
      {{64, 64, 128, 600, 700, 800}, 1, false, 0, 1},
      {{64, 64, 128, 300, 700}, 0, false, 0, 1},
      {{64, 64, 128, 300, 700}, 0, true, 0, 1},
      {{64, 64, 128, 300}, 0, false, 0, 0},
      {{64, 64, 128, 300}, 0, true, 0, 0},
      {{64, 64, 128, 300, 700, 800}, 0, false, 1, 0},
  };
  for (const auto& c : cases) {
    d->rawResults = Results(c.integrations);
    d->coldStart.coarseTimeMode = c.mode;
    d->coldStart.coarseFailures = c.failures;
    if (c.hiMap) {
      QkAgpsWordOr(d->fmState, kQkFmStateHiMapEnabled);
    } else {
      QkAgpsWordClear(d->fmState, kQkFmStateHiMapEnabled);
    }
    EXPECT_EQ(CoarseTimeSyncCond(nullptr, d, 0, 0), c.taken)
        << c.integrations.size() << " " << int(c.mode) << " " << c.hiMap;
  }
  QkAgpsWordClear(d->fmState, kQkFmStateHiMapEnabled);
}

// A queue already full refuses job 15: -34, the job's state back to 0, nothing runs; the
// detection then ends with -3 (fewer than 2 satellites).
TEST(AidedDetection, FullQueueLeavesTheJobUnposted) {
  modeharness::TConfig c;
  c.sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false)).release();
  c.signal = false;
  c.jobQueue = 1;
  c.jobThreads = false;
  modeharness::ModeHarness h(c);
  ASSERT_TRUE(h.ok());
  TQkAgpsData* d = h.Data();
  d->minSatsForSuccess = 5;
  TQkSearchSnapJob& other = d->coldStart.searchJob;
  other.job = TQkJobDescriptor{};
  other.job.type = kQkSearchJobType;
  QkJobStateSet(&other.job, EQkJobStateQueued);
  ASSERT_EQ(QkJobsExecutorAdd(h.Jenf(), &other.job), 0);
  d->snapBufferSize = 512u * 1024u;  // 1024 ms
  d->coldStart.aidedJob.snapBuffer = d->snapBuffer;
  ASSERT_EQ(SatellitesDetectPrepareSnap(nullptr, d, 0), 0);
  ASSERT_EQ(d->snapBlockCount, 8u);
  EXPECT_EQ(SendNcfixToProcess(nullptr, d, 0), EQkTableFull);
  EXPECT_EQ(QkJobStateGet(&d->coldStart.aidedJob.job), EQkJobStateFree);
  EXPECT_EQ(SatellitesDetectSMTerminate(nullptr, d, EQkTableFull), EQkGeneralError);
  EXPECT_EQ(SatellitesDetectSMTerminate(nullptr, d, 0), EQkGeneralError);
  d->rawResults = Results({64, 64});
  EXPECT_EQ(SatellitesDetectSMTerminate(nullptr, d, 0), 0);
  QkJobCancelSet(&other.job, 1);
  h.RunJob(h.Jenf());
  QkLockDestroy(&d->aidedNcfixResultsLock);
  QkEventDestroy(&d->aidedNcfixEvent);
  QkEventDestroy(&d->aidedNcfixEndEvent);
}

// 8192 ms of snap are 64 blocks of 128 ms; the buffer's size bounds the length.
TEST_F(AidedEngine, DetectionSnapLength) {
  const struct {
    u32 bufferBytes;
    u32 ms, blocks;
  } cases[] = {{4u << 20, 8192, 64}, {8u << 20, 8192, 64}, {1u << 20, 2048, 16}, {1000u * 1024u, 2000, 16}};
  for (const auto& c : cases) {
    d->snapBufferSize = c.bufferBytes;
    ASSERT_EQ(SatellitesDetectPrepareSnap(nullptr, d, 0), 0);
    EXPECT_EQ(d->snapRequest.snapLength, c.ms);
    EXPECT_EQ(d->snapRequest.requestedLength, c.ms);
    EXPECT_EQ(d->snapRequest.blockLength, 128u);
    EXPECT_EQ(d->snapBlockCount, c.blocks);
    EXPECT_EQ(d->snapRequest.captureMode, kQkCaptureRaw);
  }
}

// The coarse-time search marks each channel by its predicted data bits: 1 without, 0 with;
// records past the channel count are left alone.
TEST_F(AidedEngine, CorrelationSearchMarksChannelsByTheirDataBits) {
  TQkSnapRequest& r = d->snapRequest;
  const s32 bits[] = {0, 12, 0, 5};
  const u8 before[] = {0, 1, 1, 1};
  for (int k = 0; k < 4; ++k) {
    r.channels[k].svid = static_cast<u8>(k + 1);
    r.channels[k].dataBitCount = bits[k];
    r.channels[k].coherent = before[k];
  }
  r.channelCount = 3;
  SatellitesTrackStcNc(nullptr, d, 0);
  EXPECT_EQ(r.channels[0].coherent, 1);
  EXPECT_EQ(r.channels[1].coherent, 0);
  EXPECT_EQ(r.channels[2].coherent, 1);
  EXPECT_EQ(r.channels[3].coherent, 1);
}

// A published coarse-time fix hands the work pad back to the tracking navigation once, less the
// prediction's part: only on a correlation snap (or with first-fix output), only for a fix,
// only while the once-byte is set.
TEST_F(AidedEngine, CoarseFixHandsTheWorkPadBackOnce) {
  ASSERT_NE(d->tracking, nullptr);
  ASSERT_GT(d->workPadSize, TrackingPredictionMemSize());
  const struct {
    bool correlation;
    u8 attach;
    s32 status;
    bool handed;
  } cases[] = {{true, 1, kQkNavFix, true},
               {false, 1, kQkNavFix, false},
               {true, 0, kQkNavFix, false},
               {true, 1, kQkNavNoFix, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.correlation << "," << int{c.attach} << "," << c.status);
    QkAgpsWordClear(d->fmState, kQkFmStateOutputFirstFix | kQkFmStateCoarseTimeTracking);
    d->workPadSizeInUse = d->workPadSize;
    d->coldStart.firstPosition.trackingPadAttach = c.attach;
    d->rawResults = TQkRawResults{};
    TQkNavResult nav{};
    nav.status = c.status;
    nav.latitude = 0.5;
    nav.ecef[0] = 4.0e6;
    nav.ecef[2] = 4.9e6;
    HotStartUpdatePosition(d, &nav, c.correlation);
    EXPECT_EQ(d->workPadSizeInUse,
              c.handed ? d->workPadSize - TrackingPredictionMemSize() : d->workPadSize);
    EXPECT_EQ(d->coldStart.firstPosition.trackingPadAttach, c.handed ? 0 : c.attach);
  }
}
