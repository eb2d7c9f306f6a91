// Stand-ins of the tracking navigation services (see the header).
#include "tracknav/standins.h"

#include "common/result_codes.h"

int TrackPredictNonKalmanStateUpdate2(void*, u32, const double*, void*, double, TQkNavResult*,
                                      void*, const TQkAgpsTime*, u8) {
  return EQkNotSupported;
}
