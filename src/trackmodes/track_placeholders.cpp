// Steps of the tracking pass still to be filled in (see the header).
#include "trackmodes/track_placeholders.h"

#include "common/result_codes.h"
#include "engine/mode_common.h"

namespace {
const TQkStateMachineState kPassOnRows[] = {
    {EQkStateKindAction, {TempTermination}, 0, nullptr, 0, nullptr, nullptr, "TempTermination"}};

int Divert(void*, void*, int, int) { return 0; }
}  // namespace

int AidingWhileTrackingCond(void* u, void* c, int n, int p) { return Divert(u, c, n, p); }

int ClearAlmanacPage25Data(TQkAgpsData*, int) { return EQkOk; }

const TQkStateMachine HandleAlmanacSF = {"HandleAlmanacSF", kPassOnRows, 1};
const TQkStateMachine DownloadTlm = {"DownloadTlm", kPassOnRows, 1};
const TQkStateMachine Ncfix = {"Ncfix", kPassOnRows, 1};
