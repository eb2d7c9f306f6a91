// The aided cold start's top machine (see the header).
#include "coldstart/unified_hot_start.h"

#include <atomic>
#include <cstring>

#include "coldstart/aided_detect.h"
#include "coldstart/coarse_time.h"
#include "coldstart/fine_time.h"
#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "engine/dpm.h"
#include "engine/fm_update.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "records/agps_data.h"
#include "tracknav/tracking_api.h"

namespace {

// Runs one aided attempt as a table of seven rows: stop leftover work, reset the state, detect
// satellites, try a coarse-time fix, fall back to fine time, recover the hardware and judge the
// result. The rows share the TQkAgpsData passed as context, above all its coldStart part and the
// fmState bits. The reset clears the coarse-time tracking bit and the last row reads it, so the
// verdict rests on that bit and not on the codes of the steps between. Cleaning has to come before
// the reset, because the reset wipes the job record that a running job would still be using.
constexpr s32 kModeOwner = 2;
constexpr u32 kTypeNormal = 1;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

}  // namespace

// Takes both executors for this mode and ends an aided job left from before. A missing executor
// counts as a failure, so the wait below is reached only with both present. The incoming result is
// passed on unchanged.
int UnifiedHotStartCleanJobs(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  u8 changed = 0;
  const int a = d->jobsExecutor != nullptr ? QkJobsExecutorSetOwner(d->jobsExecutor, kModeOwner, &changed) : EQkNullPointer;
  const int b = d->jobsExecutorNcfix != nullptr ? QkJobsExecutorSetOwner(d->jobsExecutorNcfix, kModeOwner, &changed)
                                                : EQkNullPointer;
  if (a >= 0 && b >= 0 && QkJobStateGet(&d->coldStart.aidedJob.job) != EQkJobStateFree) {
    // The cancel mark is set before the event is signalled, so a job woken by the event already
    // finds it. Only after the wait may the job record be cleared by the next row.
    QkJobCancelSet(&d->coldStart.aidedJob.job, 1);
    if (d->aidedNcfixEvent != nullptr) QkEventSignal(d->aidedNcfixEvent);
    QkJobsExecutorWaitForJobs(d->jobsExecutorNcfix, kQkAidedNcfixJobType, kQkAidedNcfixJobType);
  }
  return previous;
}

int UnifieHotStartInitialize(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  TQkColdStartState& s = d->coldStart;
  // 1.
  QkAgpsSendStatus(d, "Unifie-HS");
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                 "***** ***** ***** ***** Starting Unifie Hot-Start ***** ***** ***** *****\n");
  // 2.
  const int rc = FmUpdateData(d);
  FmSetBasePriority(d, d->basePriority);
  // 3. every step's state, the HOW-job flag included
  s.aidedIntegrationMs = 0;
  d->snapBlockIndex = 0;
  s.aidedAvailableMs = 0;
  const u8 trouble = s.fineTime.troubleCount;  // kept across attempts
  const u8 entered = s.fineTime.entered;
  // Two fields outlive the wipe. Losing entered would make the work pad set-up below run again on
  // each attempt.
  std::memset(&s.fineTime, 0, sizeof s.fineTime);
  s.fineTime.troubleCount = trouble;
  s.fineTime.entered = entered;
  s.fineTimeMs = 0;
  s.fineTimeNs = 0;
  // 4.
  if (d->aidedNcfixEvent != nullptr) QkEventReset(d->aidedNcfixEvent);
  if (d->aidedNcfixEndEvent != nullptr) QkEventReset(d->aidedNcfixEndEvent);
  std::memset(&s.ncfixShared, 0, sizeof s.ncfixShared);
  std::memset(&s.aidedJob, 0, sizeof s.aidedJob);
  std::memset(&d->rawResults, 0, sizeof d->rawResults);
  std::memset(&d->navResult, 0, sizeof d->navResult);
  for (TQkStripJobSlot& slot : d->modeSteps.stripJobs) {
    // Only slots that are free or merely reserved are wiped; in any other state a job may still be
    // using its slot.
    if (QkJobStateGet(&slot.job) == EQkJobStateFree || QkJobStateGet(&slot.job) == EQkJobStateReserved) {
      std::memset(&slot, 0, sizeof slot);
    }
  }
  std::memset(d->snapRequest.channels, 0, sizeof d->snapRequest.channels);
  std::memset(&d->snapRequest.aiding, 0, sizeof d->snapRequest.aiding);
  QkAgpsMeasurementTraceClear(d);
  // 5.
  if (s.fineTime.entered == 0 && d->tracking != nullptr) {
    QkTrackingSetWorkPadParams(d->tracking, d->tracking->workPad, d->tracking->workPadSize,
                               d->predictedSatInfo, d->tracking->history, d);
    s.fineTime.entered = 1;
  }
  // 6.
  d->snapRequest.driftOffset = 0.0f;
  d->snapRequest.snapBuffer = 0;
  // 7.
  QkAgpsWordClear(d->fmState, kQkFmStateHypothesisReplaced);
  d->snapBlockIndex = 0;
  s.initialPositionType = kTypeNormal;
  // 8.
  QkAgpsWordClear(d->fmState, kQkFmStateCoarseTimeTracking);
  QkAgpsWordOr(d->fmState, kQkFmStateEphemerisWanted);
  s.saEphemerisState = 0;
  s.coarseFailures = 0;
  s.coarseAttempts = 0;
  s.coarseRawFixed = 0;
  s.coarseRefusedFixed = 0;
  std::atomic_ref<u8>(d->snapCancelled).store(0);
  return rc;
}

// Lets the previous result through only when the coarse-time bit is set. For example, a previous
// result of 0 with the bit clear becomes EQkGeneralError.
int UnifiedHotStartTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  const bool accepted = (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aZ1,%d,%d", previous, accepted ? 1 : 0);
  return accepted ? previous : EQkGeneralError;
}

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;
constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;
constexpr u32 kNested = EQkStateKindNested;

const Tr kTo5[] = {{kQkStateAnyFailure, 5}};
// Targets are row numbers counted from 0: a coarse result of 0 skips fine time and goes to row 5,
// a failure goes to row 4, fine time. Inserting or moving a row means renumbering these tables.
const Tr kCoarse[] = {{0, 5}, {kQkStateAnyFailure, 4}};
const Cond kCoarseCond[] = {{CoarseTimeSyncCond, 4}};
const Row kRows[] = {
    {kAction, {.action = UnifiedHotStartCleanJobs}, 0, nullptr, 0, nullptr, nullptr, "UnifiedHotStartCleanJobs"},
    {kActionTr, {.action = UnifieHotStartInitialize}, 0, nullptr, 1, kTo5, nullptr, "UnifieHotStartInitialize"},
    {kNested, {.machine = &SatellitesDetectSM}, 0, nullptr, 1, kTo5, nullptr, ""},
    {kNested, {.machine = &CoarseTimeSyncSM}, 1, kCoarseCond, 2, kCoarse, nullptr, ""},
    {kNested, {.machine = &FineTimeSyncSM}, 0, nullptr, 1, kTo5, nullptr, ""},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = UnifiedHotStartTerminate}, 0, nullptr, 0, nullptr, nullptr, "UnifiedHotStartTerminate"},
};

}  // namespace

const TQkStateMachine UnifiedHotStart = {"UnifiedHotStart", kRows, QkStateMachineRows(kRows)};
