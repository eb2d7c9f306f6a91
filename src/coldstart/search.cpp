// The unaided cold start's sky search and its jobs (see the header).
#include "coldstart/search.h"

#include <algorithm>
#include <cstring>

#include "acquisition/ncfix_autonomous.h"
#include "coldstart/shared_steps.h"
#include "common/event.h"
#include "common/log.h"
#include "common/lock.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/drift.h"
#include "engine/hw_recovery.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "hardware/hardware.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "records/coldstart_jobs.h"

namespace {

// Drives the search for satellites without outside help, split between short state-machine steps
// and long jobs. The conditions age the results list and decide whether another snap is needed.
// The actions set up a raw snap, copy its samples into a job record and post that record to the
// executor. The handlers search the copied samples and merge what they find into the results list,
// which the next condition reads. The search-job bit in fmState keeps the two sides apart: it is
// set before a posting and cleared by the handler or by a refused posting, and a record may be
// refilled only once its state is free.
constexpr u32 kSourceSelection = 11;      // broadcast ephemeris, SA ephemeris, almanac
constexpr u16 kEphemerisSources = 0x15;   // ephemeris, long-term and SA ephemeris entries
constexpr u32 kSaEphemerisDisabled = 1;
constexpr u32 kSaEphemerisEnough = 2;
constexpr u32 kSearchEndsAbove = 2;       // more satellites than this end the search
constexpr u32 kWantedMore = 8;            // above this many found, the configured count
constexpr float kFoundSnr = 1e-7f;        // dB: a measurement with a signal
constexpr u32 kVerifyUncertaintyHz = 1000;
constexpr u32 kJobFreeWaitMs = 200;       // the executor's release of a finished record

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

// Conditions turn this into 0 and actions into EQkExitMode, so an abort seen once passes down the
// remaining steps through their previous result.
bool Leaving(const TQkAgpsData* d, int previous) {
  return previous == EQkExitMode || QkAgpsAbortGet(d) == 1;
}

u32 FmState(const TQkAgpsData* d) { return QkAgpsWordLoad(d->fmState); }

// The job handlers also update the list, so the count is read under its lock. It may be out of
// date as soon as the lock is released.
u32 ListCount(TQkAgpsData* d) {
  QkLock(d->satResultsLock);
  const u32 n = d->satResults.count;
  QkLockRelease(d->satResultsLock);
  return n;
}

// The raw samples of the snap just taken; null when the buffer cannot give bytes of them.
const u8* SnapSamples(const TQkAgpsData* d, u32 bytes) {
  const TQkHardware* hw = d->hardware;
  if (hw == nullptr || hw->snapBuffer == nullptr) return nullptr;
  const u32 offset = d->snapRequest.snapBuffer;
  // The offset is tested first so that the unsigned subtraction cannot wrap. With a buffer of 1000
  // bytes and an offset of 900, 100 bytes remain, and a request for 200 gives null.
  if (offset > hw->snapBufferBytes || hw->snapBufferBytes - offset < bytes) return nullptr;
  return hw->snapBuffer + offset;
}

// A job record is the executor's until its state is back to 0, which the executor writes just
// after the handler returned (the handler clears bit 0x1000 before that): wait for it briefly
// before the record is filled again. EQkBusy when it stays held.
int WaitJobFree(const TQkJobDescriptor* job) {
  for (u32 waited = 0; QkJobStateGet(job) != EQkJobStateFree; ++waited) {
    // Each turn sleeps 1000 us, so 200 turns make a limit of about 200 ms.
    if (waited >= kJobFreeWaitMs) return EQkBusy;
    QkTimeSleep(1000);
  }
  return EQkOk;
}

// Posts job on "JENF" with bit 0x1000 set. A refused posting clears the bit and the job's
// state again, so the next pass posts a new search.
int PostSearchJob(TQkAgpsData* d, TQkJobDescriptor* job, const char* name) {
  // Set before the posting, because the job may run to its end before QkJobsExecutorAdd returns.
  // Setting the bit afterwards could leave it on with no job to clear it.
  QkAgpsWordOr(d->fmState, kQkFmStateSearchJob);
  const int rc = d->jobsExecutorNcfix != nullptr ? QkJobsExecutorAdd(d->jobsExecutorNcfix, job)
                                                 : EQkNullPointer;
  if (rc < 0) {
    QkJobStateSet(job, EQkJobStateFree);
    QkAgpsWordClear(d->fmState, kQkFmStateSearchJob);
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, name, "aNp,%d,%d", job->type, rc);
  }
  return rc;
}

void SetDownloadMasks(TQkAgpsData* d, const TQkRawResults& r) {
  const u16 n = std::min<u16>(r.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = r.measurements[i];
    // The comparison is written as a negation so that a NaN signal level is rejected as well. The
    // range check keeps the satellite number usable as a mask position.
    if (m.svid < 1 || m.svid > 32 || !(m.snr >= kFoundSnr)) continue;
    for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, m.svid, k, 1);
  }
}

// Satellites of the results list whose prediction entry comes from ephemeris; their bits go
// into *mask.
u32 SatsWithEphemerisInList(const TQkSatResultsList& list, const TQkAidingList& prediction,
                            u32* mask) {
  u32 n = 0;
  const u16 count = std::min<u16>(prediction.count, kQkAidingEntries);
  for (u16 i = 0; i < count; ++i) {
    const TQkSatAiding& a = prediction.entries[i];
    // One of the three source bits is enough. An entry predicted from another source alone, such
    // as the almanac, does not count.
    if (a.svid < 1 || a.svid > 32 || (a.flags & kEphemerisSources) == 0) continue;
    // Slots are indexed by satellite number less one, and a slot with svid 0 is empty.
    if (list.slots[a.svid - 1].svid == 0) continue;
    ++n;
    *mask |= 1u << (a.svid - 1);
  }
  return n;
}

// HypoVerification over a job's samples when the snap was an aided detection.
int VerifyHypotheses(TQkAgpsData* d, const TQkSnapRequest& request, const u8* samples,
                     TQkRawResults* results, void* pad, u32 padSize, u8* cancel) {
  return HypoVerification(d, &d->spThresholds.ncfix, samples, results, static_cast<u8*>(pad),
                          padSize, cancel,
                          request.snapLength, request.requestedLength);
}

}  // namespace

// ---- conditions ----------------------------------------------------------------------------

int SearchSatellitesCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  TQkColdStartState& s = d->coldStart;
  TQkAgpsTime now{};
  // Without a time the ages cannot be judged, and an empty list has nothing to judge, so both
  // cases ask for another snap at once.
  if (QkFmGetHardwareTime(d, &now) < 0 || ListCount(d) == 0) {
    s.searchComplete = 0;
    return 1;
  }
  // Seconds since SearchSatellitesPrepareSnap stored the start of the search, given to the removal
  // beside the 45-s limit. A start at 100 s and a time of 112 s give 12. An unset start gives 0,
  // and so does a negative difference, which would become a huge number as unsigned.
  u32 allowance = 0;
  if (s.searchStartTime.week != 0 || s.searchStartTime.seconds != 0) {
    s32 since = 0;
    QkTimeDiffSec(&now, &s.searchStartTime, &since);
    allowance = since > 0 ? static_cast<u32>(since) : 0;
  }
  TQkSatResultsList list{};
  // Removal and copy share one hold of the lock, so the decisions below rest on one consistent
  // state of the list while a job may be adding to it.
  QkLock(d->satResultsLock);
  SatellitesResultsListRemove(&d->satResults, &now, allowance, kQkSearchAgeLimitS);
  list = d->satResults;
  QkLockRelease(d->satResultsLock);
  // The start time serves for one evaluation only. A later pass without a new snap then gets no
  // allowance.
  QkTimeZERO(&s.searchStartTime);

  // The prediction is written straight into the snap request, where SearchSatellitesPrepareSnap
  // and SendAdditionSearchJob take it from later. This condition therefore has to run before them.
  TQkAidingList& prediction = d->snapRequest.searchAiding;
  CalcAidingTracking(d->tracking, &now, 0.0, &prediction, kSourceSelection, 1, 1);
  const u32 withEphemeris = SatsWithEphemerisInList(list, prediction, &d->aidingEphemerisMask);
  if (withEphemeris >= 3 && s.saEphemerisState != kSaEphemerisDisabled) {
    s.saEphemerisState = kSaEphemerisEnough;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aNa,%u,%u,%u", list.count,
                        withEphemeris, allowance);
  // Two satellites keep the search going and a third ends it.
  if (list.count > kSearchEndsAbove || withEphemeris >= 3) {
    s.searchComplete = 1;
    return 0;
  }
  s.searchComplete = 0;
  return 1;
}

int SearchNotInProcessCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  // Returns 1 once no search job is queued or running, which also means the last job has already
  // merged its results into the list.
  return (FmState(d) & kQkFmStateSearchJob) == 0 ? 1 : 0;
}

int ExtraSearchCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  // Both bits are tested in one comparison: the extra search must be requested and no job may be
  // pending. A masked value of 0x9000 means a job still runs and gives 0; only 0x8000 passes.
  const u32 bits = FmState(d) & (kQkFmStateExtraSearch | kQkFmStateSearchJob);
  return bits == kQkFmStateExtraSearch && ListCount(d) < kQkSearchKeptSatellites ? 1 : 0;
}

int SearchInProcessCond(void*, void*, int, int) { return 0; }

int SendAdditionSearchCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  // Nothing is saved or requested while a job is pending or when more than 8 satellites are
  // already listed.
  if ((FmState(d) & kQkFmStateSearchJob) != 0 || ListCount(d) > kWantedMore) return 0;
  TQkColdStartState& s = d->coldStart;
  // This condition has side effects: it records the lengths of the snap just searched.
  // SendAdditionSearchJob later compares the request with them to see whether a longer integration
  // over the same samples is possible.
  s.savedSnapLength = d->snapRequest.snapLength;
  s.savedRequestedLength = d->snapRequest.requestedLength;
  s.additionSearchRequested = 1;
  return 1;
}

// ---- actions -------------------------------------------------------------------------------

int SearchSatellitesPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  const int rc = QkFmGetHardwareTime(d, &d->coldStart.searchStartTime);
  // On an error the snap request is left as it was.
  if (rc < 0) return rc;
  TQkSnapRequest& r = d->snapRequest;
  // Uses the prediction that SearchSatellitesCond computed in this request.
  r.aiding = r.searchAiding;
  // The capture has to be raw, since the search jobs copy sample bytes out of the snap buffer.
  r.captureMode = kQkCaptureRaw;
  r.blockLength = 0;
  r.gridPeriod = 1;
  r.gridOffset = 0.68f;
  r.sampleFormat = 2;
  r.sampleRate = 1024;
  return EQkOk;
}

int CreateRequiredSatellitesList(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  // HandleProcessSnap reads this table in place and not from a copy in the job record. It must be
  // complete before the posting and must not be rebuilt while that job runs.
  TQkRequiredSats& q = d->coldStart.requiredSats;
  std::memset(&q, 0, sizeof q);
  TQkSatResultsList list{};
  QkSatellitesResultsListGet(d, &list);
  // The almanac-based exclusion table of the detection steps, once they have built it.
  const TQkRequiredSats& almanac = d->modeSteps.searchList;
  // A built table has a satellite number in its first entry, so 0 there means it does not exist
  // yet.
  const bool haveAlmanac = almanac.svid[0] != 0;
  const bool searchAll = (FmState(d) & kQkFmStateSearchAll) != 0;
  u16 count = 0;
  for (int i = 0; i < kQkRequiredSatEntries; ++i) {
    q.svid[i] = static_cast<u16>(i + 1);
    // A satellite already in the results list is excluded even when the search-all bit is set;
    // that bit only overrides the almanac. With 32 entries, 2 listed satellites and 20 others
    // ruled out by the almanac, the count is 10, or 30 with search-all.
    bool excluded = list.slots[i].svid != 0;
    if (haveAlmanac && !searchAll && almanac.excluded[i] != 0) excluded = true;
    q.excluded[i] = excluded ? 1 : 0;
    if (!excluded) ++count;
  }
  q.count = count;
  return EQkOk;
}

int SendSnapToProcess(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkColdStartState& s = d->coldStart;
  TQkSearchSnapJob& j = s.searchJob;
  // The wait comes before anything is written, because the executor may still be using the record
  // that is cleared below.
  int rc = WaitJobFree(&j.job);
  const u8* samples = SnapSamples(d, kQkSearchJobSearchedBytes);
  if (rc >= 0 && samples == nullptr) rc = EQkInvalidArgument;
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aNq,%d", rc);
    return rc;
  }
  // Created on first use on "_FM_", before any search job can signal it.
  if (s.resultsEvent == nullptr) QkEventCreate(&s.resultsEvent, "SearchResults");
  // Reset before the posting so that a signal left by an earlier job cannot end the wait for this
  // one. A reset after the posting could wipe out this job's own signal.
  QkEventReset(s.resultsEvent);
  std::memset(&j, 0, sizeof j);
  j.results.time = d->snapRequest.snapStart.time;
  // The new job answers the request for an extra search, so ExtraSearchCond stays false until the
  // bit is set again.
  QkAgpsWordClear(d->fmState, kQkFmStateExtraSearch);
  j.job.type = kQkSearchJobType;
  j.job.priority = kQkSearchJobPriority;
  // The job works on its own copy, so a later snap can overwrite the buffer while the search runs.
  std::memcpy(j.samples, samples, kQkSearchJobSearchedBytes);
  j.request = d->snapRequest;
  u32 wanted = 0;
  if ((FmState(d) & (kQkFmStateVerificationRequired | kQkFmStateAidedDetection)) == 0) {
    const u32 n = ListCount(d);
    // Asks for what is missing from 9, limited by the configured count: with 4 listed and 8
    // configured it is min(5, 8) = 5. Above 8 listed the difference would be 0 or wrap below zero,
    // so the configured count is used alone. An aided or verification search keeps 0.
    wanted = n > kWantedMore ? s.satsToCollect : std::min<u32>(kQkSearchKeptSatellites - n, s.satsToCollect);
  }
  j.wanted = static_cast<u8>(std::min(wanted, kQkSearchKeptSatellites));
  j.dopplerSpan = d->modeSteps.dopplerSpanIncrement;
  // The state is set last, because clearing the record also put it back to zero.
  QkJobStateSet(&j.job, EQkJobStateQueued);
  rc = PostSearchJob(d, &j.job, __func__);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aNb,%d,%d,%d", rc, j.wanted,
                        j.dopplerSpan);
  return rc;
}

int SendAdditionSearchJob(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  // Saved ahead of the length checks, so the snap's time is kept even when no job is posted.
  AutonomousSyncTimeSave(d);
  TQkColdStartState& s = d->coldStart;
  TQkSnapRequest& r = d->snapRequest;
  if (s.savedSnapLength != 0 && s.savedRequestedLength != 0) {
    // The same samples are worth another search only if the new length exceeds the one already
    // used and still fits the snap. With 512 ms captured and 128 ms used, a request for 256 goes
    // on, while 128 or 1024 returns without a job.
    if (r.requestedLength <= s.savedRequestedLength || s.savedSnapLength < r.requestedLength) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aNc,%u,%u,%u",
                            r.requestedLength, s.savedRequestedLength, s.savedSnapLength);
      // From here on each exit clears the saved pair, so it cannot be compared with a later snap.
      s.savedSnapLength = 0;
      s.savedRequestedLength = 0;
      return EQkOk;
    }
    // The snap length is held to what was really captured, and the integration is then stretched
    // over all of it: in the example above, 512 ms and not 256.
    if (s.savedSnapLength < r.snapLength) r.snapLength = s.savedSnapLength;
    r.requestedLength = static_cast<u16>(r.snapLength);
  }
  TQkAdditionSearchJob& j = s.additionJob;
  int rc = WaitJobFree(&j.job);
  const u8* samples = SnapSamples(d, kQkSearchJobSampleBytes);
  if (rc >= 0 && samples == nullptr) rc = EQkInvalidArgument;
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aNr,%d", rc);
    s.savedSnapLength = 0;
    s.savedRequestedLength = 0;
    return rc;
  }
  std::memset(&j, 0, sizeof j);
  // Cleared here as well as in the handler, because a job cancelled before it starts leaves these
  // results untouched.
  std::memset(&s.additionResults, 0, sizeof s.additionResults);
  j.job.type = kQkAdditionJobType;
  j.job.priority = kQkSearchJobPriority;
  std::memcpy(j.samples, samples, kQkSearchJobSampleBytes);
  j.request = r;
  // The record carries two lists: the full prediction in the request and the aiding the snap was
  // taken with. AdditionSearch needs both to work out which predicted satellites were left out.
  j.request.aiding = r.searchAiding;
  j.currentAiding = r.aiding;
  if ((FmState(d) & kQkFmStateAidedDetection) == 0) {
    j.dopplerSpan = d->modeSteps.dopplerSpanIncrement;
    u32 n = (FmState(d) & kQkFmStateCountLastResults) != 0 ? s.lastResults.count : ListCount(d);
    // With 6 satellites counted this asks for 3 more. From 9 upwards the subtraction would give 0
    // or wrap, so the configured count replaces it. The configured maximum then limits both cases.
    u32 wanted = n < kQkSearchKeptSatellites ? kQkSearchKeptSatellites - n : s.satsToCollect;
    wanted = std::min<u32>(wanted, d->config.coldStartMaxSatellitesForSearch);
    j.wanted = static_cast<u8>(wanted);
    if (s.downloadActive != 0) {
      for (u16 i = 0; i < std::min<u16>(s.lastResults.count, kQkRawMeasurements); ++i) {
        const int svid = s.lastResults.measurements[i].svid;
        // Satellites already in the last results are marked for the handler to skip during a
        // download. Satellite 5 sets bit 4, which is 0x10.
        if (svid >= 1 && svid <= 32) j.listedMask |= 1u << (svid - 1);
      }
    }
  }
  QkJobStateSet(&j.job, EQkJobStateQueued);
  rc = PostSearchJob(d, &j.job, __func__);
  s.savedSnapLength = 0;
  s.savedRequestedLength = 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aNd,%d,%d,%d", rc, j.wanted,
                        j.dopplerSpan);
  return rc;
}

int WaitForResults(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  // Returns at once when no job is pending. The step hands on the previous result in every case,
  // so a time-out does not count as a failure.
  if (QkAgpsAbortGet(d) == 1 || (FmState(d) & kQkFmStateSearchJob) == 0) return previous;
  if (d->coldStart.resultsEvent == nullptr) QkEventCreate(&d->coldStart.resultsEvent, "SearchResults");
  if (QkEventWait(d->coldStart.resultsEvent, kQkSearchWaitUs) == EQkTimeout) {
    // No result yet: the clients still see the engine at work, at the time of now (a stale
    // time would be no new second to report).
    QkFmGetHardwareTime(d, &d->rawResults.time);
    QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding,
                        LastPositionIsKnown(d) == 1 ? 1 : 0);
  }
  return previous;
}

int FindingSatellitesSMTerminate(void*, void*, int previous) { return previous; }
int SearchSatellitesSMTerminate(void*, void*, int previous) { return previous; }

// ---- jobs ----------------------------------------------------------------------------------

int HandleProcessSnap(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  TQkAgpsData* d = static_cast<TQkAgpsData*>(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  // Relies on the descriptor lying at the very start of the job record, since only the
  // descriptor's address was posted.
  auto* j = reinterpret_cast<TQkSearchSnapJob*>(job);
  TQkRawResults& r = j->results;
  // Kept aside because the results are zeroed before the search and need their time again
  // afterwards.
  const TQkAgpsTime snapTime = j->request.snapStart.time;
  int rc = EQkExitMode;
  // Neither case returns early. The clean-up at the end must still run, or the search-job bit
  // would stay set and block further searches.
  if (QkJobCancelGet(job) != 0 || workPad == nullptr) {
    r.time = snapTime;
    if (workPad == nullptr) rc = EQkInvalidArgument;
  } else {
    double limit = 0.0;
    AutonomousErrDriftLimitGet(d, &limit);
    const bool aided = (FmState(d) & kQkFmStateAidedDetection) != 0;
    // The search receives the address of this local copy, so the count in the job record stays as
    // posted.
    u8 wanted = aided ? 0 : j->wanted;
    const s8 span = aided ? 0 : j->dopplerSpan;
    std::memset(workPad, 0, workPadSize);
    std::memset(&r, 0, sizeof r);
    auto* pad = static_cast<u8*>(workPad);
    rc = DoAutonomousNCFix(0, d->predictedSatInfo, &j->request, j->samples, pad, workPadSize,
                           &d->spThresholds.ncfix, limit, &r.count, r.measurements, &r.state,
                           &r.driftEstimate, &wanted, &j->request.aiding,
                           &d->coldStart.requiredSats, &job->cancel, span, d->coprocessor, 0,
                           0, 0);
    // Read once after the search, so that the publishing decision and the returned code agree even
    // if a cancel arrives a moment later.
    const bool cancelled = QkJobCancelGet(job) != 0;
    bool publish = !cancelled;
    // Verification applies only to an aided search with at least one satellite and an uncertainty
    // of exactly 1000 Hz. The masked comparison also demands that the verification-required bit is
    // clear.
    if (!cancelled && rc >= 0 && r.count > 0 &&
        (FmState(d) & (kQkFmStateAidedDetection | kQkFmStateVerificationRequired)) ==
            kQkFmStateAidedDetection &&
        j->request.freqUncertainty == kVerifyUncertaintyHz) {
      const int v = VerifyHypotheses(d, j->request, j->samples, &r, workPad, workPadSize,
                                     &job->cancel);
      if (v < 0) {
        rc = v;
        publish = false;
      }
    }
    r.time = snapTime;
    if (cancelled) rc = EQkExitMode;
    // The engine's own raw results are "_FM_"'s (the refresh fills them while this job runs):
    // the job keeps its results in its record and the results list.
    if (publish) {
      r.integrationMs = static_cast<u16>(j->request.snapLength);
      r.state = r.count > 0 ? 1 : 0;
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aNe,%s,%d,%u,%u",
                          aided ? "Aided" : "Autonomous", rc, r.count, j->request.snapLength);
  }
  SetDownloadMasks(d, r);
  QkSatellitesResultsListUpdate(d, &r, 0, 0, 0.0f);
  // The exchange stands first in the test, so the one-shot flag is used up by this snap whatever
  // it found. Only an empty result then asks for the hardware reset, which
  // HardwareResetRequiredCond picks up.
  if (std::atomic_ref<u8>(d->emptySnapCheck).exchange(0) != 0 && r.count == 0) {
    QkAgpsWordOr(d->fmState, kQkFmStateHardwareResetRequired);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aNf");
  }
  // The order matters: the list is updated first, then the bit is cleared, then the event is
  // signalled. A step woken by the event finds no job pending and the results already in the list.
  QkAgpsWordClear(d->fmState, kQkFmStateSearchJob | kQkFmStateVerificationRequired);
  QkEventSignal(d->coldStart.resultsEvent);
  return rc;
}

int CreateAdditionSatellitesList(const TQkSnapRequest* request, TQkRequiredSats* q) {
  if (request == nullptr || q == nullptr) return EQkInvalidArgument;
  std::memset(q, 0, sizeof *q);
  u16 aided = 0;
  for (int i = 0; i < kQkRequiredSatEntries; ++i) q->svid[i] = static_cast<u16>(i + 1);
  const u16 n = std::min<u16>(request->aiding.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    const int svid = request->aiding.entries[i].svid;
    // The test of the excluded flag keeps a repeated satellite from being counted twice. Aiding
    // entries 5, 7 and 5 exclude two satellites, which leaves 30 of 32.
    if (svid < 1 || svid > 32 || q->excluded[svid - 1] != 0) continue;
    q->excluded[svid - 1] = 1;
    ++aided;
  }
  q->count = static_cast<u16>(kQkRequiredSatEntries - aided);
  return EQkOk;
}

int AdditionSearch(TQkAgpsData* d, const u8* samples, u8* pad, u32 padSize, u8 wanted,
                   TQkSnapRequest* request, const TQkRequiredSats* required,
                   TQkRawResults* results, s8 dopplerSpan, u8* cancel,
                   const TQkAidingList* currentList) {
  if (d == nullptr || samples == nullptr || pad == nullptr || request == nullptr ||
      required == nullptr || results == nullptr || cancel == nullptr) {
    return EQkInvalidArgument;
  }
  // The flag can be set from outside while the search runs, so it is read atomically here and once
  // more after the search.
  if (std::atomic_ref<u8>(*cancel).load() != 0) return EQkExitMode;
  double limit = 0.0;
  AutonomousErrDriftLimitGet(d, &limit);
  // Aided: only the predicted satellites that the current snap's aiding does not hold.
  TQkAidingList kept{};
  const bool aided = (FmState(d) & kQkFmStateAidedDetection) != 0;
  if (aided) {
    const TQkAidingList& current = currentList != nullptr ? *currentList : d->snapRequest.aiding;
    const u16 n = std::min<u16>(request->aiding.count, kQkAidingEntries);
    const u16 m = std::min<u16>(current.count, kQkAidingEntries);
    for (u16 i = 0; i < n; ++i) {
      bool held = false;
      // If 3, 8 and 14 are predicted and the snap's aiding held 8, then 3 and 14 are kept. The
      // kept list cannot overflow, as it takes at most one entry per predicted one.
      for (u16 k = 0; k < m; ++k) held |= current.entries[k].svid == request->aiding.entries[i].svid;
      if (!held) kept.entries[kept.count++] = request->aiding.entries[i];
    }
  }
  // This overwrites the caller's request, and an unaided search leaves the list empty. Whatever
  // needs the full prediction, such as CreateAdditionSatellitesList, has to read it before this
  // call.
  request->aiding = kept;
  std::memset(pad, 0, padSize);
  const TQkAidingList aiding = request->aiding;
  int rc = AutonomousNCFix_Mngr(0, request, samples, pad, padSize, &d->spThresholds.ncfix,
                                static_cast<float>(limit), &results->count,
                                results->measurements, &results->state,
                                &results->driftEstimate, &wanted, &aiding, required, cancel,
                                dopplerSpan, 0, 0);
  if (rc >= 0 && results->count > 0 && aided && request->freqUncertainty == kVerifyUncertaintyHz) {
    rc = VerifyHypotheses(d, *request, samples, results, pad, padSize, cancel);
  }
  // A cancelled search stops here, before its results could reach the list.
  if (std::atomic_ref<u8>(*cancel).load() != 0) return EQkExitMode;
  results->reserved = 1;  // non-coherent results
  // A search that ran without error but found nothing is reported as EQkGeneralError, so a result
  // of 0 or more means at least one satellite.
  if (rc < 0 || results->count == 0) {
    results->state = 0;
    rc = rc < 0 ? rc : EQkGeneralError;
  } else {
    results->state = 1;
    results->time = request->snapStart.time;
    for (u16 i = 0; i < results->count && i < kQkRawMeasurements; ++i) {
      results->measurements[i].status = 4;  // found by the additional search
    }
  }
  QkSatellitesResultsListUpdate(d, results, 0, 0, 0.0f);
  return rc;
}

int HandleAdditionSearch(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  TQkAgpsData* d = static_cast<TQkAgpsData*>(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  auto* j = reinterpret_cast<TQkAdditionSearchJob*>(job);
  TQkColdStartState& s = d->coldStart;
  int rc = EQkExitMode;
  if (QkJobCancelGet(job) == 0) {
    std::memset(&s.additionResults, 0, sizeof s.additionResults);
    TQkRequiredSats required{};
    // Built before AdditionSearch runs, because that call replaces the aiding list this table is
    // derived from.
    CreateAdditionSatellitesList(&j->request, &required);
    for (int svid = 1; svid <= 32; ++svid) {
      // A satellite the table already excludes is skipped, so the count drops once for each newly
      // excluded one.
      if ((j->listedMask & (1u << (svid - 1))) == 0 || required.excluded[svid - 1] != 0) continue;
      required.excluded[svid - 1] = 1;
      if (required.count > 0) --required.count;
    }
    s.additionResults.time = j->request.snapStart.time;
    rc = AdditionSearch(d, j->samples, static_cast<u8*>(workPad), workPadSize, j->wanted,
                        &j->request, &required, &s.additionResults, j->dopplerSpan,
                        &job->cancel, &j->currentAiding);
    if (QkJobCancelGet(job) != 0) {
      rc = EQkExitMode;
    } else {
      // Set when the search ran to its end without a cancel, even if it found nothing or failed.
      s.additionSearchDone = 1;
      SetDownloadMasks(d, s.additionResults);
    }
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aNg,%d,%u", rc,
                        s.additionResults.count);
  // Cleared last and on both paths, so that the state machine sees no pending job only when the
  // results are in place.
  QkAgpsWordClear(d->fmState, kQkFmStateSearchJob);
  return rc;
}
