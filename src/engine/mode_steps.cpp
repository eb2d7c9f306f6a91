// The steps shared by the mode machines (see mode_steps.h).
#include "engine/mode_steps.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "common/comm/comm_mgr.h"
#include "common/event.h"
#include "common/history.h"
#include "common/jobs_executor.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "engine/calibration.h"
#include "engine/drift.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/maintenance.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "tracking/bit_sync.h"

// Search tables.
const TQkNcfixSearchInfo AutoNcfixNoDriftInfoByIndex[kQkAutoNcfixNoDriftRows] = {
    {64, 16, 0, 11, 0},  {64, 64, 0, 9, 0},   {64, 16, 0, 19, 0},  {64, 64, 0, 9, 0},
    {128, 128, 0, 9, 0}, {256, 256, 0, 11, 0}, {64, 64, 0, 19, 0},  {128, 128, 0, 9, 0},
    {64, 16, 0, 11, 0},  {64, 64, 0, 19, 0},  {256, 256, 0, 11, 0},
};
// SatellitesSearchInitialize uses this table when a drift calibration exists but neither the last
// position nor a valid RTC does. Its row 0 is also the restart point when an aided attempt ends up
// with an empty aiding list.
const TQkNcfixSearchInfo AutoNcfixNoRTCInfoByIndex[kQkAutoNcfixNoRtcRows] = {
    {64, 16, 0, 11, 0}, {128, 64, 0, 9, 0}, {128, 128, 0, 9, 0}, {64, 16, 0, 11, 0},
    {128, 64, 0, 9, 0}, {128, 128, 0, 9, 0}, {64, 16, 0, 11, 0}, {256, 256, 0, 11, 0},
};
// Selected when the drift is calibrated and the RTC is valid but the last position is missing. The
// attempt counter is taken modulo the row count, so attempt 6 starts again at row 0.
const TQkNcfixSearchInfo AutoNcfixNoLastPosInfoByIndex[kQkAutoNcfixNoLastPosRows] = {
    {64, 16, 0, 11, 0}, {128, 64, 0, 9, 0}, {128, 128, 0, 9, 0},
    {64, 16, 0, 11, 0}, {128, 64, 0, 9, 0}, {256, 256, 0, 9, 0},
};
// A row ending in 1 is an aided attempt: it carries a period (1000 or 3000) for freqUncertainty
// and increment 0. Rows 4, 8, 12 and 13 are unaided, with period 0, which leaves freqUncertainty
// alone, and increments 9, 9, 9 and 7. A series of failed aided attempts is thus broken up by
// attempts that do not depend on the aiding.
constexpr TQkNcfixSearchInfo AidedNcfixNoTimeSyncInfoByIndex[kQkAidedNcfixRows] = {
    {128, 64, 1000, 0, 1},  {128, 128, 1000, 0, 1}, {256, 256, 1000, 0, 1},
    {512, 512, 1000, 0, 1}, {64, 16, 0, 9, 0},      {128, 128, 3000, 0, 1},
    {256, 256, 3000, 0, 1}, {512, 512, 1000, 0, 1}, {64, 64, 0, 9, 0},
    {128, 128, 1000, 0, 1}, {256, 256, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 9, 0},      {128, 128, 0, 7, 0},
};
namespace {
// A table that differs from another in a few rows.
using TAidedTable = std::array<TQkNcfixSearchInfo, kQkAidedNcfixRows>;
// Copies the base table and then puts the same row at every listed index. It runs at compile time
// for the constexpr tables below, so an index beyond the last row stops the build instead of
// writing past the array.
constexpr TAidedTable WithRows(const TQkNcfixSearchInfo (&base)[kQkAidedNcfixRows],
                               std::initializer_list<u32> rows, TQkNcfixSearchInfo row) {
  TAidedTable t{};
  for (u32 i = 0; i < kQkAidedNcfixRows; ++i) t[i] = base[i];
  for (u32 i : rows) t[i] = row;
  return t;
}
// Differs from the base only in row 8, whose second length drops from 64 to 16.
constexpr TAidedTable kNewDrift = WithRows(AidedNcfixNoTimeSyncInfoByIndex, {8}, {64, 16, 0, 9, 0});
// Rows 4, 8 and 12 search with increment 11 instead of 9, and row 8 also shortens its second
// length from 64 to 16. Row 13, the remaining unaided row, keeps increment 7.
constexpr TAidedTable kOldDrift = WithRows(AidedNcfixNoTimeSyncInfoByIndex, {4, 8, 12},
                                           {64, 16, 0, 11, 0});
}  // namespace
// The tables are built in the unnamed namespace; these references give them names usable outside
// it. They are indexed like the plain arrays, so the row selection can take the address of an
// element in the same way.
const TAidedTable& AidedNcfixTimeSyncNewDriftInfoByIndex = kNewDrift;
const TAidedTable& AidedNcfixTimeSyncOldDriftInfoByIndex = kOldDrift;
// Used while the last known time is at most three hours old, with or without time synchronisation.
// The aided rows reach 512 as early as row 2 and none uses period 3000. The unaided rows are 4, 8,
// 11 and 13, so row 12 is aided here, unlike in the base table.
const TQkNcfixSearchInfo AidedNcfixTimeSyncNewDriftInfoUpTo3HoursByIndex[kQkAidedNcfixRows] = {
    {128, 64, 1000, 0, 1},  {128, 128, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {512, 512, 1000, 0, 1}, {64, 16, 0, 9, 0},      {512, 512, 1000, 0, 1},
    {512, 512, 1000, 0, 1}, {512, 512, 1000, 0, 1}, {64, 64, 0, 9, 0},
    {512, 512, 1000, 0, 1}, {512, 512, 1000, 0, 1}, {64, 16, 0, 9, 0},
    {512, 512, 1000, 0, 1}, {128, 128, 0, 7, 0},
};

namespace {

// Has two uses that must stay in step: DetectSatellitesPrepareSnap writes it to freqUncertainty,
// and DetectAutonomousSatellitesInSnap runs the hypothesis verification only when freqUncertainty
// equals it. An attempt with period 3000 therefore goes unverified.
constexpr u32 kDetectionPeriodMs = 1000;
constexpr float kDetectionGridOffsetS = 0.68f;
constexpr u16 kRawSampleRate = 1024;
constexpr u8 kRawSampleFormat = 2;
// Counts the results looked at, strong ones included. With the two passes HypoVerification makes,
// only the first ten results can be verified.
constexpr u32 kHypothesisMaxScan = 5;
constexpr float kHypothesisWeakSnr = 12.0f;  // dB
constexpr float kHypothesisDopplerStep = 1000.0f;  // Hz either side
// Upper limit for both lengths of the verification search, whatever the original snap used: a 256
// ms snap is verified with 64 ms.
constexpr u32 kHypothesisMaxLength = 64;  // ms
constexpr float kHypothesisSnrMargin = 3.0f;  // dB
constexpr int kHypothesisDopplerApart = 100;  // Hz
// 10800 s; the search set-up logs it as 180 minutes. The limit is inclusive.
constexpr s32 kUpTo3HoursS = 10800;
constexpr s32 kFreshCalibrationDays = 60;
constexpr u32 kAidedKeep = 9;
constexpr u32 kAidingSources = 11;
constexpr u32 kRtcPpmCalibrated = 1000;
constexpr s32 kBestResultsAgeS = 30;
constexpr u16 kBestResultsMinMeasurements = 2;
constexpr u16 kHistoryMinMeasurements = 3;
constexpr u32 kScheduledNcfixType = 4;
// This and the kJob values below are the job types handed to the executor waits, so they have to
// match the types the jobs are queued with.
constexpr u8 kJobAdditionSearch = 7;
constexpr u8 kJobTlm = 6;
constexpr u8 kJobHowVerification = 13;
constexpr u8 kJobNcfixProcessing = 5;
constexpr u8 kJobFrameInTimeSync = 12;
constexpr u8 kJobFrame = 8;
// These three values replace whatever the search tables gave when fixedSearch is set. The
// increment of 11 equals the ceiling used for a calibrated drift and is above 9, so it also sets
// the last argument of DoAutonomousNCFix.
constexpr u16 kFixedSnapLength = 256;
constexpr u16 kFixedRequestedLength = 192;
constexpr s8 kFixedIncrement = 11;

// A null context stays null through the cast, which is why each step can test the returned
// pointer.
TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

u32 FmState(const TQkAgpsData* d) { return QkAgpsWordLoad(d->fmState); }

// The raw samples of the current block of the snap: the driver's buffer offset into the
// mapped snap buffer.
const u8* SnapSamples(const TQkAgpsData* d) {
  // Without a mapped hardware buffer the engine's own snapBuffer pointer is used as it is, with no
  // block offset added.
  const TQkHardware* hw = d->hardware;
  if (hw == nullptr || hw->snapBuffer == nullptr) return d->snapBuffer;
  return hw->snapBuffer + d->snapRequest.snapBuffer;
}

// The measurement of svid among the first count entries, or null.
const TQkSatMeasurement* Measurement(const TQkRawResults& raw, int svid) {
  // The count is limited to the array size before the loop, so a larger count cannot lead to a
  // read past the measurements.
  const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    if (raw.measurements[i].svid == svid) return &raw.measurements[i];
  }
  return nullptr;
}

// Detection snap length for a requested length: the next of 128, 256 and 512 above it.
u16 DetectionSnapLength(u32 requested) {
  // The comparisons are strict: 127 gives 128, but 128 gives 256, and 256 or more gives 512.
  if (requested < 128) return 128;
  if (requested < 256) return 256;
  return 512;
}

// Seconds from the last time synchronisation (the last known time) to now; very large when
// there was none.
s32 SecondsSinceSync(const TQkAgpsData* d, const TQkAgpsTime& now) {
  // Week 0 stands for no known time. That case, and a last time that lies in the future, both
  // return INT32_MAX, so the three-hour comparisons in the search set-up treat them as old.
  const TQkAgpsTime last = QkAgpsLastTimeLoad(d);
  if (last.week == 0) return INT32_MAX;
  s32 s = 0;
  QkTimeDiffSec(&now, &last, &s);
  return s < 0 ? INT32_MAX : s;
}

// Counts for the best-results decision: measurements with SNR above 0 that are not the noise
// reference, and those of them in the ephemeris request masks.
struct TBestCount {
  u32 counted = 0;
  u32 inMask = 0;
};
TBestCount CountBest(const TQkAgpsData* d, const TQkRawResults& raw) {
  TBestCount c;
  const u32 mask = d->modeSteps.ephemerisRequestMask[0] | d->modeSteps.ephemerisRequestMask[1];
  const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    // Written as a negated comparison so that a NaN SNR is rejected together with zero and
    // negative ones.
    if (!(m.snr > 0.0f) || m.svid == static_cast<s8>(d->snapRequest.noiseReferenceSvid)) continue;
    ++c.counted;
    // Satellite n uses bit n - 1, so svid 5 tests 0x10. The range check comes first because
    // shifting by a negative count or by 32 and more is undefined.
    if (m.svid >= 1 && m.svid <= 32 && (mask & (1u << (m.svid - 1))) != 0) ++c.inMask;
  }
  return c;
}

}  // namespace

// ---- snap set-up and detection ----

int DetectSatellitesPrepareSnap(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  // The time is read before the request is touched, so a failed read leaves the snap parameters
  // and the state bits unchanged.
  const int rc = QkFmGetHardwareTime(d, &d->modeSteps.detectionTime);
  if (rc < 0) return rc;
  // A search over all satellites keeps the snap parameters already in the request and does not
  // raise the aided-detection bit.
  if ((FmState(d) & kQkFmStateSearchAll) != 0) return rc;
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureRaw;
  r.blockLength = 0;
  r.gridPeriod = 1;
  r.gridOffset = kDetectionGridOffsetS;
  r.sampleRate = kRawSampleRate;
  r.sampleFormat = kRawSampleFormat;
  // The rounded length is written back to requestedLength, so the two agree during detection.
  // Running the step again without a new requested length moves one size up: 100 gives 128, then
  // 256, then 512.
  r.snapLength = DetectionSnapLength(r.requestedLength);
  r.requestedLength = static_cast<u16>(r.snapLength);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aI9,%d,%d", r.snapLength,
                        r.requestedLength);
  r.freqUncertainty = kDetectionPeriodMs;
  // DetectAutonomousSatellitesInSnap reads this bit: it then ignores the saved aiding marker and
  // searches with increment 0.
  QkAgpsWordOr(d->fmState, kQkFmStateAidedDetection);
  return rc;
}

// Sets up a raw capture starting at block 0 and clears additionSearch. The lengths are left as
// they were. When snap types are scheduled, the start time and the time to the snap come from the
// schedule row of the NCFIX type.
int SearchMoreSatellitesPrepareSnap(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  r.gridPeriod = 10;
  r.gridOffset = 0.0f;
  d->snapBlockIndex = 0;
  r.sampleRate = kRawSampleRate;
  r.sampleFormat = kRawSampleFormat;
  r.captureMode = kQkCaptureRaw;
  r.blockLength = 0;
  d->modeSteps.additionSearch = 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHr,%d,%d", r.snapLength,
                        r.requestedLength);
  // No scheduled snap types means there is no row to take a start from; the request keeps its
  // present start and the step succeeds.
  if (d->snapTypeMask == 0) return EQkOk;
  u32 index = 0;
  const int rc = QkAgpsGetSnapTypeIndex(d, kScheduledNcfixType, &index);
  // The index is checked against the table size as well as the result, because it addresses the
  // schedule arrays directly. The lookup's result is returned either way, so the caller sees a
  // failure.
  if (rc >= 0 && index < static_cast<u32>(kQkScheduledSnapRows)) {
    r.snapStart = r.scheduled.start[index];
    r.timeToSnap = r.scheduled.timeToSnap[index];
  }
  return rc;
}

int SearchMoreSatellitesRequestSnap(void* user, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  // The row's user word is the aiding helper; the NCFIX one unless the row names another.
  auto* aiding = user != nullptr ? reinterpret_cast<TQkAidingHelper>(user) : NCFixAidingHelper;
  return FmRequestSnap(d, 0, aiding);
}

// A time-out is a normal end for this search and becomes success; other results pass through so
// that an abort or an error still reaches the outer machine.
int SearchMoreSatellitesSMTerminate(void*, void*, int previous) {
  return previous == EQkTimeout ? EQkOk : previous;
}

// Lists every svid and marks in excluded those the almanac has an entry for. With an almanac,
// count is the number of unmarked entries; if it covers all but two, count is 2. Without an
// almanac, or with the search-all bit set, count is the full list size.
int CreateReqSatsListFunc(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkRequiredSats& list = d->modeSteps.searchList;
  list = TQkRequiredSats{};
  const TQkAlmanacData& almanac = d->workAlmanac;
  const bool haveAlmanac = almanac.count != 0;
  u16 withoutAlmanac = 0;
  for (int i = 0; i < kQkRequiredSatEntries; ++i) {
    const int svid = i + 1;
    list.svid[i] = static_cast<u16>(svid);
    // Slots are addressed by svid itself, not svid - 1, so the bound is tested before the slot is
    // read.
    const bool entry = haveAlmanac && svid < static_cast<int>(kQkAidingSlots) &&
                       almanac.slots[svid].satellite != 0;
    list.excluded[i] = entry ? 1 : 0;
    if (!entry) ++withoutAlmanac;
  }
  // The search-all bit raises only the count; the excluded marks made from the almanac remain in
  // the list.
  const bool all = !haveAlmanac || (FmState(d) & kQkFmStateSearchAll) != 0;
  list.count = all ? static_cast<u16>(kQkRequiredSatEntries) : withoutAlmanac;
  return EQkOk;
}

int CreateReqSatsList(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  return CreateReqSatsListFunc(d);
}

// Tests whether weak detections sit on a wrong Doppler. It builds an aiding list with two shifted
// hypotheses for each weak result, searches the snap with it, and appends what it finds to out, so
// results of successive calls accumulate. The request's aiding list is overwritten, so the caller
// passes a private copy. The next index tells a following call where to go on.
int HypoVerificationDetectSatellites(TQkAgpsData* d, TQkNcfixThresholds* thresholds,
                                     const u8* snap, const TQkRawResults* results,
                                     TQkRawResults* out, TQkSnapRequest* request, u8* scratch,
                                     u32 size, u8* abort, u32* next) {
  if (d == nullptr || results == nullptr || out == nullptr || request == nullptr ||
      next == nullptr) {
    return EQkInvalidArgument;
  }
  // The abort byte is shared between threads, hence the atomic read of a plain byte.
  if (abort != nullptr && std::atomic_ref<u8>(*abort).load() != 0) return EQkExitMode;
  TQkAidingList& aiding = request->aiding;
  aiding = TQkAidingList{};
  const u32 total = std::min<u32>(results->count, kQkRawMeasurements);
  u32 i = *next;
  u32 scanned = 0;
  // Strong results also use up the scan budget. Five scanned entries with two hypotheses each make
  // at most ten aiding entries per call.
  for (; i < total && scanned < kHypothesisMaxScan; ++i, ++scanned) {
    const TQkSatMeasurement& m = results->measurements[i];
    // An svid of 0 ends the valid results, even when the count says there are more.
    if (m.svid == 0) break;
    // Only results at or below 12 dB are doubted; the negated form also skips a NaN.
    if (!(m.snr <= kHypothesisWeakSnr)) continue;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "e1f,%d,%0.2f,%d", m.svid,
                          static_cast<double>(m.snr), static_cast<int>(kHypothesisWeakSnr));
    // A weak satellite at 1500 Hz is searched again at 2500 Hz and at 500 Hz. Its original Doppler
    // is not repeated, since that result already exists.
    for (float step : {kHypothesisDopplerStep, -kHypothesisDopplerStep}) {
      if (aiding.count >= kQkAidingEntries) break;
      TQkSatAiding& a = aiding.entries[aiding.count++];
      a.svid = m.svid;
      a.doppler = m.doppler + step;
    }
  }
  *next = (scanned == kHypothesisMaxScan) ? *next + kHypothesisMaxScan : i;
  // No weak result among the scanned entries means there is nothing to search. The next index has
  // already moved on, so the second call does not scan the same entries again.
  if (aiding.count == 0) return EQkOk;
  u16 found = 0;
  TQkSatMeasurement measurements[kQkRawMeasurements]{};
  u8 state = 0;
  float offset = 0.0f;
  const int rc = NCFIX_Mngr(0, request, snap, scratch, size, thresholds, &found, measurements,
                            &state, &offset, 0, 1, abort);
  // Appending stops when out is full; further detections are dropped rather than written past the
  // array.
  for (u16 k = 0; k < found && out->count < kQkRawMeasurements; ++k) {
    out->measurements[out->count++] = measurements[k];
  }
  return rc;
}

// Runs up to two hypothesis passes on the snap and corrects results in place where a shifted
// Doppler explains the signal better. All temporary records live in scratch, which is cleared
// first, so scratch must hold nothing the caller still needs. The results must lie outside it.
int HypoVerification(TQkAgpsData* d, TQkNcfixThresholds* thresholds, const u8* snap,
                     TQkRawResults* results, u8* scratch, u32 size, u8* abort, u32 snapLength,
                     u32 requestedLength) {
  if (d == nullptr || thresholds == nullptr || results == nullptr || scratch == nullptr) {
    return EQkInvalidArgument;
  }
  if (abort != nullptr && std::atomic_ref<u8>(*abort).load() != 0) return EQkExitMode;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHK");
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHI,%0X,%0X", snapLength,
                        requestedLength);
  // The zeroed memory is what makes the carved result record start with count 0; the detection
  // step appends to it without clearing it.
  std::memset(scratch, 0, size);
  // The verification's records and the search's work area come out of the scratch.
  u8* cursor = scratch;
  u32 left = size;
  // Hands out consecutive pieces of the scratch, each rounded up to a multiple of 8 so that the
  // next one keeps its alignment: a request for 13 bytes takes 16. It returns null when the rest
  // is too small, and then takes nothing.
  auto carve = [&cursor, &left](u32 bytes) -> u8* {
    const u32 aligned = (bytes + 7u) & ~7u;
    if (aligned > left) return nullptr;
    u8* p = cursor;
    cursor += aligned;
    left -= aligned;
    return p;
  };
  auto* verified = reinterpret_cast<TQkRawResults*>(carve(sizeof(TQkRawResults)));
  auto* request = reinterpret_cast<TQkSnapRequest*>(carve(sizeof(TQkSnapRequest)));
  const u32 work = NCFIX_MemSize(thresholds);
  u8* pad = carve(work);
  // All three pieces are checked together before the first write to any of them.
  if (verified == nullptr || request == nullptr || pad == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aHL,%d,%d", size,
                          static_cast<int>(sizeof(TQkRawResults) + sizeof(TQkSnapRequest) + work));
    return EQkNoMemory;
  }
  *request = d->snapRequest;
  // The lengths are changed only in the copied request, so the engine's own snap request keeps its
  // values and its aiding list.
  request->snapLength = std::min<u32>(snapLength, kHypothesisMaxLength);
  request->requestedLength = static_cast<u16>(std::min<u32>(requestedLength, kHypothesisMaxLength));
  u32 next = 0;
  int rc = HypoVerificationDetectSatellites(d, thresholds, snap, results, verified, request, pad,
                                            work, abort, &next);
  // The second pass runs only if results remain, and an abort skips it. Another failure of the
  // first pass does not; the function then returns the result of the second pass.
  if (rc != EQkExitMode && next < std::min<u32>(results->count, kQkRawMeasurements)) {
    rc = HypoVerificationDetectSatellites(d, thresholds, snap, results, verified, request, pad,
                                          work, abort, &next);
  }
  const u16 n = std::min<u16>(verified->count, kQkRawMeasurements);
  for (u16 k = 0; k < n; ++k) {
    const TQkSatMeasurement& v = verified->measurements[k];
    // Each verified detection is compared with the first result of the same satellite only. If
    // both hypotheses of a satellite were found, the second one is compared with the entry the
    // first may already have replaced.
    for (u16 j = 0; j < std::min<u16>(results->count, kQkRawMeasurements); ++j) {
      TQkSatMeasurement& m = results->measurements[j];
      if (m.svid != v.svid || m.svid == 0) continue;
      const int apart = std::abs(static_cast<int>(v.doppler) - static_cast<int>(m.doppler));
      // The new detection may be up to 3 dB weaker but must be more than 100 Hz away. Against a
      // result of 10 dB at 1500 Hz, one of 8 dB at 2500 Hz replaces it (11 > 10), while one of 7
      // dB does not (10 is not above 10).
      const bool replace = v.snr + kHypothesisSnrMargin > m.snr && apart > kHypothesisDopplerApart;
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHJ,%s,%d,%f,%f,%f,%f",
                            replace ? "" : "NOT", v.svid, static_cast<double>(v.doppler),
                            static_cast<double>(v.snr), static_cast<double>(m.doppler),
                            static_cast<double>(m.snr));
      if (replace) {
        m = v;
        QkAgpsWordOr(d->fmState, kQkFmStateHypothesisReplaced);
      }
      break;
    }
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHI,%0X,%0X", snapLength,
                        requestedLength);
  return rc;
}

// Searches the captured snap for satellites, verifies weak ones if enabled, and leaves the outcome
// in rawResults. The parameters come from SatellitesSearchInitialize or
// DetectSatellitesPrepareSnap. The request's snapLength is changed for the search and put back
// before returning.
int DetectAutonomousSatellitesInSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkModeStepsState& steps = d->modeSteps;
  double driftLimit = 0.0;
  AutonomousErrDriftLimitGet(d, &driftLimit);
  const bool aided = (FmState(d) & kQkFmStateAidedDetection) != 0;
  // An aided detection relies on the request's aiding list, so the saved aiding and the extra
  // Doppler span are both switched off.
  u8 savedAiding = aided ? 0 : d->savedAidingMarker;
  const s8 increment = aided ? 0 : steps.dopplerSpanIncrement;
  if (d->config.rtcPpm < kRtcPpmCalibrated && savedAiding != 0) {
    d->lastHardwareTime = d->calibrationSnapshot.time;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aI5,%s,%d,%d,%d,%d",
                        aided ? "Aided" : "Autonomous", savedAiding, r.requestedLength, increment,
                        r.freqUncertainty / 1000);
  if (d->workPad != nullptr) std::memset(d->workPad, 0, d->workPadSize);
  TQkRawResults& raw = d->rawResults;
  raw = TQkRawResults{};
  // The search covers only requestedLength of the captured snap. The full length is kept here for
  // the verification and for restoring the request at the end.
  const u32 entryLength = r.snapLength;
  r.snapLength = r.requestedLength;
  const u8* snap = SnapSamples(d);
  float offset = 0.0f;
  // A copy, because the request itself is also passed to the search by pointer.
  const TQkAidingList aiding = r.aiding;
  DoAutonomousNCFix(0, d->predictedSatInfo, &r, snap, d->workPad, d->workPadSize,
                    &d->spThresholds.ncfix, driftLimit, &raw.count, raw.measurements, &raw.state,
                    &offset, &savedAiding, &aiding, &steps.searchList, &d->abort, increment,
                    d->coprocessor, r.snapBuffer, 0, increment > 9 ? 1 : 0);
  int rc = EQkOk;
  bool verifiedOk = true;
  // The verification reuses the work pad as scratch. That works because the results are in
  // rawResults, outside the pad, and the search has finished with it.
  if (raw.count != 0 && steps.verification == 1 &&
      (FmState(d) & kQkFmStateVerificationRequired) == 0 && r.freqUncertainty == kDetectionPeriodMs) {
    rc = HypoVerification(d, &d->spThresholds.ncfix, snap, &raw, d->workPad, d->workPadSize,
                          &d->abort, entryLength, r.requestedLength);
    verifiedOk = rc >= 0;
  }
  raw.time = r.snapStart.time;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aI4,%d", raw.count);
  // After a failed verification the integration time stays 0 and the state keeps the value the
  // search wrote, while the detections themselves remain in the list.
  if (verifiedOk) {
    raw.integrationMs = static_cast<u16>(r.snapLength);
    raw.state = raw.count != 0 ? 1 : 0;
  }
  // A snap without any satellite while the check is armed leads to a hardware reset, and the
  // attempt counter returns to 0 so that the search tables start from their first row.
  if (d->emptySnapCheck != 0 && raw.count == 0) {
    FmHardwareReset(d);
    d->coldStart.searchAttempts = 0;
  }
  d->emptySnapCheck = 0;
  // Both the check and this bit last for one snap; the bit suppressed the hypothesis verification
  // above.
  QkAgpsWordClear(d->fmState, kQkFmStateVerificationRequired);
  r.snapLength = entryLength;
  return rc;
}

// Searches the snap with the request exactly as prepared, with no drift limit, saved aiding or
// hypothesis verification. Finding nothing is reported as EQkGeneralError even if the search
// itself succeeded.
int DetectSatellitesInSnap(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (d->workPad != nullptr) std::memset(d->workPad, 0, d->workPadSize);
  TQkRawResults& raw = d->rawResults;
  raw = TQkRawResults{};
  float offset = 0.0f;
  u8 state = 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aI8");
  const int rc = NCFIX_Mngr(0, &d->snapRequest, SnapSamples(d), d->workPad, d->workPadSize,
                            &d->spThresholds.ncfix, &raw.count, raw.measurements, &state, &offset,
                            0, 1, &d->abort);
  raw.time = d->snapRequest.snapStart.time;
  raw.integrationMs = static_cast<u16>(d->snapRequest.snapLength);
  for (u16 i = 0; i < std::min<u16>(raw.count, kQkRawMeasurements); ++i) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aI7,%d,%d",
                          raw.measurements[i].svid, static_cast<int>(raw.measurements[i].snr));
  }
  if (raw.count == 0) {
    raw.state = 0;
    return EQkGeneralError;
  }
  raw.state = 1;
  return rc;
}

// Chooses the parameters of the next search attempt. The table depends on drift calibration, last
// position, RTC validity and age of the last time; the row is the attempt counter modulo the table
// size. The row sets the lengths, the period and the aided bit, and an aided row also computes an
// aiding list. The result is non-zero when the attempt is aided.
int SatellitesSearchInitialize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkModeStepsState& steps = d->modeSteps;
  r.searchAiding = TQkAidingList{};
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  const s32 sinceSync = SecondsSinceSync(d, now);
  const bool synchronised = std::atomic_ref<u8>(d->timeSync).load() == 1;
  const bool calibrated = d->driftValid != 0;
  const bool rtcValid = RTCIsValid(d) != 0;
  // Both stay 0 without a calibration, since there is then no drift limit to derive a Doppler span
  // from.
  int span = 0;
  int increment = 0;
  if (calibrated) {
    double limit = 0.0;
    AutonomousErrDriftLimitGet(d, &limit);
    span = QkMathRoundDownToOdd(DriftErrorLimitToDopplerSpan(limit));
    // The base increment is at most 2: a span of 1 gives 1, and a span of 3 or more gives 2.
    increment = std::min(span, 2);
  }
  const u32 attempt = d->coldStart.searchAttempts;
  // Kept before a table row can overwrite freqUncertainty; the fallback from an aided to an
  // unaided attempt needs it back.
  const u32 configuredPeriod = r.freqUncertainty;
  const TQkNcfixSearchInfo* row = nullptr;
  u32 index = 0;
  bool keepPeriod = true;
  if (!calibrated) {
    index = attempt % kQkAutoNcfixNoDriftRows;
    row = &AutoNcfixNoDriftInfoByIndex[index];
    increment = 0;
  } else if (d->lastPositionMissing != 0) {
    if (rtcValid) {
      index = attempt % kQkAutoNcfixNoLastPosRows;
      row = &AutoNcfixNoLastPosInfoByIndex[index];
      // The last two rows widen the search further. With time synchronised and a span of 5, row 4
      // gets 2 + 5 + 9 = 16, which the limit below brings down to 11; unsynchronised it gets 2 + 2
      // + 9 = 13, also limited to 11.
      if (index == 4 || index == 5) increment += synchronised ? span : std::min(span, 2);
    } else {
      index = attempt % kQkAutoNcfixNoRtcRows;
      row = &AutoNcfixNoRTCInfoByIndex[index];
    }
  } else {
    // The last position is known here, so aided rows are possible, and only this branch lets the
    // row's period replace freqUncertainty.
    index = attempt % kQkAidedNcfixRows;
    keepPeriod = false;
    s32 calibrationDays = 0;
    QkTimeDiffDay(&now, &d->lastCalibrationTime, &calibrationDays);
    if (!synchronised) {
      // Even without synchronisation, a last time no more than three hours old selects the table
      // for recent times.
      if (sinceSync <= kUpTo3HoursS) {
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHV,%d", sinceSync / 60);
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHU,%d", kUpTo3HoursS / 60);
        row = &AidedNcfixTimeSyncNewDriftInfoUpTo3HoursByIndex[index];
      } else {
        row = &AidedNcfixNoTimeSyncInfoByIndex[index];
        // Rows 0, 4, 8 and 12 are widened. With a span of 3, row 4 reaches 2 + 2 + 9 = 13 before
        // the limit; row 13 is not widened and stays at 2 + 7 = 9.
        if (index % 4 == 0) increment += std::min(span, 2);
      }
    } else if (calibrationDays <= kFreshCalibrationDays) {
      // A calibration of up to 60 days counts as new. An older one takes the old-drift table
      // whatever the age of the last time, and its unaided rows 4, 8 and 12 search with a larger
      // increment.
      row = sinceSync <= kUpTo3HoursS ? &AidedNcfixTimeSyncNewDriftInfoUpTo3HoursByIndex[index]
                                      : &AidedNcfixTimeSyncNewDriftInfoByIndex[index];
    } else {
      row = &AidedNcfixTimeSyncOldDriftInfoByIndex[index];
    }
  }
  r.snapLength = row->snapLength;
  r.requestedLength = row->requestedLength;
  increment += row->increment;
  if (!keepPeriod && row->period != 0) r.freqUncertainty = row->period;
  // The bit is written in both cases because it persists between attempts; an old value would make
  // the detection step ignore the increment.
  if (row->aided != 0) {
    QkAgpsWordOr(d->fmState, kQkFmStateAidedDetection);
  } else {
    QkAgpsWordClear(d->fmState, kQkFmStateAidedDetection);
  }
  if (row->aided != 0) {
    TQkHwTimePoint point{};
    const int rc = FmGetHardwareTime(d, &d->calibrationPoint, &point);
    // A resume during the time read leaves before the counter is advanced, so the next call starts
    // from the same attempt number.
    if (rc == EQkSystemResumes) return rc;
    d->lastHardwareTime = point.time;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHT,%d,%d,%d,%d,%d,%d",
                          point.time.week, point.time.seconds, point.time.nanoseconds, index,
                          r.snapLength, r.requestedLength);
    // Cleared first so that entries of an earlier attempt cannot mix with the satellites computed
    // for this time.
    r.aiding = TQkAidingList{};
    CalcAidingTracking(d->tracking, &point.time, 0.0, &r.aiding, kAidingSources, 1, 0);
    QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &r.aiding, 0);
    AddValidEphemerisMask(d, &d->aidingEphemerisMask);
    SortByEphemerisAndElavation(&r.aiding, kAidedKeep);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHR,%d", r.aiding.count);
    // An aided attempt is useless with no satellites in the list. The last position is declared
    // missing, which moves later calls to the unaided tables. This attempt is rebuilt from row 0
    // of the no-RTC table, including the period that the aided row may have changed to 1000 or
    // 3000.
    if (r.aiding.count == 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aHS");
      d->lastPositionMissing = 1;
      QkAgpsWordClear(d->fmState, kQkFmStateAidedDetection);
      r.aiding = TQkAidingList{};
      d->coldStart.searchAttempts = 0;
      index = 0;
      row = &AutoNcfixNoRTCInfoByIndex[0];
      r.freqUncertainty = configuredPeriod;
      r.snapLength = row->snapLength;
      r.requestedLength = row->requestedLength;
      // Recomputed from the span rather than added to, since the old value contains the aided
      // row's share. With a span of 3 this is 2 + 11 = 13, limited to 11 just below.
      increment = std::min(span, 2) + row->increment;
    }
  }
  if (calibrated) {
    // A calibrated drift limits the increment to 11; 10 stays 10. Without a calibration the limit
    // is 19, the largest increment in the no-drift table.
    if (increment > 10) increment = 11;
  } else {
    increment = std::min(increment, 19);
  }
  // Overrides the lengths and the increment last, so table rows and limits have no effect on them.
  // The aided bit and the aiding list chosen above stay in force.
  if (steps.fixedSearch != 0) {
    r.snapLength = kFixedSnapLength;
    r.requestedLength = kFixedRequestedLength;
    increment = kFixedIncrement;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHV,%i", increment);
  }
  steps.dopplerSpanIncrement = static_cast<s8>(increment);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "x1j,%s,%s,%s",
                        synchronised ? "ACHIEVED" : "UNKNOWN",
                        calibrated ? "EXISTS" : "NOT-AVAILABLE", rtcValid ? "VALID" : "INVALID");
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "x1i,%d,%d", r.freqUncertainty,
                        increment);
  const u32 size = !calibrated                    ? kQkAutoNcfixNoDriftRows
                   : d->lastPositionMissing != 0 ? (rtcValid ? kQkAutoNcfixNoLastPosRows
                                                             : kQkAutoNcfixNoRtcRows)
                                                 : kQkAidedNcfixRows;
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "ncfixInfoIndex = %d / %d\n", index, size);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHP,%d,%d", index,
                        d->coldStart.searchAttempts);
  // Advanced after use, so a counter reset to 0 by the fallback ends as 1 and the next attempt
  // continues with row 1.
  ++d->coldStart.searchAttempts;
  return static_cast<int>(FmState(d) & kQkFmStateAidedDetection);
}

// Acts only when emptySnapCheck is armed. One measurement above the threshold proves that the snap
// contained signal; without one the hardware is reset. The check is disarmed either way, so it
// covers a single snap and is not repeated if the reset fails.
int ResetHardwareOnEmptySnap(TQkAgpsData* d, const TQkRawResults* results, float threshold) {
  if (d == nullptr || results == nullptr) return EQkInvalidArgument;
  int rc = EQkOk;
  if (d->emptySnapCheck != 0) {
    const TQkSatMeasurement* strong = nullptr;
    for (u16 i = 0; i < std::min<u16>(results->count, kQkRawMeasurements); ++i) {
      if (results->measurements[i].snr > threshold) {
        strong = &results->measurements[i];
        break;
      }
    }
    if (strong == nullptr) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aHv");
      rc = FmHardwareReset(d);
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHw,%d,%f", strong->svid,
                            static_cast<double>(strong->snr));
    }
  }
  d->emptySnapCheck = 0;
  return rc;
}

// ---- holdup, blocks, cancel ----

int FirstBlockCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  return d->snapBlockIndex == 0 ? 1 : 0;
}

// Compares the current calibration snapshot with the one from the previous snap and cancels the
// snap when the gap reaches kQkSnapHoldupLimitS. The EQkGeneralError result marks the cancelled
// case; CancelSnapRecovery later consumes the cancel word set here.
int CheckSnapHoldupTime(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkModeStepsState& steps = d->modeSteps;
  const TQkHwTimePoint& snapshot = d->calibrationSnapshot;
  // No last point yet: this snap is the first of the check, not one held up since week 0.
  if (steps.lastSnapPoint.time.week == 0) {
    steps.lastSnapPoint = snapshot;
    return EQkOk;
  }
  // Whole seconds elapsed: 19.9 s is not yet a holdup.
  double elapsed = 0.0;
  QkTimeDiffDouble(&snapshot.time, &steps.lastSnapPoint.time, &elapsed);
  // Limited before the conversion because casting a double outside the range of s32 is undefined.
  const s32 seconds = static_cast<s32>(std::clamp(std::floor(elapsed), -2.0e9, 2.0e9));
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHN,%d,%d,%d", seconds,
                        snapshot.time.seconds, steps.lastSnapPoint.time.seconds);
  if (seconds >= kQkSnapHoldupLimitS) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aHM,%d,%d,%d,%d", seconds,
                          kQkSnapHoldupLimitS, snapshot.time.seconds,
                          steps.lastSnapPoint.time.seconds);
    // Bit 0 is set by hand because the cancel call below gets no pointer through which to fill in
    // the cancel word.
    steps.cancelWord |= 1u;
    d->snapCancelled = 1;
    QkHardwareSnapCancel(d->hardware, 0, nullptr);
    // One hold-up cancels one snap: the next is measured from this one, else every later snap
    // would be cancelled for the same gap.
    steps.lastSnapPoint = snapshot;
    return EQkGeneralError;
  }
  steps.lastSnapPoint = snapshot;
  return EQkOk;
}

// Tries the light recovery first and falls back to a semi reset if it fails. Both flags are
// cleared whatever the outcome, so one cancel is recovered once.
int CancelSnapRecovery(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  int rc = QkHardwareCancelSnapRecovery(d->hardware, d->modeSteps.cancelWord,
                                        d->cancelSnapRecoveryUseClearOverrun);
  if (rc < 0) {
    // The drift is passed as its raw bit pattern, not converted to an integer; a numeric cast here
    // would change the value handed on.
    rc = QkHardwareSemiReset(d->hardware, std::bit_cast<u32>(d->snapRequest.tcxoDrift),
                             &d->resumePending);
    QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                   "CancelSnapRecovery QkHardwareSemiReset\n");
  } else {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "x1g");
  }
  d->snapCancelled = 0;
  d->modeSteps.cancelWord = 0;
  return rc < 0 ? rc : EQkOk;
}

// Cancels the running snap and recovers the hardware in the same call. Unlike CancelSnapRecovery,
// it clears the cancel state only after success, so a failed recovery leaves snapCancelled and the
// cancel word set.
int QkFmSnapCancelImmediately(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  d->snapCancelled = 1;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "c3a");
  // The cancel word takes the wait the capture needs before its buffer may be read.
  QkHardwareSnapCancel(d->hardware, 0, &d->modeSteps.cancelWord);
  const int rc = HandleHardwareRecovery(nullptr, d, EQkCanceled);
  if (rc >= 0) {
    d->snapCancelled = 0;
    d->modeSteps.cancelWord = 0;
  }
  return rc;
}

// The pointer is refreshed after the wait and whatever its result. It becomes null when no
// hardware buffer is mapped; there is no fallback to the engine's own buffer as in SnapSamples.
int TrackSatellitesSnapWait(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  const int rc = FmServiceSnapWait(user, context, previous);
  const TQkHardware* hw = d->hardware;
  d->modeSteps.trackSnapBuffer =
      (hw != nullptr && hw->snapBuffer != nullptr) ? hw->snapBuffer + d->snapRequest.snapBuffer
                                                   : nullptr;
  return rc;
}

// ---- results bookkeeping ----

int SaveBestSnapResultsCond(void*, void* context, int, int previous) {
  // More satellites in the ephemeris request masks win first, and the total count breaks a tie: 3
  // in the mask of 5 beats 2 of 9, but loses to 3 of 6. The result counts only while the
  // no-first-position bit is set.
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  const TQkRawResults& current = d->rawResults;
  QkLock(d->maintenanceSnapResultsLock);
  // Copied under the lock so that the counting below works on a consistent set without holding it.
  const TQkRawResults store = d->modeSteps.bestResults;
  QkLockRelease(d->maintenanceSnapResultsLock);
  const TBestCount cur = CountBest(d, current);
  const TBestCount best = CountBest(d, store);
  int win = 0;
  if (cur.inMask > best.inMask || (cur.inMask >= best.inMask && cur.counted >= best.counted)) {
    win = 1;
  } else if (current.count > kBestResultsMinMeasurements) {
    s32 age = 0;
    QkTimeDiffSec(&current.time, &store.time, &age);
    if (age >= kBestResultsAgeS) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aGy,%d", age);
      win = cur.counted >= d->config.coldStartMaxSatellitesForSearch ? 1 : 0;
    }
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aGx,%d,%d,%d,%d,%d,%d", 0,
                        cur.inMask, best.inMask, cur.counted, best.counted, win);
  return (FmState(d) & kQkFmStateNoFirstPosition) != 0 ? win : 0;
}

int SaveBestSnapResults(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  // Results and their snap start are stored under one lock so that a reader taking the same lock
  // sees a matching pair. The state bit is raised only afterwards.
  QkLock(d->maintenanceSnapResultsLock);
  d->modeSteps.bestResults = d->rawResults;
  d->modeSteps.bestResultsPoint = d->snapRequest.snapStart;
  QkLockRelease(d->maintenanceSnapResultsLock);
  QkAgpsWordOr(d->fmState, kQkFmStateBestResultsSaved);
  return EQkOk;
}

// Needs at least three measurements and a history enabled by a non-zero configured size. It
// ignores the previous result and the abort byte.
int SaveMeasureHistoryInTimeSyncCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  return (d->rawResults.count >= kHistoryMinMeasurements && d->config.coldStartMaxMeasuresHistory != 0)
             ? 1
             : 0;
}

int SaveMeasureHistoryCond(void* user, void* context, int loopCount, int previous) {
  TQkAgpsData* d = Data(context);
  // Only even blocks (0, 2, 4 and so on) are stored, so consecutive blocks do not each take a
  // history entry.
  if (d == nullptr || (d->snapBlockIndex & 1u) != 0) return 0;
  return SaveMeasureHistoryInTimeSyncCond(user, context, loopCount, previous);
}

int SaveMeasureHistory(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkRawResults& raw = d->rawResults;
  // The results carry the time of the snap start, so the block's offset is added: block 4 of 20 ms
  // blocks adds 80 ms. The product is formed in 64 bits and limited before it is narrowed. The
  // time is changed in rawResults itself, so a second run on the same results would add the offset
  // again.
  const s64 ms = static_cast<s64>(d->snapBlockIndex) * d->snapRequest.blockLength;
  const int rc = QkTimeAddMs(&raw.time, static_cast<s32>(std::min<s64>(ms, INT32_MAX)));
  if (d->measureHistory != nullptr) QkHistoryPush(d->measureHistory, &raw, sizeof raw);
  d->measureHistorySnapshot = d->snapRequest.snapStart;
  if (d->furtherSnaps != 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "e12,%d,%d,%d,%d",
                          d->furtherSnaps, raw.count, raw.time.week, raw.time.seconds);
    --d->furtherSnaps;
  }
  return rc;
}

// Turns the detected satellites into the aiding of the next snap and keeps a second copy in
// savedAidingList, from which CopyAidingFromTimeSync can restore it. Only svid and Doppler are
// known from a measurement; elevation and azimuth keep their default values.
int CopyAidingFromResults(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkAidingList& snap = d->snapRequest.aiding;
  snap = TQkAidingList{};
  d->savedAidingList = TQkAidingList{};
  const u16 n = std::min<u16>(d->rawResults.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = d->rawResults.measurements[i];
    snap.entries[i].svid = m.svid;
    snap.entries[i].doppler = m.doppler;
    d->savedAidingList.entries[i] = snap.entries[i];
  }
  snap.count = n;
  d->savedAidingList.count = n;
  // The marker is cleared because the list is already in the request;
  // DetectAutonomousSatellitesInitilize sets it again when the saved list is to be used.
  d->savedAidingMarker = 0;
  return EQkOk;
}

int CopyAidingFromTimeSync(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  TQkAidingList& snap = d->snapRequest.aiding;
  const TQkAidingList& saved = d->savedAidingList;
  snap = TQkAidingList{};
  const u16 n = std::min<u16>(saved.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    snap.entries[i].svid = saved.entries[i].svid;
    snap.entries[i].doppler = saved.entries[i].doppler;
    snap.entries[i].elevation = saved.entries[i].elevation;
    snap.entries[i].azimuth = saved.entries[i].azimuth;
  }
  snap.count = n;
  d->savedAidingMarker = 0;
  return EQkOk;
}

// Clears only the request's list. The saved list survives and can still be copied back.
int DeleteAiding(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  d->snapRequest.aiding = TQkAidingList{};
  return EQkOk;
}

int DetectAutonomousSatellitesInitilize(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  d->savedAidingMarker = d->savedAidingList.count != 0 ? 1 : 0;
  return EQkOk;
}

int FineDetectSatellitesInitilize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  return QkModeAborted(d, previous) ? EQkExitMode : EQkOk;
}

// Enables regression when the aiding Dopplers agree with the measured ones, judged by the largest
// difference. Aided satellites without a measurement are skipped, so an aiding list with no match
// at all has difference 0 and enables it too.
int EnableRegression(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  // Cleared first so that a decision from an earlier snap does not survive a negative outcome.
  QkAgpsWordClear(d->fmState, kQkFmStateRegression);
  const TQkAidingList& aiding = d->snapRequest.aiding;
  float largest = 0.0f;
  for (u16 i = 0; i < std::min<u16>(aiding.count, kQkAidingEntries); ++i) {
    const TQkSatMeasurement* m = Measurement(d->rawResults, aiding.entries[i].svid);
    if (m == nullptr) continue;
    largest = std::max(largest, std::fabs(aiding.entries[i].doppler - m->doppler));
  }
  const bool on = aiding.count == 0 || largest < kQkRegressionDopplerLimitHz;
  if (on) QkAgpsWordOr(d->fmState, kQkFmStateRegression);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHB,%d,%f", on ? 1 : 0,
                        static_cast<double>(largest));
  return EQkOk;
}

// Only clears validity, never grants it: a slot loses it when its age reaches the limit or when
// timeSyncAllInvalid is set. Slots whose svid is outside 1 to 32 are left alone.
int UpdateSatsValidity(TQkAgpsData* d, u16 ageLimit) {
  if (d == nullptr) return EQkInvalidArgument;
  const u32 channels = d->snapRequest.channelCount;
  // Also protects the unsigned subtraction below, which would wrap to a huge number for a channel
  // count of 0.
  if (channels <= 1) return EQkOk;
  TQkColdStartState& cs = d->coldStart;
  const u32 n = std::min<u32>(channels - 1, kQkTimeSyncSatSlots);
  for (u32 i = 0; i < n; ++i) {
    TQkTimeSyncSatSlot& slot = cs.timeSyncSats[i];
    if (slot.svid < 1 || slot.svid > 32) continue;
    if (slot.age >= ageLimit || cs.timeSyncAllInvalid != 0) slot.valid = 0;
  }
  return EQkOk;
}

int UpdateValidSatAndSafeBits(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkModeAborted(d, previous)) return EQkExitMode;
  return UpdateSatsValidity(d, d->coldStart.timeSyncAgeLimit);
}

// Waits until the aiding store reports the requested types. It returns EQkOk on arrival, on a
// time-out and on an abort alike, so a caller that needs the data has to check for it. Each
// wake-up starts a new full wait, so the total can exceed timeoutUs.
int WaitForInitialUpdate(TQkAgpsData* d, u32 timeoutUs, u32 typeMask) {
  if (d == nullptr) return EQkInvalidArgument;
  bool first = true;
  while (AdmGetInitilizeUpdate(d->adm, typeMask) < 0) {
    if (first) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aI2,%08X", typeMask);
      first = false;
    }
    // A mode switch or the exit does not wait for aiding data.
    if (QkAgpsAbortGet(d) == 1 || (FmState(d) & kQkFmStateExit) != 0) break;
    // Preset to a time-out so that the path that merely sleeps leaves after one wait instead of
    // looping.
    int rc = EQkTimeout;
    if (d->fmThread != nullptr && d->fmThread->wakeEvent != nullptr) {
      rc = QkThreadEventWait(d->fmThread, timeoutUs);
    } else {
      QkTimeSleep(timeoutUs);  // no wake event to wait on: one time-out
    }
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aI1,%d", timeoutUs);
      return EQkOk;
    }
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aI0,%08X", typeMask);
  return EQkOk;
}

int SaveNewDataToFileFunc(TQkAgpsData* d, u16 messageType, u32 typeMask, u8 kind) {
  if (d == nullptr || d->commMgr == nullptr) return EQkInvalidArgument;
  void* current = nullptr;
  const int rc = AdmGetDataPtr(d->adm, typeMask, &current);
  // With no data of this type nothing is sent, and the store's error is returned.
  if (rc < 0) return rc;
  TQkCommMessageData payload{kind, 1, current};
  TQkCommMessage message{};
  message.count = 1;
  message.entries[0].type = messageType;
  message.entries[0].time = d->calibrationSnapshot.time;
  message.entries[0].payload = &payload;
  return QkCommMgrSend(d->commMgr, &message, nullptr);
}

int SaveNewDataToFileState(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkAgpsAbortGet(d) == 1) return EQkExitMode;
  // The two messages are independent: the result of the first is dropped so that missing TLM data
  // does not keep the ephemeris from being sent. The step returns the ephemeris result.
  SaveNewDataToFileFunc(d, EQkMsgTlm, kQkDataUpdatedTlm, 1);
  return SaveNewDataToFileFunc(d, EQkMsgEphemeris, kQkDataUpdatedEphemeris, 1);
}

// Once no satellite is being downloaded, waits for the additional-search jobs. The previous result
// is handed on unchanged, so the step does not hide an error from the row before it.
int CheckDownloadList(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  QkLock(d->satListLock);
  const u16 downloading = d->downloadingCount;
  // Released before the wait, so the list lock is not held while jobs finish.
  QkLockRelease(d->satListLock);
  if (downloading == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHf");
    QkJobsExecutorWaitForJobs(d->jobsExecutorNcfix, kJobAdditionSearch, kQkJobTypeNone);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aHe");
  }
  return previous;
}

int SMA_SAEphemerisRequest(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  return d == nullptr ? EQkInvalidArgument : FmRequestSAEphemeris(d);
}

int SMA_BCEphemerisSend(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  return d == nullptr ? EQkInvalidArgument : SendBroadCastEphemeris(d);
}

int DecodingInitilize(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkAgpsAbortGet(d) == 1) return EQkExitMode;
  const int rc = BitDetectInit(d->workPad, d->workPadSize);
  d->bitDetect.samples = nullptr;
  // The work area starts after the first four bytes of the pad; a missing pad or one shorter than
  // that gives null.
  d->bitDetect.work = (d->workPad != nullptr && d->workPadSize >= sizeof(u32))
                          ? d->workPad + sizeof(u32)
                          : nullptr;
  return rc;
}

int DetectSatellitesTerminate(void*, void*, int previous) { return previous; }

// ---- jobs ----

int GetJobIndex(TQkAgpsData* data, int svid, int find) {
  if (data == nullptr) return -1;
  TQkStripJobSlot* slots = data->modeSteps.stripJobs;
  if (find != 0) {
    if (svid < 1 || svid > 32) return -1;
    for (u32 i = 0; i < kQkStripJobSlots; ++i) {
      if (QkJobStateGet(&slots[i].job) != EQkJobStateFree && slots[i].svid == svid) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  for (u32 i = 0; i < kQkStripJobSlots; ++i) {
    if (QkJobStateGet(&slots[i].job) == EQkJobStateFree) {
      // The slot is cleared before it is marked reserved, since clearing afterwards would wipe out
      // the mark.
      std::memset(&slots[i], 0, sizeof slots[i]);
      QkJobStateSet(&slots[i].job, EQkJobStateReserved);
      return static_cast<int>(i);
    }
  }
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aH0,%d", kQkStripJobSlots);
  return -1;
}

// Waits for the TLM jobs, then types 0 to 4, then the HOW verification. Each wait overwrites the
// result, so only that of the last one is returned.
int QkFmWaitForDownloadDataJobs(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkJobsExecutor* jobe = d->jobsExecutor;
  int rc = QkJobsExecutorWaitForJobs(jobe, kJobTlm, kQkJobTypeNone);
  for (u8 type = 0; type <= 4; ++type) rc = QkJobsExecutorWaitForJobs(jobe, type, kQkJobTypeNone);
  rc = QkJobsExecutorWaitForJobs(jobe, kJobHowVerification, kJobHowVerification);
  return rc;
}

// Lets the known jobs finish and then cancels what is left, first on the NCFIX executor and then
// on the main one. It returns 1 when the main executor was already empty, otherwise the result of
// cancelling its jobs.
int QkFmEmptyJobExecutors(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkJobsExecutor* jenf = d->jobsExecutorNcfix;
  if (QkJobsExecutorIsEmpty(jenf) == 0) {
    QkJobsExecutorWaitForJobs(jenf, kJobNcfixProcessing, kJobNcfixProcessing);
    QkJobExecutorCancelAllJobs(jenf);
  }
  TQkJobsExecutor* jobe = d->jobsExecutor;
  if (QkJobsExecutorIsEmpty(jobe) != 0) return 1;
  QkFmWaitForDownloadDataJobs(d);
  QkJobsExecutorWaitForJobs(jobe, kJobFrameInTimeSync, kQkJobTypeNone);
  QkJobsExecutorWaitForJobs(jobe, kJobFrame, kQkJobTypeNone);
  return QkJobExecutorCancelAllJobs(jobe);
}

// Integer division plus one, so the result is not a rounded-up quotient: 7 and 2 give 4, while 6
// and 3 give 3. A divisor of 0 is replaced by 1, so 5 and 0 give 6.
int ColdStartDelayCalculate(int a, int b) { return a / (b == 0 ? 1 : b) + 1; }
