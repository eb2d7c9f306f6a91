// Shared set-up of the detector tests on the simulated sky: the visible satellites, a sky of
// chosen ones at chosen C/N0, the tracking modes' window step for a Doppler, and one detector
// call on a capture with the engine's default thresholds.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "records/sat_measurement.h"
#include "engine/engine_defaults.h"
#include "records/sp_thresholds.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/range_gate_snap.h"
#include "support/sky_visible.h"
#include "tracking/stc_nc.h"

namespace stctest {

struct TDetection {
  int rc = -1;
  u16 count = 0;
  u16 usedMs = 0;
  TQkSatMeasurement results[33]{};
  const TQkSatMeasurement* Find(int prn) const {
    for (int i = 0; i < count; ++i)
      if (results[i].svid == prn) return &results[i];
    return nullptr;
  }
};

inline TQkSpThresholds DefaultThresholds() {
  TQkSpThresholds t{};
  QkDefaultsThresholds(&t);
  return t;
}

inline TDetection Detect(rgsnap::TCapture& cap, int bitSync = 1, TQkSpThresholds* thresholds = nullptr) {
  static thread_local std::vector<u8> pad(STCNC_MemSize());
  TQkSpThresholds local = DefaultThresholds();
  TQkSpThresholds* t = thresholds != nullptr ? thresholds : &local;
  TDetection d;
  const TQkSnapRequest& q = cap.request;
  d.rc = STC_NC(q.sampleRate & 0xFF, &d.count, d.results, cap.request.channels, q.detectorChannelCount,
                q.channelCount, cap.data.data(), static_cast<int>(q.snapLength), 0, bitSync,
                q.sampleRate >> 8, pad.data(), static_cast<u32>(pad.size()), &t->ncfix, cap.snapTime, 0,
                0, &d.usedMs);
  return d;
}

inline double CodeError(float measured, double truth) {
  return chipsnap::CodeDifference(measured, truth);
}

}  // namespace stctest
