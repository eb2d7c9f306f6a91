// Fix prediction on exact straight lines and parabolas: the prediction at time 0 matches the
// analytic value, the position model follows the predicted speed.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/result_codes.h"
#include "records/nav_result.h"
#include "position/fix_prediction.h"
#include "records/tracking.h"

namespace {

struct Track {
  double p0[3] = {4.1e6, 0.9e6, 4.8e6};  // ECEF at time 0
  double v[3];                            // ECEF velocity, m/s
  double a[3];                            // ECEF acceleration, m/s^2
  double vel0[3];                         // north, up, east velocity at time 0
  double velSlope[3];
  double velCurve[3];
};

std::vector<TQkFixHistoryEntry> Make(const Track& k, int n, int positionOrder) {
  std::vector<TQkFixHistoryEntry> h(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double t = -0.5 - (n - 1 - i);
    TQkFixHistoryEntry& e = h[static_cast<size_t>(i)];
    for (int j = 0; j < 3; ++j) {
      e.ecef[j] = k.p0[j] + (positionOrder >= 1 ? k.v[j] * t : 0.0) +
                  (positionOrder >= 2 ? k.a[j] * t * t : 0.0);
      e.velocity[j] = k.vel0[j] + k.velSlope[j] * t + k.velCurve[j] * t * t;
    }
    e.driftTerm = 5.0 + 0.1 * t;
    e.clockBias = 1000.0 + 30.0 * t;
    e.time = t;
    e.hdop = 1.0 + 0.1 * i;
  }
  return h;
}

class Predict : public ::testing::Test {
 protected:
  std::vector<double> scratch = std::vector<double>(kQkLmsSolverSize / 8);
};

TEST_F(Predict, ExactTracksGiveTheAnalyticValue) {
  struct Case {
    double speed;       // horizontal, from the velocity fields
    int entries;
    int positionOrder;  // what the chosen model can follow exactly
    bool curvedVelocity;
  } cases[] = {{0.5, 7, 0, false}, {3.0, 7, 1, false}, {7.0, 8, 2, true}, {12.0, 8, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    Track k{};
    k.v[0] = 3.0; k.v[1] = -2.0; k.v[2] = 1.0;
    k.a[0] = 0.2; k.a[1] = 0.1; k.a[2] = -0.05;
    k.vel0[0] = c.speed * 0.6;  // north
    k.vel0[2] = c.speed * 0.8;  // east
    k.vel0[1] = 0.3;            // up
    k.velSlope[0] = 0.02;
    k.velCurve[2] = c.curvedVelocity ? 0.01 : 0.0;
    auto h = Make(k, c.entries, c.positionOrder);
    TQkFixPrediction out{};
    ASSERT_GE(QkTrackingPredictFFPos(scratch.data(), kQkLmsSolverSize, h.data(),
                                     static_cast<u32>(h.size()), &out), 0);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(out.ecef[j], k.p0[j], 1e-6) << j;
    EXPECT_NEAR(out.velocity[0], k.vel0[0], 1e-6);
    EXPECT_NEAR(out.velocity[1], k.vel0[2], 1e-6);
    EXPECT_NEAR(out.velocity[2], k.vel0[1], 1e-6);
    EXPECT_NEAR(out.clockBias, 1000.0, 1e-6);
    EXPECT_NEAR(out.clockSlope, -30.0, 1e-6);  // slope of the differences last - entry
    EXPECT_NEAR(out.driftTerm, 5.0, 1e-6);
    EXPECT_NEAR(out.driftSlope, 0.1, 1e-6);
    EXPECT_NEAR(out.meanHdop, 1.0 + 0.05 * (c.entries - 1), 1e-12);
  }
}

TEST_F(Predict, FastReceiversUseOnlyTheNewestEntries) {
  for (auto [speed, newest] : {std::pair{12.0, 10}, std::pair{7.0, 15}}) {
    SCOPED_TRACE(speed);
    Track k{};
    k.v[0] = 8.0; k.a[1] = 0.3;
    k.vel0[2] = speed;
    auto h = Make(k, 30, 2);
    // the older entries leave the parabola: they must not enter the position fit
    for (int i = 0; i < 30 - newest; ++i) h[static_cast<size_t>(i)].ecef[1] += 500.0 + 40.0 * i;
    TQkFixPrediction out{};
    ASSERT_GE(QkTrackingPredictFFPos(scratch.data(), kQkLmsSolverSize, h.data(), 30, &out), 0);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(out.ecef[j], k.p0[j], 1e-6) << j;
  }
}

TEST_F(Predict, LargeClockBiasIsKeptWithoutSlope) {
  Track k{};
  auto h = Make(k, 6, 0);
  for (auto& e : h) e.clockBias = 150000.0 + 30.0 * e.time;
  TQkFixPrediction out{};
  ASSERT_GE(QkTrackingPredictFFPos(scratch.data(), kQkLmsSolverSize, h.data(), 6, &out), 0);
  EXPECT_EQ(out.clockBias, h.back().clockBias);
  EXPECT_EQ(out.clockSlope, 0.0);
}

TEST_F(Predict, RefusesSmallScratchAndShortHistories) {
  Track k{};
  auto h = Make(k, 4, 0);
  TQkFixPrediction out{};
  EXPECT_EQ(QkTrackingPredictFFPos(scratch.data(), kQkLmsSolverSize - 1, h.data(), 4, &out),
            EQkGeneralError2);
  EXPECT_EQ(QkTrackingPredictFFPos(scratch.data(), kQkLmsSolverSize, h.data(), 1, &out),
            EQkGeneralError2);
  EXPECT_GE(QkTrackingPredictFFPos(scratch.data(), kQkLmsSolverSize, h.data(), 2, &out), 0);
}

TEST(RegressionResult, ReportsTheRegressionSolution) {
  auto t = std::make_unique<TQkTracking>();
  TQkNavResult nav{};
  t->navResult = &nav;
  // WGS-84: 1000 m above the equator at longitude 90 degrees east.
  t->regressionPosition = TQkEcef{0.0, 6378137.0 + 1000.0, 0.0};
  t->regressionVelocity[0] = 1.5;
  t->regressionVelocity[1] = -2.5;
  t->regressionVelocity[2] = 0.25;
  t->snapTime = TQkAgpsTime{2190, 0, 520200, 5000};
  t->pdop = 2.0;
  t->hdop = 1.2;
  t->vdopAltitude = 1.6;
  t->vdop = 1.9;
  t->meanSquareResidual = 4.5;
  t->ellipseSemiMajor = 12.0;
  t->satellitesUsed = 31;  // more than the result holds
  for (int i = 0; i < 31; ++i) t->measTable.svid[i] = static_cast<u16>(i + 1);
  EXPECT_EQ(UpdateNavResultsRegression(t.get()), 0);
  EXPECT_NEAR(nav.latitude, 0.0, 1e-12);
  EXPECT_NEAR(nav.longitude, 1.5707963267948966, 1e-12);
  EXPECT_NEAR(nav.height, 1000.0, 1e-6);
  EXPECT_NEAR(t->userLla.height, 1000.0, 1e-6);
  EXPECT_EQ(nav.ecef[1], 6378137.0 + 1000.0);
  EXPECT_EQ(nav.velocity[1], -2.5);
  EXPECT_EQ(nav.time.nanoseconds, 5000u);
  EXPECT_EQ(nav.pdop, 2.0);
  EXPECT_EQ(nav.pdopSecond, 2.0);
  EXPECT_EQ(nav.vdop, 1.6);
  EXPECT_EQ(nav.vdopCurrent, 1.9);
  EXPECT_EQ(nav.meanSquareResidual, 4.5);
  EXPECT_EQ(nav.ellipseSemiMajor, 12.0);
  EXPECT_EQ(nav.satellitesUsed, kQkNavResultSvids);
  EXPECT_EQ(nav.svids[28], 29);
  EXPECT_EQ(UpdateNavResultsRegression(nullptr), EQkGeneralError2);
}

}  // namespace
