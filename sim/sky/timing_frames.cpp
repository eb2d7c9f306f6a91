// Timing frames of the simulated sky from true travel times.
#include "sim/sky/timing_frames.h"

#include <algorithm>
#include <cmath>

#include "sim/sky/orbit.h"
#include "sim/sky/sky_constants.h"

namespace {

using namespace sky;

constexpr int kLightTimeIterations = 6;
constexpr double kWindowMs = 600.0;
constexpr double kBitMs = 20.0;
constexpr double kRateStep = 0.05;  // s, either side for the travel-time derivative

struct TPath {
  double tau;       // s, true travel time
  double sat[3];    // m, reception frame
  double vel[3];
  double clock;     // s
};

// Light-time solution for reception at GPS time t.
bool Solve(const TSkyEphemeris& e, const double rx[3], const TSkyTime& t, TPath* p) {
  // A starting guess that each pass replaces. The error shrinks per pass by about satellite speed
  // over light speed, some 1e-5, so six passes are ample.
  double tau = 0.075;
  TSkySatState st{};
  for (int it = 0; it < kLightTimeIterations; ++it) {
    if (SkyOrbitCompute(e, SkyTimeAdd(t, -tau), &st) < 0) return false;
    const double theta = kOmegaEarth * tau;  // the Earth turns while the signal travels
    // Turns the satellite from the Earth-fixed frame of transmission into that of reception. For
    // 75 ms the angle is about 5.5e-6 rad, some 145 m at the GPS orbit radius.
    const double c = std::cos(theta), s = std::sin(theta);
    p->sat[0] = c * st.pos[0] + s * st.pos[1];
    p->sat[1] = -s * st.pos[0] + c * st.pos[1];
    p->sat[2] = st.pos[2];
    p->vel[0] = c * st.vel[0] + s * st.vel[1];
    p->vel[1] = -s * st.vel[0] + c * st.vel[1];
    p->vel[2] = st.vel[2];
    tau = std::hypot(p->sat[0] - rx[0], p->sat[1] - rx[1], p->sat[2] - rx[2]) / kSpeedOfLight;
  }
  p->tau = tau;
  p->clock = st.clockBias;
  return true;
}

// Receiver clock minus satellite clock for reception at GPS time t (offset dt from the instant
// the clock record refers to).
bool Travel(const TSkyEphemeris& e, const double rx[3], const TSkyTime& t, double dt,
            const TSkyReceiverClock& clock, double* travel, TPath* p) {
  // The reception instant moves by dt and the receiver clock with it, so a difference over dt
  // holds the clock drift as well as the motion.
  if (!Solve(e, rx, SkyTimeAdd(t, dt), p)) return false;
  *travel = p->tau + clock.bias + clock.drift * dt - p->clock;
  return true;
}

}  // namespace

int SkyTimingFrameOf(const TSkyNavData* nav, int prn, const TSkyReceiverSite& site,
                     const TSkyTime& gps, const TSkyReceiverClock& clock, TSkyTimingFrame* out) {
  if (nav == nullptr || out == nullptr || prn < 1 || prn > kMaxPrn || !nav->present[prn]) {
    return -6;
  }
  double receiver[3];
  SkyGeodeticToEcef(site.lat, site.lon, site.height, receiver);
  // One ephemeris serves all three solutions below, so a change of broadcast set cannot put a step
  // into the derivatives. The product is taken in s64 because it passes the s32 limit from week
  // 3551 on.
  const TSkyEphemeris& e = *SkyNavBroadcastAt(nav, prn, s64{gps.week} * 604800 + gps.second);
  TPath now{}, before{}, after{};
  double travel = 0, t0 = 0, t1 = 0;
  if (!Travel(e, receiver, gps, 0.0, clock, &travel, &now) ||
      !Travel(e, receiver, gps, -kRateStep, clock, &t0, &before) ||
      !Travel(e, receiver, gps, kRateStep, clock, &t1, &after)) {
    return -6;
  }
  *out = TSkyTimingFrame{};
  out->prn = prn;
  out->frameTime = SkyTimeAdd(gps, clock.bias);
  out->travel = travel;
  const double ms = travel * 1000.0;
  // Subtracting the floor brings a negative travel into the window too. A travel of 1.0783 s gives
  // totalMs 478.3, whole 23, bitCount 24, timeInBitMs 18.3, countedMs 498.3 and a code phase of
  // 0.3 x 1023 = 306.9 chips.
  out->totalMs = ms - kWindowMs * std::floor(ms / kWindowMs);
  const int whole = static_cast<int>(std::floor(out->totalMs / kBitMs));
  out->bitCount = whole + 1;
  out->timeInBitMs = out->totalMs - kBitMs * whole;
  out->countedMs = kBitMs * out->bitCount + out->timeInBitMs;
  out->codePhase = (out->totalMs - std::floor(out->totalMs)) * kCodeLength;
  // Central difference over 0.1 s. The travel contains both clocks, so a receiver drift of 1e-6
  // alone lowers the Doppler by about 1575 Hz; rangeRate below is built from tau and leaves the
  // clocks out.
  out->doppler = -kL1Hz * (t1 - t0) / (2 * kRateStep);
  out->range = now.tau * kSpeedOfLight;
  out->rangeRate = (after.tau - before.tau) * kSpeedOfLight / (2 * kRateStep);
  double azimuth = 0;
  SkyLookAngles(site.lat, site.lon, receiver, now.sat, &out->elevation, &azimuth);
  std::copy(now.sat, now.sat + 3, out->satPos);
  std::copy(now.vel, now.vel + 3, out->satVel);
  out->satClock = now.clock;
  return 0;
}

int SkyTimingFrames(const TSkyNavData* nav, const TSkyReceiverSite& site, const TSkyTime& gps,
                    const TSkyReceiverClock& clock, double elevationMask, TSkyTimingFrame* out,
                    int max) {
  if (nav == nullptr || out == nullptr || max < 0) return -1;
  int n = 0;
  // Has room for every PRN, so the sort sees all satellites above the mask before max cuts the
  // list. Cutting first would favour low PRNs over high elevations.
  TSkyTimingFrame all[kMaxPrn];
  for (int prn = 1; prn <= kMaxPrn; ++prn) {
    if (!nav->present[prn]) continue;
    TSkyTimingFrame f{};
    if (SkyTimingFrameOf(nav, prn, site, gps, clock, &f) == 0 && f.elevation >= elevationMask) {
      all[n++] = f;
    }
  }
  std::sort(all, all + n, [](const TSkyTimingFrame& a, const TSkyTimingFrame& b) {
    return a.elevation > b.elevation;
  });
  n = std::min(n, max);
  std::copy(all, all + n, out);
  return n;
}
