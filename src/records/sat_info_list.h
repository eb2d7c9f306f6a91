// The satellites in view as the output thread reports them once per second: the payload of
// SAT-INFO-RESULT, read as is by the NMEA protocol. Records: TQkSatInfo, TQkSatInfoList.
#pragma once
#include <cstddef>

#include "common/types.h"

inline constexpr u32 kQkSatInfoEntries = 16;

struct TQkSatInfo {
  u8 svid;         // 1..32
  float snr;       // dB
  s32 elevation;   // degrees; negative below the horizon
  s32 azimuth;     // degrees clockwise from north
};
static_assert(sizeof(TQkSatInfo) == 16);

struct TQkSatInfoList {
  u16 count;  // 0..16
  TQkSatInfo entries[kQkSatInfoEntries];
};
static_assert(sizeof(TQkSatInfoList) == 260);
static_assert(offsetof(TQkSatInfoList, entries) == 4);
static_assert(offsetof(TQkSatInfo, snr) == 4 && offsetof(TQkSatInfo, elevation) == 8 &&
              offsetof(TQkSatInfo, azimuth) == 12);
