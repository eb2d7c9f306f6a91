// The cold start's earlier first-position and first-fix states: the first position computed
// on the flow-manager thread from the initial-position list and the saved best snap, with the
// measurement-history requirement of poor geometry; the clock-bias step and the first
// navigation fix in their older forms; and the conditions and end steps of the download. No
// mode machine runs these states.
#pragma once
#include "common/types.h"

struct TQkAgpsData;

inline constexpr u8 kQkHistoryLevelNormal = 16;
inline constexpr u8 kQkHistoryLevelPoorDop = 20;
inline constexpr double kQkHistoryPoorDop = 10.0;
inline constexpr u8 kQkEarlierGiveUpEphemerides = 6;  // more than this without a position
inline constexpr s32 kQkEarlierDownloadLimitS = 900;

// The history a first position asks for: with the DOP check passed (geometryFailed 0) and at
// most "MAX-SAT" measurements, the DOP-limit level becomes 16, or 20 when one of the three
// DOPs is 10 or more; fewer history entries with more than 2 valid-ephemeris satellites than
// that give -3 ("aGW") and leave the level set; enough clear it again. 0 otherwise.
int QkEarlierHistoryRequirement(TQkAgpsData* data, const double dops[3], u32 measurements,
                                bool geometryFailed);
// A failed first position: with the DOP-limit level clear, the best snap is dropped and more
// than 6 downloaded ephemerides switch to the unaided cold start (-22), else the required
// count rises above both itself and the downloaded count. The result to return.
int QkEarlierFirstPositionFailure(TQkAgpsData* data, int result, bool geometryFailed);

// Actions (user, engine context, previous result).
// First position on "_FM_"; a cancelled snap is recovered first (HandleHardwareRecovery with
// -104, whose failure is returned). The fix's result, -3 for too little history, -22 on abort
// or a switch to the unaided cold start.
int CalcInitialPosition(void* user, void* context, int previous);
// The live clock-bias step, refused (-3) before the week is known; a failure asks for one more
// ephemeris ("aFT").
int ClockBiasFineSync(void* user, void* context, int previous);
// The live first navigation fix, ending with the hand-over request. 0; -22 on abort.
int CalculateFirstFix(void* user, void* context, int previous);
int CheckEphDownloadDuration(void* user, void* context, int previous);  // 900 s: -22
int DownloadDataTermination(void* user, void* context, int previous);
int InitialPositionCheckStatus(void* user, void* context, int previous);  // 0
int SaveLocalFiles(void* user, void* context, int previous);
int SaveRawAidingFiles(void* user, void* context, int previous);          // previous

// Conditions (user, engine context, pass, previous result).
// The saved best snap holds at least 3 valid-ephemeris satellites (the best-snap check byte
// is its complement).
int SyncSMCond(void* user, void* context, int pass, int previous);
// The download goes on (see the source).
int DownloadDataCond(void* user, void* context, int pass, int previous);
