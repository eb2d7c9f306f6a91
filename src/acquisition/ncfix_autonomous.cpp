// The unaided non-coherent FFT acquisition manager and its dispatch.
#include "acquisition/ncfix_autonomous.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "acquisition/ncfix_caller.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_search.h"
#include "acquisition/ncfix_sort.h"
#include "acquisition/ncfix_work.h"
#include "acquisition/ncfix_workers.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "common/work_pad.h"
#include "dsp/nc_thresholds.h"

namespace {

// Finds the satellites in a raw snap by non-coherent FFT search, either in this process or by
// handing the job to a coprocessor. The request's own aiding entries are searched first; the
// remaining candidates are then searched blind, one Doppler hypothesis after another around zero.
// List A gathers results over all hypotheses and list B holds the current one, and comparing the
// two decides what is confirmed, kept waiting or removed. All working memory is carved from the
// caller's pad, and the sample matrix built by the first search is reused by the later ones. A
// wanted count of zero bypasses this and runs the plain manager once or twice.
constexpr u32 kLogModule = kQkLogModuleSp;
constexpr char kCheckName[] = "Validity_Check_AutonomousNCFix";
constexpr char kShortCheckName[] = "Short_Validity_Check_NCFix";
constexpr char kName[] = "AutonomousNCFix_Mngr";
// Lengths outside 16 to 4096 ms are refused, while those above 128 ms only log a warning.
constexpr int kMinMs = 16, kMaxMs = 4096, kWarnMs = 128;
constexpr int kMaxEntries = 10;
constexpr int kMaxSvid = 37;
constexpr int kMaxWanted = 32;
constexpr float kMaxDoppler = 100000.0f;
constexpr float kSlicesWanted = 1000.0f;
constexpr float kSmearPoints = 8.0f;
constexpr float kSmearBelowPeak16 = 3.0f;
constexpr int kSubBins = 16;
// This working limit triggers eviction from list A and is tested apart from the allocated size
// kAutoNcfixListEntries, which bounds the array writes.
constexpr int kListLimit = 32;    // entries a result list may hold
constexpr int kOverflowCut = 10;  // weakest entries dropped when list A would overflow
constexpr int kPlainGroup = 7;    // aiding entries of the first plain search
constexpr int kSpanConfirmedOnly = 9;
constexpr int kSortFloor = 9;
constexpr u32 kCacheBytes = kAutoNcfixListEntries * kNcfixSamples * sizeof(TQkComplexS16);
constexpr float kWindowNarrow = 1501.0f;  // Hz, hypothesis -1000 and the status-3 window
constexpr float kWindowWide = 2501.0f;

// The abort byte is the job's cancel flag, set by the flow manager's thread.
bool Aborted(u8* abort) {
  // A null pointer means the job cannot be cancelled. Relaxed order is enough because the byte is
  // a bare flag: no other data is read on the strength of it.
  return abort != nullptr && std::atomic_ref<u8>(*abort).load(std::memory_order_relaxed) != 0;
}

// Every failed check gives the same result code, so the format string in the log is what tells the
// failures apart.
int CheckFail(const char* format, int a = 0, int b = 0) {
  qkxlog_with_arguments(QKLOG_FATAL, kLogModule, kCheckName, format, a, b);
  return kAutoNcfixBadArguments;
}

// Error exit of the manager: the short code was logged by the caller, "aU2" follows.
int Fail(int rc) {
  qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aU2");
  return rc;
}

// svid, code phase, status, Doppler and SNR of one entry.
void CopyCoarse(const TQkSatMeasurement& from, TQkSatMeasurement* to) {
  // Fields other than these five keep what the target held before, so a target that must start
  // empty has to be reset first.
  to->svid = from.svid;
  to->codePhase = from.codePhase;
  to->status = from.status;
  to->doppler = from.doppler;
  to->snr = from.snr;
}

// Gives the first match, so with several entries of one satellite the order of the list decides
// which is compared. An empty list gives -1.
int FindSvid(const TQkSatMeasurement* list, int n, int svid) {
  for (int i = 0; i < n; ++i)
    if (list[i].svid == svid) return i;
  return -1;
}

int CountStatus(const TQkSatMeasurement* list, int n, u16 status) {
  int c = 0;
  for (int i = 0; i < n; ++i) c += list[i].status == status ? 1 : 0;
  return c;
}

// Removes the entries of the given status, order kept; returns the new count.
int RemoveStatus(TQkSatMeasurement* list, int n, u16 status) {
  // The write index never passes the read index, so compacting in place loses no entry still to be
  // read. The freed tail is cleared so that no stale satellite number stays behind the new count.
  int w = 0;
  for (int i = 0; i < n; ++i)
    if (list[i].status != status) list[w++] = list[i];
  for (int i = w; i < n; ++i) list[i] = {};
  return w;
}

// Carves the manager's pieces in a fixed order, moving cursor and remaining along, so that on
// success they describe the free part of the pad that the search work area or the plain manager
// takes next. The first failed allocation ends the carving with its code. The pieces live in the
// pad and are not freed one by one.
int CarvePieces(u8** cursor, u32* remaining, TQkAutoNcfixPieces* p) {
  constexpr u32 list = kAutoNcfixListEntries * sizeof(TQkSatMeasurement);
  int rc = 0;
  if ((rc = QkWorkPadAllocate(&p->listA, list, cursor, remaining)) < 0) return rc;
  if ((rc = QkWorkPadAllocate(&p->listB, list, cursor, remaining)) < 0) return rc;
  if ((rc = QkWorkPadAllocate(&p->scratch, sizeof(TQkAidingList), cursor, remaining)) < 0) return rc;
  if ((rc = QkWorkPadAllocate(&p->saved, sizeof(TQkAidingList), cursor, remaining)) < 0) return rc;
  if ((rc = QkWorkPadAllocate(&p->candidates, sizeof(TQkRequiredSats), cursor, remaining)) < 0) return rc;
  if ((rc = QkWorkPadAllocate(&p->order, kAutoNcfixListEntries * sizeof(s16), cursor, remaining)) < 0) return rc;
  if ((rc = QkWorkPadAllocate(&p->listC, list, cursor, remaining)) < 0) return rc;
  if ((rc = QkWorkPadAllocate(&p->groupCount, 4, cursor, remaining)) < 0) return rc;
  if ((rc = QkWorkPadAllocate(&p->floats, kAutoNcfixListEntries * sizeof(float), cursor, remaining)) < 0) return rc;
  return QkWorkPadAllocate(&p->cache, kCacheBytes, cursor, remaining);
}

// One search pass over the request's aiding list into list/n: the search's result (negative
// when the request does not suit the mode).
int Search(int context, TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile,
            TQkNcfixThresholds* t, u16* n, TQkSatMeasurement* list, u8* rawState, float* offset, int mode, u8* cache,
            s16 cacheMode) {
  *rawState = 0;
  *offset = 1.0f;
  // The integer context travels in the pointer argument. The raw state and the offset are set
  // afresh before each call because both are passed by pointer, so no pass starts from what an
  // earlier one left there.
  return NCFixProcessChunk(reinterpret_cast<void*>(static_cast<intptr_t>(context)), request, raw, work, profile, t,
                           nullptr, kSubBins, n, list, rawState, offset, mode, reinterpret_cast<TQkComplexS16*>(cache),
                           cacheMode);
}

// The plain path (wanted count 0): NCFIX_Mngr on the first 7 aiding entries and, when there
// are more, again on the rest, the second list appended to the first.
int PlainPath(int context, TQkSnapRequest* request, const u8* raw, u8* rest, u32 restSize, TQkNcfixThresholds* t,
              u16* count, TQkSatMeasurement* results, u8* rawState, float* offset, u8* abort, u8 merge,
              const TQkAutoNcfixPieces& p, u16 integration) {
  // Written into the caller's thresholds; the manager's guard puts the old value back afterwards.
  t->nSlices = kSlicesWanted;
  *offset = 1.0f;
  const int entries = request->aiding.count;
  // With at most 7 entries a single run does it. A run that succeeded is kept even if the abort
  // byte is set by then; a run that failed with the byte set is reported as EQkExitMode, not with
  // its own code.
  if (entries <= kPlainGroup) {
    const int rc = NCFIX_Mngr(context, request, raw, rest, restSize, t, count, results, rawState, offset, merge, 1,
                              abort);
    if (rc < 0 && Aborted(abort)) {
      qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aU4");
      return EQkExitMode;
    }
    if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aU3");
    return rc;
  }
  // The entries past the first 7 are set aside before the request is shortened. With 10 entries
  // the first run takes 7 and the second takes entries 7, 8 and 9.
  TQkAidingList* later = p.scratch;
  AgpsAidingReset(later);
  later->count = static_cast<u16>(entries - kPlainGroup);
  std::copy(request->aiding.entries + kPlainGroup, request->aiding.entries + entries, later->entries);
  request->aiding.count = kPlainGroup;
  int rc = NCFIX_Mngr(context, request, raw, rest, restSize, t, count, results, rawState, offset, merge, 1, abort);
  if (rc >= 0 && !Aborted(abort)) {
    // The second run must integrate over the length the caller asked for, so the length is written
    // again in case the first run left another one in the request.
    request->requestedLength = integration;
    request->aiding = *later;
    *offset = 1.0f;
    u16 n = 0;
    rc = NCFIX_Mngr(context, request, raw, rest, restSize, t, &n, p.listB, rawState, offset, merge, 1, abort);
    if (rc >= 0) {
      // The second list is cut to the room left in results, so the joined list stays within
      // kAutoNcfixListEntries; the entries at its end are the ones dropped. The results array must
      // therefore hold that many entries.
      const int room = kAutoNcfixListEntries - *count;
      const int add = std::min<int>(n, room);
      std::copy(p.listB, p.listB + add, results + *count);
      *count = static_cast<u16>(*count + add);
    }
  }
  // With two runs the abort byte outranks the result: even if both succeeded, a set byte gives
  // EQkExitMode, since the second run may have been skipped.
  if (Aborted(abort)) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aU4");
    return EQkExitMode;
  }
  if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aU3");
  return rc;
}

// The first line gives the smaller of the two counts, whereas the lines after it cover all n
// entries.
void LogDelivered(const TQkSatMeasurement* results, int n, int wanted) {
  qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, kName, "aU1,%d", std::min(n, wanted));
  for (int i = 0; i < n; ++i)
    qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, kName, "aU0,%d,%4.3f,%4.2f,%3.3f,%d",
                          static_cast<int>(results[i].svid), static_cast<double>(results[i].codePhase),
                          static_cast<double>(results[i].doppler), static_cast<double>(results[i].snr),
                          static_cast<int>(results[i].status));
}

// Holds the installed worker pool for one hypothesis: pool stays null when there is none,
// it has a single worker, or another search holds it.
struct WorkersLease {
  // The destructor gives the pool back, which covers the many error returns inside the hypothesis
  // loop. Copying is deleted because two leases on one pool would give it back twice.
  TQkNcfixWorkers* pool = nullptr;
  explicit WorkersLease(bool wanted) : pool(wanted ? QkNcfixWorkersTake() : nullptr) {}
  ~WorkersLease() { QkNcfixWorkersGive(pool); }
  WorkersLease(const WorkersLease&) = delete;
  WorkersLease& operator=(const WorkersLease&) = delete;
};

}  // namespace

u32 AutonomousNCFIX_MemSize(const TQkNcfixThresholds* thresholds) {
  // Rounds the sum up to a multiple of 8: 1001 bytes become 1008, and 1008 stay 1008. The manager
  // also uses this size to decide how much of the pad it may clear, so it has to cover everything
  // the manager carves.
  return (NCFIX_ProfileSize(thresholds) + kAutoNcfixPiecesBytes + 7u) & ~7u;
}

// A non-zero span is the hypothesis count itself. Otherwise the count follows from the drift
// limit: 0 gives 2 * 7 - 1 = 13, and 1 gives 2 * 8 - 1 = 15, because 8.5 is cut to 8. The derived
// count is odd, so the offsets lie evenly on both sides of zero. The cap applies to both cases.
int AutonomousNcfixHypotheses(s8 dopplerSpan, float driftLimit) {
  const int h = dopplerSpan != 0 ? dopplerSpan
                                 : 2 * static_cast<int>(1.5f * std::min(driftLimit, kAutoNcfixMaxDriftLimit) + 7.0f) - 1;
  return std::min(h, kAutoNcfixMaxHypotheses);
}

float AutonomousNcfixHypothesisOffset(int k) {
  // Offsets fan out from zero in 1-kHz steps, positive side first: k = 1, 2, 3, 4, 5 gives 0,
  // +1000, -1000, +2000, -2000 Hz. Neighbouring offsets on one side are thus two hypotheses apart,
  // which the window tests in AutonomousNcfixCheckLists build on.
  if (k <= 1) return 0.0f;
  const float step = static_cast<float>(k / 2) * 1000.0f;
  return k % 2 == 0 ? step : -step;
}

// Consistency of list A (every result so far) against list B (this hypothesis), entry by entry.
void AutonomousNcfixCheckLists(TQkSatMeasurement* a, int na, TQkSatMeasurement* b, int nb, int k, float o, float lowSnr,
                      float bonus) {
  // The exact float comparison holds because the offsets are whole multiples of 1000, which a
  // float represents exactly.
  const float window = o == -1000.0f ? kWindowNarrow : kWindowWide;
  const bool windows = k > 2;  // the first two hypotheses have no neighbour to be confirmed by
  // A fresh find stands in both lists with status 0. When an older entry of the same satellite is
  // met first, the verdict on the new find is written into its copy in B, and the new entry
  // further down A picks it up from there. The method therefore relies on older entries coming
  // before newer ones, as appending leaves them, and it changes B as well as A.
  for (int i = 0; i < na; ++i) {
    TQkSatMeasurement& e = a[i];
    switch (e.status) {
      case 0:
      case 1:
      case kQkMeasNotFound: {
        // With no finds in this hypothesis there is nothing to compare with, so the entry keeps
        // its status unless it is empty.
        if (nb == 0) {
          if (e.svid == 0) e.status = kQkMeasRemoved;
          break;
        }
        // A fresh entry starts as weak. If an older entry has already left a verdict in B, that
        // verdict is taken over, including removal; otherwise an SNR of at least
        // kAutoNcfixStrongSnr plus the bonus confirms it at first sight.
        e.status = kQkMeasWeak;
        const int j = FindSvid(b, nb, e.svid);
        if (j < 0) break;
        if (b[j].status > kQkMeasNotFound)
          e.status = b[j].status;
        else if (e.snr >= kAutoNcfixStrongSnr + bonus)
          e.status = kQkMeasConfirmed;
        break;
      }
      // A weak entry was seen in one hypothesis and waits for a second sighting or for a
      // neighbouring hypothesis to pass without one.
      case kQkMeasWeak: {
        if (e.svid == 0) e.status = kQkMeasRemoved;
        int j = -1, passed = -1;
        // An undecided copy in B is preferred and ends the scan. The first copy already decided in
        // this pass is remembered and used only when there is no undecided one.
        for (int q = 0; q < nb; ++q) {
          if (b[q].svid != e.svid) continue;
          if (b[q].status < kQkMeasConfirmed) {
            j = q;
            break;
          }
          if (passed < 0) passed = q;
        }
        if (j >= 0) {
          // Of two sightings the stronger survives. With 20 dB here and 23 dB in B, this entry is
          // removed and B's copy becomes unconfirmed, a status the new entry in A then takes over.
          // On a tie the older entry stays and the new one is removed.
          if (b[j].snr > e.snr) {
            e.status = kQkMeasRemoved;
            b[j].status = kQkMeasUnconfirmed;
          } else {
            b[j].status = kQkMeasRemoved;
            e.status = e.snr >= bonus + kAutoNcfixStrongSnr ? kQkMeasConfirmed : kQkMeasUnconfirmed;
          }
        } else if (passed >= 0) {
          // The satellite was already decided through another entry, so this one follows that
          // decision.
          e.status = b[passed].status;
        } else if (windows && std::fabs(o - e.doppler) < kWindowNarrow) {
          // Not seen again although a hypothesis near its Doppler has been searched, so the SNR
          // alone decides. An entry at +1200 Hz is 2200 Hz from the -1000 hypothesis and waits on,
          // but 800 Hz from the +2000 one and is decided there.
          e.status = e.snr >= lowSnr + bonus ? kQkMeasConfirmed : kQkMeasUnconfirmed;
        }
        break;
      }
      case kQkMeasUnconfirmed: {
        if (e.svid == 0) e.status = kQkMeasRemoved;
        const int j = FindSvid(b, nb, e.svid);
        if (j >= 0) {
          // Equal SNR favours the new sighting here, unlike in the weak case. If B's copy wins,
          // its status reaches list A through the new entry; if the older entry wins, the removal
          // does, so one entry per sighting pair remains.
          TQkSatMeasurement& loser = b[j].snr >= e.snr ? e : b[j];
          TQkSatMeasurement& winner = &loser == &e ? b[j] : e;
          loser.status = kQkMeasRemoved;
          // A second sighting lowers the demand: the bonus for 16-ms searches is not added here,
          // as it is when an entry is judged without one.
          winner.status = winner.snr >= lowSnr ? kQkMeasConfirmed : kQkMeasUnconfirmed;
        } else if (windows && std::fabs(o - e.doppler) < window) {
          // The window is wider than for weak entries except at -1000 Hz, so an unconfirmed entry
          // can be judged again from further away: one at -400 Hz is 2400 Hz from +2000 and still
          // inside 2501.
          e.status = e.snr >= lowSnr + bonus ? kQkMeasConfirmed : kQkMeasUnconfirmed;
        }
        break;
      }
      default:  // 4 and 5 stay
        break;
    }
  }
}

// Checks run in a fixed order and stop at the first failure, the request before its fields are
// read. A null pieces pointer skips the piece checks, which lets the manager call this before
// anything is carved.
int Validity_Check_AutonomousNCFix(const TQkSnapRequest* request, const u8* raw, const u8* pad, u32 padSize,
                                   const TQkNcfixThresholds* thresholds, float* driftLimit, const u16* count,
                                   const TQkSatMeasurement* results, const u8* rawState, const float* offset,
                                   const u8* wanted, const TQkAutoNcfixPieces* pieces) {
  if (padSize < kNcfixMinPadBytes) return CheckFail("aT2,%d,%d", static_cast<int>(padSize), kNcfixMinPadBytes);
  if (request == nullptr) return CheckFail("aT1,%d", 0);
  if (request->captureMode != kQkCaptureRaw) return CheckFail("aT0");
  const int ms = request->requestedLength;
  if (ms < kMinMs || ms > kMaxMs) return CheckFail("aSZ,%d", ms);
  if (ms > kWarnMs) qkxlog_with_arguments(QKLOG_WARNING, kLogModule, kCheckName, "aSY,%d", ms);
  if (request->aiding.count > kMaxEntries) return CheckFail("aSX,%d", request->aiding.count);
  for (int i = 0; i < request->aiding.count; ++i) {
    const TQkSatAiding& e = request->aiding.entries[i];
    if (e.svid > kMaxSvid) return CheckFail("aSW,%d", e.svid);
    // Written as a negated comparison so that a NaN Doppler, for which every comparison is false,
    // is refused too.
    if (!(std::fabs(e.doppler) <= kMaxDoppler)) return CheckFail("aSV,%d", static_cast<int>(e.doppler));
  }
  if (raw == nullptr) return CheckFail("aSU");
  if (pad == nullptr) return CheckFail("aST");
  if (thresholds == nullptr) return CheckFail("aSS");
  if (count == nullptr) return CheckFail("aSR");
  if (results == nullptr) return CheckFail("aSQ");
  if (rawState == nullptr) return CheckFail("aSP");
  if (offset == nullptr) return CheckFail("aSO");
  // A null pointer is logged as -1, which a real count cannot be.
  if (wanted == nullptr || *wanted > kMaxWanted) return CheckFail("aSN,%d,%d", wanted != nullptr ? *wanted : -1, kMaxWanted);
  if (pieces != nullptr) {
    const TQkAutoNcfixPieces& p = *pieces;
    if (p.listA == nullptr || p.listB == nullptr)
      return CheckFail("aSM,%d,%d", p.listA != nullptr, p.listB != nullptr);
    if (p.scratch == nullptr || p.candidates == nullptr)
      return CheckFail("aSL,%d,%d", p.scratch != nullptr, p.candidates != nullptr);
    if (p.order == nullptr || p.floats == nullptr)
      return CheckFail("aSK,%d,%d", p.order != nullptr, p.floats != nullptr);
  }
  // An excessive drift limit is corrected through the pointer and does not fail the check, despite
  // the fatal log level. It comes last, so the value is changed only when all else passed.
  if (driftLimit != nullptr && *driftLimit > kAutoNcfixMaxDriftLimit) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, kCheckName, "aSJ,%d", static_cast<int>(*driftLimit));
    *driftLimit = kAutoNcfixMaxDriftLimit;
  }
  return 0;
}

// Run before each group search on the list that search will use. Unlike the full check it also
// refuses numbers below 1, which matters because svid - 1 serves as an array index later.
int Short_Validity_Check_NCFix(const TQkSnapRequest* request) {
  if (request->aiding.count > kMaxEntries) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kShortCheckName, "aT5,%d", request->aiding.count);
    return -1;
  }
  for (int i = 0; i < request->aiding.count; ++i) {
    const TQkSatAiding& e = request->aiding.entries[i];
    if (e.svid < 1 || e.svid > kMaxSvid) {
      qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kShortCheckName, "aT4,%d", e.svid);
      return -1;
    }
    if (!(std::fabs(e.doppler) <= kMaxDoppler)) {
      qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kShortCheckName, "aT3,%d", static_cast<int>(e.doppler));
      return -1;
    }
  }
  return 0;
}

// Runs the whole acquisition. The wanted count is read as the target and, on success of the main
// path, written back as the number delivered, equal to the result count. Request, thresholds and
// offset are altered freely on the way and restored by the guard, so code added here must not rely
// on the caller's values once the searches have begun.
int AutonomousNCFix_Mngr(int context, TQkSnapRequest* request, const u8* raw, u8* pad, u32 padSize,
                         TQkNcfixThresholds* thresholds, float driftLimit, u16* count, TQkSatMeasurement* results,
                         u8* rawState, float* offset, u8* wanted, const TQkAidingList* aiding,
                         const TQkRequiredSats* candidates, u8* abort, s8 dopplerSpan, u8 merge, u8 sort) {
  // The records the start touches are checked before the pad is cleared, so that a bad block
  // is refused with its own code and nothing is written.
  if (request == nullptr || pad == nullptr || thresholds == nullptr || count == nullptr || results == nullptr ||
      rawState == nullptr || offset == nullptr || wanted == nullptr || candidates == nullptr ||
      padSize < kNcfixMinPadBytes) {
    // The same check is used to find which argument is bad. No pieces exist yet, hence the null.
    int rc = Validity_Check_AutonomousNCFix(request, raw, pad, padSize, thresholds, &driftLimit, count, results,
                                            rawState, offset, wanted, nullptr);
    if (rc == 0) rc = CheckFail("aSL,%d,%d", 1, 0);  // only the candidate table was missing
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, kName, "aTY");
    return Fail(rc);
  }

  // Start: clear the pad, carve the pieces, take the copies.
  // Past the bytes the manager carves, the tail of a larger pad may keep packed rows for later
  // calls on the same samples (see NcfixRowStoreAt): only the manager's own bytes are cleared.
  std::memset(pad, 0, std::min(padSize, AutonomousNCFIX_MemSize(thresholds)));
  u8* cursor = pad;
  u32 remaining = padSize;
  TQkAutoNcfixPieces p{};
  int rc = CarvePieces(&cursor, &remaining, &p);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aU5");
    return rc;
  }
  if (aiding != nullptr) *p.scratch = *aiding;
  *p.candidates = *candidates;
  *p.groupCount = 0;

  // The request (its whole aiding list), the thresholds and the offset go back to the caller
  // on every exit, the error exits included.
  const TQkNcfixCallerGuard caller(request, thresholds, offset);
  *p.saved = request->aiding;
  // Taken before any search runs, since the thresholds and the second plain run depend on the
  // length originally asked for.
  const u16 integration = request->requestedLength;

  // Zero wanted satellites selects the plain path, which gets the pad left behind the pieces; the
  // work area of the main path is not carved in that case.
  if (*wanted == 0) {
    rc = PlainPath(context, request, raw, cursor, remaining, thresholds, count, results, rawState, offset, abort, merge,
                   p, integration);
    if (rc < 0) return rc;
    caller.Restore();
    LogDelivered(results, *count, *count);
    return rc;
  }

  // Main path.
  if (Validity_Check_AutonomousNCFix(request, raw, pad, padSize, thresholds, &driftLimit, count, results, rawState,
                                     offset, wanted, &p) != 0) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, kName, "aTY");
    return Fail(kAutoNcfixBadArguments);
  }
  TQkNcfixWork* work = nullptr;
  u8* profile = nullptr;
  // The work area and the profile come from what the pieces left of the pad, so the order of the
  // two carvings must be kept.
  if ((rc = NcfixCarveWork(&cursor, &remaining, thresholds, &work, &profile)) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "d2O");
    return rc;
  }
  *count = 0;
  thresholds->nSlices = kSlicesWanted;
  thresholds->smearPoints = kSmearPoints;
  // A 16-ms search consists of a single 16-ms block. Its smear limit is replaced here, and the
  // oneBlockMin bonus below raises the SNR needed for confirmation; at other lengths the caller's
  // smear limit stays and the bonus is 0.
  if (integration == 16) thresholds->smearBelowPeak = kSmearBelowPeak16;
  const float lowSnr = NC_Threshold(integration);
  thresholds->lowSnr = lowSnr;
  thresholds->smearAboveNoise = NC_Smear_Threshold_Define(integration);
  const float bonus = integration == 16 ? thresholds->oneBlockMin : 0.0f;
  AgpsAidingReset(p.scratch);
  QkAgpsMeasureReset(p.listA, kAutoNcfixListEntries);
  QkAgpsMeasureReset(p.listB, kAutoNcfixListEntries);
  PrepareExpNCFix(work->phasors);

  // This is the manager's own copy in the pad, so satellites can be struck from the blind search
  // without touching the caller's table.
  TQkRequiredSats& cand = *p.candidates;
  int excludedCount = 0;
  for (int i = 0; i < kQkRequiredSatEntries; ++i) excludedCount += cand.excluded[i] != 0 ? 1 : 0;
  if (cand.count != kQkRequiredSatEntries - excludedCount) cand.count = kQkRequiredSatEntries;

  TQkSatMeasurement* A = p.listA;
  TQkSatMeasurement* B = p.listB;
  TQkSatMeasurement* C = p.listC;
  u16 nA = 0, nB = 0;
  const int aidingEntries = request->aiding.count;
  bool matrixBuilt = false;

  // Aided search of the request's own aiding entries at their Doppler.
  if (aidingEntries > 0) {
    if (Short_Validity_Check_NCFix(request) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aTU");
      return Fail(EQkGeneralError2);
    }
    // The first group builds the sample matrix and any remaining entries go through a second
    // search that reuses it. The results of both end up in list A, after which B is cleared so
    // that the first hypothesis starts with it empty.
    const int first = std::min(aidingEntries, kAutoNcfixGroup);
    request->aiding.count = static_cast<u16>(first);
    rc = Search(context, request, raw, work, profile, thresholds, &nA, A, rawState, offset, kNcfixModeOneChunk,
                p.cache, 0);
    if (rc < 0) return Fail(rc);
    matrixBuilt = true;
    if (aidingEntries > first) {
      AgpsAidingReset(p.scratch);
      p.scratch->count = static_cast<u16>(aidingEntries - first);
      std::copy(p.saved->entries + first, p.saved->entries + aidingEntries, p.scratch->entries);
      request->aiding = *p.scratch;
      rc = Search(context, request, raw, work, profile, thresholds, &nB, B, rawState, offset, kNcfixModeReuse,
                  p.cache, 0);
      if (rc < 0) return Fail(rc);
      for (int i = 0; i < nB && nA < kAutoNcfixListEntries; ++i) A[nA++] = B[i];
      QkAgpsMeasureReset(B, nB);
      nB = 0;
    }
    request->aiding = *p.saved;
  }
  // Finds at an aided Doppler are taken as confirmed with no second sighting, which also keeps
  // them out of the blind search.
  for (int i = 0; i < nA; ++i) A[i].status = kQkMeasConfirmed;
  // When aiding alone meets the target, the first finds in list order are delivered without
  // ranking and no hypothesis is searched.
  if (nA >= *wanted) {
    const int n = *wanted;
    for (int i = 0; i < n; ++i) CopyCoarse(A[i], &results[i]);
    *count = static_cast<u16>(n);
  } else {
    // Aiding satellites not found are out of the blind search.
    for (int i = 0; i < aidingEntries; ++i) {
      const int svid = request->aiding.entries[i].svid;
      if (FindSvid(A, nA, svid) >= 0) continue;
      // Tested before the append, so list A does not grow past its working limit; reaching it ends
      // the whole acquisition with an error.
      if (nA >= kListLimit) {
        qkxlog_with_arguments(QKLOG_WARNING, kLogModule, kName, "aTP,%d,%2.1f", nA + 1, 0.0);
        return Fail(EQkGeneralError2);
      }
      TQkSatMeasurement& e = A[nA++];
      e = {};
      e.svid = static_cast<s8>(svid);
      // The removed status makes the entry vanish from list A after the first hypothesis. What
      // keeps the satellite out of all later ones is the excluded flag set below.
      e.status = kQkMeasRemoved;
      e.doppler = request->aiding.entries[i].doppler;
      for (int c = 0; c < kQkRequiredSatEntries; ++c)
        if (cand.svid[c] == svid && cand.excluded[c] == 0) {
          // The flag is tested before it is set, so a satellite aided twice lowers the count once.
          cand.excluded[c] = 1;
          if (cand.count > 0) --cand.count;
        }
    }
    int F = CountStatus(A, nA, kQkMeasConfirmed);
    *count = static_cast<u16>(F);

    const int H = AutonomousNcfixHypotheses(dopplerSpan, driftLimit);
    bool enough = false;
    for (int k = 1; k <= H; ++k) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, kName, "aTJ,%d", k);
      // Yields to other threads before the abort byte is polled, once per hypothesis.
      QkTimeSleep(1000);
      if (Aborted(abort)) {
        qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aT9");
        return Fail(EQkExitMode);
      }
      const float o = AutonomousNcfixHypothesisOffset(k);
      const s16 cacheMode = k == 1 ? 1 : 2;
      // The search list of this hypothesis: every candidate not excluded and not confirmed.
      AgpsAidingReset(p.scratch);
      // Rebuilt for each hypothesis, since confirmations shrink it. Weak and unconfirmed
      // satellites stay in, which is how they can get the second sighting that
      // AutonomousNcfixCheckLists looks for.
      int listed = 0;
      for (int c = 0; c < kQkRequiredSatEntries; ++c) {
        if (cand.excluded[c] != 0) continue;
        const int svid = cand.svid[c];
        if (F > 0 && searchSVidFound(svid, A, nA) != 0) continue;
        // The cache holds satellite numbers 1..33; the search itself takes 1..32.
        if (svid < 1 || svid > kNcfixCandidates) {
          // The same candidate would fail again in every later hypothesis, so the warning is given
          // in the first one alone.
          if (k == 1) qkxlog_with_arguments(QKLOG_WARNING, kLogModule, kName, "aTx,%d", svid);
          continue;
        }
        TQkSatAiding& s = p.scratch->entries[listed++];
        s.svid = static_cast<s8>(svid);
        s.doppler = o;
      }
      p.scratch->count = static_cast<u16>(listed);
      // Two or more groups go to the workers when a pool is installed and free: the snap's
      // matrix first (the groups read it), then every group at once; the lists are merged
      // below in group order, as on one thread.
      const int groups = (listed + kAutoNcfixGroup - 1) / kAutoNcfixGroup;
      // A single group gains nothing from the pool, so it is not requested then. The lease lasts
      // to the end of this hypothesis, because the merge below still reads the jobs.
      const WorkersLease lease(groups > 1);
      TQkNcfixWorkers* pool = lease.pool;
      if (pool != nullptr) {
        // On one thread every group yields twice (below and in its search), and the group that
        // builds the matrix builds it inside that search.
        u32 yieldMs = 2u * static_cast<u32>(groups);
        // Three groups normally give 6 yields, or 5 when the matrix is built here. This search has
        // an empty satellite list and its count is thrown away: it is run for the matrix alone.
        if (!matrixBuilt) {
          --yieldMs;
          u16 none = 0;
          request->aiding.count = 0;
          if ((rc = Search(context, request, raw, work, profile, thresholds, &none, C, rawState, offset,
                           kNcfixModeOneChunk, p.cache, cacheMode)) < 0)
            return Fail(rc);
          matrixBuilt = true;
        }
        for (int g = 0; g < groups; ++g) {
          TQkNcfixGroupJob& j = pool->jobs[g];
          const int n0 = std::min(kAutoNcfixGroup, listed - g * kAutoNcfixGroup);
          // Each job has its own request and thresholds, so workers do not change one another's or
          // the manager's. The samples, the main work area and the cache are shared by pointer and
          // have to outlive the run.
          j.request = *request;
          AgpsAidingReset(&j.request.aiding);
          j.request.aiding.count = static_cast<u16>(n0);
          std::copy(p.scratch->entries + g * kAutoNcfixGroup, p.scratch->entries + g * kAutoNcfixGroup + n0,
                    j.request.aiding.entries);
          // All groups are checked and filled in before the run starts, so a bad entry is reported
          // while no worker is busy with this hypothesis.
          if (Short_Validity_Check_NCFix(&j.request) < 0) {
            qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aTu,%2.1f,%i", static_cast<double>(o), g);
            return Fail(EQkGeneralError2);
          }
          j.raw = raw;
          j.main = work;
          j.matrixBytes = NcfixOneChunkMatrixBytes(thresholds);
          j.thresholds = *thresholds;
          j.cache = p.cache;
          j.cacheMode = cacheMode;
          j.abort = abort;
        }
        QkNcfixWorkersRun(pool, groups, yieldMs);
        // Polled again after the run, before partial lists of an aborted search could be merged.
        if (Aborted(abort)) {
          qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aT9");
          return Fail(EQkExitMode);
        }
      }
      for (int g = 0; g * kAutoNcfixGroup < listed; ++g) {
        const int n0 = std::min(kAutoNcfixGroup, listed - g * kAutoNcfixGroup);
        // A job that ended with EQkNotSupported is not treated as a failure: its group is searched
        // again on this thread through the other branch.
        const TQkNcfixGroupJob* done = pool != nullptr && pool->jobs[g].rc != EQkNotSupported ? &pool->jobs[g] : nullptr;
        if (done != nullptr) {
          // The worker's list and the noise it measured for its satellites.
          rc = done->rc;
          *p.groupCount = done->count;
          std::copy(done->results, done->results + done->count, C);
          // Only the group's own satellites are copied. Copying the whole table would overwrite
          // the noise other groups measured with values this worker did not measure.
          for (int e = 0; e < done->request.aiding.count; ++e) {
            const int svid = done->request.aiding.entries[e].svid;
            work->noise[svid - 1] = done->noise[svid - 1];
          }
          *rawState = 0;
          *offset = 1.0f;
        } else {
          // With a pool the yields were already handed to the run as yieldMs, so a group redone
          // here does not wait a second time.
          if (pool == nullptr) QkTimeSleep(1000);
          AgpsAidingReset(&request->aiding);
          request->aiding.count = static_cast<u16>(n0);
          std::copy(p.scratch->entries + g * kAutoNcfixGroup, p.scratch->entries + g * kAutoNcfixGroup + n0,
                    request->aiding.entries);
          *p.groupCount = 0;
          if (Short_Validity_Check_NCFix(request) < 0) {
            qkxlog_with_arguments(QKLOG_ERROR, kLogModule, kName, "aTu,%2.1f,%i", static_cast<double>(o), g);
            return Fail(EQkGeneralError2);
          }
          // On one thread the first search of the snap builds the matrix and the later ones reuse
          // it, across groups and hypotheses alike.
          const int mode = matrixBuilt ? kNcfixModeReuse : kNcfixModeOneChunk;
          rc = Search(context, request, raw, work, profile, thresholds, p.groupCount, C, rawState, offset, mode,
                      p.cache, cacheMode);
        }
        if (rc < 0) return Fail(rc);
        matrixBuilt = true;
        int n = *p.groupCount;
        // With 28 entries in A and 6 new ones, 34 exceeds 32, so A is cut to 18 and then grows to
        // 24. The cut in A happens as well when B alone would overflow; B itself is not thinned,
        // but the new group is shortened to the room it has left.
        if (nA + n > kListLimit || nB + n > kListLimit) {
          // Room for the group: the ten weakest entries of list A go.
          qkxlog_with_arguments(QKLOG_WARNING, kLogModule, kName, "aTr,%d,%2.1f,%d", nA + n, static_cast<double>(o),
                                nB + n);
          const int keep = std::max(0, nA - kOverflowCut);
          // The sorted entries land in a separate work list and are copied back, and the slots
          // behind them are cleared.
          sortRawResultsBySNR(nA, lowSnr, keep, A, work->lists[0], p.order, p.floats);
          for (int i = 0; i < keep; ++i) A[i] = work->lists[0][i];
          for (int i = keep; i < nA; ++i) A[i] = {};
          nA = static_cast<u16>(keep);
          if (nB + n > kListLimit) n = std::max(0, kListLimit - nB);
        }
        for (int i = 0; i < n; ++i) {
          // Status 0 marks the entry as fresh for AutonomousNcfixCheckLists. The same record goes
          // into both lists: A keeps it across hypotheses, B just until this one has been checked.
          C[i].status = 0;
          if (nA >= kAutoNcfixListEntries || nB >= kAutoNcfixListEntries) {
            qkxlog_with_arguments(QKLOG_WARNING, kLogModule, kName, "aTo,%d,%2.1f,%d", nA, static_cast<double>(o), nB);
            return Fail(EQkGeneralError2);
          }
          A[nA++] = C[i];
          B[nB++] = C[i];
        }
        QkAgpsMeasureReset(C, n);
      }
      // The group searches replaced the aiding list, so the caller's full list is put back before
      // the next hypothesis.
      request->aiding = *p.saved;
      // One eviction of ten may not make room for a large group, so the limit is tested again once
      // all groups are merged.
      if (nA > kListLimit) {
        qkxlog_with_arguments(QKLOG_WARNING, kLogModule, kName, "aTm,%d,%2.1f,%d", nA, static_cast<double>(o), nB);
        *p.groupCount = kListLimit;
        return Fail(EQkGeneralError2);
      }
      // The order matters: the check sets the statuses, B is emptied for the next hypothesis,
      // removed entries leave A, and only then are the confirmed ones counted. That count decides
      // whether to stop and whether the next search list looks for satellites to leave out.
      AutonomousNcfixCheckLists(A, nA, B, nB, k, o, lowSnr, bonus);
      QkAgpsMeasureReset(B, nB);
      nB = 0;
      nA = static_cast<u16>(RemoveStatus(A, nA, kQkMeasRemoved));
      F = CountStatus(A, nA, kQkMeasConfirmed);
      if (F >= *wanted) {
        enough = true;
        break;
      }
      // Results and count are refreshed after each hypothesis that did not reach the target, so a
      // later abort leaves the caller with the confirmed and unconfirmed finds so far.
      int delivered = 0;
      for (int i = 0; i < nA; ++i)
        if (A[i].status == kQkMeasConfirmed || A[i].status == kQkMeasUnconfirmed) CopyCoarse(A[i], &results[delivered++]);
      *count = static_cast<u16>(delivered);
      qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, kName, "aTc,%d,%2.1f", delivered, static_cast<double>(o));
    }

    // An entry found once waits for the next hypothesis within 1.5 kHz of it to be confirmed
    // (list B's check above). The two outer hypotheses of the span have none after them: what
    // they found would wait for ever and be dropped, so that the search's real span were a kHz
    // short at either end (a satellite at -5.04 kHz never came out of the +-5-kHz search of 11
    // hypotheses). Once every hypothesis has been searched, such an entry gets the decision its
    // neighbour would have given.
    if (!enough) {
      // Skipped when the target was reached early; entries still weak at that point are dropped by
      // the filter below.
      for (int i = 0; i < nA; ++i)
        if (A[i].status == kQkMeasWeak && A[i].svid != 0)
          A[i].status = A[i].snr >= lowSnr + bonus ? kQkMeasConfirmed : kQkMeasUnconfirmed;
    }

    // Final list: confirmed entries, and unconfirmed ones unless only confirmed are asked for.
    int n = 0;
    for (int i = 0; i < nA; ++i) {
      // A span of exactly 9 hypotheses asks for confirmed entries alone.
      const bool deliver = A[i].status == kQkMeasConfirmed ||
                           (A[i].status == kQkMeasUnconfirmed && dopplerSpan != kSpanConfirmedOnly);
      if (deliver) A[n++] = A[i];
    }
    for (int i = n; i < nA; ++i) A[i] = {};
    nA = static_cast<u16>(n);
    // Wipes the interim delivery, which may hold more entries than the final list. The full list
    // size is cleared, so the caller's array must be that large.
    QkAgpsMeasureReset(results, kAutoNcfixListEntries);
    for (int i = 0; i < n; ++i) CopyCoarse(A[i], &results[i]);

    const int w = *wanted;
    // Entered only when there are more confirmed entries than wanted, but the ranking then runs
    // over unconfirmed ones too.
    if (CountStatus(results, n, kQkMeasConfirmed) > w) {
      // Strongest first; an entry whose SNR equals one already taken is dropped.
      TQkSatMeasurement* ranked = work->lists[0];
      int taken = 0;
      bool used[kAutoNcfixListEntries] = {};
      // Each round uses up one entry whether or not it is taken, so the loop ends even when
      // duplicates leave fewer than w. With w = 2 and SNRs 30, 30 and 27, the picks are 30 and 27.
      while (taken < w) {
        int best = -1;
        for (int j = 0; j < n; ++j)
          if (!used[j] && (best < 0 || results[j].snr > results[best].snr)) best = j;
        if (best < 0) break;
        used[best] = true;
        bool same = false;
        for (int t = 0; t < taken; ++t) same = same || ranked[t].snr == results[best].snr;
        if (!same) ranked[taken++] = results[best];
      }
      // The ranked copies lie in the work area, so results can be cleared before they are written
      // back.
      QkAgpsMeasureReset(results, n);
      for (int i = 0; i < taken; ++i) CopyCoarse(ranked[i], &results[i]);
      n = taken;
    }
    int delivered = n;
    if (sort == 1) {
      sortRawResultsBySNR(n, lowSnr, n, results, A, p.order, p.floats);
      // A negative order[0] means no cut. Otherwise the cut keeps at least 9 entries if there are
      // that many: for n = 12, an order[0] of 5 gives 9, 10 gives 10 and a negative one gives 12.
      // The wanted count still limits the result afterwards.
      const int weak = p.order[0] < 0 ? n : p.order[0];
      delivered = std::min(n, std::max<int>(weak, kSortFloor));
    } else if (w < n) {
      sortRawResultsBySNR(n, lowSnr, w, results, A, p.order, p.floats);
      delivered = w;
    }
    // One entry per satellite among the delivered: the weaker (the later on ties) goes.
    int m = std::min(w, delivered);
    // A beaten entry is marked with satellite number 0 and skipped in later comparisons, so three
    // sightings of one satellite also end as one.
    for (int i = 0; i < m; ++i)
      for (int j = i + 1; j < m; ++j)
        if (results[i].svid != 0 && results[i].svid == results[j].svid) {
          if (results[j].snr > results[i].snr)
            results[i].svid = 0;
          else
            results[j].svid = 0;
        }
    // Closes the gaps left by the marked entries, keeping the order, and then clears everything
    // from the last kept entry up to n, including entries beyond the wanted count.
    int left = 0;
    for (int i = 0; i < m; ++i)
      if (results[i].svid != 0) {
        if (left != i) CopyCoarse(results[i], &results[left]);
        ++left;
      }
    QkAgpsMeasureReset(results + left, n - left > 0 ? n - left : 0);
    m = left;
    *wanted = static_cast<u8>(m);
    *count = static_cast<u16>(m);
  }

  // Restored before logging; on error returns the guard does this when it goes out of scope.
  caller.Restore();
  LogDelivered(results, *count, *wanted);
  return 0;
}

// Without a coprocessor the manager runs in this process. Otherwise the inputs are written to
// fixed places in the coprocessor's memory, the job is executed and the results are read back. The
// abort byte and the merge and sort choices are not written there, so they take effect in the
// local run alone.
int DoAutonomousNCFix(int context, const void* /*predicted*/, TQkSnapRequest* request, const u8* raw, u8* pad,
                      u32 padSize, TQkNcfixThresholds* thresholds, double driftLimit, u16* count,
                      TQkSatMeasurement* results, u8* rawState, float* offset, u8* wanted, const TQkAidingList* aiding,
                      const TQkRequiredSats* candidates, u8* abort, s8 dopplerSpan, void* coprocessor,
                      u32 snapBufferWord, u8 merge, u8 sort) {
  if (coprocessor == nullptr)
    return AutonomousNCFix_Mngr(context, request, raw, pad, padSize, thresholds, static_cast<float>(driftLimit), count,
                                results, rawState, offset, wanted, aiding, candidates, abort, dopplerSpan, merge, sort);
  void* memory = nullptr;
  u32 size = 0;
  int rc = QkCoprocessorGetMemory(coprocessor, &memory, &size);
  if (rc < 0) return rc;
  if (memory == nullptr || size < kAutoNcfixXchgEntries || request == nullptr || thresholds == nullptr ||
      count == nullptr || results == nullptr || rawState == nullptr || offset == nullptr || wanted == nullptr)
    return EQkInvalidArgument;
  u8* x = static_cast<u8*>(memory);
  std::memset(x, 0, kAutoNcfixXchgBytes);
  // Copies bytes, so the fixed offsets need not suit the alignment of the values stored at them.
  const auto put = [x](u32 at, const void* from, size_t bytes) { std::memcpy(x + at, from, bytes); };
  const u32 zero = 0;
  put(kAutoNcfixXchgZero, &zero, 4);
  // The length is capped at the field reserved for the record, so a larger record cannot run into
  // the next field; the thresholds are treated the same way.
  put(kAutoNcfixXchgRequest, request, std::min<size_t>(sizeof(*request), kAutoNcfixXchgRequestBytes));
  put(kAutoNcfixXchgSnapBuffer, &snapBufferWord, 4);
  put(kAutoNcfixXchgPadSize, &padSize, 4);
  put(kAutoNcfixXchgThresholds, thresholds, std::min<size_t>(sizeof(*thresholds), kAutoNcfixXchgThresholdsBytes));
  const float limit = static_cast<float>(driftLimit);
  put(kAutoNcfixXchgDriftLimit, &limit, 4);
  const u32 entries = static_cast<u32>(reinterpret_cast<uintptr_t>(memory)) + kAutoNcfixXchgEntries;
  put(kAutoNcfixXchgEntriesAddress, &entries, 4);
  put(kAutoNcfixXchgWanted, wanted, 1);
  // A missing list leaves its field at the zeros written above.
  if (aiding != nullptr) put(kAutoNcfixXchgAiding, aiding, sizeof(*aiding));
  if (candidates != nullptr) put(kAutoNcfixXchgCandidates, candidates, sizeof(*candidates));
  put(kAutoNcfixXchgSpan, &dopplerSpan, 1);
  rc = QkCoprocessorExecute(coprocessor, 0);
  if (rc < 0) return rc;
  u16 n = 0;
  std::memcpy(&n, x + kAutoNcfixXchgCount, 2);
  // The count comes from the other side and is limited before it is used as a copy length, both to
  // the list size and to the entries the memory can hold: 240 bytes behind the entry offset allow
  // 10. The subtraction cannot wrap because a smaller memory was refused earlier.
  n = std::min<u16>(n, static_cast<u16>(std::min<u32>(kAutoNcfixListEntries, (size - kAutoNcfixXchgEntries) / 24)));
  *count = n;
  // Outputs are written only after a successful run; on an earlier error return the caller's
  // results, count, raw state and offset are unchanged.
  std::memcpy(results, x + kAutoNcfixXchgEntries, static_cast<size_t>(n) * sizeof(TQkSatMeasurement));
  std::memcpy(rawState, x + kAutoNcfixXchgRawState, 1);
  std::memcpy(offset, x + kAutoNcfixXchgOffset, 4);
  return rc;
}
