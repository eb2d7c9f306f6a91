// The unaided cold start's first position (see the header).
#include "coldstart/first_position.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "coldstart/shared_steps.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "engine/calibration.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "hardware/hw_snap.h"
#include "position/first_fix.h"
#include "records/agps_data.h"
#include "records/aiding_records.h"

namespace {

constexpr double kDegToRad = 0.017453292519943295;
// Four satellites, none to spare: the DOP limit the check applies to such a fix.
constexpr s32 kFourSatellites = 4;
constexpr double kFourSatellitesDopLimit = 7.0;

u32 SatBit(int svid) { return svid >= 1 && svid <= 32 ? 1u << (svid - 1) : 0; }

bool Usable(const TQkInitialPosEntry& e) {
  return e.valid != 0 && e.svid != 0 && e.frames[0].bitCount != 0;
}

const TQkEphemerisData* EphemerisSet(TQkAgpsData* d, u32 type) {
  void* data = nullptr;
  if (d->adm == nullptr || AdmGetDataPtr(d->adm, type, &data) < 0) return nullptr;
  return static_cast<const TQkEphemerisData*>(data);
}

// Unexpired at time, present and healthy in the set of type.
bool EphemerisValid(TQkAgpsData* d, u32 type, int svid, const TQkAgpsTime& time) {
  const TQkEphemerisData* set = EphemerisSet(d, type);
  if (set == nullptr || svid < 1 || svid > 32) return false;
  u32 expired = 0;
  if (AdmIsExpired(d->adm, type, time, &expired, SatBit(svid)) < 0 || expired != 0) {
    return false;
  }
  const TQkEphemerisRecord& r = set->records[svid];
  return r.satellite == svid && r.health == 0;
}

void FixWeeks(TQkInitialPosEntry* e, const TQkAgpsTime& sync) {
  AutonomousWeekUpdateRollover(&e->frames[0].firstTime, &sync);
  AutonomousWeekUpdateRollover(&e->frames[0].frameTime, &sync);
}

const char* FailureText(u32 errors) {
  if ((errors & kQkFirstFixErrGeometry) != 0) return "gdop failure";
  if ((errors & kQkFirstFixErrPreparation) != 0) return "preprae parameters failure";
  if ((errors & kQkFirstFixErrEphemeris) != 0) return "failed not enough ephemeris";
  return "unknown failure";
}

}  // namespace

void QkFirstPositionSetInputs(TQkAgpsData* d, const TQkFirstPositionInputs& inputs) {
  if (d != nullptr) d->coldStart.firstInputs = inputs;
}

int GetInitialPositinJobIndex(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  for (u32 i = 0; i < kQkInitialPosJobSlots; ++i) {
    TQkInitialPosJobSlot& slot = d->coldStart.firstPosition.jobs[i];
    if (QkJobStateGet(&slot.job) == EQkJobStateFree) {
      std::memset(&slot, 0, sizeof slot);
      return static_cast<int>(i);
    }
  }
  return -1;
}

int PrepareForInitialPosition(TQkAgpsData* d, TQkRawResults* raw, u32* ephemerisMask,
                              u32* listMask) {
  static const char* const kFn = "PrepareForInitialPosition";
  if (d == nullptr || raw == nullptr || ephemerisMask == nullptr || listMask == nullptr) {
    return EQkInvalidArgument;
  }
  *ephemerisMask = 0;
  *listMask = 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIa,%u,%u", raw->time.week,
                        raw->time.seconds);
  const u32 fm = QkAgpsWordLoad(d->fmState);
  const TQkFirstPositionInputs& in = d->coldStart.firstInputs;
  if ((fm & kQkFmStateNoFirstPosition) == 0 || (fm & kQkFmStateBestResultsSaved) == 0 ||
      (fm & kQkFmStateFirstPositionGivenUp) != 0 || in.list == nullptr ||
      in.syncTimes == nullptr) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIb,%x", fm);
    return EQkGeneralError;
  }
  TQkInitialPosList& list = *in.list;
  const TQkAgpsTime sync = d->coldStart.syncTime;
  list.unresolvedMask = 0;
  int counted = 0;
  for (int i = 0; i < kQkInitialPosEntries; ++i) {
    TQkInitialPosEntry& e = list.entries[i];
    if (e.svid != 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIc,%d,%d,%d,%d", i, e.svid,
                            e.valid, e.frames[0].bitCount);
    }
    if (Usable(e)) {
      *listMask |= SatBit(e.svid);
      ++counted;
      FixWeeks(&e, sync);
      continue;
    }
    // Move the first usable entry behind it into its place; an empty slot ends the search.
    for (int j = i + 1; j < kQkInitialPosEntries && list.entries[j].svid != 0; ++j) {
      if (!Usable(list.entries[j])) continue;
      const TQkInitialPosEntry held = e;
      e = list.entries[j];
      list.entries[j] = held;
      *listMask |= SatBit(e.svid);
      ++counted;
      break;
    }
  }
  list.count = static_cast<u8>(counted);
  for (int s = 0; s < 32; ++s) AutonomousWeekUpdateRollover(&in.syncTimes[s], &sync);
  if (list.count <= 2) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aId,%d", list.count);
    return EQkGeneralError;
  }
  // At most nine satellites with valid broadcast (or long-term) ephemeris, else valid
  // self-assisted ephemeris.
  int accepted = 0;
  const u16 count = raw->count < kQkRawMeasurements ? raw->count : kQkRawMeasurements;
  for (u16 i = 0; i < count && accepted < static_cast<int>(kQkFirstPositionMaxEphemeris); ++i) {
    const int s = raw->measurements[i].svid;
    if (SatBit(s) == 0) continue;
    if (EphemerisValid(d, kQkDataUpdatedEphemeris, s, raw->time) ||
        EphemerisValid(d, kQkDataUpdatedSaEphemeris, s, raw->time)) {
      *ephemerisMask |= SatBit(s);
      ++accepted;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIe,%d", s);
    }
  }
  QkAgpsWordOr(d->coldStart.firstPosition.validEphemerisMask, *ephemerisMask);
  RemoveSatellitesWithoutEphemeris(raw, *listMask);
  RemoveSatellitesWithoutEphemeris(raw, *ephemerisMask);
  if (raw->count < 3) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aIf,%d,%x,%x", raw->count,
                          *listMask, *ephemerisMask);
    return EQkGeneralError;
  }
  return EQkOk;
}

void FirstPositionClockBias(double biasSeconds, s32* ms, s32* ns) {
  const double biasMs = biasSeconds * 1000.0;
  *ms = static_cast<s32>(biasMs);
  *ns = static_cast<s32>((biasMs - static_cast<double>(*ms)) * 1e6);
}

s32 FirstPositionAltitudeMode(s32 mode, double vdop) {
  if (mode != kQkAltitudeModeFree) return mode;
  if (vdop > 5.0 || (vdop > 0.9 && vdop < 1.1)) return kQkAltitudeModeHeld;
  return mode;
}

namespace {

// Stores the accepted first position (the job's measurements become the best snap's).
void StoreFirstPosition(TQkAgpsData* d, TQkInitialPosJobSlot* slot,
                        const TQkFirstFixResult& result) {
  static const char* const kFn = "HandleInitialPosition";
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  fp.driftChange = FirstPositionDriftPpm(result.drift);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIm,%f", fp.driftChange);
  FirstPositionClockBias(result.clockBias, &fp.clockBiasMs, &fp.clockBiasNs);
  fp.lastPositionSource = 3;
  QkAgpsWordOr(d->dataUpdated, kQkDataUpdatedRefLocation);
  fp.lastPositionTime = slot->raw.time;
  fp.position = result.position;
  fp.errorEstimate = std::isfinite(result.errorEstimate) && result.errorEstimate > 0.0
                         ? result.errorEstimate
                         : -1.0;
  QkLock(d->maintenanceSnapResultsLock);
  d->modeSteps.bestResults = slot->raw;
  QkLockRelease(d->maintenanceSnapResultsLock);
  d->coldStart.ownWeek = 1;
  // Cleared last: "_FM_" reads the stored position once it sees the bit clear.
  QkAgpsWordClear(d->fmState, kQkFmStateNoFirstPosition);
  // The subframe snap in the chip serves nothing now: whichever of this job and the block
  // machine (DownloadBlockCond) takes the pending bit cancels it.
  const u32 kind = d->currentSnapType;
  std::atomic_ref<u32> cancelWord(d->modeSteps.cancelWord);
  if ((kind == 1 || kind == 2) && cancelWord.load() == 0 &&
      (QkAgpsWordClear(d->fmState, kQkFmStateSubframeSnapPending) &
       kQkFmStateSubframeSnapPending) != 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIn,%u", kind);
    std::atomic_ref<u8>(d->snapCancelled).store(1);
    u32 wait = 0;
    if (d->hardware != nullptr) QkHardwareSnapCancel(d->hardware, 0, &wait);
    cancelWord.store(wait);
  }
}

// The bookkeeping of a failed attempt: unresolved and listed satellites join the engine's
// satellite mask; seven downloaded ephemerides without a position give the start up.
void MarkFailure(TQkAgpsData* d, int result, u32 errors, u32 listMask) {
  static const char* const kFn = "HandleInitialPosition";
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  const TQkFirstPositionInputs& in = d->coldStart.firstInputs;
  if (in.list == nullptr) return;
  TQkInitialPosList& list = *in.list;
  if (result == EQkFatal) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "axF");
  } else {
    if ((errors & kQkFirstFixErrGeometry) != 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIg,%u", errors);
      std::atomic_ref<u8>(fp.geometryFailed).store(1);
    }
    for (int i = 0; i < kQkInitialPosEntries; ++i) {
      const u32 bit = SatBit(list.entries[i].svid);
      if ((list.unresolvedMask & bit) == 0) continue;
      QkAgpsWordOr(fp.satelliteMask, bit);
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIh,%d", list.entries[i].svid);
    }
    // Given up only once the retries on later snaps have failed too: a failure on one snap's
    // measurements throws the downloaded ephemerides and strips away no sooner.
    const u8 downloaded = in.downloadedCount != nullptr ? *in.downloadedCount : 0;
    if (downloaded >= kQkFirstPositionGiveUpCount && fp.retriesLeft == 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aIi,%d,%d", downloaded,
                            kQkFirstPositionGiveUpCount);
      QkAgpsWordOr(d->fmState, kQkFmStateFirstPositionGivenUp);
    }
  }
  for (int i = 0; i < kQkInitialPosEntries; ++i) {
    TQkInitialPosEntry& e = list.entries[i];
    if (e.svid == 0) continue;
    QkAgpsWordOr(fp.satelliteMask, SatBit(e.svid));
    if ((listMask & SatBit(e.svid)) != 0) e.valid = 1;
  }
}

}  // namespace

int HandleInitialPosition(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  static const char* const kFn = "HandleInitialPosition";
  auto* d = static_cast<TQkAgpsData*>(engine);
  auto* slot = reinterpret_cast<TQkInitialPosJobSlot*>(job);
  if (d == nullptr || slot == nullptr) return EQkOk;
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  const TQkFirstPositionInputs& in = d->coldStart.firstInputs;
  u8 mask = fp.elevationMaskDeg;
  bool retried = false;
  if (QkJobCancelGet(job) != 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIj");
    return EQkOk;
  }
  QkLock(d->maintenanceSnapResultsLock);
  slot->raw = d->modeSteps.bestResults;
  QkLockRelease(d->maintenanceSnapResultsLock);
  AutonomousWeekUpdateRollover(&slot->raw.time, &d->coldStart.syncTime);

  u32 ephemerisMask = 0, listMask = 0, errors = 0;
  int result = PrepareForInitialPosition(d, &slot->raw, &ephemerisMask, &listMask);
  bool failed = false;  // a refused preparation is no failed attempt
  // An attempt that stored nothing though its measurements had what it needs (not waiting
  // for a fourth satellite, not cancelled) asks for a retry on the next snap.
  bool retry = false;
  if (result < 0) goto finish;
  in.list->mode = kQkInitialPosOneFrame;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIk,%d", slot->raw.count);
  {
    // The fix reads 33 entries by svid - 1; the frame jobs keep 32.
    float expected[33] = {};
    TQkAgpsTime sync[33] = {};
    std::memcpy(expected, in.expectedMs, 32 * sizeof(float));
    std::memcpy(sync, in.syncTimes, 32 * sizeof(TQkAgpsTime));
    for (;;) {
      fp.elevationMaskInUse = mask;
      TQkFirstFixResult fix{};
      double pdop[2] = {}, hdop[2] = {}, vdop[2] = {};
      s32 used = 0;
      u32 usedMask = 0;
      errors = 0;
      TQkRawResults raw = slot->raw;  // the fix filters its input; a retry starts again
      const float height = d->initialAltitude == static_cast<s16>(0x8000)
                               ? kQkFirstFixHeightUnknown
                               : static_cast<float>(d->initialAltitude);
      result = NavFirstFixAutonomous3Sat(workPad, workPadSize, d->predictedSatInfo, expected,
                                         sync, &raw, slot->raw.time, in.list, &fix,
                                         ephemerisMask, &in.list->unresolvedMask, &errors, pdop,
                                         hdop, vdop, height, mask * kDegToRad, &used, &usedMask);
      if (result < 0) {
        qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "axM,%s,%d,%d",
                              FailureText(errors), static_cast<int>(raw.time.seconds),
                              result);
        failed = true;
        retry = true;
        break;
      }
      if (in.list->unresolvedMask != 0) {
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIl,%x",
                              in.list->unresolvedMask);
      }
      for (int s = 1; s <= 32; ++s) {
        if ((usedMask & SatBit(s)) != 0) {
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIo,%d", s);
        }
      }
      bool dopFailed = false;
      if (used <= 2) {
        qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aIp,%d", used);
        result = EQkGeneralError;
      }
      // Three satellites place the receiver only on a held height. With no height known it is
      // held at the ellipsoid: the fix lies off by the receiver's height upwards and more
      // across the ground (580 m at 450 m up), and nothing in three ranges shows it. Such a
      // fix is no failure: the next subframe's job tries again with a fourth satellite.
      if (result >= 0 && used == 3 && !std::isfinite(height)) {
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aIv,%d", used);
        if (!retried && mask != 0) {
          retried = true;
          mask = 0;
          continue;
        }
        failed = false;
        break;
      }
      retry = true;
      fp.downloadedAtFix = in.downloadedCount != nullptr ? *in.downloadedCount : 0;
      d->furtherSnaps = 0;
      fp.altitudeMode = (QkAgpsWordLoad(d->fmState) & kQkFmStateHiMapEnabled) != 0
                            ? kQkAltitudeModeTerrain
                            : kQkAltitudeModeFree;
      if (result >= 0) {
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIq,%f", fix.clockBias * 1e3);
        const double position[3] = {fix.position.x, fix.position.y, fix.position.z};
        if (CheckInitialPositionDops(d, static_cast<u32>(used), position,
                                     (errors & kQkFirstFixErrGeometry) != 0 ? 1 : 0, pdop, hdop,
                                     vdop) < 0) {
          errors |= kQkFirstFixErrGeometry;
          dopFailed = true;
          result = EQkGeneralError;
        } else if (used == kFourSatellites &&
                   CheckDopsLimits(pdop[0], vdop[0], hdop[0], kFourSatellitesDopLimit,
                                   kFourSatellitesDopLimit, kFourSatellitesDopLimit) == 1) {
          // Four satellites whose own DOPs are over the limit pass the check on the
          // Earth-held ones, but nothing after it can use such a position: the first
          // navigation fix fails on the same four and the hot start refuses every fix of four
          // above its HDOP limit, for ever, with no search for a fifth. Not stored, it counts
          // as a failure of the geometry and the download searches on.
          qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "axZ,%d,%0.2f,%0.2f,%0.2f", used,
                                pdop[0], hdop[0], vdop[0]);
          errors |= kQkFirstFixErrGeometry;
          dopFailed = true;
          result = EQkGeneralError;
        }
      }
      if (result >= 0) {
        const s32 before = fp.altitudeMode;
        fp.altitudeMode = FirstPositionAltitudeMode(fp.altitudeMode, vdop[0]);
        if (fp.altitudeMode != before) {
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIr,%f", vdop[0]);
        }
        if (QkJobCancelGet(job) != 0) {
          failed = true;
          retry = false;
          break;
        }
        // A rejected fix (status 2) is no failure, but only an accepted one is stored.
        if (fix.status == kQkFirstFixAccepted) {
          slot->raw = raw;
          StoreFirstPosition(d, slot, fix);
          retry = false;
        }
        failed = false;
        break;
      }
      // Retry once at a 0-degree mask, unless the DOPs failed with every measurement in use.
      if ((dopFailed && used == slot->raw.count) || retried) {
        failed = true;
        break;
      }
      retried = true;
      mask = 0;
    }
  }
finish:
  if (failed) MarkFailure(d, result, errors, listMask);
  if (retry && fp.retriesLeft > 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aIw,%d,%u", fp.retriesLeft,
                          slot->raw.time.seconds);
    fp.retrySnapTime = slot->raw.time;
    std::atomic_ref<u8>(fp.retryWanted).store(1);
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIs,%d", fp.altitudeMode);
  std::atomic_ref<s32>(fp.state).store(1);
  return EQkOk;
}

namespace {

// Posts job 17 in a free record. A retry takes one of the retries left; a job of the download's
// own snaps gives them all back.
int PostInitialPositionJob(TQkAgpsData* d, int previous, bool retry) {
  static const char* const kFn = "SendInitialPositionJob";
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  const int index = GetInitialPositinJobIndex(d);
  if (index < 0) return previous;
  TQkInitialPosJobSlot& slot = fp.jobs[index];
  if (retry) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aIx,%d,%d", index, fp.retriesLeft);
  } else {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aIt,%d", index);
  }
  std::atomic_ref<u8>(fp.retryWanted).store(0);
  if (retry) {
    if (fp.retriesLeft > 0) --fp.retriesLeft;
  } else {
    fp.retriesLeft = kQkFirstPositionRetries;
  }
  slot.job.type = static_cast<u8>(kQkInitialPosJobType);
  slot.job.priority = kQkInitialPosJobPriority;
  slot.job.cancel = 0;
  QkJobStateSet(&slot.job, EQkJobStateQueued);
  if (d->jobsExecutor == nullptr || QkJobsExecutorAdd(d->jobsExecutor, &slot.job) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aIu,%d", index);
    QkJobStateSet(&slot.job, EQkJobStateFree);
  }
  return previous;
}

}  // namespace

int SendInitialPositionJob(void*, void* context, int previous) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  return PostInitialPositionJob(d, previous, false);
}

int SendInitialPositionRetryJob(void*, void* context, int previous) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  return PostInitialPositionJob(d, previous, true);
}

int InitialPositionRetryCond(void*, void* context, int, int previous) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  if (std::atomic_ref<u8>(fp.retryWanted).load() == 0) return 0;
  const u32 fm = QkAgpsWordLoad(d->fmState);
  if ((fm & (kQkFmStateNoFirstPosition | kQkFmStateFirstPositionGivenUp)) !=
          kQkFmStateNoFirstPosition ||
      (fm & kQkFmStateBestResultsSaved) == 0) {
    return 0;
  }
  for (TQkInitialPosJobSlot& slot : fp.jobs) {
    if (QkJobStateGet(&slot.job) != EQkJobStateFree) return 0;
  }
  // The same measurements would fail the same way: only a newer snap is worth the retry.
  QkLock(d->maintenanceSnapResultsLock);
  TQkAgpsTime best = d->modeSteps.bestResults.time;
  QkLockRelease(d->maintenanceSnapResultsLock);
  AutonomousWeekUpdateRollover(&best, &d->coldStart.syncTime);
  const TQkAgpsTime failed = fp.retrySnapTime;
  float newer = 0.0f;
  if (QkTimeDiff(&best, &failed, &newer) < 0) return 0;
  return newer > 0.0f ? 1 : 0;
}

int UpdateDownloadList(void*, void* context, int previous) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkRawResults& last = d->coldStart.lastResults;
  TQkAidingList& aiding = d->snapRequest.aiding;
  const TQkAidingList& prediction = d->snapRequest.searchAiding;
  std::memset(&last, 0, sizeof last);
  std::memset(&aiding, 0, sizeof aiding);
  const TQkRawResults& raw = d->rawResults;
  last.time = raw.time;
  const u16 count = raw.count < kQkRawMeasurements ? raw.count : kQkRawMeasurements;
  for (u16 i = 0; i < count; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    if (!(m.snr > 0.0f) || SatBit(m.svid) == 0) continue;
    last.measurements[last.count++] = m;
    d->coldStart.resultTimes[m.svid - 1] = raw.time;
    d->ncfixTrack.entries[m.svid - 1] = TQkNcfixTrackEntry{};
    if (aiding.count >= kQkAidingEntries) continue;
    TQkSatAiding& a = aiding.entries[aiding.count++];
    a.svid = m.svid;
    a.doppler = m.doppler;
    for (u16 k = 0; k < prediction.count && k < kQkAidingEntries; ++k) {
      if (prediction.entries[k].svid != m.svid) continue;
      a.elevation = prediction.entries[k].elevation;
      a.azimuth = prediction.entries[k].azimuth;
      break;
    }
  }
  const u8 noLast = d->lastPositionMissing;
  QkAgpsHandleResults(d, &raw, &d->navResult, &aiding, noLast <= 1 ? 1 - noLast : 0);
  return EQkOk;
}
