// Stand-ins of the tracking navigation services (see the header).
#include "tracknav/standins.h"

#include "common/result_codes.h"
#include "records/nav_result.h"

namespace {
constexpr s32 kNavStatusNoFix = 2;
}  // namespace

int QkTrackingCreate(TQkTracking*, void*, u32, TQkPredictedSatInfo*, void*, void*, const double*,
                     TQkHistory*, int, u32, void*, int, s16, u32, void*, void*) {
  return EQkNotSupported;
}

int QkTrackingSetWorkPadParams(TQkTracking*, void*, u32) { return EQkNotSupported; }

int QkTrackingNavigationPosition(void*, const TQkRawResults*, TQkNavResult* nav, u32, u32, u8,
                                 void*, u32* outFlags) {
  if (nav != nullptr) nav->status = kNavStatusNoFix;
  if (outFlags != nullptr) *outFlags = 0;
  return EQkOk;
}

int QkOffboardNavigationPosition(void*, const TQkRawResults*, TQkNavResult*, u32, u32, u8, void*,
                                 u32*) {
  return EQkNotSupported;
}

u32 TrackingPredictionMemSize() { return kQkTrackingPredictionMemSize; }

int TrackPredictNonKalmanStateUpdate2(void*, u32, const double*, void*, double, TQkNavResult*,
                                      void*, const TQkAgpsTime*, u8) {
  return EQkNotSupported;
}
