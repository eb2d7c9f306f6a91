// The plain non-coherent FFT acquisition manager and the signal-processing dispatch.
#include "acquisition/ncfix_manager.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "acquisition/ncfix_caller.h"
#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_search.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "dsp/codes.h"
#include "dsp/nc_thresholds.h"

namespace {

// Log module and tag for the argument checks, the value ranges they accept, and the search
// settings NCFIX_Mngr loads into the thresholds for the length of one call.
constexpr u32 kLogModule = kQkLogModuleSp;
constexpr char kCheckName[] = "NCFix-Param check";
constexpr int kMinMs = 16, kMaxMs = 8192;
constexpr int kMaxSvid = 37;
constexpr float kMaxDoppler = 100000.0f;
constexpr float kExhaustiveSlices = 10000.0f;
constexpr float kManagerSlices = 9.0f;
constexpr float kManagerSmearPoints = 8.0f;
// The one frequency uncertainty that lets NCFIX_Mngr add passes at +1000 and -1000 Hz. The test is
// for equality, so a larger value does not widen the search.
constexpr u32 kWideUncertainty = 3000;

// A null pointer means the call cannot be aborted. The read is atomic so that another thread may
// set the byte while the search runs; relaxed order is enough because no other data is handed over
// with it.
bool Aborted(u8* abort) { return abort != nullptr && std::atomic_ref<u8>(*abort).load(std::memory_order_relaxed) != 0; }

// Logs one failed check and returns -1, so that each test in the validity check can log and leave
// in one statement.
int Fail(const char* format, int value = 0) {
  qkxlog_with_arguments(QKLOG_FATAL, kLogModule, kCheckName, format, value);
  return -1;
}

// Mean SNR of a list, with 1 dB added per entry for each of 512, 1024 and 2048 ms its integration
// reached. Entries of 20 dB at 1024 ms and 18 dB at 16 ms give (22 + 18) / 2 = 20. A lone entry
// loses 2, so the first one alone would also score 20. An empty list scores 0.
float ListScore(u16 count, const TQkSatMeasurement* list) {
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) {
    const int ms = list[i].integrationMs;
    sum += list[i].snr + (ms > 511 ? 1.0f : 0.0f) + (ms > 1023 ? 1.0f : 0.0f) + (ms > 2047 ? 1.0f : 0.0f);
  }
  float score = count > 0 ? sum / count : 0.0f;
  if (count == 1) score -= 2.0f;
  return score;
}

// Merges the three passes per aiding entry, in list order, into out; returns the count.
u16 MergePasses(const TQkSnapRequest* request, TQkSatMeasurement* a, u16 na, TQkSatMeasurement* b, u16 nb,
                TQkSatMeasurement* c, u16 nc, TQkSatMeasurement* out) {
  // The aiding list drives the merge: a satellite missing from it is dropped, and the output order
  // follows it whatever order the passes found things in. out needs room for one result per aiding
  // entry and must not be one of the three inputs, which are still searched while it fills.
  u16 n = 0;
  const int entries = std::min<int>(request->aiding.count, kNcfixMaxEntries);
  for (int i = 0; i < entries; ++i) {
    const int svid = request->aiding.entries[i].svid;
    // These must start as null, because GetSatMeasurements leaves the pointer alone when the
    // satellite is not in the list.
    TQkSatMeasurement *pa = nullptr, *pb = nullptr, *pc = nullptr;
    GetSatMeasurements(a, na, svid, &pa);
    GetSatMeasurements(b, nb, svid, &pb);
    GetSatMeasurements(c, nc, svid, &pc);
    TQkSatMeasurement best{};
    int copied = 0;
    if (pa && pb && pc) {
      TQkSatMeasurement ab{};
      copied = Compare_2_Measure_SNR(pa, pb, &ab) && Compare_2_Measure_SNR(&ab, pc, &best);
    } else if (pa && pb) {
      copied = Compare_2_Measure_SNR(pa, pb, &best);
    } else if (pa && pc) {
      copied = Compare_2_Measure_SNR(pa, pc, &best);
    } else if (pb && pc) {
      copied = Compare_2_Measure_SNR(pb, pc, &best);
    } else if (pa || pb || pc) {
      // Found in one pass only: taken as it is, without the SNR comparison.
      best = *(pa ? pa : pb ? pb : pc);
      copied = 1;
    }
    // A comparison that copies nothing leaves no entry (rather than an unwritten one).
    if (copied) out[n++] = best;
  }
  return n;
}

}  // namespace

// The size grows with the profiles field, so the thresholds used for sizing the pad must carry the
// same value when the pad is carved.
u32 NCFIX_ProfileSize(const TQkNcfixThresholds* t) {
  return static_cast<u32>(t->profiles + 14) * kNcfixBlockBytes;
}

// Adding 7 and clearing the low three bits rounds up to a multiple of 8: 13 becomes 20, then 16,
// while 16 stays 16.
u32 NCFIX_MemSize(const TQkNcfixThresholds* t) { return (NCFIX_ProfileSize(t) + kNcfixWorkBytes + 7u) & ~7u; }

int NcfixCarveWork(u8** cursor, u32* remaining, const TQkNcfixThresholds* thresholds, TQkNcfixWork** work,
                   u8** profile) {
  // Both allocations run on local copies. The caller's cursor and remaining size move only after
  // the second one succeeds, so a failure leaves the pad position as it was.
  u8* at = *cursor;
  u32 left = *remaining;
  int rc = QkWorkPadAllocate(work, kNcfixWorkBytes, &at, &left);
  if (rc >= 0) rc = QkWorkPadAllocate(profile, NCFIX_ProfileSize(thresholds), &at, &left);
  if (rc < 0) return rc;
  *cursor = at;
  *remaining = left;
  return EQkOk;
}

// Returns 0, or -1 at the first failed test. The order matters: request is tested for null before
// its fields are read, and the aiding count is settled before the loop uses it.
int Validity_Check_NCFix(TQkSnapRequest* request, const u8* raw, const u8* pad, const TQkNcfixThresholds* thresholds,
                         const u16* count, const TQkSatMeasurement* results, const u8* flag, const float* offset,
                         u32 padSize) {
  // This is a fixed minimum only. Whether the pad holds the profile buffer for these thresholds
  // shows later, when NcfixCarveWork allocates it.
  if (padSize < kNcfixMinPadBytes) return Fail("x2x,%d", static_cast<int>(kNcfixMinPadBytes));
  if (request == nullptr) return Fail("aUm");
  if (request->captureMode != 0) return Fail("aUl");
  if (request->snapLength < static_cast<u32>(kMinMs) || request->snapLength > static_cast<u32>(kMaxMs))
    return Fail("aUk,%d", static_cast<int>(request->snapLength));
  if (request->requestedLength < kMinMs || request->requestedLength > kMaxMs)
    return Fail("aUj,%d", request->requestedLength);
  // Too many entries is not a failure: the list is cut in the caller's request, logged, and the
  // check goes on. NCFIX_Mngr saves the request after this check, so the shortened count is what
  // it later restores.
  if (request->aiding.count > kNcfixMaxEntries) {
    request->aiding.count = kNcfixMaxEntries;
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, kCheckName, "aUi,%d", kNcfixMaxEntries);
  }
  if (request->aiding.count == 0) return Fail("aUh,%d", 0);
  for (int i = 0; i < request->aiding.count; ++i) {
    const TQkSatAiding& e = request->aiding.entries[i];
    if (e.svid < 1 || e.svid > kMaxSvid) return Fail("aUg,%d", e.svid);
    // Written as a negated <= so that a NaN Doppler, for which every comparison is false, is
    // rejected too.
    if (!(std::fabs(e.doppler) <= kMaxDoppler)) return Fail("aUf,%d", static_cast<int>(e.doppler));
  }
  if (raw == nullptr) return Fail("aUe");
  if (pad == nullptr) return Fail("aUd");
  if (thresholds == nullptr) return Fail("aUc");
  if (count == nullptr) return Fail("aUb");
  if (results == nullptr) return Fail("aUa");
  if (flag == nullptr) return Fail("aU9");
  if (offset == nullptr) return Fail("aU8");
  return 0;
}

// One search pass at the frequency offset the caller has put in *offset. Returns a negative error,
// 1 when the found list meets the exit criteria, or 0 when the pass ran but did not meet them; 0
// is therefore no error, and count and results still hold what was found.
int NCFixHypothesis(int context, const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile,
                    TQkNcfixThresholds* thresholds, void* spare, int subBins, u16* count, TQkSatMeasurement* results,
                    u8* flag, float* offset) {
  // Set from the requested length on each pass, replacing whatever the caller had there.
  thresholds->lowSnr = NC_Threshold(request->requestedLength);
  const int rc = NCFixProcessChunk(reinterpret_cast<void*>(static_cast<intptr_t>(context)), request, raw, work,
                                   profile, thresholds, spare, subBins, count, results, flag, offset,
                                   kNcfixModeChunked, nullptr, 0);
  if (rc < 0) return rc;
  return NCFixExitCriteria(*count, results, thresholds) == 1 ? 1 : 0;
}

// Copies the stronger entry to out and returns 1; on equal SNR a wins. If the stronger one is not
// above 0 dB, it returns 0 and out is not written, so callers must test the result before using
// it.
int Compare_2_Measure_SNR(const TQkSatMeasurement* a, const TQkSatMeasurement* b, TQkSatMeasurement* out) {
  const TQkSatMeasurement* best = b->snr > a->snr ? b : a;
  if (!(best->snr > 0.0f)) return 0;
  *out = *best;
  return 1;
}

// Returns 0 when list A is better and 1 when B is. Empty lists are settled first, and two empty
// lists give 0. Next, a list that alone meets the exit criteria wins whatever its score; only when
// both or neither do is ListScore consulted.
int Compare2_Hypothesis_Results(const u16* countA, const TQkSatMeasurement* listA, const u16* countB,
                                const TQkSatMeasurement* listB, const TQkNcfixThresholds* thresholds) {
  if (*countA == 0 && *countB > 0) return 1;
  if (*countB == 0) return 0;
  const int exitA = NCFixExitCriteria(*countA, listA, thresholds);
  const int exitB = NCFixExitCriteria(*countB, listB, thresholds);
  if (exitB == 1 && exitA != 1) return 1;
  if (exitA == 1 && exitB != 1) return 0;
  // A must be strictly higher, so equal scores go to B, the later pass.
  return ListScore(*countA, listA) > ListScore(*countB, listB) ? 0 : 1;
}

// A knockout: the better of A and B meets C. Returns 0, 1 or 2 for the winning list, with C taking
// a tie in score against the first winner.
int Compare3_Hypothesis_Results(const u16* countA, const TQkSatMeasurement* listA, const u16* countB,
                                const TQkSatMeasurement* listB, const u16* countC, const TQkSatMeasurement* listC,
                                const TQkNcfixThresholds* thresholds) {
  const int ab = Compare2_Hypothesis_Results(countA, listA, countB, listB, thresholds);
  const u16* countW = ab == 0 ? countA : countB;
  const TQkSatMeasurement* listW = ab == 0 ? listA : listB;
  return Compare2_Hypothesis_Results(countW, listW, countC, listC, thresholds) == 0 ? ab : 2;
}

void Copy_SVDataCoarse(const TQkSatMeasurement* from, TQkSatMeasurement* to, int n) {
  for (int i = 0; i < n; ++i) to[i] = from[i];
}

// Returns 1 with a pointer into the list for the first entry of this satellite, or 0 with *entry
// untouched.
int GetSatMeasurements(TQkSatMeasurement* list, int n, int svid, TQkSatMeasurement** entry) {
  for (int i = 0; i < n; ++i)
    if (list[i].svid == svid) {
      *entry = &list[i];
      return 1;
    }
  return 0;
}

// Checks arguments, carves the pad, then searches at an offset of 1 Hz straight into the caller's
// results. If that pass misses the exit criteria and the uncertainty is 3000, two more passes at
// +1000 and -1000 Hz fill lists in the work area, and the three are merged or the best one is
// kept. Finding nothing still returns 0, so callers must look at count.
int NCFIX_Mngr(int context, TQkSnapRequest* request, const u8* raw, u8* pad, u32 padSize,
               TQkNcfixThresholds* thresholds, u16* count, TQkSatMeasurement* results, u8* rawState, float* offset,
               u8 merge, u8 exhaustive, u8* abort) {
  if (Validity_Check_NCFix(request, raw, pad, thresholds, count, results, rawState, offset, padSize) != 0)
    return EQkGeneralError2;
  u8* cursor = pad;
  u32 remaining = padSize;
  TQkNcfixWork* work = nullptr;
  u8* profile = nullptr;
  if (NcfixCarveWork(&cursor, &remaining, thresholds, &work, &profile) < 0) return EQkGeneralError;
  // Abort is polled only between steps and is not handed to the passes, so a request made during a
  // pass waits for its end, and one made during the last pass has no effect.
  if (Aborted(abort)) return EQkExitMode;
  // Rows packed by an earlier call on the same samples are taken from the pad's tail.
  TQkNcfixRowStore store = NcfixRowStoreAt(pad, padSize, static_cast<u32>(cursor - pad));
  // The request's lengths, the thresholds and the offset go back to the caller on every exit.
  const TQkNcfixCallerGuard caller(request, thresholds, offset);

  thresholds->smearPoints = kManagerSmearPoints;
  thresholds->lowSnr = NC_Threshold(request->requestedLength);
  thresholds->smearAboveNoise = NC_Smear_Threshold_Define(request->requestedLength);
  // Only the exact value 1 selects the exhaustive setting; other non-zero values get the normal
  // one.
  thresholds->nSlices = exhaustive == 1 ? kExhaustiveSlices : kManagerSlices;

  request->snapLength = request->requestedLength;
  PrepareExpNCFix(work->phasors);

  const u32 uncertainty = request->freqUncertainty;
  // Only exact matches narrow the count: 500 gives 9, 250 gives 5, and any other value, 3000
  // included, gives 16.
  const int subBins = uncertainty == 500 ? 9 : uncertainty == 250 ? 5 : 16;

  *offset = 1.0f;
  if (Aborted(abort)) return EQkExitMode;
  const int reached = NCFixHypothesis(context, request, raw, work, profile, thresholds, &store, subBins, count,
                                      results, rawState, offset);
  if (reached < 0) return reached;
  // An error or abort from here on leaves the first pass's count and results with the caller,
  // since they are replaced only after both extra passes succeed.
  if (reached != 1 && uncertainty == kWideUncertainty) {
    u16 countB = 0, countC = 0;
    TQkSatMeasurement* listB = work->lists[1];
    TQkSatMeasurement* listC = work->lists[2];
    if (Aborted(abort)) return EQkExitMode;
    *offset = 1000.0f;
    int rc = NCFixHypothesis(context, request, raw, work, profile, thresholds, &store, subBins, &countB, listB,
                             rawState, offset);
    if (rc < 0) return rc;
    *offset = -1000.0f;
    if (Aborted(abort)) return EQkExitMode;
    rc = NCFixHypothesis(context, request, raw, work, profile, thresholds, &store, subBins, &countC, listC,
                         rawState, offset);
    if (rc < 0) return rc;
    if (merge == 1) {
      // Built in a separate list because results is itself an input of the merge; writing into it
      // directly could overwrite entries still to be looked up.
      TQkSatMeasurement* merged = work->lists[0];
      const u16 n = MergePasses(request, results, *count, listB, countB, listC, countC, merged);
      Copy_SVDataCoarse(merged, results, n);
      *count = n;
    } else {
      // Without merging, one pass is delivered whole. Winner 0 needs no copy, as the first pass
      // already wrote to results.
      const int winner = Compare3_Hypothesis_Results(count, results, &countB, listB, &countC, listC, thresholds);
      if (winner == 1) {
        Copy_SVDataCoarse(listB, results, countB);
        *count = countB;
      } else if (winner == 2) {
        Copy_SVDataCoarse(listC, results, countC);
        *count = countC;
      }
    }
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "NCFIX_Mngr", "aUn,%i", static_cast<int>(*count));
  return 0;
}

int QkSpCreate() { return SpExponentCreate(); }
int QkSpDestroy() { return SpExponentDestroy(); }

// The coprocessor calls all report not supported and write none of their output pointers, so
// callers must not read those after the call.
int QkCoprocessorCreate() { return EQkNotSupported; }
int QkCoprocessorOpen() { return EQkNotSupported; }
int QkCoprocessorDestroy(void** /*handle*/) { return EQkNotSupported; }
int QkCoprocessorGetMemory(void* /*handle*/, void** /*memory*/, u32* /*size*/) { return EQkNotSupported; }
int QkCoprocessorExecute(void* /*handle*/, int /*arg*/) { return EQkNotSupported; }

int DoNCFIX_Mngr(int context, TQkSnapRequest* request, const u8* raw, u8* pad, u32 padSize,
                 TQkNcfixThresholds* thresholds, u16* count, TQkSatMeasurement* results, u8* rawState, float* offset,
                 u8 exhaustive, void* coprocessor, u8 merge) {
  // Refused before any argument is read or changed.
  if (coprocessor != nullptr) return EQkNotSupported;
  // A local flag that no one outside can set, so a search started through this function runs to
  // its end.
  u8 abort = 0;
  return NCFIX_Mngr(context, request, raw, pad, padSize, thresholds, count, results, rawState, offset, merge,
                    exhaustive, &abort);
}
