// The filter model: record layouts, snap interval, counters, initial covariance, process
// noise, transition matrix and the measurement-noise tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "common/history.h"
#include "records/raw_results.h"
#include "kalman_fixture.h"
#include "support/log_capture.h"
#include "tracknav/kalman_model.h"
#include "records/tracking.h"
#include "position/vel_regression_helpers.h"

namespace {

// Every element of every laid-out matrix, at full capacity, gets its own value; reading them
// all back afterwards shows that no two matrices share storage.
TEST(KalmanLayout, MatricesAtCapacityDoNotOverlap) {
  KalmanRecords r(kQkKalmanMaxRows, kQkCovarianceMaxMeasurements);
  TQkKalmanMatrices& k = *r.k;
  TQkKalmanCovariances& c = *r.c;
  // m is a view, so writing through a Shape writes into the record itself. Column vectors are laid
  // out two wide.
  struct Shape {
    TQkDMatrix m;
    int rows, cols;
  };
  const int R = kQkKalmanMaxRows, n = kQkStates, M = kQkCovarianceMaxMeasurements;
  const Shape shapes[] = {
      {k.F, n, n},       {k.H, R, n},        {k.K, n, R},       {k.x, n, 2},
      {k.xp, n, 2},      {k.Ft, n, n},       {k.W1, n, n},      {k.W2, n, n},
      {k.z, R, 2},       {k.I, n, n},        {k.hx, R, 2},      {k.nu, R, 2},
      {k.nuSaved, R, 2}, {k.dx, n, 2},       {k.r, R, 2},       {k.nuRange, R, 2},
      {k.nuRangeCorr, R, 2}, {k.G, R + 1, n}, {c.Pv, n, n},     {c.Pr, n, n},
      {c.Qv, n, n},      {c.Qr, n, n},       {c.PrSaved, n, n}, {c.Rv, M + 1, M + 1},
      {c.Rr, 2 * M + 1, 2 * M + 1}, {c.aux, 60, 2}};
  // Whole numbers of this size are exact in a double, so the read-back can compare for equality.
  double value = 1.0;
  for (const Shape& s : shapes) {
    ASSERT_NE(s.m, nullptr);
    for (int i = 1; i <= s.rows; ++i)
      for (int j = 1; j <= s.cols; ++j) s.m[i][j] = value++;
  }
  value = 1.0;
  for (const Shape& s : shapes)
    for (int i = 1; i <= s.rows; ++i)
      for (int j = 1; j <= s.cols; ++j) ASSERT_EQ(s.m[i][j], value++);
  EXPECT_EQ(reinterpret_cast<u8*>(&c.Rv[1][1]) - c.storage,
            static_cast<std::ptrdiff_t>(kQkCovarianceRvOffset + 32u * (M + 1) + 8u));
  EXPECT_EQ(k.n, 12);
  EXPECT_EQ(c.m, M);
}

TEST(KalmanLayout, CountsBeyondCapacityAreRefused) {
  LogCapture log;
  // Starting from a valid layout of 5 lets the last two checks show that a refused call leaves the
  // counts alone.
  KalmanRecords r(5, 5);
  EXPECT_EQ(KalmanLayoutMatrices(r.k.get(), kQkKalmanMaxRows + 1), -6);
  EXPECT_EQ(KalmanLayoutCovariances(r.c.get(), kQkCovarianceMaxMeasurements + 1), -6);
  EXPECT_EQ(KalmanLayoutCovariances(r.c.get(), -1), -6);
  EXPECT_EQ(log.Count("a1gA"), 3u);
  EXPECT_EQ(r.k->rows, 5);
  EXPECT_EQ(r.c->m, 5);
}

TEST(KalmanModel, TransitionIsConstantAcceleration) {
  KalmanRecords r;
  TQkKalmanMatrices& k = *r.k;
  for (int i = 1; i <= 12; ++i)
    for (int j = 1; j <= 12; ++j) k.F[i][j] = 7.0;  // entries outside the blocks keep this
  ASSERT_EQ(SetFmat(&k, 1.0), 0);
  EXPECT_EQ(k.F[1][3], 0.5);
  EXPECT_EQ(k.F[10][11], 1.0);
  EXPECT_EQ(k.F[3][4], 7.0);  // untouched
  for (int b = 1; b <= 10; b += 3) {
    EXPECT_EQ(k.F[b][b], 1.0);
    EXPECT_EQ(k.F[b + 1][b + 1], 1.0);
    EXPECT_EQ(k.F[b + 2][b + 2], 1.0);
    EXPECT_EQ(k.F[b + 1][b + 2], 1.0);
    EXPECT_EQ(k.F[b + 1][b], 7.0);  // below the diagonal: not written
  }
  // SetFmat writes just the diagonal and upper entries of the blocks, so the 7s have to be cleared
  // for the rest to be zero; the layout is then set up again on the cleared storage.
  std::memset(k.storage, 0, sizeof(k.storage));
  KalmanLayoutMatrices(&k, 8);
  SetFmat(&k, 0.25);
  EXPECT_EQ(k.F[3][4], 0.0);
  // 0.25 x 0.25 / 2 = 0.03125, which is exact in binary, so no tolerance is needed.
  EXPECT_EQ(k.F[7][9], 0.03125);
  // The transpose is compared over the whole matrix, so entries outside the blocks must agree too.
  for (int i = 1; i <= 12; ++i)
    for (int j = 1; j <= 12; ++j) ASSERT_EQ(k.Ft[j][i], k.F[i][j]);
}

TEST(KalmanModel, SnapIntervalFoldsTheWeek) {
  TQkHistory* h = nullptr;
  ASSERT_EQ(QkHistoryCreate(&h, kQkDeltaTimeSlot, 6), 0);
  // Work space for two history slots, as an interval needs two snaps.
  auto pair = std::make_unique<u8[]>(2 * kQkDeltaTimeSlot);
  TQkRawResults raw{};
  raw.time.seconds = 604799;
  raw.time.nanoseconds = 500000000;
  ASSERT_EQ(QkHistoryPush(h, &raw, sizeof(raw)), 0);
  // The preset of 5 shows that with a single record the interval is still written, with a default
  // just under one second.
  double dt = 5.0;
  EXPECT_EQ(DeltaTimeCalc(h, pair.get(), &dt), 0);  // one record
  EXPECT_EQ(dt, 0.9999999819994);
  // The nanoseconds stay the same, so the plain difference is -604799 s; adding a week of 604800 s
  // gives 1.
  raw.time.seconds = 0;  // the next week
  ASSERT_EQ(QkHistoryPush(h, &raw, sizeof(raw)), 0);
  EXPECT_EQ(DeltaTimeCalc(h, pair.get(), &dt), 0);
  EXPECT_NEAR(dt, 1.0, 1e-9);
  QkHistoryDestroy(&h);

  LogCapture log;
  // Here the week number carries the difference: 604800 - 604799 = 1. With the arguments swapped
  // the result stays at -1 instead of being folded, and the call still returns 0.
  const TQkAgpsTime a{2190, 0, 604799, 500000000}, b{2191, 0, 0, 500000000};
  EXPECT_EQ(DeltaTimeLastSnapCalc(&b, &a, &dt), 0);
  EXPECT_NEAR(dt, 1.0, 1e-9);
  EXPECT_EQ(DeltaTimeLastSnapCalc(&a, &b, &dt), 0);
  EXPECT_NEAR(dt, -1.0, 1e-9);
  EXPECT_EQ(log.Count("a1g6"), 1u);
}

TEST(KalmanModel, CurrentAndPreviousSnapTimes) {
  TQkAgpsTime current{100, 0, 50, 1}, previous{};
  const TQkAgpsTime snap{101, 0, 0, 250};
  // With flag 1 the old current time has to move to previous before the snap replaces it, or
  // second 50 would be lost.
  SetCurrPrevSnapsTime(&current, &previous, &snap, 1);
  EXPECT_EQ(previous.seconds, 50u);
  EXPECT_EQ(current.week, 101);
  SetCurrPrevSnapsTime(&current, &previous, &snap, 0);  // previous: one second before the snap
  // Second 0 of week 101 less one second borrows from the week: week 100, second 604799,
  // nanoseconds unchanged.
  EXPECT_EQ(previous.week, 100);
  EXPECT_EQ(previous.seconds, 604799u);
  EXPECT_EQ(previous.nanoseconds, 250u);
}

TEST(KalmanModel, TerminationCounters) {
  auto t = std::make_unique<TQkTracking>();
  // The satellite number moves on by one and wraps from 32 to 1; -3 + 1 = -2 comes back into range
  // as -2 + 32 = 30. The counters are not advanced here: they drop to 2000 once above
  // 2,140,000,000, short of the s32 limit of 2,147,483,647.
  const struct {
    s16 satellite, next;
    s32 counter, counterAfter;
  } cases[] = {{32, 1, 2140000001, 2000}, {5, 6, 2140000000, 2140000000}, {0, 1, 7, 7},
               {-3, 30, -1, -1}};
  for (const auto& c : cases) {
    t->roundRobinSatellite = c.satellite;
    t->epochCounter = t->kalmanPhaseCounter = c.counter;
    AdvanceAccumNumSnapsAtTerminate(t.get());
    EXPECT_EQ(t->roundRobinSatellite, c.next) << c.satellite;
    EXPECT_EQ(t->epochCounter, c.counterAfter);
    EXPECT_EQ(t->kalmanPhaseCounter, c.counterAfter);
  }
}

TEST(KalmanModel, InitialCovarianceAndProcessNoise) {
  KalmanRecords r;
  TQkKalmanCovariances& c = *r.c;
  // Start 0 gives the wide variances 2500 and 100, standard deviations of 50 and 10, even with a
  // non-zero standing. With start 1 the standing value chooses between the other two pairs.
  const struct {
    u8 start;
    double standing, pr, pv;
  } cases[] = {{0, 5.0, 2500, 100}, {1, 0.0, 250, 9}, {1, 3.0, 140, 1}};
  for (const auto& e : cases) {
    // Leftovers off the diagonal must be cleared, or a restarted filter would inherit old
    // correlations.
    c.Pv[2][5] = c.Pr[7][1] = 3.0;
    ASSERT_EQ(KalInitP(&c, e.start, e.standing), 0);
    for (int i = 1; i <= 12; ++i) {
      EXPECT_EQ(c.Pr[i][i], e.pr);
      EXPECT_EQ(c.Pv[i][i], e.pv);
    }
    EXPECT_EQ(c.Pv[2][5], 0.0);
    EXPECT_EQ(c.Pr[7][1], 0.0);
  }
  for (int i = 1; i <= 12; ++i)
    for (int j = 1; j <= 12; ++j) c.Qv[i][j] = c.Qr[i][j] = -1.0;
  // The noise goes in on the third state of a block. In both filters the clock block gets ten
  // times the vertical one: 2.0 against 0.2 in Qv, 0.2 against 0.02 in Qr.
  SetQ_QV(&c, 2.0);
  EXPECT_EQ(c.Qv[3][3], 1.0);
  EXPECT_EQ(c.Qv[6][6], 1.0);
  EXPECT_EQ(c.Qv[9][9], 0.2);
  EXPECT_EQ(c.Qv[12][12], 2.0);
  EXPECT_EQ(c.Qr[9][9], 0.02);
  EXPECT_EQ(c.Qr[12][12], 0.2);
  EXPECT_EQ(c.Qv[1][1], -1.0);  // the rest untouched
  EXPECT_EQ(c.Qr[3][4], -1.0);
  // The four factors differ so that a mixed-up one shows: Qr gets 0.02 x 5 = 0.1 and 0.2 x 7 =
  // 1.4, Qv gets 0.02 x 1 and 0.2 x 3 = 0.6. The last argument decides whether Qv is written.
  SetQR_QV_2(&c, 2.0, 1.0, 3.0, 5.0, 7.0, 0);  // velocity filter left as it was
  EXPECT_EQ(c.Qv[9][9], 0.2);
  EXPECT_DOUBLE_EQ(c.Qr[6][6], 0.1);
  EXPECT_DOUBLE_EQ(c.Qr[12][12], 1.4);
  SetQR_QV_2(&c, 2.0, 1.0, 3.0, 5.0, 7.0, 1);
  EXPECT_DOUBLE_EQ(c.Qv[9][9], 0.02);
  EXPECT_DOUBLE_EQ(c.Qv[12][12], 0.6);
}

// One measurement in a table.
void OneMeasurement(TQkMeasTable* t, int k, u8 kind, float snr, double elevation) {
  // k counts from 0 here, but the measurement lands in row k + 1 of Rv and Rr. The caller has to
  // set satellitesUsable itself.
  t->measurements[k].kind = kind;
  t->measurements[k].snr = snr;
  t->elevationTerm[k] = elevation;
}

TEST(KalmanNoise, SignalStrengthTablesWithElevationFloors) {
  // The expected values are squares of standard deviations: 0.25 and 169 are 0.5 and 13. Elevation
  // over 5, rounded and clamped to 0..15, picks a floor: 12.5 degrees gives index 3 and 1.0, 12.4
  // degrees gives index 2 and 1.5. The floor counts where it is above the signal-strength value.
  const struct {
    u8 kind;
    float snr;
    double elevation, speed, rv, rr;
  } cases[] = {
      {1, 35.0f, 57.0, 2.0, 0.25, 169.0},   // not above 35: 0.2 x 0.5 + 0.4
      {0, 6.0f, 2.0, 5.0, 4.0, 4900.0},     // 1.5^2 raised to the 2.0 floor; Rr above 35^2
      {1, 35.5f, 57.0, 5.0, 0.16, 100.0},
      {0, 30.0f, 12.5, 5.0, 1.0, 400.0},    // 12.5 / 5 rounds half away to 3
      {0, 30.0f, 12.4, 5.0, 2.25, 625.0},   // rounds to 2
      {2, 12.0f, 80.0, 1.0, 0.81, 1600.0},  // u clamped to 15: floors 0.4 and 10
      {1, 17.0f, -4.0, 4.0, 4.0, 2500.0},   // negative elevation: u = 0
      {3, 16.0f, 45.0, 3.0, 0.64, 289.0},   // other kinds above 15: 0.3 + 0.5 (s = 1)
  };
  auto t = std::make_unique<TQkMeasTable>();
  KalmanRecords r(8, 8);
  TQkKalmanCovariances& c = *r.c;
  for (const auto& e : cases) {
    *t = {};
    OneMeasurement(t.get(), 0, e.kind, e.snr, e.elevation);
    t->satellitesUsable = 1;
    // A non-zero preset, because the setter has to clear this element.
    c.aux[1][1] = 9.0;
    SetR_RV_DCOR_E4(&c, t.get(), e.speed);
    EXPECT_DOUBLE_EQ(c.Rv[1][1], e.rv) << int(e.kind) << " " << e.snr << " " << e.elevation;
    EXPECT_DOUBLE_EQ(c.Rr[1][1], e.rr) << int(e.kind) << " " << e.snr << " " << e.elevation;
    EXPECT_EQ(c.aux[1][1], 0.0);
    // Fresh marks for the second setter, which must arrive at the same Rv on its own.
    c.Rv[1][1] = c.Rr[1][1] = -1.0;
    Set_RV_DCOR_E4(&c, t.get(), e.speed);
    EXPECT_DOUBLE_EQ(c.Rv[1][1], e.rv);
    EXPECT_EQ(c.Rr[1][1], -1.0);  // the range part is not touched
  }
}

TEST(KalmanNoise, SettersStopAtTheSmallerCount) {
  auto t = std::make_unique<TQkMeasTable>();
  // Two measurements fit the noise matrices while the table holds three. Rv is laid out one row
  // larger than m, so row 3 exists and can hold the mark.
  KalmanRecords r(8, 2);
  for (int k = 0; k < 3; ++k) OneMeasurement(t.get(), k, 1, 40.0f, 50.0);
  t->satellitesUsable = 3;
  r.c->Rv[3][3] = -1.0;
  SetR_RV_DCOR_E4(r.c.get(), t.get(), 1.0);
  SetRv_KalmanV(r.c.get(), t.get(), 1.0);
  SetRV_for_KalmanRV(r.c.get(), t.get(), 1.0);
  EXPECT_DOUBLE_EQ(r.c->Rv[2][2], 0.16);
  EXPECT_EQ(r.c->Rv[3][3], -1.0);
}

TEST(KalmanNoise, VelocityFilterSpeedFactor) {
  auto t = std::make_unique<TQkMeasTable>();
  KalmanRecords r;
  OneMeasurement(t.get(), 0, 1, 40.0f, 50.0);
  OneMeasurement(t.get(), 1, 0, 24.0f, 50.0);  // kind 0: 34 dB after the 10 dB allowance
  OneMeasurement(t.get(), 2, 1, 24.0f, 50.0);  // above 23: s + 1.0
  t->satellitesUsable = 3;
  // The three speeds give s = 0, 1 and 0.5. The strong signal's 0.1 s + 0.4 is then 0.4, 0.5 and
  // 0.45, the weak one's s + 1.0 is 1, 2 and 1.5, and the table holds the squares. The factor
  // jumps at 2.5 m/s and is lower again at 12.
  const struct {
    double speed, strong, weak;
  } cases[] = {{2.49, 0.16, 1.0}, {2.5, 0.25, 4.0}, {12.0, 0.2025, 2.25}};
  for (const auto& e : cases) {
    SetRv_KalmanV(r.c.get(), t.get(), e.speed);
    EXPECT_DOUBLE_EQ(r.c->Rv[1][1], e.strong) << e.speed;
    EXPECT_DOUBLE_EQ(r.c->Rv[2][2], e.strong) << e.speed;
    EXPECT_DOUBLE_EQ(r.c->Rv[3][3], e.weak) << e.speed;
  }
}

TEST(KalmanNoise, RangeFilterVelocityRowsAfterAFailedVelocityFilter) {
  auto t = std::make_unique<TQkTracking>();
  KalmanLayoutCovariances(&t->covariances, 3);
  OneMeasurement(&t->measTable, 0, 0, 26.0f, 50.0);  // 36 dB: 0.4
  OneMeasurement(&t->measTable, 1, 1, 14.0f, 50.0);  // above 13: 0.6 s + 1.4
  OneMeasurement(&t->measTable, 2, 1, 5.0f, 50.0);   // 1.2 s + 1.7
  t->measTable.satellitesUsable = 3;
  t->horizontalSpeed = 1.0;  // s = 0.5
  t->velocityNoiseScale = 8.0;
  EXPECT_EQ(SetRVinErrKalV(t.get()), 0);
  // With s = 0.5 the second row is 0.6 x 0.5 + 1.4 = 1.7 and the third 1.2 x 0.5 + 1.7 = 2.3.
  const double rv[] = {0.16, 1.7 * 1.7, 2.3 * 2.3};
  for (int k = 1; k <= 3; ++k) {
    EXPECT_DOUBLE_EQ(t->covariances.Rv[k][k], rv[k - 1]);
    // In Rr the rate rows follow the three range rows, so measurement 1 is row 4: 8 x 0.16 = 1.28.
    EXPECT_DOUBLE_EQ(t->covariances.Rr[k + 3][k + 3], 8.0 * rv[k - 1]);
  }
}

TEST(KalmanNoise, OutlierOfTheContributions) {
  KalmanRecords r;
  // The index counts from 1, with 0 for no outlier. 2.9 is over 14 times its neighbours and still
  // passes, so the ratio alone does not decide. Of 30 and 31 the larger is picked, and a single
  // value is not reported.
  const struct {
    std::vector<double> values;
    s16 index;
  } cases[] = {{{1, 2, 9, 2, 1}, 3}, {{0.2, 0.2, 2.9}, 0}, {{1, 1, 1, 9}, 4}, {{50}, 0},
               {{4, 4, 4, 30, 31}, 5}};
  for (const auto& e : cases) {
    std::vector<double> v = e.values;
    for (size_t j = 0; j < v.size(); ++j) r.k->contributions[j + 1] = v[j];
    s16 index = -1;
    EXPECT_EQ(CheckCorR(r.k.get(), v.data(), static_cast<s32>(v.size()), &index),
              e.index != 0 ? 1 : 0);
    EXPECT_EQ(index, e.index);
  }
}

TEST(KalmanNoise, DominatingRangeRowIsDeWeighted) {
  // Epoch 11 with gate 0 adjusts the noise; epoch 10, or a gate of 0.5, leaves it alone.
  const struct {
    s32 epoch;
    float gate;
    s16 applied;
  } cases[] = {{11, 0.0f, 1}, {10, 0.0f, 0}, {11, 0.5f, 0}};
  for (const auto& e : cases) {
    KalmanRecords r(5, 5);
    TQkKalmanMatrices& k = *r.k;
    const double nu[] = {2.0, 40.0, -3.0, 1.0, 2.5};
    for (int j = 1; j <= 5; ++j) {
      // A contribution is the largest gain magnitude in the column times the size of the
      // innovation: 0.2 x 40 = 8 for row 2 and 0.2 x 3 = 0.6 for row 3. The others come to 0.4,
      // 0.2 and 0.5, so row 2 dominates.
      k.nuRange[j][1] = nu[j - 1];
      k.K[1][j] = 0.1;
      k.K[4][j] = -0.2;
      r.c->Rr[j][j] = 100.0;
    }
    double c[5];
    s16 applied = -1;
    ASSERT_EQ(Adjust_R_by_CoordR(r.c.get(), &k, c, 5, 0, e.epoch, e.gate, &applied), 0);
    EXPECT_EQ(applied, e.applied);
    // Checked in all three cases: the contributions are stored even when no adjustment follows.
    EXPECT_DOUBLE_EQ(k.contributions[2], 8.0);
    EXPECT_DOUBLE_EQ(k.contributions[3], 0.6);
    // The dominating row's variance rises from 100 to 40 x 40, which makes its innovation a
    // one-sigma event, while the checked other rows are halved and gain weight.
    if (e.applied) {
      EXPECT_DOUBLE_EQ(r.c->Rr[2][2], 1600.0);  // nu^2
      EXPECT_DOUBLE_EQ(r.c->Rr[1][1], 50.0);
      EXPECT_DOUBLE_EQ(r.c->Rr[5][5], 50.0);
    } else {
      EXPECT_DOUBLE_EQ(r.c->Rr[2][2], 100.0);
    }
  }
}

}  // namespace
