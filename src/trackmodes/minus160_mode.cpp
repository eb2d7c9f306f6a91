// The very-weak-signal step of tracking (see the header).
//
// The search's thresholds by satellite count: the configured table (CONFIG/SP-THRESHOLDS/
// MINUS160) is handed to Minus160Init, which applies its own fixed table instead. The fixed
// table is the one the search was tuned with; the configured values stay visible through the
// property tree but do not govern the search.
#include "trackmodes/minus160_mode.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_common.h"
#include "tracking/minus160.h"

namespace {

using namespace trackcommon;

// Extends a tracking pass that measured too few satellites by searching for the missed ones
// together. The condition admits the pass, and the step then copies the ordinary measurements
// aside, works out the lines of sight and builds the search parameters in the work pad. The search
// rewrites the raw results, so the copies are merged back in before the run is judged. The verdict
// moves the failure and success counters in the track mode state, and a successful run uses both
// to decide whether the results filter is lifted.
constexpr u32 kMinSatellites = 3;
constexpr u32 kMaxOrdinary = 2;
constexpr int kColumns = kQkMatrixSetBins;
constexpr int kRows = kQkMatrixSetGates;
constexpr float kResultsListSnr = 5.0f;
constexpr const char* kFn = "Minus160";
constexpr const char* kFilterFn = "Minus160UpdateOutputFilter";

// The results filter after a successful run.
void Minus160UpdateOutputFilter(TQkAgpsData* d) {
  TQkTrackModeState& t = d->trackMode;
  if (t.outputFilterActive == 0) {
    // With no filter active there is nothing to release, so a successful run just ends the count
    // of failures.
    t.veryWeakFailures = 0;
    return;
  }
  // One success is enough after a single failure; after more, two successes in a row are needed.
  // With 3 failures, the first success (3, 1) keeps the filter on and the second (3, 2) lifts it.
  // The failures stay counted while the filter is held, since clearing them here would let the
  // next success through too early.
  if (t.veryWeakFailures <= 1 || t.veryWeakSuccesses >= 2) {
    t.outputFilterActive = 0;
    qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, kFilterFn, "x1r,%d,%d",
                          t.veryWeakFailures, t.veryWeakSuccesses);
    t.veryWeakFailures = 0;
    return;
  }
  qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, kFilterFn, "x1q,%d,%d", t.veryWeakFailures,
                        t.veryWeakSuccesses);
}

}  // namespace

int Minus160Cond(void*, void* context, int, int) {
  const TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const TQkTrackModeState& t = d->trackMode;
  // The count tested is that of the ordinary detection, so this must be asked before the step
  // rewrites the raw results.
  if (t.sensitivityMode != kQkSensitivityUltraHigh || t.dataBitsType != kQkDataBitsTlm ||
      d->rawResults.count > kMaxOrdinary || t.firstTrackLoop != 0) {
    return 0;
  }
  qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, __func__, "x1s,%s",
                        t.outputFilterActive != 0 ? "ON" : "OFF");
  return 1;
}

// Ordinary measurements win over the search's for the same satellite. A list of 5 and 9 merged
// with kept 9 and 12 becomes 5, 9 (ordinary) and 12, count 3. Once the list is full, a kept
// satellite that is not in it is dropped. With no kept list the clamped count is returned and the
// list's own count stays as it was.
u32 Minus160MergeMeasurements(TQkRawResults* raw, const TQkSatMeasurement* kept, u32 keptCount) {
  if (raw == nullptr) return 0;
  u32 m = std::min<u32>(raw->count, kQkRawMeasurements);
  if (kept == nullptr) return m;
  for (u32 k = 0; k < keptCount; ++k) {
    const TQkSatMeasurement& s = kept[k];
    // Satellite number 0 matches no entry, so an empty number cannot overwrite a measurement.
    u32 i = 0;
    while (i < m && !(s.svid != 0 && raw->measurements[i].svid == s.svid)) ++i;
    if (i < m) {
      raw->measurements[i] = s;
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, kFn, "x1o,%d", s.svid);
    } else if (m < kQkRawMeasurements) {
      raw->measurements[m++] = s;
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, kFn, "x1n,%d", s.svid);
    }
  }
  raw->count = static_cast<u16>(m);
  return m;
}

int Minus160Conclude(TQkAgpsData* d, int result, int searchCount) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  TQkRawResults& raw = d->rawResults;
  const u16 m = std::min<u16>(raw.count, kQkRawMeasurements);
  if (m < kMinSatellites) {
    // Emptying the list keeps one or two leftover measurements from being taken for a usable set
    // by whatever reads the raw results next.
    raw.count = 0;
    t.veryWeakFailures = static_cast<u8>(t.veryWeakFailures + 1);
    // A failure breaks the run of successes, so the two that release the filter must follow each
    // other.
    t.veryWeakSuccesses = 0;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "x1l,%d,%d", 0, t.veryWeakFailures);
    return result;
  }
  t.veryWeakSuccesses = static_cast<u8>(t.veryWeakSuccesses + 1);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "x1m,%d,%d", searchCount, m);
  QkAgpsSaveMasurmentTrace(d, raw.measurements, &raw.time, m);
  t.nonCoherentDetection = 0;
  QkSatellitesResultsListUpdate(d, &raw, 0, d->snapRequest.noiseReferenceSvid, kResultsListSnr);
  UpdateSatelliteCountStatistics(d);
  // Comes after the success counter is raised: the filter test has to see this run included, or
  // release would take one success more.
  Minus160UpdateOutputFilter(d);
  return result;
}

int Minus160(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkRawResults& raw = d->rawResults;
  TQkSnapRequest& request = d->snapRequest;

  // Copied by value because the search clears and refills the same measurement array.
  TQkSatMeasurement kept[kQkMinus160Kept] = {};
  const u32 k = std::min<u32>(raw.count, kQkMinus160Kept);
  if (k > 0) {
    std::memcpy(kept, raw.measurements, k * sizeof(TQkSatMeasurement));
    qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, kFn, "x1p,%d", k);
  }

  // The detectors' channel records: the matrix set's record indices point into them.
  TQkTrackModeState& t = d->trackMode;
  const TQkSnapChannel* records = t.detectorRecords;
  float (*los)[3] = t.lineOfSight;
  std::memset(t.lineOfSight, 0, sizeof t.lineOfSight);
  // This return and the next one leave before the raw results are touched and before the run is
  // counted, so neither counter moves.
  if (d->tracking == nullptr) return EQkInvalidArgument;
  const u8 channels = static_cast<u8>(std::min<u16>(t.detectorChannels, kQkCorrChannels));
  int rc = CalcLOS(d->tracking, &request.snapStart.time, reinterpret_cast<const u8*>(records),
                   channels, los);
  if (rc < 0) return rc;

  // The parameters and the search's scratch come from a cursor of this call only.
  u8* cursor = d->workPad;
  u32 remaining = d->workPadSizeInUse;
  TQkMinus160Params* params = nullptr;
  int r = QkWorkPadAllocate(&params, sizeof(TQkMinus160Params), &cursor, &remaining);
  // A sample rate of 1024 gives 4; a rate below 256 would shift down to 0 and is raised to 1.
  const int rowPeriod = std::max(1, request.sampleRate >> 8);
  if (r >= 0) {
    r = Minus160Init(params, records, channels, rowPeriod, kColumns, kRows, &t.matrixSet, los,
                     d->spThresholds.minus160Snr);
  }
  int found = 0;
  // If the allocation or set-up failed, the ordinary measurements are still in the list. The run
  // goes on to be merged and counted, and the error is returned at the end.
  if (r >= 0) {
    raw.unaidedCount = 0;
    raw.count = 0;
    std::memset(raw.measurements, 0, sizeof raw.measurements);
    r = SpMinus160(raw.measurements, &found, params, records, channels, &t.matrixSet, cursor,
                   remaining);
    // The count was zeroed beforehand, so a failed search leaves only the kept measurements to be
    // merged. The clamp covers a negative or too large number from the search.
    if (r >= 0) raw.count = static_cast<u16>(std::clamp(found, 0, kQkRawMeasurements));
  }
  if (k > 0) Minus160MergeMeasurements(&raw, kept, k);
  return Minus160Conclude(d, r, found);
}
