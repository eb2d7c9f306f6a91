// The tests' view of a tracking run on the simulated sky (support/tracking_run.h): snaps by
// time with their truth, and the filter's state against the truth of the last snap.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "position/geodesy.h"
#include "support/tracking_run.h"

namespace trackrun {

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Run : TrackingRun {
  navsnaps::SnapTruth truth{};
  TQkRawResults raw{};

  explicit Run(const navsnaps::Options& o, const double startEcef[3] = nullptr,
               u32 platform = 0, u16 entrySpeed = 0, void* heightDatabase = nullptr)
      : TrackingRun(o, startEcef, platform, entrySpeed, heightDatabase) {
    EXPECT_TRUE(ok);
  }

  // One snap at time s; false when the generator cannot answer.
  bool Step(double s, TQkRawResults* edit = nullptr) {
    if (!gen.Snap(s, &raw, &truth)) return false;
    if (edit != nullptr) *edit = raw;
    Feed(raw);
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
