// Standing detection, velocity-noise scale, static-navigation settings, error updates, the
// clock-bias check and the validity bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "records/tracking.h"
#include "support/log_capture.h"
#include "tracknav/kalman_model.h"
#include "tracknav/standing.h"

namespace {

// Fixture for one tracking record laid out for six satellites. Velocity quality 0.5 and six used
// satellites avoid the cases that discard a velocity, so a test sees standing change because of
// speed unless it sets another field. The layout calls come first because the tests index the
// matrices directly.
struct Context {
  std::unique_ptr<TQkTracking> t = std::make_unique<TQkTracking>();
  Context() {
    KalmanLayoutMatrices(&t->kalman, 6);
    KalmanLayoutCovariances(&t->covariances, 6);
    t->satellitesUsed = 6;
    t->velocityQuality = 0.5;
    QkTrackingResetStanding(t.get());
  }
  // The velocity vector holds north in element 0 and east in element 1, so the arguments are
  // swapped when stored.
  void Speed(double east, double north) {
    t->solutionTraject.velocity[0] = north;
    t->solutionTraject.velocity[1] = east;
  }
};

// Pins the exact snap on which standing is declared: it must stay 0.0 through the 20th slow snap
// and jump to 2.0 on the 21st, with no value in between.
TEST(Standing, TwentyOneSlowSnapsFromAReset) {
  Context c;
  for (int snap = 1; snap <= 21; ++snap) {
    c.Speed(0.06, 0.08);  // 0.1 m/s
    DetectStandingWithMemoryN(c.t.get());
    EXPECT_EQ(c.t->standing, snap < 21 ? 0.0 : 2.0) << snap;
  }
  // Standing from then on (memory branch keeps it at its ceiling).
  for (int snap = 0; snap < 10; ++snap) {
    c.Speed(0.06, 0.08);
    DetectStandingWithMemoryN(c.t.get());
  }
  EXPECT_EQ(c.t->standing, 2.0);
  // Above 2 m/s it drops to 0 at once.
  c.Speed(2.5, 0.0);
  DetectStandingWithMemoryN(c.t.get());
  EXPECT_EQ(c.t->standing, 0.0);
}

// Starts from full standing, so that any rise or a failure to fall shows up. Zero speed is the
// input that would raise standing on platform type 0; here it may only fall, and must reach 0
// within 40 snaps.
TEST(Standing, PedestrianPlatformNeverRisesByItsSpeed) {
  Context c;
  c.t->platformType[0] = 1;
  c.t->standing = 2.0;
  double previous = 2.0;
  for (int snap = 0; snap < 40; ++snap) {
    c.Speed(0.0, 0.0);  // really standing
    DetectStandingWithMemoryN(c.t.get());
    EXPECT_LE(c.t->standing, previous) << snap;
    previous = c.t->standing;
  }
  EXPECT_EQ(c.t->standing, 0.0);
  EXPECT_EQ(c.t->staticSpeedThreshold, 0.3f);
}

// Each row is a single call from a preset state. In the first row vs2 comes down from 8 to 4.8 in
// that call, and vs, which was lower at 1, is lifted to the same 4.8. In the rows that end at 1000
// or 32, and in the row with too few satellites, vs2 keeps its old value and only vs changes.
TEST(Standing, VelocityNoiseScale) {
  const struct {
    double q;
    double vs, vs2;
    u8 flag;
    s16 satellites;
    double vsAfter, vs2After, standingAfter;
  } cases[] = {
      {0.5, 1.0, 8.0, 0, 6, 4.8, 4.8, 2.0},     // decays towards the band 4
      {0.7, 1.0, 2.0, 0, 6, 8.0, 8.0, 2.0},     // raised at once
      {1.5, 20.0, 2.0, 0, 6, 20.0, 16.0, 2.0},  // vs never falls by itself
      {10.0, 1.0, 8.0, 0, 6, 1000.0, 8.0, 0.0},  // rejected velocity
      {3.0, 1.0, 8.0, 0, 6, 32.0, 8.0, 0.0},    // fall-back velocity
      {0.2, 1.0, 1.0, 1, 6, 1000.0, 1.0, 2.0},  // flags bit 6
      {10.0, 1.0, 1.0, 0, 3, 8.0, 1.0, 0.0},    // fewer than 4 satellites wins
  };
  for (const auto& e : cases) {
    Context c;
    TQkTracking& t = *c.t;
    // Standing begins at its ceiling so that a rejected or fall-back velocity visibly drops it to
    // 0, while the row with the flag set keeps 2.0.
    t.standing = 2.0;
    t.standingSettled = 1;
    t.velocityQuality = e.q;
    t.velocityNoiseScale = e.vs;
    t.velocityNoiseScale2 = e.vs2;
    t.flagStanding = e.flag;
    t.satellitesUsed = e.satellites;
    t.measTable.satellitesUsable = 3;
    for (int k = 0; k < 3; ++k) t.measTable.measurements[k].snr = 40.0f;
    // With m = 3 the range rows are 1..3 and the rate rows 4..6, which is why Rr is read at k + 3
    // below.
    t.covariances.m = 3;
    c.Speed(0.0, 0.0);
    DetectStandingWithMemoryN(&t);
    EXPECT_DOUBLE_EQ(t.velocityNoiseScale, e.vsAfter) << e.q;
    EXPECT_DOUBLE_EQ(t.velocityNoiseScale2, e.vs2After) << e.q;
    EXPECT_EQ(t.standing, e.standingAfter) << e.q;
    // The range filter's rate rows follow the velocity filter's noise, scaled by vs.
    for (int k = 1; k <= 3; ++k) {
      EXPECT_DOUBLE_EQ(t.covariances.Rv[k][k], 0.16);
      EXPECT_DOUBLE_EQ(t.covariances.Rr[k + 3][k + 3], e.vsAfter * 0.16);
    }
  }
}

// One context serves all rows, so each call must overwrite what the row before it left. The last
// row shows this: the threshold returns from 1.0 to 0.3, and the unknown type 3 is logged and
// stored as 0 although the call still returns 0.
TEST(Standing, StaticNavigationSettingsAndReset) {
  LogCapture log;
  Context c;
  const struct {
    u32 type, entry;
    float threshold;
    u32 stored;
  } cases[] = {{0, 5000, 0.3f, 0}, {1, 5000, 0.3f, 1}, {2, 1080, 0.3f, 2},
               {2, 3600, 1.0f, 2}, {3, 1080, 0.3f, 0}};
  for (const auto& e : cases) {
    EXPECT_EQ(QkTrackingStaticNavParamsSet(c.t.get(), e.type, e.entry), 0);
    EXPECT_FLOAT_EQ(c.t->staticSpeedThreshold, e.threshold) << e.type << " " << e.entry;
    EXPECT_EQ(c.t->platformType[0], e.stored);
  }
  EXPECT_EQ(log.Count("a1fj,3"), 1u);
  c.t->standing = 2.0;
  c.t->standingSlot = 4;
  c.t->standingWarmUp = 21;
  c.t->standingLowSpeed = 99;
  EXPECT_EQ(QkTrackingResetStanding(c.t.get()), 0);
  EXPECT_EQ(c.t->standing, 0.0);
  EXPECT_EQ(c.t->standingSlot, 1);
  EXPECT_EQ(c.t->standingWarmUp, 0);
  EXPECT_EQ(c.t->standingLowSpeed, 0);
  // The expected value is the float 0.3f widened to double. A plain 0.3 differs from it after
  // about eight digits and would fail this comparison.
  EXPECT_DOUBLE_EQ(c.t->lastSpeed, 0.3f);
}

// The count belongs to the caller and is passed back in on each snap: it goes 1, 2, and on the
// third snap the reset fires and returns it to 0. It is a float because a spread-out snap takes
// off a half.
TEST(VelocityErrors, ZeroVelocityResetOnTheThirdConsistentSnap) {
  Context c;
  TQkKalmanMatrices& k = c.t->kalman;
  TQkMeasTable& table = c.t->measTable;
  table.satellitesUsable = 5;
  k.rows = 5;
  const double rates[5] = {120.1, 119.9, 120.0, 120.2, 119.8};  // all the clock drift
  float count = 0.0f;
  std::vector<double> buffer(5);
  for (int snap = 1; snap <= 3; ++snap) {
    for (int i = 0; i < 5; ++i) {
      table.measurements[i].doppler = static_cast<float>(rates[i]);
      k.z[i + 1][1] = 0.0;  // the satellites' own terms
    }
    // Refilled before each call, so that the zeros after the third snap can only come from the
    // reset.
    for (int i = 1; i <= 12; ++i) k.xp[i][1] = 3.0;
    double median = 0, mean = 0, sigma = 0, spread = 0;
    s16 reset = 0;
    ASSERT_EQ(UpdateVelErrors(&k, &table, 0, buffer.data(), &median, &mean, &sigma, &spread,
                              &count, 0, &reset),
              0);
    EXPECT_NEAR(mean, 120.0, 1e-5);
    // The deviations are 0.1, -0.1, 0, 0.2 and -0.2, whose squares sum to 0.1, divided by n - 1 =
    // 4. The tolerance is 1e-5 because the rates are stored as floats.
    EXPECT_NEAR(sigma, std::sqrt(0.1 / 4.0), 1e-5);
    EXPECT_EQ(reset, snap == 3 ? 1 : 0) << snap;
    EXPECT_EQ(count, snap == 3 ? 0.0f : static_cast<float>(snap));
    if (snap == 3) {
      // The reset clears all of the predicted state but term 11, which takes the mean rate as the
      // new clock drift.
      for (int i = 1; i <= 12; ++i) EXPECT_EQ(k.xp[i][1], i == 11 ? mean : 0.0) << i;
    }
  }
  // A spread-out snap lowers the count by a half.
  count = 1.0f;
  // The mean is still 120, so only the scatter can lower the count: the squares sum to 400 + 100 +
  // 0 + 100 + 400 = 1000.
  const double spreadOut[5] = {100, 110, 120, 130, 140};
  for (int i = 0; i < 5; ++i) {
    table.measurements[i].doppler = static_cast<float>(spreadOut[i]);
    k.z[i + 1][1] = 0.0;
  }
  // With H cleared, the 120 that the reset left in xp[11] cannot enter the innovations.
  MzeroD(k.H, 5, 12);
  double median = 0, mean = 0, sigma = 0, spread = 0;
  s16 reset = 0;
  UpdateVelErrors(&k, &table, 0, buffer.data(), &median, &mean, &sigma, &spread, &count, 0,
                  &reset);
  EXPECT_EQ(count, 0.5f);
  EXPECT_EQ(median, 120.0);  // H = 0: nu = z
  EXPECT_NEAR(spread, std::sqrt(1000.0 / 4.0), 1e-4);
}

// Passing 2 instead of 0 as the third argument makes the rate rows, which lie below the three
// range rows, feed results stored from row 1 on.
TEST(VelocityErrors, RangeFilterTakesTheRateRows) {
  Context c;
  TQkKalmanMatrices& k = c.t->kalman;
  TQkMeasTable& table = c.t->measTable;
  table.satellitesUsable = 3;
  k.rows = 3;
  for (int i = 1; i <= 12; ++i) k.xp[i][1] = i;
  for (int i = 1; i <= 3; ++i) {
    // A bait value: if the range rows were used, hx would be 100 instead of 2, 3 and 4.
    k.H[i][1] = 100.0;  // range rows: not used here
    k.H[3 + i][i + 1] = 1.0;
    table.measurements[i - 1].doppler = 10.0f * i;
    k.z[i][1] = 0.0;
  }
  std::vector<double> buffer(3);
  double median = 0, mean = 0, sigma = 0, spread = 0;
  float count = 0;
  s16 reset = 0;
  UpdateVelErrors(&k, &table, 2, buffer.data(), &median, &mean, &sigma, &spread, &count, 0,
                  &reset);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(k.hx[i][1], i + 1.0);  // H(3 + i) xp moved to row i
    EXPECT_EQ(k.nu[i][1], 10.0 * i - (i + 1.0));
  }
  EXPECT_EQ(reset, 0);
}

// The factor follows 20 / v^3, as in 20 / 1.728 at 1.2 m/s, but the divisor is 0.7 at 0.5 m/s,
// where the cube would be 0.125. At 1.8 m/s nothing changes. The altitude sigma grows by the whole
// part of the factor: 28.57 turns 10 into 280, and 11.57 turns -10 into 110, by magnitude. 2000 x
// 28 = 56000 does not fit an s16 and is held at 32766.
TEST(RangeErrors, LowSpeedDeWeightingAndInnovations) {
  const struct {
    double speed;
    s16 sigma;
    double factor;
    s16 sigmaAfter;
  } cases[] = {{1.0, 10, 20.0, 200}, {0.5, 10, 20.0 / 0.7, 280}, {1.8, 10, 1.0, 10},
               {0.5, 2000, 20.0 / 0.7, 32766}, {1.2, -10, 20.0 / 1.728, 110}};
  for (const auto& e : cases) {
    Context c;
    c.t->horizontalSpeed = e.speed;
    c.t->altitudeSigma = e.sigma;
    for (int k = 1; k <= 12; ++k) c.t->covariances.Rr[k][k] = 100.0;
    EXPECT_EQ(SetRRinLowVel(c.t.get()), 0);
    // With six satellites row 6 is the last range row and row 7 the first range-rate row, so these
    // two checks sit on either side of the boundary.
    EXPECT_DOUBLE_EQ(c.t->covariances.Rr[6][6], 100.0 * e.factor) << e.speed;
    EXPECT_EQ(c.t->covariances.Rr[7][7], 100.0);  // range-rate rows untouched
    EXPECT_EQ(c.t->altitudeSigma, e.sigmaAfter) << e.speed;
  }

  LogCapture log;
  Context c;
  TQkKalmanMatrices& k = c.t->kalman;
  TQkMeasTable& table = c.t->measTable;
  table.satellitesUsable = 4;
  // The second measurement is excluded. The rows of r and the entries of rho are packed without
  // it, while the clock corrections keep one entry per measurement, so the two indexes part from
  // here on.
  table.exclusion[1] = -1;
  k.xp[10][1] = 50.0;
  const double clock[4] = {10.0, 99.0, 20.0, 30.0};
  for (int i = 0; i < 4; ++i) table.clockCorrection[i] = clock[i];
  for (int row = 1; row <= 3; ++row) k.r[row][1] = 2.0e7 + row;
  const double rho[3] = {2.0e7 + 100.0, 2.0e7 + 200.0, 2.0e7 + 300.0};
  ASSERT_EQ(UpdateRangeErrors(&k, &table, 0, rho), 0);
  EXPECT_EQ(log.Count("a1fB,2,-1"), 1u);
  // The innovation is measured minus computed range, plus the satellite's clock correction, minus
  // the predicted clock bias: 59 here. Row 2 gives 168; taking the excluded satellite's 99 by
  // mistake would give 247.
  EXPECT_DOUBLE_EQ(k.nuRange[1][1], 100.0 - 1.0 + 10.0 - 50.0);
  EXPECT_DOUBLE_EQ(k.nuRange[2][1], 200.0 - 2.0 + 20.0 - 50.0);  // the third measurement
  EXPECT_DOUBLE_EQ(k.nuRange[3][1], 300.0 - 3.0 + 30.0 - 50.0);
}

// Innovations a whole code period away from the others' common part come back to it, also
// when half of them are; a common part of any size (a receiver clock jump) is left for the
// clock check.
TEST(RangeErrors, WholeCodePeriodsFoldToTheCommonPart) {
  // Metres that light travels in one millisecond, the length of one code period.
  constexpr double kMs = 299792.458;
  const struct {
    std::vector<double> nu, expected;
  } cases[] = {
      {{-150.0, -140.0, -160.0 + kMs, -155.0}, {-150.0, -140.0, -160.0, -155.0}},
      {{20.0, 30.0 - 2 * kMs, 25.0}, {20.0, 30.0, 25.0}},
      {{3500.0, 3501.0, 3502.0}, {3500.0, 3501.0, 3502.0}},
      {{kMs + 10.0, kMs + 12.0, kMs + 8.0}, {kMs + 10.0, kMs + 12.0, kMs + 8.0}},
      // clock terms spread over 1.2 ms: every satellite with a negative one a period off
      {{37.0, 31.0 - kMs, 23.0, 36.0 - kMs, 30.0, 27.0 - kMs, 35.0, 26.0 - kMs, 40.0, 33.0 - kMs},
       {37.0, 31.0, 23.0, 36.0, 30.0, 27.0, 35.0, 26.0, 40.0, 33.0}},
      // a common part near half a period, the satellites on both sides of it
      {{149800.0, 149900.0 - kMs, 149850.0}, {149800.0, 149900.0, 149850.0}},
  };
  // The last row shows why folding must be done around the common part and not around zero: half a
  // period is 149896.229, so 149900 lies just beyond it and would be folded to about -149892, far
  // from its neighbours.
  for (const auto& e : cases) {
    Context c;
    TQkKalmanMatrices& k = c.t->kalman;
    c.t->measTable.satellitesUsable = static_cast<s16>(e.nu.size());
    std::vector<double> rho;
    for (size_t i = 0; i < e.nu.size(); ++i) {
      // The clock corrections and the predicted bias are still zero in a new context, so rho minus
      // r is exactly the wanted innovation.
      k.r[i + 1][1] = 2.0e7;
      rho.push_back(2.0e7 + e.nu[i]);
    }
    ASSERT_EQ(UpdateRangeErrors(&k, &c.t->measTable, 0, rho.data()), 0);
    for (size_t i = 0; i < e.nu.size(); ++i)
      EXPECT_NEAR(k.nuRange[i + 1][1], e.expected[i], 1e-6) << e.nu[0] << " row " << i + 1;
  }
}

// The spread is the mean absolute deviation from the common part M: for 100, 130, 70 it is (0 + 30
// + 30) / 3 = 20. The smaller it is against |M|, the larger the share of M that is applied; in the
// fifth row 25 against 10 leaves no correction at all.
TEST(ClockBias, CommonModeCorrectionAndJump) {
  const struct {
    std::vector<double> nu;
    double correction, spread;
    s16 jump;
  } cases[] = {
      {{100, 102, 98}, 100.0, 4.0 / 3.0, 0},
      {{100, 130, 70}, 50.0, 20.0, 0},     // spread 0.2 |M|: half
      {{100, 150, 50}, 50.0, 100.0 / 3.0, 0},  // below 0.4 |M|: half
      {{100, 200, 0, 100}, 25.0, 50.0, 0},     // below 0.6 |M|: a quarter
      {{10, 60, -40, 10}, 0.0, 25.0, 0},
      {{3500, 3501, 3502}, 3501.0, 2.0 / 3.0, 1},
  };
  for (const auto& e : cases) {
    Context c;
    TQkKalmanMatrices& k = c.t->kalman;
    c.t->measTable.satellitesUsable = static_cast<s16>(e.nu.size());
    for (size_t i = 0; i < e.nu.size(); ++i) k.nuRange[i + 1][1] = e.nu[i];
    SetFmat(&k, 1.0);
    k.x[10][1] = 9999.0;
    k.x[11][1] = 4.0;
    std::vector<double> buffer(e.nu.size());
    // Preset to values that no row expects, so the outputs must be written even when the
    // correction is zero.
    double correction = -1, spread = -1;
    s16 jump = -1;
    ASSERT_EQ(CheckClockBiasCorrectionRange(&k, &c.t->measTable, &correction, &jump,
                                            buffer.data(), 0, 0.5, &spread),
              0);
    EXPECT_EQ(jump, e.jump);
    EXPECT_NEAR(spread, e.spread, 1e-9) << e.nu[0];
    if (e.jump) {
      EXPECT_EQ(correction, 3501.0);
      // After a jump the old bias of 9999 is dropped, not adjusted: it becomes drift times dt, 4 x
      // 0.5, and the prediction is then recomputed with the 1 s transition set above.
      EXPECT_EQ(k.x[10][1], 2.0);      // x11 dt
      EXPECT_EQ(k.xp[10][1], 2.0 + 4.0);  // propagated over 1 s
      // A jump takes the common part out of the innovations themselves, 3500 - 3501 = -1, as well
      // as out of the corrected copy.
      EXPECT_EQ(k.nuRange[1][1], -1.0);
      EXPECT_EQ(k.nuRangeCorr[3][1], 1.0);
    } else {
      EXPECT_EQ(correction, e.correction) << e.nu[0] << " " << e.nu[1];
      // Without a jump only the corrected copy shifts, and the clock state stays as it was.
      EXPECT_EQ(k.nuRangeCorr[1][1], e.nu[0] - e.correction);
      EXPECT_EQ(k.x[10][1], 9999.0);
    }
  }
}

// A value exactly on a bound passes, and NaN must fail although it compares false with everything.
// A bad position, velocity or acceleration term clears its whole triple; a bad clock term returns
// -6 but clears nothing around it.
TEST(Validity, ClosedBoundsAndClearedTriples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    int term;  // 0..11 trajectory term
    double value;
    int rc;
    const char* line;
    int clearedFrom;  // first term of the cleared triple, -1 none
  } cases[] = {
      {2, 5000.0, 0, "", -1},         {2, 5000.001, -6, "a1fi", 0}, {0, -5000.5, -6, "a1fi", 0},
      {4, 800.0, 0, "", -1},          {3, -800.01, -6, "a1fh", 3},  {8, 801.0, -6, "a1fg", 6},
      {10, 800.5, -6, "a1ff", -1},    {11, -900.0, -6, "a1ff", -1}, {1, nan, -6, "a1fi", 0},
      {9, 1e7, 0, "", -1},  // the clock bias has no bound
  };
  for (const auto& e : cases) {
    LogCapture log;
    TQkUserPosTraject t{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 10, 11, 12};
    // Views the record as twelve consecutive doubles, so the term numbers depend on the member
    // order: position, velocity, acceleration, then the three clock terms.
    double* terms = &t.position[0];
    terms[e.term] = e.value;
    EXPECT_EQ(CheckUserPosEnuValidity(&t), e.rc) << e.term << " " << e.value;
    if (e.rc != 0) {
      EXPECT_EQ(log.Count(e.line), 1u) << e.line;
    }
    for (int i = 0; i < 12; ++i) {
      const bool cleared = e.clearedFrom >= 0 && i >= e.clearedFrom && i < e.clearedFrom + 3;
      if (cleared) {
        EXPECT_EQ(terms[i], 0.0) << i;
      } else if (i != e.term) {
        // Term i starts as i + 1, so a neighbour that was overwritten or cleared by mistake is
        // noticed.
        EXPECT_EQ(terms[i], i + 1.0) << i;
      }
    }
  }
  LogCapture log;
  TQkUserPosTraject fast{{0, 0, 0}, {60, 80, 0}, {0, 0, 0}, 0, 0, 0};  // 100 m/s
  EXPECT_EQ(CheckUserRVVELValidity(&fast), -6);
  // The log line gives element 1 before element 0.
  EXPECT_EQ(log.Count("dG,80.00000,60.00000"), 1u);
  // Lowers the speed to about 99.92 m/s, which passes. Exactly 100 is already refused, unlike the
  // closed bounds above.
  fast.velocity[1] = 79.9;
  EXPECT_EQ(CheckUserRVVELValidity(&fast), 0);
}

}  // namespace
