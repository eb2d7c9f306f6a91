// The measurement trace of the engine context: per satellite the last good measurement and its
// time, kept by the result handling and read by the aiding refresh and the coherent hot-start
// search (the age of each satellite's last measurement). Record: TQkMeasTraceSlot.
#pragma once
#include <cstddef>

#include "records/sat_measurement.h"
#include "common/time.h"

inline constexpr int kQkMeasTraceSlots = 33;  // slot n holds satellite n + 1

struct TQkMeasTraceSlot {
  TQkSatMeasurement measurement;
  TQkAgpsTime time;  // GPS time of the measurement
};
static_assert(sizeof(TQkMeasTraceSlot) == 36);
static_assert(offsetof(TQkMeasTraceSlot, time) == 24);
