// The earlier sky-download states (see the header).
#include "coldstart/earlier_download.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "coldstart/channel_settings.h"
#include "coldstart/earlier_time_sync.h"
#include "coldstart/first_position.h"
#include "coldstart/frame_jobs.h"
#include "coldstart/search.h"
#include "coldstart/shared_steps.h"
#include "coldstart/sky_download.h"
#include "common/history.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hw_snap.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "tracking/bit_sync.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_nc.h"
#include "tracking/strip_cut.h"

namespace {

// Added to the time until the snap plus the snap's own length when TrackSatsSnapSnapWait sets its
// timeout: a start 200 ms away and a 512 ms snap wait at most 1012 ms.
constexpr u32 kWaitMarginMs = 300;
// Serves as the milliseconds of a subframe block and also as the byte stride between blocks in a
// strip (see SaveContinuesCodePhase), so a change here moves the strip offsets too.
constexpr u16 kBlockMs = 512;
constexpr u16 kTrackingMs = 512;
constexpr u16 kPreSyncMs = 1024;
constexpr u8 kSubframeGrid = 60;
constexpr u8 kTrackingGrid = 10;
constexpr u8 kPreSyncGrid = 1;
constexpr float kPreSyncGridOffsetS = 0.68f;
constexpr u8 kMsPerSample = 2;
// Raw capture writes the whole sampleRate word. 1024 is 0x0400, so MsPerSample then reads 4 from
// it, until CorrelationSnap sets the upper byte again.
constexpr u16 kRawSamplesPerMs = 1024;
constexpr u8 kRawTwoBits = 2;
constexpr u32 kSnapTypeSubframeLong = 2;
constexpr u32 kSnapTypeSubframeShort = 1;
constexpr u32 kSnapTypeNcfix = 4;
constexpr u32 kSnapTypePreSync = 11;
constexpr u32 kDueWindowMs = 1500;
// SaveContinuesCodePhase cuts no strip for a channel whose exponent1 holds this value.
constexpr u32 kNoiseGainCode = 5;
constexpr u32 kBitSyncBytes = 2048;
constexpr int kBitSyncSpanMs = 1024;
constexpr u32 kPreSyncMinSats = 3;
// Size the download list is filled up to: searches for more satellites are offered only below it,
// and a job asks for the difference.
constexpr u32 kListLimit = 9;
constexpr u16 kAidingEphemeris = 0x11;
constexpr u32 kPredictionBytes = sizeof(TQkAidingList);
constexpr u32 kVerifyUncertaintyHz = 1000;
constexpr u8 kFrameJobType = 8;
constexpr s32 kJobPriority = 3;
constexpr int kRefreshSpanMs = 3072;
constexpr u8 kEarlyCountForRefresh = 6;
constexpr s32 kInitialPosRefreshS = 59;
constexpr s32 kBestSnapLaterS = 5;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }
// Maps svid 1 to 32 onto bits 0 to 31, so 5 gives 0x10. Any other svid gives 0, which matches no
// mask; empty entries with svid 0 therefore drop out of the mask tests without a check of their
// own.
u32 Bit(int svid) { return ValidSvid(svid) ? 1u << (svid - 1) : 0u; }
u32 Load(const u32& mask) { return QkAgpsWordLoad(mask); }
// sampleRate packs two values: the upper byte is the milliseconds per sample, the lower byte goes
// to the detector and the strip cut separately. 0x0210 gives 2.
u8 MsPerSample(const TQkSnapRequest& r) { return static_cast<u8>(r.sampleRate >> 8); }
// Replaces the upper byte only; the lower byte has to survive because later steps still read it.
void SetMsPerSample(TQkSnapRequest& r, u8 ms) {
  r.sampleRate = static_cast<u16>((r.sampleRate & 0xFF) | (static_cast<u16>(ms) << 8));
}

// The start of the snap from the scheduled-snap table when the type mask asks for any: the
// lookup's result; 0 with an empty mask.
int ScheduledStart(TQkAgpsData* d, u32 type) {
  // With an empty mask the start and the time to the snap keep the values they already had, and
  // the caller sees success.
  if (d->snapTypeMask == 0) return EQkOk;
  u32 row = 0;
  const int rc = QkAgpsGetSnapTypeIndex(d, type, &row);
  if (rc < 0) return rc;
  d->snapRequest.snapStart = d->snapRequest.scheduled.start[row];
  d->snapRequest.timeToSnap = d->snapRequest.scheduled.timeToSnap[row];
  return rc;
}

// Sets the shape of a correlation snap but neither its start nor its channels; the start comes
// from ScheduledStart and the channels from the aiding helper passed to the request step. A block
// length of 0 marks a snap handled as one piece.
void CorrelationSnap(TQkSnapRequest& r, u32 length, u32 block, u16 detection, u8 grid, float offset,
                     u8 format, u8 agc) {
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = length;
  r.blockLength = block;
  r.requestedLength = detection;
  r.gridPeriod = grid;
  r.gridOffset = offset;
  SetMsPerSample(r, kMsPerSample);
  r.sampleFormat = format;
  r.normalisationFlag = agc;
}

// The pointer leads into raw itself, so it holds only until raw is next overwritten. Null means
// the satellite is not among the measurements.
const TQkSatMeasurement* MeasurementOf(const TQkRawResults& raw, int svid) {
  const u16 n = raw.count < kQkRawMeasurements ? raw.count : kQkRawMeasurements;
  for (u16 k = 0; k < n; ++k) {
    if (raw.measurements[k].svid == svid) return &raw.measurements[k];
  }
  return nullptr;
}

// Satellites of mask among the record's measurements.
u32 CountInMask(const TQkRawResults& raw, u32 mask) {
  // Counts entries, not distinct satellites: an svid listed twice inside the mask adds 2.
  u32 n = 0;
  const u16 count = raw.count < kQkRawMeasurements ? raw.count : kQkRawMeasurements;
  for (u16 i = 0; i < count; ++i) n += (Bit(raw.measurements[i].svid) & mask) != 0 ? 1 : 0;
  return n;
}

// The detection of one correlation block over detectionMs at offsetMs into the snap.
int DetectCorrelationBlock(TQkAgpsData* d, u32 detectionMs, s16 offsetMs, s16 firstFix) {
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  const u8* block = d->coldStart.blockBuffer;
  if (d->workPad == nullptr || block == nullptr) return EQkNullPointer;
  std::memset(d->workPad, 0, d->workPadSize);
  raw.count = 0;
  u16 usedMs = 0;
  int rc = STC_NC(static_cast<u8>(r.sampleRate & 0xFF), &raw.count, raw.measurements, r.channels,
                  r.channelCount, r.detectorChannelCount, block, static_cast<int>(detectionMs), 0,
                  0, MsPerSample(r), d->workPad, d->workPadSize, &d->spThresholds.ncfix,
                  r.snapStart.time, offsetMs, firstFix, &usedMs);
  if (rc >= 0) {
    // The second pass reuses the pad, so what the first pass left there has to be wiped.
    std::memset(d->workPad, 0, d->workPadSize);
    rc = SpFindSmearedSVs(raw.measurements, &raw.count, MsPerSample(r), &d->spThresholds.ncfix,
                          d->workPad, d->workPadSize);
  }
  return rc;
}

// The detection length of the current block: at most what remains of the snap.
u32 BlockDetectionMs(const TQkAgpsData* d, u32 wanted) {
  const TQkSnapRequest& r = d->snapRequest;
  const u32 done = static_cast<u32>(d->snapBlockIndex) * r.blockLength;
  const u32 left = r.snapLength > done ? r.snapLength - done : 0;
  return wanted < left ? wanted : left;
}

// SNR estimates of the detections and the download list's last-seen times.
void RefreshDownloadList(TQkAgpsData* d) {
  TQkColdStartState& cs = d->coldStart;
  const TQkRawResults& raw = d->rawResults;
  for (u16 i = 0; i < raw.count && i < kQkRawMeasurements; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    // Written as a negation so that a NaN SNR is skipped along with zero and negative ones.
    if (!ValidSvid(m.svid) || !(m.snr > 0.0f)) continue;
    TQkRawResults& list = cs.lastResults;
    for (u16 k = 0; k < list.count && k < kQkRawMeasurements; ++k) {
      // Only satellites already on the list are refreshed here; a new detection does not join it
      // in this function.
      if (list.measurements[k].svid != m.svid) continue;
      list.measurements[k] = m;
      cs.resultTimes[m.svid - 1] = raw.time;
      // downloadAge is indexed by the svid itself, while resultTimes and downloadMeasurements use
      // svid - 1.
      cs.downloadAge[m.svid] = 0;
    }
    // Kept for listed and unlisted satellites alike, because SaveContinuesCodePhase falls back on
    // it when a later block misses the satellite.
    cs.downloadMeasurements[m.svid - 1] = m;
  }
}

// After a block's detection: the trace, the download list's refresh and the publication on the
// tracking period's blocks. -3 when nothing was detected, else the detector's result.
int FinishDetection(TQkAgpsData* d, int rc) {
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  // The trace is written before the empty check, so a block without detections is traced as well,
  // provided the detector itself succeeded.
  if (rc >= 0) QkAgpsSaveMasurmentTrace(d, raw.measurements, &r.snapStart.time, raw.count);
  if (raw.count == 0) return EQkGeneralError;
  raw.state = 1;
  RefreshDownloadList(d);
  if (QkEarlierPublishBlock(d->snapBlockIndex, d->config.trackingPeriod)) {
    QkAgpsHandleResults(d, &raw, &d->navResult, &r.aiding, 0);
  }
  return rc;
}

// The job-7 record filled for a search on the last snap's samples: the posting's result.
int PostNcfixJob(TQkAgpsData* d, bool timeSync, u32 listed, const char* fn) {
  TQkColdStartState& cs = d->coldStart;
  TQkAdditionSearchJob& j = cs.additionJob;
  const u8 state = QkJobStateGet(&j.job);
  // A queued or running job still owns the record; clearing it now would pull the samples away
  // from the worker.
  if (state == EQkJobStateQueued || state == EQkJobStateRunning) return EQkGeneralError;
  const u8* samples = d->snapBuffer;
  if (samples == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, fn, "aGK");
    return EQkNullPointer;
  }
  std::memset(&j, 0, sizeof j);
  std::memset(&cs.additionResults, 0, sizeof cs.additionResults);
  cs.earlier.timeSyncSearch = timeSync ? 1 : 0;
  j.job.type = static_cast<u8>(kQkAdditionJobType);
  j.job.priority = kJobPriority;
  std::memcpy(j.samples, samples, kQkSearchJobSampleBytes);
  j.request = d->snapRequest;
  // Inside the job's copy the search prediction takes the place of the aiding list; the list in
  // use goes along separately in currentAiding.
  std::memcpy(&j.request.aiding, &d->snapRequest.searchAiding, kPredictionBytes);
  j.currentAiding = d->snapRequest.aiding;
  // When this is true, wanted and dopplerSpan keep the 0 from the memset. The time-sync search
  // decides by the verification byte, the additional search by the aided-detection bit.
  const bool none = timeSync ? cs.earlier.verification == 1
                             : (QkAgpsWordLoad(d->fmState) & kQkFmStateAidedDetection) != 0;
  if (!none) {
    // With 4 satellites listed the job asks for 5 more; with 9 or more it asks for 0, since the
    // subtraction must not wrap in unsigned arithmetic.
    j.wanted = static_cast<u8>(listed < kListLimit ? kListLimit - listed : 0);
    j.dopplerSpan = d->modeSteps.dopplerSpanIncrement;
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, fn, timeSync ? "aL2,%d,%d" : "aGJ,%d,%d",
                        j.wanted, j.dopplerSpan);
  // Marked queued before the record is handed over, because the worker may take it at once. After
  // a refusal it must go back to free, or the check at the top would turn down later postings.
  QkJobStateSet(&j.job, EQkJobStateQueued);
  const int rc = d->jobsExecutorNcfix != nullptr ? QkJobsExecutorAdd(d->jobsExecutorNcfix, &j.job)
                                                 : EQkNullPointer;
  if (rc < 0) QkJobStateSet(&j.job, EQkJobStateFree);
  return rc;
}

}  // namespace

// Subframe index 0 takes the long snap, 1 and 2 the short one. SubframeCheck makes the same split,
// so the two have to change together.
u16 QkEarlierSubframeSnapLength(u8 n) { return n == 0 ? kQkEarlierSubframeLongMs : kQkEarlierSubframeShortMs; }
u32 QkEarlierFrameDetectionMs(u8 n) { return n == 0 ? kQkEarlierFrameDetectLongMs : kQkEarlierFrameDetectShortMs; }

// Publishes on one block out of two per full ten units of the period: 40 gives 4 periods, so
// blocks 0, 8 and 16 publish. From 0 to 19 the result is every second block, and block 0 publishes
// for any period.
bool QkEarlierPublishBlock(u32 blockIndex, u16 trackingPeriod) {
  // A tracking period below 10 would divide by 0: it counts as one period.
  u32 periods = trackingPeriod / 10u;
  if (periods == 0) periods = 1;
  return blockIndex % (2u * periods) == 0;
}

// Snap steps --------------------------------------------------------------------------------

int SubFramePrepareSnap(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkColdStartState& cs = d->coldStart;
  TQkSnapRequest& r = d->snapRequest;
  // The grid offset is passed back to itself so that the value already in the request survives the
  // common setup.
  CorrelationSnap(r, QkEarlierSubframeSnapLength(cs.requiredSubframe), kBlockMs, kBlockMs,
                  kSubframeGrid, r.gridOffset, 1, 0);
  d->snapBlockIndex = 0;
  // Without this, the fallback in SaveContinuesCodePhase could cut a strip with code phase and
  // Doppler from an earlier snap.
  std::memset(cs.downloadMeasurements, 0, sizeof cs.downloadMeasurements);
  return ScheduledStart(d, d->currentSnapType);
}

int PrepareTrackSatsSnap(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  // Block length 0 makes this a single-piece snap: BlockDetectionMs offers its full 512 ms, and
  // DownloadSingleBlockCond would end a block loop at once.
  CorrelationSnap(d->snapRequest, kTrackingMs, 0, kTrackingMs, kTrackingGrid, 0.0f, 0, 1);
  d->snapBlockIndex = 0;
  const int rc = ScheduledStart(d, 0);
  // HandleAutonomousFrame cancels the running snap only for the two subframe types, so a tracking
  // snap has to carry another type to be left alone.
  d->currentSnapType = 0;
  return rc;
}

// Unlike the other prepare steps this one looks up no schedule, so the snap start and the time to
// it stay as they are in the request.
int PreparePreSyncTrackSatsSnap(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  CorrelationSnap(d->snapRequest, kPreSyncMs, 0, kPreSyncMs, kPreSyncGrid, kPreSyncGridOffsetS, 0, 1);
  d->snapBlockIndex = 0;
  d->currentSnapType = kSnapTypePreSync;
  return EQkOk;
}

// Leaves snapLength and requestedLength untouched; they must be set beforehand, as SvToCollectSet
// does with 128.
int EphNCFixPrepareSnap(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureRaw;
  r.sampleFormat = kRawTwoBits;
  r.sampleRate = kRawSamplesPerMs;
  r.blockLength = 0;
  r.gridPeriod = kTrackingGrid;
  r.gridOffset = 0.0f;
  d->snapBlockIndex = 0;
  return ScheduledStart(d, kSnapTypeNcfix);
}

// user carries the aiding helper as a plain pointer; it is cast back to its function type before
// being passed on, so the state table must supply a function of exactly that signature.
int SubFrameRequestSnap(void* user, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  const int rc = FmRequestSnap(d, 1, reinterpret_cast<TQkAidingHelper>(user));
  // Log flushing stays suspended while the snap is captured and its blocks are handled;
  // HandleSubFrameProcessJobs resumes it.
  QkLogFlushSuspend();
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "SubFrameRequestSnap", "aGI,%d,%d",
                        d->snapRequest.snapLength, d->coldStart.requiredSubframe);
  return rc;
}

int RequestTrackSatsSnap(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  return FmRequestSnap(d, 1, reinterpret_cast<TQkAidingHelper>(user));
}

int EphRequestNcfixSnap(void* user, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  return FmRequestSnap(d, 1, reinterpret_cast<TQkAidingHelper>(user));
}

int HandleBlocksSnapWait(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  // The live block wait, less the sync time it records for the block.
  const TQkAgpsTime sync = d->coldStart.syncTime;
  const int rc = DownloadBlockSnapWait(user, context, previous);
  // Put back whatever the wait returned, because GetSatBitSync stamps its results with syncTime
  // and SaveBestSnapRawResutls takes the week from it.
  d->coldStart.syncTime = sync;
  return rc;
}

int TrackSatsSnapSnapWait(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkSnapRequest& r = d->snapRequest;
  u8* block = nullptr;
  const int rc = FmWaitSnapCompletion(d, r.timeToSnap + r.snapLength + kWaitMarginMs, &block, &r, 0);
  // Stored on failure too: a block pointer left null makes the detection and strip steps refuse,
  // where the old pointer would have them read the previous snap's buffer.
  d->coldStart.blockBuffer = block;
  return rc;
}

// Loop condition of the block states. It also publishes the pass number as snapBlockIndex, which
// the detection and strip steps use for their offsets, so it has to be evaluated before the body
// of a pass.
int DownloadSingleBlockCond(void*, void* context, int pass, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const TQkSnapRequest& r = d->snapRequest;
  d->snapBlockIndex = static_cast<u16>(pass);
  if (r.blockLength == 0 || r.snapLength == 0 || pass < 0) return 0;
  // Rounded up so that a partial last block still gets a pass: 1300 ms in 512 ms blocks gives 3,
  // and BlockDetectionMs cuts the third to 276 ms.
  const u32 blocks = (r.snapLength + r.blockLength - 1) / r.blockLength;
  return static_cast<u32>(pass) < blocks ? 1 : 0;
}

int EphDownloadCalculateMultiSnapsTime(void* user, void* context, int previous) {
  return DownloadDataCalculateMultiSnapsTime(user, context, previous);
}

namespace {

// Turns a snap start into a subframe index and accepts it only when a listed satellite still needs
// that subframe and the index fits the snap length: 0 for long, 1 or 2 for short. requiredSubframe
// is written on success only, so a refused candidate leaves the earlier choice in place.
int SubframeCheck(TQkAgpsData* d, const TQkAgpsTime* start, double offset, u8 flag, bool longSnap) {
  if (d == nullptr || start == nullptr) return EQkNullPointer;
  TQkAgpsTime at{};
  u8 n = 0;
  GetSubFrameStartTimeAndNumber(nullptr, start, offset, &at, &n);
  // The range test has to come first, as n indexes dueMask.
  if (n > 2 || Load(d->coldStart.dueMask[n]) == 0 || flag != 1) return EQkGeneralError;
  if (longSnap ? n != 0 : (n != 1 && n != 2)) return EQkGeneralError;
  d->coldStart.requiredSubframe = n;
  return EQkOk;
}

}  // namespace

int CheckIfShortSubFrameRequired(TQkAgpsData* d, const TQkAgpsTime* start, double offset, u8 flag) {
  return SubframeCheck(d, start, offset, flag, false);
}

int CheckIfLongSubFrameRequired(TQkAgpsData* d, const TQkAgpsTime* start, double offset, u8 flag) {
  return SubframeCheck(d, start, offset, flag, true);
}

// Returns 1 when no subframe snap is due and the caller may do something else, 0 when one is due.
// On a due snap it also leaves the choice behind: requiredSubframe through SubframeCheck, and
// currentSnapType. Null and abort give 0 as well, without setting either.
int NotDownloadFrameCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  const TQkScheduledSnaps& s = d->snapRequest.scheduled;
  const struct {
    u32 type;
    bool longSnap;
    const char* text;
  } kinds[] = {{kSnapTypeSubframeLong, true, "LONG"}, {kSnapTypeSubframeShort, false, "SHORT"}};
  // The long kind is tried first, so when both are due within the window the long snap wins.
  for (const auto& k : kinds) {
    u32 row = 0;
    if (QkAgpsGetSnapTypeIndex(d, k.type, &row) < 0 || row >= kQkScheduledSnapRows) continue;
    if (SnapTimePeriodCheck(s.timeToSnap[row], kDueWindowMs) == 0) continue;
    if (SubframeCheck(d, &s.start[row].time, s.gridOffset[row], 1, k.longSnap) < 0) continue;
    d->currentSnapType = k.type;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "NotDownloadFrameCond", k.text);
    return 0;
  }
  return 1;
}

// Aiding helpers -------------------------------------------------------------------------------

int EphDownloadSFAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkNullPointer;
  const int rc = TrackSatellitesAidingHelper(d);
  TQkSnapRequest& r = d->snapRequest;
  while (r.channelCount < kQkEarlierPaddedChannels) {
    SetFalseSatellite(&r.channels[r.channelCount++], r.noiseReferenceSvid);
  }
  // Has to follow the padding, otherwise the detector would be told of fewer channels than the
  // snap holds.
  r.detectorChannelCount = r.channelCount;
  return rc;
}

// Gives up one of two noise channels for the pre-sync snap. It removes the last channel, so it
// relies on the tracking helper having put a noise channel there.
int PreSyncAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkNullPointer;
  const int rc = TrackSatellitesAidingHelper(d);
  TQkSnapRequest& r = d->snapRequest;
  if (d->coldStart.noiseChannels == 2 && r.channelCount > 0) {
    r.channels[--r.channelCount] = TQkSnapChannel{};
    // Keeps the count in step with the channel list, so the same channel is not dropped twice.
    d->coldStart.noiseChannels = 1;
  }
  r.detectorChannelCount = r.channelCount;
  return rc;
}

// Detection and strips -------------------------------------------------------------------------

int EphDownloadDetectSatellites(void*, void* context, int previous) {
  static const char* const kFn = "EphDownloadDetectSatellites";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  const u32 detection = BlockDetectionMs(d, kBlockMs);
  if (detection != kBlockMs) qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGH,%d", detection);
  // Stays 0 unless the AGC switch is on and there is hardware to ask; the offset below then starts
  // at the snap's first millisecond.
  s32 agcMs = 0;
  if (d->coldStart.agcTimeSwitch != 0 && d->hardware != nullptr) {
    QkHardwareAgcTime(d->hardware, &agcMs, r.captureMode, 1);
    r.agcTime = static_cast<u32>(agcMs);
  }
  raw = TQkRawResults{};
  // With 20 ms of AGC time, block 3 of 512 ms starts at 20 + 1536 = 1556. The sum has to fit a
  // signed 16-bit value.
  const s16 offset = static_cast<s16>(agcMs + d->snapBlockIndex * static_cast<s32>(r.blockLength));
  const int rc = DetectCorrelationBlock(d, detection, offset, 0);
  raw.time = r.snapStart.time;
  // Moves the stamp to the block's start, without the AGC time: block 3 is stamped 1536 ms after
  // the snap start.
  QkTimeAddMs(&raw.time, static_cast<s32>(d->snapBlockIndex * r.blockLength));
  return FinishDetection(d, rc);
}

// Detects with the first-fix flag set and goes no further: no trace, no list refresh, no
// publication and no new time stamp. It takes the AGC time already stored in the request.
int EphDownloadDetectSatellitesForNavSolution(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  const TQkSnapRequest& r = d->snapRequest;
  const u32 detection = BlockDetectionMs(d, r.requestedLength);
  const s16 offset = static_cast<s16>(r.agcTime + d->snapBlockIndex * r.blockLength);
  return DetectCorrelationBlock(d, detection, offset, 1);
}

int PerformPreSyncSnapDetectSatellites(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  raw = TQkRawResults{};
  // The step is written as 512 because a pre-sync snap has block length 0. Its prepare step sets
  // the index to 0, which makes the offset just the AGC time.
  const s16 offset = static_cast<s16>(r.agcTime + d->snapBlockIndex * 512u);
  const int rc = DetectCorrelationBlock(d, r.requestedLength, offset, 0);
  raw.time = r.snapStart.time;
  raw.integrationMs = static_cast<u16>(r.snapLength);
  return FinishDetection(d, rc);
}

// Appends the current block to the strip of each due satellite, so that the blocks of a snap build
// up one continuous strip per job slot. It must run after the detection of the same block, whose
// measurements steer the cut, and before the next wait replaces blockBuffer.
int SaveContinuesCodePhase(void*, void* context, int previous) {
  static const char* const kFn = "SaveContinuesCodePhase";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkColdStartState& cs = d->coldStart;
  const u32 index = d->snapBlockIndex;
  const u8 n = cs.requiredSubframe;
  if (n > 2 || cs.blockBuffer == nullptr || d->workPad == nullptr || d->workPadSize < kQkCutStripMemSize) {
    return EQkGeneralError;
  }
  // The strip must hold this block completely: index 3 needs 512 * 4 = 2048 bytes. Checked once
  // before the loop because the offset is the same for each channel.
  if (kBlockMs * (index + 1) > kQkStripBytes) return EQkOutOfBounds;
  const u32 due = Load(cs.dueMask[n]);
  const u16 channels = r.channelCount < kQkCorrChannels ? r.channelCount : kQkCorrChannels;
  int rc = EQkOk;
  for (u16 i = 0; i < channels; ++i) {
    const TQkSnapChannel& ch = r.channels[i];
    if ((Bit(ch.svid) & due) == 0 || static_cast<u32>(ch.exponent1) == kNoiseGainCode) continue;
    const int k = GetJobIndex(d, ch.svid, index == 0 ? 0 : 1);
    if (k < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aGG,%d,%d", ch.svid, index);
      continue;
    }
    TQkStripJobSlot& slot = d->modeSteps.stripJobs[k];
    const TQkSatMeasurement* m = MeasurementOf(d->rawResults, ch.svid);
    // The slot's identity is written on the first block only; later blocks just extend the strip.
    // A satellite not detected in block 0 keeps a Doppler offset of 0 for the whole strip.
    if (index == 0) {
      slot.svid = ch.svid;
      slot.kind = n;
      slot.snapTime = r.snapStart.time;
      slot.snapLength = r.snapLength;
      slot.dopplerOffset = m != nullptr ? m->doppler - ch.doppler : 0.0f;
    }
    // Counts detections in blocks 0 to 5 only; RefreshFrameForInitialPosition takes the strip only
    // when this reaches 6.
    if (m != nullptr && index < 6) ++slot.earlyDetections;
    // A satellite missed in this block is cut with its latest measurement from the same snap,
    // which keeps the strip free of a gap.
    const TQkSatMeasurement* source = m != nullptr ? m : &cs.downloadMeasurements[ch.svid - 1];
    // An entry still zeroed has svid 0, so a satellite not yet seen in this snap is skipped here
    // and its block count does not advance.
    if (source->svid != ch.svid) continue;
    std::memset(d->workPad, 0, kQkCutStripMemSize);
    rc = CutStripMngr(d->workPad, d->workPadSize, reinterpret_cast<u8*>(slot.strip.iq) + kBlockMs * index,
                      &ch, source, cs.blockBuffer, r.sampleRate & 0xFF, channels,
                      static_cast<int>(r.blockLength), static_cast<int>(index),
                      static_cast<s16>(r.agcTime), kMsPerSample, kMsPerSample, i);
    // Raised after the cut and with release order, so a thread that reads the count with acquire
    // order also sees the strip bytes written before it.
    std::atomic_ref<u16>(slot.blockCount).fetch_add(1, std::memory_order_release);
  }
  // This is the result of the last cut made; a failure on an earlier channel is overwritten by the
  // next one.
  return rc;
}

// Finds the bit edge of each detected satellite that has a channel: the matching channel is cut
// into a scratch strip, BitSync reads the edge from it, and the edge is stored together with the
// sync time in the frame store.
int GetSatBitSync(void*, void* context, int previous) {
  static const char* const kFn = "GetSatBitSync";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkColdStartState& cs = d->coldStart;
  TQkFrameStore& f = cs.frames;
  if (cs.blockBuffer == nullptr || d->workPad == nullptr || d->workPadSize < kQkCutStripMemSize) {
    return EQkNullPointer;
  }
  u8* strip = nullptr;
  int rc = QkMemoryAllocate(&strip, kBitSyncBytes, "bitSync", kFn);
  if (rc < 0 || strip == nullptr) return EQkNoMemory;
  const u16 channels = r.channelCount < kQkCorrChannels ? r.channelCount : kQkCorrChannels;
  const TQkRawResults& raw = d->rawResults;
  for (u16 i = 0; i < raw.count && i < kQkRawMeasurements; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    for (u16 c = 0; c < channels; ++c) {
      const TQkSnapChannel& ch = r.channels[c];
      if (ch.svid != m.svid) continue;
      std::memset(strip, 0, kBitSyncBytes);
      std::memset(d->workPad, 0, kQkCutStripMemSize);
      rc = CutStripMngr(d->workPad, d->workPadSize, strip, &ch, &m, cs.blockBuffer,
                        r.sampleRate & 0xFF, channels, kTrackingMs, 0, static_cast<s16>(r.agcTime),
                        kMsPerSample, kMsPerSample, c);
      // Leaves only the channel loop. The satellite keeps its earlier edge, the next one is still
      // tried, and the strip is freed below in either case.
      if (rc < 0) break;
      std::memset(d->workPad, 0, d->workPadSize);
      s16 quality = 1;
      // The strip is cut relative to the channel's Doppler, so only the difference between
      // measured and channel Doppler is handed on.
      const float edge = BitSync(strip, m.svid, 0, m.doppler - ch.doppler, kBitSyncSpanMs,
                                 kMsPerSample, d->workPad, &quality);
      f.expectedMs[m.svid - 1] = edge;
      // The same edge in 2 ms samples, with halves rounded away from zero: an edge at 7 ms gives
      // 3.5 and is stored as 4.
      f.roundedEdge[m.svid - 1] = static_cast<s32>(std::lround(edge / kMsPerSample));
      f.syncTimes[m.svid - 1] = cs.syncTime;
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGr,%d,%f", m.svid, static_cast<double>(edge));
      break;
    }
  }
  QkMemoryFree(&strip);
  return rc;
}

int CheckPreSyncSnapResults(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  const TQkRawResults& raw = d->rawResults;
  TQkColdStartState& cs = d->coldStart;
  // Fewer than 3 detections count as a failed search. The counter makes SvToCollectSet and
  // LteSvToCollectSet raise the number of satellites to collect.
  if (raw.count < kPreSyncMinSats) {
    ++cs.earlier.failedSearchCount;
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "CheckPreSyncSnapResults", "aGq,%d,%d",
                          raw.count, cs.earlier.failedSearchCount);
    return EQkGeneralError;
  }
  for (u16 i = 0; i < raw.count && i < kQkRawMeasurements; ++i) {
    // Marks the detected satellites as synchronised; SaveBestResultsCond ranks snaps by these bits
    // and HandleAutonomousFrame checks them before and after a frame.
    QkAgpsWordOr(cs.frames.syncSatMask, Bit(raw.measurements[i].svid));
  }
  return EQkOk;
}

// Download list, flags and snap choice -----------------------------------------------------------

int CheckAndUpdateDownloadList(TQkAgpsData* d, TQkRawResults* results) {
  if (d == nullptr || results == nullptr) return EQkNullPointer;
  u32& initial = d->coldStart.frames.initialPosSatMask;
  // Taken before the update so that only bits the update adds are removed again: 0x05 before and
  // 0x0D after clears 0x08 and leaves the two older requests.
  const u32 before = Load(initial);
  const int rc = DownloadListUpdate(d, results, d->snapRequest.snapStart.time);
  // A newly listed satellite does not ask the first position for a strip here.
  QkAgpsWordClear(initial, Load(initial) & ~before);
  return rc;
}

int RemoveSatWithOldTimeStampFromDownloadList(TQkAgpsData* d) {
  if (d == nullptr) return EQkNullPointer;
  const int removed = RemoveOldSatellitesFromDownloadList(d, d->snapRequest.snapStart.time);
  if (removed > 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "RemoveSatWithOldTimeStampFromDownloadList",
                          "aGp,%d,%d", removed, kQkEarlierListMaxAgeS);
  }
  return removed;
}

// Tells whether subframe snaps are still worth scheduling. With an empty list only furtherSnaps
// can ask for one; otherwise a shortfall of downloaded against required satellites or a pending
// best-snap check does so too.
bool EphCheckEhpemerisDownload(TQkAgpsData* d) {
  if (d == nullptr) return false;
  const TQkColdStartState& cs = d->coldStart;
  if (cs.lastResults.count == 0) return d->furtherSnaps != 0;
  return cs.frames.downloadedCount < cs.frames.requiredCount || d->furtherSnaps != 0 ||
         cs.earlier.bestSnapCheck == 1;
}

// Settles what the next round may do. It merges search results, drops old satellites, recomputes
// which subframes are due, adds the first-position refreshes and ends with the mask of allowed
// snap types. The order matters, because each part works on the list or the masks left by the one
// before.
int EphDownloadSFPrepareFlags(void*, void* context, int previous) {
  static const char* const kFn = "EphDownloadSFPrepareFlags";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  TQkFrameStore& f = cs.frames;
  if (f.weekState == 2) {
    if (d->lastPositionMissing == 1) {
      d->lastPositionMissing = 0;
      if (d->jobsExecutorNcfix != nullptr) QkJobsExecutorCancelJobs(d->jobsExecutorNcfix, kQkAdditionJobType);
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGf");
    } else {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGe");
    }
    // Moving on to 3 makes this branch run once, so the search jobs are not cancelled again in the
    // next round.
    f.weekState = 3;
  }
  if (cs.additionResults.count != 0) CheckAndUpdateDownloadList(d, &cs.additionResults);
  RemoveSatWithOldTimeStampFromDownloadList(d);
  // Due masks: the subframes still requested of the listed satellites.
  u32 listed = 0;
  // Built after the merge and the removal, so that the due masks cover exactly the satellites now
  // listed.
  for (u16 i = 0; i < cs.lastResults.count && i < kQkRawMeasurements; ++i) listed |= Bit(cs.lastResults.measurements[i].svid);
  for (u32 k = 0; k < 3; ++k) {
    u32 due = 0;
    for (int s = 1; s <= 32; ++s) {
      if ((listed & Bit(s)) != 0 && IsSatReq(d, s, k) != 0) due |= Bit(s);
    }
    // The mask is assembled locally and stored in one go, so a concurrent reader sees the old or
    // the new mask but never a half-built one.
    std::atomic_ref<u32>(cs.dueMask[k]).store(due);
  }
  if (cs.lastResults.count == 0) {
    for (u32& m : cs.dueMask) std::atomic_ref<u32>(m).store(0);
    // An inactive download makes FirstNcfixSMCond true again, which sends the state machine back
    // to the first search.
    cs.downloadActive = 0;
  }
  // First-position strips older than 59 s (or unresolved) are due again, frame by frame.
  const TQkAgpsTime& start = d->snapRequest.snapStart.time;
  u32 set[3] = {};
  for (const TQkInitialPosEntry& e : f.initialPos.entries) {
    if (!ValidSvid(e.svid)) continue;
    for (u32 k = 0; k < 3; ++k) {
      s32 age = 0;
      QkTimeDiffSec(&start, &e.frames[k].frameTime, &age);
      // An age of 60 s makes a held frame due, 59 s does not. A satellite in unresolvedMask is due
      // for all three subframes whatever the age.
      const bool old = age > kInitialPosRefreshS && (Load(f.frameMask[k]) & Bit(e.svid)) != 0;
      if (old || (f.initialPos.unresolvedMask & Bit(e.svid)) != 0) set[k] |= Bit(e.svid);
    }
  }
  for (u32 k = 0; k < 3; ++k) {
    // Added after the plain stores above, which would otherwise wipe these bits. They can be set
    // for a satellite that is no longer listed.
    QkAgpsWordOr(cs.dueMask[k], set[k]);
    // Tells HandleAutonomousFrame that a frame it already holds is wanted again for the first
    // position; without the bit it would skip the strip.
    cs.earlier.initialPosFrameMask[k] |= set[k];
  }
  if ((set[0] | set[1] | set[2]) != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGg,%X,%X,%X", set[0], set[1], set[2]);
  }
  // Tracking is allowed in every case. Subframe and search snaps join only when trackingOnly is
  // off, and a search only with no job pending, no results waiting to be merged and room on the
  // list.
  u16 mask = kQkSnapTypeMaskTracking;
  if (cs.earlier.trackingOnly == 0) {
    if (EphCheckEhpemerisDownload(d)) mask |= kQkSnapTypeMaskSubframe;
    const u8 job = QkJobStateGet(&cs.additionJob.job);
    if (job != EQkJobStateQueued && job != EQkJobStateRunning && cs.additionResults.count == 0 &&
        cs.lastResults.count < kListLimit) {
      mask |= kQkSnapTypeMaskNcfix;
    }
  }
  d->snapTypeMask = mask;
  return EQkOk;
}

// Uses the same three tests that let EphDownloadSFPrepareFlags offer a search snap, so the two
// have to agree or a scheduled search would not be run.
int NeedToFindMoreSatellites(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const TQkColdStartState& cs = d->coldStart;
  const u8 job = QkJobStateGet(&cs.additionJob.job);
  if (job == EQkJobStateQueued || job == EQkJobStateRunning || cs.additionResults.count != 0) return 0;
  return cs.lastResults.count < kListLimit ? 1 : 0;
}

// Only adds bits, so the caller has to start with a mask it has set itself.
int AddValidEphMask(TQkAgpsData* d, u32* mask) {
  if (d == nullptr || mask == nullptr) return EQkNullPointer;
  const TQkAidingList& a = d->snapRequest.aiding;
  for (u16 i = 0; i < a.count && i < kQkAidingEntries; ++i) {
    // Either of the two bits in 0x11 is enough.
    if ((a.entries[i].flags & kAidingEphemeris) != 0) *mask |= Bit(a.entries[i].svid);
  }
  *mask |= Load(d->coldStart.firstPosition.validEphemerisMask);
  return EQkOk;
}

// Closes the holes that the result steps leave by clearing entries. A hole is filled with the last
// entry, so the order of the list is not kept.
int ShrinkAidingList(TQkAidingList* list) {
  if (list == nullptr) return EQkNullPointer;
  if (list->count > kQkAidingEntries) list->count = kQkAidingEntries;
  for (u16 i = 0; i < list->count;) {
    if (list->entries[i].svid != 0) {
      ++i;
      continue;
    }
    // The index stays put because the moved entry may be empty as well. With svids 3, 0, 7, 0 the
    // first move brings in the last 0, the second brings in 7, and the list ends as 3, 7.
    list->entries[i] = list->entries[list->count - 1];
    list->entries[--list->count] = TQkSatAiding{};
  }
  return EQkOk;
}

// NCFIX search for more satellites --------------------------------------------------------------

int SendAdditionNcfixJob(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  d->coldStart.additionResults.time = TQkAgpsTime{};
  return PostNcfixJob(d, false, d->coldStart.lastResults.count, "SendAdditionNcfixJob");
}

int SendTimeSyncNcfixJob(void*, void* context, int previous) {
  static const char* const kFn = "SendTimeSyncNcfixJob";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  TQkSnapRequest& r = d->snapRequest;
  // A saved length of 0 means no limit. The cut has to come before the posting, which copies the
  // request into the job.
  if (cs.savedSnapLength != 0 && r.snapLength > cs.savedSnapLength) {
    r.snapLength = cs.savedSnapLength;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aL4");
  }
  if (cs.savedRequestedLength != 0 && r.requestedLength > cs.savedRequestedLength) {
    r.requestedLength = cs.savedRequestedLength;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aL3");
  }
  // The number still wanted is counted from this snap's detections, where SendAdditionNcfixJob
  // counts from the download list.
  const int rc = PostNcfixJob(d, true, d->rawResults.count, kFn);
  cs.earlier.ncfixPosted = rc >= 0 ? 1 : 0;
  return rc;
}

int CreateNcfixReqSatList(const TQkSnapRequest* request, TQkRequiredSats* required) {
  return CreateAdditionSatellitesList(request, required);
}

// Runs the search with the aided-detection bit of fmState borrowed as a switch: set when
// hypotheses are to be verified, cleared otherwise, and put back afterwards. The bit is shared
// state, so it has a temporary value for as long as the search runs.
int AutonomousNcfixSF(TQkAgpsData* d, const u8* samples, u8* pad, u32 padSize, u8 wanted,
                      TQkSnapRequest* request, TQkRawResults* results, s8 dopplerSpan, u8* cancel) {
  static const char* const kFn = "AutonomousNcfixSF";
  if (d == nullptr || request == nullptr || results == nullptr || cancel == nullptr) return EQkNullPointer;
  TQkRequiredSats required{};
  CreateNcfixReqSatList(request, &required);
  // The hypotheses are verified when the verification byte asks (not the aided-detection bit).
  const u32 fm = QkAgpsWordLoad(d->fmState);
  const bool verify = d->coldStart.earlier.verification == 1 && request->freqUncertainty == kVerifyUncertaintyHz;
  if (verify) {
    QkAgpsWordOr(d->fmState, kQkFmStateAidedDetection);
  } else {
    QkAgpsWordClear(d->fmState, kQkFmStateAidedDetection);
  }
  const int rc = AdditionSearch(d, samples, pad, padSize, wanted, request, &required, results,
                                dopplerSpan, cancel, nullptr);
  // Restores only the one bit instead of writing back the saved word, so changes made to other
  // bits during the search are kept.
  QkAgpsWordClear(d->fmState, kQkFmStateAidedDetection);
  QkAgpsWordOr(d->fmState, fm & kQkFmStateAidedDetection);
  request->freqUncertainty = kVerifyUncertaintyHz;
  if (rc == EQkExitMode) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFM");
  } else if (rc < 0 || results->count == 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFJ");
  } else {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFL,%d", results->count);
  }
  return rc;
}

// Worker side of the job filled by PostNcfixJob. It works on the samples and the request copied
// into the record, and leaves what it finds in additionResults, where EphDownloadSFPrepareFlags
// picks it up.
int HandleAutonomousNcfix(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  static const char* const kFn = "HandleAutonomousNcfix";
  TQkAgpsData* d = static_cast<TQkAgpsData*>(engine);
  if (d == nullptr || job == nullptr) return EQkNullPointer;
  // This cast holds only as long as the job descriptor is the first member of the search record.
  auto* j = reinterpret_cast<TQkAdditionSearchJob*>(job);
  TQkColdStartState& cs = d->coldStart;
  if (QkJobCancelGet(job) != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFI");
    return EQkExitMode;
  }
  std::memset(&cs.additionResults, 0, sizeof cs.additionResults);
  // The results carry the start of the snap that was searched, not the time at which the job got
  // its turn.
  cs.additionResults.time = j->request.snapStart.time;
  const int rc = AutonomousNcfixSF(d, j->samples, static_cast<u8*>(workPad), workPadSize, j->wanted,
                                   &j->request, &cs.additionResults, j->dopplerSpan, &job->cancel);
  // Asked again because the search can be cancelled while it runs. A cancelled search must neither
  // be reported as done nor request subframes.
  if (QkJobCancelGet(job) != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFG");
    return EQkExitMode;
  }
  cs.additionSearchDone = 1;
  const TQkRawResults& res = cs.additionResults;
  for (u16 i = 0; i < res.count && i < kQkRawMeasurements; ++i) {
    const TQkSatMeasurement& m = res.measurements[i];
    if (!(m.snr != 0.0f) || !ValidSvid(m.svid)) continue;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFH,%d,%f", m.svid, static_cast<double>(m.snr));
    // Asks for all three subframes of a satellite found with a nonzero SNR; without these flags it
    // would be listed but never be due.
    for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, m.svid, k, 1);
  }
  return rc;
}

// Takes the first search's detections as the new download list, replacing the old one outright,
// and starts the download. An empty result still goes to QkAgpsHandleResults, but counts as a
// failed search and leaves the list alone.
int ProcessNcfixSFResults(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkColdStartState& cs = d->coldStart;
  TQkRawResults& raw = d->rawResults;
  TQkSnapRequest& r = d->snapRequest;
  if (raw.count == 0) {
    ++cs.earlier.failedSearchCount;
    QkAgpsHandleResults(d, &raw, &d->navResult, &r.aiding, 0);
    return EQkGeneralError;
  }
  cs.syncTime = r.snapStart.time;
  cs.lastResults = raw;
  u32 found = 0;
  for (u16 i = 0; i < raw.count && i < kQkRawMeasurements; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    found |= Bit(m.svid);
    cs.resultTimes[m.svid - 1] = raw.time;
    cs.downloadAge[m.svid] = 0;
    if (m.snr != 0.0f) {
      for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, m.svid, k, 1);
    }
  }
  cs.downloadActive = 1;
  for (u16 i = 0; i < r.aiding.count && i < kQkAidingEntries; ++i) {
    // Entries of satellites not found are only blanked here, so the results handler sees a list
    // with holes; ShrinkAidingList closes them afterwards.
    if ((Bit(r.aiding.entries[i].svid) & found) == 0) r.aiding.entries[i] = TQkSatAiding{};
  }
  QkAgpsHandleResults(d, &raw, &d->navResult, &r.aiding, 0);
  return ShrinkAidingList(&r.aiding);
}

// Merges detections into the existing download list, where ProcessNcfixSFResults replaces it, and
// rebuilds the aiding entry of each detected satellite.
int LteProcessResults(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkColdStartState& cs = d->coldStart;
  TQkRawResults& raw = d->rawResults;
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& list = cs.lastResults;
  cs.syncTime = r.snapStart.time;
  u32 found = 0;
  for (u16 i = 0; i < raw.count && i < kQkRawMeasurements; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    found |= Bit(m.svid);
    cs.resultTimes[m.svid - 1] = raw.time;
    cs.downloadAge[m.svid] = 0;
    bool listed = false;
    for (u16 k = 0; k < list.count && k < kQkRawMeasurements; ++k) {
      if (list.measurements[k].svid == m.svid) {
        list.measurements[k] = m;
        listed = true;
      }
    }
    // A new satellite is added only while there is room; on a full list its time and age are still
    // refreshed.
    if (!listed && list.count < kQkRawMeasurements) list.measurements[list.count++] = m;
    // The satellite enters the snap aiding list with the prediction's elevation and azimuth.
    TQkSatAiding entry{};
    entry.svid = m.svid;
    entry.doppler = m.doppler;
    for (u16 k = 0; k < r.searchAiding.count && k < kQkAidingEntries; ++k) {
      if (r.searchAiding.entries[k].svid != m.svid) continue;
      entry.elevation = r.searchAiding.entries[k].elevation;
      entry.azimuth = r.searchAiding.entries[k].azimuth;
    }
    int slot = -1;
    for (u16 k = 0; k < r.aiding.count && k < kQkAidingEntries; ++k) {
      // An entry of the same satellite wins over an empty one, even when the empty one comes
      // first. With svids 4, 0, 9 in the list, satellite 9 takes index 2 and satellite 12 takes
      // index 1.
      if (r.aiding.entries[k].svid == m.svid || (slot < 0 && r.aiding.entries[k].svid == 0)) slot = k;
    }
    if (slot < 0 && r.aiding.count < kQkAidingEntries) slot = r.aiding.count++;
    // The slot is replaced as a whole, so whatever else the old entry held, such as its flags, is
    // reset.
    if (slot >= 0) r.aiding.entries[slot] = entry;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "LteProcessResults", "aGB,%d,%d", m.svid, slot);
  }
  // Only a correlation snap drops undetected satellites from the aiding list; after a raw snap
  // they stay. If a correlation snap detected nothing, the whole list is emptied.
  if (r.captureMode == kQkCaptureCorrelation) {
    for (u16 k = 0; k < r.aiding.count && k < kQkAidingEntries; ++k) {
      if ((Bit(r.aiding.entries[k].svid) & found) == 0) r.aiding.entries[k] = TQkSatAiding{};
    }
  }
  QkAgpsHandleResults(d, &raw, &d->navResult, &r.aiding, 0);
  if (r.captureMode == kQkCaptureCorrelation) ShrinkAidingList(&r.aiding);
  return EQkOk;
}

namespace {

// After the first failed search the configured maximum applies for as long as the failure counter
// is not reset.
void CollectAfterFailure(TQkAgpsData* d) {
  if (d->coldStart.earlier.failedSearchCount != 0) {
    d->coldStart.satsToCollect = d->config.coldStartMaxSatellitesForSearch;
  }
}

}  // namespace

int SvToCollectSet(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  CollectAfterFailure(d);
  d->snapRequest.snapLength = 128;
  d->snapRequest.requestedLength = 128;
  return EQkOk;
}

int LteSvToCollectSet(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  CollectAfterFailure(d);
  u32& stage = d->coldStart.tow.reprocessingStage;
  // Raises the stage to at least 2 and never lowers a higher one.
  if (stage < 2) stage = 2;
  return EQkOk;
}

int FirstNcfixSMCond(void*, void* context, int, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  return d->coldStart.downloadActive == 0 ? 1 : 0;
}

// Subframe frame jobs --------------------------------------------------------------------------

int HandleSubFrameProcessJobs(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  QkLogFlushResume();
  int last = EQkOk;
  for (TQkStripJobSlot& slot : d->modeSteps.stripJobs) {
    if (QkJobStateGet(&slot.job) != EQkJobStateReserved) continue;
    slot.job.type = kFrameJobType;
    slot.job.cancel = 0;
    slot.job.priority = kJobPriority;
    QkJobStateSet(&slot.job, EQkJobStateQueued);
    // Overwritten for each slot, so the caller gets the result of the last submission; an earlier
    // refusal shows only in the log.
    last = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &slot.job) : EQkNullPointer;
    if (last < 0) {
      // A refused slot left queued would never run nor be freed.
      QkJobStateSet(&slot.job, EQkJobStateFree);
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "HandleSubFrameProcessJobs", "aGF,%d,%d",
                            slot.svid, last);
    }
  }
  return last;
}

// Uses a strip whose frame is already held to renew the bit edge for the first position. A strip
// that does not qualify, a satellite without an entry or a missing edge ends with success, since
// the held frame remains usable.
int RefreshFrameForInitialPosition(TQkAgpsData* d, TQkStripJobSlot* slot, void* pad, u32 padSize) {
  static const char* const kFn = "RefreshFrameForInitialPosition";
  if (d == nullptr || slot == nullptr || pad == nullptr) return EQkNullPointer;
  const int svid = slot->svid;
  const u8 n = slot->kind;
  if (n > 2 || !ValidSvid(svid)) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aFD,%d,%d", svid, n);
    return EQkGeneralError;
  }
  // The bit search spans 3072 ms, which is six blocks of 512 ms, so the satellite must have been
  // detected in each of blocks 0 to 5.
  if (slot->earlyDetections != kEarlyCountForRefresh) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFz,%d,%d", svid, slot->earlyDetections);
    return EQkOk;
  }
  TQkFrameStore& f = d->coldStart.frames;
  std::memset(pad, 0, padSize);
  s16 quality = 1;
  const float edge = BitSync(reinterpret_cast<const u8*>(slot->strip.iq), svid, n, slot->dopplerOffset,
                             kRefreshSpanMs, MsPerSample(d->snapRequest), pad, &quality);
  bool listed = false;
  for (const TQkInitialPosEntry& e : f.initialPos.entries) listed |= e.svid == svid;
  if (!listed) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFA,%d", svid);
    return EQkOk;
  }
  // An edge of exactly 0 stands for none found. The request bit then stays set, so a later strip
  // gets another try.
  if (edge != 0.0f) {
    d->coldStart.earlier.initialPosFrameMask[n] &= ~Bit(svid);
    InitialPositionBitSyncUpdate(d, slot, edge, f.howOffset[svid - 1], 0);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFC,%d,%d,%2.2f", svid, n, static_cast<double>(edge));
  } else {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFB,%d,%d", svid, n);
  }
  return EQkOk;
}

void SendTlmDataToAdm(TQkAgpsData* d, const TQkStripJobSlot* slot, u32 tlmWord) {
  if (d == nullptr || slot == nullptr) return;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "SendTlmDataToAdm", "aFE,% 2d,%08X", slot->svid, tlmWord);
  FmSendTlmDataToAdm(d, slot, tlmWord);
}

void HandleFrameAlocateMemory(TQkAgpsData* d, u32 size) { HandleFrameMemoryAllocate(d, size); }
int HandleFrameFreeMemory(TQkAgpsData* d) { return HandleFrameMemoryFree(d); }

// Worker side of a strip job. A frame already held is refreshed or skipped; otherwise HandleFrame
// decodes it. If that call stored a new download, the satellite joins the valid ephemeris mask,
// and once enough are held the snap still running is cancelled, as it has nothing more to bring.
int HandleAutonomousFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  static const char* const kFn = "HandleAutonomousFrame";
  TQkAgpsData* d = static_cast<TQkAgpsData*>(engine);
  if (d == nullptr || job == nullptr) return EQkNullPointer;
  auto* slot = reinterpret_cast<TQkStripJobSlot*>(job);
  const int svid = slot->svid;
  const u8 n = slot->kind;
  if (n > 2 || !ValidSvid(svid)) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aFw,%d,%d", svid, n);
    return EQkGeneralError;
  }
  if (QkJobCancelGet(job) != 0) qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFx");
  TQkColdStartState& cs = d->coldStart;
  TQkFrameStore& f = cs.frames;
  if ((Load(f.frameMask[n]) & Bit(svid)) != 0) {
    if ((cs.earlier.initialPosFrameMask[n] & Bit(svid)) != 0) {
      return RefreshFrameForInitialPosition(d, slot, workPad, workPadSize);
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFv,%d,%d", svid, n);
    return EQkOk;
  }
  // Replaces the length of the snap with the span HandleFrame is to work on for this subframe.
  slot->snapLength = QkEarlierFrameDetectionMs(n);
  const u8 before = f.downloadedCount;
  // Both values are read before HandleFrame, which changes them; only the comparison afterwards
  // shows what this call has achieved.
  const bool synchronised = (Load(f.syncSatMask) & Bit(svid)) != 0;
  const int rc = HandleFrame(engine, job, workPad, workPadSize);
  if (f.downloadedCount == before || synchronised || (Load(f.syncSatMask) & Bit(svid)) == 0) return rc;
  // A healthy ephemeris was stored.
  QkAgpsWordOr(cs.firstPosition.validEphemerisMask, Bit(svid));
  const u32 kind = d->currentSnapType;
  // With 4 required, the step from 3 to 4 downloads cancels the snap, but only a subframe snap,
  // and only if cancelWait shows that none was cancelled already.
  if (f.downloadedCount >= f.requiredCount && before >= 3 && before <= 254 &&
      (kind == kSnapTypeSubframeShort || kind == kSnapTypeSubframeLong) &&
      std::atomic_ref<u32>(cs.tow.cancelWait).load() == 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aFc");
    // Set before the hardware call, so the flag is already in place when the cancelled snap ends.
    std::atomic_ref<u8>(cs.tow.snapCancelled).store(1);
    u32 wait = 0;
    if (d->hardware != nullptr) QkHardwareSnapCancel(d->hardware, 0, &wait);
    // A reported wait of 0 is stored as 1, because 0 in this field means that no cancel has been
    // made.
    std::atomic_ref<u32>(cs.tow.cancelWait).store(wait != 0 ? wait : 1);
  }
  return rc;
}

// Best snap and measurement history -------------------------------------------------------------

int SaveBestResultsCond(void*, void* context, int, int) {
  static const char* const kFn = "SaveBestResultsCond";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const TQkRawResults& now = d->rawResults;
  const TQkRawResults& best = d->modeSteps.bestResults;
  const u32 sync = Load(d->coldStart.frames.syncSatMask);
  auto strong = [](const TQkRawResults& r) {
    u32 n = 0;
    for (u16 i = 0; i < r.count && i < kQkRawMeasurements; ++i) n += r.measurements[i].snr > 0.0f ? 1 : 0;
    return n;
  };
  // Snaps are compared first by satellites with synchronisation, then by those with a positive
  // SNR.
  const u32 nNow = strong(now), nBest = strong(best);
  const u32 sNow = CountInMask(now, sync), sBest = CountInMask(best, sync);
  u32 history = 0;
  if (d->measureHistory != nullptr) QkHistoryCount(d->measureHistory, &history);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGx,%d,%d,%d,%d,%d,%d", nNow, nBest, sNow,
                        sBest, history, best.count);
  // Equal counts favour the newer snap. With 4 synchronised in both, 5 strong now against 6 before
  // keeps the old one, and 6 against 6 replaces it.
  if (best.count == 0 || sNow > sBest || (sNow == sBest && nNow >= nBest)) return 1;
  // A weaker snap can replace the best only when there is no history, the best is more than 5 s
  // older, and the new one still has the required number of strong satellites.
  if (history != 0) return 0;
  s32 later = 0;
  QkTimeDiffSec(&now.time, &best.time, &later);
  if (later <= kBestSnapLaterS) return 0;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aGy,%d", later);
  return nNow >= d->coldStart.frames.requiredCount ? 1 : 0;
}

int SaveBestSnapRawResutls(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  // The record is copied under the lock so that another holder of it cannot meet a half-written
  // best result.
  QkLock(d->maintenanceSnapResultsLock);
  d->modeSteps.bestResults = d->rawResults;
  QkLockRelease(d->maintenanceSnapResultsLock);
  // Read before the overwrite: with ownWeek set, the week already established is kept and only the
  // rest of the time is taken from the snap.
  const u16 week = d->coldStart.syncTime.week;
  d->coldStart.syncTime = d->snapRequest.snapStart.time;
  if (d->coldStart.ownWeek != 0) d->coldStart.syncTime.week = week;
  return EQkOk;
}

int SaveMeasueHistory(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkRawResults& raw = d->rawResults;
  raw.time = d->snapRequest.snapStart.time;
  // Stamps the entry with the start of its block, so several blocks of one snap can be told apart
  // in the history.
  QkTimeAddMs(&raw.time, static_cast<s32>(d->snapBlockIndex * d->snapRequest.blockLength));
  const int rc = d->measureHistory != nullptr ? QkHistoryPush(d->measureHistory, &raw, sizeof raw)
                                              : EQkNullPointer;
  d->modeSteps.bestResultsPoint = d->snapRequest.snapStart;
  return rc;
}

// Counts the history entries with at least 3 satellites in the mask, stepping from index 0 to -1,
// -2 and so on, and stops at the limit. A missing history counts as 0 and is not an error.
int CountHistoryWithEphemeris(TQkAgpsData* d, u32 mask, u32 limit, u32* count) {
  if (d == nullptr || count == nullptr) return EQkNullPointer;
  *count = 0;
  u32 held = 0;
  if (d->measureHistory == nullptr || QkHistoryCount(d->measureHistory, &held) < 0) return EQkOk;
  for (u32 age = 0; age < held && *count < limit; ++age) {
    void* entry = nullptr;
    if (QkHistoryGet(d->measureHistory, -static_cast<s32>(age), &entry) < 0 || entry == nullptr) break;
    if (CountInMask(*static_cast<const TQkRawResults*>(entry), mask) > 2) ++*count;
  }
  return EQkOk;
}

// Checks that a snap has at least n measurements of satellites with a valid ephemeris. As long as
// no ephemeris is held, only n = 0 passes.
bool EphDownloadCheckSnapValidity(TQkAgpsData* d, const TQkRawResults* raw, u32 n) {
  if (d == nullptr || raw == nullptr) return false;
  const u32 mask = Load(d->coldStart.firstPosition.validEphemerisMask);
  if (mask == 0) return n == 0;
  return CountInMask(*raw, mask) >= n;
}

int RemoveSatellitesWithoutEph(TQkRawResults* raw, u32 mask) {
  return RemoveSatellitesWithoutEphemeris(raw, mask);
}

// The termination steps from here on hand back the previous result unchanged, so a state machine
// ends with the outcome of its last step.
int FindMoreSatellitesSMTermination(void*, void*, int previous) { return previous; }
int FirstNcfixSMTermination(void*, void*, int previous) { return previous; }
int LteFirstNcfixSMTermination(void*, void*, int previous) { return previous; }
int VerifySatellitesParamsSMTermination(void*, void*, int previous) { return previous; }
int LteVerifySatellitesParamsSMTermination(void*, void*, int previous) { return previous; }
int PerformPreSyncSnapSMTermination(void*, void*, int previous) { return previous; }
int HandleBlocksSMTermination(void*, void*, int previous) { return previous; }
int HandleSubFrameSMTermination(void*, void*, int previous) { return previous; }
int TrackSatsSMTermination(void*, void*, int previous) { return previous; }
int PreSyncSMTermination(void*, void*, int previous) { return previous; }
int DownloadEphDataSMTermination(void*, void*, int previous) { return previous; }
int EphDownloadTermination(void*, void*, int previous) { return previous; }
int AdditionNcfixSMTermination(void*, void*, int previous) { return previous; }
