/*
 * Computes a position when the time of the snap is only roughly known, by solving for a time
 * offset as a fifth unknown beside position and clock. CoarseTimeFFixSolution sizes the matrices,
 * and FindCoarseTimeFFix then runs the five-parameter solve, a snapshot fix at the rounded offset
 * and the velocity solution before the result is reported. The steps share the tracking context
 * and one least-squares work area. Satellite positions are shifted for a trial and restored from a
 * copy in the work pad, and each solve overwrites the previous design, so error figures must be
 * taken before the next solve.
 */
#include "position/coarse_time_fix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/history.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "records/nav_result.h"
#include "position/dop.h"
#include "position/velocity_fit.h"
#include "position/velocity_quality.h"
#include "position/height_lookup.h"
#include "records/tracking.h"

namespace {

constexpr u32 kModule = kQkLogModuleData;
constexpr double kRadToDeg = 57.29577951308232;


// The work pad's scratch of one coarse-time fix: the saved satellite positions, then the
// quality and the clock bias of the fix.
struct PadScratch {
  TQkEcef* satellites;
  double* quality;
  double* clock;
};

bool PadOf(TQkTracking* tr, PadScratch* pad) {
  if (tr->workPad == nullptr || tr->workPadSize < kQkCoarsePadBytes) return false;
  pad->satellites = reinterpret_cast<TQkEcef*>(tr->workPad);
  // The two doubles start behind 33 positions, the number FindCoarseTimeFFix saves. clock has to
  // follow quality directly, because OffBoardTimeIteration writes both through one array pointer.
  pad->quality = reinterpret_cast<double*>(tr->workPad + 33 * sizeof(TQkEcef));
  pad->clock = pad->quality + 1;
  return true;
}

// The range rate (m/s) of a satellite at sat moving at velocity, seen from the user at pos.
// The time offset's partial derivatives take it from the ephemeris, not from the measured
// Doppler: a Doppler some hertz off (a weak signal, or a data-bit change inside the search's
// blocks) times a time offset of a second or two is metres of range on that row, which the
// solve, whose time offset rests on the rates' spread alone, turned into tens of ms of time.
double PredictedRangeRate(const TQkEcef& sat, const TQkEcef& velocity, const TQkEcef& pos) {
  const double dx = sat.x - pos.x, dy = sat.y - pos.y, dz = sat.z - pos.z;
  const double range = std::sqrt(dx * dx + dy * dy + dz * dz);
  // Positive while the satellite moves away. Coinciding points give 0 instead of a division by
  // zero.
  return range > 0.0 ? (velocity.x * dx + velocity.y * dy + velocity.z * dz) / range : 0.0;
}

}  // namespace

int ConvertSatPosVelEcef2Enu(const TQkSatPosVel* satellite, const TQkEcef* user, TQkEnu* position,
                             TQkEnu* velocity) {
  return ConvertSatPosVelEcef2Enu2(&satellite->position, &satellite->velocity, user, position,
                                   velocity);
}

int ConvertSatPosVelEcef2Enu2(const TQkEcef* position, const TQkEcef* velocity,
                              const TQkEcef* user, TQkEnu* positionOut, TQkEnu* velocityOut) {
  Ecef2EnuCoord(position, user, positionOut);
  // The conversion takes points, so the velocity is added to the user position and converted about
  // that same position, which leaves only its rotation into local axes.
  const TQkEcef moved{velocity->x + user->x, velocity->y + user->y, velocity->z + user->z};
  Ecef2EnuCoord(&moved, user, velocityOut);
  return 0;
}

int SetOffBoardSolMatrixes(TQkKalmanCovariances* covariances, TQkLsqWork* work, s16 count) {
  // Rows beyond the capacity of the work area are dropped, and both records get the same limited
  // count.
  const s16 c = std::min<s16>(count, kQkLsqMaxRows);
  work->minMatrixSize = 12;
  work->rowCount = c;
  covariances->n = 12;
  covariances->m = c;
  return 0;
}

int CalcCoarseTimeTQual(TQkLsqWork* work, s16 parameters, TQkCoarseTimeQuality* quality) {
  const int u = parameters;
  const int rows = work->rowCount;
  TQkDMatrix q = dmatrix2(u, u, work->storage[6]);
  TQkDMatrix rhs = dmatrix2(u, 1, work->storage[7]);
  for (int a = 1; a <= u; ++a) {
    // The right-hand side is a zero column that the elimination routine requires; only the inverse
    // left in q is of interest.
    rhs[a][1] = 0.0;
    for (int b = 1; b <= u; ++b) {
      double sum = 0.0;
      for (int i = 1; i <= rows; ++i) sum += work->H[i][a] * work->H[i][b];
      q[a][b] = sum;
    }
  }
  // Fewer than five parameters are refused because element (5,5), the one belonging to the time
  // offset, is read next. A value of 0.04 there gives a dilution of 0.2; a failed inversion or a
  // negative element gives kQkCoarseSingular.
  const int g = rows >= 1 && u >= 5 ? gaussjD(q, u, rhs, 1) : -6;
  quality->dilution = g >= 0 && q[5][5] >= 0.0 ? std::sqrt(q[5][5]) : kQkCoarseSingular;
  return g;
}

// Rounds to whole milliseconds, halves away from zero: 1.2346 s becomes 1234.6, then 1235.1, is
// cut to 1235 and returned as 1.235. The sign decides the half that is added, so negative offsets
// round the same way.
double CoarseTimeRoundMs(double seconds) {
  double v = static_cast<double>(static_cast<float>(seconds * 1000.0));
  v += v >= 0.0 ? 0.5 : -0.5;
  return std::trunc(v) / 1000.0;
}

int SolveFirstFixCoarseTime(const TQkFixContext* context, TQkLsqWork* work,
                            TQkKalmanCovariances* covariances, const s16 exclusion[], s8 dilution,
                            TQkEcef* position, double* clockBias, double* quality,
                            double* timeOffset, TQkCoarseTimeQuality* timeQuality) {
  TQkTracking* tr = context->tracking;
  const int n = std::min<int>(tr->prepared.satelliteCount, kQkFixSatellites);
  *timeOffset = 0.0;
  // On this return only timeOffset has been set; position, clock bias and quality keep the
  // caller's values.
  if (n < kQkCoarseMinSatellites) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "e2m,%i", n);
    return EQkGeneralError2;
  }
  TQkFixPass fp{};
  QkFixPassBegin(context, work, covariances, n, 5, 1, position, &fp);
  TQkEcef& pos = fp.position;
  const u16 rows = fp.rows;

  // One flag per list entry (SetR_FF reads as many as it weighs); the fix uses the first n.
  s16 flags[kQkPreparedEntries] = {};
  // A null exclusion list means that no satellite is excluded.
  for (int i = 0; i < n; ++i) flags[i] = exclusion != nullptr ? exclusion[i] : 0;
  double rates[kQkFixSatellites] = {};
  double clock = 0.0;
  double sigmaPrev = 0.0;
  double meanTravel = 0.0;
  double dt = 0.0;
  double x5 = 0.0;
  bool converged = false;
  int result = 0;

  for (int pass = 0; pass < kQkFixPasses; ++pass) {
    // Ranges are formed again in each pass because the position has moved since the last one.
    QkFixPassMeasure(context, work, covariances, flags, &fp);
    double travelSum = 0.0;
    for (int j = 1; j <= n; ++j) {
      const TQkEcef& sat = tr->satPositionEcef[j - 1];
      const double rho = fp.pseudo[j - 1];
      const double tau = rho / kQkLight;
      const double rate = PredictedRangeRate(sat, tr->satVelocityEcef[j - 1], pos);
      rates[j - 1] = rate;
      const double r = rho + rate * tau;
      work->H[j][1] = (pos.x - sat.x) / r;
      work->H[j][2] = (pos.y - sat.y) / r;
      work->H[j][3] = (pos.z - sat.z) / r;
      work->H[j][4] = 1.0;
      // The fifth column is the range rate, so the fifth unknown is in seconds: for a rate of 500
      // m/s, an offset of 0.1 s explains 50 m.
      work->H[j][5] = rate;
      // The range change during the signal's travel is taken out here, about 35 m for 500 m/s and
      // 0.07 s. The solved offset therefore does not contain the travel time, and its mean is
      // added back at the end.
      work->measurement[j][1] = rho - fp.predicted[j - 1] - rate * tau;
      travelSum += tau;
    }
    QkFixPassAltitudeRow(work, covariances, n + 1, 5, &fp);

    result = CalcFirstFixLMS(work, covariances, 0, 5);
    // A failed solve moves nothing and goes on to the next pass; the error is returned only if the
    // last pass run also failed.
    if (result < 0) continue;
    // The position is corrected step by step, whereas the clock and the time offset are replaced
    // by the newest solution in each pass.
    pos.x += work->HtRH[1][1];
    pos.y += work->HtRH[2][1];
    pos.z += work->HtRH[3][1];
    clock = work->HtRH[4][1];
    x5 = work->HtRH[5][1];
    double sum = 0.0;
    for (int j = 1; j <= rows; ++j) sum += work->measurement[j][1];
    const double mean = rows != 1 ? sum / rows : sum;
    double sq = 0.0;
    for (int j = 1; j <= rows; ++j)
      sq += (work->measurement[j][1] - mean) * (work->measurement[j][1] - mean);
    // Taking the scatter about the mean removes the part common to the rows. The divisor is rows -
    // 1 from three rows on and 1 below that, and the added 0.001 keeps the result above zero.
    const double sigma = std::sqrt(sq / (rows >= 3 ? rows - 1 : 1)) + 0.001;
    meanTravel = travelSum / n;
    const double change = std::fabs(sigma - sigmaPrev);
    QkFixPassFollowAltitude(context, change, &fp);
    // Both conditions must hold: a settled scatter with too large an offset keeps iterating. If
    // the passes run out, dt stays 0 and the reported offset is just the mean travel time.
    if (change < kQkCoarseConverged && std::fabs(x5) < kQkCoarseMaxOffset) {
      dt = x5;
      converged = true;
      break;
    }
    sigmaPrev = sigma;
  }
  if (!converged) dt = 0.0;
  if (timeQuality != nullptr) timeQuality->lastOffset = x5;
  // Five rows are used up by five unknowns and leave nothing to judge the fit by, so quality is
  // then left unchanged.
  if (rows > 5) {
    double corrected[kQkLsqMatrixRows + 1];
    double sum = 0.0;
    for (int j = 1; j <= rows; ++j) {
      // The share explained by the time offset is removed from the satellite rows only; a row past
      // n is the altitude row and has no range rate.
      corrected[j] = work->measurement[j][1] -
                     (j <= n ? rates[j - 1] * dt : 0.0);
      sum += corrected[j];
    }
    const double mean = sum / rows;
    double sq = 0.0;
    for (int j = 1; j <= rows; ++j) sq += (corrected[j] - mean) * (corrected[j] - mean);
    *quality = std::sqrt(sq / (rows - 1)) + 0.001;
  }
  // Reads the design matrix of the last pass, so it has to run before the work area is used for
  // another solve.
  if (dilution == 1 && timeQuality != nullptr) CalcCoarseTimeTQual(work, 5, timeQuality);
  *timeOffset = dt + meanTravel;
  *clockBias = clock + fp.bias;
  *position = pos;
  // Missing convergence is not an error here: the value is that of the last solve, and callers
  // have to judge the fix by its quality.
  return result;
}

int OffBoardTimeIteration(const TQkFixContext* context, TQkKalmanCovariances* covariances,
                          TQkLsqWork* work, const TQkEcef savedSatellites[], s16 trials,
                          double step, double start, double errors[], s16* best, s16 keepLast) {
  TQkTracking* tr = context->tracking;
  const int count = std::min<int>(tr->prepared.measurementCount, 33);
  *best = 0;
  // Centres the trials on start: five trials with step 0.1 and start 1.0 try 0.8, 0.9, 1.0, 1.1
  // and 1.2. A single trial uses start itself.
  const int half = trials / 2;
  int result = -6;
  TQkEcef trial{};
  double trialClock = 0.0;
  double tk = 0.0;
  for (int k = 0; k < trials; ++k) {
    trial = tr->userEcef;
    // Each trial begins from the saved positions, otherwise the shifts of earlier trials would add
    // up.
    std::memcpy(tr->satPositionEcef, savedSatellites, sizeof(TQkEcef) * count);
    tk = (k - half) * step + start;
    for (int i = 0; i < count; ++i) {
      // Moves the satellite in a straight line along its velocity, tk seconds forward, or backward
      // when tk is negative.
      tr->satPositionEcef[i].x += tk * tr->satVelocityEcef[i].x;
      tr->satPositionEcef[i].y += tk * tr->satVelocityEcef[i].y;
      tr->satPositionEcef[i].z += tk * tr->satVelocityEcef[i].z;
    }
    result = SolveFirstFix(context, work, covariances, &trial, &trialClock, &errors[k], 1);
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "e2r,%i,%7.2f,%7.2f,%7.2f,%3.4f,%5.2f",
                          k, trial.x, trial.y, trial.z, tk, errors[k]);
  }
  // Puts the satellite positions back, so code after this call sees them unshifted.
  std::memcpy(tr->satPositionEcef, savedSatellites, sizeof(TQkEcef) * count);
  if (keepLast == 1) {
    tr->userEcef = trial;
    // In this mode the clock of the last trial goes into errors[1], so the array needs two
    // elements even for a single trial.
    errors[1] = trialClock;
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "e2q,%7.2f,%7.2f,%7.2f,%4.4f",
                          trial.x, trial.y, trial.z, tk);
  } else {
    // best stays 0 if no error is below 1e9. The trials are compared by their error values alone,
    // while the returned result is that of the last trial.
    double smallest = 1e9;
    for (int k = 0; k < trials; ++k) {
      if (errors[k] < smallest) {
        smallest = errors[k];
        *best = static_cast<s16>(k);
      }
    }
  }
  return result;
}

int CoarseTimeAltSatDecision(const TQkFixContext* context, s16 count, s32 mode,
                             const TQkEcef* position, u8* enough) {
  int result = 0;
  bool ok = false;
  // Five measurements are enough in mode 2, mode 1 needs six, and mode 4 depends on the height
  // database. Other modes are never enough.
  if (mode == 2) {
    ok = count > 4;
  } else if (mode == 4) {
    TQkLla lla{};
    Ecef2LlaC(position, &lla);
    const double at[3] = {lla.latitude * kRadToDeg, lla.longitude * kRadToDeg, lla.height};
    s16 height[2] = {kQkHeightNone, kQkHeightQualityNone};
    result = QkPositionHeightGet(context->tracking->heightDatabase, at, height);
    // Five measurements suffice when the database gave a height with a known quality, which stands
    // in for one more range; otherwise six are needed.
    ok = result >= 0 && height[1] != kQkHeightQualityNone ? count > 4 : count > 5;
  } else if (mode == 1) {
    ok = count > 5;
  }
  *enough = ok ? 1 : 0;
  return result;
}

int CoarseTimeVelocitySolution(const TQkFixContext* context, double* heading) {
  TQkTracking* tr = context->tracking;
  TQkUserPosTraject& traj = tr->firstTraject;
  // Element 2 tells whether this call produced an accepted velocity, so it is cleared first and
  // set again only in the accepting branch.
  tr->coarseTime[2] = 0;
  std::fill(std::begin(tr->velocityResiduals), std::end(tr->velocityResiduals), 0.0);
  const int n = std::min<int>(tr->prepared.satelliteCount, kQkTrackingSlots);
  // The local satellite vectors are saved before the loop below recomputes them about the present
  // user position.
  std::memcpy(tr->savedSatPositionLocal, tr->satPositionLocal, sizeof(TQkEnu) * n);
  std::memcpy(tr->savedSatVelocityLocal, tr->satVelocityLocal, sizeof(TQkEnu) * n);
  for (int i = 0; i < n; ++i)
    ConvertSatPosVelEcef2Enu2(&tr->satPositionEcef[i], &tr->satVelocityEcef[i], &tr->userEcef,
                              &tr->satPositionLocal[i], &tr->satVelocityLocal[i]);
  s16 flag = 0;
  s16 large = 0;
  const int r =
      SolveFirstFixVelocityGetVel_a2(tr, &traj.clockDrift, &flag, 1, &traj, 0, 2.0f, &large, 3);
  int result = 0;
  auto zero = [&] {
    traj.velocity[0] = traj.velocity[1] = traj.velocity[2] = 0.0;
    traj.clockDrift = 0.0;
  };
  if (flag == 0 || r < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fn,%i,%i", flag, r);
    zero();
    result = -6;
  } else {
    double ratio = 0.0;
    s16 below05 = 0, below1 = 0, bad = 0;
    const int s = HandleVelocitySituationUtil(tr, &ratio, &below05, &below1, &traj, &bad);
    // Acceptance needs at least four in the first count or five in the second, together with a
    // ratio under 2.5 and no failure mark.
    if ((below05 > 3 || below1 > 4) && ratio < 2.5 && flag == 1 && bad == 0 && s >= 0) {
      tr->driftKept = traj.clockDrift;
      tr->coarseTime[1] = 1;
      tr->coarseTime[2] = 1;
      *heading = 90.0 - std::atan2(traj.velocity[0], traj.velocity[1]) * kRadToDeg;
    } else {
      // A rejected solution supplies the kept drift only if none has been kept yet. It has to be
      // copied before zero() clears it.
      if (tr->coarseTime[1] == 0) {
        tr->driftKept = traj.clockDrift;
        tr->coarseTime[1] = 1;
      }
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fm,%3.3f,%i,%i,%i,%i,%i", ratio,
                            bad, below05, below1, flag, s);
      zero();
      result = -6;
    }
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fk,%7.5f,%7.5f,%7.5f,%4.4f,%i,%i,%i",
                        traj.velocity[1], traj.velocity[0], traj.velocity[2], traj.clockDrift,
                        flag, tr->preparationFailure[0], static_cast<int>(tr->snapTime.seconds));
  std::fill(std::begin(tr->velocityResiduals), std::end(tr->velocityResiduals), 0.0);
  return result;
}

void ReportOffBoardResult(TQkTracking* tracking, TQkNavResult* nav, double timeCorrection,
                          double heading) {
  if (tracking == nullptr || nav == nullptr) return;
  TQkTracking& tr = *tracking;
  nav->ecef[0] = tr.userEcef.x;
  nav->ecef[1] = tr.userEcef.y;
  nav->ecef[2] = tr.userEcef.z;
  Ecef2LlaC(&tr.userEcef, &tr.userLla);
  nav->latitude = tr.userLla.latitude;
  nav->longitude = tr.userLla.longitude;
  nav->height = tr.userLla.height;
  nav->time = tr.snapTime;
  for (int k = 0; k < 3; ++k) nav->velocity[k] = tr.firstTraject.velocity[k];
  nav->hdop = tr.savedHdop;
  nav->pdop = tr.savedPdop;
  nav->vdop = tr.savedVdop;
  nav->vdopCurrent = tr.vdop;
  nav->pdopSecond = tr.savedPdop;
  nav->clockBias = timeCorrection;
  // CoarseTimeVelocitySolution gives 90 minus an arctangent, so from -90 to 270 degrees, and a
  // single turn is enough to bring it into range: -90 becomes 270.
  if (heading > 360.0) heading -= 360.0;
  if (heading < 0.0) heading += 360.0;
  nav->heading = heading;
  // The number of satellites is limited to the size of the svids array before the copy, and a
  // negative count becomes 0.
  const int used = std::clamp<int>(tr.prepared.measurementCount, 0, kQkNavResultSvids);
  nav->satellitesUsed = static_cast<u16>(used);
  for (int i = 0; i < used; ++i) nav->svids[i] = static_cast<u8>(tr.prepared.svid[i] & 0xFF);
  // Replaces the 2 that CoarseTimeFFixSolution set on entry, so the result carries 0 only once its
  // fields are filled.
  nav->status = 0;
}

namespace {

// Puts the navigation result's status back as it was when it goes out of scope.
class StatusKeeper {
 public:
  explicit StatusKeeper(TQkNavResult* nav) : nav_(nav), status_(nav != nullptr ? nav->status : 0) {}
  // Being a destructor, this covers each way out of the owning function. A null navigation result
  // is tolerated.
  ~StatusKeeper() {
    if (nav_ != nullptr) nav_->status = status_;
  }
  // Copying is ruled out because a second object would write the saved status back another time.
  StatusKeeper(const StatusKeeper&) = delete;
  StatusKeeper& operator=(const StatusKeeper&) = delete;

 private:
  TQkNavResult* nav_;
  s32 status_;
};

}  // namespace

int FindCoarseTimeFFix(const TQkFixContext* context, TQkKalmanCovariances* covariances,
                       TQkLsqWork* work, double* timeCorrection, double* heading) {
  TQkTracking* tr = context->tracking;
  PadScratch pad{};
  if (!PadOf(tr, &pad)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "e2l,%u", tr->workPadSize);
    return EQkGeneralError2;
  }
  // The copy must be made before any trial shifts the positions, as OffBoardTimeIteration restores
  // from it.
  std::memcpy(pad.satellites, tr->satPositionEcef, sizeof(TQkEcef) * 33);
  // The trial snapshot fixes mark their own results; the status of this fix is its caller's.
  const StatusKeeper keeper(tr->navResult);
  // The five-parameter solve works on this copy, and the user position takes it over only after
  // the checks below have passed.
  TQkEcef p = tr->userEcef;
  const s16 clear[kQkFixSatellites] = {};
  double t = 0.0;
  TQkCoarseTimeQuality tq{};
  SolveFirstFixCoarseTime(context, work, covariances, clear, 0, &p, pad.clock, pad.quality, &t,
                          &tq);
  // The errors of the five-parameter solution, which becomes the fix: its design is still in
  // the work area (the snapshot fix below overwrites it).
  TQkFixErrors errors{};
  const bool haveErrors = QkNavFixErrors(work, covariances, 5, &p, 0.0, &errors) == 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "e2k,%i,%7.2f,%7.2f,%7.2f,%3.4f,%5.2f",
                        0, p.x, p.y, p.z, t, *pad.quality);
  t = CoarseTimeRoundMs(t);
  s16 best = 0;
  // A single trial with step 0 solves the snapshot fix exactly at the rounded offset. It
  // overwrites quality and clock with its own values and leaves its position in userEcef. That
  // clock, in metres, is then turned into seconds and subtracted from the offset: 299.79 m take
  // off about one microsecond.
  int r = OffBoardTimeIteration(context, covariances, work, pad.satellites, 1, 0.0, t,
                                pad.quality, &best, 1);
  u8 enough = 0;
  CoarseTimeAltSatDecision(context, tr->prepared.measurementCount, tr->altitudeModeWord,
                           &tr->userEcef, &enough);
  *timeCorrection = t - *pad.clock / kQkLight;
  if (*pad.quality > kQkCoarseAcceptable || enough == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "e2j,%6.2f,%i,%i", *pad.quality,
                          enough, tr->prepared.measurementCount);
    r = -6;
  } else if (r >= 0) {
    // The five-parameter position replaces the one the trial stored. This has to precede the
    // velocity solution, which converts the satellite vectors about userEcef.
    tr->userEcef = p;
  }
  FirstFixERR_Hdop(tr, *pad.quality, tr->navResult != nullptr ? &tr->navResult->errorEstimate
                                                               : nullptr);
  if (r >= 0 && haveErrors) {
    // The range scatter of the snapshot fix at the corrected time also speaks for the
    // five-parameter solution, which has one degree of freedom less.
    QkNavFixErrorsFloor(&errors, *pad.quality);
    QkNavWriteFixErrors(errors, tr->navResult);
  }
  const int v = CoarseTimeVelocitySolution(context, heading);
  // A failed velocity rejects the whole fix only while elements 0 and 3 are both 0; otherwise the
  // position stands with a zero velocity.
  if (v < 0 && tr->coarseTime[0] == 0 && tr->coarseTime[3] == 0) r = -6;
  return r;
}

int CoarseTimeFFixSolution(void* user, const TQkFixContext* context, int previous) {
  (void)user;
  TQkTracking* tr = context->tracking;
  // The status is 2 during the attempt and remains so on the failing returns below.
  if (tr->navResult != nullptr) tr->navResult->status = 2;
  if (tr->preparationFailure[0] == -1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fj,%i,%i", -1,
                          static_cast<int>(tr->snapTime.seconds));
    return EQkGeneralError2;
  }
  if (tr->prepared.measurementCount <= 4) {
    // The mark makes later calls stop at the test above for as long as it stays at -1.
    tr->preparationFailure[0] = -1;
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fi,%i", tr->prepared.measurementCount);
    return EQkGeneralError2;
  }
  // Every prepared measurement is weighed: the filter's measurement count is whatever its last
  // initialisation left (0 on a new context), and rows beyond it would get no weight, leaving
  // the five-parameter solve with four weighed satellites.
  SetOffBoardSolMatrixes(&tr->covariances, &tr->lsq,
                         std::max<s16>(tr->prepared.measurementCount, 4));
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fg,%7.5f,%7.5f,%7.5f,%4.4f,%i",
                        tr->userEcef.x, tr->userEcef.y, tr->userEcef.z, 0.0,
                        static_cast<int>(tr->snapTime.seconds));
  double correction = 0.0;
  double heading = 0.0;
  if (FindCoarseTimeFFix(context, &tr->covariances, &tr->lsq, &correction, &heading) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "ff");
    return EQkGeneralError2;
  }
  ReportOffBoardResult(tr, tr->navResult, correction, heading);
  // The clock error has been reported as a time correction, so the stored biases restart from
  // zero.
  tr->firstTraject.clockBias = 0.0;
  tr->solvedClockBias = 0.0;
  tr->previousClockBias = 0.0;
  if (tr->history != nullptr) {
    u32 count = 0;
    if (QkHistoryCount(tr->history, &count) >= 0 && count > 0) {
      // At most six entries are removed, or all of them if there are fewer: a history of four is
      // emptied, one of ten keeps four.
      const u32 pops = std::min<u32>(count, 6);
      for (u32 i = 0; i < pops; ++i) QkHistoryPop(tr->history);
    }
  }
  // Success hands the caller's previous value back unchanged; the failing paths return
  // EQkGeneralError2.
  return previous;
}
