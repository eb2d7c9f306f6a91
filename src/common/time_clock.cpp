// Time markers and sleeps of the engine clock (the OS tier does the work).
#include "common/os/os_time.h"
#include "common/result_codes.h"
#include "common/time.h"

int QkTimeGetMarker(u32* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = QkOsTimeGetMarker();
  return EQkOk;
}

int QkTimeGetMarkerAge(const u32* marker, u32* out) {
  if (marker == nullptr || out == nullptr) return EQkInvalidArgument;
  const u32 now = QkOsTimeGetMarker();
  *out = (*marker > now) ? (0xFFFFFFFFu - *marker + now) : (now - *marker);
  return EQkOk;
}

int QkTimeSleep(u32 microseconds) { return QkOsTimeSleep(microseconds); }
