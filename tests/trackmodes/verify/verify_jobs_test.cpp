// The verify-HOW and ephemeris-bit jobs and block steps on bad input, on an engine context of
// the simulated receiver (jobs only queued): what a job writes when it is cancelled, when the
// predicted bits are missing or the strip is empty; the strip cut's bounds; the job-19 copy of
// a short snap; the 7-dB test at its edge and the store's invalidation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/jobs_executor.h"
#include "config/aiding/adm.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"
#include "sim/sky/nav_message.h"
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

namespace {

// A strip in which the sky's navigation bits of one satellite arrive so that its HOW starts
// biasMs after the strip's first row (2-ms rows, the middle of three gates carrying the
// signal, no travel time: range 0): what job 13 must find.
void PlantHow(TQkStripJobSlot* s, const TSkyNavData* nav, int prn, u32 subframeSow, double biasMs) {
  u32 before[10] = {}, words[10] = {}, after[10] = {};
  ASSERT_EQ(SkyNavSubframe(nav, prn, 2190, static_cast<s32>(subframeSow - 6), before), 0);
  ASSERT_EQ(SkyNavSubframe(nav, prn, 2190, static_cast<s32>(subframeSow), words), 0);
  ASSERT_EQ(SkyNavSubframe(nav, prn, 2190, static_cast<s32>(subframeSow + 6), after), 0);
  // Bit n of the three subframes, n = 0 at the subframe edge.
  auto bit = [&](s64 n) {
    const u32* w = n < 0 ? before : (n < 300 ? words : after);
    const s64 k = n < 0 ? n + 300 : (n < 300 ? n : n - 300);
    return ((w[k / 30] >> (29 - k % 30)) & 1u) != 0 ? 1 : -1;
  };
  constexpr double kAmplitude = 40.0;
  // The HOW's first bit is bit 30 (600 ms after the edge).
  const double startMs = 600.0 - biasMs;
  for (u32 i = 0; i < kQkVerifyHowSnapMs / 2; ++i) {
    double sum = 0;
    for (int half = 0; half < 2; ++half) {
      const double t = startMs + 2.0 * i + half + 0.5;
      sum += bit(static_cast<s64>(std::floor(t / 20.0)));
    }
    const s8 value = static_cast<s8>(std::lround(kAmplitude * sum / 2.0));
    const s8 side = static_cast<s8>(value / 2);
    s->strip.gates[3 * i] = static_cast<s16>(static_cast<u8>(side));
    s->strip.gates[3 * i + 1] = static_cast<s16>(static_cast<u8>(value));
    s->strip.gates[3 * i + 2] = static_cast<s16>(static_cast<u8>(side));
  }
}

// Fine tracking, two strips: biases within 1.5 ms of 920 ms are candidates, two verify the
// time; one candidate resets the failures but leaves the verification due.
TEST(VerifyJobs, FineWindowOfPlantedHowBiases) {
  Context c;
  ASSERT_TRUE(c.Start());
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1), c.e.startSeconds);
  ASSERT_TRUE(sky);
  const TSkyNavData* nav = SkyNavDataOf(sky.get());
  int prns[2] = {};
  for (int p = 1, n = 0; p <= 32 && n < 2; ++p) {
    if (nav->present[p]) prns[n++] = p;
  }
  ASSERT_NE(prns[1], 0);
  struct Case {
    double bias[2];
    s16 candidates;
    s32 state;
  } cases[] = {{{919.0, 920.9}, 2, kQkVerifyHowDone},
               {{918.4, 920.0}, 1, kQkVerifyHowDue},
               {{921.6, 918.4}, 0, kQkVerifyHowDue}};
  std::vector<u8> pad(60000);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bias[0]);
    c.Pass(2, false);
    c.d->trackMode.verifyHowFailures = 2;
    for (int i = 0; i < 2; ++i) {
      TQkStripJobSlot& s = c.Slot(i, static_cast<u8>(prns[i]), kSubframeStart);
      s.range = 0.0f;
      s.snr = 8.0f;  // below the decode level: the window alone decides
      PlantHow(&s, nav, prns[i], kSubframeStart, k.bias[i]);
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_EQ(HandleVerifyHow(c.d, &s.job, pad.data(), static_cast<u32>(pad.size())), 0);
    }
    const TQkTrackModeState& t = c.d->trackMode;
    EXPECT_EQ(t.candidateCount, k.candidates);
    EXPECT_EQ(QkVerifyHowStateGet(c.d), k.state);
    // No candidate from only two strong strips (the HOW-block counter at 2) counts no failure.
    EXPECT_EQ(QkVerifyHowFailuresGet(c.d), k.candidates > 0 ? 0u : 2u);
    for (s16 i = 0; i < t.candidateCount; ++i) {
      bool planted = false;
      for (double b : k.bias) planted |= std::fabs(t.candidates[i].biasMs - b) < 0.3;
      EXPECT_TRUE(planted) << t.candidates[i].biasMs;
    }
  }
  c.d->trackMode.verifyHowState = kQkVerifyHowDue;
}

}  // namespace
