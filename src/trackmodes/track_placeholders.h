// Steps of the tracking pass that later parts of the tracking modes fill in: each action here
// returns its previous result (or 0 for the plain functions) and each condition diverts its
// row, so a pass runs its snap set-up, snap and bookkeeping rows around them. A module that
// builds one deletes its line here and points its row at the real one.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

// The aiding-while-tracking gate (track-loop row 0).
int AidingWhileTrackingCond(void* user, void* context, int loopCount, int previous);

// Plain steps of the tracking entry. 0.
int ClearAlmanacPage25Data(TQkAgpsData* data, int all);

// Steps of the download snaps while tracking that later parts fill in: the almanac, TLM and
// NCFIX branches of the aiding pass. Rows pass on.
extern const TQkStateMachine HandleAlmanacSF;
extern const TQkStateMachine DownloadTlm;
extern const TQkStateMachine Ncfix;
