// The earlier time-of-week states (see the header).
#include "coldstart/earlier_time_sync.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "coldstart/frame_jobs.h"
#include "coldstart/shared_steps.h"
#include "coldstart/time_of_week.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "engine/calibration.h"
#include "engine/dpm.h"
#include "engine/hw_recovery.h"
#include "engine/messages.h"
#include "common/history.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"
#include "records/strip_job_slot.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_nc.h"
#include "tracking/strip_cut.h"

namespace {

// Finds the GPS time of week from one long correlation snap taken in blocks, then queues subframe
// work on the satellites it followed. For each block the steps wait for the samples, detect
// satellites, append bits to the candidates' bit stores and to the strip job slots, and then
// advance the shared block index. Once enough blocks are in, a copied strip goes to the job
// executor, while the decoding loop walks the candidates and sets the calibration that the
// subframe jobs start from. The block index must advance only after every step of a block has run,
// and the state is reset by TimeSyncInitilize before the first block.
constexpr u32 kStoreBlockMs = 1024;

// Only a measurement with good status counts here, unlike MeasurementOf below, so a weak detection
// leaves a gap in the bit store instead of doubtful bits. The scan is capped at the array size in
// case the count is larger. Null when there is none.
const TQkSatMeasurement* GoodMeasurementOf(const TQkRawResults& raw, u8 svid) {
  const u16 n = raw.count < kQkRawMeasurements ? raw.count : kQkRawMeasurements;
  for (u16 k = 0; k < n; ++k) {
    const TQkSatMeasurement& m = raw.measurements[k];
    if (m.svid == static_cast<s8>(svid) && m.status == kQkMeasGood) return &m;
  }
  return nullptr;
}

}  // namespace

// Points each candidate's store at its own sample array inside the engine data, so nothing is
// allocated or freed. The stored pointers become stale if the engine data is moved or copied.
int QkEarlierBitStoresAttach(TQkAgpsData* d) {
  if (d == nullptr) return EQkNullPointer;
  TQkEarlierColdStartState& e = d->coldStart.earlier;
  for (u32 i = 0; i < kQkTimeCandidates; ++i) e.bitStore[i] = e.bitStoreSamples[i];
  return EQkOk;
}

// Appends one block of samples for each candidate, taken from the correlator gate nearest the
// satellite's measured code phase. A failing candidate is skipped and its error is kept as the
// result, while the other candidates are still stored.
int SaveBits(TQkAgpsData* d, u32 blockIndex, const u8* block) {
  static const char* const kFn = "SaveBits";
  if (d == nullptr) return EQkNullPointer;
  const TQkSnapRequest& r = d->snapRequest;
  TQkEarlierColdStartState& e = d->coldStart.earlier;
  TQkTimeOfWeekState& tow = d->coldStart.tow;
  const u32 channels = r.channelCount < kQkCorrChannels ? r.channelCount : kQkCorrChannels;
  // The last channel never gets a store, so fewer than two channels leave nothing to do and this
  // is no failure.
  if (channels < 2) return EQkOk;
  // The low byte of sampleRate is the gate count and the high byte the milliseconds per sample.
  // Both are used as divisor or stride below, so zero in either is refused.
  const u32 gates = r.sampleRate & 0xFF;
  const u32 msPerSample = r.sampleRate >> 8;
  if (gates == 0 || msPerSample == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c33,%u,%u", gates, msPerSample);
    return EQkOutOfBounds;
  }
  // At 1 ms per sample a block gives 1024 samples, at 2 ms it gives 512.
  const u32 samples = kStoreBlockMs / msPerSample;
  // Samples lie in time order, each holding all channels, and each channel all its gates; the
  // stride is the step from one sample to the next at the same gate.
  const u32 stride = gates * channels;
  const u32 stores = channels - 1 < kQkTimeCandidates ? channels - 1 : kQkTimeCandidates;
  int rc = EQkOk;
  for (u32 i = 0; i < stores; ++i) {
    const TQkSnapChannel& ch = r.channels[i];
    const TQkSatMeasurement* m = GoodMeasurementOf(d->rawResults, ch.svid);
    if (ch.svid == 0 || m == nullptr) continue;
    s16* store = e.bitStore[i];
    if (store == nullptr || block == nullptr) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "c32");
      rc = EQkNullPointer;
      continue;
    }
    TQkTimeCandidate& c = tow.candidates[i];
    // A candidate's block count must equal the index, which keeps its store free of gaps. A
    // satellite missed in block 2 stays at count 2, so blocks 3 and later are refused until the
    // counts are cleared.
    if (c.blocks != blockIndex) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLe,%d", static_cast<int>(c.blocks));
      continue;
    }
    const u8 svid = ch.svid;
    // The Doppler difference is taken in the first block alone and reused for later ones, so all
    // the bits of a candidate are read against one reference.
    if (blockIndex == 0 && svid >= 1 && svid <= 32) {
      e.dopplerOffset[svid - 1] = m->doppler - ch.doppler;
    }
    // Gates count in half chips from the window's last gate towards earlier code phase,
    // across the code's wrap.
    double diff = ch.codePhase - m->codePhase;
    // With the channel at 100.0 and the measurement at 98.5 the difference is 1.5 and the gate is
    // 3. With 0.5 and 1022.5 the wrap makes -1022 into 1.0, so gate 2. A measurement slightly
    // above the channel's phase wraps to nearly 1023 chips and fails the window check.
    if (m->codePhase > ch.codePhase) diff += 1023.0;
    const double gate = std::floor(2.0 * diff + 0.5);
    // The finite test comes first because NaN would pass both range comparisons and then be
    // converted to an index.
    if (!std::isfinite(gate) || gate < 0.0 || gate > static_cast<double>(gates - 1)) {
      // A gate past the window would read the next channel's gates.
      const int g = std::isfinite(gate) ? static_cast<int>(std::fmax(std::fmin(gate, 1e6), -1e6))
                                        : -1;
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c30,%d", g);
      rc = EQkOutOfBounds;
      continue;
    }
    // The position is computed in 64 bits so that a large block index cannot wrap and slip past
    // the capacity check.
    const u64 position = static_cast<u64>(blockIndex) * samples;
    if (position + samples > kQkBitStoreSamples) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c31,%d",
                            static_cast<int>(position + samples));
      rc = EQkOutOfBounds;
      continue;
    }
    c.svid = svid;
    c.dopplerOffset = svid >= 1 && svid <= 32 ? e.dopplerOffset[svid - 1] : 0.0f;
    // The count rises only after every check has passed, so a refused block also stops the later
    // ones from being stored.
    ++c.blocks;
    const u32 g = static_cast<u32>(gate);
    for (u32 k = 0; k < samples; ++k) {
      // A gate's value takes two bytes, hence the factor 2 on the byte offset. memcpy is used
      // because the block is a byte buffer with no promised s16 alignment.
      std::memcpy(&store[position + k], block + 2 * (static_cast<size_t>(k) * stride + i * gates + g),
                  sizeof(s16));
    }
  }
  return rc;
}

// Attaches the stores on first use, for a caller that saves bits without having gone through
// TimeSyncInitilize. The first store stands for all, since they are attached together.
int QkSaveBitsHook(TQkAgpsData* d, u32 blockIndex, const u8* block) {
  if (d == nullptr) return EQkNullPointer;
  if (d->coldStart.earlier.bitStore[0] == nullptr) QkEarlierBitStoresAttach(d);
  return SaveBits(d, blockIndex, block);
}

namespace {

constexpr u32 kWaitMarginMs = 300;
constexpr u16 kDetectionMs = 512;
constexpr u8 kFindHowGrid = 1;           // 0.1 s
constexpr float kFindHowGridOffsetS = 0.68f;
constexpr u32 kFmSlotPeriodMs = 50;
constexpr u32 kHowJobFirstBlock = 2;
constexpr u32 kHowJobSources = 4;
constexpr u8 kHowJobType = 11;
constexpr u8 kFrameJobType = 12;
constexpr s32 kJobPriority = 3;
// The last block index that counts as early; the comparison includes it, so blocks 0 to 5 count.
constexpr u32 kEarlyBlocks = 5;
constexpr u8 kSubframeGrid = 60;         // 6 s
constexpr float kSubframeGridOffsetS = 0.72f;
constexpr u16 kSubframeBlockMs = 512;
// QkSubFrameGridOffset multiplies seconds by 500, which is this 2 ms sample step, so the two must
// change together.
constexpr u8 kSubframeMsPerSample = 2;
constexpr u32 kNoiseGainCode = 5;
constexpr u32 kWorkingRecords = 18;
constexpr u8 kSnapTypeNone = 11;
constexpr u16 kTimeSyncBlocks = 13;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }
u8 MsPerSample(const TQkSnapRequest& r) { return static_cast<u8>(r.sampleRate >> 8); }
// Replaces the high byte only; the gate count in the low byte stays.
void SetMsPerSample(TQkSnapRequest& r, u8 ms) {
  r.sampleRate = static_cast<u16>((r.sampleRate & 0xFF) | (static_cast<u16>(ms) << 8));
}

const TQkSatMeasurement* MeasurementOf(const TQkRawResults& raw, int svid) {
  const u16 n = raw.count < kQkRawMeasurements ? raw.count : kQkRawMeasurements;
  for (u16 k = 0; k < n; ++k) {
    if (raw.measurements[k].svid == svid) return &raw.measurements[k];
  }
  return nullptr;
}

// Stops the running snap at once unless a cancel was issued already.
void StopSnapNow(TQkAgpsData* d) {
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (std::atomic_ref<u32>(s.cancelWait).load() != 0) return;
  std::atomic_ref<u8>(s.snapCancelled).store(1);
  u32 wait = 0;
  if (d->hardware != nullptr) QkHardwareSnapCancel(d->hardware, 0, &wait);
  // A reported wait of 0 is stored as 1, because 0 would read as no cancel issued and the next
  // call would cancel again.
  std::atomic_ref<u32>(s.cancelWait).store(wait != 0 ? wait : 1);
}

// A queued job on "JOBE", or the slot back to free when the executor refuses it.
int PostOnJobe(TQkAgpsData* d, TQkStripJobSlot& slot, const char* fn) {
  // Queued is set before the hand-over, so that it cannot overwrite a state the job reaches once
  // the executor has it.
  QkJobStateSet(&slot.job, EQkJobStateQueued);
  const int rc = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &slot.job)
                                            : EQkNullPointer;
  if (rc < 0) {
    QkJobStateSet(&slot.job, EQkJobStateFree);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, fn, "aLk,%d,%d", slot.svid, rc);
  }
  return rc;
}

// Each pair of side-by-side channels 2i, 2i+1 becomes channel i with twice the gates.
void MergeChannelPairs(TQkSnapRequest& r) {
  const u16 pairs = static_cast<u16>(r.channelCount / 2);
  // Copying upwards in place works because the source 2i is never below the target i, so no entry
  // is read after being overwritten. The even channel's settings describe the pair.
  for (u16 i = 0; i < pairs; ++i) r.channels[i] = r.channels[2 * i];
  // The leftover entries are blanked so that no old satellite stays in them.
  for (u16 i = pairs; i < kQkCorrChannels; ++i) r.channels[i] = TQkSnapChannel{};
  const u16 gates = static_cast<u16>(2 * (r.sampleRate & 0xFF));
  r.sampleRate = static_cast<u16>((r.sampleRate & 0xFF00) | (gates & 0xFF));
  r.channelCount = pairs;
  r.detectorChannelCount = pairs;
}

}  // namespace

// The find-HOW snap ------------------------------------------------------------------------

int FindHowPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  FmSetBasePriority(d, d->basePriority);
  const int rc = d->fmThread != nullptr ? QkThreadSlotPeriodSet(d->fmThread, kFmSlotPeriodMs) : EQkOk;
  FmDpmStop(d, d->fmThread);
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = kQkEarlierFindHowMs;
  r.blockLength = kQkEarlierBlockMs;
  r.requestedLength = kDetectionMs;
  // The detection length of the last block is held apart from the request's, so that it can be
  // changed without touching the other blocks; here both start at 512 ms.
  d->coldStart.tow.lastBlockDetectionMs = kDetectionMs;
  r.gridPeriod = kFindHowGrid;
  r.gridOffset = kFindHowGridOffsetS;
  SetMsPerSample(r, 1);
  r.sampleFormat = 1;
  r.normalisationFlag = 0;
  d->snapBlockIndex = 0;
  d->coldStart.earlier.blockIndex = 0;
  return rc;
}

int FmWaitSnapCompletionEnvelope(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkSnapRequest& r = d->snapRequest;
  TQkEarlierColdStartState& e = d->coldStart.earlier;
  u8* block = nullptr;
  // The wait covers the time until the snap starts, one block's length and 300 ms of margin.
  const int rc = FmWaitSnapCompletion(d, r.blockLength + r.timeToSnap + kWaitMarginMs, &block, &r,
                                      e.blockIndex);
  // The pointer is stored even when the wait fails, so a failed wait can leave it null; the
  // detection and saving steps test it before use.
  e.blockPointer = block;
  d->coldStart.blockBuffer = block;
  return rc;
}

// Detects satellites in the current block and replaces the raw results with them. Without any
// satellite the snap is stopped, unless the HOW has already been found, in which case the empty
// block is passed over.
int DetectSatellitesEnvelope(void*, void* context, int) {
  static const char* const kFn = "DetectSatellitesEnvelope";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  TQkColdStartState& cs = d->coldStart;
  TQkEarlierColdStartState& e = cs.earlier;
  if (d->workPad == nullptr || e.blockPointer == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aLg");
    return EQkNullPointer;
  }
  // The merge belongs to the first block alone, since the request keeps the merged form for the
  // whole snap.
  if (e.blockIndex == 0) MergeChannelPairs(r);
  u32 detection = r.requestedLength;
  // The index counts from 0, so with 13 blocks the last one is index 12.
  if (e.blockIndex + 1u == cs.tow.blockCount) {
    detection = cs.tow.lastBlockDetectionMs;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLj,%d,%d", e.blockIndex, detection);
  }
  // The scratch memory is cleared before each of the two routines that share it, so that neither
  // starts on leftovers.
  std::memset(d->workPad, 0, d->workPadSize);
  s32 agcMs = 0;
  if (cs.agcTimeSwitch != 0 && d->hardware != nullptr) {
    QkHardwareAgcTime(d->hardware, &agcMs, r.captureMode, 1);
    r.agcTime = static_cast<u32>(agcMs);
  }
  const u8 gates = static_cast<u8>(r.sampleRate & 0xFF);
  // Tells the detector how far the block lies from the snap start: the whole blocks before it plus
  // the AGC time.
  const s16 offsetMs = static_cast<s16>(static_cast<u32>(agcMs) + e.blockIndex * kQkEarlierBlockMs);
  raw.count = 0;
  u16 usedMs = 0;
  int rc = STC_NC(gates, &raw.count, raw.measurements, r.channels, r.channelCount,
                  r.detectorChannelCount, e.blockPointer, static_cast<int>(detection), 0, 0,
                  MsPerSample(r), d->workPad, d->workPadSize, &d->spThresholds.ncfix,
                  r.snapStart.time, offsetMs, 0, &usedMs);
  if (rc >= 0) {
    std::memset(d->workPad, 0, d->workPadSize);
    rc = SpFindSmearedSVs(raw.measurements, &raw.count, MsPerSample(r), &d->spThresholds.ncfix,
                          d->workPad, d->workPadSize);
  }
  if (rc >= 0) QkAgpsSaveMasurmentTrace(d, raw.measurements, &r.snapStart.time, raw.count);
  raw.time = r.snapStart.time;
  raw.integrationMs = static_cast<u16>(r.snapLength);
  if (raw.count == 0) {
    if (std::atomic_ref<u8>(cs.tow.howFound).load() == 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aLi,%d,%d", e.blockIndex, rc);
      StopSnapNow(d);
      return EQkGeneralError;
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLh,%d,%d", e.blockIndex, rc);
    return rc;
  }
  raw.state = 1;
  return rc;
}

// Adds the block to the bit stores and to one strip per satellite. Strips go on growing after the
// HOW is found, because the subframe jobs need them, while the bit stores stop there.
int SaveBitsEnvelope(void*, void* context, int previous) {
  static const char* const kFn = "SaveBitsEnvelope";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkColdStartState& cs = d->coldStart;
  TQkEarlierColdStartState& e = cs.earlier;
  const u32 index = e.blockIndex;
  const u8 ms = MsPerSample(r);
  if (ms == 0 || e.blockPointer == nullptr || d->workPad == nullptr ||
      d->workPadSize < kQkCutStripMemSize) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aLf,%d", static_cast<int>(ms));
    return EQkNoMemory;
  }
  const u32 blockBytes = 2 * kQkEarlierBlockMs / ms;
  // A strip sample takes two bytes; the whole block must fit behind the earlier ones before any
  // channel is written.
  if (blockBytes * (index + 1) > kQkStripBytes) return EQkOutOfBounds;
  int rc = EQkOk;
  if (std::atomic_ref<u8>(cs.tow.howFound).load() == 0) rc = SaveBits(d, index, e.blockPointer);
  s32 agcMs = static_cast<s32>(r.agcTime);
  if (cs.agcTimeSwitch != 0 && d->hardware != nullptr) QkHardwareAgcTime(d->hardware, &agcMs, r.captureMode, 1);
  const u16 channels = r.channelCount < kQkCorrChannels ? r.channelCount : kQkCorrChannels;
  const u8 gates = static_cast<u8>(r.sampleRate & 0xFF);
  for (u16 i = 0; i < channels; ++i) {
    const TQkSnapChannel& ch = r.channels[i];
    // Channels without a valid satellite number, or with gain code 5, get no strip.
    if (!ValidSvid(ch.svid) || static_cast<u32>(ch.exponent1) == kNoiseGainCode) continue;
    const int k = GetJobIndex(d, ch.svid, index == 0 ? 0 : 1);
    if (k < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aLd,%d", ch.svid);
      continue;
    }
    TQkStripJobSlot& slot = d->modeSteps.stripJobs[k];
    const TQkSatMeasurement* m = MeasurementOf(d->rawResults, ch.svid);
    if (index == 0) {
      // The first block fixes the slot's reference values. The Doppler offset comes from this
      // block's measurement, else from the last results, else it is 0.
      slot.snapTime = r.snapStart.time;
      slot.svid = ch.svid;
      if (m != nullptr) {
        slot.dopplerOffset = m->doppler - ch.doppler;
        slot.codePhase = m->codePhase;
        slot.doppler = m->doppler;
        slot.detected = 1;
        // The first detection is kept as an offset from the snap start, zero for block 0, until
        // PrepareSubFrameAndSendJobs adds the calibration time to it.
        slot.firstDetection = TQkAgpsTime{};
      } else if (const TQkSatMeasurement* l = MeasurementOf(cs.lastResults, ch.svid); l != nullptr) {
        slot.dopplerOffset = l->doppler - ch.doppler;
      } else {
        slot.dopplerOffset = 0.0f;
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLc");
      }
    } else if (m != nullptr && slot.detected == 0) {
      slot.detected = 1;
      slot.firstDetection = TQkAgpsTime{};
      QkTimeAddMs(&slot.firstDetection, static_cast<s32>(index * kQkEarlierBlockMs));
      slot.codePhase = m->codePhase;
      slot.doppler = m->doppler;
    }
    const TQkSatMeasurement* source = m;
    if (m != nullptr) {
      if (index <= kEarlyBlocks) ++slot.earlyDetections;
    } else {
      // A satellite missed in this block is cut with its stored download measurement instead. The
      // satellite number is compared below because the entry may not hold this satellite.
      source = &cs.downloadMeasurements[ch.svid - 1];
    }
    // The place in the strip follows the block index, so a missed block does not shift the ones
    // after it.
    u8* strip = reinterpret_cast<u8*>(slot.strip.iq) + blockBytes * index;
    int cut = EQkGeneralError;
    if (source->svid == ch.svid) {
      std::memset(d->workPad, 0, kQkCutStripMemSize);
      cut = CutStripMngr(d->workPad, d->workPadSize, strip, &ch, source, e.blockPointer, gates,
                         channels, static_cast<int>(kQkEarlierBlockMs), static_cast<int>(index),
                         static_cast<s16>(agcMs), ms, 2, i);
    }
    if (cut < 0) {
      // The bit store of a candidate that follows the satellite holds the same samples.
      for (u32 c = 0; c < kQkTimeCandidates; ++c) {
        const s16* store = e.bitStore[c];
        if (cs.tow.candidates[c].svid != ch.svid || store == nullptr) continue;
        const u32 samples = kQkEarlierBlockMs / ms;
        const u64 at = static_cast<u64>(slot.blockCount) * samples;
        // The copy is made only if the whole block lies inside the store; otherwise the strip part
        // is left as it was.
        if (at + samples <= kQkBitStoreSamples) std::memcpy(strip, store + at, 2 * samples);
        break;
      }
    }
    rc = cut;
    // Counts the block even if the cut failed, so the count stays in step with the snap. The
    // release order makes the strip's bytes visible to a thread that reads the new count with
    // acquire.
    std::atomic_ref<u16>(slot.blockCount).fetch_add(1, std::memory_order_release);
  }
  return rc;
}

int QkAgpsHandleResultsEnvelope(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  return QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding,
                             d->lastPositionMissing == 0 ? 1 : 0);
}

// Must come last in a block: the wait, the detection and the saving all use the index as that of
// the current block, whereas the HOW job reads it as the number of finished blocks.
int IncreaseDownloadedCounter(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  ++d->coldStart.earlier.blockIndex;
  return EQkOk;
}

int SaveCodePhaseDataCond(void*, void* context, int pass, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return 0;
  return pass < static_cast<int>(kQkEarlierFindHowBlocks) ? 1 : 0;
}

// A job is sent from two finished blocks on and only while no HOW is known; when the index reaches
// the full block count none is sent.
int SendDetectHowJobToProcessCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const u32 index = d->coldStart.earlier.blockIndex;
  if (index == kQkEarlierFindHowBlocks || index < kHowJobFirstBlock) return 0;
  return std::atomic_ref<u8>(d->coldStart.tow.howFound).load() == 0 ? 1 : 0;
}

// Looks for the HOW in the strip of the first listed measurement while the snap is still running.
// Finding no satellite, source strip or slot is no failure, and neither is a refused job, as the
// next block brings another chance.
int SendDetectHowJobToProcess(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  const TQkRawResults& raw = d->rawResults;
  if (raw.count == 0) return EQkOk;
  const int svid = raw.measurements[0].svid;
  const TQkStripJobSlot* source = nullptr;
  for (u32 i = 0; i < kHowJobSources && ValidSvid(svid); ++i) {
    const TQkStripJobSlot& slot = d->modeSteps.stripJobs[i];
    // A free slot may still carry an old satellite number, so its state is tested as well.
    if (slot.svid == svid && QkJobStateGet(&slot.job) != EQkJobStateFree) source = &slot;
    if (source != nullptr) break;
  }
  if (source == nullptr) return EQkOk;
  const int k = GetJobIndex(d, 0, 0);
  if (k < 0) return EQkOk;
  TQkStripJobSlot& job = d->modeSteps.stripJobs[k];
  const u32 blocks = d->coldStart.earlier.blockIndex;
  const u32 bytes = blocks * kQkEarlierBlockMs < kQkStripBytes ? blocks * kQkEarlierBlockMs : kQkStripBytes;
  job.job.type = kHowJobType;
  job.job.priority = kJobPriority;
  job.job.cancel = 0;
  job.snapTime = source->snapTime;
  job.dopplerOffset = d->coldStart.earlier.dopplerOffset[svid - 1];
  job.svid = static_cast<u8>(svid);
  job.blockCount = static_cast<u16>(blocks);
  // The job gets its own copy of the strip, because SaveBitsEnvelope goes on writing to the source
  // slot.
  std::memcpy(job.strip.iq, source->strip.iq, bytes);
  PostOnJobe(d, job, "SendDetectHowJobToProcess");
  return EQkOk;
}

// Time decoding ------------------------------------------------------------------------------

int MainDecodingSMCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (std::atomic_ref<u8>(s.subframeJobsAllowed).load() != 0 ||
      std::atomic_ref<u8>(s.timeAnalysed).load() != 0) {
    return 0;
  }
  s.timePad = static_cast<u8*>(d->workPad);
  s.timePadSize = d->workPadSize;
  return 1;
}

// The last channel is left out, as in SaveBits, and six is the upper limit: 0 and 1 channels give
// 0, 5 give 4, 7 and 8 both give 6, each further capped by the candidate array.
u32 QkDecodingCandidates(u32 channels) {
  const u32 limit = channels <= 7 ? (channels > 0 ? channels - 1 : 0) : 6;
  return limit < kQkTimeCandidates ? limit : kQkTimeCandidates;
}

int DecodingCond(void*, void* context, int pass, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous) || pass < 0) return 0;
  // The index is also written on the pass that ends the loop. With 5 channels, passes 0 to 3 run
  // and pass 4 leaves the index at 4, one past the last candidate, which is why later steps check
  // it against the array size.
  d->coldStart.tow.candidateIndex = static_cast<u32>(pass);
  return static_cast<u32>(pass) < QkDecodingCandidates(d->snapRequest.channelCount) ? 1 : 0;
}

int MainDecodingInitilize(void* user, void* context, int previous) {
  return CalculateTimeInitilize(user, context, previous);
}

// Gives a general error for a candidate already marked as rejected.
int CheckAutonomousSatelliteValidation(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  const TQkTimeOfWeekState& s = d->coldStart.tow;
  if (s.candidateIndex >= kQkTimeCandidates) return EQkOutOfBounds;
  return s.candidates[s.candidateIndex].rejected != 0 ? EQkGeneralError : EQkOk;
}

int FindTheDeltaForTheFirstBit(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  return FindDeltaForTheFirstBit(user, context, previous);
}

int CopyTheBits(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  const int rc = RemoveDeltaForFirstBit(user, context, previous);
  // A candidate without a strip leaves the request as it was.
  return rc == EQkGeneralError ? EQkOk : rc;
}

int DetectTheBits(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (s.candidateIndex < kQkTimeCandidates) {
    const u8 svid = d->snapRequest.channels[s.candidateIndex].svid;
    // Puts back the Doppler difference SaveBits took in the first block, looked up by the
    // channel's satellite, before the bits are detected with it.
    if (ValidSvid(svid)) s.candidates[s.candidateIndex].dopplerOffset = d->coldStart.earlier.dopplerOffset[svid - 1];
  }
  return DetectingTheBits(user, context, previous);
}

int Decoding(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (s.candidateIndex >= kQkTimeCandidates) return EQkOutOfBounds;
  TQkTimeCandidate& c = s.candidates[s.candidateIndex];
  // Both bit offsets are saved and put back around the decoding, so a change made to them there
  // does not reach the steps or candidates that follow.
  const s16 first = s.firstHowBitOffset;
  const s16 kept = c.bitOffset;
  const int rc = DecodeTheBits(user, context, previous);
  s.firstHowBitOffset = first;
  c.bitOffset = kept;
  if (rc < 0) qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "Decoding", "aL8,%d,%d", c.svid, rc);
  return rc;
}

int SaveResults(void* user, void* context, int previous) {
  const int rc = SaveTimeResults(user, context, previous);
  // At most four results are kept; a fifth is no failure of the decoding.
  return rc == EQkGeneralError ? EQkOk : rc;
}

int AnalyzeResults(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  const int rc = AnalyzeTimeResults(user, context, previous);
  // The sync time is taken over only on success, so a failed analysis leaves the earlier one in
  // place.
  if (rc >= 0) d->coldStart.syncTime = d->coldStart.tow.calibration.time;
  if (rc == EQkGeneralError2) qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "AnalyzeResults", "aL6");
  return rc;
}

// Subframe jobs after the time sync -----------------------------------------------------------

TQkSubFrameGridOffset QkSubFrameGridOffset(double dt, u32 agcMs) {
  TQkSubFrameGridOffset g{};
  g.samples = static_cast<s32>(std::floor(dt * 500.0)) - static_cast<s32>(agcMs / 2);
  g.startMs = 2 * g.samples;
  g.subMs = (dt - g.startMs / 1000.0) * 1000.0;
  return g;
}

// Moves the calibration to the next predicted start on the 6 s grid and queues every occupied
// strip slot for it. Until subframe jobs are allowed and the time is synchronised it does nothing
// and reports success.
int PrepareSubFrameAndSendJobs(void*, void* context, int previous) {
  static const char* const kFn = "PrepareSubFrameAndSendJobs";
  TQkAgpsData* d = Data(context);
  if (d == nullptr || QkModeAborted(d, previous)) return EQkExitMode;
  TQkColdStartState& cs = d->coldStart;
  TQkTimeOfWeekState& tow = cs.tow;
  if (std::atomic_ref<u8>(tow.subframeJobsAllowed).load() == 0 ||
      std::atomic_ref<u8>(tow.timeSynchronised).load() == 0) {
    return EQkOk;
  }
  TQkSnapRequest& r = d->snapRequest;
  r.captureMode = kQkCaptureCorrelation;
  r.blockLength = kSubframeBlockMs;
  r.requestedLength = kSubframeBlockMs;
  r.gridPeriod = kSubframeGrid;
  r.gridOffset = kSubframeGridOffsetS;
  SetMsPerSample(r, kSubframeMsPerSample);
  r.sampleFormat = 1;
  r.normalisationFlag = 0;
  // A copy is needed because tow.calibration is overwritten below, while the slots still need the
  // time before the prediction.
  const TQkHwTimePoint calibration = tow.calibration;
  TQkHwTimePoint predicted = calibration;
  QkHardwarePredicteSnapStart(d->hardware, &calibration, kSubframeGrid, kSubframeGridOffsetS, 0.0,
                              &predicted);
  float dt = 0.0f;
  QkTimeDiff(&predicted.time, &calibration.time, &dt);
  const TQkSubFrameGridOffset g = QkSubFrameGridOffset(dt, r.agcTime);
  tow.calibration.time = predicted.time;
  // The time was replaced by the predicted one, so the hardware side is moved by the same dt,
  // corrected for oscillator drift, to keep the pair describing one instant.
  QkHardwareTimeHwAdd(d->hardware, &tow.calibration, dt, r.tcxoDrift + r.driftOffset);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aL1,%d,%d,%d,%d,%d,%f,%f,%f",
                        g.samples, g.startMs, static_cast<int>(r.agcTime),
                        static_cast<int>(predicted.time.seconds), tow.subframeIndex,
                        static_cast<double>(dt), g.subMs, g.subMs * 1e6);
  int last = EQkOk;
  for (TQkStripJobSlot& slot : d->modeSteps.stripJobs) {
    if (QkJobStateGet(&slot.job) == EQkJobStateFree || !ValidSvid(slot.svid)) continue;
    slot.kind = tow.subframeIndex;
    slot.snapTime = predicted.time;
    // Turns the offset from the snap start into a time by adding the old calibration time.
    QkTimeIncrement(&slot.firstDetection, &calibration.time);
    slot.job.type = kFrameJobType;
    slot.job.priority = kJobPriority;
    slot.job.cancel = 0;
    slot.msOffset = g.samples;
    slot.subMsOffset = static_cast<f32>(g.subMs);
    // Comes after all the slot's fields are set. A refusal frees that slot and the loop goes on;
    // the step returns the result of the last slot posted.
    last = PostOnJobe(d, slot, kFn);
  }
  return last;
}

int HandleAutonomousFrameInTimeSync(void* engine, TQkJobDescriptor* job, void* workPad,
                                    u32 workPadSize) {
  static const char* const kFn = "HandleAutonomousFrameInTimeSync";
  if (engine == nullptr || job == nullptr) return EQkNullPointer;
  // The cast relies on the job descriptor being the first member of the strip slot, as PostOnJobe
  // queues the address of that member.
  auto* slot = reinterpret_cast<TQkStripJobSlot*>(job);
  // The kind is the subframe index set when the job was queued; only 0 to 2 are handled.
  if (slot->kind > 2) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aKM,%d,%d", slot->svid, slot->kind);
    return EQkGeneralError;
  }
  // A cancel is only logged here; the job is still passed on to HandleFrameInTimeSync.
  if (QkJobCancelGet(job) != 0) qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aKN");
  return HandleFrameInTimeSync(engine, job, workPad, workPadSize);
}

// Mode entry and exit --------------------------------------------------------------------------

int TimeSyncInitilize(void*, void* context, int) {
  static const char* const kFn = "TimeSyncInitilize";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkNullPointer;
  TQkColdStartState& cs = d->coldStart;
  QkAgpsSendStatus(d, "CS");
  FmDpmStart(d, d->fmThread, kQkFmRaisedLevel, 0, kQkFmRaisedImportance);
  FmSetBasePriority(d, d->basePriority1);
  int rc = d->hardware != nullptr ? QkHardwareSemiReset(d->hardware, 0, nullptr) : EQkNullPointer;
  // The full reset is tried only when the lighter one fails or there is no hardware object. If it
  // fails too, the step returns before any results are cleared.
  if (rc < 0) rc = FmHardwareReset(d);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aKU,%d,%d", rc, d->initialAltitude);
  if (rc < 0) return rc;
  if (d->measureHistory != nullptr) QkHistoryClear(d->measureHistory);
  d->snapRequest.aiding = TQkAidingList{};
  d->rawResults = TQkRawResults{};
  d->navResult = TQkNavResult{};
  // The emptied results are sent through the normal result path, so that its users do not keep
  // those of an earlier run.
  QkAgpsHandleResults(d, &d->rawResults, &d->navResult, &d->snapRequest.aiding, 0);
  TQkTimeOfWeekState& s = cs.tow;
  QkTimeOfWeekReset(d);
  s.howFound = 0;
  s.subframeIndex = 0;
  s.earlyHow = 0;
  s.timeAnalysed = 0;
  s.timeSynchronised = 0;
  cs.earlier.reprocess = 0;
  cs.satsToCollect = d->config.coldStartMaxSatellitesForSearch;
  d->currentSnapType = kSnapTypeNone;
  s.blocksAvailable = kTimeSyncBlocks;
  // DetectSatellitesEnvelope compares this count with the block index to recognise the last block.
  s.blockCount = kTimeSyncBlocks;
  s.resultCount = 0;
  cs.earlier.blockIndex = 0;
  QkEarlierBitStoresAttach(d);
  // SaveBits takes block 0 only from a candidate whose count is 0, so old counts would shut the
  // candidates out of a new run.
  for (u32 i = 0; i < kQkTimeCandidates; ++i) cs.tow.candidates[i].blocks = 0;
  (void)kWorkingRecords;
  return EQkOk;
}

int CheckIfTimeSynced(void* user, void* context, int previous) {
  return CheckIfTimeSynchronize(user, context, previous);
}

// Undoes the raised priority and power level only when the mode failed; after a success they are
// left as they are. The previous result is returned in either case.
int TimeSyncTermintate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return previous;
  if (previous >= 0) return previous;
  u32 queued = 0;
  if (d->jobsExecutorNcfix != nullptr) {
    // The queue is counted before the cancel, which could otherwise hide that jobs were waiting.
    QkJobsExecutorGetNumJobInQ(d->jobsExecutorNcfix, &queued);
    QkJobsExecutorCancelJobs(d->jobsExecutorNcfix, kQkAdditionJobType);
  }
  TQkEarlierColdStartState& e = d->coldStart.earlier;
  // The counter is unsigned or not, it is never taken below 0 by this step, and it drops by one
  // however many jobs were queued.
  if (queued != 0 && e.modeCounter != 0) {
    --e.modeCounter;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "TimeSyncTermintate", "aKS,%d", e.modeCounter);
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "TimeSyncTermintate", "aKR");
  FmSetBasePriority(d, d->basePriority);
  FmDpmStop(d, d->fmThread);
  return previous;
}

// This end step and those below hold nothing to release and pass the previous result on.
int DecodingSMTerminate(void*, void*, int previous) { return previous; }
int MainDecodingSMTerminate(void*, void*, int previous) { return previous; }
int SaveCodePhaseDataSMTerminate(void*, void*, int previous) { return previous; }
int SaveBlockDataSMTerminate(void*, void*, int previous) { return previous; }
int DownloadingSatelitesSMTerminate(void*, void*, int previous) { return previous; }
int FindingSatelitesSMTerminate(void*, void*, int previous) { return previous; }
