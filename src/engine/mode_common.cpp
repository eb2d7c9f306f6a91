// The rows that end every mode machine (see mode_common.h).
#include "engine/mode_common.h"

#include <atomic>
#include <bit>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "engine/hw_recovery.h"
#include "hardware/hardware.h"
#include "records/agps_data.h"

namespace {

// Tells which previous results send HandleHardwareRecovery to the flow manager's recovery when no
// snap cancel is pending. Other results pass through that row without touching the hardware.
bool IsRecoverableHardwareError(int code) {
  return code == kQkHwDriverOverrun || code == EQkHwWaitFailed || code == kQkHwCounterFailure ||
         code == EQkSystemResumes;
}

// Both cancel paths failed: the flow manager's recovery with the code that says why, then a
// power cycle unless the system is resuming.
int RecoverAfterFailedCancel(TQkAgpsData* d, int previous, int semiReset) {
  // A resume reported by the semi-reset outranks the earlier error. Of the previous results, just
  // a failed wait or a counter failure is kept as the reason; anything else, even success, is
  // passed on as a driver overrun, because the cancel itself has failed.
  const int code = semiReset == EQkSystemResumes                                   ? semiReset
                   : (previous == EQkHwWaitFailed || previous == kQkHwCounterFailure) ? previous
                                                                                    : kQkHwDriverOverrun;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aM4");
  const int recovered = FmHardwareRecovery(d, code);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aM3");
  if (recovered != EQkSystemResumes) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aM1");
    return FMPowerDownUp(d, 0, d->snapRequest.tcxoDrift);
  }
  // Reached when the flow manager's recovery reports a resume, so there is no power cycle. The
  // caller gets the resume if the semi-reset saw it too, else the result it came in with.
  return semiReset == EQkSystemResumes ? EQkSystemResumes : previous;
}

}  // namespace

int HandleHardwareRecovery(void*, void* context, int previous) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  if (previous < 0) QkAgpsWordOr(d->fmState, kQkFmStateHardwareError);

  TQkModeStepsState& steps = d->modeSteps;
  // A job that cancels its own snap may still set the cancel word while this runs.
  std::atomic_ref<u32> cancelWord(steps.cancelWord);
  const u32 cancelled = cancelWord.load();
  if (cancelled != 0 || d->snapCancelled == 1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aM7");
    int rc = QkHardwareCancelSnapRecovery(d->hardware, cancelled,
                                          d->cancelSnapRecoveryUseClearOverrun);
    int semiReset = EQkOk;
    // Second try, used when the cancel recovery failed. Otherwise semiReset stays EQkOk and rc
    // alone decides the way out.
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "eL");
      semiReset = QkHardwareSemiReset(d->hardware, std::bit_cast<u32>(d->snapRequest.tcxoDrift),
                                      &d->resumePending);
      QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                     "HandleHardwareRecovery and QkHardwareSemiReset \n");
      rc = semiReset;
    }
    // The word is cleared whichever way the recovery went, but snapCancelled is cleared on success
    // alone. If it was 1, a failure therefore brings the next visit to this row back into the
    // cancel path.
    cancelWord.store(0);
    if (rc >= 0) {
      d->snapCancelled = 0;
      return EQkOk;
    }
    return RecoverAfterFailedCancel(d, previous, semiReset);
  }

  if (!IsRecoverableHardwareError(previous)) return previous;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aM4");
  const int recovered = FmHardwareRecovery(d, previous);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aM3");
  return recovered >= 0 ? recovered : previous;
}

int TempTermination(void*, void*, int previous) { return previous; }

int DummyState(void*, void*, int) { return EQkOk; }

bool QkModeAborted(const TQkAgpsData* data, int previous) {
  return previous == EQkExitMode || QkAgpsAbortGet(data) == 1;
}
