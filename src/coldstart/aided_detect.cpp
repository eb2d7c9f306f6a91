// The aided cold start's detection (see the header).
#include "coldstart/aided_detect.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "acquisition/ncfix_aided.h"
#include "common/event.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hw_snap.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "records/tracking.h"

namespace {

constexpr u32 kBlockWaitMarginMs = 300;
constexpr u32 kResultsWaitUs = 500000;
// One ms is 1024 samples of 4 bits, which is 512 bytes, so a KiB holds 2 ms.
constexpr u32 kSnapMsPerKiB = 2;          // 2-bit I and Q at 1024 samples per ms
constexpr u32 kDefaultUncertainty = 1000;  // the detection's Doppler grid (Hz)
constexpr s32 kAidedJobPriority = 3;
constexpr u32 kSourcesAided = 10;         // ephemeris kinds only
constexpr u32 kSourcesAll = 11;           // with the almanac
constexpr u32 kManyEphemeris = 5;
constexpr u32 kEnoughEphemeris = 7;
constexpr u8 kLoweredMinimum = 5;
constexpr float kListSnr = 5.0f;
constexpr float kEmptySnapSnr = 0.5f;
constexpr double kDegToRad = 0.017453292519943295;
constexpr float kDopplerAliasHz = 1000.0f;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
bool Aborted(const TQkAgpsData* d) { return QkAgpsAbortGet(d) == 1; }
// True when the step before already gave the exit code or the abort flag is up; the actions that
// start with it then do nothing and pass EQkExitMode on.
bool Leaving(const TQkAgpsData* d, int previous) { return previous == EQkExitMode || Aborted(d); }
u32 FmState(const TQkAgpsData* d) { return QkAgpsWordLoad(d->fmState); }
bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }

// The lock and the two wake-ups are made by the flow manager's start; a test engine that
// runs the machines alone gets them on first use here, on "_FM_", before the job exists.
void EnsureHandshake(TQkAgpsData* d) {
  if (d->aidedNcfixResultsLock == nullptr) QkLockCreate(&d->aidedNcfixResultsLock, "AidedNcfixResultsLock");
  if (d->aidedNcfixEvent == nullptr) QkEventCreate(&d->aidedNcfixEvent, "AidedNcfixEvent");
  if (d->aidedNcfixEndEvent == nullptr) QkEventCreate(&d->aidedNcfixEndEvent, "AidedNcfixEndEvent");
}

u16 RawCount(TQkAgpsData* d) {
  // Job 15 sets the count to 0 and refills the list under this lock, so a read without it could
  // catch a half-filled list and report too few satellites.
  QkLock(d->aidedNcfixResultsLock);
  const u16 n = d->rawResults.count;
  QkLockRelease(d->aidedNcfixResultsLock);
  return n;
}

bool InResults(const TQkRawResults& r, int svid) {
  const u16 n = std::min<u16>(r.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    if (r.measurements[i].svid == svid) return true;
  }
  return false;
}

bool AidedByEphemeris(const TQkAidingList& list, int svid) {
  const u16 n = std::min<u16>(list.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    // The first entry for the satellite decides, and one bit of the mask is enough. A satellite
    // missing from the list counts as not aided.
    if (list.entries[i].svid == svid) return (list.entries[i].flags & kQkAidedEphemerisMask) != 0;
  }
  return false;
}

// The search integrates a millisecond coherently, so a weak sky's peak may be taken on a
// 1-kHz alias of the satellite's Doppler (seen at 35 dB-Hz: every satellite of the detection
// 1000 Hz off, the later snaps' channels tuned beside their signals and none found). The
// prediction from ephemeris is good to tens of Hz: the Doppler goes to the alias nearest it.
float DopplerNearPrediction(const TQkAidingList& list, const TQkSatMeasurement& m) {
  const u16 n = std::min<u16>(list.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    if (list.entries[i].svid != m.svid || !std::isfinite(m.doppler)) continue;
    // With 2480 Hz measured and 1510 Hz predicted, off is 970, which rounds to one alias step, and
    // the result is 1480 Hz. An offset below 500 Hz changes nothing. A satellite without an entry,
    // or a Doppler that is not finite, keeps its measured value.
    const float off = m.doppler - list.entries[i].doppler;
    return m.doppler - kDopplerAliasHz * std::nearbyint(off / kDopplerAliasHz);
  }
  return m.doppler;
}

void CopyLocked(TQkAgpsData* d, const TQkAidingList& aiding) {
  TQkRawResults& raw = d->rawResults;
  const TQkRawResults& shared = d->coldStart.ncfixShared;
  const u16 n = std::min<u16>(shared.count, kQkRawMeasurements);
  // Each raw entry comes from a different shared entry, so starting at the raw count skips no new
  // one. Entries refused earlier leave the raw count behind the shared index: with A, B, C shared
  // and B refused, raw holds two and the next pass starts at C again. InResults keeps such a
  // repeat from being added twice. The caller must hold the results lock.
  for (u16 i = std::min<u16>(raw.count, n); i < n; ++i) {
    const TQkSatMeasurement& m = shared.measurements[i];
    if (!ValidSvid(m.svid) || InResults(raw, m.svid) || !AidedByEphemeris(aiding, m.svid)) continue;
    if (raw.count >= kQkRawMeasurements) break;
    TQkSatMeasurement& out = raw.measurements[raw.count++];
    out = m;
    // The alias correction goes into the raw copy alone; the shared entry keeps the Doppler as the
    // search found it.
    out.doppler = DopplerNearPrediction(aiding, m);
  }
}

// Cancels the rest of the running snap at 0 ms; the wait the capture needs goes into the
// cancel word that the hardware recovery reads.
void CancelRestOfSnap(TQkAgpsData* d, bool keepWait) {
  // The flag goes up before the hardware call, and CheckIfCanceled reads it so that it does not
  // cancel a snap that job 15 has already cut short.
  std::atomic_ref<u8>(d->snapCancelled).store(1);
  u32 wait = 0;
  QkHardwareSnapCancel(d->hardware, 0, &wait);
  // The flow manager keeps the wait; job 15 passes false and leaves 0 in the word.
  std::atomic_ref<u32>(d->modeSteps.cancelWord).store(keepWait ? wait : 0);
}

}  // namespace

// Compares the satellites found outside the aiding with those the aiding led to. One extra is
// tolerated. With a reference error of 200000 m, 5 aided, 3 found and 6 in all, 3 + 2 < 6 sets the
// counter to 2 at once; with 5 in all the same case just adds 1. Between 6 and 7 aided it can rise
// only by one at a time, and with 8 or more it returns to 0. A reference error below the limit
// never counts up: it gives 2 or 0.
s32 QkAidingCheckCounter(s32 counter, u32 refErrorM, u32 aided, u32 found, u32 all) {
  if (refErrorM < kQkAidedCheckErrorM) return (aided < 6 && found + 1 < all) ? 2 : 0;
  if (aided < 6 && found + 2 < all) return 2;
  if (aided <= 7) return found + 1 < all ? counter + 1 : 0;
  return 0;
}

int CopyResultsFromNcfixSharedBuffer(TQkAgpsData* d, const TQkAidingList* aiding) {
  if (d == nullptr || aiding == nullptr) return EQkInvalidArgument;
  QkLock(d->aidedNcfixResultsLock);
  CopyLocked(d, *aiding);
  QkLockRelease(d->aidedNcfixResultsLock);
  return EQkOk;
}

int NcfixStopSearching(TQkAgpsData* d) {
  if (d == nullptr) return 0;
  // The search reports its integration length through this word from the job's thread. The
  // lowering is a lasting side effect: minSatsForSuccess stays at 5 for the later checks, and a
  // minimum already at 5 or below is left alone.
  const s32 reached = std::atomic_ref<s32>(d->coldStart.aidedIntegrationMs).load();
  if ((reached == 1024 || reached == 2048) && d->minSatsForSuccess > kLoweredMinimum) {
    d->minSatsForSuccess = kLoweredMinimum;
  }
  return RawCount(d) >= d->minSatsForSuccess ? 1 : 0;
}

void QkAidedReferencePoint(TQkAgpsData* d) {
  if (d == nullptr || d->tracking == nullptr) return;
  // Three exact zeros stand for "no reference position", as the centre of the Earth cannot be one.
  if (d->refEcef[0] == 0.0 && d->refEcef[1] == 0.0 && d->refEcef[2] == 0.0) return;
  d->tracking->referencePoint = TQkEcef{d->refEcef[0], d->refEcef[1], d->refEcef[2]};
}

// Handed to FmRequestSnap as a callback. The prediction is made for snapStart.time, so the start
// of the snap has to be set before this runs.
int AidingHelperSatellitesDetectNCFix(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  QkAidedReferencePoint(d);
  TQkSnapRequest& r = d->snapRequest;
  // The comparison is strict, so six valid ephemerides are needed before the almanac is dropped as
  // a source; the state bit drops it at any count.
  const bool aidedOnly = (FmState(d) & kQkFmStateEphemerisWanted) != 0 ||
                         d->validEphemerisCount > kManyEphemeris;
  const double mask = d->agpsElevationLimitDeg[0] * kDegToRad;
  const int rc = CalcAidingTracking(d->tracking, &r.snapStart.time, mask, &r.aiding,
                                    aidedOnly ? kSourcesAided : kSourcesAll, 1, 0);
  // A failed prediction is logged and not returned, so the snap is still requested.
  if (rc < 0) qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aXa,%d", rc);
  r.wipeOffState = 0;
  return EQkOk;
}

// ---- conditions ----------------------------------------------------------------------------

int ProcessBlockCond(void*, void* context, int, int) {
  // Gives 1 while another block should be awaited. The stop test comes through NcfixStopSearching,
  // so asking this condition can also lower the minimum for success.
  TQkAgpsData* d = Data(context);
  if (Aborted(d)) return 0;
  return d->snapBlockIndex < d->snapBlockCount && NcfixStopSearching(d) == 0 ? 1 : 0;
}

int WaitForNcfixCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (Aborted(d)) return 0;
  // A free job slot means no search is queued or running, so no further satellite can come and
  // waiting would be pointless. A refused posting also ends here, since SendNcfixToProcess sets
  // the state back to free.
  if (QkJobStateGet(&d->coldStart.aidedJob.job) == EQkJobStateFree) return 0;
  return NcfixStopSearching(d) == 0 ? 1 : 0;
}

// ---- actions -------------------------------------------------------------------------------

int SatellitesDetectPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  d->currentSnapType = kQkSnapTypeNone;
  r.captureMode = kQkCaptureRaw;
  r.gridPeriod = 1;
  r.gridOffset = 0.68f;
  // A buffer of 1 MiB gives 2 * 1024 = 2048 ms, and from 4 MiB on the length stays at 8192 ms.
  // Bytes beyond the last whole KiB are not used.
  const u32 length = std::min<u32>(kSnapMsPerKiB * (d->snapBufferSize / 1024u), kQkAidedSnapMaxMs);
  r.snapLength = length;
  r.requestedLength = static_cast<u16>(length);
  r.blockLength = kQkAidedBlockMs;
  r.sampleFormat = 2;
  r.sampleRate = 1024;
  // Rounds up, so 2048 ms is 16 blocks and 1000 ms is 8, the last of them holding 104 ms.
  d->snapBlockCount = (length + kQkAidedBlockMs - 1) / kQkAidedBlockMs;
  d->snapBlockIndex = 0;
  return EQkOk;
}

int RequestSatellitesDetectNCFixSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  return FmRequestSnap(d, 0, AidingHelperSatellitesDetectNCFix);
}

int SingleBlockWait(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  u8* block = nullptr;
  const int rc = FmWaitSnapCompletion(d, r.timeToSnap + r.blockLength + kBlockWaitMarginMs,
                                      &block, &r, d->snapBlockIndex);
  // The first block's address is the start of the raw data. The job keeps this one pointer and
  // reads further as aidedAvailableMs grows, so later blocks must not replace it.
  if (d->snapBlockIndex == 0) d->coldStart.aidedJob.snapBuffer = block;
  d->coldStart.blockBuffer = block;
  return rc;
}

int SendNcfixToProcess(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  // Has to come before the first use of the lock and the events below.
  EnsureHandshake(d);
  TQkColdStartState& s = d->coldStart;
  TQkAidedNcfixJob& j = s.aidedJob;
  // The job record is reused and cleared below, which is allowed only when the executor no longer
  // holds it. A missing snap buffer is refused with the same code.
  if (QkJobStateGet(&j.job) != EQkJobStateFree || j.snapBuffer == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aXb,%u", QkJobStateGet(&j.job));
    return EQkBusy;
  }
  TQkSnapRequest& r = d->snapRequest;
  // Both lists are emptied in one locked step, because CopyLocked uses the raw count as an index
  // into the shared list.
  QkLock(d->aidedNcfixResultsLock);
  std::memset(&d->rawResults, 0, sizeof d->rawResults);
  std::memset(&s.ncfixShared, 0, sizeof s.ncfixShared);
  d->rawResults.time = r.snapStart.time;
  s.ncfixShared.time = r.snapStart.time;
  QkLockRelease(d->aidedNcfixResultsLock);
  // UpdateNcfixProcess is skipped on the first block, so that block's data is announced here.
  std::atomic_ref<u32>(s.aidedAvailableMs).store(r.blockLength);
  std::atomic_ref<s32>(s.aidedIntegrationMs).store(0);
  r.freqUncertainty = kDefaultUncertainty;
  QkEventReset(d->aidedNcfixEndEvent);
  // The pointer lives inside the record, so it is saved across the memset.
  const u8* buffer = j.snapBuffer;
  std::memset(&j, 0, sizeof j);
  j.job.type = kQkAidedNcfixJobType;
  j.job.priority = kAidedJobPriority;
  // The job gets its own copy of the request, aiding included, so sorting that list later leaves
  // the engine's request untouched. The uncertainty set above must be in place before this copy.
  j.request = r;
  j.snapBuffer = buffer;
  // Set before the job is added: the executor may start it at once, and a later write could
  // overwrite the state of a running job.
  QkJobStateSet(&j.job, EQkJobStateQueued);
  const int rc = d->jobsExecutorNcfix != nullptr ? QkJobsExecutorAdd(d->jobsExecutorNcfix, &j.job)
                                                 : EQkNullPointer;
  if (rc < 0) {
    // Without this the slot would look occupied: WaitForNcfixCond would keep waiting and the next
    // posting would be refused.
    QkJobStateSet(&j.job, EQkJobStateFree);
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aXc,%d", rc);
  }
  return rc;
}

int UpdateNcfixProcess(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  // The index is still that of the block just received, so block 3 makes 4 * 128 = 512 ms
  // available. A partial last block is not announced: for a 1000 ms snap, block 7 gives 1024 and
  // the step ends here.
  const u32 available = (d->snapBlockIndex + 1u) * r.blockLength;
  if (r.snapLength < available) return EQkOk;
  std::atomic_ref<u32>(d->coldStart.aidedAvailableMs).store(available);
  // Reset before the copy. A result that arrives during or after the copy then leaves the event
  // signalled for WaitForNcfix; the other order could lose that wake-up.
  QkEventReset(d->aidedNcfixEndEvent);
  const int rc = CopyResultsFromNcfixSharedBuffer(d, &d->coldStart.aidedJob.request.aiding);
  // Signalled after aidedAvailableMs is stored, so the woken search sees the new amount.
  QkEventSignal(d->aidedNcfixEvent);
  return rc;
}

int ProcessBlockSMTerminate(void*, void* context, int previous) {
  // A failed block is counted too, and its result passes through unchanged, so the outer machine
  // repeats the block loop on 0 alone.
  ++Data(context)->snapBlockIndex;
  return previous;
}

int CheckIfCanceled(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  const bool aborted = Aborted(d);
  const bool enough = aborted || RawCount(d) >= d->minSatsForSuccess;
  const u32 index = d->snapBlockIndex;
  // The index already counts the finished blocks. Of 16 blocks, 13 finished still allows the
  // cancel (15 < 16) and 14 does not.
  if (enough && index + 2 < d->snapBlockCount &&
      std::atomic_ref<u8>(d->snapCancelled).load() == 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aXd,%u,%u", index,
                          d->snapBlockCount);
    // Shortening the count to the blocks taken ends the block loop and also makes job 15's own
    // test, index < snapBlockCount, fail, so the job does not cancel a second time.
    d->snapBlockCount = index;
    CancelRestOfSnap(d, true);
  }
  return aborted ? EQkExitMode : previous;
}

int WaitForNcfix(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  EnsureHandshake(d);
  // Woken by a new result or by the time-out; either way a previous result of 0 leads back to this
  // row, where WaitForNcfixCond decides whether to wait again. Nothing is published on a time-out
  // while ephemeris is wanted.
  if (QkEventWait(d->aidedNcfixEndEvent, kResultsWaitUs) == EQkTimeout &&
      (FmState(d) & kQkFmStateEphemerisWanted) == 0) {
    QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding, 1);
  }
  return previous;
}

int SatellitesDetectSMTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  // This only raises the cancel flag; the job notices it at its own checks and ends by itself.
  if (Aborted(d)) QkJobCancelSet(&d->coldStart.aidedJob.job, 1);
  const u16 n = RawCount(d);
  int rc = previous;
  // Too few satellites end the detection with -3 whatever stopped it (a refused job, a failed
  // block), unless the mode is being left.
  if (rc != EQkExitMode && n < 2) rc = EQkGeneralError;
  qkxlog_with_arguments(rc >= 0 ? QKLOG_INFO : QKLOG_WARNING, kQkLogModuleFm, __func__,
                        "aXe,%s,%d,%u,%u", rc >= 0 ? "Success" : "Failed", rc, n,
                        d->minSatsForSuccess);
  return rc;
}

int SnapProcessTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  return ResetHardwareOnEmptySnap(d, &d->rawResults, kEmptySnapSnr);
}

// ---- job 15 --------------------------------------------------------------------------------

int HandleAidedNcfix(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  TQkAgpsData* d = static_cast<TQkAgpsData*>(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  // Relies on the descriptor being the first member of the record, since SendNcfixToProcess queues
  // the address of that member.
  auto* j = reinterpret_cast<TQkAidedNcfixJob*>(job);
  TQkColdStartState& s = d->coldStart;
  if (QkJobCancelGet(job) != 0) return EQkExitMode;
  TQkSnapRequest& request = j->request;
  if (request.aiding.count > kQkAidedJobKept) SortByEphemerisAndElavation(&request.aiding, kQkAidedJobKept);
  // Taken once per job. A later lowering by NcfixStopSearching changes the engine's minimum and
  // not this copy.
  s.aidedJobMinSats = d->minSatsForSuccess;
  TQkRawResults& shared = s.ncfixShared;
  int rc = EQkInvalidArgument;
  // Without a work pad or buffer the search is skipped and rc stays an error, but the steps below
  // still run, so the end event is signalled and the flow manager wakes.
  if (workPad != nullptr && j->snapBuffer != nullptr) {
    rc = NcfixManagerAided(0, &request, j->snapBuffer, static_cast<u8*>(workPad), workPadSize,
                           &d->spThresholds.ncfix, &shared.count, shared.measurements,
                           &shared.state, &shared.driftEstimate, 0, &job->cancel,
                           d->aidedNcfixResultsLock, d->aidedNcfixEvent, &s.aidedAvailableMs,
                           s.aidedJobMinSats, d->aidedNcfixEndEvent, &s.aidedIntegrationMs);
  }
  // The search wrote the shared results under the lock; the verification works on a copy so
  // that the flow manager's copies are never held up by it.
  TQkRawResults found{};
  QkLock(d->aidedNcfixResultsLock);
  found = shared;
  QkLockRelease(d->aidedNcfixResultsLock);
  u16 longest = 0;
  if (found.count > 0) {
    for (u16 i = 0; i < std::min<u16>(found.count, kQkRawMeasurements); ++i) {
      // Negative lengths count as 0; the value is used for the log line alone.
      longest = std::max<u16>(longest, static_cast<u16>(std::max<s16>(found.measurements[i].integrationMs, 0)));
    }
    if (QkJobCancelGet(job) == 0 && workPad != nullptr) {
      const int v = HypoVerification(d, &d->spThresholds.ncfix, j->snapBuffer, &found,
                                     static_cast<u8*>(workPad), workPadSize, &job->cancel,
                                     request.snapLength, request.requestedLength);
      // A failed verification replaces a good search result, while an earlier search error is
      // kept.
      if (v < 0 && rc >= 0) rc = v;
    }
  }
  // The engine's raw results are also "_FM_"'s: clear and refill them under the lock.
  QkLock(d->aidedNcfixResultsLock);
  shared = found;
  // Verification may have changed the list, so the raw copy is rebuilt from the start. With the
  // old count left in place, CopyLocked would skip the leading entries and stale ones would stay.
  d->rawResults.count = 0;
  CopyLocked(d, request.aiding);
  QkLockRelease(d->aidedNcfixResultsLock);

  // The aiding is checked against the detection only with seven or fewer valid ephemerides and
  // while ephemeris is not wanted; otherwise the counter keeps its value.
  if ((FmState(d) & kQkFmStateEphemerisWanted) == 0 && d->validEphemerisCount <= kEnoughEphemeris) {
    u32 aided = 0, hit = 0;
    VerifyAiding(d, &found, &request.aiding, nullptr, 0, 0, 0, &aided, &hit);
    s.aidingCheckCounter = QkAidingCheckCounter(s.aidingCheckCounter, d->refLocationError, aided,
                                                hit, found.count);
  }
  // Read once, so the copy, the cancelling of the snap and the returned code all follow the same
  // answer.
  const bool cancelled = QkJobCancelGet(job) != 0;
  if (!cancelled) CopyResultsFromNcfixSharedBuffer(d, &request.aiding);
  QkSatellitesResultsListUpdate(d, &found, 0, 0, kListSnr);
  // Signalled after the raw results are complete, so the woken flow manager counts the final
  // satellites.
  QkEventSignal(d->aidedNcfixEndEvent);

  if ((FmState(d) & kQkFmStateEphemerisWanted) != 0 && !cancelled) {
    const u32 index = d->snapBlockIndex;
    // Nothing is cancelled before the first block is counted, nor once all blocks are in or the
    // flow manager has shortened the count. snapBlockCount stays as it is here; the block loop
    // ends because NcfixStopSearching finds enough satellites.
    if (RawCount(d) >= d->minSatsForSuccess && index != 0 && index < d->snapBlockCount) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aXf,%u,%u", index,
                            d->snapBlockCount);
      CancelRestOfSnap(d, false);
    }
  }
  if (cancelled) rc = EQkExitMode;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aXg,%d,%u,%u,%d", rc, found.count,
                        longest, s.aidingCheckCounter);
  return rc;
}

// ---- machines ------------------------------------------------------------------------------

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;
constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;
constexpr u32 kNested = EQkStateKindNested;

// Targets are row numbers counted from 0. A failed wait goes to the terminating row, so the block
// is still counted.
const Tr kBlockTo3[] = {{kQkStateAnyFailure, 3}};
// Success leaves for row 3 as well, which keeps UpdateNcfixProcess from running on the block that
// posted the job.
const Tr kSendTo3[] = {{kQkStateAnyFailure, 3}, {0, 3}, {EQkExitMode, 3}};
// A condition that gives 0 sends control to its target row: later blocks skip the posting and go
// to row 2.
const Cond kFirstBlock[] = {{FirstBlockCond, 2}};
const Row kProcessBlockRows[] = {
    {kActionTr, {.action = SingleBlockWait}, 0, nullptr, 1, kBlockTo3, nullptr, "SingleBlockWait"},
    {kActionTr, {.action = SendNcfixToProcess}, 1, kFirstBlock, 3, kSendTo3, nullptr, "SendNcfixToProcess"},
    {kAction, {.action = UpdateNcfixProcess}, 0, nullptr, 0, nullptr, nullptr, "UpdateNcfixProcess"},
    {kAction, {.action = ProcessBlockSMTerminate}, 0, nullptr, 0, nullptr, nullptr, "ProcessBlockSMTerminate"},
};

// Failures in preparing or requesting the snap still pass through hardware recovery and the
// terminating row.
const Tr kTo5[] = {{kQkStateAnyFailure, 5}};
const Tr kAgain2[] = {{0, 2}};
const Tr kAgain4[] = {{0, 4}};
// When no further block is wanted, control moves to CheckIfCanceled, which may cut the snap short
// before the wait for the job begins.
const Cond kProcessBlock[] = {{ProcessBlockCond, 3}};
const Cond kWaitForNcfix[] = {{WaitForNcfixCond, 5}};
const Row kDetectRows[] = {
    {kActionTr, {.action = SatellitesDetectPrepareSnap}, 0, nullptr, 1, kTo5, nullptr, "SatellitesDetectPrepareSnap"},
    {kActionTr, {.action = RequestSatellitesDetectNCFixSnap}, 0, nullptr, 1, kTo5, nullptr, "RequestSatellitesDetectNCFixSnap"},
    {kNested, {.machine = &ProcessBlockSM}, 1, kProcessBlock, 1, kAgain2, nullptr, ""},
    {kAction, {.action = CheckIfCanceled}, 0, nullptr, 0, nullptr, nullptr, "CheckIfCanceled"},
    {kActionTr, {.action = WaitForNcfix}, 1, kWaitForNcfix, 1, kAgain4, nullptr, "WaitForNcfix"},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = SatellitesDetectSMTerminate}, 0, nullptr, 0, nullptr, nullptr, "SatellitesDetectSMTerminate"},
};

}  // namespace

const TQkStateMachine ProcessBlockSM = {"ProcessBlockSM", kProcessBlockRows, QkStateMachineRows(kProcessBlockRows)};
// Prepares and requests the snap, repeats ProcessBlockSM per block, then cancels what is not
// needed, waits for job 15, recovers the hardware and judges the result.
const TQkStateMachine SatellitesDetectSM = {"SatellitesDetectSM", kDetectRows, QkStateMachineRows(kDetectRows)};
