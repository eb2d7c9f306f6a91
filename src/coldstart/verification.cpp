// The verification of found satellites (see the header).
#include "coldstart/verification.h"

#include <algorithm>
#include <cstring>

#include "coldstart/shared_steps.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/hw_recovery.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"

namespace {

// Finds out whether listed satellites have grown too old, prepares a snap aimed at them and
// afterwards removes what is still stale. SatellitesVerificationCond raises a bit in fmState that
// SearchRequiredCond later reads, so the first must run before the second can ask for a search.
// The aiding helper turns the same results list into search entries, and CheckResults ages that
// list, using the search start time as an allowance.
TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

bool Leaving(const TQkAgpsData* d, int previous) {
  return previous == EQkExitMode || QkAgpsAbortGet(d) == 1;
}

}  // namespace

// One old entry is enough, and the scan stops there. An age of exactly 20 s passes and 21 s asks
// for verification.
int SatellitesVerificationCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  TQkAgpsTime now{};
  if (QkFmGetHardwareTime(d, &now) < 0) return 0;
  TQkSatResultsList list{};
  QkSatellitesResultsListGet(d, &list);
  for (const TQkSatResultsSlot& e : list.slots) {
    // The list starts zeroed, so a slot left unfilled has svid 0 and is skipped here as well.
    if (e.svid < 1 || e.svid > 32) continue;
    s32 age = 0;
    QkTimeDiffSec(&now, &e.time, &age);
    if (age > static_cast<s32>(kQkVerificationAgeS)) {
      QkAgpsWordOr(d->fmState, kQkFmStateVerificationRequired);
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aVa,%d,%u,%d", e.svid,
                            e.time.seconds, age);
      return 1;
    }
  }
  return 0;
}

int SearchRequiredCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateVerificationRequired) != 0 ? 1 : 0;
}

int VerificationSnapProcessAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  r.wipeOffState = 0;
  std::memset(&r.aiding, 0, sizeof r.aiding);
  TQkSatResultsList list{};
  QkSatellitesResultsListGet(d, &list);
  const TQkAidingList& prediction = r.searchAiding;
  // The count is clamped because it bounds a loop over a fixed array.
  const u16 predicted = std::min<u16>(prediction.count, kQkAidingEntries);
  for (const TQkSatResultsSlot& e : list.slots) {
    if (e.svid < 1 || e.svid > 32 || r.aiding.count >= kQkAidingEntries) continue;
    TQkSatAiding& a = r.aiding.entries[r.aiding.count++];
    a.svid = static_cast<s8>(e.svid);
    a.doppler = e.doppler;
    // A satellite without a prediction keeps the zero angles left by the memset. With duplicate
    // predictions the last one wins, as the loop does not stop at a match.
    for (u16 k = 0; k < predicted; ++k) {
      if (prediction.entries[k].svid != e.svid) continue;
      a.elevation = prediction.entries[k].elevation;
      a.azimuth = prediction.entries[k].azimuth;
    }
  }
  d->coldStart.satsToCollect = 0;
  return EQkOk;
}

int CheckResults(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkColdStartState& s = d->coldStart;
  TQkAgpsTime now{};
  const int rc = QkFmGetHardwareTime(d, &now);
  // Returning here leaves the list and the search start time as they were.
  if (rc < 0) return rc;
  u32 allowance = 0;
  if (QkTimeIsZERO(&s.searchStartTime) != 1) {
    s32 since = 0;
    QkTimeDiffSec(&now, &s.searchStartTime, &since);
    // A start time later than now must become 0: a difference of -1 cast to u32 would be
    // 4294967295 seconds. A start 7 s ago gives 7.
    allowance = since > 0 ? static_cast<u32>(since) : 0;
  }
  QkLock(d->satResultsLock);
  SatellitesResultsListRemove(&d->satResults, &now, allowance, kQkVerificationAgeS);
  // Read under the same lock as the removal, so the count belongs to the list just aged.
  const u32 left = d->satResults.count;
  QkLockRelease(d->satResultsLock);
  // Cleared after use, so a later check without a new search start gets an allowance of 0.
  QkTimeZERO(&s.searchStartTime);
  if (left == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aVb,%u", allowance);
    return EQkGeneralError;
  }
  return rc;
}

int VerifySatelitesSMTerminate(void*, void*, int previous) { return previous; }
