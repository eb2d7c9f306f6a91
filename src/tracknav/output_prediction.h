// Prediction of the navigation output between fixes, run by the output thread in a scratch
// region of its own (TrackingPredictionMemSize() bytes after the engine's main pad).
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "tracknav/altitude_control.h"

struct TQkNavResult;

// Propagates the last filter state dt seconds into nav.
int TrackPredictNonKalmanStateUpdate2(void* scratch, u32 scratchSize, const double ecef[3],
                                      void* reserved1, double dt, TQkNavResult* nav,
                                      void* reserved2, const TQkAgpsTime* reportTime,
                                      u8 satellitesUsed);
