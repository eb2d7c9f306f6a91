// Seams of engine control whose owners are not built yet: the time calibration, the tracking
// navigation's (re)creation and the priority management. Each keeps its final signature and
// answers -2 (not available) until its module replaces it, except the calibration-point
// update, which is small enough to be the real one. QkStandInModeWait is the single state
// of the stand-in mode machines of the neighbouring subsystems.
#pragma once
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkThread;
struct TQkRawResults;

// Sets the time uncertainty (ms) and the calibration point: time with the oscillator counter
// read now. The counter read's result; -1 for null or without a hardware object.
int UpdateCalibrationTime(TQkAgpsData* data, TQkAgpsTime time, u32 uncertaintyMs);
// Whether the TCXO drift calibration holds at time (*valid 1) or not (0). -2 here, *valid 0.
int DriftValid(TQkAgpsData* data, u8* valid, TQkAgpsTime time);
// Subtracts the drift correction from the raw Dopplers. Nothing here; 0, -1 for null.
int AdjustRawResultsMeasurements(TQkRawResults* raw, float drift);
// Empties the drift-calibration window. Nothing to empty here; 0, -1 for null.
int FmDriftUpdateAndSaveResetSatCount(TQkAgpsData* data);
// Checks the long-term ephemeris against the fix. -2 here.
int LteIntegrityCheckStatus(TQkAgpsData* data);
// Registers / removes a thread's priority request. -2 here.
int FmDpmStart(TQkAgpsData* data, TQkThread* thread, u32 normalLevel, u32 config, u32 importance);
int FmDpmStop(TQkAgpsData* data, TQkThread* thread);

// A mode that is not built: waits up to 1 s on "ModeSwitch" of the engine context and
// returns -22, so a pass of the mode control ends instead of spinning.
int QkStandInModeWait(void* user, void* context, int previousResult);
