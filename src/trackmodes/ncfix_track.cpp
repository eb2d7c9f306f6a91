// NCFIX search while tracking (see the header).
#include "trackmodes/ncfix_track.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "acquisition/ncfix_autonomous.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "engine/drift.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hardware.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/machine_rows.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_common.h"

namespace {

using namespace trackcommon;

// Takes a raw snap during tracking and searches it in the background for satellites whose
// ephemeris is still wanted. The machine rows request the snap, wait for it, fill the job record
// with predictions and a search list, copy the samples in and queue the job. The job handler then
// runs the search and turns each hit into offsets from the prediction. The two sides share the
// single job record, which the rows touch only while its state is free, and the satellite lists,
// which are changed under the list lock.
constexpr u8 kGridTenthSecond = 10;
constexpr u8 kSampleSize = 2;
constexpr u32 kSnapPeriodMs = 1000;
constexpr u32 kJobPriority = 3;
constexpr u32 kPredictionSource = 11;  // ephemeris, else almanac
constexpr u32 kDownloadingMax = 16;
constexpr u16 kAidedFlags = kQkAidingEphemeris | kQkAidingSaEphemeris;
// Metres light travels in a millisecond, which is one period of the 1023-chip code. Divided by
// 1023 it gives the chip length below.
constexpr double kMsOfLightM = 299792.458;
constexpr double kChipM = 293.0522561;
constexpr double kCodeChips = 1023.0;
constexpr float kDopplerAliasHz = 1000.0f;

// A satellite is needed if its bit is set in at least one of the three request rows, so one
// missing subframe is enough to search for it.
u32 AnyEphemerisNeed(const TQkAgpsData* d) {
  return QkAgpsWordLoad(d->subframeRequest[0][1]) | QkAgpsWordLoad(d->subframeRequest[1][1]) |
         QkAgpsWordLoad(d->subframeRequest[2][1]);
}

// The samples of the snap just taken, or null when the buffer does not hold a whole snap.
const u8* SnapSamples(const TQkAgpsData* d) {
  const TQkHardware* hw = d->hardware;
  const u32 at = d->snapRequest.snapBuffer;
  // The offset is compared with the buffer size first, so that the subtraction after it cannot
  // wrap to a huge value and let a short buffer pass.
  if (hw == nullptr || hw->snapBuffer == nullptr || at > hw->snapBufferBytes ||
      hw->snapBufferBytes - at < kQkAwtNcfixSnapBytes) {
    return nullptr;
  }
  return hw->snapBuffer + at;
}

}  // namespace

int NCFixPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  r.snapLength = kQkNcfixTrackSnapMs;
  r.requestedLength = static_cast<u16>(kQkNcfixTrackSnapMs);
  r.gridPeriod = kGridTenthSecond;
  r.gridOffset = 0.0f;
  r.captureMode = kQkCaptureRaw;
  r.blockLength = 0;
  r.sampleRate = kQkNcfixTrackSamplesPerMs;
  r.sampleFormat = kSampleSize;
  r.freqUncertainty = kSnapPeriodMs;
  d->snapBlockIndex = 0;
  int rc = EQkOk;
  if (d->snapTypeMask != 0) {
    u32 index = 0;
    rc = QkAgpsGetSnapTypeIndex(d, kQkTrackSnapNcfix, &index);
    // An index beyond the scheduled rows leaves the start time as it was, and the lookup's result
    // is still returned. A failed lookup goes back as an error, which the table sends to the last
    // row.
    if (rc >= 0 && index < kQkScheduledSnapRows) {
      r.snapStart = r.scheduled.start[index];
      r.timeToSnap = r.scheduled.timeToSnap[index];
      r.gridOffset = static_cast<float>(r.scheduled.gridOffset[index]);
      d->currentSnapType = kQkTrackSnapNcfix;
    }
  }
  return rc;
}

int RequestNcfixSnap(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "av8,%d", d->snapRequest.requestedLength);
  // The user pointer carries the aiding callback itself, so a caller must pass a function of that
  // type cast to a plain pointer.
  return FmRequestSnap(d, 1, reinterpret_cast<TQkAidingHelper>(user));
}

int QkNcfixSearchList(TQkAgpsData* d, const TQkAidingList* predicted, TQkAidingList* search,
                      float* predictedRange, float* predictedDoppler) {
  if (d == nullptr || predicted == nullptr || search == nullptr || predictedRange == nullptr ||
      predictedDoppler == nullptr) {
    return EQkInvalidArgument;
  }
  const TQkAwtState& a = d->awt;
  // The three masks are read once, before the loop, so one call judges all satellites against the
  // same state even if the job changes the found bits meanwhile.
  const u32 need = AnyEphemerisNeed(d);
  const u32 found = QkAgpsWordLoad(a.ncfixFoundMask);
  const u32 again = QkAgpsWordLoad(a.ncfixFoundAgainMask);
  *search = TQkAidingList{};
  for (u32 i = 0; i < Listed(*predicted); ++i) {
    const TQkSatAiding& e = predicted->entries[i];
    if (!ValidSvid(e.svid)) continue;
    // Stored by satellite number, ahead of the filters, so the arrays also hold predictions for
    // satellites left out of the search. They need room up to the highest valid number, with slot
    // 0 unused.
    predictedRange[e.svid] = e.range;
    predictedDoppler[e.svid] = e.doppler;
    if ((e.flags & kAidedFlags) != 0 || (need & Bit(e.svid)) == 0) continue;
    // Satellite 7 with its found bit set and its found-again bit clear is skipped; once the
    // found-again bit is set it is searched once more. Entering a new result clears that bit.
    if ((found & Bit(e.svid)) != 0 && (again & Bit(e.svid)) == 0) continue;
    if (search->count >= kQkAidingEntries) break;
    search->entries[search->count++] = e;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "NCFixCreateReqSatsList", "avc,%d,%f", e.svid,
                          static_cast<double>(e.doppler));
  }
  return static_cast<int>(search->count);
}

int QkNcfixDownloadingFill(TQkAgpsData* d, const TQkRawResults* results) {
  if (d == nullptr || results == nullptr) return EQkInvalidArgument;
  // Count and entries change under one hold of the lock, so a reader taking the same lock does not
  // see a new count with old entries.
  QkLock(d->satListLock);
  const u16 n = std::min<u16>(results->count, kDownloadingMax);
  d->downloadingCount = n;
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = results->measurements[i];
    // Clamped, never wrapped: a byte holds the SNR.
    const float snr = std::isfinite(m.snr) ? std::clamp(m.snr + kQkNcfixDownloadingBonusDb, 0.0f, 255.0f) : 0.0f;
    // The fraction of the SNR is cut off: 41.7 dB plus the bonus is 44.7 and is stored as 44.
    d->downloading[i] = QkDownloadingEntry(static_cast<u8>(m.svid), static_cast<u8>(snr));
  }
  return QkLockRelease(d->satListLock);
}

int NCFixCreateReqSatsList(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkAwtState& a = d->awt;
  TQkSnapRequest& r = d->snapRequest;
  TQkAwtNcfixJob& job = a.ncfixJob;
  // The record is zeroed just below, so a job still queued or running must be ruled out first, or
  // it would lose its samples and predictions.
  if (QkJobStateGet(&job.job) != EQkJobStateFree) return EQkGeneralError;
  a.usableSatCount = 0;
  std::memset(static_cast<void*>(&job), 0, sizeof job);
  // Cleared before anything can fail, so an early error cannot leave the previous snap's
  // satellites in the request.
  r.aiding = TQkAidingList{};
  TQkAidingList predicted{};
  // Starts as an error so that, without a tracking context, the steps below that depend on a
  // prediction are skipped.
  int rc = EQkGeneralError;
  if (d->tracking != nullptr) {
    rc = CalcAidingTracking(d->tracking, &r.snapStart.time, 0.0, &predicted, kPredictionSource, 0, 0);
  }
  if (rc >= 0 && d->saEphemerisSwitchActive != 0 && d->coldStart.saEphemerisState == 0) {
    u32 usable = 0;
    AidingCheckValidity(&predicted, d->config.minSatsInEphemeris, nullptr, nullptr, &usable);
    a.usableSatCount = static_cast<u8>(usable);
  }
  const u32 n = rc >= 0 ? Listed(predicted) : 0;
  // Runs before the ephemeris flags are cleaned, so the search list is built on the request masks
  // as they stood at the snap.
  if (rc >= 0) QkNcfixSearchList(d, &predicted, &r.aiding, job.predictedRange, job.predictedDoppler);
  if (rc >= 0) CleanEphRequireFlags(d, &predicted);
  // An empty search list counts as a failure on purpose: the table then jumps to the last row and
  // no job is sent.
  if (n == 0 || r.aiding.count == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avb");
    return EQkGeneralError;
  }
  return EQkOk;
}

int SendNcfixJob(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (previous == EQkExitMode || QkAgpsAbortGet(d) != 0) return EQkExitMode;
  TQkAwtNcfixJob& job = d->awt.ncfixJob;
  // The record is the flow manager's only while it is free.
  if (QkJobStateGet(&job.job) != EQkJobStateFree) return EQkGeneralError;
  const u8* samples = SnapSamples(d);
  if (samples == nullptr || d->jobsExecutorNcfix == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "avd,%u", d->snapRequest.snapBuffer);
    return EQkInvalidArgument;
  }
  // The search runs after tracking has moved on and may have taken further snaps, so the job needs
  // its own copy of the samples, and below of the request with its start time and aiding list.
  std::memcpy(job.samples, samples, sizeof job.samples);
  job.request = d->snapRequest;
  job.job.type = kQkNcfixTrackJobType;
  job.job.priority = kJobPriority;
  job.job.cancel = 0;
  // Set before the job is handed over: the executor may start it at once, and a later write here
  // could overwrite the state it has reached by then.
  QkJobStateSet(&job.job, EQkJobStateQueued);
  const int rc = QkJobsExecutorAdd(d->jobsExecutorNcfix, &job.job);
  // A job that was not accepted will not be finished by the executor. Without this the record
  // would stay taken and later NCFIX snaps would be refused.
  if (rc < 0) QkJobStateSet(&job.job, EQkJobStateFree);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avf,%d,%d", job.request.aiding.count, rc);
  return rc;
}

int NCFixProcess(TQkAgpsData* d, const u8* samples, void* workPad, u32 workPadSize,
                 TQkRawResults* results, int context, TQkSnapRequest* request) {
  if (d == nullptr || samples == nullptr || workPad == nullptr || results == nullptr || request == nullptr) {
    return EQkInvalidArgument;
  }
  double limit = 0.0;
  QkApiGpsDriftErrLimitGet(d, &limit, request->snapStart.time);
  // A local copy, because the search takes the thresholds through a writable pointer and the
  // configured ones are to stay as they are.
  TQkNcfixThresholds thresholds = d->spThresholds.ncfix;
  const TQkAidingList aiding = request->aiding;
  const TQkRequiredSats none{};
  *results = TQkRawResults{};
  u16 count = 0;
  u8 rawState = 0;
  float offset = 0.0f;
  u8 wanted = 0;
  // The context's abort flag is passed by address, so it can be looked at while the search is
  // under way and not just before it.
  int rc = AutonomousNCFix_Mngr(context, request, samples, static_cast<u8*>(workPad), workPadSize,
                                &thresholds, static_cast<float>(limit), &count, results->measurements,
                                &rawState, &offset, &wanted, &aiding, &none, &d->abort, 0, 0, 0);
  results->count = std::min<u16>(count, kQkRawMeasurements);
  results->time = request->snapStart.time;
  if (rc < 0) {
    results->count = 0;
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "auT,%d", rc);
    return rc;
  }
  // Done before the test for an empty result, so a search that found nothing also empties the
  // downloading list instead of leaving the last one's satellites there.
  const int unlocked = QkNcfixDownloadingFill(d, results);
  if (unlocked < 0 || results->count == 0) {
    results->state = 0;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "auU");
    return EQkGeneralError;
  }
  results->state = 1;
  for (u16 i = 0; i < results->count; ++i) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "auV,% 2d,%f", results->measurements[i].svid,
                          static_cast<double>(results->measurements[i].snr));
  }
  return EQkOk;
}

int ProcessResults(TQkAgpsData* d, const TQkRawResults* results, const TQkSnapRequest* request,
                   const float* predictedRange, const float* predictedDoppler) {
  if (d == nullptr || results == nullptr || request == nullptr || predictedRange == nullptr ||
      predictedDoppler == nullptr) {
    return EQkInvalidArgument;
  }
  TQkAwtState& a = d->awt;
  int rc = EQkOk;
  // "_FM_" reads and trims the download list under "SatList" too.
  QkLock(d->satListLock);
  for (u16 i = 0; i < std::min<u16>(results->count, kQkRawMeasurements); ++i) {
    const TQkSatMeasurement& m = results->measurements[i];
    // The satellite number indexes the prediction arrays and the records below, so an invalid one
    // has to be dropped before use. A non-finite phase or Doppler would end up in the stored
    // offsets.
    if (!ValidSvid(m.svid) || !std::isfinite(m.codePhase) || !std::isfinite(m.doppler)) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "ava,%d", m.svid);
      continue;
    }
    // A failed insertion does not stop the loop, and the satellite's offsets are still recorded.
    // Just the last insertion's result reaches the caller.
    rc = InsertSatelliteToDownload(&m, &d->trackMode.downloadList);
    // The range is cut to what exceeds whole code periods and turned into chips: 21,000,000 m is
    // 70 periods plus about 14,528 m, which is about 49.57 chips.
    const double predicted = std::fmod(static_cast<double>(predictedRange[m.svid]), kMsOfLightM) / kChipM;
    // The offset is the shorter way round the code period.
    double code = std::fmod(m.codePhase - predicted, kCodeChips);
    // A measured 1020 against a predicted 3 gives 1017, which becomes -6; a measured 2 against
    // 1020 gives -1018, which becomes 5.
    if (code >= kCodeChips / 2) code -= kCodeChips;
    if (code < -kCodeChips / 2) code += kCodeChips;
    // The search integrates a millisecond coherently, so its Doppler is known modulo 1 kHz (an
    // oscillator error leaves it on an alias); the satellite's prediction is good to tens of
    // Hz: the offset is taken on the alias nearest it.
    float doppler = m.doppler - predictedDoppler[m.svid];
    // A difference of 1990 Hz lies nearest to two aliases, so 2000 is taken off and -10 Hz
    // remains.
    doppler -= kDopplerAliasHz * std::nearbyint(doppler / kDopplerAliasHz);
    // The records start at satellite 1 in slot 0, unlike the prediction arrays, which are indexed
    // by the number itself.
    TQkNcfixSatRecord& f = a.ncfix[m.svid - 1];
    f.codePhaseOffset = static_cast<float>(code);
    f.dopplerOffset = doppler;
    f.snr = m.snr;
    f.time = request->snapStart.time;
    // The found bit is set after the record is filled. With the found-again bit cleared as well,
    // the next search list passes this satellite over.
    QkAgpsWordOr(a.ncfixFoundMask, Bit(m.svid));
    QkAgpsWordClear(a.ncfixFoundAgainMask, Bit(m.svid));
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "av9,%d,%f,%f", m.svid, code,
                          static_cast<double>(doppler));
  }
  QkLockRelease(d->satListLock);
  return rc;
}

int HandleNcfixProcess(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  TQkAgpsData* d = Data(engine);
  // The handler works on the context's own record, so a descriptor other than that record's is
  // refused.
  if (d == nullptr || job == nullptr || job != &d->awt.ncfixJob.job) return EQkInvalidArgument;
  TQkAwtNcfixJob& record = d->awt.ncfixJob;
  if (workPad == nullptr || workPadSize < AutonomousNCFIX_MemSize(&d->spThresholds.ncfix)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "auY,%u", workPadSize);
    return EQkInvalidArgument;
  }
  TQkRawResults results{};
  const int rc = NCFixProcess(d, record.samples, workPad, workPadSize, &results, 0, &record.request);
  // An empty search comes back as an error too, so the offsets and found bits of earlier searches
  // stay untouched.
  if (rc < 0) return rc;
  return ProcessResults(d, &results, &record.request, record.predictedRange, record.predictedDoppler);
}

// ---------------------------------------------------------------------------------------------
// Table

namespace {

using trackrows::Act;
using trackrows::C;
using trackrows::T;

// Supplies the callback at run time: casting a function to a plain pointer is not allowed in a
// constant expression, so it cannot stand in the constexpr table below.
int RequestNcfixSnapRow(void*, void* context, int previous) {
  return RequestNcfixSnap(reinterpret_cast<void*>(&NCFixAidingHelper), context, previous);
}

// The number is a row index: 8 is the closing TempTermination row, so a failure on the way still
// passes through it.
constexpr T kToEnd[] = {{kQkStateAnyFailure, 8}};
// Here the number is the row right behind the guarded one, as in the condition below, so the
// machine can go on without the guarded row.
constexpr C kPreSnap[] = {{AWTPreSnapProcessCond, 4}};
constexpr C kFirstBlock[] = {{FirstBlockCond, 6}};
// The order matters: the search list is made after the snap wait and before the job is sent,
// because making it zeroes the whole record, samples included. Transitions and conditions name
// rows by position, so adding or moving a row means renumbering them.
constexpr TQkStateMachineState kRows[] = {
    Act(CreateReqSatsList, "CreateReqSatsList", kToEnd, 1),
    Act(NCFixPrepareSnap, "NCFixPrepareSnap", kToEnd, 1),
    Act(RequestNcfixSnapRow, "RequestNcfixSnap", kToEnd, 1),
    Act(DisableBiasNavSolution, "DisableBiasNavSolution", nullptr, 0, kPreSnap, 1),
    Act(FmServiceSnapWait, "FmServiceSnapWait", kToEnd, 1),
    Act(CheckSnapHoldupTime, "CheckSnapHoldupTime", kToEnd, 1, kFirstBlock, 1),
    Act(NCFixCreateReqSatsList, "NCFixCreateReqSatsList", kToEnd, 1),
    Act(SendNcfixJob, "SendNcfixJob"),
    Act(TempTermination, "TempTermination"),
};

}  // namespace

const TQkStateMachine Ncfix = {"Ncfix", kRows, QkStateMachineRows(kRows)};
// Catches an added or removed row, which would leave the indices above pointing at the wrong rows.
// Two rows swapped would still pass.
static_assert(QkStateMachineRows(kRows) == 9);
