// Tracking-filter services used by the regressions of the position solutions.
#include "position/vel_regression_helpers.h"

#include <cstring>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "records/raw_results.h"
#include "records/tracking.h"

namespace {
// Helpers that the velocity and position regressions call between solves. They move values between
// the filter's 1-based matrices or the history records and the callers' 0-based arrays and
// trajectories. Except for the reset, which also changes the tracking context, they write just to
// their output arguments. Return codes differ: some helpers ignore null arguments and return 0,
// others report an error.
constexpr u32 kModule = kQkLogModuleData;
constexpr double kWeek = kQkSecondsPerWeek;
// Just 50 s short of a full week, so that a real gap between snaps is not folded but a week
// rollover is.
constexpr double kWeekFold = 604750.0;

double SnapSeconds(const TQkRawResults& r) {
  return r.time.seconds + r.time.nanoseconds * 1e-9;
}
}  // namespace

int SetWeightsVelRegr(const TQkMeasTable* table, const TQkKalmanCovariances* noise,
                      double weights[]) {
  if (table == nullptr || noise == nullptr || weights == nullptr || noise->Rv == nullptr)
    return 0;
  // Entries of weights from n on keep their old values.
  int n = table->satellitesUsable < noise->m ? table->satellitesUsable : noise->m;
  for (int k = 0; k < n; ++k) weights[k] = noise->Rv[k + 1][k + 1];
  return 0;
}

int CheckAltitudeSatCondintionFFix(s32 n, u32 mode, u16* wanted) {
  if (wanted == nullptr) return 0;
  // The second case has no lower bound, so fewer than 3 satellites with a non-zero mode also set
  // the flag.
  if (n == 3 || (n <= 6 && mode != 0) || (n >= 7 && n <= 9 && mode == 2)) *wanted = 1;
  return 0;
}

int ResetBadVelocitySituationResult(TQkTracking* t, TQkUserPosTraject* out,
                                    const double velocity[3], double lastTerm) {
  if (t == nullptr || out == nullptr || velocity == nullptr) return EQkGeneralError2;
  *out = {};
  for (int j = 0; j < 3; ++j) out->velocity[j] = velocity[j];
  out->timeValue = lastTerm;
  t->badVelocityCounter = 0;
  t->badVelocityState = 0;
  t->velocityRestart = 1;
  t->velocityQuality = 0.75;
  if (t->velocityRegressionRequest == 1) {
    for (int s = 0; s < 2; ++s) {
      for (int j = 0; j < 3; ++j) t->savedTraject[s].velocity[j] = velocity[j];
      t->savedTraject[s].timeValue = lastTerm;
    }
    t->velocityRegressionRequest = 0;
  }
  return 0;
}

int DeltaTimeCalc(TQkHistory* history, u8* pair, double* dt) {
  if (history == nullptr || pair == nullptr || dt == nullptr) return EQkInvalidArgument;
  u32 count = 0;
  int rc = QkHistoryCount(history, &count);
  if (rc < 0) {
    *dt = kQkDeltaTimeCountFailed;
    return rc;
  }
  if (count < 2) {
    *dt = kQkDeltaTimeDefault;
    return rc;
  }
  void* older = nullptr;
  void* newest = nullptr;
  rc = QkHistoryGet(history, -1, &older);
  if (rc < 0) return rc;
  // If the newest record cannot be read afterwards, this slot is already overwritten while *dt is
  // untouched.
  std::memcpy(pair + kQkDeltaTimeSlot, older, sizeof(TQkRawResults));
  rc = QkHistoryGet(history, 0, &newest);
  if (rc < 0) return rc;
  std::memcpy(pair, newest, sizeof(TQkRawResults));
  TQkRawResults a, b;
  std::memcpy(&a, pair, sizeof(a));
  std::memcpy(&b, pair + kQkDeltaTimeSlot, sizeof(b));
  double d = SnapSeconds(a) - SnapSeconds(b);
  // Newest at 0.5 s and older at 604799.5 s give -604799, which the next step folds to 1 s.
  if (d > kWeekFold) d -= kWeek;
  if (d < -kWeekFold) d += kWeek;
  *dt = d;
  if (d <= 0.0) qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1g8,%f", d);
  return rc;
}

int UpdateUserPosByPredStateVector(const TQkKalmanMatrices* k, TQkUserPosTraject* out,
                                   s16 /*mode*/) {
  if (k == nullptr || out == nullptr || k->xp == nullptr) return EQkGeneralError2;
  for (int row = 1; row <= 12; ++row)
    *QkTrajectTerm(out, kQkStateToTrajectTerm[row - 1]) = k->xp[row][1];
  return 0;
}
