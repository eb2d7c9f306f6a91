// CORDIC arctangents, the guarded atan2 and the Q55 double family, checked against the C
// library's atan2, sin, cos, tan and atan in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "common/system_init.h"
#include "dsp/math_fixed_tables.h"
#include "dsp/math_init.h"
#include "dsp/math_trig.h"

namespace {

constexpr double kPi = std::numbers::pi;

// Taken during static initialisation, before any test has run the start-up.
const int kInitialisedBeforeStart = QkMathTrigIsInitialized();

class DspFixedTrig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(QkMathInit(), 0); }
};

TEST(DspFixedInit, StartUpBuildsBothTableSets) {
  EXPECT_EQ(kInitialisedBeforeStart, 0);
  EXPECT_EQ(QkMathInit(), 0);
  EXPECT_NE(QkMathTrigIsInitialized(), 0);
  // The fixed-point tables come from the same start-up.
  EXPECT_EQ(QkMathFixedDivTable()[3], 357913941);
  EXPECT_EQ(QkMathFixedExponentTable()[1].im, 804);
  const TQkLookUpTable& d = *QkMathFixedExponentLookUpTable();
  EXPECT_EQ(d.size, 256);
  EXPECT_EQ(d.keyFactor, 20861);
  EXPECT_EQ(d.keyBits, 9);
  EXPECT_EQ(d.lowestAngle, 0);
  EXPECT_EQ(d.highestAngle, 25735);
  EXPECT_EQ(d.angleBits, 12);
  EXPECT_EQ(d.table, QkMathFixedExponentTable());
  EXPECT_EQ(d.valueBits, 15);
  EXPECT_EQ(d.wrapMode, 2);
}

// The platform start-up reaches the kit through the hook the kit registers.
TEST(DspFixedInit, SystemStartUpRunsTheRegisteredKitStartUp) {
  ASSERT_EQ(QkMathInitRegister(), 0);
  EXPECT_EQ(QkSystemInit(), 0);
  EXPECT_NE(QkMathTrigIsInitialized(), 0);
  EXPECT_EQ(QkMathFixedExponentLookUpTable()->keyFactor, 20861);
  QkSystemSetMathInitHook(nullptr);
}

TEST_F(DspFixedTrig, TablesHoldTheirAnglesInQ55) {
  const TQkMathTrigTables& t = *QkMathTrigTablesGet();
  const auto q55 = [](double v) { return static_cast<s64>(std::trunc(std::ldexp(v, 55))); };
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(t.pAtanCordicTable[i], q55(std::atan(std::ldexp(1.0, -i)))) << i;
  }
  EXPECT_EQ(t.pAtanCordicTable[0], q55(kPi / 4));
  EXPECT_EQ(static_cast<u32>(t.pAtanTaylorTable[0]), 2863311530u);
  EXPECT_EQ(static_cast<u32>(t.pAtanTaylorTable[1]), 1717986918u);
  EXPECT_EQ(static_cast<u32>(t.pAtanTaylorTable[2]), 1227133513u);
  EXPECT_EQ(t.gTrigInitFlagGlobal & 0xFF, 1);
  for (int j = 0; j <= 40; ++j) {
    EXPECT_NEAR(std::ldexp(static_cast<double>(t.pAngleScaleTable[j]), -55), 2 * kPi * j, 1e-12);
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(t.pQuarterScaleTable[k], k * q55(kPi / 2));
  EXPECT_EQ(t.pSinTable[0], 0);
  for (int k = 0; k < 64; ++k) {
    const double theta = k * (kPi / 2) / 63;
    EXPECT_NEAR(std::ldexp(static_cast<double>(t.pValTable[k]), -55), theta, 1e-14) << k;
    EXPECT_NEAR(std::ldexp(static_cast<double>(t.pSinTable[k]), -55), std::sin(theta), 1e-14);
  }
}

// The values the bit detection relies on (7 iterations, Q12), the negative real axis included.
TEST_F(DspFixedTrig, CordicSpotValues) {
  struct Case {
    s32 x, y, angle;
  };
  for (const Case c : {Case{1000, 1000, 3158}, Case{-1000, 1000, 9709}, Case{-1000, -1000, -9593},
                       Case{0, 1000, 6436}, Case{1000, 0, -4},
                       Case{-1000, 0, 12867}}) {  // pi in Q12 = 1686629713 >> 17
    EXPECT_EQ(QkMathTrigFixedAtan2Cordic(c.x, c.y, 7, 12), c.angle) << c.x << "," << c.y;
  }
  EXPECT_EQ(QkMathTrigFixedAtanCordic(1000, 500, 0, 12), 0);
  EXPECT_EQ(QkMathTrigFixedAtanCordic(1000, 500, -3, 12), 0);
  // Beyond pi/2 the one-argument form clamps to 1686629713 >> 18.
  EXPECT_EQ(QkMathTrigFixedAtanCordic(0, 1000, 7, 12), 6433);
  EXPECT_EQ(QkMathTrigFixedAtanCordic(0, -1000, 7, 12), -6433);
  EXPECT_EQ(QkMathTrigFixedAtanCordic(0, 1 << 20, 16, 30), 1686629713);
  // Fraction bits outside the formats give 0.
  EXPECT_EQ(QkMathTrigFixedAtanCordic(1000, 500, 7, 31), 0);
  EXPECT_EQ(QkMathTrigFixedAtan2Cordic(1000, 500, 7, 30), 0);
}

// Over a grid of directions in all four quadrants the CORDIC angle stays within the
// resolution of its last step, atan(2^-(n-1)), plus the truncation of the n step angles
// (and of pi) to Q(q), under one unit each, plus what the truncating shifts of the vector
// (under one unit per component and step) turn its direction by, below 2 / r per step.
TEST_F(DspFixedTrig, CordicFollowsAtan2OverAllQuadrants) {
  for (int q : {12, 20, 29}) {
    for (int n = 7; n <= 16; ++n) {
      for (int deg = -179; deg <= 180; deg += 1) {
        const double a = deg * kPi / 180 + 0.001;
        for (double r : {3.0e4, 5.0e8}) {
          const double bound =
              std::atan(std::ldexp(1.0, -(n - 1))) + (n + 1) * std::ldexp(1.0, -q) + 2 * n / r;
          const s32 x = static_cast<s32>(std::lround(r * std::cos(a)));
          const s32 y = static_cast<s32>(std::lround(r * std::sin(a)));
          const double truth = std::atan2(y, x);
          const double got = std::ldexp(QkMathTrigFixedAtan2Cordic(x, y, n, q), -q);
          ASSERT_LE(std::abs(std::remainder(got - truth, 2 * kPi)), bound)
              << "q " << q << " n " << n << " (" << x << ", " << y << ")";
          if (x > 0) {
            const double one = std::ldexp(QkMathTrigFixedAtanCordic(x, y, n, q), -q);
            ASSERT_LE(std::abs(one - truth), bound) << "q " << q << " n " << n;
          }
        }
      }
    }
  }
}

TEST_F(DspFixedTrig, GuardedAtan2) {
  EXPECT_EQ(QkMathAtan2(1e-10, -1e-10), 0.0);
  EXPECT_DOUBLE_EQ(QkMathAtan2(0.0, -1.0), kPi);
  EXPECT_DOUBLE_EQ(QkMathAtan2(1e-9, 0.0), kPi / 2);  // the bound itself is not below it
  EXPECT_EQ(QkMathAtan2(1e-10, 5.0), std::atan2(1e-10, 5.0));
  EXPECT_DOUBLE_EQ(QkMathAtan2(-3.0, -4.0), std::atan2(-3.0, -4.0));
}

TEST_F(DspFixedTrig, DoubleFamilyAgainstTheCLibrary) {
  std::vector<double> args;
  for (double x = -250.0; x <= 250.0; x += 0.3717) args.push_back(x);
  for (double x : {0.0, 1e-300, 1e-12, -1e-6, kPi / 2, kPi, 2 * kPi, 80 * kPi}) args.push_back(x);
  for (double x : args) {
    // sin r = r - r^3/6 on a remainder up to half the 1/63 quarter-turn spacing leaves up to
    // 2.5e-12; the multiples of 2 pi are sums of doubles, about 1e-14 per radian.
    const double tol = 3e-12 + 2e-14 * std::abs(x);
    EXPECT_NEAR(QkMathTrigSin(x), std::sin(x), tol) << x;
    EXPECT_NEAR(QkMathTrigCos(x), std::cos(x), tol) << x;
    const double t = std::tan(x);
    EXPECT_NEAR(QkMathTrigTan(x), t, tol * std::max(1.0, 1 + t * t)) << x;
  }
  // Outside the reduction range and for special values the C library answers.
  EXPECT_EQ(QkMathTrigSin(1000.0), std::sin(1000.0));
  EXPECT_TRUE(std::isnan(QkMathTrigCos(INFINITY)));

  for (double x : {0.0, 1e-20, 3e-5, -0.0078, 0.0079, 0.1, -0.5, 1.0, 2.0, -7.5, 127.0, 1e6,
                   -1e15, 1e300}) {
    EXPECT_NEAR(QkMathTrigAtan(x), std::atan(x), 1e-10) << x;
  }
  EXPECT_NEAR(QkMathTrigAtan(INFINITY), kPi / 2, 1e-10);
  for (double y : {-3.0, -1e-3, 0.0, 2.0, 1e8}) {
    for (double x : {-5.0, -1e-4, 1.0, 7e5}) {
      const double want = (x < 0 && y == 0.0) ? -kPi : std::atan2(y, x);
      EXPECT_NEAR(QkMathTrigAtan2(y, x), want, 1e-10) << y << "," << x;
    }
  }
  EXPECT_EQ(QkMathTrigAtan2(0.0, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(QkMathTrigAtan2(2.0, 0.0), kPi / 2);
  EXPECT_DOUBLE_EQ(QkMathTrigAtan2(-2.0, 0.0), -kPi / 2);
}

}  // namespace
