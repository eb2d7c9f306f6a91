// Continuous tracking (see the header).
#include "trackmodes/tracking.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/jobs_executor.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "dsp/sp_services.h"
#include "engine/calibration.h"
#include "engine/dpm.h"
#include "engine/drift.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/maintenance.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/results.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "position/aiding.h"
#include "position/predicted_sat_info.h"
#include "records/agps_data.h"
#include "trackmodes/adaptive_snap.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/almanac_download.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/eph_bits_verify.h"
#include "trackmodes/exit_track.h"
#include "trackmodes/machine_rows.h"
#include "trackmodes/minus160_mode.h"
#include "trackmodes/sensitivity.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_common.h"
#include "trackmodes/track_filters.h"
#include "trackmodes/verify_how.h"
#include "tracknav/altitude_control.h"
#include "tracknav/standing.h"
#include "tracknav/tracking_api.h"

namespace {

using namespace trackcommon;

// GlobalTrackInit reports a configured snap duration that is zero or not a multiple of this: 512
// passes as 8 x 64, 500 does not.
constexpr u32 kSnapQuantumMs = 64;
// Serves three ends: the floor of the integration length at entry, the cap of an ordinary tracking
// snap, and the step to which coarse snaps are rounded up.
constexpr u32 kMinIntegrationMs = 512;
constexpr u32 kMaxCoarseMs = 4096;
constexpr u32 kCoarseMeasurements = 6;
constexpr u32 kVeryWeakSnapMs = 1280;
constexpr s32 kRecreateAfterHowMs = 5;  // HOW corrections from which the navigation is re-created
constexpr u32 kAlternativeSnapMs = 256;
constexpr float kVeryWeakOffsetS = 0.6f;
constexpr float kAlternativeOffsetS = 0.68f;
constexpr u8 kGridSixSeconds = 60;
constexpr u8 kGridTenth = 1;
// Longest requested length with which a HOW snap is still asked for and chosen; 2048 itself
// passes. SingleTrackRequestMultiSnap and SingleTrackMakeDecision both test it and must agree, or
// a slot is scheduled that is then not taken.
constexpr u32 kVerifyHowMaxMs = 2048;
// Compared with a strict greater-than, so fine tracking needs a count of at least 5 before it
// takes a HOW slot.
constexpr u32 kVerifyHowMinSnaps = 4;
// Also a strict comparison: narrow gates come at a count of 21 at the earliest.
constexpr u32 kNarrowGateSnaps = 20;
constexpr u8 kExitGrace = 30;
constexpr u32 kNavResetEntry = 0x0A;
constexpr u32 kNavResetPrediction = 0x10;
constexpr u32 kDpmLearningTrackingS = 1;
constexpr u32 kRoundupPauseUs = 10000;
constexpr u32 kCoarseUncertaintyMs = 10;
constexpr u32 kFmStateTrackingEnd = 0x2000000;
constexpr u32 kAidingRequestSaEphemeris = 0x2000;
constexpr u32 kNavModeHeightMap = 4;
constexpr u32 kNavModePlain = 1;
constexpr u32 kEntryAidingSources = 10;
constexpr u8 kJobNone = 20;
constexpr u8 kJobNcfix = 5;
constexpr u8 kJobVerifyHow = 13;
constexpr u8 kJobeDrainOrder[] = {6, 0, 1, 2, 3, 4};
constexpr u32 kReqAlmanac = 0x1;
constexpr u32 kReqEphemeris = 0x2;
constexpr u32 kReqIonosphere = 0x4;
constexpr u32 kReqTlm = 0x400;
// Both factors turn the tracking period into a window in milliseconds: a period of 10 gives 1500
// ms for a very weak snap and 1000 ms for a HOW snap.
constexpr u32 kPeriodFactorVeryWeak = 150;
constexpr u32 kPeriodFactorVerifyHow = 100;

// Reads the state word anew at each call, so once TrackingLoopTerminate has cleared the bit the
// following steps already work in fine tracking.
bool Coarse(const TQkAgpsData* d) {
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0;
}
void Log(int level, const char* fn, const char* format) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format);
}

// The per-pass tracking records: the snap's measurement list, the elevation filter's side
// list, the exit bookkeeping and the strip job slots no executor holds.
void ClearTrackingData(TQkAgpsData* d) {
  TQkTrackModeState& t = d->trackMode;
  d->rawResults = TQkRawResults{};
  t.removedCount = 0;
  std::memset(t.removed, 0, sizeof t.removed);
  t.exitScore = 0;
  t.exitPreviousSeconds = 0;
  t.lastDetectionResult = 0;
  t.failedSnapCounter = 0;
  // Slots in a state other than 0 or 1 keep their contents, because their job may still be using
  // them.
  for (TQkStripJobSlot& s : d->modeSteps.stripJobs) {
    if (s.job.state == 0 || s.job.state == 1) std::memset(&s, 0, sizeof s);
  }
}

// Aiding while tracking: the download list, the subframe collections, the downloading list.
void ClearAidingWhileTracking(TQkAgpsData* d) {
  // Takes no lock itself: TrackingTerminate holds satListLock around the call, and a new caller
  // has to do the same.
  TQkTrackModeState& t = d->trackMode;
  t.downloadList = TQkRawResults{};
  for (TQkSubframeMergeRecord& r : t.collections) {
    std::memset(&r, 0, sizeof r);
    // 0 is a valid issue of data, so a record that was merely zeroed would look as if it belonged
    // to ephemeris issue 0.
    r.iode = -1;
  }
  t.downloadChannel = 0;
  d->downloadingCount = 0;
  std::memset(d->downloading, 0, sizeof d->downloading);
  QkAwtStateClear(&d->awt);
}

// The size is recorded even when there is no tracking object to receive the pad. GlobalTrackInit
// compares this size with the full one to see whether the tail has already been lent out.
void AttachWorkPad(TQkAgpsData* d, u32 size) {
  d->workPadSizeInUse = size;
  if (d->tracking != nullptr) {
    QkTrackingSetWorkPadParams(d->tracking, d->workPad, size, d->predictedSatInfo,
                               d->navigationHistory, d);
  }
}

// Scheduled time-to-snap of a snap type; false when that type is not scheduled.
bool Scheduled(TQkAgpsData* d, u32 type, u32* timeToSnap) {
  u32 index = 0;
  // The output is written only on success, so a caller's own starting value survives a false. The
  // range check keeps the index inside the schedule's rows.
  if (QkAgpsGetSnapTypeIndex(d, type, &index) < 0 || index >= kQkScheduledSnapRows) return false;
  *timeToSnap = d->snapRequest.scheduled.timeToSnap[index];
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tracking

int UpdateRequiredFlags(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  // Adds to the requests already pending. TrackingLoopTerminate later works off the ephemeris,
  // TLM, almanac and ionosphere bits and clears them one by one.
  QkAgpsWordOr(d->requestedDataMask, kQkTrackRequiredData);
  return EQkOk;
}

int TrackingCleanJobs(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  u8 changed = 0;
  int rc = EQkOk;
  if (d->jobsExecutor != nullptr) rc = QkJobsExecutorSetOwner(d->jobsExecutor, kQkJobOwnerTracking, &changed);
  // The second executor changes owner only if the first one did so without failure or does not
  // exist. Neither outcome reaches the state machine, which gets the previous result back.
  if (rc >= 0 && d->jobsExecutorNcfix != nullptr) {
    QkJobsExecutorSetOwner(d->jobsExecutorNcfix, kQkJobOwnerTracking, &changed);
  }
  return previous;
}

int GlobalTrackInit(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkTrackModeState& t = d->trackMode;
  int result = EQkOk;

  FmSetBasePriority(d, d->basePriority2);
  // The download list rebuilt here survives the next call, since ClearTrackingData touches neither
  // that list nor the subframe collections.
  checkAWTRequiredflags(d);
  ClearTrackingData(d);
  QkAgpsSendStatus(d, "TRK");

  const u32 duration = d->config.trackingSnapDuration;
  if (duration == 0 || duration % kSnapQuantumMs != 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aMq,%d", duration);
    // The set-up still runs to its end and returns this failure there. The row's failure
    // transition then leads to TrackingTerminate, which gives back the work pad tail and the
    // learning period changed below.
    result = EQkInvalidArgument;
  }

  // Keeps HOW snaps out of the first pass; TrackingLoopTerminate clears it at the end of that
  // pass.
  t.firstTrackLoop = 1;
  t.firstCoherentSnap = 1;
  t.powerSaveBetweenSnaps = 1;
  t.trackingSnapCounter = 0;
  t.navCallCounter = 0;
  t.exitScore = 0;
  t.exitGrace = kExitGrace;
  t.sensitivityMode = kQkSensitivityHigh;
  t.halfRangesFactor = 1;
  t.halfRangesForced = 0;
  t.outputFilterActive = 0;
  t.chosenSnapType = kQkTrackSnapNone;
  d->snapTypeMask = 0;
  // A verify-HOW job on "JOBE" may still write both: read and written as it does.
  QkVerifyHowFailuresSet(d, 0);
  t.candidateCount = 0;
  // HOW snaps are scheduled only in the due state, so a check left marked as running would
  // otherwise hold back new ones.
  if (QkVerifyHowStateGet(d) == kQkVerifyHowRunning) QkVerifyHowStateSet(d, kQkVerifyHowDue);
  t.ephBitsSuspectMask = 0;
  // All bits set: each satellite counts as unverified at entry, while the suspect mask starts
  // empty.
  t.ephBitsUnverifiedMask = 0xFFFFFFFFu;
  t.exitWord = 0;
  // Kept for the way out: TrackingLoopTerminate hands this entry calibration to FmTrackingExit
  // when bit 0 of the exit word is set.
  t.exitCalibrationPoint = d->calibrationPoint;
  // Every snap start becomes the reference of the next one: the oscillator's drift, which the
  // fixes refine every second, then applies to the time since the last start only. Against an
  // older reference each change of the drift estimate moves all later time tags by that change
  // times the whole span (0.001 ppm after 1000 s: 1 us, 300 m of common range), which the
  // range filter, the height with it, cannot follow.
  d->snapshotUpdate = 1;
  d->config.aidingDisable = d->pending.aidingDisable;
  // Must be saved before the next line overwrites it, because TrackingTerminate restores the
  // learning period from this copy.
  t.savedDpmLearningPeriod = d->dpmLearningNow;
  d->dpmLearningNow = kDpmLearningTrackingS;
  std::memset(t.usedMasks, 0, sizeof t.usedMasks);
  // Indexed by the sensitivity mode, so it has to follow the assignment of that mode above.
  t.outputFilterCountdown = d->config.activateFilterLength[t.sensitivityMode];
  t.lookForNewSatsSecond = 0;
  t.navResetRequestWord |= kNavResetEntry;

  // The work pad's tail goes to the output thread's prediction while tracking.
  const u32 prediction = TrackingPredictionMemSize();
  // The tail is split off only while the full pad is in use, so entering again without a terminate
  // in between does not shorten it twice. The last test keeps the unsigned subtraction from
  // wrapping: a pad of 1000 with a prediction of 200 leaves 800, a pad of 200 is left whole.
  if (d->workPad != nullptr && d->workPadSizeInUse == d->workPadSize && d->workPadSize > prediction) {
    Log(QKLOG_WARNING, __func__, "aMp");
    t.fullWorkPadSize = d->workPadSize;
    AttachWorkPad(d, d->workPadSize - prediction);
    // Published after the shortened pad is attached: the output thread may predict there.
    std::atomic_ref<u8>(t.predictionScratchFree).store(0, std::memory_order_release);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMo,%d,%x",
                          d->workPadSizeInUse,
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(d->workPad)));
  }

  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "x1z,%d",
                        d->snapRequest.requestedLength);
  // A request for 256 ms is raised to 512, one for 1024 ms stays as it is.
  t.integrationLength = std::max<u32>(d->snapRequest.requestedLength, kMinIntegrationMs);

  if (d->predictedSatInfo != nullptr) QkPredictedSatInfoElevetionClearAll(d->predictedSatInfo);
  d->snapRequest.aiding = TQkAidingList{};
  if (d->tracking != nullptr) {
    CalcAidingTracking(d->tracking, &d->calibrationPoint.time, 0.0, &d->snapRequest.aiding,
                       kEntryAidingSources, 1, 0);
  }
  UpdateHalfRangesFactor(d);

  ClearAlmanacPage25Data(d, 1);
  t.candidateCount = 0;
  std::memset(t.candidates, 0, sizeof t.candidates);
  QkAgpsWordClear(d->fmState, kQkFmStateHardwareError);
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateHiMapEnabled) != 0) {
    Log(QKLOG_DEBUG1, __func__, "c1B");
    QkAgpsSendStatus(d, "HiMap");
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "xi,%s",
                        t.selfAssistedEphemeris != 0 ? "OK" : "FAIL");
  if (t.selfAssistedEphemeris != 0) QkAgpsSendStatus(d, "SA-GPS");

  // The engine's count of tracking entries in coarse time in a row bounds the aided starts
  // that keep ending in coarse tracking without settling the milliseconds.
  if (Coarse(d)) {
    ++t.coarseEntryCounter;
    // Stops at 255 instead of wrapping to 0, which would make a long row of coarse entries look
    // like a fresh start. An entry in fine time resets both counters.
    if (d->coarseTimeTrackingCount < 0xFFu) ++d->coarseTimeTrackingCount;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "e2a,%d", t.coarseEntryCounter);
    // Switching stays barred until the HOW check has settled the milliseconds;
    // TrackingLoopTerminate then allows it again.
    t.sensitivitySwitchAllowed = 0;
  } else {
    t.coarseEntryCounter = 0;
    d->coarseTimeTrackingCount = 0;
    t.sensitivitySwitchAllowed = 1;
  }

  t.veryWeakFailures = 0;
  t.veryWeakSuccesses = 0;
  AdaptiveSnapHistoryClear(d);
  d->trackingSnr = TQkTrackingSnrList{};
  t.coherentLength = kMinIntegrationMs;
  t.nonCoherentLength = kMinIntegrationMs;
  t.adaptiveCoherent = 0;
  return result;
}

int TrackingTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  // 0 means that GlobalTrackInit lent out the pad's tail. Without that there is nothing to take
  // back, so this block is skipped when entry never got as far as the split.
  if (std::atomic_ref<u8>(t.predictionScratchFree).load(std::memory_order_acquire) == 0) {
    // The reverse of the entry order: the flag goes back first and the full pad is attached after
    // it, so the tail is not marked as lent while the navigation already has it.
    std::atomic_ref<u8>(t.predictionScratchFree).store(1, std::memory_order_release);
    if (t.fullWorkPadSize != 0) AttachWorkPad(d, t.fullWorkPadSize);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMn,%d", d->workPadSizeInUse);
  }
  t.outputFilterActive = 0;
  d->dpmLearningNow = t.savedDpmLearningPeriod;

  // A drift the tracking measured and saved is applied with the configuration.
  if (d->driftSaveMark == 1) {
    // Moving the mark from 1 to 2 makes this a single event: another terminate does not raise
    // configChanged again for the same drift.
    d->driftSaveMark = 2;
    d->configChanged = 1;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aMm,%f",
                          static_cast<double>(d->driftEstimate));
  }
  FmDriftUpdateAndSaveResetSatCount(d);

  // No job may touch the tracking records while they are cleared.
  if (d->jobsExecutorNcfix != nullptr) QkJobsExecutorWaitForJobs(d->jobsExecutorNcfix, kJobNcfix, kJobNcfix);
  if (d->jobsExecutor != nullptr) {
    for (u8 type : kJobeDrainOrder) QkJobsExecutorWaitForJobs(d->jobsExecutor, type, kJobNone);
    QkJobsExecutorWaitForJobs(d->jobsExecutor, kJobVerifyHow, kJobVerifyHow);
  }

  ClearTrackingData(d);
  QkLock(d->satListLock);
  ClearAidingWhileTracking(d);
  QkLockRelease(d->satListLock);

  t.navResetRequestWord |= kNavResetPrediction;
  const bool heightMap = (QkAgpsWordLoad(d->fmState) & kQkFmStateHiMapEnabled) != 0;
  t.navModeWord = heightMap ? kNavModeHeightMap : kNavModePlain;
  // Tracking that ends in coarse time never settled its whole milliseconds, so the time is handed
  // on with an uncertainty of 10 ms.
  if (Coarse(d)) QkTimeOffsetSetMS(kCoarseUncertaintyMs, &d->timeUncertainty);
  if (t.selfAssistedEphemeris == 1) {
    QkAgpsWordOr(d->refreshRequestMask, kAidingRequestSaEphemeris);
    d->saEphemerisSwitchActive = 0;
    d->configChanged = 1;
  }
  t.powerSaveBetweenSnaps = 0;
  QkAgpsWordClear(d->fmState, kFmStateTrackingEnd);
  // Kept after both blocks that may raise configChanged, so the drift and the ephemeris change are
  // already flagged when the data is updated.
  FmUpdateData(d);
  return previous;
}

// ---------------------------------------------------------------------------------------------
// TrackLoop

int AdvanceDebugFileName(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  // The leave check is all this row does: a pass that is to end goes to the recovery row before
  // the clock is read and a snap is scheduled.
  return Leaving(d, previous) ? EQkExitMode : EQkOk;
}

int SingleTrackRequestMultiSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkTrackModeState& t = d->trackMode;
  // Tracking is the default. SingleTrackMakeDecision, the next row, replaces it only when a slot
  // of the other type comes soon enough.
  t.chosenSnapType = kQkTrackSnapTracking;
  // The mask says which snap types get a slot in this pass. Ultra-high sensitivity takes
  // precedence, so HOW slots are not asked for in that mode even when a check is due.
  u16 mask = kQkTrackMaskTracking;
  if (t.sensitivityMode == kQkSensitivityUltraHigh) {
    mask = kQkTrackMaskVeryWeak;
  } else if (QkVerifyHowStateGet(d) == kQkVerifyHowDue && t.firstTrackLoop == 0 &&
             t.outputFilterActive == 0 && d->snapRequest.requestedLength <= kVerifyHowMaxMs) {
    mask = kQkTrackMaskVerifyHow;
  }
  d->snapTypeMask = mask;
  const int rc = FmMultiCallClock(d);
  if (rc == EQkHwCounterFailure) {
    // 10 ms of pause before the failure goes on, so repeated counter failures do not make the loop
    // spin.
    QkTimeSleep(kRoundupPauseUs);
    return EQkHwCounterFailure;
  }
  return rc;
}

int SnapTimePeriodCheck(TQkAgpsData* data, u32 timeToSnap, u32 limitMs) {
  if (data == nullptr) return 0;
  // The limit is inclusive: with a limit of 1000 ms a slot 1000 ms away is taken and one 1001 ms
  // away is not.
  return timeToSnap <= limitMs ? 1 : 0;
}

int SingleTrackMakeDecision(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  const u32 period = d->config.trackingPeriod;
  u32 timeToSnap = 0;
  if (t.sensitivityMode == kQkSensitivityUltraHigh) {
    // When the very weak slot is missing or too far off, the choice made by the previous row
    // stands and the pass takes a tracking snap.
    if (Scheduled(d, kQkTrackSnapVeryWeak, &timeToSnap) &&
        SnapTimePeriodCheck(d, timeToSnap, period * kPeriodFactorVeryWeak) != 0) {
      t.chosenSnapType = kQkTrackSnapVeryWeak;
    }
  } else {
    const u32 length = d->snapRequest.requestedLength;
    // In coarse tracking the fixes carry the whole milliseconds the HOW words are to settle:
    // the first HOW slot is taken, without waiting for the tracking snaps of fine tracking.
    if (QkVerifyHowStateGet(d) == kQkVerifyHowDue && t.firstTrackLoop == 0 &&
        (Coarse(d) || t.trackingSnapCounter > kVerifyHowMinSnaps) && length <= kVerifyHowMaxMs) {
      // The window has to leave room for the snap itself. A length of 512 gives 1024 and a length
      // of 1024 gives 1792; with a period of 10 the first factor yields 1000, so here the length
      // decides in both cases.
      const u32 extra = length >= 1024 ? length + 768 : length + 512;
      u32 limit = std::max(period * kPeriodFactorVerifyHow, extra);
      // A HOW slot that starts before the tracking snap taken instead has ended is gone by the
      // next pass: with a snap longer than the tracking grid the passes come every other grid
      // second, and a window shorter than that cycle could miss every slot for as long as the
      // loop keeps its phase (the coarse time, whole milliseconds off, was then never settled).
      u32 trackingTimeToSnap = 0;
      if (Scheduled(d, kQkTrackSnapTracking, &trackingTimeToSnap) && trackingTimeToSnap > 0) {
        // With a length of 512 and a tracking slot 900 ms away the window grows from 1024 to 1412
        // ms, so a HOW slot at 1300 ms is still taken.
        limit = std::max(limit, trackingTimeToSnap + length);
      }
      if (Scheduled(d, kQkTrackSnapByDecision, &timeToSnap) &&
          SnapTimePeriodCheck(d, timeToSnap, limit) != 0) {
        t.chosenSnapType = kQkTrackSnapByDecision;
      }
    }
  }
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "SingleTrackMakeDecision ChosenSnap = %i\n",
                 t.chosenSnapType);
  return EQkOk;
}

int TrackingLoopTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  int r = previous;

  // Both counts are for the log line only and stay 0 for an executor that does not exist.
  u32 jobe = 0;
  u32 jenf = 0;
  if (d->jobsExecutor != nullptr) QkJobsExecutorGetNumJobInQ(d->jobsExecutor, &jobe);
  if (d->jobsExecutorNcfix != nullptr) QkJobsExecutorGetNumJobInQ(d->jobsExecutorNcfix, &jenf);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aMl,%d,%d", jobe, jenf);
  UpdateHalfRangesFactor(d);

  struct Recompute {
    u32 bit;
    int (*update)(TQkAgpsData*);
  };
  static constexpr Recompute kRecompute[] = {{kReqEphemeris, FmUpdateReqEphemerisFlags},
                                             {kReqTlm, FmUpdateReqTlmFlags},
                                             {kReqAlmanac, FmUpdateReqAlmanacFlags},
                                             {kReqIonosphere, FmUpdateReqIonosphereFlags}};
  for (const Recompute& step : kRecompute) {
    // A flag group is recomputed only if its bit was requested, and the bit is cleared after the
    // update. The next pass therefore skips it unless something asks again.
    if ((QkAgpsWordLoad(d->requestedDataMask) & step.bit) == 0) continue;
    step.update(d);
    QkAgpsWordClear(d->requestedDataMask, step.bit);
  }

  t.firstTrackLoop = 0;
  d->snapTypeMask = 0;
  // The choice and the mask belong to one pass; the next one starts without a type and has to
  // schedule anew.
  t.chosenSnapType = kQkTrackSnapNone;
  // The exit's result replaces the previous one and so decides whether the Tracking machine
  // repeats the loop or terminates.
  if ((t.exitWord & 1u) != 0) r = FmTrackingExit(d, t.exitCalibrationPoint);

  // The job's candidates are evaluated here, after the snap, and only while the time is still
  // coarse. Success ends coarse tracking; failure leaves it on and only counts up.
  if (Coarse(d) && QkVerifyHowStateGet(d) == kQkVerifyHowDone) {
    // The clamp keeps the loop inside the fixed arrays whatever the stored count says.
    const int n = std::clamp<int>(t.candidateCount, 0, kQkVerifyHowCandidates);
    float biases[kQkVerifyHowCandidates] = {};
    float weights[kQkVerifyHowCandidates] = {};
    for (int i = 0; i < n; ++i) {
      biases[i] = t.candidates[i].biasMs;
      weights[i] = t.candidates[i].weight;
    }
    s32 group = 0;
    s32 members[kQkVerifyHowCandidates] = {};
    s32 bias[2] = {};
    // An empty list counts as a failed check without calling the bias routine.
    if (n == 0 || SP_Check_Bias(0, biases, weights, n, &group, members, bias) == 0) {
      QkVerifyHowFailuresSet(d, QkVerifyHowFailuresGet(d) + 1);
      Log(QKLOG_ERROR, __func__, "e27");
    } else {
      // The second element holds whole milliseconds and the first one millionths of them: {250000,
      // 70} gives 70.25 ms.
      const double b = bias[1] + bias[0] * 1e-6;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "e29,%0.2f,%d,%d", b, bias[1],
                            bias[0]);
      // A measured bias above the reference gives a negative correction, which moves the time
      // back.
      const double correction = kQkVerifyHowReferenceMs - b;
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "e28,%0.2f,%d", correction, group);
      t.verifyHowFailures = 0;
      // From here on Coarse() is false, so the next snap is no longer sized by the coarse rule and
      // further HOW slots wait for the tracking snap count.
      QkAgpsWordClear(d->fmState, kQkFmStateCoarseTimeTracking);
      t.howBlockCounter = 0;
      ResetStanding(d);
      QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "verify HOW\n");
      // The correction is a whole number of milliseconds (the sub-millisecond time is already
      // the fix's): rounded, since a bias a hair above the true one would lose a millisecond
      // by truncation. The snaps are scheduled from the snapshot, and the engine clock was set
      // from the same calibration: both carry the same error. A small correction keeps the
      // navigation: its sub-millisecond clock is unchanged by a whole-millisecond shift of the
      // time tags, while a navigation created afresh here first has to settle again.
      const s32 ms = static_cast<s32>(std::lround(correction));
      QkTimeAddMs(&d->calibrationPoint.time, ms);
      QkTimeAddMs(&d->calibrationSnapshot.time, ms);
      // Measurements not yet navigated were tagged on the old time: a navigation of them
      // would set the calibration back by the correction.
      QkTimeAddMs(&d->rawResults.time, ms);
      // The same shift for the engine clock, passed as a thousandfold: 20 ms go in as 20000. All
      // four adjustments use one rounded value, so the clock, calibration, snapshot and
      // measurements stay in step.
      QkTimeAdjust(ms * 1000);
      // Milliseconds enough to have moved the tracked position (each satellite was placed
      // range rate x the error off: some 10 m for 20 ms) leave a navigation that keeps that
      // bias for tens of seconds: it starts again on the right time.
      if (std::abs(ms) >= kRecreateAfterHowMs) FmCreateTracking(d);
      t.coarseEntryCounter = 0;
      t.sensitivitySwitchAllowed = 1;
    }
    // Used candidates are dropped after success and failure alike. After a failure the next check
    // thus starts from fresh measurements instead of the ones that did not agree.
    t.candidateCount = 0;
    std::memset(t.candidates, 0, sizeof t.candidates);
    QkVerifyHowStateSet(d, kQkVerifyHowDue);
  }
  if (d->saEphemerisSwitchActive != d->saEphemerisSwitch) FmUpdateDataSAEphemeris(d);
  // A request to leave overrides whatever result the pass has built up, so the loop is not
  // repeated.
  return Leaving(d, r) ? EQkExitMode : r;
}

// ---------------------------------------------------------------------------------------------
// SingleTrack

int SingleTrackPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkTrackModeState& t = d->trackMode;
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = d->config.trackingSnapDuration;
  d->snapBlockIndex = 0;
  r.gridOffset = 0.0f;
  r.blockLength = 0;
  t.lastDetectionResult = 0;

  // Narrow gates need a settled track: the first coherent snap done, no exit score building up, no
  // forced half ranges, no idling and high sensitivity. If one condition fails, the next snap goes
  // back to wide gates.
  const bool narrow = t.firstCoherentSnap == 0 && t.exitScore == 0 && t.halfRangesForced == 0 &&
                      t.trackingSnapCounter > kNarrowGateSnaps && d->idleActive == 0 &&
                      t.sensitivityMode == kQkSensitivityHigh;
  const u8 gates = narrow ? kQkTrackGatesNarrow : kQkTrackGatesWide;
  // Two values share the word: gates in the low byte, row period in the high byte. Gates of 5 with
  // a row period of 2 would give 0x0205.
  r.sampleRate = static_cast<u16>(gates | (kQkTrackRowPeriod << 8));

  const u8 period = static_cast<u8>(d->config.trackingPeriod & 0xFF);
  r.normalisationFlag = 0;
  r.gridPeriod = period;
  // The order of the following blocks is a precedence: the alternative snap overrides grid and
  // lengths set here, and coarse time then overrides the lengths of both.
  if (t.sensitivityMode == kQkSensitivityUltraHigh &&
      (t.chosenSnapType == kQkTrackSnapVeryWeak || period == kGridSixSeconds)) {
    r.gridPeriod = kGridSixSeconds;
    r.gridOffset = kVeryWeakOffsetS;
    r.snapLength = kVeryWeakSnapMs;
    r.requestedLength = kVeryWeakSnapMs;
  } else {
    // The configured duration can only shorten an ordinary snap: 1024 is cut to 512, 256 stays.
    r.snapLength = std::min<u32>(r.snapLength, kMinIntegrationMs);
  }
  if (t.chosenSnapType == kQkTrackSnapAlternative) {
    r.gridPeriod = kGridTenth;
    r.gridOffset = kAlternativeOffsetS;
    r.snapLength = kAlternativeSnapMs;
    r.requestedLength = kAlternativeSnapMs;
  }

  if (Coarse(d)) {
    // With no measurement of the previous snap to size it, the coarse snap is the shortest.
    const u32 n = std::min<u32>(d->rawResults.count, kCoarseMeasurements);
    // At most six measurements size the snap. An empty list, or a length that is not positive,
    // falls back to 512 ms.
    int length = n != 0 ? SortAndGetIntegLengthByIndex(&d->rawResults, n) : 0;
    u32 l = length > 0 ? static_cast<u32>(length) : kMinIntegrationMs;
    // Rounds up to whole steps of 512: 700 becomes 1024. 4500 becomes 4608 and is then cut to 4096
    // by the clamp.
    l = (l + kMinIntegrationMs - 1) / kMinIntegrationMs * kMinIntegrationMs;
    l = std::clamp<u32>(l, kMinIntegrationMs, kMaxCoarseMs);
    // Applied after the clamp, so a longer requested length wins even over the upper bound. As the
    // result is stored back as the request, this step never lowers it.
    l = std::max<u32>(l, r.requestedLength);
    r.snapLength = l;
    r.requestedLength = static_cast<u16>(l);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "c3C,%d,%d,%d", length, n, l);
  }

  d->currentSnapType = kQkSnapTypeNone;
  t.dataBitsType = kQkDataBitsNone;
  // Start and time to snap come from the schedule only if a mask was set. If the chosen type has
  // no row there, the snap type stays none and the start left in the request is unchanged.
  if (d->snapTypeMask != 0) {
    u32 index = 0;
    // A negative choice means no type; converted directly it would become a huge unsigned number.
    const u32 type = t.chosenSnapType >= 0 ? static_cast<u32>(t.chosenSnapType) : kQkSnapTypeNone;
    if (QkAgpsGetSnapTypeIndex(d, type, &index) >= 0 && index < kQkScheduledSnapRows) {
      r.snapStart = r.scheduled.start[index];
      r.timeToSnap = r.scheduled.timeToSnap[index];
      d->currentSnapType = type;
      if (type == static_cast<u32>(kQkTrackSnapVeryWeak)) {
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aNb,%d", r.timeToSnap);
      } else {
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aNc,%s,%d",
                              type == static_cast<u32>(kQkTrackSnapAlternative) ? "Immediate " : "",
                              r.timeToSnap);
      }
      DataBitsType(d, r.snapStart.time.week, r.snapStart.time.seconds, r.snapStart.time.nanoseconds);
    }
  }
  return FMPowerDownUp(d, 1, r.tcxoDrift);
}

int SingleTrackRequestSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  const int rc = FmRequestSnap(d, 1, SingleTrackAidingHelper);
  // Without a mask SingleTrackPrepareSnap took no time from the schedule and logged none, so it is
  // logged here once the request has been made.
  if (d->snapTypeMask == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aN8,%d", d->snapRequest.timeToSnap);
  }
  return rc;
}

int SingleTrackTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  const bool good = t.lastDetectionResult >= 0 && d->navResult.status == 0;
  // The count starts with the first good snap and from then on rises in each pass, good or not:
  // bad, bad, good, bad gives 0, 0, 1, 2. The HOW and narrow-gate thresholds are therefore
  // measured from the first success.
  if (t.trackingSnapCounter != 0 || good) ++t.trackingSnapCounter;
  if (t.navCallCounter != 0 || good) ++t.navCallCounter;
  return previous;
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

using trackrows::Act;
using trackrows::C;
using trackrows::Nest;
using trackrows::T;

// Tracking
constexpr T kToTerminate[] = {{kQkStateAnyFailure, 5}};
// The second number of a transition is a row index counted from 0. Result 0 runs TrackLoop (row 4)
// again, a failure goes to TrackingTerminate (row 5), which is how the tracking ends.
constexpr T kLoopAgain[] = {{kQkStateAnyFailure, 5}, {0, 4}};
constexpr TQkStateMachineState kTrackingRows[] = {
    Act(UpdateRequiredFlags, "UpdateRequiredFlags", kToTerminate, 1),
    Act(TrackingCleanJobs, "TrackingCleanJobs"),
    Act(GlobalTrackInit, "GlobalTrackInit", kToTerminate, 1),
    Act(SMA_BCEphemerisSend, "SMA_BCEphemerisSend"),
    Nest(&TrackLoop, kLoopAgain, 2),
    Act(TrackingTerminate, "TrackingTerminate"),
};

// TrackLoop
constexpr C kAwtCond[] = {{AidingWhileTrackingCond, 1}};
// When the condition diverts, the pass goes straight to SingleTrack (row 6), past both the HOW
// machine and the recovery row.
constexpr C kVerifyHowCond[] = {{VerifyHowCond, 6}};
constexpr T kToRecovery[] = {{kQkStateAnyFailure, 5}};
// A HOW pass that ends with 0 has had its snap, so it skips SingleTrack and goes to
// TrackingLoopTerminate (row 7). A failure goes to recovery first.
constexpr T kVerifyHowDone[] = {{kQkStateAnyFailure, 5}, {0, 7}};
constexpr TQkStateMachineState kTrackLoopRows[] = {
    Nest(&FmAidingWhileTrackingMode, nullptr, 0, kAwtCond, 1),
    Act(AdvanceDebugFileName, "AdvanceDebugFileName", kToRecovery, 1),
    Act(SingleTrackRequestMultiSnap, "SingleTrackRequestMultiSnap", kToRecovery, 1),
    Act(SingleTrackMakeDecision, "SingleTrackMakeDecision", kToRecovery, 1),
    Nest(&VerifyHowSM, kVerifyHowDone, 2, kVerifyHowCond, 1),
    Act(HandleHardwareRecovery, "HandleHardwareRecovery"),
    Nest(&SingleTrack),
    Act(TrackingLoopTerminate, "TrackingLoopTerminate"),
};

// SingleTrack
constexpr T kToEnd[] = {{kQkStateAnyFailure, 19}};
constexpr C kAdaptiveCond[] = {{AdaptiveSnapLengthCond, 2}};
// The one condition here that skips more than its own row: it also passes over
// SwitchToPostProcessingOnFailure, which matters only after a navigation run ahead of the snap
// wait.
constexpr C kPreSnapCond[] = {{PreSnapProcessCond, 5}};
constexpr C kSwitchCond[] = {{SwitchSensitivityCondSingleTrack, 9}};
constexpr C kMinus160Cond[] = {{Minus160Cond, 10}};
constexpr C kSanityCond[] = {{FirstCoherentSnapSanityCond, 11}};
constexpr C kEphBitsCond[] = {{EphemerisBitsVerificationCond, 12}};
constexpr C kElevationCond[] = {{FilterByElevationCond, 13}};
constexpr C kHdopCond[] = {{CheckHDopResetReqCond, 16}};
constexpr C kNavResetCond[] = {{RequestNavResetCond, 17}};
constexpr C kPostSnapCond[] = {{PostSnapProcessCond, 18}};
constexpr C kAlmanacCond[] = {{CheckAndUpdateAlmanacDataCond, 22}};
int SwitchSensitivityRow(void*, void* context, int previous) {
  // The row's own user pointer is replaced by the plain value 1, which is not an address and must
  // not be dereferenced.
  return SwitchSensitivity(reinterpret_cast<void*>(uintptr_t{1}), context, previous);
}
// SingleTrackNavSolution stands in two rows, ahead of the snap wait and after the measurements are
// filtered; the conditions of the two rows decide where a pass navigates. Inserting or moving a
// row shifts the indices used by the transitions and conditions above.
constexpr TQkStateMachineState kSingleTrackRows[] = {
    Act(SingleTrackPrepareSnap, "SingleTrackPrepareSnap", kToEnd, 1),
    Act(AdaptiveSnapAdjustLength, "AdaptiveSnapAdjustLength", nullptr, 0, kAdaptiveCond, 1),
    Act(SingleTrackRequestSnap, "SingleTrackRequestSnap", kToEnd, 1),
    Act(SingleTrackNavSolution, "SingleTrackNavSolution", nullptr, 0, kPreSnapCond, 1),
    Act(SwitchToPostProcessingOnFailure, "SwitchToPostProcessingOnFailure"),
    Act(FmServiceSnapWait, "FmServiceSnapWait", kToEnd, 1),
    Act(CheckSnapHoldupTime, "CheckSnapHoldupTime", kToEnd, 1),
    Act(SingleTrackSTC, "SingleTrackSTC", kToEnd, 1),
    Act(SwitchSensitivityRow, "SwitchSensitivity", kToEnd, 1, kSwitchCond, 1),
    Act(Minus160, "Minus160", kToEnd, 1, kMinus160Cond, 1),
    Act(FirstCoherentSnapSanity, "FirstCoherentSnapSanity", kToEnd, 1, kSanityCond, 1),
    Act(SendVerifyEphBitsJob, "SendVerifyEphBitsJob", kToEnd, 1, kEphBitsCond, 1),
    Act(FilterByElevation, "FilterByElevation", nullptr, 0, kElevationCond, 1),
    Act(AdaptiveSnapGetData, "AdaptiveSnapGetData"),
    Act(LookForNewSatsAbove, "LookForNewSatsAbove"),
    Act(CheckHDopResetReq, "CheckHDopResetReq", kToEnd, 1, kHdopCond, 1),
    Act(RequestNavReset, "RequestNavReset", kToEnd, 1, kNavResetCond, 1),
    Act(SingleTrackNavSolution, "SingleTrackNavSolution", kToEnd, 1, kPostSnapCond, 1),
    Act(SingleTrackCheckCriteria, "SingleTrackCheckCriteria"),
    Act(HandleHardwareRecovery, "HandleHardwareRecovery"),
    Act(UpdateFailureCounter, "UpdateFailureCounter"),
    Act(CheckAndUpdateAlmanacData, "CheckAndUpdateAlmanacData", nullptr, 0, kAlmanacCond, 1),
    Act(SingleTrackTerminate, "SingleTrackTerminate"),
};

}  // namespace

const TQkStateMachine Tracking = {"Tracking", kTrackingRows, 6};
const TQkStateMachine TrackLoop = {"TrackLoop", kTrackLoopRows, 8};
const TQkStateMachine SingleTrack = {"SingleTrack", kSingleTrackRows, 23};
// These checks tie the row counts given above to the tables. They do not cover the row indices
// inside the transitions, which have to be adjusted by hand.
static_assert(sizeof(kTrackingRows) / sizeof(kTrackingRows[0]) == 6);
static_assert(sizeof(kTrackLoopRows) / sizeof(kTrackLoopRows[0]) == 8);
static_assert(sizeof(kSingleTrackRows) / sizeof(kSingleTrackRows[0]) == 23);
