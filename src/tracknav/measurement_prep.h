// Measurement preparation of a tracking solution: the snap's weak and malformed entries
// dropped, the snap recorded in the navigation history, the satellites predicted and put into
// the local frame about the user, low satellites excluded and the atmospheric delays removed.
// Also the small routines the other solution steps share.
#pragma once
#include "common/types.h"
#include "records/geodesy_records.h"

struct TQkRawResults;
struct TQkTracking;

inline constexpr float kQkPrepareMinSnr = 0.5f;      // dB: weaker entries are dropped
inline constexpr u32 kQkPredictionSources = 10;      // ephemeris and SA ephemeris
inline constexpr s32 kQkExtrapolateSatellites = 0;  // 0: the full prediction every snap
inline constexpr s32 kQkFullPredictionEpochs = 20;   // full predictions while below
inline constexpr u32 kQkPredictionReuseSeconds = 6;  // cached state reused for up to 6 s
inline constexpr int kQkHistoryPopsAtMost = 6;

// State action of the first row of every solution machine (context = the engine record):
// the delay step's result, or -6 with the preparation-failure marks set to -1.
int PrepareForNavSolutionCalculation(void* user, void* engine, int previous);
// Field by field; at most 33 entries; the entries' trailing bytes and the unaided count stay.
void CopyRawResults(const TQkRawResults* from, TQkRawResults* to);
// Updates the initialisation request; returns previous.
int TrackingNavSolutionKalInit(void* user, void* engine, int previous);
// The fixes, regressions and satellite aiding of the position folder read the filter's state
// under their own names: the current position as the reference point, the current trajectory
// as the first and the range-filter trajectory as the second. Share writes the filter's state
// there, Take reads back what a regression changed.
void QkTrackingShareState(TQkTracking* t);
void QkTrackingTakeState(TQkTracking* t);
// Altitude parameters of a (re)initialisation. 0; -1 for a null context.
int SetInitAltParams(TQkTracking* t);
// 1 when no satellite is usable or fewer than 3 look at the candidate from above, else 0.
int CT_LOS_calc(TQkTracking* t, TQkEcef* candidateEcef, TQkLla candidate);
