// The hand-over of the unaided first position (see the header).
#include "coldstart/hand_over.h"

#include <atomic>
#include <cmath>

#include "common/history.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "engine/calibration.h"
#include "engine/fm_update.h"
#include "engine/mode_common.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "position/aiding.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/aiding_list.h"

namespace {

constexpr double kC = 299792458.0;
constexpr double kL1MHz = 1575.42;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDegLog = 57.29577951308232;

void ShiftDoppler(TQkRawResults* raw, double delta) {
  for (TQkSatMeasurement& m : raw->measurements) {
    if (m.svid != 0) m.doppler = static_cast<float>(m.doppler - delta * kL1MHz);
  }
}

}  // namespace

int UseInitialPositionDrift(TQkAgpsData* d, TQkRawResults** raw, u32 depth) {
  if (d == nullptr || raw == nullptr || *raw == nullptr) return EQkInvalidArgument;
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  const double delta = fp.driftChange;
  d->driftEstimate = static_cast<float>(d->driftEstimate + delta);
  fp.driftChanged = 1;
  QkAgpsUpdateSavedDoppler(d, static_cast<float>(delta));
  const TQkAgpsTime newest = (*raw)->time;
  for (u32 k = 0; k < depth && d->measureHistory != nullptr; ++k) {
    void* entry = nullptr;
    if (QkHistoryGet(d->measureHistory, -static_cast<s32>(k), &entry) < 0 || entry == nullptr) {
      break;
    }
    *raw = static_cast<TQkRawResults*>(entry);
    TQkRawResults& r = **raw;
    ShiftDoppler(&r, delta);
    double dt = 0.0;
    QkTimeDiffDouble(&newest, &r.time, &dt);
    const double chips = delta * kC / 1e6 * dt / kQkHandOverChipMetres;
    for (TQkSatMeasurement& m : r.measurements) {
      double code = m.codePhase + chips;
      if (code < 0.0) code += 1023.0;
      m.codePhase = static_cast<float>(std::fmod(code, 1023.0));
    }
  }
  QkLock(d->maintenanceSnapResultsLock);
  ShiftDoppler(&d->modeSteps.bestResults, delta);
  QkLockRelease(d->maintenanceSnapResultsLock);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aJa,%f,%f", delta,
                        static_cast<double>(d->driftEstimate));
  fp.driftChange = 0.0;
  return EQkOk;
}

s32 HandOverClockTermNs(double metres) {
  return static_cast<s32>(metres * 1e9 / kQkHandOverNsDivisor);
}

s32 HandOverAltitudeRequest(u32 fixes, u32 fivePlusFixes, double sigma) {
  if (fivePlusFixes == 0 || fixes / fivePlusFixes > 2 || sigma > 3.0) return 2;
  return 1;
}

bool HandOverFixUsable(double height, u32 satellites) {
  return height <= kQkHandOverMaxHeight && height >= kQkHandOverMinHeight && satellites >= 3;
}

int UpdateClockBiasFineSync(void*, void* context, int previous) {
  static const char* const kFn = "UpdateClockBiasFineSync";
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  const TQkAgpsTime sync = d->coldStart.syncTime;
  // The stored position becomes the reference location.
  d->refEcef[0] = fp.position.x;
  d->refEcef[1] = fp.position.y;
  d->refEcef[2] = fp.position.z;
  QkAgpsWordOr(d->dataUpdated, kQkDataUpdatedRefLocation);
  fp.lastPositionSource = 3;
  FmUpdateData(d);
  AutonomousWeekUpdateRollover(&d->modeSteps.bestResults.time, &sync);
  AutonomousWeekUpdateRollover(&d->modeSteps.bestResultsPoint.time, &sync);
  FmUpdateData(d);
  fp.handedOver = fp.position;
  FmCreateTracking(d);

  TQkAidingList aiding{};
  int result = CalcAidingTracking(d->tracking, &sync, fp.elevationMaskInUse * kDegToRad,
                                  &aiding, 11, 1, 1);
  u32 withEphemeris = 0, withoutEphemeris = 0, longTerm = 0;
  CalculateNumSatsInAiding(aiding, &withEphemeris, &withoutEphemeris, &longTerm);
  fp.orbitDataCount = withEphemeris > longTerm ? withEphemeris : longTerm;
  const u8 downloaded = d->coldStart.firstInputs.downloadedCount != nullptr
                            ? *d->coldStart.firstInputs.downloadedCount
                            : 0;
  if (withEphemeris < 3 && longTerm < 3) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aJb,%u,%u,%d", withEphemeris,
                          longTerm, downloaded);
    result = EQkGeneralError;
  } else {
    u32 syncMask = 0;
    u16 aided = 0;
    const TQkRawResults& best = d->modeSteps.bestResults;
    for (u16 i = 0; i < aiding.count && i < kQkAidingEntries; ++i) {
      const TQkSatAiding& a = aiding.entries[i];
      const char* source = (a.flags & 0x11) != 0   ? "By Ephemeris"
                           : (a.flags & 0x04) != 0 ? "By LongTermEphemeris"
                                                   : "By Almanac";
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aJc,%d,%s,%d", a.svid, source,
                            static_cast<int>(a.elevation / kQkAidingElevationScale *
                                             kRadToDegLog));
      if ((a.flags & 0x15) == 0 || a.svid < 1 || a.svid > 32) continue;
      syncMask |= 1u << (a.svid - 1);
      for (u16 k = 0; k < best.count && k < kQkRawMeasurements; ++k) {
        if (best.measurements[k].svid == a.svid) {
          ++aided;
          break;
        }
      }
    }
    std::atomic_ref<u32>(d->coldStart.frames.syncSatMask).store(syncMask);
    fp.aidedMeasured = static_cast<u8>(aided);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aJd,%d,%s,%d,%s", aided,
                          aided == 1 ? " has" : "s have", aiding.count - aided,
                          aiding.count - aided == 1 ? "doesn't has" : "don't have");
    // The clock bias moves every time tag and measurement.
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aJe,%d,%d", fp.clockBiasMs,
                          fp.clockBiasNs);
    AutonomousWeekUpdateRollover(&d->calibrationPoint.time, &sync);
    ClkAddBias(&d->calibrationPoint.time, fp.clockBiasNs, fp.clockBiasMs, 0.0);
    ClkAddBias(&d->modeSteps.bestResultsPoint.time, fp.clockBiasNs, fp.clockBiasMs, 0.0);
    ClkAddBias(&d->modeSteps.bestResults.time, fp.clockBiasNs, fp.clockBiasMs, 0.0);
    UpdateResults(d, fp.clockBiasNs, fp.clockBiasMs);
    UpdateNcfixTrackList(d, &d->coldStart.lastResults, &aiding, d->coldStart.resultTimes,
                         fp.clockBiasNs, fp.clockBiasMs);
    fp.clockBiasValid = 1;
    result = UpdateCalibrationTimeMS(d, d->calibrationPoint, 1);
    if (result >= 0) {
      for (int s = 0; s < kQkRawMeasurements; ++s) {
        if (d->coldStart.downloadMeasurements[s].svid != 0) {
          AutonomousWeekUpdateRollover(&d->coldStart.resultTimes[s], &sync);
        }
      }
      return result;
    }
  }
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aJf,%d", result);
  ++d->coldStart.frames.requiredCount;
  return result;
}

int RawAidingFilesSave(void*, void*, int previous) { return previous; }

int SyncSMTermination(void*, void* context, int previous) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d != nullptr && d->coldStart.firstPosition.handOverActive != 0) {
    std::atomic_ref<u32>(d->coldStart.frames.syncSatMask).store(0);
  }
  return previous;
}
