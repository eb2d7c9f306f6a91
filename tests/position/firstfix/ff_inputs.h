// Inputs of the first fix from the simulated sky's timing frames (sim/sky/timing_frames: true
// travel times, the sky's own orbits) for a receiver of the caller's choosing: the
// initial-position list, the raw results and the per-satellite expected values and
// synchronisation times. Free of the test framework (the benchmark builds the same inputs).
#pragma once
#include <vector>

#include "records/raw_results.h"
#include "records/first_fix_records.h"
#include "../sky_pack.h"
#include "sim/sky/orbit.h"
#include "sim/sky/timing_frames.h"

namespace ffscene {

constexpr double kDeg = 3.141592653589793 / 180.0;

inline TQkAgpsTime Agps(const TSkyTime& t) { return skystores::AgpsTime(t); }

struct Inputs {
  TQkInitialPosList list{};
  TQkRawResults raw{};
  float msExpected[33] = {};
  TQkAgpsTime sync[33] = {};
  TQkAgpsTime snap{};
  u32 ephemerisMask = 0;
  double truth[3] = {};
  std::vector<TSkyTimingFrame> frames;  // frame 0 of each satellite, list order
};

// Frames of up to count healthy satellites above maskDeg at site, t seconds after start,
// receiver clock bias (s) and drift (s/s). mode 1: one frame; mode 0: three frames 1 s apart
// (the last at t). Result: the number of satellites listed.
inline int BuildInputs(const TSkyNavData* nav, const TSkyTime& start, double latDeg,
                       double lonDeg, double height, double bias, int count, s32 mode, double t,
                       double drift, double maskDeg, Inputs* in) {
  const TSkyReceiverSite site{latDeg * kDeg, lonDeg * kDeg, height};
  SkyGeodeticToEcef(site.lat, site.lon, site.height, in->truth);
  const TSkyTime gps = SkyTimeAdd(start, t);
  const TSkyReceiverClock clock{bias, drift};
  TSkyTimingFrame f[32];
  const int all = SkyTimingFrames(nav, site, gps, clock, maskDeg * kDeg, f, 32);
  int n = 0;  // healthy satellites only: the engine refuses the others' ephemeris
  for (int i = 0; i < all && n < count; ++i) {
    if (nav->eph[f[i].prn].health == 0) f[n++] = f[i];
  }
  in->list.mode = mode;
  in->snap = Agps(f[0].frameTime);
  for (int i = 0; i < n; ++i) {
    in->frames.push_back(f[i]);
    TQkInitialPosEntry& e = in->list.entries[i];
    e.svid = static_cast<u8>(f[i].prn);
    e.valid = mode == 1 ? 1 : 7;
    for (int k = 0; k < (mode == 1 ? 1 : 3); ++k) {
      TSkyTimingFrame g = f[i];
      if (mode == 0 && k < 2) {
        const TSkyReceiverClock c{bias - drift * (2 - k), drift};
        SkyTimingFrameOf(nav, f[i].prn, site, SkyTimeAdd(gps, -(2 - k)), c, &g);
      }
      TQkInitialPosFrame& fr = e.frames[k];
      fr.frameTime = Agps(g.frameTime);
      fr.bitCount = static_cast<s16>(g.bitCount);
      fr.timeInBit = static_cast<float>(g.timeInBitMs);
      fr.codePhase = static_cast<float>(g.codePhase);
      fr.doppler = static_cast<float>(g.doppler);
      fr.totalTime = static_cast<float>(g.countedMs);
      fr.valid = 1;
    }
    TQkSatMeasurement& m = in->raw.measurements[i];
    m.svid = static_cast<s8>(f[i].prn);
    m.codePhase = static_cast<float>(f[i].codePhase);
    m.doppler = static_cast<float>(f[i].doppler);
    m.snr = 40.0f;
    in->msExpected[f[i].prn - 1] = static_cast<float>(f[i].timeInBitMs);
    in->sync[f[i].prn - 1] = in->snap;
    in->ephemerisMask |= 1u << (f[i].prn - 1);
  }
  in->list.count = static_cast<u8>(n);
  in->raw.count = static_cast<u16>(n);
  in->raw.time = in->snap;
  return n;
}

}  // namespace ffscene
