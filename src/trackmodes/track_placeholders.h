// Steps of the tracking pass that later parts of the tracking modes fill in: each action here
// returns its previous result (or 0 for the plain functions) and each condition diverts its
// row, so a pass runs its snap set-up, snap and bookkeeping rows around them. A module that
// builds one deletes its line here and points its row at the real one.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

// The verify-HOW pass (track-loop row 4).
extern const TQkStateMachine VerifyHowSM;
int VerifyHowCond(void* user, void* context, int loopCount, int previous);

// Single-track rows.
int SendVerifyEphBitsJob(void* user, void* context, int previous);
int EphemerisBitsVerificationCond(void* user, void* context, int loopCount, int previous);

// The ephemeris-bits verification inside a download snap. The row passes on.
int EphemerisBitsVerification(void* user, void* context, int previous);
