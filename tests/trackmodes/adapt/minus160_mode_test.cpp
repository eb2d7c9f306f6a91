// The very-weak-signal step: when it runs, how the ordinary measurements are merged into the
// search's set, the failure and success counters and the release of the results filter, and
// a search set-up that fails after the run was counted.
#include <gtest/gtest.h>

#include <vector>

#include "adapt_context.h"
#include "support/log_capture.h"
#include "trackmodes/minus160_mode.h"
#include "trackmodes/track_engine.h"

namespace {

TQkSatMeasurement Measurement(s8 svid, u8 kind) {
  TQkSatMeasurement m{};
  m.svid = svid;
  m.kind = kind;
  m.snr = kind == 0 ? 20.0f : 6.0f;
  m.codePhase = 100.0f + svid;
  return m;
}

struct MergeCase {
  const char* name;
  std::vector<s8> ordinary;   // kept from the detection (kind 0)
  std::vector<s8> search;     // reported by the search (kind 1)
  u8 failures, successes, filterActive;
  std::vector<s8> expected;   // svids after the step, in order
  u8 failuresAfter, successesAfter, filterAfter;
  const char* log;
};

const MergeCase kMerge[] = {
    {"TwoOrdinaryAndFourFoundGiveFive", {1, 2}, {1, 3, 4, 5}, 0, 0, 0, {1, 3, 4, 5, 2}, 0, 1, 0,
     "x1m"},
    {"OneOrdinaryAndTwoFoundGiveThree", {7}, {8, 9}, 0, 0, 0, {8, 9, 7}, 0, 1, 0, "x1m"},
    {"BelowTheThresholdEmptiesTheList", {1, 2}, {}, 1, 4, 1, {}, 2, 0, 1, "x1l"},
    {"AHeldFilterStaysOnTheFirstSuccess", {}, {3, 4, 5}, 2, 0, 1, {3, 4, 5}, 2, 1, 1, "x1q"},
    {"AndIsReleasedOnTheSecond", {}, {3, 4, 5}, 2, 1, 1, {3, 4, 5}, 0, 2, 0, "x1r"},
    {"OneFailureReleasesAtOnce", {}, {3, 4, 5}, 1, 0, 1, {3, 4, 5}, 0, 1, 0, "x1r"},
    {"AnInactiveFilterClearsTheFailures", {}, {3, 4, 5}, 5, 0, 0, {3, 4, 5}, 0, 1, 0, "x1m"},
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Minus160Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Minus160Merge, CountsAndMerges) {
  const MergeCase& c = GetParam();
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  TQkTrackModeState& t = d->trackMode;
  t.veryWeakFailures = c.failures;
  t.veryWeakSuccesses = c.successes;
  t.outputFilterActive = c.filterActive;
  TQkRawResults& raw = d->rawResults;
  raw = TQkRawResults{};
  for (s8 s : c.search) raw.measurements[raw.count++] = Measurement(s, 1);
  std::vector<TQkSatMeasurement> kept;
  for (s8 s : c.ordinary) kept.push_back(Measurement(s, 0));

  LogCapture log;
  Minus160MergeMeasurements(&raw, kept.data(), static_cast<u32>(kept.size()));
  EXPECT_EQ(Minus160Conclude(d, 0, static_cast<int>(c.search.size())), 0);
  ASSERT_EQ(raw.count, c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(raw.measurements[i].svid, c.expected[i]) << i;
    const bool ordinary =
        std::find(c.ordinary.begin(), c.ordinary.end(), c.expected[i]) != c.ordinary.end();
    EXPECT_EQ(raw.measurements[i].kind, ordinary ? 0 : 1) << i;
  }
  EXPECT_EQ(t.veryWeakFailures, c.failuresAfter);
  EXPECT_EQ(t.veryWeakSuccesses, c.successesAfter);
  EXPECT_EQ(t.outputFilterActive, c.filterAfter);
  EXPECT_GE(log.Count(c.log), 1u) << c.log;
}

INSTANTIATE_TEST_SUITE_P(Adapt, Minus160Merge, ::testing::ValuesIn(kMerge),
                         [](const auto& info) { return std::string(info.param.name); });

// The failure counter is a byte: it wraps after 255 failed runs.
TEST(Minus160, TheFailureCounterWrapsAsAByte) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  d->trackMode.veryWeakFailures = 255;
  d->rawResults = TQkRawResults{};
  Minus160Conclude(d, 0, 0);
  EXPECT_EQ(d->trackMode.veryWeakFailures, 0);
}

TEST(Minus160, RunsOnlyOnWeakUltraHighTlmSnapsAfterTheFirstPass) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  TQkTrackModeState& t = d->trackMode;
  t.sensitivityMode = kQkSensitivityUltraHigh;
  t.dataBitsType = kQkDataBitsTlm;
  t.firstTrackLoop = 0;
  d->rawResults.count = 2;
  {
    LogCapture log;
    EXPECT_EQ(Minus160Cond(nullptr, d, 0, 0), 1);
    EXPECT_EQ(log.Count("x1s,OFF"), 1u);
  }
  struct Change {
    void (*apply)(TQkAgpsData*);
  };
  const Change changes[] = {
      {[](TQkAgpsData* c) { c->trackMode.sensitivityMode = kQkSensitivityHigh; }},
      {[](TQkAgpsData* c) { c->trackMode.firstTrackLoop = 1; }},
      {[](TQkAgpsData* c) { c->trackMode.dataBitsType = kQkDataBitsHow; }},
      {[](TQkAgpsData* c) { c->rawResults.count = 3; }},
  };
  for (const Change& change : changes) {
    adapttest::Context y;
    y.d->trackMode = t;
    y.d->rawResults.count = 2;
    change.apply(y.d);
    LogCapture log;
    EXPECT_EQ(Minus160Cond(nullptr, y.d, 0, 0), 0);
    EXPECT_EQ(log.Count("x1s"), 0u);
  }
}

// On the simulated receiver: a coherent matrix set without satellites fails the search's
// set-up (-27) after the run was counted, and the ordinary measurements go with it.
TEST(Minus160, AnEmptyMatrixSetFailsAfterTheRunIsCounted) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start());
  TQkAgpsData* d = e.d;
  TQkSnapRequest& r = d->snapRequest;
  TQkAgpsTime now{};
  ASSERT_GE(QkFmGetHardwareTime(d, &now), 0);
  r.snapStart.time = now;
  r.sampleRate = static_cast<u16>(15 | (2 << 8));
  d->trackMode.detectorChannels = 2;
  d->trackMode.detectorRecords[0].svid = static_cast<u8>(d->snapRequest.aiding.entries[0].svid);
  d->trackMode.detectorRecords[1].svid = static_cast<u8>(d->snapRequest.aiding.entries[1].svid);
  // As the coherent detection leaves it when it found every satellite it searched.
  d->trackMode.matrixSet = TQkCoherentMatrixSet{};
  d->trackMode.matrixSet.fftLength = 128;
  d->trackMode.matrixSet.bins = kQkMatrixSetBins;
  d->trackMode.matrixSet.gates = kQkMatrixSetGates;
  d->rawResults = TQkRawResults{};
  d->rawResults.measurements[0] = Measurement(3, 0);
  d->rawResults.measurements[1] = Measurement(4, 0);
  d->rawResults.count = 2;
  d->trackMode.veryWeakSuccesses = 3;
  EXPECT_EQ(Minus160(nullptr, d, 0), -27);
  EXPECT_EQ(d->rawResults.count, 0);
  EXPECT_EQ(d->trackMode.veryWeakFailures, 1);
  EXPECT_EQ(d->trackMode.veryWeakSuccesses, 0);
}

}  // namespace
