// DOPs against the test's own 4 x 4 inversion, the first-fix error estimate, the DOP watch,
// the signal-strength weights and the altitude-aiding decisions.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/result_codes.h"
#include "position/dop.h"
#include "records/tracking.h"
#include "support/himap_writer.h"
#include "support/temp_root.h"
#include "tracknav/height_database.h"

namespace {

// Builds small satellite skies and compares the DOPs the engine leaves in the tracking context
// with ones computed here from the normal matrix. Place writes each direction twice, as a unit
// vector for ExpectedDops and as a local position for the engine, so both sides see the same
// geometry. The later tests set single fields of the context or of other records by hand, call one
// decision function and check what moved, often against preset values that reveal an untouched
// output.
constexpr double kPi = 3.141592653589793;

// Inverse of a 4 x 4 matrix by Gauss-Jordan with partial pivoting (the test's own).
bool Invert4(double a[4][4], double inv[4][4]) {
  // Each row operation below is applied to a and inv alike, so inv turns from the identity into
  // the inverse while a is reduced to the identity; the caller's matrix is lost.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) inv[i][j] = i == j ? 1.0 : 0.0;
  for (int c = 0; c < 4; ++c) {
    int p = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    // No pivot of at least 1e-12 is left in this column, so the matrix counts as singular; inv
    // then holds a half-reduced state.
    if (std::fabs(a[p][c]) < 1e-12) return false;
    for (int j = 0; j < 4; ++j) {
      std::swap(a[c][j], a[p][j]);
      std::swap(inv[c][j], inv[p][j]);
    }
    double d = a[c][c];
    for (int j = 0; j < 4; ++j) {
      a[c][j] /= d;
      inv[c][j] /= d;
    }
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      double f = a[r][c];
      for (int j = 0; j < 4; ++j) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return true;
}

struct Dops {
  double h, p, v;
};

// DOPs of line-of-sight rows (east, north, up, 1), optionally with the row (0, 0, 1, 0).
Dops ExpectedDops(const std::vector<std::array<double, 3>>& los, bool vertical) {
  double n[4][4] = {};
  auto add = [&n](const double r[4]) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) n[i][j] += r[i] * r[j];
  };
  // The sign of the directions is free: the tests that fill the engine's design write -los, and
  // flipping those three columns together leaves the diagonal of the inverse unchanged.
  for (const auto& l : los) {
    const double r[4] = {l[0], l[1], l[2], 1.0};
    add(r);
  }
  // This row adds 1 to n[2][2] and nothing else, which pins the height and lowers the vertical
  // DOP.
  if (vertical) {
    const double r[4] = {0, 0, 1, 0};
    add(r);
  }
  double q[4][4];
  EXPECT_TRUE(Invert4(n, q));
  // The diagonal runs east, north, up, clock, so p squared is h squared plus v squared and the
  // clock term is left out.
  return {std::sqrt(q[0][0] + q[1][1]), std::sqrt(q[0][0] + q[1][1] + q[2][2]),
          std::sqrt(q[2][2])};
}

struct DopFixture : ::testing::Test {
  std::unique_ptr<TQkTracking> t = std::make_unique<TQkTracking>();
  std::vector<std::array<double, 3>> los;  // unit vectors user -> satellite, east north up
  // Satellites at (elevation, azimuth) degrees, 2e7 m away, into the context's local frame.
  void Place(const std::vector<std::pair<double, double>>& sky) {
    los.clear();
    int k = 0;
    for (auto [el, az] : sky) {
      // Azimuth runs clockwise from north: elevation 20, azimuth 120 gives east 0.814, north
      // -0.470, up 0.342.
      double e = el * kPi / 180, a = az * kPi / 180;
      std::array<double, 3> l = {std::cos(e) * std::sin(a), std::cos(e) * std::cos(a),
                                 std::sin(e)};
      los.push_back(l);
      // The context takes north before east, the reverse of los.
      t->satPositionLocal[k++] = {2e7 * l[1], 2e7 * l[0], 2e7 * l[2]};
    }
    t->prepared.satelliteCount = static_cast<s16>(sky.size());
    t->userEcef = {4.0e6, 1.0e6, 4.8e6};
  }
};

// By symmetry the horizontal and vertical parts separate: HDOP is 1.229 with or without the
// vertical row, while VDOP falls from 1.755 to 0.869 with it. So only PDOP and VDOP can tell the
// saved set from the current one in this sky.
const std::vector<std::pair<double, double>> kZenithPlusThree = {
    {90, 0}, {20, 0}, {20, 120}, {20, 240}};

TEST_F(DopFixture, ZenithPlusThreeMatchesOwnInversion) {
  Place(kZenithPlusThree);
  double err = 0;
  ASSERT_EQ(FirstFixERR_Hdop(t.get(), 10.0, &err), 0);
  Dops constrained = ExpectedDops(los, true), plain = ExpectedDops(los, false);
  // the saved set is the one the vertical row helped; the current set is the plain geometry
  EXPECT_NEAR(t->savedHdop, constrained.h, 1e-6);
  EXPECT_NEAR(t->savedPdop, constrained.p, 1e-6);
  EXPECT_NEAR(t->savedVdop, constrained.v, 1e-6);
  EXPECT_NEAR(t->hdop, plain.h, 1e-6);
  EXPECT_NEAR(t->pdop, plain.p, 1e-6);
  EXPECT_NEAR(t->vdop, plain.v, 1e-6);
  EXPECT_NEAR(err, 40.0 * plain.v + 50.0, 1e-6);
  EXPECT_EQ(t->dopSatellites, 4);
}

TEST_F(DopFixture, FirstFixErrorEstimateBySigmaAndCount) {
  Place(kZenithPlusThree);
  const double v = ExpectedDops(los, false).v;
  struct Case {
    double sigma, expected;
  } cases[] = {{10.0, 40.0 * v + 50.0}, {20.0, 40.0 * v + 50.0}, {30.0, 60.0 * v + 50.0}};
  // The expected values fit 2 * max(sigma, 20) * VDOP + 50: with VDOP 1.755, sigma 10 and 20 both
  // give about 120.2 and sigma 30 gives about 155.3.
  for (const Case& c : cases) {
    double err = 0;
    FirstFixERR_Hdop(t.get(), c.sigma, &err);
    EXPECT_NEAR(err, c.expected, 1e-6) << c.sigma;
  }
  t->prepared.satelliteCount = 3;
  double err = 0;
  FirstFixERR_Hdop(t.get(), 10.0, &err);
  EXPECT_EQ(err, 500.0);
  t->prepared.satelliteCount = 2;
  err = -1;
  FirstFixERR_Hdop(t.get(), 10.0, &err);
  EXPECT_EQ(err, -1.0);  // fewer than 3 satellites: nothing computed
}

TEST_F(DopFixture, ManySatellitesUseThePlainDesignAndKeepSavedDops) {
  // The azimuths are uneven, so a vertical row would shift HDOP as well; a savedHdop equal to the
  // plain value shows that none was added for eight satellites.
  Place({{90, 0}, {20, 0}, {20, 45}, {20, 90}, {30, 135}, {40, 180}, {50, 225}, {60, 270}});
  double err = 0;
  FirstFixERR_Hdop(t.get(), 10.0, &err);
  Dops plain = ExpectedDops(los, false);
  EXPECT_NEAR(t->savedHdop, plain.h, 1e-6);
  EXPECT_NEAR(t->hdop, plain.h, 1e-6);
  EXPECT_NEAR(t->vdop, plain.v, 1e-6);
}

TEST_F(DopFixture, SingularDesignKeepsThePreviousDops) {
  Place({{45, 30}, {45, 30}, {45, 30}, {45, 30}, {45, 30}});
  // The design matrix is indexed from 1, with the negated direction in columns 1 to 3 and the
  // clock in column 4.
  TQkDMatrix h = LsqDopDesign(&t->lsq);
  for (int k = 0; k < 5; ++k) {
    h[k + 1][1] = -los[k][0];
    h[k + 1][2] = -los[k][1];
    h[k + 1][3] = -los[k][2];
    h[k + 1][4] = 1.0;
  }
  // Five equal directions give a normal matrix of rank 1, which has no inverse. The call still
  // returns 0, so the unchanged presets are the only sign that no DOP was computed.
  double hdop = 7.0, pdop = 8.0, vdop = 9.0;
  t->hdop = 1.5;
  EXPECT_EQ(CalcTrackingHDOP(t.get(), &t->lsq, 5, &hdop, &pdop, &vdop, &t->userEcef, 1), 0);
  EXPECT_EQ(hdop, 7.0);
  EXPECT_EQ(pdop, 8.0);
  EXPECT_EQ(vdop, 9.0);
  EXPECT_EQ(t->hdop, 1.5);
}

TEST_F(DopFixture, ThreeSatellitesTakeTheEarthCentreRow) {
  Place({{60, 0}, {30, 120}, {30, 240}});
  TQkDMatrix h = LsqDopDesign(&t->lsq);
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) h[k + 1][j + 1] = -los[k][j];
    h[k + 1][4] = 1.0;
  }
  // Three satellite rows cannot fix four unknowns, so a positive DOP in these outputs needs a
  // further row.
  double hdop = 0, pdop = 0, vdop = 0;
  ASSERT_EQ(CalcTrackingHDOP(t.get(), &t->lsq, 3, &hdop, &pdop, &vdop, &t->userEcef, 1), 0);
  EXPECT_GT(hdop, 0.0);
  EXPECT_GT(vdop, 0.0);
  EXPECT_TRUE(std::isfinite(pdop));
}

TEST_F(DopFixture, DopWatchForcesThePredictedPositionAbove28Of40) {
  alignas(8) static u8 xpArea[QkDMatrix2Size(12, 1)];
  t->kalman.xp = dmatrix2(12, 1, xpArea);
  // Each state holds its own row number, so the checks below can name the row a value came from.
  for (int r = 1; r <= 12; ++r) t->kalman.xp[r][1] = r;
  for (int above : {28, 29}) {
    SCOPED_TRACE(above);
    t->snapCounter = 16;
    // Slots 0 to 27 hold a high DOP and slot 30 a low one. The call puts the current HDOP into
    // slot 30, so the high count becomes 29 or stays 28, and only 29 triggers.
    for (int i = 0; i < kQkDopRing; ++i) t->dopRing[i] = i < 28 ? 60.0f : 1.0f;
    t->dopRingIndex = 30;
    t->hdop = above == 29 ? 60.0 : 1.0;
    t->trackingError = 42.0f;
    t->filterTraject.acceleration[0] = 3.0;
    int rc = UpdateTrackStatusByHdop(t.get(), 0);
    if (above == 29) {
      EXPECT_EQ(rc, EQkGeneralError2);
      EXPECT_EQ(t->filterTraject.position[0], 4.0);  // state row 4 is the north position
      EXPECT_EQ(t->filterTraject.position[1], 1.0);
      EXPECT_EQ(t->filterTraject.acceleration[0], 0.0);
      EXPECT_EQ(t->dopWatch[0], -1);
      EXPECT_EQ(t->dopWatch[1], 1);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(t->trackingError, 42.0f);
    }
    EXPECT_EQ(t->dopRingIndex, 31);
  }
}

TEST_F(DopFixture, DopWatchRaisesTheTrackingError) {
  // With 1 as the second argument the DOP is taken from savedHdop: 16 lifts the error to 1000, 7
  // to 500, and 5 leaves the preset 42. The return value is 0 in all three cases.
  const std::pair<double, float> cases[] = {{16.0, 1000.0f}, {7.0, 500.0f}, {5.0, 42.0f}};
  for (auto [d, expected] : cases) {
    t->snapCounter = 3;
    t->savedHdop = d;
    t->trackingError = 42.0f;
    EXPECT_EQ(UpdateTrackStatusByHdop(t.get(), 1), 0);
    EXPECT_EQ(t->trackingError, expected) << d;
  }
}

TEST(SnapshotWeights, FollowTheSignalStrengthTable) {
  const std::pair<float, double> table[] = {{40.0f, 1 / 49.0},   {32.0f, 1 / 225.0},
                                            {25.5f, 1 / 225.0},  {25.0f, 1 / 400.0},
                                            {18.5f, 1 / 400.0},  {16.0f, 1 / 1600.0},
                                            {15.0f, 1 / 4900.0}, {3.0f, 1 / 4900.0}};
  // The weights are the inverse squares of 7, 15, 20, 40 and 70; 25.5 and 25.0 lie on either side
  // of a step, as do 16 and 15.
  for (auto [snr, w] : table) EXPECT_DOUBLE_EQ(SnapshotWeight(snr), w) << snr;

  TQkPreparedList list{};
  list.measurementCount = 3;
  list.entries[0].snr = 40.0f;
  list.entries[1].snr = 30.0f;
  list.entries[2].snr = 16.0f;
  s16 exclusion[3] = {0, 1, 0};
  // A fresh record every run: the first call must find R not laid out.
  const auto record = std::make_unique<TQkKalmanCovariances>();
  TQkKalmanCovariances& c = *record;
  EXPECT_EQ(SetR_FF(&c, &list, exclusion), EQkGeneralError2);  // R not laid out
  // One row more than there are measurements, and zeroed, so that an unwritten row shows. Rows are
  // packed: measurement 0 goes to row 1 and measurement 2 to row 2.
  TQkDMatrix R = c.Rv = dmatrix2(4, 4, c.storage + kQkCovarianceRvOffset);
  MzeroD(R, 4, 4);
  c.m = 4;
  ASSERT_EQ(SetR_FF(&c, &list, exclusion), 0);
  EXPECT_DOUBLE_EQ(R[1][1], 1 / 49.0);
  EXPECT_DOUBLE_EQ(R[2][2], 1 / 1600.0);  // the excluded measurement takes no row
  EXPECT_EQ(R[3][3], 0.0);

  // The record's measurement count limits the entries weighed.
  MzeroD(R, 4, 4);
  c.m = 1;
  ASSERT_EQ(SetR_FF(&c, &list, exclusion), 0);
  EXPECT_DOUBLE_EQ(R[1][1], 1 / 49.0);
  EXPECT_EQ(R[2][2], 0.0);
}

TEST(AltitudeDecision, ByModeFlagAndSatelliteCount) {
  struct Case {
    s16 n, mode, flag;
    u16 counter, use;
    s32 few;
  } cases[] = {
      {4, 1, 1, 1, 1, 1}, {4, 1, 0, 0, 0, 1}, {7, 1, 0, 0, 0, 0}, {10, 2, 0, 0, 9, 0},
      {8, 2, 0, 1, 1, 0}, {5, 4, 0, 1, 1, 1}, {5, 0, 0, 0, 9, 1},
  };
  for (const Case& c : cases) {
    // use starts at 9, so a 9 in the table means the call left it alone, as for 10 satellites in
    // mode 2. In these cases the counter rises exactly where use becomes 1.
    u16 counter = 0, use = 9;
    s32 few = 0;
    FirstFixAltSatDecision(c.n, c.mode, c.flag, &counter, &use, &few);
    EXPECT_EQ(counter, c.counter) << c.n << " " << c.mode;
    EXPECT_EQ(use, c.use) << c.n << " " << c.mode;
    EXPECT_EQ(few, c.few) << c.n << " " << c.mode;
  }
}

TEST_F(DopFixture, AltitudePointFallsBackToTheAidingAltitude) {
  // A height database whose only tile lies far from the position: no height there.
  TempRoot root;
  std::filesystem::create_directories(root.Host("/data"));
  THiMapPlan plan;
  plan.tiles.push_back(HiMapTileOfNode(plan, 8000, 11000, HiMapTileKind::kRaw));
  ASSERT_EQ(HiMapWrite(plan, root.Host("/data/HiMap.db")), 0);
  TQkHeightDatabase* database = nullptr;
  ASSERT_EQ(QkHeightDatabaseCreate(&database, "/data/HiMap.db"), EQkOk);
  t->heightDatabase = database;
  QkHeightDatabaseRegisterLookup();
  t->aidingAltitude = 250;
  t->databaseHeightFlag = 1;
  const double lat = 0.7, lon = 0.2, a = 6378137.0, e2 = 6.69437999014e-3;
  double nr = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
  auto ecefAt = [&](double h) {
    return TQkEcef{(nr + h) * std::cos(lat) * std::cos(lon), (nr + h) * std::cos(lat) * std::sin(lon),
                   (nr * (1 - e2) + h) * std::sin(lat)};
  };
  TQkEcef pos = ecefAt(900.0), out{};
  TQkLla geo{};
  double radius = 0;
  s16 use = 1;
  // EQkNotFound reports the missing tile, yet out and radius are filled from aidingAltitude: same
  // latitude and longitude, 650 m below the 900 m start. The code does not mean that the output is
  // unusable.
  EXPECT_EQ(GetFFExtAltitude(t.get(), &pos, &geo, &out, 4, &radius, 5, 0, &use), EQkNotFound);
  TQkEcef expected = ecefAt(250.0);
  EXPECT_NEAR(out.x, expected.x, 1e-3);
  EXPECT_NEAR(out.y, expected.y, 1e-3);
  EXPECT_NEAR(out.z, expected.z, 1e-3);
  EXPECT_NEAR(radius, std::sqrt(expected.x * expected.x + expected.y * expected.y +
                                expected.z * expected.z), 1e-3);
  EXPECT_EQ(t->databaseHeightFlag, 0);
  EXPECT_EQ(GetFFExtAltitude(t.get(), &pos, &geo, &out, 1, &radius, 5, 0, &use), 0);
  // The context and the registered lookup let go of the database before it is destroyed; the
  // lookup is set through a free function and would outlast the fixture.
  t->heightDatabase = nullptr;
  QkPositionSetHeightLookup(nullptr);
  QkHeightDatabaseDestroy(&database);
}

}  // namespace
