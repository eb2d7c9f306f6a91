// Measurement generator of the tracking-filter tests: per snap and satellite the true
// pseudorange, range rate, code phase and Doppler of a scenario of the simulated sky (a static
// site or the scenario's track), with the receiver clock of the scenario plus steps, per-
// satellite C/N0, Gaussian noise, outages and blunders, and the truth of every snap. The sky is
// the truth: nothing here calls the engine's navigation code. Snap() packs a snap into a
// TQkRawResults: code phase = (pseudorange mod 1 ms of light) / 293.05225 m in chips, Doppler =
// -range rate x L1 / c in Hz, SNR = C/N0 - 30 dB, status good, kind 1.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "records/raw_results.h"
#include "sim/sky/orbit.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"

namespace navsnaps {

constexpr const char* kOpenSky = SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml";
constexpr double kLight = 299792458.0;       // m/s (IS-GPS-200)
constexpr double kL1 = 1575.42e6;            // Hz
constexpr double kMsOfLight = 299792.458;    // m
constexpr double kChip = 293.05225;          // m, as the code-phase convention has it
constexpr double kOmegaE = 7.2921151467e-5;  // rad/s (WGS-84)

struct ClockStep {
  double at;      // s from the scenario start
  double metres;  // added to every pseudorange from then on
};
struct Outage {
  int prn;
  double from, to;  // s from the start: no measurement in [from, to)
};
struct Blunder {
  int prn;
  double at;  // s: the snap at this time
  double metres;
};

struct Options {
  const char* scenario = kOpenSky;
  bool ionosphere = true;
  bool troposphere = true;
  double rangeNoise = 0.0;    // m, 1 sigma
  double dopplerNoise = 0.0;  // Hz, 1 sigma
  unsigned seed = 1;
  std::vector<ClockStep> clockSteps;
  std::vector<Outage> outages;
  std::vector<Blunder> blunders;
  std::vector<int> prns;          // satellites to list, in this order; empty: every visible one
  double cn0[33] = {};            // dB-Hz per PRN; 0: the scenario's
  bool includeBelowHorizon = false;
};

struct SatTruth {
  int prn;
  double pos[3];       // m, ECEF at transmission, in the frame of reception
  double range;        // m, geometric
  double rangeRate;    // m/s, pseudorange rate (receiver clock drift included)
  double pseudorange;  // m, with the clock steps, without noise or blunder
  double satClock;     // s, satellite time minus GPS time
  double elevation;    // rad
  double azimuth;      // rad
  double ionoDelay, tropoDelay;  // m
  double cn0;          // dB-Hz
};

struct SnapTruth {
  double t;  // s from the start (receiver time)
  TSkyTime gps;
  double pos[3], vel[3];
  double lat, lon, height;  // rad, rad, m
  double clockBias;         // m, receiver minus GPS, clock steps included
  std::vector<SatTruth> sats;  // in the order of the raw record's entries
};

class Generator {
 public:
  explicit Generator(const Options& o) : o_(o), gen_(o.seed) {
    TSkyError error{};
    TSkyScenario s{};
    ok_ = SkyScenarioRead(o.scenario, &s, &error) == 0;
    s.ionosphere = o.ionosphere;
    s.troposphere = o.troposphere;
    for (int p = 1; p <= 32; ++p)
      if (o.cn0[p] > 0) s.cn0[p] = o.cn0[p];
    ok_ = ok_ && SkyCreate(&s, &sky_, &error) == 0;
  }
  ~Generator() { SkyDestroy(&sky_); }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  bool ok() const { return ok_; }
  TSky* sky() const { return sky_; }

  // The snap at t seconds from the start. False when the sky cannot answer.
  bool Snap(double t, TQkRawResults* raw, SnapTruth* truth) {
    if (!ok_) return false;
    TSkyTruth now{}, before{}, after{};
    constexpr double h = 0.05;
    if (SkyTruthAt(sky_, t, &now) != 0 || SkyTruthAt(sky_, t - h, &before) != 0 ||
        SkyTruthAt(sky_, t + h, &after) != 0)
      return false;
    *raw = TQkRawResults{};
    *truth = SnapTruth{};
    truth->t = t;
    truth->gps = now.gpsTime;
    std::memcpy(truth->pos, now.pos, sizeof truth->pos);
    std::memcpy(truth->vel, now.vel, sizeof truth->vel);
    truth->lat = now.lat;
    truth->lon = now.lon;
    truth->height = now.height;
    const double step = StepAt(t);
    truth->clockBias = now.clockBias * kLight + step;
    raw->time.week = static_cast<u16>(now.gpsTime.week);
    raw->time.seconds = static_cast<u32>(now.gpsTime.second);
    raw->time.nanoseconds = static_cast<u32>(std::min(now.gpsTime.fraction * 1e9, 999999999.0));
    const TSkyNavData* nav = SkyNavDataOf(sky_);
    std::normal_distribution<double> unit(0.0, 1.0);
    for (int prn : Order(now)) {
      const TSkySatTruth* s = Find(now, prn);
      const TSkySatTruth* b = Find(before, prn);
      const TSkySatTruth* a = Find(after, prn);
      if (s == nullptr || b == nullptr || a == nullptr) continue;
      if (!s->visible && !o_.includeBelowHorizon) continue;
      if (Out(prn, t) || raw->count >= kQkRawMeasurements) continue;
      SatTruth st{};
      st.prn = prn;
      st.range = s->range;
      st.pseudorange = s->pseudorange + step;
      st.rangeRate = (a->pseudorange - b->pseudorange) / (2 * h);
      st.elevation = s->elevation;
      st.azimuth = s->azimuth;
      st.ionoDelay = s->ionoDelay;
      st.tropoDelay = s->tropoDelay;
      st.cn0 = s->cn0;
      TSkySatState orbit{};
      const double tau = s->range / kLight;
      SkyOrbitCompute(nav->eph[prn], SkyTimeAdd(now.gpsTime, -tau), &orbit);
      const double r = kOmegaE * tau;
      st.pos[0] = std::cos(r) * orbit.pos[0] + std::sin(r) * orbit.pos[1];
      st.pos[1] = -std::sin(r) * orbit.pos[0] + std::cos(r) * orbit.pos[1];
      st.pos[2] = orbit.pos[2];
      st.satClock = orbit.clockBias;
      double pr = st.pseudorange + o_.rangeNoise * unit(gen_) + BlunderAt(prn, t);
      const double rate = st.rangeRate;
      TQkSatMeasurement& m = raw->measurements[raw->count++];
      m.kind = 1;
      m.svid = static_cast<s8>(prn);
      m.status = kQkMeasGood;
      pr = std::fmod(pr, kMsOfLight);
      if (pr < 0) pr += kMsOfLight;
      m.codePhase = static_cast<float>(pr / kChip);
      m.doppler = static_cast<float>(-rate * kL1 / kLight + o_.dopplerNoise * unit(gen_));
      m.snr = static_cast<float>(s->cn0 - 30.0);
      m.integrationMs = 20;
      truth->sats.push_back(st);
    }
    raw->integrationMs = 20;
    return true;
  }

 private:
  static const TSkySatTruth* Find(const TSkyTruth& t, int prn) {
    for (int i = 0; i < t.count; ++i)
      if (t.sat[i].prn == prn) return &t.sat[i];
    return nullptr;
  }
  std::vector<int> Order(const TSkyTruth& t) const {
    if (!o_.prns.empty()) return o_.prns;
    std::vector<const TSkySatTruth*> v;
    for (int i = 0; i < t.count; ++i) v.push_back(&t.sat[i]);
    std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->elevation > b->elevation; });
    std::vector<int> out;
    for (auto* s : v) out.push_back(s->prn);
    return out;
  }
  double StepAt(double t) const {
    double sum = 0.0;
    for (const ClockStep& c : o_.clockSteps)
      if (t >= c.at) sum += c.metres;
    return sum;
  }
  bool Out(int prn, double t) const {
    for (const Outage& u : o_.outages)
      if (u.prn == prn && t >= u.from && t < u.to) return true;
    return false;
  }
  double BlunderAt(int prn, double t) const {
    double sum = 0.0;
    for (const Blunder& b : o_.blunders)
      if (b.prn == prn && std::fabs(b.at - t) < 1e-6) sum += b.metres;
    return sum;
  }

  Options o_;
  std::mt19937 gen_;
  TSky* sky_ = nullptr;
  bool ok_ = false;
};

}  // namespace navsnaps
