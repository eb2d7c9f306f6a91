// The receiver hardware's life cycle under the flow manager: initialisation, reset with a new
// time calibration, recovery from driver errors, the wake-up after a system suspend, power
// off and on for standby, and GPS time read through the calibration. Runs on "_FM_".
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "records/hw_time_point.h"

struct TQkAgpsData;

inline constexpr int kQkHwInitFailure = -4108;
inline constexpr int kQkHwDriverOverrun = -4110;
inline constexpr u32 kQkResetCalibrationUncertaintyMs = 100;
inline constexpr u32 kQkSuspendResetAttempts = 20;
inline constexpr u32 kQkSuspendResetPauseUs = 200000;

// Disable, reset, initialise and programme the chip, then defaults and the oscillator; the
// late-revision byte from the version text. The version call's result; -4108 a failure;
// -61 (after the wake-up handling).
int FmInitializeHardware(TQkAgpsData* data);
// Up to 3 attempts of initialisation, drift and a new calibration (100 ms) from the engine
// clock; success also sets the snapshot. The last result.
int FmHardwareReset(TQkAgpsData* data);
// Handles a hardware error: names its cause, runs the hardware's own handling and, for -4107
// or a failed handling, resets (-22 after a successful reset). -61: the wake-up handling.
int FmHardwareRecovery(TQkAgpsData* data, int error);
// The wake-up handling after the driver reported a resume. 0; -61 when the recovery after
// the suspend gives it (or when the handling is already running).
int FmWakeupNotifHandler(TQkAgpsData* data);
// Resets until one succeeds (20 tries 200 ms apart; then 3000 ms of time uncertainty) and
// re-arms the time. 0; -61.
int FmRecoveryAfterSuspend(TQkAgpsData* data);
// Power-up to defaults; recovery on failure. The result.
int FMPowerDownUp(TQkAgpsData* data, u32 advance, f32 drift);
// Standby: powers the chip off (status 1001 / 1002) / on (1003, or 1004 with the error).
int FmHardwarePowerOff(TQkAgpsData* data);
int FmHardwarePowerOn(TQkAgpsData* data);
// GPS time from the counter through the calibration point (synchronised) or the snapshot;
// recovery and one more read on failure, the engine clock when all failed. Kept as the last
// hardware time. The read's (or recovery's) result.
int QkFmGetHardwareTime(TQkAgpsData* data, TQkAgpsTime* time);
// The counter through the caller's point; on failure 100 ms, recovery, 100 ms, one more read.
int FmGetHardwareTime(TQkAgpsData* data, const TQkHwTimePoint* point, TQkHwTimePoint* out);
