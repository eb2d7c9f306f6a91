// The COMMAND request: the echo, the command codes with their names and their effect on the
// mode-request word, which the next pass of the mode control applies. Commands therefore
// act between passes: those that change the mode also raise the abort byte.
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/event.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/props/context.h"
#include "common/props/variant.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"
#include "config/properties/properties.h"
#include "records/agps_data.h"
#include "engine/engine_api.h"
#include "engine/messages.h"

namespace {

// Mode-request bits that CLEAR_AIDING may carry from a peer: the aiding and reset requests.
// Other bits (standby, suspend, signal test, clock steps, ...) are dropped with a log line.
constexpr u32 kClearAidingBits = 0x5802FE;
constexpr u32 kShutdownWaitUs = 60000;
constexpr u32 kShutdownSleepUs = 1000;
constexpr u32 kStandbyRequest = 0x1;

using TCloseCallback = void (*)(void* context, int code);

// Indexed directly by command code, so the order is fixed: entry 19 names the code that case 19 of
// Execute handles. Entry 0 also stands in for codes outside the table.
const char* const kCommandNames[] = {
    "INVALID_COMMAND_CODE",
    "QKAGPS_CMD_RESET_TO_FACTORY",
    "QKAGPS_CMD_RESET_TO_COLD_START",
    "QKAGPS_CMD_RESET_TO_WARM_START",
    "QKAGPS_CMD_RESET_TO_HOT_START",
    "QKAGPS_CMD_RESET_TO_AIDED_TRACKING",
    "QKAGPS_CMD_RESET_TO_AUTONOMOUS_TRACKING",
    "QKAGPS_CMD_RESET_TO_STANDBY",
    "QKAGPS_CMD_CHECK_MEM",
    "QK_CMD_SIMREMOTE",
    "QK_CMD_RESET_TO_HIGH_SENSITIVITY",
    "QK_CMD_RESET_TO_ULTRAHIGH_SENSITIVITY",
    "QK_CMD_SET_PROPERTY",
    "QK_CMD_GET_PROPERTY",
    "QK_CMD_SYSTEM_RESTART",
    "QK_CMD_SYSTEM_SUSPEND",
    "QK_CMD_SYSTEM_RESUME",
    "QK_CMD_SYSTEM_SHUTDOWN\t",
    "QK_CMD_INCREMENT_CLOCK_BIAS",
    "QKAGPS_CMD_CLEAR_AIDING",
    "QK_CMD_SYSTEM_GO\t",
    "QK_CMD_DECREMENT_CLOCK_BIAS",
    "QK_CMD_SIGNAL_TEST",
    "QK_CMD_RECEIVE",
    "QK_CMD_IDLE_ON",
    "QK_CMD_IDLE_OFF",
    "QK_CMD_ENABLE_XLOG",
    "QKAGPS_CMD_OLD_RESET_TO_FACTORY",
    "QKAGPS_CMD_OLD_RESET_TO_COLD_START",
    "QKAGPS_CMD_OLD_RESET_TO_WARM_START",
    "QKAGPS_CMD_OLD_RESET_TO_HOT_START",
    "QKAGPS_CMD_OLD_RESET_TO_AIDED_COLD_START",
    "QKAGPS_CMD_OLD_RESET_TO_LTE_COLD_START\t",
    "QKAGPS_CMD_RESET_UE_POSITIONING_STORED_INFORMATION\t",
};
// QkAgpsGetCommandName checks codes against kQkCommandLast alone, so a new last code without a
// name here would read past the array.
static_assert(sizeof(kCommandNames) / sizeof(kCommandNames[0]) == kQkCommandLast + 1);

// Bits are only ORed in, so requests from several commands add up, and no command here takes back
// a bit that an earlier one raised.
void Request(TQkAgpsData* d, u32 bits) { QkAgpsWordOr(d->modeRequest, bits); }

// The counters and flags every restart clears, with the coarse-time tracking.
void ClearRestartState(TQkAgpsData* d) {
  QkAgpsWordClear(d->fmState, kQkFmStateCoarseTimeTracking);
  d->coarseTimeTrackingCount = 0;
  d->positioningInfo = 0;
  d->extraSnapCounter = 0;
}

// The restart shared by the tracking, signal-test and old reset codes. It leaves resetTime alone;
// AfterEffects sets that for the old codes.
void CommonRestart(TQkAgpsData* d) {
  ClearRestartState(d);
  Request(d, 0x240080);
  QkAgpsSetStartMode(d, 1);
}

// The caller's bits are joined with 0x680: a factory reset posts 0x40007E | 0x3C0000 | 0x680 =
// 0x7C06FE. Bit 0x400 is already among them, so AfterEffects has nothing to add for codes 1 to 3.
void Reset(TQkAgpsData* d, u32 bits, u32 mode, const char* text) {
  QkAgpsSendStatus(d, "RCMD");
  Request(d, bits | 0x0680);
  QkTimeSet(&d->resetTime, 0, 4, 0);
  ClearRestartState(d);
  QkAgpsSetStartMode(d, mode);
  ResetNavParamQC(d);
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "%s", text);
}

// Unlike Reset, this moves the system time forward by one second and touches neither resetTime nor
// bit 0x400. Its bits are those of CommonRestart plus 0x200.
void HotStart(TQkAgpsData* d) {
  QkAgpsSendStatus(d, "RCMD");
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  QkTimeAddSec(&now, 1);
  QkTimeSystemSet(&now, 0);
  Request(d, 0x240280);
  ClearRestartState(d);
  QkAgpsSetStartMode(d, 1);
  ResetNavParamQC(d);
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "++++ Hot start +++++\r\n");
}

// Restart and shutdown: the flow manager is told to exit and given a moment, then the
// daemon's close callback (registered as "CLOSE_CALLBACK") ends the process.
void Shutdown(TQkAgpsData* d, bool restart) {
  // Stored before anything is signalled, so a thread woken below can already tell a restart from a
  // plain shutdown.
  if (restart) d->resetRequested = 1;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsHandleCommandRequest", "c41");
  if (d->modeSwitchEvent != nullptr) QkEventSignal(d->modeSwitchEvent);
  QkAgpsAbortSet(d, 1);
  ResetNavParamQC(d);
  // The exit bit must be set before the thread is signalled; a flow manager woken earlier could
  // find no reason to leave. The same bit makes QkAgpsHandleCommandRequest ignore later commands.
  QkAgpsWordOr(d->fmState, kQkFmStateExit);
  if (d->fmThread != nullptr) QkThreadEventSignal(d->fmThread);
  // The wait is bounded, so a flow manager that does not answer cannot block the shutdown for
  // good.
  if (d->shutdownEvent != nullptr) QkEventWait(d->shutdownEvent, kShutdownWaitUs);
  QkTimeSleep(kShutdownSleepUs);
  void* callback = nullptr;
  if (QkContextGet("CLOSE_CALLBACK", &callback) >= 0 && callback != nullptr) {
    reinterpret_cast<TCloseCallback>(callback)(nullptr, 0);
  }
}

// Zero selects the pedestrian platform and every other value the vehicle one. The property call's
// result becomes the result of the command.
int SetPlatform(TQkAgpsData* d, u32 vehicle) {
  TQkVariant v{};
  v.kind = EQkVariantText;
  v.value.text = vehicle != 0 ? "VEHICLE" : "PEDESTRIAN";
  return QkApiGpsPropertySet(d, "CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE", &v);
}

// Has three outcomes: an idle request already at 1 is only logged, a pending wake-up is used up
// instead of going idle, and otherwise the request is set. With wakeUpPending at 1, the first
// command clears it and a second one sets the request. The counter rises in all three cases.
void IdleOn(TQkAgpsData* d) {
  const char* fn = "QkAgpsHandleCommandRequest";
  std::atomic_ref<u32>(d->idleOnCount).fetch_add(1);
  // The idle bytes are read by "DPMS": single atomic bytes.
  std::atomic_ref<u8> request(d->idleRequest);
  if (request.load() == 1) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, fn, "aE2");
  } else if (d->wakeUpPending != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, fn, "aE3");
    d->wakeUpPending = 0;
  } else {
    // The byte is stored before the signal so that the woken thread sees the new request; IdleOff
    // keeps the same order.
    request.store(1);
    if (d->dpmsThread != nullptr) QkThreadEventSignal(d->dpmsThread);
  }
}

void IdleOff(TQkAgpsData* d) {
  std::atomic_ref<u32>(d->idleOffCount).fetch_add(1);
  std::atomic_ref<u8> request(d->idleRequest);
  if (request.load() != 0) {
    request.store(0);
    if (d->dpmsThread != nullptr) QkThreadEventSignal(d->dpmsThread);
  } else {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsHandleCommandRequest", "aE1");
  }
}

// Works as a filter, not a check: the permitted bits are posted even when others are dropped, and
// the command still succeeds. For example, 0x81 posts 0x80 and logs 0x1.
void ClearAiding(TQkAgpsData* d, u32 bits) {
  const u32 dropped = bits & ~kClearAidingBits;
  if (dropped != 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "QkAgpsHandleCommandRequest",
                          "aEf,%08X", dropped);
  }
  Request(d, bits & kClearAidingBits);
}

void OldColdStart(TQkAgpsData* d) {
  Request(d, 0x180018);
  // The step is written before 0x88200 is raised, because that mask holds 0x8000, the bit code 18
  // raises with its own step. In the other order the mode control could pick up a stale step.
  QkTimeSet(&d->clockBiasStep, 0, 2, 0);
  Request(d, 0x88200);
  CommonRestart(d);
}

// EQkOk mostly means that the request bits were posted, not that the mode has changed. Only bad
// codes, a repeated standby and a failed property call give another result.
int Execute(TQkAgpsData* d, const TQkCommandRequest* r) {
  switch (r->code) {
    case 1: Reset(d, 0x40007E | 0x3C0000, 4, "++++ Factory Reset +++++\r\n"); return EQkOk;
    case 2: Reset(d, 0x40001C | 0x2C0000, 3, "++++ Cold start +++++\r\n"); return EQkOk;
    case 3: Reset(d, 0x400018 | 0x2C0000, 2, "++++ Warm start +++++\r\n"); return EQkOk;
    case 4: HotStart(d); return EQkOk;
    case 5:
    case 6:
    case 30: CommonRestart(d); return EQkOk;
    case 7:
      // A standby request that is still pending is not posted twice: only 0x200000 is raised again
      // and the caller gets an error.
      if ((QkAgpsWordLoad(d->modeRequest) & kStandbyRequest) != 0) {
        Request(d, 0x200000);
        return EQkGeneralError;
      }
      Request(d, 0x81 | 0x200000);
      return EQkOk;
    case 9:
    case 26: return EQkOk;
    case 10:
      d->highSensitivity = 1;
      Request(d, 0x2000);
      return EQkOk;
    case 11:
      d->highSensitivity = 0;
      Request(d, 0x4000);
      return EQkOk;
    case 12: return SetPlatform(d, r->platform);
    case 14: Shutdown(d, true); return EQkOk;
    case 15:
    case 16: Request(d, 0x10); return EQkOk;
    case 17: Shutdown(d, false); return EQkOk;
    case 18:
      // Codes 18 and 21 store the step as received. The direction lies in the request bit alone,
      // 0x8000 for an increment and 0x10000 for a decrement.
      d->clockBiasStep = r->clockBiasStep;
      Request(d, 0x288000);
      return EQkOk;
    case 19: ClearAiding(d, r->parameter); return EQkOk;
    case 20:
      Request(d, 0x40000 | 0x200000);
      // SetsAbort excludes code 20, so the handler does not record it and it is recorded here. The
      // mode-switch event takes the place of the abort byte.
      d->lastCommandCode = 20;
      if (d->modeSwitchEvent != nullptr) QkEventSignal(d->modeSwitchEvent);
      ClearRestartState(d);
      return EQkOk;
    case 21:
      d->clockBiasStep = r->clockBiasStep;
      Request(d, 0x290000);
      return EQkOk;
    case 22: CommonRestart(d); return EQkOk;
    case 24: IdleOn(d); return EQkOk;
    case 25: IdleOff(d); return EQkOk;
    case 27:
      Request(d, 0x66);
      QkAgpsSetStartMode(d, 4);
      ResetNavParamQC(d);
      OldColdStart(d);
      return EQkOk;
    case 28: OldColdStart(d); return EQkOk;
    case 29:
    case 31:
      Request(d, 0x200);
      CommonRestart(d);
      return EQkOk;
    case 32:
      QkTimeSet(&d->clockBiasStep, 0, 2, 0);
      Request(d, 0x88200);
      CommonRestart(d);
      return EQkOk;
    case 33:
      HotStart(d);
      // Must follow HotStart, whose ClearRestartState sets this field to 0.
      d->positioningInfo = 1;
      return EQkOk;
    default:  // 0, 8, 13, 23 and codes above 33
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "QkAgpsHandleCommandRequest",
                            "aE4,%u", r->code);
      return EQkInvalidArgument;
  }
}

// Reset-time values and bits that follow the old reset codes and the signal test.
void AfterEffects(TQkAgpsData* d, u32 code) {
  // The time is stored before bit 0x400 is raised below, so a pass that sees the bit finds the
  // matching value. Code 22 returns early and gets 0x20000 instead.
  switch (code) {
    case 30: QkTimeSet(&d->resetTime, 0, 0, 1000000); break;
    case 29:
    case 31: QkTimeSet(&d->resetTime, 0, 0, 10000000); break;
    case 27:
    case 28:
    case 32: QkTimeSet(&d->resetTime, 0, 4, 0); break;
    case 22: Request(d, 0x20000); return;
    default: return;
  }
  Request(d, 0x400);
}

// Codes 0, 8, 13 and 23 pass this test although Execute rejects them, so they too raise the abort
// byte and become the last command. Codes above kQkCommandLast do neither.
bool SetsAbort(u32 code) {
  return code <= kQkCommandLast && code != 9 && code != 20 && code != 24 && code != 25 &&
         code != 26;
}

}  // namespace

const char* QkAgpsGetCommandName(u32 code) {
  if (code == 0 || code > kQkCommandLast) return kCommandNames[0];
  return kCommandNames[code];
}

int QkAgpsHandleCommandRequest(void* context, u16, u8, void* payload) {
  auto* d = static_cast<TQkAgpsData*>(context);
  const char* fn = "QkAgpsHandleCommandRequest";
  if (d == nullptr) return EQkInvalidArgument;
  // Tested before the payload: once the exit bit is set, a command returns EQkOk without being
  // counted, echoed or run.
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateExit) != 0) return EQkOk;
  if (payload == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, fn, "aE6");
    return EQkInvalidArgument;
  }
  const auto* request = static_cast<const TQkCommandRequest*>(payload);
  const u32 code = request->code;
  // fetch_add returns the old value, so one is added to get this command's own number: a stored 4
  // makes it command 5.
  const u32 count = std::atomic_ref<u32>(d->commandCount).fetch_add(1) + 1;
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "kovrel,<== External command (%d - %s) received (#%d)\n", static_cast<int>(code),
                 QkAgpsGetCommandName(code), static_cast<int>(count));
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, fn, "d1P,%d,%s,%d", static_cast<int>(code),
                        QkAgpsGetCommandName(code), static_cast<int>(count));

  TQkCommandRequest echo{};
  // The echo carries the running number, not the received code. It is sent before Execute, so it
  // confirms receipt and says nothing about success.
  echo.code = QK_CMD_RECEIVE;
  echo.value = count;
  FmSendMessage(d->commMgr, EQkMsgCommand, &echo);
  // Logged before the update below, so the second number is the previously recorded command.
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, fn, "aE5,%d,%d", static_cast<int>(count),
                        static_cast<int>(d->lastCommandCode));

  if (SetsAbort(code)) {
    d->lastCommandCode = code;
    QkAgpsAbortSet(d, 1);
  }
  const int result = Execute(d, request);
  AfterEffects(d, code);
  return result;
}
