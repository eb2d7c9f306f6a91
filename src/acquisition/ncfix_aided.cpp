// The aided chunked search loop, its detection points and gate wait, and its manager.
#include "acquisition/ncfix_aided.h"

#include <atomic>
#include <cstring>

#include "acquisition/ncfix_caller.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_search.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "common/work_pad.h"
#include "dsp/nc_thresholds.h"

namespace {

// The code searches a snap for aided satellites in 16-ms chunks while its samples may still be
// arriving. NcfixManagerAided sets up a control record and the work memory, runs
// NCFixHypothesis_NEW at three offsets and keeps the best of the three lists. Each run goes
// through NCFixProcessChunk_NEW to NcfixAided, which accumulates chunk by chunk and tests for
// satellites only at growing detection points, waiting for the gate before each. The gate, abort
// and progress words are shared with other threads through atomics, and the first pass's result
// list is guarded by the lock when one is given.
constexpr u32 kLogModule = kQkLogModuleSp;
// The lengths must ascend and be multiples of 16, so that each point falls on the end of a chunk;
// 64 is reached after the fourth.
constexpr int kExitPointMs[kNcfixExitPoints] = {64, 128, 256, 512, 1024, 2048, 3072, 4096, 8192};
constexpr int kMinTotalMs = 128;
// The wait is bounded so that the gate and the abort flag are looked at again even when no data
// event comes.
constexpr u32 kGateWaitUs = 1000;
constexpr float kSmearPoints = 8.0f;
constexpr float kSlices = 9.0f;
constexpr u32 kWideUncertainty = 3000;
constexpr u16 kLaterPassMs = 256;

// A null pointer means the search cannot be aborted. The const_cast is needed because atomic_ref
// takes a non-const object; the flag is only read.
bool AbortSet(const u8* abort) {
  return abort != nullptr && std::atomic_ref<u8>(*const_cast<u8*>(abort)).load(std::memory_order_acquire) != 0;
}
// A missing gate reads as 0 ms of data.
u32 GateMs(const TQkNcfixControl* c) {
  return c->gate == nullptr ? 0u : std::atomic_ref<u32>(*c->gate).load(std::memory_order_acquire);
}
bool Has(const TQkNcfixControl* c, s32 flag) { return (c->flags & flag) != 0; }

// Lock and release when flag 8 is set; a failure logs code and gives -3.
int TakeLock(const TQkNcfixControl* c, const char* func, const char* code) {
  // Without the flag this succeeds and does nothing, which lets the later passes run the same code
  // on their private lists.
  if (!Has(c, kNcfixCtlLock)) return 0;
  if (QkLock(c->lock) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, func, "%s", code);
    return EQkGeneralError;
  }
  return 0;
}
int GiveLock(const TQkNcfixControl* c, const char* func, const char* code) {
  if (!Has(c, kNcfixCtlLock)) return 0;
  if (QkLockRelease(c->lock) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, func, "%s", code);
    return EQkGeneralError;
  }
  return 0;
}

// Waits for the gate before a detection point: 0, 1 aborted, -1 failed ("x2z").
int WaitForPoint(const TQkNcfixControl* c, int ms) {
  if (!Has(c, kNcfixCtlWaitGate)) return 0;
  const int rc = NcfixExitPointHandle(c, ms);
  // An abort becomes 1, the same code NcfixAided returns for any early stop, so the loop can hand
  // the value straight back.
  if (rc == EQkExitMode) return 1;
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "NcfixAided", "x2z");
    return -1;
  }
  return 0;
}

void SetProgress(const TQkNcfixControl* c, s32 ms) {
  if (c->progress != nullptr) std::atomic_ref<s32>(*c->progress).store(ms, std::memory_order_release);
}

}  // namespace

int NcfixExitPointGet(int* ms, int index) {
  if (ms == nullptr || index < 0 || index >= kNcfixExitPoints) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "NcfixExitPointGet", "a12a,%d", index);
    return EQkInvalidArgument;
  }
  *ms = kExitPointMs[index];
  return 0;
}

// Blocks until the gate reports at least ms of data. With ms = 128 and a gate of 64 it waits,
// checks for abort, reads the gate again and repeats. Abort is honoured here even when
// kNcfixCtlPollAbort is not set.
int NcfixExitPointHandle(const TQkNcfixControl* control, int ms) {
  u32 gate = GateMs(control);
  while (static_cast<int>(gate) < ms) {
    qkxlog_with_arguments(QKLOG_DEBUG3, kLogModule, "NcfixExitPointHandle", "x2N,%d,%d", static_cast<int>(gate), ms);
    const int rc = QkEventWait(control->dataEvent, kGateWaitUs);
    // A timeout is only logged, because the gate may have moved without an event being seen; the
    // loop goes on and reads it again.
    if (rc == EQkTimeout)
      qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "NcfixExitPointHandle", "a129");
    else if (rc < 0)
      return rc;  // no event to wait on: waiting would never end
    if (AbortSet(control->abort)) return EQkExitMode;
    gate = GateMs(control);
  }
  return 0;
}

// Short early looks need 3 more than the plain threshold, since a weak candidate gets another
// chance at a later point. The last look has none after it, so the margin is dropped: ms = 256
// gives 3 when total is 1024 but 0 when total is 256.
float NcfixDetectionMargin(int ms, int total) { return (ms >= 512 || ms == total) ? 0.0f : 3.0f; }

// Keeps the 16-bit sums from overflowing. One value over the limit halves the whole array, so the
// bins stay comparable with each other, and *shift records the halving for the entry's next chunk.
// A call halves at most once.
int NcfixAccumulatorGuard(s16* acc, u8* shift) {
  const int n = kNcfixBins * kNcfixSamples;
  bool over = false;
  // Only the positive side is tested, and the scan stops at the first value over the limit.
  for (int k = 0; k < n && !over; ++k) over = acc[k] > kNcfixGuardLimit;
  if (!over) return 0;
  for (int k = 0; k < n; ++k) acc[k] = static_cast<s16>(acc[k] >> 1);
  *shift = static_cast<u8>(*shift + 1);
  return 1;
}

// Mode 0 stops at the caller's wanted count, polls for abort and signals new satellites. Mode 1
// wants as many satellites as there are aiding entries and sorts the list at the end. A bad mode
// leaves an empty control record and an untouched progress word.
int NcfixControlInit(TQkNcfixControl* control, int mode, u8 wanted, int aidingCount, TQkLock lock, TQkEvent dataEvent,
                     u32* gate, u8* abort, TQkEvent newSvEvent, s32* progress) {
  *control = TQkNcfixControl{};
  if (mode != 0 && mode != 1) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "NcfixManagerInit", "aUC,%d", mode);
    return EQkGeneralError2;
  }
  control->lock = lock;
  control->dataEvent = dataEvent;
  control->gate = gate;
  control->abort = abort;
  control->newSvEvent = newSvEvent;
  control->progress = progress;
  if (mode == 0) {
    control->flags = kNcfixCtlExitWanted | kNcfixCtlWaitGate | kNcfixCtlPollAbort | kNcfixCtlSignalNew;
    control->wanted = wanted;
  } else {
    control->flags = kNcfixCtlExitWanted | kNcfixCtlWaitGate | kNcfixCtlSort;
    control->wanted = static_cast<u8>(aidingCount);
  }
  // The flow manager reads the list while the job writes it: a lock handle always guards it.
  if (lock != nullptr) control->flags |= kNcfixCtlLock;
  // Clears the value of an earlier run before a reader can take it for this one.
  SetProgress(control, 0);
  return 0;
}

int NCFixExitCriteria_NEW(u16 count, const TQkSatMeasurement* results, const TQkNcfixThresholds* thresholds,
                          const TQkNcfixControl* control) {
  // The score can end the search early but cannot prolong it: when it does not say stop, the count
  // still decides. NcfixControlInit sets only the count flag, so controls built there stop on the
  // count alone, and wanted = 0 stops at the first detection point.
  if (Has(control, kNcfixCtlExitScore) && count > 0 && NCFixExitCriteria(count, results, thresholds) == 1) return 1;
  if (Has(control, kNcfixCtlExitWanted)) return count >= control->wanted ? 1 : 0;
  return 0;
}

void UpdateSVList_NEW(u16* count, TQkSatMeasurement* results, const TQkNcfixThresholds* thresholds,
                      const TQkNcfixControl* control) {
  const u16 n = *count;
  UpdateSVList(count, results, thresholds);
  // The count from before the call is put back, so whatever count UpdateSVList leaves takes effect
  // only under the score criterion.
  if (!Has(control, kNcfixCtlExitScore)) *count = n;  // sorted only
}

// Returns 1 when stopped early, by an abort or by enough satellites, 0 after the full length, and
// a negative code on failure. Detections made before an abort or failure stay in results,
// unsorted.
int NcfixAided(const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile, int* /*retry*/,
               const float* offset, int mode, TQkNcfixThresholds* thresholds, int subBins, u16* count,
               TQkSatMeasurement* results, u8* /*flag*/, TQkComplexS16* cache, s16 cacheMode,
               const TQkNcfixControl* control) {
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "NcfixAided\n");
  if (NCFixTestValidityInternal(request, mode, 256) == 0) return EQkInvalidArgument;
  if (mode != kNcfixModeChunked) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "NcfixAided", "x2J");
    return EQkGeneralError;
  }
  const int rows = request->requestedLength / 16;
  // Only whole chunks are searched: a request of 1000 ms gives 62 rows and a total of 992.
  const int total = 16 * rows;
  if (total < kMinTotalMs) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "NcfixAided", "x2J");
    return EQkGeneralError;
  }
  if (NcfixWorkAttach(work, profile, profile + kNcfixBlockBytes) < 0) return EQkInvalidArgument;
  const bool oneBit = request->sampleFormat == 1;
  const int entries = request->aiding.count;
  // Each entry has its own halving count, because the accumulators grow at different rates.
  u8 shifts[kNcfixMaxEntries] = {};
  int pointIndex = 0, point = 0;
  NcfixExitPointGet(&point, pointIndex);
  if (point > total) point = total;
  // The gate is awaited for the whole stretch up to the point, so the chunks before it can be
  // packed without asking again.
  int wait = WaitForPoint(control, point);
  if (wait != 0) return wait;

  int signalled = 0;      // count at the last new-satellite signal
  // Entries already in the list belong to the caller and must not be stamped or shifted again.
  int stamped = *count;   // entries that carry their detection length
  bool exited = false;
  for (int c = 0; c < rows; ++c) {
    const int length = 16 * (c + 1);
    qkxlog_with_arguments(QKLOG_DEBUG3, kLogModule, "NcfixAided", "x2G,%d", c);
    if (Has(control, kNcfixCtlPollAbort) && AbortSet(control->abort)) {
      qkxlog_with_arguments(QKLOG_INFO, kLogModule, "NcfixAided", "x2F");
      return 1;
    }
    // Packed once per chunk, ahead of the entry loop, because all entries correlate against the
    // same row.
    NcfixPackRow(oneBit ? 1 : 2, c, raw, work, control != nullptr ? control->store : nullptr);
    const float margin = NcfixDetectionMargin(length, total);
    const bool detect = length >= point;
    for (int i = 0; i < entries; ++i) {
      if (Has(control, kNcfixCtlPollAbort) && AbortSet(control->abort)) {
        qkxlog_with_arguments(QKLOG_INFO, kLogModule, "NcfixAided", "x2F");
        return 1;
      }
      // A satellite already in the list gets no further accumulation, which saves time and
      // prevents a second entry for it.
      if (SV_Was_Found(request->aiding.entries[i].svid, *count, results)) continue;
      TQkNcfixGrid grid{};
      // A failed preparation skips this entry for this chunk only; the next chunk tries again.
      if (PrepareVariables(i, rows, c, &grid, request, work, *offset, subBins, cache, cache, cacheMode) < 0) continue;
      MultGoldAndIFFT(0, kNcfixBins, 1, grid, work, i, c, shifts[i]);
      // The check follows every chunk, not just detection points, because the sums grow with each
      // one.
      NcfixAccumulatorGuard(NcfixAccumulators(work, i), &shifts[i]);
      // Between points the loop only accumulates: chunks ending at 16, 32 and 48 ms add up, and
      // the one ending at 64 is tested.
      if (!detect) continue;
      // The thresholds depend on the accumulated length, so they are set anew at each point. They
      // overwrite the caller's record, which the manager's guard restores.
      thresholds->lowSnr = NC_Threshold4NCFIX(length) + margin;
      const float aboveNoise = NCFIX_Threshold_dBAboveNoise(length);
      thresholds->smearAboveNoise = NC_Smear_Threshold_Define(length);
      // The lock spans detection and stamping together; released in between, it would let a reader
      // see an entry whose code phase is not yet referred to the snap start.
      if (TakeLock(control, "NcfixAided", "x2L") < 0) return EQkGeneralError;
      CalcSNR_PlusInterpolation(i, grid, work, request, count, results, thresholds, aboveNoise, cacheMode,
                                length / 16, 1);
      // A new detection's code phase is referred to the snap start (the table is this entry's,
      // one row per chunk) before the flow manager can read it.
      for (; stamped < *count; ++stamped) {
        results[stamped].integrationMs = static_cast<s16>(length);
        NcfixReferToSnapStart(work->rangeMigration, 1, length / 16, &results[stamped]);
      }
      if (GiveLock(control, "NcfixAided", "x2M") < 0) return EQkGeneralError;
      // The signal follows the release, so a woken reader does not run into a lock still held
      // here. Comparing with signalled gives one signal per growth of the list, even if several
      // entries were added.
      if (Has(control, kNcfixCtlSignalNew) && *count > signalled) {
        const int rc = QkEventSignal(control->newSvEvent);
        if (rc < 0) {
          qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "NcfixAided", "x2D");
          return rc;
        }
        signalled = *count;
      }
    }
    if (detect) {
      if (NCFixExitCriteria_NEW(*count, results, thresholds, control) == 1) {
        exited = true;
        break;
      }
      // Leaving here skips the progress update, so the progress word holds the last intermediate
      // point and not the total.
      if (length == total) break;
      SetProgress(control, length);
      // The table ends at 8192 ms, so a longer total fails here once that point has been passed.
      if (NcfixExitPointGet(&point, ++pointIndex) < 0) {
        qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "NcfixAided", "x2A");
        return EQkInvalidArgument;
      }
      // Clipping makes the end of the snap a detection point: for a total of 1488 ms, the point
      // after 1024 becomes 1488 instead of 2048.
      if (point > total) point = total;
      wait = WaitForPoint(control, point);
      if (wait != 0) return wait;
    }
    // Gives up the processor once every four chunks. The points of the table end on chunks with c
    // % 4 == 3, so the pause comes just before such a chunk.
    if (c % 4 == 2) QkTimeSleep(1000);
  }
  // Sorting waits for the end because the loop tracks new entries by their index; moving them
  // earlier would break stamped.
  if (Has(control, kNcfixCtlSort)) {
    if (TakeLock(control, "NcfixAided", "x2L") < 0) return EQkGeneralError;
    UpdateSVList_NEW(count, results, thresholds, control);
    if (GiveLock(control, "NcfixAided", "x2M") < 0) return EQkGeneralError;
  }
  return exited ? 1 : 0;
}

// Clears the list and runs one search over it. The count is reset under the lock because a reader
// may be using the list of a previous run.
int NCFixProcessChunk_NEW(void* /*context*/, const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work,
                          u8* profile, TQkNcfixThresholds* thresholds, void* /*spare*/, int subBins, u16* count,
                          TQkSatMeasurement* results, u8* flag, float* offset, int mode, TQkComplexS16* cache,
                          s16 cacheMode, const TQkNcfixControl* control) {
  int retry = *offset != 0.0f ? 1 : 0;
  if (TakeLock(control, "NCFixProcessChunk_NEW", "x2L") < 0) return 1;
  *count = 0;
  if (GiveLock(control, "NCFixProcessChunk_NEW", "x2M") < 0) return 1;
  *flag = 0;
  // The return code is dropped, so an abort or error shows only as a shorter list, and
  // NCFixHypothesis_NEW judges by the count.
  NcfixAided(request, raw, work, profile, &retry, offset, mode, thresholds, subBins, count, results, flag, cache,
             cacheMode, control);
  return 1;
}

int NCFixHypothesis_NEW(int context, const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile,
                        TQkNcfixThresholds* thresholds, int subBins, u16* count, TQkSatMeasurement* results,
                        u8* flag, float* offset, const TQkNcfixControl* control) {
  thresholds->lowSnr = NC_Threshold(request->requestedLength);
  NCFixProcessChunk_NEW(reinterpret_cast<void*>(static_cast<intptr_t>(context)), request, raw, work, profile,
                        thresholds, nullptr, subBins, count, results, flag, offset, kNcfixModeChunked, nullptr, 0,
                        control);
  // The criterion is evaluated again because the reason NcfixAided stopped is not passed up. An
  // aborted run therefore gives 1 only if it had already found enough.
  return NCFixExitCriteria_NEW(*count, results, thresholds, control) == 1 ? 1 : 0;
}

// The abort checks between passes return at once and leave the first pass's results in place. An
// abort within a pass makes that pass stop early.
int NcfixManagerAided(int context, TQkSnapRequest* request, const u8* raw, u8* pad, u32 padSize,
                      TQkNcfixThresholds* thresholds, u16* count, TQkSatMeasurement* results, u8* flag, float* offset,
                      u8 mode, u8* abort, TQkLock lock, TQkEvent dataEvent, u32* gate, u8 wanted, TQkEvent newSvEvent,
                      s32* progress) {
  if (AbortSet(abort)) return EQkExitMode;
  // The records the start reads are checked first (the check logs which one was missing).
  if (request == nullptr || thresholds == nullptr || offset == nullptr) {
    // Called only for its log entry; the result is fixed already, since one of the records is
    // known to be missing.
    Validity_Check_NCFix(request, raw, pad, thresholds, count, results, flag, offset, padSize);
    return EQkGeneralError2;
  }
  TQkNcfixControl control{};
  if (NcfixControlInit(&control, mode, wanted, request->aiding.count, lock, dataEvent, gate, abort, newSvEvent,
                       progress) < 0)
    return EQkGeneralError2;
  // The request's lengths, the thresholds and the offset go back to the caller on every exit.
  const TQkNcfixCallerGuard caller(request, thresholds, offset);
  thresholds->smearPoints = kSmearPoints;
  thresholds->lowSnr = NC_Threshold(request->requestedLength);
  thresholds->smearAboveNoise = NC_Smear_Threshold_Define(request->requestedLength);
  // This comes after the guard, so a refused call also gets its thresholds back.
  if (Validity_Check_NCFix(request, raw, pad, thresholds, count, results, flag, offset, padSize) != 0) {
    return EQkGeneralError2;
  }
  u8* cursor = pad;
  u32 remaining = padSize;
  TQkNcfixWork* work = nullptr;
  u8* profile = nullptr;
  // Carving advances cursor, and cursor - pad is then the number of bytes used, which tells
  // NcfixRowStoreAt where the free part begins.
  if (NcfixCarveWork(&cursor, &remaining, thresholds, &work, &profile) < 0) return EQkGeneralError;
  // The three passes (and later calls on the same pad and samples) pack each row once.
  const TQkNcfixRowStore store = NcfixRowStoreAt(pad, padSize, static_cast<u32>(cursor - pad));
  // The store lives on this stack frame, so the control record must not outlive the call.
  control.store = &store;
  thresholds->nSlices = kSlices;
  PrepareExpNCFix(work->phasors);
  const u32 uncertainty = request->freqUncertainty;
  const int subBins = uncertainty == 500 ? 9 : uncertainty == 250 ? 5 : 16;

  *offset = 1.0f;
  if (AbortSet(abort)) return EQkExitMode;
  const int reached =
      NCFixHypothesis_NEW(context, request, raw, work, profile, thresholds, subBins, count, results, flag, offset,
                          &control);
  // The later passes normally run on 256 ms only. They keep the full length when the first pass
  // fell short, the uncertainty is 3000 and at most 2 satellites were found: a count of 2 keeps
  // it, a count of 3 does not. The guard restores the caller's length on return.
  if (reached == 1 || uncertainty != kWideUncertainty || *count > 2) request->requestedLength = kLaterPassMs;

  u16 countB = 0, countC = 0;
  TQkSatMeasurement* listB = work->lists[1];
  TQkSatMeasurement* listC = work->lists[2];
  // The later passes fill lists of their own that the flow manager never reads: they take no
  // lock, signal no new satellite and leave the progress word to the first pass.
  TQkNcfixControl local = control;
  // The copy still waits for the gate and, in mode 0, still polls for abort; only the links to the
  // reader are cut.
  local.flags &= ~(kNcfixCtlLock | kNcfixCtlSignalNew);
  local.progress = nullptr;
  if (AbortSet(abort)) return EQkExitMode;
  *offset = 1000.0f;
  NCFixHypothesis_NEW(context, request, raw, work, profile, thresholds, subBins, &countB, listB, flag, offset, &local);
  *offset = -1000.0f;
  if (AbortSet(abort)) return EQkExitMode;
  NCFixHypothesis_NEW(context, request, raw, work, profile, thresholds, subBins, &countC, listC, flag, offset, &local);

  // A winner of 1 or 2 names the +1000 or the -1000 list; with any other value the first pass's
  // list stays as it is.
  const int winner = Compare3_Hypothesis_Results(count, results, &countB, listB, &countC, listC, thresholds);
  // The full control is used here, not the local copy, because results is the list the reader
  // sees. Entries and count must change under one hold of the lock, or a reader could pair the new
  // entries with the old count.
  if (TakeLock(&control, "NcfixManagerAided", "aUv") < 0) return EQkGeneralError;
  if (winner == 1) {
    Copy_SVDataCoarse(listB, results, countB);
    *count = countB;
  } else if (winner == 2) {
    Copy_SVDataCoarse(listC, results, countC);
    *count = countC;
  }
  if (GiveLock(&control, "NcfixManagerAided", "aUu") < 0) return EQkGeneralError;
  qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "NcfixManagerAided", "aUt,%i", static_cast<int>(*count));
  return 0;
}
