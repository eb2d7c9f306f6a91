// Measurement screening: Doppler and range jump thresholds, deletion and de-weighting that keep
// H, the innovations and R aligned (checked against each satellite's own line of sight and
// noise), the second velocity pass, the velocity grading and the big-range-error widening.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kalman_fixture.h"
#include "records/tracking.h"
#include "support/log_capture.h"
#include "tracknav/kalman_screening.h"
#include "tracknav/kalman_steps.h"

namespace {

// Row and column numbers in these matrices start at 1, so values[0] lands in v[1][1]. Writing
// through the by-value parameter still changes the filter's own vector. Rows beyond the list keep
// what an earlier call put there, which matters where a test calls this again with a shorter list.
void SetNu(TQkDMatrix v, const std::vector<double>& values) {
  for (size_t i = 0; i < values.size(); ++i) v[i + 1][1] = values[i];
}

// The matrices have to be laid out before anything indexes them, so the constructor does it and a
// test can write k.nu or r.Rv straight away. The record lives on the heap.
struct Context {
  std::unique_ptr<TQkTracking> t = std::make_unique<TQkTracking>();
  Context() {
    KalmanLayoutMatrices(&t->kalman, 8);
    KalmanLayoutCovariances(&t->covariances, 8);
  }
};

TEST(DopplerJump, ThresholdAndMultiplier) {
  // Ten innovations make the shares easy to read. The third row has five values below 3.5 (0, 1,
  // 2, 3, 0), one short of the six that would settle it at multiplier 1, so the share above 4
  // decides. The fifth row has five nines above 4, and the base of 4 doubles to 8.
  const struct {
    std::vector<double> nu;
    s32 kalmanSnaps;
    u16 wide;
    s16 badVelocity;
    double threshold, multiplier;
  } cases[] = {
      // 6 of 10 below 3.5: the base whatever the rest holds
      {{0, 1, -1, 2, 3, -3, 100, -100, 50, 50}, 5, 0, 0, 4.0, 1.0},
      {{0, 1, -1, 2, 3, -3, 100, -100, 50, 50}, 2, 0, 0, 7.0, 1.0},
      {{0, 1, 2, 3, 0, 3.8, 3.8, 3.8, 9, -9}, 5, 0, 0, 4.0, 2.0},   // 2 of 10 above 4
      {{0, 1, 2, 3, 0, 3.8, 3.8, 9, 9, -9}, 5, 0, 0, 4.0, 2.5},     // 3 of 10
      {{0, 1, 2, 3.8, 9, 9, 9, 9, 9, 3.8}, 5, 0, 0, 8.0, 3.0},      // 5 of 10: doubled
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 1, 0, 7.0, 1.0},          // wide mode
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 0, 1, 6.0, 1.0},          // bad velocity x 1.5
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 1, 1, 10.5, 1.0},         // raised, then x 1.5
  };
  for (const auto& e : cases) {
    Context c;
    TQkTracking& t = *c.t;
    SetNu(t.kalman.nu, e.nu);
    // East 3 and north 4 give a speed of exactly 5 and a heading of atan2(4, 3), so the restarted
    // history can be checked against plain numbers.
    t.kalman.x[2][1] = 3.0;  // east
    t.kalman.x[5][1] = 4.0;  // north
    t.flagWideMode = e.wide;
    t.badVelocityState = e.badVelocity;
    // Neither 0.9 nor 2 is a restart value (those are 0.3 and 0), so the checks below can tell a
    // reset history from an untouched one.
    t.velocityQualityMemory = 0.9;
    t.velocityBadScore = 2.0f;
    double threshold = 0, multiplier = 0;
    ASSERT_EQ(CheckDopplerJump(&t, &t.kalman, &threshold, 10, e.kalmanSnaps, &multiplier), 0);
    // Exact comparison works here because 4, 6, 7, 8 and 10.5 and the multipliers are all
    // representable in binary.
    EXPECT_EQ(threshold, e.threshold) << e.kalmanSnaps << " " << e.nu[9];
    EXPECT_EQ(multiplier, e.multiplier) << e.kalmanSnaps << " " << e.nu[9];
    if (e.kalmanSnaps < 3) {  // the velocity history restarts with the filter
      EXPECT_EQ(t.velocityQualityMemory, 0.3);
      EXPECT_EQ(t.velocityBadScore, 0.0f);
      EXPECT_NEAR(t.startHeading, std::atan2(4.0, 3.0), 1e-12);
      EXPECT_EQ(t.speedChange.previousSpeed, 5.0);
    } else {
      EXPECT_EQ(t.velocityQualityMemory, 0.9);
    }
  }
}

// Eight satellites, Doppler noise 0.1 m/s and one +5 m/s blunder: the first velocity pass
// deletes exactly the blunder's row, and every row left still belongs to its own satellite
// (line of sight in H, innovation, range-rate term and noise variance).
TEST(VelocityScreening, BlunderIsDeletedAndTheRestStaysAligned) {
  LogCapture log;
  for (int blunder = 0; blunder < 8; ++blunder) {
    // The seed depends on the blunder's position, so each run has its own noise yet repeats
    // identically.
    std::mt19937_64 rng(77 + static_cast<u64>(blunder));
    std::normal_distribution<double> g(0.0, 0.1);
    Context c;
    TQkTracking& t = *c.t;
    TQkKalmanMatrices& k = t.kalman;
    auto table = std::make_unique<TQkMeasTable>();
    TQkSatPosVel cache[33]{};
    TQkEnu pos[8], vel[8];
    double los[8][3];
    for (int i = 0; i < 8; ++i) {
      // Elevations run from 10 to 80 degrees and azimuths step by 45, so no two satellites share a
      // line of sight and a row that ended up with the wrong satellite shows in H.
      const double el = (10.0 + 10.0 * i) * M_PI / 180.0, az = 45.0 * i * M_PI / 180.0;
      los[i][0] = std::cos(el) * std::sin(az);  // east
      los[i][1] = std::cos(el) * std::cos(az);  // north
      los[i][2] = std::sin(el);
      // TQkEnu is filled north first, then east, then up, while los holds east first. That is why
      // indices 1 and 0 are swapped here.
      pos[i] = {2e7 * los[i][1], 2e7 * los[i][0], 2e7 * los[i][2]};
      vel[i] = {0.0, 0.0, 0.0};
      table->svid[i] = static_cast<u16>(20 + i);
      // The prediction has to carry its own satellite number: FillHvMatrix leaves out a satellite
      // whose cache entry holds another one, and the row count would no longer be eight.
      cache[20 + i].satellite = static_cast<u8>(20 + i);
    }
    table->satellitesUsed = table->satellitesUsable = 8;
    // The row count is set before ZeroMatrixes, which checks it and refuses a count that does not
    // fit.
    k.rows = 8;
    ZeroMatrixes(&k, 0);
    s16 filled = 0;
    ASSERT_EQ(FillHvMatrix(&k, table.get(), cache, pos, vel, 0, &filled), 0);
    for (int i = 1; i <= 8; ++i) {
      // These three assignments replace what FillHvMatrix put in z and give the innovation, range
      // rate and variance of a row one common origin. With blunder = 2, row 3 starts with about 5
      // in nu, 103 in z and 3 in Rv.
      k.nu[i][1] = g(rng) + (i - 1 == blunder ? 5.0 : 0.0);
      k.z[i][1] = 100.0 + i;      // marks the row's own satellite
      t.covariances.Rv[i][i] = i;  // as does its noise
      // A positive entry means the measurement is still in the filter, and -1 means it was
      // dropped. The array counts from 0 while the measurement numbers stored in it count from 1.
      k.screenIndex[i - 1] = static_cast<s16>(i);
    }
    double threshold = 0, multiplier = 0;
    // The threshold comes from the real jump check instead of a constant, so the test also covers
    // the two steps working in sequence.
    CheckDopplerJump(&t, &k, &threshold, 8, 20, &multiplier);
    // Starting both counters at -1 proves that the screening writes them, including the zero for
    // the range count.
    s16 flags[33] = {}, removedA = -1, removedB = -1;
    ASSERT_EQ(UpdateMatrixesByOutlyersThreshCheck(&k, &t.covariances, table.get(), 8, &removedA,
                                                  &removedB, 0, 0, 60.0f, threshold, flags,
                                                  nullptr, 0, 0),
              0);
    EXPECT_EQ(removedA, 1);
    EXPECT_EQ(removedB, 0);
    // Flags are indexed by the measurement number before deletion, from 1, and not by the row the
    // measurement moves to afterwards.
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(flags[i], i - 1 == blunder ? 1 : 0);
    EXPECT_EQ(k.screenIndex[blunder], -1);
    for (int row = 1; row <= 7; ++row) {
      // Rows above the blunder keep their place and later ones move up by one. With blunder = 2,
      // rows 1 and 2 are satellites 0 and 1, but row 3 is satellite 3, so it must show z = 104 and
      // a variance of 4.
      const int sat = row - 1 < blunder ? row - 1 : row;  // satellite behind this row
      EXPECT_NEAR(k.H[row][2], -los[sat][0], 1e-12) << blunder << " " << row;
      EXPECT_NEAR(k.H[row][5], -los[sat][1], 1e-12);
      EXPECT_NEAR(k.H[row][8], -los[sat][2], 1e-12);
      EXPECT_EQ(k.z[row][1], 101.0 + sat);
      // A bound of 1 is ten times the noise sigma and well below the blunder of 5, so it separates
      // the two clearly.
      EXPECT_LT(std::fabs(k.nu[row][1]), 1.0);
      EXPECT_EQ(t.covariances.Rv[row][row], sat + 1.0);
      // Deleting from R has to remove the row and the matching column. If the rows alone moved up,
      // the variance of satellite 3 would sit in row 3, column 4, off the diagonal.
      for (int j = 1; j <= 7; ++j)
        if (j != row) {
          EXPECT_EQ(t.covariances.Rv[row][j], 0.0);
        }
    }
  }
  // One deletion is logged in each of the eight runs. The first run drops svid 20, so the longer
  // pattern matches once.
  EXPECT_EQ(log.Count("a1e9,"), 8u);
  EXPECT_EQ(log.Count("a1e9,1,20,"), 1u);
}

TEST(VelocityScreening, SecondPassAndEveryRowAboveTheThreshold) {
  Context c;
  TQkKalmanMatrices& k = c.t->kalman;
  // The 9 sits in row 2, but after the first pass that row belongs to measurement 3. The index is
  // {1, -1, 3, 4} on entry. Marking position 2 blindly would hit the entry that is already -1 and
  // leave measurement 3 listed as used, so the mark goes to the next positive entry.
  SetNu(k.nu, {1, 9, 1, 1});
  for (int i = 1; i <= 4; ++i) k.screenIndex[i - 1] = static_cast<s16>(i);
  k.screenIndex[1] = -1;  // measurement 2 went in the first pass: row 2 is measurement 3 now
  s16 flags[33] = {}, a = 0, b = 0;
  UpdateMatrixesByOutlyersThreshCheck(&k, &c.t->covariances, nullptr, 4, &a, &b, 0, 1, 60.0f,
                                      4.0, flags, nullptr, 0, 0);
  EXPECT_EQ(a, 1);
  // In the second pass a flag marks the first entry from its position on still positive.
  const s16 index[4] = {1, -1, -1, 4};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(k.screenIndex[i], index[i]) << i;
  // Row 3 has moved up into the gap, so the 9 is gone from the innovations as well as from the
  // index.
  EXPECT_EQ(k.nu[2][1], 1.0);
  // Screening works on the magnitude, so -9 goes along with the two positive values.
  SetNu(k.nu, {9, 9, -9});
  UpdateMatrixesByOutlyersThreshCheck(&k, &c.t->covariances, nullptr, 3, &a, &b, 0, 0, 60.0f,
                                      4.0, flags, nullptr, 0, 0);
  EXPECT_EQ(a, 3);  // everything deleted; the caller keeps the prediction
  LogCapture log;
  EXPECT_EQ(UpdateMatrixesByOutlyersThreshCheck(&k, &c.t->covariances, nullptr, 33, &a, &b, 0, 0,
                                                60.0f, 4.0, flags, nullptr, 0, 0),
            -6);
  EXPECT_EQ(log.Count("a1gA"), 1u);
}

// Range filter with 4 satellites: H rows, Rr and the innovations carry row markers.
struct RangeFixture {
  Context c;
  // The references reach into the record that c owns. Members are initialised in declaration
  // order, so c has to stay declared above them.
  TQkKalmanMatrices& k = c.t->kalman;
  TQkKalmanCovariances& r = c.t->covariances;
  s16 flags[33] = {};
  // The parameter is the corrected innovation of measurement 2, the one the tests push across the
  // deletion limit. The other three, 10, 5 and 3, stay far below the threshold of 60.
  RangeFixture(double second) {
    // Rows 1 to 4 are the pseudoranges and rows 5 to 8 the Doppler rows of the same four
    // satellites. Since H[i][1] = i, column 1 of H later tells which original row stands where.
    for (int i = 1; i <= 8; ++i) {
      k.H[i][1] = i;
      r.Rr[i][i] = i <= 4 ? 100.0 : 10.0 * i;
      r.Rr[i][1] = 0.001 * i;  // an off-diagonal marker in column 1
    }
    SetNu(k.nuRangeCorr, {10, second, 5, 3});
    // This vector is one higher than the corrected one, so after a deletion the test can see that
    // both were shifted and neither was copied over the other.
    SetNu(k.nuRange, {11, second + 1, 6, 4});
    SetNu(k.nu, {0.1, 0.2, 0.3, 0.4});
    for (int i = 1; i <= 4; ++i) k.screenIndex[i - 1] = static_cast<s16>(i);
  }
  // The 2 selects the range filter, with 60 as the range threshold and 4 as the Doppler one. The
  // flags go into the second flag argument, and the velocity flags are null.
  int Screen(s16 noDeweight, s16 inflation, s16* a, s16* b) {
    return UpdateMatrixesByOutlyersThreshCheck(&k, &r, nullptr, 4, a, b, 2, 0, 60.0f, 4.0,
                                               nullptr, flags, noDeweight, inflation);
  }
};

TEST(RangeScreening, DeWeightBelowTheLimitDeleteAtIt) {
  {
    RangeFixture f(149.0);
    s16 a = -1, b = -1;
    ASSERT_EQ(f.Screen(0, 0, &a, &b), 0);
    EXPECT_EQ(b, 0);
    // De-weighting replaces the variance of 100 with twice the squared innovation: 2 x 149 x 149 =
    // 44402. The row itself stays in H and its flag stays 0.
    EXPECT_EQ(f.r.Rr[2][2], 44402.0);
    EXPECT_EQ(f.flags[2], 0);
    EXPECT_EQ(f.k.H[2][1], 2.0);
  }
  // There are two ways to a deletion: an innovation of 150, which is 2.5 times the threshold of
  // 60, or noDeweight set, where the 149 that was merely de-weighted above is deleted too.
  for (s16 noDeweight : {0, 1}) {
    RangeFixture f(noDeweight ? 149.0 : 150.0);
    s16 a = -1, b = -1;
    ASSERT_EQ(f.Screen(noDeweight, 0, &a, &b), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    // Losing pseudorange 2 moves the ranges 3 and 4 and the whole Doppler block up by one. The
    // Doppler row of the same satellite, number 6, stays in the filter.
    const double rows[7] = {1, 3, 4, 5, 6, 7, 8};
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(f.k.H[i][1], rows[i - 1]) << i;
    // The row left free at the end must be zero, or the last measurement would appear twice.
    EXPECT_EQ(f.k.H[8][1], 0.0);
    EXPECT_EQ(f.k.nuRangeCorr[2][1], 5.0);
    EXPECT_EQ(f.k.nuRange[2][1], 6.0);
    EXPECT_EQ(f.r.Rr[2][2], 100.0);  // the third satellite's variance moved up
    EXPECT_EQ(f.r.Rr[4][4], 50.0);
    // The off-diagonal markers confirm that whole rows of Rr move, not just the diagonal: 0.003
    // came from row 3 and 0.008 from row 8.
    EXPECT_EQ(f.r.Rr[2][1], 0.003);
    EXPECT_EQ(f.r.Rr[7][1], 0.008);
  }
}

TEST(RangeScreening, VelocityExclusionsAndDopplerInflation) {
  // Both kinds of deletion happen in one call: range row 2 for its innovation of 150, and Doppler
  // row 7 because of the -1 set below. Measurement 3 keeps its pseudorange and measurement 2 its
  // Doppler row.
  RangeFixture f(150.0);
  f.k.screenIndex[2] = -1;  // the velocity filter dropped measurement 3
  s16 a = -1, b = -1;
  ASSERT_EQ(f.Screen(0, 2, &a, &b), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  // Pseudoranges 1, 3, 4, then the Doppler rows of measurements 1, 2 and 4.
  const double rows[6] = {1, 3, 4, 5, 6, 8};
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(f.k.H[i][1], rows[i - 1]) << i;
  // The Doppler innovations and the index are closed up together, so slot 3 now holds measurement
  // 4 in both.
  EXPECT_EQ(f.k.nu[3][1], 0.4);
  EXPECT_EQ(f.k.screenIndex[2], 4);
  // The Doppler block, its last row and column excepted, carries 100 x 2.
  EXPECT_EQ(f.r.Rr[4][4], 50.0 * 200.0);
  EXPECT_EQ(f.r.Rr[5][5], 60.0 * 200.0);
  EXPECT_EQ(f.r.Rr[6][6], 80.0);
  // This is the pseudorange row of measurement 4, just above the Doppler block, and the inflation
  // must stop short of it.
  EXPECT_EQ(f.r.Rr[3][3], 100.0);
}

TEST(SecondPass, ReAdmissionAndTheFloor) {
  struct Case {
    std::vector<double> residuals;
    s16 count;
    double speed, accel;
    s16 wide;
    s16 flagged;
    double threshold;
  };
  std::vector<double> twenty(20, 0.5);
  twenty[4] = 5.0;
  twenty[13] = -5.0;
  // In the first case the 3.0 is re-admitted and 4 and 5 stay flagged, so the threshold ends just
  // below 4. The wide case reports 7 with the same two flagged. The twenty values have a mean
  // magnitude of (18 x 0.5 + 2 x 5) / 20 = 0.95, hence 1.9. The last case has a mean of 0.18, and
  // twice that is below the floor for five measurements, so the floor applies and nothing is
  // flagged.
  const Case cases[] = {
      // 3 of 4 flagged, none removed before: the smallest comes back, then half are out
      {{0.1, 3.0, -4.0, 5.0}, 4, 0.0, 0.0, 0, 2, 4.0 - 0.000001},
      {{0.1, 3.0, -4.0, 5.0}, 4, 9.0, 0.0, 1, 2, 7.0},
      // 20 measurements: the floor above 15 is 1.2; T = min(2.5, 2 x mean)
      {twenty, 20, 9.0, 0.0, 0, 2, 1.9},
      {{0.2, 0.3, 0.1, 0.2, 0.1}, 5, 4.0, 0.5, 0, 0, 1.62065659669},
  };
  for (const Case& e : cases) {
    Context c;
    TQkKalmanMatrices& k = c.t->kalman;
    const int used = static_cast<int>(e.residuals.size());
    k.rows = static_cast<s16>(used);
    ZeroMatrixes(&k, 0);
    SetNu(k.z, e.residuals);  // H x = 0: the residuals are the measurements themselves
    std::vector<double> buffer(static_cast<size_t>(used));
    s16 flagged = -1;
    double threshold = 0;
    ASSERT_EQ(UpdateVelErrorsSecondRepeat(&k, static_cast<s16>(used), e.count, e.speed, e.accel,
                                          buffer.data(), &flagged, &threshold, 0, e.wide),
              0);
    EXPECT_EQ(flagged, e.flagged) << e.count;
    EXPECT_NEAR(threshold, e.threshold, 1e-12) << e.count;
    // The scratch buffer has one place per measurement and comes back in ascending order.
    EXPECT_TRUE(std::is_sorted(buffer.begin(), buffer.end()));
    // The flags that are set have to agree with the count the function reports, also after a
    // re-admission has cleared one of them.
    int set = 0;
    for (int i = 1; i <= used; ++i) set += k.secondPassFlags[i];
    EXPECT_EQ(set, e.flagged);
  }
  // The floor falls as measurements are added and stays at 1.2 from 15 on.
  EXPECT_EQ(QkLevelLowVec(4), 1.89464570814);
  EXPECT_EQ(QkLevelLowVec(7), 1.28056425894);
  EXPECT_EQ(QkLevelLowVec(15), 1.2);
  EXPECT_EQ(QkLevelLowVec(33), 1.2);
}

TEST(VelocityGrade, StdAfterAndTheQualityRules) {
  Context c;
  TQkTracking& t = *c.t;
  TQkKalmanMatrices& k = t.kalman;
  TQkKalmanCovariances& r = t.covariances;
  SetNu(k.nu, {1.0, 2.0, 1e-5, 3.0});
  const double rv[4] = {1.0, 4.0, 0.0, 9.0};
  for (int i = 1; i <= 4; ++i) r.Rv[i][i] = rv[i - 1];
  double std = 0;
  s16 big = 0;
  CalcStdAfter(&k, &r, 4, &std, &big);
  // This is a weighted RMS with weight 1 / variance. The numerator is 1/1 + 4/4 + 0.1 + 9/9 = 3.1.
  // The zero variance gets a finite weight of about 1e9 instead of a division by zero, so its 1e-5
  // contributes 1e-10 x 1e9 = 0.1.
  EXPECT_NEAR(std, std::sqrt(3.1 / (1.0 + 0.25 + 999999999.9999999 + 1.0 / 9.0)), 1e-15);
  EXPECT_EQ(big, 1);

  struct Case {
    s16 count, removedFirst, removedSecond;
    double std, multiplier, zStd, zMean, speedAfter, drift;
    float score;
    s16 bigCount;
    s32 medianRemoved, runningSnaps;
    s16 good;
    double quality;
    float scoreAfter;
  };
  // The quality is half the new grade plus half the remembered 0.3, which gives the 0.15 in the
  // sums. The third row has 3 + 1 of 8 measurements removed, the share of 0.5 inside its bracket.
  // The fifth has 1 of 7.
  const Case cases[] = {
      // quality 0.5 (0.075 + 0.11) + 0.5 x 0.3, the score falls by one
      {8, 0, 0, 0.2, 1.0, 1.0, 0.0, 5.0, 0.0, 1.5f, 0, 0, 0, 1, 0.2425, 0.5f},
      {8, 0, 0, 0.2, 3.0, 1.0, 0.0, 5.0, 0.0, 2.8f, 0, 0, 0, 0, 0.2425, 3.3f},   // +0.5
      {8, 3, 1, 1.0, 1.0, 1.0, 0.0, 5.0, 0.0, 0.0f, 0, 0, 0, 1,
       0.5 * (0.3 + 0.2 + 0.3 * 0.5) + 0.15, 2.0f},                              // +2
      {8, 0, 0, 0.2, 1.0, 1.0, 0.0, 5.0, 0.0, 0.0f, 0, 1, 11, 1, 3.0, 0.0f},     // median out
      {7, 0, 1, 0.2, 1.0, 1.0, 0.0, 2.0, 0.0, 0.0f, 3, 0, 0, 0,
       0.5 * (0.075 + 0.13 + 0.3f * (1.0f / 7.0f)) + 0.15, 0.0f},                // 3 of 7 big
      {8, 0, 0, 0.2, 1.0, 0.1, 0.0, 4.0, 0.0, 0.0f, 0, 0, 0, 0, 0.2425, 0.0f},   // fast, no spread
      {8, 0, 0, 0.2, 1.0, 0.1, 1.0, 2.0, 4.5, 0.0f, 0, 0, 0, 0, 0.2425, 0.0f},   // drift off by 3.5
      {8, 0, 0, 0.2, 1.0, 0.1, 1.0, 2.0, 3.5, 0.0f, 0, 0, 0, 1, 0.2425, 0.0f},   // off by 2.5
  };
  for (const Case& e : cases) {
    // The grading updates this state as it runs, so it is set again for each case. Otherwise the
    // result would depend on the order of the table.
    t.velocityQualityMemory = 0.3;
    t.velocityBadScore = e.score;
    t.velocityResetFlag = 0;
    k.rows = e.count;
    // Term 11 is the clock drift, which is compared with zMean: 4.5 against 1.0 is too far apart,
    // 3.5 against 1.0 still passes.
    k.x[11][1] = e.drift;
    double quality = -5, stdIn = e.std, multiplier = e.multiplier, zMean = e.zMean,
           zStd = e.zStd;
    s16 good = -1;
    ASSERT_EQ(CalcV_BQualParamas(&t, &k, &r, e.count, e.removedFirst, e.removedSecond, &quality,
                                 &stdIn, &good, &multiplier, &zMean, &zStd, e.medianRemoved,
                                 e.speedAfter, e.bigCount, e.runningSnaps),
              0);
    EXPECT_EQ(good, e.good) << e.count << " " << e.score << " " << e.speedAfter;
    EXPECT_NEAR(quality, e.quality, 1e-7) << e.count << " " << e.score;
    EXPECT_FLOAT_EQ(t.velocityBadScore, e.scoreAfter) << e.count << " " << e.score;
  }
  LogCapture log;
  double q = -5, s = 0.1, m = 1, zm = 0, zs = 1;
  s16 good = -1;
  EXPECT_EQ(CalcV_BQualParamas(&t, &k, &r, 0, 0, 0, &q, &s, &good, &m, &zm, &zs, 0, 0, 0, 0), -6);
  // Three measurements less 2 and 1 leave none. That is logged but is no error: the call returns 0
  // and leaves quality and the good flag as they were, here -5 and -1. A count of zero, by
  // contrast, is refused with -6.
  EXPECT_EQ(CalcV_BQualParamas(&t, &k, &r, 3, 2, 1, &q, &s, &good, &m, &zm, &zs, 0, 0, 0, 0), 0);
  EXPECT_EQ(q, -5.0);
  EXPECT_EQ(good, -1);
  EXPECT_EQ(log.Count("a1ee,0"), 1u);
  EXPECT_EQ(log.Count("a1ed,3,2,1"), 1u);
}

TEST(RangeJump, Thresholds) {
  // One value of 90 in seven is a share of 0.14 and keeps the 80 m threshold, while two are 0.29
  // and open it to 200 m. With six measurements even small innovations get 200 m. Later on, three
  // measurements get 120 m and four get 60 m, unless wide mode raises it.
  const struct {
    s32 kalmanSnaps;
    std::vector<double> nu;
    u16 wide;
    float threshold;
  } cases[] = {
      {5, {1, 2, 3, 90, 4, 5, 6}, 0, 80.0f},        // 1 of 7 above 80 m
      {5, {1, 2, 90, 90, 4, 5, 6}, 0, 200.0f},      // 2 of 7
      {5, {1, 2, 3, 4, 5, 6}, 0, 200.0f},           // 6 measurements
      {20, {1, 2, 3}, 0, 120.0f},
      {20, {1, 2, 3, 4}, 0, 60.0f},
      {20, {1, 2, 3, 4}, 1, 200.0f},
  };
  for (const auto& e : cases) {
    Context c;
    TQkTracking& t = *c.t;
    SetNu(t.kalman.nuRangeCorr, e.nu);
    // The number of measurements is taken from the table, so it has to match the length of the
    // innovation list.
    t.measTable.satellitesUsable = static_cast<s16>(e.nu.size());
    t.flagWideMode = e.wide;
    // A filter that has just started must not inherit a run of bad snaps: the 3 is cleared at 5
    // snaps and kept at 20.
    t.bigRangeErrorHits = 3;
    float threshold = 0;
    ASSERT_EQ(CheckRangeJump(&threshold, e.kalmanSnaps, &t), 0);
    EXPECT_EQ(threshold, e.threshold) << e.kalmanSnaps << " " << e.nu.size();
    EXPECT_EQ(t.bigRangeErrorHits, e.kalmanSnaps < 11 ? 0 : 3);
  }
}

TEST(BigRangeErrors, FourthSnapInARowWidensTheFilter) {
  Context c;
  TQkTracking& t = *c.t;
  TQkKalmanCovariances& r = t.covariances;
  for (int i = 1; i <= 12; ++i)
    for (int j = 1; j <= 12; ++j) r.Pr[i][j] = i == j ? 10.0 : 1.0;
  // The innovations reach no more than 8 m, far below the threshold of 60. The clean snap further
  // down passes 0.0 where this loop passes 200.0.
  SetNu(t.kalman.nuRangeCorr, {5, -8, 2, 1, 3});
  const s16 hitsAfter[4] = {1, 2, 3, 4};
  for (int snap = 0; snap < 4; ++snap) {
    // The threshold is changed in place, so it starts from 60 again on each snap. The hit count
    // and the countdown live in the tracking record and carry over.
    float threshold = 60.0f;
    s16 noDeweight = -1, consistent = 1;
    t.errorEstimate = 10.0f;
    ASSERT_EQ(DetectBigRangeErrorsSituation(&t, &t.kalman, &r, nullptr, 200.0, 5, &threshold,
                                            &noDeweight, &consistent),
              0);
    EXPECT_EQ(t.bigRangeErrorHits, hitsAfter[snap]) << snap;
    EXPECT_EQ(t.errorEstimate, 1000.0f);
    EXPECT_EQ(consistent, 1);
    if (snap < 3) {
      EXPECT_EQ(noDeweight, 0);
      EXPECT_EQ(threshold, 60.0f);
      EXPECT_EQ(r.Pr[1][1], 10.0);
      EXPECT_EQ(t.bigRangeErrorCountdown, 0);
    } else {
      EXPECT_EQ(noDeweight, 1);
      EXPECT_EQ(threshold, 180.0f);  // tripled, not doubled in the widening call
      EXPECT_EQ(r.Pr[1][1], 20.0);
      EXPECT_EQ(r.Pr[3][7], 2.0);
      EXPECT_EQ(r.Qr[12][12], 2.0);
      EXPECT_EQ(t.bigRangeErrorCountdown, 6);
    }
  }
  // A clean snap during the countdown doubles the threshold and keeps the fix doubtful.
  SetNu(t.kalman.nuRangeCorr, {1, 1, 1, 1, 1});
  float threshold = 60.0f;
  s16 noDeweight = -1, consistent = 1;
  t.errorEstimate = 10.0f;
  DetectBigRangeErrorsSituation(&t, &t.kalman, &r, nullptr, 0.0, 5, &threshold, &noDeweight,
                                &consistent);
  // The clean snap takes one off both counters, the countdown from 6 to 5 and the hits from 4 to
  // 3, so one good snap does not end the widened state.
  EXPECT_EQ(threshold, 120.0f);
  EXPECT_EQ(t.bigRangeErrorCountdown, 5);
  EXPECT_EQ(t.bigRangeErrorHits, 3);
  EXPECT_EQ(t.errorEstimate, 1000.0f);
}

TEST(BigRangeErrors, PersistentHugeInnovationsMakeTheRangesInconsistent) {
  Context c;
  TQkTracking& t = *c.t;
  SetNu(t.kalman.nuRangeCorr, {500, -500, 400, 300});  // all above 2 T: a big-error snap
  t.standing = 0.0;
  s16 consistentAfter[5] = {};
  for (int snap = 0; snap < 5; ++snap) {
    // The flag starts at 1 on each snap, so the 0 on the fifth is written by that call and not
    // left over.
    float threshold = 60.0f;
    s16 noDeweight = 0, consistent = 1;
    DetectBigRangeErrorsSituation(&t, &t.kalman, &t.covariances, nullptr, 0.0, 4, &threshold,
                                  &noDeweight, &consistent);
    consistentAfter[snap] = consistent;
  }
  // The ratio sum restarts until the widening, then grows by one per snap: 1, 1, 1, 2, 3.
  const s16 expected[5] = {1, 1, 1, 1, 0};
  for (int snap = 0; snap < 5; ++snap) EXPECT_EQ(consistentAfter[snap], expected[snap]) << snap;
}

TEST(ScreeningUtilities, ThresholdFlagsAndSmallestFlagged) {
  KalmanRecords r(6, 6);
  SetNu(r.k->nu, {3, -7, 2, 7, -2, 9});
  s16 flags[8] = {}, flagged = 0;
  // Magnitudes above 2.5 are flagged: 3, -7, 7 and 9, which makes four. Both 2 and -2 stay clear.
  UpdateThreshVectorsUtility(r.k->nu, flags, 6, 2.5, &flagged);
  EXPECT_EQ(flagged, 4);
  s16 index = 0;
  double smallest = 0;
  FindMinIndxVectorsUtility(r.k->nu, flags, 6, &index, &smallest);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(smallest, 3.0);
  flags[1] = 0;
  FindMinIndxVectorsUtility(r.k->nu, flags, 6, &index, &smallest);
  EXPECT_EQ(index, 2);  // 7 twice: the lower row
  // With nothing flagged the index keeps its old value and the smallest stays at 1e10, so a caller
  // has to look at the flagged count before using the index.
  const s16 none[8] = {};
  index = 5;
  FindMinIndxVectorsUtility(r.k->nu, none, 6, &index, &smallest);
  EXPECT_EQ(index, 5);
  EXPECT_EQ(smallest, 1e10);

  // With a gain of 0.5, the 20 would move east and north by 10 m each and is cut to 10, which
  // moves them by 5. The 4 moves them by 2 and stays. The -30 becomes -10 with its sign kept. The
  // cap works per component: on the combined 14.1 m the first value would fall to about 7.
  SetNu(r.k->nuRange, {20, 4, -30});
  for (int j = 1; j <= 3; ++j) r.k->K[1][j] = r.k->K[4][j] = 0.5;
  LimitCorrectInnovationRV(r.k.get(), 3, 0);
  EXPECT_EQ(r.k->nuRange[1][1], 10.0);  // moved the position by 10 m: capped at 5
  EXPECT_EQ(r.k->nuRange[2][1], 4.0);
  EXPECT_EQ(r.k->nuRange[3][1], -10.0);

  auto meas = std::make_unique<TQkMeasTable>();
  meas->satellitesUsable = 2;
  meas->measurements[0].codePhase = 1000.0f;
  meas->measurements[1].codePhase = 1000.0f;
  meas->measurements[1].status = 3;  // weak: no correction
  // Both satellites get the same correction, so the differing result comes from the status alone:
  // 1000 - 12.5 = 987.5 for the first, no change for the second.
  r.c->aux[1][1] = r.c->aux[2][1] = 12.5;
  UpdateCphDueQualityBySNR(meas.get(), r.c.get());
  EXPECT_EQ(meas->measurements[0].codePhase, 987.5f);
  EXPECT_EQ(meas->measurements[1].codePhase, 1000.0f);
}

}  // namespace
