// The navigation call and the decisions around a fix: a failed navigation, the measurement
// trace that refreshes aiding Dopplers, the altitude-aiding choice and the distance it uses.
#include <cmath>

#include "common/gps_constants.h"
#include "common/result_codes.h"
#include "position/geodesy.h"
#include "results_fixture.h"
#include "support/log_capture.h"

namespace {

class NavCallTest : public ResultsTest {
 protected:
  void SetUp() override { Start(false); }
};

TEST_F(NavCallTest, AFailedNavigationReportsMinus1127AndKeepsThePreviousPosition) {
  // The filter's steps are not built yet: every solution ends with status 2 (no fix), which
  // the call does not accept from the navigation.
  LogCapture log;
  d_->positionUnknown = 0;
  d_->navResult = Nav(0, GpsTime(2300, 500));
  d_->navResult.latitude = 0.75;
  d_->navResult.ecef[2] = 4.8e6;
  d_->rawResults = Raw(GpsTime(2300, 501), {{4, 30}, {9, 31}, {12, 29}});
  Engine().ClearSent();
  EXPECT_EQ(FmCallNavSolution(d_, 1), EQkAgpsErrNav);
  const std::vector<TCapturedMessage> notes = Engine().Sent(EQkMsgNotification);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, -1127);
  EXPECT_TRUE(log.Has("aBD,-1127"));  // the drift window restarts with this line
  EXPECT_EQ(d_->navResult.latitude, 0.75);
  EXPECT_EQ(d_->navResult.ecef[2], 4.8e6);
  EXPECT_EQ(FmCallNavSolution(nullptr, 1), -1);
}

TEST_F(NavCallTest, TheTraceRefreshesAidingDopplersUpToItsAgeAndMovesThemFirst) {
  d_->traceAgeLimit = 10;
  d_->snapRequest.driftOffset = 0.5f;  // ppm
  TQkRawResults raw = Raw(GpsTime(2300, 1000), {{5, 30}, {8, 30, 3}, {12, 30}});
  raw.measurements[0].doppler = 1200.0f;
  raw.measurements[2].doppler = -300.0f;
  ASSERT_EQ(QkAgpsSaveMasurmentTrace(d_, raw.measurements, &raw.time, raw.count), 0);
  EXPECT_EQ(raw.measurements[1].status, 0);  // weak: used once, then good
  EXPECT_EQ(d_->measurementTrace[7].measurement.svid, 0);
  TQkRawResults later = Raw(GpsTime(2300, 995), {{12, 30}});
  later.measurements[0].doppler = -100.0f;
  ASSERT_EQ(QkAgpsSaveMasurmentTrace(d_, later.measurements, &later.time, later.count), 0);

  TQkAidingList list = Aiding({{2, 30, 0, 1, 11.0f}, {5, 30, 0, 1, 22.0f}, {8}, {12}});
  // Satellite 5 is exactly 10 s old, 12 is 15 s old.
  ASSERT_EQ(QkAgpsUpdateAiding(d_, &list, GpsTime(2300, 1010)), 0);
  const double correction = 0.5 * 1575.42e6 * 1e-6;
  EXPECT_EQ(list.entries[0].svid, 5);
  EXPECT_NEAR(list.entries[0].doppler, 1200.0 + correction, 1e-3);
  EXPECT_EQ(list.entries[0].flags & kQkAidingTraceDoppler, kQkAidingTraceDoppler);
  EXPECT_EQ(list.entries[1].svid, 2);
  EXPECT_EQ(list.entries[2].svid, 8);
  EXPECT_EQ(list.entries[3].svid, 12);
  EXPECT_EQ(list.entries[3].flags & kQkAidingTraceDoppler, 0);

  ASSERT_EQ(QkAgpsUpdateSavedDoppler(d_, 1.0f), 0);
  EXPECT_NEAR(d_->measurementTrace[4].measurement.doppler, 1200.0 - 1575.42, 1e-3);
  ASSERT_EQ(QkAgpsMeasurementTraceClear(d_), 0);
  EXPECT_EQ(d_->measurementTrace[4].measurement.svid, 0);
}

// The meridian arc of a WGS-84 ellipsoid between two latitudes, by Simpson's rule.
double MeridianArc(double lat1, double lat2) {
  const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
  const int n = 200;
  const double h = (lat2 - lat1) / n;
  double sum = 0;
  for (int i = 0; i <= n; ++i) {
    const double p = lat1 + i * h;
    const double s = std::sin(p);
    const double m = a * (1 - e2) / std::pow(1 - e2 * s * s, 1.5);
    sum += m * (i == 0 || i == n ? 1 : (i % 2 != 0 ? 4 : 2));
  }
  return sum * h / 3;
}

TEST(FmDistance, OneKilometreNorthwardIsWithinHalfAPercentOfTheGeodesic) {
  // On one radius, the equatorial one, the flat approximation stays within 0.5 % of the
  // meridian arc from about 25 degrees of latitude to the poles.
  for (double latDeg : {-60.0, -35.0, 30.0, 48.0, 52.0, 70.0}) {
    const double lat = latDeg * M_PI / 180;
    // Find the latitude 1000 m to the north along the meridian.
    double dLat = 1000.0 / 6.37e6;
    for (int i = 0; i < 20; ++i) dLat *= 1000.0 / MeridianArc(lat, lat + dLat);
    const TQkLla a{lat, 0.3, 0}, b{lat + dLat, 0.3, 0};
    double out = 0;
    ASSERT_EQ(FmCalcDistanceMeters(&a, &b, &out), 0);
    EXPECT_NEAR(out, 1000.0, 5.0) << latDeg;
  }
  const TQkLla a{0.5, 0.3, 0};
  double out = 0;
  EXPECT_EQ(FmCalcDistanceMeters(nullptr, &a, &out), -1);
}

TEST_F(NavCallTest, AltitudeAidingHoldsTheLastFixHeightAtDistanceZero) {
  d_->altValidationRadius = 100;
  d_->hdopLimit = 10;
  d_->lastFixValid = 1;
  d_->lastFix = {48.1, 11.5, 530.0, {}};
  const double here[3] = {48.1, 11.5, 610.0};
  u8 mode = 0;
  ASSERT_EQ(FmCheckAndSetAltParams(d_, here, 50, 3, 1, &mode), 0);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(d_->initialAltitude, 530);
  // 250 m away: two steps of 100 m weigh the new height 40 %.
  const double away[3] = {48.1 + 250.0 / 6378137.0 * 180 / M_PI, 11.5, 610.0};
  ASSERT_EQ(FmCheckAndSetAltParams(d_, away, 50, 3, 1, &mode), 0);
  EXPECT_EQ(d_->initialAltitude, 530 * 60 / 100 + 610 * 40 / 100);
  // Without a last fix and with small uncertainties the altitude is free.
  d_->lastFixValid = 0;
  ASSERT_EQ(FmCheckAndSetAltParams(d_, here, 50, 3, 1, &mode), 0);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(d_->initialAltitude, kQkAltitudeNone);
}

TEST_F(NavCallTest, HeadingIsHeldBelowTheSpeedThreshold) {
  d_->config.navPlatform = 2;
  d_->maxAllowedSpeedToDisableOnVehicleMode = 3600;  // 3.6 km/h
  d_->maxAllowedSpeedToDisableBasedOnNavQuality = 200000;
  d_->navResult.velocity[0] = 1.0;  // 3.6 km/h exactly: not below the threshold
  d_->navResult.velocity[1] = 0.0;
  ASSERT_EQ(HeadingReportDecision(d_), 0);
  EXPECT_EQ(d_->navResult.flags & kQkNavFlagLowSpeed, 0);
  d_->navResult.velocity[0] = 0.3;
  ASSERT_EQ(HeadingReportDecision(d_), 0);
  EXPECT_EQ(d_->navResult.flags & kQkNavFlagLowSpeed, kQkNavFlagLowSpeed);
  // Once held, the flag stays up to the navigation-quality speed (200 km/h).
  d_->navResult.velocity[0] = 40;
  ASSERT_EQ(HeadingReportDecision(d_), 0);
  EXPECT_EQ(d_->navResult.flags & kQkNavFlagLowSpeed, kQkNavFlagLowSpeed);
  d_->navResult.velocity[0] = 60;
  ASSERT_EQ(HeadingReportDecision(d_), 0);
  EXPECT_EQ(d_->navResult.flags & kQkNavFlagLowSpeed, 0);
}

}  // namespace
