// Altitude regression over the altitude history: fits of known height tracks, the robust
// spread against the limits, the quality gate and the collection states.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/result_codes.h"
#include "position/altitude_regression.h"

namespace {

// Feeds made-up height histories to the regression and compares altitude, reject flag and summary
// with values worked out by hand. Fill writes the history inside a tracking record and Regress
// fits it in a shared work buffer, so Fill has to run first. The gate and state tests bypass both
// helpers and set the tracking fields directly. GoogleTest builds a new fixture for each TEST_F,
// but the cases of one table share the record, so every pass must rewrite the fields it depends
// on.
struct AltitudeFixture : ::testing::Test {
  std::unique_ptr<TQkTracking> t = std::make_unique<TQkTracking>();
  // 19862 doubles, exactly the 158896 bytes needed for a count of 60; the double elements also
  // keep the buffer aligned for the fit.
  std::vector<double> work = std::vector<double>(158896 / 8);
  void Fill(int n, s16 sats, double (*height)(double), double step, float snr = 30.0f) {
    for (int i = 0; i < n; ++i) {
      TQkAltitudeHistoryEntry& e = t->altitudeHistory[i];
      e.measurements = sats;
      e.secondsOfWeek = 1000.0 + step * i;
      // The track function gets seconds since the first entry, not seconds of week.
      e.height = height(e.secondsOfWeek - 1000.0);
      e.vdop = 1.5 + 0.1 * i;
      e.meanSnr = snr;
    }
  }
  // c counts the entries older than the newest, so the fit covers c + 1 rows: Fill(12) goes with
  // Regress(11).
  int Regress(int c, double* alt, s16* reject, s16* state, TQkAltRegSummary* s) {
    return CalcAltitudeByRegression(work.data(), AltitudeRegressionMemSize(static_cast<s16>(c)),
                                    t->altitudeHistory, static_cast<s16>(c),
                                    static_cast<s16>(c), alt, reject, state, s);
  }
};

TEST_F(AltitudeFixture, LinearHeightTrackGivesTheHeightAtTheNewestEntry) {
  Fill(12, 7, [](double s) { return 250.0 + 0.5 * s; }, 6.0);  // 66 s: a sloped fit
  double alt = 0;
  // Starting at -1 proves that the call itself wrote the 0 expected below.
  s16 reject = -1, state = 0;
  TQkAltRegSummary summary{};
  ASSERT_GE(Regress(11, &alt, &reject, &state, &summary), 0);
  EXPECT_NEAR(alt, 250.0 + 0.5 * 66.0, 1e-6);
  EXPECT_EQ(summary.meanSatellites, 7);
  // combined VDOP: mean of the smallest floor(0.4 x 12) = 4 VDOPs over 0.4 x 12
  EXPECT_NEAR(summary.combinedVdop, (1.5 + 1.6 + 1.7 + 1.8) / 4.8, 1e-6);
  EXPECT_EQ(reject, 0);
}

TEST_F(AltitudeFixture, SpreadAgainstTheLimitsBySatelliteCount) {
  // ten rows (older count 9), newest last; deviations from the newest height
  struct Case {
    s16 sats;
    double outlier;  // the rows at sorted positions 7..9 sit this far away
    s16 reject;
  } cases[] = {{6, 110, 1}, {5, 110, 0}, {5, 125, 1}, {4, 125, 0}, {4, 140, 1}, {6, 99, 0}};
  for (const Case& c : cases) {
    Fill(10, c.sats, [](double) { return 300.0; }, 1.0);
    // The three oldest rows deviate by, for example, 110, 111 and 112 m, and the other seven by 0.
    // That rejects with six satellites but passes with five; 125 m rejects with five but passes
    // with four.
    for (int i = 0; i < 3; ++i) t->altitudeHistory[i].height = 300.0 - c.outlier - i;
    double alt = 0;
    s16 reject = -1, state = 0;
    TQkAltRegSummary summary{};
    ASSERT_GE(Regress(9, &alt, &reject, &state, &summary), 0);
    EXPECT_EQ(reject, c.reject) << c.sats << " " << c.outlier;
    EXPECT_NEAR(alt, 300.0, 0.01);  // the fit follows the majority
  }
}

TEST_F(AltitudeFixture, WeakSignalsRejectShortHistories) {
  // Flat heights leave no spread, so only the SNR of 15 can cause the rejection.
  Fill(10, 6, [](double) { return 300.0; }, 1.0, 15.0f);
  double alt;
  s16 reject = -1, state = 0;
  TQkAltRegSummary summary{};
  Regress(9, &alt, &reject, &state, &summary);
  EXPECT_EQ(reject, 1);
}

TEST_F(AltitudeFixture, RefusesSmallWorkAndShortHistories) {
  Fill(10, 6, [](double) { return 300.0; }, 1.0);
  double alt;
  s16 reject, state;
  TQkAltRegSummary summary{};
  // One byte less than the required size must already be refused.
  EXPECT_EQ(CalcAltitudeByRegression(work.data(), AltitudeRegressionMemSize(9) - 1,
                                     t->altitudeHistory, 9, 9, &alt, &reject, &state, &summary),
            EQkGeneralError2);
  EXPECT_EQ(Regress(1, &alt, &reject, &state, &summary), EQkGeneralError2);
  EXPECT_EQ(AltitudeRegressionMemSize(0), 8u * 19808u);
  EXPECT_EQ(AltitudeRegressionMemSize(60), 158896u);
}

TEST_F(AltitudeFixture, QualityGate) {
  // Six satellites pass from 13 entries and five from 18; four fail at 13. Base 1 moves the
  // six-satellite threshold to 15. A VDOP of 20 or a set database height flag fails a history that
  // would otherwise pass.
  struct Case {
    s16 count, sats, base, flag;
    double vdop;
    s16 result;
  } cases[] = {{13, 6, 0, 0, 2.0, 1}, {12, 6, 0, 0, 2.0, 0}, {18, 5, 0, 0, 2.0, 1},
               {17, 5, 0, 0, 2.0, 0}, {14, 6, 1, 0, 2.0, 0}, {15, 6, 1, 0, 2.0, 1}, {13, 6, 0, 0, 20.0, 0}, {13, 6, 0, 1, 2.0, 0},
               {13, 4, 0, 0, 2.0, 0}, {1, 6, 0, 0, 0.5, 0},  {0, 6, 0, 0, 2.0, 0}};
  for (const Case& c : cases) {
    for (auto& e : t->altitudeHistory) e = {c.sats, 0.0, 0.0, c.vdop, 0.0f};
    t->altitudeHistoryCount = c.count;
    t->altitudeRegressionBase = c.base;
    t->databaseHeightFlag = c.flag;
    EXPECT_EQ(CheckAltitudeQualityExitReg(t.get()), c.result) << c.count << " " << c.sats;
  }
}

TEST_F(AltitudeFixture, CollectionStates) {
  // State 2 moves to 4 only in the case with both VDOP 2.0 and six satellites, otherwise to 3, and
  // arms both ways. State 1 drops to 0 and state 4 stays, both unarmed.
  struct Case {
    s32 state;
    double vdop;
    s16 sats;
    s32 after;
    s16 arm;
  } cases[] = {{2, 3.0, 8, 3, 1}, {2, 2.0, 6, 4, 1}, {2, 2.0, 5, 3, 1}, {1, 2.0, 8, 0, 0},
               {4, 2.0, 8, 4, 0}};
  for (const Case& c : cases) {
    t->altitudeCollection = c.state;
    t->altitudeArm = 0;
    t->vdop = c.vdop;
    t->prepared.satelliteCount = c.sats;
    t->altitudeHistoryCount = 9;
    // A nonzero height within the nine counted entries shows that the entries are wiped along with
    // the count.
    t->altitudeHistory[3].height = 5.0;
    NeedCalcAltClear(t.get());
    EXPECT_EQ(t->altitudeCollection, c.after) << c.state;
    EXPECT_EQ(t->altitudeArm, c.arm) << c.state;
    EXPECT_EQ(t->altitudeHistoryCount, 0);
    EXPECT_EQ(t->altitudeHistory[3].height, 0.0);
  }
  // re-arming once more satellites are in view than the last regression had
  TQkAltRegSummary summary{4.0f, 5, 0};
  t->altitudeArm = 1;
  t->altitudeCollection = 3;
  t->prepared.satelliteCount = 5;
  t->vdop = 3.0;
  NeedCalcAltDecision(t.get(), &summary);
  EXPECT_EQ(t->altitudeCollection, 3);
  // Five satellites only equal the last regression's mean, so nothing moved; the sixth exceeds it
  // and restarts collection, using up the arm.
  t->prepared.satelliteCount = 6;
  NeedCalcAltDecision(t.get(), &summary);
  EXPECT_EQ(t->altitudeCollection, 1);
  EXPECT_EQ(t->altitudeArm, 0);
  EXPECT_EQ(t->altitudeRegressionBase, 1);
  EXPECT_EQ(summary.meanSatellites, 0);
}

TEST(AltitudeSnr, MeansOfBufferAndSnap) {
  TQkAltitudeHistoryEntry h[3] = {};
  h[0].meanSnr = 20.0f;
  h[1].meanSnr = 30.0f;
  float mean = -1;
  CalcMeanSnrOfBuffer(h, 2, &mean);
  EXPECT_FLOAT_EQ(mean, 25.0f);
  // An empty buffer must overwrite the earlier 25 with 0 rather than divide by zero.
  CalcMeanSnrOfBuffer(h, 0, &mean);
  EXPECT_EQ(mean, 0.0f);
  TQkPreparedList list{};
  list.measurementCount = 2;
  list.entries[0].snr = 40.0f;
  list.entries[1].snr = 20.0f;
  // A plain mean of the dB values: averaging 40 and 20 as powers would give about 37.
  CalcMeanSnrOfSnap(&list, &mean);
  EXPECT_FLOAT_EQ(mean, 30.0f);
}

}  // namespace
