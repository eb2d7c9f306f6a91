// A point of hardware time: the correlator chip's oscillator counter paired with the GPS time
// of the same instant. 20 bytes, the counter at offset 0 and the time at 8 (4-byte packing,
// so the record keeps its size on every target). Also the snap timing that every snap-start
// calculation leaves for the engine's time keeping. Records: TQkHwTimePoint, TQkSnapTiming.
#pragma once
#include <cstddef>

#include "common/time.h"
#include "common/types.h"

#pragma pack(push, 4)
struct TQkHwTimePoint {
  u64 ticks;         // oscillator counter value
  TQkAgpsTime time;  // GPS time of that count
};
#pragma pack(pop)
static_assert(sizeof(TQkHwTimePoint) == 20);
static_assert(offsetof(TQkHwTimePoint, time) == 8);

// The snap timing keeps the handset's 4-byte packing of its 64-bit members (48 bytes).
#pragma pack(push, 4)
// Written by the snap-start calculation for its caller.
struct TQkSnapTiming {
  TQkHwTimePoint start;
  u32 marker;  // ms marker taken at the counter read
  u64 ticksNow;
  u8 zero[8];
  f64 ticksPerSecond;  // drift-corrected oscillator rate
};
#pragma pack(pop)
static_assert(sizeof(TQkSnapTiming) == 48);
static_assert(offsetof(TQkSnapTiming, marker) == 20 && offsetof(TQkSnapTiming, ticksNow) == 24);
static_assert(offsetof(TQkSnapTiming, ticksPerSecond) == 40);
