// The range/Doppler and compressed-snap fixes of the aided cold start (see the header).
#include "coldstart/range_doppler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "coldstart/aided_detect.h"
#include "coldstart/channel_settings.h"
#include "coldstart/coarse_time.h"
#include "coldstart/fine_time.h"
#include "common/event.h"
#include "common/history.h"
#include "common/jobs_executor.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/calibration.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/mode_tables.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hardware.h"
#include "position/aiding.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/tracking.h"

namespace {

// Produces the two position fixes of the aided cold start, each as a table of rows run by a state
// machine: prepare the request, request the snap, wait for it, correlate, solve. The steps share
// the engine context: the aiding helpers fill snapRequest.channels, Search turns the captured snap
// into rawResults, and the solving step reads those and leaves navResult. The row order therefore
// matters, and a failed step before the solution jumps past it. An accepted range/Doppler fix
// moves the reference position and the engine clock, from which the compressed-snap fix then
// predicts its code phases. A third machine gathers satellites from the ncfix job while that job
// runs.
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;
// The speed of light, 299,792,458 m/s, as the nearest float: neighbouring floats are 32 apart at
// this size.
constexpr float kLightF = 299792448.0f;
// 299,792,458 m/s over 1,023,000 chips/s; 1023 such chips make one millisecond of range.
constexpr double kMetresPerChip = 293.0522561;
constexpr u32 kSourcesAided = 10;
constexpr u8 kMsPerSample = 2;
constexpr float kListSnr = 5.0f;
// Stands in for the SNR in AidingListChannels when the estimate for a satellite is 0.
constexpr float kAidingListSnr = 153.04119982655925f;
constexpr u16 kRangeDopplerAtMost = 13;   // from 13 raw results on one is left out
constexpr u16 kFilterAbove = 6;
constexpr u32 kJumpRadii = 5;
constexpr u32 kNavBiasKnown = 0x1;
constexpr u32 kNavSkipBias = 0x2;
constexpr u32 kNavCompressed = 0x4;
constexpr u32 kNavBit3 = 0x8;
constexpr u32 kTypeNormal = 1;
constexpr u32 kTypeHeld = 2;
constexpr u8 kMinSatsDefault = 4;
constexpr u32 kAidedFixErrorM = 500;
// Bits 0, 2 and 4 of an entry's flags; one of them is enough for AidingListChannels to take the
// satellite.
constexpr u16 kAidedEphemerisMask = 0x15;
constexpr u32 kFewSatellites = 2;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
bool Aborted(const TQkAgpsData* d) { return QkAgpsAbortGet(d) == 1; }
// The steps that test this return EQkExitMode themselves, so an exit or abort is handed on from
// row to row without touching the request or the results.
bool Leaving(const TQkAgpsData* d, int previous) { return previous == EQkExitMode || Aborted(d); }

u8 MinSatellites(const TQkAgpsData* d) {
  // A configured 0 counts as not set and gives the default of 4.
  return d->config.hotstartMinSatsNavSolution != 0 ? d->config.hotstartMinSatsNavSolution : kMinSatsDefault;
}

// The low-elevation filter of the tracking modes, when they are installed.
int FilterLowSatellites(TQkAgpsData* d, int previous) {
  const TQkTrackModes* m = QkFmTrackModes();
  // The hooks are optional: without them the list stays as it is and the caller's result comes
  // back unchanged.
  if (m == nullptr || m->filterByElevationCond == nullptr || m->filterByElevation == nullptr) return previous;
  if (m->filterByElevationCond(nullptr, d, 0, previous) == 0) return previous;
  return m->filterByElevation(nullptr, d, previous);
}

int UseForSync(TQkAgpsData* d, int mode) {
  const TQkTrackModes* m = QkFmTrackModes();
  // Without the hook the time tag is left alone too. Both callers ignore the result, so an
  // accepted fix does not fail for want of a sync.
  if (m == nullptr || m->useNavSolutionForSync == nullptr) return EQkNotSupported;
  // The fix belongs to the snap just taken: its start is the time tag the sync corrects.
  d->hotStart.snapTimeTag = d->snapRequest.snapStart;
  return m->useNavSolutionForSync(d, mode);
}

void SaveFixAsReference(TQkAgpsData* d) {
  const TQkNavResult& nav = d->navResult;
  // navResult holds radians while lastFix holds degrees; the height is in metres in both.
  d->lastFix.latitude = nav.latitude * kRadToDeg;
  d->lastFix.longitude = nav.longitude * kRadToDeg;
  d->lastFix.altitude = nav.height;
  d->lastFix.timestamp = nav.time;
  d->lastFixValid = 1;
  // RangeDopplerNavSolution copies refEcef aside before it solves, so this overwrite does not lose
  // the earlier reference.
  for (int i = 0; i < 3; ++i) d->refEcef[i] = nav.ecef[i];
  d->initialPositionSource = kQkPositionSourceLast;
}

// The clock terms of an accepted fix into the fine-time word and the drift estimates.
void TakeClockTerms(TQkAgpsData* d) {
  const TQkNavResult& nav = d->navResult;
  // Both callers clear this bit before solving, so finding it set means it was set since then; the
  // bias, the drift and the state are then all left as they were.
  if ((d->navControl & kNavSkipBias) != 0) return;
  d->rawResults.state = 2;
  // The bias is in metres: 29,979.2448 m over the speed of light is 0.0001 s, stored as 100,000
  // ns.
  d->coldStart.fineTimeNs = static_cast<s32>(nav.clockBias * 1e9 / kLightF);
  // Metres per second become parts per million: 299.792448 m/s gives a drift of 1.
  const float drift = static_cast<float>(nav.clockDrift * 1e6 / kLightF);
  d->driftEstimate = drift;
  d->rawResults.driftEstimate = drift;
  if (nav.clockBias != 0.0) d->navControl &= ~kNavBiasKnown;
}

// The fix's clock bias is the part of a millisecond by which the engine's time still misses
// GPS time after the HOW: the snapshot the next snap starts from, the calibration point and
// the engine clock take it off, so that the next snap's code phases are predicted at the true
// start of the snap.
void ApplyClockBias(TQkAgpsData* d, double clockBiasM) {
  const double s = clockBiasM / kLightF;
  // A bias of about 299,792 m or more is a whole millisecond, not the remainder this function
  // takes off. Such a value, a NaN or an infinity changes nothing.
  if (!std::isfinite(s) || std::fabs(s) >= 1e-3) return;
  QkTimeAdd(&d->calibrationSnapshot.time, -s);
  // A calibration point with zero ticks is not moved.
  if (d->calibrationPoint.ticks != 0) QkTimeAdd(&d->calibrationPoint.time, -s);
  // The engine clock takes whole microseconds: a bias of 29,979.2448 m gives s = 0.0001 and an
  // adjustment of -100.
  QkTimeAdjust(static_cast<s32>(std::lround(-s * 1e6)));
}

int Search(TQkAgpsData* d, int previous) {
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  const TQkHardware* hw = d->hardware;
  // snapRequest.snapBuffer is an offset into the hardware's buffer, not a pointer, so it must lie
  // below the buffer's size before it is added.
  if (hw == nullptr || hw->snapBuffer == nullptr || r.snapBuffer >= hw->snapBufferBytes) return EQkInvalidArgument;
  // The search fills a local record, which replaces rawResults in one step under the lock, so a
  // reader holding the same lock does not see a half-filled list.
  TQkRawResults found{};
  const int rc = QkAidedCorrelationSearch(d, hw->snapBuffer + r.snapBuffer, r.requestedLength,
                                          r.snapStart.time, &found);
  // The search starts from an empty record, so the state and the drift estimate have to be carried
  // over or the replacement would clear them.
  found.state = d->rawResults.state;
  found.driftEstimate = d->rawResults.driftEstimate;
  QkLock(d->aidedNcfixResultsLock);
  d->rawResults = found;
  QkLockRelease(d->aidedNcfixResultsLock);
  // A failed search skips only the trace: its record has already replaced rawResults and still
  // goes into the satellites list.
  if (rc >= 0) QkAgpsSaveMasurmentTrace(d, found.measurements, &found.time, found.count);
  QkSatellitesResultsListUpdate(d, &d->rawResults, 0, r.noiseReferenceSvid, kListSnr);
  return rc;
}

void PrepareSnap(TQkAgpsData* d, u8 agc) {
  TQkSnapRequest& r = d->snapRequest;
  d->currentSnapType = kQkSnapTypeNone;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = kQkRangeDopplerSnapMs;
  r.requestedLength = kQkRangeDopplerSnapMs;
  r.gridPeriod = 1;
  r.gridOffset = 0.68f;
  r.sampleFormat = 0;
  // Two values share this word: milliseconds per sample in the high byte, here 1, and the gate
  // count in the low byte. AidingListChannels later replaces the high byte with its own value.
  r.sampleRate = static_cast<u16>((1u << 8) | kQkChannelGates);
  r.blockLength = 0;
  r.normalisationFlag = agc;
  d->snapBlockIndex = 0;
  // Goes back to 0 when RangeDopplerNavSolution accepts a fix.
  d->coldStart.aidingTrackingInit = 1;
}

// Channels from the aiding list: satellites aided by ephemeris, placed by their expected range.
int AidingListChannels(TQkAgpsData* d, u8 msPerSample) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  // The reference point is set up before the aiding is calculated. The elevation limit is
  // configured in degrees and passed in radians.
  QkAidedReferencePoint(d);
  const int a = CalcAidingTracking(d->tracking, &r.snapStart.time, d->agpsElevationLimitDeg[0] * kDegToRad,
                                   &r.aiding, kSourcesAided, 0, 0);
  if (a < 0) qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aZw,%d", a);
  // Old channels are cleared first, since fewer satellites may be used this time than in the last
  // snap.
  std::memset(r.channels, 0, sizeof r.channels);
  r.wipeOffState = 0;
  r.sampleRate = static_cast<u16>((r.sampleRate & 0x00FFu) | (static_cast<u32>(msPerSample) << 8));
  // With the normalisation flag set the gains stay 0; otherwise each channel gets a gain code from
  // its SNR.
  const bool agc = r.normalisationFlag != 0;
  u16 used = 0;
  const u16 n = std::min<u16>(r.aiding.count, kQkAidingEntries);
  for (u16 i = 0; i < n && used < kQkCompressSatellitesMax; ++i) {
    const TQkSatAiding& e = r.aiding.entries[i];
    // Entries outside svid 1 to 32 or without ephemeris aiding take no channel, so the channels in
    // use stay contiguous from index 0.
    if (e.svid < 1 || e.svid > 32 || (e.flags & kAidedEphemerisMask) == 0) continue;
    u32 gain = 0;
    if (!agc) {
      const float snr = QkChannelSnrEstimate(d, e.svid);
      gain = snr != 0.0f ? QkChannelGainCode(snr, msPerSample) : QkChannelGainCode(kAidingListSnr, msPerSample);
    }
    // The range's millisecond part in chips, as a measurement at the snap start (the fill
    // rounds it to the half chip and adds the 2.5 chips of the window).
    const float chips = static_cast<float>(std::fmod(static_cast<double>(e.range), static_cast<double>(kQkMsOfRangeF)) / kMetresPerChip);
    const TQkChannelSource src{static_cast<u8>(e.svid), chips, e.doppler, r.snapStart.time, gain};
    TQkSnapChannel& ch = r.channels[used++];
    QkChannelFill(&ch, src, r.snapStart.time, r.snapLength, 2.5, false, false, nullptr);
    ch.bitEdgeOffset = FineTimeMillisecondWord(e.range);
  }
  r.noiseReferenceSvid = AddSnapFalseSatellites(nullptr, &r.aiding, &r.channels[used], 0);
  // The noise satellite sits right behind the last real one. With 11 satellites the count is 12;
  // with none it is 1.
  const u16 count = static_cast<u16>(used + 1);
  d->coldStart.noiseChannels = 1;
  r.channelCount = count;
  r.detectorChannelCount = count;
  return EQkOk;
}

}  // namespace

int QkAidedFixGate(const TQkAgpsData* d, double height, u16 used) {
  const u8 need = MinSatellites(d);
  // The range test is written as a negation so that a NaN height is refused as well: both
  // comparisons are false for it.
  if (!(height >= kQkFixHeightMinM && height <= kQkFixHeightMaxM) || used < need) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "AidedFixGate", "aZx,%f,%f,%f,%u,%u", height,
                          kQkFixHeightMinM, kQkFixHeightMaxM, used, need);
    return EQkAgpsErrNav;
  }
  return EQkOk;
}

double QkRangeStartCodePhase(float rangeM) {
  // For 21,000,000 m, 70 whole milliseconds drop out and 14,529.375 m remain, about 49.58 chips.
  // The single-precision millisecond is 0.0205 m short, which adds up to only 1.4 m over those 70,
  // far below half a chip.
  const double h = std::fmod(static_cast<double>(rangeM), static_cast<double>(kQkMsOfRangeF)) / kMetresPerChip;
  // 49.58 chips round to 49.5 and give 52.0. The modulo handles the end of the code: 1021.5 + 2.5
  // = 1024 becomes 1.0.
  return std::fmod(QkChannelHalfChip(h) + 2.5, 1023.0);
}

int RangeDopplerAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  const u16 n = d->rawResults.count;
  // 12 and 13 raw results both ask for 12 channels, and 14 ask for 13.
  return QkAidedRawChannels(d, n >= kRangeDopplerAtMost ? static_cast<u16>(n - 1) : n, false);
}

// The two helpers differ only in the milliseconds per sample, 2 here and 1 below, which go into
// the request's high byte and into the gain codes.
int CompressSolutionAidingHelper(TQkAgpsData* d) { return AidingListChannels(d, kMsPerSample); }
int CoarseAidingHelper(TQkAgpsData* d) { return AidingListChannels(d, 1); }

// ---- conditions ----------------------------------------------------------------------------

int RangeDopplerSolutionSMCond(void*, void* context, int pass, int) {
  TQkAgpsData* d = Data(context);
  if (Aborted(d) || d->refLocationError > kQkAidedCheckErrorM) return 0;
  // Repeat passes run without looking at the results again. The first pass needs the HOW and at
  // least three raw results; from pass 3 on the answer is 0, which ends the attempts.
  if (pass == 1 || pass == 2) return 1;
  return pass == 0 && d->coldStart.fineTime.howFound == 1 && d->rawResults.count > 2 ? 1 : 0;
}

int UpdateSatellitesListCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (Aborted(d)) return 0;
  const bool running = QkJobStateGet(&d->coldStart.aidedJob.job) != EQkJobStateFree;
  // While ephemeris is wanted, updating goes on for as long as the job is not free. Otherwise it
  // also stops once four raw results are there.
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateEphemerisWanted) != 0) return running ? 1 : 0;
  return running && d->rawResults.count < 4 ? 1 : 0;
}

// ---- actions -------------------------------------------------------------------------------

int UpdateSatellitesList(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  // The event is reset before the copy, so an end signalled during or after the copy stays set for
  // a later wait.
  if (d->aidedNcfixEndEvent != nullptr) QkEventReset(d->aidedNcfixEndEvent);
  QkLock(d->aidedNcfixResultsLock);
  // The record is emptied and takes the shared buffer's time before the copy, under the lock with
  // which Search publishes its results.
  d->rawResults.count = 0;
  d->rawResults.time = d->coldStart.ncfixShared.time;
  QkLockRelease(d->aidedNcfixResultsLock);
  return CopyResultsFromNcfixSharedBuffer(d, &d->coldStart.aidedJob.request.aiding);
}

int RangeDopplerSolutionPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkJobDescriptor& job = d->coldStart.aidedJob.job;
  // The ncfix jobs are cancelled only now, after the machine's first row has copied their results;
  // a job already marked as cancelled is not cancelled again.
  if (QkJobCancelGet(&job) == 0 && d->jobsExecutorNcfix != nullptr) {
    QkJobsExecutorCancelJobs(d->jobsExecutorNcfix, kQkAidedNcfixJobType);
  }
  PrepareSnap(d, 0);
  return EQkOk;
}

int CompressSolutionPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  // A nonzero agcTimeSwitch becomes the normalisation flag, and AidingListChannels then works out
  // no gains.
  PrepareSnap(d, d->coldStart.agcTimeSwitch);
  return EQkOk;
}

int RangeDopplerSolutionRequestSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  // The channels are left to the helper because they depend on the request's snap start.
  return FmRequestSnap(d, 1, RangeDopplerAidingHelper);
}

int CompressSolutionRequestSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  return FmRequestSnap(d, 1, CompressSolutionAidingHelper);
}

int RangeDopplerSolutionDoStcNc(void*, void* context, int previous) { return Search(Data(context), previous); }
int CompressSolutionDoStcNc(void*, void* context, int previous) { return Search(Data(context), previous); }

int RangeDopplerNavSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  // Keeps the reference from before this fix, since SaveFixAsReference overwrites refEcef on
  // success.
  for (int i = 0; i < 3; ++i) d->lastPositionEcefCopy[i] = d->refEcef[i];
  d->navResetPending = 0;
  FmCreateTracking(d);
  // More than six results are filtered and fewer than six are solved with the held type; exactly
  // six get neither. The count is read again after the filter, so a list cut from 7 to 5 is solved
  // as held.
  if (d->rawResults.count > kFilterAbove) FilterLowSatellites(d, previous);
  if (d->rawResults.count < kFilterAbove) d->coldStart.initialPositionType = kTypeHeld;
  d->navControl &= ~kNavSkipBias;
  int rc = FmCallNavSolution(d, 0);
  // The type goes back to normal whatever the result, so that held lasts for this one solution
  // only.
  d->coldStart.initialPositionType = kTypeNormal;
  const TQkNavResult& nav = d->navResult;
  // A negative code is kept as it is, a solution with a nonzero status becomes EQkAgpsErrNav, and
  // only a solution with status 0 reaches the gate.
  if (rc >= 0 && nav.status == 0) rc = QkAidedFixGate(d, nav.height, nav.satellitesUsed);
  else if (rc >= 0) rc = EQkAgpsErrNav;
  // Only an accepted fix touches the clock terms, the reference, the sync and the engine clock; a
  // refused one skips all of these.
  if (rc >= 0) {
    d->coldStart.aidingTrackingInit = 0;
    TakeClockTerms(d);
    SaveFixAsReference(d);
    UseForSync(d, 0);
    ApplyClockBias(d, nav.clockBias);
  }
  qkxlog_with_arguments(rc >= 0 ? QKLOG_INFO : QKLOG_WARNING, kQkLogModuleFm, __func__, "aZy,%s,%d,%u",
                        rc >= 0 ? "Success" : "Failed", rc, nav.satellitesUsed);
  return rc;
}

int CompressSolutionNavSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  d->navResetPending = 0;
  FmCreateTracking(d);
  if (d->rawResults.count > kFilterAbove) FilterLowSatellites(d, previous);
  // The compressed bit holds for the first solution only and is cleared again before the second.
  d->navControl = (d->navControl & ~(kNavBiasKnown | kNavSkipBias)) | kNavCompressed;
  d->coldStart.initialPositionType = kTypeNormal;
  // First solution: its altitude parameters decide the second.
  int first = FmCallNavSolution(d, 2);
  const TQkNavResult& nav = d->navResult;
  // The first solution needs at least three satellites. Its failure does not end the step: the
  // second one still runs, with the held type, and first keeps the failure for the jump check
  // below.
  if (first < 0 || nav.status != 0 || nav.satellitesUsed <= kFewSatellites) {
    d->coldStart.initialPositionType = kTypeHeld;
    first = EQkAgpsErrNav;
  } else {
    const double at[3] = {nav.latitude * kRadToDeg, nav.longitude * kRadToDeg, nav.height};
    u8 mode = 0;
    FmCheckAndSetAltParams(d, at, nav.height, nav.errorEstimate, nav.secondUncertainty, &mode);
  }
  // The tracking is created anew for the second solution, as it was for the first.
  FmCreateTracking(d);
  // The second solution is on the same snap: the first one's epoch leaves the history, else
  // the filter sees a snap interval of zero and refuses the snap.
  if (d->tracking != nullptr && d->tracking->history != nullptr) QkHistoryClear(d->tracking->history);
  d->navControl &= ~(kNavSkipBias | kNavCompressed | kNavBit3);
  int rc = FmCallNavSolution(d, 3);
  if (rc >= 0 && nav.status == 0) rc = QkAidedFixGate(d, nav.height, nav.satellitesUsed);
  else if (rc >= 0) rc = EQkAgpsErrNav;
  // Without a good first solution the result is compared with the last valid position, if there is
  // one (week not 0). Both heights are set to 0, so only the horizontal distance counts: with a
  // validation radius of 1000 m, anything beyond 5000 m is refused.
  if (rc >= 0 && first < 0 && d->lastValidPosition.timestamp.week != 0) {
    const TQkLla a{nav.latitude, nav.longitude, 0.0};
    const TQkLla b{d->lastValidPosition.latitude * kDegToRad, d->lastValidPosition.longitude * kDegToRad, 0.0};
    double distance = 0.0;
    FmCalcDistanceMeters(&a, &b, &distance);
    if (distance > static_cast<double>(kJumpRadii) * d->altValidationRadius) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aZz,%f,%u", distance, d->altValidationRadius);
      rc = EQkAgpsErrNav;
    }
  }
  if (rc >= 0) {
    TakeClockTerms(d);
    if ((d->navControl & kNavSkipBias) == 0) {
      // The calibration works on a copy of the snap start, so snapRequest keeps its own time for
      // UseForSync. A bias of a millisecond or more is not taken off, but the point is still used.
      TQkHwTimePoint point = d->snapRequest.snapStart;
      const double bias = nav.clockBias / kLightF;
      if (std::isfinite(bias) && std::fabs(bias) < 1e-3) QkTimeAdd(&point.time, -bias);
      UpdateCalibrationTimeUS(d, point, 1);
      d->calibrationSnapshot = point;
      d->calibrationSnapshotUncertainty = 1;
    }
    QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding, 1);
    u8 mode = 0;
    FmUpdateAltRequestFlag(d, &d->navResult, 0, &mode);
    SaveFixAsReference(d);
    UseForSync(d, 1);
    // RangeDopplerSolutionSMCond compares this error with its limit the next time it is asked.
    d->refLocationError = kAidedFixErrorM;
  }
  qkxlog_with_arguments(rc >= 0 ? QKLOG_INFO : QKLOG_WARNING, kQkLogModuleFm, __func__, "aZ0,%s,%d,%u",
                        rc >= 0 ? "Success" : "Failed", rc, nav.satellitesUsed);
  return rc;
}

// Passes the result through, so the machine ends with the code of the solution or of the step that
// failed.
int CompressSolutionTerminate(void*, void*, int previous) { return previous; }

// ---- machines ------------------------------------------------------------------------------

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;
constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;

// Row 7 of kRangeRows is HandleHardwareRecovery: a failed snap or search skips the solution but
// still gets the recovery. The number is an index, so adding or moving rows means changing it.
const Tr kTo7[] = {{kQkStateAnyFailure, 7}};
const Row kRangeRows[] = {
    {kAction, {.action = UpdateSatellitesList}, 0, nullptr, 0, nullptr, nullptr, "UpdateSatellitesList"},
    {kAction, {.action = EnableRegression}, 0, nullptr, 0, nullptr, nullptr, "EnableRegression"},
    {kActionTr, {.action = RangeDopplerSolutionPrepareSnap}, 0, nullptr, 1, kTo7, nullptr, "RangeDopplerSolutionPrepareSnap"},
    {kActionTr, {.action = RangeDopplerSolutionRequestSnap}, 0, nullptr, 1, kTo7, nullptr, "RangeDopplerSolutionRequestSnap"},
    {kActionTr, {.action = FmServiceSnapWait}, 0, nullptr, 1, kTo7, nullptr, "FmServiceSnapWait"},
    {kActionTr, {.action = RangeDopplerSolutionDoStcNc}, 0, nullptr, 1, kTo7, nullptr, "RangeDopplerSolutionDoStcNc"},
    {kAction, {.action = RangeDopplerNavSolution}, 0, nullptr, 0, nullptr, nullptr, "RangeDopplerNavSolution"},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = TempTermination}, 0, nullptr, 0, nullptr, nullptr, "Terminate"},
};

// Row 5 of kCompressRows is CompressSolutionTerminate, which hands the failure on.
const Tr kTo5[] = {{kQkStateAnyFailure, 5}};
const Row kCompressRows[] = {
    {kActionTr, {.action = CompressSolutionPrepareSnap}, 0, nullptr, 1, kTo5, nullptr, "CompressSolutionPrepareSnap"},
    {kActionTr, {.action = CompressSolutionRequestSnap}, 0, nullptr, 1, kTo5, nullptr, "CompressSolutionRequestSnap"},
    {kActionTr, {.action = FmServiceSnapWait}, 0, nullptr, 1, kTo5, nullptr, "FmServiceSnapWait"},
    {kActionTr, {.action = CompressSolutionDoStcNc}, 0, nullptr, 1, kTo5, nullptr, "CompressSolutionDoStcNc"},
    {kAction, {.action = CompressSolutionNavSolution}, 0, nullptr, 0, nullptr, nullptr, "CompressSolutionNavSolution"},
    {kAction, {.action = CompressSolutionTerminate}, 0, nullptr, 0, nullptr, nullptr, "CompressSolutionTerminate"},
};

const Cond kUpdate[] = {{UpdateSatellitesListCond, 2}};
// A result of 0 from the wait goes back to row 0 to copy the list again; EQkExitMode goes to row
// 2, Terminate. Row 2 is also the way out given with the update condition.
const Tr kWaitAgain[] = {{EQkExitMode, 2}, {0, 0}};
const Row kWaitRows[] = {
    {kAction, {.action = UpdateSatellitesList}, 1, kUpdate, 0, nullptr, nullptr, "UpdateSatellitesList"},
    {kActionTr, {.action = WaitForNcfix}, 0, nullptr, 2, kWaitAgain, nullptr, "WaitForNcfix"},
    {kAction, {.action = TempTermination}, 0, nullptr, 0, nullptr, nullptr, "Terminate"},
};

}  // namespace

const TQkStateMachine RangeDopplerSolutionSM = {"RangeDopplerSolutionSM", kRangeRows, QkStateMachineRows(kRangeRows)};
const TQkStateMachine CompressSolutionSM = {"CompressSolutionSM", kCompressRows, QkStateMachineRows(kCompressRows)};
const TQkStateMachine WaitForSatellitesSM = {"WaitForSatellitesSM", kWaitRows, QkStateMachineRows(kWaitRows)};
