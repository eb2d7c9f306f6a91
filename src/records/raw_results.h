// The measurements of one snap as signal processing leaves them for the navigation
// (824 bytes; the navigation history stores exactly these bytes per snap).
#pragma once
#include <cstddef>
#include "records/sat_measurement.h"
#include "common/time.h"

inline constexpr int kQkRawMeasurements = 33;

struct TQkRawResults {
  u8 state;             // 2 once the clock bias of a fix has been applied
  TQkAgpsTime time;     // measurement (snap) time
  float driftEstimate;  // ppm, written by the coherent searches
  u16 count;            // measurements in use
  TQkSatMeasurement measurements[kQkRawMeasurements];
  u16 integrationMs;    // integration length of the snap
  u8 reserved;
  u16 unaidedCount;     // measurements of the unaided acquisition
};
static_assert(sizeof(TQkRawResults) == 824);
static_assert(offsetof(TQkRawResults, time) == 4);
static_assert(offsetof(TQkRawResults, driftEstimate) == 16);
static_assert(offsetof(TQkRawResults, count) == 20);
static_assert(offsetof(TQkRawResults, measurements) == 24);
static_assert(offsetof(TQkRawResults, integrationMs) == 816);
static_assert(offsetof(TQkRawResults, unaidedCount) == 820);
