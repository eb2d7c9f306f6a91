// A tracking context on the simulated sky: the bundled ephemeris served as aiding, snaps from
// the measurement generator fed through QkTrackingNavigationPosition, and the truth of each
// snap beside the filter's state.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/history.h"
#include "position/geodesy.h"
#include "position/lms_solver.h"
#include "position/sky_pack.h"
#include "records/agps_data.h"
#include "records/nav_result.h"
#include "records/raw_results.h"
#include "records/tracking.h"
#include "support/nav_snaps.h"
#include "tracknav/tracking_api.h"

namespace trackrun {

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// ENU (north, east, up) of an ECEF vector about a geodetic point.
inline TQkEnu Local(const double d[3], double lat, double lon) {
  const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
  return TQkEnu{-sl * co * d[0] - sl * so * d[1] + cl * d[2], -so * d[0] + co * d[1],
                cl * co * d[0] + cl * so * d[1] + sl * d[2]};
}

struct Run {
  std::unique_ptr<TQkAgpsData> d{new TQkAgpsData{}};
  std::unique_ptr<TQkTracking> t{new TQkTracking{}};
  // The engine's shared pad: large enough for the regressions the filter start runs.
  std::vector<u8> pad = std::vector<u8>(std::max(kQkTrackingMngrMemSize, kQkRankResultsMemSize));
  TQkHistory* history = nullptr;
  TQkAgpsAdm adm{};
  TQkPredictedSatInfo info{};
  navsnaps::Generator gen;
  TQkNavResult nav{};
  navsnaps::SnapTruth truth{};
  TQkRawResults raw{};
  int rc = 0;
  u32 flags = 0x10;

  TQkStartTrajectory start{};

  explicit Run(const navsnaps::Options& o, const double startEcef[3] = nullptr,
               u32 platform = 0, u16 entrySpeed = 0, void* heightDatabase = nullptr)
      : gen(o) {
    EXPECT_TRUE(gen.ok());
    EXPECT_EQ(QkHistoryCreate(&history, 3504, 6), 0);
    d->tracking = t.get();
    skystores::TStores stores{};
    EXPECT_EQ(skystores::OpenStores(&adm, gen.sky(), &stores), 0);
    EXPECT_EQ(QkPredictedSatInfoCreate(&info, &adm, 30), 0);
    // Start a few kilometres off unless told otherwise: the first fix has to find the site.
    TQkRawResults r0{};
    navsnaps::SnapTruth t0{};
    gen.Snap(0.0, &r0, &t0);
    TQkEcef p{t0.pos[0] + 3000.0, t0.pos[1] - 2000.0, t0.pos[2] + 1000.0};
    if (startEcef != nullptr) p = TQkEcef{startEcef[0], startEcef[1], startEcef[2]};
    QkTrackingCreate(t.get(), pad.data(), static_cast<u32>(pad.size()), &info, 0.0f, p, history,
                     platform, entrySpeed, nullptr, 1, 0, 0, 0, heightDatabase);
  }
  ~Run() {
    QkHistoryDestroy(&history);
    AdmDestroy(&adm);
  }

  // One snap at time s; false when the generator cannot answer.
  bool Step(double s, TQkRawResults* edit = nullptr) {
    if (!gen.Snap(s, &raw, &truth)) return false;
    if (edit != nullptr) *edit = raw;
    return Feed(raw);
  }
  bool Feed(const TQkRawResults& r) {
    nav = TQkNavResult{};
    float error = 0;
    u32 decision = 0, out = 0;
    s16 altitude = 0;
    TQkNavOutputParams params{};
    rc = QkTrackingNavigationPosition(d.get(), 0, &r, &nav, &error, start, 1, flags, 0, 0,
                                      &decision, &altitude, &out, &params);
    return true;
  }
  // Errors of the context against the truth of the last snap.
  double PositionError() const {
    const double e[3] = {t->userEcef.x - truth.pos[0], t->userEcef.y - truth.pos[1],
                         t->userEcef.z - truth.pos[2]};
    return std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
  }
  // Horizontal and vertical error of the navigation result against the truth.
  void ResultError(double* horizontal, double* up) const {
    const double d[3] = {nav.ecef[0] - truth.pos[0], nav.ecef[1] - truth.pos[1],
                         nav.ecef[2] - truth.pos[2]};
    const TQkEnu l = Local(d, truth.lat, truth.lon);
    *horizontal = std::hypot(l.north, l.east);
    *up = l.up;
  }
  TQkEnu TrueVelocity() const { return Local(truth.vel, truth.lat, truth.lon); }
  double VelocityError() const {
    const TQkEnu v = TrueVelocity();
    const double* u = t->solutionTraject.velocity;
    return std::sqrt((u[0] - v.north) * (u[0] - v.north) + (u[1] - v.east) * (u[1] - v.east) +
                     (u[2] - v.up) * (u[2] - v.up));
  }
};

// The receiver clock drift of the generator (m/s) by a central difference of its bias.
inline double TrueDrift(navsnaps::Generator& g, double s) {
  TQkRawResults r{};
  navsnaps::SnapTruth a{}, b{};
  g.Snap(s - 0.5, &r, &a);
  g.Snap(s + 0.5, &r, &b);
  return b.clockBias - a.clockBias;
}

inline bool Finite(const TQkTracking& t) {
  const TQkKalmanCovariances& c = t.covariances;
  for (TQkDMatrix p : {c.Pv, c.Pr})
    for (int i = 1; p != nullptr && i <= kQkStates; ++i)
      for (int j = 1; j <= kQkStates; ++j)
        if (!std::isfinite(p[i][j])) return false;
  for (const TQkUserPosTraject* u : {&t.solutionTraject, &t.rangeTraject})
    for (int i = 0; i < 12; ++i)
      if (!std::isfinite(QkTrajectTerm(u, i))) return false;
  return std::isfinite(t.userEcef.x) && std::isfinite(t.userEcef.y) &&
         std::isfinite(t.userEcef.z);
}

// Positive on the diagonal and symmetric within 1e-5 of the largest diagonal entry (the
// products run in single precision).
inline bool Healthy(TQkDMatrix p) {
  double largest = 0.0;
  for (int i = 1; i <= kQkStates; ++i) largest = std::max(largest, std::fabs(p[i][i]));
  for (int i = 1; i <= kQkStates; ++i) {
    if (!(p[i][i] > 0.0)) {
      ADD_FAILURE() << "P(" << i << "," << i << ") = " << p[i][i];
      return false;
    }
    for (int j = 1; j < i; ++j)
      if (std::fabs(p[i][j] - p[j][i]) > 1e-5 * largest) {
        ADD_FAILURE() << "P(" << i << "," << j << ") = " << p[i][j] << " P(" << j << "," << i
                      << ") = " << p[j][i];
        return false;
      }
  }
  return true;
}

}  // namespace trackrun
