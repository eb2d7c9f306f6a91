// The earlier first-position and first-fix states (see the header).
#include "coldstart/earlier_first_fix.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "coldstart/earlier_download.h"
#include "coldstart/first_position.h"
#include "coldstart/hand_over.h"
#include "common/jobs_executor.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "engine/calibration.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "position/first_fix.h"
#include "records/agps_data.h"

namespace {

// Turns downloaded satellite data into a first position and decides whether the download goes on.
// DownloadDataCond answers 1 to keep downloading and 0 to stop; CalcInitialPosition then takes a
// handed-over position or solves one from the best snap, and ClockBiasFineSync and
// CalculateFirstFix refine it. A failed attempt does not loop here: it raises requiredCount or
// leaves a history level in furtherSnaps, and DownloadDataCond reads these on its next call. The
// steps share the cold-start state, above all bestSnapCheck, trackingOnly and downloadedCopy.
constexpr u8 kJobFrame = 8;
constexpr u8 kJobTimeSyncFrame = 12;
constexpr u8 kJobSearch = 7;
constexpr u8 kJobNone = 20;
constexpr u8 kUsableEntry = 7;  // all three frames of the entry filled
constexpr u32 kBestSnapMinSats = 3;
// Seconds, compared strictly: a best snap 5 s older than the current snap start is still accepted,
// one 6 s older is not.
constexpr s32 kTrackingOnlyAfterS = 5;
constexpr s32 kHowInvalidLimit = 2;
constexpr double kDegToRad = 0.017453292519943295;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
// Satellite 1 maps to bit 0 and 32 to bit 31. Other numbers give 0, so an empty entry (svid 0)
// matches no mask and the shift stays within 32 bits.
u32 Bit(int svid) { return svid >= 1 && svid <= 32 ? 1u << (svid - 1) : 0u; }
u32 ValidMask(const TQkAgpsData* d) { return QkAgpsWordLoad(d->coldStart.firstPosition.validEphemerisMask); }

// Usable entries (kind 7, satellite with valid ephemeris) move to the front in place.
void ReorderInitialPosList(TQkInitialPosList& list, u32 valid) {
  // The solver reports into this mask, so bits from an earlier attempt must go first.
  list.unresolvedMask = 0;
  auto usable = [valid](const TQkInitialPosEntry& e) { return e.valid == kUsableEntry && (Bit(e.svid) & valid) != 0; };
  u8 count = 0;
  // Each unusable entry is swapped with the first usable one behind it. With usable entries B and
  // D in A B C D, the list becomes B A C D, then B D C A, and count is 2. Unusable entries stay
  // behind the counted ones, but not in their old order. The walk ends at the first svid 0, so
  // entries beyond a gap are not looked at.
  for (int i = 0; i < kQkInitialPosEntries && list.entries[i].svid != 0; ++i) {
    if (!usable(list.entries[i])) {
      for (int k = i + 1; k < kQkInitialPosEntries && list.entries[k].svid != 0; ++k) {
        if (usable(list.entries[k])) {
          std::swap(list.entries[i], list.entries[k]);
          break;
        }
      }
    }
    if (usable(list.entries[i])) ++count;
  }
  list.count = count;
}

// Passes when at least 3 measurements of the best snap belong to satellites with valid ephemeris.
// The outcome is also left in bestSnapCheck, where 1 means failed; DownloadDataCond repeats the
// check only while that value is 1.
bool BestSnapPasses(TQkAgpsData* d) {
  const TQkRawResults& best = d->modeSteps.bestResults;
  u32 n = 0;
  for (u16 i = 0; i < best.count && i < kQkRawMeasurements; ++i) n += (Bit(best.measurements[i].svid) & ValidMask(d)) != 0;
  const bool b = n >= kBestSnapMinSats;
  d->coldStart.earlier.bestSnapCheck = b ? 0 : 1;
  return b;
}

}  // namespace

// Asks for a number of stored snaps before a position from few measurements is accepted. A single
// DOP at or above the poor limit selects the poor-DOP level. While too few entries are held,
// furtherSnaps keeps the level and the error result sends the caller to its failure path; once
// enough are held it returns to 0. A geometry failure, or more measurements than
// maxSatForDopLimit, skips the demand and leaves furtherSnaps as the caller set it.
int QkEarlierHistoryRequirement(TQkAgpsData* d, const double dops[3], u32 measurements,
                                bool geometryFailed) {
  if (d == nullptr || dops == nullptr) return EQkNullPointer;
  if (geometryFailed || measurements > d->maxSatForDopLimit) return EQkOk;
  const bool poor = dops[0] >= kQkHistoryPoorDop || dops[1] >= kQkHistoryPoorDop || dops[2] >= kQkHistoryPoorDop;
  const u8 level = poor ? kQkHistoryLevelPoorDop : kQkHistoryLevelNormal;
  d->furtherSnaps = level;
  u32 held = 0;
  CountHistoryWithEphemeris(d, ValidMask(d), level, &held);
  if (held < level) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "CalcInitialPosition", "aGW,%d,%d", held, level);
    return EQkGeneralError;
  }
  d->furtherSnaps = 0;
  return EQkOk;
}

// Prepares the next attempt after a failed calculation and returns the result to report, which is
// the caller's own unless the mode is given up.
int QkEarlierFirstPositionFailure(TQkAgpsData* d, int result, bool geometryFailed) {
  static const char* const kFn = "CalcInitialPosition";
  if (d == nullptr) return EQkNullPointer;
  TQkColdStartState& cs = d->coldStart;
  TQkFrameStore& f = cs.frames;
  if (geometryFailed) qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGS");
  for (const TQkInitialPosEntry& e : f.initialPos.entries) {
    if ((Bit(e.svid) & f.initialPos.unresolvedMask) != 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGR,%d", e.svid);
    }
  }
  // With furtherSnaps set, only more history is lacking, so the best snap and the required count
  // are kept. At 0 the data itself did not suffice: the best snap is emptied and at least one more
  // ephemeris is demanded.
  if (d->furtherSnaps == 0) {
    d->modeSteps.bestResults.count = 0;
    if (f.downloadedCount > kQkEarlierGiveUpEphemerides) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aGP,%d,%d", f.downloadedCount,
                            kQkEarlierGiveUpEphemerides);
      ExitToAutonomous(d);
      result = EQkExitMode;
    } else {
      // The new demand exceeds both the old one and what is already held, otherwise the next
      // attempt could start on the same data. With 4 required and 6 downloaded it becomes 7. The
      // limit of 255 keeps it from wrapping in the u8.
      const u32 wanted = std::max<u32>(f.requiredCount + 1u, f.downloadedCount + 1u);
      f.requiredCount = static_cast<u8>(std::min<u32>(wanted, 255));
      cs.earlier.trackingOnly = 0;
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGQ");
    }
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGO,%d", cs.firstPosition.altitudeMode);
  return result;
}

// Takes or solves the first position and stores it. Frame jobs are waited for first, because the
// ephemerides and the initial-position list are read below. Negative results leave before the
// store, so the previous position and the no-first-position state remain.
int CalcInitialPosition(void*, void* context, int previous) {
  static const char* const kFn = "CalcInitialPosition";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  TQkFrameStore& f = cs.frames;
  TQkFirstPositionState& fp = cs.firstPosition;
  d->modeSteps.bestResults.time.week = cs.syncTime.week;
  d->modeSteps.bestResultsPoint.time.week = cs.syncTime.week;
  if (d->jobsExecutor != nullptr) QkJobsExecutorWaitForJobs(d->jobsExecutor, kJobFrame, kJobNone);
  // SyncSMCond sets this when a handed-over position makes the running snap unnecessary.
  if (std::atomic_ref<u8>(cs.tow.snapCancelled).load() != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aH2");
    // The recovery waits out the cancel word: the stop's own wait must reach it, else the
    // snap buffer would be read back before the chip let go of it.
    u32& word = d->modeSteps.cancelWord;
    if (word == 0) word = std::atomic_ref<u32>(cs.tow.cancelWait).load();
    // A wait of 0 would look like no cancel at all, so at least 1 is passed on.
    if (word == 0) word = 1;
    const int rc = HandleHardwareRecovery(nullptr, d, EQkCanceled);
    // Both cancel fields are cleared only after a successful recovery; on failure they stay set
    // and the next call tries again.
    if (rc < 0) return rc;
    std::atomic_ref<u8>(cs.tow.snapCancelled).store(0);
    std::atomic_ref<u32>(cs.tow.cancelWait).store(0);
  }
  FmUpdateData(d);
  int result = EQkOk;
  TQkEcef position{};
  TQkFirstFixResult fix{};
  // In this branch no solution is computed: fix keeps its initial value, and the clock bias stored
  // at the end comes from that. ownWeek is set because ClockBiasFineSync fails without it.
  if (cs.earlier.takeHandedOver != 0) {
    if (d->jobsExecutor != nullptr) QkJobsExecutorWaitForJobs(d->jobsExecutor, kJobTimeSyncFrame, kJobFrame);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGU,%f,%f,%f", fp.handedOver.x,
                          fp.handedOver.y, fp.handedOver.z);
    position = fp.handedOver;
    TQkAgpsTime now{};
    if (QkFmGetHardwareTime(d, &now) == EQkSystemResumes) return EQkSystemResumes;
    d->lastHardwareTime = now;
    cs.ownWeek = 1;
  } else {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aH1");
    // One load serves both the reordering and the solver, so the two agree on the usable
    // satellites even if the mask word changes meanwhile.
    const u32 valid = ValidMask(d);
    ReorderInitialPosList(f.initialPos, valid);
    d->rawResults = d->modeSteps.bestResults;
    float expected[33] = {};
    TQkAgpsTime sync[33] = {};
    // The solver gets local copies of the expected times, sync times and measurements, so the
    // frame store and d->rawResults are not altered through them.
    std::memcpy(expected, f.expectedMs, sizeof f.expectedMs);
    for (int i = 0; i < kQkFrameSats; ++i) {
      f.syncTimes[i].week = cs.syncTime.week;
      sync[i] = f.syncTimes[i];
    }
    u32 errors = 0;
    double pdop[2] = {}, hdop[2] = {}, vdop[2] = {};
    s32 used = 0;
    u32 usedMask = 0;
    // An initialAltitude of -32768 (0x8000 as s16) marks an unknown height.
    const float height = d->initialAltitude == static_cast<s16>(0x8000) ? kQkFirstFixHeightUnknown
                                                                       : static_cast<float>(d->initialAltitude);
    if (d->workPad == nullptr) return EQkNullPointer;
    TQkRawResults raw = d->rawResults;
    result = NavFirstFixAutonomous3Sat(d->workPad, d->workPadSize, d->predictedSatInfo, expected, sync,
                                       &raw, raw.time, &f.initialPos, &fix, valid,
                                       &f.initialPos.unresolvedMask, &errors, pdop, hdop, vdop, height,
                                       fp.elevationMaskInUse * kDegToRad, &used, &usedMask);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aH0,%f", fix.clockBias * 1e3);
    if (f.initialPos.unresolvedMask != 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGZ,%x", f.initialPos.unresolvedMask);
    }
    // DownloadDataCond compares this copy with the live count: while waiting for more history, a
    // newly downloaded ephemeris ends the wait and allows a new calculation.
    cs.earlier.downloadedCopy = f.downloadedCount;
    d->furtherSnaps = 0;
    fp.altitudeMode = kQkAltitudeModeFree;
    // A fatal result bypasses the failure handling, so the best snap and the required count stay
    // as they are.
    if (result == EQkFatal) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aGT");
      return result;
    }
    bool geometry = (errors & kQkFirstFixErrGeometry) != 0;
    if (result >= 0) {
      const double p[3] = {fix.position.x, fix.position.y, fix.position.z};
      if (CheckInitialPositionDops(d, static_cast<u32>(used), p, geometry ? 1 : 0, pdop, hdop, vdop) < 0) {
        geometry = true;
      }
      fp.altitudeMode = FirstPositionAltitudeMode(fp.altitudeMode, vdop[0]);
      // The DOP arrays hold two solutions: index 0 is used with free altitude, index 1 with the
      // other altitude modes. The mode itself is chosen from vdop[0], so it must be settled before
      // the pair is picked.
      const int pair = fp.altitudeMode == kQkAltitudeModeFree ? 0 : 1;
      const double dops[3] = {pdop[pair], hdop[pair], vdop[pair]};
      result = QkEarlierHistoryRequirement(d, dops, raw.count, geometry);
      fp.driftChange = FirstPositionDriftPpm(fix.drift);
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGV,%f", fp.driftChange);
    }
    if (result < 0) return QkEarlierFirstPositionFailure(d, result, geometry);
    position = fix.position;
  }
  // Store.
  if (d->jobsExecutorNcfix != nullptr) QkJobsExecutorWaitForJobs(d->jobsExecutorNcfix, kJobSearch, kJobSearch);
  fp.position = position;
  QkAgpsWordOr(d->dataUpdated, kQkDataUpdatedRefLocation);
  fp.lastPositionSource = 3;
  FmUpdateData(d);
  d->lastPositionMissing = 0;
  cs.earlier.modeCounter = 0;
  FirstPositionClockBias(fix.clockBias, &fp.clockBiasMs, &fp.clockBiasNs);
  QkAgpsWordClear(d->fmState, kQkFmStateNoFirstPosition);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGO,%d", fp.altitudeMode);
  return result;
}

// Needs ownWeek, which CalcInitialPosition sets when it takes a handed-over position; without it
// the step fails like an unsuccessful sync. Such a failure asks for one more ephemeris, up to 255,
// and ends tracking-only, so that DownloadDataCond resumes the download. EQkExitMode changes
// nothing.
int ClockBiasFineSync(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  cs.firstPosition.aidedMeasured = 0;
  int rc = cs.ownWeek == 0 ? EQkGeneralError : UpdateClockBiasFineSync(user, context, previous);
  if (rc < 0 && rc != EQkExitMode) {
    if (cs.frames.requiredCount < 255) ++cs.frames.requiredCount;
    cs.earlier.trackingOnly = 0;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "ClockBiasFineSync", "aFT");
  }
  return rc;
}

// Every result of CalculateFirstPosition other than EQkExitMode becomes EQkOk, and the hand-over
// is requested in each of those cases.
int CalculateFirstFix(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  const int rc = CalculateFirstPosition(user, context, previous);
  if (rc == EQkExitMode) return rc;
  d->coldStart.firstPosition.handOverRequested = 1;
  d->coldStart.firstPosition.driftChanged = 1;
  return EQkOk;
}

// Returns 1 once the best snap passes. If a handed-over position is waiting, it also marks the
// snap as cancelled; the hardware recovery for that is left to CalcInitialPosition.
int SyncSMCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const bool b = BestSnapPasses(d);
  if (b) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "SyncSMCond", "aF3");
    if (d->coldStart.earlier.takeHandedOver != 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "SyncSMCond", "aF2");
      std::atomic_ref<u8>(d->coldStart.tow.snapCancelled).store(1);
    }
  }
  return b ? 1 : 0;
}

int DownloadDataCond(void*, void* context, int, int previous) {
  static const char* const kFn = "DownloadDataCond";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  TQkColdStartState& cs = d->coldStart;
  TQkEarlierColdStartState& e = cs.earlier;
  const TQkFrameStore& f = cs.frames;
  const u8 level = d->furtherSnaps;
  // The last calculation lacked history. With an unchanged ephemeris count the download continues
  // until enough entries are held; a changed count stops it at once, since the new data may
  // already give a position.
  if (level != 0) {
    if (f.downloadedCount == e.downloadedCopy) {
      u32 held = 0;
      CountHistoryWithEphemeris(d, ValidMask(d), level, &held);
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFR,%d,%d", held, level);
      return held < level ? 1 : 0;
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFQ,%d,%d", f.downloadedCount, e.downloadedCopy);
    return 0;
  }
  bool passed = false;
  if (e.bestSnapCheck == 1) passed = BestSnapPasses(d);
  // A best snap that has just passed skips the count checks. Otherwise both the ephemerides and
  // the best snap's measurements must reach the required count, and in tracking-only state
  // bestSnapCheck alone decides.
  if (!passed) {
    if (f.downloadedCount < f.requiredCount || d->modeSteps.bestResults.count < f.requiredCount) return 1;
    if (e.trackingOnly != 0) return e.bestSnapCheck == 1 ? 1 : 0;
  }
  s32 since = 0;
  // Seconds from the best snap to the current snap start. If the best snap is too old, another
  // round is made even when it passed, now with trackingOnly set.
  QkTimeDiffSec(&d->snapRequest.snapStart.time, &d->modeSteps.bestResultsPoint.time, &since);
  if (since > kTrackingOnlyAfterS) {
    e.trackingOnly = 1;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFP");
    return 1;
  }
  return passed ? 0 : (e.bestSnapCheck == 1 ? 1 : 0);
}

// Ends the download once its time limit is reached, or when the hardware time cannot be read. Both
// endings wait for the frame and search jobs before returning; a system resume returns immediately
// without waiting. While time is left, the previous result passes through unchanged.
int CheckEphDownloadDuration(void*, void* context, int previous) {
  static const char* const kFn = "CheckEphDownloadDuration";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  TQkAgpsTime now{};
  int rc = QkFmGetHardwareTime(d, &now);
  if (rc == EQkSystemResumes) return rc;
  bool ended = rc < 0;
  if (!ended) {
    d->lastHardwareTime = now;
    s32 elapsed = 0;
    QkTimeDiffSec(&now, &fp.downloadStart, &elapsed);
    // A clock that now reads earlier than the stored start makes the elapsed time meaningless, so
    // the period begins again from the current time.
    if (elapsed < 0) {
      fp.downloadStart = now;
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aF5");
    } else if (elapsed >= kQkEarlierDownloadLimitS) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aF6,%d", elapsed);
      ExitToAutonomous(d);
      rc = EQkExitMode;
      ended = true;
    }
  }
  if (!ended) return previous;
  if (d->jobsExecutor != nullptr) QkJobsExecutorWaitForJobs(d->jobsExecutor, kJobFrame, kJobNone);
  if (d->jobsExecutorNcfix != nullptr) QkJobsExecutorWaitForJobs(d->jobsExecutorNcfix, kJobSearch, kJobSearch);
  return rc;
}

int DownloadDataTermination(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return previous;
  if (d->jobsExecutor != nullptr) QkJobsExecutorValidateAllJobsInQ(d->jobsExecutor, kJobNone);
  // Applied only after a successful pass, so an earlier error is returned as it is. The second
  // invalid count already ends the mode, and lastPositionMissing stays 1 until CalcInitialPosition
  // stores a position.
  if (previous >= 0 && d->coldStart.howInvalidCount >= kHowInvalidLimit) {
    QkAgpsSendStatus(d, "IVHO");
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "DownloadDataTermination", "aF7,%d,%d",
                          d->coldStart.howInvalidCount, kHowInvalidLimit);
    d->lastPositionMissing = 1;
    ExitToAutonomous(d);
    return EQkExitMode;
  }
  return previous;
}

// Replaces the previous result with EQkOk, so an error from the step before does not carry on past
// this one.
int InitialPositionCheckStatus(void*, void*, int) { return EQkOk; }

int SaveLocalFiles(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  const struct {
    u16 type;
    u32 mask;
  } pairs[] = {{9, 0x400}, {1, 0x2}, {15, 0x200}};
  int rc = EQkOk;
  // All three saves are attempted even if one fails; the returned result is that of the last pair.
  for (const auto& p : pairs) rc = SaveNewDataToFileFunc(d, p.type, p.mask, 1);
  return rc;
}

int SaveRawAidingFiles(void*, void*, int previous) { return previous; }
