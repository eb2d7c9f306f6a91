// Application of stored data on the flow-manager thread (see the header).
#include "engine/fm_update.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "config/aiding/ephemeris_store.h"
#include "records/agps_data.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "engine/standins.h"
#include "hardware/hw_time.h"
#include "position/geodesy.h"
#include "tracknav/height_database.h"
#include "tracknav/standing.h"
#include "tracknav/output_prediction.h"

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
// A drift setting within this distance of the one in use counts as unchanged: going from 0.5 to
// 0.5005 is ignored, going from 0.5 to 0.502 is applied.
constexpr float kDriftTolerancePpm = 0.001f;
constexpr u32 kStandbyRequest = 0x1;

// T must be the type the manager keeps under this mask bit, because the cast is unchecked. Null
// stands for a missing manager as well as a failed lookup. The pointer leads to data that other
// threads write, so callers read through it only while they hold a TQkAdmDataHold.
template <typename T>
T* StoreData(TQkAgpsData* d, u32 mask) {
  void* data = nullptr;
  if (d->adm == nullptr || AdmGetDataPtr(d->adm, mask, &data) < 0) return nullptr;
  return static_cast<T*>(data);
}

// Gates the working copies of almanac, ephemeris and TLM, and the long-term refresh. The reference
// location, the self-assisted switch and the configuration are applied without it.
bool Initialised(const TQkAgpsData* d) {
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateInitialised) != 0;
}

// A position that can be adopted: finite, within range, and not the all-zero record of a
// sender that had none.
bool UsablePosition(const TQkAgpsPosition& p) {
  // Has to come before the range test: a NaN compares false with any limit and would pass it.
  if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude) || !std::isfinite(p.altitude)) {
    return false;
  }
  // Longitude may be given as -180..180 or as 0..360; AdoptLastPosition folds the second form into
  // the first.
  if (std::fabs(p.latitude) > 90.0 || std::fabs(p.longitude) > 360.0) return false;
  // Only the exact triple of zeros is refused. A point at latitude 0 and longitude 0 with a
  // non-zero altitude is still accepted.
  return !(p.latitude == 0.0 && p.longitude == 0.0 && p.altitude == 0.0);
}

// Reference ECEF from the last position, truncated to whole metres (WGS-84), and the last
// position read back from it.
int AdoptLastPosition(TQkAgpsData* d) {
  // Refused before refEcef is written, so a bad position leaves the earlier reference in place.
  if (!UsablePosition(d->lastPosition)) return EQkGeneralError;
  const TQkLla lla{d->lastPosition.latitude * kDegToRad, d->lastPosition.longitude * kDegToRad,
                   d->lastPosition.altitude};
  TQkEcef ecef{};
  Lla2EcefC(&lla, &ecef);
  // Truncation goes toward zero on each axis, so -2694045.8 becomes -2694045 and the point moves
  // by less than a metre per axis.
  const double whole[3] = {std::trunc(ecef.x), std::trunc(ecef.y), std::trunc(ecef.z)};
  std::memcpy(d->refEcef, whole, sizeof whole);
  // Reading the degrees back from the truncated point keeps lastPosition and refEcef describing
  // the same place. If the conversion fails, lastPosition keeps its untruncated values while
  // refEcef already holds the new point, and the adoption still succeeds.
  const TQkEcef truncated{whole[0], whole[1], whole[2]};
  TQkLla back{};
  if (Ecef2Lla(&truncated, &back) >= 0) {
    d->lastPosition.latitude = back.latitude * kRadToDeg;
    double longitude = back.longitude * kRadToDeg;
    // For example 200 degrees becomes -160, while 180 itself stays.
    if (longitude > 180.0) longitude -= 360.0;  // the conversion answers 0..2 pi
    d->lastPosition.longitude = longitude;
    d->lastPosition.altitude = back.height;
  }
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateHiMapEnabled) != 0 && d->heightDatabase != nullptr) {
    const double position[3] = {d->lastPosition.latitude, d->lastPosition.longitude,
                                d->lastPosition.altitude};
    // Preset to the "none" values so that the log line has defined content even if the lookup
    // writes nothing. The heights are only logged here; they change neither the position nor the
    // result.
    s16 height[2] = {kQkHeightNone, kQkHeightQualityNone};
    QkHeightDatabaseGet(d->heightDatabase, position, height);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "FmUpdateDataRefLocation", "c3,%d,%d",
                          height[0], height[1]);
  }
  return EQkOk;
}

// The stores are written by the thread receiving aiding: each copy below is taken under the
// manager's lock. Returns false, copying nothing, for an empty set.
bool CopyHealthyEphemeris(TQkAgpsData* d, const TQkEphemerisData* set) {
  // Held until the function returns, so the caller sends its status and notification after the
  // lock is released.
  TQkAdmDataHold hold(d->adm);
  if (set->count == 0) return false;
  TQkEphemerisData& work = d->workEphemeris;
  // The working set is emptied first; otherwise a satellite that is skipped below would keep its
  // record from an earlier copy.
  work = TQkEphemerisData{};
  u8 count = 0;
  for (int s = 1; s < kQkAidingSlots; ++s) {
    const TQkEphemerisRecord& r = set->records[s];
    // A zero satellite number marks an empty slot. Slots keep their index in the copy, because
    // records are looked up by satellite number.
    if (r.satellite == 0 || r.health != 0) continue;
    work.records[s] = r;
    ++count;
  }
  // Counts the records really copied, not the store's own count: three stored records with one
  // unhealthy give 2. The set is marked valid and reported even when none was healthy.
  work.count = count;
  d->workEphemerisValid = 1;
  return true;
}

int UpdateLtEphemeris(TQkAgpsData* d) {
  void* data = nullptr;
  // Each step runs only if the one before it succeeded, since the refresh needs both the stored
  // data and the current system time. Whichever fails first supplies the code returned after the
  // failure notification.
  int rc = d->adm == nullptr ? EQkInvalidArgument : AdmGetDataPtr(d->adm, kQkDataUpdatedLtEphemeris, &data);
  TQkAgpsTime now{};
  if (rc >= 0) rc = QkTimeSystemGet(&now);
  if (rc >= 0) rc = AdmRefreshData(d->adm, kQkDataUpdatedLtEphemeris, &now);
  if (rc < 0) {
    QkAgpsSendNotification(d, EQkNotifLtEphemerisFailed);
    return rc;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "FmUpdateDataLTEphemeris", "aCm");
  d->ltEphemerisAvailable = 1;
  // FmUpdateData tests this flag after calling here, so the pending configuration is applied in
  // the same pass.
  d->configChanged = 1;
  QkAgpsSendStatus(d, "LT-Ephemeris received");
  QkAgpsSendNotification(d, EQkNotifLtEphemerisUpdated);
  return EQkOk;
}

// The pending configuration becomes the one in use, with the values that need more than a
// copy: the platform type, the snap duration's odd bit and the oscillator drift.
int ApplyConfiguration(TQkAgpsData* d) {
  // Remembered before the apply overwrites it; afterwards there would be nothing to compare and
  // the tracking would miss a platform change.
  const u8 platform = d->config.navPlatform;
  QkAgpsConfigApply(d);  // the job threads may be reading it
  if (d->config.navPlatform != platform) {
    QkTrackingStaticNavParamsSet(d->tracking, d->config.navPlatform,
                                 d->config.staticNavEntrySpeed);
  }
  // The active duration is kept even and the remainder apart, so their sum is the configured
  // value. A setting of 7 is stored as 6 and 1; the next pass finds 6 + 1 = 7 and leaves both
  // alone.
  const u16 duration = d->config.trackingSnapDuration;
  if (duration != d->activeSnapDuration + d->oddDuration) {
    d->activeSnapDuration = duration & ~1u;
    d->oddDuration = duration & 1u;
  }
  int rc = EQkOk;
  // Only a drift setting that changed is applied. Re-applying the one in use (0 when none was
  // ever given) on every configuration change put the snap requests back on it while the
  // tracking held its own measured drift: the next snap start was then worked out without the
  // oscillator's error, and one fix came out early with its time off by tens of microseconds.
  if (std::fabs(d->activeDrift - d->initialDrift) > kDriftTolerancePpm) {
    d->activeDrift = d->initialDrift;
    d->snapRequest.tcxoDrift = d->initialDrift;
    // Without hardware the drift still goes into the snap request and the result stays 0; with it,
    // a failed set becomes the result of the whole configuration step.
    if (d->hardware != nullptr) rc = QkHardwareDriftSet(d->hardware, d->initialDrift);
  }
  return rc;
}

}  // namespace

// The source decides how refEcef is obtained: converted from a position in degrees, or already in
// place. All sources then share the zero check, the copies and the rebuild of the tracking.
int FmUpdateDataRefLocation(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  const char* fn = "FmUpdateDataRefLocation";
  switch (d->initialPositionSource) {
    case kQkPositionSourceNetwork: {
      const TQkAgpsPosition& p = d->pendingPosition;
      if (!UsablePosition(p)) {
        qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, fn, "aCz,%f,%f,%f", p.latitude,
                              p.longitude, p.altitude);
        return EQkGeneralError;
      }
      // The pending position replaces the last one only after passing the check, then falls
      // through to the same conversion as a configured or remembered position.
      d->lastPosition = p;
      QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                     "Adopted new location lat,long,alt = %lf %lf %lf [%d.%d]\r\n", p.latitude,
                     p.longitude, p.altitude, p.timestamp.week, static_cast<int>(p.timestamp.seconds));
      [[fallthrough]];
    }
    case kQkPositionSourceConfig:
    case kQkPositionSourceLast:
      if (AdoptLastPosition(d) < 0) {
        qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, fn, "aCz,%f,%f,%f",
                              d->lastPosition.latitude, d->lastPosition.longitude,
                              d->lastPosition.altitude);
        return EQkGeneralError;
      }
      break;
    // Here refEcef is taken as it stands, without conversion or truncation, and lastPosition is
    // not touched.
    case kQkPositionSourceAiding:
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, fn, "aCy,%f,%f,%f", d->refEcef[0],
                            d->refEcef[1], d->refEcef[2]);
      break;
    default: break;
  }
  // An all-zero vector is the Earth's centre and means no reference was ever stored. This mainly
  // guards the sources that skipped the conversion above.
  if (d->refEcef[0] == 0.0 && d->refEcef[1] == 0.0 && d->refEcef[2] == 0.0) {
    return EQkGeneralError;
  }
  // Both copies are brought level with the reference before FmCreateTracking runs, so the tracking
  // is rebuilt when all three agree.
  std::memcpy(d->lastPositionEcef, d->refEcef, sizeof d->refEcef);
  std::memcpy(d->lastPositionEcefCopy, d->refEcef, sizeof d->refEcef);
  QkAgpsWordClear(d->dataUpdated, kQkDataUpdatedRefLocation);
  FmCreateTracking(d);
  return EQkOk;
}

int FmUpdateDataAlmanac(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  // Cleared before the store is read: an almanac arriving during the copy sets the bit again and
  // is taken at the next pass. FmUpdateData has already taken the bit, so this matters for direct
  // calls.
  QkAgpsWordClear(d->dataUpdated, kQkDataUpdatedAlmanac);
  if (!Initialised(d)) return EQkOk;
  const TQkAlmanacData* set = StoreData<TQkAlmanacData>(d, kQkDataUpdatedAlmanac);
  bool copied = false;
  if (set != nullptr) {
    TQkAdmDataHold hold(d->adm);  // a copy whole, not one the maintenance thread is writing
    copied = set->count != 0;
    if (copied) {
      d->workAlmanac.valid = set->valid;
      d->workAlmanac.count = set->count;
      d->workAlmanac.week = set->week;
      d->workAlmanac.markedMask = set->markedMask;
      std::memcpy(d->workAlmanac.slots, set->slots, sizeof d->workAlmanac.slots);
    }
  }
  // The report follows the almanac itself: an empty or missing set is "not updated".
  if (!copied) {
    QkAgpsSendNotification(d, EQkNotifAlmanacNotUpdated);
    return EQkOk;
  }
  QkAgpsSendStatus(d, "Almanac received");
  QkAgpsSendNotification(d, EQkNotifAlmanacUpdated);
  return EQkOk;
}

int FmUpdateDataSAEphemeris(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  // The wanted and the active switch are kept apart so that repeated calls with an unchanged
  // setting do nothing.
  if (d->saEphemerisSwitch == d->saEphemerisSwitchActive) return EQkOk;
  void* data = nullptr;
  const int rc = d->adm == nullptr ? EQkInvalidArgument
                                   : AdmGetDataPtr(d->adm, kQkDataUpdatedSaEphemeris, &data);
  if (rc < 0) return rc;
  QkEphemerisCollecationEnableDisable(static_cast<TQkEphemerisData*>(data), d->saEphemerisSwitch);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "e2t,%s",
                        d->saEphemerisSwitch != 0 ? "Enabled" : "Disabled");
  // Recorded only once the switch has been made; after a failed lookup the two still differ and
  // the next call tries again.
  d->saEphemerisSwitchActive = d->saEphemerisSwitch;
  return EQkOk;
}

int FmUpdateData(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  // One exchange takes every bit set so far; a handler that sets a bit afterwards is seen at
  // the next pass.
  const u32 updated = QkAgpsWordTake(d->dataUpdated);
  int result = EQkOk;
  if ((updated & kQkDataUpdatedRefLocation) != 0) result = FmUpdateDataRefLocation(d);
  // A new reference location alone also recopies the almanac, and so also produces an almanac
  // notification once the engine is initialised.
  if ((updated & (kQkDataUpdatedRefLocation | kQkDataUpdatedAlmanac)) != 0) {
    result = FmUpdateDataAlmanac(d);
  }
  // Read once, after the location and almanac handlers, so that the remaining kinds in this pass
  // are all judged by the same state.
  const bool initialised = Initialised(d);
  if ((updated & kQkDataUpdatedEphemeris) != 0 && initialised) {
    const TQkEphemerisData* set = StoreData<TQkEphemerisData>(d, kQkDataUpdatedEphemeris);
    if (set != nullptr && CopyHealthyEphemeris(d, set)) {
      QkAgpsSendStatus(d, "Ephemeris received");
      QkAgpsSendNotification(d, EQkNotifEphemerisUpdated);
    }
  }
  // Raw bits are only reported; nothing is copied into a working set.
  if ((updated & kQkDataUpdatedBits) != 0 && initialised) QkAgpsSendStatus(d, "Raw bits received");
  if ((updated & kQkDataUpdatedTlm) != 0 && initialised) {
    const TQkTlmData* set = StoreData<TQkTlmData>(d, kQkDataUpdatedTlm);
    bool copied = false;
    if (set != nullptr) {
      TQkAdmDataHold hold(d->adm);
      copied = set->count != 0;
      if (copied) {
        std::memcpy(d->workTlm.entries, set->entries, sizeof d->workTlm.entries);
        d->workTlm.count = set->count;
        d->workTlm.valid = set->valid;
      }
    }
    // Unlike ephemeris, where an empty set passes silently, a missing or empty TLM set is reported
    // as failed.
    if (copied) {
      QkAgpsSendStatus(d, "Raw Tlm received");
      QkAgpsSendNotification(d, EQkNotifTlmUpdated);
    } else {
      QkAgpsSendNotification(d, EQkNotifTlmFailed);
    }
  }
  if ((updated & kQkDataUpdatedLtEphemeris) != 0 && initialised) result = UpdateLtEphemeris(d);
  if ((updated & kQkDataUpdatedSaEphemeris) != 0) result = FmUpdateDataSAEphemeris(d);
  // Tested last so that a change flagged by the handlers above is included. The exchange clears
  // the flag before the apply, so a change made meanwhile raises it again for the next pass.
  if (std::atomic_ref<u8>(d->configChanged).exchange(0) != 0) result = ApplyConfiguration(d);
  return result;
}

int QkAgpsIsIdleOnAndModeStandby(TQkAgpsData* d) {
  if (d == nullptr) return 0;
  return (QkAgpsWordLoad(d->modeRequest) & kStandbyRequest) != 0 &&
                 std::atomic_ref<u8>(d->idleActive).load() != 0
             ? 1
             : 0;
}

// Bits are only added to the mask, so the caller must zero it first. The result is the expiry
// query's code for the last satellite checked, or 0 when the list holds none; an earlier failure
// shows only as a set bit.
int CheckValidEphemeris(TQkAgpsData* d, u32* invalidMask) {
  if (d == nullptr || invalidMask == nullptr || d->adm == nullptr) return EQkInvalidArgument;
  const TQkEphemerisData* set = StoreData<TQkEphemerisData>(d, kQkDataUpdatedEphemeris);
  const TQkAidingList& list = d->snapRequest.aiding;
  // Expiry is judged at the start of the snap, not at the moment of the call.
  const TQkAgpsTime time = d->snapRequest.snapStart.time;
  int result = EQkOk;
  // The list's own count is capped at the array's size, so an oversized count cannot lead the loop
  // past the entries.
  const u16 count = list.count < kQkAidingEntries ? list.count : kQkAidingEntries;
  for (u16 i = 0; i < count; ++i) {
    const int s = list.entries[i].svid;
    // The mask has one bit for each of satellites 1 to 32: satellite 5 is bit 4, 0x10. A higher
    // number would shift beyond the 32-bit word, so such entries are passed over.
    if (s < 1 || s > 32) continue;
    u32 expired = 0;
    result = AdmIsExpired(d->adm, kQkDataUpdatedEphemeris, time, &expired, 1u << (s - 1));
    TQkEphemerisRecord copy{};
    // The record is copied under the lock so that the checks and the log line see one consistent
    // version, and the lock is not held while logging.
    if (set != nullptr) {
      TQkAdmDataHold hold(d->adm);
      copy = set->records[s];
    }
    const TQkEphemerisRecord* r = set != nullptr ? &copy : nullptr;
    // The slot must name the satellite itself; an empty slot holds another number and counts as
    // missing.
    const bool present = r != nullptr && r->satellite == s;
    // All four conditions must hold. A failed expiry query therefore marks the satellite as
    // invalid rather than letting it through.
    if (result >= 0 && expired == 0 && present && r->health == 0) continue;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "IsSatelliteValidByEphemeris",
                          "d3P,%d,%d,%d,%d,%d,%d", s, present ? r->iode : 0,
                          present ? r->t_oe : 0, present ? r->week : 0,
                          static_cast<int>(time.seconds), present ? r->health : -1);
    *invalidMask |= 1u << (s - 1);
  }
  return result;
}

int QkAgpsIsEphemerisRequested(TQkAgpsData* d) {
  if (d == nullptr) return 0;
  const bool wanted = d->trackingActive != 0 ||
                      (QkAgpsWordLoad(d->fmState) & kQkFmStateEphemerisWanted) != 0;
  if (!wanted) return 0;
  // The answer rests on the mask alone and the return code is not used: with no aiding data
  // manager, or an empty aiding list, the mask stays 0 and so does the answer.
  u32 invalid = 0;
  CheckValidEphemeris(d, &invalid);
  return invalid != 0 ? 1 : 0;
}

int SendBroadCastEphemeris(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  if (d->saEphemerisAvailable == 0) return EQkOk;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "dI");
  // Placed before the signal, so the save is already requested when the maintenance thread wakes.
  // If that thread does not exist, the request is still made and 0 returned.
  AdmSaveRequest(d->adm, kQkDataUpdatedEphemeris);
  if (d->maintenanceThread != nullptr) {
    FmDpmStop(d, d->maintenanceThread);
    FmDpmStart(d, d->maintenanceThread, 2, 0, 2);
    QkThreadEventSignal(d->maintenanceThread);
  }
  return EQkOk;
}
