// Seams of engine control whose owners are not built yet: the measurement trace's Doppler
// shift, the tracking navigation's (re)creation and the priority management. Each keeps its
// final signature and answers -2 (not available) until its module replaces it, except the
// Doppler shift, which is small enough to be the real one. QkStandInModeWait is the single
// state of the stand-in mode machines of the neighbouring subsystems.
#pragma once
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkThread;

// Shifts the Doppler of every occupied measurement-trace slot by drift x 1.57542e9 / 1e6 Hz
// (subtracted). The few lines are the real ones; the results module takes them over.
// 0; -1 for null.
int QkAgpsUpdateSavedDoppler(TQkAgpsData* data, float driftPpm);
// Raises "_FM_" to its high level around a snap request / lowers it again. -2 here.
int FmHighPriorityEnter(TQkAgpsData* data);
int FmHighPriorityExit(TQkAgpsData* data);
// Empties the results ring and the saved aiding list. -2 here.
int ResetNmeaQueue(TQkAgpsData* data);
// Clears the current raw results, the navigation result and the snap aiding list. Clears the
// navigation result and the aiding list here and answers -2 (no raw results yet).
int ClearNavResults(TQkAgpsData* data);
// Clears the per-satellite results list. -2 here.
int FmSatResultsListClear(TQkAgpsData* data);
// (Re)creates the tracking navigation. -2 here.
int FmCreateTracking(TQkAgpsData* data);
// Registers / removes a thread's priority request. -2 here.
int FmDpmStart(TQkAgpsData* data, TQkThread* thread, u32 normalLevel, u32 config, u32 importance);
int FmDpmStop(TQkAgpsData* data, TQkThread* thread);

// A mode that is not built: waits up to 1 s on "ModeSwitch" of the engine context and
// returns -22, so a pass of the mode control ends instead of spinning.
int QkStandInModeWait(void* user, void* context, int previousResult);
