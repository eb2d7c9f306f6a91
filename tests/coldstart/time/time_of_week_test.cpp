// Time of week from HOW words: the snap-start time a HOW gives (the worked example and the
// week folds), the whole-subframe alignment with the first HOW, the snap length kept after a
// HOW, the pairing of the candidates' times, the engine clock set from them (its change equal
// to the recorded correction), and the pending-flag hand-shake between two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "coldstart/time_of_week.h"
#include "common/time.h"
#include "records/agps_data.h"
#include "support/engine_context.h"

namespace {

TEST(HowSnapStart, WorkedExampleAndWeekFolds) {
  struct TCase {
    const char* name;
    u32 seconds, ns;
    float deltaMs;
    s32 bitOffset;
    u32 expectSeconds, expectNs;
    s32 weekShift;
  };
  const TCase cases[] = {
      // 100,002 - 0.0073 - 58 x 0.020 + 0.075 = 100,000.9077 s
      {"mid-week", 100002, 0, 7.3f, 57, 100000, 907700000, 0},
      {"first second of the week: the week before", 0, 500000000, 7.3f, 57, 604799, 407700000, -1},
      {"last instant of the week: the week after", 604799, 990000000, 7.3f, 0, 0, 37700000, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQkAgpsTime t{};
    s32 shift = 9;
    QkHowSnapStart(c.seconds, c.ns, c.deltaMs, c.bitOffset, 0.0, &t, &shift);
    EXPECT_EQ(t.seconds, c.expectSeconds);
    EXPECT_NEAR(static_cast<double>(t.nanoseconds), c.expectNs, 1000.0);  // the float delta
    EXPECT_EQ(shift, c.weekShift);
    EXPECT_LT(t.nanoseconds, 1000000000u);
  }
}

TEST(HowAlignToFirst, WholeSubframesAreTakenOffThenThreeBitsAtMost) {
  struct TCase {
    s16 first, b;
    int result;
    s16 b2;
    u32 seconds2;
  };
  const TCase cases[] = {
      {-1, 361, 0, 361, 100000},   // no first HOW yet
      {60, 62, 0, 62, 100000},     // within 3 bits
      {60, 361, 0, 61, 99994},     // d = -301: one subframe later
      {60, 660, 0, 60, 99988},     // two subframes
      {60, 64, -3, 64, 100000},    // 4 bits off
      {60, 200, -3, 200, 100000},  // not a whole subframe away
  };
  for (const TCase& c : cases) {
    s16 b = c.b;
    u32 s = 100000;
    EXPECT_EQ(QkHowAlignToFirst(c.first, &b, &s), c.result) << c.first << " " << c.b;
    if (c.result == 0) {
      EXPECT_EQ(b, c.b2);
      EXPECT_EQ(s, c.seconds2);
    }
  }
}

TEST(HowKeepLength, RestOfTheSubframeAtLeast128MsIntoTheLastBlock) {
  struct TCase {
    s32 bitOffset;
    u8 subframe;
    bool enough;
    u32 keep;
    u16 detection, blocks;
  };
  const TCase cases[] = {
      {150, 1, false, 9344, 128, 10},  // 9220 ms is 4 ms into block 9: grown to 128 ms
      {150, 3, false, 6072, 512, 6},   // subframe 4: 3072 ms past the HOW
      {150, 1, true, 6072, 512, 6},    // enough ephemeris: the short keep
      {10, 0, false, 6420, 128, 7},    // 276 ms into its block
      {92, 2, false, 8060, 512, 8},    // 892 ms into its block
  };
  for (const TCase& c : cases) {
    const TQkHowKeep k = QkHowKeepLength(c.bitOffset, c.subframe, c.enough);
    EXPECT_EQ(k.keepMs, c.keep) << c.bitOffset << "/" << int(c.subframe);
    EXPECT_EQ(k.lastBlockDetectionMs, c.detection);
    EXPECT_EQ(k.blockCount, c.blocks);
  }
}

TEST(TimePairing, FirstPairWithin25MsInIndexOrder) {
  const double a = 345600.125;
  struct TCase {
    const char* name;
    std::vector<double> r;
    int result;
    double time;
  };
  const TCase cases[] = {
      {"20 ms apart: averaged", {a, a + 0.020}, 0, a + 0.010},
      {"30 ms apart: no pair", {a, a + 0.030}, -6, 0},
      {"a third pairs with the second", {a, a + 0.030, a + 0.045}, 0, a + 0.0375},
      {"the first pair in index order wins", {a, a + 0.010, a + 0.005}, 0, a + 0.005},
      {"one result pairs with itself", {a}, 0, a},
      {"none", {}, -6, 0},
  };
  for (const TCase& c : cases) {
    double t = 0;
    EXPECT_EQ(QkTimePairResults(c.r.data(), static_cast<u32>(c.r.size()), &t), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_NEAR(t, c.time, 1e-9) << c.name;
    }
  }
}

class AnalyzeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
    // The old snap start, an hour and some off the truth.
    d_->snapRequest.snapStart.ticks = 123456789;
    QkTimeSet(&d_->snapRequest.snapStart.time, 2300, 1000, 123456789);
  }
  std::unique_ptr<EngineContext> engine_;
  TQkAgpsData* d_ = nullptr;
};

TEST_F(AnalyzeTest, ClockMovesByTheRecordedCorrectionKeepingTheSubMillisecondPart) {
  TQkTimeOfWeekState& s = d_->coldStart.tow;
  s.results[0] = 4600.512;
  s.results[1] = 4600.532;
  s.resultCount = 2;
  double before = 0, after = 0;
  ASSERT_EQ(QkTimeClockBiasGet(&before), 0);
  ASSERT_EQ(AnalyzeTimeResults(nullptr, d_, 0), 0);
  ASSERT_EQ(QkTimeClockBiasGet(&after), 0);
  // t = 4600.522 s; whole ms move, the old 0.456789 ms stay: 4600.521456789 s.
  EXPECT_EQ(s.calibration.ticks, 123456789u);
  EXPECT_EQ(s.calibration.time.week, 2300);
  EXPECT_EQ(s.calibration.time.seconds, 4600u);
  EXPECT_EQ(s.calibration.time.nanoseconds, 521456789u);
  EXPECT_EQ(s.correctionSeconds, 3600);
  EXPECT_EQ(s.correctionNs, 398000000);
  EXPECT_NEAR(after - before, s.correctionSeconds + s.correctionNs * 1e-9, 1e-6);
  EXPECT_EQ(s.timeSynchronised, 1);
  EXPECT_EQ(s.timeAnalysed, 1);
  bool ts = false;
  for (const TCapturedMessage& m : engine_->Sent()) ts = ts || m.text.rfind("TS", 0) == 0;
  EXPECT_TRUE(ts);
}

TEST_F(AnalyzeTest, UnpairedResultsLeaveTheClockUntouched) {
  TQkTimeOfWeekState& s = d_->coldStart.tow;
  s.results[0] = 4600.512;
  s.results[1] = 4600.542;
  s.resultCount = 2;
  double before = 0, after = 0;
  ASSERT_EQ(QkTimeClockBiasGet(&before), 0);
  EXPECT_EQ(AnalyzeTimeResults(nullptr, d_, 0), -6);
  ASSERT_EQ(QkTimeClockBiasGet(&after), 0);
  EXPECT_EQ(after, before);
  EXPECT_EQ(s.timeSynchronised, 0);
  EXPECT_EQ(s.timeAnalysed, 1);
}

TEST_F(AnalyzeTest, TimeSynchronisedCheckDropsTheStripsOfAnEarlyHow) {
  TQkTimeOfWeekState& s = d_->coldStart.tow;
  d_->modeSteps.stripJobs[3].svid = 9;
  s.earlyHow = 1;
  s.reprocessingStage = 5;
  EXPECT_EQ(CheckIfTimeSynchronize(nullptr, d_, 0), -3);
  EXPECT_EQ(d_->modeSteps.stripJobs[3].svid, 0);
  EXPECT_EQ(s.earlyHow, 0);
  EXPECT_EQ(s.reprocessingStage, 5u);
  s.timeSynchronised = 1;
  EXPECT_EQ(CheckIfTimeSynchronize(nullptr, d_, 0), 0);
  EXPECT_EQ(s.reprocessingStage, 0u);
  EXPECT_EQ(CheckIfTimeSynchronize(nullptr, d_, -22), -22);
}

TEST(TimeDecodingCond, CandidatesByChannelCount) {
  auto d = std::make_unique<TQkAgpsData>();
  struct TCase {
    u16 channels;
    int decoded;
  };
  for (const TCase c : {TCase{3, 2}, TCase{6, 4}, TCase{9, 4}, TCase{0, 0}, TCase{1, 0}}) {
    d->snapRequest.channelCount = c.channels;
    int runs = 0;
    for (int pass = 0; pass < 8; ++pass) runs += CalculateTimeDecodingSMCond(nullptr, d.get(), pass, 0);
    EXPECT_EQ(runs, c.decoded) << c.channels;
  }
}

// The job and the flow-manager thread contend for the pending flag: exactly one of them
// calculates the time each round.
TEST(TimePending, ExactlyOneTakerPerRound) {
  auto d = std::make_unique<TQkAgpsData>();
  TQkTimeOfWeekState& s = d->coldStart.tow;
  for (int round = 0; round < 200; ++round) {
    std::atomic_ref<u8>(s.timePending).store(1);
    std::atomic<int> takers{0};
    std::atomic<bool> go{false};
    auto contend = [&](int spin) {
      while (!go.load()) {
      }
      std::atomic<int> jitter{0};
      for (int i = 0; i < spin; ++i) jitter.fetch_add(1, std::memory_order_relaxed);
      takers += CalculateTimeSMCond(nullptr, d.get(), 0, 0);
    };
    std::thread job(contend, round % 7 * 13);
    std::thread fm(contend, round % 5 * 17);
    go = true;
    job.join();
    fm.join();
    EXPECT_EQ(takers.load(), 1) << round;
  }
  // Once analysed nobody takes it.
  std::atomic_ref<u8>(s.timePending).store(1);
  s.timeAnalysed = 1;
  EXPECT_EQ(CalculateTimeSMCond(nullptr, d.get(), 0, 0), 0);
}

}  // namespace
