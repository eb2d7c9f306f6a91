// RINEX 2 navigation reader and orbit computation of the simulated sky, against the bundled
// broadcast ephemeris of 2022-01-01 and an independent IS-GPS-200 20.3.3.4.3 computation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "sim/sky/orbit.h"
#include "sim/sky/rinex_nav.h"
#include "sky_fixture.h"

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

TEST(SkyRinexNav, ReadsHeaderAndRecordsOfTheBundledFile) {
  const TSkyNavFile& nav = skytest::BundledNav();
  // 3384 lines: 8 header lines and 422 records of 8 lines.
  EXPECT_EQ(nav.count, (3384 - 8) / 8);
  ASSERT_TRUE(nav.hasIonAlpha && nav.hasIonBeta && nav.hasUtc && nav.hasLeap);
  EXPECT_DOUBLE_EQ(nav.ionAlpha[0], 0.1211e-07);
  EXPECT_DOUBLE_EQ(nav.ionBeta[3], 0.1114e+07);
  EXPECT_DOUBLE_EQ(nav.utcA0, 0.279396772385e-08);
  EXPECT_EQ(nav.utcTot, 147456);
  EXPECT_EQ(nav.utcWeek, 2191);
  EXPECT_EQ(nav.leapSeconds, 18);
  // First record: PRN 1 at 2022-01-01 00:00:00, which is GPS week 2190, Saturday 00:00.
  const TSkyEphemeris& e = nav.records[0];
  EXPECT_EQ(e.prn, 1);
  EXPECT_EQ(e.toc.week, 2190);
  EXPECT_EQ(e.toc.second, 6 * 86400);
  EXPECT_DOUBLE_EQ(e.af0, 0.469126738608e-03);
  EXPECT_DOUBLE_EQ(e.sqrtA, 0.515367499542e+04);
  EXPECT_DOUBLE_EQ(e.toe, 518400.0);
  EXPECT_EQ(e.week, 2190);
  EXPECT_DOUBLE_EQ(e.tgd, 0.512227416039e-08);
  EXPECT_DOUBLE_EQ(e.fitHours, 4.0);
  EXPECT_EQ(e.line, 9);
}

TEST(SkyRinexNav, SelectsTheRecordBroadcastAtATime) {
  const TSkyNavFile& nav = skytest::BundledNav();
  const TSkyTime t = SkyTimeMake(2190, 520200.0);
  int found = 0;
  for (int prn = 1; prn <= 32; ++prn) {
    const int i = SkyRinexNavSelect(&nav, prn, t);
    if (i < 0) continue;
    ++found;
    const TSkyEphemeris& e = nav.records[i];
    EXPECT_EQ(e.prn, prn);
    EXPECT_LE(std::fabs(SkyTimeDiff(t, SkyTimeMake(e.week, e.toe))), 2 * 3600.0);
  }
  EXPECT_GE(found, 30);
  EXPECT_EQ(SkyRinexNavSelect(&nav, 1, SkyTimeMake(2189, 0.0)), -9);
}

// Header of a minimal file, then PRN 1's first record from the bundled file.
std::string MinimalFile() {
  std::string text =
      "     2              NAVIGATION DATA                         RINEX VERSION / TYPE\n"
      "                                                            END OF HEADER\n";
  const std::string path = skytest::SourcePath("data/brdc0010.22n");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  char line[128];
  int n = 0;
  while (f != nullptr && std::fgets(line, sizeof(line), f) != nullptr) {
    if (++n > 8 && n <= 16) text += line;
  }
  if (f != nullptr) std::fclose(f);
  return text;
}

struct TBadCase {
  const char* what;
  int cutAfterLine;  // keep only this many lines (0: keep all)
  int editLine;      // 1-based line to edit (0: none)
  int editColumn;
  const char* editText;
  const char* expectInText;
};

TEST(SkyRinexNav, MalformedFilesNameTheLine) {
  const TBadCase cases[] = {
      {"record cut short", 6, 0, 0, nullptr, "t.22n:6: record of PRN 1 (line 3) cut short"},
      {"letter in a field", 0, 5, 10, "x", "t.22n:5: malformed or missing field 1"},
      {"bad epoch", 0, 3, 5, "13", "t.22n:3: invalid epoch"},
      {"PRN out of range", 0, 3, 0, "40", "t.22n:3: PRN 40 outside 1..32"},
      {"not a navigation file", 0, 1, 20, "O", "t.22n:1: not a RINEX 2 GPS navigation file"},
      {"no end of header", 1, 0, 0, nullptr, "no END OF HEADER"},
  };
  const std::string good = MinimalFile();
  auto nav = std::make_unique<TSkyNavFile>();
  TSkyError error{};
  ASSERT_EQ(SkyRinexNavParse(good.data(), static_cast<u32>(good.size()), "t.22n", nav.get(), &error), 0)
      << error.text;
  ASSERT_EQ(nav->count, 1);
  for (const TBadCase& c : cases) {
    std::string text;
    int line = 0;
    size_t pos = 0;
    while (pos < good.size()) {
      size_t end = good.find('\n', pos);
      std::string l = good.substr(pos, end - pos + 1);
      pos = end + 1;
      ++line;
      if (c.cutAfterLine > 0 && line > c.cutAfterLine) break;
      if (line == c.editLine) l.replace(static_cast<size_t>(c.editColumn), std::strlen(c.editText), c.editText);
      text += l;
    }
    const int rc = SkyRinexNavParse(text.data(), static_cast<u32>(text.size()), "t.22n", nav.get(), &error);
    EXPECT_EQ(rc, -35) << c.what;
    EXPECT_NE(std::strstr(error.text, c.expectInText), nullptr) << c.what << ": " << error.text;
  }
  EXPECT_EQ(SkyRinexNavRead("/nonexistent/brdc.22n", nav.get(), &error), -31);
  EXPECT_NE(std::strstr(error.text, "/nonexistent/brdc.22n"), nullptr);
}

TEST(SkyOrbit, PositionsAgreeWithAnIndependentComputation) {
  const TSkyNavFile& nav = skytest::BundledNav();
  const TSkyTime t = SkyTimeMake(2190, 520200.0);
  for (int prn = 1; prn <= 32; ++prn) {
    const int i = SkyRinexNavSelect(&nav, prn, t);
    if (i < 0) continue;
    const TSkyEphemeris& e = nav.records[i];
    TSkySatState s{};
    ASSERT_EQ(SkyOrbitCompute(e, t, &s), 0);
    double ref[3];
    skytest::ReferencePosition(e, SkyTimeDiff(t, SkyTimeMake(e.week, e.toe)), ref);
    const double err = std::hypot(s.pos[0] - ref[0], s.pos[1] - ref[1], s.pos[2] - ref[2]);
    EXPECT_LT(err, 1.0) << "PRN " << prn;
    // A GPS orbit: radius about 26560 km (eccentricity below 0.03), speed in the inertial
    // frame about 3.87 km/s; in the Earth-fixed frame it is lower.
    const double radius = std::hypot(s.pos[0], s.pos[1], s.pos[2]);
    EXPECT_NEAR(radius, 26560e3, 26560e3 * 0.03) << "PRN " << prn;
    const double we = 7.2921151467e-5;
    const double inertial[3] = {s.vel[0] - we * s.pos[1], s.vel[1] + we * s.pos[0], s.vel[2]};
    EXPECT_NEAR(std::hypot(inertial[0], inertial[1], inertial[2]), 3874.0, 120.0) << "PRN " << prn;
    // Velocity against the central difference of positions over +-0.5 s.
    TSkySatState a{}, b{};
    ASSERT_EQ(SkyOrbitCompute(e, SkyTimeAdd(t, -0.5), &a), 0);
    ASSERT_EQ(SkyOrbitCompute(e, SkyTimeAdd(t, 0.5), &b), 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.vel[k], b.pos[k] - a.pos[k], 1e-3) << prn << " " << k;
    // Clock: af0 + af1 dt + relativity - TGD; relativity is at most F e sqrt(A).
    EXPECT_LE(std::fabs(s.relativity), 4.442807633e-10 * e.e * e.sqrtA);
    EXPECT_GT(std::fabs(s.relativity), 0.0);
    EXPECT_NEAR(s.clockBias, e.af0 + e.af1 * SkyTimeDiff(t, e.toc) + s.relativity - e.tgd, 1e-15);
  }
}

TEST(SkyOrbit, GeodesyAndLookAngles) {
  // WGS-84: the equator at the prime meridian, the pole, and a point at 45 degrees.
  double p[3];
  SkyGeodeticToEcef(0, 0, 0, p);
  EXPECT_NEAR(p[0], 6378137.0, 1e-6);
  SkyGeodeticToEcef(90 * kDeg, 0, 0, p);
  EXPECT_NEAR(p[2], 6356752.314245, 1e-3);
  SkyGeodeticToEcef(45 * kDeg, 45 * kDeg, 1000, p);
  EXPECT_NEAR(std::hypot(p[0], p[1]), 4517590.878849 + 1000 * std::cos(45 * kDeg), 1e-3);
  // A target straight up, due north along the surface, due east.
  const double lat = 46.5 * kDeg, lon = 6.6 * kDeg;
  double o[3];
  SkyGeodeticToEcef(lat, lon, 400, o);
  double up[3];
  SkyGeodeticToEcef(lat, lon, 20000e3, up);
  double el = 0, az = 0;
  SkyLookAngles(lat, lon, o, up, &el, &az);
  EXPECT_NEAR(el, 90 * kDeg, 1e-9);
  double north[3];
  SkyGeodeticToEcef(lat + 1e-4, lon, 400, north);
  SkyLookAngles(lat, lon, o, north, &el, &az);
  EXPECT_NEAR(az, 0.0, 1e-3);
  EXPECT_NEAR(el, 0.0, 1e-3);
  double east[3];
  SkyGeodeticToEcef(lat, lon + 1e-4, 400, east);
  SkyLookAngles(lat, lon, o, east, &el, &az);
  EXPECT_NEAR(az, 90 * kDeg, 1e-3);
}

TEST(SkyOrbit, DelayModels) {
  const TSkyNavFile& nav = skytest::BundledNav();
  // Klobuchar: night-time floor of 5 ns times the obliquity at zenith; the daytime delay
  // stays within the broadcast amplitude; low elevations give more delay.
  const double night = SkyKlobucharDelay(nav.ionAlpha, nav.ionBeta, 0, 0, 90 * kDeg, 0, 0.0);
  EXPECT_NEAR(night, 5e-9 * (1 + 16 * std::pow(0.53 - 0.5, 3)), 1e-15);
  const double noon = SkyKlobucharDelay(nav.ionAlpha, nav.ionBeta, 0, 0, 90 * kDeg, 0, 50400.0);
  EXPECT_GT(noon, 5e-9);
  EXPECT_LT(noon, 5e-9 + 0.5e-6);
  EXPECT_GT(SkyKlobucharDelay(nav.ionAlpha, nav.ionBeta, 0, 0, 10 * kDeg, 0, 50400.0), 2 * noon);
  // Troposphere: about 2.4 m at the zenith at sea level, about 10 times more at 5 degrees.
  EXPECT_NEAR(SkyTroposphereDelay(90 * kDeg, 0), 2.44, 0.05);
  EXPECT_GT(SkyTroposphereDelay(5 * kDeg, 0), 9 * SkyTroposphereDelay(90 * kDeg, 0));
}

}  // namespace
