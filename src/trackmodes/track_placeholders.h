// Steps of the tracking pass that later parts of the tracking modes fill in: each action here
// returns its previous result (or 0 for the plain functions) and each condition diverts its
// row, so a pass runs its snap set-up, snap and bookkeeping rows around them. A module that
// builds one deletes its line here and points its row at the real one.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

// Aiding while tracking (track-loop row 0) and the verify-HOW pass (track-loop row 4).
extern const TQkStateMachine FmAidingWhileTrackingMode;
extern const TQkStateMachine VerifyHowSM;
int AidingWhileTrackingCond(void* user, void* context, int loopCount, int previous);
int VerifyHowCond(void* user, void* context, int loopCount, int previous);

// Single-track rows.
int AdaptiveSnapAdjustLength(void* user, void* context, int previous);
int AdaptiveSnapLengthCond(void* user, void* context, int loopCount, int previous);
int SwitchSensitivity(void* user, void* context, int previous);
int SwitchSensitivityCond(void* user, void* context, int loopCount, int previous);
int Minus160(void* user, void* context, int previous);
int Minus160Cond(void* user, void* context, int loopCount, int previous);
int SendVerifyEphBitsJob(void* user, void* context, int previous);
int EphemerisBitsVerificationCond(void* user, void* context, int loopCount, int previous);
int AdaptiveSnapGetData(void* user, void* context, int previous);
int SingleTrackCheckCriteria(void* user, void* context, int previous);
int UpdateFailureCounter(void* user, void* context, int previous);
int CheckAndUpdateAlmanacData(void* user, void* context, int previous);
int CheckAndUpdateAlmanacDataCond(void* user, void* context, int loopCount, int previous);

// Plain steps of the tracking entry. 0.
int AdaptiveSnapHistoryClear(TQkAgpsData* data);
int ClearAlmanacPage25Data(TQkAgpsData* data, int all);
