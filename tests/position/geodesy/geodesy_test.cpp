// WGS-84 conversions against published reference points, local frames, clock-tag helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "common/result_codes.h"
#include "position/geodesy.h"

namespace {

// Drives the geodetic conversions in both directions from one table of points, so the degree and
// radian forms and the closed-form and iterative inverses must meet the same expected values. The
// later tests cover edge geometry, the north-east-up frame, the range check and the clock-tag
// arithmetic, with results that can be worked out by hand. The tests share no mutable state, so
// they can run in any order.
constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;

struct Point {
  const char* name;
  double latDeg, lonDeg, height;
  double x, y, z;
};

// Geodetic points and their WGS-84 ECEF coordinates (a = 6378137 m, b = 6356752.3142 m).
const Point kPoints[] = {
    {"equator, prime meridian", 0, 0, 0, 6378137.0, 0, 0},
    {"north pole", 90, 0, 0, 0, 0, 6356752.3142},
    {"45 N 45 E", 45, 45, 0, 3194419.1451, 3194419.1451, 4487348.4089},
    {"48.1 N 11.6 E 520 m", 48.1, 11.6, 520, 4180626.8075, 858159.4399, 4724696.3073},
    {"60 S 179.9 W 1000 m", -60, -179.9, 1000, -3197599.7167, -5580.8700, -5501343.1593},
};

TQkAgpsTime Tag(u16 week, u32 seconds, u32 ns) {
  TQkAgpsTime t{};
  t.week = week;
  t.seconds = seconds;
  t.nanoseconds = ns;
  return t;
}

double WrapPi(double a) {
  while (a > kPi) a -= 2 * kPi;
  while (a <= -kPi) a += 2 * kPi;
  return a;
}

}  // namespace

TEST(Geodesy, ReferencePointsBothWays) {
  for (const Point& p : kPoints) {
    // Lla2Ecef takes degrees and Lla2EcefC takes radians, so the same point is prepared twice.
    TQkLla degrees{p.latDeg, p.lonDeg, p.height};
    TQkLla radians{p.latDeg * kDeg, p.lonDeg * kDeg, p.height};
    TQkEcef a{}, b{};
    EXPECT_EQ(Lla2Ecef(&degrees, &a), 0);
    Lla2EcefC(&radians, &b);
    for (const TQkEcef* e : {&a, &b}) {
      EXPECT_NEAR(e->x, p.x, 1e-3) << p.name;
      EXPECT_NEAR(e->y, p.y, 1e-3) << p.name;
      EXPECT_NEAR(e->z, p.z, 1e-3) << p.name;
    }
    TQkEcef ecef{p.x, p.y, p.z};
    TQkLla closed{}, iterative{};
    // The inverses start from the table's coordinates, not from a or b, so matching errors in the
    // two directions cannot cancel.
    Ecef2LlaC(&ecef, &closed);
    EXPECT_NEAR(closed.latitude, p.latDeg * kDeg, 1e-9) << p.name;
    EXPECT_NEAR(closed.height, p.height, 1e-3) << p.name;
    // At the pole x and y are zero and longitude is undefined, so only latitude and height are
    // compared there.
    if (p.latDeg != 90) {
      EXPECT_NEAR(closed.longitude, p.lonDeg * kDeg, 1e-9) << p.name;
      ASSERT_EQ(Ecef2Lla(&ecef, &iterative), 0) << p.name;
      EXPECT_NEAR(iterative.latitude, p.latDeg * kDeg, 1e-9) << p.name;
      EXPECT_NEAR(WrapPi(iterative.longitude), p.lonDeg * kDeg, 1e-9) << p.name;
      EXPECT_GE(iterative.longitude, 0.0) << p.name;
      EXPECT_LT(iterative.longitude, 2 * kPi) << p.name;
      EXPECT_NEAR(iterative.height, p.height, 1e-3) << p.name;
    }
  }
}

TEST(Geodesy, AxisPlaneQuadrantsAndInsidePoints) {
  // On the polar axis the closed form gives the pole and the height above it.
  TQkLla out{1, 1, 1};
  TQkEcef north{0, 0, 6356752.3142 + 100.0};
  // out was filled with ones, so the exact zero longitude must be written by the call.
  Ecef2LlaC(&north, &out);
  EXPECT_NEAR(out.latitude, kPi / 2, 1e-12);
  EXPECT_EQ(out.longitude, 0.0);
  EXPECT_NEAR(out.height, 100.0, 1e-6);
  // Adding 5 to a negative z moves towards the centre, hence a height of -5.
  TQkEcef south{0, 0, -6356752.3142 + 5.0};
  Ecef2LlaC(&south, &out);
  EXPECT_NEAR(out.latitude, -kPi / 2, 1e-12);
  EXPECT_NEAR(out.height, -5.0, 1e-6);
  TQkEcef origin{0, 0, 0};
  Ecef2LlaC(&origin, &out);
  EXPECT_EQ(out.latitude, 0.0);
  EXPECT_EQ(out.longitude, 0.0);
  EXPECT_EQ(out.height, 0.0);

  // Within 0.1 m of the equatorial plane: latitude 0 without iteration, signed height.
  TQkEcef plane{6378137.0 - 20.0, 0, 0.05};
  // The true latitude here is about 8e-9 rad, so an exact zero shows that the shortcut was taken.
  ASSERT_EQ(Ecef2Lla(&plane, &out), 0);
  EXPECT_EQ(out.latitude, 0.0);
  EXPECT_NEAR(out.height, -20.0, 1e-3);

  // (-1, -1) km: the closed form in (-pi, pi], the iterative one in [0, 2 pi).
  TQkLla ref{0.3, -3 * kPi / 4, 0};
  TQkEcef q{};
  Lla2EcefC(&ref, &q);
  Ecef2LlaC(&q, &out);
  EXPECT_NEAR(out.longitude, -3 * kPi / 4, 1e-12);
  ASSERT_EQ(Ecef2Lla(&q, &out), 0);
  EXPECT_NEAR(out.longitude, 5 * kPi / 4, 1e-12);

  // 1000 m inside the ellipsoid.
  TQkLla inside{0.7, 0.2, -1000.0};
  Lla2EcefC(&inside, &q);
  Ecef2LlaC(&q, &out);
  EXPECT_NEAR(out.height, -1000.0, 1e-3);
  ASSERT_EQ(Ecef2Lla(&q, &out), 0);
  EXPECT_NEAR(out.height, -1000.0, 1e-3);
}

TEST(Geodesy, LocalFrameBothWays) {
  // At latitude and longitude zero, up is +x, east is +y and north is +z, so 100 m in z is purely
  // north.
  TQkEcef reference{6378137.0, 0, 0};
  TQkEcef point{6378137.0, 0, 100.0};  // due north on the equator
  TQkEnu enu{};
  Ecef2EnuCoord(&point, &reference, &enu);
  EXPECT_NEAR(enu.north, 100.0, 1e-9);
  EXPECT_NEAR(enu.east, 0.0, 1e-9);
  EXPECT_NEAR(enu.up, 0.0, 1e-9);
  TQkEnuMatrixWork work{};
  TQkEcef back{};
  ASSERT_EQ(Enu2EcefCoord(&enu, &reference, &back, &work), 0);
  EXPECT_NEAR(back.x, point.x, 1e-6);
  EXPECT_NEAR(back.y, point.y, 1e-6);
  EXPECT_NEAR(back.z, point.z, 1e-6);

  // Away from the equator: east, north and up of a known point, and back.
  TQkLla munich{48.1 * kDeg, 11.6 * kDeg, 520};
  TQkEcef m{};
  Lla2EcefC(&munich, &m);
  const double sp = std::sin(munich.latitude), cp = std::cos(munich.latitude);
  const double sl = std::sin(munich.longitude), cl = std::cos(munich.longitude);
  TQkEnu v{30.0, -40.0, 5.0};  // north, east, up
  // Adds the north, east and up unit vectors, scaled by v, to the reference; east has no z
  // component.
  TQkEcef shifted{m.x + v.north * -sp * cl + v.east * -sl + v.up * cp * cl,
                  m.y + v.north * -sp * sl + v.east * cl + v.up * cp * sl,
                  m.z + v.north * cp + v.up * sp};
  Ecef2EnuCoord(&shifted, &m, &enu);
  EXPECT_NEAR(enu.north, 30.0, 1e-6);
  EXPECT_NEAR(enu.east, -40.0, 1e-6);
  EXPECT_NEAR(enu.up, 5.0, 1e-6);
  // Starts from v, not the computed enu, so an error in the forward conversion cannot hide here.
  ASSERT_EQ(Enu2EcefCoord(&v, &m, &back, &work), 0);
  EXPECT_NEAR(back.x, shifted.x, 1e-6);
  EXPECT_NEAR(back.y, shifted.y, 1e-6);
  EXPECT_NEAR(back.z, shifted.z, 1e-6);
}

TEST(Geodesy, RangeTest) {
  // The test is on magnitude, and 1e-5 itself is accepted.
  EXPECT_EQ(QkRangeIsValid(1e-5), 0);
  EXPECT_EQ(QkRangeIsValid(-1e-5), 0);
  EXPECT_EQ(QkRangeIsValid(0.0), EQkOutOfBounds);
  EXPECT_EQ(QkRangeIsValid(9e-6), EQkOutOfBounds);
}

TEST(ClockTags, BiasDriftAndDifferences) {
  TQkAgpsTime t = Tag(1000, 50, 100);
  // A positive bias is subtracted: 50 s + 100 ns - 300 ns = 49 s + 999999800 ns.
  ClkAddBiasNS(&t, 300);  // borrows one second
  EXPECT_EQ(t.seconds, 49u);
  EXPECT_EQ(t.nanoseconds, 999999800u);
  t = Tag(1000, 50, 999999900);
  ClkAddBiasNS(&t, -300);
  EXPECT_EQ(t.seconds, 51u);
  EXPECT_EQ(t.nanoseconds, 200u);
  t = Tag(1000, 50, 5000);
  ClkAddBiasNS(&t, 1000);
  EXPECT_EQ(t.seconds, 50u);
  EXPECT_EQ(t.nanoseconds, 4000u);
  t = Tag(1000, 604799, 999999000);
  // 604799 is the last second of a week, so the nanosecond carry runs on into seconds and week.
  ClkAddBiasNS(&t, -2000);  // into the next week
  EXPECT_EQ(t.week, 1001);
  EXPECT_EQ(t.seconds, 0u);
  EXPECT_EQ(t.nanoseconds, 1000u);

  t = Tag(7, 100, 0);
  // The nanosecond and millisecond biases are subtracted, but the last argument, in seconds, is
  // added.
  EXPECT_EQ(ClkAddBias(&t, 250000, 3, 10.0), 0);  // 100 + 10 - 0.003 - 0.00025
  EXPECT_EQ(t.week, 7);
  EXPECT_EQ(t.seconds, 109u);
  EXPECT_NEAR(t.nanoseconds, 996750000.0, 200.0);

  // The new value and the two latest entries are averaged, (0.52 + 0.50 + 0.45) / 3 = 0.49; the
  // oldest, 0.9, drops out as the history shifts.
  float history[3] = {0.50f, 0.45f, 0.9f};
  float out = 0;
  EXPECT_NEAR(ClkCalcAverageDrift(history, 0.52f, &out), 0.49f, 1e-6);
  EXPECT_NEAR(out, 0.49f, 1e-6);
  EXPECT_EQ(history[0], 0.52f);
  EXPECT_EQ(history[1], 0.50f);
  EXPECT_EQ(history[2], 0.45f);
  // With 0.61 the three values spread over 0.16 instead of 0.07: the return is 0 and out carries
  // the new value unaveraged.
  float disagree[3] = {0.50f, 0.45f, 0.0f};
  EXPECT_EQ(ClkCalcAverageDrift(disagree, 0.61f, &out), 0.0f);
  EXPECT_EQ(out, 0.61f);

  // The week difference counts: 604800 + 1 - 604799 = 2 s.
  TQkAgpsTime a = Tag(1000, 1, 0), b = Tag(999, 604799, 0);
  double d = 0;
  EXPECT_EQ(QkTimeDiffdbl(&a, &b, &d), 0);
  EXPECT_EQ(d, 2.0);
  a = Tag(1000, 10, 250000000);
  b = Tag(1000, 12, 750000000);
  EXPECT_EQ(QkTimeDiffdbl(&a, &b, &d), 0);
  EXPECT_NEAR(d, -2.5, 1e-12);
  EXPECT_EQ(QkTimeDiffdbl(nullptr, &b, &d), EQkInvalidArgument);
}
