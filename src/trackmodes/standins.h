// Stand-ins for the tracking modes that engine control registers and nests before the modes
// exist: the job handlers (-2), the hot-start and signal-test machines (one state
// that waits on "ModeSwitch" and ends the pass with -22) and the snap query (-2). The TLM
// request mask is small enough to be the real one.
// A module that builds one deletes its line here.
#pragma once
#include "common/jobs_executor.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkRawResults;

int HandlerEphSubFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
int HandlerAlmanacSubFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
int HandleNcfixProcess(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
int HandleTlmProcess(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
int HandleVerifyHow(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
int HandleVerifyEphBits(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);

extern const TQkStateMachine SignalTestSM;

// Sets (on non-zero) or clears bit svid - 1 of the TLM request mask; 0 (-1 for a null
// context or svid outside 1..32).
int QkAgpsReqTlmFlagForSatSet(TQkAgpsData* data, u8 svid, int on);
// 1 when bit svid - 1 of the TLM request mask is set, else 0.
int IsSatTlmReq(TQkAgpsData* data, u8 svid);
