// Altitude check while tracking: the free fix's height against the scenario's true height, the
// thresholds on the regressed height, the covariance reset and the guards.
#include <gtest/gtest.h>

#include <cmath>

#include "fix_scene.h"
#include "position/altitude_check.h"

using namespace fixscene;

namespace {

// Altitude-regression steps: a collection in progress, the gate open, a given regressed
// height and result.
double gRegressed = 0.0;
int gRegressionResult = 0;
int gClears = 0;
int Arm(TQkTracking*) { return 0; }
s16 Ready(TQkTracking*) { return 1; }
int Regress(TQkTracking*, void*, u32, s16, s16, double* altitude, s16* reject) {
  *altitude = gRegressed;
  *reject = 0;
  return gRegressionResult;
}
int Clear(TQkTracking*) {
  ++gClears;
  return 0;
}
int MeanSnr(const TQkPreparedList*, float* mean) {
  *mean = 40.0f;
  return 0;
}

struct AltitudeScene {
  Scene s = MakeScene();
  Prepared p;
  TQkSnapshotSteps steps = kSteps;
  double trueHeight = 0.0;
  AltitudeScene() {
    Fill(p, s, 8, 30000.0, 0.0);
    steps.altitudeArm = Arm;
    steps.altitudeReady = Ready;
    steps.altitudeRegression = Regress;
    steps.altitudeClear = Clear;
    steps.meanSnr = MeanSnr;
    p.context.steps = &steps;
    TQkTracking& t = *p.tracking;
    t.userEcef = Offset(s, 50.0, 50.0, 0.0);
    t.altitudeCollection = 1;
    t.altitudeModeWord = 2;
    t.hdop = 1.2;
    t.vdop = 3.0;
    t.smoothedHorizontalSpeed = 2.5;
    t.covariances.Pr = dmatrix2(12, 12, t.covariances.storage);
    MzeroD(t.covariances.Pr, 12, 12);
    TQkEcef truth{s.receiver[0], s.receiver[1], s.receiver[2]};
    TQkLla lla{};
    Ecef2LlaC(&truth, &lla);
    trueHeight = lla.height;
    t.altitudeReference = static_cast<float>(trueHeight);
    t.referenceHeight = static_cast<s16>(trueHeight);
    gRegressionResult = 0;
    gClears = 0;
  }
};

TEST(AltitudeCheck, ThresholdsOnTheRegressedHeight) {
  struct Case {
    double offset;
    bool moves;
    double covariance;  // 0: unchanged
    s16 largeChange;
  } cases[] = {{20, false, 0, 0}, {-30, true, 600, 0}, {70, true, 1200, 0}, {150, false, 2500, 1}};
  for (const Case& c : cases) {
    AltitudeScene a;
    TQkTracking& t = *a.p.tracking;
    const float before = t.altitudeReference;
    gRegressed = before + c.offset;
    EXPECT_EQ(HandleAltitudeAfter3SatsTrack(&a.p.context), 0) << c.offset;
    // The free fix's height joined the history: the scenario's true height.
    ASSERT_EQ(t.altitudeHistoryCount, 1);
    EXPECT_NEAR(t.altitudeHistory[0].height, a.trueHeight, 1.0);
    EXPECT_EQ(t.altitudeHistory[0].measurements, 8);
    EXPECT_EQ(t.altitudeModeWord, 2);
    EXPECT_EQ(gClears, 1);
    if (c.moves) {
      EXPECT_FLOAT_EQ(t.altitudeReference, static_cast<float>(gRegressed));
      EXPECT_EQ(t.referenceHeight, static_cast<s16>(std::trunc(gRegressed)));
    } else {
      EXPECT_EQ(t.altitudeReference, before);
    }
    EXPECT_EQ(t.altitudeLargeChange, c.largeChange);
    EXPECT_EQ(t.covariances.Pr[3][3], c.covariance);
    EXPECT_EQ(t.covariances.Pr[1][2], 0.0);
  }
}

TEST(AltitudeCheck, GuardsLeaveTheHistoryUntouched) {
  struct Case {
    const char* what;
    s32 state;
    double speed;
    s16 database;
    double vdop;
  } cases[] = {{"state 0", 0, 2.5, 0, 3},     {"state 3", 3, 2.5, 0, 3},
               {"speed 2.0", 1, 2.0, 0, 3},   {"database height", 2, 2.5, 1, 3},
               {"vdop 50", 1, 2.5, 0, 50}};
  for (const Case& c : cases) {
    AltitudeScene a;
    TQkTracking& t = *a.p.tracking;
    t.altitudeCollection = c.state;
    t.smoothedHorizontalSpeed = c.speed;
    t.heightFromDatabase = c.database;
    t.vdop = c.vdop;
    HandleAltitudeAfter3SatsTrack(&a.p.context);
    EXPECT_EQ(t.altitudeHistoryCount, 0) << c.what;
    EXPECT_EQ(t.altitudeModeWord, 2) << c.what;
    EXPECT_EQ(gClears, 0) << c.what;
  }
}

TEST(AltitudeCheck, FailedRegressionKeepsReferenceAndEntry) {
  AltitudeScene a;
  TQkTracking& t = *a.p.tracking;
  const float before = t.altitudeReference;
  gRegressed = before + 70.0;
  gRegressionResult = -6;
  EXPECT_EQ(HandleAltitudeAfter3SatsTrack(&a.p.context), -6);
  EXPECT_EQ(t.altitudeReference, before);
  EXPECT_EQ(t.covariances.Pr[1][1], 0.0);
  EXPECT_EQ(t.altitudeHistoryCount, 1);
  EXPECT_EQ(gClears, 0);
}

TEST(AltitudeCheck, HistoryIsARingOfFiftyFive) {
  AltitudeScene a;
  TQkTracking& t = *a.p.tracking;
  t.altitudeHistoryCount = 55;
  gRegressed = t.altitudeReference;
  HandleAltitudeAfter3SatsTrack(&a.p.context);
  EXPECT_EQ(t.altitudeHistoryCount, 56);
  EXPECT_NEAR(t.altitudeHistory[0].height, a.trueHeight, 1.0);
}

}  // namespace
