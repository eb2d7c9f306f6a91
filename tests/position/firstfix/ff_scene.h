// Test scene of the first fix: the bundled scenario's ephemeris behind the predicted-satellite
// object (skystores), and timing frames of the simulated sky for a receiver of the test's
// choosing (sim/sky/timing_frames: true travel times, the sky's own orbits), turned into the
// initial-position list, the raw results and the per-satellite expected values the fix reads.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "position/first_fix.h"
#include "position/first_fix_search.h"
#include "position/sky_stores.h"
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

struct Outputs {
  int rc = 0;
  TQkFirstFixResult result{};
  u32 unresolved = 0, errors = 0, usedMask = 0;
  s32 used = 0;
  double pdop[2] = {}, hdop[2] = {}, vdop[2] = {};
};

struct Scene : skystores::SkyStores {
  std::vector<u8> work = std::vector<u8>(NavFirstFixAutonomous_MemSize());

  // Frames of up to count satellites above 10 degrees at site, t seconds after the scenario
  // start, receiver clock bias (s). mode 1: one frame; mode 0: three frames 1 s apart (the last
  // at t).
  Inputs Make(double latDeg, double lonDeg, double height, double bias, int count, s32 mode = 1,
              double t = 30.0, double drift = 0.0) {
    Inputs in;
    const TSkyReceiverSite site{latDeg * kDeg, lonDeg * kDeg, height};
    SkyGeodeticToEcef(site.lat, site.lon, site.height, in.truth);
    const TSkyTime gps = SkyTimeAdd(SkyScenarioOf(sky)->start, t);
    const TSkyReceiverClock clock{bias, drift};
    TSkyTimingFrame f[32];
    const TSkyNavData* nav = SkyNavDataOf(sky);
    const int all = SkyTimingFrames(nav, site, gps, clock, 10 * kDeg, f, 32);
    int n = 0;  // healthy satellites only: the engine refuses the others' ephemeris
    for (int i = 0; i < all && n < count; ++i) {
      if (nav->eph[f[i].prn].health == 0) f[n++] = f[i];
    }
    EXPECT_GE(n, 3);
    in.list.mode = mode;
    in.snap = Agps(f[0].frameTime);
    for (int i = 0; i < n; ++i) {
      in.frames.push_back(f[i]);
      TQkInitialPosEntry& e = in.list.entries[i];
      e.svid = static_cast<u8>(f[i].prn);
      e.valid = mode == 1 ? 1 : 7;
      for (int k = 0; k < (mode == 1 ? 1 : 3); ++k) {
        TSkyTimingFrame g = f[i];
        if (mode == 0 && k < 2) {
          const TSkyReceiverClock c{bias - drift * (2 - k), drift};
          SkyTimingFrameOf(SkyNavDataOf(sky), f[i].prn, site, SkyTimeAdd(gps, -(2 - k)), c, &g);
        }
        TQkInitialPosFrame& fr = e.frames[k];
        fr.frameTime = Agps(g.frameTime);
        fr.bitCount = static_cast<s16>(g.bitCount);
        fr.timeInBit = static_cast<float>(g.timeInBitMs);
        fr.codePhase = static_cast<float>(g.codePhase);
        fr.doppler = static_cast<float>(g.doppler);
        fr.totalTime = static_cast<float>(g.totalMs);
        fr.valid = 1;
      }
      TQkSatMeasurement& m = in.raw.measurements[i];
      m.svid = static_cast<s8>(f[i].prn);
      m.codePhase = static_cast<float>(f[i].codePhase);
      m.doppler = static_cast<float>(f[i].doppler);
      m.snr = 40.0f;
      in.msExpected[f[i].prn - 1] = static_cast<float>(f[i].timeInBitMs);
      in.sync[f[i].prn - 1] = in.snap;
      in.ephemerisMask |= 1u << (f[i].prn - 1);
    }
    in.list.count = static_cast<u8>(n);
    in.raw.count = static_cast<u16>(n);
    in.raw.time = in.snap;
    return in;
  }

  Outputs Run(Inputs& in, double elevationMask = 0.0) {
    Outputs out;
    out.rc = NavFirstFixAutonomous3Sat(work.data(), static_cast<u32>(work.size()), &info,
                                       in.msExpected, in.sync, &in.raw, in.snap, &in.list,
                                       &out.result, in.ephemerisMask, &out.unresolved, &out.errors,
                                       out.pdop, out.hdop, out.vdop, 0.0f, elevationMask,
                                       &out.used, &out.usedMask);
    return out;
  }

  // The work blocks as the fix carves them: satellites, timing table, database.
  static u32 Round8(size_t n) { return static_cast<u32>((n + 7) / 8 * 8); }
  TQkSatPosVel* Sats() { return reinterpret_cast<TQkSatPosVel*>(work.data()); }
  TQkFirstFixTimingTable* Table() {
    return reinterpret_cast<TQkFirstFixTimingTable*>(work.data() + Round8(33 * sizeof(TQkSatPosVel)));
  }
  TQkFirstFixDb* Db() {
    return reinterpret_cast<TQkFirstFixDb*>(work.data() + Round8(33 * sizeof(TQkSatPosVel)) +
                                            Round8(sizeof(TQkFirstFixTimingTable)));
  }

  static double ErrorOf(const Inputs& in, const TQkEcef& p) {
    return std::sqrt((p.x - in.truth[0]) * (p.x - in.truth[0]) +
                     (p.y - in.truth[1]) * (p.y - in.truth[1]) +
                     (p.z - in.truth[2]) * (p.z - in.truth[2]));
  }
};

}  // namespace ffscene
