// Altitude aiding of the tracking filters: the vertical-velocity condition, the two altitude
// rows (placed by the satellites they belong to, not by index arithmetic), the altitude-control
// sequences, and the terrain height of a real "HiMap.db" at the measurement generator's site.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/result_codes.h"
#include "records/tracking.h"
#include "support/himap_writer.h"
#include "support/log_capture.h"
#include "support/nav_snaps.h"
#include "support/temp_root.h"
#include "tracknav/altitude_control.h"
#include "tracknav/height_database.h"
#include "tracknav/kalman_model.h"

namespace {

constexpr double kRadToDeg = 57.29577951308232;

struct Context {
  std::unique_ptr<TQkTracking> t{new TQkTracking{}};
  Context() {
    KalmanLayoutMatrices(&t->kalman, kQkKalmanMaxRows);
    KalmanLayoutCovariances(&t->covariances, 8);
    Diagonal(t->covariances.Pr, 1.0);
    Diagonal(t->covariances.PrSaved, 1.0);
    t->altitudeEstimate = 50.0f;
    t->rememberedSatellites = -1;
    t->databaseQuality = -1;
    t->snapInterval = 1.0;
  }
  static void Diagonal(TQkDMatrix p, double d) {
    for (int i = 1; i <= kQkStates; ++i)
      for (int j = 1; j <= kQkStates; ++j) p[i][j] = i == j ? d : 0.0;
  }
  static bool IsDiagonal(TQkDMatrix p, double d) {
    for (int i = 1; i <= kQkStates; ++i)
      for (int j = 1; j <= kQkStates; ++j)
        if (p[i][j] != (i == j ? d : 0.0)) return false;
    return true;
  }
  s16 Step(int satellites) {
    t->measTable.satellitesUsable = static_cast<s16>(satellites);
    float correction = 0;
    s16 sigma = 0;
    EXPECT_EQ(AltitudeControl_2(t.get(), &correction, &sigma, 0.0, 1.0), 0);
    EXPECT_EQ(sigma, t->altitudeSigma);
    EXPECT_FLOAT_EQ(correction, t->altitudeEstimate - static_cast<float>(t->outputLla.height));
    return sigma;
  }
};

TEST(AltitudeRows, VerticalVelocityCondition) {
  struct Case {
    double east, north, up;
    int expected;
  } cases[] = {
      {3.0, 4.0, 3.0, 1},    // 3 / 5 = 0.6
      {0.9, 0.0, 3.0, 0},    // horizontal speed must exceed 1 m/s
      {3.0, 4.0, 2.5, 0},    // 0.5 is not above 0.5
      {3.0, 4.0, -3.0, 1},   // either sign
      {8.0, 6.0, 7.0, 0},    // 12.2 m/s in all
      {0.0, 0.0, 0.0, 0},
  };
  Context c;
  for (const Case& k : cases) {
    c.t->kalman.x[2][1] = k.east;
    c.t->kalman.x[5][1] = k.north;
    c.t->kalman.x[8][1] = k.up;
    EXPECT_EQ(CheckAltSatKalmanCondition(&c.t->kalman), k.expected) << k.east << " " << k.up;
  }
}

TEST(AltitudeRows, VelocityRowFollowsTheRemainingMeasurements) {
  Context c;
  TQkKalmanMatrices& k = c.t->kalman;
  TQkKalmanCovariances& v = c.t->covariances;
  for (int i = 1; i <= 8; ++i) {
    for (int j = 1; j <= kQkStates; ++j) k.H[i][j] = 7.0;
    for (int j = 1; j <= 8; ++j) v.Rv[i][j] = 5.0;
  }
  k.xp[8][1] = 0.75;
  // Seven measurements, two deleted in the velocity passes.
  ASSERT_EQ(InsertTrackingAltitudeConstrain(&k, &v, 123.0f, 7, 99, 2, 0, 77), 0);
  for (int j = 1; j <= kQkStates; ++j) EXPECT_EQ(k.H[6][j], j == 8 ? 1.0 : 0.0);
  EXPECT_EQ(k.nu[6][1], -0.75);
  EXPECT_EQ(v.Rv[6][6], 9.0);
  for (int j = 1; j <= 5; ++j) EXPECT_EQ(v.Rv[6][j] + v.Rv[j][6], 0.0);
  EXPECT_EQ(k.H[5][8], 7.0);  // rows before it stay
  EXPECT_EQ(v.Rv[5][5], 5.0);

  // One row past the laid-out noise matrix: refused, nothing written.
  LogCapture log;
  k.H[34][8] = 2.0;
  EXPECT_EQ(InsertTrackingAltitudeConstrain(&k, &v, 0.0f, 34, 0, 0, 0, 0), -6);
  EXPECT_EQ(k.H[34][8], 2.0);
  EXPECT_EQ(log.Count("a1gA"), 1u);
}

// Range-filter rows of a geometry of six satellites: pseudorange rows (columns 1, 4, 7, 10)
// first, then range-rate rows (2, 5, 8, 11), each satellite with its own line of sight, its
// own noise and innovation, and a range / range-rate coupling in Rr.
struct Geometry {
  static constexpr int kSats = 6;
  double los[kSats][3];
  Geometry() {
    for (int s = 0; s < kSats; ++s) {
      const double az = 0.9 * s + 0.3, el = 0.2 + 0.12 * s;
      los[s][0] = std::cos(el) * std::sin(az);
      los[s][1] = std::cos(el) * std::cos(az);
      los[s][2] = std::sin(el);
    }
  }
  static double Variance(int s, bool rate) { return rate ? 0.01 * (s + 1) : 10.0 * (s + 1); }
  static double Coupling(int s) { return 0.1 * (s + 1); }
  static double Innovation(int s) { return 100.0 + s; }
  // The satellite and kind of an H row, or -1 when the row matches no satellite.
  int Identify(TQkDMatrix H, int row, bool* rate) const {
    for (int s = 0; s < kSats; ++s)
      for (int kind = 0; kind < 2; ++kind) {
        const int c0 = kind == 0 ? 1 : 2;
        bool match = H[row][c0 + 9] == 1.0;
        for (int a = 0; a < 3 && match; ++a) match = H[row][c0 + 3 * a] == los[s][a];
        for (int j = 1; j <= kQkStates && match; ++j)
          if ((j - c0) % 3 != 0 || j < c0) match = H[row][j] == 0.0;
        if (match) {
          *rate = kind == 1;
          return s;
        }
      }
    return -1;
  }
};

TEST(AltitudeRows, RangeRowKeepsEveryRowWithItsSatellite) {
  Context c;
  TQkKalmanMatrices& k = c.t->kalman;
  TQkKalmanCovariances& v = c.t->covariances;
  const Geometry g;
  // After screening: the pseudorange of satellite 3 deleted, the range rates of 1 and 4.
  struct Row {
    int sat;
    bool rate;
  };
  std::vector<Row> rows;
  for (int s = 0; s < Geometry::kSats; ++s)
    if (s != 3) rows.push_back({s, false});
  for (int s = 0; s < Geometry::kSats; ++s)
    if (s != 1 && s != 4) rows.push_back({s, true});
  ASSERT_EQ(rows.size(), 9u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const int r = static_cast<int>(i) + 1;
    const int c0 = rows[i].rate ? 2 : 1;
    for (int j = 1; j <= kQkStates; ++j) k.H[r][j] = 0.0;
    for (int a = 0; a < 3; ++a) k.H[r][c0 + 3 * a] = g.los[rows[i].sat][a];
    k.H[r][c0 + 9] = 1.0;
    if (!rows[i].rate) k.nuRange[r][1] = Geometry::Innovation(rows[i].sat);
    for (size_t j = 0; j < rows.size(); ++j) {
      const int q = static_cast<int>(j) + 1;
      double value = 0.0;
      if (i == j) value = Geometry::Variance(rows[i].sat, rows[i].rate);
      else if (rows[i].sat == rows[j].sat) value = Geometry::Coupling(rows[i].sat);
      v.Rr[r][q] = value;
    }
  }
  k.xp[7][1] = 4.0;
  // Deleted pseudoranges 1, removed range rates 2: the order the row insertion takes.
  ASSERT_EQ(InsertTrackingAltitudeConstrain(&k, &v, 10.0f, 6, 1, 2, 2, 12), 0);
  const int altitudeRow = 6;  // right after the five remaining pseudoranges
  for (int j = 1; j <= kQkStates; ++j) EXPECT_EQ(k.H[altitudeRow][j], j == 7 ? 1.0 : 0.0);
  EXPECT_EQ(k.nuRange[altitudeRow][1], 6.0);
  std::vector<int> satOf(11, -1);
  std::vector<bool> rateOf(11, false);
  for (int r = 1; r <= 10; ++r) {
    if (r == altitudeRow) continue;
    bool rate = false;
    satOf[r] = g.Identify(k.H, r, &rate);
    rateOf[r] = rate;
    ASSERT_GE(satOf[r], 0) << "row " << r;
    EXPECT_EQ(rate, r > altitudeRow) << "row " << r;
    if (!rate) {
      EXPECT_EQ(k.nuRange[r][1], Geometry::Innovation(satOf[r])) << "row " << r;
    }
  }
  for (int r = 1; r <= 10; ++r)
    for (int q = 1; q <= 10; ++q) {
      double expected = 0.0;
      if (r == altitudeRow || q == altitudeRow) expected = r == q ? 144.0 : 0.0;
      else if (r == q) expected = Geometry::Variance(satOf[r], rateOf[r]);
      else if (satOf[r] == satOf[q]) expected = Geometry::Coupling(satOf[r]);
      EXPECT_EQ(v.Rr[r][q], expected) << r << "," << q;
    }
}

TEST(AltitudeRows, RangeRowAtTheCapacityOfTheMatrices) {
  Context c;
  TQkKalmanMatrices& k = c.t->kalman;
  TQkKalmanCovariances& v = c.t->covariances;
  LogCapture log;
  // 33 satellites and nothing removed: 66 rows, the altitude row becomes the 67th.
  ASSERT_EQ(InsertTrackingAltitudeConstrain(&k, &v, 1.0f, 33, 0, 0, 2, 3), 0);
  EXPECT_EQ(k.H[34][7], 1.0);
  EXPECT_EQ(v.Rr[34][34], 9.0);
  // 67 rows in use: no room left; refused with a log line, nothing moved.
  k.H[67][1] = 5.0;
  EXPECT_EQ(InsertTrackingAltitudeConstrain(&k, &v, 1.0f, 34, 0, 1, 2, 3), -6);
  EXPECT_EQ(k.H[67][1], 5.0);
  EXPECT_EQ(log.Count("a1gA"), 1u);
  // Counts that make no row.
  EXPECT_EQ(InsertTrackingAltitudeConstrain(&k, &v, 1.0f, 2, 5, 0, 2, 3), -6);
}

TEST(AltitudeControl, SatellitesReturningWidenOnce) {
  Context c;
  TQkTracking& t = *c.t;
  t.altitudeControlMode = kQkAltitudeControlNormal;
  t.altitudeControlLevel = 5.0f;
  t.rememberedSatellites = 3;
  std::vector<s16> sigmas;
  for (int snap = 0; snap < 7; ++snap) sigmas.push_back(c.Step(7));
  EXPECT_TRUE(Context::IsDiagonal(t.covariances.Pr, 4.0));  // multiplied once
  EXPECT_EQ(sigmas, (std::vector<s16>{30, 30, 30, 30, 30, 15, 15}));
  EXPECT_EQ(t.rememberedSatellites, 7);
  EXPECT_EQ(t.altitudeControlMode, kQkAltitudeControlNormal);
  EXPECT_EQ(t.altitudeControlLevel, 0.0f);  // 5 - 2 - 2 - 2 -> 0
}

TEST(AltitudeControl, FewSatellitesSwitchToRecovery) {
  Context c;
  TQkTracking& t = *c.t;
  t.altitudeControlMode = kQkAltitudeControlNormal;
  for (int snap = 1; snap <= 10; ++snap) {
    EXPECT_EQ(c.Step(3), 5);
    EXPECT_EQ(t.altitudeControlMode, kQkAltitudeControlNormal) << snap;
  }
  EXPECT_TRUE(Context::IsDiagonal(t.covariances.Pr, 1.0));
  c.Step(3);
  EXPECT_EQ(t.altitudeControlMode, kQkAltitudeControlRecovery);
  EXPECT_EQ(t.altitudeControlLevel, 8.0f);
  EXPECT_TRUE(Context::IsDiagonal(t.covariances.Pr, 400.0));
  EXPECT_TRUE(Context::IsDiagonal(t.covariances.PrSaved, 400.0));
  EXPECT_EQ(t.rememberedSatellites, 3);
}

TEST(AltitudeControl, RecoveryAfterReinitialisation) {
  Context c;
  TQkTracking& t = *c.t;
  t.altitudeControlMode = kQkAltitudeControlRecovery;
  t.altitudeControlLevel = 12.0f;  // as a re-initialisation with few satellites leaves it
  t.altitudeEstimate = 100.0f;
  t.outputLla.height = 200.0;
  EXPECT_EQ(c.Step(6), 15);
  EXPECT_TRUE(Context::IsDiagonal(t.covariances.Pr, 2500.0));
  EXPECT_TRUE(Context::IsDiagonal(t.covariances.PrSaved, 2500.0));  // saved
  EXPECT_EQ(t.altitudeControlLevel, 11.0f);
  EXPECT_FLOAT_EQ(t.altitudeEstimate, 150.0f);  // half way to the fix height
  EXPECT_EQ(t.rememberedSatellites, 6);

  // Too few satellites set the restore flag; the next good snap brings the saved P back and,
  // moving, keeps the level; standing, each snap lowers it by one.
  Context::Diagonal(t.covariances.Pr, 3.0);
  EXPECT_EQ(c.Step(3), 5);
  EXPECT_EQ(t.covarianceRestore, 1);
  EXPECT_EQ(t.rememberedSatellites, 3);
  t.standing = 1.0;
  c.Step(6);
  EXPECT_EQ(t.covarianceRestore, 0);
  EXPECT_TRUE(Context::IsDiagonal(t.covariances.Pr, 2500.0));
  EXPECT_EQ(t.altitudeControlLevel, 11.0f);
  t.standing = 0.0;
  for (int snap = 0; snap < 10; ++snap) c.Step(6);
  EXPECT_EQ(t.altitudeControlMode, kQkAltitudeControlRecovery);
  c.Step(6);  // the level reaches 0: back to normal
  EXPECT_EQ(t.altitudeControlMode, kQkAltitudeControlNormal);
  EXPECT_EQ(t.altitudeControlLevel, 0.0f);
}

TEST(AltitudeControl, BlendAndDeadReckoning) {
  struct Case {
    double vq, hs, vz, dt;
    float expected;
    s16 sigma;
  } cases[] = {
      {1.0, 10.0, 1.0, 1.0, 0.3f * 200 + 0.7f * 100, 15},        // poor velocity: no step
      {0.2, 10.0, 2.0, 1.0, 0.3f * 200 + 0.7f * 100 + 1.0f, 15},  // half the step
      {0.2, 10.0, 4.0, 2.0, 0.3f * 200 + 0.7f * 108, 30},         // fast climb: the whole step
      {0.2, 10.0, 4.0, -1.0, 0.3f * 200 + 0.7f * 100, 30},        // backwards interval: dz = 0
      {0.2, 10.0, 4.0, NAN, 0.3f * 200 + 0.7f * 100, 30},
  };
  for (const Case& k : cases) {
    Context c;
    TQkTracking& t = *c.t;
    t.altitudeControlMode = kQkAltitudeControlNormal;
    t.rememberedSatellites = 8;
    t.altitudeEstimate = 100.0f;
    t.outputLla.height = 200.0;
    t.solutionTraject.velocity[2] = k.vz;
    t.snapInterval = k.dt;
    t.measTable.satellitesUsable = 8;
    float correction = 0;
    s16 sigma = 0;
    AltitudeControl_2(&t, &correction, &sigma, k.hs, k.vq);
    EXPECT_NEAR(t.altitudeEstimate, k.expected, 1e-3) << k.vz << " " << k.dt;
    EXPECT_NEAR(correction, k.expected - 200.0f, 1e-3);
    EXPECT_EQ(sigma, k.sigma);
    EXPECT_EQ(t.databaseAltitudeUsed, 0);  // no database
  }
  // A non-finite vertical velocity keeps the previous estimate.
  Context c;
  TQkTracking& t = *c.t;
  t.rememberedSatellites = 8;
  t.altitudeEstimate = 100.0f;
  t.solutionTraject.velocity[2] = NAN;
  t.measTable.satellitesUsable = 8;
  LogCapture log;
  float correction = 0;
  s16 sigma = 0;
  AltitudeControl_2(&t, &correction, &sigma, 10.0, 0.2);
  EXPECT_EQ(t.altitudeEstimate, 100.0f);
  EXPECT_TRUE(std::isfinite(correction));
  EXPECT_EQ(log.Count("a3id"), 1u);
}

// ---- terrain heights -----------------------------------------------------------------------

class AltitudeDatabase : public ::testing::Test {
 protected:
  TempRoot root_;
  TQkHeightDatabase* db_ = nullptr;
  THiMapPlan plan_;
  void Open(const std::vector<THiMapTile>& tiles) {
    plan_.tiles = tiles;
    std::filesystem::create_directories(root_.Host("/data"));
    ASSERT_EQ(HiMapWrite(plan_, root_.Host("/data/HiMap.db")), 0);
    ASSERT_EQ(QkHeightDatabaseCreate(&db_, "/data/HiMap.db"), EQkOk);
  }
  void TearDown() override {
    if (db_ != nullptr) QkHeightDatabaseDestroy(&db_);
  }
  THiMapTile Constant(double latDeg, double lonDeg, s16 height, u8 quality) {
    THiMapTile t = HiMapTileOfNode(plan_, HiMapNodeLat(plan_, latDeg),
                                   HiMapNodeLon(plan_, lonDeg), HiMapTileKind::kConstant);
    t.constant = height;
    t.quality = quality;
    return t;
  }
};

TEST_F(AltitudeDatabase, HeightOfTheGeneratorSite) {
  navsnaps::Generator g(navsnaps::Options{});
  ASSERT_TRUE(g.ok());
  TQkRawResults raw{};
  navsnaps::SnapTruth truth{};
  ASSERT_TRUE(g.Snap(10.0, &raw, &truth));
  const double latDeg = truth.lat * kRadToDeg, lonDeg = truth.lon * kRadToDeg;
  const s16 siteHeight = static_cast<s16>(std::lround(truth.height));
  // The site's tile at its true height; the tile to the north has no heights at all.
  THiMapTile empty = HiMapTileOfNode(plan_, HiMapNodeLat(plan_, latDeg) + 60,
                                     HiMapNodeLon(plan_, lonDeg), HiMapTileKind::kRaw);
  empty.heights.assign(60 * 60, static_cast<s16>(0x8000));
  empty.quality = 5;
  Open({Constant(latDeg, lonDeg, siteHeight, 5), empty});

  Context c;
  TQkTracking& t = *c.t;
  t.heightDatabase = db_;
  t.initialAltitude = 12;
  t.outputLeadLla = TQkLla{truth.lat, truth.lon, 0.0};
  double altitude = 3.0;
  EXPECT_EQ(CheckAltitudeFromDB(&t, &altitude, 1.0f), 0);
  EXPECT_EQ(altitude, siteHeight);
  EXPECT_NEAR(altitude, truth.height, 0.5);
  EXPECT_EQ(t.initialAltitude, siteHeight);
  EXPECT_EQ(t.databaseQuality, 5);

  LogCapture log;
  t.outputLeadLla.latitude += 1.0 / kRadToDeg;  // into the tile without heights
  altitude = 3.0;
  EXPECT_EQ(CheckAltitudeFromDB(&t, &altitude, 1.0f), EQkDataNotValid);
  EXPECT_EQ(altitude, 3.0);
  EXPECT_EQ(t.initialAltitude, siteHeight);
  EXPECT_EQ(log.Count("c3x"), 1u);
  // Outside every tile, and without a database: the lookup's code, nothing changed.
  t.outputLeadLla.latitude = 10.0 / kRadToDeg;
  EXPECT_LT(CheckAltitudeFromDB(&t, &altitude, 1.0f), 0);
  t.heightDatabase = nullptr;
  EXPECT_EQ(CheckAltitudeFromDB(&t, &altitude, 1.0f), EQkGeneralError);
  EXPECT_EQ(altitude, 3.0);
}

TEST_F(AltitudeDatabase, DatabaseHeightOverridesSigmaAndEstimate) {
  Open({Constant(46.5, 6.6, 731, 7)});
  Context c;
  TQkTracking& t = *c.t;
  t.heightDatabase = db_;
  t.outputLeadLla = TQkLla{46.52 / kRadToDeg, 6.63 / kRadToDeg, 700.0};
  t.outputLla = t.outputLeadLla;
  t.outputLla.height = 700.0;
  t.altitudeControlMode = kQkAltitudeControlNormal;
  t.rememberedSatellites = 8;
  t.altitudeEstimate = 500.0f;
  EXPECT_EQ(c.Step(8), 7);
  EXPECT_EQ(t.databaseAltitudeUsed, 1);
  EXPECT_FLOAT_EQ(t.altitudeEstimate, 0.3f * 700.0f + 0.7f * 731.0f);  // blended from 731
  EXPECT_EQ(t.initialAltitude, 731);

  // The database variant takes the height itself, with twice its quality.
  float correction = 0;
  s16 sigma = 0;
  EXPECT_EQ(AltitudeControl_DB(&t, &correction, &sigma), 0);
  EXPECT_EQ(t.altitudeEstimate, 731.0f);
  EXPECT_FLOAT_EQ(correction, 31.0f);
  EXPECT_EQ(sigma, 14);

  // Moving off the tile: the blend again, the database no longer used.
  t.outputLeadLla.latitude = 30.0 / kRadToDeg;
  EXPECT_EQ(c.Step(8), 15);
  EXPECT_EQ(t.databaseAltitudeUsed, 0);
}

TEST(AltitudeControl, ScratchSizes) {
  EXPECT_EQ(TrackingMngrMemSize(), 166912u);
  EXPECT_EQ(TrackingMngrMemSize(), 0x28C00u);
  EXPECT_EQ(TrackingPredictionMemSize(), 149664u);
}

}  // namespace
