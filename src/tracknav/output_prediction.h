// Prediction of the navigation output between fixes, run by the output thread in a scratch
// region of its own (TrackingPredictionMemSize() bytes after the engine's main pad).
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "tracknav/altitude_control.h"

struct TQkNavResult;

// Carries the fix nav (its velocity, north, east, up) dt seconds on from its ECEF position
// with the filter's constant-acceleration model: latitude, longitude, ECEF position,
// satellites used and the second PDOP written, status 0, the height and the flags kept. -6
// with nav unchanged for a region shorter than TrackingPredictionMemSize() ("a1gt"), a null
// position, or dt <= 0 ("a1gr"); -6 with status 2 for a position at the Earth's centre
// ("a1gp"). Uses nothing of the tracking context.
int TrackPredictNonKalmanStateUpdate2(void* scratch, u32 scratchSize, const double ecef[3],
                                      void* reserved1, double dt, TQkNavResult* nav,
                                      void* reserved2, const TQkAgpsTime* reportTime,
                                      u8 satellitesUsed);
