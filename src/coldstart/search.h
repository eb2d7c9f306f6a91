// The unaided cold start's sky search: the machines that take raw snaps on "_FM_" and hand them
// to the search jobs on "JENF" (job 16 over a new snap, job 7 again over the last snap's
// samples), the conditions that end the search, and the jobs themselves. FM state bit 0x1000
// is the hand-shake: set before a posting, cleared by the job at its end, and also cleared
// here when a posting is refused (the job never runs then).
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/types.h"
#include "records/raw_results.h"
#include "records/required_sats.h"
#include "records/snap_request.h"

struct TQkAgpsData;

// FM state word bits of the unaided cold start (beside those of engine/mode_steps.h).
inline constexpr u32 kQkFmStateSearchJob = 0x1000;  // a search job is queued or running
inline constexpr u32 kQkFmStateExtraSearch = 0x8000;
inline constexpr u32 kQkFmStateCountLastResults = 0x10000;
inline constexpr u32 kQkFmStateHardwareResetRequired = 0x100000;

// Satellites the search keeps at most, and the ages (s) of the list.
inline constexpr u32 kQkSearchKeptSatellites = 9;
inline constexpr u32 kQkSearchAgeLimitS = 45;
inline constexpr u32 kQkSearchWaitUs = 600000;

// Conditions (user, engine context, pass, previous result).
int SearchSatellitesCond(void* user, void* context, int pass, int previous);
int SearchNotInProcessCond(void* user, void* context, int pass, int previous);
int ExtraSearchCond(void* user, void* context, int pass, int previous);
int SearchInProcessCond(void* user, void* context, int pass, int previous);
int SendAdditionSearchCond(void* user, void* context, int pass, int previous);
// Actions (user, engine context, previous result): -22 on abort or a previous -22.
int SearchSatellitesPrepareSnap(void* user, void* context, int previous);
int CreateRequiredSatellitesList(void* user, void* context, int previous);
// Posts job 16 over the snap just taken: the posting's result. A refused posting clears bit
// 0x1000 and the job's state again.
int SendSnapToProcess(void* user, void* context, int previous);
// Posts job 7 over the last search snap's samples: the posting's result, 0 when the last snap
// cannot give a longer integration.
int SendAdditionSearchJob(void* user, void* context, int previous);
// Waits up to 0.6 s for a running search job; on time-out publishes the current results.
// The previous result.
int WaitForResults(void* user, void* context, int previous);
int FindingSatellitesSMTerminate(void* user, void* context, int previous);
int SearchSatellitesSMTerminate(void* user, void* context, int previous);

// Jobs on "JENF" (engine context, job record, work pad, size): the search's result, -22 when
// cancelled. Both clear bit 0x1000 on every path.
int HandleProcessSnap(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
int HandleAdditionSearch(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
// Job 7's search: the search's result; -1 for a null pointer; -3 nothing found; -22 cancelled.
// current: the snap aiding list whose satellites an aided search leaves out (a copy taken when
// the job was posted; null reads the engine's).
int AdditionSearch(TQkAgpsData* data, const u8* samples, u8* pad, u32 padSize, u8 wanted,
                   TQkSnapRequest* request, const TQkRequiredSats* required,
                   TQkRawResults* results, s8 dopplerSpan, u8* cancel,
                   const TQkAidingList* current = nullptr);
// Satellites 1..32 less those of the request's aiding list. 0; -1 for null.
int CreateAdditionSatellitesList(const TQkSnapRequest* request, TQkRequiredSats* required);

extern const TQkStateMachine SearchSatellitesSM;
extern const TQkStateMachine SnapProcessSM;
extern const TQkStateMachine SendTimeSyncNcfixSM;
