// The snap service (see snap_service.h).
#include "engine/snap_service.h"

#include <bit>
#include <cstdio>

#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "engine/hw_recovery.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/standins.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"

// Offsets 0.72, 1.02 and -0.12 are single-precision values widened to double.
const TQkSnapInfo SnapInfoByType[kQkSnapInfoRows] = {
    {0, 10, 0.0, 1},
    {1, 60, -0.5, 1},
    {2, 60, static_cast<double>(0.72f), 1},
    {3, 60, static_cast<double>(1.02f), 1},
    {4, 1, 0.0, 0},
    {5, 60, 0.6, 1},
    {6, 60, 0.0, 0},
    {7, 30, 0.0, 0},
    {8, 1, 0.68, 1},
    {9, 60, 1.0, 1},
    {10, 60, static_cast<double>(-0.12f), 1},
};
// Pins the float widening the table relies on: 0.72f becomes 0.7200000286102295, not 0.72, so a
// plain double literal in its place would move that grid offset by about 29 ns.
static_assert(static_cast<double>(0.72f) == 0.7200000286102295);
static_assert(static_cast<double>(-0.12f) == -0.11999999731779099);

namespace {

constexpr double kLeadS = 0.1;
constexpr double kLateRevisionLeadS = 0.12;
constexpr u32 kBufferAlignment = 32;
constexpr u32 kWaitMarginMs = 300;
// The highest tracking snap length class without power save; class 7 is the first that allows it.
constexpr u32 kPowerSaveSnapClass = 6;
constexpr u8 kPrepareGridPeriod = 60;
constexpr u16 kPrepareSampleRate = 1024;
constexpr u8 kPrepareSampleFormat = 2;

// Passes the float's bit pattern, not its rounded value: 1.0f goes out as 0x3f800000, not as 1.
u32 DriftBits(f32 ppm) { return std::bit_cast<u32>(ppm); }

// The drift offset counts only while tracking is off; with tracking on, the request's TCXO drift
// is used alone.
f32 EffectiveDrift(const TQkAgpsData* d) {
  const TQkSnapRequest& r = d->snapRequest;
  return d->trackingActive != 0 ? r.tcxoDrift : r.tcxoDrift + r.driftOffset;
}

// Next multiple of 32: 1 gives 32, 32 stays 32, 33 gives 64 and 0 stays 0. The sum is 32-bit, so v
// must not exceed 0xffffffe0.
u32 RoundUp32(u32 v) { return (v + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment; }

// The hardware powered up when it reports powered down. 0 or the calls' error.
int PowerUpWhenDown(TQkAgpsData* d) {
  // Positive means powered down; 0 needs no action and a negative error passes straight to the
  // caller.
  int rc = QkHardwareIsPowerDown(d->hardware);
  if (rc > 0) rc = QkHardwarePowerUp(d->hardware);
  return rc;
}

// The computed start also becomes the snapshot when the mode asks for it; an AGC settling
// time moves the start earlier by that many ms.
int ApplyStart(TQkAgpsData* d, u8 agc, f32 drift) {
  TQkSnapRequest& r = d->snapRequest;
  // Copied before the AGC shift below, so the snapshot keeps the computed grid start and later
  // starts derived from it do not inherit the settling time.
  if (d->snapshotUpdate != 0) d->calibrationSnapshot = r.snapStart;
  if (agc == 0) return EQkOk;
  s32 ms = 0;
  int rc = QkHardwareAgcTime(d->hardware, &ms, r.captureMode, r.normalisationFlag);
  if (rc < 0) return rc;
  r.agcTime = static_cast<u32>(ms);
  // The divisor is a double, so milliseconds survive as fractions: 5 ms moves the start by -0.005
  // s.
  if (ms != 0) rc = QkHardwareTimeHwAdd(d->hardware, &r.snapStart, -ms / 1000.0, drift);
  return rc;
}

// Hands rc back unchanged so that callers can notify, log and return in one statement.
int ClockFailed(TQkAgpsData* d, const char* name, const char* code, int rc) {
  QkAgpsSendNotification(d, kQkNotifClockFailed);
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, name, code, QkErrorGetText(rc),
                        static_cast<long>(rc));
  return rc;
}

// The start of one snap now on the request's grid, from the snapshot. Log flushing is
// suspended around the counter read and resumed on every way out.
int CallClock(TQkAgpsData* d, u8 agc, f32 drift) {
  TQkSnapRequest& r = d->snapRequest;
  QkLogFlushSuspend();
  int rc = PowerUpWhenDown(d);
  const double lead = agc != 0 ? kLateRevisionLeadS : kLeadS;
  // The calculation takes arrays of doubles, one element per row; the float offset is widened here
  // and passed as an array of one.
  const double offset = r.gridOffset;
  if (rc >= 0) {
    TQkSnapTiming timing{};
    rc = QkHardwareTimeCalcSnapStart(d->hardware, &d->calibrationSnapshot, &r.gridPeriod, &offset,
                                     drift, &lead, &r.snapStart, &r.timeToSnap, 1, &timing);
    if (rc >= 0) QkAgpsSnapTimingStore(d, timing);
  }
  // Flushing resumes before the recovery runs, and the recovery's result replaces rc. This path
  // sends no clock-failed notification.
  if (rc == EQkSystemResumes) {
    QkLogFlushResume();
    return FmHardwareRecovery(d, rc);
  }
  if (rc == kQkHwCounterFailure) d->timerRoundup = 1;
  if (rc >= 0) rc = ApplyStart(d, agc, drift);
  QkLogFlushResume();
  if (rc < 0) return ClockFailed(d, "FmCallClock", "aCb,%s,%ld", rc);
  return rc;
}

// One computation of every row i of the scheduled table.
int CalcScheduled(TQkAgpsData* d, u32 rows, f32 drift, const double* leads) {
  TQkScheduledSnaps& s = d->snapRequest.scheduled;
  int rc = PowerUpWhenDown(d);
  if (rc < 0) return rc;
  TQkSnapTiming timing{};
  // The table's parallel arrays go in and out directly, so row i of the grid, offset, lead, start
  // and time to snap must describe the same snap.
  rc = QkHardwareTimeCalcSnapStart(d->hardware, &d->calibrationSnapshot, s.gridPeriod,
                                   s.gridOffset, drift, leads, s.start, s.timeToSnap, rows,
                                   &timing);
  if (rc >= 0) QkAgpsSnapTimingStore(d, timing);
  return rc;
}

}  // namespace

// Runs clock, aiding and hardware start in that order, each only when the step before it gave no
// negative result. High priority is left on every path after it is entered, because failures fall
// through instead of returning.
int FmRequestSnap(TQkAgpsData* data, u8 keepTracking, TQkAidingHelper aiding) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = data->snapRequest;
  const int prepared = QkHardwareCleanBeforeSnap(data->hardware, DriftBits(r.tcxoDrift));
  FmHighPriorityEnter(data);
  // Non-zero only for a correlation capture on a late revision; it selects both the longer lead
  // and the AGC correction of the start.
  const u8 agc = r.captureMode == kQkCaptureCorrelation ? data->lateRevision : 0;
  const f32 drift = EffectiveDrift(data);
  int rc = EQkOk;
  if (data->currentSnapType == kQkSnapTypeNone) {
    rc = CallClock(data, agc, drift);
  } else {
    // A scheduled snap keeps the start already in the request; only the snapshot copy and the AGC
    // shift are applied to it.
    rc = prepared;
    if (rc >= 0) rc = ApplyStart(data, agc, drift);
  }
  if (rc >= 0) rc = FmCallAiding(data, keepTracking, aiding);
  if (rc >= 0) rc = FmCallSnap(data);
  FmHighPriorityExit(data);
  return rc;
}

int FmCallAiding(TQkAgpsData* data, u8 keepTracking, TQkAidingHelper aiding) {
  if (data == nullptr) return EQkInvalidArgument;
  // Comes before the helper, so the helper runs after tracking has been created anew. A null
  // helper counts as success.
  if (keepTracking == 0) FmCreateTracking(data);
  const int rc = aiding != nullptr ? aiding(data) : EQkOk;
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aC7,%s,%ld",
                          QkErrorGetText(rc), static_cast<long>(rc));
    return rc;
  }
  TQkAidingList& list = data->snapRequest.aiding;
  // The stored count is clamped to the array size, so a larger one cannot send the sort past the
  // last entry.
  const u32 n = list.count < kQkAidingEntries ? list.count : kQkAidingEntries;
  // Bubble sort by elevation, highest first: 10, 40, 25 becomes 40, 25, 10 in the first pass. The
  // strict comparison leaves equal elevations in their order, and lists of zero or one entry skip
  // the loop.
  for (u32 pass = 1; pass < n; ++pass) {
    for (u32 i = 0; i + 1 < n; ++i) {
      if (list.entries[i + 1].elevation > list.entries[i].elevation) {
        const TQkSatAiding higher = list.entries[i + 1];
        list.entries[i + 1] = list.entries[i];
        list.entries[i] = higher;
      }
    }
  }
  return rc;
}

int FmCallSnap(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  const int rc = SnapFromHardware(data);
  if (rc < 0) QkAgpsSendNotification(data, kQkNotifSnapFailed);
  return rc;
}

int SnapFromHardware(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = data->snapRequest;
  // The driver's offsets are aligned upwards, so an offset of 100 starts the block at 128. Both
  // must be set before the start call, which receives them.
  r.snapBuffer = RoundUp32(data->driverBuffer[0]);
  r.secondBuffer = RoundUp32(data->driverBuffer[1]);
  QkAgpsSnapPlanStore(data);  // the output thread's view of the plan of this snap
  const int rc = QkHardwareSnapStart(data->hardware, &r, r.snapBuffer, r.secondBuffer, 0);
  // The wake-up handler runs here, yet the code is still returned so that the caller knows the
  // snap did not start normally.
  if (rc == EQkSystemResumes) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "c1L");
    FmWakeupNotifHandler(data);
  }
  return rc;
}

// Builds the scheduled table from the snap type mask and computes the starts of all its rows in
// one hardware call. Errors other than a system resume or a counter failure get one recovery and
// one retry.
int FmMultiCallClock(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkScheduledSnaps& s = data->snapRequest.scheduled;
  const u16 mask = data->snapTypeMask;
  for (u32 i = 0; i < kQkScheduledSnapRows; ++i) {
    s.type[i] = 0;
    s.start[i] = TQkHwTimePoint{};
    s.timeToSnap[i] = 0;
  }
  QkLogFlushSuspend();
  double leads[kQkScheduledSnapRows] = {};
  u32 rows = 0;
  // Bit n of the mask selects row n of SnapInfoByType, and selected rows are packed without gaps:
  // mask 0x0005 puts type 0 in row 0 and type 2 in row 1.
  for (u32 n = 0; n < kQkSnapInfoRows && rows < kQkScheduledSnapRows; ++n) {
    if (((mask >> n) & 1u) == 0) continue;
    const TQkSnapInfo& info = SnapInfoByType[n];
    s.type[rows] = info.type;
    s.typeCopy[rows] = info.type;
    s.gridPeriod[rows] = info.gridPeriod;
    s.gridOffset[rows] = info.gridOffset;
    leads[rows] = info.lead == 1 && data->lateRevision != 0 ? kLateRevisionLeadS : kLeadS;
    ++rows;
  }
  // The end marker is written only when a row is left over. A full table has none, so readers must
  // also stop at the row count.
  if (rows < kQkScheduledSnapRows) {
    s.type[rows] = kQkSnapTypeNone;
    s.typeCopy[rows] = kQkSnapTypeNone;
  }
  const f32 drift = EffectiveDrift(data);
  int rc = CalcScheduled(data, rows, drift, leads);
  // These outcomes are final and skip the retry below. After a system resume the recovery runs,
  // but its result is dropped and the original code is returned.
  if (rc >= 0 || rc == EQkSystemResumes || rc == kQkHwCounterFailure) {
    // Log flushing resumes on every way out, -61 included.
    QkLogFlushResume();
    if (rc == EQkSystemResumes) {
      FmHardwareRecovery(data, rc);
      return rc;
    }
    if (rc == kQkHwCounterFailure) {
      data->timerRoundup = 1;
      return ClockFailed(data, __func__, "aC8,%s,%ld", rc);
    }
    return rc;
  }
  int recovered = FmHardwareRecovery(data, rc);
  // An exit-mode result from the recovery still allows the retry; any other negative result
  // replaces rc and is reported as the clock failure.
  if (recovered >= 0 || recovered == EQkExitMode) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aC9");
    rc = CalcScheduled(data, rows, drift, leads);
    if (rc == EQkSystemResumes) FmHardwareRecovery(data, rc);
    if (rc == kQkHwCounterFailure) data->timerRoundup = 1;
  } else {
    rc = recovered;
  }
  QkLogFlushResume();
  if (rc < 0) return ClockFailed(data, __func__, "aC8,%s,%ld", rc);
  return rc;
}

int FmWaitSnapCompletion(TQkAgpsData* data, u32 timeoutMs, u8** block, TQkSnapRequest* request,
                         u32 blockIndex) {
  if (data == nullptr || request == nullptr) return EQkInvalidArgument;
  QkAgpsSnapPlanStore(data);  // the block now awaited, for the output thread
  u8 problem = 0;
  int rc = QkHardwareSnapWait(data->hardware, request, timeoutMs, block, blockIndex, &problem);
  if (rc == EQkSystemResumes) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "c1I");
    FmWakeupNotifHandler(data);
    return rc;
  }
  // The first cancellation is recorded and turned into success; once the flag is set, a further
  // cancelled wait returns its code.
  if (rc == EQkCanceled && data->snapCancelled == 0) {
    data->snapCancelled = 1;
    rc = EQkOk;
  }
  const TQkSnapRequest& own = data->snapRequest;
  // Rounds up so that a partial last block counts: a length of 1000 in blocks of 300 gives 4.
  const u32 ownBlocks =
      own.blockLength == 0 ? 1 : (own.snapLength + own.blockLength - 1) / own.blockLength;
  // With length 1000 and blocks of 300, index 3 reaches only 900, so the last test is what ends
  // that snap. The 64-bit product keeps a large index from wrapping.
  const bool complete = request->blockLength == 0 ||
                        u64{blockIndex} * request->blockLength >= request->snapLength ||
                        data->snapCancelled == 1 || blockIndex + 1 == ownBlocks;
  if (complete) QkLogResume();
  // Maintenance put off earlier is released once tracking is off. The flag is cleared first, so
  // one deferral gives at most one signal.
  if (data->deferredMaintenance == 1 && data->trackingActive == 0) {
    data->deferredMaintenance = 0;
    if (data->maintenanceThread != nullptr) QkThreadEventSignal(data->maintenanceThread);
  }
  if (problem != 0 && block != nullptr && *block != nullptr) {
    u32 words[4] = {};
    for (u32 i = 0; i < 4; ++i) {
      // Assembles words low byte first whatever the host's byte order: bytes 12 34 56 78 in hex
      // read as 0x78563412. The block must hold at least 16 bytes.
      for (u32 b = 0; b < 4; ++b) words[i] |= u32{(*block)[i * 4 + b]} << (8 * b);
    }
    char text[128];
    std::snprintf(text, sizeof text, "Snap Bytes Problem : 0x%08x  0x%08x  0x%08x  0x%08x",
                  words[0], words[1], words[2], words[3]);
    QkAgpsSendStatus(data, text);
  }
  return rc;
}

int FmServiceSnapWait(void*, void* context, int) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  u8* block = nullptr;
  // The timeout covers the wait for the start, the capture and a margin: length 1000 and 200 to
  // the start give 1500 ms.
  const int rc = FmWaitSnapCompletion(d, r.snapLength + r.timeToSnap + kWaitMarginMs, &block, &r, 0);
  const TQkHardware* hw = d->hardware;
  // Turns the returned pointer back into an offset from the buffer base. Without a block, or with
  // one below the base, the request keeps its former offset.
  if (block != nullptr && hw != nullptr && hw->snapBuffer != nullptr && block >= hw->snapBuffer) {
    r.snapBuffer = static_cast<u32>(block - hw->snapBuffer);
  }
  return rc;
}

int RequestNoneTrackingSnap(void* aiding, void* context, int previous) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  // An exit from the previous step or a pending abort ends the chain before the hardware is
  // touched.
  if (previous == EQkExitMode || QkAgpsAbortGet(d) == 1) return EQkExitMode;
  return FmRequestSnap(d, 0, reinterpret_cast<TQkAidingHelper>(aiding));
}

int FmServicePrepareSnap(void*, void* context, int previous) {
  auto* d = static_cast<TQkAgpsData*>(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (previous == EQkExitMode || QkAgpsAbortGet(d) == 1) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  r.snapLength = d->defaultSnapLength;
  r.gridPeriod = kPrepareGridPeriod;
  r.sampleRate = kPrepareSampleRate;
  r.sampleFormat = kPrepareSampleFormat;
  // Raw capture also makes FmRequestSnap skip the AGC correction and use the shorter lead.
  r.captureMode = kQkCaptureRaw;
  r.blockLength = 0;
  r.gridOffset = 0.0f;
  return EQkOk;
}

int QkAgpsGetSnapTypeIndex(TQkAgpsData* data, u32 type, u32* index) {
  if (data == nullptr || index == nullptr) return EQkInvalidArgument;
  *index = kQkSnapTypeNone;
  const TQkScheduledSnaps& s = data->snapRequest.scheduled;
  for (u32 i = 0; i < kQkScheduledSnapRows; ++i) {
    if (s.type[i] != type) continue;
    // FmMultiCallClock zeroes every row first, so a zero time means no start was computed. This
    // also rejects a search for type 0 that hits a cleared row; the index stays at the none value.
    if (s.timeToSnap[i] == 0) return EQkGeneralError;
    *index = i;
    return EQkOk;
  }
  return EQkGeneralError;
}

int IsPowerSaveBetweenSnapsActive(const TQkAgpsData* data) {
  if (data == nullptr || data->trackingActive == 0) return 0;
  if (data->trackingSnapLengthClass <= kPowerSaveSnapClass) return 0;
  return (data->fmState & kQkFmStateCoarseTimeTracking) == 0 ? 1 : 0;
}

namespace {
int ClearWipeOff(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  data->snapRequest.wipeOffState = 0;
  return EQkOk;
}
}  // namespace

// The three helpers only reset the wipe-off state and leave the aiding list as it is, which
// FmCallAiding then sorts.
int DetectAutonomousSatellitesAidingHelper(TQkAgpsData* data) { return ClearWipeOff(data); }
int NCFixAidingHelper(TQkAgpsData* data) { return ClearWipeOff(data); }
int DetectSatellitesAidingHelper(TQkAgpsData* data) { return ClearWipeOff(data); }
