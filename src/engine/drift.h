// TCXO drift calibration: whether the saved drift calibration still holds, its recalibration
// from the satellite counts of successive fixes, its save to the "drift" configuration, the
// drift uncertainty that sizes the Doppler searches and the Doppler corrections that follow
// the drift. Runs on the flow-manager thread.
#pragma once
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkRawResults;

// A saved drift this old (s) still holds; an older one is recalibrated while it is used.
inline constexpr s64 kQkDriftRecalibrationAgeS = 2419200;  // 28 days
// Ageing of the oscillator is given per this many seconds (52 weeks).
inline constexpr double kQkDriftAgeingPeriodS = 31449600.0;

// Whether the drift calibration holds at time: *valid 1, else 0 (none, older than the
// configured expiry period, or in the future: then also marked out of date). A calibration
// older than 28 days starts a recalibration. The first check of the process without a
// calibration asks for the TLM and predicted bits to be reset. 0; -1 for null arguments.
int DriftValid(TQkAgpsData* data, u8* valid, TQkAgpsTime time);
// The same check at start against the engine clock; an unusable calibration sends the engine
// to the unaided start. 0, -3 for a calibration too old or in the future; -1 for null.
int CheckDriftCalibrationCondition(TQkAgpsData* data);
// One calibration step after a navigation solution: collects the fixes' satellite counts
// while the drift is out of date or moved by more than the save threshold, and saves the
// drift once the counts reach the required sum. 0; -1 for null.
int FmDriftCalibration(TQkAgpsData* data, u8* exitFlag);
// Enters the latest fix's satellite count into the window. 0; -1.
int DriftValidate(TQkAgpsData* data);
// Empties the window. 0; -1.
int FmDriftUpdateAndSaveResetSatCount(TQkAgpsData* data);
// Saves the oscillator's drift (OscillatorDrift, plus the configured offset) with the current
// snap start's time: it becomes the configured drift, which the "drift" file holds. Sends
// "DriftSave" and asks "MANT" to write the file. 0; -1.
int DriftSave(TQkAgpsData* data);
// The oscillator's drift in ppm after a navigation call on a snap: the drift the chip took off
// that snap (that of the NCO step for the request's drift, plus the offset) plus the fix's
// clock drift, which is what was left over it. 0 for null.
float OscillatorDrift(const TQkAgpsData* data);
// When the drift at the last save passes the jump limit, the measurement trace follows the
// new drift and *exitFlag (may be null) is cleared: -19; else 0. -1 for a null context.
int DriftCheckForExitToHotStart(TQkAgpsData* data, u8* exitFlag);
// Drift uncertainty (ppm) at time: the sum of the ageing, production and temperature terms
// without a calibration, else the ageing term scaled by the calibration's age. 0; -1.
int QkApiGpsDriftErrLimitGet(TQkAgpsData* data, double* limit, TQkAgpsTime time);
// Drift uncertainty (ppm) for an unaided search, at the synchronised time, the engine clock
// or, without a valid RTC, the ageing term alone. 0; -1.
int AutonomousErrDriftLimitGet(TQkAgpsData* data, double* limit);
// Doppler search span in bins for a drift uncertainty (ppm): 2 x trunc(1.5 x limit + 7) - 1.
// A negative limit counts as 0; NaN and limits whose span passes 127 give 127.
s8 DriftErrorLimitToDopplerSpan(double limit);
// Subtracts (drift x 8.1 - 0.9) Hz from the Doppler of the first min(count, 33) measurements.
// 0; -1 for null.
int AdjustRawResultsMeasurements(TQkRawResults* raw, float drift);
// Doppler limit of the next search: 9 for a 64-ms request, or a 128-ms one without a saved
// aiding list; 0 otherwise and whenever the drift is out of date. 0; -1.
int QkApiGpsGetDopplerLimit(TQkAgpsData* data, u32* span);
