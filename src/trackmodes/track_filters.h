// Tracking-mode bookkeeping around the snaps: the number of code-phase windows per satellite,
// the download list and the subframe collections at tracking entry, the elevation filter of a
// snap's measurements and the periodic look for satellites whose ephemeris is due. Runs on
// "_FM_".
#pragma once
#include "common/types.h"

struct TQkAgpsData;
struct TQkAidingList;

// Raises the half-ranges factor to 2 while at most 3 satellites are aided (not for NCFIX
// snaps), and drops it back to 1 once more are. 0.
int UpdateHalfRangesFactor(TQkAgpsData* data);
// At tracking entry: rebuilds the download list from the satellites above the elevation
// limit, stops asking for subframes already received and clears the subframe collections of
// satellites no longer downloaded (and the subframes still needed). 0.
int checkAWTRequiredflags(TQkAgpsData* data);
// Keeps in the download list only the satellites of `above` that lack ephemeris aiding and
// valid ephemeris and still need a subframe. 0.
int updateAWTDownloadList_Updated(TQkAgpsData* data, const TQkAidingList* above);
// 1 when the measurement list holds more than 6 entries.
int FilterByElevationCond(void* user, void* context, int loopCount, int previous);
// Takes the measurements at or below the elevation limit out of the list (keeping at least 6)
// into the side list. -1 null; -22 aborts; -8 when the extra measurements cannot follow;
// else previous.
int FilterByElevation(void* user, void* context, int previous);
// Every look-for-new-satellites period: asks for subframes 1-3 of every unaided satellite
// above the mask whose ephemeris the aiding manager says is due. previous, or the last
// manager or request result.
int LookForNewSatsAbove(void* user, void* context, int previous);
