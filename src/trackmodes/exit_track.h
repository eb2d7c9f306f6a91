// Leaving tracking. After each snap's fix an exit score grows while the fix uses fewer than
// four satellites (weighted by the satellites used, doubled in the grace time after entry);
// each threshold it crosses widens the code-phase windows of every satellite (the half-ranges
// factor) and, when they cannot widen further, tracking is left for hot start. At the end of
// every pass a failure counter leaves for the unaided cold start after failed verify-HOW
// passes, for hot start after failed passes, and for the aided cold start after passes
// without a good fix. The first pass compares the stored almanac with the ephemeris and
// discards and requests it again when the almanac predicts a satellite the ephemeris does not
// see. Runs on "_FM_".
#pragma once
#include "common/types.h"

struct TQkAgpsData;
struct TQkAidingList;
struct TQkNavResult;

// Exit-score steps by half-ranges factor 1..4; the threshold of factor f is their sum up to f.
inline constexpr u32 kQkExitScoreStep[4] = {300, 600, 200, 100};
// Largest half-ranges factor the exit score may reach; the setting is held to 1..3.
inline constexpr u16 kQkMaxHalfRangesFactorLimit = 3;

// The cumulative exit threshold of factor f (f held to 1..4).
u32 ExitTrackThreshold(u32 factor);
// Scores one snap (navResult of the snap, trackingPeriod in 0.1 s) and widens the windows.
// 0 when tracking must be left, else 1 (also for null arguments).
int UpdateExitTrackTable(TQkAgpsData* data, u32* score, const TQkNavResult* navResult,
                         u32 trackingPeriod);
// Single-track row 18: -19 when the score leaves tracking, else previous when it failed, else
// the last detection result.
int SingleTrackCheckCriteria(void* user, void* context, int previous);
// Single-track row 20: 0 or -19 (the next mode prepared by the engine's exits).
int UpdateFailureCounter(void* user, void* context, int previous);

// 1 in the first pass after tracking entry.
int CheckAndUpdateAlmanacDataCond(void* user, void* context, int loopCount, int previous);
// Single-track row 21: the almanac check. 0 (also when the request could not be sent).
int CheckAndUpdateAlmanacData(void* user, void* context, int previous);
// Both lists emptied, then the satellites predicted for the calibration time from the almanac
// (mask 0) and from the ephemeris (3 degrees). 0; -1 null.
int CalcAidingByAlmanacAndEphemeris(TQkAgpsData* data, TQkAidingList* almanacList,
                                    TQkAidingList* ephemerisList);
// Walks the almanac list: a satellite the ephemeris list holds sets *matched; one it does not
// hold whose almanac has not expired sets *matched and clears *consistent ("aMJ") and ends the
// walk. 0; -1 null.
int CheckAlmanacValidation(TQkAgpsData* data, const TQkAidingList* almanacList,
                           const TQkAidingList* ephemerisList, u8* matched, u8* consistent);
