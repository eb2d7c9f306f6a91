// Filter steps against plain linear algebra and geometry: the gain and covariance update in
// single precision and through the double-precision fall-back, prediction against the
// constant-acceleration kinematics, measurement rows against the lines of sight, the range
// filter's innovation assembly, and the refusals of bad row counts and non-finite inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kalman_fixture.h"
#include "support/log_capture.h"
#include "tracknav/kalman_steps.h"
#include "records/tracking.h"

namespace {

// This is enough scratch memory for the single-precision path. Tests that want the
// double-precision fall-back pass 16 bytes instead.
constexpr u32 kBigPad = 256 * 1024;

// The storage is made of u64 words so that the byte pointer is aligned for floating-point work.
// The extra word covers sizes that are not a multiple of 8. The pointer is valid as long as the
// Pad lives.
struct Pad {
  std::vector<u64> words;
  explicit Pad(u32 bytes) : words(bytes / 8 + 1) {}
  u8* data() { return reinterpret_cast<u8*>(words.data()); }
};

// A random symmetric positive-definite 12 x 12 matrix with eigenvalues of order 0.5..5.
Dense RandomSpd(std::mt19937_64& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  Dense a(12, 12);
  for (auto& v : a.v) v = g(rng);
  // A times its transpose has no negative eigenvalues, and adding 0.5 on the diagonal below lifts
  // them all to at least 0.5, so the inverse taken in the gain test is well behaved.
  Dense p = Mul(a, T(a));
  for (auto& v : p.v) v /= 12.0L;
  for (int i = 0; i < 12; ++i) p(i, i) += 0.5L;
  return p;
}

// m rows of unit length in state space (like lines of sight spread over the terms).
Dense RandomRows(std::mt19937_64& rng, int m) {
  std::normal_distribution<double> g(0.0, 1.0);
  Dense h(m, 12);
  for (int i = 0; i < m; ++i) {
    double s = 0;
    for (int j = 0; j < 12; ++j) s += (h(i, j) = g(rng)) * h(i, j);
    for (int j = 0; j < 12; ++j) h(i, j) /= std::sqrt(s);
  }
  return h;
}

struct GainCase {
  int rows;
  u64 seed;
};

class KalmanGain : public ::testing::TestWithParam<bool> {};  // true: the float path

TEST_P(KalmanGain, MatchesLinearAlgebraAndTheInformationForm) {
  const bool single = GetParam();
  // The looser bound is for the float path. The double path has to come out several orders closer.
  const double tol = single ? 1e-4 : 1e-10;
  LogCapture log;
  for (int m : {4, 9, 17, 33}) {
    for (u64 seed = 1; seed <= 4; ++seed) {
      std::mt19937_64 rng(seed * 1000 + static_cast<u64>(m));
      // Noise variances of at least 1 keep H P H' + R invertible. With 17 or 33 rows and 12
      // states, H P H' alone is singular.
      std::uniform_real_distribution<double> u(1.0, 4.0);
      KalmanRecords r(static_cast<s16>(m), kQkCovarianceMaxMeasurements);
      const Dense P = RandomSpd(rng), H = RandomRows(rng, m);
      Dense R(m, m);
      for (int i = 0; i < m; ++i) R(i, i) = u(rng);
      ToD(r.c->Pr, P);
      ToD(r.k->H, H);
      ToD(r.c->Rr, R);
      Pad pad(single ? kBigPad : 16);
      // The gain is stored in K, which the covariance update below relies on, so the two calls
      // have to stay in this order with the same pad.
      ASSERT_EQ(CalcKalmanGain(r.k.get(), r.c.get(), 1, 0, 0, 0, 0, 0, pad.data(),
                               single ? kBigPad : 16),
                0);
      ASSERT_EQ(r.k->rows, m);
      const Dense K = FromD(r.k->K, 12, m);
      const Dense PHt = Mul(P, T(H));
      const Dense S = Add(Mul(H, PHt), R);
      // Checking K S = P H' avoids inverting S in the test. The third argument of Add scales the
      // second matrix, so -1 makes this a difference.
      EXPECT_LT(Norm(Add(Mul(K, S), PHt, -1.0)) / Norm(PHt), tol) << m << " " << seed;

      TQkMeasTable table{};
      ASSERT_EQ(UpdatePcovMatrix(r.k.get(), r.c.get(), &table, 1, 0, 0, 0, pad.data(),
                                 single ? kBigPad : 16),
                0);
      Dense Rinv(m, m);
      for (int i = 0; i < m; ++i) Rinv(i, i) = 1.0 / R(i, i);
      // For the optimal gain the updated covariance equals the inverse of P^-1 + H' R^-1 H. That
      // route does not use K, so it is an independent check on Pr, which the call has overwritten.
      const Dense info = Inverse(Add(Inverse(P), Mul(T(H), Mul(Rinv, H))));
      EXPECT_LT(Norm(Add(FromD(r.c->Pr, 12, 12), info, -1.0)) / Norm(info), tol)
          << m << " " << seed;
    }
  }
  // These messages come from the fall-back. Their presence or absence proves that the parameter
  // really selected the intended path, which the tolerances alone would not show.
  EXPECT_EQ(log.Count("a1fY") > 0, !single);
  EXPECT_EQ(log.Count("a1fE") > 0, !single);
}

INSTANTIATE_TEST_SUITE_P(FloatAndDouble, KalmanGain, ::testing::Bool());

TEST(KalmanSteps, VelocityFilterRowCounts) {
  LogCapture log;
  KalmanRecords r(5, 8);
  const Dense P = [] {
    std::mt19937_64 rng(3);
    return RandomSpd(rng);
  }();
  ToD(r.c->Pv, P);
  for (int i = 1; i <= 8; ++i) {
    r.c->Rv[i][i] = 1.0;
    r.k->H[i][2] = r.k->H[i][11] = 1.0;
  }
  Pad pad(kBigPad);
  // The row count becomes 5 - 2 + 1 = 4: two measurements removed and one row added. The result is
  // written back to rows.
  EXPECT_EQ(CalcKalmanGain(r.k.get(), r.c.get(), 0, 2, 0, 0, 1, 0, pad.data(), kBigPad), 0);
  EXPECT_EQ(r.k->rows, 4);
  // Two rows less the two removed leave none, so there is nothing to filter and the call is
  // refused.
  r.k->rows = 2;
  EXPECT_EQ(CalcKalmanGain(r.k.get(), r.c.get(), 0, 2, 0, 0, 0, 0, pad.data(), kBigPad), -6);
  EXPECT_EQ(log.Count("a1fX,0,0,2"), 1u);
  // More rows than the velocity filter's noise matrix holds: refused, nothing stored.
  r.k->rows = 40;
  EXPECT_EQ(CalcKalmanGain(r.k.get(), r.c.get(), 0, 0, 0, 0, 0, 0, pad.data(), kBigPad), -6);
  // A refused call must not store a new row count.
  EXPECT_EQ(r.k->rows, 40);
  EXPECT_EQ(log.Count("a1gA"), 1u);
  r.k->rows = 34;  // the range filter's 2 x 34 rows do not fit either
  EXPECT_EQ(ZeroMatrixes(r.k.get(), 2), -6);
  EXPECT_EQ(UpdatePcovMatrix(r.k.get(), r.c.get(), nullptr, 0, 0, 0, 0, pad.data(), kBigPad), -6);
}

TEST(KalmanSteps, NonFiniteInputsLeaveTheFilterAlone) {
  LogCapture log;
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    // The bad value goes once into H and once into the noise matrix, which makes four refusals
    // over NaN and infinity.
    for (int where = 0; where < 2; ++where) {
      KalmanRecords r(4, 4);
      for (int i = 1; i <= 12; ++i) r.c->Pr[i][i] = 2.0;
      for (int i = 1; i <= 4; ++i) {
        r.c->Rr[i][i] = 1.0;
        r.k->H[i][i] = 1.0;
        // A recognisable old gain: if the call had begun to write K before it noticed the bad
        // input, the 0.25 would be gone.
        r.k->K[1][i] = 0.25;
      }
      (where == 0 ? r.k->H[2][3] : r.c->Rr[3][3]) = v;
      Pad pad(kBigPad);
      EXPECT_EQ(CalcKalmanGain(r.k.get(), r.c.get(), 1, 0, 0, 0, 0, 0, pad.data(), kBigPad),
                -6);
      EXPECT_EQ(r.k->K[1][2], 0.25);
      EXPECT_EQ(r.c->Pr[1][1], 2.0);
    }
  }
  KalmanRecords r(4, 4);
  TQkMeasTable table{};
  // The same rule holds for the state update: one NaN innovation would spread through K into all
  // the states its gain touches, so x has to stay at 5.
  r.k->nu[3][1] = std::numeric_limits<double>::quiet_NaN();
  r.k->x[1][1] = 5.0;
  EXPECT_EQ(UpdateStateVecbyInnovation(r.k.get(), &table, 0, 0, 0, 0, 0), -6);
  EXPECT_EQ(r.k->x[1][1], 5.0);
  // Four refusals from the loop plus the one from the state update.
  EXPECT_EQ(log.Count("a1gB"), 5u);
}

TEST(KalmanSteps, SingularInnovationCovariance) {
  LogCapture log;
  // Float pivots too small for the single-precision solver, fine in double precision.
  KalmanRecords r(3, 3);
  // The innovation covariance is 1e-5 + 1e-5 = 2e-5 on the diagonal, tiny but perfectly regular.
  // Row i observes state 3i - 2, so row 2 belongs to state 4 and the gain there is 1e-5 / 2e-5 =
  // 0.5.
  for (int i = 1; i <= 12; ++i) r.c->Pr[i][i] = 1e-5;
  for (int i = 1; i <= 3; ++i) {
    r.c->Rr[i][i] = 1e-5;
    r.k->H[i][3 * i - 2] = 1.0;
  }
  Pad pad(kBigPad);
  EXPECT_EQ(CalcKalmanGain(r.k.get(), r.c.get(), 2, 0, 0, 0, 0, 1, pad.data(), kBigPad), 0);
  // The single-precision solver gives up first and the double-precision path then takes over,
  // hence one message of each kind.
  EXPECT_EQ(log.Count("aRN"), 1u);
  EXPECT_EQ(log.Count("a1fY"), 1u);
  EXPECT_NEAR(r.k->K[4][2], 0.5, 1e-12);  // P / (P + R)
  // Singular in both precisions: two equal rows and no measurement noise.
  KalmanRecords s(2, 2);
  for (int i = 1; i <= 12; ++i) s.c->Pr[i][i] = 4.0;
  // Two identical rows with P = 4 and no noise give a matrix of four 4s, whose determinant is 0.
  // No precision helps, so the call has to report failure.
  s.k->H[1][1] = s.k->H[2][1] = 1.0;
  EXPECT_LT(CalcKalmanGain(s.k.get(), s.c.get(), 2, 0, 0, 0, 0, 1, pad.data(), kBigPad), 0);
  EXPECT_EQ(log.Count("a1fV"), 1u);
}

TEST(KalmanSteps, PredictionFollowsTheKinematics) {
  const double dt = 0.7;
  // The same expectations are run through both paths: the large pad for single precision and 16
  // bytes for double.
  for (u32 padSize : {kBigPad, 16u}) {
    KalmanRecords r;
    TQkKalmanMatrices& k = *r.k;
    // The transition matrix and the process noise both depend on dt and have to be built before
    // the prediction.
    SetFmat(&k, dt);
    std::mt19937_64 rng(11);
    const Dense P = RandomSpd(rng);
    ToD(r.c->Pr, P);
    SetQ_QV(r.c.get(), dt);
    // p, v, a per block: east, north, up and the clock.
    const double p[4] = {120.0, -45.0, 7.5, 3000.0}, v[4] = {3.0, -1.5, 0.25, 12.0},
                 a[4] = {0.5, 0.2, -0.1, 0.01};
    for (int b = 0; b < 4; ++b) {
      k.x[3 * b + 1][1] = p[b];
      k.x[3 * b + 2][1] = v[b];
      k.x[3 * b + 3][1] = a[b];
    }
    Pad pad(padSize);
    ASSERT_EQ(PredictKalmanVStateCovar(&k, r.c.get(), 2, 0, pad.data(), padSize), 0);
    const double tol = padSize == 16u ? 1e-12 : 2e-6;
    for (int b = 0; b < 4; ++b) {
      // For the east block this is 120 + 3 x 0.7 + 0.5 x 0.5 x 0.49 = 122.2225.
      const double pp = p[b] + v[b] * dt + 0.5 * a[b] * dt * dt;
      EXPECT_NEAR(k.xp[3 * b + 1][1], pp, tol * std::fabs(pp));
      EXPECT_NEAR(k.xp[3 * b + 2][1], v[b] + a[b] * dt, tol * 10);
      EXPECT_NEAR(k.xp[3 * b + 3][1], a[b], tol);
    }
    const Dense F = FromD(k.F, 12, 12);
    // P is the copy from before the call, because the prediction replaces Pr in place.
    const Dense expected = Add(Mul(F, Mul(P, T(F))), FromD(r.c->Qr, 12, 12));
    EXPECT_LT(Norm(Add(FromD(r.c->Pr, 12, 12), expected, -1.0)) / Norm(expected), tol);
  }
}

TEST(KalmanSteps, FirstSnapsAndDisplacementPredictions) {
  KalmanRecords r;
  TQkKalmanMatrices& k = *r.k;
  SetFmat(&k, 2.0);
  for (int i = 1; i <= 12; ++i) {
    r.c->Pr[i][i] = 10.0;
    r.c->Qr[i][i] = 0.5;
  }
  r.c->Pr[1][2] = 3.0;
  k.x[4][1] = 10.0;
  k.x[5][1] = 1.0;
  // No scratch memory is passed: this variant adds Qr to Pr and does no matrix product on the
  // covariance. The state still moves with F, so north becomes 10 + 2 x 1 = 12.
  EXPECT_EQ(PredictKalmanVStateCovar1st(&k, r.c.get(), 2, 0, nullptr, 0), 0);
  EXPECT_EQ(k.xp[4][1], 12.0);
  EXPECT_EQ(r.c->Pr[5][5], 10.5);
  // Propagation through F would have turned this into 3 + 2 x 10 + 2 x 10 x 2 = 63.
  EXPECT_EQ(r.c->Pr[1][2], 3.0);  // no propagation through F
  const double velocity[3] = {1.5, -2.0, 0.5};  // north, east, up
  EXPECT_EQ(PredictKalmanNonStateCovar2(&k, velocity, 100.0, 4.0), 0);
  // The velocity list is north first, so the east term takes its second entry: -2 x 2 s = -4.
  // North gets 1.5 x 2 = 3, and the clock 100 + 4 x 2 = 108.
  EXPECT_EQ(k.xp[1][1], -4.0);  // east displacement over 2 s
  EXPECT_EQ(k.xp[4][1], 3.0);
  EXPECT_EQ(k.xp[7][1], 1.0);
  EXPECT_EQ(k.xp[10][1], 108.0);
  EXPECT_EQ(k.xp[11][1], 4.0);
  k.x[1][1] = 1.0;
  EXPECT_EQ(PredictKalmanNonStateCovar(&k), 0);
  // The -4 comes from the east velocity of -2 that the call before left in x[2], so these two
  // calls cannot be swapped or separated.
  EXPECT_EQ(k.xp[1][1], 1.0 - 4.0);  // xp = F x only

  for (int i = 1; i <= 12; ++i) k.xp[i][1] = i;
  // The 9 shows that a count of 3 leaves the output alone. With a count of 0 the call reports -6,
  // clears the output and takes the prediction as the state with the three accelerations and the
  // last clock term set to zero.
  s16 out = 9;
  EXPECT_EQ(CheckSatPosListDecide(&k, 3, &out), 0);
  EXPECT_EQ(out, 9);
  EXPECT_EQ(CheckSatPosListDecide(&k, 0, &out), -6);
  EXPECT_EQ(out, 0);
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(k.x[i][1], i % 3 == 0 ? 0.0 : i) << i;
}

TEST(KalmanSteps, StateAndTrajectoryTerms) {
  KalmanRecords r;
  TQkUserPosTraject t{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 10, 11, 12};
  ASSERT_EQ(InitKStateVector(r.k.get(), &t), 0);
  // east p/v/a, north p/v/a, up p/v/a, clock bias, then the trajectory's last two terms swapped
  const double expected[12] = {2, 5, 8, 1, 4, 7, 3, 6, 9, 10, 12, 11};
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(r.k->x[i][1], expected[i - 1]) << i;
  TQkUserPosTraject back{};
  ASSERT_EQ(UpdateUserPosByStateVector(r.k.get(), &back, 0), 0);
  // Comparing the whole structure bytewise means that a term lost or swapped in either direction
  // fails the round trip.
  EXPECT_EQ(std::memcmp(&back, &t, sizeof(t)), 0);
}

// Satellites in the local frame at 20,000 km from the user along a unit direction.
struct Sky {
  TQkSatPosVel cache[33]{};
  TQkEnu pos[kQkTrackingSlots]{};
  TQkEnu vel[kQkTrackingSlots]{};
  std::unique_ptr<TQkMeasTable> table = std::make_unique<TQkMeasTable>();
  // Slots count from 0 and should be added in ascending order, because satellitesUsed is set to
  // the latest slot plus one. The offsets east0, north0 and up0 are the user's position, so the
  // direction given is the line of sight from there.
  void Add(int i, int svid, double e, double n, double u, double east0, double north0,
           double up0) {
    const double d = 2.0e7;
    pos[i] = {north0 + d * n, east0 + d * e, up0 + d * u};
    vel[i] = {1000.0 * n, 1000.0 * e, 1000.0 * u};  // receding at 1 km/s
    table->svid[i] = static_cast<u16>(svid);
    cache[svid].satellite = static_cast<u8>(svid);
    table->satellitesUsed = static_cast<s16>(i + 1);
  }
};

TEST(KalmanGeometry, RowsAreMinusTheLineOfSight) {
  const double s = std::sqrt(0.5);
  const double dirs[3][3] = {{0, 0, 1}, {1, 0, 0}, {-0.5, 0.5, s}};  // zenith, east, NW 45 up
  KalmanRecords r(3, 3);
  TQkKalmanMatrices& k = *r.k;
  // The predicted position is the same east 100, north -50, up 20 that Sky.Add receives below. If
  // they differed, the lines of sight would no longer be the unit directions in dirs.
  k.xp[1][1] = 100.0;
  k.xp[4][1] = -50.0;
  k.xp[7][1] = 20.0;
  Sky sky;
  for (int i = 0; i < 3; ++i) sky.Add(i, 3 + i, dirs[i][0], dirs[i][1], dirs[i][2], 100, -50, 20);
  s16 filled = 0;
  ASSERT_EQ(FillHvMatrix(&k, sky.table.get(), sky.cache, sky.pos, sky.vel, 0, &filled), 0);
  EXPECT_EQ(filled, 3);
  for (int i = 1; i <= 3; ++i) {
    const double* d = dirs[i - 1];
    EXPECT_NEAR(k.H[i][2], -d[0], 1e-12);
    EXPECT_NEAR(k.H[i][5], -d[1], 1e-12);
    EXPECT_NEAR(k.H[i][8], -d[2], 1e-12);
    EXPECT_EQ(k.H[i][11], 1.0);
    // The velocity filter fills the rate columns 2, 5, 8 and 11 and leaves the position columns
    // empty. G carries the same directions in columns 1 to 3 with the clock in column 4.
    EXPECT_EQ(k.H[i][1], 0.0);
    EXPECT_NEAR(k.z[i][1], 1000.0, 1e-9);  // the satellite's own range rate
    EXPECT_NEAR(k.G[i][3], -d[2], 1e-12);
    EXPECT_EQ(k.G[i][4], 1.0);
  }
}

TEST(KalmanGeometry, RangeFilterRowsSkipTheExcludedSatellite) {
  LogCapture log;
  KalmanRecords r(5, 5);
  TQkKalmanMatrices& k = *r.k;
  Sky sky;
  for (int i = 0; i < 5; ++i) sky.Add(i, 10 + i, 0.6, 0.0, 0.8, 0, 0, 0);
  sky.table->exclusion[1] = -1;
  // Clearing comes first because rows that are not filled are left as they are, and the checks
  // below expect zeros in them.
  ZeroMatrixes(&k, 2);
  s16 filled = 0;
  ASSERT_EQ(FillHvMatrix(&k, sky.table.get(), sky.cache, sky.pos, sky.vel, 2, &filled), 0);
  EXPECT_EQ(filled, 4);
  EXPECT_EQ(log.Count("a1fK,11,-1,11"), 1u);
  for (int row = 1; row <= 10; ++row) {
    // The Doppler block starts at row 6, after room for all five satellites, even though one is
    // excluded. The four used ones fill rows 1 to 4 and 6 to 9, so rows 5 and 10 stay zero.
    const bool range = row <= 4, rate = row >= 6 && row <= 9;
    EXPECT_EQ(k.H[row][10], range ? 1.0 : 0.0) << row;
    EXPECT_EQ(k.H[row][11], rate ? 1.0 : 0.0) << row;
    EXPECT_NEAR(k.H[row][range ? 1 : 2], range || rate ? -0.6 : 0.0, 1e-12) << row;
  }
  for (int row = 1; row <= 4; ++row) EXPECT_NEAR(k.r[row][1], 2.0e7, 1e-6);
  // A satellite whose prediction carries another number is left out as well.
  sky.cache[12].satellite = 0;
  ZeroMatrixes(&k, 2);
  ASSERT_EQ(FillHvMatrix(&k, sky.table.get(), sky.cache, sky.pos, sky.vel, 2, &filled), 0);
  EXPECT_EQ(filled, 3);
  EXPECT_EQ(log.Count("a1fK,12,0,0"), 1u);
}

TEST(KalmanGeometry, RangeFilterInnovationAssembly) {
  KalmanRecords r(11, 6);
  TQkKalmanMatrices& k = *r.k;
  auto table = std::make_unique<TQkMeasTable>();
  table->satellitesUsable = 6;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  // The range rates start in rows 1 to 6 of nu, where the five range rows have to go. The call
  // must shift them to rows 6 to 11 before copying the ranges in, or the first five rates would be
  // lost.
  for (int i = 1; i <= 6; ++i) k.nu[i][1] = 100.0 + i;  // range rates
  for (int i = 1; i <= 5; ++i) k.nuRange[i][1] = -10.0 * i;  // 4 ranges and the altitude row
  for (int i = 1; i <= 12; ++i) {
    k.xp[i][1] = g(rng);
    for (int j = 1; j <= 11; ++j) k.K[i][j] = g(rng);
  }
  const Dense K = FromD(k.K, 12, 11), xp = FromD(k.xp, 12, 1);
  // With 6 satellites, two ranges removed and one altitude row, the filter has 2 x 6 + 1 - 2 = 11
  // rows, the number the records were created with.
  ASSERT_EQ(UpdateStateVecbyInnovation(&k, table.get(), 2, 0, 2, 0, 1), 0);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(k.nu[i][1], -10.0 * i);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(k.nu[5 + i][1], 100.0 + i);
  const Dense x = Add(xp, Mul(K, FromD(k.nu, 11, 1)));
  for (int i = 1; i <= 12; ++i) EXPECT_NEAR(k.x[i][1], static_cast<double>(x(i - 1, 0)), 1e-12);

  LogCapture log;
  k.rows = 10;  // does not cover 2 x 6 + 1 - 2 rows
  // The 42 here and the 7 in Pr below show that a call refused for its row count leaves the state
  // and the covariance untouched.
  k.x[1][1] = 42.0;
  EXPECT_EQ(UpdateStateVecbyInnovation(&k, table.get(), 2, 0, 2, 0, 1), -6);
  EXPECT_EQ(k.x[1][1], 42.0);
  EXPECT_EQ(log.Count("a1fH,12,10"), 1u);
  r.c->Pr[1][1] = 7.0;
  EXPECT_EQ(UpdatePcovMatrix(&k, r.c.get(), table.get(), 2, 1, 0, 0, nullptr, 0), -6);
  EXPECT_EQ(r.c->Pr[1][1], 7.0);
  EXPECT_EQ(log.Count("a1g1,12,10"), 1u);
  EXPECT_EQ(log.Count("a1fD,12,10"), 1u);
}

}  // namespace
