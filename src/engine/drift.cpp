// TCXO drift calibration (see drift.h).
#include "engine/drift.h"

#include <atomic>
#include <cmath>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "engine/calibration.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "engine/standins.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"
#include "records/raw_results.h"

namespace {

// The first drift check of the process (a process-wide byte, initially 1).
std::atomic<u8> first_run{1};

constexpr s64 kSecondsPerDay = 86400;
constexpr double kRawDopplerPerPpm = 8.1;   // Hz per ppm of the raw-results correction
constexpr double kRawDopplerOffset = 0.9;   // Hz
constexpr u32 kDopplerLimitBins = 9;

// Seconds from b to a, truncated towards zero (s64: ages of years fit).
s64 AgeSeconds(const TQkAgpsTime& a, const TQkAgpsTime& b) {
  double seconds = 0.0;
  QkTimeDiffDouble(&a, &b, &seconds);
  return static_cast<s64>(seconds);
}

// Whole seconds since the GPS epoch.
s64 EpochSeconds(const TQkAgpsTime& t) {
  return s64{t.week} * kQkSecondsPerWeek + t.seconds;
}

// The window length in use: the configured count of fixes, 1..140.
u32 WindowLength(const TQkAgpsData* d) {
  const u32 n = d->driftUpdateMaxSnaps;
  if (n == 0) return 1;
  return n < kQkDriftWindowMax ? n : kQkDriftWindowMax;
}

// The drift (ppm) the latest fix left over the chip's: its clock drift. The drift estimate holds
// it only where the navigation hands its clock terms over; after a start that measured the whole
// drift with the chip at none it keeps that whole drift while the chip takes it off.
double LeftOver(const TQkAgpsData* d) {
  const double v = d->navResult.clockDrift * 1e6 / kQkSpeedOfLight;
  return std::isfinite(v) ? v : 0.0;
}

double DefaultLimit(const TQkAgpsData* d) {
  return static_cast<double>(d->tcxoAgeingErr) + d->tcxoProductionErr + d->tcxoTemperatureErr;
}

}  // namespace

float OscillatorDrift(const TQkAgpsData* data) {
  if (data == nullptr) return 0.0f;
  const TQkSnapRequest& r = data->snapRequest;
  // The chip takes off the drift of its whole NCO step, up to 3e-4 ppm off the one asked for.
  const double chip = QkHardwareDriftApplied(data->hardware, r.tcxoDrift);
  return static_cast<float>(chip + r.driftOffset + LeftOver(data));
}

int DriftValid(TQkAgpsData* data, u8* valid, TQkAgpsTime time) {
  if (valid != nullptr) *valid = 0;
  if (data == nullptr || valid == nullptr) return EQkInvalidArgument;
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "DriftValid driftXmlExists:%d\n",
                 data->driftValid);
  if (data->driftValid == 0) {
    if (first_run.exchange(0) != 0) {
      QkAgpsWordOr(data->modeRequest, kQkModeRequestResetBits | kQkModeRequestResetTlm);
    }
    return EQkOk;
  }
  data->driftOutOfDate = 0;
  *valid = 1;
  const TQkAgpsTime& drift = data->lastCalibrationTime;
  const s64 age = AgeSeconds(time, drift);
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                 "Check if Drift Valid when received a new Time. New Time [%d.%d] Drift Time "
                 "[%d.%d] Diff = [%ld]\n",
                 time.week, time.seconds, drift.week, drift.seconds, static_cast<long>(age));
  if (age > static_cast<s64>(data->tcxoCalExpPeriod)) {
    data->driftOutOfDate = 1;
    *valid = 0;
    QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "Drift Time Is Not Valid!!\n");
  } else if (age > kQkDriftRecalibrationAgeS) {
    data->driftCalibrationRunning = 1;
  } else if (age < 0) {
    data->driftOutOfDate = 1;
    *valid = 0;
    QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                   "Drift Time Is in the Future - Not Valid!!\n");
  }
  return EQkOk;
}

int CheckDriftCalibrationCondition(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  if (data->driftValid == 0) {
    data->driftOutOfDate = 1;
    ExitToAutonomous(data);
    return EQkOk;
  }
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  data->lastHardwareTime = now;
  const TQkAgpsTime& drift = data->lastCalibrationTime;
  const s64 age = AgeSeconds(now, drift);
  int rc = EQkOk;
  if (age > static_cast<s64>(data->tcxoCalExpPeriod)) {
    data->driftOutOfDate = 1;
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aDl,%d,%d,%d",
                          static_cast<int>(age), drift.week, drift.seconds);
    rc = EQkGeneralError;
  } else if (age > kQkDriftRecalibrationAgeS) {
    data->driftCalibrationRunning = 1;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aDk,%d,%d,%d",
                          static_cast<int>(age), drift.week, drift.seconds);
  } else if (age < 0) {
    data->driftOutOfDate = 1;
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aDj,%d,%d,%d",
                          static_cast<int>(age / kSecondsPerDay), drift.week, drift.seconds);
    rc = EQkGeneralError;
  }
  if (data->driftOutOfDate != 0) ExitToAutonomous(data);
  return rc;
}

int FmDriftUpdateAndSaveResetSatCount(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  data->driftWindowSum = 0;
  data->driftWindowEntries = 0;
  data->driftWindowFull = 0;
  for (u8& count : data->driftWindow) count = 0;
  return EQkOk;
}

int DriftValidate(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  const u32 length = WindowLength(data);
  const u16 used = data->navResult.satellitesUsed;
  data->driftWindow[data->driftWindowEntries % length] = static_cast<u8>(used > 255 ? 255 : used);
  ++data->driftWindowEntries;
  // The sum is that of the counts the ring holds, so a replaced count leaves it (also when
  // the configured length changed meanwhile).
  const u32 held = data->driftWindowEntries < length ? data->driftWindowEntries : length;
  u32 sum = 0;
  for (u32 i = 0; i < held; ++i) sum += data->driftWindow[i];
  data->driftWindowSum = sum;
  if (data->driftWindowEntries >= length) data->driftWindowFull = 1;
  return EQkOk;
}

int DriftSave(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  data->lastCalibrationTime = data->snapRequest.snapStart.time;
  data->driftAtLastSave = static_cast<float>(LeftOver(data));
  // The chip takes the snap's drift off the signal, so the estimate of the navigation is
  // what is left over it; the oscillator's drift is the sum. It becomes the
  // configured drift, which the "drift" file holds (with the offset) and a later start
  // programs into the chip.
  const float oscillator = OscillatorDrift(data);
  if (std::isfinite(oscillator)) {
    data->initialDrift = oscillator;
    data->activeDrift = oscillator;
  }
  data->savedDrift = data->initialDrift + data->driftOffset;
  QkAgpsWordOr(data->maintenanceRequest, kQkMaintenanceSaveDrift);
  data->driftValid = 1;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aBC,%lf",
                        static_cast<double>(data->savedDrift));
  data->driftOutOfDate = 0;
  data->driftSaveMark = 1;
  QkAgpsSendStatus(data, "DriftSave");
  if (data->maintenanceThread != nullptr) QkThreadEventSignal(data->maintenanceThread);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aBB,%lf,%lf",
                        static_cast<double>(data->savedDrift),
                        static_cast<double>(data->driftAtLastSave));
  return EQkOk;
}

int DriftCheckForExitToHotStart(TQkAgpsData* data, u8* exitFlag) {
  if (data == nullptr) return EQkInvalidArgument;
  if (std::fabs(data->driftAtLastSave) <= data->driftUpdateMinDiffForExitToHs) return EQkOk;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aBA,%f,%f",
                        static_cast<double>(data->driftAtLastSave),
                        static_cast<double>(data->newDrift));
  QkAgpsUpdateSavedDoppler(data, data->newDrift);
  if (exitFlag != nullptr) *exitFlag = 0;
  return EQkFatal;  // the result that leaves a mode
}

int FmDriftCalibration(TQkAgpsData* data, u8* exitFlag) {
  if (data == nullptr) return EQkInvalidArgument;
  const double thresholdPpm = data->driftUpdateMinDiffForSave * 1e6 / kQkL1Hz;
  // The fixes measure what is left over the chip's drift; a chip set from a fix (the hot start
  // measures the whole drift with the chip at none) leaves nothing over, while the saved drift
  // may be off: the oscillator's drift is held against the saved one as well.
  const double oscillator = OscillatorDrift(data);
  const bool savedOff = std::isfinite(oscillator) &&
                        std::fabs(oscillator - data->initialDrift) > thresholdPpm;
  const bool needed = data->driftOutOfDate != 0 || savedOff ||
                      std::fabs(static_cast<double>(data->driftAtLastSave) - LeftOver(data)) >
                          thresholdPpm;
  if (data->driftCalibrationRunning == 0) {
    if (!needed) return EQkOk;
    FmDriftUpdateAndSaveResetSatCount(data);
    data->driftCalibrationRunning = 1;
  }
  if (data->driftWindowSum >= data->driftUpdateMinSatsInUse) {
    DriftSave(data);
    DriftCheckForExitToHotStart(data, exitFlag);  // its result does not end this step
    data->driftCalibrationRunning = 0;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aBz,%d", data->driftWindowSum);
    return EQkOk;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aBy,%lf,%lf,%d",
                        static_cast<double>(data->driftAtLastSave),
                        static_cast<double>(data->newDrift), data->driftWindowSum);
  DriftValidate(data);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aBx,%f,%f",
                        static_cast<double>(data->driftEstimate),
                        static_cast<double>(data->driftAtLastSave));
  return EQkOk;
}

int QkApiGpsDriftErrLimitGet(TQkAgpsData* data, double* limit, TQkAgpsTime time) {
  if (data == nullptr || limit == nullptr) return EQkInvalidArgument;
  const TQkAgpsTime& drift = data->lastCalibrationTime;
  if (data->driftValid == 0) {
    *limit = DefaultLimit(data);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aBe");
  } else if (data->driftOutOfDate != 0 && drift.week == 0) {
    *limit = DefaultLimit(data);
  } else if (AgeSeconds(time, drift) < 0) {
    *limit = data->tcxoAgeingErr;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aBg");
  } else {
    const s64 elapsed = EpochSeconds(time) - EpochSeconds(drift);
    *limit = elapsed == 0 ? 0.0
                          : static_cast<double>(elapsed) / kQkDriftAgeingPeriodS *
                                data->tcxoAgeingErr;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aBf,%d",
                          static_cast<int>(elapsed / kSecondsPerDay));
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aBd,%f", *limit);
  return EQkOk;
}

int AutonomousErrDriftLimitGet(TQkAgpsData* data, double* limit) {
  if (data == nullptr || limit == nullptr) return EQkInvalidArgument;
  if (data->driftValid == 0) {
    *limit = DefaultLimit(data);
  } else if (std::atomic_ref<u8>(data->timeSync).load() == 1) {
    QkApiGpsDriftErrLimitGet(data, limit, data->calibrationPoint.time);
  } else if (RTCIsValid(data) != 0) {
    TQkAgpsTime now{};
    QkTimeSystemGet(&now);
    QkApiGpsDriftErrLimitGet(data, limit, now);
  } else {
    *limit = data->tcxoAgeingErr;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aI6,%f", *limit);
  return EQkOk;
}

s8 DriftErrorLimitToDopplerSpan(double limit) {
  constexpr double kWidestHalf = 64.0;  // 2 x 64 - 1 = 127 bins
  double half = 0.0;
  if (std::isnan(limit)) {
    half = kWidestHalf;
  } else {
    half = std::trunc(1.5 * (limit > 0.0 ? limit : 0.0) + 5.5 + 0.5 + 1.0);
    if (half > kWidestHalf) half = kWidestHalf;
  }
  if (!(limit >= 0.0) || half == kWidestHalf) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aDp,%f", limit);
  }
  return static_cast<s8>(2 * static_cast<int>(half) - 1);
}

int AdjustRawResultsMeasurements(TQkRawResults* raw, float drift) {
  if (raw == nullptr) return EQkInvalidArgument;
  const float correction = static_cast<float>(drift * kRawDopplerPerPpm - kRawDopplerOffset);
  const u32 n = raw->count < kQkRawMeasurements ? raw->count : kQkRawMeasurements;
  for (u32 i = 0; i < n; ++i) raw->measurements[i].doppler -= correction;
  return EQkOk;
}

int QkApiGpsGetDopplerLimit(TQkAgpsData* data, u32* span) {
  if (data == nullptr || span == nullptr) return EQkInvalidArgument;
  const u16 length = data->snapRequest.requestedLength;
  *span = (length == 64 || (length == 128 && data->savedAidingMarker == 0)) ? kDopplerLimitBins : 0;
  if (data->driftOutOfDate != 0) *span = 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aBc,%d", *span);
  return EQkOk;
}
