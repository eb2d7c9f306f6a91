// The verify-HOW and ephemeris-bit jobs and block steps on bad input, on an engine context of
// the simulated receiver (jobs only queued): what a job writes when it is cancelled, when the
// predicted bits are missing or the strip is empty; the strip cut's bounds; the job-19 copy of
// a short snap; the 7-dB test at its edge and the store's invalidation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/jobs_executor.h"
#include "config/aiding/adm.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"
#include "support/log_capture.h"
#include "trackmodes/eph_bits_verify.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/verify_how.h"

namespace {

constexpr u32 kSubframeStart = 520206;  // a multiple of 6 s

struct Context {
  trackengine::TrackEngine e;
  TQkAgpsData* d = nullptr;
  bool Start() {
    if (!e.Start(1, 0.0, false)) return false;
    d = e.d;
    return true;
  }
  // A pass of n jobs in flight (fine tracking unless coarse).
  void Pass(u8 jobs, bool coarse) {
    TQkTrackModeState& t = d->trackMode;
    t.verifyHowState = kQkVerifyHowRunning;
    t.verifyHowBlocks = 8;
    t.verifyHowJobsPending = jobs;
    t.candidateCount = 0;
    t.howBlockCounter = 0;
    t.verifyHowFailures = 0;
    if (coarse) QkAgpsWordOr(d->fmState, kQkFmStateCoarseTimeTracking);
    else QkAgpsWordClear(d->fmState, kQkFmStateCoarseTimeTracking);
  }
  TQkStripJobSlot& Slot(int i, u8 svid, u32 seconds) {
    TQkStripJobSlot& s = d->modeSteps.stripJobs[i];
    std::memset(&s, 0, sizeof s);
    s.job.type = kQkVerifyHowJobType;
    s.svid = svid;
    s.snapTime = TQkAgpsTime{2190, 0, seconds, 680000000};
    s.range = 2.1e7f;
    s.snr = 20.0f;
    s.strongBlocks = 8;
    return s;
  }
};


TEST(VerifyJobs, EmptyStripsCountAFailureAndACancelledJobWritesNothing) {
  Context c;
  ASSERT_TRUE(c.Start());
  std::vector<u8> pad(60000);
  LogCapture log;
  // Three strong strips of zeros: no candidate, the pass fails (fine: the HOW-block counter
  // passed 2).
  c.Pass(3, false);
  for (int i = 0; i < 3; ++i) {
    TQkStripJobSlot& s = c.Slot(i, static_cast<u8>(3 + i), kSubframeStart);
    EXPECT_EQ(HandleVerifyHow(c.d, &s.job, pad.data(), static_cast<u32>(pad.size())), 0);
  }
  EXPECT_EQ(log.Count("e21,"), 3u);
  EXPECT_EQ(c.d->trackMode.candidateCount, 0);
  EXPECT_EQ(QkVerifyHowStateGet(c.d), kQkVerifyHowDue);
  EXPECT_EQ(QkVerifyHowFailuresGet(c.d), 1u);
  // Coarse: fewer than two candidates fail the pass too.
  c.Pass(1, true);
  EXPECT_EQ(HandleVerifyHow(c.d, &c.Slot(0, 3, kSubframeStart).job, pad.data(), static_cast<u32>(pad.size())), 0);
  EXPECT_EQ(QkVerifyHowStateGet(c.d), kQkVerifyHowDue);
  EXPECT_EQ(QkVerifyHowFailuresGet(c.d), 1u);
  // Predicted bits that are not valid (not a subframe start): logged, no candidate, and the
  // pass still ends.
  c.Pass(1, false);
  log.Clear();
  EXPECT_EQ(HandleVerifyHow(c.d, &c.Slot(0, 3, kSubframeStart + 1).job, pad.data(), static_cast<u32>(pad.size())), 0);
  EXPECT_EQ(log.Count("e20,"), 1u);
  EXPECT_EQ(log.Count("e21,"), 0u);
  EXPECT_EQ(QkVerifyHowStateGet(c.d), kQkVerifyHowDue);
  // A job cancelled by the end of tracking: 0, nothing written, the state untouched.
  c.Pass(2, false);
  TQkStripJobSlot& s = c.Slot(0, 3, kSubframeStart);
  QkJobCancelSet(&s.job, 1);
  log.Clear();
  EXPECT_EQ(HandleVerifyHow(c.d, &s.job, pad.data(), static_cast<u32>(pad.size())), 0);
  EXPECT_EQ(log.Count("e2"), 0u);
  EXPECT_EQ(QkVerifyHowStateGet(c.d), kQkVerifyHowRunning);
  EXPECT_EQ(c.d->trackMode.howBlockCounter, 0u);
  c.d->trackMode.verifyHowState = kQkVerifyHowDue;
}

TEST(VerifyJobs, HowDecodeRefusesBiasesOutsideTheStrip) {
  Context c;
  ASSERT_TRUE(c.Start());
  const TQkStripJobSlot& s = c.Slot(0, 3, kSubframeStart);
  for (double bias : {-5.0, 0.0, 60.0}) EXPECT_EQ(VerifyHowDecode(c.d, &s, bias, 0), EQkOutOfBounds) << bias;
  // The 33 bits from the HOW on run past the 3,840-ms strip.
  EXPECT_EQ(VerifyHowDecode(c.d, &s, 3500.0, 0), EQkOutOfBounds);
}

// One channel with a planted peak: block 0 cuts the three gates around it; a block whose
// rows would pass the strip area cuts nothing.
TEST(VerifyJobs, StripCutTakesTheGatesAroundThePeakWithinItsBounds) {
  Context c;
  ASSERT_TRUE(c.Start());
  TQkAgpsData* d = c.d;
  TQkSnapRequest& r = d->snapRequest;
  constexpr u32 kGates = 15;
  constexpr u32 kBlockMs = 2048;
  constexpr u32 kRows = kBlockMs / 2;
  r.sampleRate = static_cast<u16>(kGates | (2 << 8));
  r.blockLength = kBlockMs;
  r.snapLength = 2 * kBlockMs;
  r.channelCount = 2;
  r.detectorChannelCount = 2;
  r.noiseReferenceSvid = 33;
  r.channels[0] = TQkSnapChannel{};
  r.channels[0].svid = 7;
  r.channels[0].codePhase = 100.0;
  r.channels[1] = TQkSnapChannel{};
  r.channels[1].svid = 33;
  std::vector<s16> rows(kRows * 2 * kGates, 0x0101);
  for (u32 i = 0; i < kRows; ++i) {
    rows[i * 2 * kGates + 6] = static_cast<s16>(0x0200 + (i & 0x0F));
    rows[i * 2 * kGates + 7] = static_cast<s16>(0x3030);
    rows[i * 2 * kGates + 8] = static_cast<s16>(0x0300 + (i & 0x0F));
  }
  d->awt.blockData = reinterpret_cast<u8*>(rows.data());
  for (TQkStripJobSlot& s : d->modeSteps.stripJobs) std::memset(&s, 0, sizeof s);
  TQkSatMeasurement& m = d->trackMode.verifyHowMeasurements[7];
  m = TQkSatMeasurement{};
  m.svid = 7;
  m.codePhase = 96.5f;
  m.snr = 20.0f;
  d->trackMode.verifyHowBlocks = 2;
  d->snapBlockIndex = 0;
  ASSERT_EQ(VHSaveCodePhase(nullptr, d, 0), 0);
  const int j = GetJobIndex(d, 7, 1);
  ASSERT_GE(j, 0);
  const TQkStripJobSlot& s = d->modeSteps.stripJobs[j];
  for (u32 i = 0; i < kRows; i += 97) {
    EXPECT_EQ(s.strip.gates[3 * i], rows[i * 2 * kGates + 6]) << i;
    EXPECT_EQ(s.strip.gates[3 * i + 1], rows[i * 2 * kGates + 7]) << i;
    EXPECT_EQ(s.strip.gates[3 * i + 2], rows[i * 2 * kGates + 8]) << i;
  }
  EXPECT_EQ(s.strongBlocks, 1);
  // Block 9 of 2,048 ms would start at value 27,648 of 26,624.
  std::vector<s16> before(std::begin(s.strip.gates), std::end(s.strip.gates));
  LogCapture log;
  d->snapBlockIndex = 9;
  ASSERT_EQ(VHSaveCodePhase(nullptr, d, 0), 0);
  EXPECT_EQ(log.Count("c2I,"), 1u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), std::begin(s.strip.gates)));
  d->awt.blockData = nullptr;
  EXPECT_EQ(VHSaveCodePhase(nullptr, d, 0), EQkInvalidArgument);
  for (TQkStripJobSlot& slot : d->modeSteps.stripJobs) std::memset(&slot, 0, sizeof slot);
}

// The job-19 record copies the bytes the snap filled and no more.
TEST(VerifyJobs, EphBitsJobCopiesOnlyTheSnapsBytes) {
  Context c;
  ASSERT_TRUE(c.Start());
  TQkAgpsData* d = c.d;
  TQkSnapRequest& r = d->snapRequest;
  ASSERT_NE(d->hardware->snapBuffer, nullptr);
  r.snapBuffer = 0;
  r.snapLength = 512;
  r.sampleRate = static_cast<u16>(15 | (2 << 8));
  r.channelCount = 4;
  d->trackMode.detectorGates = 15;
  d->trackMode.detectorChannels = 4;
  const u32 bytes = 256 * 4 * 15 * 2;
  ASSERT_GE(d->hardware->snapBufferBytes, bytes + 16);
  for (u32 i = 0; i < bytes + 16; ++i) d->hardware->snapBuffer[i] = static_cast<u8>(i * 7);
  std::memset(d->ephBitsJob.data, 0xAB, sizeof d->ephBitsJob.data);
  ASSERT_EQ(SendVerifyEphBitsJob(nullptr, d, 0), 0);
  EXPECT_EQ(d->ephBitsJob.dataBytes, bytes);
  EXPECT_EQ(std::memcmp(d->ephBitsJob.data, d->hardware->snapBuffer, bytes), 0);
  EXPECT_EQ(d->ephBitsJob.data[bytes], 0xAB);
  EXPECT_EQ(QkJobStateGet(&d->ephBitsJob.job), EQkJobStateQueued);
  EXPECT_EQ(d->ephBitsJob.job.type, kQkEphBitsJobType);
  QkJobsExecutorWaitForJobs(d->jobsExecutor, kQkJobTypeNone, kQkEphBitsJobType);
  QkJobsExecutorRemoveJobs(d->jobsExecutor, EQkJobStateQueued);
}

// The 7-dB test at its edge; twice failed, the satellite's bits leave the store.
TEST(VerifyJobs, EphBitsTestSevenDecibelsAndTheStore) {
  Context c;
  ASSERT_TRUE(c.Start());
  TQkAgpsData* d = c.d;
  void* p = nullptr;
  ASSERT_EQ(AdmGetDataPtr(d->adm, 0x200, &p), 0);
  auto* store = static_cast<TQkBitsData*>(p);
  store->satelliteMask = 0xFFFFFFFFu;
  TQkTrackModeState& t = d->trackMode;
  t.ephBitsUnverifiedMask = 0xFFFFFFFFu;
  t.ephBitsSuspectMask = 0;
  TQkSatMeasurement m{};
  m.svid = 4;
  m.snr = 20.0f;
  EXPECT_EQ(QkEphBitsTest(d, 4, 13.0f, &m), 1);
  EXPECT_EQ(t.ephBitsUnverifiedMask & 0x8u, 0u);
  m.snr = 19.9f;
  EXPECT_EQ(QkEphBitsTest(d, 4, 13.0f, &m), 0);
  EXPECT_EQ(t.ephBitsSuspectMask, 0x8u);
  EXPECT_EQ(store->satelliteMask, 0xFFFFFFFFu);
  d->requestedDataMask = 0;
  EXPECT_EQ(QkEphBitsTest(d, 4, 13.0f, nullptr), 0);
  EXPECT_EQ(store->satelliteMask, 0xFFFFFFF7u);
  EXPECT_EQ(t.ephBitsSuspectMask, 0u);
  EXPECT_NE(d->requestedDataMask & kQkDataUpdatedEphemeris, 0u);
  EXPECT_EQ(QkEphBitsTest(d, 0, 13.0f, &m), EQkInvalidArgument);
}

}  // namespace
