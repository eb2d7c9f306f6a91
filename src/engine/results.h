// Publishing the results of a snap: the results ring that the output thread drains, the
// navigation call on the current raw results, the measurement trace that refreshes aiding
// Dopplers, the (re)creation of the tracking navigation and the altitude-aiding and heading
// decisions made around a fix.
#pragma once
#include <atomic>

#include "common/time.h"
#include "common/types.h"
#include "records/agps_data.h"

// Navigation-result status values.
inline constexpr s32 kQkNavFix = 0;
inline constexpr s32 kQkNavNoFix = 2;
inline constexpr s32 kQkNavLowQuality = 5;
inline constexpr s32 kQkNavRegressionCollecting = 7;
inline constexpr s32 kQkNavRegressionSolution = 8;
inline constexpr s32 kQkNavRegressionReset = 9;
inline constexpr s32 kQkNavFilterReset = 10;
inline constexpr s32 kQkNavResetOutsideTracking = 11;
// Navigation-result flags.
inline constexpr u8 kQkNavFlagPredicted = 0x1;
inline constexpr u8 kQkNavFlagNotPredictable = 0x2;
inline constexpr u8 kQkNavFlagVelocityRegression = 0x4;
inline constexpr u8 kQkNavFlagPositionRegression = 0x8;
inline constexpr u8 kQkNavFlagLowSpeed = 0x10;
// No initial altitude.
inline constexpr s16 kQkAltitudeNone = static_cast<s16>(0x8000);
// Oldest trace measurement (s) that refreshes an aiding Doppler unless configured otherwise.
inline constexpr u8 kQkTraceAgeLimitDefault = 30;

// The prediction counter is counted by the navigation call and by the output thread.
inline u8 QkAgpsPredictionCounterLoad(const TQkAgpsData* data) {
  return std::atomic_ref<u8>(const_cast<u8&>(data->predictionCounter)).load();
}
inline void QkAgpsPredictionCounterStore(TQkAgpsData* data, u8 value) {
  std::atomic_ref<u8>(data->predictionCounter).store(value);
}

// Whether a snap may reset the tracking navigation: 1 yes. The tracking modes install it at
// create; without one no snap counts as good for a reset.
using TQkNavResetCheck = int (*)(TQkAgpsData* data, const TQkRawResults* raw);
void QkAgpsSetNavResetCheck(TQkNavResetCheck check);

// Creates the ring ("navInfoHistory"), the "SharedResults", "SatResultsList" and "SatList"
// locks and the output thread's prediction area; QkAgpsResultsFree undoes it (the thread must
// have ended). The first error.
int QkAgpsResultsCreate(TQkAgpsData* data);
int QkAgpsResultsFree(TQkAgpsData* data);

// Publishes one result into the ring and wakes the output thread. raw, nav and aiding may be
// null (then empty). A raw count above 33 is clamped; measurements of satellites outside
// 1..32 are kept as they are but never read as satellites. -1 for a null context.
int QkAgpsHandleResults(TQkAgpsData* data, const TQkRawResults* raw, const TQkNavResult* nav,
                        const TQkAidingList* aiding, u8 computeAiding);
// Marks the position unknown (under "SharedResults"): from the start of a cold or hot start
// until QkAgpsHandleResults publishes a fix (status 0 with satellites used), results do not
// wake the output thread, which then reports one no-fix a second on the engine clock; the
// results of a long multi-block snap all carry its start time and would otherwise hold the
// reports back for the whole snap. 0; -1 null.
int QkAgpsPositionUnknownSet(TQkAgpsData* data);
// Runs the tracking navigation on the current raw results into the navigation result.
// callNumber says which of the mode's calls this is (logged). 0, -1 null, -1127 failed
// navigation (also sent as a notification, and the drift window restarts).
int FmCallNavSolution(TQkAgpsData* data, u32 callNumber);
// Clears the current raw results, the navigation result and the snap aiding list. 0; -1.
int ClearNavResults(TQkAgpsData* data);
// Empties the results ring and the saved aiding list (under "SharedResults"). 0; -1.
int ResetNmeaQueue(TQkAgpsData* data);
// (Re)creates the tracking navigation; its result.
// The initial altitude FmCreateTracking gives the tracking: the configured one, else the
// height of lastPositionEcef when it holds a position near the Earth's surface, else the last
// position's altitude; the regression's altitude in regression state 6, the current fix's
// height while tracking. kQkAltitudeNone for a null engine.
s16 FmTrackingInitialAltitude(const TQkAgpsData* data);
int FmCreateTracking(TQkAgpsData* data);

// The measurement trace (slot n for satellite n + 1).
int QkAgpsSaveMasurmentTrace(TQkAgpsData* data, TQkSatMeasurement* measurements,
                             const TQkAgpsTime* time, u16 count);
int QkAgpsMeasurementTraceClear(TQkAgpsData* data);
// Subtracts drift x 1.57542e9 / 1e6 Hz from every occupied trace slot's Doppler. 0; -1.
int QkAgpsUpdateSavedDoppler(TQkAgpsData* data, float driftPpm);
// Refreshes the list's Dopplers from trace measurements at most the configured age old at
// time, and moves the refreshed entries to the front. The last age computation's result.
int QkAgpsUpdateAiding(TQkAgpsData* data, TQkAidingList* list, TQkAgpsTime time);

// Altitude-aiding mode for a fix at position (degrees, m): 4 database, 1 free, 2 held.
int FmCheckAndSetAltParams(TQkAgpsData* data, const double position[3], double heightLimit,
                           double uncertainty, double secondUncertainty, u8* modeOut);
int FmUpdateAltRequestFlag(TQkAgpsData* data, const TQkNavResult* nav, u32 spare, u8* modeOut);
// 1 when the terrain-height database is on and gives a height (not -1) at position (degrees).
int IsDatabaseLatitudeValid(TQkAgpsData* data, const double position[3]);
// Sets, keeps or clears the low-speed flag of the navigation result. 0; -1.
int HeadingReportDecision(TQkAgpsData* data);
