// Top-level mode control: the pass start with the mode requests, standby, the pass
// initialisation, the knowledge checks and the mode choice, the cold-start machine and the
// aiding verification with its job.
#include "engine/mode_control.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "common/comm/comm_mgr.h"
#include "common/event.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "hardware/hardware.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "engine/calibration.h"
#include "engine/drift.h"
#include "engine/engine_api.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/maintenance.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/mode_tables.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "engine/standins.h"

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr u32 kSourceSelection = 11;
constexpr u32 kEphemerisSources = kQkAidingEphemeris | kQkAidingFurther | kQkAidingSaEphemeris;
constexpr u32 kSaveAlmanac = 0x1;
constexpr u32 kSaveEphemeris = 0x2;
constexpr u32 kSaveIonosphere = 0x4;
constexpr u32 kSaveBits = 0x200;
constexpr u32 kSaveTlm = 0x400;
constexpr u32 kUltraHighAidingDisable = 0x407;
constexpr u16 kSensitiveSnapDuration = 10;
constexpr u32 kStartBasePriority = 2;
constexpr u32 kInitialUpdateWaitUs = 1000000;
constexpr u32 kUnknownUncertaintyMs = 3000;
// How long the first pass gives a network that hands over its time with the ephemeris: the
// parts of one assistance delivery arrive within milliseconds of each other.
constexpr s64 kHandOverWaitNs = 200 * 1000000LL;
// Upper limits, in milliseconds, of the time accuracy classes 0 to 3 that CheckTimeAccuracy
// assigns: below 0.005, below 1.5, below 750 and up to 2000 inclusive. Anything worse stays
// unknown. Class 0 also asks for a stored uncertainty of at most 1 microsecond.
constexpr float kClassFineMs = 0.005f;
constexpr float kClassMsMs = 1.5f;
constexpr float kClassSecondMs = 750.0f;
constexpr float kClassTwoSecondsMs = 2000.0f;
constexpr float kNoTimeErrorMs = 86400.0f;
constexpr float kUncertaintyLimitMs = 750.0f;
constexpr float kRtcFallbackErrorMs = 751.0f;
constexpr u32 kAidingErrorLimitM = 125000;
constexpr u32 kTrackingErrorLimitM = 500;
constexpr u32 kRefErrorCapM = 300000;
constexpr u32 kAidingSourceExtraM = 100000;
constexpr u32 kNetworkLocationErrorM = 500;
constexpr u32 kForcedIniPosErrorM = 300000;
constexpr s32 kForcedIniPosBackSec = 75;
constexpr u32 kStartModeHotLimitM = 299999;
constexpr u32 kStartModeColdLimitM = 499999;
constexpr u8 kMaxCoarseTimeTrackings = 2;
constexpr u32 kVerifySnapMs = 128;
constexpr u8 kVerifyGridPeriod = 10;
constexpr u8 kVerifySampleFormat = 2;
constexpr u16 kVerifySampleRate = 1024;
constexpr s32 kVerifyJobPriority = 3;
constexpr u32 kMsPerHourFactor = 3600;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

bool Aborting(const TQkAgpsData* d, int previous) {
  return previous == EQkExitMode || QkAgpsAbortGet(d) == 1;
}

void Log(u32 level, const char* fn, const char* format, auto... args) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format, args...);
}

u32 UncertaintyMs(const TQkAgpsData* d) {
  u32 ms = 0;
  QkTimeOffsetGetMS(&d->timeUncertainty, &ms);
  return ms;
}

u32 UncertaintyUs(const TQkAgpsData* d) {
  u32 us = 0;
  QkTimeOffsetGetUS(&d->timeUncertainty, &us);
  return us;
}

void CopyRefPosition(TQkAgpsData* d) {
  std::memcpy(d->lastPositionEcefCopy, d->refEcef, sizeof d->refEcef);
}

// A mode of the mode tables: run from row 0, or stand in for it when it is not installed.
int RunModeMachine(TQkAgpsData* d, const TQkStateMachine* machine, const char* name,
                   int previous) {
  if (d == nullptr) return EQkInvalidArgument;
  if (machine == nullptr) {
    Log(QKLOG_WARNING, "RunModeMachine", "awM,%s", name);
    return QkStandInModeWait(nullptr, d, previous);
  }
  return QkStateMachineRun(machine, d, 0);
}

// Steps the clock by the clock-bias step beyond the time uncertainty; forward or back.
void StepClock(TQkAgpsData* d, bool forward) {
  TQkAgpsTime step = d->clockBiasStep;
  // What is left is the part of the bias beyond the uncertainty. With a bias step of 5 s and an
  // uncertainty of 2 s the clock moves by 3 s, and the uncertainty then grows by the same 3 s to 5
  // s.
  if (QkTimeDecrement(&step, &d->timeUncertainty) < 0) return;  // smaller than the uncertainty
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  if (forward) {
    QkTimeIncrement(&d->calibrationPoint.time, &step);
    QkTimeIncrement(&now, &step);
  } else {
    QkTimeDecrement(&d->calibrationPoint.time, &step);
    QkTimeDecrement(&now, &step);
  }
  QkTimeSystemSet(&now, 0);
  QkTimeIncrement(&d->timeUncertainty, &step);
  if (d->updateSystemTime != 0) QkTimeSystemUpdate();
}

// Reports the last command together with the command count. It has to run before AutomaticSMInit,
// which resets lastCommandCode; a code outside 1 to kQkCommandLast sends nothing.
void EchoCommand(TQkAgpsData* d) {
  const u32 code = d->lastCommandCode;
  if (code < 1 || code > kQkCommandLast) return;
  TQkCommandRequest echo{};
  echo.code = code;
  echo.value = std::atomic_ref<u32>(d->commandCount).load();
  FmSendMessage(d->commMgr, EQkMsgCommand, &echo);
  Log(QKLOG_INFO, "AutomaticSMStartup", "x3L,%d,%s", static_cast<int>(echo.value),
      QkAgpsGetCommandName(code));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared words

u32 QkAgpsVerifyStateGet(const TQkAgpsData* data) { return QkAgpsWordLoad(data->verifyState); }

void QkAgpsVerifyStateSet(TQkAgpsData* data, u32 state) {
  std::atomic_ref<u32>(data->verifyState).store(state);
}

u32 ColdStartMemSize() { return 43584; }

// ---------------------------------------------------------------------------------------------
// Pass start, standby, pass initialisation

int AutomaticSMStartup(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  const char* fn = "AutomaticSMStartup";
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "this is AutomaticSMStartup enter");
  // The requests are applied from this one snapshot, and just the bits found in it are cleared, so
  // a bit raised later in the row stays set for a later pass. The resets below collect resetMask
  // and saveMask, which are used at the end of the row once both are complete.
  u32 word = QkAgpsWordLoad(d->modeRequest);
  Log(QKLOG_INFO, fn, "awB,%08X", word);

  QkColdStartStatePassStart(&d->coldStart);
  d->hotStartAidingFailures = 0;
  d->trackModeByte = 0;
  FmSetBasePriority(d, kStartBasePriority);
  EchoCommand(d);

  const u32 unknown = word & ~kQkModeRequestKnown;
  if (unknown != 0) {
    Log(QKLOG_WARNING, fn, "awA,%08X", unknown);
    QkAgpsWordClear(d->modeRequest, unknown);
  }
  // Tests the snapshot, not the live word, and clears the live bit before the handler runs, so the
  // same request raised again during its handling is kept.
  auto take = [&](u32 bit, const char* code) {
    if ((word & bit) == 0) return false;
    QkAgpsWordClear(d->modeRequest, bit);
    if (code != nullptr) Log(QKLOG_DEBUG1, fn, code);
    return true;
  };

  u32 resetMask = 0;
  u32 saveMask = 0;
  if (take(kQkModeRequestCancelSnap, nullptr)) QkFmSnapCancelImmediately(d);
  if (take(kQkModeRequestResetAlmanac, "awy")) {
    ResetAlmanac(d, &resetMask);
    saveMask |= kSaveAlmanac;
  }
  if (take(kQkModeRequestClearResults, "awx")) {
    ResetNmeaQueue(d);
    ClearNavResults(d);
    QkAgpsHandleResults(d, nullptr, nullptr, nullptr, 0);
  }
  if (take(kQkModeRequestRefPosition, "aww")) {
    CopyRefPosition(d);
    FmCreateTracking(d);
  }
  if (take(kQkModeRequestResetIonosphere, "awv")) {
    ResetIonosphere(d, &resetMask);
    saveMask |= kSaveIonosphere;
  }
  if (take(kQkModeRequestResetEphemeris, "awu")) {
    ResetEphemeris(d, &resetMask);
    saveMask |= kSaveEphemeris;
    // Sets the bit in the snapshot alone, so that the later block also clears the timestamp of the
    // last position when the ephemeris is reset. It has to stay ahead of that block to have an
    // effect.
    word |= kQkModeRequestPositionTimestamp;
  }
  if (take(kQkModeRequestResetBits, "d3")) {
    ResetBits(d, &resetMask);
    saveMask |= kSaveBits;
  }
  if (take(kQkModeRequestResetTlm, "awt")) {
    ResetTLM(d, &resetMask);
    saveMask |= kSaveTlm;
  }
  if (take(kQkModeRequestResetTime, "aws")) {
    const int rc = ResetTime(d);
    if (rc < 0) {
      FmHardwareRecovery(d, rc);
      ResetTime(d);
    }
  }
  if (take(kQkModeRequestResetInitialPosition, "awr")) ResetInitialPosition(d);
  if (take(kQkModeRequestPositionTimestamp, nullptr)) d->lastPosition.timestamp = TQkAgpsTime{};
  if (take(kQkModeRequestTimeSyncState, "awq")) d->coldStart.timeSyncState = 0;
  if (take(kQkModeRequestHighSensitivity, "awp")) {
    d->sensitivityLevel = 0;
    d->config.trackingSnapDuration = d->pending.trackingSnapDuration = kSensitiveSnapDuration;
    d->activeSnapDuration = kSensitiveSnapDuration;
    d->oddDuration = 0;
    d->config.aidingDisable = d->pending.aidingDisable;
  }
  // When both sensitivity requests are set, this block runs second and wins: level 1 and the fixed
  // aidingDisable mask replace level 0 and the pending mask. The snap durations are 10 in both
  // blocks.
  if (take(kQkModeRequestUltraHighSensitivity, "awo")) {
    d->sensitivityLevel = 1;
    d->config.trackingSnapDuration = d->pending.trackingSnapDuration = kSensitiveSnapDuration;
    d->activeSnapDuration = kSensitiveSnapDuration;
    d->oddDuration = 0;
    d->config.aidingDisable = kUltraHighAidingDisable;
  }
  if (take(kQkModeRequestClearResultsList, "awn")) FmSatResultsListClear(d);
  if (take(kQkModeRequestTimeUncertainty, nullptr)) {
    Log(QKLOG_INFO, fn, "x3K,%d,%09d", static_cast<int>(d->resetTime.seconds),
        static_cast<int>(d->resetTime.nanoseconds));
    d->timeUncertainty = d->resetTime;
  }
  // One direction in a pass: when both are requested, the forward step is taken and the back
  // request stays in modeRequest. The uncertainty request above is applied first because StepClock
  // subtracts timeUncertainty from the step.
  if (take(kQkModeRequestClockForward, nullptr)) {
    StepClock(d, true);
  } else if (take(kQkModeRequestClockBack, nullptr)) {
    StepClock(d, false);
  }
  if (take(kQkModeRequestReleaseExecutors, nullptr)) {
    u8 changed = 0;
    if (QkJobsExecutorSetOwner(d->jobsExecutor, 0, &changed) >= 0) {
      QkJobsExecutorSetOwner(d->jobsExecutorNcfix, 0, &changed);
    }
  }

  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  if (d->adm != nullptr) AdmForceUpdate(d->adm, resetMask, now);
  FmUpdateData(d);
  if (d->adm != nullptr) AdmForceRefresh(d->adm, resetMask, &now);
  if (saveMask != 0) {
    Log(QKLOG_INFO, fn, "c1T,%x", saveMask);
    if (d->adm != nullptr) AdmSaveRequest(d->adm, saveMask);
    if (d->maintenanceThread != nullptr) {
      FmDpmStop(d, d->maintenanceThread);
      FmDpmStart(d, d->maintenanceThread, 2, 0, 2);
      QkThreadEventSignal(d->maintenanceThread);
    }
  }
  return EQkOk;
}

// Leaves the standby bit set. GoToStandby clears it after waking, so the request holds for as long
// as the engine waits there.
int StandbyCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Aborting(d, previous)) return 0;
  return (QkAgpsWordLoad(d->modeRequest) & kQkModeRequestStandby) != 0 ? 1 : 0;
}

// Waits without limit for the mode switch event, with the receiver powered off first if
// kQkFmStatePowerOffStandby is set. In the table this row leads to row 9 on success and failure
// alike, so no mode is chosen in the pass that was in standby.
int GoToStandby(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  const char* fn = "GoToStandby";
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "now enter goto standby");
  if (Aborting(d, previous)) return EQkExitMode;
  Log(QKLOG_INFO, fn, "awg");
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStatePowerOffStandby) != 0) FmHardwarePowerOff(d);

  d->coarseTimeTrackingCount = 0;
  d->positioningInfo = 0;
  int rc = EQkInvalidArgument;
  if (d->modeSwitchEvent != nullptr) {
    // Signals from before standby (the mode switch that ended the last pass) are dropped.
    QkEventReset(d->modeSwitchEvent);
    while (QkEventWait(d->modeSwitchEvent, 0) == EQkOk) {
    }
    QkAgpsWordOr(d->fmState, kQkFmStateStandby);
    rc = QkEventWait(d->modeSwitchEvent, kQkWaitForever);
  }
  if (d->maintenanceThread != nullptr) QkThreadEventSignal(d->maintenanceThread);
  QkAgpsWordClear(d->fmState, kQkFmStateStandby);
  QkAgpsWordClear(d->modeRequest, kQkModeRequestStandby);
  d->extraSnapCounter = 0;

  const u32 state = QkAgpsWordLoad(d->fmState);
  if ((state & kQkFmStatePowerOffStandby) == 0 || (state & kQkFmStateExit) != 0) return rc;

  rc = FmHardwarePowerOn(d);
  // A drift that is missing or out of date marks the start as unaided. The flag is then read back
  // from the state word, so that one set earlier leads to the same cleanup.
  if (d->driftValid == 0 || d->driftOutOfDate != 0) {
    Log(QKLOG_INFO, fn, "e2B,%d,%d", d->driftValid, d->driftOutOfDate);
    QkAgpsWordOr(d->fmState, kQkFmStateUnaidedAfterPowerOn);
  }
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateUnaidedAfterPowerOn) != 0) {
    // Drops what aiding would build on: the sync state, the stored last time and the last
    // position. With a zero last time, CheckTimeAccuracy has no RTC estimate to fall back on and
    // InitCalibrationTime uses the unknown uncertainty.
    ExitToAutonomous(d);
    std::atomic_ref<u8>(d->timeSync).store(0);
    QkAgpsLastTimeStore(d, TQkAgpsTime{});
    d->lastPositionMissing = 1;
  }
  QkAgpsWordClear(d->fmState, kQkFmStatePowerOffStandby | kQkFmStateUnaidedAfterPowerOn |
                                  kQkFmStateResuming);
  return rc;
}

namespace {

// A restart whose RTC kept the time: the daemon's first pass, a time stored by an earlier
// run (the "timestamp" file), a valid oscillator calibration, and no better time than the
// first setting of the saved clock bias, which takes the uncertainty of a time never set
// before. The engine clock is then the RTC carrying the saved bias: its error is the RTC's
// rate over the time since the stored one plus its resolution, as for a saved time. An RTC
// that reads earlier than the stored time went back: it kept nothing.
bool RestartTimeKept(const TQkAgpsData* d) {
  const TQkAgpsTime last = QkAgpsLastTimeLoad(d);
  if (d->initialUpdateDone != 0 || last.week == 0 || d->driftValid == 0 ||
      d->driftOutOfDate != 0 || UncertaintyMs(d) < kUnknownUncertaintyMs) {
    return false;
  }
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  s32 dt = 0;
  return QkTimeDiffSec(&now, &last, &dt) >= 0 && dt >= 0;
}

// The first pass with ephemeris and a calibrated oscillator but no time: a network hands its
// time over with (or just after) the ephemeris, and a start chosen before it arrives would be
// the unaided one, left only after its first snap. A time that comes within the hand-over wait
// ends this pass (true), so that the next one adopts it before it chooses the start.
bool WaitForHandedOverTime(TQkAgpsData* d) {
  if (d->workEphemerisValid == 0 || d->workEphemeris.count == 0 || d->driftValid == 0 ||
      UncertaintyMs(d) < kUnknownUncertaintyMs) {
    return false;
  }
  const s64 until = QkOsClockMonotonicNs() + kHandOverWaitNs;
  // The message flag is looked at again after each wake, since a wake need not mean that a time
  // has arrived. An abort, the engine's exit, the deadline or a missing wake event ends the wait.
  while (std::atomic_ref<u8>(d->pendingTimeValid).load() == 0) {
    if (QkAgpsAbortGet(d) == 1 || (QkAgpsWordLoad(d->fmState) & kQkFmStateExit) != 0) break;
    const s64 left = until - QkOsClockMonotonicNs();
    if (left <= 0 || d->fmThread == nullptr || d->fmThread->wakeEvent == nullptr) break;
    // Nanoseconds are rounded up to microseconds: 1 ns left gives a wait of 1 us, not 0, so the
    // loop does not spin through its last microsecond.
    QkThreadEventWait(d->fmThread, static_cast<u32>((left + 999) / 1000));
  }
  return std::atomic_ref<u8>(d->pendingTimeValid).load() != 0 || QkAgpsAbortGet(d) == 1;
}

}  // namespace

// Sets the calibration point from the best time at hand and rates its error. A saved time is
// carried forward by the seconds counted since its marker; a kept RTC or a missing point takes the
// system clock. An existing point is left alone unless a saved time waits or the restart test says
// that the RTC kept the time.
int InitCalibrationTime(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  const bool kept = RestartTimeKept(data);
  if (data->calibrationPoint.ticks != 0 && data->savedTimePending == 0 && !kept) return EQkOk;
  TQkAgpsTime from{};
  const TQkAgpsTime last = QkAgpsLastTimeLoad(data);
  if (data->savedTimePending != 0 && !kept) {
    from = last;
    u32 nowSec = 0;
    QkTimeGetMarkerSec(&nowSec);
    // The difference is taken unsigned, so it stays right when the second counter wraps between
    // the marker and now.
    QkTimeAddSec(&from, static_cast<s32>(nowSec - data->savedTimeMarker));
  } else {
    QkTimeSystemGet(&from);
  }
  data->savedTimePending = 0;

  if (last.week != 0) {
    s32 dt = 0;
    QkTimeDiffSec(&from, &last, &dt);
    float error = 0.0f;
    // The error grows with the time since the stored one, at 1.5 times the configured rate, on top
    // of the RTC resolution. One is added before the cast below truncates, so an error of 10.8
    // becomes an uncertainty of 11, not 10.
    CalcTimeError(dt, static_cast<u16>(data->config.rtcPpm * 1.5), &error,
                  static_cast<float>(data->config.rtcResolution));
    Log(QKLOG_INFO, "InitCalibrationTime", "d1D,%d,%d,%d,%f", from.week,
        static_cast<int>(from.seconds), static_cast<int>(dt), static_cast<double>(error));
    const u32 uncertainty = static_cast<u32>(error + 1.0f);
    if (UpdateCalibrationTime(data, from, uncertainty) >= 0) {
      data->calibrationSnapshot = data->calibrationPoint;
      data->calibrationSnapshotUncertainty = uncertainty;
      return EQkOk;
    }
  }
  // Reached with no stored time or when the update above was refused. The clock is still set, but
  // with 3000 ms, which lies beyond the 2000 ms limit of the last known accuracy class.
  const int rc = UpdateCalibrationTime(data, from, kUnknownUncertaintyMs);
  data->calibrationSnapshot = data->calibrationPoint;
  data->calibrationSnapshotUncertainty = kUnknownUncertaintyMs;
  return rc;
}

int AutomaticSMInit(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "AutomaticSMInit is enter");
  // Has to come before initialUpdateDone is set below: the restart test inside it holds just while
  // that flag is 0.
  const int calibration = InitCalibrationTime(d);
  // A pass that follows a command keeps its accuracy class, counts and reference error; a plain
  // pass starts them from unknown. The wait for stored data is in the plain branch too, so a
  // command pass leaves it for a later one.
  if (d->lastCommandCode != kQkCommandNone) {
    d->lastCommandCode = kQkCommandNone;  // the command's requests were just applied
  } else {
    CopyRefPosition(d);
    d->timeAccuracyClass = kQkTimeAccuracyUnknown;
    d->validEphemerisCount = 0;
    d->validEphemerisForAidingCount = 0;
    d->refLocationError = kQkRefLocationErrorNone;
    Log(QKLOG_DEBUG1, "AutomaticSMInit", "ax3,%f,%f,%f", d->refEcef[0], d->refEcef[1],
        d->refEcef[2]);
    Log(QKLOG_DEBUG1, "AutomaticSMInit", "ax2");
    FmCreateTracking(d);
    if (calibration >= 0 && d->initialUpdateDone == 0) {
      d->initialUpdateDone = 1;
      // The maintenance thread requests no stored data while a time message waits to be
      // adopted, and the next check would adopt it only after this wait: a time handed over
      // before the start is adopted first, so that the stored ephemeris, almanac and position
      // arrive in time for the choice of the start mode.
      if (d->pendingTimeValid != 0) CheckTimeAccuracy(d);
      static const u32 kTypes[] = {kQkDataUpdatedAlmanac, kQkDataUpdatedEphemeris,
                                   kQkDataUpdatedTlm, kQkDataUpdatedIonosphere};
      for (u32 type : kTypes) {
        WaitForInitialUpdate(d, kInitialUpdateWaitUs, type);
        if (QkAgpsAbortGet(d) == 1) return EQkExitMode;
      }
      FmUpdateData(d);
      if (WaitForHandedOverTime(d)) return EQkExitMode;
    }
  }
  QkColdStartStatePassInit(&d->coldStart);
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Knowledge checks

int CalcTimeError(s32 dtSec, u16 rate, float* errorMs, float baseMs) {
  if (errorMs == nullptr) return EQkInvalidArgument;
  // The rate counts in hundredths of ppm, which is what the division by 100000 amounts to: 3600 s
  // at a rate of 200 (2 ppm) gives 7.2 ms, and the base error is added to that. The sign of the
  // interval does not matter.
  const double magnitude = std::fabs(static_cast<double>(dtSec));
  *errorMs = static_cast<float>(magnitude * rate / 100000.0);
  Log(QKLOG_DEBUG2, "CalcTimeError", "ax5,%f", static_cast<double>(*errorMs));
  *errorMs += baseMs;
  Log(QKLOG_DEBUG2, "CalcTimeError", "ax4,%f", static_cast<double>(*errorMs));
  return EQkOk;
}

int CheckPendingState() { return EQkOk; }

// Works out how far the engine's time may be off and stores the class that the mode conditions
// read. The error comes from the stored uncertainty when that is already 750 ms or more, else from
// the oscillator's drift since the calibration point. Without a point or a hardware time, the
// RTC's error since the last stored time takes over. A waiting time message is then adopted if the
// error is 1.5 ms or more.
int CheckTimeAccuracy(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkAgpsData* d = data;
  const char* fn = "CheckTimeAccuracy";
  float error = kNoTimeErrorMs;
  u32 timeClass = kQkTimeAccuracyUnknown;
  const bool point = d->calibrationPoint.ticks != 0;
  // Without a calibration point this failure is the function's result even if the RTC gives a
  // class, unless a message is adopted or a time is requested further down.
  int rc = point ? EQkOk : EQkInitFailure2;
  const u32 uncertaintyMs = UncertaintyMs(d);
  bool measured = false;
  bool classify = true;
  if (static_cast<float>(uncertaintyMs) >= kUncertaintyLimitMs) {
    error = static_cast<float>(uncertaintyMs);
    Log(QKLOG_DEBUG1, "CheckTcxo", "x3M,%f", static_cast<double>(error));
    measured = point;
  } else if (point) {
    TQkHwTimePoint now{};
    rc = FmGetHardwareTime(d, &d->calibrationPoint, &now);
    if (rc >= 0) {
      s32 dt = 0;
      QkTimeDiffSec(&now.time, &d->calibrationPoint.time, &dt);
      // The temperature error is scaled by 100 to fit the rate unit of CalcTimeError. With no
      // prior uncertainty, 2 ppm over 600 s gives 1.2 ms, which is class 1; over 900 s it gives
      // 1.8 ms, which is class 2.
      CalcTimeError(dt, static_cast<u16>(d->tcxoTemperatureErr * 100.0f), &error,
                    static_cast<float>(uncertaintyMs));
      Log(QKLOG_DEBUG1, fn, "awF,%f,%d", static_cast<double>(error), static_cast<int>(dt));
      measured = true;
    }
  }
  if (!measured) {
    Log(QKLOG_DEBUG1, fn, "awE");
    error = kRtcFallbackErrorMs;
    const TQkAgpsTime last = QkAgpsLastTimeLoad(d);
    TQkAgpsTime now{};
    QkTimeSystemGet(&now);
    s32 dt = 0;
    if (last.week == 0 || QkTimeDiffSec(&now, &last, &dt) < 0) {
      Log(QKLOG_DEBUG1, fn, "awZ,%f,%d,%f", static_cast<double>(error), 4, 0.0);
      classify = false;  // no time was ever set: the class stays unknown
    } else {
      CalcTimeError(dt, static_cast<u16>(d->config.rtcPpm * 1.5), &error,
                    static_cast<float>(d->timeSettingAccuracy));
      Log(QKLOG_DEBUG1, "CheckRtc", "awD,%f,%d", static_cast<double>(error),
          static_cast<int>(dt));
    }
  }
  if (classify) {
    error = std::fabs(error);
    if (error < kClassFineMs && UncertaintyUs(d) <= 1) {
      timeClass = 0;
    } else if (error < kClassMsMs) {
      timeClass = 1;
    } else if (error < kClassSecondMs) {
      timeClass = 2;
    } else if (error <= kClassTwoSecondsMs) {
      timeClass = 3;
    }
    Log(QKLOG_DEBUG1, fn, "awZ,%f,%d,%f", static_cast<double>(error),
        static_cast<int>(timeClass), static_cast<double>(uncertaintyMs));
  }
  d->timeAccuracyClass = timeClass;
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                 "CheckTimeAccuracy [errMS:%f][sysTime:%d]\n", static_cast<double>(error),
                 static_cast<int>(d->pendingTime.marker));
  const bool pending = d->pendingTimeValid != 0;
  if (error >= kClassMsMs && pending) {
    // The message is copied and cleared before it is adopted, so that the repeated check does not
    // find it again. While the engine's own error is under 1.5 ms, a message is left pending.
    const TQkTimeMessage message = d->pendingTime;
    d->pendingTime.marker = 0;
    d->pendingTimeValid = 0;
    const int adopted = FmAdoptCalibrationTime(d, &message);
    // The adopted time is classified in this pass: the mode chosen next relies on it. The
    // pending message is cleared, so this check runs once more at most.
    return adopted < 0 ? adopted : CheckTimeAccuracy(d);
  }
  if (error >= kClassTwoSecondsMs && !pending) return QkAgpsRequestTime(d);
  return rc;
}

// Counts the satellites that stand above the given elevation offsetSec from now and have ephemeris
// behind them. They are also added to aidingEphemerisMask, which is not cleared here:
// UpdateAidingInfo clears it once before its two calls, so the mask is the union of both. A resume
// comes back as kQkCheckResumed, which a caller has to test before it uses the result as a count.
int CheckEphemerisAiding(TQkAgpsData* data, u8 elevationDeg, s32 offsetSec) {
  if (data == nullptr) return EQkInvalidArgument;
  FmUpdateData(data);
  TQkAgpsTime now{};
  const int rc = QkFmGetHardwareTime(data, &now);
  if (rc == EQkSystemResumes) return kQkCheckResumed;
  data->currentTime = now;
  TQkAgpsTime at = now;
  QkTimeAddSec(&at, offsetSec);
  TQkAidingList list{};
  int count = 0;
  if (FindSatsAboveHorizon(data->tracking, &at, elevationDeg * kDegToRad, &list,
                           kSourceSelection) >= 0) {
    const u16 n = list.count < kQkAidingEntries ? list.count : kQkAidingEntries;
    for (u16 i = 0; i < n; ++i) {
      const TQkSatAiding& a = list.entries[i];
      if ((a.flags & kEphemerisSources) == 0 || a.svid < 1 || a.svid > 32) continue;
      ++count;
      // Bit 0 stands for satellite 1, so satellite 5 sets 0x10. The range test above keeps the
      // shift within 32 bits.
      data->aidingEphemerisMask |= 1u << (a.svid - 1);
    }
  }
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                 "calibration.tcxo [WeekNo:%d][Second:%d]\n", data->calibrationPoint.time.week,
                 static_cast<int>(data->calibrationPoint.time.seconds));
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "currTime [WeekNo:%d][Second:%d]\n",
                 now.week, static_cast<int>(now.seconds));
  Log(QKLOG_DEBUG1, "CheckEphemerisAiding", "awU,%d,%d,%d,%d,%X", elevationDeg,
      static_cast<int>(offsetSec), static_cast<int>(list.count), count,
      data->aidingEphemerisMask);
  return count;
}

// Estimates from its age how far the reference position may be off, then asks for a new position
// if the result is too coarse or no satellite is ready for aiding. With no position source the
// error is not worked out again and keeps the value left by the pass initialisation or an earlier
// check.
int CheckRefLocation(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkAgpsData* d = data;
  const char* fn = "CheckRefLocation";
  int rc = EQkOk;
  if (d->initialPositionSource != kQkPositionSourceNone) {
    TQkAgpsTime now{};
    rc = QkFmGetHardwareTime(d, &now);
    if (rc == EQkSystemResumes) return rc;
    Log(QKLOG_DEBUG1, fn, "awT,%d,%d,%d", rc, now.week, static_cast<int>(now.seconds));
    if (rc >= 0) {
      d->currentTime = now;
      const TQkAgpsTime& stamp = d->lastPosition.timestamp;
      double ms = 0.0;
      QkTimeDiffDouble(&now, &stamp, &ms);
      ms = std::trunc(ms * 1000.0);
      // An age under one millisecond truncates to 0, which below means that there is no age to
      // work with. It is raised to 1 ms when the nanoseconds differ, so that a very fresh position
      // still gets an estimate.
      if (ms == 0.0 && now.nanoseconds != stamp.nanoseconds) ms = 1.0;
      QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                     "CheckRefLocation TimeFromLastPosition:%d\n", static_cast<int>(ms));
      double error = static_cast<double>(kQkRefLocationErrorNone);
      if (ms != 0.0) {
        Log(QKLOG_DEBUG1, fn, "awS,%d,%d,%d", stamp.week, static_cast<int>(stamp.seconds),
            static_cast<int>(stamp.nanoseconds));
        Log(QKLOG_DEBUG1, fn, "awR,%d", static_cast<int>(ms));
        // A speed in km/h divided by 3600 is metres per millisecond. At 100 km/h an age of 36000
        // ms gives 1000 m; an aiding source then adds 100000 m and a network source 500 m.
        error = static_cast<double>(d->maxSpeed) / kMsPerHourFactor * std::fabs(ms);
        if (d->initialPositionSource == kQkPositionSourceAiding) error += kAidingSourceExtraM;
        // A network position's own error does not shrink as it ages: it stays the floor.
        if (d->initialPositionSource == kQkPositionSourceNetwork) error += kNetworkLocationErrorM;
      }
      // Beyond 300 km the estimate is dropped and the error becomes none. A position whose
      // timestamp was zeroed by a mode request ends here as well, because its age is then huge.
      if (error > kRefErrorCapM) {
        if (ms != 0.0) {
          Log(QKLOG_DEBUG1, fn, "awQ,%d,%d", static_cast<int>(std::fmin(error, 4.0e12) / 1000),
              static_cast<int>(kRefErrorCapM / 1000));
        }
        d->refLocationError = kQkRefLocationErrorNone;
      } else {
        d->refLocationError = static_cast<u32>(error);
      }
      QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                     "CheckRefLocation refLocationErrorEstimateMeters:%d\n",
                     static_cast<int>(d->refLocationError));
      CopyRefPosition(d);
      Log(QKLOG_DEBUG1, fn, "awP,%f,%f,%f,%d", d->refEcef[0], d->refEcef[1], d->refEcef[2],
          static_cast<int>(d->refLocationError));
    }
  }
  // An error of up to 125 km is good enough, yet a position is also requested when no satellite is
  // ready for aiding. Dropping the source makes later checks skip the estimate until a source is
  // set again.
  if (d->refLocationError <= kAidingErrorLimitM && d->validEphemerisForAidingCount != 0) {
    QkAgpsWordOr(d->fmState, kQkFmStateRefLocationChecked);
  } else {
    const u32 km = d->refLocationError == kQkRefLocationErrorNone ? 0xFFFFFFFFu / 1000
                                                                   : d->refLocationError / 1000;
    Log(QKLOG_INFO, fn, "x3N,%d", static_cast<int>(km));
    rc = QkAgpsRequestPosition(d);
    QkAgpsWordClear(d->dataUpdated, kQkDataUpdatedRefLocation);
    QkAgpsWordOr(d->fmState, kQkFmStateRefLocationChecked);
    d->initialPositionSource = kQkPositionSourceNone;
  }
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "CheckRefLocation supl_location:%d\n",
                 d->networkLocation);
  // Comes last so that it overrides the estimate. The flag gives 500 m once and is then cleared;
  // 500 m is also the highest error that TrackingCond accepts.
  if (d->networkLocation == 1) {
    d->refLocationError = kNetworkLocationErrorM;
    d->networkLocation = 0;
  }
  return rc;
}

// Refreshes what the mode conditions after it read: time class, satellite counts and reference
// error. If the time check fails, the counts and the reference error keep their former values, but
// a start mode that is not yet set is still chosen from them.
int UpdateAidingInfo(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Aborting(d, previous)) return EQkExitMode;
  CheckPendingState();
  int rc = CheckTimeAccuracy(d);
  if (rc >= 0) {
    d->aidingEphemerisMask = 0;
    // A resume during a check is handed to the recovery row; it is no satellite count.
    auto count = [&](u8 elevation, s32 offset) -> u8 {
      const int n = CheckEphemerisAiding(d, elevation, offset);
      if (n == kQkCheckResumed) {
        rc = EQkSystemResumes;
        return 0;
      }
      return n < 0 ? 0 : static_cast<u8>(n);
    };
    d->validEphemerisCount = count(0, 0);
    // This count looks 30 s ahead at the configured elevation limit, the one before it at the
    // horizon now. HotStartCond and UnifiedHotStartCond test this one, TrackingCond the other.
    d->validEphemerisForAidingCount = count(d->agpsElevationLimitDeg[0], 30);
    const int ref = CheckRefLocation(d);
    if (rc >= 0 && ref == EQkSystemResumes) rc = ref;
  }
  static const char* const kClassText[] = {"1 MicroSec", "1 Mili Sec", "1 Sec", "2 Sec"};
  const char* text = d->timeAccuracyClass < 4 ? kClassText[d->timeAccuracyClass] : "Unknown";
  const double km = d->refLocationError / 1000.0;
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "Aiding Info: Time Accuracy (%s). Ref Location (%.2f KM). Num Of Valid "
                 "Ephemeris (%d).",
                 text, km, d->validEphemerisCount);
  Log(QKLOG_INFO, "UpdateAidingInfo", "awO,%s,%.2f,%d", text, km, d->validEphemerisCount);
  if (d->startMode == 0) QkAgpsSetStartMode(d, FmChooseStartMode(d));
  return rc;
}

// A time class above 2 or an error over 499999 m gives 3 at once. Otherwise an error of 200000 m
// gives 1 with three or more satellites, 3 with one or two and 2 with none; an error of 400000 m
// gives 3 with satellites and 2 with none.
u32 FmChooseStartMode(const TQkAgpsData* data) {
  if (data->timeAccuracyClass > 2 || data->refLocationError > kStartModeColdLimitM) return 3;
  if (data->refLocationError <= kStartModeHotLimitM && data->validEphemerisCount >= 3) return 1;
  return data->validEphemerisCount == 0 ? 2 : 3;
}

// ---------------------------------------------------------------------------------------------
// Mode conditions and rows

int SignalTestSMCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Aborting(d, previous)) return 0;
  // The request is consumed by the test itself, so one request starts at most one signal test. The
  // word's value before the clear decides, and an abort leaves the bit set.
  const u32 before = QkAgpsWordClear(d->modeRequest, kQkModeRequestSignalTest);
  return (before & kQkModeRequestSignalTest) != 0 ? 1 : 0;
}

int TrackingCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Aborting(d, previous)) return 0;
  // Asks for the best time class, at most 500 m and three satellites with ephemeris. The row
  // stands before the hot start in the table, because that one's time and position limits, class 1
  // and 125 km, would let this state in too.
  if (d->timeAccuracyClass != 0 || d->refLocationError > kTrackingErrorLimitM ||
      d->validEphemerisCount < 3) {
    return 0;
  }
  Log(QKLOG_INFO, "TrackingCond", "awJ");
  return 1;
}

int HotStartCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Aborting(d, previous)) return 0;
  if (d->timeAccuracyClass > 1 || d->refLocationError > kAidingErrorLimitM ||
      d->validEphemerisForAidingCount < 3) {
    return 0;
  }
  Log(QKLOG_INFO, "HotStartCond", "awK");
  return 1;
}

int AutonomousCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Aborting(d, previous)) return 0;
  Log(QKLOG_INFO, "AutonomousCond", "awN");
  return 1;
}

// Decides whether the aided cold start is worth a try and sets how many satellites it has to find.
// It accepts a coarse time up to class 3, but refuses once coarseTimeTrackingCount has passed 2,
// which sends the cold-start table to its autonomous row.
int UnifiedHotStartCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Aborting(d, previous)) return 0;
  const char* fn = "UnifiedHotStartCond";
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                 "[refLocationErrorEstimateMeters:%d][timeAccuracy:%d]"
                 "[numValidEphemerisForAgps:%d]\n",
                 static_cast<int>(d->refLocationError), static_cast<int>(d->timeAccuracyClass),
                 d->validEphemerisForAidingCount);
  if (d->coarseTimeTrackingCount > kMaxCoarseTimeTrackings || d->timeAccuracyClass > 3 ||
      d->refLocationError > kAidingErrorLimitM) {
    return 0;
  }
  const u8 n = d->validEphemerisForAidingCount;
  const bool heights = (QkAgpsWordLoad(d->fmState) & kQkFmStateHiMapEnabled) != 0;
  // With heights, 4 satellites ask for 4, and 5 or more ask for 5. Without them, 4 or 5 ask for 4,
  // and 6 or more ask for 6. Three or fewer refuse the mode.
  if (heights && n > 4) {
    d->minSatsForSuccess = 5;
  } else if (!heights && n > 5) {
    d->minSatsForSuccess = 6;
  } else if (n <= 3) {
    Log(QKLOG_INFO, fn, "x19,%d,%d,%d", 0, static_cast<int>(d->coarseTimeTrackingCount), 3);
    return 0;
  } else {
    d->minSatsForSuccess = 4;
    if (d->agpsForceIniPos == 1 && d->refLocationError != kAidingErrorLimitM) {
      // Moving the timestamp back by 75 s makes the position look older, and its error is raised
      // to 300 km. This comes after the 125 km test above, so the raised error does not refuse the
      // mode in this call.
      QkTimeAddSec(&d->lastPosition.timestamp, -kForcedIniPosBackSec);
      d->refLocationError = kForcedIniPosErrorM;
    }
  }
  Log(QKLOG_INFO, fn, "x19,%d,%d,%d", 1, static_cast<int>(d->coarseTimeTrackingCount), 3);
  u8 valid = 0;
  DriftValid(d, &valid, d->calibrationPoint.time);
  if (valid == 0) {
    Log(QKLOG_INFO, fn, "d28");
    QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                   "Drift invalid - Cancel Entering Unified-Hot-Start\n");
    return 0;
  }
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "Entering Unified-Hot-Start [%d] min sats for Success\n", d->minSatsForSuccess);
  Log(QKLOG_INFO, fn, "x18,%d", d->minSatsForSuccess);
  return 1;
}

int RunSignalTestMode(void*, void* context, int previous) {
  const TQkTrackModes* modes = QkFmTrackModes();
  return RunModeMachine(Data(context), modes != nullptr ? modes->signalTest : nullptr,
                        "SignalTestSM", previous);
}

int RunTrackingMode(void*, void* context, int previous) {
  const TQkTrackModes* modes = QkFmTrackModes();
  return RunModeMachine(Data(context), modes != nullptr ? modes->tracking : nullptr, "Tracking",
                        previous);
}

int RunHotStartMode(void*, void* context, int previous) {
  // The position is marked unknown before the mode runs, as in both cold-start rows; the tracking
  // row leaves it as it is.
  QkAgpsPositionUnknownSet(Data(context));
  const TQkTrackModes* modes = QkFmTrackModes();
  return RunModeMachine(Data(context), modes != nullptr ? modes->hotStart : nullptr,
                        "HotStartSM", previous);
}

int RunAidedColdStartMode(void*, void* context, int previous) {
  QkAgpsPositionUnknownSet(Data(context));
  const TQkColdStartModes* modes = QkFmColdStartModes();
  return RunModeMachine(Data(context), modes != nullptr ? modes->aided : nullptr,
                        "UnifiedHotStart", previous);
}

int RunAutonomousColdStartMode(void*, void* context, int previous) {
  QkAgpsPositionUnknownSet(Data(context));
  const TQkColdStartModes* modes = QkFmColdStartModes();
  return RunModeMachine(Data(context), modes != nullptr ? modes->autonomous : nullptr,
                        "AutonomousNew", previous);
}

int AutomaticSMTerminate(void*, void*, int previous) { return previous; }

int ColdStartTermination(void*, void*, int previous) {
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "ColdStartTermination enter");
  return previous;
}

// ---------------------------------------------------------------------------------------------
// Aiding verification

int VerifiyConditionsSMCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Aborting(d, previous) || d->verifyAidingActive != 1) return 0;
  TQkAgpsTime now{};
  if (QkFmGetHardwareTime(d, &now) == EQkSystemResumes) return kQkCheckResumed;
  d->currentTime = now;
  // The verification runs as a cycle: idle becomes armed with a start time, armed becomes due once
  // kQkVerifyRearmSec seconds have passed, and the snap then goes to the job as queued. While it
  // is queued this condition refuses, so the record is not rebuilt under a waiting job. The job
  // sets armed again, or idle when it has thrown the aiding out.
  const u32 state = QkAgpsVerifyStateGet(d);
  if (state == kQkVerifyIdle) {
    d->verifyTime = now;
    QkAgpsVerifyStateSet(d, kQkVerifyArmed);
    return 0;
  }
  if (state != kQkVerifyArmed) return 0;
  s32 elapsed = 0;
  QkTimeDiffSec(&now, &d->verifyTime, &elapsed);
  if (elapsed < static_cast<s32>(kQkVerifyRearmSec)) return 0;
  d->verifyTime = now;
  QkAgpsVerifyStateSet(d, kQkVerifyDue);
  Log(QKLOG_INFO, "VerifiyConditionsSMCond", "awf,%d", static_cast<int>(elapsed));
  return 1;
}

// Clears the whole job record and asks for a raw snap of 128 ms. Clearing it relies on the
// condition before, which does not let this machine start while a job is queued.
int VerifiyConditionsInitilize(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  std::memset(&d->verifyJob, 0, sizeof d->verifyJob);
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureRaw;
  r.snapLength = kVerifySnapMs;
  r.blockLength = 0;
  r.requestedLength = kVerifySnapMs;
  r.gridPeriod = kVerifyGridPeriod;
  r.gridOffset = 0.0f;
  r.sampleFormat = kVerifySampleFormat;
  r.sampleRate = kVerifySampleRate;
  return EQkOk;
}

// Handed to RequestNoneTrackingSnap as its user pointer. It fills the aiding list of the snap
// request for the present time, and the copy of that request in the job later tells which
// satellites to look for.
int VerifiyConditionsAidingHelper(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  data->snapRequest.wipeOffState = 0;
  TQkAgpsTime now{};
  const int rc = QkFmGetHardwareTime(data, &now);
  if (rc == EQkSystemResumes) return rc;
  data->currentTime = now;
  return CalcAidingTracking(data->tracking, &now, data->config.elevationLimit,
                            &data->snapRequest.aiding, kSourceSelection, 0, 0);
}

int VerifyConditionsSendJobToProcess(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Aborting(d, previous)) return EQkExitMode;
  TQkVerifyJob& v = d->verifyJob;
  std::memset(&v.job, 0, sizeof v.job);
  v.job.type = kQkVerifyJobType;
  v.job.priority = kVerifyJobPriority;
  v.job.state = EQkJobStateQueued;
  v.request = d->snapRequest;
  const TQkSnapRequest& r = d->snapRequest;
  // The request set up above gives 2 * 1024 * 128 / 4 = 65536 bytes, or 512 for each millisecond.
  // FitToSamples turns bytes back into milliseconds with the same formula, so the two have to
  // agree.
  const u32 snapBytes = static_cast<u32>(r.sampleFormat) * r.sampleRate * r.snapLength / 4;
  const u8* samples = nullptr;
  if (d->hardware != nullptr && d->hardware->snapBuffer != nullptr) {
    samples = d->hardware->snapBuffer + r.snapBuffer;
  }
  // A longer snap is cut to the room in the record. Without a snap buffer the size is 0, which
  // makes FitToSamples shorten the request to nothing, and the aided search is then skipped.
  const u32 held = snapBytes < kQkVerifyJobSampleBytes ? snapBytes : kQkVerifyJobSampleBytes;
  v.sampleBytes = samples != nullptr ? held : 0;
  if (v.sampleBytes != 0) std::memcpy(v.samples, samples, v.sampleBytes);
  // The state has to be queued before the job is added: the executor may start it at once, and
  // HandleVerifyConditions does not search when it finds another state.
  QkAgpsVerifyStateSet(d, kQkVerifyQueued);
  const int rc = QkJobsExecutorAdd(d->jobsExecutor, &v.job);
  if (rc < 0) {
    Log(QKLOG_WARNING, "VerifyConditionsSendJobToProcess", "awh,%d", rc);
    QkAgpsVerifyStateSet(d, kQkVerifyArmed);  // refused: nothing will run it
  }
  return rc;
}

int VerifyConditionsTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return previous;
  std::atomic_ref<u32> state(d->verifyState);
  u32 due = kQkVerifyDue;
  // Rearms just when the state is still due, that is when this run queued no job. A queued job, or
  // an outcome the job has already stored, is not overwritten.
  state.compare_exchange_strong(due, kQkVerifyArmed);
  return previous;
}

namespace {

// The job's request as the searches may read it: no longer than the samples it holds.
void FitToSamples(TQkSnapRequest* request, u32 sampleBytes) {
  // At 512 bytes for each millisecond, 40000 bytes hold 78 whole milliseconds, and a request for
  // 128 ms is cut to 78. A format or rate of 0 leads to a length of 0 instead of a division by
  // zero.
  const u32 perMs = static_cast<u32>(request->sampleFormat) * request->sampleRate / 4;
  const u32 heldMs = perMs != 0 ? sampleBytes / perMs : 0;
  if (request->snapLength > heldMs) request->snapLength = heldMs;
  if (request->requestedLength > heldMs) request->requestedLength = static_cast<u16>(heldMs);
  request->blockLength = 0;
}

}  // namespace

u32 HandleVerifyConditionsMemSize(const TQkNcfixThresholds* thresholds) {
  if (thresholds == nullptr) return 0;
  // The two searches use the same work pad one after the other, so the larger need covers both.
  const u32 aided = NCFIX_MemSize(thresholds);
  const u32 unaided = AutonomousNCFIX_MemSize(thresholds);
  return aided > unaided ? aided : unaided;
}

// Looks, without aiding, for satellites that the aiding list does not name. If one is stronger
// than verifyAidingThreshold, the list does not fit the sky and strongFound is set. The result
// code is the search's own, so a caller has to read strongFound as well.
int verifyConditions(TQkAgpsData* data, TQkJobDescriptor* job, void* workPad, u32 padSize,
                     u32, int* strongFound) {
  if (data == nullptr || job == nullptr || workPad == nullptr || strongFound == nullptr) {
    return EQkInvalidArgument;
  }
  TQkAgpsData* d = data;
  const char* fn = "verifyConditions";
  *strongFound = 0;
  // The cast holds just for a job that is the start of a TQkVerifyJob. HandleVerifyConditions
  // compares the address with the engine's own record before it calls this.
  auto* rec = reinterpret_cast<TQkVerifyJob*>(job);
  const TQkVerifyJob* v = rec;
  rec->thresholds = d->spThresholds.ncfix;
  if (padSize < AutonomousNCFIX_MemSize(&rec->thresholds)) {
    Log(QKLOG_ERROR, fn, "awi,%u,%u", padSize, AutonomousNCFIX_MemSize(&rec->thresholds));
    return EQkNoMemory;
  }
  TQkRequiredSats& c = rec->candidates;
  std::memset(&c, 0, sizeof c);
  for (int s = 1; s <= kQkRequiredSatEntries; ++s) {
    c.svid[s - 1] = static_cast<u16>(s);
    // Satellites that were aided are excluded, so the search is for the others alone. The aided
    // array is indexed by satellite number, the candidate arrays by that number minus 1.
    c.excluded[s - 1] = rec->aided[s] != 0 ? 1 : 0;
    if (c.excluded[s - 1] == 0) ++c.count;
  }
  // Starts again from the untouched request, since the aided search used this same search record.
  // The thresholds were copied afresh above for the same reason.
  rec->search = v->request;
  FitToSamples(&rec->search, v->sampleBytes);
  rec->search.aiding.count = 0;
  TQkAidingList none{};
  double limit = 0.0;
  QkApiGpsDriftErrLimitGet(d, &limit, v->request.snapStart.time);
  u16 count = 0;
  u8 rawState = 0;
  float offset = 0.0f;
  // A few detections, of which the strongest decides: a single weak one may be noise.
  u8 wanted = kQkVerifyUnaidedWanted;
  std::memset(rec->unaided, 0, sizeof rec->unaided);
  u64 start = 0;
  u64 end = 0;
  u64 frequency = 1;
  QkTimeGetHighResCounter(&start);
  const int rc = AutonomousNCFix_Mngr(
      0, &rec->search, v->samples, static_cast<u8*>(workPad), padSize, &rec->thresholds,
      static_cast<float>(limit), &count, rec->unaided, &rawState, &offset, &wanted, &none, &c,
      &d->abort, 0, 0, 1);
  QkTimeGetHighResCounter(&end);
  QkTimeHighResFrequencyGet(&frequency);
  Log(QKLOG_INFO, fn, "awe,%d",
      static_cast<int>(frequency != 0 ? (end - start) * 1000 / frequency : 0));
  int best = -1;
  for (u16 i = 0; i < count && i < kQkVerifyUnaidedEntries; ++i) {
    const TQkSatMeasurement& m = rec->unaided[i];
    // The aided test is repeated on the results, so a listed satellite does not count as evidence
    // even if the search reports it. On equal strength the earlier entry stays.
    if (m.svid < 1 || m.svid > 32 || rec->aided[m.svid] != 0) continue;
    if (best < 0 || m.snr > rec->unaided[best].snr) best = i;
  }
  if (best >= 0 && rec->unaided[best].snr > d->verifyAidingThreshold) {
    const TQkSatMeasurement& m = rec->unaided[best];
    Log(QKLOG_INFO, fn, "awd,%d,%f,%f,%d", m.svid, static_cast<double>(m.snr),
        static_cast<double>(m.doppler), static_cast<int>(count));
    *strongFound = 1;
  } else {
    Log(QKLOG_INFO, fn, "awc,%d", static_cast<int>(count));
  }
  return rc;
}

// Decides whether the aiding fits the sky. It searches the snap for the aided satellites first,
// and kQkVerifyEnoughFound good ones end the check. Too few lead to verifyConditions, and a strong
// unlisted satellite there drops the aiding and aborts the pass. An exit with the engine's own job
// has to leave the queued state, or VerifiyConditionsSMCond would refuse from then on.
int HandleVerifyConditions(void* context, TQkJobDescriptor* job, void* workPad, u32 padSize) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  const char* fn = "HandleVerifyConditions";
  if (QkAgpsVerifyStateGet(d) != kQkVerifyQueued) {
    QkAgpsVerifyStateSet(d, kQkVerifyArmed);  // a stale job
    return EQkOk;
  }
  if (job != &d->verifyJob.job) {
    Log(QKLOG_ERROR, fn, "awj");
    return EQkInvalidArgument;
  }
  // The searches change their thresholds while they run: they get the job's own copy.
  TQkVerifyJob* rec = &d->verifyJob;
  rec->thresholds = d->spThresholds.ncfix;
  const u32 need = HandleVerifyConditionsMemSize(&rec->thresholds);
  if (workPad == nullptr || padSize < need) {
    Log(QKLOG_ERROR, fn, "awi,%u,%u", padSize, need);
    QkAgpsVerifyStateSet(d, kQkVerifyArmed);
    return EQkNoMemory;
  }
  const TQkVerifyJob* v = rec;
  std::memset(&rec->results, 0, sizeof rec->results);
  std::memset(rec->aided, 0, sizeof rec->aided);
  const TQkAlmanacData& almanac = d->workAlmanac;
  for (u32 i = 0; i < kQkAidingSlots; ++i) {
    const TQkAlmanacSlot& slot = almanac.slots[i];
    if (slot.satellite != 0 && slot.week != 0) {
      Log(QKLOG_DEBUG1, fn, "awb,%d,%d", slot.satellite, slot.health);
    }
  }
  rec->search = v->request;
  FitToSamples(&rec->search, v->sampleBytes);
  TQkAidingList& aiding = rec->search.aiding;
  if (aiding.count > kQkAidingEntries) aiding.count = kQkAidingEntries;
  for (u16 i = 0; i < aiding.count; ++i) {
    const s8 s = aiding.entries[i].svid;
    // The listed satellites are marked before the sort, which is given a limit of
    // kQkVerifyMaxAided. One that is not searched afterwards still counts as aided and stays out
    // of the unaided search.
    if (s >= 1 && s <= 32) rec->aided[s] = 1;
  }
  SortByEphemerisAndElavation(&aiding, kQkVerifyMaxAided);
  const u16 searched = aiding.count;
  u16 count = 0;
  u8 rawState = 0;
  float offset = 0.0f;
  int rc = EQkOk;
  // With no aiding or not one whole millisecond of samples, count stays 0 and the unaided search
  // follows.
  if (searched != 0 && rec->search.requestedLength != 0) {
    rc = NCFIX_Mngr(0, &rec->search, v->samples, static_cast<u8*>(workPad), padSize,
                    &rec->thresholds, &count, rec->results.measurements, &rawState, &offset, 1, 1,
                    &d->abort);
  }
  u32 found = 0;
  for (u16 i = 0; i < count && i < kQkRawMeasurements; ++i) {
    const TQkSatMeasurement& m = rec->results.measurements[i];
    if (m.svid >= 1 && m.svid <= 32 && rec->aided[m.svid] != 0 && m.status == kQkMeasGood) ++found;
  }
  Log(QKLOG_INFO, fn, "awa,%d,%d,%d,%d,%d", static_cast<int>(v->request.aiding.count),
      static_cast<int>(searched), static_cast<int>(count), static_cast<int>(found), rc);
  // An aborted search says nothing about the aiding, so it rearms the check and does not lead to
  // the unaided search.
  if (rc == EQkExitMode) {
    QkAgpsVerifyStateSet(d, kQkVerifyArmed);
    return rc;
  }
  if (found < kQkVerifyEnoughFound) {
    int strong = 0;
    rc = verifyConditions(d, job, workPad, padSize, 0, &strong);
    if (strong != 0) {
      Log(QKLOG_ERROR, fn, "aw9");
      // Drops the position and the aiding, then raises the abort byte, on which the rows and
      // conditions that test it give up. The idle state makes the next check start a new interval.
      d->lastPositionMissing = 1;
      QkAgpsVerifyStateSet(d, kQkVerifyIdle);
      ExitToAutonomous(d);
      QkAgpsAbortSet(d, 1);
      return EQkFatal;
    }
  }
  QkAgpsVerifyStateSet(d, kQkVerifyArmed);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Machines

namespace {

using C = TQkStateMachineCondition;
using T = TQkStateMachineTransition;

constexpr u32 kAction = EQkStateKindActionWithTransitions;
constexpr u32 kNested = EQkStateKindNested;

TQkStateMachineState Action(TQkStateMachineAction action, const char* name, const C* conditions,
                            u8 conditionCount, const T* transitions, u8 transitionCount,
                            void* user = nullptr) {
  TQkStateMachineState s{};
  s.kind = kAction;
  s.step.action = action;
  s.conditionCount = conditionCount;
  s.conditions = conditions;
  s.transitionCount = transitionCount;
  s.transitions = transitions;
  s.user = user;
  s.name = name;
  return s;
}

// AutomaticModeSM
const T kToTerminateOnFailure[] = {{kQkStateAnyFailure, 10}};
// The number beside a condition is the row taken when it refuses: without a standby request the
// machine goes on to row 2.
const C kStandby[] = {{StandbyCond, 2}};
const T kStandbyEnd[] = {{kQkStateAnyFailure, 9}, {0, 9}};
const C kSignalTest[] = {{SignalTestSMCond, 5}};
// End of a mode in the automatic table: an exit goes to row 9, while success and failure both go
// to the recovery row 3, from where the next mode is chosen.
const T kModeEnd[] = {{EQkExitMode, 9}, {kQkStateAnyFailure, 3}, {0, 3}};
const C kTracking[] = {{TrackingCond, 7}};
const C kHotStart[] = {{HotStartCond, 8}};

TQkStateMachineState Nested(const TQkStateMachine* machine, const T* transitions, u8 count) {
  TQkStateMachineState s{};
  s.kind = kNested;
  s.step.machine = machine;
  s.transitionCount = count;
  s.transitions = transitions;
  s.name = "";
  return s;
}

// ColdStart
const C kUnified[] = {{UnifiedHotStartCond, 2}};
// Success ends the cold start. A failure goes to the verification in row 1, since a failed aided
// search is a reason to doubt the aiding.
const T kUnifiedEnd[] = {{0, 3}, {kQkStateAnyFailure, 1}};
const C kVerify[] = {{VerifiyConditionsSMCond, 3}};
const T kVerifyEnd[] = {{0, 3}, {kQkStateAnyFailure, 3}};
const C kAutonomous[] = {{AutonomousCond, 3}};
// A failure enters the autonomous row again, so the mode is retried until it succeeds or an exit
// or abort ends it.
const T kAutonomousEnd[] = {{EQkExitMode, 3}, {kQkStateAnyFailure, 2}, {0, 3}};

// VerifiyConditions
const T kVerifyFailure[] = {{kQkStateAnyFailure, 4}};

}  // namespace

namespace {
// One verification from snap to job. A failure in the rows before it skips to row 4, which rearms
// the state if no job was queued. The machine does not wait for the job: the outcome comes later,
// through the verify state and the abort byte.
const TQkStateMachineState kVerifyRows[] = {
    Action(VerifiyConditionsInitilize, "VerifiyConditionsInitilize", nullptr, 0, kVerifyFailure, 1),
    Action(RequestNoneTrackingSnap, "RequestNoneTrackingSnap", nullptr, 0, kVerifyFailure, 1,
           reinterpret_cast<void*>(&VerifiyConditionsAidingHelper)),
    Action(FmServiceSnapWait, "FmServiceSnapWait", nullptr, 0, kVerifyFailure, 1),
    Action(VerifyConditionsSendJobToProcess, "VerifyConditionsSendJobToProcess", nullptr, 0,
           kVerifyFailure, 1),
    Action(VerifyConditionsTerminate, "VerifyConditionsTerminate", nullptr, 0, nullptr, 0),
};
}  // namespace

const TQkStateMachine VerifiyConditions = {"VerifiyConditions", kVerifyRows, 5};

namespace {
// Tries the aided start in row 0, goes to the autonomous row 2 when its condition refuses and to
// the verification in row 1 when it fails. The verification leads to the last row whatever its
// result, so the next mode is chosen by the outer machine.
const TQkStateMachineState kColdStartRows[] = {
    Action(RunAidedColdStartMode, "UnifiedHotStart", kUnified, 1, kUnifiedEnd, 2),
    [] {
      TQkStateMachineState s = Nested(&VerifiyConditions, kVerifyEnd, 2);
      s.conditionCount = 1;
      s.conditions = kVerify;
      return s;
    }(),
    Action(RunAutonomousColdStartMode, "AutonomousNew", kAutonomous, 1, kAutonomousEnd, 3),
    Action(ColdStartTermination, "ColdStartTermination", nullptr, 0, nullptr, 0),
};
}  // namespace

const TQkStateMachine ColdStart = {"ColdStart", kColdStartRows, 4};

namespace {
// Rows 0 to 2 prepare the pass, standby included. Rows 3 to 8 form the loop: recovery, signal
// test, knowledge, then the first mode whose condition holds, and back to row 3. Row 8 has no
// condition and takes what tracking and hot start refuse. The condition and transition arrays
// address rows by number, so inserting or moving a row means changing those numbers, and the row
// count given to the machine as well.
const TQkStateMachineState kAutomaticRows[] = {
    Action(AutomaticSMStartup, "AutomaticSMStartup", nullptr, 0, kToTerminateOnFailure, 1),
    Action(GoToStandby, "GoToStandby", kStandby, 1, kStandbyEnd, 2),
    Action(AutomaticSMInit, "AutomaticSMInit", nullptr, 0, kToTerminateOnFailure, 1),
    Action(HandleHardwareRecovery, "HandleHardwareRecovery", nullptr, 0, nullptr, 0),
    Action(RunSignalTestMode, "SignalTestSM", kSignalTest, 1, kModeEnd, 3),
    Action(UpdateAidingInfo, "UpdateAidingInfo", nullptr, 0, kToTerminateOnFailure, 1),
    Action(RunTrackingMode, "Tracking", kTracking, 1, kModeEnd, 3),
    Action(RunHotStartMode, "HotStartSM", kHotStart, 1, kModeEnd, 3),
    Nested(&ColdStart, kModeEnd, 3),
    Action(AutomaticSMTerminate, "AutomaticSMTerminate", nullptr, 0, nullptr, 0),
    Action(TempTermination, "TempTermination", nullptr, 0, nullptr, 0),
};
}  // namespace

const TQkStateMachine AutomaticModeSM = {"AutomaticModeSM", kAutomaticRows, 11};
