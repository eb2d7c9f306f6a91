// Stand-ins of the engine control's own seams (see the header).
#include "engine/standins.h"

#include "common/event.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "records/agps_data.h"

namespace {
constexpr u32 kModeWaitUs = 1000000;
}  // namespace

int QkStandInModeWait(void*, void* context, int) {
  auto* data = static_cast<TQkAgpsData*>(context);
  if (data != nullptr && data->modeSwitchEvent != nullptr) {
    QkEventWait(data->modeSwitchEvent, kModeWaitUs);
  }
  return EQkExitMode;
}

namespace {
// Until a mode runs, the engine has no position: the output thread reports "no fix".
int AutomaticModeWait(void* user, void* context, int previousResult) {
  if (context != nullptr) static_cast<TQkAgpsData*>(context)->positionUnknown = 1;
  return QkStandInModeWait(user, context, previousResult);
}
const TQkStateMachineState kAutomaticModeRows[] = {
    {EQkStateKindAction, {AutomaticModeWait}, 0, nullptr, 0, nullptr, nullptr, "AMWait"}};

}  // namespace

const TQkStateMachine AutomaticModeSM = {"AutomaticModeSM", kAutomaticModeRows, 1};

int HandleVerifyConditions(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }

