// A point of hardware time: the correlator chip's oscillator counter paired with the GPS time
// of the same instant. 20 bytes, the counter at offset 0 and the time at 8 (4-byte packing,
// so the record keeps its size on every target).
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
