// Stand-ins of the cold-start modes (see the header).
#include "coldstart/standins.h"

#include "common/result_codes.h"
#include "engine/standins.h"

namespace {
const TQkStateMachineState kAutonomousNewRows[] = {
    {EQkStateKindAction, {QkStandInModeWait}, 0, nullptr, 0, nullptr, nullptr, "ANWait"}};
}  // namespace

const TQkStateMachine AutonomousNew = {"AutonomousNew", kAutonomousNewRows, 1};

