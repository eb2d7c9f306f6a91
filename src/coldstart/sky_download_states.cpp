// The states and machines of the sky download (coldstart/sky_download.h): the hand-over of the
// find-HOW strips to frame jobs, the move of every stored time to the corrected clock, and one
// snap per pass of the download machine (tracking, subframe, bit-sync or NCFIX search snap).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "coldstart/channel_settings.h"
#include "coldstart/first_position.h"
#include "coldstart/search.h"
#include "coldstart/shared_steps.h"
#include "coldstart/sky_download.h"
#include "coldstart/time_of_week.h"
#include "common/history.h"
#include "common/jobs_executor.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/state_machine.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "engine/calibration.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "engine/mode_tables.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "position/aiding.h"
#include "records/agps_data.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_nc.h"
#include "tracking/strip_cut.h"

namespace {

constexpr u32 kWaitMarginMs = 300;
constexpr u32 kBlockMs = 512;
constexpr u32 kTrackingSnapMs = 512;
constexpr u8 kTrackingGrid = 10;         // 1 s
constexpr u8 kTrackingMsPerSample = 2;
constexpr u8 kSubframeGrid = 60;         // 6 s
constexpr float kSubframeGridOffset = 0.72f;
constexpr u8 kSubframeMsPerSample = 1;
constexpr u8 kRawFormatCorrelation = 1;
constexpr u32 kSourceSelection = 11;     // broadcast ephemeris, SA ephemeris, almanac
constexpr u16 kFirstPositionSatellites = 4;  // the fewest a first position solves without a height
constexpr u32 kPredictionType = 11;
constexpr u8 kNoSubframe = 5;
constexpr u8 kRequiredEphemeris = 3;
constexpr u8 kEarlyBlocks = 6;
constexpr s32 kColdStartListAgeS = 44;
constexpr u8 kTypeDetectHow = 11;
constexpr u8 kTypeFrame = 8;
constexpr u8 kTypeFrameInTimeSync = 12;
constexpr s32 kFramePriority = 3;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

bool Leaving(const TQkAgpsData* d, int previous) {
  return d == nullptr || previous == EQkExitMode || QkAgpsAbortGet(d) == 1;
}

bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }
u32 Bit(int svid) { return ValidSvid(svid) ? 1u << (svid - 1) : 0u; }
u32 Load(const u32& mask) { return QkAgpsWordLoad(mask); }

void SetMsPerSample(TQkSnapRequest& r, u8 ms) {
  r.sampleRate = static_cast<u16>((r.sampleRate & 0x00FFu) | static_cast<u16>(ms) << 8);
}
u8 MsPerSample(const TQkSnapRequest& r) { return static_cast<u8>(r.sampleRate >> 8); }
u8 Gates(const TQkSnapRequest& r) { return static_cast<u8>(r.sampleRate & 0xFF); }

// Index of svid in the download list; -1 when absent.
int ListIndex(const TQkRawResults& list, int svid) {
  const u16 n = std::min<u16>(list.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    if (list.measurements[i].svid == svid) return i;
  }
  return -1;
}

const TQkSatMeasurement* Find(const TQkRawResults& raw, int svid) {
  const int i = ListIndex(raw, svid);
  return i >= 0 ? &raw.measurements[i] : nullptr;
}

// Elevation and azimuth of the satellite's prediction-list entry into a.
void LookAngles(const TQkAidingList& prediction, TQkSatAiding& a) {
  const u16 n = std::min<u16>(prediction.count, kQkAidingEntries);
  for (u16 k = 0; k < n; ++k) {
    if (prediction.entries[k].svid != a.svid) continue;
    a.elevation = prediction.entries[k].elevation;
    a.azimuth = prediction.entries[k].azimuth;
    return;
  }
}

// Puts {svid, Doppler} into the snap aiding list: the satellite's entry, the first empty one
// or a new one at the end.
void AidingPut(TQkAgpsData* d, int svid, float doppler) {
  TQkAidingList& aiding = d->snapRequest.aiding;
  const u16 n = std::min<u16>(aiding.count, kQkAidingEntries);
  int at = -1;
  for (u16 k = 0; k < n && at < 0; ++k) {
    if (aiding.entries[k].svid == svid) at = k;
  }
  for (u16 k = 0; k < n && at < 0; ++k) {
    if (aiding.entries[k].svid == 0) at = k;
  }
  if (at < 0) {
    if (n >= kQkAidingEntries) return;
    at = n;
    aiding.count = static_cast<u16>(n + 1);
  }
  TQkSatAiding& a = aiding.entries[at];
  a = TQkSatAiding{};
  a.svid = static_cast<u8>(svid);
  a.doppler = doppler;
  LookAngles(d->snapRequest.searchAiding, a);
}

s32 Seconds(const TQkAgpsTime& a, const TQkAgpsTime& b) {
  s32 s = 0;
  QkTimeDiffSec(&a, &b, &s);
  return s;
}

// What the scheduled snap of type is due for (DownloadSnapChoice on its subframe index, the
// index of its start plus its grid offset), given the due masks and the initial-position mask.
EQkDownloadSnap ScheduledChoice(TQkAgpsData* d, u32 type, const u32 due[3], u32 initialMask,
                                u8* index) {
  u32 row = 0;
  if (QkAgpsGetSnapTypeIndex(d, type, &row) < 0 || row >= kQkScheduledSnapRows) {
    return EQkDownloadSnapNone;
  }
  const TQkScheduledSnaps& s = d->snapRequest.scheduled;
  TQkAgpsTime start{};
  if (GetSubFrameStartTimeAndNumber(nullptr, &s.start[row].time, s.gridOffset[row], &start,
                                    index) < 0) {
    return EQkDownloadSnapNone;
  }
  return DownloadSnapChoice(type, *index, s.timeToSnap[row], due, initialMask);
}

void Accept(TQkAgpsData* d, u32 type, u8 index) {
  d->coldStart.requiredSubframe = index;
  d->currentSnapType = type;
}

// The download list's satellites a first position can use: those whose downloaded ephemeris
// is stored unhealthy are left out (a list of four with one of them unhealthy is three).
u16 UsableListCount(TQkAgpsData* d) {
  const TQkRawResults& list = d->coldStart.lastResults;
  void* data = nullptr;
  const TQkEphemerisData* set = nullptr;
  if (d->adm != nullptr && AdmGetDataPtr(d->adm, kQkDataUpdatedEphemeris, &data) >= 0) {
    set = static_cast<const TQkEphemerisData*>(data);
  }
  u16 usable = 0;
  for (u16 i = 0; i < std::min<u16>(list.count, kQkRawMeasurements); ++i) {
    const int s = list.measurements[i].svid;
    if (set != nullptr && ValidSvid(s)) {
      const TQkEphemerisRecord& r = set->records[s];
      if (r.satellite == s && r.health != 0) continue;
    }
    ++usable;
  }
  return usable;
}

}  // namespace

// ---- routines ------------------------------------------------------------------------------

int DownloadListUpdate(TQkAgpsData* d, TQkRawResults* results, const TQkAgpsTime& now) {
  if (d == nullptr || results == nullptr) return EQkInvalidArgument;
  TQkColdStartState& cs = d->coldStart;
  TQkRawResults& list = cs.lastResults;
  const u16 n = std::min<u16>(results->count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = results->measurements[i];
    const int s = m.svid;
    if (!ValidSvid(s) || m.status != 4) continue;
    if (IsSatReq(d, s, 0) == 0 && IsSatReq(d, s, 1) == 0 && IsSatReq(d, s, 2) == 0) {
      for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, s, k, 1);
    }
    const int at = ListIndex(list, s);
    const bool changed = at < 0 || Seconds(results->time, cs.resultTimes[s - 1]) != 0;
    if (!changed) continue;
    AidingPut(d, s, m.doppler);
    if (at < 0) {
      if (list.count >= kQkRawMeasurements) continue;
      list.measurements[list.count++] = m;
      QkAgpsWordOr(cs.frames.initialPosSatMask, Bit(s));
      TQkAgpsTime seen = results->time;
      if (cs.additionBeforeTimeSync != 0) {
        UpdateTimeSyncDeltaTime(&seen, cs.tow.correctionSeconds, cs.tow.correctionNs);
      }
      cs.resultTimes[s - 1] = seen;
      cs.downloadAge[s] = Seconds(now, seen);
    } else if (cs.additionBeforeTimeSync == 0) {
      s32 later = 0;
      QkTimeDiffMS(&results->time, &cs.resultTimes[s - 1], &later);
      if (later > 0) {
        list.measurements[at] = m;
        cs.resultTimes[s - 1] = results->time;
        cs.downloadAge[s] = Seconds(d->snapRequest.snapStart.time, results->time);
      }
    }
  }
  cs.additionSearchDone = 0;
  cs.additionBeforeTimeSync = 0;
  return EQkOk;
}

bool CheckWhichSubFrameRequired(TQkAgpsData* d, u32 type) {
  if (d == nullptr) return false;
  const u32 due[3] = {Load(d->coldStart.dueMask[0]), Load(d->coldStart.dueMask[1]),
                      Load(d->coldStart.dueMask[2])};
  u8 n = 0;
  if (ScheduledChoice(d, type, due, 0, &n) != EQkDownloadSnapSubframe) return false;
  Accept(d, type, n);
  return true;
}

bool CheckBitSyncSnapRequired(TQkAgpsData* d, u32 type) {
  if (d == nullptr) return false;
  const u32 none[3] = {0, 0, 0};
  u8 n = 0;
  const u32 initial = Load(d->coldStart.frames.initialPosSatMask);
  if (ScheduledChoice(d, type, none, initial, &n) != EQkDownloadSnapBitSync) return false;
  Accept(d, type, n);
  return true;
}

// ---- find-HOW strips, corrected times ----------------------------------------------------

int SubFrameSendJobs(void*, void* context, int previous) {
  static const char* const kFn = "SubFrameSendJobs";
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  TQkTimeOfWeekState& tow = cs.tow;
  TQkStripJobSlot* slots = d->modeSteps.stripJobs;
  const u8 noise = d->snapRequest.noiseReferenceSvid;
  int last = EQkOk;
  if (std::atomic_ref<u8>(tow.subframeJobsAllowed).load() != 0 &&
      std::atomic_ref<u8>(tow.timeSynchronised).load() != 0) {
    // The first 6-s grid point after the find-HOW snap's start (on the decoded clock).
    TQkSnapRequest& r = d->snapRequest;
    r.captureMode = kQkCaptureCorrelation;
    SetMsPerSample(r, kSubframeMsPerSample);
    r.sampleFormat = kRawFormatCorrelation;
    r.gridOffset = kSubframeGridOffset;
    r.normalisationFlag = 0;
    r.requestedLength = static_cast<u16>(kBlockMs);
    r.blockLength = kBlockMs;
    r.gridPeriod = kSubframeGrid;
    const TQkHwTimePoint calibration = tow.calibration;
    TQkHwTimePoint predicted = calibration;
    QkHardwarePredicteSnapStart(d->hardware, &calibration, kSubframeGrid, kSubframeGridOffset,
                                0.0, &predicted);
    float dt = 0.0f;
    QkTimeDiff(&predicted.time, &calibration.time, &dt);
    s32 agc = 0;
    QkHardwareAgcTime(d->hardware, &agc, r.captureMode, r.normalisationFlag);
    const s32 ms = static_cast<s32>(std::floor(dt * 1000.0f)) - agc;
    TQkAgpsTime shifted = calibration.time;
    QkTimeAddMs(&shifted, ms);
    float dt2 = 0.0f;
    QkTimeDiff(&shifted, &calibration.time, &dt2);
    const float subMs = (dt - dt2) * 1000.0f;
    cs.gridMsOffset = ms;
    cs.gridSubMsNs = subMs > 0.0f ? static_cast<u32>(subMs * 1e6f) : 0u;
    tow.calibration.time = predicted.time;
    QkHardwareTimeHwAdd(d->hardware, &tow.calibration, dt, r.tcxoDrift + r.driftOffset);
    for (u32 i = 0; i < kQkStripJobSlots; ++i) {
      TQkStripJobSlot& slot = slots[i];
      if (QkJobStateGet(&slot.job) != EQkJobStateReserved || !ValidSvid(slot.svid) ||
          slot.svid == noise) {
        continue;
      }
      slot.kind = tow.subframeIndex;
      slot.snapTime = predicted.time;
      QkTimeIncrement(&slot.firstDetection, &calibration.time);
      slot.job.type = kTypeFrameInTimeSync;
      slot.job.priority = kFramePriority;
      slot.job.cancel = 0;
      slot.msOffset = ms;
      slot.subMsOffset = subMs;
      QkJobStateSet(&slot.job, EQkJobStateQueued);
      last = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &slot.job)
                                        : EQkInvalidArgument;
      if (last < 0) {
        qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aKd,%d,%d", slot.svid, last);
        QkJobStateSet(&slot.job, EQkJobStateFree);
      }
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aKe,%d,%f", ms, subMs);
  }
  // What was cut but not handed on asks the first position for a strip; HOW jobs end.
  for (u32 i = 0; i < kQkStripJobSlots; ++i) {
    TQkStripJobSlot& slot = slots[i];
    const u8 state = QkJobStateGet(&slot.job);
    if (state == EQkJobStateReserved) {
      if (ValidSvid(slot.svid) && slot.svid != noise) {
        QkAgpsWordOr(cs.frames.initialPosSatMask, Bit(slot.svid));
      }
      std::memset(&slot, 0, sizeof slot);
    } else if (slot.job.type == kTypeDetectHow &&
               (state == EQkJobStateQueued || state == EQkJobStateRunning)) {
      QkJobCancelSet(&slot.job, 1);
    }
  }
  u32 jobe = 0, jenf = 0;
  if (d->jobsExecutor != nullptr) QkJobsExecutorGetNumJobInQ(d->jobsExecutor, &jobe);
  if (d->jobsExecutorNcfix != nullptr) QkJobsExecutorGetNumJobInQ(d->jobsExecutorNcfix, &jenf);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aKf,%u,%u,%d", jobe, jenf, last);
  return last;
}

int MoveKeptTimesToCorrectedClock(TQkAgpsData* d, s32 seconds, s32 nanoseconds) {
  if (d == nullptr) return EQkInvalidArgument;
  UpdateTimeSyncDeltaTime(&d->snapRequest.snapStart.time, seconds, nanoseconds);
  UpdateTimeSyncDeltaTime(&d->modeSteps.bestResults.time, seconds, nanoseconds);
  UpdateTimeSyncDeltaTime(&d->coldStart.firstPosition.lastPositionTime, seconds, nanoseconds);
  // The counter points that the best snap and the history are tied to move with them (their
  // ticks stay): the hand-over pairs the newest entry's time with the snap start's ticks moved
  // on by the entry's offset into the snap. Left on the old clock, that offset grows by the
  // correction, and a first position handed over before any later snap replaces them puts the
  // engine clock off by it (4 ms after a time sync that corrected 4 ms).
  for (TQkHwTimePoint* point : {&d->modeSteps.bestResultsPoint, &d->measureHistorySnapshot}) {
    if (point->ticks != 0) UpdateTimeSyncDeltaTime(&point->time, seconds, nanoseconds);
  }
  if (d->measureHistory == nullptr) return EQkOk;
  // Every entry of the history, newest (age 0) to oldest: the entries of the time sync's own
  // snaps carry the clock before the correction (an hour off on a cold clock), and the first
  // navigation fits them with the later ones.
  u32 count = 0;
  QkHistoryCount(d->measureHistory, &count);
  for (u32 i = 0; i < count; ++i) {
    void* entry = nullptr;
    if (QkHistoryGet(d->measureHistory, -static_cast<s32>(i), &entry) < 0 || entry == nullptr) {
      continue;
    }
    UpdateTimeSyncDeltaTime(&static_cast<TQkRawResults*>(entry)->time, seconds, nanoseconds);
  }
  return EQkOk;
}

int UpdateSatellitesResultsList(void*, void* context, int) {
  static const char* const kFn = "UpdateSatellitesResultsList";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (QkAgpsAbortGet(d) == 1) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  TQkFirstPositionState& fp = cs.firstPosition;
  // 1. The download begins.
  cs.satsToCollect = 0;
  cs.firstSubframeSnap = 1;
  cs.downloadActive = 1;
  cs.requiredSubframe = kNoSubframe;
  cs.frames.requiredCount = kRequiredEphemeris;
  d->snapshotUpdate = 1;
  fp.handOverRequested = 1;
  d->configChanged = 1;
  cs.ownWeek = 0;
  d->snrEstimateCount = 0;
  // A search job of the time before the correction: its results carry the old clock.
  cs.additionBeforeTimeSync =
      (QkAgpsWordLoad(d->fmState) & kQkFmStateSearchJob) != 0 || cs.additionSearchDone != 0 ? 1 : 0;
  // 2. The download clock. Once the HOW set the time, the decoded calibration is the reference
  // of every hardware time and snap start from now on (the old one runs on the clock before
  // the correction).
  if (std::atomic_ref<u8>(cs.tow.timeSynchronised).load() != 0) {
    d->calibrationSnapshot = d->calibrationPoint;
    d->calibrationSnapshotUncertainty = kQkTimeCalibrationMs;
  }
  TQkAgpsTime now{};
  int rc = QkFmGetHardwareTime(d, &now);
  if (rc < 0) return rc;
  fp.downloadStart = now;
  FmUpdateData(d);
  fp.handOverActive = fp.handOverRequested;
  // 3. The prediction list for the look angles.
  TQkSnapRequest& r = d->snapRequest;
  if (r.searchAiding.count == 0) {
    CalcAidingTracking(d->tracking, &now, 0.0, &r.searchAiding, kSourceSelection,
                       static_cast<s16>(kPredictionType), 1);
    AddValidEphemerisMask(d, &d->aidingEphemerisMask);
  }
  // 4. Every kept time moves to the corrected clock.
  const s32 sec = cs.tow.correctionSeconds;
  const s32 ns = cs.tow.correctionNs;
  MoveKeptTimesToCorrectedClock(d, sec, ns);
  cs.correctedSnapStart = r.snapStart.time;
  // 5. The download list from the satellites found.
  cs.lastResults = TQkRawResults{};
  std::memset(&r.aiding, 0, sizeof r.aiding);
  d->rawResults = TQkRawResults{};
  TQkSatResultsList found{};
  QkSatellitesResultsListGet(d, &found);
  for (TQkSatResultsSlot& e : found.slots) {
    if (!ValidSvid(e.svid) || e.svid == r.noiseReferenceSvid) continue;
    TQkAgpsTime t = e.time;
    UpdateTimeSyncDeltaTime(&t, sec, ns);
    cs.downloadAge[e.svid] = 0;
    cs.resultTimes[e.svid - 1] = t;
    if (d->rawResults.count < kQkRawMeasurements) {
      CopySatelliteToRawResults(&d->rawResults.measurements[d->rawResults.count++], &e);
    }
    if (cs.lastResults.count < kQkRawMeasurements) {
      CopySatelliteToRawResults(&cs.lastResults.measurements[cs.lastResults.count++], &e);
    }
    d->rawResults.time = t;
    cs.lastResults.time = t;
    if (r.aiding.count < kQkAidingEntries) {
      TQkSatAiding& a = r.aiding.entries[r.aiding.count++];
      a.svid = e.svid;
      a.doppler = e.doppler;
      LookAngles(r.searchAiding, a);
    }
  }
  // 6. Published once; the last results count from now on.
  QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &r.aiding,
                      d->lastPositionMissing == 0 ? 1 : 0);
  QkAgpsWordOr(d->fmState, kQkFmStateCountLastResults);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aKg,%u,%d,%d", cs.lastResults.count, sec,
                        ns);
  return rc;
}

int UpdateColdStartList(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  cs.lastResults = TQkRawResults{};
  std::memset(&d->snapRequest.aiding, 0, sizeof d->snapRequest.aiding);
  TQkAgpsTime now{};
  const int rc = QkFmGetHardwareTime(d, &now);
  if (rc < 0) return rc;
  cs.firstPosition.downloadStart = now;
  TQkSatResultsList found{};
  QkSatellitesResultsListGet(d, &found);
  for (const TQkSatResultsSlot& e : found.slots) {
    if (!ValidSvid(e.svid) || Seconds(now, e.time) > kColdStartListAgeS ||
        cs.lastResults.count >= kQkRawMeasurements) {
      continue;
    }
    TQkSatMeasurement& m = cs.lastResults.measurements[cs.lastResults.count++];
    m.svid = static_cast<s8>(e.svid);
    m.codePhase = e.codePhase;
    m.doppler = e.doppler;
    cs.downloadAge[e.svid] = 0;
    cs.resultTimes[e.svid - 1] = e.time;
  }
  return rc;
}

// ---- the download machine ------------------------------------------------------------------

int DownloadDataSMCond(void*, void* context, int, int previous) {
  static const char* const kFn = "DownloadDataSMCond";
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  // A download whose end asked for the unaided restart ("IVHO") takes no further pass: the
  // mode ends, as at the download limit, and is entered afresh.
  const s32 howInvalid = std::atomic_ref<s32>(d->coldStart.howInvalidCount).load();
  if (howInvalid > 1) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aKr,%d", howInvalid);
    return 0;
  }
  if (d->furtherSnaps != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aKh,%u", d->furtherSnaps);
    return 1;
  }
  TQkAgpsTime now{};
  if (QkFmGetHardwareTime(d, &now) < 0) return 0;
  if (d->coldStart.frames.weekState == 3) AutonomousWeekUpdateRollover(&now, &d->coldStart.syncTime);
  return DownloadClockCheck(d, now);
}

int DownloadDataPrepareFlags(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  TQkFrameStore& f = cs.frames;
  // 1. The first ephemeris gave the week: the stored times take it.
  if (f.weekState == 2) {
    if (d->lastPositionMissing == 1) {
      d->lastPositionMissing = 0;
      if (d->jobsExecutorNcfix != nullptr) {
        QkJobsExecutorCancelJobs(d->jobsExecutorNcfix, static_cast<u8>(kQkAdditionJobType));
      }
    }
    AutonomousWeekUpdateRollover(&d->calibrationSnapshot.time, &cs.syncTime);
    AutonomousWeekUpdateRollover(&cs.firstPosition.downloadStart, &cs.syncTime);
    f.weekState = 3;
  }
  // 2. What the additional search found (its record is the job's while bit 0x1000 is set).
  const bool searchBusy = (QkAgpsWordLoad(d->fmState) & kQkFmStateSearchJob) != 0;
  if (!searchBusy && cs.additionSearchDone != 0) {
    if (cs.additionResults.count != 0) {
      TQkAgpsTime now{};
      const int rc = QkFmGetHardwareTime(d, &now);
      if (rc == EQkSystemResumes) return rc;
      if (rc < 0) now = d->snapRequest.snapStart.time;
      DownloadListUpdate(d, &cs.additionResults, now);
    }
    cs.additionResults = TQkRawResults{};
    cs.additionSearchDone = 0;
    cs.additionBeforeTimeSync = 0;
  }
  // With no search job in flight and its results taken in, the additional search the time sync
  // asked for is over (done, or never posted because the last snap could give no longer
  // integration, or cancelled). Kept, the flag barred every further search, and a download
  // list too short for a first position (three satellites at 28 dB-Hz) never grew: such a
  // list may ask for its own search, and so may one whose satellites failed a first position
  // on their geometry (four of them nearly in one plane give no fix however often it is
  // tried). A list of four or more usable ones with no such failure goes on without.
  const bool geometryFailed = std::atomic_ref<u8>(cs.firstPosition.geometryFailed).load() != 0;
  if (!searchBusy && cs.additionSearchDone == 0 &&
      (UsableListCount(d) < kFirstPositionSatellites || geometryFailed)) {
    cs.additionSearchRequested = 0;
  }
  // 3. Satellites not seen for too long leave.
  const TQkAgpsTime snapStart = d->snapRequest.snapStart.time;
  const int rc = RemoveOldSatellitesFromDownloadList(d, snapStart);
  // 4. The subframes due in the coming subframe snaps.
  const TQkRawResults& list = cs.lastResults;
  u32 due[3] = {0, 0, 0};
  if (list.count != 0) {
    const u32 f2 = Load(f.frameMask[1]);
    for (u16 i = 0; i < std::min<u16>(list.count, kQkRawMeasurements); ++i) {
      const int s = list.measurements[i].svid;
      if (!ValidSvid(s)) continue;
      for (u32 k = 0; k < 3; ++k) {
        if ((Load(f.frameMask[k]) & Bit(s)) == 0 && IsSatReq(d, s, k) != 0) due[k] |= Bit(s);
      }
      if ((f2 & Bit(s)) != 0) due[1] |= Bit(s);
    }
  } else {
    cs.downloadActive = 0;
  }
  for (u32 k = 0; k < 3; ++k) std::atomic_ref<u32>(cs.dueMask[k]).store(due[k]);
  // 5. Bit edges the first position wants, and the snap types to schedule.
  InitialPositionRefreshFlags(d, snapStart);
  DownloadDataCheckAndUpdateSnapMask(d);
  return rc;
}

int DownloadDataCalculateMultiSnapsTime(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  const int rc = FmMultiCallClock(d);
  if (rc == EQkHwCounterFailure) {
    QkTimeSleep(10000);
    return rc;
  }
  return rc;
}

int NotDownloadSubFrameCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 1;
  return CheckWhichSubFrameRequired(d, 2) || CheckWhichSubFrameRequired(d, 1) ? 0 : 1;
}

int DownloadNotNcfixCond(void* user, void* context, int pass, int previous) {
  const TQkTrackModes* modes = QkFmTrackModes();
  if (modes == nullptr || modes->notNcfixCond == nullptr) return 1;
  return modes->notNcfixCond(user, context, pass, previous);
}

int NotBitSyncCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 1;
  if (Load(d->coldStart.frames.initialPosSatMask) == 0) return 1;
  return CheckBitSyncSnapRequired(d, 2) || CheckBitSyncSnapRequired(d, 1) ? 0 : 1;
}

int DownloadDataSMTermination(void*, void* context, int previous) {
  static const char* const kFn = "DownloadDataSMTermination";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return previous;
  d->snapTypeMask = 0;
  u32 jobe = 0, jenf = 0;
  if (d->jobsExecutor != nullptr) {
    QkJobsExecutorValidateAllJobsInQ(d->jobsExecutor, kQkJobTypeNone);
    QkJobsExecutorGetNumJobInQ(d->jobsExecutor, &jobe);
  }
  if (d->jobsExecutorNcfix != nullptr) QkJobsExecutorGetNumJobInQ(d->jobsExecutorNcfix, &jenf);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aKi,%d,%u,%u", previous, jobe, jenf);
  if (previous >= 0 && std::atomic_ref<s32>(d->coldStart.howInvalidCount).load() > 1) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aKj,%d",
                          d->coldStart.howInvalidCount);
    QkAgpsSendStatus(d, "IVHO");
    // A first-position job still running would store a position after the fresh start is
    // asked for: it ends first, and the start has no first position whichever came first.
    if (d->jobsExecutor != nullptr) {
      QkJobsExecutorWaitForJobs(d->jobsExecutor, static_cast<u8>(kQkInitialPosJobType),
                                static_cast<u8>(kQkInitialPosJobType));
    }
    QkAgpsWordOr(d->fmState, kQkFmStateNoFirstPosition);
    d->lastPositionMissing = 1;
    ExitToAutonomous(d);
    FmSatResultsListClear(d);
  }
  return previous;
}

// ---- snaps -----------------------------------------------------------------------------------

int CSTrackSatellitesPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = kTrackingSnapMs;
  r.requestedLength = static_cast<u16>(kTrackingSnapMs);
  r.blockLength = 0;
  r.gridPeriod = kTrackingGrid;
  r.gridOffset = 0.0f;
  r.sampleFormat = kRawFormatCorrelation;
  SetMsPerSample(r, kTrackingMsPerSample);
  r.normalisationFlag = 1;
  d->snapBlockIndex = 0;
  if (d->snapTypeMask == 0) return EQkOk;
  u32 row = 0;
  const int rc = QkAgpsGetSnapTypeIndex(d, 0, &row);
  if (rc < 0) return rc;
  r.snapStart = r.scheduled.start[row];
  r.timeToSnap = r.scheduled.timeToSnap[row];
  d->currentSnapType = 0;
  return EQkOk;
}

int TrackSatellitesRequestSnap(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  return FmRequestSnap(d, 1, reinterpret_cast<TQkAidingHelper>(user));
}

int CSTrackSatellitesSnapWait(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  u8* block = nullptr;
  const int rc = FmWaitSnapCompletion(d, r.timeToSnap + r.snapLength + kWaitMarginMs, &block, &r,
                                      0);
  d->coldStart.blockBuffer = block;
  // A late-revision chip started this snap early by the AGC settling time: the start's counter
  // value moved back, its time stayed that of the first sample used. The snap's results go into
  // the measurement history with this start as their counter point, which the first fix's
  // hand-over makes the calibration: the counter value must be the time's own, or the engine
  // clock ends the settling time (20 ms) off.
  if (d->hardware != nullptr && r.captureMode == kQkCaptureCorrelation && d->lateRevision != 0 &&
      r.normalisationFlag != 0 && r.agcTime != 0) {
    QkHardwareTimeHwAdd(d->hardware, &r.snapStart, r.agcTime / 1000.0, r.tcxoDrift + r.driftOffset);
  }
  AutonomousSyncTimeSave(d);
  (void)previous;
  return rc;
}

int DownloadSubFramePrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkColdStartState& cs = d->coldStart;
  TQkSnapRequest& r = d->snapRequest;
  const u8 n = cs.requiredSubframe;
  const bool due = n < 3 && Load(cs.dueMask[n]) != 0;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = DownloadSubFrameSnapLength(n, due);
  r.requestedLength = static_cast<u16>(kBlockMs);
  r.blockLength = kBlockMs;
  r.gridPeriod = kSubframeGrid;
  r.gridOffset = kSubframeGridOffset;
  r.sampleFormat = kRawFormatCorrelation;
  SetMsPerSample(r, kSubframeMsPerSample);
  r.normalisationFlag = 0;
  d->snapBlockIndex = 0;
  std::memset(cs.downloadMeasurements, 0, sizeof cs.downloadMeasurements);
  (void)previous;
  if (d->snapTypeMask == 0) return EQkOk;
  u32 row = 0;
  const int rc = QkAgpsGetSnapTypeIndex(d, d->currentSnapType, &row);
  if (rc < 0) return rc;
  r.snapStart = r.scheduled.start[row];
  r.timeToSnap = r.scheduled.timeToSnap[row];
  if (r.snapLength == DownloadSubFrameSnapLength(3, false)) cs.correctedSnapStart = r.snapStart.time;
  return EQkOk;
}

int DownloadSubFrameRequestSnap(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  // Pending from the request on: a first position stored before it finds no snap to cancel,
  // and the block machine cancels the snap itself (DownloadBlockCond).
  QkAgpsWordClear(d->fmState, kQkFmStateSubframeSnapPending);
  const int rc = FmRequestSnap(d, 1, reinterpret_cast<TQkAidingHelper>(user));
  if (rc >= 0) QkAgpsWordOr(d->fmState, kQkFmStateSubframeSnapPending);
  QkLogFlushSuspend();
  return rc;
}

int DownloadBlockCond(void*, void* context, int pass, int previous) {
  static const char* const kFn = "DownloadBlockCond";
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return 0;
  const TQkSnapRequest& r = d->snapRequest;
  if (r.blockLength == 0 || r.snapLength == 0) return 0;
  if (previous == kQkHwDriverOverrun || previous == EQkHwWaitFailed || previous == EQkHwCounterFailure) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aKk,%d,%d", pass, previous);
    return 0;
  }
  d->snapBlockIndex = static_cast<u16>(pass);
  const u32 blocks = (r.snapLength + r.blockLength - 1) / r.blockLength;
  if (pass < 0 || static_cast<u32>(pass) >= blocks) return 0;
  // A first position stored while this snap was being asked for (the job's own cancel found no
  // snap pending) leaves the rest of the snap nothing to do: it is cancelled here, once, by
  // whichever side takes the pending bit, and the hand-over comes without waiting for its end.
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateNoFirstPosition) == 0) {
    const u32 was = QkAgpsWordClear(d->fmState, kQkFmStateSubframeSnapPending);
    std::atomic_ref<u32> cancelWord(d->modeSteps.cancelWord);
    if ((was & kQkFmStateSubframeSnapPending) != 0 && cancelWord.load() == 0) {
      std::atomic_ref<u8>(d->snapCancelled).store(1);
      u32 wait = 0;
      if (d->hardware != nullptr) QkHardwareSnapCancel(d->hardware, 0, &wait);
      cancelWord.store(wait);
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aKs,%d,%u", pass, blocks);
    return 0;
  }
  return 1;
}

int DownloadBlockSnapWait(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkColdStartState& cs = d->coldStart;
  TQkSnapRequest& r = d->snapRequest;
  u8* block = nullptr;
  const int rc = FmWaitSnapCompletion(d, r.timeToSnap + r.blockLength + kWaitMarginMs, &block, &r,
                                      d->snapBlockIndex);
  if (d->snapBlockIndex == 0) {
    char text[16];
    std::snprintf(text, sizeof text, "FN, %02d", cs.requiredSubframe);
    QkAgpsSendStatus(d, text);
  }
  cs.firstSubframeSnap = 0;
  cs.blockBuffer = block;
  (void)previous;
  if (std::atomic_ref<u8>(cs.tow.snapCancelled).load() != 0) return EQkCanceled;
  if (rc >= 0) AutonomousSyncTimeSave(d);
  return rc;
}

namespace {

// The detection of one block of a download snap into the raw results, the download list and
// the results list (the tracking snap's and the subframe snap's alike); publish says whether
// this block's results go out.
int DetectBlock(TQkAgpsData* d, const char* name, bool everyBlock) {
  TQkColdStartState& cs = d->coldStart;
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  s32 agcMs = 0;
  if (cs.agcTimeSwitch != 0) QkHardwareAgcTime(d->hardware, &agcMs, r.captureMode, 1);
  raw = TQkRawResults{};
  if (d->workPad == nullptr || cs.blockBuffer == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, name, "aKl");
    return EQkInvalidArgument;
  }
  std::memset(d->workPad, 0, d->workPadSize);
  const u32 done = r.blockLength * d->snapBlockIndex;
  const u32 left = r.snapLength > done ? r.snapLength - done : 0;
  const u16 length = static_cast<u16>(std::min<u32>(kBlockMs, left));
  if (length != kBlockMs) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, name, "aKm,%u", length);
  }
  const TQkAgpsTime snapTime = r.snapStart.time;
  const s16 offsetMs = static_cast<s16>(done + static_cast<u32>(agcMs));
  u16 usedMs = 0;
  int rc = STC_NC(Gates(r), &raw.count, raw.measurements, r.channels, r.channelCount,
                  r.channelCount, cs.blockBuffer, length, 0, 0, MsPerSample(r), d->workPad,
                  d->workPadSize, &d->spThresholds.ncfix, snapTime, offsetMs, 0, &usedMs);
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, everyBlock ? "DownloadBlockDetect \n"
                                                                   : "TrackSatellitesDetect \n");
  if (rc >= 0) {
    const int smeared = SpFindSmearedSVs(raw.measurements, &raw.count, MsPerSample(r),
                                         &d->spThresholds.ncfix, d->workPad, d->workPadSize);
    if (smeared >= 0) QkAgpsSaveMasurmentTrace(d, raw.measurements, &snapTime, raw.count);
    else rc = smeared;
  }
  raw.time = snapTime;
  raw.integrationMs = static_cast<u16>(r.snapLength);
  raw.reserved = 1;
  int result = rc;
  if (raw.count == 0) {
    result = EQkGeneralError;
  } else {
    raw.state = 1;
    if (rc >= 0) {
      UpdateHardwareScaleFactorSNR(d->snrEstimateCount, d->snrEstimates, &raw, d);
      result = EQkOk;
    }
    const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
    for (u16 i = 0; i < n; ++i) {
      const TQkSatMeasurement& m = raw.measurements[i];
      if (!ValidSvid(m.svid)) continue;
      const int at = ListIndex(cs.lastResults, m.svid);
      if (at >= 0 && m.snr != 0.0f) {
        cs.lastResults.measurements[at] = m;
        cs.downloadAge[m.svid] = 0;
        cs.resultTimes[m.svid - 1] = snapTime;
      }
      for (u16 c = 0; c < std::min<u16>(r.channelCount, kQkCorrChannels); ++c) {
        if (r.channels[c].svid == m.svid && m.svid != r.noiseReferenceSvid) {
          cs.downloadMeasurements[m.svid - 1] = m;
          break;
        }
      }
    }
  }
  cs.lastResults.time = snapTime;
  if (result >= 0) {
    // A tracking period below 1 s counts as one: every block of the tracking snap goes out.
    u32 every = 2u * (d->config.trackingPeriod / 10u);
    if (every == 0) every = 1;
    if (everyBlock || d->snapBlockIndex % every == 0) {
      QkAgpsHandleResults(d, &raw, &d->navResult, &r.aiding, d->lastPositionMissing == 0 ? 1 : 0);
    }
  }
  QkSatellitesResultsListUpdate(d, &raw, offsetMs, r.noiseReferenceSvid, 0.0f);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, name, "aKn,%d,%u,%u", result, raw.count,
                        d->snapBlockIndex);
  return result;
}

}  // namespace

int TrackSatellitesDetect(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  return DetectBlock(d, "TrackSatellitesDetect", false);
}

int DownloadBlockDetect(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  (void)previous;
  return DetectBlock(d, "DownloadBlockDetect", true);
}

int DownloadBlockSaveCodePhase(void*, void* context, int previous) {
  static const char* const kFn = "DownloadBlockSaveCodePhase";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkColdStartState& cs = d->coldStart;
  TQkSnapRequest& r = d->snapRequest;
  const u8 n = cs.requiredSubframe;
  const u32 block = d->snapBlockIndex;
  const u32 wanted = (n < 3 ? Load(cs.dueMask[n]) : 0u) | Load(cs.frames.initialPosSatMask);
  int last = previous;
  const u16 channels = std::min<u16>(r.channelCount, kQkCorrChannels);
  // The window moves count from the snap start (shifted by the AGC time); the block index
  // places the block on that timeline.
  s32 agcMs = 0;
  if (cs.agcTimeSwitch != 0) QkHardwareAgcTime(d->hardware, &agcMs, r.captureMode, 1);
  for (u16 c = 0; c < channels; ++c) {
    const TQkSnapChannel& ch = r.channels[c];
    const int s = ch.svid;
    if (!ValidSvid(s) || s == r.noiseReferenceSvid || (wanted & Bit(s)) == 0) continue;
    const TQkSatMeasurement* m = Find(d->rawResults, s);
    int index = -1;
    if (block == 0) {
      index = GetJobIndex(d, s, 0);
      if (index >= 0) {
        TQkStripJobSlot& slot = d->modeSteps.stripJobs[index];
        slot.kind = n;
        slot.snapTime = r.snapStart.time;
        slot.svid = static_cast<u8>(s);
        slot.snapLength = r.snapLength;
        if (m != nullptr) {
          slot.dopplerOffset = m->doppler - ch.doppler;
          slot.codePhase = m->codePhase;
          slot.doppler = m->doppler;
          slot.snr = m->snr;
          slot.detected = 1;
          slot.firstDetection = r.snapStart.time;
        } else {
          const TQkSatMeasurement* listed = Find(cs.lastResults, s);
          slot.dopplerOffset = listed != nullptr ? listed->doppler - ch.doppler : 0.0f;
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aKo,%d,%d", s,
                                listed != nullptr);
        }
      }
    } else {
      for (u32 i = 0; i < kQkStripJobSlots && index < 0; ++i) {
        const TQkStripJobSlot& slot = d->modeSteps.stripJobs[i];
        if (QkJobStateGet(&slot.job) == EQkJobStateReserved && slot.svid == s && slot.kind == n) {
          index = static_cast<int>(i);
        }
      }
      if (index >= 0 && m != nullptr && d->modeSteps.stripJobs[index].detected == 0) {
        TQkStripJobSlot& slot = d->modeSteps.stripJobs[index];
        slot.detected = 1;
        slot.firstDetection = r.snapStart.time;
        QkTimeAddMs(&slot.firstDetection, static_cast<s32>(block * r.blockLength));
        slot.codePhase = m->codePhase;
        slot.doppler = m->doppler;
      }
    }
    if (index < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aKp,%d,%u", s, block);
      continue;
    }
    TQkStripJobSlot& slot = d->modeSteps.stripJobs[index];
    const TQkSatMeasurement* source = m;
    if (source != nullptr) {
      if (block < kEarlyBlocks) ++slot.earlyDetections;
    } else {
      source = &cs.downloadMeasurements[s - 1];
    }
    ++slot.blockCount;
    const u32 at = 2u * kBlockMs * block;
    if (at + 2u * kBlockMs > kQkStripBytes) continue;
    last = CutStripMngr(d->workPad, d->workPadSize, reinterpret_cast<u8*>(slot.strip.iq) + at, &ch,
                        source, cs.blockBuffer, Gates(r), channels, static_cast<int>(kBlockMs),
                        static_cast<int>(block), static_cast<s16>(agcMs),
                        MsPerSample(r), 1, c);
  }
  return last;
}

int DownloadSubFrameProcessJobs(void*, void* context, int previous) {
  static const char* const kFn = "DownloadSubFrameProcessJobs";
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  QkLogFlushResume();
  for (TQkStripJobSlot& slot : d->modeSteps.stripJobs) {
    if (QkJobStateGet(&slot.job) != EQkJobStateReserved || slot.kind >= kNoSubframe) continue;
    slot.job.type = kTypeFrame;
    slot.job.priority = kFramePriority;
    slot.job.cancel = 0;
    QkJobStateSet(&slot.job, EQkJobStateQueued);
    const int rc = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &slot.job)
                                              : EQkInvalidArgument;
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aKq,%d,%d", slot.svid, rc);
      QkJobStateSet(&slot.job, EQkJobStateFree);
    }
  }
  return previous;
}

// ---- tables ---------------------------------------------------------------------------------

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;

constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;
constexpr u32 kNested = EQkStateKindNested;

void* Helper(TQkAidingHelper helper) { return reinterpret_cast<void*>(helper); }

// SendJobsToProcessSM: both rows whatever their results.
const Row kSendJobsRows[] = {
    {kAction, {.action = SubFrameSendJobs}, 0, nullptr, 0, nullptr, nullptr, "SubFrameSendJobs"},
    {kAction, {.action = SendInitialPositionJob}, 0, nullptr, 0, nullptr, nullptr, "SendInitialPositionJob"},
};

// CSTrackSatellitesSM. A first-position attempt that failed is tried again on the snap just
// saved (row 5), on the strips and ephemerides in hand, instead of waiting for the next
// subframe snap.
const Tr kTo5[] = {{kQkStateAnyFailure, 5}};
const Tr kTo6[] = {{kQkStateAnyFailure, 6}};
const Cond kRetryFirstPosition[] = {{InitialPositionRetryCond, 6}};
const Row kTrackRows[] = {
    {kActionTr, {.action = CSTrackSatellitesPrepareSnap}, 0, nullptr, 1, kTo6, nullptr, "CSTrackSatellitesPrepareSnap"},
    {kActionTr, {.action = TrackSatellitesRequestSnap}, 0, nullptr, 1, kTo6,
     Helper(TrackSatellitesAidingHelper), "TrackSatellitesRequestSnap"},
    {kActionTr, {.action = CSTrackSatellitesSnapWait}, 0, nullptr, 1, kTo6, nullptr, "CSTrackSatellitesSnapWait"},
    {kActionTr, {.action = TrackSatellitesDetect}, 0, nullptr, 1, kTo6, nullptr, "TrackSatellitesDetect"},
    {kNested, {.machine = &SaveSnapResultsSM}, 0, nullptr, 0, nullptr, nullptr, ""},
    {kAction, {.action = SendInitialPositionRetryJob}, 1, kRetryFirstPosition, 0, nullptr, nullptr,
     "SendInitialPositionRetryJob"},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
};

// DownloadBlockSM: one pass per block.
const Cond kSaveHistory5[] = {{SaveMeasureHistoryCond, 5}};
const Cond kNotInitial5[] = {{NotInitialPositionCond, 5}};
const Row kBlockRows[] = {
    {kActionTr, {.action = DownloadBlockSnapWait}, 0, nullptr, 1, kTo5, nullptr, "DownloadBlockSnapWait"},
    {kActionTr, {.action = DownloadBlockDetect}, 0, nullptr, 1, kTo5, nullptr, "DownloadBlockDetect"},
    {kAction, {.action = DownloadBlockSaveCodePhase}, 0, nullptr, 0, nullptr, nullptr, "DownloadBlockSaveCodePhase"},
    {kActionTr, {.action = DetectSatellitesForFirstFixSolution}, 1, kSaveHistory5, 1, kTo5, nullptr,
     "DetectSatellitesForFirstFixSolution"},
    {kNested, {.machine = &SaveSnapResultsSM}, 1, kNotInitial5, 0, nullptr, nullptr, ""},
    {kAction, {.action = StateMachineTermination}, 0, nullptr, 0, nullptr, nullptr, "StateMachineTermination"},
};

// DownloadSubFrameSM.
const Cond kBlocks3[] = {{DownloadBlockCond, 3}};
const Tr kNextBlock[] = {{kQkStateAnyFailure, 2}, {0, 2}};
const Row kSubframeRows[] = {
    {kActionTr, {.action = DownloadSubFramePrepareSnap}, 0, nullptr, 1, kTo5, nullptr, "DownloadSubFramePrepareSnap"},
    {kActionTr, {.action = DownloadSubFrameRequestSnap}, 0, nullptr, 1, kTo5,
     Helper(DownloadSubFrameAidingHelper), "DownloadSubFrameRequestSnap"},
    {kNested, {.machine = &DownloadBlockSM}, 1, kBlocks3, 2, kNextBlock, nullptr, ""},
    {kAction, {.action = DownloadSubFrameProcessJobs}, 0, nullptr, 0, nullptr, nullptr, "DownloadSubFrameProcessJobs"},
    {kAction, {.action = SendInitialPositionJob}, 1, kNotInitial5, 0, nullptr, nullptr, "SendInitialPositionJob"},
    {kAction, {.action = DownloadSubFrameTermination}, 0, nullptr, 0, nullptr, nullptr, "DownloadSubFrameTermination"},
};

// SearchMoreSatellitesSM.
const Row kSearchMoreRows[] = {
    {kActionTr, {.action = SatellitesSearchInitialize}, 0, nullptr, 1, kTo5, nullptr, "SatellitesSearchInitialize"},
    {kActionTr, {.action = SearchMoreSatellitesPrepareSnap}, 0, nullptr, 1, kTo5, nullptr, "SearchMoreSatellitesPrepareSnap"},
    {kActionTr, {.action = SearchMoreSatellitesRequestSnap}, 0, nullptr, 1, kTo6, Helper(NCFixAidingHelper),
     "SearchMoreSatellitesRequestSnap"},
    {kActionTr, {.action = FmServiceSnapWait}, 0, nullptr, 1, kTo5, nullptr, "FmServiceSnapWait"},
    {kAction, {.action = SendAdditionSearchJob}, 0, nullptr, 0, nullptr, nullptr, "SendAdditionSearchJob"},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = SearchMoreSatellitesSMTerminate}, 0, nullptr, 0, nullptr, nullptr, "SearchMoreSatellitesSMTerminate"},
};

// DownloadDataSM: one snap per run.
const Tr kFlagsAbort[] = {{EQkExitMode, 7}};
const Tr kSnapDone[] = {{kQkStateAnyFailure, 5}, {0, 5}};
const Cond kWhichSnap[] = {{NotDownloadSubFrameCond, 3}, {DownloadNotNcfixCond, 4}, {NotBitSyncCond, 3}};
const Row kDownloadRows[] = {
    {kActionTr, {.action = DownloadDataPrepareFlags}, 0, nullptr, 1, kFlagsAbort, nullptr, "DownloadDataPrepareFlags"},
    {kActionTr, {.action = DownloadDataCalculateMultiSnapsTime}, 0, nullptr, 1, kTo5, nullptr,
     "DownloadDataCalculateMultiSnapsTime"},
    {kNested, {.machine = &CSTrackSatellitesSM}, 3, kWhichSnap, 2, kSnapDone, nullptr, ""},
    {kNested, {.machine = &DownloadSubFrameSM}, 0, nullptr, 2, kSnapDone, nullptr, ""},
    {kNested, {.machine = &SearchMoreSatellitesSM}, 0, nullptr, 1, kTo5, nullptr, ""},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = CheckDownloadList}, 0, nullptr, 0, nullptr, nullptr, "CheckDownloadList"},
    {kAction, {.action = DownloadDataSMTermination}, 0, nullptr, 0, nullptr, nullptr, "DownloadDataSMTermination"},
};

}  // namespace

const TQkStateMachine SendJobsToProcessSM = {"SendJobsToProcessSM", kSendJobsRows, QkStateMachineRows(kSendJobsRows)};
const TQkStateMachine CSTrackSatellitesSM = {"CSTrackSatellitesSM", kTrackRows, QkStateMachineRows(kTrackRows)};
const TQkStateMachine DownloadBlockSM = {"DownloadBlockSM", kBlockRows, QkStateMachineRows(kBlockRows)};
const TQkStateMachine DownloadSubFrameSM = {"DownloadSubFrameSM", kSubframeRows, QkStateMachineRows(kSubframeRows)};
const TQkStateMachine SearchMoreSatellitesSM = {"SearchMoreSatellitesSM", kSearchMoreRows,
                                                QkStateMachineRows(kSearchMoreRows)};
const TQkStateMachine DownloadDataSM = {"DownloadDataSM", kDownloadRows, QkStateMachineRows(kDownloadRows)};
