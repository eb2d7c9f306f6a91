// A tracking context on the simulated sky, free of the test framework (tests, the scenario
// tool's --measurements mode and the benchmark share it): the scenario's broadcast ephemeris
// served as aiding, the engine and tracking records, the work pad and the navigation history,
// and one call that feeds a snap of the measurement generator through
// QkTrackingNavigationPosition.
#pragma once
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/history.h"
#include "config/aiding/adm.h"
#include "position/lms_solver.h"
#include "position/predicted_sat_info.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "records/raw_results.h"
#include "records/tracking.h"
#include "support/nav_snaps.h"
#include "tracknav/tracking_api.h"

namespace trackrun {

// North, east, up of an ECEF vector about a geodetic point.
inline TQkEnu Local(const double d[3], double lat, double lon) {
  const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
  return TQkEnu{-sl * co * d[0] - sl * so * d[1] + cl * d[2], -so * d[0] + co * d[1],
                cl * co * d[0] + cl * so * d[1] + sl * d[2]};
}

struct TrackingRun {
  std::unique_ptr<TQkAgpsData> d{new TQkAgpsData{}};
  std::unique_ptr<TQkTracking> t{new TQkTracking{}};
  // The engine's shared pad: large enough for the regressions the filter start runs.
  std::vector<u8> pad = std::vector<u8>(std::max(kQkTrackingMngrMemSize, kQkRankResultsMemSize));
  TQkHistory* history = nullptr;
  TQkAgpsAdm adm{};
  TQkPredictedSatInfo info{};
  navsnaps::Generator gen;
  TQkNavResult nav{};
  TQkStartTrajectory start{};
  u32 flags = 0x10;  // a navigation reset allowed
  int rc = 0;
  bool ok = false;

  // The context starts at startEcef, or a few kilometres off the first true position (the
  // first fix has to find the site).
  explicit TrackingRun(const navsnaps::Options& o, const double startEcef[3] = nullptr,
                       u32 platform = 0, u16 entrySpeed = 0, void* heightDatabase = nullptr)
      : gen(o) {
    skystores::TStores stores{};
    ok = gen.ok() && QkHistoryCreate(&history, 3504, 6) == 0 &&
         skystores::OpenStores(&adm, gen.sky(), &stores) == 0 &&
         QkPredictedSatInfoCreate(&info, &adm, 30) == 0;
    d->tracking = t.get();
    TQkRawResults r0{};
    navsnaps::SnapTruth t0{};
    if (ok) ok = gen.Snap(0.0, &r0, &t0);
    TQkEcef p{t0.pos[0] + 3000.0, t0.pos[1] - 2000.0, t0.pos[2] + 1000.0};
    if (startEcef != nullptr) p = TQkEcef{startEcef[0], startEcef[1], startEcef[2]};
    QkTrackingCreate(t.get(), pad.data(), static_cast<u32>(pad.size()), &info, 0.0f, p, history,
                     platform, entrySpeed, nullptr, 1, 0, 0, 0, heightDatabase);
  }
  ~TrackingRun() {
    if (history != nullptr) QkHistoryDestroy(&history);
    AdmDestroy(&adm);
  }
  TrackingRun(const TrackingRun&) = delete;
  TrackingRun& operator=(const TrackingRun&) = delete;

  // One snap into the navigation; the result in nav, the entry point's result in rc.
  void Feed(const TQkRawResults& r) {
    nav = TQkNavResult{};
    float error = 0;
    u32 decision = 0, out = 0;
    s16 altitude = 0;
    TQkNavOutputParams params{};
    rc = QkTrackingNavigationPosition(d.get(), 0, &r, &nav, &error, start, 1, flags, 0, 0,
                                      &decision, &altitude, &out, &params);
  }
};

}  // namespace trackrun
