// The unaided cold start's first position: job 17 gathers the satellites of the saved best
// snap that have timing in the initial-position list and valid ephemeris, runs the first fix
// without a prior position on them and stores position, clock bias and drift for the
// hand-over (coldstart/hand_over.h). The FM state bit kQkFmStateNoFirstPosition stays set
// until a position is stored; kQkFmStateFirstPositionGivenUp asks for a new unaided start.
#pragma once
#include "common/jobs_executor.h"
#include "common/types.h"
#include "records/first_fix_records.h"
#include "records/first_position_state.h"
#include "records/raw_results.h"

struct TQkAgpsData;

inline constexpr u32 kQkFmStateFirstPositionGivenUp = 0x2000;  // restart the unaided start
inline constexpr u32 kQkFmStateSubframeSnapPending = 0x20000;
inline constexpr s32 kQkInitialPosJobPriority = 3;
inline constexpr u32 kQkFirstPositionMaxEphemeris = 9;   // satellites the fix is given at most
inline constexpr u8 kQkFirstPositionGiveUpCount = 7;     // downloaded ephemerides
inline constexpr double kQkGpsL1Hz = 1.57542e9;
// Attempts on later tracking snaps after a failed one, before seven downloaded ephemerides
// give the start up.
inline constexpr u8 kQkFirstPositionRetries = 3;

// Points the job at the frame jobs' store. Until then the job refuses (-3).
void QkFirstPositionSetInputs(TQkAgpsData* data, const TQkFirstPositionInputs& inputs);

// A free job record (cleared), 0..3; -1 when all four are busy.
int GetInitialPositinJobIndex(TQkAgpsData* data);
// Keeps in raw the satellites that have a usable list entry and unexpired, healthy ephemeris
// at the snap time (at most 9, in measurement order); fixes the weeks of the list's and the
// synchronisation times against the sync time. 0; -3 when the job may not run or fewer than 3
// satellites are left (list or ephemeris); -1 for null arguments.
int PrepareForInitialPosition(TQkAgpsData* data, TQkRawResults* raw, u32* ephemerisMask,
                              u32* listMask);
// Job 17 on "JOBE": always 0. Outcome: FM state bit 0x40000 cleared when a position was
// stored, first-position state 1 once finished (not for a cancelled job).
int HandleInitialPosition(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);

// The stored clock bias: whole ms and the ns remainder, both truncated toward zero.
void FirstPositionClockBias(double biasSeconds, s32* ms, s32* ns);
// Drift change (ppm) of a first-fix drift in Hz.
inline double FirstPositionDriftPpm(double driftHz) { return -driftHz * 1e6 / kQkGpsL1Hz; }
// The altitude mode after the DOP check: a free altitude with VDOP above 5 or in (0.9, 1.1)
// is held.
s32 FirstPositionAltitudeMode(s32 mode, double vdop);

// State actions (user, engine context, previous result).
// Posts job 17 in a free record; the previous result (nothing posted when none is free).
int SendInitialPositionJob(void* user, void* context, int previous);
// The retry of a failed attempt on the measurements of the tracking snap just saved: posts
// job 17 like SendInitialPositionJob, one retry fewer left. The previous result.
int SendInitialPositionRetryJob(void* user, void* context, int previous);
// True when a failed attempt asked for a retry, the first position is still wanted, no job 17
// is queued or running and the saved best snap is newer than the failed attempt's.
int InitialPositionRetryCond(void* user, void* context, int pass, int previous);
// Rebuilds the download list and the snap aiding list from the current measurements and
// publishes the results. 0.
int UpdateDownloadList(void* user, void* context, int previous);
