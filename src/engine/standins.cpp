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
