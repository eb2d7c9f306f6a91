// The per-satellite result of the signal processing, in the callers' lists and inside the
// raw-results record of a snap. 24 bytes; the byte offsets are fixed.
#pragma once
#include <cstddef>
#include "common/types.h"

// Status values of a measurement.
inline constexpr u16 kQkMeasGood = 0;      // detected clearly above the threshold
inline constexpr u16 kQkMeasNotFound = 2;  // excluded / not found
inline constexpr u16 kQkMeasWeak = 3;      // detected but weak

struct TQkSatMeasurement {
  u8 kind;             // detection kind (copied along by the acquisition)
  s8 svid;             // 1..32; 0 = empty
  u16 status;          // kQkMeas*, or 4, 5, 6 of the unaided acquisition
  float codePhase;     // chips, 0..1023 (the prepared navigation list holds metres here)
  float doppler;       // Hz (the prepared navigation list holds the range rate in m/s here)
  float snr;           // dB
  u16 dopplerRank;     // 0, or 123 / 125 / 127 from the tracking regressions
  u16 rangeRank;       // same values and rule as the Doppler rank
  s16 integrationMs;   // integration length at detection (aided search)
  u16 reserved;
};
static_assert(sizeof(TQkSatMeasurement) == 24);
static_assert(offsetof(TQkSatMeasurement, svid) == 1);
static_assert(offsetof(TQkSatMeasurement, status) == 2);
static_assert(offsetof(TQkSatMeasurement, codePhase) == 4);
static_assert(offsetof(TQkSatMeasurement, doppler) == 8);
static_assert(offsetof(TQkSatMeasurement, snr) == 12);
static_assert(offsetof(TQkSatMeasurement, dopplerRank) == 16);
static_assert(offsetof(TQkSatMeasurement, rangeRank) == 18);
static_assert(offsetof(TQkSatMeasurement, integrationMs) == 20);
