// Verify-HOW while tracking (see the header).
#include "trackmodes/verify_how.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/hw_recovery.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "position/aiding.h"
#include "records/bit_detect.h"
#include "tracking/bit_detect.h"
#include "tracking/bit_sync.h"
#include "tracking/data_bits.h"
#include "tracking/how_correlation.h"
#include "tracking/nav_words.h"
#include "tracking/stc_nc.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/machine_rows.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_common.h"
#include "trackmodes/track_filters.h"
#include "trackmodes/tracking.h"

namespace {

using namespace trackcommon;

// The gates lie half a chip apart, so one window of 15 covers 7.5 chips. The count travels in the
// low byte of sampleRate and kRowMs in the high byte: 15 | (2 << 8) = 0x020F.
constexpr u8 kGates = 15;
constexpr u8 kRowMs = 2;
constexpr u8 kGridPeriod = 10;
// VHSaveCodePhase adds this second to the snap start to get the strip's snapTime, which is the
// reference time for both the predicted bits and the decode.
constexpr float kGridOffsetS = 1.0f;
constexpr u32 kWaitMarginMs = 300;
// Serves both as the satellite count when the chip gives none and as the upper bound on what it
// gives.
constexpr u32 kMaxPlanSatellites = 13;
constexpr u32 kAidingSources = 11;
// One of these flags is enough for the plan to take an aiding entry.
constexpr u16 kAidedFlags = kQkAidingEphemeris | kQkAidingFurther | kQkAidingSaEphemeris;
constexpr double kMsOfLightM = 299792.458;
// One millisecond of light divided by the 1,023 chips of a code period: 299792.458 / 1023 =
// 293.0522561 m.
constexpr double kChipM = 293.0522561;
constexpr double kCodeChips = 1023.0;
constexpr double kLightMps = 299792458.0;
constexpr float kResultsThresholdDb = 5.0f;
// The peak gate and one neighbour on each side. Strip offsets, the correlation's strides and the
// decode's sample step all use this width.
constexpr u32 kStripGates = 3;
constexpr s32 kJobPriority = 3;
constexpr float kLevelBackoffDb = 3.0f;
// Correlation level from which a single satellite may be confirmed by decoding its HOW; the
// coarse-time flow accepts the lower one below.
constexpr float kFineDecodeLevel = 7.0f;
constexpr float kCoarseDecodeLevel = 5.0f;
// Equals the decode lead: 30 samples of 2 ms. A larger bias keeps the first sample read inside the
// strip for a travel time that is not negative.
constexpr double kMinDecodeMs = 60.0;
constexpr u32 kDecodeSamples = 330;      // the 3 bits before the HOW and its 30
constexpr s32 kDecodeLeadSamples = 30;
// A 20-ms data bit holds 10 rows of 2 ms, so the 33 bits of the decode make kDecodeSamples = 330
// and the three leading bits make the lead of 30.
constexpr s32 kSamplesPerBit = 10;
constexpr double kBinsPerHz = 2.0 * 0.48828125;  // two FFT bins of 1,024 points at 2 ms
constexpr u8 kNoiseExponent = 5;
// Bit-detection block of the HOW decode: the inputs and outputs in front, the detector's
// work from the header on (where BitDetectInit points).
constexpr u32 kDecodeInputOffset = 0;
// The samples in front of it take 330 * 2 = 660 bytes, so they end before this offset. Raising
// kDecodeSamples above 512 would make them overlap the bits.
constexpr u32 kDecodeBitsOffset = 1024;
constexpr u32 kDecodeQualitiesOffset = 1536;
const char* const kOwner = "Core/FM/Tracking";

// Splits the pass into two sets of rules: with coarse time a bias cannot be checked against the
// expected value, so candidates are only counted; otherwise the bias must lie near
// kQkVerifyHowReferenceMs.
bool Coarse(const TQkAgpsData* d) {
  return (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0;
}
double WrapChips(double x) {
  double r = std::fmod(x, kCodeChips);
  if (r < 0) r += kCodeChips;
  return r;
}
// Returns the first match or null. The pointer goes into the results themselves, so it must not be
// kept across a step that rewrites them.
const TQkSatMeasurement* FindResult(const TQkRawResults& r, int svid) {
  const u16 n = std::min<u16>(r.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i)
    if (r.measurements[i].svid == svid) return &r.measurements[i];
  return nullptr;
}
// The count is shared between the tracking thread and the jobs, so it is accessed through
// atomic_ref rather than directly through this reference.
s16& CandidateCount(TQkAgpsData* d) { return d->trackMode.candidateCount; }
s16 CandidateCountGet(TQkAgpsData* d) { return std::atomic_ref<s16>(CandidateCount(d)).load(); }
// Returns the count after the change, where fetch_add and fetch_sub return the one before. The
// caller that gets 0 from a decrement is therefore the last one out. The count is a u8 and wraps
// below 0, so increments and decrements must pair up.
u8 Pending(TQkAgpsData* d, int delta) {
  std::atomic_ref<u8> p(d->trackMode.verifyHowJobsPending);
  return static_cast<u8>(delta >= 0 ? p.fetch_add(static_cast<u8>(delta)) + delta
                                    : p.fetch_sub(static_cast<u8>(-delta)) + delta);
}

// The gate of the largest power summed over a block's rows in one window (first, gates).
s64 PeakGate(const s16* values, u32 rows, u32 rowValues, u32 first, u32 gates) {
  // Stays -1 when the whole window is zero, because only a power above 0 replaces it. On equal
  // powers the lowest gate is kept.
  s64 best = -1;
  u64 top = 0;
  for (u32 g = 0; g < gates; ++g) {
    u64 power = 0;
    for (u32 i = 0; i < rows; ++i) {
      // One value packs two signed 8-bit parts, low byte and high byte, whose squares are added.
      // For example 0xFF02 gives 2 and -1, a power of 5.
      const u16 v = static_cast<u16>(values[static_cast<size_t>(i) * rowValues + first + g]);
      const s32 a = static_cast<s8>(v & 0xFF);
      const s32 b = static_cast<s8>(v >> 8);
      power += static_cast<u64>(a * a + b * b);
    }
    if (power > top) {
      top = power;
      best = g;
    }
  }
  return best;
}

// Frees the slots "_FM_" still holds (reserved); the ones an executor holds stay.
void FreeReservedSlots(TQkAgpsData* d) {
  for (TQkStripJobSlot& s : d->modeSteps.stripJobs) {
    if (QkJobStateGet(&s.job) == EQkJobStateReserved) {
      s.svid = 0;
      QkJobStateSet(&s.job, EQkJobStateFree);
    }
  }
}

// Adds one candidate (the job's side of the hand-over: the count last).
void AddCandidate(TQkAgpsData* d, u8 svid, const f32 pair[2], f32 weight, f32 biasMs) {
  TQkTrackModeState& t = d->trackMode;
  // The count is read here and stored only after the entry is filled, so a reader that sees n + 1
  // finds entry n complete. Because it is a load and a store, not one increment, two appends must
  // not overlap. Once the table is full further candidates are dropped.
  const s16 n = CandidateCountGet(d);
  if (n < 0 || n >= static_cast<s16>(kQkVerifyHowCandidates)) return;
  TQkVerifyHowCandidate& c = t.candidates[n];
  c.svid = svid;
  std::memcpy(c.correlation, pair, sizeof c.correlation);
  c.weight = weight;
  c.biasMs = biasMs;
  std::atomic_ref<s16>(CandidateCount(d)).store(static_cast<s16>(n + 1));
}

// The end of a pass whose jobs all ran: the state leaves 2 (release), the failures follow the
// outcome. Run by the job that finishes last (or by "_FM_" when the jobs were done before it
// finished posting).
void VerifyHowPassEnd(TQkAgpsData* d) {
  static const char* const kFn = "HandleVerifyHow";
  TQkTrackModeState& t = d->trackMode;
  // A job that already reached a conclusion has set the state to done; that result must not be
  // overwritten by the bookkeeping here.
  if (QkVerifyHowStateGet(d) != kQkVerifyHowRunning) return;
  const s16 n = CandidateCountGet(d);
  const u32 failures = QkVerifyHowFailuresGet(d);
  if (Coarse(d)) {
    // With coarse time the pass needs two entries. They may come from two satellites, or from one
    // whose HOW was decoded and which HandleVerifyHow therefore added twice.
    if (n < 2) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aLw,%d", n);
      QkVerifyHowFailuresSet(d, failures + 1);
      QkVerifyHowStateSet(d, kQkVerifyHowDue);
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "e24");
      QkVerifyHowStateSet(d, kQkVerifyHowDone);
    }
    return;
  }
  // An empty pass counts as a failure only if at least three satellites were strong in every
  // block. With fewer the failure count stays as it was, since weak signals prove nothing about
  // the time. One candidate clears the count, yet the state still returns to due because a single
  // undecoded bias does not settle the check.
  if (n == 0 && t.howBlockCounter > 2) {
    QkVerifyHowFailuresSet(d, failures + 1);
  } else if (n >= 1) {
    QkVerifyHowFailuresSet(d, 0);
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLv,%d,%d,%d", n, t.howBlockCounter,
                        QkVerifyHowFailuresGet(d));
  QkVerifyHowStateSet(d, kQkVerifyHowDue);
}

// Must be a job's last action, after its candidates are stored: the drop to 0 runs the pass end,
// which reads the candidate count.
void JobDone(TQkAgpsData* d) {
  if (Pending(d, -1) == 0) VerifyHowPassEnd(d);
}

}  // namespace

// Rounds an integration time up to a block size: 0 gives 512, 600 gives 1,024, and whatever
// exceeds 1,024 gives 2,048, even when it is longer than that.
u32 QkVerifyHowBlockLength(s32 integrationMs) {
  if (integrationMs <= 512) return 512;
  if (integrationMs <= 1024) return 1024;
  return 2048;
}

// ---------------------------------------------------------------------------------------------
// VerifyHowSM

int VerifyHowCond(void*, void* context, int, int previous) {
  const TQkAgpsData* d = Data(context);
  if (d == nullptr || Leaving(d, previous)) return 0;
  return d->trackMode.chosenSnapType == kQkTrackSnapByDecision ? 1 : 0;
}

// Sizes the snap from the previous results, clears what the blocks and jobs of the last pass left
// behind, marks the check as running and takes the start scheduled for this snap type. The power
// cycle comes last and its result is the row's, so a failure there goes to the terminate row.
int VerifyHowPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkOk;
  TQkTrackModeState& t = d->trackMode;
  TQkSnapRequest& r = d->snapRequest;
  r.sampleRate = static_cast<u16>(kGates | (kRowMs << 8));
  d->snapBlockIndex = 0;
  t.lastDetectionResult = 0;
  r.captureMode = kQkCaptureCorrelation;
  r.normalisationFlag = 1;
  // At most three measurements are used to choose the length. They still belong to the earlier
  // snap here, so this must come before the first block's detection replaces them.
  const u32 n = std::min<u32>(d->rawResults.count, 3);
  // No measurement of the previous snap to size the blocks: the shortest.
  const s32 length = n != 0 ? SortAndGetIntegLengthByIndex(&d->rawResults, n) : 0;
  const u32 block = QkVerifyHowBlockLength(length);
  r.requestedLength = static_cast<u16>(block);
  r.blockLength = block;
  // Rounds up to whole blocks. For 3,840 ms: 512 gives 8 blocks, 1,024 gives 4 and 2,048 gives 2,
  // which is 4,096 ms of snap in each case.
  t.verifyHowBlocks = (block + kQkVerifyHowSnapMs - 1) / block;
  // The chip delivers whole blocks only: the snap is the whole blocks that hold 3,840 ms.
  r.snapLength = t.verifyHowBlocks * block;
  d->snapBlockCount = t.verifyHowBlocks;
  r.gridPeriod = kGridPeriod;
  r.gridOffset = kGridOffsetS;
  t.howBlockCounter = 0;
  std::atomic_ref<s16>(t.candidateCount).store(0);
  std::memset(t.verifyHowMeasurements, 0, sizeof t.verifyHowMeasurements);
  // Only the slots no executor holds are cleared.
  for (TQkStripJobSlot& s : d->modeSteps.stripJobs) {
    // An executor works on the job descriptor inside the slot and reads the strip beside it, so
    // wiping a queued or running slot would take the data from under its job.
    const u8 state = QkJobStateGet(&s.job);
    if (state == EQkJobStateFree || state == EQkJobStateReserved) std::memset(&s, 0, sizeof s);
  }
  std::atomic_ref<u8>(t.verifyHowJobsPending).store(0);
  QkVerifyHowStateSet(d, kQkVerifyHowRunning);
  // Remains none when the schedule has no row for this snap type; the start and the time to snap
  // then keep their previous values.
  d->currentSnapType = kQkSnapTypeNone;
  if (d->snapTypeMask != 0) {
    u32 index = 0;
    if (QkAgpsGetSnapTypeIndex(d, static_cast<u32>(kQkTrackSnapByDecision), &index) >= 0 &&
        index < kQkScheduledSnapRows) {
      r.snapStart = r.scheduled.start[index];
      r.timeToSnap = r.scheduled.timeToSnap[index];
      d->currentSnapType = static_cast<u32>(kQkTrackSnapByDecision);
    }
  }
  t.dataBitsType = kQkDataBitsNone;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aLm,%d,%d,%d", length, block,
                        t.verifyHowBlocks);
  return FMPowerDownUp(d, 1, r.tcxoDrift);
}

int VerifyHowRequestSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkOk;
  // The channel plan is not built here: VerifyHowAidingHelper is handed over as the callback that
  // fills the channels for the snap start.
  const int rc = FmRequestSnap(d, 1, VerifyHowAidingHelper);
  // A refused request returns before the log is suspended, so the text output is not left waiting
  // for blocks that will not come. VerifyHowSendJobs, or the cut branch of VerifyHowSMTerminate,
  // resumes it.
  if (rc < 0) return rc;
  // Text sinks hold their text while the blocks come in.
  if (d->trackMode.chosenSnapType != kQkTrackSnapTracking) QkLogFlushSuspend();
  return EQkOk;
}

int VerifyHowPreSnapProcessCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || d->trackMode.preSnapProcessing == 0) return 0;
  // The condition has a side effect: when it lets the navigation row run, it also records that the
  // pre-snap processing has been taken care of.
  d->trackMode.skipPreSnapProcessing = 1;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aLn");
  return 1;
}

int ProcessVHBlockSMCond(void*, void* context, int loopCount, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Leaving(d, previous)) return 0;
  const u32 pass = loopCount < 0 ? 0 : static_cast<u32>(loopCount);
  // Stored before the comparison on purpose. With 8 blocks, passes 0 to 7 run, and the ninth call
  // stores 8 and returns 0. An index equal to the block count thus tells the later rows that the
  // loop ran to its end, while a failed or aborted block leaves it lower.
  d->snapBlockIndex = static_cast<u16>(pass);
  return pass < d->trackMode.verifyHowBlocks ? 1 : 0;
}

int VerifyHowSendJobsCond(void*, void* context, int, int) {
  const TQkAgpsData* d = Data(context);
  if (d == nullptr || QkAgpsAbortGet(d) != 0) return 0;
  // True only after the block loop ran out normally, so jobs are not posted for strips that lack
  // their last blocks.
  return d->snapBlockIndex == d->trackMode.verifyHowBlocks ? 1 : 0;
}

// Turns the reserved strips into correlation jobs. A strip is posted only if its satellite is
// still strong in the current results; the others give their slot back. From the moment a slot is
// queued it belongs to the executor.
int VerifyHowSendJobs(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  QkLogFlushResume();
  TQkTrackModeState& t = d->trackMode;
  const u8 noise = d->snapRequest.noiseReferenceSvid;
  // The pass ends with whichever finishes last: the final job, or this posting loop (its own
  // count is dropped after the loop), so a refused post never leaves the state at 2.
  std::atomic_ref<u8>(t.verifyHowJobsPending).store(1);
  u32 queued = 0;
  for (TQkStripJobSlot& s : d->modeSteps.stripJobs) {
    if (QkJobStateGet(&s.job) != EQkJobStateReserved) continue;
    // The SNR tested is the one in the raw results as they stand after the last block, not the one
    // saved in the slot. An invalid svid leaves m null, which the next test catches before it
    // reads the SNR.
    const TQkSatMeasurement* m = ValidSvid(s.svid) ? FindResult(d->rawResults, s.svid) : nullptr;
    if (s.svid == 0 || s.svid == noise || m == nullptr || m->snr < kQkVerifyHowStrongDb) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "x1t,%d,%f,%f", s.svid,
                            static_cast<double>(m != nullptr ? m->snr : 0.0f),
                            static_cast<double>(kQkVerifyHowStrongDb));
      s.svid = 0;
      QkJobStateSet(&s.job, EQkJobStateFree);
      continue;
    }
    s.kind = kQkVerifyHowJobType;
    s.job.type = kQkVerifyHowJobType;
    s.job.priority = kJobPriority;
    QkJobCancelSet(&s.job, 0);
    // Count and state are set before the job is handed over, because an executor may start and
    // even finish it before QkJobsExecutorAdd returns. Counting afterwards would let the job's own
    // decrement come first.
    Pending(d, 1);
    QkJobStateSet(&s.job, EQkJobStateQueued);
    const int rc = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &s.job)
                                              : EQkNullPointer;
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aLp,%d,%d", s.svid, rc);
      // Undoes the increment for the refused job. This cannot bring the count to 0, as the loop's
      // own 1 is still in it, so the result needs no check.
      Pending(d, -1);
      s.svid = 0;
      QkJobStateSet(&s.job, EQkJobStateFree);
      continue;
    }
    ++queued;
  }
  // With nothing to wait for, the check simply becomes due again. VerifyHowPassEnd is not run, so
  // the failure count is left alone.
  if (queued == 0) {
    std::atomic_ref<u8>(t.verifyHowJobsPending).store(0);
    QkVerifyHowStateSet(d, kQkVerifyHowDue);
    return EQkOk;
  }
  // With three jobs the count rises from 1 to 4. If all of them finish first it is back at 1 and
  // this drop ends the pass; otherwise this drop leaves it above 0 and the last job ends it.
  if (Pending(d, -1) == 0) VerifyHowPassEnd(d);
  return EQkOk;
}

int VerifyHowSMTerminate(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTrackModeState& t = d->trackMode;
  // An index below the block count means the loop was left early. Setting the state back to due
  // keeps it from staying at running with no job left to change it.
  if (QkVerifyHowStateGet(d) != kQkVerifyHowDone && d->snapBlockIndex != t.verifyHowBlocks) {
    // Cut before its last block: no job was posted; the strips are dropped.
    FreeReservedSlots(d);
    QkLogFlushResume();
    QkVerifyHowStateSet(d, kQkVerifyHowDue);
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aLo,%d", QkVerifyHowFailuresGet(d));
  return previous;
}

// ---------------------------------------------------------------------------------------------
// ProcessVHBlockSM

int VerifyHowSnapWait(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkOk;
  TQkSnapRequest& r = d->snapRequest;
  u8* block = nullptr;
  // The timeout covers the time until the snap, one block and a margin: 200 ms to the snap and a
  // 512-ms block give 200 + 512 + 300 = 1,012 ms.
  const int rc = FmWaitSnapCompletion(d, r.timeToSnap + r.blockLength + kWaitMarginMs, &block, &r,
                                      d->snapBlockIndex);
  QkTimeGetMarker(&d->awt.blockMarker);
  // Cleared on failure so that detection and strip cutting see null instead of the pointer to an
  // earlier block.
  d->awt.blockData = rc >= 0 ? block : nullptr;
  return rc;
}

// Runs the detector on the block just received and shares its results out: the raw results for
// navigation, a table indexed by svid for VHSaveCodePhase, and the SNR and results lists. The
// detector's own code goes to lastDetectionResult, while the row itself returns 0 once it got this
// far.
int DetectSatellitesForVerifyHow(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkOk;
  TQkSnapRequest& r = d->snapRequest;
  TQkTrackModeState& t = d->trackMode;
  if (d->awt.blockData == nullptr || d->workPad == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aLy,%d", d->snapBlockIndex);
    return EQkInvalidArgument;
  }
  const u32 block = d->snapBlockIndex;
  s32 agcMs = 0;
  if (t.agc != 0) QkHardwareAgcTime(d->hardware, &agcMs, 1, 0);
  TQkRawResults& out = d->rawResults;
  // The state member has to survive the reset of the results, so it is saved and put back around
  // it.
  const u8 state = out.state;
  out = TQkRawResults{};
  out.state = state;
  const bool coarse = Coarse(d);
  const int length = static_cast<int>(r.blockLength);
  u16 used = 0;
  std::memset(d->workPad, 0, d->workPadSizeInUse);
  // The time offset handed over is the block's place in the snap plus the AGC time: block 3 of
  // 1,024 ms starts at 3,072 ms. The largest start, 7 * 512 = 3,584 ms, fits the s16.
  const int rc = STC_NC(r.sampleRate & 0xFFu, &out.count, out.measurements, r.channels,
                        r.detectorChannelCount, r.channelCount, d->awt.blockData, length,
                        coarse ? length : 0, coarse ? 0 : 1, r.sampleRate >> 8, d->workPad,
                        d->workPadSizeInUse, &d->spThresholds.ncfix, r.snapStart.time,
                        static_cast<s16>(agcMs + block * r.blockLength), 1, &used);
  // Cleared for each block, so that a satellite missed in this block shows as an empty entry
  // rather than with its previous measurement.
  std::memset(t.verifyHowMeasurements, 0, sizeof t.verifyHowMeasurements);
  const u16 n = std::min<u16>(out.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = out.measurements[i];
    if (!ValidSvid(m.svid) || m.svid == r.noiseReferenceSvid) continue;
    bool planned = false;
    // A satellite enters the table only if the channel plan contains it, because a strip can be
    // cut only from a channel that was recorded.
    for (u16 k = 0; k < r.channelCount && k < kQkCorrChannels; ++k) planned |= r.channels[k].svid == m.svid;
    if (planned) t.verifyHowMeasurements[m.svid] = m;
  }
  out.time = r.snapStart.time;
  out.integrationMs = static_cast<u16>(length);
  out.reserved = 1;
  // The list now holds this block's measurements, and the next pass may navigate them before
  // its own snap: its clock is then taken from this block's start (the time moves per block,
  // the counter value is the chip's start, ahead of the data by the AGC time), not from the
  // tracking snap before, whose counter value is seconds older than this time.
  TQkHwTimePoint start = r.snapStart;
  if (d->hardware != nullptr) {
    QkHardwareTimeHwAdd(d->hardware, &start, (r.agcTime + block * r.blockLength) * 1e-3, r.tcxoDrift);
  }
  t.resultsSnapStart = start;
  t.resultsDrift = static_cast<float>(QkHardwareDriftApplied(d->hardware, r.tcxoDrift));
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aLz,%d", out.count);
  t.nonCoherentDetection = 1;
  UpdateHardwareScaleFactorSNR(static_cast<u8>(std::min<u16>(r.aiding.count, 16)), d->snrEstimates,
                               &out, d);
  QkSatellitesResultsListUpdate(d, &out, static_cast<s32>(block * r.blockLength),
                                r.noiseReferenceSvid, kResultsThresholdDb);
  t.lastDetectionResult = rc;
  return EQkOk;
}

// Cuts a narrow strip for each planned satellite: the strongest gate and its two neighbours from
// every 2-ms row. Blocks are written one behind the other into the satellite's slot, so that after
// the last block the strip is one continuous record for the correlation.
int VHSaveCodePhase(void*, void* context, int previous) {
  static const char* const kFn = "VHSaveCodePhase";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  const u8* data = d->awt.blockData;
  if (data == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkOk;
  TQkSnapRequest& r = d->snapRequest;
  TQkTrackModeState& t = d->trackMode;
  const u32 gates = r.sampleRate & 0xFFu;
  const u32 rowMs = std::max<u32>(r.sampleRate >> 8, 1);
  const u32 rows = r.blockLength / rowMs;
  const u32 block = d->snapBlockIndex;
  // Where this block starts in the strip. For block 2 of 1,024 ms: 512 rows * 2 * 3 gates = value
  // 3,072.
  const u32 o = rows * block * kStripGates;
  const u16 hw = std::min<u16>(r.channelCount, kQkCorrChannels);
  // A row holds the gates of all channels side by side, so gate g of channel k in row i is at i *
  // rowValues + k * gates + g.
  const u32 rowValues = static_cast<u32>(hw) * gates;
  const s16* values = reinterpret_cast<const s16*>(data);
  // Stops before the last channel; the plan appends its noise channels behind the satellites.
  for (u16 k = 0; k + 1 < hw; ++k) {
    const TQkSnapChannel& c = r.channels[k];
    if (c.svid == 0 || c.svid == r.noiseReferenceSvid || !ValidSvid(c.svid)) {
      qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, kFn, "c2F,%d", c.svid);
      continue;
    }
    // Two windows of one satellite share its slot.
    const int index = GetJobIndex(d, c.svid, 1);
    // The second lookup, with 0, happens only in the first block. A satellite that still has no
    // slot after that is skipped for the rest of the snap, since its strip would lack its
    // beginning.
    const int slotIndex = index >= 0 ? index : (block == 0 ? GetJobIndex(d, c.svid, 0) : -1);
    if (slotIndex < 0 || slotIndex >= static_cast<int>(kQkStripJobSlots)) continue;
    TQkStripJobSlot& s = d->modeSteps.stripJobs[slotIndex];
    if (QkJobStateGet(&s.job) != EQkJobStateReserved) continue;
    // The first window of a satellite fills in the slot; its second window finds the svid already
    // set and leaves strongBlocks and modeWord as they are.
    if (block == 0 && s.svid != c.svid) {
      s.svid = c.svid;
      s.kind = kQkVerifyHowJobType;
      s.snapTime = r.snapStart.time;
      QkTimeAdd(&s.snapTime, static_cast<double>(r.gridOffset));
      s.doppler = c.doppler;
      s.range = t.verifyHowExpectedRange[c.svid];
      s.snapLength = r.snapLength;
      s.strongBlocks = 0;
      s.modeWord = 0;
      // The chip starts an AGC-settled snap this much before its grid point.
      s.msOffset = static_cast<s32>(r.agcTime);
    }
    const TQkSatMeasurement& m = t.verifyHowMeasurements[c.svid];
    // Without a measurement in this block nothing is copied, and the block's part of the strip
    // stays unwritten.
    if (m.svid != c.svid) continue;
    s.snr = m.snr;
    s.codePhase = m.codePhase;
    // The measurement names the window that holds the satellite; the gate of the peak is the
    // block's own: the window follows the code by its range migration, so the peak keeps its
    // gate while the measured code phase moves on with the Doppler.
    double dd = c.codePhase - m.codePhase;
    if (dd < 0.0) dd += kCodeChips;
    if (block == 0 && !(2.0 * dd + 0.5 < gates)) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "c2G,%d", c.svid);
      continue;
    }
    // Later blocks must come from the channel chosen in block 0, or the strip would jump between
    // windows. The channel is stored plus one, so 0 means none was chosen and such a satellite is
    // not picked up again later.
    if (block != 0 && s.modeWord != k + 1u) continue;
    const s64 g = PeakGate(values, rows, rowValues, gates * k, gates);
    // The peak needs a neighbour on both sides, so with 15 gates only 1 to 13 pass. The -1 of an
    // empty window is refused here too.
    if (g < 1 || g + 1 >= static_cast<s64>(gates)) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "c2G,%d", c.svid);
      continue;
    }
    s.modeWord = k + 1u;  // the channel that cuts this satellite's strip
    // Counts the blocks in which the satellite was strong; HandleVerifyHow compares it with the
    // number of blocks in the snap.
    if (m.snr >= kQkVerifyHowStrongDb && s.strongBlocks < 255) ++s.strongBlocks;
    // Keeps the copy within the strip. A full snap of 4,096 ms needs 2,048 rows of 3 values, which
    // is 6,144.
    if (o + kStripGates * rows > kQkStripGateValues) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c2I,%d,%d", c.svid, o);
      continue;
    }
    // The correlation starts from the first block's Doppler and code phase, so later blocks must
    // not replace them. A code phase of 511.5 chips is stored as 0.5 ms.
    if (block == 0) {
      s.dopplerOffset = m.doppler - c.doppler;
      s.subMsOffset = static_cast<f32>(m.codePhase / kCodeChips);
    }
    // For channel 2 with its peak at gate 7 this is 30 + 7 - 1 = 36, so values 36 to 38 of each
    // row are copied and the peak lands in the strip's middle gate.
    const u32 first = gates * k + static_cast<u32>(g) - 1;
    for (u32 i = 0; i < rows; ++i) {
      std::memcpy(&s.strip.gates[o + kStripGates * i], values + static_cast<size_t>(i) * rowValues + first,
                  kStripGates * sizeof(s16));
    }
    // One past the last block written; a block skipped before it is not visible in this number.
    s.blockCount = static_cast<u16>(block + 1);
  }
  qkxlog_with_arguments(QKLOG_DEBUG2, kQkLogModuleFm, kFn, "c2H,%d", block);
  return EQkOk;
}

// A block that failed (its wait, holdup, detection or cut) ends the snap: the blocks after it
// would only time out. Anything else goes on with the next block.
int ProcessVHBlockSMTerminate(void*, void*, int previous) { return previous < 0 ? previous : EQkOk; }

// ---------------------------------------------------------------------------------------------
// Channel plan

int VerifyHowAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  TQkTrackModeState& t = d->trackMode;
  u16 chipMax = 0;
  if (QkHardwareSnapMaxSats(d->hardware, &r, &chipMax) < 0 || chipMax == 0) chipMax = kMaxPlanSatellites;
  const u32 m = std::min<u32>(chipMax, kMaxPlanSatellites);
  // The factor is the number of windows per satellite; 0 counts as 1, which also keeps the
  // divisions below valid.
  const u32 f = t.halfRangesFactor == 0 ? 1 : t.halfRangesFactor;
  const u32 budget = QkAwtChannelCapacity(m, f);
  r.aiding = TQkAidingList{};
  if (d->tracking != nullptr) {
    const int rc = CalcAidingTracking(d->tracking, &r.snapStart.time, 0.0, &r.aiding, kAidingSources, 1, 0);
    // A failed aiding calculation is treated as an empty list: no satellite is taken from it, but
    // the rest of the plan is still built.
    if (rc < 0) r.aiding.count = 0;
  }
  r.sampleRate = static_cast<u16>(kGates | (kRowMs << 8));
  std::memset(r.channels, 0, sizeof r.channels);
  r.channelCount = 0;
  std::fill(std::begin(t.verifyHowExpectedRange), std::end(t.verifyHowExpectedRange), 0.0f);
  u8 kept[kQkAidingEntries] = {};
  u32 candidates = 0;
  for (u32 i = 0; i < Listed(r.aiding); ++i) {
    const TQkSatAiding& e = r.aiding.entries[i];
    if (!ValidSvid(e.svid)) continue;
    // Stored before the filter on the next line, so a satellite the filter turns down still has
    // its expected range for VHSaveCodePhase if it enters the plan by another way.
    t.verifyHowExpectedRange[e.svid] = e.range;
    if ((e.flags & kAidedFlags) == 0 || !std::isfinite(e.range) || !std::isfinite(e.doppler)) continue;
    // Holds positions in the aiding list, not svids; SetSatelliteParams receives this table
    // together with the position in it.
    kept[candidates++] = static_cast<u8>(i);
  }
  // The budget counts channels, so 12 channels with two windows per satellite leave room for 6
  // satellites.
  const u32 n = std::min<u32>(candidates, budget / f);
  u16 count = 0;
  for (u32 s = 0; s < n; ++s) {
    const TQkSatAiding& e = r.aiding.entries[kept[s]];
    // The part of the range beyond whole code periods, in chips, is the expected code phase. For
    // 20,000,000 m, 213,697.8 m remain after 66 periods, so x is 729.21, and the next line rounds
    // it to the half-chip grid: 729.0.
    const double x = std::fmod(static_cast<double>(e.range), kMsOfLightM) / kChipM;
    const double c = std::floor(2.0 * x + 0.5) / 2.0;
    double starts[2] = {};
    u32 windows = 0;
    if (f == 1) {
      // Starts the window 3.5 chips above the expected phase, so that with gates running down by
      // half a chip the satellite falls on gate 7, the middle one. From 729.0 the start is 732.5.
      starts[windows++] = WrapChips(c + (kGates - 1) * 0.25);
    } else if (f == 2) {
      // Two windows that join without overlap: from 729.0 they start at 736.0 and 728.5, so the
      // first ends at 729.0 and the second goes on half a chip below, 30 gates in all.
      starts[windows++] = WrapChips(c + (kGates - 1) * 0.5);
      starts[windows++] = WrapChips(c - 0.5);
    } else {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "avL,%d", f);
    }
    // Filling stops short of the last two entries of the channel table, which leaves room for the
    // channels appended further down.
    for (u32 w = 0; w < windows && count + 2 < kQkCorrChannels; ++w) {
      r.channels[count].codePhase = starts[w];
      r.channels[count].expectedCodePhase = static_cast<float>(x);
      if (SetSatelliteParams(d, kept, static_cast<int>(s), 0.0f, 0, kQkChannelVerifyHow, &count) ==
          EQkOutOfBounds) {
        break;
      }
    }
  }
  // Taken before EphemerisAidingHelper may use up the rest of the budget, so it covers only the
  // channels planned from the aiding list; planChannelCount is taken after it. Neither includes
  // the noise channels.
  d->awt.navChannelCount = static_cast<u8>(count);
  if (count < budget) EphemerisAidingHelper(d, budget, &count, 0);
  d->awt.planChannelCount = static_cast<u8>(count);
  t.verifyHowTrackedGroups = static_cast<u8>(count / f);
  // The lowest svid the aiding does not hold (33 when it holds every one) is the noise.
  u8 noise = kLastSvid + 1;
  for (int s = 1; s <= kLastSvid; ++s) {
    if (!InAiding(r.aiding, s)) {
      noise = static_cast<u8>(s);
      break;
    }
  }
  // Noise channels go last and are counted in channelCount but not in the satellite counts above.
  // VHSaveCodePhase and the detection table recognise them by noiseReferenceSvid.
  t.verifyHowNoiseChannels = static_cast<u8>(QkAwtNoiseStep(count));
  for (u32 i = 0; i < t.verifyHowNoiseChannels && count < kQkCorrChannels; ++i) {
    TQkSnapChannel& c = r.channels[count++];
    c = TQkSnapChannel{};
    c.svid = noise;
    c.rangeMigration = kQkNoRangeMigration;
    c.exponent1 = kNoiseExponent;
    c.ncoWord = 0;
  }
  r.noiseReferenceSvid = noise;
  r.channelCount = count;
  r.detectorChannelCount = count;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aLk,%d,%d,%d,%d", n, count,
                        t.verifyHowTrackedGroups, t.verifyHowNoiseChannels);
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Job 13

int VerifyHowDecode(TQkAgpsData* d, const TQkStripJobSlot* slot, double biasMs, s32 gateOffset) {
  static const char* const kFn = "VerifyHowDecode";
  if (d == nullptr || slot == nullptr) return EQkInvalidArgument;
  // Written as a negated comparison so that a bias that is not a number is refused as well.
  if (!(biasMs > kMinDecodeMs)) return EQkOutOfBounds;
  const u32 rows = kQkVerifyHowSnapMs / kRowMs;
  // The HOW's first bit in the strip (receive time), less the three bits before it.
  const double travelMs = slot->range / kLightMps * 1000.0;
  // Converts a send-time bias into a strip row by adding the signal's travel time. A bias of 920
  // ms and 70 ms of travel give 990 / 2 - 30 = 465, so rows 465 to 794 are read. The last start
  // that fits is 1,920 - 330 = 1,590.
  const s64 at = std::llround((biasMs + travelMs) / kRowMs) - kDecodeLeadSamples;
  if (at < 0 || at + static_cast<s64>(kDecodeSamples) > static_cast<s64>(rows)) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "c3O,%d,%f,%d,%d", slot->svid, biasMs,
                          static_cast<int>(at), rows);
    return EQkOutOfBounds;
  }
  const u32 size = BitDetectMngMemSize();
  u8* block = nullptr;
  if (QkMemoryAllocateEx(reinterpret_cast<void**>(&block), size, "BitDetectMngMemStruct", kOwner,
                         __FILE__, __LINE__) < 0 ||
      block == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "atz,%d,%u", slot->svid, size);
    return EQkNoMemory;
  }
  BitDetectInit(block, size);
  u8* work = static_cast<u8*>(BitDetectScratch(block));
  // The detector may use only what lies from its scratch area to the end of the block; the
  // samples, bits and qualities in front of it are not part of its work space.
  const u32 workSize = size - static_cast<u32>(work - block);
  // Gate 1 is the strip's peak gate. The correlation's offset moves the choice to a neighbour,
  // clamped to the three gates present.
  const u32 gate = static_cast<u32>(std::clamp<s32>(1 + gateOffset, 0, kStripGates - 1));
  auto* input = reinterpret_cast<s16*>(block + kDecodeInputOffset);
  for (u32 k = 0; k < kDecodeSamples; ++k) {
    input[k] = slot->strip.gates[kStripGates * (static_cast<u32>(at) + k) + gate];
  }
  const TQkBitDetectParams params{reinterpret_cast<const u8*>(input), static_cast<s32>(kDecodeSamples),
                                  0.0f, kSamplesPerBit};
  TQkBitDetectOutput out{};
  out.bits = block + kDecodeBitsOffset;
  out.qualities = reinterpret_cast<s8*>(block + kDecodeQualitiesOffset);
  int rc = BitDetectMngr(work, workSize, &params, 1, &out);
  TQkAgpsTime decoded{};
  s16 offset = 0;
  u8 quality = 0;
  if (rc >= 0) {
    const s32 count = out.count;
    // The detector's scratch is reused for the HOW extraction. The bits and qualities lie in front
    // of it, so clearing it does not touch them.
    std::memset(work, 0, workSize);
    rc = QKExtractHOWWordOnly(reinterpret_cast<TQkNavBitBuffer*>(work), workSize, &d->decodeLimits,
                              slot->snapTime.seconds, count, block + kDecodeBitsOffset,
                              block + kDecodeQualitiesOffset, &decoded, &offset, &quality);
  }
  if (rc >= 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aty,%d,%d,%d,%0.2f,%0.2f,%d,%d",
                          slot->svid, decoded.seconds, offset, biasMs, static_cast<double>(slot->snr),
                          quality, rc);
  } else {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "atx,%d,%d,%0.2f,%0.2f,%d,%d",
                          slot->svid, slot->snapTime.seconds, biasMs, static_cast<double>(slot->snr),
                          quality, rc);
  }
  QkMemoryFree(&block);
  // Callers look only at the sign: the decoded time and offset are logged here and not passed on.
  // The block is freed on success and failure alike.
  return rc;
}

// Correlates one satellite's strip with the data bits predicted for its snap time and turns the
// match into a time bias. Depending on the time state the bias becomes a candidate or is rejected,
// and a strong lone satellite may be confirmed by decoding its HOW. Failures of a single satellite
// return 0; only the candidate count shows them.
int HandleVerifyHow(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  static const char* const kFn = "HandleVerifyHow";
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  // Valid because the job descriptor handed to the executor sits at the start of its slot.
  auto* slot = reinterpret_cast<TQkStripJobSlot*>(job);
  // Cancelled by the tracking's end: nothing is written (the entry resets the state).
  if (QkJobCancelGet(job) != 0) {
    // Uses Pending directly instead of JobDone, so that even the last cancelled job does not run
    // the pass end and change the state.
    Pending(d, -1);
    return EQkOk;
  }
  TQkTrackModeState& t = d->trackMode;
  // Another job may have settled the pass already. The remaining ones then only give up their
  // count and skip the correlation.
  if (QkVerifyHowStateGet(d) != kQkVerifyHowRunning) {
    JobDone(d);
    return EQkOk;
  }
  s8 bits[kQkPredictedBytes] = {};
  u8 valid = 0;
  const s8 spoof = QkAgpsConfigLoad(d).spoofBit;  // a copy: the flow manager may apply a change
  int rc = DataBitsGenerator(slot->snapTime.seconds, static_cast<u8>(spoof), slot->svid, 0, nullptr,
                             bits, &valid);
  if (rc < 0 || valid == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "e20,%d,%d,%d", slot->svid,
                          slot->snapTime.seconds, rc);
    JobDone(d);
    return EQkOk;
  }
  // Counted before the correlation, so a satellite strong in all blocks weighs in the failure
  // decision of VerifyHowPassEnd even if its correlation fails.
  if (slot->strongBlocks == t.verifyHowBlocks) ++t.howBlockCounter;
  if (workPad == nullptr || workPadSize < HOW_CorrelationMemSize()) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "e21,%d,%d,%d", slot->svid, workPadSize, 0);
    JobDone(d);
    return EQkOk;
  }
  std::memset(workPad, 0, HOW_CorrelationMemSize());
  f32 level = 0, biasMs = 0, freq = 0, margin = 0;
  s8 channelOffset = 0;
  // 1,920 rows, although the strip may hold the 2,048 of a 4,096-ms snap; the surplus from
  // rounding up to whole blocks is not correlated.
  const s32 rows = static_cast<s32>(kQkVerifyHowSnapMs / kRowMs);
  rc = HOW_Correlation(workPad, workPadSize, reinterpret_cast<const s8*>(slot->strip.gates), 1,
                       kStripGates, kStripGates, rows, kRowMs, bits,
                       static_cast<s32>(std::lround(slot->dopplerOffset * kBinsPerHz)), slot->range,
                       slot->snr - kLevelBackoffDb, &level, &biasMs, &freq, &margin, &channelOffset);
  // The cancel flag is read again because the tracking may have ended while the correlation ran;
  // its result is then discarded.
  if (QkJobCancelGet(job) != 0) {
    Pending(d, -1);
    return rc;
  }
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "e21,%d,%d,%d", slot->svid, rc,
                          slot->strongBlocks);
    JobDone(d);
    return EQkOk;
  }
  const f32 pair[2] = {freq, margin};
  const s32 gateOffset = channelOffset;
  // The strip's first row lies msOffset before the snap's grid point; the decode reads the
  // strip, the bias is against the grid.
  const f32 stripMs = biasMs;
  // With an msOffset of 64, a match 984 ms into the strip is a bias of 920 ms. stripMs keeps the
  // 984 for the decode.
  biasMs -= static_cast<f32>(slot->msOffset);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aLr,%d,%f,%f", slot->svid,
                        static_cast<double>(biasMs), static_cast<double>(slot->subMsOffset));
  if (!Coarse(d)) {
    if (std::fabs(biasMs - kQkVerifyHowReferenceMs) < kQkVerifyHowWindowMs) {
      AddCandidate(d, slot->svid, pair, level, biasMs);
      const s16 n = CandidateCountGet(d);
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLs,%d,%f", slot->svid,
                            static_cast<double>(biasMs));
      // Two satellites near the reference confirm the time. The failure count is cleared before
      // the state changes to done, so whoever sees done also sees the cleared count.
      if (n >= 2) {
        QkVerifyHowFailuresSet(d, 0);
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "e22,%d", n);
        QkVerifyHowStateSet(d, kQkVerifyHowDone);
      } else if (n == 1 && level >= kFineDecodeLevel &&
                 VerifyHowDecode(d, slot, stripMs, gateOffset) >= 0) {
        // The same candidate is added a second time: a decoded HOW stands in for the second
        // satellite, and the list holds two entries as it does in the branch above.
        AddCandidate(d, slot->svid, pair, level, biasMs);
        QkVerifyHowFailuresSet(d, 0);
        qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "e23,%d,%f", slot->svid,
                              static_cast<double>(biasMs));
        QkVerifyHowStateSet(d, kQkVerifyHowDone);
      }
    } else {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLt,%f", static_cast<double>(biasMs));
    }
  } else {
    // Read before the append, since only the first candidate of the pass may try the decode. There
    // is no window test in this branch, and the state is not set here: all jobs contribute, and
    // VerifyHowPassEnd decides on the final count.
    const bool first = CandidateCountGet(d) == 0;
    AddCandidate(d, slot->svid, pair, level, biasMs);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLu,%d,%f", slot->svid,
                          static_cast<double>(biasMs));
    if (first && level >= kCoarseDecodeLevel && VerifyHowDecode(d, slot, stripMs, gateOffset) >= 0) {
      AddCandidate(d, slot->svid, pair, level, biasMs);
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "e25");
    }
  }
  JobDone(d);
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

using trackrows::Act;
using trackrows::C;
using trackrows::Nest;
using trackrows::T;

// VerifyHowSM
constexpr T kToTerminate[] = {{kQkStateAnyFailure, 6}};
// The numbers in these tables are row positions counted from 0. This one goes to the dummy row
// when no pre-snap navigation is wanted, passing over DisableBiasNavSolution.
constexpr C kPreSnap[] = {{VerifyHowPreSnapProcessCond, 3}};
constexpr C kBlocks[] = {{ProcessVHBlockSMCond, 5}};
// A block that succeeded returns to its own row 4, whose condition then either admits the next
// block or diverts to the posting row 5. A failed block goes straight to the terminate row.
constexpr T kBlockAgain[] = {{kQkStateAnyFailure, 6}, {0, 4}};
constexpr C kSendJobs[] = {{VerifyHowSendJobsCond, 6}};
constexpr TQkStateMachineState kVerifyRows[] = {
    Act(VerifyHowPrepareSnap, "VerifyHowPrepareSnap", kToTerminate, 1),
    Act(VerifyHowRequestSnap, "VerifyHowRequestSnap", kToTerminate, 1),
    Act(DisableBiasNavSolution, "DisableBiasNavSolution", nullptr, 0, kPreSnap, 1),
    Act(DummyState, "DummyState"),
    Nest(&ProcessVHBlockSM, kBlockAgain, 2, kBlocks, 1),
    Act(VerifyHowSendJobs, "VerifyHowSendJobs", nullptr, 0, kSendJobs, 1),
    Act(VerifyHowSMTerminate, "VerifyHowSMTerminate"),
};

// ProcessVHBlockSM
constexpr T kBlockToEnd[] = {{kQkStateAnyFailure, 6}};
// When the condition returns 0, the holdup check is passed over and detection, row 2, comes next.
constexpr C kFirstBlock[] = {{FirstBlockCond, 2}};
// When no navigation is due for this block, goes on to the prediction of the next block's time.
// The nested navigation row has no failure transition of its own, unlike the four rows before it.
constexpr C kEveryPeriod[] = {{ProcessEveryTrackingPeriodCond, 5}};
constexpr TQkStateMachineState kBlockRows[] = {
    Act(VerifyHowSnapWait, "VerifyHowSnapWait", kBlockToEnd, 1),
    Act(CheckSnapHoldupTime, "CheckSnapHoldupTime", kBlockToEnd, 1, kFirstBlock, 1),
    Act(DetectSatellitesForVerifyHow, "DetectSatellitesForVerifyHow", kBlockToEnd, 1),
    Act(VHSaveCodePhase, "VHSaveCodePhase", kBlockToEnd, 1),
    Nest(&VHProcessAndNavSolution, nullptr, 0, kEveryPeriod, 1),
    Act(PredictNextBlockSnapTime, "PredictNextBlockSnapTime"),
    Act(ProcessVHBlockSMTerminate, "ProcessVHBlockSMTerminate"),
};

// VHProcessAndNavSolution
constexpr T kNavToEnd[] = {{kQkStateAnyFailure, 5}};
// Passes over only the elevation filter; DisableBiasNavSolution in row 4 still runs.
constexpr C kElevation[] = {{FilterByElevationCond, 4}};
constexpr TQkStateMachineState kNavRows[] = {
    Act(DetectSatellitesForNavSolution, "DetectSatellitesForNavSolution", kNavToEnd, 1),
    Act(UpdateResultsByEphemeris, "UpdateResultsByEphemeris"),
    Act(UpdateExitTrackingTables, "UpdateExitTrackingTables"),
    Act(FilterByElevation, "FilterByElevation", nullptr, 0, kElevation, 1),
    Act(DisableBiasNavSolution, "DisableBiasNavSolution"),
    Act(TempTermination, "TempTermination"),
};

}  // namespace

const TQkStateMachine VerifyHowSM = {"VerifyHowSM", kVerifyRows, QkStateMachineRows(kVerifyRows)};
const TQkStateMachine ProcessVHBlockSM = {"ProcessVHBlockSM", kBlockRows, QkStateMachineRows(kBlockRows)};
const TQkStateMachine VHProcessAndNavSolution = {"VHProcessAndNavSolution", kNavRows,
                                                 QkStateMachineRows(kNavRows)};
// The transitions above name rows by number, so adding or removing a row means checking every
// target as well as these counts.
static_assert(QkStateMachineRows(kVerifyRows) == 7);
static_assert(QkStateMachineRows(kBlockRows) == 7);
static_assert(QkStateMachineRows(kNavRows) == 6);
