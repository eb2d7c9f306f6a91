// Stand-ins for the tracking navigation services that engine control calls before the
// filter exists: the prediction between fixes and its scratch size. A module that builds one
// deletes its line here.
#pragma once
#include "common/time.h"
#include "common/types.h"

struct TQkNavResult;

inline constexpr u32 kQkTrackingPredictionMemSize = 149664;

u32 TrackingPredictionMemSize();
// Propagates the last filter state dt seconds into nav. -2 here.
int TrackPredictNonKalmanStateUpdate2(void* scratch, u32 scratchSize, const double ecef[3],
                                      void* reserved1, double dt, TQkNavResult* nav,
                                      void* reserved2, const TQkAgpsTime* reportTime,
                                      u8 satellitesUsed);
