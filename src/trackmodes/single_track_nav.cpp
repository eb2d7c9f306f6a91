// Detection and navigation of the tracking snap (see the header).
#include "trackmodes/single_track_nav.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/history.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"
#include "engine/calibration.h"
#include "engine/dpm.h"
#include "engine/drift.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/mode_common.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "hardware/hardware.h"
#include "hardware/hw_time.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/eph_bits_verify.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/track_common.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_c.h"
#include "tracking/stc_nc.h"
#include "tracknav/tracking_api.h"

namespace {

using namespace trackcommon;

// Highest hardware channel index the merging loop of SingleTrackDetectorView reads; an index above
// it ends the merge with EQkOutOfBounds.
constexpr u32 kMaxHwChannel = 15;
constexpr u32 kMaxMergedExponents = 2;  // exponent fields of a detector record
constexpr u32 kBitMs = 20;
constexpr float kResultsListThresholdDb = 5.0f;
// PreSnapProcessCond answers yes once both pass counters have reached this value.
constexpr u32 kFirstPreSnapCount = 2;
constexpr u32 kMaxMeasurementsForNoReset = 2;
constexpr u32 kMinMeasurementsForHdopReset = 6;
constexpr u32 kMinHistoryForHdopReset = 4;
constexpr u32 kFourSatellites = 4;
constexpr double kHdopAfterResetLimit = 5.0;
constexpr u32 kInitialMaxErrAfterFix = 30;
constexpr u32 kVeryWeakSnapMs = 1280;
constexpr u32 kSubframeS = 6;
constexpr u32 kNavModeReset = 4;
constexpr u32 kMantNormalLevel = 2;
constexpr u32 kMantImportance = 2;
constexpr u32 kClockJumpS = 6;
// Fixes in navResult hold latitude and longitude in radians, lastPosition holds them in degrees.
// Multiply by this going to lastPosition and divide by it coming back.
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
constexpr double kDriftLightSpeed = 299792448.0;  // m/s, the drift's ppm conversion

bool Coarse(const TQkAgpsData* d) {
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0;
}
void Log(int level, const char* fn, const char* format) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format);
}

// The snap's range-gate data, or null when the buffer does not hold the request's block.
const u8* SnapData(const TQkAgpsData* d) {
  // The request carries a byte offset into the hardware's snap buffer, not a pointer, so the base
  // address has to be looked up here on each use.
  const TQkHardware* hw = d->hardware;
  if (hw == nullptr || hw->snapBuffer == nullptr || d->snapRequest.snapBuffer >= hw->snapBufferBytes) {
    return nullptr;
  }
  return hw->snapBuffer + d->snapRequest.snapBuffer;
}

// Gives the index into the per-mode filter settings: 1 for ultra-high sensitivity, 0 for every
// other mode.
u32 FilterMode(const TQkTrackModeState& t) { return t.sensitivityMode == kQkSensitivityUltraHigh ? 1 : 0; }
// A configured length of 0 becomes 1 and one beyond the history becomes the whole history, so that
// length - 1 is a valid index into countHistory.
u32 WindowLength(u32 length) { return std::clamp<u32>(length, 1, kQkCountHistory); }

// The HDOP reset record of engine control: state, minimum satellites, HDOP after the reset.
void ClearHdopReset(TQkAgpsData* d) {
  // This clears the engine-side record only. trackMode.navResetState, the state of the reset
  // itself, is left alone and may still hold a pending request.
  d->navResetStage = 0;
  d->navResetPending = 0;
  d->navResetRequest = 0;
  d->navResetHdop = 0.0;
  d->trackMode.hdopResetCount = 0;
}

bool FiniteFix(const TQkNavResult& nav) {
  // Neither the status nor errorEstimate is looked at, which is why QkAgpsPrintSolutionParams
  // tests errorEstimate on its own.
  return std::isfinite(nav.latitude) && std::isfinite(nav.longitude) && std::isfinite(nav.height) &&
         std::isfinite(nav.ecef[0]) && std::isfinite(nav.ecef[1]) && std::isfinite(nav.ecef[2]) &&
         std::isfinite(nav.clockBias) && std::isfinite(nav.clockDrift) &&
         std::isfinite(nav.hdop);
}

// A list from outside may claim more entries than it holds or carry impossible satellites:
// the count is clamped and such entries are dropped, each with a log line.
void SanitiseResults(TQkRawResults& raw, const char* fn) {
  // The count is clamped before the loop, because the loop indexes the array with it.
  if (raw.count > kQkRawMeasurements) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, fn, "aN1,%d", raw.count);
    raw.count = kQkRawMeasurements;
  }
  // The list is compacted in place. kept never runs ahead of i, so no entry is overwritten before
  // it was read, and the surviving entries keep their order.
  u16 kept = 0;
  for (u16 i = 0; i < raw.count; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    if (m.svid < 1 || m.svid > kLastSvid) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, fn, "aN2,%d", static_cast<int>(m.svid));
      continue;
    }
    raw.measurements[kept++] = m;
  }
  // The slots freed by the compaction still hold old copies, so they are blanked before the count
  // shrinks.
  for (u16 i = kept; i < raw.count; ++i) raw.measurements[i] = TQkSatMeasurement{};
  raw.count = kept;
}

// A fix with non-finite fields is no fix: status 2 with the last good position kept.
void RejectNonFiniteFix(TQkAgpsData* d, int* navResult, const char* fn) {
  // This relies on lastPosition and lastPositionEcef still being good. Navigate therefore puts
  // them back before calling here. Bias and drift become 0 so that no later arithmetic sees a NaN.
  TQkNavResult& nav = d->navResult;
  if (FiniteFix(nav)) return;
  Log(QKLOG_ERROR, fn, "aN3");
  nav.status = kQkNavNoFix;
  nav.latitude = d->lastPosition.latitude / kRadToDeg;
  nav.longitude = d->lastPosition.longitude / kRadToDeg;
  nav.height = d->lastPosition.altitude;
  for (int k = 0; k < 3; ++k) nav.ecef[k] = d->lastPositionEcef[k];
  nav.clockBias = 0.0;
  nav.clockDrift = 0.0;
  nav.hdop = 0.0;
  nav.satellitesUsed = 0;
  std::memset(nav.svids, 0, sizeof nav.svids);
  *navResult = EQkAgpsErrNav;
}

// Dead reckoning: after more fixes without a usable solution than configured, the published
// fix is the last saved position.
void DeadReckoning(TQkAgpsData* d) {
  // The limit itself is still allowed: with 3 points configured, a counter of 3 keeps the
  // navigation's own result and a counter of 4 replaces it. Bias, drift and HDOP are not touched.
  if (QkAgpsPredictionCounterLoad(d) <= d->config.deadReckoningNumOfPoints) return;
  TQkNavResult& nav = d->navResult;
  nav.status = kQkNavNoFix;
  nav.latitude = d->lastPosition.latitude / kRadToDeg;
  nav.longitude = d->lastPosition.longitude / kRadToDeg;
  nav.height = d->lastPosition.altitude;
  for (int k = 0; k < 3; ++k) nav.ecef[k] = d->lastPositionEcef[k];
  nav.satellitesUsed = 0;
  std::memset(nav.svids, 0, sizeof nav.svids);
}

void DriftCalibrationStep(TQkAgpsData* d) {
  // This runs inside Navigate, before SingleTrackNavSolution turns regression statuses into a fix,
  // so a regression result takes the update branch here and not the calibration.
  if (d->navResult.status == kQkNavFix) {
    u8 exitFlag = 0;
    FmDriftCalibration(d, &exitFlag);
  } else {
    FmDriftUpdateAndSaveResetSatCount(d);
  }
}

void HeadingStep(TQkAgpsData* d) {
  if (d->filterHeadingReport == 0) {
    // With the heading filter off, no low-speed mark may reach the reported result, so a flag left
    // by the navigation is removed.
    d->navResult.flags &= static_cast<u8>(~kQkNavFlagLowSpeed);
  } else {
    HeadingReportDecision(d);
  }
}

// The extra measurements engine control keeps for the download satellites follow the list.
void CountExtraMeasurements(TQkAgpsData* d) {
  TQkRawResults& raw = d->rawResults;
  // The test keeps the unsigned subtraction from wrapping when the list is already full. Extras
  // that do not fit are dropped and logged, and the pending count is cleared either way, so
  // nothing is carried to the next snap.
  const u16 room = raw.count < kQkRawMeasurements ? static_cast<u16>(kQkRawMeasurements - raw.count) : 0;
  const u16 extra = std::min<u16>(d->pendingExtraCount, room);
  for (u16 i = 0; i < extra; ++i) raw.measurements[raw.count + i] = d->pendingExtra[i];
  raw.count = static_cast<u16>(raw.count + extra);
  if (extra < d->pendingExtraCount) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "CountExtraMeasurements", "aN4,%d",
                          d->pendingExtraCount);
  }
  d->pendingExtraCount = 0;
}

// The prediction scratch goes to the output thread once a fix exists: the shortened pad is
// attached first, and the flag's release store publishes that "_FM_" no longer writes there.
void LendPredictionScratch(TQkAgpsData* d) {
  TQkTrackModeState& t = d->trackMode;
  if (std::atomic_ref<u8>(t.predictionScratchFree).load(std::memory_order_acquire) != 1 ||
      d->navResult.status != kQkNavFix) {
    return;
  }
  const u32 prediction = TrackingPredictionMemSize();
  // Only a pad still in use at full size is cut, so repeated calls do not shorten it twice, and
  // the size test keeps the unsigned subtraction from wrapping. The full size is kept in
  // fullWorkPadSize, and from here on users of the pad go by workPadSizeInUse.
  if (d->workPad != nullptr && d->workPadSizeInUse == d->workPadSize && d->workPadSize > prediction) {
    t.fullWorkPadSize = d->workPadSize;
    d->workPadSizeInUse = d->workPadSize - prediction;
    if (d->tracking != nullptr) {
      QkTrackingSetWorkPadParams(d->tracking, d->workPad, d->workPadSizeInUse, d->predictedSatInfo,
                                 d->navigationHistory, d);
    }
  }
  // The release order makes the shortened size and the new attachment visible to a thread that
  // reads this 0 with acquire. Moving the store above them would offer the tail while it could
  // still be written.
  std::atomic_ref<u8>(t.predictionScratchFree).store(0, std::memory_order_release);
}

// A navigation that reports its clock bias carries none from then on, so the snaps' time tags
// take the bias as the calibration point does. The tags are counted on from the snapshot, not
// from the calibration point: the snapshot takes it, and so does a snap already requested (its
// windows were planned with the bias the navigation carried). Otherwise every later window is
// off by the bias, and one off by more than its half-width finds nothing while the navigation
// predicts on.
void MoveTimeTagsByBias(TQkAgpsData* d, s32 ns) {
  ClkAddBiasNS(&d->calibrationSnapshot.time, ns);
  TQkHwTimePoint& requested = d->snapRequest.snapStart;
  // A request that starts later on the counter than the measured snap is the next one, already
  // planned with the old time. A request with the same start is the measured snap itself, whose
  // time is corrected through the calibration point.
  if (requested.ticks > d->trackMode.resultsSnapStart.ticks) ClkAddBiasNS(&requested.time, ns);
}

// The bias of the fix moves the calibration and the time tags; its drift enters the
// three-value average.
void ApplyClock(TQkAgpsData* d, const char* fn) {
  const TQkNavResult& nav = d->navResult;
  // The counter value comes from the snap start that SingleTrackSTC recorded and the time from its
  // results. Both must belong to the same snap, or the calibration would tie a counter value to a
  // wrong time.
  TQkHwTimePoint point = d->trackMode.resultsSnapStart;
  point.time = d->rawResults.time;
  // The bias is in metres. A bias of 300 m, for example, gives about 1000.7 ns, which rounds to
  // 1001 ns. The clamp keeps the correction below one second in either direction.
  const double biasNs = nav.clockBias * 1e9 / kQkSpeedOfLight;
  const s32 ns = static_cast<s32>(std::clamp(std::lround(biasNs), -999999999L, 999999999L));
  if (ns != 0) {
    ClkAddBiasNS(&point.time, ns);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, fn, "aN6,%d", ns);
    MoveTimeTagsByBias(d, ns);
  }
  // A counter value of 0 means that no snap start was recorded, so there is nothing to calibrate
  // against.
  if (point.ticks != 0) UpdateCalibrationTimeUS(d, point, 1);
  // The chip took the snap's drift off the signal, so the fix measures what is left of it:
  // the oscillator's error is the snap's drift plus the fix's.
  const float ppm =
      d->trackMode.resultsDrift + static_cast<float>(nav.clockDrift * 1e6 / kDriftLightSpeed);
  // As an example, a snap drift of 0.5 ppm and a fix drift of 30 m/s, which is about 0.1 ppm, give
  // 0.6 ppm for the average.
  float out = ppm;
  const float mean = ClkCalcAverageDrift(d->trackMode.driftHistory, ppm, &out);
  // A mean of exactly 0 is taken as no average, and the drift already in the request stays in
  // force.
  if (mean != 0.0f) d->snapRequest.tcxoDrift = mean;
}

// The HDOP reset states after the navigation.
void HdopAfterNavigation(TQkAgpsData* d, int navResult, const char* fn) {
  TQkTrackModeState& t = d->trackMode;
  // State 3 judges the HDOP after a reset: above 5.0 the output filter is switched on and the
  // state becomes 4, otherwise the sequence ends. State 5 goes to 4 without a test. A failed
  // navigation cancels any other state except 1 and 6, which stay pending for RequestNavReset.
  if (t.navResetState == 3) {
    if (d->navResult.hdop > kHdopAfterResetLimit) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, fn, "aN9,%f", d->navResult.hdop);
      t.outputFilterActive = 1;
      t.navResetState = 4;
    } else {
      t.navResetState = 0;
    }
  } else if (t.navResetState == 5) {
    Log(QKLOG_INFO, fn, "aNa");
    t.outputFilterActive = 1;
    t.navResetState = 4;
  } else if (navResult < 0 && t.navResetState != 0 && t.navResetState != 1 && t.navResetState != 6) {
    t.navResetState = 0;
  }
}

// Steps common to both navigation rows before the navigation's clock handling: the smeared
// filter, the call, the drift bookkeeping. *rowResult and *navResult receive R and N.
void Navigate(TQkAgpsData* d, u32 callNumber, int* rowResult, int* navResult, const char* fn) {
  TQkRawResults& raw = d->rawResults;
  // Invalid entries have to go first, since both the smeared-satellite search and the navigation
  // work on this list.
  SanitiseResults(raw, fn);
  // Only the part in use is cleared. The tail may already be lent to the output thread, and
  // clearing the full size would write into it.
  if (d->workPad != nullptr) std::memset(d->workPad, 0, d->workPadSizeInUse);
  // The bits above the low eight of sampleRate give the detector mode, with 0 raised to 1; the low
  // eight give the gate count. For example, 0x0210 means mode 2 and 16 gates.
  const int mode = std::max<int>(1, d->snapRequest.sampleRate >> 8);
  *rowResult = SpFindSmearedSVs(raw.measurements, &raw.count, mode, &d->spThresholds.ncfix,
                                d->workPad, d->workPadSizeInUse);
  // The navigation call keeps its fix as the last position: a non-finite one must not
  // replace the last good one.
  const TQkAgpsPosition lastPosition = d->lastPosition;
  double lastEcef[3] = {d->lastPositionEcef[0], d->lastPositionEcef[1], d->lastPositionEcef[2]};
  const u8 source = d->positionSource;
  *navResult = FmCallNavSolution(d, callNumber);
  // The old position must be back before RejectNonFiniteFix runs, because that function copies it
  // into the result it repairs.
  if (!FiniteFix(d->navResult)) {
    d->lastPosition = lastPosition;
    for (int k = 0; k < 3; ++k) d->lastPositionEcef[k] = lastEcef[k];
    d->positionSource = source;
  }
  RejectNonFiniteFix(d, navResult, fn);
  DriftCalibrationStep(d);
}

void CountFailure(TQkAgpsData* d, int navResult, int* rowResult) {
  // A failed navigation fails the row only when there was enough to work with: the output filter
  // is off, at least three measurements are present and no regression is still collecting. With
  // two measurements the failure is tolerated.
  if (navResult < 0 && d->trackMode.outputFilterActive == 0 &&
      d->rawResults.count > kMaxMeasurementsForNoReset &&
      d->navResult.status != kQkNavRegressionCollecting) {
    *rowResult = EQkGeneralError;
  }
}

// The pass counters as the single-track terminate row advances them.
void AdvanceCounters(TQkAgpsData* d) {
  TQkTrackModeState& t = d->trackMode;
  // Reads lastDetectionResult, so the caller must store its result first. A counter at 0 starts
  // only on a pass with a good result and a fix. Once started it also advances on bad passes,
  // until something sets it back to 0.
  const bool good = t.lastDetectionResult >= 0 && d->navResult.status == kQkNavFix;
  if (t.trackingSnapCounter != 0 || good) ++t.trackingSnapCounter;
  if (t.navCallCounter != 0 || good) ++t.navCallCounter;
}

void WakeMaintenance(TQkAgpsData* d) {
  if (d->maintenanceThread == nullptr) return;
  // The request bits have to be posted before this call, so that the woken thread finds them.
  FmDpmStop(d, d->maintenanceThread);
  FmDpmStart(d, d->maintenanceThread, kMantNormalLevel, 0, kMantImportance);
  QkThreadEventSignal(d->maintenanceThread);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Detection

u32 SingleTrackCoherentLength(u32 snapLength, s32 bits) {
  // Returning early also keeps a negative count out of the unsigned cast below, where it would
  // become a huge span.
  if (bits <= 0) return snapLength;
  // One bit period is added to the bits. For 9 bits the span is 10 * 20 = 200 ms, so a 1280 ms
  // snap is cut to 200 ms. With 63 bits the span is 1280 ms and the whole snap is used.
  const u32 span = (static_cast<u32>(bits) + 1) * kBitMs;
  return std::min(snapLength, span);
}

int SingleTrackDetectorView(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  TQkTrackModeState& t = d->trackMode;
  // A factor of 0 counts as 1, which also keeps the division below defined.
  const u32 f = std::max<u32>(1, t.halfRangesFactor);
  const u32 hw = std::min<u32>(r.channelCount, kQkCorrChannels);
  const u32 gates = r.sampleRate & 0xFF;
  std::memset(t.detectorRecords, 0, sizeof t.detectorRecords);
  // Without merging, the detector sees the hardware channels as they are, index for index.
  if (f == 1) {
    std::memcpy(t.detectorRecords, r.channels, sizeof t.detectorRecords);
    t.detectorChannels = static_cast<u16>(hw);
    t.detectorGates = static_cast<u16>(gates);
    return EQkOk;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "SingleTrackSTC", "x11,%d", f);
  // Each record stands for f neighbouring hardware channels, and a remainder is dropped. With f =
  // 2 and 12 channels there are 6 records. Record 2 is copied from channel 4, takes exponent1 from
  // channel 4 and exponent2 from channel 5, and the gate count doubles.
  const u32 channels = hw / f;
  for (u32 i = 0; i < channels; ++i) {
    if (i * f > kMaxHwChannel) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "SingleTrackSTC", "aN7,%d", i * f);
      return EQkOutOfBounds;
    }
    TQkSnapChannel& v = t.detectorRecords[i];
    v = r.channels[i * f];
    s32* exponents[kMaxMergedExponents] = {&v.exponent1, &v.exponent2};
    // A record has room for two exponents, so with a factor above 2 the further channels add gates
    // but no exponent of their own.
    for (u32 j = 0; j < std::min<u32>(f, kMaxMergedExponents); ++j) {
      const u32 k = i * f + j;
      if (k > kMaxHwChannel) {
        qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "SingleTrackSTC", "aN7,%d", k);
        return EQkOutOfBounds;
      }
      *exponents[j] = r.channels[k].exponent1;
    }
  }
  t.detectorChannels = static_cast<u16>(channels);
  t.detectorGates = static_cast<u16>(gates * f);
  return EQkOk;
}

int DoStcNc(TQkAgpsData* d, TQkRawResults* list) {
  // The detector records must already be set up by SingleTrackDetectorView. The caller leaves out
  // a channel by setting its svid to 0 beforehand.
  if (d == nullptr || list == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  TQkTrackModeState& t = d->trackMode;
  const u8* data = SnapData(d);
  if (data == nullptr || d->workPad == nullptr) {
    Log(QKLOG_ERROR, "DoStcNc", "aN0");
    return EQkInvalidArgument;
  }
  std::memset(d->workPad, 0, d->workPadSizeInUse);
  const bool coarse = Coarse(d);
  const int ms = r.requestedLength;
  const int mode = std::max<int>(1, r.sampleRate >> 8);
  const TQkAgpsTime snapTime = r.snapStart.time;
  u16 usedMs = 0;
  // Coarse-time tracking passes the full length in one argument and 0 in the next. Otherwise the
  // two are 0 and 1.
  const int rc = STC_NC(t.detectorGates, &list->count, list->measurements, t.detectorRecords,
                        t.detectorChannels, r.channelCount, data, ms, coarse ? ms : 0,
                        coarse ? 0 : 1, mode, d->workPad, d->workPadSizeInUse,
                        &d->spThresholds.ncfix, snapTime, 0, 1, &usedMs);
  int trace = EQkOk;
  if (rc >= 0) {
    // The length is replaced only after a successful search, so a failed one leaves the earlier
    // value standing.
    t.integrationLength = usedMs;
    trace = QkAgpsSaveMasurmentTrace(d, list->measurements, &snapTime, list->count);
  }
  // Set even when the search failed. In a snap with both kinds of channels this pass runs second,
  // so the flag ends as 1 and FirstCoherentSnapSanityCond does not accept the snap.
  t.nonCoherentDetection = 1;
  // A detector error takes precedence, but a failed trace also fails the detection here. The
  // coherent pass ignores the trace's result.
  return rc < 0 ? rc : trace;
}

int SingleTrackSTC(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  static const char* const kFn = "SingleTrackSTC";
  TQkSnapRequest& r = d->snapRequest;
  TQkTrackModeState& t = d->trackMode;
  TQkRawResults& raw = d->rawResults;
  t.scratchResults = TQkRawResults{};
  t.matrixSet.count = 0;  // the very-weak-signal search reads only this snap's spectra
  int rc = SingleTrackDetectorView(d);
  if (rc < 0) return rc;
  const u8* data = SnapData(d);
  if (data == nullptr || d->workPad == nullptr) {
    Log(QKLOG_ERROR, kFn, "aN0");
    return EQkInvalidArgument;
  }
  raw.state = 0;
  raw.count = 0;
  // Start and drift are kept apart from the request, because the request may already describe the
  // next snap when ApplyClock uses these values.
  t.resultsSnapStart = r.snapStart;
  // The chip took off the drift of its whole NCO step, not quite the one asked for.
  t.resultsDrift = static_cast<float>(QkHardwareDriftApplied(d->hardware, r.tcxoDrift));
  const u32 f = std::max<u32>(1, t.halfRangesFactor);
  // On an ephemeris-bits verification snap every channel with bits is coherent.
  u32 suspect = 0;
  u32 unverified = 0;
  QkEphBitsMasks(d, &suspect, &unverified);
  const u16 channels = t.detectorChannels;
  u8 saved[kQkCorrChannels] = {};
  // Both passes leave out channels by setting their svid to 0. The saved numbers restore the
  // records after each pass, and the second pass depends on the first having done so.
  for (u16 i = 0; i < channels; ++i) saved[i] = t.detectorRecords[i].svid;
  const int mode = std::max<int>(1, r.sampleRate >> 8);
  u32 coherentCount = 0;
  u32 nonCoherentCount = 0;
  bool coherent[kQkCorrChannels] = {};

  if (t.dataBitsType == kQkDataBitsNone) {
    for (u16 i = 0; i < channels; ++i) {
      t.detectorRecords[i].coherent = 0;
      // A channel without an NCO word is idle and is not counted, so idle channels alone do not
      // trigger a non-coherent pass on a snap with data bits.
      if (t.detectorRecords[i].ncoWord != 0) ++nonCoherentCount;
    }
  } else {
    s32 bits = 0;
    for (u16 i = 0; i < channels; ++i) {
      TQkSnapChannel& c = t.detectorRecords[i];
      // The check expects a hardware channel index, so the record index is multiplied by the merge
      // factor: with f = 2, record 3 is channel 6.
      if (isCoherentIntegration(d, static_cast<int>(i * f), suspect, unverified) == 1) {
        c.coherent = 1;
        coherent[i] = true;
        ++coherentCount;
        // One length serves the whole STC_C call, and it follows the bit count of the last
        // coherent channel.
        bits = c.dataBitCount;
      } else {
        c.coherent = 0;
        if (c.ncoWord != 0) ++nonCoherentCount;
        c.svid = 0;
      }
    }
    if (coherentCount != 0) {
      // The request's length is shortened for the coherent pass only. The non-coherent pass below
      // sets it back to the full snap.
      r.requestedLength = static_cast<u16>(SingleTrackCoherentLength(r.snapLength, bits));
      std::memset(d->workPad, 0, d->workPadSizeInUse);
      rc = STC_C(t.detectorGates, &raw.count, raw.measurements, t.detectorRecords, channels,
                 r.channelCount, data, r.requestedLength, mode, d->workPad, d->workPadSizeInUse,
                 &d->spThresholds.ncfix, 0, 0, 0, 0, &t.matrixSet);
      if (rc >= 0) {
        const TQkAgpsTime snapTime = r.snapStart.time;
        QkAgpsSaveMasurmentTrace(d, raw.measurements, &snapTime, raw.count);
      } else if (raw.count != 0 || nonCoherentCount != 0) {
        // The coherent detector reports the last satellite's miss: the snap still detected.
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aN8,%d,%d", rc, raw.count);
        rc = EQkOk;
      }
      t.nonCoherentDetection = 0;
      // The list is updated with the coherent results alone, before any non-coherent ones are
      // appended to raw. The update near the end then covers the combined list.
      QkSatellitesResultsListUpdate(d, &raw, 0, r.noiseReferenceSvid, kResultsListThresholdDb);
    }
    for (u16 i = 0; i < channels; ++i) t.detectorRecords[i].svid = saved[i];
  }

  // Without data bits this pass is the only detection and runs in any case. With them it runs when
  // at least one active channel was not coherent. Channels already searched coherently are blanked
  // first, or their satellites could enter the list twice.
  if (rc >= 0 && (t.dataBitsType == kQkDataBitsNone || nonCoherentCount != 0)) {
    for (u16 i = 0; i < channels; ++i) {
      if (coherent[i]) t.detectorRecords[i].svid = 0;
    }
    r.requestedLength = static_cast<u16>(r.snapLength);
    // The results go to a scratch list, so the coherent measurements in raw survive and the new
    // ones can be filtered as they are appended.
    rc = DoStcNc(d, &t.scratchResults);
    for (u16 i = 0; i < channels; ++i) t.detectorRecords[i].svid = saved[i];
    const u16 n = std::min<u16>(t.scratchResults.count, kQkRawMeasurements);
    for (u16 i = 0; i < n; ++i) {
      const TQkSatMeasurement& m = t.scratchResults.measurements[i];
      // The dummy satellite is searched like the others but must not reach the navigation as a
      // measurement.
      if (t.dummySvid != 0 && m.svid == t.dummySvid) {
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aN5,DUMMY,%d", m.svid);
        continue;
      }
      if (raw.count >= kQkRawMeasurements) break;
      raw.measurements[raw.count++] = m;
    }
  }

  static const char* const kKinds[] = {"NONE", "HOW", "NONE", "NONE", "EPH"};
  const char* kind = t.dataBitsType < 5 ? kKinds[t.dataBitsType] : "NONE";
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aN5,%s,%d,%d", kind, coherentCount,
                        nonCoherentCount);
  // This part runs on failure too, so the result's time and flags describe the current snap
  // whatever the detectors returned.
  if (raw.count != 0) raw.state = 1;
  raw.time = r.snapStart.time;
  raw.integrationMs = static_cast<u16>(r.snapLength);
  raw.reserved = t.nonCoherentDetection;
  QkSatellitesResultsListUpdate(d, &raw, 0, r.noiseReferenceSvid, kResultsListThresholdDb);
  SortResultsByEphemeris(&raw, &r.aiding);
  // The order matters: the statistics update the sums that UpdateOutputFilter compares. A failed
  // detection leaves the history as it was instead of counting as an empty snap.
  if (rc >= 0) {
    UpdateHardwareScaleFactorSNR(d->snrEstimateCount, d->snrEstimates, &raw, d);
    UpdateSatelliteCountStatistics(d);
    UpdateOutputFilter(d);
  }
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Statistics and the results filter

int UpdateSatelliteCountStatistics(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  const u32 mode = FilterMode(t);
  const u32 a = WindowLength(d->config.activateFilterLength[mode]);
  const u32 w = WindowLength(d->config.deactivateFilterLength[mode]);
  const u8 count = static_cast<u8>(std::min<u16>(d->rawResults.count, kQkRawMeasurements));
  // Both sums slide with the history: the oldest count in the window is taken off before the shift
  // and the new one added after it. With length 3, history 5, 4, 6 and a new count of 7, the sum
  // goes 15 - 6 + 7 = 16. The minimum stops the sum from wrapping below 0 when a mode change has
  // altered the window length.
  t.activateSum = static_cast<u16>(t.activateSum - std::min<u16>(t.activateSum, t.countHistory[a - 1]));
  t.deactivateSum = static_cast<u16>(t.deactivateSum - std::min<u16>(t.deactivateSum, t.countHistory[w - 1]));
  std::memmove(t.countHistory + 1, t.countHistory, kQkCountHistory - 1);
  t.countHistory[0] = count;
  t.activateSum = static_cast<u16>(t.activateSum + count);
  t.deactivateSum = static_cast<u16>(t.deactivateSum + count);
  if (t.exitScore == 0) {
    std::memmove(t.usedMasks + 1, t.usedMasks, sizeof(u32) * (kQkUsedMaskHistory - 1));
    u32 mask = 0;
    for (u16 i = 0; i < count; ++i) {
      const s32 svid = d->rawResults.measurements[i].svid;
      // The range check keeps the shift valid. Satellite 5, for example, sets bit 4, which is
      // 0x10.
      if (svid >= 1 && svid <= kLastSvid) mask |= 1u << (svid - 1);
    }
    t.usedMasks[0] = mask;
  }
  return EQkOk;
}

int UpdateOutputFilter(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  static const char* const kFn = "UpdateOutputFilter";
  TQkTrackModeState& t = d->trackMode;
  const TQkAgpsTunables& c = d->config;
  const u32 mode = FilterMode(t);
  // The countdown stops at 1, not 0. When it is set to 5, the next four calls return here and the
  // fifth evaluates the filter again. DisableBiasNavSolution calls this function as well, so its
  // passes also count.
  if (t.outputFilterCountdown > 1) {
    --t.outputFilterCountdown;
    return EQkOk;
  }
  if (t.outputFilterActive == 0) {
    // Too few satellites over the window switch the filter on, which also drops a pending reset
    // and gives the release logic a fresh set of reactivations.
    if (t.activateSum <= c.activateFilterWeight[mode]) {
      t.outputFilterReactivations = 0;
      t.navResetState = 0;
      t.outputFilterActive = 1;
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aNf,%d,%d,%d", t.activateSum,
                            c.activateFilterWeight[mode], t.countHistory[0]);
    }
    return EQkOk;
  }
  bool release = t.deactivateSum >= c.deactivateFilterWeight[mode];
  const u32 single = WindowLength(c.deactivateFilterLength[2]);
  // The ultra-high mode has a second way out: enough single snaps with a high count, even if the
  // sum is too low. The configured length is tested for 0 separately, because WindowLength would
  // turn a disabled 0 into 1.
  if (!release && mode == 1 && c.deactivateFilterLength[2] != 0) {
    u32 strong = 0;
    for (u32 i = 0; i < single; ++i) {
      if (t.countHistory[i] >= c.deactivateFilterSingleWeight3) ++strong;
    }
    if (strong >= c.deactivateFilterCount3) {
      release = true;
      Log(QKLOG_INFO, kFn, "aNe");
    }
  }
  if (!release) return EQkOk;
  t.navResetRequestWord |= kQkNavResetRequestPrediction;
  t.outputFilterCountdown = static_cast<u16>(WindowLength(c.activateFilterLength[mode]));
  // Only an idle state moves to 1, so a reset sequence already in progress is not restarted.
  if (t.navResetState == 0) t.navResetState = 1;
  t.outputFilterActive = 0;
  // The first three releases switch the filter straight back on, with the counter going from 0 to
  // 3. The fourth leaves it off. Each release still requests the reset and restarts the countdown.
  if (t.outputFilterReactivations <= 2) {
    t.outputFilterActive = 1;
    ++t.outputFilterReactivations;
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aNg,%d,%d", t.outputFilterActive,
                        t.outputFilterReactivations);
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Pre- and post-snap processing

int PreSnapProcessCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  TQkTrackModeState& t = d->trackMode;
  const u32 m = std::min(t.trackingSnapCounter, t.navCallCounter);
  int r = 0;
  // The skip holds for one pass: the flag is consumed here.
  if (t.skipPreSnapProcessing == 1) {
    t.skipPreSnapProcessing = 0;
  } else if (m >= kFirstPreSnapCount) {
    Log(QKLOG_DEBUG1, "PreSnapProcessCond", "aLB");
    r = 1;
  }
  t.preSnapProcessing = static_cast<u8>(r);
  // A hardware error sends this pass down the other path. The bit is cleared as it is read, so one
  // error affects one pass.
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateHardwareError) != 0) {
    QkAgpsWordClear(d->fmState, kQkFmStateHardwareError);
    Log(QKLOG_WARNING, "PreSnapProcessCond", "a1y3");
    return 0;
  }
  return r;
}

int SwitchToPostProcessingOnFailure(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  // A zero counter makes the minimum in PostSnapProcessCond 0, which selects post-processing.
  // EQkOk is returned even after a failure, so the sequence goes on.
  if (previous < 0) d->trackMode.trackingSnapCounter = 0;
  return EQkOk;
}

int PostSnapProcessCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  TQkTrackModeState& t = d->trackMode;
  const u32 m = std::min(t.trackingSnapCounter, t.navCallCounter);
  // One of the two counters at 0 is enough to choose post-processing. A minimum of 1 already ends
  // it here, while PreSnapProcessCond asks for 2.
  const int r = m == 0 ? 1 : 0;
  t.preSnapProcessing = r == 0 ? 1 : 0;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Navigation

int SingleTrackNavSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  static const char* const kFn = "SingleTrackNavSolution";
  TQkTrackModeState& t = d->trackMode;
  TQkNavResult& nav = d->navResult;
  // r is the row's result and n the navigation's. They are kept apart because a failed navigation
  // does not necessarily fail the row; CountFailure decides that.
  int r = EQkOk;
  int n = EQkOk;
  Navigate(d, 0, &r, &n, kFn);

  // The regression statuses are internal and are translated before the result is used further. A
  // finished regression counts as a fix, but the snap counter starts over, which leads back to
  // post-processing.
  if (nav.status == kQkNavRegressionSolution) {
    t.trackingSnapCounter = 0;
    nav.status = kQkNavFix;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aNj,%d", nav.satellitesUsed);
  } else if (nav.status == kQkNavRegressionReset) {
    n = EQkGeneralError;
    r = EQkGeneralError;
  } else if (nav.status == kQkNavRegressionCollecting) {
    // While still collecting, a regression on position alone is reported as a fix. One that also
    // involves velocity keeps its status and is thereby exempt in CountFailure.
    if ((nav.flags & (kQkNavFlagVelocityRegression | kQkNavFlagPositionRegression)) ==
        kQkNavFlagPositionRegression) {
      nav.status = kQkNavFix;
    }
    t.trackingSnapCounter = 0;
  }

  if (t.sensitivityMode == kQkSensitivityUltraHigh) {
    TQkTrackBestFix& b = t.bestFix;
    // A 1280 ms snap leaves its quality figures behind. Other snaps that used fewer satellites
    // borrow them, except on seconds divisible by 6: second 601 may borrow, second 600 reports its
    // own. Only count, error figures and satellite list are replaced, never the position.
    if (d->snapRequest.snapLength == kVeryWeakSnapMs) {
      b.satellitesUsed = nav.satellitesUsed;
      b.errorEstimate = nav.errorEstimate;
      b.secondUncertainty = nav.secondUncertainty;
      b.hdop = nav.hdop;
      std::memcpy(b.svids, nav.svids, sizeof b.svids);
    } else if (d->rawResults.time.seconds % kSubframeS != 0 && nav.satellitesUsed < b.satellitesUsed) {
      nav.satellitesUsed = b.satellitesUsed;
      nav.errorEstimate = b.errorEstimate;
      nav.secondUncertainty = b.secondUncertainty;
      std::memcpy(nav.svids, b.svids, sizeof b.svids);
    }
  }

  CountFailure(d, n, &r);

  // The height is checked before the clock is touched, so an implausible fix does not move the
  // calibration. A result without a fix is not judged by its height.
  if (!(nav.height >= kQkTrackMinHeight && nav.height <= kQkTrackMaxHeight) &&
      nav.status != kQkNavNoFix) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aNk,%f", nav.height);
    n = EQkGeneralError;
    r = EQkGeneralError;
  } else if (n >= 0 && QkAgpsAbortGet(d) == 0) {
    ApplyClock(d, kFn);
  }
  HdopAfterNavigation(d, n, kFn);

  // Dead reckoning comes after the clock and HDOP steps, so these see the navigation's own fix. It
  // comes before the lending, which then finds no fix and keeps the scratch.
  DeadReckoning(d);
  LendPredictionScratch(d);

  QkAgpsPrintSolutionParams(d, 0);
  // The extras are appended after the log line, which therefore shows the navigation's own count,
  // and before the results are handed on, which include them.
  CountExtraMeasurements(d);
  UpdateDownloadingSatsSNR(d);
  HeadingStep(d);
  QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding, 1);

  d->initialMaxErr = kInitialMaxErrAfterFix;
  if (n >= 0) {
    // The drift is read after ApplyClock, so it is the new average if there was one. FmUpdateData
    // then decides r; errors set by CountFailure come with a negative n and are not overwritten.
    d->rawResults.driftEstimate = d->snapRequest.tcxoDrift;
    r = FmUpdateData(d);
  }
  t.preSnapProcessing = 0;
  t.lastDetectionResult = r;
  return r;
}

int DisableBiasNavSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  static const char* const kFn = "DisableBiasNavSolution";
  TQkTrackModeState& t = d->trackMode;
  UpdateOutputFilter(d);
  // This has to follow UpdateOutputFilter, which can set bits in the same word, and precede the
  // navigation call.
  t.navResetRequestWord &= ~1u;
  int r = EQkOk;
  int n = EQkOk;
  Navigate(d, d->snapBlockIndex, &r, &n, kFn);
  CountFailure(d, n, &r);
  DeadReckoning(d);
  // No bias is applied here, so the calibration point stays (the download navigation sets its
  // own); the fix only confirms it to a microsecond. The last tracking snap's start must not be
  // paired with these results' time: they come from a later snap (verify-HOW, download), and a
  // counter value seconds older under a newer time moves the engine clock by seconds.
  if (n >= 0 && d->calibrationPoint.ticks != 0) UpdateCalibrationTimeUS(d, d->calibrationPoint, 1);
  if (t.preSnapProcessing == 1) CalculateCurrentPage(d);
  QkAgpsPrintSolutionParams(d, 1);
  CountExtraMeasurements(d);
  // A failed row hands out no results here, whereas SingleTrackNavSolution passes them on
  // regardless of r.
  if (r >= 0) {
    UpdateDownloadingSatsSNR(d);
    HeadingStep(d);
    QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding, 1);
  }
  // Mode 0 stores the position without setting the system time, since no current time is derived
  // here.
  if (previous >= 0 && QkAgpsAbortGet(d) == 0) CheckAndSaveInitialParams(d, 0);
  t.preSnapProcessing = 0;
  // Stored before AdvanceCounters, which reads it to decide whether a counter may start.
  t.lastDetectionResult = r;
  AdvanceCounters(d);
  return r;
}

int QkAgpsPrintSolutionParams(TQkAgpsData* d, int kind) {
  if (d == nullptr) return EQkInvalidArgument;
  const TQkNavResult& nav = d->navResult;
  const TQkTrackModeState& t = d->trackMode;
  // Whole milliseconds are printed with three digits: 45000000 ns appears as 045.
  const int ms = static_cast<int>(d->rawResults.time.nanoseconds / 1000000);
  const double error = std::isfinite(nav.errorEstimate) ? nav.errorEstimate : -1.0;
  if (kind == 1) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsPrintSolutionParams",
                          "aNz,%d,%d,%d,%d,%d,%03d,%d,%d,%d,%d,%.02f", d->snapBlockIndex,
                          nav.status, nav.satellitesUsed, d->rawResults.count,
                          d->rawResults.time.seconds, ms, t.trackingSnapCounter, t.navCallCounter,
                          t.outputFilterActive, t.navResetState, error);
  } else {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsPrintSolutionParams",
                          "aNy,%s,%d,%d,%d,%d,%03d,%d,%d,%d,%d,%.02f",
                          t.preSnapProcessing != 0 ? "PRE" : "POST", nav.status,
                          nav.satellitesUsed, d->rawResults.count, d->rawResults.time.seconds, ms,
                          t.trackingSnapCounter, t.navCallCounter, t.outputFilterActive,
                          t.navResetState, error);
  }
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// First coherent snap

int FirstCoherentSnapSanityCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const TQkTrackModeState& t = d->trackMode;
  // DoStcNc sets nonCoherentDetection to 1, so this holds only for a snap whose last detector pass
  // was coherent. FirstCoherentSnapSanity clears firstCoherentSnap, so the check does not repeat
  // for the same flag.
  if (t.nonCoherentDetection != 0 || t.firstCoherentSnap != 1) return 0;
  Log(QKLOG_DEBUG1, "FirstCoherentSnapSanityCond", "aLQ");
  return 1;
}

int FirstCoherentSnapSanity(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  d->trackMode.firstCoherentSnap = 0;
  if (d->rawResults.count == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "FirstCoherentSnapSanity", "aLR,%d",
                          d->rawResults.count);
  }
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Navigation resets

int isSnapGoodForNavReset(TQkAgpsData* d, const TQkRawResults* raw) {
  if (d == nullptr || raw == nullptr) return 0;
  static const char* const kFn = "isSnapGoodForNavReset";
  float mean = 0.0f;
  u32 count = 0;
  CalcAvgSnr(d, raw, &mean, &count);
  const u32 s = d->trackMode.navResetState;
  // States 0, 1 and 6 need at least three measurements and state 2 needs six. The remaining states
  // are judged by the mean signal strength alone. The count is the one CalcAvgSnr reports, not the
  // length of the list.
  if ((s == 0 || s == 1 || s == 6) && count <= kMaxMeasurementsForNoReset) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aNl,%d,%d", s, count);
    return 0;
  }
  if (s == 2 && count < kMinMeasurementsForHdopReset) return 0;
  if (std::isfinite(mean) && mean >= static_cast<float>(d->highMinAvrSnr)) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aNh,%d,%f", count,
                          static_cast<double>(mean));
    return 1;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aNi,%d,%f,%d", count,
                        static_cast<double>(mean), d->highMinAvrSnr);
  return 0;
}

int CheckHDopResetReqCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  // A reset asked for by the DOP checks of engine control starts the sequence.
  if (d->navResetStage == 0 && d->navResetPending != 0) d->navResetStage = 1;
  return d->navResetStage != 0 ? 1 : 0;
}

int CheckHDopResetReq(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  static const char* const kFn = "CheckHDopResetReq";
  TQkTrackModeState& t = d->trackMode;
  const u16 measured = d->rawResults.count;
  // Stage 1 waits for enough satellites and then hands over to RequestNavReset through state 7.
  // Stages 2 and 3 just wait. Stage 4 judges the outcome and either repeats the sequence or ends
  // it.
  switch (d->navResetStage) {
    case 1:
      if (measured >= d->navResetRequest) {
        t.navResetState = 7;
        d->navResetStage = 2;
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLJ,%d,%d", measured,
                              d->navResetRequest);
      }
      break;
    case 2:
    case 3:
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLK,%d", d->navResetStage);
      break;
    case 4:
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLL,%d,%f", t.hdopResetCount,
                            d->navResetHdop);
      // If a reset made with four satellites still left the HDOP above its limit, the sequence
      // starts again and asks for 4 + 1 = 5 satellites.
      if (t.hdopResetCount == kFourSatellites && d->navResetHdop > d->hdopLimit4Sats) {
        d->navResetStage = 1;
        d->navResetRequest = static_cast<u16>(t.hdopResetCount + 1);
      } else {
        d->navResetStage = 0;
      }
      break;
    default:
      d->navResetStage = 0;
      break;
  }
  // The pending mark has to be cleared along with the stage, or CheckHDopResetReqCond would start
  // the sequence again at once.
  if (d->navResetStage == 0) ClearHdopReset(d);
  return EQkOk;
}

int RequestNavResetCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  return d != nullptr && d->trackMode.navResetState != 0 ? 1 : 0;
}

int RequestNavReset(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  static const char* const kFn = "RequestNavReset";
  TQkTrackModeState& t = d->trackMode;
  const TQkRawResults& raw = d->rawResults;
  // An unsuitable snap is no error. navResetState is kept, so the request is tried again on a
  // later snap.
  if (isSnapGoodForNavReset(d, &raw) != 1) {
    Log(QKLOG_DEBUG1, kFn, "aLP");
    return EQkOk;
  }
  u32 h = 0;
  const int r = d->navigationHistory != nullptr ? QkHistoryCount(d->navigationHistory, &h) : EQkOk;
  // In ultra-high mode the reset is put off on seconds divisible by 6, the same seconds on which
  // SingleTrackNavSolution does not borrow the stored quality figures.
  if (t.sensitivityMode == kQkSensitivityUltraHigh && raw.time.seconds % kSubframeS == 0) {
    Log(QKLOG_DEBUG1, kFn, "aLN");
    return r;
  }
  if (t.navResetState == 7) {
    if (raw.count < d->navResetRequest) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLO,%d,%d", raw.count,
                            d->navResetRequest);
      return r;
    }
    // The HDOP reset waits until the history holds at least five entries. If the count could not
    // be read, this test is skipped.
    if (r >= 0 && h <= kMinHistoryForHdopReset) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLM,%d", h);
      return r;
    }
    // Stage 3 marks the reset as carried out, and the satellite count is kept for
    // CheckHDopResetReq to judge in stage 4.
    d->navResetStage = 3;
    t.hdopResetCount = raw.count;
  }
  if (t.navResetState == 6) {
    Log(QKLOG_INFO, kFn, "aLI");
    QkAgpsWordOr(d->maintenanceRequest, kQkMaintenanceSavePosition);
  }
  t.navModeWord = kNavModeReset;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLH,%d,%d", t.navResetState, raw.count);
  // The filter flag must be read before it is cleared below, and the request set before the
  // navigation is created again.
  if (t.outputFilterActive != 0) t.navResetRequestWord |= kQkNavResetRequestPrediction;
  const int rc = FmCreateTracking(d);
  // The re-created navigation works in the pad "_FM_" keeps; the lent tail stays the output
  // thread's.
  if (d->tracking != nullptr && d->workPad != nullptr) {
    QkTrackingSetWorkPadParams(d->tracking, d->workPad, d->workPadSizeInUse, d->predictedSatInfo,
                               d->navigationHistory, d);
  }
  // The state is cleared even if creating the navigation failed, so the reset is not repeated by
  // itself. The zero snap counter selects post-processing next.
  t.navResetState = 0;
  t.outputFilterActive = 0;
  t.trackingSnapCounter = 0;
  t.outputFilterReactivations = 0;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Last position and time

int CheckAndSaveInitialParams(TQkAgpsData* d, int mode) {
  if (d == nullptr) return EQkInvalidArgument;
  static const char* const kFn = "CheckAndSaveInitialParams";
  const TQkNavResult& nav = d->navResult;
  if (nav.status != kQkNavFix) return EQkOk;
  if (!FiniteFix(nav)) {
    Log(QKLOG_ERROR, kFn, "aN3");
    return EQkOk;
  }
  TQkAgpsTime now{};
  bool timed = false;
  // Mode 2 reads the current time from the hardware counter and mode 1 works it out from the last
  // results. With any other mode no time is set and only the position is handled.
  if (mode == 2) {
    TQkHwTimePoint read{};
    const int rc = FmGetHardwareTime(d, &d->calibrationPoint, &read);
    if (rc == EQkSystemResumes) return rc;
    if (rc < 0) return rc;
    // A counter below the calibration point cannot be converted with it, so nothing is stored.
    if (read.ticks < d->calibrationPoint.ticks) return EQkGeneralError;
    now = read.time;
    timed = true;
  } else if (mode == 1) {
    now = d->rawResults.time;
    // The results carry the snap's time, which is already past. A marker age of 250 ms and a block
    // length of 100 ms, for example, move it on by 350 ms.
    const TQkSnapTiming timing = QkAgpsSnapTimingLoad(d);
    u32 age = 0;
    QkTimeGetMarkerAge(&timing.marker, &age);
    QkTimeAddMs(&now, static_cast<s32>(age + d->snapRequest.blockLength));
    timed = true;
  }
  double sinceSave = 0.0;
  bool clockMoved = false;
  if (timed && QkAgpsAbortGet(d) == 0) {
    TQkAgpsTime before{};
    // The old system time has to be read before it is overwritten, because the size of the jump is
    // measured against it.
    QkTimeSystemGet(&before);
    QkTimeSystemSet(&now, 1);
    QkAgpsLastTimeStore(d, now);
    UpdateRtcBias(d, d->calibrationPoint.time, d->calibrationPoint.ticks);
    if (d->updateSystemTime != 0) QkTimeSystemUpdate();
    s32 moved = 0;
    // A correction of 6000 ms or more in either direction counts as a jump and forces a save
    // below, even within the save period.
    if (QkTimeDiffMS(&now, &before, &moved) >= 0) clockMoved = std::abs(moved) >= static_cast<s32>(kClockJumpS * 1000);
    s32 ms = 0;
    if (QkTimeDiffMS(&now, &d->trackMode.lastSavedTime, &ms) >= 0) sinceSave = ms / 1000.0;
  } else {
    s32 ms = 0;
    if (QkTimeDiffMS(&nav.time, &d->trackMode.lastSavedTime, &ms) >= 0) sinceSave = ms / 1000.0;
  }
  // Week 0 means that nothing was saved yet. The huge value makes the period count as elapsed.
  if (d->trackMode.lastSavedTime.week == 0) sinceSave = 1e9;

  d->lastPosition.latitude = nav.latitude * kRadToDeg;
  d->lastPosition.longitude = nav.longitude * kRadToDeg;
  d->lastPosition.altitude = nav.height;
  d->lastPosition.timestamp = nav.time;
  for (int k = 0; k < 3; ++k) d->lastPositionEcef[k] = nav.ecef[k];
  d->positionSource = kQkPositionSourceLast;
  const u32 navMode = d->trackMode.navModeWord;
  // The first fix is taken over only in navigation mode 0 or after a reset. Once lastFix is valid,
  // every later fix replaces it in any mode.
  if (navMode == 0 || navMode == kNavModeReset || d->lastFixValid != 0) {
    d->lastFix = d->lastPosition;
    d->lastFixValid = 1;
  }

  // The position in memory is already updated at this point; only the request to save it is held
  // back. The first tracking loop and a clock jump bypass the period.
  if (sinceSave < d->saveLastPositionPeriod && d->trackMode.firstTrackLoop == 0 && !clockMoved) {
    return EQkOk;
  }
  u32 request = 0;
  if (d->initialPositionSave != 0) {
    // The save time moves on only with a position save. If only the time is saved, the period
    // keeps counting from the last position.
    d->trackMode.lastSavedTime = nav.time;
    request |= kQkMaintenanceSavePosition;
  }
  if (d->initialTimeSave != 0) request |= kQkMaintenanceSaveTime;
  if (request == 0) return EQkOk;
  QkAgpsWordOr(d->maintenanceRequest, request);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aNm,%x", request);
  WakeMaintenance(d);
  return EQkOk;
}

int UpdateResultsByEphemeris(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  // The list is checked before the sort goes through it. The previous step's result is passed on
  // unchanged.
  SanitiseResults(d->rawResults, "UpdateResultsByEphemeris");
  SortResultsByEphemeris(&d->rawResults, &d->snapRequest.aiding);
  return previous;
}

