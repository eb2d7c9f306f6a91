// The Doppler-hypothesis table of the coarse-position steering: the +-700-Hz windows, the pass
// order, the selection of a pass's satellites, the prediction checks and the direction geometry.
#include <gtest/gtest.h>

#include <cmath>

#include "acquisition/coarse_pos_doppler.h"

namespace {

TQkRequiredSats AllCandidates() {
  TQkRequiredSats c{};
  for (int i = 0; i < 32; ++i) c.svid[i] = static_cast<u16>(i + 1);
  c.count = 32;
  return c;
}

TEST(DoppHypoTable, WindowsOf700HzAroundEachHypothesis) {
  struct Row {
    float low, high;
    int first, last;  // hypotheses set, -1 = none
  };
  const Row rows[] = {
      {-1200.0f, 300.0f, 13, 15},    // -1000, 0, +1000 Hz
      {700.0f, 700.0f, 14, 15},      // exactly at the edge of 0 Hz and of +1000 Hz
      {700.5f, 1200.0f, 15, 15},     // just past the edge of 0 Hz
      {-100.0f, -100.0f, 14, 14},    // inside one window only (they overlap by 400 Hz)
      {-300.0f, -300.0f, 13, 14},    // on the edge of -1000 Hz too
      {-14700.0f, -14700.0f, 0, 0},  // the lowest edge
      {14000.0f, 20000.0f, 28, 28},
      {15000.0f, 16000.0f, -1, -1},  // beyond the table
  };
  for (const Row& r : rows) {
    TQkDoppHypoTable t{};
    ASSERT_EQ(SetSvDoppHypoTbl(&t, 7, r.low, r.high), 0);
    for (int i = 0; i < kQkDoppHypotheses; ++i) {
      const bool on = r.first >= 0 && i >= r.first && i <= r.last;
      EXPECT_EQ(t.hypo[7][i], on ? 1 : 0) << r.low << ".." << r.high << " hypothesis " << i;
    }
    for (int i = 0; i < kQkDoppHypotheses; ++i) EXPECT_EQ(t.hypo[6][i], 0);
  }
  TQkDoppHypoTable t{};
  EXPECT_LT(SetSvDoppHypoTbl(&t, 33, 0.0f, 0.0f), 0);
  EXPECT_EQ(QkDoppHypoCentre(kQkDoppHypoZero), 0.0f);
}

TEST(DoppHypoTable, PassOrderAndTheSatellitesOfEachPass) {
  const int order[6] = {14, 15, 13, 16, 12, 17};
  for (int p = 1; p <= 6; ++p) EXPECT_EQ(QkDoppHypoOfPass(p), order[p - 1]) << p;
  TQkRequiredSats c = AllCandidates();
  c.excluded[4] = 1;  // satellite 5
  TQkDoppHypoTable t{};
  EXPECT_EQ(ResetSvDoppHypoTbl(&t, &c, 1, 2), 31);
  EXPECT_EQ(t.hypo[1][12], 0);
  EXPECT_EQ(t.hypo[1][13], 1);
  EXPECT_EQ(t.hypo[1][16], 1);
  EXPECT_EQ(t.hypo[1][17], 0);
  EXPECT_EQ(t.hypo[5][14], 0);  // excluded
  // Satellite 3 only at +1 kHz, 9 only at -1 kHz, 2 confirmed already.
  ResetSvDoppHypTblLine(&t, 3);
  t.hypo[3][15] = 1;
  ResetSvDoppHypTblLine(&t, 9);
  t.hypo[9][13] = 1;
  TQkSatMeasurement found[1]{};
  found[0].svid = 2;
  found[0].status = 4;
  TQkAidingList a{};
  EXPECT_EQ(FilterSvIdDopplerByTable(&t, &c, found, 1, true, 1, 0.0f, &a), 28);  // 32 - 5, 3, 9, 2
  for (int i = 0; i < a.count; ++i) {
    EXPECT_NE(a.entries[i].svid, 2);
    EXPECT_NE(a.entries[i].svid, 3);
    EXPECT_NE(a.entries[i].svid, 5);
    EXPECT_NE(a.entries[i].svid, 9);
  }
  EXPECT_EQ(t.hypo[2][14], 0);  // the confirmed satellite's line is cleared
  EXPECT_EQ(FilterSvIdDopplerByTable(&t, &c, nullptr, 0, false, 2, 1000.0f, &a), 29);  // 15: + satellite 3
  bool three = false;
  for (int i = 0; i < a.count; ++i) {
    three = three || a.entries[i].svid == 3;
    EXPECT_EQ(a.entries[i].doppler, 1000.0f);
  }
  EXPECT_TRUE(three);
  EXPECT_EQ(FilterSvIdDopplerByTable(&t, &c, nullptr, 0, false, 3, -1000.0f, &a), 29);  // 13: + satellite 9
  EXPECT_EQ(FilterSvIdDopplerByTable(&t, &c, nullptr, 0, false, 4, 2000.0f, &a), 28);   // 16
  EXPECT_EQ(FilterSvIdDopplerByTable(&t, &c, nullptr, 0, false, 5, -2000.0f, &a), 0);   // 12: nobody
  EXPECT_EQ(FilterSvIdDopplerByTable(&t, &c, nullptr, 0, false, 60, 0.0f, &a), 0);      // beyond the table
  EXPECT_EQ(a.count, 0);
}

TEST(DoppHypoTable, PredictionChecks) {
  TQkRequiredSats c = AllCandidates();
  c.excluded[9] = 1;  // satellite 10
  struct Row {
    int svid;
    double p[3];
    int rc;
  };
  const Row rows[] = {
      {3, {2.0e7, 1.0e7, 5.0e6}, 0},   {3, {0.0, 5e-8, -5e-8}, -6},  {3, {0.0, 0.0, 2e-7}, 0},
      {3, {1.1e12, 0.0, 0.0}, -6},      {3, {NAN, 1.0, 1.0}, -6},     {10, {2.0e7, 0, 0}, -6},
      {33, {2.0e7, 0, 0}, -6},          {0, {2.0e7, 0, 0}, -6},
  };
  int rejected = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(CheckShortSvIdValidity(r.svid, r.p, &c), r.rc) << r.svid << " " << r.p[0];
    EXPECT_EQ(CheckReqSvIdValidity(r.svid, r.p, &c, &rejected), r.rc);
  }
  EXPECT_EQ(rejected, 6);
  const s16 list[2] = {3, 4};
  const double ok[3] = {2.0e7, 1.0e7, 5.0e6};
  EXPECT_EQ(CheckReqSvIdValidity1(4, ok, &c, &rejected, list, 2), 0);
  EXPECT_EQ(CheckReqSvIdValidity1(5, ok, &c, &rejected, list, 2), -6);
  EXPECT_EQ(rejected, 6);
}

TEST(DoppGeometry, VectorsSpheresAndTheWedge) {
  double v[3] = {3.0, 0.0, 4.0};
  EXPECT_DOUBLE_EQ(NormalizeVec(v), 5.0);
  EXPECT_DOUBLE_EQ(v[0], 0.6);
  EXPECT_DOUBLE_EQ(v[2], 0.8);
  const double x[3] = {1, 0, 0}, y[3] = {0, 2, 0}, d[3] = {1, 1, 0}, z[3] = {0, 0, 0};
  EXPECT_NEAR(DotProductVecforAngle(x, y), 0.0, 1e-15);
  EXPECT_NEAR(DotProductVecforAngle(x, d), std::sqrt(0.5), 1e-15);
  EXPECT_EQ(DotProductVecforAngle(x, z), 0.0);
  const double p[3] = {-1.2e7, 2.1e7, -9.0e6};
  double r = 0, az = 0, pol = 0, back[3];
  Xyz2Sphere(p, &r, &az, &pol);
  EXPECT_NEAR(r, std::sqrt(1.44e14 + 4.41e14 + 8.1e13), 1e-6);
  EXPECT_NEAR(az, std::atan2(2.1e7, -1.2e7), 1e-12);
  Sphere2Xyz(r, az, pol, back);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], p[k], 1e-6);
  // Mid-direction of x and y is the diagonal: a satellite there is at angle 0, one on the
  // pole at 90 degrees. The opening angle grows with the angle.
  const double pole[3] = {0, 0, 5};
  double angle = 0, open0 = 0, open90 = 0;
  ASSERT_EQ(Calc_angle_of_wedge(d, x, y, 2.6e7, &angle, &open0), 0);
  EXPECT_NEAR(angle, 0.0, 1e-7);
  ASSERT_EQ(Calc_angle_of_wedge(pole, x, y, 2.6e7, &angle, &open90), 0);
  EXPECT_NEAR(angle, M_PI / 2, 1e-12);
  EXPECT_GT(open90, open0);
  EXPECT_LT(Calc_angle_of_wedge(pole, x, z, 2.6e7, &angle, &open0), 0);
  TQkAlmanacData alm{};
  alm.week = 7;
  createTempAlmanac(&alm);
  EXPECT_EQ(alm.count, 33);
  EXPECT_EQ(alm.valid, 1);
  EXPECT_EQ(alm.week, 0);
  EXPECT_EQ(alm.slots[0].satellite, 1);
  EXPECT_EQ(alm.slots[32].satellite, 33);
}

}  // namespace
