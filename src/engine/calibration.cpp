// Time calibration and the engine clock's continuity (see calibration.h).
#include "engine/calibration.h"

#include <cmath>

#include "common/log.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "config/aiding/adm.h"
#include "hardware/hw_time.h"
#include "position/predicted_sat_info.h"
#include "records/agps_data.h"

namespace {

// Keeps the engine's idea of time by pairing a GPS time with a hardware counter value, so that
// elapsed ticks can carry the time forward. A time message is aged to the present, stored as the
// calibration point with its uncertainty, then set as system time and kept as a snapshot. The mode
// exits put either that snapshot or a caller's point back as the calibration point, with an
// uncertainty that suits the next mode. Other routines derive the clock bias after a device time
// change, measure the counter against GPS time and correct the clock when it has strayed. Shared
// state lives in the data record; flags and request words that threads exchange are accessed
// atomically.
constexpr s64 kNsPerMs = 1000000;

constexpr u32 kExitUncertaintyMs = 1;
constexpr double kRtcClockMaxErrorS = 5.0;      // FmUpdateRtcClock sets the clock beyond it
constexpr u32 kRolloverMarginS = 900;

// A thread that does not exist counts as success, so routines here may run before the threads are
// created.
int Wake(TQkThread* thread) { return thread != nullptr ? QkThreadEventSignal(thread) : EQkOk; }

// The counter now as a 64-bit value.
int ReadCounter(TQkAgpsData* d, u64* ticks) {
  if (d->hardware == nullptr) return EQkInvalidArgument;
  u32 counter[2] = {};
  const int rc = QkHardwareTimeHwGet(d->hardware, counter);
  // Word 1 is the upper half: {5, 1} reads as 2^32 + 5. On failure *ticks stays untouched, so
  // callers check the result before using it.
  if (rc >= 0) *ticks = (u64{counter[1]} << 32) | counter[0];
  return rc;
}

constexpr u32 kMaxUncertaintyMs = 0x7FFFFFFF;  // about 24.8 days

void SetUncertaintyMs(TQkAgpsData* d, u32 ms) {
  // The setter takes a signed value; without the cap 0xFFFFFFFF would arrive as -1.
  QkTimeOffsetSetMS(static_cast<s32>(ms < kMaxUncertaintyMs ? ms : kMaxUncertaintyMs),
                    &d->timeUncertainty);
}

// An uncertainty in seconds as whole milliseconds, rounded up: a time good to half a
// millisecond must not read as exact (a span of 0 ms classes the time as microsecond-fine and
// sends the engine into fine tracking, whose code windows cover a few microseconds). NaN and
// negatives give 0, huge values the largest span kept (the record comes from outside).
u32 SecondsToMs(double seconds) {
  const double ms = seconds * 1000.0;
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // here.
  if (!(ms > 0.0)) return 0;
  if (ms >= kMaxUncertaintyMs) return kMaxUncertaintyMs;
  // 0.0004 s is 0.4 ms and becomes 1. The range test above must come first, because converting a
  // double beyond the u32 range is undefined.
  return static_cast<u32>(std::ceil(ms));
}

// Adds seconds (may be negative) to a time; the addition's result.
int AddSeconds(TQkAgpsTime* t, double seconds) { return QkTimeAdd(t, seconds); }

void RequestTimeSave(TQkAgpsData* d) {
  // OR keeps requests that are already pending. Setting the bit wakes nobody; the caller has to do
  // that or defer it.
  QkAgpsWordOr(d->maintenanceRequest, kQkMaintenanceSaveTime);
}

}  // namespace

int UpdateCalibrationTime(TQkAgpsData* data, TQkAgpsTime time, u32 uncertaintyMs) {
  if (data == nullptr) return EQkInvalidArgument;
  u64 ticks = 0;
  // The counter is read before anything is stored, so a failure leaves the old point and its old
  // uncertainty together.
  const int rc = ReadCounter(data, &ticks);
  if (rc < 0) {
    // The counter did not answer: the previous point stays, so later reads keep a tie.
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aDm,%d", rc);
    return rc;
  }
  SetUncertaintyMs(data, uncertaintyMs);
  data->calibrationPoint.time = time;
  data->calibrationPoint.ticks = ticks;
  return rc;
}

// The caller's point already ties its time to a counter value, so no counter is read and only a
// null record fails.
int UpdateCalibrationTimeMS(TQkAgpsData* data, TQkHwTimePoint point, u32 uncertaintyMs) {
  if (data == nullptr) return EQkInvalidArgument;
  data->calibrationPoint = point;
  SetUncertaintyMs(data, uncertaintyMs);
  return EQkOk;
}

int UpdateCalibrationTimeUS(TQkAgpsData* data, TQkHwTimePoint point, u32 uncertaintyUs) {
  if (data == nullptr) return EQkInvalidArgument;
  data->calibrationPoint = point;
  // Kept in microseconds, so an uncertainty below 1 ms survives; the millisecond variants cannot
  // express it.
  QkTimeOffsetSetUS(uncertaintyUs, &data->timeUncertainty);
  return EQkOk;
}

int QkAgpsSetTime(TQkAgpsData* data, TQkAgpsTime time, u32 uncertaintyMs) {
  if (data == nullptr) return EQkInvalidArgument;
  // The system time comes first and the snapshot last: if any step fails, the previous snapshot
  // remains for the exits that restore it.
  int rc = QkTimeSystemSet(&time, 0);
  if (rc >= 0 && data->updateSystemTime != 0) rc = QkTimeSystemUpdate();
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aDn,%d", rc);
    return rc;
  }
  u64 ticks = 0;
  rc = ReadCounter(data, &ticks);
  if (rc < 0) return rc;
  data->calibrationSnapshot.ticks = ticks;
  data->calibrationSnapshot.time = time;
  data->calibrationSnapshotUncertainty = uncertaintyMs;
  return rc;
}

int FmAdoptCalibrationTime(TQkAgpsData* data, const TQkTimeMessage* record) {
  if (data == nullptr || record == nullptr) return EQkInvalidArgument;
  TQkAgpsTime time = record->time;
  // A marker of 0 means the record carries no age, and its time is taken as it stands.
  if (record->marker != 0) {
    // The marker is in ms and the held time is that of its start: the age is the whole ms
    // since (the marker wraps) and the nanoseconds into the present one.
    const s64 ns = QkOsClockMonotonicNs();
    const u32 nowMs = static_cast<u32>(static_cast<u64>(ns / kNsPerMs));
    // The unsigned difference survives the wrap of the millisecond count: marker 0xFFFFFFFB and
    // now 5 give 10 ms. The age must stay below 2^31 ms, or it would turn negative.
    QkTimeAddMs(&time, static_cast<s32>(nowMs - record->marker));
    TQkAgpsTime intoMs{};
    // Both parts of the age come from the one clock reading in ns; a second reading could cross a
    // millisecond and count it wrongly.
    intoMs.nanoseconds = static_cast<u32>(ns % kNsPerMs);
    QkTimeIncrement(&time, &intoMs);
    if (data->predictedSatInfo != nullptr) {
      QkPredictedSatInfoElevetionClearAll(data->predictedSatInfo);
    }
  }
  const u32 ms = SecondsToMs(record->accuracy);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "x3W,%d", ms);
  UpdateCalibrationTime(data, time, ms);
  data->timeAccuracyClass = kQkTimeAccuracyAdopted;
  QkAgpsSetTime(data, time, ms);
  // Stored after the calibration point and the snapshot, so a thread that sees 1 through an atomic
  // load also sees the writes made before it.
  std::atomic_ref<u8>(data->timeSync).store(1);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "x3V");
  Wake(data->maintenanceThread);
  // "TimeSync" is made by the flow-manager start; before it there is nobody to tell.
  return data->timeSyncEvent != nullptr ? QkEventSignal(data->timeSyncEvent) : EQkOk;
}

int FmTimeChangeNotifHandler(void* context, u32, u32) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  // One loaded copy serves the whole calculation, so that start, marker and counter values belong
  // together.
  const TQkSnapTiming timing = QkAgpsSnapTimingLoad(d);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aDi");
  TQkAgpsTime device{};
  const int rc = QkTimeDeviceGet(&device);
  const bool synchronised = std::atomic_ref<u8>(d->timeSync).load() == 1 &&
                            (QkAgpsWordLoad(d->fmState) & kQkFmStateResuming) == 0;
  // Without a snap-start calculation the record holds no time: a bias taken from it would put
  // the engine clock at week 0, so the clock is left as it is.
  const bool timed = timing.start.time.week != 0;
  if (rc >= 0 && synchronised && !timed) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aDo");
  }
  if (rc >= 0 && synchronised && timed) {
    double oldBias = 0.0;
    QkTimeClockBiasGet(&oldBias);
    TQkAgpsTime gps = timing.start.time;
    u32 age = 0;
    QkTimeGetMarkerAge(&timing.marker, &age);
    // Two spans carry the snap start to the present: the marker's age in ms here, and below the
    // ticks between the start and ticksNow. Example: an age of 250 ms and 1000000 ticks at 1000000
    // per second add 1.25 s. The sum is right only if the marker and ticksNow describe the same
    // instant.
    AddSeconds(&gps, age / 1000.0);
    if (timing.ticksPerSecond != 0.0) {
      // Negative when the start lay ahead of the counter read.
      const double ahead = static_cast<double>(static_cast<s64>(timing.ticksNow) -
                                               static_cast<s64>(timing.start.ticks));
      AddSeconds(&gps, ahead / timing.ticksPerSecond);
    }
    double bias = 0.0;
    QkTimeDiffDouble(&gps, &device, &bias);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aDh,%d,%d,%d,%d,%d,%d,%f",
                          gps.week, gps.seconds, gps.nanoseconds, device.week, device.seconds,
                          device.nanoseconds, oldBias - bias);
    // Current and previous bias get the same value, so no step remains between them.
    QkTimeClockBiasSet(&bias);
    QkTimeClockPreviousBiasSet(&bias);
    QkAgpsLastTimeStore(d, gps);
    if (d->initialTimeSave != 0) {
      RequestTimeSave(d);
      Wake(d->maintenanceThread);
    }
  }
  // Runs whether or not a bias was set above, as does the EQkOk return: a failed device read is
  // not reported to the notifier.
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStatePowerOffStandby) != 0) {
    QkAgpsWordOr(d->fmState, kQkFmStateUnaidedAfterPowerOn);
  }
  return EQkOk;
}

int UpdateRtcBias(TQkAgpsData* data, TQkAgpsTime time, u64 ticks) {
  if (data == nullptr) return EQkInvalidArgument;
  u32 perSecond = 0;
  const int rc = QkHardwareTicksPerSecondGet(data->hardware, &perSecond);
  if (rc < 0 || perSecond == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aDq,%d,%u", rc, perSecond);
    return rc;
  }
  // A reference, not a copy: both elapsed times must be computed before the record is overwritten
  // below.
  const TQkHwTimePoint& old = data->rtcReference;
  const double gpsElapsed =
      static_cast<s16>(time.week - old.time.week) * static_cast<double>(kQkSecondsPerWeek) +
      (static_cast<double>(time.seconds) - old.time.seconds) + time.nanoseconds * 1e-9 -
      old.time.nanoseconds * 1e-9;
  const double counterElapsed =
      static_cast<double>(static_cast<s64>(ticks - old.ticks)) / perSecond;
  // The difference is positive when the counter ran slow: 20 s of GPS time against 19.999 s
  // counted gives 0.001. Each call measures only the span since the previous one, as the reference
  // then moves on.
  QkTimeRtcBiasUpdate(gpsElapsed - counterElapsed);
  data->rtcReference.time = time;
  data->rtcReference.ticks = ticks;
  return rc;
}

int FmUpdateRtcClock(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  u32 perSecond = 0;
  const int rc = QkHardwareTicksPerSecondGet(data->hardware, &perSecond);
  if (rc < 0 || perSecond == 0) return rc;
  const TQkSnapRequest& request = data->snapRequest;
  TQkAgpsTime time = data->calibrationPoint.time;
  const double sinceCalibration =
      static_cast<double>(static_cast<s64>(request.snapStart.ticks - data->calibrationPoint.ticks)) /
      perSecond;
  // timeToSnap is in ms and is taken off: a snap start 10 s after the calibration with timeToSnap
  // 500 gives the calibration time plus 9.5 s.
  if (AddSeconds(&time, sinceCalibration - request.timeToSnap / 1000.0) < 0) return rc;
  TQkAgpsTime clock{};
  if (QkTimeSystemGet(&clock) < 0) return rc;
  double difference = 0.0;
  QkTimeDiffDouble(&time, &clock, &difference);
  if (std::fabs(difference) > kRtcClockMaxErrorS) {
    QkTimeSystemSet(&time, 1);
    QkAgpsLastTimeStore(data, time);
    if (data->initialTimeSave != 0) {
      RequestTimeSave(data);
      // The save is left to deferred maintenance here, whereas the time-change handler wakes the
      // maintenance thread at once.
      data->deferredMaintenance = 1;
    }
  }
  return rc;
}

// Takes the caller's point, where ExitToHotStart goes back to the snapshot.
int FmTrackingExit(TQkAgpsData* data, TQkHwTimePoint point) {
  if (data == nullptr) return EQkInvalidArgument;
  QkAgpsAbortSet(data, 1);
  UpdateCalibrationTimeMS(data, point, kExitUncertaintyMs);
  return EQkFatal;  // the result that leaves a mode
}

int ExitToHotStart(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  QkAgpsAbortSet(data, 1);
  // The snapshot holds time and ticks together, so it remains a usable tie however long ago
  // QkAgpsSetTime took it. The uncertainty becomes 1 ms whatever was recorded with the snapshot.
  return UpdateCalibrationTimeMS(data, data->calibrationSnapshot, kExitUncertaintyMs);
}

int ExitToHs(TQkAgpsData* data) { return ExitToHotStart(data); }

int ExitToUnifiedColdStart(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "e2A");
  QkAgpsAbortSet(data, 1);
  // Restores the same point as the hot start, but marks its uncertainty as unknown.
  return UpdateCalibrationTimeMS(data, data->calibrationSnapshot, kQkTimeUnknownUncertaintyMs);
}

int ExitToAutonomous(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aBY");
  // Only the trust in the time is withdrawn: the calibration point stays, and no abort is raised,
  // unlike in the other exits.
  data->timeAccuracyClass = kQkTimeAccuracyUnknown;
  SetUncertaintyMs(data, kQkTimeUnknownUncertaintyMs);
  return EQkOk;
}

int RTCIsValid(const TQkAgpsData* data) {
  if (data == nullptr) return 0;
  // Week 0 stands for no stored time; the clock itself is not consulted.
  return QkAgpsLastTimeLoad(data).week != 0 ? 1 : 0;
}

int UpdateTimeSyncDeltaTime(TQkAgpsTime* time, s32 seconds, s32 nanoseconds) {
  if (time == nullptr) return EQkInvalidArgument;
  const double delta = seconds + nanoseconds * 1e-9;
  TQkAgpsTime t = *time;
  int rc = QkTimeAdd(&t, delta);
  if (rc < 0) {
    // The second attempt starts from a fresh copy, as the failed call may have altered t. Week 1
    // gives a negative delta a week to borrow from: second 10 less 20 s lies at second 604790 of
    // week 0. *time changes only on success.
    t = *time;
    t.week = 1;
    rc = QkTimeAdd(&t, delta);
  }
  if (rc >= 0) *time = t;
  return rc;
}

int AutonomousWeekUpdateRollover(TQkAgpsTime* time, const TQkAgpsTime* reference) {
  if (time == nullptr || reference == nullptr) return EQkInvalidArgument;
  u16 week = reference->week;
  // A time of week far ahead of the reference belongs to the week before: reference week 2300,
  // second 100 and time second 604700 give week 2299, while a lead of up to 900 s keeps 2300. The
  // first comparison keeps the unsigned subtraction from wrapping, and the last keeps week 0 from
  // becoming 65535.
  if (time->seconds > reference->seconds && time->seconds - reference->seconds > kRolloverMarginS &&
      week > 0) {
    --week;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "ek,%d,%d,%d,%d", time->week,
                        time->seconds, reference->week, week);
  time->week = week;
  return EQkOk;
}

int QkAgpsClearAssistanceData(TQkAgpsData* data, u32 typeMask, u32 flags) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  AdmClearData(data->adm, typeMask, flags);
  QkAgpsWordOr(data->dataUpdated, typeMask);
  u32 changed = 0;
  AdmEndUpdate(data->adm, typeMask, &now, &changed);
  if (changed == 0) qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aEe");
  // The threads are woken even when nothing changed; the maintenance thread is skipped only if
  // signalling the first one failed.
  if (Wake(data->fmThread) >= 0) Wake(data->maintenanceThread);
  return EQkOk;
}
