// The initial altitude the tracking is created with, against WGS-84 heights of the start
// position.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/results.h"
#include "records/agps_data.h"
#include "records/agps_defaults.h"

namespace {

// WGS-84 geodetic (degrees, metres) to ECEF, written out here.
void ToEcef(double latDeg, double lonDeg, double h, double out[3]) {
  const double a = 6378137.0, e2 = 6.69437999014e-3;
  const double lat = latDeg * M_PI / 180.0, lon = lonDeg * M_PI / 180.0;
  const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
  out[0] = (n + h) * std::cos(lat) * std::cos(lon);
  out[1] = (n + h) * std::cos(lat) * std::sin(lon);
  out[2] = (n * (1.0 - e2) + h) * std::sin(lat);
}

TEST(TrackingInitialAltitude, FollowsTheStartPositionUnlessAnAltitudeIsGiven) {
  auto d = std::make_unique<TQkAgpsData>();
  d->initialAltitude = kQkAltitudeNone;
  d->lastPosition.altitude = 0.0;  // the degrees record never filled
  struct Case {
    double lat, lon, height;
  };
  for (const Case& c : {Case{46.5197, 6.6323, 450.0}, Case{-33.9, 151.2, 12.0},
                        Case{27.99, 86.92, 5400.0}, Case{31.5, 35.4, -400.0}}) {
    ToEcef(c.lat, c.lon, c.height, d->lastPositionEcef);
    EXPECT_NEAR(FmTrackingInitialAltitude(d.get()), c.height, 1.0) << c.lat;
  }
  // No start position: the last position's altitude, as before.
  d->lastPositionEcef[0] = d->lastPositionEcef[1] = d->lastPositionEcef[2] = 0.0;
  d->lastPosition.altitude = 321.0;
  EXPECT_EQ(FmTrackingInitialAltitude(d.get()), 321);
  // A configured altitude wins over both; a regression's and the running fix's come after it.
  ToEcef(46.5, 6.6, 450.0, d->lastPositionEcef);
  d->initialAltitude = 1200;
  EXPECT_EQ(FmTrackingInitialAltitude(d.get()), 1200);
  d->regressionState = 6;
  d->regressionAltitude = 800;
  EXPECT_EQ(FmTrackingInitialAltitude(d.get()), 800);
  d->trackingActive = 1;
  d->navResult.height = 455.0;
  EXPECT_EQ(FmTrackingInitialAltitude(d.get()), 455);
  EXPECT_EQ(FmTrackingInitialAltitude(nullptr), kQkAltitudeNone);
}

}  // namespace
