// Range-gate layout of a correlation snap (see range_gate.h).
#include "tracking/range_gate.h"

#include <algorithm>

#include "common/gps_constants.h"

// Tells the detectors where a satellite's gates and the noise row lie in the snap data.
int GetSnapCodeSize() { return kQkCaCodeLength; }

TQkRangeGateLayout QkRangeGateLayout(u32 gates, u32 channels, u32 hwChannels) {
  TQkRangeGateLayout l{};
  l.gates = gates;
  if (gates == kQkDoubleRangeGates) {
    l.rowStride = hwChannels * kQkHwChannelGates * 2;
    l.noiseGates = kQkHwChannelGates;
    // Hardware channels beyond 13 leave the noise row where it is: with 16 of them it starts at
    // byte 12 * 30 = 360.
    const u32 noise = std::min<u32>(hwChannels, 13u);
    l.noiseBase = noise > 0 ? (noise - 1) * kQkHwChannelGates * 2 : 0;
  } else {
    l.rowStride = channels * gates * 2;
    l.noiseGates = gates;
    l.noiseBase = channels > 0 ? (channels - 1) * gates * 2 : 0;
  }
  return l;
}
