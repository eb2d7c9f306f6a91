// The range-gate data of a correlation snap as the tracking detectors read it: rows of 1, 2 or
// 4 ms, every channel's gates stored last gate first, each gate a pair of signed bytes with the
// real part at the higher address. With 30 gates a satellite spans two hardware channels of 15
// gates (gates 15..29 in the first, 0..14 in the second, whose values are brought to the first
// one's scale by 2^(e1 - e2)). Pure address arithmetic; nothing here touches the bytes' values.
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

inline constexpr u32 kQkDoubleRangeGates = 30;   // gate count of the double-range-gate layout
inline constexpr u32 kQkHwChannelGates = 15;     // gates of one hardware channel in that layout
inline constexpr u32 kQkMaxLayoutGates = 30;     // strides are defined up to here

// The C/A code length in chips used by the detectors' code-phase arithmetic: 1023.
int GetSnapCodeSize();

// Where one detector call finds its gates.
struct TQkRangeGateLayout {
  u32 gates;      // G of the call (1..30)
  u32 rowStride;  // bytes from one row to the next
  u32 noiseGates; // gates of the noise row (G, or 15 with 30 gates)
  u32 noiseBase;  // byte offset of the noise row's slot in row 0
};

// Layout of a call with gates G, channels C (the noise channel last) and hardware channels H
// (read only with 30 gates: the noise row is then hardware channel min(H, 13) - 1).
TQkRangeGateLayout QkRangeGateLayout(u32 gates, u32 channels, u32 hwChannels);

// Byte offset of gate g of channel s in row r of a plain layout (C channels of G gates).
constexpr u32 QkRangeGateOffset(u32 row, u32 channel, u32 gate, u32 gates, u32 channels) {
  return row * channels * gates * 2 + (channel * gates + gates - 1 - gate) * 2;
}

// Byte offset in row 0 of gate g of satellite s under layout l (the 30-gate pairing included).
inline u32 QkRangeGateSlot(const TQkRangeGateLayout& l, u32 channel, u32 gate) {
  return (channel * l.gates + l.gates - 1 - gate) * 2;
}
// Byte offset in row 0 of gate g of the noise row.
inline u32 QkRangeGateNoiseSlot(const TQkRangeGateLayout& l, u32 gate) {
  return l.noiseBase + (l.noiseGates - 1 - gate) * 2;
}

// The exponent difference d by which gate g must be scaled (x 2^d) before use: e1 - e2 for the
// gates of the second hardware channel of a 30-gate satellite, else 0.
inline int QkRangeGateScaleExponent(u32 gates, u32 gate, s32 exponent1, s32 exponent2) {
  return gates == kQkDoubleRangeGates && gate < kQkHwChannelGates ? exponent1 - exponent2 : 0;
}

// The gate value at a slot: real part from the higher byte, imaginary from the lower.
inline TQkComplexS8 QkRangeGateValue(const u8* data, u32 offset) {
  return {static_cast<s8>(data[offset + 1]), static_cast<s8>(data[offset])};
}
