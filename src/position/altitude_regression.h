// Altitude by regression over the heights of recent snapshot fixes held in the tracking
// context's altitude history: when the history is good enough, the regressed altitude with a
// robust spread and its acceptance, the re-arming and the end of a collection, and mean SNRs.
// The summary record `TQkAltRegSummary` is in records/nav_records.h (the tracking context
// holds one).
#pragma once
#include "common/types.h"
#include "position/delays.h"
#include "records/tracking.h"

// Work memory of CalcAltitudeByRegression for an older count c: 8 x (c + 19808) bytes for
// c below 54, else 158896.
u32 AltitudeRegressionMemSize(s16 olderCount);

// 1 when the history is good enough for the altitude now, else 0.
s16 CheckAltitudeQualityExitReg(const TQkTracking* t);

// Regressed altitude at the newest entry (index newest) over the older entries. 0 or more
// (the linear fit's result, -51 without convergence); -6 (logged) for a short work block, a
// null argument or fewer than 2 older entries.
int CalcAltitudeByRegression(void* work, u32 size, const TQkAltitudeHistoryEntry history[],
                             s16 newest, s16 olderCount, double* altitude, s16* reject,
                             s16* state, TQkAltRegSummary* summary);

// Re-arms a collection when more satellites or a better VDOP than the summary's are at hand. 0.
int NeedCalcAltDecision(TQkTracking* t, TQkAltRegSummary* summary);
// Ends a collection and clears the history. 0.
int NeedCalcAltClear(TQkTracking* t);

int CalcMeanSnrOfBuffer(const TQkAltitudeHistoryEntry history[], u32 n, float* mean);
int CalcMeanSnrOfSnap(const TQkPreparedList* list, float* mean);
