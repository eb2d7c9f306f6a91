// Entry points of the tracking navigation: attaching the work pad, creating the context, and
// one solution per snap (tracking, coarse-time, geotag and coarse-time initial position). Each
// solution copies the snap into a working record, fills the context's per-snap inputs and runs
// one of the solution machines below; the machines' steps live beside their own modules.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"
#include "records/geodesy_records.h"
#include "records/tracking.h"
#include "tracknav/altitude_control.h"

struct TQkAgpsData;
struct TQkHistory;
struct TQkNavResult;
struct TQkPredictedSatInfo;
struct TQkRawResults;

// Altitude-aiding mode of the creation, for callers without a setting of their own.
inline constexpr u32 kQkDefaultAltitudeMode = 1;

// Stores the work pad, its size, the predicted satellites, the history and the user pointer.
// 0; -1 for a null context.
int QkTrackingSetWorkPadParams(TQkTracking* t, u8* pad, u32 padSize,
                               TQkPredictedSatInfo* predicted, TQkHistory* history, void* user);

// (Re)initialises the context: clock terms kept, a full clear on clearAll 1, the defaults, the
// static-navigation setting, the initial altitude, the ionosphere and troposphere models.
// The ionosphere scaling's result; -1 for a null context.
int QkTrackingCreate(TQkTracking* t, u8* pad, u32 padSize, TQkPredictedSatInfo* predicted,
                     float clockDrift, TQkEcef startPosition, TQkHistory* history,
                     u32 platformType, u16 entrySpeed, void* user, s16 clearAll,
                     s16 initialAltitude, u32 createFlags, u32 startMode, void* heightDatabase);

// One tracking solution for a snap (TrackingNavSolutionSM). The machine's result; -5 with the
// outputs untouched when the work pad is short; -1 and nothing written for a null engine,
// tracking context, raw record, result or output pointer.
int QkTrackingNavigationPosition(TQkAgpsData* engine, u32 reserved, const TQkRawResults* raw,
                                 TQkNavResult* result, float* errorEstimate,
                                 TQkStartTrajectory start, u32 altitudeMode, u32 flags,
                                 u32 dopWord, u16 positionDelayMs, u32* altitudeDecision,
                                 s16* altitude, u32* outputFlags, const void* regressionParams);

// The coarse-time fix of a snap (CoarseTimeNavSolutionSM); the result is in *result and
// *errorEstimate.
void QkOffboardNavigationPosition(TQkAgpsData* engine, u32 reserved, const TQkRawResults* raw,
                                  TQkNavResult* result, float* errorEstimate, u32 altitudeMode,
                                  u32 flags, u16 positionDelayMs);
// The coarse-time initial-position search and the geotag fix: as the off-board fix, with the
// output flags cleared first and 0x8000 added when the coarse-time step raised its marker.
void QkCoarseTimeInitialPosition(TQkAgpsData* engine, u32 reserved, const TQkRawResults* raw,
                                 TQkNavResult* result, float* errorEstimate, u32 altitudeMode,
                                 u32 flags, u16 positionDelayMs, u32* outputFlags);
void QkGeoTagNavigationPosition(TQkAgpsData* engine, u32 reserved, const TQkRawResults* raw,
                                TQkNavResult* result, float* errorEstimate, u32 altitudeMode,
                                u32 flags, u16 positionDelayMs, u32* outputFlags);

// Copies of the context's per-satellite tables, positions and clock terms for a caller.
// Any output may be null. dt is the time since the previous snap, folded into +-302,400 s.
struct TQkCTNavData {
  TQkEnu satPositionLocal[kQkTrackingSlots];
  TQkEnu satVelocityLocal[kQkTrackingSlots];
  TQkEcef satPositionEcef[kQkTrackingSlots];
  TQkEcef satVelocityEcef[kQkTrackingSlots];
  TQkEcef userEcef;
  TQkLla userLla;
  double clockBias;   // m
  double clockDrift;  // m/s
};
int QkCTSetNavData(const TQkTracking* t, TQkCTNavData* data, TQkMeasTable* table, double* dt);

// The solution machines.
extern const TQkStateMachine kQkTrackingNavSolutionSM;
extern const TQkStateMachine kQkPrepareForNavSolutionSM;
extern const TQkStateMachine kQkTrackingNavSolution;
extern const TQkStateMachine kQkCoarseTimeNavSolutionSM;
extern const TQkStateMachine kQkOffBoardNavSolutionSM;
extern const TQkStateMachine kQkCoarseTimeInitialPositionSM;

// Steps of the filter machine that their own modules provide (filter_init, kalman_drivers,
// fusion, termination). The coarse-time initial position answers -2 until it exists.
int TrackingNavSolutionInit(void* user, void* engine, int previous);
int RunKalmanVelocity(void* user, void* engine, int previous);
int RunKalmanCombinedRangeVelocity(void* user, void* engine, int previous);
int FusionKalmanFilters(void* user, void* engine, int previous);
int TrackingNavSolutionManagerTerminate(void* user, void* engine, int previous);
int CoarseTimeInitialPosition(void* user, void* engine, int previous);
