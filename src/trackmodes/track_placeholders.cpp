// Steps of the tracking pass still to be filled in (see the header).
#include "trackmodes/track_placeholders.h"

#include "common/result_codes.h"
#include "engine/mode_common.h"

namespace {
// VerifyHowSM has this single row, so the 1 in its definition must grow with the table.
const TQkStateMachineState kPassOnRows[] = {
    {EQkStateKindAction, {TempTermination}, 0, nullptr, 0, nullptr, nullptr, "TempTermination"}};

// Passes the earlier result through, so a failure already under way still reaches the caller's
// transitions.
int PassOn(void*, void*, int previous) { return previous; }
// 0 for every argument, pass count and earlier result included.
int Divert(void*, void*, int, int) { return 0; }
}  // namespace

const TQkStateMachine VerifyHowSM = {"VerifyHowSM", kPassOnRows, 1};

int VerifyHowCond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }
int SendVerifyEphBitsJob(void* u, void* c, int p) { return PassOn(u, c, p); }
int EphemerisBitsVerificationCond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }

int EphemerisBitsVerification(void* u, void* c, int p) { return PassOn(u, c, p); }
