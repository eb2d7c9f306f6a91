// Repair of the hot-start fix (see the header).
#include "trackmodes/low_quality.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/jobs_executor.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "position/aiding.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "engine/mode_common.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_nc.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/track_common.h"
#include "trackmodes/track_filters.h"

namespace {

using namespace trackcommon;

constexpr double kLight = 299792448.0;
constexpr double kCodeDopplerRatio = 1023000.0 / 1575420000.0;
constexpr u32 kFmStateTerrainHeight = 0x200000;
constexpr u16 kSnapLength = 512;
constexpr u8 kCorrelationMode = 2;
constexpr u16 kGates = 15;

void Log(u32 level, const char* fn, const char* format, auto... args) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format, args...);
}

double DiffSeconds(const TQkAgpsTime& a, const TQkAgpsTime& b) {
  return (static_cast<double>(a.week) - b.week) * 604800.0 +
         (static_cast<double>(a.seconds) - b.seconds) +
         (static_cast<double>(a.nanoseconds) - b.nanoseconds) * 1e-9;
}

// Runs navigation call number with the tracking re-created; altitude mode as chosen.
void SetAltitudeMode(TQkAgpsData* d, u32 mode) {
  if (d->tracking != nullptr) d->tracking->altitudeMode = mode;
}

const TQkSatAiding* AidingEntry(const TQkAidingList& list, int svid) {
  const u16 n = std::min<u16>(list.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    if (list.entries[i].svid == svid) return &list.entries[i];
  }
  return nullptr;
}

}  // namespace

double LowQualityChannelCodePhase(double codePhase, double doppler, double dt) {
  double c = codePhase - dt * doppler * kCodeDopplerRatio;
  // The carried phase may fall more than one code period below zero over a long gap: the
  // phase is taken modulo the code, never by a single wrap.
  c = std::fmod(c, 1023.0);
  if (c < 0.0) c += 1023.0;
  c = std::floor(2.0 * c + 0.5) / 2.0;
  c = std::fmod(c + 2.5, 1023.0);
  return c;
}

int LowQualityPowerRow(const TQkAgpsData* d, int svid) {
  const TQkHotStartState& s = d->hotStart;
  for (u16 i = 0; i < std::min<u16>(s.snrCount, kQkRawMeasurements); ++i) {
    if (s.snr[i].svid != svid) continue;
    const double level = static_cast<double>(s.snr[i].snr) - 153.0412 + 2.0;
    if (level >= -123.0) return 0;
    if (level <= -159.0) return 6;
    return static_cast<int>(6.0 - (level + 159.0) / 6.0);
  }
  return 0;
}

int LowQualityAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  const char* fn = "LowQualityAidingHelper";
  TQkSnapRequest& r = d->snapRequest;
  const TQkRawResults& raw = d->rawResults;
  r.sampleRate = static_cast<u16>(kGates | (kCorrelationMode << 8));
  u16 maxSats = kQkCorrChannels;
  if (d->hardware != nullptr) QkHardwareSnapMaxSats(d->hardware, &r, &maxSats);
  maxSats = std::clamp<u16>(maxSats, 2, kQkCorrChannels);
  u16 count = std::min<u16>(raw.count, kQkRawMeasurements);
  if (count > 12) --count;
  count = std::min<u16>(count, static_cast<u16>(maxSats - 1));  // room for the noise channel
  if (count == 0) {
    Log(QKLOG_ERROR, fn, "aIk");
    return EQkGeneralError;
  }
  TQkAidingList list{};
  const double mask = static_cast<double>(d->agpsElevationLimitDeg[0]) * M_PI / 180.0;
  CalcAidingTracking(d->tracking, &r.snapStart.time, mask, &list, 11, 1, 0);
  r.aiding = list;
  TQkAidingList unmasked{};
  bool unmaskedReady = false;
  const double dt = DiffSeconds(r.snapStart.time, raw.time);
  const u16 listed = std::min<u16>(list.count, kQkAidingEntries);
  for (u16 k = 0; k < count; ++k) {
    const TQkSatMeasurement& m = raw.measurements[k];
    TQkSnapChannel& ch = r.channels[k];
    ch = TQkSnapChannel{};
    ch.svid = static_cast<u8>(m.svid);
    ch.doppler = m.doppler;
    ch.codePhase = LowQualityChannelCodePhase(m.codePhase, m.doppler, dt);
    if (r.snapLength <= kSnapLength || m.doppler == 0.0f) {
      ch.rangeMigration = 0x7FFF;
    } else {
      const double ms = 1.0 / (2.0 * std::fabs(m.doppler) * 1023.0 / 1575420000.0) + 0.5;
      ch.rangeMigration = static_cast<s16>(std::min(ms, 32766.0) * (m.doppler > 0 ? 1 : -1));
    }
    // The satellite's own travel time sets its bit edge: one below the elevation mask is
    // looked up in a list down to the horizon (another satellite's range would put the edge up
    // to 15 ms off); one the tracking cannot predict at all gets no offset.
    const TQkSatAiding* a = AidingEntry(list, m.svid);
    if (a == nullptr) {
      if (!unmaskedReady) {
        CalcAidingTracking(d->tracking, &r.snapStart.time, 0.0, &unmasked, 11, 1, 0);
        unmaskedReady = true;
      }
      a = AidingEntry(unmasked, m.svid);
    }
    if (a != nullptr && std::isfinite(a->range)) {
      ch.bitEdgeOffset =
          static_cast<s16>(std::lround((static_cast<double>(a->range) / kLight - 0.08) * 1000.0));
    } else {
      ch.bitEdgeOffset = 0;
      Log(QKLOG_WARNING, fn, "aJi,%d", static_cast<int>(m.svid));
    }
    const int row = LowQualityPowerRow(d, m.svid);
    ch.exponent1 = gPowerManagmentTable[row][kCorrelationMode / 2];
    const double f = static_cast<double>(m.doppler);
    ch.ncoWord = f > 0.0 ? static_cast<u32>(16777215.0 - f / 1023000.0 * 16777215.0)
                         : static_cast<u32>(-f / 1023000.0 * 16777215.0);
  }
  u8 present[34] = {};
  for (u16 i = 0; i < listed; ++i) {
    const s8 sv = list.entries[i].svid;
    if (sv >= 1 && sv <= 32) present[sv] = 1;
  }
  u8 noise = 33;
  for (u8 sv = 1; sv <= 32; ++sv) {
    if (present[sv] == 0) {
      noise = sv;
      break;
    }
  }
  TQkSnapChannel& n = r.channels[count];
  n = TQkSnapChannel{};
  n.svid = noise;
  n.rangeMigration = 0x7FFF;
  n.exponent1 = 5;
  r.noiseReferenceSvid = noise;
  r.channelCount = static_cast<u16>(count + 1);
  r.detectorChannelCount = static_cast<u16>(count + 1);
  return EQkOk;
}

int HandleLowQualitySolutionPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.gridPeriod = 1;
  r.snapLength = kSnapLength;
  r.requestedLength = kSnapLength;
  r.blockLength = 0;
  r.gridOffset = 0.68f;
  r.sampleRate = kGates;
  r.sampleFormat = 0;
  d->currentSnapType = kQkSnapTypeNone;
  return EQkOk;
}

int LowQualitySolutionRequestSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  return FmRequestSnap(d, 1, LowQualityAidingHelper);
}

TQkHwTimePoint LowQualitySnapTimePoint(TQkAgpsData* d) {
  const TQkSnapRequest& r = d->snapRequest;
  TQkHwTimePoint point = r.snapStart;
  // A late-revision chip starts a correlation snap early by the AGC settling time: the start's
  // counter value moved back, its time stayed that of the first sample used. As a calibration
  // (the hand-over of the fix makes it one) the counter value must be the time's own, or the
  // engine clock ends the settling time (20 ms) off.
  if (d->hardware != nullptr && r.captureMode == kQkCaptureCorrelation && d->lateRevision != 0 &&
      r.agcTime != 0) {
    const f32 drift = d->trackingActive != 0 ? r.tcxoDrift : r.tcxoDrift + r.driftOffset;
    QkHardwareTimeHwAdd(d->hardware, &point, r.agcTime / 1000.0, drift);
  }
  return point;
}

int LowQualitySaveTrace(TQkAgpsData* d, TQkRawResults* raw) {
  if (d == nullptr || raw == nullptr) return EQkInvalidArgument;
  // The hot start runs the chip at no drift and its searches add the calibrated drift to the
  // Doppler they expect, as the chip would take it off: a trace entry holds the Doppler seen
  // with the chip at that drift. Entered as detected here, each was the drift's Doppler
  // (1.26 kHz at 0.8 ppm) off, and the next coherent search around it found nothing.
  TQkRawResults entries = *raw;
  const float shift = static_cast<float>(static_cast<double>(d->hotStart.searchDrift) * kQkL1Hz * 1e-6);
  for (TQkSatMeasurement& m : entries.measurements) m.doppler += shift;
  const int rc = QkAgpsSaveMasurmentTrace(d, entries.measurements, &raw->time, entries.count);
  // The trace entry counts the weak detections as good from here on.
  for (u16 i = 0; i < kQkRawMeasurements; ++i) raw->measurements[i].status = entries.measurements[i].status;
  return rc;
}

int LowQualityDoStcNc(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const char* fn = "LowQualityDoStcNc";
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  if (d->workPad == nullptr) return EQkInvalidArgument;
  for (u16 k = 0; k < std::min<u16>(r.channelCount, kQkCorrChannels); ++k) {
    r.channels[k].coherent = r.channels[k].dataBitCount == 0 ? 1 : 0;
  }
  std::memset(d->workPad, 0, d->workPadSize);
  const TQkHardware* hw = d->hardware;
  const u8* block = hw != nullptr && hw->snapBuffer != nullptr ? hw->snapBuffer + r.snapBuffer
                                                                : d->snapBuffer;
  const TQkAgpsTime snapTime = r.snapStart.time;
  raw.count = 0;
  u16 usedMs = 0;
  // The hot start knows the time to a millisecond and each channel carries its satellite's
  // data-bit edge (its travel time): the detector's 20-ms blocks are aligned to the edges.
  // Blocks across the edges lose power on every bit change and bend the Doppler peak; at
  // 28 dB-Hz their Dopplers were 9 Hz off at the 90th percentile (the fix's velocity was
  // refused, a subframe lost each time) and their code phases 0.1 chip.
  constexpr int kBitSync = 1;
  int rc = STC_NC(kGates, &raw.count, raw.measurements, r.channels, r.channelCount, r.channelCount,
                  block, static_cast<int>(r.requestedLength), 0, kBitSync, kCorrelationMode, d->workPad,
                  d->workPadSize, &d->spThresholds.ncfix, snapTime, 0, 0, &usedMs);
  if (rc >= 0) {
    SpFindSmearedSVs(raw.measurements, &raw.count, kCorrelationMode, &d->spThresholds.ncfix,
                     d->workPad, d->workPadSize);
  }
  raw.time = snapTime;
  // The fix that follows is this snap's: its clock bias belongs to this snap's time point
  // (the hot-start snap's lies seconds back, with the drift of those seconds in it).
  d->hotStart.snapTimeTag = LowQualitySnapTimePoint(d);
  raw.integrationMs = static_cast<u16>(r.snapLength);
  Log(QKLOG_INFO, fn, "aIn,%d", static_cast<int>(raw.count));
  QkAgpsHandleResults(d, &raw, nullptr, &r.aiding, 0);
  if (rc >= 0) rc = LowQualitySaveTrace(d, &raw);
  raw.unaidedCount = 1;
  QkSatellitesResultsListUpdate(d, &raw, 0, r.noiseReferenceSvid, 5.0f);
  return rc;
}

int FilterIncorrectSatellites(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const char* fn = "FilterIncorrectSatellites";
  TQkRawResults& raw = d->rawResults;
  const TQkRawResults& old = d->hotStart.resultsCopy;
  const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
  const u16 on = std::min<u16>(old.count, kQkRawMeasurements);
  u16 out = 0;
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    bool keep = std::isfinite(m.doppler);
    for (u16 k = 0; k < on && keep; ++k) {
      const TQkSatMeasurement& o = old.measurements[k];
      if (o.svid != m.svid) continue;
      const float diff = std::fabs(m.doppler - o.doppler);
      if (diff > kQkLowQualityDopplerLimitHz) {
        Log(QKLOG_WARNING, fn, "aIm,%d,%f,%f,%f", static_cast<int>(m.svid),
            static_cast<double>(diff), static_cast<double>(m.doppler),
            static_cast<double>(o.doppler));
        keep = false;
      }
    }
    if (keep) raw.measurements[out++] = m;
  }
  for (u16 i = out; i < n; ++i) raw.measurements[i] = TQkSatMeasurement{};
  raw.count = out;
  if (out > 2) return EQkOk;
  Log(QKLOG_ERROR, fn, "aIj,%d,%d", static_cast<int>(out), 3);
  return EQkGeneralError;
}

int HandleLowQualitySolutionNavSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  const char* fn = "PerformNavSolution";
  TQkHotStartState& s = d->hotStart;
  FmCreateTracking(d);
  if (FilterByElevationCond(nullptr, d, 0, previous) != 0) FilterByElevation(nullptr, d, previous);
  u32 altitudeMode = (QkAgpsWordLoad(d->fmState) & kFmStateTerrainHeight) != 0 ? 4u : 1u;
  d->navControl = (d->navControl & ~0xFu) | 4u;
  int rc = FmCallNavSolution(d, 3);
  bool firstFailed = false;
  if (rc < 0 || d->navResult.satellitesUsed < 3) {
    Log(QKLOG_INFO, fn, "aIJ");
    altitudeMode = 2;
    firstFailed = true;
  } else {
    const double pos[3] = {d->navResult.latitude * 180.0 / M_PI,
                           d->navResult.longitude * 180.0 / M_PI, d->navResult.height};
    u8 mode = static_cast<u8>(altitudeMode);
    FmCheckAndSetAltParams(d, pos, 0.0, d->navResult.errorEstimate,
                           d->navResult.secondUncertainty, &mode);
    altitudeMode = mode;
  }
  HotStartRecreateTracking(d);
  SetAltitudeMode(d, altitudeMode);
  d->navControl &= ~0xEu;
  rc = FmCallNavSolution(d, 4);
  const TQkNavResult& nav = d->navResult;
  bool failed = rc < 0;
  if (nav.status == 11) {
    CheckExitToColdStartCriteria(d);
    Log(QKLOG_WARNING, fn, "a1yd");
    failed = true;
  }
  const u32 minSats = std::max<u32>(d->config.hotstartMinSatsNavSolution, 3);
  if (nav.satellitesUsed < minSats) failed = true;
  if (!failed && (nav.height > kQkLowQualityMaxHeight || nav.height < kQkLowQualityMinHeight ||
                  !std::isfinite(nav.height))) {
    Log(QKLOG_ERROR, fn, "aII,%lf,%lf,%lf", nav.height, kQkLowQualityMinHeight,
        kQkLowQualityMaxHeight);
    failed = true;
  }
  if (failed) {
    s.hasResults = 0;
    Log(QKLOG_INFO, fn, "aID,%d,%d", static_cast<int>(nav.satellitesUsed), static_cast<int>(minSats));
    return kQkLowQualityGateFailed;
  }
  if (firstFailed) {
    const TQkLla a{nav.latitude, nav.longitude, 0.0};
    const TQkLla b{d->lastPosition.latitude * M_PI / 180.0, d->lastPosition.longitude * M_PI / 180.0,
                   0.0};
    double dist = 0.0;
    FmCalcDistanceMeters(&a, &b, &dist);
    Log(QKLOG_INFO, fn, "aIH,%d", static_cast<int>(dist));
  }
  const double limit = d->config.hotstartMinHdop > 0.0 ? d->config.hotstartMinHdop : 5.0;
  if (!(nav.hdop <= limit)) {
    if (s.secondChance == 0) {
      Log(QKLOG_WARNING, fn, "aIF,%d,%f,%f", static_cast<int>(nav.satellitesUsed), nav.hdop, limit);
      s.secondChance = 1;
      Log(QKLOG_INFO, fn, "aID,%d,%d", static_cast<int>(nav.satellitesUsed), static_cast<int>(minSats));
      for (u16 i = 0; i < std::min<u16>(d->rawResults.count, kQkRawMeasurements); ++i) {
        Log(QKLOG_INFO, fn, "aIC,%d,%f", static_cast<int>(d->rawResults.measurements[i].svid),
            static_cast<double>(d->rawResults.measurements[i].snr));
      }
      return rc < 0 ? rc : EQkOk;
    }
    Log(QKLOG_WARNING, fn, "aIE,%d,%f,%f", static_cast<int>(nav.satellitesUsed), nav.hdop, limit);
  }
  s.hasResults = 0;
  // Accepted.
  if ((d->navControl & 0x2u) == 0) {
    if (std::isfinite(nav.clockBias)) {
      d->fixClockBiasNs = static_cast<s32>(std::fmod(nav.clockBias * 1e9 / kLight, 2e9));
    }
    d->rawResults.state = 2;
    const double drift = HotStartFixDrift(d);
    if (std::isfinite(drift)) {
      const float ppm = static_cast<float>(drift * 1e6 / kLight);
      d->driftEstimate = ppm;
      d->newDrift = ppm;
      // The hot start measured with the chip at no drift: the fix's drift is the oscillator's
      // whole error, which the chip takes off from the next snap on.
      d->snapRequest.tcxoDrift = ppm;
    }
    if (nav.clockBias != 0.0) {
      d->navControl &= ~0x1u;
      Log(QKLOG_INFO, fn, "aIB,%f", nav.clockBias);
    }
  }
  u8 altOut = 0;
  FmUpdateAltRequestFlag(d, &nav, 0, &altOut);
  s.success = 1;
  if (d->jobsExecutor != nullptr) {
    QkJobsExecutorRemoveJobs(d->jobsExecutor, EQkJobStateQueued);
    QkJobsExecutorCancelJobs(d->jobsExecutor, 9);
  }
  if (d->jobsExecutorNcfix != nullptr) {
    QkJobsExecutorRemoveJobs(d->jobsExecutorNcfix, EQkJobStateQueued);
    QkJobsExecutorCancelJobs(d->jobsExecutorNcfix, 10);
  }
  Log(QKLOG_INFO, fn, "aIt,%s", s.fromCoherent != 0 ? "SPOT" : "NCFIX");
  if (s.fromCoherent != 0) s.spotIndex = 0;
  for (int k = 0; k < 3; ++k) d->refEcef[k] = std::round(nav.ecef[k]);
  // The fix is the last position from now on (its time ages the reference's error estimate):
  // left on the source it came from (a 100-km aiding one, say), the next pass would choose
  // the hot start again instead of tracking, and every later fix would be one of its own.
  d->lastPosition.latitude = nav.latitude * 180.0 / M_PI;
  d->lastPosition.longitude = nav.longitude * 180.0 / M_PI;
  d->lastPosition.altitude = nav.height;
  d->lastPosition.timestamp = nav.time;
  d->lastFix = d->lastPosition;
  d->lastFixValid = 1;
  d->initialPositionSource = kQkPositionSourceLast;
  s.verifyState = kQkHsVerifyIdle;
  s.failureCounter = 0;
  rc = UseNavSolutionForSync(d, 1);
  Log(QKLOG_INFO, fn, "aIs");
  if (d->jobsExecutor != nullptr) QkJobsExecutorWaitForJobs(d->jobsExecutor, 9, kQkJobTypeNone);
  Log(QKLOG_INFO, fn, "aIr");
  if (d->jobsExecutorNcfix != nullptr) {
    QkJobsExecutorWaitForJobs(d->jobsExecutorNcfix, 10, kQkJobTypeNone);
  }
  Log(QKLOG_INFO, fn, "aIq");
  for (u32 i = 0; i < kQkHotStartSlots; ++i) {
    const u8 st = QkJobStateGet(&s.jobs[i].job);
    if (st != EQkJobStateQueued && st != EQkJobStateRunning) QkHotStartBusySet(s.jobs[i], 0);
  }
  return rc;
}

int HandleLowQualitySolutionTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (!(d->hotStart.secondChance != 0 && previous >= 0)) d->hotStart.hasResults = 0;
  return previous;
}

namespace {
using T = TQkStateMachineTransition;
constexpr u32 kAct = EQkStateKindActionWithTransitions;
const T kNegTo6[] = {{kQkStateAnyFailure, 6}};
const T kEnd[] = {{0, kQkStateEnd}, {kQkStateAnyFailure, kQkStateEnd}};
const TQkStateMachineState kRows[] = {
    {kAct, {.action = HandleLowQualitySolutionPrepareSnap}, 0, nullptr, 1, kNegTo6, nullptr,
     "HandleLowQualitySolutionPrepareSnap"},
    {kAct, {.action = LowQualitySolutionRequestSnap}, 0, nullptr, 1, kNegTo6, nullptr,
     "LowQualitySolutionRequestSnap"},
    {kAct, {.action = FmServiceSnapWait}, 0, nullptr, 1, kNegTo6, nullptr, "FmServiceSnapWait"},
    {kAct, {.action = LowQualityDoStcNc}, 0, nullptr, 1, kNegTo6, nullptr, "LowQualityDoStcNc"},
    {kAct, {.action = FilterIncorrectSatellites}, 0, nullptr, 1, kNegTo6, nullptr,
     "FilterIncorrectSatellites"},
    {kAct, {.action = HandleLowQualitySolutionNavSolution}, 0, nullptr, 0, nullptr, nullptr,
     "HandleLowQualitySolutionNavSolution"},
    {kAct, {.action = HandleLowQualitySolutionTerminate}, 0, nullptr, 1, kEnd, nullptr,
     "HandleLowQualitySolutionTerminate"},
};
}  // namespace

const TQkStateMachine HandleLowQualitySolutionSM = {"HandleLowQualitySolutionSM", kRows, 7};
