// Filter consistency with known noise: a truth state driven by x(k+1) = F x(k) + w with w drawn
// from exactly the range filter's diagonal process noise, pseudoranges and range rates computed
// from the true geometry (8 fixed lines of sight, satellites 20,000 km away) with noise drawn
// from R, and the filter run through its own steps. Over 20 seeds the seed-averaged normalised
// estimation error squared (12 degrees of freedom) and innovation squared (16) must stay in
// their 95 % chi-square bands at nearly every step: a wrong F, Q, sign or transpose breaks it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kalman_fixture.h"
#include "records/tracking.h"
#include "tracknav/kalman_steps.h"

namespace {

constexpr int kSeeds = 20;
constexpr int kSteps = 2000;
constexpr int kSats = 8;
constexpr double kRangeVar = 25.0;  // m^2
constexpr double kRateVar = 0.04;   // (m/s)^2

// Chi-square quantile (Wilson-Hilferty), accurate to well under 1 % for these dof.
double ChiSquare(double z, double dof) {
  const double a = 2.0 / (9.0 * dof);
  const double b = 1.0 - a + z * std::sqrt(a);
  return dof * b * b * b;
}

struct FilterRun {
  std::vector<double> nees, nis;
};

FilterRun RunFilter(u64 seed) {
  FilterRun out;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  KalmanRecords r(kSats, kSats);
  TQkKalmanMatrices& k = *r.k;
  TQkKalmanCovariances& c = *r.c;
  SetFmat(&k, 1.0);
  SetQ_QV(&c, 1.0);
  const double p0[3] = {100.0, 4.0, 0.25};  // per block: p, v, a (clock: bias, drift, rate)
  for (int i = 1; i <= 12; ++i) c.Pr[i][i] = p0[(i - 1) % 3];
  for (int i = 1; i <= kSats; ++i) {
    c.Rr[i][i] = kRangeVar;
    c.Rr[kSats + i][kSats + i] = kRateVar;
  }
  // Truth minus estimate; the estimate is re-centred to zero after every update, which keeps
  // the geometry fixed and every number small.
  std::vector<double> e(12);
  for (int i = 0; i < 12; ++i) e[i] = std::sqrt(c.Pr[i + 1][i + 1]) * g(rng);

  struct SkyView {
    TQkSatPosVel cache[33]{};
    TQkEnu pos[kSats]{}, vel[kSats]{};
  } sky;
  auto table = std::make_unique<TQkMeasTable>();
  const double el[kSats] = {15, 30, 45, 60, 75, 20, 35, 85};
  const double az[kSats] = {0, 45, 100, 150, 200, 250, 300, 330};
  for (int i = 0; i < kSats; ++i) {
    const double d2r = M_PI / 180.0, range = 2.0e7;
    sky.pos[i] = {range * std::cos(el[i] * d2r) * std::cos(az[i] * d2r),
                  range * std::cos(el[i] * d2r) * std::sin(az[i] * d2r),
                  range * std::sin(el[i] * d2r)};
    table->svid[i] = static_cast<u16>(i + 1);
    sky.cache[i + 1].satellite = static_cast<u8>(i + 1);
  }
  table->satellitesUsed = table->satellitesUsable = kSats;
  std::vector<u64> pad(32 * 1024);
  u8* padBytes = reinterpret_cast<u8*>(pad.data());
  const u32 padSize = static_cast<u32>(pad.size() * 8);

  for (int step = 0; step < kSteps; ++step) {
    k.rows = kSats;
    ZeroMatrixes(&k, 2);
    PredictKalmanVStateCovar(&k, &c, 2, 0, padBytes, padSize);
    const Dense Pp = FromD(c.Pr, 12, 12);
    // Truth: e = F e + w, w from the diagonal of Qr.
    std::vector<double> next(12, 0.0);
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j < 12; ++j) next[i] += k.F[i + 1][j + 1] * e[j];
    for (int i = 0; i < 12; ++i) e[i] = next[i] + std::sqrt(c.Qr[i + 1][i + 1]) * g(rng);

    s16 filled = 0;
    FillHvMatrix(&k, table.get(), sky.cache, sky.pos, sky.vel, 2, &filled);
    const double pE = e[0], pN = e[3], pU = e[6];
    Dense nu(2 * kSats, 1);
    for (int i = 0; i < kSats; ++i) {
      const double dE = sky.pos[i].east - pE, dN = sky.pos[i].north - pN,
                   dU = sky.pos[i].up - pU;
      const double rho = std::sqrt(dE * dE + dN * dN + dU * dU);
      const double rho0 = std::sqrt(sky.pos[i].east * sky.pos[i].east +
                                    sky.pos[i].north * sky.pos[i].north +
                                    sky.pos[i].up * sky.pos[i].up);
      // Measured minus predicted (the prediction sits at the origin, zero clock).
      const double range = rho + e[9] - rho0 + std::sqrt(kRangeVar) * g(rng);
      const double rate = (-dE * e[1] - dN * e[4] - dU * e[7]) / rho + e[10] +
                          std::sqrt(kRateVar) * g(rng);
      k.nuRange[i + 1][1] = range;
      k.nu[i + 1][1] = rate;
      nu(i, 0) = range;
      nu(kSats + i, 0) = rate;
    }
    const Dense H = FromD(k.H, 2 * kSats, 12);
    const Dense S = Add(Mul(H, Mul(Pp, T(H))), FromD(c.Rr, 2 * kSats, 2 * kSats));
    out.nis.push_back(static_cast<double>(Quadratic(nu, S)));

    CalcKalmanGain(&k, &c, 2, 0, 0, 0, 0, 0, padBytes, padSize);
    UpdateStateVecbyInnovation(&k, table.get(), 2, 0, 0, 0, 0);
    UpdatePcovMatrix(&k, &c, table.get(), 2, 0, 0, 0, padBytes, padSize);
    Dense err(12, 1);
    for (int i = 0; i < 12; ++i) err(i, 0) = e[i] -= k.x[i + 1][1];
    out.nees.push_back(static_cast<double>(Quadratic(err, FromD(c.Pr, 12, 12))));
  }
  return out;
}

TEST(KalmanConsistency, NormalisedErrorsStayInTheirChiSquareBands) {
  std::vector<FilterRun> runs;
  for (int s = 0; s < kSeeds; ++s) runs.push_back(RunFilter(1000 + static_cast<u64>(s)));
  const struct {
    const char* name;
    std::vector<double> FilterRun::*series;
    int dof;
  } checks[] = {{"NEES", &FilterRun::nees, 12}, {"NIS", &FilterRun::nis, 2 * kSats}};
  for (const auto& check : checks) {
    const double lo = ChiSquare(-1.959964, kSeeds * check.dof) / kSeeds;
    const double hi = ChiSquare(1.959964, kSeeds * check.dof) / kSeeds;
    int inside = 0;
    double total = 0.0;
    for (int step = 0; step < kSteps; ++step) {
      double mean = 0.0;
      for (const FilterRun& r : runs) mean += (r.*check.series)[step];
      mean /= kSeeds;
      total += mean;
      if (mean >= lo && mean <= hi) ++inside;
    }
    const double share = static_cast<double>(inside) / kSteps;
    const double overall = total / kSteps;
    // 95 % of the steps are expected inside; the overall mean sits within 3 % of the dof.
    EXPECT_GE(share, 0.90) << check.name << " share " << share << " band " << lo << ".." << hi << " mean " << overall;
    EXPECT_NEAR(overall, check.dof, 0.03 * check.dof) << check.name;
  }
}

}  // namespace
