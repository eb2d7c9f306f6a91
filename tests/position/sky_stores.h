// Test fixture of the prediction tests: the bundled open-sky scenario opened through the
// simulated sky, its broadcast ephemeris, almanac and ionosphere packed into aiding stores
// with the IS-GPS-200 scale factors, an aiding data manager serving them (expiry: ephemeris
// beyond 4 h from t_oe, almanac beyond a week from t_oa, no data), and the predicted satellite
// information object on that manager.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "config/aiding/adm.h"
#include "records/aiding_records.h"
#include "position/predicted_sat_info.h"
#include "position/sky_pack.h"
#include "sim/sky/sky.h"

namespace skystores {

constexpr const char* kScenario = SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml";

struct SkyStores : ::testing::Test {
  TSky* sky = nullptr;
  TQkAgpsAdm adm{};
  TQkEphemerisData* eph = nullptr;
  TQkEphemerisData* sa = nullptr;
  TQkAlmanacData* alm = nullptr;
  TQkIonosphereData* iono = nullptr;
  TQkPredictedSatInfo info{};
  TQkAgpsTime start{};

  void SetUp() override {
    TSkyError error{};
    ASSERT_EQ(SkyOpen(kScenario, &sky, &error), 0);
    TStores stores{};
    ASSERT_EQ(OpenStores(&adm, sky, &stores), 0);
    alm = stores.alm;
    eph = stores.eph;
    iono = stores.iono;
    sa = stores.sa;
    start = AgpsTime(SkyScenarioOf(sky)->start);
    ASSERT_EQ(QkPredictedSatInfoCreate(&info, &adm, 30), 0);
  }

  void TearDown() override {
    AdmDestroy(&adm);
    SkyDestroy(&sky);
  }

  // The scenario receiver's ECEF position and geodetic form.
  void Receiver(TQkEcef* ecef, TQkLla* lla) const {
    const TSkyScenario* s = SkyScenarioOf(sky);
    *lla = TQkLla{s->lat, s->lon, s->height};
    Lla2EcefC(lla, ecef);
  }
};

}  // namespace skystores
