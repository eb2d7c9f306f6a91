// The hardware's life cycle under the flow manager (see hw_recovery.h).
#include "engine/hw_recovery.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "engine/calibration.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/standins.h"
#include "engine/status_file.h"
#include "hardware/hardware.h"
#include "hardware/hw_correlator.h"
#include "hardware/hw_time.h"
#include "hardware/rf_front_end.h"
#include "records/agps_data.h"

namespace {

constexpr const char* kEarlyRevisionText = "ver0  25.12.03";
constexpr const char* kBenchUnit = "QK-000(NAVCRIB-UUT)";
// FmRecoveryAfterSuspend calls FmHardwareReset up to 20 times, so after a suspend up to 20 x 3 =
// 60 initialisations can run before it gives up.
constexpr u32 kResetAttempts = 3;
// Slept before and after the recovery in FmGetHardwareTime, so a failed read there costs at least
// 200 ms.
constexpr u32 kReadPauseUs = 100000;

// Hands the float over bit for bit, with no rounding: 1.0f becomes 0x3F800000.
u32 DriftBits(f32 ppm) { return std::bit_cast<u32>(ppm); }

// Re-arms the time after a resume or a power-on: the snap timing restarts from point now.
void RearmTime(TQkAgpsData* d, const TQkHwTimePoint& point) {
  // The timing is changed in a copy and stored back whole, so the fields not set here keep their
  // values.
  TQkSnapTiming timing = QkAgpsSnapTimingLoad(d);
  QkTimeGetMarker(&timing.marker);
  timing.start = point;
  timing.ticksNow = point.ticks;
  QkAgpsSnapTimingStore(d, timing);
}

// What a resume and a power-on clear and ask for.
void AfterRestart(TQkAgpsData* d) {
  d->resumed = 1;
  d->timerRoundup = 0;
  // Ends the state that FmWakeupNotifHandler sets at its start. On the power-on path the bit may
  // not be set, and the clear then changes nothing.
  QkAgpsWordClear(d->fmState, kQkFmStateResuming);
  d->emptySnapCheck = 1;
  FmSatResultsListClear(d);
  // ORed in, so mode requests that are already waiting stay set.
  QkAgpsWordOr(d->modeRequest, kQkModeRequestReleaseExecutors);
}

// FmWakeupNotifHandler calls this after the clock bias calls, so the recorded time comes from the
// clock as they left it.
void RecordResume(TQkAgpsData* d) {
  QkTimeSystemGet(&d->resumeTime);
  QkTimeGetMarker(&d->resumeMarker);
}

// "PWF ..." / "PWN ..." with the requested and executed counts and the calendar time.
int FormatPower(char* text, u32 size, const char* format, u32 requested, u32 executed) {
  // Zeroed, so that a failed calendar read still prints defined numbers.
  TQkSystemTime cal{};
  const int rc = QkTimeSystemLocalGet(&cal);
  // Month and day count from 0 in the record, hence the + 1. snprintf cuts the text at size and
  // still terminates it.
  std::snprintf(text, size, format, requested, executed, cal.year, cal.month + 1, cal.day + 1,
                cal.hour, cal.minute, cal.second, cal.microseconds);
  // The calendar read's result, not that of the formatting. FmHardwarePowerOff drops it;
  // FmHardwarePowerOn does not power the chip when it is negative.
  return rc;
}

}  // namespace

// Steps guarded by rc >= 0 run only while the earlier ones succeeded, so the first error survives
// to the end. With -5 from the front end, for example, the oscillator is not enabled again here,
// the version is not read and the caller gets -4108.
int FmInitializeHardware(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkHardware* hw = data->hardware;
  int rc = QkHardwareTcxoDisable(hw);
  if (rc >= 0) rc = QkHardwareReset(hw, 0);
  if (rc >= 0) rc = QkHardwareInit(hw, 0);
  if (rc >= 0) rc = QkHardwareInitRfFrontEnd(hw, 1, &data->resumePending);
  if (std::strcmp(data->systemId, kBenchUnit) == 0) QkHardwareSetDefaults(hw);
  if (rc >= 0) rc = QkHardwareSetDefaults(hw);
  if (rc >= 0) rc = QkHardwareTcxoEnable(hw);
  if (rc >= 0) {
    const char* text = "";
    rc = QkHardwareVersion(hw->variantName, &text);
    // An exact comparison, both spaces included: the early text gives 0, a different text gives 1.
    data->lateRevision = std::strcmp(text, kEarlyRevisionText) != 0 ? 1 : 0;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aEj,%s", text);
  }
  // Tested before the mapping below, which would turn -61 into -4108 and hide the resume from
  // callers that compare with EQkSystemResumes.
  if (rc == EQkSystemResumes) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "c1M");
    // The handler resets the hardware through this same function; its wakeupActive flag stops a
    // second level. Its result is dropped, so the caller sees -61 even when the recovery worked.
    FmWakeupNotifHandler(data);
    return rc;
  }
  return rc < 0 ? kQkHwInitFailure : rc;
}

// An attempt counts only when initialisation, drift, clock read and calibration succeed in a row.
// The calibration comes last because it ties the freshly started counter to the engine time.
int FmHardwareReset(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  int rc = EQkGeneralError;
  for (u32 attempt = 0; attempt < kResetAttempts; ++attempt) {
    rc = FmInitializeHardware(data);
    if (rc >= 0) rc = QkHardwareDriftSet(data->hardware, data->snapRequest.tcxoDrift);
    TQkAgpsTime now{};
    if (rc >= 0) rc = QkTimeSystemGet(&now);
    if (rc >= 0) rc = UpdateCalibrationTime(data, now, kQkResetCalibrationUncertaintyMs);
    if (rc >= 0) {
      // Reached only when the whole attempt succeeded, so a failed reset keeps the earlier
      // snapshot. QkFmGetHardwareTime reads through the snapshot while timeSync is 0.
      data->calibrationSnapshot = data->calibrationPoint;
      data->calibrationSnapshotUncertainty = kQkResetCalibrationUncertaintyMs;
      return rc;
    }
    // A resume does not end the loop: results of -61, -4108 and 0 in three attempts return 0.
    // Within a running wake-up handling the call below returns at once.
    if (rc == EQkSystemResumes) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "c1K");
      FmWakeupNotifHandler(data);
    }
  }
  return rc;
}

int FmHardwareRecovery(TQkAgpsData* data, int error) {
  if (data == nullptr) return EQkInvalidArgument;
  if (error == EQkSystemResumes) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "c1J");
    FmWakeupNotifHandler(data);
    return error;
  }
  // The error code wins over the cancel flag: -4110 during a cancelled snap is still named an
  // overrun. The flag matters only for the other codes.
  const char* cause = error == kQkHwDriverOverrun     ? "Driver Overrun"
                      : error == kQkHwCounterFailure  ? "Timer Roundup"
                      : data->snapCancelled != 0      ? "snap cancel"
                                                      : "Hardware Watchdog";
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "d6,%s,%d,%s", cause, error,
                        QkErrorGetText(error));
  // The cast keeps the bit pattern of the negative code: -4107 is passed as 0xFFFFEFF5.
  const int handled = QkHardwareHandleError(data->hardware, DriftBits(data->snapRequest.tcxoDrift),
                                            static_cast<u32>(error), data->snapCancelled,
                                            &data->resumePending);
  // A snap cancelled on purpose sends no watchdog status. The flag must therefore stay set until
  // here and is cleared further down.
  if (data->snapCancelled == 0) {
    QkAgpsSendStatus(data, error == kQkHwDriverOverrun ? "Handle Overrun !" : "Handle WatchDog !");
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aBZ,%s,%s",
                        handled == 0 ? "Success" : "Failure", cause);
  int rc = handled;
  // A counter failure resets even when the handling returned 0. For other errors a nonzero result,
  // positive ones included, leads to the reset, except -61, which goes to the wake-up handling
  // below.
  if (error == kQkHwCounterFailure || (handled != 0 && handled != EQkSystemResumes)) {
    rc = FmHardwareReset(data);
    if (rc >= 0) {
      QkAgpsAbortSet(data, 1);
      data->snapCancelled = 0;
      data->hardwareReset = 1;
      // Negative although the hardware works again: the abort flag is set and callers must treat
      // -22 as recovered, as both time reads below do.
      return EQkExitMode;
    }
  }
  data->snapCancelled = 0;
  data->hardwareReset = 1;
  if (rc == EQkSystemResumes) FmWakeupNotifHandler(data);
  return rc;
}

int FmWakeupNotifHandler(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  // A resume reported by a call inside this handling is the same resume: no nesting.
  if (data->wakeupActive != 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aDs");
    return EQkSystemResumes;
  }
  // Both later exits must clear this flag; if it stayed set, the next resume would be answered
  // with -61 and not handled.
  data->wakeupActive = 1;
  QkAgpsWordOr(data->fmState, kQkFmStateResuming);
  data->resumePending = 1;
  ResetNmeaQueue(data);
  ClearNavResults(data);
  QkAgpsPositionUnknownSet(data);
  data->suspendMark = 1;
  QkAgpsAbortSet(data, 1);
  QkHardwareResumeClear(data->hardware);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aDg");
  // Done before the reset, because the reset takes its new calibration from the engine clock.
  QkTimeClockRestorePreviousBias();
  QkTimePreviousRtcBiasSet();
  RecordResume(data);
  // Drops the point from before the suspend, so that RearmTime cannot start from it when the
  // resets fail.
  data->calibrationPoint = TQkHwTimePoint{};
  // On this exit suspendMark and the resuming bit stay set and "SR" is not sent; the steps below
  // belong to a finished recovery.
  if (FmRecoveryAfterSuspend(data) == EQkSystemResumes) {
    data->wakeupActive = 0;
    return EQkSystemResumes;
  }
  QkAgpsSendStatus(data, "SR");
  // The time base starts again: the hold-up of snaps is measured from the next snap on, not
  // from the last snap before the suspend.
  data->modeSteps.lastSnapPoint = TQkHwTimePoint{};
  data->suspendMark = 0;
  data->coarseTimeTrackingCount = 0;
  data->positioningInfo = 0;
  data->wakeupActive = 0;
  return EQkOk;
}

int FmRecoveryAfterSuspend(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  // Cleared before the first reset because hardware calls inside it receive the address of this
  // field; clearing it later would wipe what they store there.
  data->resumePending = 0;
  bool reset = false;
  for (u32 attempt = 0; attempt < kQkSuspendResetAttempts; ++attempt) {
    const int rc = FmHardwareReset(data);
    // Returns without a pause or re-arming, leaving the new resume to the caller.
    if (rc == EQkSystemResumes) return rc;
    if (rc >= 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aD5");
      reset = true;
      break;
    }
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aD7,%d", attempt);
    // Also runs after the last failure, so 20 failed tries sleep 20 x 200 ms = 4 s in total.
    QkTimeSleep(kQkSuspendResetPauseUs);
  }
  if (!reset) {
    // Without a reset the handling still goes on and returns 0, so 0 does not prove that the chip
    // was reset; the wide uncertainty marks the time as poor.
    QkTimeOffsetSetMS(static_cast<s32>(kQkTimeUnknownUncertaintyMs), &data->timeUncertainty);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aD6");
  }
  RearmTime(data, data->calibrationPoint);
  QkTimeClockRestorePreviousBias();
  QkTimePreviousRtcBiasSet();
  AfterRestart(data);
  return EQkOk;
}

int FMPowerDownUp(TQkAgpsData* data, u32 advance, f32 drift) {
  if (data == nullptr) return EQkInvalidArgument;
  int rc = QkHardwarePowerUpToDefaults(data->hardware, DriftBits(drift), advance);
  // The recovery's result replaces the error, so -22 here means that a reset succeeded.
  if (rc < 0) rc = FmHardwareRecovery(data, rc);
  return rc;
}

int FmHardwarePowerOff(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  // Counted before the power call, so the number covers attempts, failed ones included.
  ++data->idleOnExecuted;
  char text[128];
  FormatPower(text, sizeof text,
              "PWF extIdleOnCount=%d. ExcuteIdleOn=%d, time:%d-%2d-%2d %d:%2d:%2d:%2d\n",
              data->idleOnCount, data->idleOnExecuted);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "============>>>>>>>>>>>>>idle on is enter\n");
  QkAgpsSendStatus(data, text);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "d1F");
  const int rc = QkHardwarePowerOff(data->hardware);
  SetLibgpsFlag(rc >= 0 ? kQkStatusPowerOffOk : kQkStatusPowerOffFailed);
  return rc;
}

int FmHardwarePowerOn(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  ++data->idleOffExecuted;
  char text[128];
  int rc = FormatPower(text, sizeof text,
                       "PWN extIdleOffCount=%d. ExcuteIdleOff=%d, time:%d-%2d-%2d %2d:%2d:%2d:%2d\n",
                       data->idleOffCount, data->idleOffExecuted);
  QkAgpsSendStatus(data, text);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "d1E");
  RecordResume(data);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "============>>>>>>>>>>>>>idle off is enter\n");
  if (rc >= 0) rc = QkHardwarePowerOn(data->hardware);
  if (rc >= 0) rc = QkHardwarePowerOn(data->hardware);
  if (rc < 0) {
    SetLibgpsFlag(kQkStatusPowerOnFailed);
    return rc;
  }
  // Set before the initialisation: a failure further down returns its error with this status
  // already given.
  SetLibgpsFlag(kQkStatusPowerOnOk);
  rc = FmInitializeHardware(data);
  if (rc < 0) return rc;
  rc = QkHardwareDriftSet(data->hardware, data->snapRequest.tcxoDrift);
  if (rc < 0) return rc;
  // This path takes no new calibration, so the timing restarts from the last snapshot; the old
  // calibration point is then cleared.
  RearmTime(data, data->calibrationSnapshot);
  data->calibrationPoint = TQkHwTimePoint{};
  AfterRestart(data);
  // Drift that is missing or out of date sets the unaided state; driftValid 1 with driftOutOfDate
  // 0 skips it.
  if (data->driftValid == 0 || data->driftOutOfDate != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "c2Y,%d,%d", data->driftValid,
                          data->driftOutOfDate);
    QkAgpsWordOr(data->fmState, kQkFmStateUnaidedAfterPowerOn);
  }
  return EQkOk;
}

int QkFmGetHardwareTime(TQkAgpsData* data, TQkAgpsTime* time) {
  if (data == nullptr || time == nullptr) return EQkInvalidArgument;
  // Evaluated anew for the second read, because the recovery in between can replace the
  // calibration point and the snapshot.
  auto through = [data]() -> const TQkHwTimePoint* {
    return std::atomic_ref<u8>(data->timeSync).load() != 0 ? &data->calibrationPoint
                                                            : &data->calibrationSnapshot;
  };
  TQkHwTimePoint now{};
  int rc = QkHardwareTimeGet(data->hardware, through(), &now);
  if (rc < 0) {
    const int recovered = FmHardwareRecovery(data, rc);
    if (recovered >= 0 || recovered == EQkExitMode) {
      rc = QkHardwareTimeGet(data->hardware, through(), &now);
    } else {
      rc = recovered;
    }
  }
  if (rc >= 0) {
    *time = now.time;
  } else {
    // The caller gets a time here too, while rc stays negative; it must look at rc to tell a
    // counter time from the engine clock.
    QkTimeSystemGet(time);
  }
  data->lastHardwareTime = *time;
  return rc;
}

int FmGetHardwareTime(TQkAgpsData* data, const TQkHwTimePoint* point, TQkHwTimePoint* out) {
  if (data == nullptr || point == nullptr || out == nullptr) return EQkInvalidArgument;
  int rc = QkHardwareTimeGet(data->hardware, point, out);
  if (rc >= 0) return rc;
  QkTimeSleep(kReadPauseUs);
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "c1P,%d", rc);
  const int recovered = FmHardwareRecovery(data, rc);
  QkTimeSleep(kReadPauseUs);
  // -22 passes, since it reports a successful reset and the second read can be tried.
  if (recovered < 0 && recovered != EQkExitMode) return recovered;
  return QkHardwareTimeGet(data->hardware, point, out);
}
