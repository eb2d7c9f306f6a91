// Snapshot fix against the scenario's true receiver position and clock bias, the screening and
// the residual rejection, and the covariance error estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fix_scene.h"
#include "position/vel_regression_helpers.h"
#include "position/error_ellipse.h"
#include "common/result_codes.h"

using namespace fixscene;

namespace {

struct FixRun {
  int result;
  TQkEcef position;
  double clock;
  double estimate;
};

FixRun Fix(Prepared& p, const TQkEcef& start, s16 reportSigma) {
  FixRun r{0, start, 0.0, 0.0};
  r.result = SolveFirstFix(&p.context, &p.tracking->lsq, &p.tracking->covariances, &r.position,
                           &r.clock, &r.estimate, reportSigma);
  return r;
}

TEST(SnapshotFix, EightSatellitesFromTenKilometresOff) {
  const Scene s = MakeScene();
  ASSERT_GE(s.sats.size(), 8u);
  struct Case {
    double noise;
    double positionTolerance;
    double biasTolerance;
  } cases[] = {{5.0, 15.0, 10.0}, {0.0, 0.5, 0.5}};
  for (const Case& c : cases) {
    Prepared p;
    Fill(p, s, 8, 30000.0, c.noise);
    const FixRun r = Fix(p, Offset(s, 6000.0, -7000.0, 3000.0), 1);
    EXPECT_EQ(r.result, 0);
    EXPECT_LT(ErrorOf(s, r.position), c.positionTolerance) << "noise " << c.noise;
    EXPECT_NEAR(r.clock, 30000.0, c.biasTolerance) << "noise " << c.noise;
    // The covariance estimate reached the navigation result.
    EXPECT_GT(p.nav.horizontalError, 1.0f);
    EXPECT_NEAR(p.nav.error3d,
                std::hypot(static_cast<double>(p.nav.horizontalError), p.nav.verticalError),
                1e-3);
  }
}

TEST(SnapshotFix, BlunderOfEightHundredMetresIsRejected) {
  const Scene s = MakeScene();
  Prepared clean;
  Fill(clean, s, 8, 30000.0, 5.0);
  const FixRun reference = Fix(clean, Offset(s, 6000.0, -7000.0, 3000.0), 1);

  Prepared p;
  Fill(p, s, 8, 30000.0, 5.0, {0.0, 0.0, 0.0, 800.0});
  const FixRun r = Fix(p, Offset(s, 6000.0, -7000.0, 3000.0), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_LT(ErrorOf(s, r.position), 15.0);
  // The sigma of the accepted fix is that of the clean satellites, not of the blunder.
  EXPECT_LT(r.estimate, 3.0 * reference.estimate);
  EXPECT_LT(r.estimate, 20.0);
}

TEST(SnapshotFix, ReportedErrorFollowsRowsAndFlag) {
  const Scene s = MakeScene();
  struct Case {
    int satellites;
    s32 mode;
    s16 flag;
    double expected;  // negative: the sigma itself, below 150 m
  } cases[] = {
      {3, 1, 1, 15.0}, {3, 1, 0, 19.9},   // three satellites and the altitude row: the 15 m floor
      {4, 1, 0, 19.9},                    // four rows, no altitude row, the reported value
      {8, 1, 0, 19.9}, {8, 1, 1, -1.0},
  };
  for (const Case& c : cases) {
    Prepared p;
    Fill(p, s, c.satellites, 30000.0, 0.0);
    p.tracking->altitudeModeWord = c.mode;
    const FixRun r = Fix(p, Offset(s, 100.0, 100.0, 0.0), c.flag);
    if (c.expected > 0)
      EXPECT_DOUBLE_EQ(r.estimate, c.expected) << c.satellites << " flag " << c.flag;
    else
      EXPECT_LT(r.estimate, 1.0);
  }
}

// Five weak satellites give a 1-sigma estimate some 70 m wide: such a fix may well lie 100 m
// off, so its result is marked lower quality. Eight strong ones leave the status to the caller.
TEST(SnapshotFix, WeakFixesAreMarkedLowerQuality) {
  const Scene s = MakeScene();
  struct Case {
    int satellites;
    float snr;  // dB, as the search reports it
    s32 status;
  } cases[] = {{8, 40.0f, 0}, {5, 10.0f, kQkNavStatusLowerQuality}};
  for (const Case& c : cases) {
    Prepared p;
    Fill(p, s, c.satellites, 30000.0, 0.0);
    for (int i = 0; i < c.satellites; ++i) p.tracking->prepared.entries[i].snr = c.snr;
    const FixRun r = Fix(p, Offset(s, 100.0, 100.0, 0.0), 1);
    EXPECT_EQ(r.result, 0) << c.satellites;
    EXPECT_EQ(p.nav.status, c.status) << c.satellites << " at " << c.snr << " dB, estimate "
                                      << p.nav.horizontalError;
  }
}

TEST(SnapshotFix, FewerThanThreeSatellitesLeavesOutputs) {
  const Scene s = MakeScene();
  Prepared p;
  Fill(p, s, 2, 0.0, 0.0);
  TQkEcef pos{1.0, 2.0, 3.0};
  double clock = 7.0, estimate = 8.0;
  EXPECT_EQ(SolveFirstFix(&p.context, &p.tracking->lsq, &p.tracking->covariances, &pos, &clock,
                          &estimate, 0),
            -6);
  EXPECT_EQ(pos.x, 1.0);
  EXPECT_EQ(clock, 7.0);
  EXPECT_EQ(estimate, 8.0);
}

// An altitude mode word other than 1, 2 or 4 says nothing about the altitude row: the fix is
// refused (three satellites would leave more unknowns than equations) and its outputs kept.
TEST(SnapshotFix, AnUnknownAltitudeModeIsRefused) {
  const Scene s = MakeScene();
  for (const s32 mode : {0, 3, -1, 8}) {
    Prepared p;
    Fill(p, s, 3, 0.0, 0.0);
    p.tracking->altitudeModeWord = mode;
    TQkEcef pos{1.0, 2.0, 3.0};
    double clock = 7.0, estimate = 8.0;
    EXPECT_EQ(SolveFirstFix(&p.context, &p.tracking->lsq, &p.tracking->covariances, &pos, &clock,
                            &estimate, 0),
              EQkBadConfiguration)
        << "mode " << mode;
    EXPECT_EQ(pos.x, 1.0);
    EXPECT_EQ(clock, 7.0);
    EXPECT_EQ(estimate, 8.0);
  }
}

TEST(SnapshotFix, LargestResidualOnTheAltitudeRowExcludesNoSatellite) {
  // Eight accurate satellites and an aiding height 800 m under the receiver: at convergence the
  // altitude row holds by far the largest residual, and the row names no satellite.
  const Scene s = MakeScene();
  Prepared p;
  Fill(p, s, 8, 30000.0, 0.0);
  TQkTracking& t = *p.tracking;
  t.altitudeModeWord = 2;  // altitude row for up to nine satellites
  TQkEcef truth{s.receiver[0], s.receiver[1], s.receiver[2]};
  TQkLla lla{};
  Ecef2LlaC(&truth, &lla);
  t.aidingAltitude = static_cast<s16>(lla.height - 800.0);
  const FixRun r = Fix(p, Offset(s, 2000.0, 2000.0, 0.0), 1);
  EXPECT_GE(r.result, 0);
  EXPECT_EQ(t.lsq.rowCount, 9);  // eight satellite rows and the altitude row, none removed
  // The altitude row pulls the height part of the way towards the aiding height.
  EXPECT_LT(ErrorOf(s, r.position), 150.0);
  EXPECT_GT(p.nav.horizontalError, 0.0f);
}

TEST(SnapshotFix, BlunderLeavesItsRow) {
  const Scene s = MakeScene();
  Prepared p;
  Fill(p, s, 8, 30000.0, 0.0, {0.0, 0.0, 0.0, 800.0});
  const FixRun r = Fix(p, Offset(s, 6000.0, -7000.0, 3000.0), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(p.tracking->lsq.rowCount, 7);  // one satellite excluded
  EXPECT_LT(ErrorOf(s, r.position), 0.5);
}

// The fix weighs the list into the filter's measurement noise Rv, where the velocity regression
// reads its weights back: after a fix they follow the signal-strength table (sigma 7, 15, 20,
// 40 and 70 m above 32, 25, 18 and 15 dB and below), for a list the fix takes whole and for one
// longer than the 15 entries it uses. The filter covariances laid out in front of Rv keep their
// values.
TEST(SnapshotFix, WeightsReachTheVelocityRegression) {
  const Scene s = MakeScene();
  ASSERT_GE(s.sats.size(), 8u);
  const struct {
    float snr;
    double weight;
  } table[] = {{40.0f, 1 / 49.0},   {32.0f, 1 / 225.0},  {26.0f, 1 / 225.0},
               {20.0f, 1 / 400.0},  {16.0f, 1 / 1600.0}, {15.0f, 1 / 4900.0},
               {33.0f, 1 / 49.0},   {10.0f, 1 / 4900.0}, {18.0f, 1 / 1600.0}};
  constexpr int kTable = sizeof table / sizeof table[0];
  for (int count : {8, 20}) {
    // Twenty entries: the eight satellites and copies of them, each copy's range consistent.
    Scene list = s;
    list.sats.resize(8);
    for (int i = 8; i < count; ++i) list.sats.push_back(s.sats[static_cast<size_t>(i % 8)]);
    Prepared p;
    Fill(p, list, count, 30000.0, 0.0);
    TQkTracking& t = *p.tracking;
    for (int i = 0; i < count; ++i) t.prepared.entries[i].snr = table[i % kTable].snr;
    TQkKalmanCovariances& c = t.covariances;
    c.Pv = dmatrix2(12, 12, c.storage);
    c.Pr = dmatrix2(12, 12, c.storage + QkDMatrix2Size(12, 12));
    for (int i = 1; i <= 12; ++i)
      for (int j = 1; j <= 12; ++j) {
        c.Pv[i][j] = 3.0;
        c.Pr[i][j] = 5.0;
      }
    ASSERT_EQ(c.Rv, nullptr);

    const FixRun r = Fix(p, Offset(s, 6000.0, -7000.0, 3000.0), 1);
    EXPECT_EQ(r.result, 0) << count;
    EXPECT_LT(ErrorOf(s, r.position), 0.5) << count;

    t.measTable.satellitesUsable = static_cast<s16>(count);
    double w[kQkPreparedEntries] = {};
    EXPECT_EQ(SetWeightsVelRegr(&t.measTable, &c, w), 0);
    const int fixRows = std::min(count, kQkFixSatellites);
    for (int k = 0; k < count; ++k) {
      if (k == fixRows) continue;  // the place after the fix's satellite rows: the altitude row
      EXPECT_DOUBLE_EQ(w[k], table[k % kTable].weight) << count << " entry " << k;
    }
    for (int i = 1; i <= 12; ++i)
      for (int j = 1; j <= 12; ++j) {
        ASSERT_EQ(c.Pv[i][j], 3.0) << count;
        ASSERT_EQ(c.Pr[i][j], 5.0) << count;
      }
  }
}

TEST(BlunderMask, ValueSets) {
  const double a[] = {10, 12, 11, 900, 13};
  EXPECT_EQ(QkNavGetBlunderMask(5, a, 990, 500), 1u << 3);
  const double b[] = {0, 1, 2, 800, 801};
  EXPECT_EQ(QkNavGetBlunderMask(5, b, 500, 250), (1u << 3) | (1u << 4));
  const double c[] = {5, 1000};
  EXPECT_EQ(QkNavGetBlunderMask(2, c, 1, 1), 0u);
  const double d[] = {0, 1000, 2000, 3000};  // every value alone
  EXPECT_EQ(QkNavGetBlunderMask(4, d, 10, 10), 0u);
  const double e[] = {0, 0, 0, 0, 0, 0, 5000};  // no gap above 8000: the edge test rejects
  EXPECT_EQ(QkNavGetBlunderMask(7, e, 8000, 4000), 1u << 6);
}

struct Screening {
  Scene s = MakeScene();
  Prepared p;
  double pseudo[kQkFixSatellites] = {};
  s16 exclusion[kQkFixSatellites] = {};
  Screening() {
    Fill(p, s, 6, 0.0, 0.0);
    TQkSavedFix f{};
    f.valid = 1;
    f.week = p.tracking->snapTime.week;
    f.x = s.receiver[0];
    f.y = s.receiver[1];
    f.z = s.receiver[2];
    TQkEcef e{f.x, f.y, f.z};
    TQkLla lla{};
    Ecef2LlaC(&e, &lla);
    f.latitude = lla.latitude;
    f.longitude = lla.longitude;
    f.height = lla.height;
    f.clockBias = 100.0;
    p.qc.lastGoodFix = f;
    p.qc.lastFix = f;
  }
  // Pseudoranges whose deltas against the saved fix are the given values.
  void Deltas(const std::vector<double>& d) {
    for (size_t i = 0; i < d.size(); ++i) {
      const Satellite& sat = s.sats[i];
      pseudo[i] = sat.range + 100.0 - kQkLight * sat.clock + d[i];
    }
  }
  void Age(double goodAge, double lastAge) {
    p.qc.lastGoodFix.seconds = static_cast<u32>(p.tracking->snapTime.seconds - goodAge);
    p.qc.lastFix.seconds = static_cast<u32>(p.tracking->snapTime.seconds - lastAge);
  }
  u32 Detect() {
    u32 mask = 0xDEAD;
    QkNavBlunderDetect(&p.context, pseudo, exclusion, &mask);
    return mask;
  }
};

TEST(BlunderDetect, RejectsTheOutlyingSatellite) {
  Screening sc;
  sc.Age(60, 30);
  sc.Deltas({0, 3, -2, 5000, 1, -4});
  EXPECT_EQ(sc.Detect(), 1u << 3);
}

TEST(BlunderDetect, AgesOutsideTheWindowDoNothing) {
  for (double age : {0.0, 3600.0}) {
    Screening sc;
    sc.Age(age, 30);
    sc.Deltas({0, 3, -2, 5000, 1, -4});
    EXPECT_EQ(sc.Detect(), 0xDEADu) << age;
    EXPECT_EQ(sc.p.qc.lastGoodFix.valid, 1);
  }
}

TEST(BlunderDetect, WideSpreadWithMostBitsSetDropsBothSavedFixes) {
  Screening sc;
  sc.Age(60, 30);
  sc.Deltas({0, 10, 400000, 800000, 1200000, 1600000});
  EXPECT_EQ(sc.Detect(), 0u);
  EXPECT_EQ(sc.p.qc.lastGoodFix.valid, 0);
  EXPECT_EQ(sc.p.qc.lastFix.valid, 0);
}

TEST(BlunderDetect, FixesCloseToTheSnapScreenThroughSolveFirstFix) {
  // The same outlier reaches the fix through the screening: the solution stays within 15 m.
  Screening sc;
  sc.Age(60, 30);
  const Scene& s = sc.s;
  Fill(sc.p, s, 8, 30000.0, 5.0, {0.0, 0.0, 0.0, 0.0, 0.0, 6000.0});
  const FixRun r = Fix(sc.p, Offset(s, 3000.0, 2000.0, 0.0), 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_LT(ErrorOf(s, r.position), 15.0);
}

TEST(ErrorEllipse, PrincipalAxes) {
  struct Case {
    double a, b, c, major, minor;
  } cases[] = {{4, 1, 0, 2, 1}, {1, 4, 0, 2, 1}, {2, 2, 1, std::sqrt(3.0), 1}, {5, 5, -3, std::sqrt(8.0), std::sqrt(2.0)}};
  for (const Case& c : cases) {
    double major = 0, minor = 0;
    QkNavCalErrEllipse(c.a, c.b, c.c, &major, &minor);
    EXPECT_NEAR(major, c.major, 1e-12);
    EXPECT_NEAR(minor, c.minor, 1e-12);
  }
}

}  // namespace
