// The prepared list: a snap's measurements turned into ranges and range rates for the
// navigation.
#pragma once
#include "common/types.h"
#include "records/sat_measurement.h"

// The snap's measurements as the navigation uses them: range (m, delays removed) in the code
// phase field, range rate (m/s) in the Doppler field; per measurement position the exclusion
// marker (-1 = excluded for this snap) and the satellite number the SNR log prints.
inline constexpr int kQkPreparedEntries = 33;
struct TQkPreparedList {
  TQkSatMeasurement entries[kQkPreparedEntries];
  s16 svid[kQkPreparedEntries];
  s16 exclusion[kQkPreparedEntries];
  s16 satelliteCount;
  s16 measurementCount;
};
