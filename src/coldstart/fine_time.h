// The aided cold start's fine time synchronisation: a 5120-ms correlation snap that starts
// 1.66 s before a 6-s grid point, so that the HOW word of the next subframe falls inside it,
// taken in 1024-ms blocks on "_FM_". Each block measures the detected satellites and cuts,
// per satellite, a strip of three range gates around its code phase; after a block job 18 on
// "JOBE" looks for the HOW in the strongest satellite's strip so far and stops the snap once it
// finds it. Then every strip is correlated with the predicted TLM and HOW bits: the offsets of
// the satellites, grouped, give the clock bias in whole milliseconds, which corrects the engine
// clock; the HOWs are decoded to verify the time; a range/Doppler and a compressed-snap fix
// follow (coldstart/range_doppler.h). IS-GPS-200 20.3.3.2 (TLM and HOW).
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

inline constexpr u32 kQkFineTimeSnapMs = 5120;
inline constexpr u32 kQkFineTimeBlockMs = 1024;
inline constexpr float kQkFineTimeGridOffsetS = 2.34f;
inline constexpr u8 kQkFineTimeGridPeriod = 60;  // tenths of a second
inline constexpr u32 kQkFineTimeMsPerSample = 2;
inline constexpr u32 kQkHowJobType = 18;
inline constexpr u32 kQkStripGates = 3;

// The middle gate of a satellite's 3-gate strip in its channel's 15 gates: (int)(2 d + 0.5)
// with d = the channel's start code phase - the measured code phase (plus 1023 when the start
// is the smaller). -1 when the gate and its two neighbours do not all lie in the channel
// (1 <= g <= 13).
int FineTimeStripGate(double channelCodePhase, double measuredCodePhase);

// Conditions (user, engine context, pass, previous).
int HandleFineTimeBlockCond(void* user, void* context, int pass, int previous);
int SendSearchHowJobCond(void* user, void* context, int pass, int previous);
int FindCorrelationSMCond(void* user, void* context, int pass, int previous);
int CorrelateHowSMCond(void* user, void* context, int pass, int previous);
int CheckHowCorrelationCond(void* user, void* context, int pass, int previous);
int FtsBitSyncCond(void* user, void* context, int pass, int previous);
int AidedUpdateBiasCond(void* user, void* context, int pass, int previous);
int InitialPositionSMCond(void* user, void* context, int pass, int previous);
// Actions (user, engine context, previous result).
int FineTimeSyncInitialize(void* user, void* context, int previous);
int FineTimeSyncPrepareSnap(void* user, void* context, int previous);
int FineTimeSyncRequestSnap(void* user, void* context, int previous);
int CutStripStcNc(void* user, void* context, int previous);
int CutStripFineTime(void* user, void* context, int previous);
int SendSearchHowJob(void* user, void* context, int previous);
int HandleFineTimeBlockSMTerminate(void* user, void* context, int previous);
int AidedDummy(void* user, void* context, int previous);
int FineTimeSyncTerminate(void* user, void* context, int previous);
int FindCorrelationSMInitialize(void* user, void* context, int previous);
int SingleSatellitesHowCorrelation(void* user, void* context, int previous);
int CheckHowCorrelation(void* user, void* context, int previous);
int FtsBitSync(void* user, void* context, int previous);
int FtsBitDetectInitialize(void* user, void* context, int previous);
int FtsCopyTheBits(void* user, void* context, int previous);
int FtsBitDetect(void* user, void* context, int previous);
int FindHow(void* user, void* context, int previous);
int FtsBitDetectTerminate(void* user, void* context, int previous);
int UpdateCorrelationFlags(void* user, void* context, int previous);
int AidedUpdateBias(void* user, void* context, int previous);
int FindCorrelationSMTerminate(void* user, void* context, int previous);
int HowVerification(void* user, void* context, int previous);
int InitialPosition(void* user, void* context, int previous);
int CheckVerifyHypo(void* user, void* context, int previous);
int CheckVerifyAiding(void* user, void* context, int previous);

// Job 18 on "JOBE" (the job is a strip slot holding a copy of the strongest satellite's strip):
// 0, the HOW correlation's error, -6 for a satellite without aiding or channel, -22 cancelled.
int HandleFtsDetectHow(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);

extern const TQkStateMachine HandleFineTimeBlockSM;
extern const TQkStateMachine FtsVerifyHowSM;
extern const TQkStateMachine CompressCorrelateHowSM;
extern const TQkStateMachine FindCorrelationSM;
extern const TQkStateMachine FineTimeSyncSM;
