// The output thread's prediction between fixes.
#include "tracknav/output_prediction.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "position/geodesy.h"
#include "records/geodesy_records.h"
#include "records/nav_records.h"
#include "records/nav_result.h"
#include "tracknav/kalman_model.h"
#include "tracknav/kalman_steps.h"

namespace {
// Moves a finished fix forward by dt seconds from its velocity and rewrites the position fields of
// the navigation result. The matrices record and the rotation scratch are both carved from the
// caller's region, so no tracking filter state is read or changed. The displacement comes out of
// the filter's transition matrix, is turned from the local axes to ECEF about the last position,
// and is then converted to latitude and longitude. The checks all run before the position is
// written, so a failure changes the status at most.
constexpr u32 kModule = kQkKalmanLogModule;
// Stops the build if either record outgrows the region, instead of letting the carving below fail
// at run time.
static_assert(sizeof(TQkKalmanMatrices) + sizeof(TQkEnuMatrixWork) <=
              kQkTrackingPredictionMemSize);
}  // namespace

int TrackPredictNonKalmanStateUpdate2(void* scratch, u32 scratchSize, const double ecef[3],
                                      void*, double dt, TQkNavResult* nav, void*,
                                      const TQkAgpsTime* reportTime, u8 satellitesUsed) {
  static const char* const kFn = "TrackPredictNonKalmanStateUpdate2";
  // 1.
  if (scratch == nullptr || scratchSize < kQkTrackingPredictionMemSize || ecef == nullptr ||
      nav == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gt");
    return EQkGeneralError2;
  }
  // 2. the region: the matrices record and the rotation scratch
  std::memset(scratch, 0, kQkTrackingPredictionMemSize);
  u8* cursor = static_cast<u8*>(scratch);
  // Set to the required size and not to scratchSize, so only the part that was just zeroed can be
  // carved.
  u32 remaining = kQkTrackingPredictionMemSize;
  TQkKalmanMatrices* k = nullptr;
  TQkEnuMatrixWork* rotation = nullptr;
  if (QkWorkPadAllocate(&k, sizeof(TQkKalmanMatrices), &cursor, &remaining) != EQkOk ||
      QkWorkPadAllocate(&rotation, sizeof(TQkEnuMatrixWork), &cursor, &remaining) != EQkOk) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gs");
    return EQkGeneralError2;
  }
  // 3.
  if (KalmanLayoutMatrices(k, 0) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gs");
    return EQkGeneralError2;
  }
  // 4.
  if (!(dt > 0.0) || !std::isfinite(dt)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gr,%5.5f", dt);
    return EQkGeneralError2;
  }
  // 5. 6. the displacement over dt
  SetFmat(k, dt);
  // Needs the F that SetFmat has just built for dt. Clock bias and drift are 0 because only the
  // displacement rows are read afterwards.
  if (PredictKalmanNonStateCovar2(k, nav->velocity, 0.0, 0.0) < 0) return EQkGeneralError2;
  // 7.
  const TQkEnu displacement{k->xp[4][1], k->xp[1][1], k->xp[7][1]};
  const TQkEcef last{ecef[0], ecef[1], ecef[2]};
  TQkEcef moved{};
  if (Enu2EcefCoord(&displacement, &last, &moved, rotation) < 0) return EQkGeneralError2;
  // 8.
  qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gq,%i,%f,%f,%f",
                        reportTime != nullptr ? static_cast<int>(reportTime->seconds) : 0,
                        moved.x, moved.y, moved.z);
  // 9.
  if ((std::fabs(moved.x) <= 1e-9 && std::fabs(moved.y) <= 1e-9 && std::fabs(moved.z) <= 1e-9) ||
      !std::isfinite(moved.x) || !std::isfinite(moved.y) || !std::isfinite(moved.z)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1gp,%f,%f,%f", moved.x, moved.y,
                          moved.z);
    // The one field changed on a failure; the last good position stays in the result.
    nav->status = 2;
    return EQkGeneralError2;
  }
  // 10. the height keeps its value
  TQkLla lla{};
  Ecef2LlaC(&moved, &lla);
  nav->latitude = lla.latitude;
  nav->longitude = lla.longitude;
  nav->satellitesUsed = satellitesUsed;
  nav->ecef[0] = moved.x;
  nav->ecef[1] = moved.y;
  nav->ecef[2] = moved.z;
  nav->pdopSecond = nav->pdop;
  // Flag 0x02 is engine control's "not predictable": the output thread marks its predicted
  // reports itself, so a successful prediction leaves the flags alone.
  nav->status = 0;
  return EQkOk;
}
