// The unaided cold start's top machine, entry, initialisation and termination (see the header).
#include "coldstart/autonomous.h"

#include <bit>
#include <cstring>

#include "coldstart/first_position.h"
#include "coldstart/frame_jobs.h"
#include "coldstart/hand_over.h"
#include "coldstart/search.h"
#include "coldstart/shared_steps.h"
#include "coldstart/sky_download.h"
#include "coldstart/time_of_week.h"
#include "coldstart/verification.h"
#include "common/history.h"
#include "common/jobs_executor.h"
#include "common/log.h"
#include "common/lock.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/fm_update.h"
#include "hardware/hardware.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"
#include "tracknav/tracking_api.h"

namespace {

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

constexpr u8 kTypeFrame = 8;
constexpr u8 kTypeDetectHow = 11;
constexpr u8 kTypeFrameInTimeSync = 12;
constexpr u8 kTypeInitialPosition = static_cast<u8>(kQkInitialPosJobType);
constexpr u8 kTypeSearch = static_cast<u8>(kQkSearchJobType);
constexpr u8 kTypeAddition = static_cast<u8>(kQkAdditionJobType);
// The first position is barred while no unaided restart is pending: the search jobs live on.
constexpr u32 kBarredMask = kQkFmStateNoFirstPosition | kQkFmStateFirstPositionGivenUp;

// The frame store with its bit buffers given back (no frame job runs when this is called).
void ClearFrameStore(TQkAgpsData* d) {
  if (d->coldStart.frames.bitBuffer != nullptr || d->coldStart.frames.softBuffer != nullptr) {
    HandleFrameMemoryFree(d);
  }
  std::memset(&d->coldStart.frames, 0, sizeof d->coldStart.frames);
}

// The first-position state; its configured elevation mask and the active hand-over byte of the
// configuration stay.
void ClearFirstPosition(TQkAgpsData* d) {
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  const u8 mask = fp.elevationMaskDeg;
  const u8 active = fp.handOverActive;
  std::memset(&fp, 0, sizeof fp);
  fp.elevationMaskDeg = mask;
  fp.handOverActive = active;
}

// The mode's working area: the download list and its per-satellite tables, the additional
// search's results, the strip job slots, the frame, time-of-week and download tables and the
// first-position data. Only while no job of the mode is queued or running.
void ClearWorkingArea(TQkAgpsData* d) {
  TQkColdStartState& cs = d->coldStart;
  cs.lastResults = TQkRawResults{};
  std::memset(cs.resultTimes, 0, sizeof cs.resultTimes);
  std::memset(cs.downloadAge, 0, sizeof cs.downloadAge);
  std::memset(cs.downloadMeasurements, 0, sizeof cs.downloadMeasurements);
  cs.additionResults = TQkRawResults{};
  std::memset(cs.dueMask, 0, sizeof cs.dueMask);
  cs.downloadActive = 0;
  cs.firstSubframeSnap = 0;
  cs.gridMsOffset = 0;
  cs.gridSubMsNs = 0;
  cs.correctedSnapStart = TQkAgpsTime{};
  std::memset(d->modeSteps.stripJobs, 0, sizeof d->modeSteps.stripJobs);
  ClearFrameStore(d);
  QkTimeOfWeekReset(d);
  ClearFirstPosition(d);
}

// The bit-merger entries (satellite word -1) and the extraction masks of the frame jobs.
void ClearDecoding(TQkAgpsData* d) {
  for (TQkDecodingSlot& slot : d->decodingSlots) {
    std::memset(&slot, 0, sizeof slot);
    slot.bits.iode = -1;
  }
  std::memset(d->extractionMasks, 0, sizeof d->extractionMasks);
}

// Cancels and waits out the jobs of type on executor (nothing without one).
void StopJobs(TQkJobsExecutor* executor, u8 type) {
  if (executor != nullptr) QkJobsExecutorWaitForJobs(executor, type, type);
}

}  // namespace

int AutonomousCleanJobs(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  d->coldStart.searchComplete = 0;
  u8 changed = 0;
  int rc = d->jobsExecutor != nullptr
               ? QkJobsExecutorSetOwner(d->jobsExecutor, kQkAutonomousOwner, &changed)
               : EQkInvalidArgument;
  if (rc >= 0 && d->jobsExecutorNcfix != nullptr) {
    u8 ncfixChanged = 0;
    rc = QkJobsExecutorSetOwner(d->jobsExecutorNcfix, kQkAutonomousOwner, &ncfixChanged);
    changed |= ncfixChanged;
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aLa,%d,%u", rc, changed);
  // The executors have cancelled and waited out the other mode's jobs: only now may their
  // records go.
  if (changed != 0) {
    ClearWorkingArea(d);
    std::memset(&d->coldStart.searchJob, 0, sizeof d->coldStart.searchJob);
    QkAgpsWordClear(d->fmState, kQkFmStateSearchJob);
  }
  return previous;
}

int AutonomousInitilizeNew(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;

  // 1-2. The ephemeris mask outlives the reset; the entry is announced.
  const u32 ephemerisMask = d->aidingEphemerisMask;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aLb,%f,%f,%f",
                        d->lastPosition.latitude, d->lastPosition.longitude,
                        d->lastPosition.altitude);
  QkAgpsSendStatus(d, "CS-Unified");

  // 3. The working state of the later steps and what a previous mode left.
  ClearWorkingArea(d);
  d->modeSteps.bestResults = TQkRawResults{};
  d->modeSteps.bestResultsPoint = TQkHwTimePoint{};
  cs.howInvalidCount = 0;
  cs.howInvalidMask = 0;
  cs.aidingCheckCounter = 0;
  cs.coarseFailures = 0;
  cs.coarseAttempts = 0;
  d->navResetPending = 0;
  d->navResetStage = 0;

  // 4. No last position: engine control computes no aiding from one.
  if (LastPositionIsKnown(d) == 0) d->lastPositionMissing = 1;
  cs.frames.weekState = 1;

  // 5. The frame jobs' merge entries, extraction index and store.
  ClearDecoding(d);
  QkFirstPositionSetInputs(d, {&cs.frames.initialPos, cs.frames.expectedMs, cs.frames.syncTimes,
                               &cs.frames.downloadedCount});

  // 6. The receiver: a semi-reset, else a full one.
  int reset = QkHardwareSemiReset(d->hardware, std::bit_cast<u32>(d->snapRequest.tcxoDrift),
                                  &d->resumePending);
  // A semi-reset that leaves the counter stopped (a chip without its own GPIO line gets no
  // register defaults) has failed too: every snap start would be refused.
  u32 counter[2] = {0, 0};
  if (reset >= 0 && QkHardwareTimeHwGet(d->hardware, counter) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aLe");
    reset = EQkHwCounterFailure;
  }
  if (reset < 0) reset = FmHardwareReset(d);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "AutonomousInitilizeNew and QkHardwareSemiReset");

  // 7. Nothing measured yet: one empty result is published.
  if (d->measureHistory != nullptr) QkHistoryClear(d->measureHistory);
  std::memset(&d->snapRequest.aiding, 0, sizeof d->snapRequest.aiding);
  d->rawResults = TQkRawResults{};
  // The empty result is a report without a fix (a cleared status would read as a fix at
  // week 0), at the time of now.
  d->navResult = TQkNavResult{};
  d->navResult.status = kQkNavNoFix;
  QkFmGetHardwareTime(d, &d->rawResults.time);
  QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding, 0);

  // 8. The tracking context works in the engine's pad (once).
  if (cs.trackingPadAttached == 0 && d->tracking != nullptr) {
    QkTrackingSetWorkPadParams(d->tracking, d->workPad, d->workPadSize, d->predictedSatInfo,
                               d->navigationHistory, d);
    cs.trackingPadAttached = 1;
  }
  // A good first fix hands the pad over again, less the prediction's part.
  cs.firstPosition.trackingPadAttach = 1;

  // 9. The snap request: the start is computed when the snap is requested.
  d->snapRequest.driftOffset = 0.0f;
  d->snapRequest.freqUncertainty = 0;
  d->currentSnapType = kQkSnapTypeNone;
  d->snapTypeMask = 0;
  cs.satsToCollect = d->config.coldStartMaxSatellitesForSearch;

  // 10. The time candidates: free and rejected.
  if (reset >= 0) {
    QkTimeOfWeekReset(d);
    std::memset(&d->snapRequest.aiding, 0, sizeof d->snapRequest.aiding);
    d->rawResults = TQkRawResults{};
  }

  // 11. FM state: one extra search allowed.
  QkAgpsWordClear(d->fmState, kQkAutonomousEntryClearBits);
  QkAgpsWordOr(d->fmState, kQkFmStateExtraSearch);

  // 12. Search counters; the ephemeris mask comes back.
  cs.tow.firstHowBitOffset = -1;
  cs.savedSnapLength = 0;
  cs.savedRequestedLength = 0;
  cs.additionSearchRequested = 0;
  cs.additionSearchDone = 0;
  cs.searchAttempts = 0;
  d->aidingEphemerisMask = ephemerisMask;

  // 13. The sync time's week is not known.
  cs.ownWeek = 0;
  cs.syncTime = TQkAgpsTime{};

  // 14. Self-assisted ephemeris: a disabled collection stays disabled.
  if (cs.saEphemerisState != 1) cs.saEphemerisState = 0;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aLc,%u", cs.saEphemerisState);

  // 15. No coarse-time tracking, no DOP limit.
  QkAgpsWordClear(d->fmState, kQkFmStateCoarseTimeTracking);
  d->furtherSnaps = 0;

  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aLd,%d", reset);
  return reset;
}

int AutonomousTermination(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return previous;
  TQkColdStartState& cs = d->coldStart;
  cs.searchComplete = 0;
  // The search jobs stay while the first position is barred and no restart is pending.
  if (previous == EQkExitMode || (QkAgpsWordLoad(d->fmState) & kBarredMask) != kQkFmStateNoFirstPosition) {
    StopJobs(d->jobsExecutorNcfix, kTypeSearch);
    StopJobs(d->jobsExecutorNcfix, kTypeAddition);
    std::memset(&cs.searchJob, 0, sizeof cs.searchJob);
    std::memset(&cs.additionJob, 0, sizeof cs.additionJob);
    QkAgpsWordClear(d->fmState, kQkFmStateSearchJob);
  }
  if (d->jobsExecutor != nullptr) {
    QkJobsExecutorRemoveJobs(d->jobsExecutor, EQkJobStateQueued);
    StopJobs(d->jobsExecutor, kTypeFrame);
    StopJobs(d->jobsExecutor, kTypeDetectHow);
    StopJobs(d->jobsExecutor, kTypeDetectHow);
    StopJobs(d->jobsExecutor, kTypeFrameInTimeSync);
    StopJobs(d->jobsExecutor, kTypeInitialPosition);
  }
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateFirstPositionGivenUp) != 0) {
    ExitToAutonomous(d);
    QkAgpsWordClear(d->fmState, kQkFmStateFirstPositionGivenUp);
  }
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "AutonomousTermination is enter,return val is %d\n", previous);
  return previous;
}

int AutonomousInitilize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  ClearWorkingArea(d);
  cs.initialPositionType = (QkAgpsWordLoad(d->fmState) & kQkFmStateHiMapEnabled) != 0 ? 4 : 1;
  cs.tow.firstHowBitOffset = -1;
  cs.savedSnapLength = 0;
  cs.savedRequestedLength = 0;
  cs.additionSearchRequested = 0;
  cs.additionSearchDone = 0;
  cs.searchAttempts = 0;
  return EQkOk;
}

int EphDownloadInisilize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  TQkAgpsTime now{};
  const int rc = QkFmGetHardwareTime(d, &now);
  if (rc < 0) return rc;
  cs.firstPosition.downloadStart = now;
  FmUpdateData(d);
  if (d->satResultsLock != nullptr) QkLock(d->satResultsLock);
  for (TQkSatResultsSlot& s : d->satResults.slots) {
    if (s.svid < 1 || s.svid > 32) continue;
    UpdateTimeSyncDeltaTime(&s.time, cs.tow.correctionSeconds, cs.tow.correctionNs);
    if (s.codePhase != 0.0f) {
      for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, s.svid, k, 1);
    }
  }
  if (d->satResultsLock != nullptr) QkLockRelease(d->satResultsLock);
  if (d->measureHistory != nullptr) QkHistoryClear(d->measureHistory);
  if (d->jobsExecutor != nullptr) QkJobsExecutorValidateAllJobsInQ(d->jobsExecutor, kQkJobTypeNone);
  return EQkOk;
}

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;

constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;
constexpr u32 kNested = EQkStateKindNested;

const Tr kTo19[] = {{kQkStateAnyFailure, 19}};
const Tr kTo20[] = {{kQkStateAnyFailure, 20}};
const Tr kSearchAgain[] = {{0, 3}, {kQkStateAnyFailure, 3}};
const Tr kDownloadAgain[] = {{EQkExitMode, 20}, {0, 17}, {kQkStateAnyFailure, 17}};
const Tr kSyncEnd[] = {{EQkExitMode, 20}};
const Cond kSearch[] = {{SearchSatellitesCond, 4}};
const Cond kVerify[] = {{SatellitesVerificationCond, 6}};
const Cond kExtra[] = {{ExtraSearchCond, 8}};
const Cond kAddition[] = {{SendAdditionSearchCond, 10}};
const Cond kTime[] = {{CalculateTimeSMCond, 12}};
const Cond kDownload[] = {{DownloadDataSMCond, 18}};
const Cond kPosition[] = {{PassInitialPositionCond, 19}};

const Row kAutonomousRows[] = {
    {kAction, {.action = AutonomousCleanJobs}, 0, nullptr, 0, nullptr, nullptr, "AutonomousCleanJobs"},
    {kActionTr, {.action = AutonomousInitilizeNew}, 0, nullptr, 1, kTo20, nullptr, "AutonomousInitilizeNew"},
    {kAction, {.action = DummyState}, 0, nullptr, 0, nullptr, nullptr, "DummyState"},
    {kNested, {.machine = &SearchSatellitesSM}, 1, kSearch, 2, kSearchAgain, nullptr, ""},
    {kAction, {.action = DummyState}, 0, nullptr, 0, nullptr, nullptr, "DummyState"},
    {kNested, {.machine = &SatellitesVerificationSM}, 1, kVerify, 1, kTo19, nullptr, ""},
    {kAction, {.action = DummyState}, 0, nullptr, 0, nullptr, nullptr, "DummyState"},
    {kNested, {.machine = &SnapProcessSM}, 1, kExtra, 1, kTo20, nullptr, ""},
    {kAction, {.action = UpdateDownloadList}, 0, nullptr, 0, nullptr, nullptr, "UpdateDownloadList"},
    {kNested, {.machine = &SendTimeSyncNcfixSM}, 1, kAddition, 0, nullptr, nullptr, ""},
    {kNested, {.machine = &FindHowSM}, 0, nullptr, 1, kTo19, nullptr, ""},
    {kNested, {.machine = &CalculateTimeSM}, 1, kTime, 0, nullptr, nullptr, ""},
    {kAction, {.action = SMA_SAEphemerisRequest}, 0, nullptr, 0, nullptr, nullptr, "SMA_SAEphemerisRequest"},
    {kAction, {.action = SMA_BCEphemerisSend}, 0, nullptr, 0, nullptr, nullptr, "SMA_BCEphemerisSend"},
    {kNested, {.machine = &SendJobsToProcessSM}, 0, nullptr, 1, kTo19, nullptr, ""},
    {kActionTr, {.action = CheckIfTimeSynchronize}, 0, nullptr, 1, kTo19, nullptr, "CheckIfTimeSynchronize"},
    {kAction, {.action = UpdateSatellitesResultsList}, 0, nullptr, 0, nullptr, nullptr, "UpdateSatellitesResultsList"},
    {kNested, {.machine = &DownloadDataSM}, 1, kDownload, 3, kDownloadAgain, nullptr, ""},
    {kNested, {.machine = &PositionSyncSM}, 1, kPosition, 1, kSyncEnd, nullptr, ""},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = AutonomousTermination}, 0, nullptr, 0, nullptr, nullptr, "AutonomousTermination"},
};
static_assert(sizeof kAutonomousRows / sizeof kAutonomousRows[0] == 21);

}  // namespace

const TQkStateMachine AutonomousNew = {"AutonomousNew", kAutonomousRows, QkStateMachineRows(kAutonomousRows)};
