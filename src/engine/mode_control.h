// The top-level mode control: the machine AutomaticModeSM that the flow-manager loop runs once
// per pass. It applies the requests that commands left in the mode-request word, re-evaluates
// what the engine knows (time accuracy, reference position and its error, satellites with a
// usable ephemeris), picks the mode (standby, signal test, tracking, hot start, cold start)
// and runs it nested until it ends. The cold start is the small machine ColdStart, which
// chooses the aided or the unaided cold start or a verification of the aiding
// (VerifiyConditions, whose job runs on "JOBE"). The modes' own machines are reached through
// the mode tables (engine/mode_tables.h); a mode that is not installed waits for "ModeSwitch"
// and ends the pass like a mode switch. Everything runs on "_FM_" except the verification job.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkNcfixThresholds;

// Mode-request word bits, in the order the pass start applies them (the last two are read by
// the standby and signal-test conditions).
inline constexpr u32 kQkModeRequestStandby = 0x1;
inline constexpr u32 kQkModeRequestResetAlmanac = 0x2;
inline constexpr u32 kQkModeRequestResetIonosphere = 0x4;
inline constexpr u32 kQkModeRequestResetEphemeris = 0x8;
inline constexpr u32 kQkModeRequestResetTime = 0x20;
inline constexpr u32 kQkModeRequestResetInitialPosition = 0x40;
inline constexpr u32 kQkModeRequestClearResults = 0x80;
inline constexpr u32 kQkModeRequestRefPosition = 0x100;
inline constexpr u32 kQkModeRequestTimeSyncState = 0x200;
inline constexpr u32 kQkModeRequestTimeUncertainty = 0x400;
inline constexpr u32 kQkModeRequestHighSensitivity = 0x2000;
inline constexpr u32 kQkModeRequestUltraHighSensitivity = 0x4000;
inline constexpr u32 kQkModeRequestClockForward = 0x8000;
inline constexpr u32 kQkModeRequestClockBack = 0x10000;
inline constexpr u32 kQkModeRequestSignalTest = 0x20000;
inline constexpr u32 kQkModeRequestCancelSnap = 0x40000;
inline constexpr u32 kQkModeRequestClearResultsList = 0x80000;
inline constexpr u32 kQkModeRequestPositionTimestamp = 0x100000;
// Every bit the mode control knows; others are logged and cleared by the pass start.
inline constexpr u32 kQkModeRequestKnown = 0x7FE7FF;

// FM state bits of this module.
inline constexpr u32 kQkFmStateRefLocationChecked = 0x40000;

// Verify states.
inline constexpr u32 kQkVerifyIdle = 0;
inline constexpr u32 kQkVerifyArmed = 1;
inline constexpr u32 kQkVerifyDue = 2;
inline constexpr u32 kQkVerifyQueued = 4;
inline constexpr u32 kQkVerifyJobType = 14;
inline constexpr u32 kQkVerifyRearmSec = 61;
inline constexpr u32 kQkVerifyMaxAided = 10;    // aided satellites searched
inline constexpr u32 kQkVerifyEnoughFound = 6;  // found: the unaided search is not needed
inline constexpr u8 kQkVerifyUnaidedWanted = 3;  // detections the unaided search looks for

// Reference-location error: no estimate.
inline constexpr u32 kQkRefLocationErrorNone = 0xFFFFFFFF;
// A resume while a check read the hardware time, as a check result.
inline constexpr int kQkCheckResumed = 195;

// Machines.
extern const TQkStateMachine AutomaticModeSM;
extern const TQkStateMachine ColdStart;
extern const TQkStateMachine VerifiyConditions;

// Rows of AutomaticModeSM (user, engine context, previous result).
int AutomaticSMStartup(void* user, void* context, int previous);
int GoToStandby(void* user, void* context, int previous);
int AutomaticSMInit(void* user, void* context, int previous);
int UpdateAidingInfo(void* user, void* context, int previous);
int AutomaticSMTerminate(void* user, void* context, int previous);
int ColdStartTermination(void* user, void* context, int previous);
// The modes of the mode tables as rows: each runs its machine from row 0; a mode that is not
// installed logs "awM,%s", waits up to 1 s on "ModeSwitch" and returns -22.
int RunSignalTestMode(void* user, void* context, int previous);
int RunTrackingMode(void* user, void* context, int previous);
int RunHotStartMode(void* user, void* context, int previous);
int RunAidedColdStartMode(void* user, void* context, int previous);
int RunAutonomousColdStartMode(void* user, void* context, int previous);

// Conditions (user, engine context, loop count, previous result): 0 after a -22 or with the
// abort byte raised.
int StandbyCond(void* user, void* context, int loopCount, int previous);
int SignalTestSMCond(void* user, void* context, int loopCount, int previous);
int TrackingCond(void* user, void* context, int loopCount, int previous);
int HotStartCond(void* user, void* context, int loopCount, int previous);
int AutonomousCond(void* user, void* context, int loopCount, int previous);
int UnifiedHotStartCond(void* user, void* context, int loopCount, int previous);
int VerifiyConditionsSMCond(void* user, void* context, int loopCount, int previous);

// The aiding verification's rows and the aiding helper of its snap.
int VerifiyConditionsInitilize(void* user, void* context, int previous);
int VerifiyConditionsAidingHelper(TQkAgpsData* data);
int VerifyConditionsSendJobToProcess(void* user, void* context, int previous);
int VerifyConditionsTerminate(void* user, void* context, int previous);
// Job 14 on "JOBE" (context: the engine context; job: the engine's verify job). A stale job
// (verify state not 4) rearms and returns 0; -5 with a log line for a short work pad; -19
// when an unaided search finds a strong satellite the aiding left out (the aiding is wrong:
// unaided cold start, verify state 0, abort raised); else 0 with the state rearmed.
int HandleVerifyConditions(void* context, TQkJobDescriptor* job, void* workPad, u32 padSize);
// The unaided search over the satellites outside the job's aiding list: *strongFound = 1
// when its best SNR exceeds the configured threshold. The search's result.
int verifyConditions(TQkAgpsData* data, TQkJobDescriptor* job, void* workPad, u32 padSize,
                     u32 flags, int* strongFound);
// Work-pad bytes of job 14 under these thresholds.
u32 HandleVerifyConditionsMemSize(const TQkNcfixThresholds* thresholds);

// The start mode the knowledge in the engine context calls for: 1 hot, 2 warm, 3 cold.
u32 FmChooseStartMode(const TQkAgpsData* data);

// The knowledge checks.
int InitCalibrationTime(TQkAgpsData* data);
// error = |dt| x rate / 100000 + base (ms). 0; -1 for a null error.
int CalcTimeError(s32 dtSec, u16 rate, float* errorMs, float baseMs);
int CheckPendingState();
// Time-accuracy class 0..4 into the engine context; the adopted time's, the time request's or
// the hardware read's result; -7 without a calibration point.
int CheckTimeAccuracy(TQkAgpsData* data);
// Satellites above elevationDeg at the current time + offsetSec with an ephemeris source; their
// bits join the valid-ephemeris mask. The count; 195 on a resume; a negative read error.
int CheckEphemerisAiding(TQkAgpsData* data, u8 elevationDeg, s32 offsetSec);
// The reference-location error estimate from the age of the initial position. The last
// hardware or request result.
int CheckRefLocation(TQkAgpsData* data);

// Work-pad bytes of job 13.
u32 ColdStartMemSize();

// The verify state, shared with "JOBE".
u32 QkAgpsVerifyStateGet(const TQkAgpsData* data);
void QkAgpsVerifyStateSet(TQkAgpsData* data, u32 state);
