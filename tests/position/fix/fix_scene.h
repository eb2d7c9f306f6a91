// Test scene of the snapshot fixes: the bundled open-sky scenario's receiver and satellites at
// one instant (satellite positions from the sky's own orbit code at the transmit instant, turned
// into the receive-time frame), a tracking context prepared with sub-millisecond ranges built
// from the true ranges, and a preparation step table written from the measurement rules
// (full pseudoranges within half a millisecond of the prediction, weights by SNR, one weighted
// least-squares step, altitude decision and altitude point).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/nav_result.h"
#include "position/geodesy.h"
#include "position/snapshot_fix.h"
#include "sim/sky/orbit.h"
#include "sim/sky/sky.h"
#include "tracknav/tracking.h"

namespace fixscene {

constexpr const char* kScenario = SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml";
constexpr double kMs = 299792.458;  // m of one millisecond
constexpr double kOmegaE = 7.2921151467e-5;

struct Satellite {
  int prn;
  double pos[3];   // receive-time ECEF
  double vel[3];
  double clock;    // s
  double range;    // m, geometric
  double rangeRate;
  double elevation;
};

struct Scene {
  double receiver[3];
  double receiverVel[3];
  TSkyTime gps;
  std::vector<Satellite> sats;  // highest first
};

inline double Dist(const double a[3], const double b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// Receiver and visible satellites of the scenario at receiver time r.
inline Scene MakeScene(double receiverTime = 10.0) {
  Scene s{};
  TSky* sky = nullptr;
  TSkyError err{};
  EXPECT_EQ(SkyOpen(kScenario, &sky, &err), 0);
  TSkyTruth t{};
  EXPECT_EQ(SkyTruthAt(sky, receiverTime, &t), 0);
  std::memcpy(s.receiver, t.pos, sizeof s.receiver);
  std::memcpy(s.receiverVel, t.vel, sizeof s.receiverVel);
  s.gps = t.gpsTime;
  const TSkyNavData* nav = SkyNavDataOf(sky);
  for (int i = 0; i < t.count; ++i) {
    const TSkySatTruth& st = t.sat[i];
    if (!st.visible || st.elevation < 0.1) continue;
    Satellite sat{};
    sat.prn = st.prn;
    double tau = 0.075;
    TSkySatState o{};
    for (int it = 0; it < 4; ++it) {
      EXPECT_EQ(SkyOrbitCompute(nav->eph[st.prn], SkyTimeAdd(t.gpsTime, -tau), &o), 0);
      const double a = kOmegaE * tau;
      sat.pos[0] = std::cos(a) * o.pos[0] + std::sin(a) * o.pos[1];
      sat.pos[1] = -std::sin(a) * o.pos[0] + std::cos(a) * o.pos[1];
      sat.pos[2] = o.pos[2];
      tau = Dist(sat.pos, s.receiver) / kQkLight;
    }
    std::memcpy(sat.vel, o.vel, sizeof sat.vel);
    sat.clock = o.clockBias;
    sat.range = Dist(sat.pos, s.receiver);
    double los[3];
    for (int k = 0; k < 3; ++k) los[k] = (sat.pos[k] - s.receiver[k]) / sat.range;
    sat.rangeRate = 0.0;
    for (int k = 0; k < 3; ++k) sat.rangeRate += los[k] * (sat.vel[k] - s.receiverVel[k]);
    sat.elevation = st.elevation;
    s.sats.push_back(sat);
  }
  SkyDestroy(&sky);
  std::sort(s.sats.begin(), s.sats.end(),
            [](const Satellite& a, const Satellite& b) { return a.elevation > b.elevation; });
  return s;
}

// ---- preparation steps ----------------------------------------------------------------------

inline double Range(const TQkEcef& a, const TQkEcef& b) {
  const double d[3] = {a.x - b.x, a.y - b.y, a.z - b.z};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

inline void PseudoRanges(const TQkEcef satPositions[], const TQkEcef* user,
                         const TQkSatMeasurement measurements[], double predicted[],
                         double pseudo[], const double satClock[], s16 count,
                         const s16 exclusion[], double* bias) {
  int k = 0;
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    if (exclusion[i] == 1) continue;
    const double p = Range(satPositions[i], *user) - satClock[i] * kQkLight;
    double r = std::floor(p / kMs) * kMs + measurements[i].codePhase;
    while (r - p > kMs / 2) r -= kMs;
    while (r - p < -kMs / 2) r += kMs;
    predicted[k] = p;
    pseudo[k] = r;
    sum += r - p;
    ++k;
  }
  const double b = k > 0 ? sum / k : 0.0;
  for (int i = 0; i < k; ++i) pseudo[i] -= b;
  *bias = b;
}

inline int Weights(TQkKalmanMatrices* kalman, const TQkPreparedList* list, const s16 exclusion[]) {
  const int count = std::min<int>(kalman->rows, list->measurementCount);
  TQkDMatrix R = QkSnapshotWeights(kalman);
  int j = 0;
  for (int k = 0; k < count; ++k) {
    if (exclusion[k] == 1) continue;
    const float snr = list->entries[k].snr;
    const double sigma = snr > 32 ? 7 : snr > 25 ? 15 : snr > 18 ? 20 : snr > 15 ? 40 : 70;
    ++j;
    R[j][j] = 1.0 / (sigma * sigma);
  }
  return 0;
}

inline int Solve(TQkLsqWork* work, TQkKalmanMatrices* kalman, s16 removed, s16 columns) {
  work->rowCount = static_cast<s16>(work->rowCount - removed);
  const int rows = work->rowCount;
  const int u = columns;
  TQkDMatrix R = QkSnapshotWeights(kalman);
  const int size = std::max<int>(rows, work->minMatrixSize);
  work->HtRH = dmatrix2(size, size, work->storage[11]);
  TQkDMatrix b = dmatrix2(size, 1, work->storage[10]);
  for (int a = 1; a <= u; ++a) {
    b[a][1] = 0.0;
    for (int i = 1; i <= rows; ++i) b[a][1] += work->H[i][a] * R[i][i] * work->measurement[i][1];
    for (int c = 1; c <= u; ++c) {
      double sum = 0.0;
      for (int i = 1; i <= rows; ++i) sum += work->H[i][a] * R[i][i] * work->H[i][c];
      work->HtRH[a][c] = sum;
    }
  }
  const int g = gaussjD(work->HtRH, u, b, 1);
  if (g < 0) return g;
  for (int a = 1; a <= u; ++a) work->HtRH[a][1] = b[a][1];
  return 0;
}

inline int AltitudeDecision(s16 n, s16 mode, s16 flag, u16* counter, u16* use, s32* few) {
  const int limit = flag == 1 ? 5 : 4;
  if (mode == 2) {
    if (n > 9) return 0;
    ++*counter;
    *use = 1;
    if (n <= 6) *few = 1;
  } else if (mode == 4) {
    ++*counter;
    *use = 1;
    if (n <= 6) *few = 1;
  } else if (mode == 1) {
    if (n < limit) {
      ++*counter;
      *use = 1;
      *few = 1;
    } else {
      *use = 0;
      if (n <= 6) *few = 1;
    }
  } else if (n <= 6) {
    *few = 1;
  }
  return 0;
}

inline int AltitudePoint(TQkTracking* tracking, const TQkEcef* position, TQkLla* geodetic,
                         TQkEcef* point, s32, double* radius, s16, s16, u16*) {
  Ecef2LlaC(position, geodetic);
  geodetic->height = tracking->aidingAltitude;
  Lla2EcefC(geodetic, point);
  *radius = std::sqrt(point->x * point->x + point->y * point->y + point->z * point->z);
  return 0;
}

inline int ErrorFromDop(TQkTracking*, double) { return 0; }

inline int NoTile(void*, const double[3], s16 out[2]) {
  out[0] = static_cast<s16>(0x8000);
  out[1] = -1;
  return -9;
}

inline const TQkSnapshotSteps kSteps = {PseudoRanges, Weights, Solve, AltitudeDecision,
                                        AltitudePoint, ErrorFromDop, NoTile, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- prepared tracking context --------------------------------------------------------------

struct Prepared {
  std::unique_ptr<TQkTracking> tracking{new TQkTracking{}};
  TQkNavQcParam qc{};
  TQkNavResult nav{};
  TQkFixContext context{};
  Prepared() {
    tracking->navResult = &nav;
    context = TQkFixContext{tracking.get(), &qc, &kSteps};
  }
};

// Lists the first count satellites of the scene with pseudorange = range + bias + noise +
// extra[i] (sub-millisecond part in the code phase), SNR 40 dB.
inline void Fill(Prepared& p, const Scene& s, int count, double bias, double noise,
                 const std::vector<double>& extra = {}, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
  TQkTracking& t = *p.tracking;
  t.prepared.satelliteCount = static_cast<s16>(count);
  t.prepared.measurementCount = static_cast<s16>(count);
  t.kalman.rows = static_cast<s16>(count);
  t.kalman.n = 12;
  t.altitudeModeWord = 1;
  for (int i = 0; i < count; ++i) {
    const Satellite& sat = s.sats[static_cast<size_t>(i)];
    double pr = sat.range + bias - kQkLight * sat.clock + (noise > 0 ? gauss(gen) : 0.0);
    if (static_cast<size_t>(i) < extra.size()) pr += extra[static_cast<size_t>(i)];
    t.prepared.entries[i].svid = static_cast<s8>(sat.prn);
    t.prepared.entries[i].codePhase = static_cast<float>(std::fmod(pr, kMs));
    t.prepared.entries[i].doppler = static_cast<float>(sat.rangeRate);
    t.prepared.entries[i].snr = 40.0f;
    t.prepared.svid[i] = static_cast<s16>(sat.prn);
    t.satPositionEcef[i] = TQkEcef{sat.pos[0], sat.pos[1], sat.pos[2]};
    t.satVelocityEcef[i] = TQkEcef{sat.vel[0], sat.vel[1], sat.vel[2]};
    t.satClockCorrection[i] = sat.clock;
  }
  t.snapTime.week = static_cast<u16>(s.gps.week % 1024);
  t.snapTime.seconds = static_cast<u32>(s.gps.second);
}

inline TQkEcef Offset(const Scene& s, double east, double north, double up) {
  TQkEcef truth{s.receiver[0], s.receiver[1], s.receiver[2]};
  TQkLla lla{};
  Ecef2LlaC(&truth, &lla);
  const double sl = std::sin(lla.latitude), cl = std::cos(lla.latitude);
  const double so = std::sin(lla.longitude), co = std::cos(lla.longitude);
  truth.x += -so * east - sl * co * north + cl * co * up;
  truth.y += co * east - sl * so * north + cl * so * up;
  truth.z += cl * north + sl * up;
  return truth;
}

inline double ErrorOf(const Scene& s, const TQkEcef& p) {
  const double q[3] = {p.x, p.y, p.z};
  return Dist(q, s.receiver);
}

}  // namespace fixscene
