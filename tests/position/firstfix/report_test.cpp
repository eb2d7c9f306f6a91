// Quality gates and report of the first fix, the grid tables and visibility test of the coarse
// search, the DOP pairs against the test's own inversion, and the bad inputs of the entry point.
#include <cmath>

#include "ff_scene.h"
#include "support/log_capture.h"

namespace {

using ffscene::Scene;

// Exercises the stages of the first fix one at a time: the grid tables and visibility test of the
// coarse search, the solver, the DOP pairs and the final gates, plus whole fixes with bad inputs.
// The gate test turns each Gate row into a hand-made quality record and expects the listed
// verdict. The Scene tests call Run, which leaves satellites, timing table and database in the
// work buffer; later calls of a single stage read them there through Sats, Table and Db, so Run
// has to come first.
struct Gate {
  s32 mode;
  int count;
  double distance, stdConsistency, mean, rangeStd;
  bool accepted;
};

TEST(FirstFixReport, Gates) {
  // Pairs of rows sit on either side of a limit, and the limit itself still passes: distance
  // 155000, consistency 80, mean 4000. The range spread may reach 3000 with four satellites in
  // either mode; with six it may reach 5000 in mode 0, while mode 1 already refuses 1200.
  const Gate gates[] = {
      {1, 6, 155000.0, 10, 0, 10, true},     {1, 6, 155001.0, 10, 0, 10, false},
      {1, 6, 1000, 10, 0, 1200, false},      {0, 6, 1000, 10, 0, 1200, true},
      {0, 6, 1000, 10, 0, 5000, true},       {0, 6, 1000, 10, 0, 5001, false},
      {1, 4, 1000, 10, 0, 3000, true},       {0, 4, 1000, 10, 0, 3000, true},
      {1, 4, 1000, 10, 0, 3001, false},      {0, 4, 1000, 10, 0, 3001, false},
      {1, 6, 1000, 80.0, 0, 10, true},       {1, 6, 1000, 80.01, 0, 10, false},
      {1, 6, 1000, 10, 4000.0, 10, true},    {1, 6, 1000, 10, 4000.5, 10, false},
      {1, 6, 1000, 10, -5000.0, 10, true},  // a negative mean passes
  };
  for (const Gate& g : gates) {
    TQkFirstFixDb db{};
    db.count = g.count;
    // The fields run mean, consistency, distance, spread, an order unlike Gate's; the position 1,
    // 2, 3 makes a copied result recognisable.
    db.quality = TQkFirstFixQuality{g.mean, g.stdConsistency, g.distance, g.rangeStd,
                                    TQkEcef{1, 2, 3}, g.count, 0, 0.0};
    TQkFirstFixResult result{};
    result.count = static_cast<u16>(g.count);
    result.clockBias = 5995849.16;  // 20 ms of range: reports 0.0 s
    LogCapture log;
    // A refused fix returns 0 as well: the verdict is in accepted and status, not in the return
    // code.
    EXPECT_EQ(ReportInitialPosNavResult(&db, &result, false, g.mode), 0);
    SCOPED_TRACE(testing::Message() << g.mode << " " << g.count << " " << g.distance << " "
                                    << g.stdConsistency << " " << g.mean << " " << g.rangeStd);
    EXPECT_EQ(db.quality.accepted, g.accepted ? 1 : 0);
    EXPECT_EQ(result.clockBias, 0.0);
    if (g.accepted) {
      EXPECT_EQ(result.status, kQkFirstFixAccepted);
      EXPECT_EQ(result.position.z, 3.0);
      // The sign carries over: the accepted mean of -5000 gives a drift of about -26275.2.
      EXPECT_DOUBLE_EQ(result.drift, g.mean * 5.255035400390625);
      EXPECT_EQ(result.errorEstimate, g.rangeStd);
      EXPECT_EQ(log.Count("fXg,"), 0u);
    } else {
      EXPECT_EQ(result.status, kQkFirstFixRejected);
      EXPECT_EQ(log.Count("fXg,-2603,"), 1u);
    }
  }
  TQkFirstFixDb db{};
  TQkFirstFixResult result{};
  EXPECT_EQ(ReportInitialPosNavResult(&db, &result, true, 1), -6);
  EXPECT_EQ(result.status, kQkFirstFixRejected);
}

TEST(FirstFixSearch, TablesHoldTheirTrigonometryAndRadii) {
  constexpr double kDeg = 3.141592653589793 / 180.0;
  // Sines and cosines share entries. Rows use the odd ones, and 18 steps of 5 degrees make 90
  // degrees, so the cosine of row i is the sine of row i + 18: row 0 reads cos(-87.5) at index 37,
  // which is also sin(2.5) of row 18.
  for (int i = 0; i < kQkGridRows; ++i) {
    const double lat = (-87.5 + 5 * i) * kDeg;
    EXPECT_NEAR(phase_table[2 * i + 37], std::cos(lat), 6e-6);
    EXPECT_NEAR(phase_table[2 * i + 1], std::sin(lat), 6e-6);
  }
  // Columns use the even entries in the same way. Column -1 is longitude -5, and 70 and 34 are
  // just what 2j + 72 and 2j + 36 give for it, so the run starts one column early.
  for (int j = -1; j < kQkGridColumns; ++j) {
    const double lon = 5 * j * kDeg;
    EXPECT_NEAR(phase_table[j < 0 ? 70 : 2 * j + 72], std::cos(lon), 6e-6);
    EXPECT_NEAR(phase_table[j < 0 ? 34 : 2 * j + 36], std::sin(lon), 6e-6);
  }
  // WGS-84 ellipsoid: a at the equator, b at the pole; the radius at 45 degrees from
  // TR8350.2's a and b.
  EXPECT_EQ(earth_rad_by_el[0], 6378137.0);
  EXPECT_EQ(earth_rad_by_el[90], 6356752.3142);
  EXPECT_NEAR(earth_rad_by_el[45], 6367489.5439, 1e-4);
  const double values[4] = {1.0, 2.0, 3.0, 4.0};
  // The divisor is n - 1: the mean is 2.5 and the squared deviations sum to 5, over 3. A single
  // value would divide by zero, hence its own result of 0.
  EXPECT_DOUBLE_EQ(STD_Double(values, 4), std::sqrt(5.0 / 3.0));
  EXPECT_EQ(STD_Double(values, 1), 0.0);
}

// A satellite at angle ratio (s . P) / (|s - P| x 6400 km) = q seen from grid point P.
TQkEcef SatelliteWithRatio(const TQkEcef& p, double q) {
  const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  const TQkEcef u{p.x / r, p.y / r, p.z / r};
  // Perpendicular to u, in the plane of u and z.
  TQkEcef w{-u.z * u.x, -u.z * u.y, 1 - u.z * u.z};
  // This is zero for a point on the polar axis, so p has to lie away from the poles.
  const double wn = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
  w = TQkEcef{w.x / wn, w.y / wn, w.z / wn};
  constexpr double b = 26000000.0;
  // With the satellite at a * u + b * w, s . P is a * r and |s - P| is the root below, so the
  // ratio depends on a alone.
  auto ratio = [&](double a) {
    return a * r / (std::sqrt((a - r) * (a - r) + b * b) * kQkVisibilityRadius);
  };
  // The ratio is 0 at a = 0 and rises to about 0.85 at 3e7 for a point near the Earth's surface,
  // so the values of q used here are bracketed; 200 halvings go past the precision of a double.
  double lo = 0.0, hi = 3e7;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    (ratio(mid) < q ? lo : hi) = mid;
  }
  const double a = 0.5 * (lo + hi);
  return TQkEcef{a * u.x + b * w.x, a * u.y + b * w.y, a * u.z + b * w.z};
}

TEST(FirstFixSearch, VisibilityTestExcludesThePoint) {
  TQkFirstFixDb db{};
  db.count = 3;
  double score = 0;
  float mean = 0;
  s16 flag = 0;
  TQkEcef p{};
  constexpr int row = 27, column = 2;
  const float lat = row * 0.08726646f - 1.5271631f;
  // The satellites are still at zero: this first call only serves to get the grid point p, which
  // the helper needs to place them. Row 27 is latitude 47.5 degrees, 27 steps of 5 up from -87.5.
  CalcStdVelocity3Sats(&db, kQkVisibilityRadius, 0, lat, row, column, &score, &mean, nullptr, &p,
                       &flag);
  for (const double q : {0.149, 0.151}) {
    // Only satellite 1 moves across the limit while the others stay at 0.5, so one satellite below
    // 0.15 is enough to drop the point.
    for (int e = 0; e < 3; ++e) db.sats[e].position = SatelliteWithRatio(p, e == 1 ? q : 0.5);
    CalcStdVelocity3Sats(&db, kQkVisibilityRadius, 0, lat, row, column, &score, &mean, nullptr,
                         &p, &flag);
    EXPECT_EQ(flag, q < 0.15 ? -1 : 0) << q;
  }
  // Too many entries: nothing is evaluated.
  db.count = 16;
  TQkFirstFixTimingTable table{};
  // A marker value: the refused search must leave the caller's position alone.
  TQkEcef coarse{7, 7, 7};
  EXPECT_EQ(CoarsePosSearchOnEarth(&db, &table, &coarse), -6);
  EXPECT_EQ(coarse.x, 7.0);
}

// DOPs of the receiver's own geometry: rows (-e, -n, -u)/r and 1, the Earth row towards the
// centre.
struct OwnDop {
  double p, h, v;
};
// Works in the east, north, up frame at the true position, because the split into horizontal and
// vertical DOP needs local axes.
OwnDop Invert(const ffscene::Inputs& in, bool earth) {
  TQkLla lla{};
  const TQkEcef truth{in.truth[0], in.truth[1], in.truth[2]};
  Ecef2LlaC(&truth, &lla);
  const double sl = std::sin(lla.latitude), cl = std::cos(lla.latitude);
  const double so = std::sin(lla.longitude), co = std::cos(lla.longitude);
  double n[4][8] = {};
  auto add = [&](const double row[4]) {
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) n[a][b] += row[a] * row[b];
  };
  for (const TSkyTimingFrame& f : in.frames) {
    const double d[3] = {f.satPos[0] - truth.x, f.satPos[1] - truth.y, f.satPos[2] - truth.z};
    const double e = -so * d[0] + co * d[1];
    const double no = -sl * co * d[0] - sl * so * d[1] + cl * d[2];
    const double u = cl * co * d[0] + cl * so * d[1] + sl * d[2];
    const double r = std::sqrt(e * e + no * no + u * u);
    const double row[4] = {-e / r, -no / r, -u / r, 1.0};
    add(row);
  }
  // With three satellites this row is what makes n invertible. It adds 1 to n[2][2], so its sign
  // has no effect.
  if (earth) {
    const double row[4] = {0.0, 0.0, -1.0, 0.0};  // straight down, near enough for a DOP
    add(row);
  }
  for (int a = 0; a < 4; ++a) n[a][4 + a] = 1.0;
  // No row swaps are needed: n is a sum of row products, so its pivots stay positive as long as
  // the rows span all four unknowns. Pivot rows are not scaled, which is why m divides by n[a][a].
  for (int p = 0; p < 4; ++p) {
    for (int q = 0; q < 4; ++q) {
      if (q == p) continue;
      const double f = n[q][p] / n[p][p];
      for (int k = 0; k < 8; ++k) n[q][k] -= f * n[p][k];
    }
  }
  double m[3];
  for (int a = 0; a < 3; ++a) m[a] = n[a][4 + a] / n[a][a];
  return OwnDop{std::sqrt(m[0] + m[1] + m[2]), std::sqrt(m[0] + m[1]), std::sqrt(m[2])};
}

TEST_F(Scene, DopPairsMatchTheOwnInversion) {
  for (const int count : {3, 5}) {
    ffscene::Inputs in = Make(48.0, 11.0, 0.0, 0.3e-3, count);
    ASSERT_EQ(static_cast<int>(in.frames.size()), count);
    const ffscene::Outputs out = Run(in, 10 * ffscene::kDeg);
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.used, count);
    u32 mask = 0;
    for (const TSkyTimingFrame& f : in.frames) mask |= 1u << (f.prn - 1);
    EXPECT_EQ(out.usedMask, mask);
    const OwnDop with = Invert(in, true);
    // Index 0 of each pair is the plain geometry and index 1 has the Earth row. Three satellites
    // have no plain inverse, so both entries are expected to hold the Earth-row values.
    const OwnDop without = count > 3 ? Invert(in, false) : with;
    SCOPED_TRACE(count);
    EXPECT_NEAR(out.pdop[0], without.p, 0.01 * without.p);
    EXPECT_NEAR(out.hdop[0], without.h, 0.01 * without.h);
    EXPECT_NEAR(out.vdop[0], without.v, 0.01 * without.v);
    EXPECT_NEAR(out.pdop[1], with.p, 0.01 * with.p);
    EXPECT_NEAR(out.hdop[1], with.h, 0.01 * with.h);
    EXPECT_NEAR(out.vdop[1], with.v, 0.01 * with.v);
    if (count > 3) {
      EXPECT_GT(out.vdop[0], out.vdop[1]);
    }
  }
}

TEST_F(Scene, FailedRePredictionSkipsTheElevationTestAndTheMask) {
  ffscene::Inputs in = Make(48.0, 11.0, 0.0, 0.3e-3, 5);
  const ffscene::Outputs out = Run(in, 0.0);
  ASSERT_EQ(out.rc, 0);
  double pdop[2] = {100, 100}, hdop[2] = {100, 100}, vdop[2] = {100, 100};
  s32 used = 0;
  // Preset to 1 so that a 0 shows the call wrote it. The last argument of the calls below is the
  // result of the re-prediction, 0 or -6; the elevation mask of 1.5 rad is 85.9 degrees.
  u32 mask = 1;
  // An elevation mask above every satellite: with the re-prediction they all drop out.
  EXPECT_EQ(CalcInitialFix_HDOP(Db(), &in.raw, Table(), Sats(), Db()->count, &out.result.position,
                                pdop, hdop, vdop, 1, 1.5, &used, &mask, 0),
            0);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(mask, 0u);
  // Without it no elevation test is made and the mask stays 0.
  EXPECT_EQ(CalcInitialFix_HDOP(Db(), &in.raw, Table(), Sats(), Db()->count, &out.result.position,
                                pdop, hdop, vdop, 1, 1.5, &used, &mask, -6),
            0);
  EXPECT_EQ(used, 5);
  EXPECT_EQ(mask, 0u);
  // The same five satellites give the same DOP as the fix itself, so a mask of 0 here does not
  // mean that none was used.
  EXPECT_NEAR(pdop[0], out.pdop[0], 1e-9);
  EXPECT_EQ(CalcInitialFix_HDOP(Db(), &in.raw, Table(), Sats(), 2, &out.result.position, pdop,
                                hdop, vdop, 1, 0.0, &used, &mask, 0),
            -6);
}

TEST_F(Scene, BadInputs) {
  {  // two satellites with ephemeris: too few predictions
    ffscene::Inputs in = Make(48.0, 11.0, 0.0, 0.3e-3, 6);
    const u32 two = (1u << (in.frames[0].prn - 1)) | (1u << (in.frames[1].prn - 1));
    in.ephemerisMask = two;
    const ffscene::Outputs out = Run(in);
    EXPECT_EQ(out.rc, -6);
    EXPECT_EQ(out.errors, kQkFirstFixErrEphemeris);
  }
  {  // a short work buffer
    ffscene::Inputs in = Make(48.0, 11.0, 0.0, 0.3e-3, 6);
    ffscene::Outputs out;
    // Called directly because Run passes the full size; eight bytes less than
    // NavFirstFixAutonomous_MemSize reports is refused.
    out.rc = NavFirstFixAutonomous3Sat(work.data(), static_cast<u32>(work.size()) - 8, &info,
                                       in.msExpected, in.sync, &in.raw, in.snap, &in.list,
                                       &out.result, in.ephemerisMask, &out.unresolved, &out.errors,
                                       out.pdop, out.hdop, out.vdop, 0.0f, 0.0, &out.used,
                                       &out.usedMask);
    EXPECT_EQ(out.rc, -3);
  }
  {  // Dopplers 2 km/s off everywhere: no grid candidate
    ffscene::Inputs in = Make(48.0, 11.0, 0.0, 0.3e-3, 6);
    for (int i = 0; i < in.raw.count; ++i) in.raw.measurements[i].doppler += 10510.0f;
    LogCapture log;
    const ffscene::Outputs out = Run(in);
    EXPECT_EQ(out.rc, -6);
    EXPECT_EQ(out.result.position.x, 0.0);
    EXPECT_EQ(log.Count("fSa,6"), 1u);
  }
  {  // a stale synchronisation time takes that satellite out
    ffscene::Inputs in = Make(48.0, 11.0, 0.0, 0.3e-3, 6);
    // One satellite's time is aged by 901 s; the fix goes on with the other five.
    in.sync[in.frames[2].prn - 1].seconds -= 901;
    const ffscene::Outputs out = Run(in);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.result.count, 5);
    EXPECT_EQ(out.result.status, kQkFirstFixAccepted);
  }
  {  // a 19-ms slip of one satellite's expected value is a whole bit; 3 ms rejects it
    ffscene::Inputs in = Make(48.0, 11.0, 0.0, 0.3e-3, 6);
    const int a = in.frames[1].prn, b = in.frames[3].prn;
    // An offset of 19 ms is 1 ms from a whole 20 ms bit, so the bit count of satellite a is
    // corrected; 3 ms is near neither 0 nor 20 and leaves b unresolved. An uncorrected bit would
    // be 20 ms times c, some 5996 km of range, far beyond the 10 m checked below.
    in.list.entries[1].frames[0].totalTime += 20.0f;  // the bit count is one too many ...
    in.msExpected[a - 1] -= 19.0f;                    // ... and the expected value says so
    in.msExpected[b - 1] += 3.0f;
    const ffscene::Outputs out = Run(in);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.unresolved, 1u << (b - 1));
    EXPECT_EQ(out.result.count, 5);
    EXPECT_LT(ErrorOf(in, out.result.position), 10.0);
  }
}

// More usable entries than the table has rows (sanitizer builds watch the bounds).
TEST_F(Scene, TenUsableEntries) {
  ffscene::Inputs in = Make(-35.0, 149.0, 0.0, 0.3e-3, 10, kQkInitialPosOneFrame, 30.0, 0.0, 0.0);
  ASSERT_EQ(in.frames.size(), 10u);
  LogCapture log;
  const ffscene::Outputs out = Run(in);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.result.status, kQkFirstFixAccepted);
  // Nine entries are used; the tenth in list order is reported as unresolved and logged.
  EXPECT_EQ(out.result.count, 9);
  EXPECT_EQ(out.unresolved, 1u << (in.frames[9].prn - 1));
  EXPECT_EQ(log.Count("fFb," + std::to_string(in.frames[9].prn)), 1u);
  EXPECT_LT(ErrorOf(in, out.result.position), 10.0);
}

}  // namespace

namespace {

TEST_F(Scene, SolverRefusesADegenerateGeometry) {
  ffscene::Inputs in = Make(48.0, 11.0, 0.0, 0.3e-3, 3);
  ASSERT_EQ(Run(in).rc, 0);
  // The three satellites bunched within some 30 km of one another, their pseudoranges true.
  TQkSatPosVel* sats = Sats();
  const TQkEcef first = sats[in.frames[0].prn].position;
  double pr[33] = {};
  for (size_t i = 0; i < in.frames.size(); ++i) {
    TQkSatPosVel& s = sats[in.frames[i].prn];
    // The offsets from the first satellite are (30000, -20000) and (60000, -80000) m: not on one
    // line, but tiny against the distance to the receiver, so the lines of sight are nearly
    // parallel.
    s.position = TQkEcef{first.x + 30000.0 * i, first.y - 20000.0 * i * i, first.z};
    const double d[3] = {s.position.x - in.truth[0], s.position.y - in.truth[1],
                         s.position.z - in.truth[2]};
    // pr is indexed by list position, sats by PRN. The satellite clock correction is taken off
    // here, so the range is the one measured before that correction.
    pr[i] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) - 299792458.0 * s.clockCorrection;
  }
  TQkFirstFixResult result{};
  // Starting from the true position leaves the geometry as the reason to fail.
  result.position = TQkEcef{in.truth[0], in.truth[1], in.truth[2]};
  u32 errors = 0;
  s32 count = 0;
  LogCapture log;
  EXPECT_EQ(NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats(Db(), sats, &in.raw, in.snap,
                                                                 &result, &errors, pr, Table(),
                                                                 &count),
            -6);
  EXPECT_EQ(errors, kQkFirstFixErrGeometry);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(log.Count("fXe,"), 1u);
  // Two usable entries left: the database build refuses, the position says so.
  Table()->rows[2].valid = 0;
  EXPECT_EQ(NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats(Db(), sats, &in.raw, in.snap,
                                                                 &result, &errors, pr, Table(),
                                                                 &count),
            -2600);
  EXPECT_EQ(result.position.x, -1.0);
  EXPECT_EQ(result.position.y, -1.0);
  EXPECT_EQ(result.position.z, -1.0);
}

}  // namespace
