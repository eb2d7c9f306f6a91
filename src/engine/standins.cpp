// Stand-ins of the engine control's own seams (see the header).
#include "engine/standins.h"

#include "common/event.h"
#include "common/result_codes.h"
#include "records/agps_data.h"
#include "hardware/hw_time.h"

namespace {
constexpr u32 kModeWaitUs = 1000000;
}  // namespace

int UpdateCalibrationTime(TQkAgpsData* data, TQkAgpsTime time, u32 uncertaintyMs) {
  if (data == nullptr) return EQkInvalidArgument;
  data->timeUncertainty = uncertaintyMs;
  data->calibrationPoint.time = time;
  if (data->hardware == nullptr) return EQkInvalidArgument;
  u32 counter[2] = {};
  const int rc = QkHardwareTimeHwGet(data->hardware, counter);
  if (rc >= 0) data->calibrationPoint.ticks = (static_cast<u64>(counter[1]) << 32) | counter[0];
  return rc;
}

int DriftValid(TQkAgpsData* data, u8* valid, TQkAgpsTime) {
  if (valid != nullptr) *valid = 0;
  if (data == nullptr) return EQkInvalidArgument;
  return EQkNotSupported;
}

int AdjustRawResultsMeasurements(TQkRawResults* raw, float) {
  return raw == nullptr ? EQkInvalidArgument : EQkOk;
}

int FmDriftUpdateAndSaveResetSatCount(TQkAgpsData* data) {
  return data == nullptr ? EQkInvalidArgument : EQkOk;
}

int LteIntegrityCheckStatus(TQkAgpsData* data) {
  return data == nullptr ? EQkInvalidArgument : EQkNotSupported;
}

int FmDpmStart(TQkAgpsData* data, TQkThread* thread, u32, u32, u32) {
  if (data == nullptr || thread == nullptr) return EQkInvalidArgument;
  return EQkNotSupported;
}

int FmDpmStop(TQkAgpsData* data, TQkThread* thread) {
  if (data == nullptr || thread == nullptr) return EQkInvalidArgument;
  return EQkNotSupported;
}

int QkStandInModeWait(void*, void* context, int) {
  auto* data = static_cast<TQkAgpsData*>(context);
  if (data != nullptr && data->modeSwitchEvent != nullptr) {
    QkEventWait(data->modeSwitchEvent, kModeWaitUs);
  }
  return EQkExitMode;
}
