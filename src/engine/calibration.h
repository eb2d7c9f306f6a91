// Time calibration: the calibration point and snapshot that tie the chip's free-running
// oscillator counter to GPS time, the engine clock kept continuous when the operating system's
// time changes, the RTC bias, the exits with which the mode machines leave a mode with a new
// calibration, small GPS-time helpers and the clearing of aiding data. Everything runs on the
// flow-manager thread except FmTimeChangeNotifHandler (the notification monitor's thread).
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "records/hw_time_point.h"
#include "records/message_payloads.h"

struct TQkAgpsData;

// Time-accuracy classes.
inline constexpr u32 kQkTimeAccuracyAdopted = 2;
inline constexpr u32 kQkTimeAccuracyUnknown = 4;
// Uncertainty of a time that was lost (ms).
inline constexpr u32 kQkTimeUnknownUncertaintyMs = 3000;
// Notification kind of an operating-system time change (the monitor's mask bit).
inline constexpr u32 kQkNotifyTimeChange = 2;

// Sets the calibration point to time at the counter read now, with an uncertainty in ms.
// The counter read's result: on failure (-4107 a stopped counter, a driver error) the
// previous point and uncertainty stay. -1 for null or without a hardware object.
int UpdateCalibrationTime(TQkAgpsData* data, TQkAgpsTime time, u32 uncertaintyMs);
// The given point becomes the calibration point with an uncertainty in ms / in µs. 0; -1.
int UpdateCalibrationTimeMS(TQkAgpsData* data, TQkHwTimePoint point, u32 uncertaintyMs);
int UpdateCalibrationTimeUS(TQkAgpsData* data, TQkHwTimePoint point, u32 uncertaintyUs);
// Sets the engine clock to time (and the OS clock when the configuration asks for it); on
// success the calibration snapshot becomes time at the counter read now, with the given
// uncertainty (ms). The first error, else the counter read's result; -1 for null.
int QkAgpsSetTime(TQkAgpsData* data, TQkAgpsTime time, u32 uncertaintyMs);
// Adopts a time record {time, uncertainty s, marker s}: a marked time is first advanced by
// the seconds since its marker (and cached elevations are cleared); it becomes the
// calibration point and the engine time, the time-accuracy class 2, the time-sync byte 1;
// wakes "MANT" and signals "TimeSync". The last signal's result; -1 for null arguments.
int FmAdoptCalibrationTime(TQkAgpsData* data, const TQkTimeMessage* time);
// Notification-monitor callback (context: the engine context) for a change of the OS time:
// with a synchronised time, a new clock bias keeps the engine's GPS time where the last
// snap-start calculation puts it, the time becomes the last time and a time save is asked
// for. 0; -1 for a null context.
int FmTimeChangeNotifHandler(void* context, u32 events, u32 mask);
// Moves the RTC bias by (GPS time elapsed - counter time elapsed) since the previous
// (counter, GPS time) pair, which time and ticks then replace. The ticks-per-second read's
// result; nothing changes when it fails or reads 0. -1 for null.
int UpdateRtcBias(TQkAgpsData* data, TQkAgpsTime time, u64 ticks);
// The GPS time of the last snap-start calculation from the calibration point; when the
// engine clock is more than 5 s away it is set to that time, which also becomes the last time
// (and a time save is deferred to the maintenance thread when time saving is on). The
// ticks-per-second read's result; -1 for null.
int FmUpdateRtcClock(TQkAgpsData* data);

// Exits of the mode machines.
// Abort byte 1; the point becomes the calibration point with 1 ms. Returns -19.
int FmTrackingExit(TQkAgpsData* data, TQkHwTimePoint point);
// Abort byte 1; the snapshot becomes the calibration point with 1 ms. 0; -1 for null.
int ExitToHs(TQkAgpsData* data);
int ExitToHotStart(TQkAgpsData* data);
// As ExitToHotStart with 3000 ms. 0; -1.
int ExitToUnifiedColdStart(TQkAgpsData* data);
// Time-accuracy class 4 and 3000 ms of uncertainty; the abort byte is left alone. 0; -1.
int ExitToAutonomous(TQkAgpsData* data);

// 1 when the last time has a week (the RTC is valid), else 0 (also for null).
int RTCIsValid(const TQkAgpsData* data);
// Adds seconds + nanoseconds x 1e-9 to *time; when that fails (before week 0), the week
// becomes 1 and the addition is tried again. The last addition's result; -1 for null.
int UpdateTimeSyncDeltaTime(TQkAgpsTime* time, s32 seconds, s32 nanoseconds);
// Gives *time the reference's week, one less when the time's seconds exceed the reference's by
// more than 900 s (the time lies before the reference's week rolled over). 0; -1 for null.
int AutonomousWeekUpdateRollover(TQkAgpsTime* time, const TQkAgpsTime* reference);

// Clears the aiding types of typeMask in the aiding data manager, marks them as updated, ends
// their update with the engine clock, wakes "_FM_" and then "MANT". 0; -1 for null.
int QkAgpsClearAssistanceData(TQkAgpsData* data, u32 typeMask, u32 flags);
