// The navigation initialisation: the saved positions (degrees) become the tracking's saved
// fixes with WGS-84 ECEF positions and latitude and longitude in radians.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/flow_manager.h"
#include "records/agps_data.h"
#include "support/engine_context.h"
#include "support/wgs84_reference.h"

namespace {

// Compares one fix with the position it came from. The ECEF reference is computed from the degrees
// by separate test code, so it does not depend on the fix's own radians. Angles may differ by
// 1e-12 rad, a few micrometres on the ground, and ECEF by 1 mm; height and time must match
// exactly.
void ExpectFix(const TQkSavedFix& fix, const TQkAgpsPosition& p, double bias, const char* what) {
  EXPECT_EQ(fix.valid, 1) << what;
  EXPECT_NEAR(fix.latitude, p.latitude * M_PI / 180.0, 1e-12) << what;
  EXPECT_NEAR(fix.longitude, p.longitude * M_PI / 180.0, 1e-12) << what;
  EXPECT_EQ(fix.height, p.altitude) << what;
  double ecef[3];
  Wgs84Ecef(p.latitude, p.longitude, p.altitude, ecef);
  EXPECT_NEAR(fix.x, ecef[0], 1e-3) << what;
  EXPECT_NEAR(fix.y, ecef[1], 1e-3) << what;
  EXPECT_NEAR(fix.z, ecef[2], 1e-3) << what;
  EXPECT_EQ(fix.week, p.timestamp.week) << what;
  EXPECT_EQ(fix.seconds, p.timestamp.seconds) << what;
  // Both variances are expected to be the same constant for every position.
  EXPECT_EQ(fix.horizontalVariance, 100.0f) << what;
  EXPECT_EQ(fix.verticalVariance, 100.0f) << what;
  EXPECT_NEAR(fix.clockBias, bias, 1e-6) << what;
}

TEST(NavInit, SavedPositionsBecomeFixesInRadiansWithWgs84Ecef) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  d->lastPosition = {46.5, 6.6, 400.0, {2190, 0, 520200, 0}};
  // Southern latitude, other hemisphere and other seconds than the last position, so a lost sign
  // or swapped fixes would fail.
  d->lastValidPosition = {-33.86, 151.21, 58.0, {2190, 0, 500000, 0}};
  d->clockBiasOffsetMs = 2;
  d->clockBiasOffsetNs = 500;
  d->navQc = {};
  ASSERT_EQ(FmInitializeNav(d), 0);
  // 2 ms plus 500 ns is 0.0020005 s, times the speed of light about 599734.812 m; both fixes carry
  // this one bias.
  const double bias = (0.002 + 500e-9) * 299792458.0;
  ExpectFix(d->navQc.lastFix, d->lastPosition, bias, "last fix");
  ExpectFix(d->navQc.lastGoodFix, d->lastValidPosition, bias, "last good fix");
}

// A last valid position that was never set (all zero) gives no last good fix.
TEST(NavInit, AnUnsetLastValidPositionGivesNoGoodFix) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  d->lastPosition = {10.0, -20.0, 5.0, {2190, 0, 1000, 0}};
  d->lastValidPosition = {};
  d->navQc = {};
  ASSERT_EQ(FmInitializeNav(d), 0);
  EXPECT_EQ(d->navQc.lastGoodFix.valid, 0);
  // Shows that the call did fill fixes, so the zero above is not just the cleared record.
  EXPECT_EQ(d->navQc.lastFix.valid, 1);
}

}  // namespace
