// Aiding list, satellites above the horizon, range and Doppler, line of sight.
#include "position/aiding.h"

#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "records/snap_request.h"
#include "position/predicted_sat_info.h"
#include "records/tracking.h"

// CalcLOS steps through the snap request's channel records by this stride.
static_assert(kQkChannelRecordBytes == sizeof(TQkSnapChannel));

namespace {

constexpr u32 kModuleFix = 12;
constexpr double kC = kQkSpeedOfLight;
constexpr double kMaxDoppler = 10000.0;  // Hz
constexpr double kMaxRange = 1e8;        // m
constexpr double kTiny = 1e-9;
constexpr double kBiasMismatch = 2.0;  // m
constexpr double kSelectorSecondTraject = 3.0;
constexpr u32 kLosSourceFlags = 10;

// The negated test sends NaN to 0 along with zero and negative elevations, and the upper bound
// saturates at 65535. The cast therefore sees only values that fit the word, since converting an
// out-of-range double to an integer is undefined.
u16 ElevationWord(double elevation) {
  const double v = elevation * kQkAidingElevationScale;
  if (!(v > 0)) return 0;
  return v >= 65535.0 ? 65535 : static_cast<u16>(v);
}

// Signed counterpart of ElevationWord, saturating at 32767 and -32767. NaN needs its own test here
// because it would fail both limit comparisons and reach the cast.
s16 AzimuthWord(double azimuth) {
  const double v = azimuth * kQkAidingAzimuthScale;
  if (std::isnan(v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32767.0) return -32767;
  return static_cast<s16>(v);
}

// The user position of every prediction: the reference point and its geodetic form.
void UserPosition(const TQkTracking* t, TQkEcef* ecef, TQkLla* lla) {
  *ecef = t->referencePoint;
  Ecef2LlaC(ecef, lla);
}

// ECEF user velocity from the chosen trajectory's local velocity; zero while standing.
int UserVelocity(TQkTracking* t, TQkEcef* out) {
  *out = TQkEcef{0, 0, 0};
  // A positive stationaryValue leaves the zero velocity set above, so the Doppler then comes from
  // satellite motion and clock drift alone.
  if (t->stationaryValue > 0) return 0;
  // The second trajectory is taken only while selectorFlag is 0 and selectorValue is above 3;
  // every other combination uses the first.
  const bool second = t->selectorFlag == 0 && t->selectorValue > kSelectorSecondTraject;
  const double* v = second ? t->secondTraject.velocity : t->firstTraject.velocity;
  const TQkEnu local{v[0], v[1], v[2]};
  // The conversion works on a point, so the local velocity goes in as a displacement from the
  // reference point. Subtracting that point again below leaves just the rotated velocity. On an
  // error the caller keeps the zero vector.
  TQkEcef moved{};
  const int rc = Enu2EcefCoord(&local, &t->referencePoint, &moved, &t->enuWork);
  if (rc < 0) return rc;
  *out = TQkEcef{moved.x - t->referencePoint.x, moved.y - t->referencePoint.y,
                 moved.z - t->referencePoint.z};
  return 0;
}

// A prediction of the aiding record of svid: a full one while the navigation is young or for
// the satellite that always gets one, else one that may extrapolate.
int PredictAiding(TQkTracking* t, int svid, const TQkAgpsTime* time, const TQkEcef* user,
                  const TQkLla* lla, u32 flags, s32* source, s16 fullMode, s16 extrapolateMode,
                  u8 force) {
  // This array is indexed by the satellite number itself, unlike rangeCorrection, which starts at
  // satellite 1. The result stays in the record, where the callers read position, velocity,
  // elevation and clock correction after a successful return.
  TQkSatPosVel* record = &t->aidingSats[svid];
  // The time is copied into the record first because the predictor is handed a pointer to that
  // copy and not to the caller's time.
  record->time = *time;
  const s8 f = static_cast<s8>(force);
  if (t->solvedSnaps < kQkSolvedSnapsForExtrapolation || svid == t->fullPredictionSatellite) {
    return QkPredictedSatInfoPosAndVel(t->predicted, svid, record, user, lla, &record->time,
                                       flags, source, fullMode, f);
  }
  return QkPredictedSatInfoPosAndVel2(t->predicted, svid, record, user, lla, &record->time, flags,
                                      source, 0, extrapolateMode, f);
}

}  // namespace

// Range and Doppler both come from the vector d from user to satellite. Bad geometry is refused
// before the division by rho, and implausible results are refused at the end, when the outputs
// have already been written. A caller must therefore look at the return value before using them.
int CalcSatsRangeDoppler(const TQkEcef* satPosition, const TQkEcef* satVelocity,
                         const TQkEcef* userPosition, const TQkEcef* userVelocity,
                         const TQkLla* user, TQkLookAngleEntry* lookAngles,
                         const TQkAgpsTime* time, s16 force, u8 svid, u32 /*unused*/,
                         double satClockCorrection, double clockBias, double clockDrift,
                         double rangeCorrection, double* elevation, double* azimuth,
                         double* range, double* doppler) {
  const TQkEcef& s = *satPosition;
  const bool atOrigin = std::fabs(s.x) <= kTiny && std::fabs(s.y) <= kTiny && std::fabs(s.z) <= kTiny;
  // All three axes must exceed the limit for this early refusal; a position that is far out on one
  // axis only is caught by the range limit further down.
  const bool far = std::fabs(s.x) > kMaxRange && std::fabs(s.y) > kMaxRange &&
                   std::fabs(s.z) > kMaxRange;
  const TQkEcef d{s.x - userPosition->x, s.y - userPosition->y, s.z - userPosition->z};
  const double rho = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  // A satellite on the user's position has no line of sight: refused like one at the origin.
  if (atOrigin || far || !(rho > kTiny)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1fc");
    return EQkGeneralError2;
  }
  // A look-angle error does not stop the calculation: range and Doppler are still computed, and rc
  // is handed back at the end.
  const int rc =
      GetElevationAzimuth(&d, user, time, lookAngles, rho, force, svid, elevation, azimuth);
  // The relative velocity projected on the line of sight, positive while the distance grows. An
  // approaching satellite thus gives a positive Doppler: a rate of -500 m/s with no clock drift
  // gives about 2627.5 Hz. Clock drift and bias are in metres, while the satellite clock
  // correction is in seconds and is scaled by the speed of light.
  const double rate = (d.x * (satVelocity->x - userVelocity->x) +
                       d.y * (satVelocity->y - userVelocity->y) +
                       d.z * (satVelocity->z - userVelocity->z)) /
                      rho;
  *doppler = static_cast<float>((-rate - clockDrift) * kQkCyclesPerMetre);
  *range = rho + clockBias - satClockCorrection * kC + rangeCorrection;
  // Written as negated comparisons so that a NaN Doppler or range is refused too.
  if (!(std::fabs(*doppler) <= kMaxDoppler) || !(std::fabs(*range) <= kMaxRange)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1fb,%6.6f,%8.8f", *doppler,
                          *range);
    return EQkGeneralError2;
  }
  return rc;
}

int CalcAidingTracking(TQkTracking* t, const TQkAgpsTime* time, double elevationMask,
                       TQkAidingList* out, u32 sourceFlags, s16 mode, u8 almanacForce) {
  if (t == nullptr || time == nullptr || out == nullptr) return EQkInvalidArgument;
  TQkEcef userVelocity{};
  // The result is not checked: UserVelocity zeroes its output first, so a failed conversion
  // continues as a standing user.
  UserVelocity(t, &userVelocity);
  TQkEcef user{};
  TQkLla lla{};
  UserPosition(t, &user, &lla);
  const double trajectBias = t->secondTraject.clockBias;
  // A disagreement of more than 2 m between the two biases is only logged; the ranges below use
  // carriedClockBias either way.
  if (std::fabs(t->carriedClockBias - trajectBias) > kBiasMismatch) {
    qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1f8,%5.5f,%5.5f",
                          t->carriedClockBias, trajectBias);
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModuleFix, __func__, "a1f7,%3.3f,%5.3f,%5.3f",
                        t->clockDrift, trajectBias, t->carriedClockBias);
  int count = 0;
  for (int svid = 1; svid <= 32; ++svid) {
    s32 source = 0;
    const int rc = PredictAiding(t, svid, time, &user, &lla, sourceFlags, &source, mode,
                                 t->predictionMode, almanacForce);
    const TQkSatPosVel& record = t->aidingSats[svid];
    // The elevation stored by the prediction decides, so satellites under the mask cost no range
    // calculation. A NaN elevation fails the test as well.
    if (rc < 0 || !(record.elevation > elevationMask)) continue;
    double elevation = 0, azimuth = 0, range = 0, doppler = 0;
    // The position, velocity and clock correction come from the record PredictAiding has just
    // filled, so this call has to follow it for the same satellite number.
    if (CalcSatsRangeDoppler(&record.position, &record.velocity, &user, &userVelocity, &lla,
                             t->lookAngles, time, mode, static_cast<u8>(svid), 0,
                             record.clockCorrection, t->carriedClockBias, t->clockDrift,
                             t->rangeCorrection[svid - 1], &elevation, &azimuth, &range,
                             &doppler) < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1f6,%i", svid);
      continue;
    }
    TQkSatAiding& e = out->entries[count++];
    e.svid = static_cast<s8>(svid);
    e.reserved = 0;
    e.flags = static_cast<u16>(source);
    e.doppler = static_cast<float>(doppler);
    e.range = static_cast<float>(range);
    e.elevation = ElevationWord(elevation);
    e.azimuth = AzimuthWord(azimuth);
  }
  out->count = static_cast<u16>(count < kQkAidingMaxCount ? count : kQkAidingMaxCount);
  // This comes before the test for an empty list, so the Kalman stage ends even when no satellite
  // qualified.
  QkPredictedSatInfoClearKalStage(t->predicted);
  if (count == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModuleFix, __func__, "a1f4");
    return EQkGeneralError2;
  }
  return 0;
}

int FindSatsAboveHorizon(TQkTracking* t, const TQkAgpsTime* time, double elevationMask,
                         TQkAidingList* out, u32 sourceFlags) {
  if (t == nullptr || time == nullptr || out == nullptr) return EQkInvalidArgument;
  // Scratch from the pad; the context's own cursor is left where it was.
  u8* cursor = t->workPad;
  u32 remaining = t->workPadSize;
  TQkSatPosVel* records = nullptr;
  TQkEcef* user = nullptr;
  TQkLla* lla = nullptr;
  TQkEcef* spare = nullptr;
  // The local cursor and remaining size move through the four blocks, and the first one that does
  // not fit ends the call before the output list is touched.
  if (QkWorkPadAllocate(&records, sizeof(TQkSatPosVel) * kQkTrackingSlots, &cursor, &remaining) <
          0 ||
      QkWorkPadAllocate(&user, sizeof(TQkEcef), &cursor, &remaining) < 0 ||
      QkWorkPadAllocate(&lla, sizeof(TQkLla), &cursor, &remaining) < 0 ||
      QkWorkPadAllocate(&spare, sizeof(TQkEcef), &cursor, &remaining) < 0) {
    return EQkGeneralError2;
  }
  std::memset(records, 0, sizeof(TQkSatPosVel) * kQkTrackingSlots);
  UserPosition(t, user, lla);
  int count = 0;
  for (int svid = 1; svid <= 32; ++svid) {
    // The slot follows the accepted count and not the satellite number. A rejected satellite
    // leaves count alone, so its record is overwritten by the next one: if 1 and 2 are rejected,
    // satellite 3 is tried in records[0].
    TQkSatPosVel* record = &records[count];
    record->time = *time;
    double elevation = 0;
    s32 source = 0;
    if (QkGetSatsAboveHorizon(t->predicted, svid, record, user, lla, &record->time,
                              &elevation, sourceFlags, &source) < 0 ||
        !(elevation > elevationMask)) {
      continue;
    }
    // Doppler, range and azimuth are not written here, so these fields keep whatever the caller's
    // list held.
    TQkSatAiding& e = out->entries[count++];
    e.svid = static_cast<s8>(svid);
    e.reserved = 0;
    e.flags = static_cast<u16>(source);
    e.elevation = ElevationWord(elevation);
  }
  out->count = static_cast<u16>(count < kQkAidingMaxCount ? count : kQkAidingMaxCount);
  return 0;
}

int CalcLOS(TQkTracking* t, const TQkAgpsTime* time, const u8* channels, u8 count,
            float (*out)[3]) {
  // With a count of zero, null channel and output pointers are accepted, as neither is then read
  // or written.
  if (t == nullptr || time == nullptr || (count > 0 && (channels == nullptr || out == nullptr))) {
    return EQkInvalidArgument;
  }
  if (t->workPad == nullptr) return EQkGeneralError2;
  // The whole pad is wiped and not just the block taken below, so nothing another routine left
  // there survives this call.
  std::memset(t->workPad, 0, t->workPadSize);
  u8* cursor = t->workPad;
  u32 remaining = t->workPadSize;
  TQkEnu* vectors = nullptr;
  const int allocated =
      QkWorkPadAllocate(&vectors, sizeof(TQkEnu) * kQkTrackingSlots, &cursor, &remaining);
  if (allocated < 0) return allocated;
  TQkEcef user{};
  TQkLla lla{};
  UserPosition(t, &user, &lla);
  // The count byte can go up to 255, but the vectors block has kQkTrackingSlots elements, hence
  // the limit.
  const int n = count < kQkTrackingSlots ? count : kQkTrackingSlots;
  for (int i = 0; i < n; ++i) {
    const int svid = channels[static_cast<u32>(i) * kQkChannelRecordBytes];
    // An empty or out-of-range channel is skipped, yet the index still advances: out stays aligned
    // with the channels, and the skipped row keeps its old content.
    if (svid < 1 || svid > 32) continue;
    s32 source = 0;
    if (PredictAiding(t, svid, time, &user, &lla, kLosSourceFlags, &source, 0, 0, 0) < 0) {
      continue;
    }
    TQkEnu& v = vectors[i];
    Ecef2EnuCoord(&t->aidingSats[svid].position, &t->referencePoint, &v);
    const double length = std::sqrt(v.north * v.north + v.east * v.east + v.up * v.up);
    // A vector shorter than 1 m is left unscaled, which avoids dividing by a length at or near
    // zero. For a real satellite distance the three components become a unit vector.
    if (length >= 1.0) {
      v.north /= length;
      v.east /= length;
      v.up /= length;
    }
    out[i][0] = static_cast<float>(v.north);
    out[i][1] = static_cast<float>(v.east);
    out[i][2] = static_cast<float>(v.up);
  }
  // Only the allocation result is reported; channels whose prediction failed do not show up in it.
  return allocated;
}

// Slot 0 is accepted as well, so the valid range is 0 to kQkTrackingSlots - 1. The value comes
// from navSats, not from the aidingSats records the predictions above fill.
int QkTrackingGetSatTimeCorr(const TQkTracking* t, int svid, double* out) {
  if (t == nullptr || out == nullptr || svid < 0 || svid >= kQkTrackingSlots) {
    return EQkInvalidArgument;
  }
  *out = t->navSats[svid].clockCorrection;
  return 0;
}

int QkTrackingGetFFErrors(const TQkTracking* t, s16* count, double out[]) {
  if (t == nullptr || count == nullptr || out == nullptr) return EQkInvalidArgument;
  // The count is checked as a double and cast only when it lies between 0 and the slot count, so
  // NaN or a huge value is not converted. A count of 7 copies seven values, 40 is cut to the slot
  // count, and -1 or NaN gives none.
  const double held = t->firstFixErrorCount;
  int n = (held > 0 && held < kQkTrackingSlots) ? static_cast<int>(held)
                                                 : (held >= kQkTrackingSlots ? kQkTrackingSlots : 0);
  for (int i = 0; i < n; ++i) out[i] = t->firstFixErrors[i];
  *count = static_cast<s16>(n);
  return 0;
}
