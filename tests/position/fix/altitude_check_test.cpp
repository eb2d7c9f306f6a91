// Altitude check while tracking: the free fix's height against the scenario's true height, the
// thresholds on the regressed height, the covariance reset and the guards.
#include <gtest/gtest.h>

#include <cmath>

#include "fix_scene.h"
#include "position/altitude_check.h"
#include "position/altitude_regression.h"

using namespace fixscene;

namespace {

// A tracking context with a collection in progress and an altitude history of 20 earlier fixes,
// 5 s apart, all at the true height plus a given offset: the regression over the history and
// the new free fix then gives about that height.
struct AltitudeScene {
  Scene s = MakeScene();
  Prepared p;
  TQkAltRegSummary summary{};
  double trueHeight = 0.0;
  explicit AltitudeScene(double historyOffset = 0.0, int entries = 20) {
    Fill(p, s, 8, 30000.0, 0.0);
    TQkTracking& t = *p.tracking;
    t.userEcef = Offset(s, 50.0, 50.0, 0.0);
    t.altitudeCollection = 1;
    t.altitudeModeWord = 2;
    t.smoothedHorizontalSpeed = 2.5;
    t.covariances.n = 12;
    t.covariances.Pr = dmatrix2(12, 12, t.covariances.storage);
    MzeroD(t.covariances.Pr, 12, 12);
    TQkEcef truth{s.receiver[0], s.receiver[1], s.receiver[2]};
    TQkLla lla{};
    Ecef2LlaC(&truth, &lla);
    trueHeight = lla.height;
    t.altitudeReference = static_cast<float>(trueHeight);
    t.referenceHeight = static_cast<s16>(trueHeight);
    for (int i = 0; i < entries; ++i) {
      TQkAltitudeHistoryEntry& e = t.altitudeHistory[i];
      e.measurements = 8;
      e.height = trueHeight + historyOffset;
      e.secondsOfWeek = t.snapTime.seconds - 5.0 * (entries - i);
      e.vdop = 3.0;
      e.meanSnr = 40.0f;
    }
    t.altitudeHistoryCount = static_cast<s16>(entries);
  }
  int Run() { return HandleAltitudeAfter3SatsTrack(&p.context, &summary); }
};

TEST(AltitudeCheck, ThresholdsOnTheRegressedHeight) {
  struct Case {
    double offset;
    bool moves;
    double covariance;  // 0: unchanged
    s16 largeChange;
  } cases[] = {{20, false, 0, 0}, {-30, true, 600, 0}, {70, true, 1200, 0}, {150, false, 2500, 1}};
  for (const Case& c : cases) {
    AltitudeScene a(c.offset);
    TQkTracking& t = *a.p.tracking;
    const float before = t.altitudeReference;
    EXPECT_GE(a.Run(), 0) << c.offset;
    EXPECT_EQ(t.altitudeModeWord, 2);
    // The request ended and the history was emptied.
    EXPECT_EQ(t.altitudeHistoryCount, 0);
    EXPECT_EQ(t.altitudeCollection, 0);
    if (c.moves) {
      EXPECT_NEAR(t.altitudeReference, a.trueHeight + c.offset, 1.0) << c.offset;
      EXPECT_EQ(t.referenceHeight, static_cast<s16>(std::trunc(t.altitudeReference)));
    } else {
      EXPECT_EQ(t.altitudeReference, before) << c.offset;
    }
    if (c.largeChange) {
      EXPECT_NEAR(t.regressedHeight, a.trueHeight + c.offset, 1.0);
    }
    EXPECT_EQ(t.altitudeLargeChange, c.largeChange);
    EXPECT_EQ(t.covariances.Pr[3][3], c.covariance);
    EXPECT_EQ(t.covariances.Pr[1][2], 0.0);
  }
}

TEST(AltitudeCheck, TheFreeFixJoinsTheHistoryAtTheTrueHeight) {
  AltitudeScene a(0.0, 3);  // too short a history for the regression
  TQkTracking& t = *a.p.tracking;
  a.Run();
  ASSERT_EQ(t.altitudeHistoryCount, 4);
  EXPECT_NEAR(t.altitudeHistory[3].height, a.trueHeight, 1.0);
  EXPECT_EQ(t.altitudeHistory[3].measurements, 8);
  EXPECT_EQ(t.altitudeHistory[3].secondsOfWeek, t.snapTime.seconds);
  EXPECT_FLOAT_EQ(t.altitudeHistory[3].meanSnr, 40.0f);
  EXPECT_GT(t.altitudeHistory[3].vdop, 0.5);
  EXPECT_LT(t.altitudeHistory[3].vdop, 10.0);
  EXPECT_EQ(t.altitudeModeWord, 2);
}

TEST(AltitudeCheck, GuardsLeaveTheHistoryUntouched) {
  struct Case {
    const char* what;
    s32 state;
    double speed;
    s16 database;
  } cases[] = {{"state 0", 0, 2.5, 0},
               {"state 3", 3, 2.5, 0},
               {"speed 2.0", 1, 2.0, 0},
               {"database height", 2, 2.5, 1}};
  for (const Case& c : cases) {
    AltitudeScene a(70.0);
    TQkTracking& t = *a.p.tracking;
    t.altitudeCollection = c.state;
    t.smoothedHorizontalSpeed = c.speed;
    t.heightFromDatabase = c.database;
    a.Run();
    EXPECT_EQ(t.altitudeHistoryCount, 20) << c.what;
    EXPECT_EQ(t.altitudeModeWord, 2) << c.what;
    EXPECT_EQ(t.altitudeCollection, c.state) << c.what;
    EXPECT_EQ(t.covariances.Pr[1][1], 0.0) << c.what;
  }
}

TEST(AltitudeCheck, FailedRegressionKeepsReferenceAndEntry) {
  // A work pad too small for the regression, and a history spread too widely.
  for (int k = 0; k < 2; ++k) {
    AltitudeScene a(70.0);
    TQkTracking& t = *a.p.tracking;
    if (k == 0) t.workPadSize = 1000;
    if (k == 1)
      for (int i = 0; i < 20; ++i) t.altitudeHistory[i].height += i % 2 ? 300.0 : -300.0;
    const float before = t.altitudeReference;
    const int r = a.Run();
    if (k == 0) {
      EXPECT_EQ(r, -6);
    }
    EXPECT_EQ(t.altitudeReference, before) << k;
    EXPECT_EQ(t.covariances.Pr[1][1], 0.0) << k;
    EXPECT_EQ(t.altitudeHistoryCount, 21) << k;
    EXPECT_EQ(t.altitudeCollection, 1) << k;
  }
}

TEST(AltitudeCheck, HistoryIsARingOfFiftyFive) {
  AltitudeScene a(0.0, 55);
  TQkTracking& t = *a.p.tracking;
  t.databaseHeightFlag = 1;  // the regression stays closed: the entry can be seen
  t.altitudeHistory[0].height = 0.0;
  a.Run();
  EXPECT_EQ(t.altitudeHistoryCount, 56);
  EXPECT_NEAR(t.altitudeHistory[0].height, a.trueHeight, 1.0);
}

}  // namespace
