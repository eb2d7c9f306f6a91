// Steps of the tracking pass still to be filled in (see the header).
#include "trackmodes/track_placeholders.h"

#include "common/result_codes.h"
#include "engine/mode_common.h"

namespace {
const TQkStateMachineState kPassOnRows[] = {
    {EQkStateKindAction, {TempTermination}, 0, nullptr, 0, nullptr, nullptr, "TempTermination"}};

int PassOn(void*, void*, int previous) { return previous; }
int Divert(void*, void*, int, int) { return 0; }
}  // namespace

const TQkStateMachine FmAidingWhileTrackingMode = {"FmAidingWhileTrackingMode", kPassOnRows, 1};
const TQkStateMachine VerifyHowSM = {"VerifyHowSM", kPassOnRows, 1};

int AidingWhileTrackingCond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }
int VerifyHowCond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }
int AdaptiveSnapAdjustLength(void* u, void* c, int p) { return PassOn(u, c, p); }
int AdaptiveSnapLengthCond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }
int SwitchSensitivity(void* u, void* c, int p) { return PassOn(u, c, p); }
int SwitchSensitivityCond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }
int Minus160(void* u, void* c, int p) { return PassOn(u, c, p); }
int Minus160Cond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }
int SendVerifyEphBitsJob(void* u, void* c, int p) { return PassOn(u, c, p); }
int EphemerisBitsVerificationCond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }
int AdaptiveSnapGetData(void* u, void* c, int p) { return PassOn(u, c, p); }
int SingleTrackCheckCriteria(void* u, void* c, int p) { return PassOn(u, c, p); }
int UpdateFailureCounter(void* u, void* c, int p) { return PassOn(u, c, p); }
int CheckAndUpdateAlmanacData(void* u, void* c, int p) { return PassOn(u, c, p); }
int CheckAndUpdateAlmanacDataCond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }

int AdaptiveSnapHistoryClear(TQkAgpsData*) { return EQkOk; }
int ClearAlmanacPage25Data(TQkAgpsData*, int) { return EQkOk; }
