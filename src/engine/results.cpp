// Results ring, navigation call, measurement trace and the decisions around a fix (see the
// header).
#include "engine/results.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/history.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "engine/drift.h"
#include "engine/messages.h"
#include "engine/standins.h"
#include "position/aiding.h"
#include "position/geodesy.h"
#include "position/predicted_sat_info.h"
#include "records/agps_defaults.h"
#include "tracknav/height_database.h"
#include "tracknav/output_prediction.h"
#include "tracknav/tracking_api.h"

namespace {

constexpr const char* kAndroidTag = kQkAndroidLogTag;
// Only the lastPosition degrees go through this factor; the height checks use kRadToDeg. The two
// differ from the eighth decimal on, about 2e-7 degrees at longitude 180, so exchanging them
// shifts the last digits.
constexpr double kRadToDegNav = 57.29577957855229;  // 180 / 3.14159265 of the position log
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
constexpr u32 kNavHistoryRecord = 3504;
constexpr u32 kNavHistoryRecords = 6;
constexpr u8 kPlatformVehicle = 2;
// The altitude blend in FmCheckAndSetAltParams spans five radii and moves 20 percent per radius;
// its literal 20 is 100 / 5, so the two have to change together.
constexpr u32 kAltitudeDistanceSteps = 5;

// Navigation control word.
constexpr u32 kControlApplyBias = 0x1;
constexpr u32 kControlUseBias = 0x2;
constexpr u32 kControlWeakDopplers = 0x4;
constexpr u32 kControlCorrectDoppler = 0x8;
// A one-shot request: FmCreateTracking clears it as it turns it into a create flag.
constexpr u32 kControlCreateFlag = 0x10;
// Output flags of the navigation.
constexpr u32 kOutUpdateLastPosition = 0x1;
constexpr u32 kOutResetBias = 0x4;
constexpr u32 kOutRegression = 0x20;
constexpr u32 kOutResetOutsideTracking = 0x1000;

TQkNavResetCheck gNavResetCheck = nullptr;  // set once at create, before any thread runs

// Guards the arrays indexed by satellite number: remembered[33] uses the number itself,
// measurementTrace uses the number minus one.
bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }

// The text is passed as the argument of "%s", so a percent sign in it is not taken as a
// conversion.
void Log(u32 level, const char* fn, const char* format) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, "%s", format);
}

}  // namespace

// Without a check installed, FmCallNavSolution counts the measurements as not good enough for a
// reset and drops flag 0x10.
void QkAgpsSetNavResetCheck(TQkNavResetCheck check) { gNavResetCheck = check; }

// Each resource is created only while its pointer is null, so a repeated call keeps what exists
// and resumes after a partial failure. Once one creation fails, the remaining ones are skipped and
// its code is returned.
int QkAgpsResultsCreate(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  int rc = EQkOk;
  if (d->navInfoHistory == nullptr) {
    void* block = nullptr;
    rc = QkMemoryAllocate(&block, sizeof(TQkNavInfo) * kQkNavInfoRingSize, "FM",
                          "navInfoHistory");
    if (rc < 0) return rc;
    d->navInfoHistory = static_cast<TQkNavInfo*>(block);
    // Reset only together with a new ring; a repeated create keeps the stored entries. The block
    // itself needs no clearing here, because the count of 0 hides it and an entry is zeroed before
    // it is filled.
    d->navInfoCount = 0;
    d->lastSentNavStatus = kQkNavNoFix;
    d->initialAltitude = kQkAltitudeNone;
  }
  if (d->sharedResults == nullptr) rc = QkLockCreate(&d->sharedResults, "SharedResults");
  if (rc >= 0 && d->satResultsLock == nullptr) rc = QkLockCreate(&d->satResultsLock, "SatResultsList");
  if (rc >= 0 && d->satListLock == nullptr) rc = QkLockCreate(&d->satListLock, "SatList");
  if (rc >= 0 && d->predictionScratch == nullptr) {
    const u32 size = TrackingPredictionMemSize();
    rc = QkMemoryAllocate(&d->predictionScratch, size, "FM", "prediction");
    // The size is recorded only after a successful allocation, so it does not describe a buffer
    // that is absent.
    if (rc >= 0) d->predictionScratchSize = size;
  }
  if (rc >= 0 && d->measureHistory == nullptr) {
    const u32 capacity = d->config.coldStartMaxMeasuresHistory != 0
                             ? d->config.coldStartMaxMeasuresHistory
                             : QKAGPS_DEFAULT_COLDSTART_MAX_MEASURES_HISTORY;
    rc = QkHistoryCreate(&d->measureHistory, sizeof(TQkRawResults), capacity);
  }
  for (TQkDecodingSlot& slot : d->decodingSlots) {
    // An issue number of 0 is a valid one, so an empty slot is marked with -1 to keep it from
    // matching real data.
    if (slot.ephemeris.satellite == 0) slot.bits.iode = -1;
  }
  if (d->traceAgeLimit == 0) d->traceAgeLimit = kQkTraceAgeLimitDefault;
  return rc;
}

// The locks are destroyed last and none is taken here, so whatever uses the ring, the output
// thread included, has to be stopped first.
int QkAgpsResultsFree(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  if (d->navInfoHistory != nullptr) {
    void* block = d->navInfoHistory;
    // The free call takes the address of a void pointer, hence the local copy; the typed member
    // must then be nulled by hand, or a later create would keep using the released block.
    QkMemoryFree(&block);
    d->navInfoHistory = nullptr;
  }
  d->navInfoCount = 0;
  if (d->predictionScratch != nullptr) QkMemoryFree(&d->predictionScratch);
  d->predictionScratchSize = 0;
  if (d->navigationHistory != nullptr) QkHistoryDestroy(&d->navigationHistory);
  if (d->measureHistory != nullptr) QkHistoryDestroy(&d->measureHistory);
  if (d->predictedSatInfo != nullptr) {
    void* block = d->predictedSatInfo;
    QkMemoryFree(&block);
    d->predictedSatInfo = nullptr;
  }
  for (TQkLock* lock : {&d->sharedResults, &d->satResultsLock, &d->satListLock}) {
    if (*lock != nullptr) QkLockDestroy(lock);
  }
  return EQkOk;
}

// Merges the aiding, then under sharedResults appends one ring entry, and finally wakes the output
// thread. A null raw or nav leaves that part of the entry zeroed. The return value is the signal's
// result when the thread is woken, otherwise that of the lock release.
int QkAgpsHandleResults(TQkAgpsData* d, const TQkRawResults* raw, const TQkNavResult* nav,
                        const TQkAidingList* aiding, u8 computeAiding) {
  static const char* const kFn = "QkAgpsHandleResults";
  if (d == nullptr) return EQkInvalidArgument;
  if (d->navInfoHistory == nullptr) return EQkNullPointer;
  TQkAidingList local{};
  if (computeAiding != 0 && raw != nullptr && d->tracking != nullptr) {
    // Computed before the lock is taken, so readers of the ring do not wait for it. A failure only
    // empties the computed list; the result is still published.
    const int rc = CalcAidingTracking(d->tracking, &raw->time, 0.0, &local, 11, 1, 0);
    if (rc < 0) local.count = 0;
  }
  if (local.count > kQkAidingEntries) local.count = kQkAidingEntries;
  // The caller's entry wins over the computed one for the same satellite, and others are appended
  // while there is room. Computed 5, 12 with given 12, 20 becomes 5, 12 (given), 20.
  if (aiding != nullptr) {
    const u16 given = aiding->count < kQkAidingEntries ? aiding->count : kQkAidingEntries;
    for (u16 i = 0; i < given; ++i) {
      const TQkSatAiding& entry = aiding->entries[i];
      bool replaced = false;
      for (u16 j = 0; j < local.count; ++j) {
        if (local.entries[j].svid == entry.svid) {
          local.entries[j] = entry;
          replaced = true;
          break;
        }
      }
      if (!replaced && local.count <= 15) local.entries[local.count++] = entry;
    }
  }

  int rc = QkLock(d->sharedResults);
  if (rc < 0) return rc;
  // A full ring is emptied and restarted at index 0 instead of overwriting its oldest entry. The
  // newest entry is therefore at navInfoCount - 1 and the entries run oldest first without
  // wrapping.
  if (d->navInfoCount >= kQkNavInfoRingSize) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "QkCopySharedResults", "aBv");
    std::memset(d->navInfoHistory, 0, sizeof(TQkNavInfo) * kQkNavInfoRingSize);
    d->navInfoCount = 0;
  }
  TQkNavInfo& entry = d->navInfoHistory[d->navInfoCount];
  std::memset(&entry, 0, sizeof entry);
  if (raw != nullptr) entry.raw = *raw;
  // The count is used as an index when extra measurements are appended below, so it must be within
  // the array first.
  if (entry.raw.count > kQkRawMeasurements) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aBr,%d", entry.raw.count);
    entry.raw.count = kQkRawMeasurements;
  }
  if (nav != nullptr) {
    entry.nav = *nav;
    // The leap seconds known when the fix was measured go with it (one read of the record): an
    // update landing before the output writes the fix's sentences does not move their UTC.
    entry.nav.gpsMinusUtc = static_cast<s8>(QkTimeUtcGpsCountAt(&entry.nav.time));
    entry.nav.utcKnown = 1;
  }
  if (entry.nav.satellitesUsed > kQkNavResultSvids) entry.nav.satellitesUsed = kQkNavResultSvids;
  // Extra measurements of the jobs join the entry while there is room; the rest are dropped.
  if (d->trackingActive != 0 && d->pendingExtraCount != 0) {
    const u8 pending = d->pendingExtraCount < kQkPendingExtraMeasurements
                           ? d->pendingExtraCount
                           : static_cast<u8>(kQkPendingExtraMeasurements);
    for (u8 i = 0; i < pending; ++i) {
      if (entry.raw.count < kQkRawMeasurements) {
        entry.raw.measurements[entry.raw.count++] = d->pendingExtra[i];
      } else {
        qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aBq,%d",
                              d->pendingExtra[i].svid);
      }
    }
    // Cleared even when some did not fit, so a dropped measurement does not turn up in a later
    // entry. While tracking is off, the block is not entered and the pending ones stay.
    std::memset(d->pendingExtra, 0, sizeof d->pendingExtra);
    d->pendingExtraCount = 0;
  }
  entry.aiding = local;
  QkTimeSystemGet(&entry.appendTime);
  QkTimeGetMarker(&entry.appendMarker);
  ++d->navInfoCount;
  // The first fix ends the unknown position (a cleared result reads as status 0 too, but
  // without satellites).
  if (entry.nav.status == kQkNavFix && entry.nav.satellitesUsed != 0) {
    QkAgpsPositionUnknownStore(d, 0);
  }
  // Read under the lock and after the store above, so the very fix that ends the unknown position
  // also wakes the thread. Entries added while the position is still unknown are stored without a
  // signal. The signal follows the release, so the woken thread does not run straight into a held
  // lock.
  const bool wake = d->positionUnknown == 0;
  rc = QkLockRelease(d->sharedResults);
  if (wake && d->outputThread != nullptr) {
    rc = QkThreadEventSignal(d->outputThread);
  }
  return rc;
}

// Uses the lock of QkAgpsHandleResults, so the flag cannot change between that method's store and
// its wake decision. When the lock is absent or cannot be taken, the flag is set all the same.
int QkAgpsPositionUnknownSet(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  const bool locked = d->sharedResults != nullptr && QkLock(d->sharedResults) >= 0;
  QkAgpsPositionUnknownStore(d, 1);
  if (locked) QkLockRelease(d->sharedResults);
  return EQkOk;
}

// All three records are attempted even if one fails, and the first failure is returned: with codes
// 0, -5, 0 the caller gets -5.
int ClearNavResults(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  int first = QkMemoryClear(&d->rawResults, sizeof d->rawResults);
  int rc = QkMemoryClear(&d->navResult, sizeof d->navResult);
  if (first >= 0) first = rc;
  rc = QkMemoryClear(&d->snapRequest.aiding, sizeof d->snapRequest.aiding);
  if (first >= 0) first = rc;
  return first;
}

// The ring stays allocated; its contents, the count and the saved aiding list are reset under the
// same lock.
int ResetNmeaQueue(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  if (d->navInfoHistory == nullptr) return EQkNullPointer;
  QkLock(d->sharedResults);
  std::memset(d->navInfoHistory, 0, sizeof(TQkNavInfo) * kQkNavInfoRingSize);
  d->navInfoCount = 0;
  std::memset(&d->savedAidingList, 0, sizeof d->savedAidingList);
  return QkLockRelease(d->sharedResults);
}

// Later sources override earlier ones: the altitude chosen by FmCheckAndSetAltParams, or else the
// start position's height; then the regression altitude in state 6; then the height of the current
// result while tracking runs.
s16 FmTrackingInitialAltitude(const TQkAgpsData* d) {
  if (d == nullptr) return kQkAltitudeNone;
  s16 altitude = d->initialAltitude;
  if (altitude == kQkAltitudeNone) {
    // The height of the position the tracking starts from: a position message or the
    // reference fills lastPositionEcef without the degrees record, whose altitude would then
    // hold a three-satellite fix at 0 m (or at an older place's height).
    const TQkEcef start{d->lastPositionEcef[0], d->lastPositionEcef[1], d->lastPositionEcef[2]};
    TQkLla lla{};
    const double radius = std::sqrt(start.x * start.x + start.y * start.y + start.z * start.z);
    // The window brackets the Earth's radius of roughly 6357 to 6378 km. An unset position at the
    // origin has radius 0, fails the test and leaves the degrees record as the source.
    if (radius > 6.0e6 && radius < 7.0e6) {
      Ecef2LlaC(&start, &lla);
      // Rounded and limited before narrowing, since a height outside the s16 range would otherwise
      // wrap to a wrong one.
      altitude = static_cast<s16>(std::clamp(std::lround(lla.height), -32000L, 32000L));
    } else {
      altitude = static_cast<s16>(d->lastPosition.altitude);
    }
  }
  // FmCallNavSolution enters state 6 when it stores a regression altitude.
  if (d->regressionState == 6) altitude = static_cast<s16>(d->regressionAltitude);
  if (d->trackingActive != 0) altitude = static_cast<s16>(d->navResult.height);
  return altitude;
}

// The satellite info and the history are created on the first call and reused by later ones; if
// the history fails, the satellite info stays for the next attempt. The tracking is then created
// from lastPositionEcef and the altitude above.
int FmCreateTracking(TQkAgpsData* d) {
  static const char* const kFn = "FmCreateTracking";
  if (d == nullptr) return EQkInvalidArgument;
  const s16 altitude = FmTrackingInitialAltitude(d);
  if (d->predictedSatInfo == nullptr) {
    void* block = nullptr;
    const int rc = QkMemoryAllocate(&block, QkPredictedSatInfoSizeof(), "FM", "PredictedSatInfo");
    if (rc < 0) return rc;
    d->predictedSatInfo = static_cast<TQkPredictedSatInfo*>(block);
    QkPredictedSatInfoCreate(d->predictedSatInfo, d->adm, 0);
  }
  if (d->navigationHistory == nullptr) {
    const int rc = QkHistoryCreate(&d->navigationHistory, kNavHistoryRecord, kNavHistoryRecords);
    if (rc < 0) return rc;
  }
  // The one-shot requests are cleared as they are read. They are read after both allocations, so
  // an early return above leaves them pending for the next call.
  u32 createFlags = 0;
  if (d->driftSaveMark == 2) {
    createFlags |= 1;
    d->driftSaveMark = 0;
    Log(QKLOG_DEBUG1, kFn, "aBb");
  }
  if ((d->navControl & kControlCreateFlag) != 0) {
    createFlags |= 2;
    d->navControl &= ~kControlCreateFlag;
  }
  const TQkEcef start{d->lastPositionEcef[0], d->lastPositionEcef[1], d->lastPositionEcef[2]};
  // The engine's work pad, unless a scratch of its own was given to the tracking.
  u8* pad = static_cast<u8*>(d->trackingScratch);
  u32 padSize = d->trackingScratchSize;
  if (pad == nullptr) {
    pad = d->workPad;
    padSize = d->workPadSize;
  }
  const int rc = QkTrackingCreate(d->tracking, pad, padSize, d->predictedSatInfo, 0.0f, start,
                                  d->navigationHistory, d->config.navPlatform,
                                  d->config.staticNavEntrySpeed, d, 1, altitude, createFlags,
                                  d->startMode, d->heightDatabase);
  // Lengths up to 512 count as short. FmCallNavSolution turns the two marks into call flags 0x800
  // and 0x400 until a fix clears them.
  const u8 shortSnap = d->snapRequest.snapLength < 513 ? 1 : 0;
  d->shortSnap[0] = shortSnap;
  d->shortSnap[1] = shortSnap;
  // A new tracking starts with no clock bias of its own, so the bias and Doppler correction steps
  // are armed again; FmCallNavSolution drops the apply bit once a fix brings a nonzero bias.
  d->navControl |= kControlApplyBias | kControlUseBias | kControlCorrectDoppler;
  return rc;
}

// Works in place on rawResults and navResult: the measurements are corrected and filtered into a
// separate input, the result is cleared and solved, and its status then drives the regression,
// reset and drift state. Low quality and both regression statuses return EQkOk; other non-fix
// statuses return EQkAgpsErrNav after a notification. callNumber is only logged.
int FmCallNavSolution(TQkAgpsData* d, u32 callNumber) {
  static const char* const kFn = "FmCallNavSolution";
  if (d == nullptr) return EQkInvalidArgument;
  TQkRawResults& raw = d->rawResults;
  if (raw.count > kQkRawMeasurements) raw.count = kQkRawMeasurements;
  // 1. call flags
  u32 flags = 0x10;
  // The base flag 0x10 stands until step 5 may remove it; this case adds 0x02, giving 0x12.
  if ((d->navControl & kControlApplyBias) != 0) {
    flags = 0x12;
    Log(QKLOG_DEBUG1, kFn, "aBX");
  }
  if ((d->navControl & kControlWeakDopplers) != 0) {
    flags |= 0x80;
    Log(QKLOG_DEBUG1, kFn, "aBW");
  }
  if (d->navResetPending != 0) {
    flags |= 0x100;
    Log(QKLOG_DEBUG1, kFn, "aBV");
  }
  if (d->sensitivityLevel == 1 && d->weakSignalMode == 0) {
    flags |= 0x200;
    Log(QKLOG_DEBUG1, kFn, "aBU");
  }
  // 2. the position block, put back when the navigation gives no position
  u8 keptPosition[64 - 16];
  // Saves the 48 bytes at offsets 16 to 63 of the result, before step 5 clears it. Step 10 writes
  // them back at the same offset, so a change to the layout of TQkNavResult has to keep the
  // position block there.
  std::memcpy(keptPosition, reinterpret_cast<const u8*>(&d->navResult) + 16, sizeof keptPosition);
  // 3. Doppler corrections
  if ((d->navControl & kControlCorrectDoppler) != 0) {
    // Corrects rawResults itself, so the Dopplers remembered below and the input copied from it
    // already hold the corrected values.
    AdjustRawResultsMeasurements(&raw, d->driftOffset);
  }
  float remembered[33] = {};
  const bool wipeOff = d->dataBitType == 4;
  if (wipeOff) {
    for (u16 i = 0; i < raw.count; ++i) {
      const int svid = raw.measurements[i].svid;
      if (ValidSvid(svid)) remembered[svid] = raw.measurements[i].doppler;
    }
  }
  // 4. the navigation input
  TQkRawResults input = raw;
  if (d->trackingActive != 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aBT,%d", raw.count);
    u16 kept = 0;
    // Packs the usable measurements to the front of the input and leaves rawResults as it is.
    // Statuses good, other, weak put raw entries 0 and 2 at input positions 0 and 1, so kept is 2.
    for (u16 i = 0; i < raw.count; ++i) {
      const u16 status = raw.measurements[i].status;
      if (status == kQkMeasGood || status == kQkMeasWeak) {
        input.measurements[kept++] = raw.measurements[i];
      }
    }
    for (u16 i = kept; i < kQkRawMeasurements; ++i) input.measurements[i] = TQkSatMeasurement{};
    // In weak-signal mode the raw count is retained, so zeroed entries follow the kept ones: 5 raw
    // with 3 kept gives a count of 5 with two empty entries.
    input.count = d->weakSignalMode != 0 ? raw.count : kept;
    if (input.count > kQkRawMeasurements) input.count = kQkRawMeasurements;
    if (wipeOff) {
      for (u16 i = 0; i < input.count; ++i) {
        const int svid = input.measurements[i].svid;
        if (ValidSvid(svid)) input.measurements[i].doppler = remembered[svid];
      }
    }
  }
  // 5. flags of this call
  std::memset(&d->navResult, 0, sizeof d->navResult);
  // The check sees the filtered input, not the raw list, so it has to run after step 4.
  const bool goodForReset = gNavResetCheck != nullptr && gNavResetCheck(d, &input) == 1;
  // One of these conditions is enough to remove 0x10, for example turning 0x12 into 0x02.
  if ((d->sensitivityLevel == 1 && d->snapRequest.snapLength == 1280) || d->weakSignalMode != 0 ||
      d->regressionState == 1 || !goodForReset) {
    flags &= ~0x10u;
    Log(QKLOG_DEBUG1, kFn, "aBQ");
  }
  if (d->shortSnap[0] == 1) {
    flags |= 0x800;
    Log(QKLOG_DEBUG1, kFn, "a1yl");
  }
  if (d->shortSnap[1] == 1) {
    flags |= 0x400;
    Log(QKLOG_DEBUG1, kFn, "a1yk");
  }
  u32 mask = 0;
  // The mask is passed on only while the switch is active and its ephemeris is not in use;
  // otherwise the stored mask is dropped too, so it cannot return in a later call.
  if (d->saEphemerisSwitchActive != 0 && d->saEphemerisInUse != 1) {
    mask = d->aidingEphemerisMask;
  } else {
    d->aidingEphemerisMask = 0;
  }
  // 6. the navigation
  u32 out = 0;
  float errorEstimate = 0.0f;
  u32 decision = d->regressionState;
  // Limited first because converting an out-of-range double to s16 is undefined.
  s16 altitudeOut = static_cast<s16>(std::clamp(d->regressionAltitude, -32768.0, 32767.0));
  const int solved = QkTrackingNavigationPosition(
      d, mask, &input, &d->navResult, &errorEstimate, TQkStartTrajectory{},
      kQkDefaultAltitudeMode, flags, mask, d->config.posDelayMs, &decision, &altitudeOut, &out,
      nullptr);
  // A refused call (no context, short pad) wrote nothing: the cleared result is no fix.
  if (solved == EQkInvalidArgument || solved == EQkNoMemory) d->navResult.status = kQkNavNoFix;
  // Both values were loaded from the context before the call, so a refused call writes back the
  // same state. The altitude passes through an s16 and so comes back in whole metres.
  d->regressionState = static_cast<u8>(decision);
  d->regressionAltitude = altitudeOut;
  TQkNavResult& nav = d->navResult;
  if (nav.satellitesUsed > kQkNavResultSvids) nav.satellitesUsed = kQkNavResultSvids;
  // 7. last position from the navigation
  if ((out & kOutUpdateLastPosition) != 0) {
    d->positionSource = kQkPositionSourceLast;
    // The navigation gives radians, while lastPosition is kept in degrees.
    d->lastPosition.latitude = nav.latitude * kRadToDegNav;
    d->lastPosition.longitude = nav.longitude * kRadToDegNav;
    d->lastPosition.altitude = nav.height;
    d->lastPosition.timestamp = nav.time;
    QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kAndroidTag,
                   "vamb: UpdateLastPositionFromNav %d %d, %f %f %f\r\n",
                   static_cast<int>(nav.time.week), static_cast<int>(nav.time.seconds),
                   d->lastPosition.latitude, d->lastPosition.longitude, d->lastPosition.altitude);
  }
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kAndroidTag,
                 "vamb, FMCallNavSolution, istracking %d, navStatues %d, flag %d, numSats %d, "
                 "resetFlag %d\r\n",
                 d->trackingActive, nav.status, nav.flags, nav.satellitesUsed,
                 static_cast<int>(callNumber));
  // 8. prediction counter
  if (d->trackingActive != 0) {
    u8 counter = QkAgpsPredictionCounterLoad(d);
    if ((nav.flags & kQkNavFlagPredicted) != 0 || nav.satellitesUsed < 3) {
      // Stops at 255 so that a long outage cannot wrap the counter to 0 and bring the predicted
      // flag back.
      if (counter < 255) ++counter;
      // With deadReckoningNumOfPoints at 5, the first five calls without enough satellites keep
      // the predicted flag and the sixth loses it.
      if (counter > d->config.deadReckoningNumOfPoints) {
        nav.flags &= static_cast<u8>(~kQkNavFlagPredicted);
      }
    } else if ((nav.status == kQkNavFix || nav.status == kQkNavRegressionCollecting ||
                nav.status == kQkNavRegressionSolution) &&
               d->weakSignalMode == 0) {
      // A usable result restarts the allowance; in weak-signal mode the counter is left where it
      // was.
      counter = 0;
    }
    QkAgpsPredictionCounterStore(d, counter);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "a1y0,%d,%d,%d", counter, nav.flags,
                          nav.satellitesUsed);
  }
  // 9. regression and reset requests
  if (nav.status == kQkNavFilterReset) {
    // A filter reset is rewritten as a regression reset and given the regression flag, so the
    // block below handles both in one way and moves to state 1.
    nav.status = kQkNavRegressionReset;
    out |= kOutRegression;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aBO,%d", nav.status);
  }
  // In state 6 an altitude is already stored, so a further regression request neither replaces it
  // nor restarts the regression.
  if ((out & kOutRegression) != 0 && d->regressionState != 6) {
    if (nav.status == kQkNavRegressionReset) {
      d->regressionState = 1;
      Log(QKLOG_DEBUG1, kFn, "aBN");
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aBM,%f,%d", nav.height,
                            nav.status);
      d->regressionAltitude = nav.height;
      d->regressionState = 6;
    }
  }
  if ((out & kOutResetBias) != 0) {
    Log(QKLOG_DEBUG1, kFn, "aBL");
    d->navControl |= kControlApplyBias | kControlUseBias;
    d->regressionCounter = 0;
  }
  // 10. no position: the previous one stands
  const bool good = nav.status == kQkNavFix || nav.status == kQkNavRegressionCollecting ||
                    nav.status == kQkNavRegressionSolution;
  // Runs only when a position was known before. The saved block goes back unless the result is a
  // regression of the position alone, which keeps its own values; the first 16 bytes stay those of
  // the new result in either case.
  if (d->positionUnknown == 0 && !good) {
    const bool positionOnly = (nav.flags & kQkNavFlagPositionRegression) != 0 &&
                              (nav.flags & kQkNavFlagVelocityRegression) == 0;
    if (!positionOnly) {
      std::memcpy(reinterpret_cast<u8*>(&nav) + 16, keptPosition, sizeof keptPosition);
      if ((nav.flags & kQkNavFlagVelocityRegression) != 0) {
        // The restored position does not come from satellites of this call, so a velocity
        // regression reports none.
        nav.satellitesUsed = 0;
        std::memset(nav.svids, 0, 16);
      }
    }
  }
  if (nav.status == kQkNavRegressionCollecting || nav.status == kQkNavRegressionSolution) {
    qkxlog_with_arguments(
        QKLOG_DEBUG1, kQkLogModuleFm, kFn, "a1yj,%s,%s",
        nav.status == kQkNavRegressionSolution ? "ERegressionSolution" : "ERegressionCollecting",
        (nav.flags & kQkNavFlagPositionRegression) != 0 ? "Position" : "Velocity");
  }
  // 11. the result
  int result = EQkOk;
  if (nav.status == kQkNavFix) {
    d->shortSnap[0] = 0;
    d->shortSnap[1] = 0;
    d->consecutiveRegressions = 0;
    if (d->navResetStage == 3) {
      d->navResetStage = 4;
      d->navResetHdop = nav.hdop;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aBI,%f,%d", nav.hdop,
                            nav.satellitesUsed);
    }
  } else if (nav.status == kQkNavRegressionCollecting) {
    ++d->consecutiveRegressions;
  } else if (nav.status != kQkNavLowQuality && nav.status != kQkNavRegressionSolution) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aBH,%d", nav.status);
    result = EQkAgpsErrNav;
  }
  // Once a collecting result has started the count, other non-fix results extend it and only a fix
  // returns it to 0: collecting, no fix, low quality gives 1, 2, 3. Collecting is excluded here
  // because it was counted above.
  if (nav.status != kQkNavFix && nav.status != kQkNavRegressionCollecting &&
      d->consecutiveRegressions > 0) {
    ++d->consecutiveRegressions;
  }
  // Comes after the result code was chosen, so it changes the reported status but not what this
  // call returns.
  if (d->trackingActive == 0 && (out & kOutResetOutsideTracking) != 0) {
    nav.status = kQkNavResetOutsideTracking;
    Log(QKLOG_DEBUG1, kFn, "a1y8");
  }
  if (nav.clockBias != 0.0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aBG,%f", nav.clockBias);
  }
  // 12. failure, or the clock terms of the fix
  if (result == EQkAgpsErrNav) {
    // The early return skips the clock terms below, so a failed call leaves the last drift and
    // bias values in place.
    FmDriftUpdateAndSaveResetSatCount(d);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aBD,%d", result);
    QkAgpsSendNotification(d, EQkAgpsErrNav);
    return result;
  }
  if ((d->navControl & kControlUseBias) != 0) {
    raw.state = 2;
    // Converts metres to nanoseconds and cuts toward zero: a bias of 300 m is 1000.69 ns and is
    // stored as 1000, one of -300 m as -1000.
    d->fixClockBiasNs = static_cast<s32>(std::trunc(nav.clockBias * 1e9 / kQkSpeedOfLight));
    // Converts metres per second to parts per million: a drift of 299.792458 m/s is 1 ppm.
    d->newDrift = static_cast<float>(nav.clockDrift * 1e6 / kQkSpeedOfLight);
    d->driftEstimate = d->newDrift;
    // A bias of exactly 0 is taken as not solved, so the apply request stays set for the next
    // call.
    if (nav.clockBias != 0.0) {
      d->navControl &= ~kControlApplyBias;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aBF,%f", nav.clockBias);
    }
  }
  if (nav.status == kQkNavLowQuality) Log(QKLOG_DEBUG1, kFn, "aBE");
  if (d->trackingActive != 0 && nav.status == kQkNavFix && d->saEphemerisSwitchActive != 0 &&
      d->saEphemerisInUse == 0) {
    LteIntegrityCheckStatus(d);
  }
  return result;
}

// Keeps the latest good measurement of each satellite with its time. A weak one is promoted to
// good in the caller's list but not traced by this call. count only ends an empty call early; the
// loop covers the full array, so measurements must have kQkRawMeasurements entries, with svid 0 in
// unused ones.
int QkAgpsSaveMasurmentTrace(TQkAgpsData* d, TQkSatMeasurement* measurements,
                             const TQkAgpsTime* time, u16 count) {
  if (d == nullptr || measurements == nullptr || time == nullptr) return EQkInvalidArgument;
  if (count == 0) return EQkOk;
  for (int i = 0; i < kQkRawMeasurements; ++i) {
    TQkSatMeasurement& m = measurements[i];
    if (!ValidSvid(m.svid)) continue;
    if (m.status == kQkMeasGood) {
      d->measurementTrace[m.svid - 1].measurement = m;
      d->measurementTrace[m.svid - 1].time = *time;
    } else if (m.status == kQkMeasWeak) {
      m.status = kQkMeasGood;
    }
  }
  return EQkOk;
}

int QkAgpsMeasurementTraceClear(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  std::memset(d->measurementTrace, 0, sizeof d->measurementTrace);
  return EQkOk;
}

// Moves the stored Dopplers to a changed oscillator drift so that they stay comparable with new
// ones. At L1, 1 ppm is 1575.42 Hz, so a driftPpm of 1 lowers each filled slot by that much.
int QkAgpsUpdateSavedDoppler(TQkAgpsData* d, float driftPpm) {
  if (d == nullptr) return EQkInvalidArgument;
  const float shift = static_cast<float>(driftPpm * kQkL1Hz / 1e6);
  for (TQkMeasTraceSlot& slot : d->measurementTrace) {
    if (slot.measurement.svid != 0) slot.measurement.doppler -= shift;
  }
  return EQkOk;
}

// Replaces predicted Dopplers by recently measured ones from the trace, marks those entries and
// moves them to the front. The return value is that of the last time difference computed, or EQkOk
// when there was none.
int QkAgpsUpdateAiding(TQkAgpsData* d, TQkAidingList* list, TQkAgpsTime time) {
  static const char* const kFn = "QkAgpsUpdateAiding";
  if (d == nullptr || list == nullptr) return EQkInvalidArgument;
  // The value is negated here and subtracted below, so the drift is added in the end: an offset of
  // 0.5 ppm gives -787.71, and the entry becomes the traced Doppler plus 787.71 Hz.
  const double correction = -(d->snapRequest.driftOffset * kQkL1Hz * 1e-6);
  const s32 limitMs = static_cast<s32>(d->traceAgeLimit) * 1000;
  int result = EQkOk;
  bool refreshed = false;
  for (TQkSatAiding& entry : list->entries) {
    // Cleared before the skips below, so that after the loop the mark stands only on entries
    // refreshed by this call.
    entry.flags &= static_cast<u16>(~kQkAidingTraceDoppler);
    if (entry.svid == 0) continue;
    if (entry.svid >= 33 || entry.svid < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aBt,%d", entry.svid);
      continue;
    }
    const TQkMeasTraceSlot& slot = d->measurementTrace[entry.svid - 1];
    if (slot.measurement.svid == 0) continue;
    if (slot.time.week == 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aBs,%d", entry.svid);
    }
    s32 age = 0;
    result = QkTimeDiffMS(&time, &slot.time, &age);
    // The age limit is inclusive, and a trace later than the given time, with a negative age, is
    // not used.
    if (result >= 0 && age >= 0 && age <= limitMs) {
      entry.doppler = static_cast<float>(slot.measurement.doppler - correction);
      entry.flags |= kQkAidingTraceDoppler;
      refreshed = true;
    }
  }
  if (refreshed) {
    // A stable partition by adjacent swaps: refreshed entries first, each group in order.
    const u16 n = list->count < kQkAidingEntries ? list->count : kQkAidingEntries;
    // Each pass moves a refreshed entry forward past unrefreshed ones, so n passes suffice. With
    // capitals refreshed, a B c D becomes B a D c after the first pass and B D a c after the
    // second.
    for (u16 pass = 0; pass < n; ++pass) {
      for (u16 i = 0; i + 1 < n; ++i) {
        const bool a = (list->entries[i].flags & kQkAidingTraceDoppler) != 0;
        const bool b = (list->entries[i + 1].flags & kQkAidingTraceDoppler) != 0;
        if (!a && b) std::swap(list->entries[i], list->entries[i + 1]);
      }
    }
  }
  return result;
}

// Returns 1 only when the map state bit is set, a database is present and it yields a height for
// the position; -1 and kQkAltitudeNone both stand for no height. The position is in degrees with
// the height third.
int IsDatabaseLatitudeValid(TQkAgpsData* d, const double position[3]) {
  if (d == nullptr || position == nullptr) return 0;
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateHiMapEnabled) == 0) return 0;
  if (d->heightDatabase == nullptr) return 0;
  s16 height[2] = {kQkAltitudeNone, -1};
  const int rc = QkHeightDatabaseGet(d->heightDatabase, position, height);
  return (rc == EQkOk && height[0] != -1 && height[0] != kQkAltitudeNone) ? 1 : 0;
}

// Chooses the altitude mode: 4 when the database covers the position, otherwise 1, which the
// checks below can only change to 2. A database hit returns at once and leaves initialAltitude as
// it was. Beyond the argument check, an error can only come from the distance calculation.
int FmCheckAndSetAltParams(TQkAgpsData* d, const double position[3], double heightLimit,
                           double uncertainty, double secondUncertainty, u8* modeOut) {
  static const char* const kFn = "FmCheckAndSetAltParams";
  if (d == nullptr || position == nullptr || modeOut == nullptr) return EQkInvalidArgument;
  if (IsDatabaseLatitudeValid(d, position) == 1) {
    *modeOut = 4;
    return EQkOk;
  }
  *modeOut = 1;
  // Drops an older choice, so FmTrackingInitialAltitude uses the start position's height unless
  // the blend below sets a new value.
  d->initialAltitude = kQkAltitudeNone;
  if (uncertainty > 15) {
    *modeOut = 2;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aAv,%f,%f,%f", uncertainty,
                          secondUncertainty, heightLimit);
  }
  int result = EQkOk;
  if (d->lastFixValid != 0) {
    const TQkLla here{position[0] / kRadToDeg, position[1] / kRadToDeg, position[2]};
    const TQkLla last{d->lastFix.latitude / kRadToDeg, d->lastFix.longitude / kRadToDeg,
                      d->lastFix.altitude};
    double distance = 0;
    result = FmCalcDistanceMeters(&here, &last, &distance);
    const u32 dist = static_cast<u32>(distance);
    const u32 step = d->altValidationRadius;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aAz,%d,%d,%d", dist, step,
                          kAltitudeDistanceSteps);
    const s32 w = static_cast<s32>(d->lastFix.altitude);
    const s32 h = static_cast<s32>(position[2]);
    // The first test also protects the division below, and the second keeps a within 0 to 4.
    if (step > 0 && dist < kAltitudeDistanceSteps * step) {
      const s32 a = static_cast<s32>(dist / step);
      *modeOut = 2;
      // Shifts from the last fix's height to the new one with distance. With radius 1000, distance
      // 2500, w 100 and h 200, a is 2 and the altitude is 60 + 80 = 140. At a = 0 it is w alone;
      // at a = 4 it is one fifth w.
      const s32 altitude = w * (100 - 20 * a) / 100 + h * 20 * a / 100;
      d->initialAltitude = static_cast<s16>(altitude);
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aAy,%d,%d,%d,%d,%d,%d,%d", dist,
                            step, a, w, h, altitude, *modeOut);
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aAx,%f,%f,%f", heightLimit,
                            d->lastFix.altitude, position[2]);
      // Beyond the blend range no altitude is set, but a height close enough to that of the last
      // fix still selects mode 2.
      if (heightLimit > std::fabs(d->lastFix.altitude - position[2])) *modeOut = 2;
    }
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aAw,%d", *modeOut);
  }
  if (*modeOut == 1 && uncertainty > 5) *modeOut = 2;
  if (secondUncertainty > d->hdopLimit) {
    *modeOut = 2;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aAu,%f,%f", secondUncertainty,
                          static_cast<double>(d->hdopLimit));
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aAt,%d,%f,%f", *modeOut, uncertainty,
                        secondUncertainty);
  return result;
}

// Uses its own mode values: 0 here stands for the database case that FmCheckAndSetAltParams
// reports as 4. Four satellites give 2; five with a quality of 3 give 1. The unnamed argument is
// not used.
int FmUpdateAltRequestFlag(TQkAgpsData* d, const TQkNavResult* nav, u32, u8* modeOut) {
  if (d == nullptr || nav == nullptr || modeOut == nullptr) return EQkInvalidArgument;
  const double position[3] = {nav->latitude * kRadToDeg, nav->longitude * kRadToDeg, nav->height};
  if (IsDatabaseLatitudeValid(d, position) == 1) {
    *modeOut = 0;
  } else if (nav->satellitesUsed <= 4 || nav->quality > 3) {
    *modeOut = 2;
  } else {
    *modeOut = 1;
  }
  d->altitudeRequestPending = 0;
  return EQkOk;
}

// Sets or clears the low-speed flag with hysteresis, so that a speed hovering near the threshold
// does not toggle it.
int HeadingReportDecision(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkNavResult& nav = d->navResult;
  // Horizontal speed from m/s to km/h; the configured limits are in thousandths, so 3000 means 3
  // km/h.
  const double speed = std::hypot(nav.velocity[0], nav.velocity[1]) * 3.6;
  const u32 configured = d->config.navPlatform == kPlatformVehicle
                             ? d->maxAllowedSpeedToDisableOnVehicleMode
                             : d->maxAllowedSpeedToDisableOnPedestrianMode;
  const double threshold = configured / 1000.0;
  if ((nav.flags & kQkNavFlagLowSpeed) == 0) {
    if (speed < threshold) nav.flags |= kQkNavFlagLowSpeed;
  } else {
    const double quality = d->maxAllowedSpeedToDisableBasedOnNavQuality / 1000.0;
    // Clearing takes a speed at or above both limits. With a threshold of 3 and a quality limit of
    // 5, the flag is set at 2.9, stays at 4 and clears at 5.
    if (!(speed < threshold || speed < quality)) {
      nav.flags &= static_cast<u8>(~kQkNavFlagLowSpeed);
    }
  }
  return EQkOk;
}
