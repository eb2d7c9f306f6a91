// Stand-ins for the tracking navigation services that engine control calls before the
// filter exists: creation, parameters, the per-snap solution (which answers "no fix") and
// the prediction between fixes. A module that builds one deletes its line here.
#pragma once
#include "common/time.h"
#include "common/types.h"

struct TQkTracking;
struct TQkPredictedSatInfo;
struct TQkHistory;
struct TQkRawResults;
struct TQkNavResult;

inline constexpr u32 kQkTrackingPredictionMemSize = 149664;

// Initialises the tracking context. -2 here.
int QkTrackingCreate(TQkTracking* tracking, void* scratch, u32 scratchSize,
                     TQkPredictedSatInfo* predicted, void* reserved1, void* reserved2,
                     const double lastPosition[3], TQkHistory* history, int platformType,
                     u32 parameter, void* area, int one, s16 initialAltitude, u32 createFlags,
                     void* regressionState, void* heightDatabase);
// Hands the tracking context its scratch memory. -2 here.
int QkTrackingSetWorkPadParams(TQkTracking* tracking, void* workPad, u32 workPadSize);
// One position solution for a snap: here the result is status 2 (no fix), no output flags,
// and 0.
int QkTrackingNavigationPosition(void* engine, const TQkRawResults* raw, TQkNavResult* nav,
                                 u32 callFlags, u32 satelliteMask, u8 trackingByte,
                                 void* filterState, u32* outFlags);
// The off-board variant of the solution. -2 here.
int QkOffboardNavigationPosition(void* engine, const TQkRawResults* raw, TQkNavResult* nav,
                                 u32 callFlags, u32 satelliteMask, u8 trackingByte,
                                 void* filterState, u32* outFlags);
u32 TrackingPredictionMemSize();
// Propagates the last filter state dt seconds into nav. -2 here.
int TrackPredictNonKalmanStateUpdate2(void* scratch, u32 scratchSize, const double ecef[3],
                                      void* reserved1, double dt, TQkNavResult* nav,
                                      void* reserved2, const TQkAgpsTime* reportTime,
                                      u8 satellitesUsed);
