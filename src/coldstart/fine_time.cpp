// The aided cold start's fine time synchronisation (see the header).
#include "coldstart/fine_time.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "coldstart/aided_detect.h"
#include "coldstart/coarse_time.h"
#include "coldstart/how_bias.h"
#include "coldstart/range_doppler.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "engine/calibration.h"
#include "engine/dpm.h"
#include "engine/fm_update.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "position/first_fix.h"
#include "position/geodesy.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "tracking/bit_detect.h"
#include "tracking/bit_sync.h"
#include "tracking/data_bits.h"
#include "tracking/how_correlation.h"
#include "tracking/nav_words.h"

namespace {

constexpr s32 kHowJobPriority = 3;
// The width of a channel's gate window in the correlator output. It is the row stride in
// CutStripFineTime, the low byte of the requested sample rate and the upper limit in
// FineTimeStripGate, so these change together.
constexpr u32 kGatesPerChannel = 15;
constexpr u32 kSamplesPerBlock = kQkFineTimeBlockMs / kQkFineTimeMsPerSample;  // 512
// Below this level SendSearchHowJob posts no job for the strongest satellite, and
// SingleSatellitesHowCorrelation refuses the strip instead of correlating noise.
constexpr float kMinStripSnr = 0.1f;
constexpr float kEmptySnapSnr = 0.5f;
constexpr u32 kHowBitInputs = 330;     // 33 bits of 2-ms samples: the HOW and the 3 bits before it
constexpr s32 kHowLeadSamples = 30;    // the bits before the HOW
constexpr s32 kSamplesPerBit = 10;
constexpr u32 kBitSyncSpanMs = 5120;
// FineTimeSyncTerminate compares with greater than, so a trouble count of 1 is tolerated and a
// count of 2 gives up the aided start.
constexpr u8 kTroubleLimit = 1;
constexpr double kBinsPerHz = 2.0 * 0.48828125;  // two FFT bins of 1024 points at 2 ms
// Results that end the block loop in HandleFineTimeBlockCond, whatever number of blocks is still
// outstanding.
constexpr int kHwErrors[] = {-4110, -4104, -4107};
// These four offsets divide the work pad for the bit steps: detected bits from 0, their qualities
// from 512, the input samples from 1024 and scratch memory from 2048. The 330 input samples of two
// bytes take 660 bytes, which fits the 1024 bytes before the scratch area. The bits must survive
// from FtsBitDetect to FindHow, so scratch users start at 2048.
constexpr u32 kBitDetectBitsOffset = 0;
constexpr u32 kBitDetectQualitiesOffset = 512;
constexpr u32 kBitDetectInputOffset = 1024;
constexpr u32 kBitDetectHeader = 2048;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
bool Aborted(const TQkAgpsData* d) { return QkAgpsAbortGet(d) == 1; }
// Tested on entry by most steps: an exit result from the step before is passed on, and an abort
// raised meanwhile is turned into the same result, so the machines' exit transitions handle both
// alike.
bool Leaving(const TQkAgpsData* d, int previous) { return previous == EQkExitMode || Aborted(d); }
u32 FmState(const TQkAgpsData* d) { return QkAgpsWordLoad(d->fmState); }
bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }
TQkFineTimeState& Fts(TQkAgpsData* d) { return d->coldStart.fineTime; }
// The byte is read atomically because the HOW job sets it while the block machine polls it. A set
// byte is not an error: the block steps return early and the collected strips are still used.
bool CancelRequested(const TQkAgpsData* d) {
  return std::atomic_ref<const u8>(d->snapCancelled).load() != 0;
}
// This decides which of two strategies runs: near the reference two agreeing satellites are enough
// and no first position is computed, while far from it more satellites are needed and
// InitialPosition may follow.
bool NearReference(const TQkAgpsData* d) { return d->refLocationError <= kQkFineTimeNearErrorM; }
void Log(int level, const char* fn, const char* format) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format);
}

const TQkSatAiding* AidingOf(const TQkAgpsData* d, int svid) {
  const TQkAidingList& a = d->snapRequest.aiding;
  const u16 n = std::min<u16>(a.count, kQkAidingEntries);
  for (u16 i = 0; i < n; ++i) {
    if (a.entries[i].svid == svid) return &a.entries[i];
  }
  return nullptr;
}

const TQkSnapChannel* ChannelOf(const TQkAgpsData* d, int svid) {
  const TQkSnapRequest& r = d->snapRequest;
  const u16 n = std::min<u16>(r.channelCount, kQkCorrChannels);
  for (u16 i = 0; i < n; ++i) {
    if (r.channels[i].svid == svid) return &r.channels[i];
  }
  return nullptr;
}

const TQkSatMeasurement* MeasurementOf(const TQkRawResults& raw, int svid) {
  const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    if (raw.measurements[i].svid == svid) return &raw.measurements[i];
  }
  return nullptr;
}

TQkStripJobSlot* SlotOf(TQkAgpsData* d, int svid) {
  // Passes 1 as the last argument, as CutStripFineTime does after block 0, to reach the slot
  // already taken for the satellite. An index outside the array becomes null, which callers must
  // test.
  const int j = GetJobIndex(d, svid, 1);
  return j >= 0 && j < static_cast<int>(kQkStripJobSlots) ? &d->modeSteps.stripJobs[j] : nullptr;
}

// The HOW of the subframe inside the snap: the grid point 2 s after the snap's whole seconds.
u32 HowTime(const TQkAgpsData* d) {
  return d->snapRequest.snapStart.time.seconds + static_cast<u32>(kQkFineTimeGridOffsetS);
}

s32 BinOffset(float dopplerDifferenceHz) {
  return static_cast<s32>(std::lround(dopplerDifferenceHz * kBinsPerHz));
}

// Cancels the rest of the running snap. The wait the capture needs goes into the cancel word
// that the hardware recovery reads: recovering from a cancel with no wait fails and resets
// the receiver, which loses the counter that ties the engine's time to the chip.
void CancelRestOfSnap(TQkAgpsData* d) {
  // The flag goes up before the hardware is told, so a block step that looks at it from here on
  // stops treating the snap as running.
  std::atomic_ref<u8>(d->snapCancelled).store(1);
  u32 wait = 0;
  QkHardwareSnapCancel(d->hardware, 0, &wait);
  std::atomic_ref<u32>(d->modeSteps.cancelWord).store(wait);
}

// Frees the strip slots the snap's blocks reserved (not the ones a job holds).
void FreeStripSlots(TQkAgpsData* d) {
  for (TQkStripJobSlot& slot : d->modeSteps.stripJobs) {
    if (QkJobStateGet(&slot.job) == EQkJobStateReserved) QkJobStateSet(&slot.job, EQkJobStateFree);
  }
}

// The correlation of one strip with the predicted HOW bits: 0 with the outputs, else the
// correlation's error or -3 for a HOW too near the strip start.
int CorrelateStrip(const TQkAgpsData* d, const TQkStripJobSlot& slot, u32 blocks, const s8* bits,
                   float dopplerDifference, void* pad, u32 padSize, f32* weight, f32* timeMs,
                   f32* freq, f32* margin, s8* channelOffset) {
  (void)d;
  // Earlier steps leave bits, samples and scratch data in the same pad, so it is cleared before
  // each correlation.
  std::memset(pad, 0, padSize);
  f32 level = slot.snr;
  // The sample count is limited to what the strip array can hold. Two blocks of 512 samples give
  // 1024 samples, each holding the neighbouring gates side by side.
  const s32 samples = static_cast<s32>(std::min<u32>(blocks * kSamplesPerBlock, kQkStripGateValues / kQkStripGates));
  int rc = HOW_Correlation(pad, padSize, reinterpret_cast<const s8*>(slot.strip.gates), 1,
                           kQkStripGates, kQkStripGates, samples, kQkFineTimeMsPerSample, bits,
                           BinOffset(dopplerDifference), slot.range, level, weight, timeMs, freq,
                           margin, channelOffset);
  // The comparison is written negated so that a NaN time is refused as well as one at or below the
  // minimum.
  if (rc >= 0 && !(*timeMs > kQkHowMinTimeOffsetMs)) rc = EQkGeneralError;
  return rc;
}

}  // namespace

// Picks the gate nearest the measured code phase, where gates lie half a chip apart and go down in
// code phase from the channel's own. With the channel at 10.0 and a measurement of 5.2 the
// distance is 4.8 chips, 2 x 4.8 + 0.5 is 10.1, and the result is gate 10. Gates 1 to 13 are
// accepted; anything else gives -1.
int FineTimeStripGate(double channelCodePhase, double measuredCodePhase) {
  double dd = channelCodePhase - measuredCodePhase;
  // Code phases wrap at 1023 chips: channel 1.0 and measurement 1022.0 differ by -1021, which
  // becomes 2 chips and gate 4. A measurement slightly above the channel's phase wraps to nearly
  // 1023 and is refused as outside the window.
  if (dd < 0.0) dd += 1023.0;
  const int g = static_cast<int>(2.0 * dd + 0.5);
  return g >= 1 && g <= static_cast<int>(kGatesPerChannel) - 2 ? g : -1;
}

// ---- FineTimeSyncSM: the snap and its blocks ----------------------------------------------

int FineTimeSyncInitialize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkColdStartState& s = d->coldStart;
  QkAgpsWordClear(d->fmState, kQkFmStateEphemerisWanted);
  // The detection job is stopped before the results it supplied are replaced or reused below.
  QkAidedStopDetectionJob(d);
  QkAgpsSendStatus(d, "Fine-TS");
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                 "***** ***** ***** ***** Starting Fine Time Sync ***** ***** ***** *****\n");
  if (s.coarseFailures != 0) {
    // Code phases shifted by a refused coarse-time fix are dropped for the detection's own.
    QkLock(d->aidedNcfixResultsLock);
    d->rawResults.count = 0;
    QkLockRelease(d->aidedNcfixResultsLock);
    CopyResultsFromNcfixSharedBuffer(d, &s.aidedJob.request.aiding);
  }
  d->snapBlockIndex = 0;
  s.coarseFailures = 0;
  // A block count left from an earlier run would be taken by SingleSatellitesHowCorrelation as the
  // length at which the HOW was found, and the new strips would be correlated over the wrong span.
  Fts(d).howJobBlocks = 0;
  Fts(d).howJobFlag = 0;
  // Far from the reference one more satellite is asked for than near it, five instead of four.
  d->minSatsForSuccess = NearReference(d) ? 4 : 5;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aZd,%u,%u,%u", d->rawResults.count,
                        d->refLocationError, d->minSatsForSuccess);
  return EQkOk;
}

// Fills the snap request for a correlation capture delivered in blocks. It has to run before
// FineTimeSyncRequestSnap, and it also resets the block counters and the cancel byte that the
// block steps rely on.
int FineTimeSyncPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  d->currentSnapType = kQkSnapTypeNone;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = kQkFineTimeSnapMs;
  r.blockLength = kQkFineTimeBlockMs;
  r.requestedLength = kQkFineTimeBlockMs;
  r.gridPeriod = kQkFineTimeGridPeriod;
  r.gridOffset = kQkFineTimeGridOffsetS;
  r.sampleFormat = 0;
  // The word holds two values: the high byte is the milliseconds per output sample, which
  // CutStripFineTime reads back with a shift by 8, and the low byte is the gate count. With 2 in
  // the high byte the word becomes 0x020F.
  r.sampleRate = static_cast<u16>((r.sampleRate & 0xFF00u) | kGatesPerChannel);
  r.normalisationFlag = 0;
  d->snapBlockCount = kQkFineTimeSnapMs / kQkFineTimeBlockMs;
  d->snapBlockIndex = 0;
  // A cancel left from the previous snap would end the block loop at its first pass and make the
  // strip cutting return without data.
  std::atomic_ref<u8>(d->snapCancelled).store(0);
  return previous;
}

int FineTimeSyncRequestSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  return FmRequestSnap(d, 0, FineTimeSyncAidingHelper);
}

// Decides whether another block is handled. The pass number becomes the block index used for strip
// positions and block times, so it is stored before any of the later tests can end the loop.
int HandleFineTimeBlockCond(void*, void* context, int pass, int previous) {
  TQkAgpsData* d = Data(context);
  if (Aborted(d)) return 0;
  const TQkSnapRequest& r = d->snapRequest;
  if (r.blockLength == 0 || r.snapLength == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aZe,%u,%u", r.blockLength, r.snapLength);
    return 0;
  }
  // Rounds up so that a shorter last block counts: 5000 ms in blocks of 1024 ms gives 5 passes.
  const u32 n = (r.snapLength + r.blockLength - 1) / r.blockLength;
  d->snapBlockIndex = static_cast<u16>(pass);
  for (int e : kHwErrors) {
    if (previous == e) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aZf,%d", previous);
      return 0;
    }
  }
  if (CancelRequested(d)) {
    // The block count is cut down to the current index, so FineTimeSyncTerminate finds no
    // outstanding blocks and does not cancel the hardware a second time.
    d->snapBlockCount = d->snapBlockIndex;
    return 0;
  }
  return static_cast<u32>(pass) < n ? 1 : 0;
}

// Searches the new block for satellites and makes the result the current raw results, from which
// CutStripFineTime then takes the code phases. It must therefore run before the strips are cut. A
// failed search leaves the earlier results in place and still returns success, so the strips can
// follow the last known code phases.
int CutStripStcNc(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  if (CancelRequested(d)) return EQkOk;
  TQkSnapRequest& r = d->snapRequest;
  if (d->coldStart.agcTimeSwitch != 0) {
    s32 agc = 0;
    QkHardwareAgcTime(d->hardware, &agc, 0, 0);
  }
  TQkAgpsTime blockTime = r.snapStart.time;
  // Moves the snap's start time to the start of this block: block 2 of 1024 ms blocks begins 2.048
  // s into the snap.
  QkTimeAdd(&blockTime, static_cast<double>(d->snapBlockIndex) * r.blockLength * 1e-3);
  TQkRawResults found{};
  const int rc = QkAidedCorrelationSearch(d, d->coldStart.blockBuffer, static_cast<u16>(r.blockLength),
                                          blockTime, &found);
  if (rc >= 0) {
    // The search fills a fresh structure, so the state and the drift estimate are carried over by
    // hand; replacing the raw results without this would lose them.
    found.state = d->rawResults.state;
    found.driftEstimate = d->rawResults.driftEstimate;
    QkLock(d->aidedNcfixResultsLock);
    d->rawResults = found;
    QkLockRelease(d->aidedNcfixResultsLock);
    QkAgpsSaveMasurmentTrace(d, found.measurements, &found.time, found.count);
  }
  QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &r.aiding, 1);
  return EQkOk;
}

// Copies from the correlator block, for each usable channel, the gate at the measured code phase
// and its neighbours into that satellite's strip. Called once per block, it builds a continuous
// strip over the snap that the HOW correlation, the bit synchronisation and the bit detection read
// later.
int CutStripFineTime(void*, void* context, int previous) {
  static const char* const kFn = "CutStripFineTime";
  TQkAgpsData* d = Data(context);
  const u8* block = d->coldStart.blockBuffer;
  if (block == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  if (CancelRequested(d)) return previous;
  const TQkSnapRequest& r = d->snapRequest;
  // The lower limit of 1 keeps the division below defined when the high byte is zero.
  const u32 msPerSample = std::max<u32>(r.sampleRate >> 8, 1);
  const u32 outputs = r.blockLength / msPerSample;
  const u32 k = d->snapBlockIndex;
  // The write position follows the block index and not the slot's own count, so a skipped block
  // does not shift the later ones in time. At 512 outputs of three gates, block 2 starts at value
  // 3072.
  const u32 o = outputs * kQkStripGates * k;
  const u16 channels = std::min<u16>(r.channelCount, kQkCorrChannels);
  const size_t rowValues = static_cast<size_t>(channels) * kGatesPerChannel;
  const s16* rows = reinterpret_cast<const s16*>(block);
  for (u16 c = 0; c < channels; ++c) {
    const TQkSnapChannel& ch = r.channels[c];
    // The noise reference channel carries no satellite to decode, so it takes no strip slot.
    if (!ValidSvid(ch.svid) || ch.svid == r.noiseReferenceSvid) continue;
    // Block 0 asks for a slot with 0 as the last argument, later blocks with 1, so that the strip
    // keeps growing in the slot taken at the start.
    const int j = GetJobIndex(d, ch.svid, k == 0 ? 0 : 1);
    if (j < 0 || j >= static_cast<int>(kQkStripJobSlots)) continue;
    TQkStripJobSlot& slot = d->modeSteps.stripJobs[j];
    // The time, satellite number and Doppler describe the whole strip and are fixed at block 0.
    // The time is the snap start moved to the subframe grid, and the Doppler is the one the
    // channel was correlated with, which SendSearchHowJob subtracts from the latest measurement.
    if (k == 0) {
      slot.snapTime = r.snapStart.time;
      QkTimeAdd(&slot.snapTime, kQkFineTimeGridOffsetS);
      slot.svid = ch.svid;
      slot.doppler = ch.doppler;
    }
    const TQkSatAiding* a = AidingOf(d, ch.svid);
    const TQkSatMeasurement* m = MeasurementOf(d->rawResults, ch.svid);
    if (a == nullptr || m == nullptr) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aZg,%d,%d,%d", ch.svid, a != nullptr, m != nullptr);
      continue;
    }
    // The expected range is kept from block 0, since the correlation's time offset refers to it,
    // while the signal level and code phase below follow the newest measurement.
    if (k == 0) slot.range = a->range;
    slot.snr = m->snr;
    slot.codePhase = m->codePhase;
    // Only a gate whose two neighbours lie in the same channel is cut: a gate at either end
    // of the window would take a value of the next channel (or run past the block).
    const int g = FineTimeStripGate(ch.codePhase, m->codePhase);
    if (g < 0 || o + kQkStripGates * outputs + kQkStripGates > kQkStripGateValues) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aZh,%d,%f,%f,%u", ch.svid,
                            ch.codePhase, static_cast<double>(m->codePhase), o);
      continue;
    }
    // Points at the gate before the chosen one. For channel 2 and gate 5 this is 2 x 15 + 5 - 1 =
    // 34, so the values at 34, 35 and 36 of each row are copied and the chosen gate ends up in the
    // middle.
    const size_t first = static_cast<size_t>(c) * kGatesPerChannel + static_cast<size_t>(g) - 1;
    for (u32 i = 0; i < outputs; ++i) {
      std::memcpy(&slot.strip.gates[o + kQkStripGates * i], rows + i * rowValues + first,
                  kQkStripGates * sizeof(s16));
    }
    // Counted after the copy, so a block skipped by one of the tests above adds nothing to the
    // length that the later correlation uses.
    ++slot.blockCount;
  }
  return previous;
}

// Allows one HOW job at a time while the snap is running. The flag is raised here, before the job
// exists, and HandleFtsDetectHow lowers it through its done helper, so a slow job holds back the
// posting after the next block.
int SendSearchHowJobCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  TQkFineTimeState& f = Fts(d);
  const TQkSnapRequest& r = d->snapRequest;
  if (std::atomic_ref<u8>(f.howJobFlag).load() != 0 || CancelRequested(d) || r.blockLength == 0) return 0;
  const u32 k = d->snapBlockIndex + 1u;
  const u32 n = r.snapLength / r.blockLength;
  // The job is worth posting while stopping early would still save time, so the end of the snap is
  // left out. In a snap of 5 blocks k may be 1, 2 or 3, which are the block indexes 0 to 2.
  if (!(k + 1 < n && r.blockLength * k >= kQkFineTimeBlockMs)) return 0;
  std::atomic_ref<u8>(f.howJobFlag).store(1);
  return 1;
}

// Posts a HOW search on the strongest satellite's strip while the snap goes on. The strip is
// copied into a slot of its own, because CutStripFineTime keeps appending to the original while
// the job reads. A refused posting is logged and the snap simply continues to its planned end.
int SendSearchHowJob(void*, void* context, int previous) {
  static const char* const kFn = "SendSearchHowJob";
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  if (CancelRequested(d)) return EQkOk;
  const TQkRawResults& raw = d->rawResults;
  const TQkSatMeasurement* best = nullptr;
  const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    // The strict comparison keeps the first of several equally strong satellites.
    if (best == nullptr || raw.measurements[i].snr > best->snr) best = &raw.measurements[i];
  }
  if (best == nullptr || best->snr < kMinStripSnr) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aZi,%u", n);
    return EQkGeneralError;
  }
  TQkStripJobSlot* strip = SlotOf(d, best->svid);
  if (strip == nullptr) return EQkOk;
  // Satellite number 0 asks for a slot that belongs to no satellite's strip; it holds the job's
  // copy.
  const int j = GetJobIndex(d, 0, 0);
  if (j < 0 || j >= static_cast<int>(kQkStripJobSlots)) return EQkOk;
  TQkStripJobSlot& job = d->modeSteps.stripJobs[j];
  const TQkSnapRequest& r = d->snapRequest;
  job.job.type = kQkHowJobType;
  job.job.priority = kHowJobPriority;
  job.svid = best->svid;
  // This is the plain snap start, unlike the strip's own time, which already includes the grid
  // offset. HandleFtsDetectHow adds the offset itself, so copying the strip's time here would
  // count it twice.
  job.snapTime = r.snapStart.time;
  job.blockCount = static_cast<u16>(d->snapBlockIndex + 1u);
  job.doppler = best->doppler;
  // The strip was correlated at the Doppler stored at block 0; the difference from the newest
  // measurement tells the correlation where in frequency to look.
  job.dopplerOffset = best->doppler - strip->doppler;
  job.snr = best->snr;
  job.range = strip->range;
  // Six bytes are three gates of two bytes, and half the block length is its number of 2-ms
  // samples. One block of 1024 ms takes 512 x 6 = 3072 bytes, and the size of the strip is the
  // upper limit.
  const size_t bytes = std::min<size_t>(static_cast<size_t>(job.blockCount) * (r.blockLength / 2) * 6,
                                        sizeof job.strip);
  std::memcpy(job.strip.gates, strip->strip.gates, bytes);
  // The state changes before the posting, because the executor may take up the job at once and
  // FreeStripSlots releases slots that are merely reserved. If the posting fails, the slot is
  // freed here since no job will do so.
  QkJobStateSet(&job.job, EQkJobStateQueued);
  const int rc = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &job.job) : EQkNullPointer;
  if (rc < 0) {
    QkJobStateSet(&job.job, EQkJobStateFree);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aZj,%d", rc);
  }
  return EQkOk;
}

// Reached after a failed step as well as after a complete block. Moving the index past the handled
// block lets FineTimeSyncTerminate compare it with the block count and see whether the snap still
// has blocks to come.
int HandleFineTimeBlockSMTerminate(void*, void* context, int previous) {
  ++Data(context)->snapBlockIndex;
  return previous;
}

int AidedDummy(void*, void*, int previous) { return previous; }

// Ends the fine time synchronisation on every route through the machine: stops an unfinished snap,
// waits for the HOW jobs, releases the strips and restores the thread priority. Success needs both
// a found HOW and a reference position that is near by now, so a far start whose first position
// failed still reports a failed correlation.
int FineTimeSyncTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  TQkFineTimeState& f = Fts(d);
  const bool failed = previous < 0 || Aborted(d);
  // The snap is cancelled just when blocks are outstanding and nobody has cancelled it yet, for
  // instance after a failure at block 2 of 5.
  if (failed && d->snapBlockIndex < d->snapBlockCount && !CancelRequested(d) &&
      d->snapRequest.captureMode == kQkCaptureCorrelation) {
    CancelRestOfSnap(d);
  }
  // The wait comes before the slots are released, since a job may still be reading its strip copy.
  if (d->jobsExecutor != nullptr) QkJobsExecutorWaitForJobs(d->jobsExecutor, kQkHowJobType, kQkHowJobType);
  FreeStripSlots(d);
  FmSetBasePriority(d, d->basePriority);
  FmDpmStop(d, d->fmThread);
  // The count is cleared before leaving for the autonomous start, so a later aided attempt begins
  // with a new allowance.
  if (f.troubleCount > kTroubleLimit) {
    Log(QKLOG_WARNING, __func__, "aZk");
    f.troubleCount = 0;
    f.noLastPosition = 0;
    ExitToAutonomous(d);
  }
  if (f.howFound == 0) ResetHardwareOnEmptySnap(d, &d->rawResults, kEmptySnapSnr);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aZl,%d,%u,%u", previous, f.howFound,
                        d->refLocationError);
  // An earlier failure keeps its own code; an abort that arrived after a successful step is
  // reported as the exit result.
  if (failed) return previous < 0 ? previous : EQkExitMode;
  return f.howFound != 0 && NearReference(d) ? previous : EQkSpHowCorrelationFailed;
}

// ---- job 18 --------------------------------------------------------------------------------

int HandleFtsDetectHow(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  static const char* const kFn = "HandleFtsDetectHow";
  TQkAgpsData* d = static_cast<TQkAgpsData*>(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  TQkFineTimeState& f = Fts(d);
  // Lowers the job flag on the way out, so that SendSearchHowJobCond may let another job be posted
  // after a later block. New exits added below need to use it too.
  auto done = [&](int rc) {
    std::atomic_ref<u8>(f.howJobFlag).store(0);
    return rc;
  };
  // The job descriptor is the slot's job member, whose address SendSearchHowJob posted, so the
  // strip and its description are reached from the same pointer.
  auto* slot = reinterpret_cast<TQkStripJobSlot*>(job);
  if (QkJobCancelGet(job) != 0) return done(EQkExitMode);
  if (CancelRequested(d)) return done(EQkOk);
  const TQkSnapChannel* ch = ChannelOf(d, slot->svid);
  if (AidingOf(d, slot->svid) == nullptr || ch == nullptr || workPad == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aZm,%d", slot->svid);
    return done(EQkGeneralError2);
  }
  s8 bits[kQkPredictedBytes] = {};
  u8 valid = 0;
  const s8 spoof = QkAgpsConfigLoad(d).spoofBit;  // a copy: the flow manager may apply a change
  // The predicted bits are for the subframe on the grid point after the snap start, as HowTime
  // gives for the later correlation, and for this satellite's number.
  int rc = DataBitsGenerator(slot->snapTime.seconds + static_cast<u32>(kQkFineTimeGridOffsetS),
                             static_cast<u8>(spoof), slot->svid, 0, nullptr, bits, &valid);
  // A generator that succeeds without valid bits is treated as an error, since correlating with
  // empty bits would mean nothing.
  if (rc < 0 || valid == 0) return done(rc < 0 ? rc : EQkGeneralError);
  if (QkJobCancelGet(job) != 0) return done(EQkExitMode);
  f32 weight = 0, timeMs = 0, freq = 0, margin = 0;
  s8 offset = 0;
  rc = CorrelateStrip(d, *slot, slot->blockCount, bits, slot->dopplerOffset, workPad, workPadSize,
                      &weight, &timeMs, &freq, &margin, &offset);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aZn,%d,%d,%u,%f", slot->svid, rc,
                        slot->blockCount, static_cast<double>(timeMs));
  // The exchange makes sure that the hardware is cancelled by the one who raises the flag first.
  // If the flow thread cancelled in the meantime, the job leaves the hardware and the wait word
  // alone.
  if (rc >= 0 && std::atomic_ref<u8>(d->snapCancelled).exchange(1) == 0) {
    // The HOW is found: the rest of the snap is not needed (the block machine ends the block
    // count at its own block when it sees the cancel).
    u32 wait = 0;
    QkHardwareSnapCancel(d->hardware, 0, &wait);
    std::atomic_ref<u32>(d->modeSteps.cancelWord).store(wait);
    // The length at which the HOW was found is kept, and SingleSatellitesHowCorrelation then uses
    // it for the strips of the other satellites.
    std::atomic_ref<u16>(f.howJobBlocks).store(slot->blockCount);
  }
  return done(rc);
}

// ---- the HOW correlation of every strip ----------------------------------------------------

int FindCorrelationSMCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (Aborted(d)) return 0;
  // At least two satellites are needed near the reference and three far from it, matching the
  // group sizes that the correlation loop and InitialPositionSMCond look for.
  return d->rawResults.count > (NearReference(d) ? 1u : 2u) ? 1 : 0;
}

int FindCorrelationSMInitialize(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  TQkFineTimeState& f = Fts(d);
  // The correlation of every strip runs on "_FM_" itself: raised, on the first-fix base.
  FmDpmStop(d, d->fmThread);
  FmDpmStart(d, d->fmThread, kQkFmRaisedLevel, 0, kQkFmRaisedImportance);
  FmSetBasePriority(d, d->basePriority1);
  u8 valid = 0;
  std::memset(f.predictedBits, 0, sizeof f.predictedBits);
  // Generated once with satellite number 0 and shared by the strips of all satellites, where the
  // job above generates the bits for its own satellite.
  const int rc = DataBitsGenerator(HowTime(d), static_cast<u8>(d->config.spoofBit), 0, 0, nullptr,
                                   f.predictedBits, &valid);
  std::memcpy(d->snapRequest.wipeOffBits, f.predictedBits, sizeof f.predictedBits);
  f.tableIndex = 0;
  // Success without valid bits becomes a general error, so the prediction is not reported as
  // usable.
  return rc < 0 ? rc : (valid != 0 ? EQkOk : EQkGeneralError);
}

// The pass number selects the satellite, and the same index is used for the raw measurement and
// the correlation table. The loop is limited by both the number of measurements and the size of
// the table.
int CorrelateHowSMCond(void*, void* context, int pass, int) {
  TQkAgpsData* d = Data(context);
  if (Aborted(d)) return 0;
  TQkFineTimeState& f = Fts(d);
  f.tableIndex = static_cast<u16>(pass);
  const u32 n = std::min<u32>(d->rawResults.count, kQkHowCorrEntries);
  if (static_cast<u32>(pass) >= n) return 0;
  // Near the reference two agreeing satellites give the time. Far from it every satellite is
  // correlated: the first position from the HOW offsets needs a group of three or more.
  return f.howFound == 0 || f.groupCount < 2 || !NearReference(d) ? 1 : 0;
}

// Correlates one satellite's strip with the predicted HOW bits and stores the time offset and its
// quality in the table entry of the same index. The later steps, from the bias to the first
// position, work from this table. After a failed correlation the entry keeps its former values
// apart from the strip length.
int SingleSatellitesHowCorrelation(void*, void* context, int previous) {
  static const char* const kFn = "SingleSatellitesHowCorrelation";
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkFineTimeState& f = Fts(d);
  const u16 i = f.tableIndex;
  if (i >= kQkHowCorrEntries || i >= d->rawResults.count) return EQkOutOfBounds;
  const TQkSatMeasurement& m = d->rawResults.measurements[i];
  const TQkSatAiding* a = AidingOf(d, m.svid);
  TQkStripJobSlot* slot = SlotOf(d, m.svid);
  if (a == nullptr || slot == nullptr) return EQkGeneralError2;
  const TQkSnapChannel* ch = ChannelOf(d, m.svid);
  if (ch == nullptr || slot->snr < kMinStripSnr) return EQkGeneralError;
  const u16 jobBlocks = std::atomic_ref<u16>(f.howJobBlocks).load();
  // If the job found the HOW at 2 blocks while a strip had grown to 3, the strip is still
  // correlated over 2, so that satellites are compared over the same span. Without a job result
  // the strip's own length applies.
  const u32 blocks = jobBlocks != 0 ? jobBlocks : slot->blockCount;
  TQkHowCorrEntry& e = f.table[i];
  e.stripBlocks = static_cast<s16>(blocks);
  f32 weight = 0, timeMs = 0, freq = 0, margin = 0;
  s8 offset = 0;
  const int rc = CorrelateStrip(d, *slot, blocks, f.predictedBits, m.doppler - ch->doppler,
                                d->workPad, d->workPadSize, &weight, &timeMs, &freq, &margin, &offset);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aZo,%d,%d,%u,%f,%f", m.svid, rc, blocks,
                        static_cast<double>(timeMs), static_cast<double>(weight));
  if (rc < 0) return rc;
  e.svid = static_cast<s8>(m.svid);
  e.weight = weight;
  e.freqIndex = freq;
  e.margin = margin;
  e.channelOffset = offset;
  e.codePhase = m.codePhase;
  e.range = a->range;
  // The entry starts as excluded and leaves that state when FindHow has tried to decode its HOW.
  // InitialPosition skips entries that are still excluded.
  e.howState = kQkHowExcluded;
  // The strip's range is the aiding list's expected range, a pseudorange that already holds
  // the satellite's clock correction (range - c x correction): the correlation's time offset
  // is free of it, and taking the correction off once more would count it twice.
  e.timeOffsetMs = timeMs;
  f.howCorrelated = 1;
  return EQkOk;
}

int CheckHowCorrelationCond(void*, void* context, int, int) { return Fts(Data(context)).howCorrelated; }

// Derives a common clock bias from the offsets collected so far. The found flag is read after the
// call, and the bias is taken over just when it is set, so an undecided table does not disturb the
// time correction prepared for AidedUpdateBias.
int CheckHowCorrelation(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkFineTimeState& f = Fts(d);
  s32 bias = 0;
  const int rc = QkHowBiasFromTable(&f, f.tableIndex, d->refLocationError, d->snapRequest.snapLength, &bias);
  if (f.howFound != 0) {
    f.biasMs = bias;
    d->coldStart.fineTimeMs = bias;
    d->coldStart.fineTimeNs = 0;
  }
  return rc;
}

int FtsBitSyncCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  return !Aborted(d) && !NearReference(d) ? 1 : 0;
}

// Measures where the bit edges fall in the strip and stores the result in the satellite's table
// entry. The samples and the synchroniser's memory lie from offset 2048 of the pad, which leaves
// the input prepared by FtsCopyTheBits intact when this runs between the copy and the bit
// detection.
int FtsBitSync(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkFineTimeState& f = Fts(d);
  const u16 i = f.tableIndex;
  if (i >= kQkHowCorrEntries || i >= d->rawResults.count) return EQkOutOfBounds;
  TQkStripJobSlot* slot = SlotOf(d, d->rawResults.measurements[i].svid);
  if (slot == nullptr || d->workPad == nullptr) return EQkOutOfBounds;
  // The middle gate's samples, one (I, Q) pair per 2 ms, for the bit synchronisation.
  const u32 samples = std::min<u32>(static_cast<u32>(slot->blockCount) * kSamplesPerBlock, kQkStripGateValues / kQkStripGates);
  const u32 need = samples * sizeof(s16);
  // Both the copied samples and the synchroniser's own memory must fit behind the header. Three
  // blocks are 1536 samples, so 3072 bytes are needed before that memory begins.
  if (d->workPadSize < kBitDetectHeader + need + BitSync_MemSize()) return EQkOutOfBounds;
  auto* middle = reinterpret_cast<s16*>(d->workPad + kBitDetectHeader);
  for (u32 k = 0; k < samples; ++k) middle[k] = slot->strip.gates[kQkStripGates * k + 1];
  s16 quality = 0;
  // The span is limited to the samples present: three blocks cover 3072 ms, below the limit of
  // 5120 ms.
  f.table[i].bitEdgeMs = BitSync(reinterpret_cast<const u8*>(middle), slot->svid, 0, 0.0f,
                                 static_cast<int>(std::min<u32>(kBitSyncSpanMs, samples * kQkFineTimeMsPerSample)),
                                 kQkFineTimeMsPerSample, d->workPad + kBitDetectHeader + need, &quality);
  return EQkOk;
}

int FtsBitDetectInitialize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  return d->workPad != nullptr && d->workPadSize >= kBitDetectHeader + BitDetectMemSize() ? previous : EQkNoMemory;
}

// Cuts the samples of the HOW and the three bits before it out of the strip for the bit detection.
// The place comes from the correlation's time offset and the satellite's range, so it needs a
// table entry filled by SingleSatellitesHowCorrelation.
int FtsCopyTheBits(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkFineTimeState& f = Fts(d);
  const u16 i = f.tableIndex;
  if (i >= kQkHowCorrEntries || i >= d->rawResults.count || d->workPad == nullptr) return EQkOutOfBounds;
  const TQkHowCorrEntry& e = f.table[i];
  TQkStripJobSlot* slot = SlotOf(d, d->rawResults.measurements[i].svid);
  if (slot == nullptr) return EQkOutOfBounds;
  if (!(e.timeOffsetMs > kQkHowMinTimeOffsetMs)) return EQkGeneralError;
  s32 at = 0;
  if (SatelliteHowBiasCalc(&at, e.timeOffsetMs, e.range, kQkFineTimeMsPerSample) < 0) return EQkGeneralError;
  // Goes back 30 samples, which is three bits of 20 ms, so that the decoder also gets the bits in
  // front of the word.
  at -= kHowLeadSamples;
  const s32 available = static_cast<s32>(std::min<u32>(static_cast<u32>(e.stripBlocks) * kSamplesPerBlock,
                                                       kQkStripGateValues / kQkStripGates));
  // The whole piece must lie in the correlated part of the strip. With one block of 512 samples
  // the start may be at most 182.
  if (at < 0 || at + static_cast<s32>(kHowBitInputs) > available) return EQkOutOfBounds;
  auto* input = reinterpret_cast<s16*>(d->workPad + kBitDetectInputOffset);
  // The correlation reports the better gate relative to the middle one: -1, 0 and 1 select gates
  // 0, 1 and 2, and the clamp keeps other values inside the strip.
  const int gate = std::clamp<int>(1 + e.channelOffset, 0, kQkStripGates - 1);
  for (u32 k = 0; k < kHowBitInputs; ++k) {
    input[k] = slot->strip.gates[kQkStripGates * static_cast<u32>(at + static_cast<s32>(k)) + static_cast<u32>(gate)];
  }
  return EQkOk;
}

// Turns the 330 samples into bits and qualities, ten samples to a bit. The number of bits is
// handed to FindHow through the table entry's reserved byte, limited to 255, and a failed
// detection stores 0.
int FtsBitDetect(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (previous < 0) return previous;
  u8* pad = d->workPad;
  TQkBitDetectParams params{pad + kBitDetectInputOffset, static_cast<s32>(kHowBitInputs), 0.0f, kSamplesPerBit};
  TQkBitDetectOutput out{};
  out.bits = pad + kBitDetectBitsOffset;
  out.qualities = reinterpret_cast<s8*>(pad + kBitDetectQualitiesOffset);
  // Clears the bits and qualities but stops at offset 1024, where the input samples begin.
  std::memset(pad, 0, kBitDetectInputOffset);
  const int rc = BitDetectMngr(pad + kBitDetectHeader, d->workPadSize - kBitDetectHeader, &params, 1, &out);
  Fts(d).table[Fts(d).tableIndex].reserved2[0] = rc >= 0 ? static_cast<u8>(std::min<u16>(out.count, 255)) : 0;
  return rc;
}

// Decodes the HOW from the detected bits and records the outcome as the entry's state. A parity
// failure or another time is a finding about the satellite and not an error of the step, so the
// result is success in these cases; a failure of the detection is passed on and leaves the state
// unchanged.
int FindHow(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  TQkFineTimeState& f = Fts(d);
  const u16 i = f.tableIndex;
  if (i >= kQkHowCorrEntries) return EQkOutOfBounds;
  TQkHowCorrEntry& e = f.table[i];
  if (previous < 0) return previous;
  u8* pad = d->workPad;
  const s32 count = e.reserved2[0];
  TQkAgpsTime decoded{};
  s16 at = 0;
  u8 quality = 0;
  // The decoder's buffer starts at the scratch offset, so clearing it does not touch the bits and
  // qualities that are passed in below.
  std::memset(pad + kBitDetectHeader, 0, d->workPadSize - kBitDetectHeader);
  const int rc = QKExtractHOWWordOnly(reinterpret_cast<TQkNavBitBuffer*>(pad + kBitDetectHeader),
                                      d->workPadSize - kBitDetectHeader, &d->decodeLimits, HowTime(d),
                                      count, pad + kBitDetectBitsOffset, pad + kBitDetectQualitiesOffset,
                                      &decoded, &at, &quality);
  e.minBitQuality = quality;
  // Three outcomes are kept apart: the expected time was decoded, a HOW with a different time was
  // decoded, or no valid word came out. Other errors of the decoder fall under the last.
  e.howState = rc == 0 ? kQkHowVerified : (rc == kSpNavTime ? kQkHowOtherTime : kQkHowParityFailure);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aZp,%d,%d,%d,%u", e.svid, rc, e.howState, quality);
  return EQkOk;
}

int FtsBitDetectTerminate(void*, void*, int previous) { return previous; }

int UpdateCorrelationFlags(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkFineTimeState& f = Fts(d);
  QkHowUpdateCorrelationFlags(&f, &d->rawResults);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aZq,%s,%d,%u",
                        f.howFound != 0 ? "Success" : "Failed", f.groupCount, f.troubleCount);
  return EQkOk;
}

int AidedUpdateBiasCond(void*, void* context, int, int) { return Fts(Data(context)).howFound; }

// Applies the bias found by the HOW correlation to the engine's time. The calibration point, the
// raw results, the shared detection results, the system clock and the satellite list have to move
// by the same amount; one left behind would be inconsistent with the others by that shift.
int AidedUpdateBias(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  TQkColdStartState& s = d->coldStart;
  const s32 ms = s.fineTimeMs;
  const s32 ns = s.fineTimeNs;
  // The bias is measured against the grid offset of 2 s: a bias of 1990 ms gives a shift of 0.010
  // s, which goes to the clock as 10000 microseconds.
  const double shiftS = kQkFineTimeGridOffsetS - (ms * 1e-3 + ns * 1e-9);
  // The snapshot that the snap starts are computed from is a counter value with its time:
  // shifted by the bias it is the corrected calibration. It is taken as it is rather than
  // read again from the counter, which a receiver reset after the cancelled snap may have
  // left unreadable for a moment.
  TQkHwTimePoint point = d->calibrationSnapshot;
  ClkAddBias(&point.time, ns, ms, kQkFineTimeGridOffsetS);
  QkLock(d->aidedNcfixResultsLock);
  ClkAddBias(&d->rawResults.time, ns, ms, kQkFineTimeGridOffsetS);
  // The detection's results are read again by the fixes that follow: their time moves too.
  ClkAddBias(&s.ncfixShared.time, ns, ms, kQkFineTimeGridOffsetS);
  QkLockRelease(d->aidedNcfixResultsLock);
  QkTimeAdjust(static_cast<s32>(std::lround(shiftS * 1e6)));
  d->lastHardwareTime = point.time;
  QkSatellitesListBiasUpdate(d, ns, ms, kQkFineTimeGridOffsetS);
  // Cleared once applied, so the same bias is not added again by a later pass.
  s.fineTimeMs = 0;
  const int rc = UpdateCalibrationTimeMS(d, point, 1);
  // Later snap starts are computed from this snapshot, so it takes the corrected point together
  // with its new uncertainty.
  d->calibrationSnapshot = point;
  d->calibrationSnapshotUncertainty = 1;
  QkAgpsWordClear(d->fmState, kQkFmStateCoarseTimeTracking);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aZr,%d,%f,%d", ms, shiftS, rc);
  return rc;
}

// Puts back the priorities raised by FindCorrelationSMInitialize, before any return. A run that
// ended without error but found no HOW is turned into a correlation failure here.
int FindCorrelationSMTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  FmSetBasePriority(d, d->basePriority);
  FmDpmStop(d, d->fmThread);
  if (Leaving(d, previous)) return EQkExitMode;
  if (previous >= 0 && Fts(d).howFound == 0) return EQkSpHowCorrelationFailed;
  return previous;
}

// Judges the decoded HOWs against the time found by correlation. With nothing correlated there is
// nothing to contradict, and the step succeeds; a negative verdict sends the receiver to the
// autonomous start and is returned as the failure.
int HowVerification(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  const TQkFineTimeState& f = Fts(d);
  if (f.howCorrelated == 0) return EQkOk;
  const int rc = QkHowVerificationVerdict(&f);
  if (rc < 0) {
    Log(QKLOG_WARNING, __func__, "aZs");
    ExitToAutonomous(d);
  }
  return rc < 0 ? rc : previous;
}

// Three grouped satellites are the least from which InitialPosition accepts a solution; near the
// reference the known position is used and the step is skipped.
int InitialPositionSMCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  return !Aborted(d) && !NearReference(d) && Fts(d).groupCount > 2 ? 1 : 0;
}

// Computes a first position from the grouped HOW offsets when the reference is too far away, and
// makes it the new reference. Each usable table entry becomes one pseudorange time, the solver
// works on three or more of them, and the reference is written after the solution has passed its
// checks.
int InitialPosition(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Leaving(d, previous)) return EQkExitMode;
  const TQkFineTimeState& f = Fts(d);
  const TQkRawResults& raw = d->rawResults;
  // The grouped HOW offsets hold the clock bias plus each satellite's range error: with the
  // expected range added back they give a pseudorange time per satellite, the group's whole
  // milliseconds taken off. The strip's 2-ms outputs leave it a few tenths of a millisecond
  // uncertain; the code phase gives the part below the millisecond. The coarse times share one
  // offset against the code phases, taken as the median, so each satellite takes the whole
  // millisecond nearest its coarse time less that offset.
  const double common = static_cast<double>(f.biasMs - kQkHowBiasConventionMs);
  struct Coarse {
    const TQkSatMeasurement* m;
    double totalMs, codeMs;
    s8 svid;
  };
  Coarse coarse[kQkHowCorrEntries] = {};
  double shift[kQkHowCorrEntries] = {};
  int n = 0;
  for (const TQkHowCorrEntry& e : f.table) {
    if (e.svid < 1 || e.svid > 32 || e.howState == kQkHowExcluded) continue;
    const TQkSatMeasurement* m = nullptr;
    for (u32 k = 0; k < raw.count && k < kQkRawMeasurements; ++k) {
      if (raw.measurements[k].svid == e.svid) m = &raw.measurements[k];
    }
    const double totalMs = e.timeOffsetMs - common + static_cast<double>(e.range / kQkHowLightF) * 1000.0;
    // Rejects missing measurements and values that would spoil the median. The negated comparisons
    // also catch NaN code phases, for which a plain range test would be false on both sides.
    if (m == nullptr || !std::isfinite(totalMs) || !(totalMs > 1.0) || !(m->codePhase >= 0.0f) ||
        !(m->codePhase < 1023.0f)) {
      continue;
    }
    const double codeMs = m->codePhase / 1023.0;
    coarse[n] = {m, totalMs, codeMs, e.svid};
    // Keeps the part of the difference that is not a whole millisecond, between -0.5 and 0.5, so
    // satellites at different ranges can be compared.
    shift[n++] = std::remainder(totalMs - codeMs, 1.0);
  }
  std::sort(shift, shift + n);
  // For an even number this is the upper of the two middle values: with four satellites, the third
  // in order.
  const double offset = n > 0 ? shift[n / 2] : 0.0;
  TQkInitialPosList list{};
  list.mode = kQkInitialPosOneFrame;
  float expected[33] = {};
  TQkAgpsTime sync[33] = {};
  u32 ephemerisMask = 0;
  int entries = 0;
  for (int k = 0; k < n && entries < kQkInitialPosEntries; ++k) {
    const Coarse& c = coarse[k];
    // Example: a coarse time of 71.9 ms, a code phase of half a millisecond and an offset of 0.3
    // give 71.9 - 0.3 - 0.5 = 71.1, rounded to 71, so the full time is 71.5 ms.
    const double fullMs = c.codeMs + std::round(c.totalMs - offset - c.codeMs);
    TQkInitialPosEntry& out = list.entries[entries++];
    out.svid = static_cast<u8>(c.svid);
    out.valid = 1;
    TQkInitialPosFrame& fr = out.frames[0];
    fr.firstTime = raw.time;
    fr.frameTime = raw.time;
    // Splits the time into whole 20-ms bits and the remainder: 71.5 ms is 3 bits and 11.5 ms.
    fr.bitCount = static_cast<s16>(std::floor(fullMs / 20.0));
    fr.timeInBit = static_cast<float>(fullMs - 20.0 * fr.bitCount);
    fr.totalTime = static_cast<float>(fullMs);
    fr.doppler = c.m->doppler;
    fr.codePhase = c.m->codePhase;
    fr.valid = 1;
    expected[c.svid - 1] = fr.timeInBit;
    sync[c.svid - 1] = raw.time;
    const TQkSatAiding* a = AidingOf(d, c.svid);
    // Satellite n uses bit n - 1, so satellite 5 sets 0x10; the arrays above are indexed the same
    // way.
    if (a != nullptr && (a->flags & kQkAidedEphemerisMask) != 0) ephemerisMask |= 1u << (c.svid - 1);
  }
  list.count = static_cast<u8>(entries);
  if (entries < 3 || d->workPad == nullptr || d->workPadSize < NavFirstFixAutonomous_MemSize()) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aZB,%d,%u", entries, d->workPadSize);
    return EQkGeneralError;
  }
  // The solver gets a copy through a pointer it may write to, so the current raw results stay as
  // they are.
  TQkRawResults input = raw;
  TQkFirstFixResult fix{};
  double pdop[2] = {}, hdop[2] = {}, vdop[2] = {};
  s32 used = 0;
  u32 usedMask = 0, errors = 0;
  // The value 0x8000, which is -32768 as a signed number, marks an altitude that was not given and
  // is replaced by the solver's own marker.
  const float height = d->initialAltitude == static_cast<s16>(0x8000) ? kQkFirstFixHeightUnknown
                                                                      : static_cast<float>(d->initialAltitude);
  const double mask = d->coldStart.firstPosition.elevationMaskDeg * (wgs84::kPi / 180.0);
  int rc = NavFirstFixAutonomous3Sat(d->workPad, d->workPadSize, d->predictedSatInfo, expected, sync, &input,
                                     raw.time, &list, &fix, ephemerisMask, &list.unresolvedMask, &errors, pdop,
                                     hdop, vdop, height, mask, &used, &usedMask);
  // A rejected fix, or one of fewer than 3 satellites, is no position.
  if (rc >= 0 && (fix.status != kQkFirstFixAccepted || used < 3)) rc = EQkGeneralError;
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, rc == EQkFatal ? "aZC,%d,%u,%x" : "aZD,%d,%u,%x",
                          rc, errors, list.unresolvedMask);
    return rc;
  }
  d->refEcef[0] = std::round(fix.position.x);
  d->refEcef[1] = std::round(fix.position.y);
  d->refEcef[2] = std::round(fix.position.z);
  d->coldStart.firstPosition.lastPositionTime = raw.time;
  d->initialPositionSource = kQkPositionSourceAiding;
  // The flag is raised before the update call so that the new reference is seen as changed data.
  QkAgpsWordOr(d->dataUpdated, kQkDataUpdatedRefLocation);
  rc = FmUpdateData(d);
  // Set after the update, so this value stands when FineTimeSyncTerminate tests whether the
  // reference is near.
  d->refLocationError = kQkAidedCheckErrorM;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aZt,%d,%f,%f,%f", used, fix.position.x,
                        fix.position.y, fix.position.z);
  return rc < 0 ? rc : EQkOk;
}

// Acts on a replaced hypothesis by ending the aided start. The flag is cleared so it takes effect
// once, and the counter is cleared so CheckVerifyAiding does not leave for the autonomous start a
// second time.
int CheckVerifyHypo(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if ((FmState(d) & kQkFmStateHypothesisReplaced) == 0) return previous;
  QkAgpsWordClear(d->fmState, kQkFmStateHypothesisReplaced);
  d->coldStart.aidingCheckCounter = 0;
  Log(QKLOG_WARNING, __func__, "aZu");
  ExitToAutonomous(d);
  return EQkFatal;
}

// One failed aiding check is tolerated; from the second on the aiding is given up and the
// autonomous start takes over. The counter and the flag are cleared so that a later aided start is
// not judged by old failures.
int CheckVerifyAiding(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (Aborted(d)) return EQkExitMode;
  if (d->coldStart.aidingCheckCounter <= 1) return previous;
  d->coldStart.aidingCheckCounter = 0;
  QkAgpsWordClear(d->fmState, kQkFmStateHypothesisReplaced);
  Log(QKLOG_WARNING, __func__, "aZv");
  ExitToAutonomous(d);
  return EQkFatal;
}

// ---- machines ------------------------------------------------------------------------------

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;
constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;
constexpr u32 kNested = EQkStateKindNested;

// A failed step goes to the termination row, so the block index is still moved on and the
// remaining work on the block is skipped.
const Tr kBlockTo4[] = {{kQkStateAnyFailure, 4}};
const Cond kSendHow[] = {{SendSearchHowJobCond, 4}};
const Row kBlockRows[] = {
    {kActionTr, {.action = SingleBlockWait}, 0, nullptr, 1, kBlockTo4, nullptr, "SingleBlockWait"},
    {kActionTr, {.action = CutStripStcNc}, 0, nullptr, 1, kBlockTo4, nullptr, "CutStripStcNc"},
    {kActionTr, {.action = CutStripFineTime}, 0, nullptr, 1, kBlockTo4, nullptr, "CutStripFineTime"},
    {kActionTr, {.action = SendSearchHowJob}, 1, kSendHow, 1, kBlockTo4, nullptr, "SendSearchHowJob"},
    {kAction, {.action = HandleFineTimeBlockSMTerminate}, 0, nullptr, 0, nullptr, nullptr, "HandleFineTimeBlockSMTerminate"},
};

// If the bits cannot be copied or synchronised, detection and decoding are skipped, and the entry
// stays excluded as SingleSatellitesHowCorrelation left it.
const Tr kVerifyTo5[] = {{kQkStateAnyFailure, 5}};
const Row kVerifyRows[] = {
    {kAction, {.action = FtsBitDetectInitialize}, 0, nullptr, 0, nullptr, nullptr, "FtsBitDetectInitialize"},
    {kActionTr, {.action = FtsCopyTheBits}, 0, nullptr, 1, kVerifyTo5, nullptr, "FtsCopyTheBits"},
    {kActionTr, {.action = FtsBitSync}, 0, nullptr, 1, kVerifyTo5, nullptr, "FtsBitSync"},
    {kAction, {.action = FtsBitDetect}, 0, nullptr, 0, nullptr, nullptr, "FtsBitDetect"},
    {kAction, {.action = FindHow}, 0, nullptr, 0, nullptr, nullptr, "FindHow"},
    {kAction, {.action = FtsBitDetectTerminate}, 0, nullptr, 0, nullptr, nullptr, "FtsBitDetectTerminate"},
};

const Cond kCheckHow[] = {{CheckHowCorrelationCond, 4}};
// Row 3 is the HOW verification, so near the reference the bit synchronisation is passed over and
// the verification still runs.
const Cond kBitSync[] = {{FtsBitSyncCond, 3}};
const Row kCorrelateRows[] = {
    {kAction, {.action = SingleSatellitesHowCorrelation}, 0, nullptr, 0, nullptr, nullptr, "SingleSatellitesHowCorrelation"},
    {kAction, {.action = CheckHowCorrelation}, 1, kCheckHow, 0, nullptr, nullptr, "CheckHowCorrelation"},
    {kAction, {.action = FtsBitSync}, 1, kBitSync, 0, nullptr, nullptr, "FtsBitSync"},
    {kNested, {.machine = &FtsVerifyHowSM}, 0, nullptr, 0, nullptr, nullptr, ""},
    {kAction, {.action = TempTermination}, 0, nullptr, 0, nullptr, nullptr, "Terminate"},
};

const Tr kFlagsTo4[] = {{EQkExitMode, 4}};
// When no satellite remains, or two agree near the reference, the loop ends at row 2, where the
// flags are evaluated over the whole table.
const Cond kCorrelate[] = {{CorrelateHowSMCond, 2}};
const Cond kUpdateBias[] = {{AidedUpdateBiasCond, 4}};
// -22 is matched before the failure wildcard.
const Tr kCorrelateTransitions[] = {{EQkExitMode, 4}, {kQkStateAnyFailure, 1}, {0, 1}};
const Row kFindRows[] = {
    {kAction, {.action = FindCorrelationSMInitialize}, 0, nullptr, 0, nullptr, nullptr, "FindCorrelationSMInitialize"},
    {kNested, {.machine = &CompressCorrelateHowSM}, 1, kCorrelate, 3, kCorrelateTransitions, nullptr, ""},
    {kActionTr, {.action = UpdateCorrelationFlags}, 0, nullptr, 1, kFlagsTo4, nullptr, "UpdateCorrelationFlags"},
    {kAction, {.action = AidedUpdateBias}, 1, kUpdateBias, 0, nullptr, nullptr, "AidedUpdateBias"},
    {kAction, {.action = FindCorrelationSMTerminate}, 0, nullptr, 0, nullptr, nullptr, "FindCorrelationSMTerminate"},
};

const Tr kTo11[] = {{kQkStateAnyFailure, 11}};
const Tr kTo12[] = {{kQkStateAnyFailure, 12}};
const Tr kTo13[] = {{kQkStateAnyFailure, 13}};
// A result of 0 returns to the same row for the next block until HandleFineTimeBlockCond refuses
// it. An exit goes to the second hardware recovery at row 11.
const Tr kBlocksAgain[] = {{EQkExitMode, 11}, {0, 3}};
// A failed range and Doppler solution is tried again at the same row; RangeDopplerSolutionSMCond
// ends the attempts by leading to row 12.
const Tr kRangeAgain[] = {{kQkStateAnyFailure, 9}};
// A successful solution skips the recovery and the two aiding checks and goes straight to the
// termination at row 14.
const Tr kCompressDone[] = {{0, 14}};
const Cond kBlocks[] = {{HandleFineTimeBlockCond, 4}};
const Cond kFind[] = {{FindCorrelationSMCond, 13}};
const Cond kInitial[] = {{InitialPositionSMCond, 8}};
const Cond kRange[] = {{RangeDopplerSolutionSMCond, 12}};
// Transitions name rows by position, counted from 0, so inserting a row means adjusting the
// targets above. Failures before or during the snap go to 11, a failed HOW search or verification
// to 13 and a failed first position to 12; these routes run on through the aiding checks to the
// termination.
const Row kFineRows[] = {
    {kActionTr, {.action = FineTimeSyncInitialize}, 0, nullptr, 1, kTo11, nullptr, "FineTimeSyncInitialize"},
    {kActionTr, {.action = FineTimeSyncPrepareSnap}, 0, nullptr, 1, kTo11, nullptr, "FineTimeSyncPrepareSnap"},
    {kActionTr, {.action = FineTimeSyncRequestSnap}, 0, nullptr, 1, kTo11, nullptr, "FineTimeSyncRequestSnap"},
    {kNested, {.machine = &HandleFineTimeBlockSM}, 1, kBlocks, 2, kBlocksAgain, nullptr, ""},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kNested, {.machine = &FindCorrelationSM}, 1, kFind, 1, kTo13, nullptr, ""},
    {kActionTr, {.action = HowVerification}, 0, nullptr, 1, kTo13, nullptr, "HowVerification"},
    {kActionTr, {.action = InitialPosition}, 1, kInitial, 1, kTo12, nullptr, "InitialPosition"},
    {kAction, {.action = AidedDummy}, 0, nullptr, 0, nullptr, nullptr, "AidedDummy"},
    {kNested, {.machine = &RangeDopplerSolutionSM}, 1, kRange, 1, kRangeAgain, nullptr, ""},
    {kNested, {.machine = &CompressSolutionSM}, 0, nullptr, 1, kCompressDone, nullptr, ""},
    {kAction, {.action = HandleHardwareRecovery}, 0, nullptr, 0, nullptr, nullptr, "HandleHardwareRecovery"},
    {kAction, {.action = CheckVerifyHypo}, 0, nullptr, 0, nullptr, nullptr, "CheckVerifyHypo"},
    {kAction, {.action = CheckVerifyAiding}, 0, nullptr, 0, nullptr, nullptr, "CheckVerifyAiding"},
    {kAction, {.action = FineTimeSyncTerminate}, 0, nullptr, 0, nullptr, nullptr, "FineTimeSyncTerminate"},
};

}  // namespace

const TQkStateMachine HandleFineTimeBlockSM = {"HandleFineTimeBlockSM", kBlockRows, QkStateMachineRows(kBlockRows)};
const TQkStateMachine FtsVerifyHowSM = {"FtsVerifyHowSM", kVerifyRows, QkStateMachineRows(kVerifyRows)};
const TQkStateMachine CompressCorrelateHowSM = {"CompressCorrelateHowSM", kCorrelateRows, QkStateMachineRows(kCorrelateRows)};
const TQkStateMachine FindCorrelationSM = {"FindCorrelationSM", kFindRows, QkStateMachineRows(kFindRows)};
const TQkStateMachine FineTimeSyncSM = {"FineTimeSyncSM", kFineRows, QkStateMachineRows(kFineRows)};
