// Source selection, extrapolation, full ephemeris and almanac predictions, the elevation
// cache and the light visibility test.
#include "position/predicted_sat_info.h"

#include <cstddef>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "records/aiding_records.h"
#include "position/sat_orbit.h"

namespace {

constexpr u32 kModulePredicted = 7;
constexpr double kMaxExtrapolation = 20.0;    // s after the reference time
// This limits a chain of extrapolations. With a full solution at 0 s and steps to 10 s and 20 s, a
// request at 25 s still passes this limit, but one at 26 s is refused and PosAndVel computes a
// full solution instead.
constexpr double kMaxSinceFullSolution = 25.0;  // s
constexpr double kAccelerationWindowLow = 0.5;  // s
constexpr double kAccelerationWindowHigh = 20.0;
constexpr double kMaxAcceleration = 3.0;  // m/s^2, accepted

// svid indexes the cache and scales the store offsets without further checks, so the entry points
// test it here before any other use.
bool ValidSvid(int svid) { return svid >= 1 && svid <= kQkAidingMaxPrn; }
// Satellite 1 is bit 0, so svid 5 gives 0x10. The shift needs svid in 1 to 32; zero or a larger
// number would be undefined.
u32 SatBit(int svid) { return 1u << (svid - 1); }

// 0 while the data type is valid for the satellite at the time; the manager's failure, or -3
// when the type is reported expired.
int CheckExpiry(TQkPredictedSatInfo* info, u32 mask, const TQkAgpsTime& time, int svid) {
  u32 expired = 0;
  // The satellite bit restricts the question to this satellite, so another satellite's stale data
  // does not count against it.
  const int rc = AdmIsExpired(info->adm, mask, time, &expired, SatBit(svid));
  if (rc < 0) return rc;
  return (expired & mask) != 0 ? EQkGeneralError : 0;
}

// A copy of part of a store, taken under the manager's lock (the stores are written by the
// thread receiving aiding while the predictions run): the manager's failure, or -35 for a
// type without a buffer.
template <typename T>
int CopyStore(TQkPredictedSatInfo* info, u32 mask, u32 offset, T* out) {
  // The byte count comes from T, so the type of out must match what is stored at the offset;
  // nothing here checks that pairing.
  return AdmCopyData(info->adm, mask, offset, sizeof(T), out);
}

// A copy of the broadcast (or SA) record of the satellite, checked: the store's flag byte
// (when asked), expiry, health.
int UsableEphemeris(TQkPredictedSatInfo* info, u32 mask, const TQkAgpsTime& time, int svid,
                    TQkEphemerisRecord* out, bool checkFlag = true) {
  u8 flag = 0;
  // The flag is read from the store that mask selects, so the broadcast and SA stores are judged
  // by their own flags. A failed copy ends the test even when checkFlag is false.
  int rc = CopyStore(info, mask, offsetof(TQkEphemerisData, saEphemeris), &flag);
  if (rc < 0) return rc;
  if (checkFlag && flag == 1) return EQkInvalidData;
  rc = CheckExpiry(info, mask, time, svid);
  if (rc < 0) return rc;
  // Records are indexed by svid itself, not svid - 1: satellite 3 starts three record sizes into
  // the array.
  rc = CopyStore(info, mask,
                 offsetof(TQkEphemerisData, records) + svid * sizeof(TQkEphemerisRecord), out);
  if (rc < 0) return rc;
  // The health test needs the copied record, so out is already filled when an unhealthy satellite
  // is refused. Callers must go by the result, not by the contents of out.
  if (out->health != 0) return EQkInvalidData;
  return 0;
}

// Copies of the almanac slot of the satellite and of the ionosphere record.
int CopyAlmanacAndIono(TQkPredictedSatInfo* info, int svid, TQkAlmanacSlot* slot,
                       TQkIonosphereData* iono) {
  int rc = CopyStore(info, kQkAdmAlmanac,
                     offsetof(TQkAlmanacData, slots) + svid * sizeof(TQkAlmanacSlot), slot);
  // The ionosphere is copied once the slot copy has succeeded, so the result is that of the first
  // copy to fail.
  if (rc >= 0) rc = CopyStore(info, kQkAdmIonosphere, 0, iono);
  return rc;
}

// Takes the week number from weekSource and everything else from requested. The full solution uses
// it to stamp the record with the requested time in the week that the record itself carries.
TQkAgpsTime WithWeekOf(const TQkAgpsTime& weekSource, const TQkAgpsTime& requested) {
  TQkAgpsTime t = requested;
  t.week = weekSource.week;
  return t;
}

// There is no range check here: callers must have validated svid, either with ValidSvid or against
// kQkPredictedSlots. An entry holds one result, so a later source overwrites an earlier one.
void SetCache(TQkPredictedSatInfo* info, int svid, double elevation, const TQkAgpsTime& time,
              s32 source) {
  TQkElevationCacheEntry& e = info->cache[svid];
  e.elevation = elevation;
  e.time = time;
  e.source = source;
}

// Moves the record's last solution to the requested time.
int PredictedSatPosVelEphInfo(TQkPredictedSatInfo* info, int svid, TQkSatPosVel* record,
                              const TQkAgpsTime& time, s16 noExtrapolation) {
  TQkEphemerisRecord eph{};
  // The copied record is not used for the arithmetic. The call is a gate: an expired or unhealthy
  // ephemeris stops extrapolation even though the record could still be moved forward.
  int rc = UsableEphemeris(info, kQkAdmEphemeris, time, svid, &eph, false);
  if (rc < 0) return rc;
  // Steps are not taken across a change of week; the request then falls through to a full
  // solution.
  if (record->referenceTime.week != time.week) return EQkGeneralError;
  double sinceFull = 0;
  double sinceReference = 0;
  // Two ages are needed because the reference time moves forward with each step while
  // fullSolutionTime stays at the last orbit computation. The first bounds a single step, the
  // second the whole chain.
  QkTimeDiffdbl(&time, &record->fullSolutionTime, &sinceFull);
  QkTimeDiffdbl(&time, &record->referenceTime, &sinceReference);
  if (sinceReference > kMaxExtrapolation || sinceFull > kMaxSinceFullSolution) {
    record->referenceTime.week = record->time.week;
    return EQkGeneralError;
  }
  // The accepted step is from 0 up to but not including 20 s. Exactly 20.0 passes the test above
  // and is refused here, as is a request earlier than the reference or one with noExtrapolation
  // set.
  if (sinceReference < 0 || sinceReference >= kMaxExtrapolation || noExtrapolation != 0) {
    record->referenceTime.week = record->time.week;
    return EQkGeneralError2;
  }
  record->extrapolationStep = sinceReference;
  rc = QkSatPosVelExtrapolate(record, sinceReference);
  // The moved state becomes the starting point of the next step, so a request at 112.5 s after a
  // reference of 100 s steps 12.5 s, and a later one is measured from the new record time.
  record->previousPosition = record->position;
  record->previousVelocity = record->velocity;
  record->referenceTime = record->time;
  return rc;
}

// Full orbit solution from the ephemeris store of the mask (broadcast or SA).
int PredictedEphemerisSatInfo(TQkPredictedSatInfo* info, u32 mask, int svid,
                              TQkSatPosVel* record, const TQkEcef* userEcef,
                              const TQkLla* userLla, const TQkAgpsTime& time, s16 mode) {
  TQkEphemerisRecord eph{};
  int rc = UsableEphemeris(info, mask, time, svid, &eph);
  if (rc < 0) return rc;
  TQkEphemerisConverted converted{};
  rc = QkTrackingConvertEphemeris(&eph, &converted);
  if (rc < 0) return rc;
  // The old state has to be kept before the solver below writes new values into the record. A
  // failure further down leaves these previous fields already replaced.
  record->previousVelocity = record->velocity;
  record->previousPosition = record->position;
  record->previousStep = record->extrapolationStep;
  double sinceFull = 0;
  // The age is taken now because fullSolutionTime is overwritten at the end; it later serves as
  // the divisor of the acceleration estimate.
  QkTimeDiffdbl(&time, &record->fullSolutionTime, &sinceFull);
  // A request well before the last full solution is computed for the requested time like any
  // other (it lies outside the acceleration window, so the estimate is left alone).

  TQkAgpsTime transmit = time;
  // An odd mode solves the orbit at the requested time first, so the distance is measured from a
  // fresh position. An even mode saves that solve and measures from the position already in the
  // record, which must therefore come from an earlier solution. The distance step receives
  // transmit by address, and the final solve uses the time it leaves there.
  if ((mode & 1) != 0) {
    rc = QkTrackingCalcSatVel(&converted, &transmit, true, record, 0, 1, &record->elevation,
                              userEcef, userLla);
    if (rc < 0) return rc;
    rc = QkTrackingCalcSatDistance(record, userEcef, &transmit);
    if (rc < 0) return rc;
  } else {
    rc = QkTrackingCalcSatDistance(record, userEcef, &transmit);
    if (rc < 0) return rc;
  }
  rc = QkTrackingCalcSatVel(&converted, &transmit, true, record, 1, 1, &record->elevation,
                            userEcef, userLla);
  if (rc < 0) return rc;
  SetCache(info, svid, record->elevation, transmit, kQkSourceSaEphemeris);
  QkTrackingCompensateEarthRotation(record);
  // The reference is built from the requested time, not from transmit, so the next extrapolation
  // step is counted between request times.
  record->referenceTime = WithWeekOf(record->time, time);

  // The acceleration is the change between two full solutions divided by the time between them.
  // The lower bound keeps the divisor away from zero and excludes negative ages; the upper bound
  // drops differences over too long a gap. Any nonzero mode, including one made so by kalmanStage,
  // leaves the estimate alone.
  if (mode == 0 && sinceFull > kAccelerationWindowLow &&
      sinceFull < kAccelerationWindowHigh) {
    const TQkEcef a{(record->velocity.x - record->savedVelocity.x) / sinceFull,
                    (record->velocity.y - record->savedVelocity.y) / sinceFull,
                    (record->velocity.z - record->savedVelocity.z) / sinceFull};
    auto within = [](double v) { return v >= -kMaxAcceleration && v <= kMaxAcceleration; };
    // The three axes are accepted together or not at all. A change of 1 m/s over 2 s gives 0.5 and
    // passes; 8 m/s over 2 s gives 4, so the old acceleration stays and the values are logged.
    if (within(a.x) && within(a.y) && within(a.z)) {
      record->acceleration = a;
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG1, kModulePredicted, __func__,
                            "al5,%3.3f,%3.3f,%3.3f,%i,%i", a.x, a.y, a.z, svid,
                            static_cast<int>(time.seconds));
    }
  }
  // Velocity and time must be saved as a pair, after the difference above has used the old ones;
  // otherwise the next estimate would divide by the wrong interval.
  record->savedVelocity = record->velocity;
  record->fullSolutionTime = WithWeekOf(record->time, time);
  return 0;
}

// Almanac solution, or the cached elevation while the last almanac prediction is young.
int PredictedAlmanacSatInfo(TQkPredictedSatInfo* info, int svid, TQkSatPosVel* record,
                            const TQkEcef* userEcef, const TQkLla* userLla,
                            const TQkAgpsTime& time, s16 mode, s8 force) {
  TQkAlmanacSlot slot{};
  TQkIonosphereData iono{};
  // The copy result is held back until the cache has been tried, so a young cached elevation is
  // still served when the almanac store cannot be read.
  const int copyRc = CopyAlmanacAndIono(info, svid, &slot, &iono);
  const TQkElevationCacheEntry cached = info->cache[svid];
  // Reuse needs an entry that came from the almanac. A force of 1 or a mode of 1 demands a new
  // solution, and while kalmanStage is 1 a caller's mode of 0 arrives here as 1.
  if (force != 1 && cached.source == kQkSourceAlmanac && mode != 1) {
    s32 sinceMs = 0;
    // An entry later than the request is not reused, and the sign test must come before the
    // unsigned cast. With a reuse time of 30000 ms, an age of 29999 is served and 30000 is
    // computed anew.
    if (QkTimeDiffMS(&time, &cached.time, &sinceMs) >= 0 && sinceMs >= 0 &&
        static_cast<u32>(sinceMs) < info->almanacReuseMs) {
      // A cache hit refreshes the elevation alone; position and velocity in the record keep their
      // earlier values although the call succeeds.
      record->elevation = cached.elevation;
      return 0;
    }
  }
  if (copyRc < 0) return copyRc;
  int rc = CheckExpiry(info, kQkAdmAlmanac, time, svid);
  if (rc < 0) return rc;
  if (slot.health != 0) return EQkInvalidData;
  TQkAlmanacConverted converted{};
  double klobuchar[8];
  rc = QkTrackingConvertAlmanac(&slot, &iono, &converted, klobuchar);
  if (rc < 0) return rc;
  TQkAgpsTime transmit = time;
  double azimuth = 0;
  // Unlike the ephemeris path, this solves twice in every mode: once at the requested time to get
  // a position for the distance, then again at the time the distance step leaves in transmit.
  rc = QkAlmanacCalcSatPosVel(&converted, &transmit, userEcef, userLla, true, 0, record,
                              &record->elevation, &azimuth);
  if (rc < 0) return rc;
  rc = QkTrackingCalcSatDistance(record, userEcef, &transmit);
  if (rc < 0) return rc;
  rc = QkAlmanacCalcSatPosVel(&converted, &transmit, userEcef, userLla, true, 1, record,
                              &record->elevation, &azimuth);
  if (rc < 0) return rc;
  SetCache(info, svid, record->elevation, transmit, kQkSourceAlmanac);
  return QkTrackingCompensateEarthRotation(record);
}

bool ArgumentsOk(const TQkPredictedSatInfo* info, const TQkSatPosVel* record,
                 const TQkEcef* userEcef, const TQkLla* userLla, const TQkAgpsTime* time,
                 const s32* source) {
  return info != nullptr && record != nullptr && userEcef != nullptr && userLla != nullptr &&
         time != nullptr && source != nullptr;
}

// Tries the permitted sources in falling order of preference: extrapolation, broadcast ephemeris,
// SA ephemeris, almanac. The first success sets the source and returns; otherwise the result is
// that of the last attempt. Failed attempts may already have changed parts of the record.
int PosAndVel(TQkPredictedSatInfo* info, int svid, TQkSatPosVel* record,
              const TQkEcef* userEcef, const TQkLla* userLla, const TQkAgpsTime* time,
              u32 sourceFlags, s32* source, bool extrapolate, s16 noExtrapolation, s16 mode,
              s8 force) {
  if (!ArgumentsOk(info, record, userEcef, userLla, time, source)) return EQkInvalidArgument;
  *source = kQkSourceNone;
  if (!ValidSvid(svid)) return EQkGeneralError2;
  // Working from a copy keeps the request fixed even if the caller's pointer refers to a time
  // inside the record, which the attempts overwrite.
  const TQkAgpsTime requested = *time;
  // While kalmanStage is 1 this makes every mode odd, which selects the two-solve path and
  // suppresses the acceleration estimate.
  mode = static_cast<s16>(mode | info->kalmanStage);
  // This result stands when sourceFlags permits neither ephemeris nor almanac.
  int rc = EQkDataNotValid;
  if ((sourceFlags & kQkPredictEphemeris) != 0) {
    if (extrapolate) {
      rc = PredictedSatPosVelEphInfo(info, svid, record, requested, noExtrapolation);
      if (rc >= 0) {
        *source = kQkSourceEphemeris;
        return rc;
      }
    }
    rc = PredictedEphemerisSatInfo(info, kQkAdmEphemeris, svid, record, userEcef, userLla,
                                   requested, mode);
    if (rc >= 0) {
      *source = kQkSourceEphemeris;
      return rc;
    }
    rc = PredictedEphemerisSatInfo(info, kQkAdmSaEphemeris, svid, record, userEcef, userLla,
                                   requested, mode);
    if (rc >= 0) {
      *source = kQkSourceSaEphemeris;
      return rc;
    }
  }
  if ((sourceFlags & kQkPredictAlmanac) != 0) {
    rc = PredictedAlmanacSatInfo(info, svid, record, userEcef, userLla, requested, mode, force);
    if (rc >= 0) *source = kQkSourceAlmanac;
  }
  return rc;
}

}  // namespace

u32 QkPredictedSatInfoSizeof() { return sizeof(TQkPredictedSatInfo); }

// The manager pointer is stored, not owned, and must outlive its use by the predictions. The
// elevation cache is left as it is; QkPredictedSatInfoElevetionClearAll zeroes it.
int QkPredictedSatInfoCreate(TQkPredictedSatInfo* info, TQkAgpsAdm* adm,
                             s32 almanacReuseSeconds) {
  if (info == nullptr) return EQkInvalidArgument;
  info->adm = adm;
  info->almanacReuseMs = static_cast<u32>(almanacReuseSeconds) * 1000u;
  // The stage stays at 1 until QkPredictedSatInfoClearKalStage is called.
  info->kalmanStage = 1;
  return 0;
}

int QkPredictedSatInfoDestroy() { return 0; }
// Neither the cache nor kalmanStage is touched by this call.
int QkPredictedSatInfoReset() { return 0; }

int QkPredictedSatInfoElevetionSet(TQkPredictedSatInfo* info, u32 index, double elevation,
                                   TQkAgpsTime time, s32 source) {
  // The index is unsigned, so a negative number converted by a caller is refused as too large.
  // Slot 0 is accepted although it matches no valid svid.
  if (info == nullptr || index >= kQkPredictedSlots) return EQkInvalidArgument;
  SetCache(info, static_cast<int>(index), elevation, time, source);
  return 0;
}

int QkPredictedSatInfoElevetionGet(const TQkPredictedSatInfo* info, u32 index, double* elevation,
                                   TQkAgpsTime* time, s32* source) {
  if (info == nullptr || elevation == nullptr || time == nullptr || source == nullptr ||
      index >= kQkPredictedSlots) {
    return EQkInvalidArgument;
  }
  // The entry is returned whatever its age or source; the caller has to judge both from the time
  // and source handed back.
  const TQkElevationCacheEntry& e = info->cache[index];
  *elevation = e.elevation;
  *time = e.time;
  *source = e.source;
  return 0;
}

int QkPredictedSatInfoElevetionClearAll(TQkPredictedSatInfo* info) {
  if (info == nullptr) return EQkInvalidArgument;
  std::memset(info->cache, 0, sizeof(info->cache));
  return 0;
}

int QkPredictedSatInfoClearKalStage(TQkPredictedSatInfo* info) {
  if (info == nullptr) return EQkInvalidArgument;
  // From here on the caller's mode takes effect unchanged, so a mode of 0 gives the single-solve
  // path, the acceleration estimate and reuse of cached almanac elevations.
  info->kalmanStage = 0;
  return 0;
}

int QkPredictedSatInfoGetIonoData(TQkPredictedSatInfo* info, TQkIonosphereData* out) {
  if (info == nullptr || out == nullptr) return EQkInvalidArgument;
  return CopyStore(info, kQkAdmIonosphere, 0, out);
}

int QkPredictedSatInfoPosAndVel(TQkPredictedSatInfo* info, int svid, TQkSatPosVel* record,
                                const TQkEcef* userEcef, const TQkLla* userLla,
                                const TQkAgpsTime* time, u32 sourceFlags, s32* source, s16 mode,
                                s8 almanacForce) {
  // With extrapolation off, the noExtrapolation argument of 1 has no effect; an ephemeris request
  // goes straight to the full solution.
  return PosAndVel(info, svid, record, userEcef, userLla, time, sourceFlags, source, false, 1,
                   mode, almanacForce);
}

int QkPredictedSatInfoPosAndVel2(TQkPredictedSatInfo* info, int svid, TQkSatPosVel* record,
                                 const TQkEcef* userEcef, const TQkLla* userLla,
                                 const TQkAgpsTime* time, u32 sourceFlags, s32* source,
                                 s16 noExtrapolation, s16 mode, s8 almanacForce) {
  // Extrapolation is tried first here. A nonzero noExtrapolation makes that attempt refuse, and
  // the full solution follows in the same call.
  return PosAndVel(info, svid, record, userEcef, userLla, time, sourceFlags, source, true,
                   noExtrapolation, mode, almanacForce);
}

int QkPredictedSatInfoPosAndVelCollection(TQkPredictedSatInfo* info, const u8* satellites,
                                          TQkSatPosVel* records, const TQkEcef* userEcef,
                                          const TQkLla* userLla, const TQkAgpsTime* time,
                                          u32 sourceFlags, s32* source) {
  if (satellites == nullptr || records == nullptr) return EQkInvalidArgument;
  // The list ends at a zero byte, and records must have one element per listed satellite. Mode 1
  // forces a solve before the distance, so the records need no earlier position. One satellite's
  // failure does not stop the rest, and source ends up describing the last satellite processed.
  for (int i = 0; satellites[i] != 0; ++i) {
    QkPredictedSatInfoPosAndVel(info, satellites[i], &records[i], userEcef, userLla, time,
                                sourceFlags, source, 1, 0);
  }
  return 0;
}

// Computes one elevation at the given time, without the distance step or Earth rotation correction
// of the full predictions. No threshold is applied: the caller compares the returned angle with
// its own limit.
int QkGetSatsAboveHorizon(TQkPredictedSatInfo* info, int svid, TQkSatPosVel* record,
                          const TQkEcef* userEcef, const TQkLla* userLla, const TQkAgpsTime* time,
                          double* elevation, u32 sourceFlags, s32* source) {
  if (!ArgumentsOk(info, record, userEcef, userLla, time, source) || elevation == nullptr) {
    return EQkInvalidArgument;
  }
  if (!ValidSvid(svid)) return EQkGeneralError2;
  TQkAlmanacSlot slot{};
  TQkIonosphereData iono{};
  u8 flag = 0;
  // The long-term ephemeris plays no part in the visibility test, and the engine's manager
  // holds no buffer for it: only the three stores used are required.
  int rc = CopyAlmanacAndIono(info, svid, &slot, &iono);
  // The flag value itself is not examined; the copy shows that the broadcast store can be read,
  // which is required even when sourceFlags asks for the almanac alone.
  if (rc >= 0) rc = CopyStore(info, kQkAdmEphemeris, offsetof(TQkEphemerisData, saEphemeris), &flag);
  if (rc < 0) return rc;
  const TQkAgpsTime t = *time;
  double angle = 0;
  s32 found = kQkSourceNone;
  // Starting from a failure lets the almanac branch run when the ephemeris was not requested, as
  // well as when it was tried and failed.
  rc = EQkGeneralError;
  if ((sourceFlags & kQkPredictEphemeris) != 0) {
    TQkEphemerisRecord eph{};
    // The flag test is skipped for the broadcast record but applied to the SA record that replaces
    // it when the first is unusable.
    rc = UsableEphemeris(info, kQkAdmEphemeris, t, svid, &eph, false);
    found = kQkSourceEphemeris;
    if (rc < 0) {
      rc = UsableEphemeris(info, kQkAdmSaEphemeris, t, svid, &eph);
      found = kQkSourceSaEphemeris;
    }
    if (rc >= 0) {
      TQkEphemerisConverted converted{};
      rc = QkTrackingConvertEphemeris(&eph, &converted);
      if (rc >= 0) {
        rc = QkTrackingCalcSatVel(&converted, &t, false, record, 0, 0, &angle, userEcef,
                                  userLla);
      }
    }
  }
  if (rc < 0 && (sourceFlags & kQkPredictAlmanac) != 0) {
    found = kQkSourceAlmanac;
    rc = CheckExpiry(info, kQkAdmAlmanac, t, svid);
    if (rc >= 0 && slot.health != 0) rc = EQkInvalidData;
    if (rc >= 0) {
      TQkAlmanacConverted converted{};
      double klobuchar[8];
      rc = QkTrackingConvertAlmanac(&slot, &iono, &converted, klobuchar);
      double azimuth = 0;
      if (rc >= 0) {
        rc = QkAlmanacCalcSatPosVel(&converted, &t, userEcef, userLla, false, 0, record, &angle,
                                    &azimuth);
      }
    }
  }
  // On failure the cache, elevation and source stay untouched, whereas PosAndVel resets its source
  // at the start.
  if (rc < 0) return rc;
  SetCache(info, svid, angle, t, found);
  *elevation = angle;
  *source = found;
  return rc;
}
