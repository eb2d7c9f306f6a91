// What a receiver predicts for a coherent search of the simulated sky, from the sky's own
// navigation message (IS-GPS-200 Rev. N, 20.3.2: 30-bit words, 20-ms data bits, subframes of
// 6 s): the wipe-off bit array of a snap and a measurement trace of chosen ages.
// Records: TSkyTraceTime.
#pragma once
#include "common/types.h"
#include "sim/sky/sky.h"

// GPS time of a satellite's last measurement.
struct TSkyTraceTime {
  u16 week;    // full GPS week
  u32 second;  // whole seconds of week
};

inline constexpr int kSkyTraceSlots = 33;  // slot prn - 1

// Wipe-off bits of prn for a snap whose first sample the receiver's clock stamps snapStart:
// bits[j] is the data bit transmitted in the 20 ms of satellite time that begin
// snapStart - 80 ms + 20 j ms (the bit covering the middle of that interval), as the byte 1 for
// bit 0 and 0xFF (-1) for bit 1. Result 0; -1 for bad arguments (prn outside 1..32, count
// outside 0..64, null bits); -9 (EQkNotFound) when prn has no ephemeris in the sky.
int SkyWipeOffBits(const TSky* sky, int prn, const TSkyTime& snapStart, int count, u8* bits);

// Measurement trace of the given satellites: trace[prn - 1] = snapTime - ages[i] seconds
// (whole seconds; a negative age lies after the snap). Slots of other satellites are left as
// they are; PRNs outside 1..32 are ignored.
void SkyMeasurementTrace(const TSkyTime& snapTime, const int* prns, const double* ages, int n,
                         TSkyTraceTime trace[kSkyTraceSlots]);
