// The aided cold start's detection: one long raw snap taken in 128-ms blocks on "_FM_" while
// job 15 on "JENF" searches the aided satellites in it. At block 0 the job is posted; at each
// further block the flow manager raises the data the job may read and wakes it; each new
// satellite of the job wakes the flow manager through the results event. Either side cancels
// the rest of the snap once enough satellites were found. The job's results are shared under
// "AidedNcfixResultsLock"; only satellites aided by ephemeris enter the engine's raw results.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkAidingList;

inline constexpr u32 kQkAidedBlockMs = 128;
inline constexpr u32 kQkAidedSnapMaxMs = 8192;
inline constexpr u32 kQkAidedJobKept = 10;         // aiding entries job 15 searches at most
inline constexpr u16 kQkAidedEphemerisMask = 0x15; // ephemeris, long-term and SA ephemeris
inline constexpr u32 kQkAidedCheckErrorM = 125000;  // reference error of a trusted location

// The aiding-check counter after a detection with aided satellites, found of them
// found and all satellites in the job's results (reference error in m).
s32 QkAidingCheckCounter(s32 counter, u32 refErrorM, u32 aided, u32 found, u32 all);

// Appends to the raw results, under the lock, the shared results beyond the raw count whose
// satellite is new and aided by ephemeris in aiding. 0; -1 for null.
int CopyResultsFromNcfixSharedBuffer(TQkAgpsData* data, const TQkAidingList* aiding);
// 1 when the raw results hold the minimum for success (first lowered to 5 once the search
// integrated 1024 or 2048 ms), else 0.
int NcfixStopSearching(TQkAgpsData* data);
// The tracking navigation predicts the aiding about its reference point: the aided cold start's
// aiding is the reference position's (kept as it is while the engine has none).
void QkAidedReferencePoint(TQkAgpsData* data);
// The snap aiding helper of the detection snap. 0; -1 for null.
int AidingHelperSatellitesDetectNCFix(TQkAgpsData* data);

// Conditions (user, engine context, pass, previous).
int ProcessBlockCond(void* user, void* context, int pass, int previous);
int WaitForNcfixCond(void* user, void* context, int pass, int previous);
// Actions (user, engine context, previous result).
int SatellitesDetectPrepareSnap(void* user, void* context, int previous);
int RequestSatellitesDetectNCFixSnap(void* user, void* context, int previous);
int SingleBlockWait(void* user, void* context, int previous);
// Posts job 15 on the first block: the posting's result; a full queue gives -34 and leaves
// the job's state 0.
int SendNcfixToProcess(void* user, void* context, int previous);
int UpdateNcfixProcess(void* user, void* context, int previous);
int ProcessBlockSMTerminate(void* user, void* context, int previous);
// Cancels the rest of the snap when enough satellites were found (or on abort) and 3 or more
// blocks are still to come. -22 on abort, else previous.
int CheckIfCanceled(void* user, void* context, int previous);
// Waits up to 0.5 s for the results event; on a time-out publishes the current results.
int WaitForNcfix(void* user, void* context, int previous);
// -3 for a result of 0 or more with fewer than 2 satellites; cancels job 15 on abort.
int SatellitesDetectSMTerminate(void* user, void* context, int previous);
// -22 on abort, else the empty-snap check over the raw results (no machine runs it).
int SnapProcessTerminate(void* user, void* context, int previous);

// Job 15 on "JENF": the search's or the verification's result, -22 when cancelled.
int HandleAidedNcfix(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);

extern const TQkStateMachine ProcessBlockSM;
extern const TQkStateMachine SatellitesDetectSM;
