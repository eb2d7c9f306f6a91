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
#include "ff_inputs.h"
#include "position/sky_stores.h"

namespace ffscene {

struct Outputs {
  int rc = 0;
  TQkFirstFixResult result{};
  u32 unresolved = 0, errors = 0, usedMask = 0;
  s32 used = 0;
  double pdop[2] = {}, hdop[2] = {}, vdop[2] = {};
};

struct Scene : skystores::SkyStores {
  std::vector<u8> work = std::vector<u8>(NavFirstFixAutonomous_MemSize());

  // The inputs of BuildInputs, t seconds after the scenario start.
  Inputs Make(double latDeg, double lonDeg, double height, double bias, int count, s32 mode = 1,
              double t = 30.0, double drift = 0.0, double maskDeg = 10.0) {
    Inputs in;
    const int n = BuildInputs(SkyNavDataOf(sky), SkyScenarioOf(sky)->start, latDeg, lonDeg,
                              height, bias, count, mode, t, drift, maskDeg, &in);
    EXPECT_GE(n, 3);
    return in;
  }

  // The fix with the height it assumes (m; kQkFirstFixHeightUnknown for none).
  Outputs Run(Inputs& in, double elevationMask = 0.0, float height = 0.0f) {
    Outputs out;
    out.rc = NavFirstFixAutonomous3Sat(work.data(), static_cast<u32>(work.size()), &info,
                                       in.msExpected, in.sync, &in.raw, in.snap, &in.list,
                                       &out.result, in.ephemerisMask, &out.unresolved, &out.errors,
                                       out.pdop, out.hdop, out.vdop, height, elevationMask,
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
