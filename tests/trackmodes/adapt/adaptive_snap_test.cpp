// The adaptive snap length against the default ladders (coherent 17, 23, 28, 36, 37 dB and
// non-coherent 22, 28, 31, 39, 40 dB for 512, 256, 128, 80, 64 ms), the OK/UP tables and a
// history of five: stepping down and up, the floors, the ladder switch, the fallback to
// 512 ms, the history and its bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adapt_context.h"
#include "support/log_capture.h"
#include "trackmodes/adaptive_snap.h"

namespace {

struct LadderCase {
  const char* name;
  u8 coherentSnap;      // the snap carries wipe-off bits
  u8 lastMode;          // ladder used by the previous adjustment (1 coherent)
  u16 coherentLength;
  u16 nonCoherentLength;
  u32 aided;
  float errorM;
  int listed;           // entries of the tracking SNR list
  int pushed;           // SNRs in the history
  float minimum;        // smallest SNR of the history
  u16 expected;         // length of the snap and of the snap's ladder afterwards
  const char* log;      // a line the adjustment must write, or ""
};

const LadderCase kLadder[] = {
    {"NonCoherent512StepsTo256", 0, 0, 512, 512, 8, 3.0f, 8, 5, 29.0f, 256, "x1O"},
    {"NonCoherent256HoldsAt30", 0, 0, 512, 256, 8, 3.0f, 8, 5, 30.0f, 256, ""},
    {"NonCoherent256WeakStepsUp", 0, 0, 512, 256, 8, 3.0f, 8, 5, 27.0f, 512, "x1Q"},
    {"NonCoherentFloorIs80", 0, 0, 512, 80, 8, 3.0f, 8, 5, 45.0f, 80, ""},
    {"CoherentFloorIs128", 1, 1, 128, 512, 8, 3.0f, 8, 5, 45.0f, 128, ""},
    {"SwitchBelowTheFloorIsRaised", 1, 0, 256, 128, 8, 3.0f, 8, 5, 40.0f, 128, "x1B"},
    {"ShortHistoryNeverShortens", 0, 0, 512, 512, 8, 3.0f, 8, 4, 45.0f, 512, ""},
    {"FailedFixWithFewSatsBackTo512", 1, 1, 128, 512, 3, 1000.0f, 3, 5, 45.0f, 512, "x1E"},
    {"DegradedFixStepsUpOne", 0, 0, 512, 128, 8, 600.0f, 3, 5, 45.0f, 256, "x1F"},
    {"DegradedFixWithManySatsStepsUpOne", 0, 0, 512, 128, 8, 2000.0f, 8, 5, 45.0f, 256, "x1G"},
    {"SwitchNonCoherent256ToCoherent128", 1, 0, 512, 256, 8, 3.0f, 8, 5, 29.0f, 128, "x1O"},
    {"SwitchCoherent256ToNonCoherent256", 0, 1, 256, 512, 8, 3.0f, 8, 5, 29.0f, 256, "x1O"},
};

void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }

class Ladder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(Ladder, GivesTheExpectedLength) {
  const LadderCase& c = GetParam();
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  TQkTrackModeState& t = d->trackMode;
  t.dataBitsType = c.coherentSnap != 0 ? kQkDataBitsTlm : kQkDataBitsNone;
  t.adaptiveCoherent = c.lastMode;
  t.coherentLength = c.coherentLength;
  t.nonCoherentLength = c.nonCoherentLength;
  t.aidedCount = static_cast<u8>(c.aided);
  d->tracking->errorEstimate = c.errorM;
  x.SnrList(c.listed, [](int i) { return 45 - i; });
  x.History(c.pushed, c.minimum);
  LogCapture log;
  ASSERT_EQ(AdaptiveSnapAdjustLength(nullptr, d, 0), 0);
  EXPECT_EQ(d->snapRequest.snapLength, c.expected);
  EXPECT_EQ(d->snapRequest.requestedLength, c.expected);
  EXPECT_EQ(c.coherentSnap != 0 ? t.coherentLength : t.nonCoherentLength, c.expected);
  if (c.log[0] != '\0') {
    EXPECT_GE(log.Count(c.log), 1u) << c.log;
  }
  if (c.expected == 512 && std::string(c.log) == "x1E") {
    EXPECT_EQ(t.coherentLength, 512u);
    EXPECT_EQ(t.nonCoherentLength, 512u);
    EXPECT_EQ(t.snrHistoryCount, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Adapt, Ladder, ::testing::ValuesIn(kLadder),
                         [](const auto& info) { return std::string(info.param.name); });

// Strong signals walk the non-coherent ladder down to its floor one rung per full history,
// never below 80 ms.
TEST(AdaptiveSnap, AStrongSkyWalksTheLadderToItsFloor) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  d->trackMode.aidedCount = 8;
  d->tracking->errorEstimate = 2.0f;
  x.SnrList(8, [](int) { return 50; });
  const u16 expected[] = {256, 128, 80, 80};
  for (u16 length : expected) {
    x.History(5, 50.0f);
    ASSERT_EQ(AdaptiveSnapAdjustLength(nullptr, d, 0), 0);
    EXPECT_EQ(d->snapRequest.snapLength, length);
  }
}

// A reset of the tracking navigation brings both ladders back to 512 ms and leaves the snap.
TEST(AdaptiveSnap, TheFirstSnapAfterAResetStartsBothLaddersAt512) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  d->trackMode.coherentLength = 128;
  d->trackMode.nonCoherentLength = 80;
  d->trackMode.trackingSnapCounter = 0;
  d->trackMode.snrHistoryCount = 7;
  d->trackMode.dataBitsType = kQkDataBitsHow;
  d->snapRequest.snapLength = 300;
  ASSERT_EQ(AdaptiveSnapAdjustLength(nullptr, d, 0), 0);
  EXPECT_EQ(d->trackMode.coherentLength, 512u);
  EXPECT_EQ(d->trackMode.nonCoherentLength, 512u);
  EXPECT_EQ(d->trackMode.adaptiveCoherent, 1);
  EXPECT_EQ(d->trackMode.snrHistoryCount, 0u);
  EXPECT_EQ(d->snapRequest.snapLength, 300u);
}

// The ladders are built once: a later change of the settings does not reach them.
TEST(AdaptiveSnap, TheLaddersIgnoreLaterSettingChanges) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  d->integrationSnrNoneCoherent[1] = 60;  // 256 ms would now need 60 dB
  d->trackMode.aidedCount = 8;
  d->tracking->errorEstimate = 2.0f;
  x.SnrList(8, [](int) { return 45; });
  x.History(5, 29.0f);
  ASSERT_EQ(AdaptiveSnapAdjustLength(nullptr, d, 0), 0);
  EXPECT_EQ(d->snapRequest.snapLength, 256u);
}

// Bad settings and counts: a buffer length above 10 uses 10, 0 keeps no history (so nothing
// shortens), an aided count above 16 reads the 16-satellite entries.
TEST(AdaptiveSnap, BadBufferLengthsAndAidedCountsAreHeldInRange) {
  {
    adapttest::Context x;
    TQkAgpsData* d = x.d;
    d->adaptiveSnapBufferLength = 40;
    d->trackMode.aidedCount = 40;
    d->tracking->errorEstimate = 2.0f;
    x.SnrList(17, [](int) { return 45; });
    x.History(9, 40.0f);
    ASSERT_EQ(AdaptiveSnapAdjustLength(nullptr, d, 0), 0);
    EXPECT_EQ(d->snapRequest.snapLength, 512u);  // 9 of 10 slots: not full yet
    x.History(10, 40.0f);
    ASSERT_EQ(AdaptiveSnapAdjustLength(nullptr, d, 0), 0);
    EXPECT_EQ(d->snapRequest.snapLength, 256u);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(AdaptiveSnapGetData(nullptr, d, 0), 0);
    EXPECT_EQ(d->trackMode.snrHistoryIndex, 2);  // wrapped at 10
  }
  {
    adapttest::Context x;
    TQkAgpsData* d = x.d;
    d->adaptiveSnapBufferLength = 0;
    d->trackMode.aidedCount = 8;
    d->tracking->errorEstimate = 2.0f;
    x.SnrList(8, [](int) { return 45; });
    ASSERT_EQ(AdaptiveSnapGetData(nullptr, d, 0), 0);
    EXPECT_EQ(d->trackMode.snrHistoryCount, 0u);
    x.History(5, 45.0f);
    ASSERT_EQ(AdaptiveSnapAdjustLength(nullptr, d, 0), 0);
    EXPECT_EQ(d->snapRequest.snapLength, 512u);
  }
}

// The history takes the SNR of the OK[n]-th strongest satellite (n = 8: the 7th); fewer than
// 3 aided satellites clear it with -8; a non-finite SNR is skipped with a log line.
TEST(AdaptiveSnap, TheHistoryCollectsTheOkRankAndSkipsBadValues) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  d->trackMode.aidedCount = 8;
  x.SnrList(9, [](int i) { return 30 + 2 * ((i * 5) % 9); });  // 30..46 shuffled
  ASSERT_EQ(AdaptiveSnapGetData(nullptr, d, 0), 0);
  EXPECT_FLOAT_EQ(d->trackMode.snrHistory[0], 34.0f);  // 46, 44, ..., 7th = 34
  EXPECT_EQ(d->trackMode.snrHistoryCount, 1u);

  x.SnrList(6, [](int) { return 40; });  // fewer than OK[8] = 7 entries
  ASSERT_EQ(AdaptiveSnapGetData(nullptr, d, 0), 0);
  EXPECT_EQ(d->trackMode.snrHistoryCount, 0u);

  x.SnrList(8, [](int) { return std::numeric_limits<float>::quiet_NaN(); });
  {
    LogCapture log;
    ASSERT_EQ(AdaptiveSnapGetData(nullptr, d, 0), 0);
    EXPECT_EQ(d->trackMode.snrHistoryCount, 0u);
    EXPECT_GE(log.Count("x1K"), 1u);
  }

  d->trackMode.aidedCount = 2;
  x.History(3, 30.0f);
  EXPECT_EQ(AdaptiveSnapGetData(nullptr, d, 0), -8);
  EXPECT_EQ(d->trackMode.snrHistoryCount, 0u);
  EXPECT_FLOAT_EQ(d->trackMode.snrHistory[0], 100.0f);
  EXPECT_EQ(AdaptiveSnapGetData(nullptr, d, -22), -22);
}

// The length row runs only for a fine tracking snap of at most 512 ms that is not the
// ephemeris-bits verification snap (8 s into the 30-s frame with ephemeris bits enabled).
TEST(AdaptiveSnap, TheLengthRowSkipsVerificationAndCoarseSnaps) {
  adapttest::Context x;
  TQkAgpsData* d = x.d;
  d->snapRequest.snapStart.time.seconds = 37;
  d->config.bitsEnable = 0x2;
  EXPECT_EQ(AdaptiveSnapLengthCond(nullptr, d, 0, 0), 1);
  d->snapRequest.snapStart.time.seconds = 38;
  EXPECT_EQ(AdaptiveSnapLengthCond(nullptr, d, 0, 0), 0);
  d->config.bitsEnable = 0;
  EXPECT_EQ(AdaptiveSnapLengthCond(nullptr, d, 0, 0), 1);
  d->snapRequest.snapLength = 1280;
  EXPECT_EQ(AdaptiveSnapLengthCond(nullptr, d, 0, 0), 0);
  d->snapRequest.snapLength = 512;
  d->trackMode.chosenSnapType = kQkTrackSnapVeryWeak;
  EXPECT_EQ(AdaptiveSnapLengthCond(nullptr, d, 0, 0), 0);
  d->trackMode.chosenSnapType = kQkTrackSnapTracking;
  QkAgpsWordOr(d->fmState, kQkFmStateCoarseTimeTracking);
  EXPECT_EQ(AdaptiveSnapLengthCond(nullptr, d, 0, 0), 0);
}

}  // namespace
