// TLM download while tracking (see the header).
#include "trackmodes/tlm_download.h"

#include <algorithm>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "records/agps_data.h"
#include "records/bit_detect.h"
#include "tracking/bit_detect.h"
#include "tracking/bit_sync.h"
#include "tracking/nav_words.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/almanac_download.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/machine_rows.h"
#include "trackmodes/sensitivity.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_common.h"

namespace {

using namespace trackcommon;

// Takes a three-block TLM snap and turns the strip of each due satellite into a background job
// that decodes its TLM word. The DownloadTlm rows prepare and request the snap, run
// ProcessTlmBlocks once per block, then post the jobs and settle bias and sensitivity.
// SaveCodePhaseForTlm fills the strip slots, ProcessTlmJob queues or frees them, and
// HandleTlmProcess later works on a queued slot. The slot's job state links these steps: only a
// Reserved slot takes samples or gets posted, so the blocks must be finished before posting
// starts.
constexpr u8 kGridSixSeconds = 60;
constexpr u8 kSampleFormat = 2;
constexpr u32 kJobType = 6;
constexpr u32 kJobPriority = 3;
// The job scratch is split in two equal halves, one byte per bit and one per quality: 160 / 2 = 80
// entries each. The snap of 1536 ms holds at most 77 data bits of 20 ms, so both halves are long
// enough.
constexpr u32 kBits = kQkTlmJobScratchBytes / 2;
constexpr u32 kWordBits = 30;
constexpr u32 kSampleMs = 2;
constexpr u16 kStatusCoherentMiss = 1;  // a coherent channel that missed
constexpr u16 kStatusNotFound = kQkMeasNotFound;

}  // namespace

// Fills the request field by field and clears what the previous snap left in the awt state, so the
// block steps start without old detections or bias. A negative lookup result leaves the start time
// as it was, and the machine then goes to its last row.
int DownloadTlmPrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  d->snapBlockIndex = 0;
  r.normalisationFlag = 0;
  r.sampleFormat = kSampleFormat;
  r.requestedLength = static_cast<u16>(std::min<u32>(d->config.trackingSnapDuration, kQkDownloadBlockMs));
  r.blockLength = kQkDownloadBlockMs;
  r.gridPeriod = kGridSixSeconds;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = kQkTlmSnapMs;
  TQkAwtState& a = d->awt;
  std::memset(a.detections, 0, sizeof a.detections);
  a.mergedPlan = 0;
  a.navSnapshotValid = 0;
  a.accumulatedBias = 0;
  a.targetSubframe = kQkTlmTargetSubframe;
  int rc = EQkOk;
  // With an empty mask there is no schedule to look up; the request keeps the start already in it
  // and the result is 0.
  if (d->snapTypeMask != 0) {
    u32 index = 0;
    rc = QkAgpsGetSnapTypeIndex(d, kQkTrackSnapTlmHow, &index);
    if (rc >= 0 && index < kQkScheduledSnapRows) {
      r.snapStart = r.scheduled.start[index];
      r.timeToSnap = r.scheduled.timeToSnap[index];
      r.gridOffset = static_cast<float>(r.scheduled.gridOffset[index]);
      d->currentSnapType = kQkTrackSnapTlmHow;
    }
  }
  // Taken after the lookup, so that it matches the scheduled start when one was copied.
  a.snapTicks = r.snapStart.ticks;
  return rc;
}

int RequestSnapOnHow(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  const int rc = RequestSnap(user, context, previous);
  // Set whatever RequestSnap returned; the machine sees a failure through rc.
  d->awt.alternativeRequest = 1;
  return rc;
}

int ProcessTlmBlocksCond(void*, void* context, int loopCount, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Leaving(d, previous)) return 0;
  // Written before the limit is tested, so the steps of the block find their index in place; after
  // the last block it holds 3. A negative loop count is treated as block 0.
  d->snapBlockIndex = static_cast<u16>(loopCount < 0 ? 0 : loopCount);
  return loopCount < static_cast<int>(kQkTlmSnapBlocks) &&
                 (QkAgpsWordLoad(d->fmState) & kQkFmStateHardwareError) == 0
             ? 1
             : 0;
}

// Matches each measurement of the block to its channel in the plan, finds the satellite's slot and
// cuts the block's samples into it. A satellite that fails a test is skipped for this block only,
// but a strip that ends up with fewer than three blocks is freed by ProcessTlmJob.
int SaveCodePhaseForTlm(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkAwtState& a = d->awt;
  TQkSnapRequest& r = d->snapRequest;
  if (a.blockData == nullptr || d->workPad == nullptr) return EQkInvalidArgument;
  const u32 block = d->snapBlockIndex;
  // The search must stay within both the TLM plan and the channels set up in the request, so the
  // smaller count limits it.
  const u32 plan = std::min<u32>(a.planChannelCount, r.detectorChannelCount);
  const TQkRawResults& results = a.blockResults;
  int rc = EQkOk;
  for (u16 i = 0; i < std::min<u16>(results.count, kQkRawMeasurements); ++i) {
    // Measurements of satellites whose TLM is not due are passed over here; they still serve the
    // navigation.
    const TQkSatMeasurement& m = results.measurements[i];
    if (!ValidSvid(m.svid) || (a.tlmDueMask & Bit(m.svid)) == 0) continue;
    int k = -1;
    for (u32 c = 0; c < plan && k < 0; ++c) {
      if (r.channels[c].svid == m.svid) k = static_cast<int>(c);
    }
    // Without a plan channel there is no planned Doppler to compare with and no channel to cut
    // from.
    if (k < 0) continue;
    if (m.status == kStatusCoherentMiss || m.status == kStatusNotFound) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "av6,%d,%d,%f", m.svid, m.status,
                            static_cast<double>(m.snr));
      continue;
    }
    if (m.snr == 0.0f) continue;
    // A slot is taken at block 0 only: a satellite missing there gets none in this snap.
    const int index = GetJobIndex(d, m.svid, static_cast<int>(block));
    if (index < 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "av3,%d,%d", m.svid, block);
      continue;
    }
    TQkStripJobSlot& s = d->modeSteps.stripJobs[index];
    // A slot in any other state may be free or already belong to a job, and its strip must not be
    // written.
    if (QkJobStateGet(&s.job) != EQkJobStateReserved) continue;
    // The snap-wide values are stamped once, at the first block, and the later blocks are cut
    // against them. The Doppler offset is measured minus planned: 1250 measured on a channel
    // planned at 1200 gives 50.
    if (block == 0) {
      s.snapTime = r.snapStart.time;
      s.svid = static_cast<u8>(m.svid);
      s.range = a.predictedRange[m.svid];
      s.snapLength = r.snapLength;
      s.dopplerOffset = m.doppler - r.channels[k].doppler;
    }
    rc = QkAwtCutBlock(d, s, k, m);
  }
  return rc;
}

// Walks all slots and decides the fate of each Reserved one. A failed post does not stop the walk,
// so the other strips still get their chance.
int ProcessTlmJob(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (previous == EQkExitMode || QkAgpsAbortGet(d) != 0) return EQkExitMode;
  QkLogFlushResume();
  int rc = EQkOk;
  for (TQkStripJobSlot& s : d->modeSteps.stripJobs) {
    if (QkJobStateGet(&s.job) != EQkJobStateReserved) continue;
    // The job reads the strip as one run of 1536 ms, so a strip with a missing block is dropped.
    // Its due flag is untouched and the satellite can be tried again in a later snap.
    if (s.blockCount < kQkTlmSnapBlocks) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "av4,%d,%d,%d", s.svid,
                            s.blockCount, kQkTlmSnapBlocks);
      QkJobStateSet(&s.job, EQkJobStateFree);
      continue;
    }
    s.job.type = kJobType;
    s.job.priority = kJobPriority;
    s.job.cancel = 0;
    // The job fields are complete and the state is Queued before the executor gets the descriptor;
    // setting the state afterwards could overwrite one that the running job had already changed.
    QkJobStateSet(&s.job, EQkJobStateQueued);
    rc = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &s.job) : EQkInvalidArgument;
    if (rc < 0) QkJobStateSet(&s.job, EQkJobStateFree);  // not taken: the TLM stays due
  }
  return rc;
}

// Detects the bits of the whole strip, locates the TLM word among them, checks it and hands it on
// as aiding data. Once the scratch is allocated there is no early return, so the free at the end
// is reached on every path.
int HandleTlmProcess(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  static const char* const kFn = "HandleTlmProcess";
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  auto* slot = reinterpret_cast<TQkStripJobSlot*>(job);  // the descriptor heads the slot
  // A job cancelled while it waited ends here as a success, before anything is allocated or any
  // due flag changes.
  if (QkJobCancelGet(job) != 0) return EQkOk;
  const int svid = slot->svid;
  // The slot's satellite number indexes masks later, and the bit detector builds its state inside
  // the work pad, so both are checked before use.
  if (!ValidSvid(svid) || workPad == nullptr || workPadSize < BitDetectMngMemSize()) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "auS,%d,%u", svid, workPadSize);
    return EQkInvalidArgument;
  }
  u8* scratch = nullptr;
  if (QkMemoryAllocate(&scratch, kQkTlmJobScratchBytes, "AWT", "HandleTlm") < 0 || scratch == nullptr) {
    return EQkNoMemory;
  }
  std::memset(scratch, 0, kQkTlmJobScratchBytes);
  const s32 offset = QkAwtStripBitOffset(*slot);
  std::memset(workPad, 0, workPadSize);
  TQkBitDetectOutput out{};
  out.bits = scratch;
  out.qualities = reinterpret_cast<s8*>(scratch + kBits);
  int rc = DetectOnAllData(d, workPad, workPadSize, kQkTlmSnapMs, static_cast<u32>(offset),
                           static_cast<u32>(offset), slot->strip.iq, kSampleMs, &out, 0);
  // A detector that ran without error but produced no bits counts as a failure, which keeps the
  // TLM due.
  if (rc >= 0 && (out.flag == 0 || out.count == 0)) rc = EQkGeneralError;
  if (rc >= 0) {
    // The detection worked: this period's try is over, whatever the word holds.
    QkAgpsReqTlmFlagForSatSet(d, static_cast<u8>(svid), 0);
    const s32 at = QkAwtSubframeWordBit(*slot, static_cast<u32>(offset), 0);
    const s32 count = std::min<s32>(out.count, static_cast<s32>(kBits));
    u32 word = 0;
    int valid = EQkOutOfBounds;
    // All 30 bits must lie inside the detected run. With 76 bits a word at bit 46 is accepted (46
    // + 30 = 76) and one at 47 is not; valid then stays at out of bounds and nothing is decoded.
    if (at >= 0 && at + static_cast<s32>(kWordBits) <= count) {
      valid = SvDataRetrunActualTlmBitsFromDiffBits(scratch + at, &word);
    }
    // The preamble alone lets a bit error through: the word's parity (20.3.5.2, after a word 10
    // that ends in D29 = D30 = 0) must hold too, else nothing is stored.
    u32 check = (1u << 29) | (word & 0x1FFFFFFFu);
    // The TLM preamble begins with a 1, so the check word has its top bit (bit 29) set and takes
    // the other 29 from the decoded word. The test works on this copy, and the word stored below
    // stays as decoded.
    if (valid == 0 && SvDataCheckParity(0, 0, &check) != 0) valid = EQkGeneralError;
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aui,% 2d,%08X", svid, word);
    // A refused word only logs a warning: rc stays non-negative, and the job returns the result of
    // the free.
    if (valid == 0) {
      TQkTlmEntry entry{};
      entry.satellite = static_cast<u8>(svid);
      entry.state = 1;
      entry.word = word;
      entry.time = slot->snapTime;
      TQkCommMessageData message{};
      message.kind = 2;
      message.source = 1;
      message.data = &entry;
      rc = FmSetData(d, kQkDataUpdatedTlm, &message, &slot->snapTime, 1);
    } else {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "auh,%d,%d", svid, at);
    }
  } else {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aug,%d,%d", svid, rc);
  }
  const int freed = QkMemoryFree(&scratch);
  return rc < 0 ? rc : freed;
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

using trackrows::Act;
using trackrows::C;
using trackrows::Nest;
using trackrows::T;

// The row's own user argument is ignored; this wrapper passes the TLM channel-plan helper in its
// place, cast to the void* that the runner's form asks for.
int RequestTlmSnap(void*, void* context, int previous) {
  return RequestSnapOnHow(reinterpret_cast<void*>(&AidingWhileTrackingTlmAidingHelper), context, previous);
}

// Targets in these tables are row numbers counted from 0; 8 is TempTermination, the last row of
// kTlmRows.
constexpr T kToEnd[] = {{kQkStateAnyFailure, 8}};
constexpr C kPreSnap[] = {{AWTPreSnapProcessCond, 3}};
constexpr C kBlocks[] = {{ProcessTlmBlocksCond, 5}};
// Result 0 returns to row 4, the nested block machine itself, so it repeats until
// ProcessTlmBlocksCond fails and row 5 posts the jobs. A failed block goes to row 8 and posts
// nothing.
constexpr T kBlockAgain[] = {{kQkStateAnyFailure, 8}, {0, 4}};
constexpr C kSwitchDecision[] = {{SwitchSensitivityCheckDecision, 8}};
constexpr TQkStateMachineState kTlmRows[] = {
    Act(DownloadTlmPrepareSnap, "DownloadTlmPrepareSnap", kToEnd, 1),
    Act(RequestTlmSnap, "RequestSnapOnHow", kToEnd, 1),
    Act(DisableBiasNavSolution, "DisableBiasNavSolution", nullptr, 0, kPreSnap, 1),
    Act(DummyState, "DummyState"),
    Nest(&ProcessTlmBlocks, kBlockAgain, 2, kBlocks, 1),
    Act(ProcessTlmJob, "ProcessTlmJob", kToEnd, 1),
    Act(UpdateBias, "UpdateBias", kToEnd, 1),
    Act(SwitchSensitivity, "SwitchSensitivity", nullptr, 0, kSwitchDecision, 1),
    Act(TempTermination, "TempTermination"),
};

constexpr T kBlockToEnd[] = {{kQkStateAnyFailure, 6}};
constexpr C kFirstBlock[] = {{FirstBlockCond, 2}};
// A failed detection or strip cut skips the navigation but still reaches row 5, because the next
// block needs its predicted start time.
constexpr T kToPredict[] = {{kQkStateAnyFailure, 5}};
constexpr C kEveryPeriod[] = {{ProcessEveryTrackingPeriodCond, 5}};
constexpr TQkStateMachineState kBlockRows[] = {
    Act(SnapWait, "SnapWait", kBlockToEnd, 1),
    Act(CheckSnapHoldupTime, "CheckSnapHoldupTime", kBlockToEnd, 1, kFirstBlock, 1),
    Act(AWTDetectSatellites, "AWTDetectSatellites", kToPredict, 1),
    Act(SaveCodePhaseForTlm, "SaveCodePhaseForTlm", kToPredict, 1),
    Nest(&ProcessAndNavSolution, nullptr, 0, kEveryPeriod, 1),
    Act(PredictNextBlockSnapTime, "PredictNextBlockSnapTime"),
    Act(TempTermination, "TempTermination"),
};

}  // namespace

const TQkStateMachine DownloadTlm = {"DownloadTlm", kTlmRows, QkStateMachineRows(kTlmRows)};
const TQkStateMachine ProcessTlmBlocks = {"ProcessTlmBlocks", kBlockRows, QkStateMachineRows(kBlockRows)};
// The jump targets above are plain row numbers, so a row added or removed shifts them. These
// counts stop the build until the targets have been looked at again.
static_assert(QkStateMachineRows(kTlmRows) == 9);
static_assert(QkStateMachineRows(kBlockRows) == 7);
