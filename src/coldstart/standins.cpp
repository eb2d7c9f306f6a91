// Stand-ins of the cold-start modes (see the header).
#include "coldstart/standins.h"

#include "common/result_codes.h"
#include "engine/standins.h"

int HandleFtsDetectHow(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }

namespace {
const TQkStateMachineState kUnifiedHotStartRows[] = {
    {EQkStateKindAction, {QkStandInModeWait}, 0, nullptr, 0, nullptr, nullptr, "UHSWait"}};
}  // namespace

const TQkStateMachine UnifiedHotStart = {"UnifiedHotStart", kUnifiedHotStartRows, 1};
