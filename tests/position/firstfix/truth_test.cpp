// The first fix against the simulated sky's truth: receivers around the globe at two clock
// biases, the coarse point against its grid cell, receivers above the ellipsoid with and
// without the height the fix assumes, and the three-frame path.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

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

// Receivers at 0, 500 and 2000 m above the ellipsoid. The Earth row holds the fix to the
// height it assumes: with the receiver's own height the fix is as good as on the ellipsoid;
// without a height the satellites decide it. The Earth row at 0 m pulled a receiver at 500 m
// some 350 m down.
TEST_F(Scene, HeightsAboveTheEllipsoid) {
  for (const double h : {0.0, 500.0, 2000.0}) {
    for (const bool known : {true, false}) {
      SCOPED_TRACE(testing::Message() << h << " m, height " << (known ? "given" : "unknown"));
      ffscene::Inputs in = Make(48.0, 11.0, h, 0.3e-3, 6);
      const ffscene::Outputs out = Run(in, 0.0, known ? static_cast<float>(h) : kQkFirstFixHeightUnknown);
      ASSERT_EQ(out.rc, 0);
      EXPECT_EQ(out.result.status, kQkFirstFixAccepted);
      TQkLla lla{};
      NAV_ECEF2LLH(&out.result.position, &lla);
      std::printf("%6.0f m, height %s: error %6.1f m, height %7.1f m\n", h, known ? "given  " : "unknown",
                  ErrorOf(in, out.result.position), lla.height);
      EXPECT_LT(ErrorOf(in, out.result.position), 10.0);
      EXPECT_NEAR(lla.height, h, 10.0);
    }
  }
}

// The fix's horizontal error estimate against its true error: seven satellites whose code
// phases carry Gaussian noise of 6 m (0.02 chip), 60 noise seeds, two noise levels. The
// estimate is a 1-sigma horizontal (root of the east and north variances): it covers a
// circular error in about 63 % of fixes; the estimate scales with the noise, not stuck at
// the range scatter of the residuals alone.
TEST_F(Scene, ErrorEstimateCoversTheHorizontalError) {
  for (const double sigmaChips : {0.02, 0.06}) {
    SCOPED_TRACE(testing::Message() << sigmaChips << " chip");
    std::mt19937 rng(17);
    std::normal_distribution<double> noise(0.0, sigmaChips);
    int covered = 0, runs = 0;
    std::vector<double> ratio;
    for (int seed = 0; seed < 60; ++seed) {
      ffscene::Inputs in = Make(48.0, 11.0, 500.0, 0.3e-3, 7);
      // The frame and the measurement of a satellite carry one code phase.
      for (u16 i = 0; i < in.raw.count; ++i) {
        float& c = in.raw.measurements[i].codePhase;
        c = static_cast<float>(std::fmod(c + noise(rng) + 1023.0, 1023.0));
        in.list.entries[i].frames[0].codePhase = c;
      }
      const ffscene::Outputs out = Run(in, 0.0, 500.0f);
      if (out.rc != 0 || out.result.status != kQkFirstFixAccepted) continue;
      ++runs;
      const double lat = 48.0 * M_PI / 180.0, lon = 11.0 * M_PI / 180.0;
      const double dx = out.result.position.x - in.truth[0], dy = out.result.position.y - in.truth[1],
                   dz = out.result.position.z - in.truth[2];
      const double e = -std::sin(lon) * dx + std::cos(lon) * dy;
      const double n = -std::sin(lat) * std::cos(lon) * dx - std::sin(lat) * std::sin(lon) * dy + std::cos(lat) * dz;
      const double horizontal = std::hypot(e, n);
      covered += out.result.errorEstimate >= horizontal;
      ratio.push_back(out.result.errorEstimate / (sigmaChips * 293.0522));
    }
    std::sort(ratio.begin(), ratio.end());
    std::printf("%.2f chip: %d fixes, estimate covers %d, median estimate / range sigma %.2f\n", sigmaChips, runs,
                covered, ratio[ratio.size() / 2]);
    ASSERT_GE(runs, 55);
    EXPECT_GE(covered, 0.5 * runs);
    EXPECT_LE(covered, 0.9 * runs);
    // An HDOP-scaled sigma: above the range noise (HDOP > 1), well below ten times it.
    EXPECT_GT(ratio[ratio.size() / 2], 0.7);
    EXPECT_LT(ratio[ratio.size() / 2], 4.0);
  }
}

// Weak satellites (a search SNR of 6 dB, as a 27 dB-Hz sky gives in 256 ms) measured with the
// code scatter such a sky shows (0.17 chip, 50 m), five to seven of them, 20 noise seeds each:
// the horizontal estimate covers the true error in at least 68 % of fixes, is never below the
// 10th percentile of the errors, and a fix more than 100 m off lies within twice its estimate.
TEST_F(Scene, WeakSatellitesGiveAnHonestErrorEstimate) {
  std::mt19937 rng(29);
  std::normal_distribution<double> noise(0.0, 0.17);
  std::vector<double> error, estimate;
  for (const int count : {5, 6, 7})
    for (int seed = 0; seed < 20; ++seed) {
      ffscene::Inputs in = Make(48.0, 11.0, 500.0, 0.3e-3, count);
      for (u16 i = 0; i < in.raw.count; ++i) {
        float& c = in.raw.measurements[i].codePhase;
        c = static_cast<float>(std::fmod(c + noise(rng) + 1023.0, 1023.0));
        in.list.entries[i].frames[0].codePhase = c;
        in.raw.measurements[i].snr = 6.0f;
      }
      const ffscene::Outputs out = Run(in, 0.0, 500.0f);
      if (out.rc != 0 || out.result.status != kQkFirstFixAccepted) continue;
      const double lat = 48.0 * M_PI / 180.0, lon = 11.0 * M_PI / 180.0;
      const double dx = out.result.position.x - in.truth[0], dy = out.result.position.y - in.truth[1],
                   dz = out.result.position.z - in.truth[2];
      const double e = -std::sin(lon) * dx + std::cos(lon) * dy;
      const double n = -std::sin(lat) * std::cos(lon) * dx - std::sin(lat) * std::sin(lon) * dy + std::cos(lat) * dz;
      error.push_back(std::hypot(e, n));
      estimate.push_back(out.result.errorEstimate);
    }
  ASSERT_GE(error.size(), 50u);
  std::vector<double> sorted = error;
  std::sort(sorted.begin(), sorted.end());
  const double p10 = sorted[sorted.size() / 10];
  int covered = 0;
  for (size_t i = 0; i < error.size(); ++i) {
    covered += estimate[i] >= error[i];
    EXPECT_GE(estimate[i], p10) << "fix " << i;
    if (error[i] > 100.0) {
      EXPECT_GE(2.0 * estimate[i], error[i]) << "fix " << i;
    }
  }
  std::printf("%zu weak fixes: error median %.1f m, 95th %.1f m; estimate covers %d\n", error.size(),
              sorted[sorted.size() / 2], sorted[sorted.size() * 95 / 100], covered);
  EXPECT_GE(covered, static_cast<int>(std::ceil(0.68 * static_cast<double>(error.size()))));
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

namespace {

// The interpolated grid point alone lay 200 km and more from receivers on the equator and in
// mid latitudes, beyond the 155-km gate between the coarse and the solved position, so that
// a good fix was refused: refined on the Doppler consistency, the coarse point lies within
// 20 km and every fix is accepted.
TEST_F(Scene, CoarsePointRefinedNearTheReceiverAndTheFixAccepted) {
  std::vector<double> distances;
  for (const double lon : {0.0, 10.0, 25.0, 55.0, 100.0, 170.0, 250.0, 320.0}) {
    for (const double lat : {0.0, 46.5, -30.0}) {
      SCOPED_TRACE(testing::Message() << lat << " " << lon);
      ffscene::Inputs in = Make(lat, lon, 0.0, 0.3e-3, 6);
      ASSERT_EQ(in.frames.size(), 6u);
      const ffscene::Outputs out = Run(in);
      EXPECT_EQ(out.rc, 0);
      EXPECT_EQ(out.result.status, kQkFirstFixAccepted);
      EXPECT_LT(ErrorOf(in, out.result.position), 10.0);
      TQkEcef coarse{};
      ASSERT_EQ(CoarsePosSearchOnEarth(Db(), Table(), &coarse), 0);
      distances.push_back(SurfaceDistance(in.truth, coarse));
    }
  }
  EXPECT_LT(*std::max_element(distances.begin(), distances.end()), 20000.0);
}

}  // namespace
