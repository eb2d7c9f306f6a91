// Leaving tracking: the exit score against its defaults (weights 10, 9, 7 for 0, 1, 2
// satellites; steps 300, 600, 200, 100), the widening of the code-phase windows, the exits of
// the failure counter and which next mode each prepares.
#include <gtest/gtest.h>

#include "adapt_context.h"
#include "support/log_capture.h"
#include "trackmodes/exit_track.h"

namespace {

// One snap of the given satellite count, `spacing` seconds after the previous one.
struct Snaps {
  adapttest::Context x;
  u32 second = 1000;
  int Next(u16 satellites, u32 spacing = 1) {
    second += spacing;
    x.d->snapRequest.snapStart.time.seconds = second % 604800;
    x.d->navResult.satellitesUsed = satellites;
    return UpdateExitTrackTable(x.d, &x.d->trackMode.exitScore, &x.d->navResult,
                                x.d->config.trackingPeriod);
  }
};

TEST(ExitScore, TwoSatellitesScoreDoubleInTheGraceAndWidenAt300) {
  Snaps s;
  TQkTrackModeState& t = s.x.d->trackMode;
  s.x.d->config.trackingPeriod = 10;
  s.x.d->config.maxHalfRangesFactor = 2;
  ASSERT_EQ(s.Next(2), 1);  // the first snap counts one second
  EXPECT_EQ(t.exitScore, 14u);
  u32 snaps = 1;
  while (t.halfRangesFactor == 1 && snaps < 100) {
    ASSERT_EQ(s.Next(2), 1);
    ++snaps;
  }
  EXPECT_EQ(snaps, 22u);  // 22 x 14 = 308 is the first score at or above 300
  EXPECT_EQ(t.halfRangesFactor, 2);
  for (; snaps < 30; ++snaps) ASSERT_EQ(s.Next(2), 1);
  EXPECT_EQ(t.exitGrace, 0);
  const u32 before = t.exitScore;
  ASSERT_EQ(s.Next(2), 1);
  EXPECT_EQ(t.exitScore - before, 7u);
}

TEST(ExitScore, ThreeSatellitesDecayAndFourReset) {
  Snaps s;
  TQkTrackModeState& t = s.x.d->trackMode;
  t.exitScore = 250;
  ASSERT_EQ(s.Next(3), 1);
  EXPECT_EQ(t.exitScore, 150u);
  ASSERT_EQ(s.Next(3), 1);
  EXPECT_EQ(t.exitScore, 50u);
  ASSERT_EQ(s.Next(3), 1);  // not above 100: the score goes to 0
  EXPECT_EQ(t.exitScore, 0u);
  t.exitScore = 500;
  t.halfRangesFactor = 2;
  ASSERT_EQ(s.Next(4), 1);
  EXPECT_EQ(t.exitScore, 0u);
  EXPECT_EQ(t.halfRangesFactor, 1);
}

// At the largest factor the crossing score leaves tracking: -19 from the criteria row, and
// the failure counter prepares the hot start.
TEST(ExitScore, TheLargestFactorAt900LeavesForHotStart) {
  Snaps s;
  TQkAgpsData* d = s.x.d;
  TQkTrackModeState& t = d->trackMode;
  d->config.maxHalfRangesFactor = 2;
  t.halfRangesFactor = 2;
  t.exitGrace = 0;
  t.exitScore = 893;
  t.exitPreviousSeconds = s.second;
  s.second += 1;
  d->snapRequest.snapStart.time.seconds = s.second;
  d->navResult.satellitesUsed = 2;
  LogCapture log;
  const int criteria = SingleTrackCheckCriteria(nullptr, d, 0);
  EXPECT_EQ(criteria, -19);
  EXPECT_EQ(log.Count("aNv"), 1u);
  EXPECT_EQ(log.Count("aMX"), 1u);
  EXPECT_EQ(UpdateFailureCounter(nullptr, d, criteria), -19);
  EXPECT_EQ(QkAgpsAbortGet(d), 1);  // the hot start's exit raises the mode switch
  EXPECT_EQ(log.Count("aMT"), 1u);
  EXPECT_EQ(log.Count("e2A"), 0u);  // not the aided cold start
}

// Download snaps never change the factor; a bad setting of the largest factor is held to
// 1..3, so the score can never index past the step table.
TEST(ExitScore, DownloadSnapsKeepTheFactorAndTheLargestFactorIsBounded) {
  for (s32 type : {10, 1, 2, 3}) {
    Snaps s;
    TQkTrackModeState& t = s.x.d->trackMode;
    t.chosenSnapType = type;
    t.halfRangesFactor = 2;
    t.exitScore = 5000;
    ASSERT_EQ(s.Next(2), 1) << type;
    EXPECT_EQ(t.halfRangesFactor, 2) << type;
    ASSERT_EQ(s.Next(5), 1) << type;  // score 0 on a download snap: still 2
    EXPECT_EQ(t.halfRangesFactor, 2) << type;
  }
  struct Bound {
    u16 setting;
    u16 widest;
  };
  for (Bound b : {Bound{0, 1}, Bound{9, 3}}) {
    Snaps s;
    TQkTrackModeState& t = s.x.d->trackMode;
    s.x.d->config.maxHalfRangesFactor = b.setting;
    t.exitGrace = 0;
    int rc = 1;
    int snaps = 0;
    while (rc == 1 && snaps < 1000) {
      rc = s.Next(0);
      ++snaps;
    }
    EXPECT_EQ(rc, 0) << b.setting;
    EXPECT_EQ(t.halfRangesFactor, b.widest) << b.setting;
    EXPECT_GE(t.exitScore, ExitTrackThreshold(b.widest)) << b.setting;
  }
}

// Snaps across the end of the week: the step counts the seconds between them, never a week.
TEST(ExitScore, AWeekRolloverAddsOnePeriod) {
  Snaps s;
  TQkTrackModeState& t = s.x.d->trackMode;
  t.exitGrace = 0;
  s.second = 604798;
  ASSERT_EQ(s.Next(2), 1);  // 604799
  const u32 before = t.exitScore;
  ASSERT_EQ(s.Next(2), 1);  // 0 of the next week
  EXPECT_EQ(t.exitScore - before, 7u);
  ASSERT_EQ(s.Next(2, 2), 1);  // 2
  EXPECT_EQ(t.exitScore - before, 21u);
}

struct FailureCase {
  const char* name;
  u32 verifyHowFailures;
  u32 failedSnaps;      // before the pass
  u8 badFixes;
  int previous;         // the pass's result
  s32 lastDetection;
  int expected;
  const char* exitLog;  // the exit's line: aBY unaided cold start, aMT hot start, e2A aided
  u8 abort;             // the mode switch the exit raises
};

const FailureCase kFailures[] = {
    {"VerifyHowFailuresOnAGoodPassLeaveUnaided", 3, 0, 0, 0, 0, -19, "aBY", 0},
    {"TwoVerifyHowFailuresStay", 2, 0, 0, 0, 0, 0, "", 0},
    {"TheSixthFailedPassLeavesForHotStart", 0, 5, 0, -3, 0, -19, "aMT", 1},
    {"AFailedDetectionCountsAsAFailedPass", 0, 5, 0, 0, -2453, -19, "aMT", 1},
    {"TheFifthFailedPassStays", 0, 4, 0, -3, 0, 0, "", 0},
    {"TenBadFixesLeaveForTheAidedColdStart", 0, 0, 10, 0, 0, -19, "e2A", 1},
    {"NineBadFixesStay", 0, 0, 9, 0, 0, 0, "", 0},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureCounter : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureCounter, ChoosesTheExit) {
  const FailureCase& c = GetParam();
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  TQkTrackModeState& t = d->trackMode;
  t.verifyHowFailures = c.verifyHowFailures;
  t.failedSnapCounter = c.failedSnaps;
  t.badFixCounter = c.badFixes;
  t.lastDetectionResult = c.lastDetection;
  LogCapture log;
  EXPECT_EQ(UpdateFailureCounter(nullptr, d, c.previous), c.expected);
  if (c.exitLog[0] != '\0') {
    EXPECT_EQ(log.Count(c.exitLog), 1u) << c.exitLog;
  }
  for (const char* other : {"aBY", "aMT", "e2A"}) {
    if (std::string(other) != c.exitLog) {
      EXPECT_EQ(log.Count(other), 0u) << other;
    }
  }
  EXPECT_EQ(QkAgpsAbortGet(d), c.abort);
  if (std::string(c.exitLog) == "aBY") {
    EXPECT_EQ(t.verifyHowFailures, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Adapt, FailureCounter, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A good pass clears the failed-pass count in the criteria row; a failed one keeps it.
TEST(ExitScore, TheCriteriaRowClearsTheFailedPassesOfAGoodPass) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  d->navResult.satellitesUsed = 5;
  d->trackMode.failedSnapCounter = 4;
  d->trackMode.lastDetectionResult = 0;
  EXPECT_EQ(SingleTrackCheckCriteria(nullptr, d, -5), -5);
  EXPECT_EQ(d->trackMode.failedSnapCounter, 4u);
  d->trackMode.lastDetectionResult = -2453;
  EXPECT_EQ(SingleTrackCheckCriteria(nullptr, d, 0), -2453);
  EXPECT_EQ(d->trackMode.failedSnapCounter, 4u);
  d->trackMode.lastDetectionResult = 0;
  EXPECT_EQ(SingleTrackCheckCriteria(nullptr, d, 0), 0);
  EXPECT_EQ(d->trackMode.failedSnapCounter, 0u);
}

}  // namespace
