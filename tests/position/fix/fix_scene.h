// Test scene of the snapshot fixes: the bundled open-sky scenario's receiver and satellites at
// one instant (satellite positions from the sky's own orbit code at the transmit instant, turned
// into the receive-time frame), and a tracking context prepared with sub-millisecond ranges
// built from the true ranges, local-frame satellites about the receiver and a work pad.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "records/nav_result.h"
#include "position/coarse_time_fix.h"
#include "position/geodesy.h"
#include "position/snapshot_fix.h"
#include "sim/sky/orbit.h"
#include "sim/sky/sky.h"
#include "records/tracking.h"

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
  double doppler;  // Hz, the sky's carrier at baseband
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

// Receiver and visible satellites of a sky at receiver time r.
inline Scene MakeSceneOf(TSky* sky, double receiverTime) {
  Scene s{};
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
    sat.doppler = st.doppler;
    s.sats.push_back(sat);
  }
  std::sort(s.sats.begin(), s.sats.end(),
            [](const Satellite& a, const Satellite& b) { return a.elevation > b.elevation; });
  return s;
}

// Receiver and visible satellites of the bundled scenario at receiver time r.
inline Scene MakeScene(double receiverTime = 10.0) {
  TSky* sky = nullptr;
  TSkyError err{};
  EXPECT_EQ(SkyOpen(kScenario, &sky, &err), 0);
  Scene s = MakeSceneOf(sky, receiverTime);
  SkyDestroy(&sky);
  return s;
}

// ---- prepared tracking context --------------------------------------------------------------

inline double Range(const TQkEcef& a, const TQkEcef& b) {
  const double d[3] = {a.x - b.x, a.y - b.y, a.z - b.z};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The work pad holds the solvers' workspaces (velocity fit, altitude regression).
constexpr size_t kPadDoubles = 160000 / sizeof(double);

struct Prepared {
  std::unique_ptr<TQkTracking> tracking{new TQkTracking{}};
  TQkNavQcParam qc{};
  TQkNavResult nav{};
  TQkFixContext context{};
  std::vector<double> pad = std::vector<double>(kPadDoubles, 0.0);
  Prepared() {
    tracking->navResult = &nav;
    tracking->workPad = reinterpret_cast<u8*>(pad.data());
    tracking->workPadSize = static_cast<u32>(pad.size() * sizeof(double));
    context = TQkFixContext{tracking.get(), &qc};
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
  t.covariances.m = static_cast<s16>(count);
  t.covariances.n = 12;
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
    const TQkEcef at{s.receiver[0], s.receiver[1], s.receiver[2]};
    ConvertSatPosVelEcef2Enu2(&t.satPositionEcef[i], &t.satVelocityEcef[i], &at,
                              &t.satPositionLocal[i], &t.satVelocityLocal[i]);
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
