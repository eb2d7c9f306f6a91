// The hand-over of the unaided first position (see the header).
#include "coldstart/hand_over.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "coldstart/shared_steps.h"
#include "common/history.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "engine/calibration.h"
#include "engine/dpm.h"
#include "engine/drift.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/mode_common.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "hardware/hw_time.h"
#include "position/aiding.h"
#include "position/fix_prediction.h"
#include "position/geodesy.h"
#include "position/predicted_sat_info.h"
#include "records/agps_data.h"
#include "records/aiding_list.h"
#include "tracknav/tracking_api.h"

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
  d->initialPositionSource = kQkPositionSourceAiding;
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
    // The history's snap start moves with the history (its ticks stay), so that the fix of the
    // newest entry can be tied to the counter.
    ClkAddBias(&d->measureHistorySnapshot.time, fp.clockBiasNs, fp.clockBiasMs, 0.0);
    UpdateResults(d, fp.clockBiasNs, fp.clockBiasMs);
    UpdateNcfixTrackList(d, &d->coldStart.lastResults, &aiding, d->coldStart.resultTimes,
                         fp.clockBiasNs, fp.clockBiasMs);
    fp.clockBiasValid = 1;
    result = UpdateCalibrationTimeMS(d, d->calibrationPoint, 1);
    if (result >= 0) {
      // Snaps are scheduled from the snapshot: without the bias there, a hot start that follows
      // a failed first navigation would search on the clock of the time sync, ms off.
      d->calibrationSnapshot = d->calibrationPoint;
      d->calibrationSnapshotUncertainty = 1;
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

namespace {

constexpr double kRadToDegPosition = 57.29577957855229;
constexpr s32 kModeProbe = 16;
constexpr s32 kModeSingle = 18;
constexpr s32 kModeHistory = 274;
constexpr s32 kModeHistoryPredicted = 282;
constexpr s32 kTimeUncertaintyComputing = 125000;
constexpr s32 kTimeUncertaintyFixed = 500;
constexpr u32 kFmStateHeightDatabase = 0x200000;

static_assert(sizeof(TQkFixHistoryEntry) == kQkFixRecordBytes);
static_assert(sizeof(TQkFixPrediction) == sizeof(TQkStartTrajectory));

// Adds the short-snap request bytes to a navigation mode word.
u32 WithRequestBytes(const TQkAgpsData* d, s32 mode) {
  u32 word = static_cast<u32>(mode);
  if (d->shortSnap[0] != 0) word += 2048;
  if (d->shortSnap[1] != 0) word += 1024;
  return word;
}

// One tracking-navigation solution of raw into nav, from a start record (may be null: zero),
// with the reset words 0. The navigation's result; a refused call leaves nav a non-fix.
int Navigate(TQkAgpsData* d, const TQkRawResults& raw, TQkNavResult* nav, s32 altitudeMode,
             u32 mode, const TQkFixPrediction* start) {
  TQkStartTrajectory initial{};
  if (start != nullptr) std::memcpy(initial.terms, start, sizeof initial.terms);
  *nav = TQkNavResult{};
  float errorEstimate = 0.0f;
  u32 decision = 0;
  s16 altitude = d->initialAltitude;
  u32 out = 0;
  const int rc = QkTrackingNavigationPosition(d, 0, &raw, nav, &errorEstimate, initial,
                                              static_cast<u32>(altitudeMode), mode, 0, 0,
                                              &decision, &altitude, &out, nullptr);
  if (rc == EQkInvalidArgument || rc == EQkNoMemory) nav->status = kQkNavNoFix;
  if (!(nav->errorEstimate > 0.0)) nav->errorEstimate = errorEstimate;
  return rc;
}

bool Fixed(int rc, const TQkNavResult& nav) { return rc >= 0 && nav.status == kQkNavFix; }

// Geodetic position of a fix in degrees and metres.
void Geodetic(const TQkNavResult& nav, double out[3]) {
  out[0] = nav.latitude * kRadToDegPosition;
  out[1] = nav.longitude * kRadToDegPosition;
  out[2] = nav.height;
}

// The altitude mode FmCheckAndSetAltParams gives for a fix; false when it failed.
bool CheckAltitude(TQkAgpsData* d, const TQkNavResult& nav, s32* mode) {
  double position[3];
  Geodetic(nav, position);
  u8 chosen = 0;
  if (FmCheckAndSetAltParams(d, position, nav.secondUncertainty, nav.errorEstimate, nav.hdop,
                             &chosen) < 0) {
    return false;
  }
  *mode = chosen;
  return true;
}

u32 SyncSatellitesIn(const TQkRawResults& raw, u32 syncMask) {
  u32 n = 0;
  const u16 count = raw.count < kQkRawMeasurements ? raw.count : kQkRawMeasurements;
  for (u16 i = 0; i < count; ++i) {
    const int s = raw.measurements[i].svid;
    if (s >= 1 && s <= 32 && (syncMask & (1u << (s - 1))) != 0) ++n;
  }
  return n;
}

void WriteLastPosition(TQkAgpsData* d, const TQkNavResult& nav, const TQkAgpsTime& time) {
  d->positionSource = 2;
  d->lastPosition.timestamp = time;
  d->lastPosition.latitude = nav.latitude * kRadToDegPosition;
  d->lastPosition.longitude = nav.longitude * kRadToDegPosition;
  d->lastPosition.altitude = nav.height;
  d->coldStart.firstPosition.lastPositionSource = 2;
  d->initialPositionSource = kQkPositionSourceLast;
}

// The limits of the configuration are only logged: a fix above one stays in the fit.
void LogDops(const TQkAgpsData* d, const TQkNavResult& nav, const char* fn) {
  if (nav.satellitesUsed > d->maxSatForDopLimit) return;
  if (nav.vdop > d->vdopLimit || nav.pdop > d->gdopLimit || nav.hdop > d->hdopLimit) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, fn, "aLd,%f,%f,%f", nav.vdop, nav.pdop,
                          nav.hdop);
  }
}

struct HistoryFit {
  u32 fixes = 0;
  u32 fourSats = 0;
  u32 fivePlus = 0;
  double weightSum = 0.0;
  u32 records = 0;
  bool usedEntry = false;
  TQkRawResults last{};  // the newest entry that entered the fit
  TQkAgpsTime lastTime{};
};

// The fixes of the measurement history (oldest first) into the fix records; the fit of their
// prediction and the navigation of the newest used entry from it. *driftFitted: the fixes
// carried a drift for the fit. 0; -3 with fewer than 3 fixes.
int FitHistory(TQkAgpsData* d, u32 n, u32 ephemerisMask, bool probed, double* clockTerm,
               double* driftTerm, bool* driftFitted, u8 driftAdopted) {
  static const char* const kFn = "CalculateFirstPosition";
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  const u32 syncMask = QkAgpsWordLoad(d->coldStart.frames.syncSatMask);
  const u32 minimum = fp.aidedMeasured < 6 ? fp.aidedMeasured : 6;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLa,%u,%u", n, minimum);
  if (n > kQkFixRecordsMax) n = kQkFixRecordsMax;
  auto* records = reinterpret_cast<TQkFixHistoryEntry*>(fp.fixRecords);
  TQkAgpsTime t0{};
  void* newest = nullptr;
  if (QkHistoryGet(d->measureHistory, 0, &newest) >= 0 && newest != nullptr) {
    t0 = static_cast<const TQkRawResults*>(newest)->time;
  }
  HistoryFit fit;
  bool altitudeChecked = probed;
  const bool lastValid = d->lastValidPosition.timestamp.week != 0;
  for (s32 age = 1 - static_cast<s32>(n), index = 0; age <= 0; ++age, ++index) {
    void* slot = nullptr;
    if (QkHistoryGet(d->measureHistory, age, &slot) < 0 || slot == nullptr) continue;
    TQkRawResults entry = *static_cast<const TQkRawResults*>(slot);
    if (SyncSatellitesIn(entry, syncMask) < minimum || (syncMask == 0 && minimum != 0)) {
      continue;
    }
    RemoveSatellitesWithoutEphemeris(&entry, ephemerisMask);
    FmCreateTracking(d);
    d->shortSnap[0] = d->shortSnap[1] = 0;
    AdjustRawResultsMeasurements(&entry, d->driftEstimate);
    TQkNavResult& nav = d->navResult;
    int rc = Navigate(d, entry, &nav, fp.altitudeMode, kModeHistory, nullptr);
    if (!altitudeChecked && lastValid && Fixed(rc, nav) && nav.satellitesUsed > 3) {
      const s32 before = fp.altitudeMode;
      if (CheckAltitude(d, nav, &fp.altitudeMode) && fp.altitudeMode != before) {
        FmCreateTracking(d);
        d->shortSnap[0] = d->shortSnap[1] = 0;
        rc = Navigate(d, entry, &nav, fp.altitudeMode, kModeHistory, nullptr);
      }
      altitudeChecked = true;
    }
    if (rc < 0 && (QkAgpsWordLoad(d->fmState) & kFmStateHeightDatabase) != 0 &&
        fp.altitudeMode == kQkAltitudeModeTerrain) {
      rc = Navigate(d, entry, &nav, kQkAltitudeModeFree, kModeHistory, nullptr);
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "e2C,%s",
                            rc >= 0 ? "suceess" : "failed");
    }
    if (index % 5 == 0) QkTimeSleep(1);
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLb,%d%s", rc,
                            nav.status == 11 ? " on poor hdop" : ".");
      continue;
    }
    if (!HandOverFixUsable(nav.height, nav.satellitesUsed)) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLc,%f,%d", nav.height,
                            nav.satellitesUsed);
      continue;
    }
    LogDops(d, nav, kFn);
    if (nav.status != kQkNavFix) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLe,%d", nav.status);
      continue;
    }
    ++fit.fixes;
    if (nav.satellitesUsed >= 4) {
      const double sigma = nav.errorEstimate > 1e-9 ? nav.errorEstimate : 1e-9;
      fit.weightSum += 1.0 / sigma;
      ++(nav.satellitesUsed >= 5 ? fit.fivePlus : fit.fourSats);
    }
    TQkFixHistoryEntry& r = records[fit.records++];
    for (int k = 0; k < 3; ++k) r.ecef[k] = nav.ecef[k];
    r.velocity[0] = nav.velocity[0];
    r.velocity[1] = nav.velocity[2];
    r.velocity[2] = nav.velocity[1];
    r.driftTerm = nav.clockDrift;
    r.clockBias = nav.clockBias;
    QkTimeDiffDouble(&entry.time, &t0, &r.time);
    r.hdop = nav.hdop;
    r.uncertainty = nav.errorEstimate;
    r.height = nav.height;
    fp.lastFixTime = entry.time;
    fit.last = entry;
    fit.lastTime = entry.time;
    fit.usedEntry = true;
  }
  if (fit.records < 3) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aLf,%u", fit.records);
    *clockTerm = 0.0;
    *driftTerm = 0.0;
    return EQkGeneralError;
  }
  const double sigma = 1.0 / (fit.weightSum > 1e-9 ? fit.weightSum : 1e-9);
  TQkFixPrediction prediction{};
  QkTrackingPredictFFPos(d->workPad, d->workPadSize, records, fit.records, &prediction);
  *clockTerm = prediction.clockBias;
  *driftTerm = driftAdopted != 0 ? 0.0 : prediction.driftTerm;
  // A freshly created tracking reports no drift on its first solution: fixes that all carry
  // none leave the drift to the first position.
  bool driftSeen = false;
  for (u32 i = 0; i < fit.records; ++i) driftSeen = driftSeen || records[i].driftTerm != 0.0;
  *driftFitted = driftSeen;
  prediction.clockBias = 0.0;
  prediction.driftTerm = 0.0;
  FmCreateTracking(d);
  d->shortSnap[0] = d->shortSnap[1] = 0;
  const int rc = Navigate(d, fit.last, &d->navResult, 0, kModeHistoryPredicted, &prediction);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLg,%u,%u,%u,%f,%d", fit.fixes,
                        fit.fourSats, fit.fivePlus, sigma, rc);
  d->rawResults = fit.last;
  fp.altitudeRequest = HandOverAltitudeRequest(fit.fixes, fit.fivePlus, sigma);
  d->navControl &= ~1u;
  const TQkNavResult& nav = d->navResult;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLh,%f,%f,%f", nav.ecef[0],
                        nav.ecef[1], nav.ecef[2]);
  WriteLastPosition(d, nav, fit.lastTime);
  return rc < 0 ? rc : EQkOk;
}

// Clears what the time-of-week recovery and the sky download kept for this pass; the frame
// jobs' bit buffers stay theirs.
void ClearDownloadState(TQkAgpsData* d) {
  TQkColdStartState& cs = d->coldStart;
  std::memset(&cs.tow, 0, sizeof cs.tow);
  TQkFrameStore& f = cs.frames;
  u8* bits = f.bitBuffer;
  u8* soft = f.softBuffer;
  const u32 size = f.bitBufferSize;
  const u32 syncMask = QkAgpsWordLoad(f.syncSatMask);
  std::memset(&f, 0, sizeof f);
  f.bitBuffer = bits;
  f.softBuffer = soft;
  f.bitBufferSize = size;
  f.syncSatMask = syncMask;  // the termination decides about it
  cs.syncTime = TQkAgpsTime{};
  cs.ownWeek = 0;
  cs.firstPosition.lastFixTime = TQkAgpsTime{};
}

// The counter point that the fix's clock term belongs to. The history fit predicts the clock
// at the newest history entry; the saved best snap may be seconds older, and the counter runs
// at the oscillator's rate (0.8 ppm is 0.8 us a second), so the term is applied at the newest
// entry: the history's snap start moved on by the entry's block offset, in counter ticks of
// the snap's own sample clock. The best snap's point when there is no history or no snapshot.
TQkHwTimePoint FixCounterPoint(TQkAgpsData* d, bool history) {
  TQkHwTimePoint point = d->modeSteps.bestResultsPoint;
  if (!history || d->measureHistorySnapshot.ticks == 0 || d->measureHistory == nullptr ||
      d->hardware == nullptr) {
    return point;
  }
  void* newest = nullptr;
  if (QkHistoryGet(d->measureHistory, 0, &newest) < 0 || newest == nullptr) return point;
  const TQkAgpsTime entry = static_cast<const TQkRawResults*>(newest)->time;
  double offset = 0.0;
  QkTimeDiffDouble(&entry, &d->measureHistorySnapshot.time, &offset);
  if (!(offset >= 0.0 && offset < kQkHandOverMaxBlockOffsetS)) return point;
  TQkHwTimePoint at = d->measureHistorySnapshot;
  QkHardwareTimeHwAdd(d->hardware, &at, offset, 0.0);
  at.time = entry;
  return at;
}

// The modes that follow schedule their snaps from the calibration snapshot and have the chip
// take the request's drift off: both get what the fix corrected, or the first tracking snaps
// open their windows on the clock of the time sync (ms off) and a kHz off in Doppler. The
// cold start measured its Dopplers with the chip taking the request's drift off (a saved
// calibration, or the initial drift), so the estimate is on top of it: the sum is the
// oscillator's error, which becomes both the chip's drift and the estimate (as after an
// accepted hot-start fix).
void HandOverToTracking(TQkAgpsData* d, const TQkHwTimePoint& point) {
  d->calibrationSnapshot = point;
  d->calibrationSnapshotUncertainty = 1;
  TQkSnapRequest& r = d->snapRequest;
  const float total = r.tcxoDrift + d->driftEstimate;
  if (std::isfinite(total)) {
    r.tcxoDrift = total;
    d->driftEstimate = total;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "CalculateFirstPosition", "aLq,%f",
                        static_cast<double>(r.tcxoDrift));
}

// A failed first navigation leaves the stored first position standing: it becomes the last
// position (at its snap's time, on the clock its bias corrected), its drift change is taken if
// the fit path has not taken it yet (never twice) and goes to the chip with the estimate, so
// that the mode that follows starts from the first position instead of the unaided start all
// over again. False, nothing changed, when no usable first position is stored.
bool HandOverStoredFirstPosition(TQkAgpsData* d) {
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  TQkLla lla{};
  if (fp.clockBiasValid == 0 || Ecef2Lla(&fp.position, &lla) < 0 ||
      !HandOverFixUsable(lla.height, 3)) {
    return false;
  }
  if (fp.driftChange != 0.0) {
    d->driftEstimate = static_cast<float>(d->driftEstimate + fp.driftChange);
    fp.driftChange = 0.0;
  }
  TQkNavResult position{};
  position.latitude = lla.latitude;
  position.longitude = lla.longitude > std::numbers::pi ? lla.longitude - 2.0 * std::numbers::pi : lla.longitude;
  position.height = lla.height;
  WriteLastPosition(d, position, d->modeSteps.bestResults.time);
  fp.handedOver = fp.position;
  HandOverToTracking(d, d->calibrationSnapshot);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "CalculateFirstPosition", "aLr,%f,%f,%f",
                        fp.position.x, fp.position.y, fp.position.z);
  return true;
}

}  // namespace

int CalculateFirstPosition(void*, void* context, int previous) {
  static const char* const kFn = "CalculateFirstPosition";
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkFirstPositionState& fp = d->coldStart.firstPosition;
  // 1. Raised priority for the whole computation.
  FmDpmStop(d, d->fmThread);
  FmDpmStart(d, d->fmThread, kQkFmRaisedLevel, 0, kQkFmRaisedImportance);
  FmSetBasePriority(d, d->basePriority1);
  // 2. The satellites' aiding at the calibrated time.
  const TQkAgpsTime calibrated = d->calibrationPoint.time;
  CalcAidingTracking(d->tracking, &calibrated, fp.elevationMaskInUse * kDegToRad,
                     &d->snapRequest.aiding, 11, 0, 0);
  fp.timeUncertainty = kTimeUncertaintyComputing;
  // 3. Satellites and the source of the fix.
  u32 mask = 0;
  AddValidEphemerisMask(d, &mask);
  mask |= QkAgpsWordLoad(d->coldStart.frames.syncSatMask);
  u32 n = 0;
  if (d->measureHistory != nullptr) QkHistoryCount(d->measureHistory, &n);
  TQkRawResults* source = &d->modeSteps.bestResults;
  if (n > 0) {
    void* newest = nullptr;
    if (QkHistoryGet(d->measureHistory, 0, &newest) >= 0 && newest != nullptr) {
      source = static_cast<TQkRawResults*>(newest);
    } else {
      n = 0;
    }
  }
  d->rawResults = TQkRawResults{};
  d->navResult = TQkNavResult{};
  int result = EQkOk;
  double clockTerm = 0.0, driftTerm = 0.0;
  bool fitted = false;
  // 4. Early drift adoption: the fit cannot tell the drift with three satellites, nor without
  // a history.
  u8 driftAdopted = 0;
  if (fp.orbitDataCount == 3 || n == 0) {
    TQkRawResults* p = source;
    result = UseInitialPositionDrift(d, &p, fp.orbitDataCount == 3 ? n : 0);
    driftAdopted = 1;
  }
  if (result >= 0) {
    // 5. Altitude probe on the saved best snap when a last valid position is stored.
    FmCreateTracking(d);
    bool probed = false;
    if (d->lastValidPosition.timestamp.week != 0) {
      const s32 before = fp.altitudeMode;
      d->rawResults = d->modeSteps.bestResults;
      if (d->rawResults.count >= 4) {
        FmCreateTracking(d);
        AdjustRawResultsMeasurements(&d->rawResults, d->driftEstimate);
        TQkNavResult probe{};
        const int rc = Navigate(d, d->rawResults, &probe, kQkAltitudeModeFree,
                                WithRequestBytes(d, kModeProbe), nullptr);
        if (rc >= 0 && probe.satellitesUsed > 3 && CheckAltitude(d, probe, &fp.altitudeMode)) {
          probed = true;
        } else {
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLi,%d,%d", rc,
                                probe.satellitesUsed);
        }
      }
      FmCreateTracking(d);
      if (fp.altitudeMode == kQkAltitudeModeFree) fp.altitudeMode = before;
    }
    if (n > 0) {
      // 6. The fit over the history.
      bool driftFitted = false;
      result = FitHistory(d, n, mask, probed, &clockTerm, &driftTerm, &driftFitted, driftAdopted);
      fitted = result >= 0 && driftFitted;
    } else {
      // 7. The saved best snap alone.
      TQkRawResults& raw = *source;
      RemoveSatellitesWithoutEphemeris(&raw, mask);
      AdjustRawResultsMeasurements(&raw, d->driftEstimate);
      const int rc = Navigate(d, raw, &d->navResult, fp.altitudeMode,
                              WithRequestBytes(d, kModeSingle), nullptr);
      d->rawResults = raw;
      fp.lastFixTime = raw.time;
      u8 request = 0;
      FmUpdateAltRequestFlag(d, &d->navResult, 0, &request);
      fp.altitudeRequest = request;
      clockTerm = d->navResult.clockBias;
      if (d->navResult.satellitesUsed > 2) {
        if (rc >= 0 && d->navResult.status == kQkNavFix) {
          WriteLastPosition(d, d->navResult, raw.time);
        }
        if (rc < 0) result = rc;
      } else {
        result = EQkAgpsErrNav;
      }
    }
    // 8. Late drift adoption from the fit (or the first position's drift after a failed fit).
    if (n > 0 && driftAdopted == 0) {
      const double v = fitted ? driftTerm * 1e6 / kC : fp.driftChange;
      d->driftEstimate = static_cast<float>(d->driftEstimate + v);
      fp.driftChanged = 1;
      fp.driftChange = 0.0;
      const double limit = d->driftUpdateMinDiffForSave * 1e6 / kQkL1Hz;
      if (std::fabs(v) > limit) fp.largeDriftStep = 1;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLj,%f,%s", v,
                            fitted ? "History Measures" : " Initial Pos");
    }
  }
  // 9. The clock and the calibration move by the fix's clock term.
  d->initialAltitude = static_cast<s16>(0x8000);
  const s32 status = d->navResult.status;
  if (result >= 0 && (status == kQkNavFix || status == 5)) {
    const s32 ns = HandOverClockTermNs(clockTerm);
    fp.clockBiasMs = 0;
    fp.clockBiasNs = ns;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLk,%f,%d", clockTerm, ns);
    d->rawResults.state = 2;
    TQkHwTimePoint point = FixCounterPoint(d, n > 0);
    ClkAddBias(&d->calibrationPoint.time, ns, 0, 0.0);
    ClkAddBias(&point.time, ns, 0, 0.0);
    d->modeSteps.bestResultsPoint = point;
    UpdateCalibrationTimeUS(d, point, 1);
    HandOverToTracking(d, point);
    fp.handedOver = TQkEcef{d->navResult.ecef[0], d->navResult.ecef[1], d->navResult.ecef[2]};
    // The published fix carries an error estimate. A navigation freshly started from the
    // history's prediction reports its start value (1000 m) or none: the fix that refines the
    // first position is no worse than it, whose estimate the solver computed.
    double& error = d->navResult.errorEstimate;
    const bool own = std::isfinite(error) && error > 0.0 && error <= fp.errorEstimate;
    if (fp.errorEstimate > 0.0 && !own) error = fp.errorEstimate;
    fp.timeUncertainty = kTimeUncertaintyFixed;
    if (d->predictedSatInfo != nullptr) QkPredictedSatInfoElevetionClearAll(d->predictedSatInfo);
    FmSatResultsListClear(d);
    fp.firstFixFailed = 0;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLl,%d,%d", status,
                          d->navResult.satellitesUsed);
  } else {
    // 10.
    FmSatResultsListClear(d);
    fp.firstFixFailed = 1;
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aLm,%d,%d,%d,%d",
                          d->navResult.satellitesUsed, d->rawResults.count, status, result);
    HandOverStoredFirstPosition(d);
  }
  // 11. The hand-over byte, the system time and the publication.
  fp.handOverRequested = 1;
  fp.handOverActive = fp.handOverRequested;
  fp.driftChanged = 1;
  TQkHwTimePoint now{};
  const int read = FmGetHardwareTime(d, &d->calibrationPoint, &now);
  if (read != EQkSystemResumes) {
    if (read >= 0) {
      d->modeSteps.bestResultsPoint = now;
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLn,%u,%u,%u", now.time.week,
                            now.time.seconds, now.time.nanoseconds);
      QkTimeSystemSet(&now.time, 1);
      UpdateRtcBias(d, now.time, now.ticks);
      if (d->updateSystemTime != 0) QkTimeSystemUpdate();
    }
    fp.timeSet = 1;
    std::atomic_ref<u8>(d->timeSync).store(1);
    if (d->maintenanceThread != nullptr) QkThreadEventSignal(d->maintenanceThread);
    if (d->timeSyncEvent != nullptr) QkEventSignal(d->timeSyncEvent);
    if (read >= 0) {
      if (fp.trackingPadAttach == 1 && status == kQkNavFix && d->tracking != nullptr) {
        const u32 prediction = TrackingPredictionMemSize();
        if (d->workPadSizeInUse == d->workPadSize && d->workPadSize > prediction) {
          d->workPadSizeInUse = d->workPadSize - prediction;
        }
        QkTrackingSetWorkPadParams(d->tracking, d->workPad, d->workPadSizeInUse,
                                   d->predictedSatInfo, d->navigationHistory, d);
        fp.trackingPadAttach = 0;
      }
      const u8 noLast = d->lastPositionMissing;
      QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding,
                          noLast >= 2 ? 0 : static_cast<u8>(1 - noLast));
    }
  }
  // 12. The pass's download state goes; the priority falls back.
  ClearDownloadState(d);
  FmSetBasePriority(d, d->basePriority);
  FmDpmStop(d, d->fmThread);
  return EQkOk;
}

namespace {
using Row = TQkStateMachineState;
using Tr = TQkStateMachineTransition;
const Tr kClockBiasFailed[] = {{EQkExitMode, 2}, {kQkStateAnyFailure, 2}};
const Row kPositionSyncRows[] = {
    {EQkStateKindActionWithTransitions, {.action = UpdateClockBiasFineSync}, 0, nullptr, 2,
     kClockBiasFailed, nullptr, "UpdateClockBiasFineSync"},
    {EQkStateKindAction, {.action = CalculateFirstPosition}, 0, nullptr, 0, nullptr, nullptr,
     "CalculateFirstPosition"},
    {EQkStateKindAction, {.action = RawAidingFilesSave}, 0, nullptr, 0, nullptr, nullptr,
     "RawAidingFilesSave"},
    {EQkStateKindAction, {.action = SyncSMTermination}, 0, nullptr, 0, nullptr, nullptr,
     "SyncSMTermination"},
};
}  // namespace

const TQkStateMachine PositionSyncSM = {"PositionSyncSM", kPositionSyncRows,
                                        QkStateMachineRows(kPositionSyncRows)};
