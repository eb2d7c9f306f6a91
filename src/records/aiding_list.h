// The acquisition aiding of a snap: per satellite the expected Doppler and range and the look
// angles, as the aiding computations write it and the snap service and the searches read it.
#pragma once
#include <cstddef>
#include "common/types.h"

// Source flags of an entry.
inline constexpr u16 kQkAidingEphemeris = 0x01;    // broadcast ephemeris
inline constexpr u16 kQkAidingTraceDoppler = 0x02; // Doppler refreshed from the measurement trace
inline constexpr u16 kQkAidingFurther = 0x04;      // a further kind (counted apart)
inline constexpr u16 kQkAidingAlmanac = 0x08;
inline constexpr u16 kQkAidingSaEphemeris = 0x10;  // self-assisted ephemeris

// Angle scales: 65535 stands for pi/2 of elevation, +-32767 for +-pi of azimuth.
inline constexpr double kQkAidingElevationScale = 41720.876782109444;
inline constexpr double kQkAidingAzimuthScale = 10430.219195527361;

inline constexpr int kQkAidingEntries = 33;

struct TQkSatAiding {
  s8 svid;     // 1..32
  u8 reserved;  // written 0
  u16 flags;   // kQkAiding*
  float doppler;  // Hz
  float range;    // m
  u16 elevation;  // rad x kQkAidingElevationScale
  s16 azimuth;    // rad x kQkAidingAzimuthScale, clockwise from north
};
static_assert(sizeof(TQkSatAiding) == 16);
static_assert(offsetof(TQkSatAiding, flags) == 2);
static_assert(offsetof(TQkSatAiding, doppler) == 4);
static_assert(offsetof(TQkSatAiding, range) == 8);
static_assert(offsetof(TQkSatAiding, elevation) == 12);
static_assert(offsetof(TQkSatAiding, azimuth) == 14);

struct TQkAidingList {
  u16 count;
  TQkSatAiding entries[kQkAidingEntries];
};
static_assert(sizeof(TQkAidingList) == 532);
static_assert(offsetof(TQkAidingList, entries) == 4);
