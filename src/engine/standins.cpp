// Stand-ins of the engine control's own seams (see the header).
#include "engine/standins.h"

#include "common/event.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "records/agps_data.h"

namespace {
constexpr u32 kModeWaitUs = 1000000;
}  // namespace

int LteIntegrityCheckStatus(TQkAgpsData* data) {
  return data == nullptr ? EQkInvalidArgument : EQkNotSupported;
}

int QkStandInModeWait(void*, void* context, int) {
  auto* data = static_cast<TQkAgpsData*>(context);
  if (data != nullptr && data->modeSwitchEvent != nullptr) {
    QkEventWait(data->modeSwitchEvent, kModeWaitUs);
  }
  return EQkExitMode;
}

namespace {
constexpr u32 kSideWaitUs = 1000000;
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


int QkAgpsIdleOn(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  data->idleActive = 1;
  data->idleRequest = 1;
  return EQkOk;
}

int DpmSchedulerThread(TQkThread* self) { return SideThreadWait(self); }
int dynamicPriorityManagmentThread(TQkThread* self) { return SideThreadWait(self); }
