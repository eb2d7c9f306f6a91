// Single-snap velocity fit on synthetic range rates of a receiver with known velocity and
// drift, and the tables of the velocity judgements.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/history.h"
#include "common/result_codes.h"
#include "position/lms_solver.h"
#include "position/velocity_fit.h"
#include "position/velocity_quality.h"
#include "records/tracking.h"

namespace {

// Checks the velocity solver against range rates computed from a known receiver velocity and
// drift, then the functions that judge its result. Snap fills the tracking record with satellites
// and range rates; the solver reads that record and hands back velocity, drift, agreement and the
// number of large residuals through its arguments. The judgement tests bypass the solver and
// either write residuals, counters or geometry into the record or pass literal arrays. Each
// fixture test has its own record and work pad, so the inputs must be set before the call under
// test.
constexpr double kPi = 3.141592653589793;

struct VelocityFixture : ::testing::Test {
  std::unique_ptr<TQkTracking> t = std::make_unique<TQkTracking>();
  // Held as doubles so the byte pad is aligned for double values; the record only borrows it
  // through workPad.
  std::vector<double> pad = std::vector<double>(kQkRankResultsMemSize / 8);
  void SetUp() override {
    t->workPad = reinterpret_cast<u8*>(pad.data());
    t->workPadSize = kQkRankResultsMemSize;
    // About 6.33e6 m from the Earth's centre, so roughly at its surface.
    t->userEcef = {4.0e6, 1.0e6, 4.8e6};
  }
  // n satellites around the sky; range rate = line of sight . (v_sat - v_user) + drift, plus
  // errors[k] on satellite k.
  void Snap(int n, const double user[3], double drift, const std::vector<double>& errors = {}) {
    t->prepared.satelliteCount = t->prepared.measurementCount = static_cast<s16>(n);
    for (int k = 0; k < n; ++k) {
      // Elevations run from 20 to below 80 degrees in mixed order: with n = 8, satellite 1 gets 20
      // + 60 * 7 / 8 = 72.5 and satellite 2 gets 65. An n that is a multiple of 7 puts them all at
      // 20 degrees, where vertical speed and drift look alike in the range rates.
      double el = (20.0 + 60.0 * ((k * 7) % n) / n) * kPi / 180, az = 2 * kPi * k / n;
      double l[3] = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
      double v[3] = {1500.0 - 300.0 * k, -800.0 + 150.0 * k, 400.0};
      // The receiver is the origin of the local frame, so the direction to this position is l
      // again.
      t->satPositionLocal[k] = {2.1e7 * l[0], 2.1e7 * l[1], 2.1e7 * l[2]};
      t->satVelocityLocal[k] = {v[0], v[1], v[2]};
      double rate = l[0] * (v[0] - user[0]) + l[1] * (v[1] - user[1]) + l[2] * (v[2] - user[2]) +
                    drift + (k < static_cast<int>(errors.size()) ? errors[k] : 0.0);
      // A float near 1500 has steps of about 1.2e-4, which limits how tight the tolerances below
      // can be.
      t->prepared.entries[k].doppler = static_cast<float>(rate);
    }
  }
};

TEST_F(VelocityFixture, RecoversVelocityAndDriftWithoutWritingToStdout) {
  const double user[3] = {2.0, 10.0, -0.5};  // north, east, up
  Snap(8, user, 50.0);
  TQkUserPosTraject traj{};
  double drift = 0;
  // Both start at -1, which neither check accepts, so the call has to write them.
  s16 agreement = -1, large = -1;
  testing::internal::CaptureStdout();
  int rc = SolveFirstFixVelocityGetVel_a2(t.get(), &drift, &agreement, 1, &traj, 1, 2.0f, &large, 2);
  // The capture ends before the first ASSERT, which could otherwise leave the test with stdout
  // still redirected.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GE(rc, 0);
  EXPECT_EQ(out, "");
  EXPECT_NEAR(traj.velocity[0], 2.0, 0.01);
  EXPECT_NEAR(traj.velocity[1], 10.0, 0.01);
  EXPECT_NEAR(traj.velocity[2], -0.5, 0.01);
  EXPECT_NEAR(drift, 50.0, 0.01);
  EXPECT_EQ(agreement, 1);
  EXPECT_EQ(large, 0);
  for (int k = 0; k < 8; ++k) EXPECT_LT(t->velocityResiduals[k], 0.01);
  EXPECT_GT(t->hdop, 0.0);
}

// Three range rates cannot fix three velocity components and a drift, so the vertical one has to
// be held; the simulated receiver has none, and the other three unknowns come out right.
TEST_F(VelocityFixture, ThreeSatellitesHoldTheVerticalVelocityAtZero) {
  const double user[3] = {3.0, -4.0, 0.0};
  Snap(3, user, 20.0);
  TQkUserPosTraject traj{};
  double drift = 0;
  s16 agreement = 0, large = 0;
  ASSERT_GE(SolveFirstFixVelocityGetVel_a2(t.get(), &drift, &agreement, 1, &traj, 0, 2.0f, &large, 2), 0);
  EXPECT_NEAR(traj.velocity[0], 3.0, 1e-3);
  EXPECT_NEAR(traj.velocity[1], -4.0, 1e-3);
  EXPECT_NEAR(traj.velocity[2], 0.0, 1e-3);
  EXPECT_NEAR(drift, 20.0, 1e-3);
}

TEST_F(VelocityFixture, TooManyLargeResidualsGiveNoAgreement) {
  const double user[3] = {2.0, 10.0, 0.0};
  // ten satellites: the clean ones fix the solution, three keep large residuals (allowed 2)
  Snap(10, user, 50.0, {0.0, 6.0, 0.0, -7.0, 8.0});
  TQkUserPosTraject traj{};
  // Velocity, drift and agreement start non-zero, so the zeros checked below prove that the call
  // cleared them.
  traj.velocity[1] = 99.0;
  double drift = 1;
  s16 agreement = 1, large = 0;
  int rc = SolveFirstFixVelocityGetVel_a2(t.get(), &drift, &agreement, 1, &traj, 0, 2.0f, &large, 2);
  // Lack of agreement is reported through the agreement flag, not through a negative return code.
  EXPECT_GE(rc, 0);
  EXPECT_EQ(large, 3);
  EXPECT_EQ(agreement, 0);
  EXPECT_EQ(traj.velocity[1], 0.0);
  EXPECT_EQ(drift, 0.0);
}

TEST_F(VelocityFixture, OneLargeResidualIsRemovedBeforeTheCrossCheck) {
  const double user[3] = {2.0, 10.0, 0.0};
  Snap(8, user, 50.0, {0.0, 0.0, 6.0});
  TQkUserPosTraject traj{};
  double drift = 0;
  s16 agreement = 0, large = 0;
  ASSERT_GE(SolveFirstFixVelocityGetVel_a2(t.get(), &drift, &agreement, 1, &traj, 0, 2.0f, &large, 2), 0);
  // The 6 m/s error on satellite 2 is counted, yet the east speed still comes out within 0.01 of
  // 10, so it no longer weighs on the answer.
  EXPECT_EQ(large, 1);
  EXPECT_EQ(agreement, 1);
  EXPECT_NEAR(traj.velocity[1], 10.0, 0.01);
}

TEST_F(VelocityFixture, StandingReceiverGivesZeroVelocityAndTheMeanDrift) {
  const double user[3] = {0.0, 0.0, 0.0};
  Snap(7, user, 35.0, {0.1, -0.2, 0.1, 0.0, 0.2, -0.1, 0.0});
  TQkUserPosTraject traj{};
  traj.velocity[0] = 5.0;
  double drift = 0;
  s16 agreement = 0, large = 0;
  EXPECT_EQ(SolveFirstFixVelocityGetVel_a2(t.get(), &drift, &agreement, 1, &traj, 0, 2.0f, &large, 2), 0);
  EXPECT_EQ(traj.velocity[0], 0.0);
  // The seven errors add up to 0.1, so the mean drift is 35 + 0.1 / 7, about 35.014.
  EXPECT_NEAR(drift, 35.0 + 0.1 / 7, 1e-3);
  EXPECT_EQ(agreement, 1);
}

TEST_F(VelocityFixture, RefusesTwoSatellitesAndASmallPad) {
  const double user[3] = {0, 0, 0};
  Snap(2, user, 0.0);
  TQkUserPosTraject traj{};
  double drift;
  s16 a, l;
  EXPECT_EQ(SolveFirstFixVelocityGetVel_a2(t.get(), &drift, &a, 1, &traj, 0, 2.0f, &l, 2), EQkGeneralError2);
  // Five satellites are enough for a fit, which leaves the pad, one byte short of the solver's
  // size, as the only ground for refusal.
  Snap(5, user, 0.0);
  t->workPadSize = kQkLmsSolverSize - 1;
  EXPECT_EQ(SolveFirstFixVelocityGetVel_a2(t.get(), &drift, &a, 1, &traj, 0, 2.0f, &l, 2), EQkGeneralError2);
}

// ---- judgements ----------------------------------------------------------------------------

TEST_F(VelocityFixture, ResidualCountsAndVerticalRatio) {
  t->prepared.measurementCount = 5;
  // Unsorted on purpose. In order they are 0.1, 0.3, 0.9, 1.2 and 2.0: two lie below 0.5 and three
  // below 1.0.
  const double res[5] = {1.2, 0.3, 0.9, 2.0, 0.1};
  for (int i = 0; i < 5; ++i) t->velocityResiduals[i] = res[i];
  TQkUserPosTraject traj{};
  traj.velocity[0] = 3.0;  // 3 m/s horizontal, 1 m/s vertical: horizontal floored at 4
  traj.velocity[2] = 1.0;
  double ratio = 0;
  s16 b05 = -1, b10 = -1, bad = -1;
  HandleVelocitySituationUtil(t.get(), &ratio, &b05, &b10, &traj, &bad);
  EXPECT_DOUBLE_EQ(ratio, 0.25);
  EXPECT_EQ(b05, 2);
  EXPECT_EQ(b10, 3);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(t->velocityResiduals[0], 0.1);  // sorted in place
  // no residual below either threshold: both counts are 0
  for (int i = 0; i < 5; ++i) t->velocityResiduals[i] = 3.0 + i;
  // With 3 m/s on the other axis this makes a horizontal speed of about 85.05 m/s.
  traj.velocity[1] = 85.0;
  HandleVelocitySituationUtil(t.get(), &ratio, &b05, &b10, &traj, &bad);
  EXPECT_EQ(b05, 0);
  EXPECT_EQ(b10, 0);
  EXPECT_EQ(bad, 1);
}

TEST_F(VelocityFixture, ClassificationTable) {
  struct Case {
    s32 mode;
    s16 n, removed;
    double quality;
    s16 usable;
  } cases[] = {{1, 8, 3, 0, 0}, {1, 8, 2, 0, 1}, {0, 8, 6, 99, 1}, {1, 5, 1, 0, 0},
               {1, 6, 1, 0, 1}, {1, 6, 1, 71, 0}, {2, 6, 1, 71, 1}};
  // Neighbouring rows differ in one input to show a limit: in mode 1, two removed of eight pass
  // and three do not, and quality 71 fails a solution that 0 lets through. Modes 0 and 2 accept
  // rows of the kind mode 1 refuses.
  for (const Case& c : cases) {
    t->velocityClassification = c.mode;
    s16 usable = -1;
    VelocitySolutionClassify(c.n, c.removed, t.get(), c.quality, &usable);
    EXPECT_EQ(usable, c.usable) << c.mode << " " << c.n << "/" << c.removed;
  }
}

TEST(RegressionJudgement, HeadingsAndVerticalSpeed) {
  // The heading is 90 degrees minus the angle, wrapped into 0 to 360: 100 degrees gives -10 and so
  // 350.
  EXPECT_NEAR(RegressionHeading(-30.0 * kPi / 180), 120.0, 1e-9);
  EXPECT_NEAR(RegressionHeading(100.0 * kPi / 180), 350.0, 1e-9);
  EXPECT_NEAR(RegressionHeading(90.0 * kPi / 180), 0.0, 1e-9);
  // The result keeps its sign but is held to a limit that grows with the second argument: 2 at 10
  // and 24 at 200. A value of 1 is within the limit and passes unchanged.
  EXPECT_DOUBLE_EQ(RegressionVerticalSpeed(30.0, 10.0), 2.0);
  EXPECT_DOUBLE_EQ(RegressionVerticalSpeed(-30.0, 200.0), -24.0);
  EXPECT_DOUBLE_EQ(RegressionVerticalSpeed(1.0, 10.0), 1.0);
}

TEST(RegressionJudgement, ResidualStatistics) {
  // 6 older rows then 4 newest; threshold 2
  const double res[10] = {0.5, 3.0, 1.0, 0.2, 1.5, 0.1, 2.5, 0.4, 0.3, 0.6};
  double scratch[90], frac, newest, trimmed;
  SortUtilsForRegression(scratch, res, 2.0, 6, 10, &frac, &newest, &trimmed);
  // Above the threshold of 2 lie 3.0 and 2.5, so 2 of 10 rows; among the four newest only 2.5
  // does, so 1 of 4.
  EXPECT_DOUBLE_EQ(frac, 0.2);
  EXPECT_DOUBLE_EQ(newest, 0.25);
  // 8 values at or below the threshold, without their lowest 2: 0.3 0.4 0.5 0.6 1.0 1.5
  EXPECT_NEAR(trimmed, (0.3 + 0.4 + 0.5 + 0.6 + 1.0 + 1.5) / 6, 1e-12);
  double mean = -1;
  const double one[1] = {4.0};
  FindMeanSort(one, 0, 1, &mean);
  EXPECT_EQ(mean, 4.0);
  // Leaving out the single value leaves nothing to average, and the result is 0 rather than a
  // division by zero.
  FindMeanSort(one, 1, 1, &mean);
  EXPECT_EQ(mean, 0.0);
}

TEST_F(VelocityFixture, BadVelocityCounterSteps) {
  struct Case {
    s16 situation, before, after;
    float error;
  } cases[] = {{1, 0, 0, 42.0f},       {0, 0, 1, 500.0f},      {1, 2, 1, 500.0f},
               {1, 5, 6, 500.0f},      {-1, 2, 4, 500.0f},     {0, 32766, 32766, 500.0f},
               {-1, -32766, 4, 500.0f}, {2, -5, -5, 42.0f}};
  t->prepared.measurementCount = 3;  // too few residuals for the regression
  // Situation 0 counts up and stops at 32766, so the s16 cannot overflow. Situation 1 counts down
  // from 2 but up from 5, and -1 sets the counter to 4 from either side of zero. Rows expecting 42
  // leave the tracking error as it was set.
  for (const Case& c : cases) {
    t->badVelocityCounter = c.before;
    t->trackingError = 42.0f;
    TQkUserPosTraject copy{}, traj{};
    traj.acceleration[1] = 2.0;
    traj.velocity[0] = 7.0;
    EXPECT_EQ(HandleBadVelocitySituationREG(t.get(), &copy, &traj, c.situation), 0);
    EXPECT_EQ(t->badVelocityCounter, c.after) << c.situation << " " << c.before;
    EXPECT_EQ(t->trackingError, c.error) << c.situation << " " << c.before;
    if (c.error == 500.0f) {
      EXPECT_EQ(copy.velocity[0], 7.0);
      // The velocity is taken over without the acceleration, which was 2.0 in the source.
      EXPECT_EQ(copy.acceleration[1], 0.0);
      EXPECT_EQ(t->velocityNoise, 1.5);
    }
  }
}

TEST_F(VelocityFixture, RegressionAtStartIsSkippedForPoorGeometry) {
  TQkHistory* history = nullptr;
  // The history stays empty and belongs to the test; the record only points to it.
  ASSERT_EQ(QkHistoryCreate(&history, sizeof(TQkRankEpoch), 6), 0);
  t->history = history;
  t->prepared.satelliteCount = 12;
  double bias = 77.0, q = 0;
  t->hdop = 60.0;  // 60 x 7 = 420: skipped
  // Set beforehand so that the check below shows a skipped run clearing it.
  t->regression.accepted = 1;
  EXPECT_EQ(CalcRegressionBadVelFFix(t.get(), &bias, 0, 5.0, &q), 0);
  EXPECT_EQ(t->regression.accepted, 0);
  // Even a skipped run stores the given bias and the user position in the regression state.
  EXPECT_EQ(t->regression.bias, 77.0);
  EXPECT_EQ(t->regression.ecef[0], t->userEcef.x);
  t->hdop = 0.3;  // 0.5 x 7 = 3.5: the regression runs (and finds no history)
  EXPECT_EQ(CalcRegressionBadVelFFix(t.get(), &bias, 0, 5.0, &q), EQkGeneralError2);
  QkHistoryDestroy(&history);
}

}  // namespace
