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
constexpr u32 kSideWaitUs = 1000000;
// Until a mode runs, the engine has no position: the output thread reports "no fix".
int AutomaticModeWait(void* user, void* context, int previousResult) {
  if (context != nullptr) static_cast<TQkAgpsData*>(context)->positionUnknown = 1;
  return QkStandInModeWait(user, context, previousResult);
}
const TQkStateMachineState kAutomaticModeRows[] = {
    {EQkStateKindAction, {AutomaticModeWait}, 0, nullptr, 0, nullptr, nullptr, "AMWait"}};

int SideThreadWait(TQkThread* self) {
  if (self == nullptr || self->context == nullptr) return EQkInvalidArgument;
  auto* data = static_cast<TQkAgpsData*>(self->context);
  for (;;) {
    u8 shutdown = 0;
    QkThreadIsShutdownCalled(self, &shutdown);
    if (shutdown != 0 || (QkAgpsWordLoad(data->fmState) & kQkFmStateExit) != 0) return EQkOk;
    QkThreadEventWait(self, kSideWaitUs);
  }
}
}  // namespace

const TQkStateMachine AutomaticModeSM = {"AutomaticModeSM", kAutomaticModeRows, 1};

int HandleVerifyConditions(void*, TQkJobDescriptor*, void*, u32) { return EQkNotSupported; }

int QkAgpsIdleOn(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  data->idleActive = 1;
  data->idleRequest = 1;
  return EQkOk;
}

int DpmSchedulerThread(TQkThread* self) { return SideThreadWait(self); }
int dynamicPriorityManagmentThread(TQkThread* self) { return SideThreadWait(self); }
