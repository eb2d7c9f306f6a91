// Coherent-detector set-up on the simulated sky: one-satellite (or several) correlation snaps
// with the sky's own data bits placed in the channel records from the first bit edge, and one
// STC_C call with the engine's default thresholds.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/engine_defaults.h"
#include "records/coherent_matrix_set.h"
#include "records/sat_measurement.h"
#include "records/sp_thresholds.h"
#include "sim/sky/coherent_aiding.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/range_gate_snap.h"
#include "support/sky_visible.h"
#include "tracking/stc_c.h"
#include "tracking/stc_nc.h"

namespace cohtest {

struct TDetection {
  int rc = -1;
  u16 count = 0;
  TQkSatMeasurement results[33]{};
  const TQkSatMeasurement* Find(int prn) const {
    for (int i = 0; i < count; ++i)
      if (results[i].svid == prn && results[i].status != kQkMeasNotFound) return &results[i];
    return nullptr;
  }
};

inline TQkSpThresholds DefaultThresholds() {
  TQkSpThresholds t{};
  QkDefaultsThresholds(&t);
  return t;
}

// How the records' bits are filled.
enum class EBits { Truth, Unknown, WrongEdge };

// The sky's bits from the first data-bit edge of channel c on, into its record (60 bits), the
// record's bit-edge offset on that edge (ms from the snap start). WrongEdge: the same bits
// inverted and placed 10 ms off the edge.
inline void PlaceBits(TSky* sky, rgsnap::TCapture& cap, size_t c, EBits how) {
  TQkSnapChannel& r = cap.request.channels[c];
  const rgsnap::TChannelTruth& t = cap.truth[c];
  u8 raw[64] = {};
  ASSERT_EQ(SkyWipeOffBits(sky, t.prn, SkyTimeAdd(t.edgeTime, 0.08), 64, raw), 0);
  r.dataBitCount = 60;
  int edge = static_cast<int>(std::lround(t.bitEdgeMs));
  for (int j = 0; j < 60; ++j) {
    const s8 bit = raw[j] == 1 ? 1 : -1;
    r.dataBits[j] = how == EBits::Truth ? bit : (how == EBits::Unknown ? 0 : static_cast<s8>(-bit));
  }
  if (how == EBits::WrongEdge) edge = (edge + 10) % 20;
  r.bitEdgeOffset = static_cast<s16>(edge);
}

// STC_C over the first `satellites` channels of the capture (the rest are the noise channels of
// the non-coherent detector).
inline TDetection DetectC(rgsnap::TCapture& cap, int satellites, TQkCoherentMatrixSet* set = nullptr,
                          TQkSpThresholds* thresholds = nullptr) {
  static thread_local std::vector<u8> pad(std::max(StcCWorkSize(30, 20), SpStcCWorkSize(30)));
  TQkSpThresholds local = DefaultThresholds();
  TQkSpThresholds* t = thresholds != nullptr ? thresholds : &local;
  TDetection d;
  const TQkSnapRequest& q = cap.request;
  d.rc = STC_C(q.sampleRate & 0xFF, &d.count, d.results, cap.request.channels, static_cast<u16>(satellites),
               q.channelCount, cap.data.data(), static_cast<int>(q.snapLength), q.sampleRate >> 8, pad.data(),
               static_cast<u32>(pad.size()), &t->ncfix, 0, 0, 0, 0, set);
  return d;
}

inline TDetection DetectNC(rgsnap::TCapture& cap) {
  static thread_local std::vector<u8> pad(STCNC_MemSize());
  TQkSpThresholds t = DefaultThresholds();
  TDetection d;
  u16 used = 0;
  const TQkSnapRequest& q = cap.request;
  d.rc = STC_NC(q.sampleRate & 0xFF, &d.count, d.results, cap.request.channels, q.detectorChannelCount,
                q.channelCount, cap.data.data(), static_cast<int>(q.snapLength), 0, 1, q.sampleRate >> 8,
                pad.data(), static_cast<u32>(pad.size()), &t.ncfix, cap.snapTime, 0, 0, &used);
  return d;
}

inline double CodeError(float measured, double truth) { return chipsnap::CodeDifference(measured, truth); }

}  // namespace cohtest
