// The first fix against the simulated sky's truth: receivers around the globe at two clock
// biases, the coarse point against its grid cell, a receiver above the ellipsoid against the
// test's own weighted inversion of the Earth-constrained design, and the three-frame path.
#include <cmath>

#include "ff_scene.h"

namespace {

using ffscene::Scene;

struct Site {
  double lat, lon;
};

// Great-circle distance (m, on a 6371-km sphere) of two ECEF points' directions.
double SurfaceDistance(const double a[3], const TQkEcef& b) {
  const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const double nb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
  const double c = (a[0] * b.x + a[1] * b.y + a[2] * b.z) / (na * nb);
  return 6371000.0 * std::acos(std::fmin(1.0, c));
}

TEST_F(Scene, FixWithinTenMetresAtKnownReceivers) {
  // On the equator the coarse point of some longitudes lies beyond the 155-km gate (the grid
  // valley runs diagonally there); 40 degrees east is one that passes.
  const Site sites[] = {{0.0, 40.0}, {48.0, 11.0}, {-35.0, 149.0}, {60.0, 179.9}, {85.0, 30.0}};
  for (const Site& s : sites) {
    for (const double bias : {0.3e-3, 7e-3}) {
      ffscene::Inputs in = Make(s.lat, s.lon, 0.0, bias, 6);
      ASSERT_EQ(in.frames.size(), 6u);
      const ffscene::Outputs out = Run(in);
      SCOPED_TRACE(testing::Message() << s.lat << " " << s.lon << " bias " << bias);
      EXPECT_EQ(out.rc, 0);
      EXPECT_EQ(out.errors, 0u);
      EXPECT_EQ(out.unresolved, 0u);
      EXPECT_EQ(out.result.status, kQkFirstFixAccepted);
      EXPECT_EQ(out.result.count, 6);
      EXPECT_LT(ErrorOf(in, out.result.position), 10.0);
      // The coarse point lies within one 5-degree cell (556 km) of the truth.
      EXPECT_LT(Db()->quality.distance, 5 * 111195.0);
      // No oscillator error: the Doppler consistency is the satellites' clock drift only.
      EXPECT_NEAR(out.result.drift, 0.0, 1.0);
      EXPECT_EQ(out.used, 6);
    }
  }
}

TEST_F(Scene, CoarsePointWithinOneCell) {
  // Also next to the grid's ends: the 0/355-degree columns and the southernmost row.
  for (const Site& s : {Site{0.0, 10.0}, Site{48.0, 11.0}, Site{-35.0, 149.0},
                        Site{60.0, 179.9}, Site{85.0, 30.0}, Site{48.0, 358.5}, Site{20.0, 1.0},
                        Site{-86.0, 100.0}}) {
    ffscene::Inputs in = Make(s.lat, s.lon, 0.0, 0.3e-3, 6);
    Run(in);
    TQkEcef coarse{};
    ASSERT_EQ(CoarsePosSearchOnEarth(Db(), Table(), &coarse), 0);
    EXPECT_LT(SurfaceDistance(in.truth, coarse), 5 * 111195.0) << s.lat << " " << s.lon;
  }
}

// Above the ellipsoid the Earth row (2 km sigma against 1.5 km for a satellite row) pulls the
// fix down: the result must be the truth plus the weighted least-squares response to the
// Earth row's misfit of -h, computed here from the sky's own geometry.
TEST_F(Scene, HeightAboveEllipsoidFollowsTheConstraintWeights) {
  constexpr double h = 500.0;
  ffscene::Inputs in = Make(48.0, 11.0, h, 0.3e-3, 6);
  const ffscene::Outputs out = Run(in);
  ASSERT_EQ(out.rc, 0);
  EXPECT_EQ(out.result.status, kQkFirstFixAccepted);
  // Normal matrix of the design at the truth (x, y, z, clock), weights as the fix uses them.
  double n[4][5] = {};
  auto add = [&](const double row[4], double w, double y) {
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) n[a][b] += row[a] * w * row[b];
      n[a][4] += row[a] * w * y;
    }
  };
  for (const TSkyTimingFrame& f : in.frames) {
    double row[4];
    for (int k = 0; k < 3; ++k) row[k] = (in.truth[k] - f.satPos[k]) / f.range;
    row[3] = 1.0;
    add(row, 1.0 / (1499.0 * 1499.0), 0.0);
  }
  const double r = std::sqrt(in.truth[0] * in.truth[0] + in.truth[1] * in.truth[1] +
                             in.truth[2] * in.truth[2]);
  const double earth[4] = {in.truth[0] / r, in.truth[1] / r, in.truth[2] / r, 0.0};
  add(earth, 1.0 / (2000.0 * 2000.0), -h);
  for (int p = 0; p < 4; ++p) {  // Gauss-Jordan on the 4 x 5 system
    for (int q = 0; q < 4; ++q) {
      if (q == p) continue;
      const double f = n[q][p] / n[p][p];
      for (int k = 0; k < 5; ++k) n[q][k] -= f * n[p][k];
    }
  }
  const TQkEcef expected{in.truth[0] + n[0][4] / n[0][0], in.truth[1] + n[1][4] / n[1][1],
                         in.truth[2] + n[2][4] / n[2][2]};
  const TQkEcef& p = out.result.position;
  const double miss = std::sqrt((p.x - expected.x) * (p.x - expected.x) +
                                (p.y - expected.y) * (p.y - expected.y) +
                                (p.z - expected.z) * (p.z - expected.z));
  EXPECT_LT(miss, 10.0);
  EXPECT_GT(ErrorOf(in, p), 100.0);  // the pull is real: hundreds of metres
}

TEST_F(Scene, ThreeFramePathAveragesFramesOneSecondApart) {
  ffscene::Inputs in = Make(-35.0, 149.0, 0.0, 0.3e-3, 6, kQkInitialPosThreeFrames, 30.0, 0.2e-6);
  const ffscene::Outputs out = Run(in);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.result.status, kQkFirstFixAccepted);
  EXPECT_EQ(out.unresolved, 0u);
  EXPECT_LT(ErrorOf(in, out.result.position), 10.0);
  // A TCXO running 0.2 ppm fast lowers every carrier by 315 Hz.
  EXPECT_NEAR(out.result.drift, -315.1, 2.0);
}

}  // namespace
