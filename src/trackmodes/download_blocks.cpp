// Download snaps while tracking (see the header).
#include "trackmodes/download_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/jobs_executor.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "engine/calibration.h"
#include "engine/drift.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/results.h"
#include "engine/results_lists.h"
#include "engine/snap_service.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "position/aiding.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_c.h"
#include "tracking/stc_nc.h"
#include "trackmodes/adaptive_snap.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/eph_bits_verify.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/exit_track.h"
#include "trackmodes/track_common.h"
#include "trackmodes/track_filters.h"
#include "trackmodes/machine_rows.h"
#include "trackmodes/sensitivity.h"
#include "trackmodes/single_track_nav.h"

namespace {

using namespace trackcommon;

constexpr u32 kWaitMarginMs = 300;
constexpr u8 kGridSixSeconds = 60;
constexpr u8 kRowPeriod = 2;
constexpr u8 kSampleFormat = 2;
constexpr u32 kMaxPlanSatellites = 13;
constexpr u16 kAidedFlags = kQkAidingEphemeris | kQkAidingFurther | kQkAidingSaEphemeris;
constexpr double kMsOfLightM = 299792.4375;
constexpr double kChipM = 293.0522561;
constexpr double kCodeChips = 1023.0;
constexpr double kLightMps = 299792448.0;
constexpr float kResultsThresholdDb = 5.0f;
// Starting value of the search for the weakest satellite; a result replaces it only when its SNR
// is lower.
constexpr float kNoSnr = 100.0f;
constexpr u32 kJobPriority = 3;
// Job type by strip kind. Kinds 3 and 4 are the almanac pages; ProcessJobs marks a subframe as
// required again only for kinds 0 to 2.
constexpr u8 kJobType[kQkAwtSubframes] = {0, 1, 2, 3, 4};
constexpr u32 kCandidatesMax = 16;
constexpr u32 kDownloadingMax = 16;
constexpr double kRadToDeg = 57.29577957855229;
constexpr u32 kNavCallFlag = 0x1;
constexpr u32 kBitMs = 20;

double WrapChips(double x) {
  double r = std::fmod(x, kCodeChips);
  if (r < 0) r += kCodeChips;
  return r;
}
const TQkSatMeasurement* FindResult(const TQkRawResults& r, int svid) {
  const u16 n = std::min<u16>(r.count, kQkRawMeasurements);
  // The first entry with the svid wins. The pointer leads into the caller's results and holds only
  // until they are rewritten.
  for (u16 i = 0; i < n; ++i)
    if (r.measurements[i].svid == svid) return &r.measurements[i];
  return nullptr;
}

u32 ChipMax(TQkAgpsData* d) {
  u16 chipMax = 0;
  if (QkHardwareSnapMaxSats(d->hardware, &d->snapRequest, &chipMax) < 0 || chipMax == 0) {
    chipMax = kMaxPlanSatellites + 1;
  }
  return chipMax;
}

// The window starts of one nav satellite around its nearest half chip c.
u32 NavWindows(u32 factor, double c, u32 gates, double* starts) {
  if (factor == 1) {
    // Gates are half a chip apart, so this offset is half the span of the window: 9 gates span 4
    // chips and start 2 chips above c.
    starts[0] = WrapChips((gates - 1) * 0.25 + c);
    return 1;
  }
  if (factor == 2) {
    starts[0] = WrapChips(c + (gates - 1) * 0.5);
    starts[1] = WrapChips(c - gates * 0.5);
    return 2;
  }
  return 0;
}

// Adds the noise channels behind the plan and fixes the counts. The noise svid is the lowest
// of 1..last absent from the aiding list.
void AddNoise(TQkAgpsData* d, u16* count, int last) {
  TQkSnapRequest& r = d->snapRequest;
  TQkAwtState& a = d->awt;
  // Taken before the noise channels are added: DetectSatellitesForNavSolution finds them from this
  // index on.
  a.planChannelCount = static_cast<u8>(*count);
  const u8 noise = LowestAbsentSvid(r.aiding, last);
  a.noiseStep = static_cast<u8>(QkAwtNoiseStep(*count));
  for (u32 i = 0; i < a.noiseStep && *count < kQkCorrChannels; ++i) {
    TQkSnapChannel& c = r.channels[(*count)++];
    c = TQkSnapChannel{};
    c.svid = noise;
    c.rangeMigration = kQkNoRangeMigration;
    c.exponent1 = kQkNoiseChannelMode;
    c.ncoWord = TrackChannelNcoWord(0.0f);
  }
  // The detection drops results with this svid when it merges its non-coherent pass, so a noise
  // channel does not count as a satellite.
  r.noiseReferenceSvid = noise;
  r.channelCount = *count;
  r.detectorChannelCount = *count;
}

// The common head of the three plans: budget, aiding at the snap time, candidates.
struct TPlan {
  u32 capacity;
  // Windows per satellite; a stored factor of 0 becomes 1, so the plans can divide by it.
  u32 factor;
  // Indexes into the aiding list of the snap request, which must not be reordered while a plan is
  // in use.
  u8 candidates[kCandidatesMax];
  u32 candidateCount;
  // How many of the candidates still need the target subframe.
  u32 dueCount;
  // Stays 0 when the validity check did not run; the plans then report a satellite count of their
  // own.
  u32 usable;
};

int PlanHead(TQkAgpsData* d, int aidingLast, TPlan* p) {
  TQkSnapRequest& r = d->snapRequest;
  TQkAwtState& a = d->awt;
  TQkTrackModeState& t = d->trackMode;
  a.downloadChannelCount = 0;
  t.downloadChannel = 0;
  p->factor = t.halfRangesFactor == 0 ? 1 : t.halfRangesFactor;
  p->capacity = QkAwtChannelCapacity(ChipMax(d), p->factor);
  std::memset(r.channels, 0, sizeof r.channels);
  r.aiding = TQkAidingList{};
  if (d->tracking != nullptr) {
    const int rc = CalcAidingTracking(d->tracking, &r.snapStart.time, 0.0, &r.aiding, 11, aidingLast, 0);
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "AidingWhileTrackingAidingHelper",
                            "avr,%d", rc);
      // The plan goes on with an empty list: it has no candidates, and no error reaches the caller
      // from here.
      r.aiding.count = 0;
    }
  }
  p->usable = 0;
  if (d->saEphemerisSwitchActive != 0 && d->coldStart.saEphemerisState == 0) {
    AidingCheckValidity(&r.aiding, d->config.minSatsInEphemeris, nullptr, nullptr, &p->usable);
  }
  // This must come before PlanNav, since SetSatelliteParams asks for wipe-off bits of the type
  // chosen here. It reads the snap length that PrepareSnap has set. Its result is not checked:
  // after a failure the type is none and the channels get no bits.
  DataBitsType(d, r.snapStart.time.week, r.snapStart.time.seconds, r.snapStart.time.nanoseconds);
  r.sampleRate = static_cast<u16>(kQkDownloadGates | (kRowPeriod << 8));
  r.sampleFormat = kSampleFormat;
  r.channelCount = 0;
  std::memset(a.predictedRange, 0, sizeof a.predictedRange);
  p->candidateCount = 0;
  p->dueCount = 0;
  // The almanac and TLM plans do not check the target subframe themselves; one out of range simply
  // makes no satellite due.
  const u32 due = a.targetSubframe < kQkAwtSubframes ? a.dueWord[a.targetSubframe] : 0;
  for (u32 i = 0; i < Listed(r.aiding); ++i) {
    const TQkSatAiding& e = r.aiding.entries[i];
    if (!ValidSvid(e.svid)) continue;
    // Stored by svid for each listed satellite with a valid number, also for those that the tests
    // below keep out of the candidates.
    a.predictedRange[e.svid] = e.range;
    if ((e.flags & kAidedFlags) == 0 || p->candidateCount >= kCandidatesMax) continue;
    if (!std::isfinite(e.range) || !std::isfinite(e.doppler)) continue;
    p->candidates[p->candidateCount++] = static_cast<u8>(i);
    if ((due & Bit(e.svid)) != 0) ++p->dueCount;
  }
  return EQkOk;
}

// Channels of the kept nav candidates.
int PlanNav(TQkAgpsData* d, const TPlan& p, const u8* kept, u32 n, u8 mode, u16* count) {
  TQkSnapRequest& r = d->snapRequest;
  for (u32 s = 0; s < n; ++s) {
    const TQkSatAiding& e = r.aiding.entries[kept[s]];
    const double x = std::fmod(static_cast<double>(e.range), kMsOfLightM) / kChipM;
    const double c = std::floor(2.0 * x + 0.5) / 2.0;
    double starts[2] = {};
    const u32 windows = NavWindows(p.factor, c, kQkDownloadGates, starts);
    for (u32 w = 0; w < windows; ++w) {
      if (*count >= kQkCorrChannels) return EQkOutOfBounds;
      // The code phase goes into the slot first, because SetSatelliteParams advances the count
      // past it.
      r.channels[*count].codePhase = starts[w];
      r.channels[*count].expectedCodePhase = static_cast<float>(x);
      const int rc = SetSatelliteParams(d, kept, static_cast<int>(s), 0.0f, 1, mode, count);
      if (rc == EQkOutOfBounds) return rc;
    }
  }
  // Recorded before download and noise channels follow, so the detection can tell the navigation
  // channels, which come first, from the rest.
  d->awt.navChannelCount = static_cast<u8>(*count);
  return EQkOk;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Plans

u32 QkAwtChannelCapacity(u32 chipMax, u32 factor) {
  // A chip limit of 14 is cut to 13 and gives 11 channels with one window per satellite, 12 with
  // more. A limit no greater than the reserve gives 0 instead of wrapping around.
  const u32 m = std::min(chipMax, kMaxPlanSatellites);
  const u32 less = factor == 1 ? 2 : 1;
  return m > less ? m - less : 0;
}

u32 QkAwtNavSatellites(u32 candidates, u32 capacity, u32 factor, bool downloadListEmpty) {
  // With capacity 11 and factor 1, 12 candidates give 11 satellites when nothing waits for
  // download and 10 otherwise, which leaves one satellite's channels for the download. Exactly 11
  // candidates also give 10 in that case. With capacity 12 and factor 2 the limits are 6 and 5.
  const u32 big = factor == 0 ? capacity : capacity / factor;
  u32 n = candidates;
  if (candidates >= big) n = downloadListEmpty ? big : (big > 0 ? big - 1 : 0);
  return std::min(n, big);
}

// The step makes the total even and adds at least one noise channel: 11 becomes 12, and 12 becomes
// 14.
u32 QkAwtNoiseStep(u32 count) { return count % 2 == 0 ? 2 : 1; }

int AidingWhileTrackingAidingHelper(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TQkAwtState& a = data->awt;
  // The target subframe indexes dueWord further down without another test, so it is checked here.
  if (a.targetSubframe >= kQkAwtSubframes) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "avs,%d", a.targetSubframe);
    return EQkOutOfBounds;
  }
  TPlan p{};
  PlanHead(data, 1, &p);
  u16 listCount = 0;
  // The lock covers only the reading of the count; the plan then works with this copy even if the
  // list changes.
  QkLock(data->satListLock);
  listCount = data->trackMode.downloadList.count;
  QkLockRelease(data->satListLock);
  const u32 n = QkAwtNavSatellites(p.candidateCount, p.capacity, p.factor, listCount == 0);
  u8 kept[kCandidatesMax] = {};
  u32 keptCount = 0;
  if (n < p.candidateCount) {
    // Weakest first in the last results (a candidate without a result is the weakest), then
    // drop from the weakest: first whatever they are while more are due than fit, then only
    // satellites this subframe does not need.
    const TQkSnapRequest& r = data->snapRequest;
    u8 order[kCandidatesMax] = {};
    // The sort works on a copy, so the candidates keep their priority order from the aiding list.
    std::memcpy(order, p.candidates, p.candidateCount);
    // A selection sort from the weakest up: each round looks for the lowest SNR among the places
    // not yet settled. A satellite without a result ends the round at once and takes the place.
    for (u32 i = 0; i < p.candidateCount; ++i) {
      u32 weakest = i;
      float min = kNoSnr;
      for (u32 j = i; j < p.candidateCount; ++j) {
        const TQkSatMeasurement* m = FindResult(data->rawResults, r.aiding.entries[order[j]].svid);
        if (m == nullptr) {
          weakest = j;
          break;
        }
        if (m->snr < min) {
          min = m->snr;
          weakest = j;
        }
      }
      std::swap(order[i], order[weakest]);
    }
    const u32 due = a.dueWord[a.targetSubframe];
    u32 toDrop = p.candidateCount - n;
    // With 12 candidates, room for 10 and 11 of them due, two must go: one by force, the weakest
    // whatever it is, and one more only if it is not due. With no more due than fit, nothing is
    // forced and only satellites that are not due are dropped.
    const u32 forced = p.dueCount > n ? p.dueCount - n : 0;
    for (u32 i = 0; i < p.candidateCount; ++i) {
      const int svid = r.aiding.entries[order[i]].svid;
      const bool dueSat = (due & Bit(svid)) != 0;
      if (toDrop > 0 && (i < forced || !dueSat)) {
        --toDrop;
        continue;
      }
      kept[keptCount++] = order[i];
    }
    // More than n are kept when a satellite dropped by force was itself not due, because too few
    // others that are not due are then left to drop.
    if (keptCount != n) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avt,%d,%d", keptCount, n);
    }
  } else {
    std::memcpy(kept, p.candidates, p.candidateCount);
    keptCount = p.candidateCount;
  }
  a.navSatCount = static_cast<u8>(keptCount);
  u16 count = 0;
  int rc = PlanNav(data, p, kept, keptCount, kQkChannelVerifyHow, &count);
  if (rc < 0) return rc;
  EphemerisAidingHelper(data, p.capacity, &count, 1);
  // Noise comes last, since its number depends on whether the final count of channels is odd or
  // even.
  AddNoise(data, &count, kLastSvid);
  a.usableSatCount = static_cast<u8>(p.usable != 0 ? p.usable : keptCount);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avu,%d,%d,%d,%d", keptCount,
                        a.downloadChannelCount, count, a.targetSubframe);
  return EQkOk;
}

int AidingWhileTrackingAlmanacAidingHelper(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TPlan p{};
  PlanHead(data, 0, &p);
  const u32 big = p.capacity / p.factor;
  // No choice by due subframe is made here: the first candidates in the order of the aiding list
  // are taken, as many as their windows fit.
  const u32 n = std::min(p.candidateCount, big);
  u16 count = 0;
  int rc = PlanNav(data, p, p.candidates, n, kQkChannelDownload, &count);
  if (rc < 0) return rc;
  EphemerisAidingHelper(data, p.capacity, &count, 0);
  // Taken after the download helper, so channels that it added are counted as well; the division
  // turns windows into satellites.
  data->awt.navSatCount = static_cast<u8>(count / p.factor);
  AddNoise(data, &count, 15);
  data->awt.usableSatCount = static_cast<u8>(p.usable != 0 ? p.usable : n);
  return EQkOk;
}

int AidingWhileTrackingTlmAidingHelper(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  TPlan p{};
  PlanHead(data, 0, &p);
  const TQkAidingList& list = data->snapRequest.aiding;
  const u32 tlm = data->awt.tlmDueMask;
  u8 order[kCandidatesMax] = {};
  u32 k = 0;
  // Two passes put the satellites that are due for TLM first and keep the list order within both
  // groups. Candidates 3, 7, 12 and 20 with only 12 due become 12, 3, 7, 20, so the cut to the
  // capacity first drops those that are not due.
  for (int pass = 0; pass < 2; ++pass) {
    for (u32 i = 0; i < p.candidateCount; ++i) {
      const bool wanted = (tlm & Bit(list.entries[p.candidates[i]].svid)) != 0;
      if (wanted == (pass == 0)) order[k++] = p.candidates[i];
    }
  }
  const u32 n = std::min(p.candidateCount, p.capacity / p.factor);
  u16 count = 0;
  int rc = PlanNav(data, p, order, n, kQkChannelDownloadAlmanac, &count);
  if (rc < 0) return rc;
  EphemerisAidingHelper(data, p.capacity, &count, 0);
  data->awt.navSatCount = static_cast<u8>(count / p.factor);
  AddNoise(data, &count, kLastSvid);
  data->awt.usableSatCount = static_cast<u8>(p.usable != 0 ? p.usable : p.candidateCount);
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Snap and blocks

int PrepareSnap(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkAwtState& a = d->awt;
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = kQkDownloadSnapMs;
  r.blockLength = kQkDownloadBlockMs;
  // One detection never asks for more than a single block, even when the configured snap duration
  // is longer.
  r.requestedLength = static_cast<u16>(std::min<u32>(d->config.trackingSnapDuration, kQkDownloadBlockMs));
  r.gridPeriod = kGridSixSeconds;
  r.sampleFormat = kSampleFormat;
  d->snapBlockIndex = 0;
  // State that the blocks of a snap build up is cleared here: detections, the snapshot of the
  // fuller fix and the clock bias collected by NavSolution must not carry over from the previous
  // snap.
  std::memset(a.detections, 0, sizeof a.detections);
  a.mergedPlan = 0;
  a.navSnapshotValid = 0;
  a.accumulatedBias = 0;
  // With no snap type scheduled this error is returned, and the request keeps its earlier start
  // time.
  int rc = EQkGeneralError;
  d->currentSnapType = kQkSnapTypeNone;
  if (d->snapTypeMask != 0) {
    u32 index = 0;
    rc = QkAgpsGetSnapTypeIndex(d, kQkTrackSnapDownload, &index);
    if (rc >= 0 && index < kQkScheduledSnapRows) {
      // Start, wait time and grid offset are taken from the same scheduled row, so they belong to
      // one snap.
      r.snapStart = r.scheduled.start[index];
      r.timeToSnap = r.scheduled.timeToSnap[index];
      r.gridOffset = static_cast<float>(r.scheduled.gridOffset[index]);
      d->currentSnapType = kQkTrackSnapDownload;
    }
  }
  a.snapTicks = r.snapStart.ticks;
  return rc;
}

int RequestSnap(void* user, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  // The table row passes the aiding callback as its user argument, which is how the same step
  // serves different channel plans.
  const int rc = FmRequestSnap(d, 1, reinterpret_cast<TQkAidingHelper>(user));
  // The ticks are read again after the request, so that NavSolution builds its clock point from
  // the start that the request then holds.
  d->awt.snapTicks = d->snapRequest.snapStart.ticks;
  if (rc >= 0 && d->trackMode.chosenSnapType != kQkTrackSnapTracking) {
    // Log flushing stays suspended while the blocks are processed; ProcessJobs resumes it after
    // the snap.
    QkLogFlushSuspend();
    d->awt.lastDownloadSubframe = d->awt.targetSubframe;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avm,%d", d->awt.targetSubframe);
    d->awt.alternativeRequest = 1;
    d->trackMode.skipPreSnapProcessing = 1;
  }
  return rc;
}

int AWTPreSnapProcessCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  // The error flag is consumed here: it is cleared, and this one call answers 0.
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateHardwareError) != 0) {
    QkAgpsWordClear(d->fmState, kQkFmStateHardwareError);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "a1y4");
    return 0;
  }
  if (d->trackMode.preSnapProcessing == 0) return 0;
  d->trackMode.skipPreSnapProcessing = 1;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "auW");
  return 1;
}

int ProcessBlockSMCond(void*, void* context, int loopCount, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr || Leaving(d, previous)) return 0;
  // The loop counter becomes the block number that the other steps of the block read. It is stored
  // before the limit is tested, so after a normal end of the loop it is one past the last block.
  d->snapBlockIndex = static_cast<u16>(loopCount < 0 ? 0 : loopCount);
  return loopCount <= static_cast<int>(kQkDownloadLastBlock) &&
                 (QkAgpsWordLoad(d->fmState) & kQkFmStateHardwareError) == 0
             ? 1
             : 0;
}

int SnapWait(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  u8* block = nullptr;
  // The time allowed is the wait until the snap, one block and a margin of 300 ms.
  const int rc = FmWaitSnapCompletion(d, r.timeToSnap + r.blockLength + kWaitMarginMs, &block, &r,
                                      d->snapBlockIndex);
  QkTimeGetMarker(&d->awt.blockMarker);
  // The status text is sent once per snap, with its first block.
  if (d->snapBlockIndex == 0) {
    char text[16];
    std::snprintf(text, sizeof text, "FN, %02d", d->awt.targetSubframe);
    QkAgpsSendStatus(d, text);
  }
  // After a failed wait the pointer is null, so the detection cannot work on a block from before.
  d->awt.blockData = rc >= 0 ? block : nullptr;
  // True for a later block that would reach past the end of the snap: in a snap of 1200 ms with
  // 512 ms blocks, block 2 would end at 1536 ms.
  const bool shortLast = d->snapBlockIndex > 0 && r.blockLength != 0 &&
                         (d->snapBlockIndex + 1) * r.blockLength > r.snapLength;
  if (rc == EQkInvalidArgument && shortLast) {
    // A chip that delivers whole blocks only keeps the short last block: the snap's data ends
    // with the block before; the jobs still get what was cut.
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avN,%d,%d", d->snapBlockIndex, rc);
    return EQkOk;
  }
  return rc;
}

int ProcessEveryTrackingPeriodCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  // The division is an integer one: a tracking period of 10 runs the branch on blocks 0, 2, 4 and
  // so on, 20 on blocks 0, 4, 8. A period below 10 gives 0 and runs it on every block, which the
  // test for 0 also needs to avoid a division by zero.
  const u32 every = 2 * (d->config.trackingPeriod / 10);
  return every == 0 || d->snapBlockIndex % every == 0 ? 1 : 0;
}

int ProcessJobs(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  QkLogFlushResume();
  int rc = EQkOk;
  for (TQkStripJobSlot& s : d->modeSteps.stripJobs) {
    // Only slots that were reserved for a strip are handed over; free slots and jobs already
    // queued are left alone.
    if (QkJobStateGet(&s.job) != EQkJobStateReserved) continue;
    if (s.kind >= kQkAwtSubframes) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "ave,%d,%d", s.svid, s.kind);
      rc = EQkOutOfBounds;
      continue;
    }
    s.job.type = kJobType[s.kind];
    s.job.priority = kJobPriority;
    s.job.cancel = 0;
    // The state is set before the job is added, because the executor may start it at once; setting
    // it afterwards could overwrite the state of a running job.
    QkJobStateSet(&s.job, EQkJobStateQueued);
    // A missing executor is treated like a refused job, so the slot is released in the same way.
    rc = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &s.job) : EQkInvalidArgument;
    if (rc < 0) {
      // Not taken: the slot is free again and the subframe stays required.
      if (s.kind <= 2) QkAgpsReqFlagForSatSet(d, s.svid, s.kind, 1);
      QkJobStateSet(&s.job, EQkJobStateFree);
    }
  }
  // This is the result of the last reserved slot; a failure of an earlier one is visible only in
  // its slot and its requirement flag.
  return rc;
}

int UpdateBias(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkAwtState& a = d->awt;
  a.secondBias = 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avg,%d", a.accumulatedBias);
  // The biases of the snap's blocks are applied to the calibration point as one sum. Clearing the
  // sum afterwards keeps a second call from applying it again.
  ClkAddBiasNS(&d->calibrationPoint.time, a.accumulatedBias);
  a.accumulatedBias = 0;
  return EQkOk;
}

int UpdateDownloadingSatsSNR(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  if (QkLock(data->satListLock) < 0) return EQkInvalidArgument;
  TQkRawResults& r = data->rawResults;
  // Satellites being downloaded that have no measurement of their own are added with just a svid
  // and an SNR. Such entries hold no range, so NavSolution calls this only after the position is
  // solved.
  const u16 n = std::min<u16>(data->downloadingCount, kDownloadingMax);
  for (u16 i = 0; i < n; ++i) {
    const u8 svid = QkDownloadingSvid(data->downloading[i]);
    // A zero svid ends the list, even when the count says more.
    if (svid == 0) break;
    if (FindResult(r, svid) != nullptr || r.count >= kQkRawMeasurements) continue;
    TQkSatMeasurement& m = r.measurements[r.count++];
    m = TQkSatMeasurement{};
    m.svid = static_cast<s8>(svid);
    m.snr = QkDownloadingSnr(data->downloading[i]);
  }
  return QkLockRelease(data->satListLock);
}

// ---------------------------------------------------------------------------------------------
// In-snap detection and navigation

int DetectSatellitesForNavSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkAwtState& a = d->awt;
  TQkTrackModeState& t = d->trackMode;
  if (a.blockData == nullptr || d->workPad == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "avO,%d", d->snapBlockIndex);
    return EQkInvalidArgument;
  }
  const u32 block = d->snapBlockIndex;
  // What is left of the snap from the start of this block; 0 when the block lies past the end.
  const u32 remaining = r.snapLength > block * r.blockLength ? r.snapLength - block * r.blockLength : 0;
  s32 agcMs = 0;
  if (t.agc != 0) QkHardwareAgcTime(d->hardware, &agcMs, 1, 1);
  u32 suspect = 0;
  u32 unverified = 0;
  // Satellites in decodedBitsMask are normally kept from coherent integration with ephemeris bits.
  // In the one block where the verification step runs, the masks stay empty and these satellites
  // are integrated with those bits.
  if (WhileTrackingEphemerisBitsVerificationCond(nullptr, d, 0, 0) == 0) {
    suspect = a.decodedBitsMask;
    unverified = a.decodedBitsMask;
  }

  const u32 gates = r.sampleRate & 0xFFu;
  const u32 mode = r.sampleRate >> 8;
  const u16 channels = r.detectorChannelCount;
  const u16 hw = r.channelCount;
  const u32 nav = std::min<u32>(a.navChannelCount, channels);
  // The two passes choose their channels by setting the svid of the others to 0. The true numbers
  // are held here and put back after the passes, since the next block uses the same channel plan.
  u8 held[kQkCorrChannels] = {};
  for (u32 k = 0; k < channels; ++k) held[k] = r.channels[k].svid;
  TQkRawResults& out = d->rawResults;
  // The state is the one field that survives the clearing of the results.
  const u8 state = out.state;
  out = TQkRawResults{};
  out.state = state;

  // Coherent pass over the nav channels that have wipe-off bits.
  u32 length = r.requestedLength;
  u32 coherent = 0;
  u32 nonCoherent = 0;
  // Download and noise channels take no part in the coherent pass.
  for (u32 k = nav; k < channels; ++k) r.channels[k].svid = 0;
  for (u32 k = 0; k < nav; ++k) {
    if (held[k] == 0) continue;
    TQkSnapChannel& c = r.channels[k];
    if (t.dataBitsType != kQkDataBitsNone) {
      // The bits are fetched again for each block, for the start time that the request holds now.
      GetRelevantBits(d, t.dataBitsType, &c.dataBitCount, c.dataBits, c.svid, &r.snapStart.time);
    }
    if (isCoherentIntegration(d, static_cast<int>(k), suspect, unverified) != 0) {
      ++coherent;
      c.coherent = 1;
      const u32 bits = static_cast<u32>(std::max<s32>(c.dataBitCount, 0));
      // One bit more than the known ones is integrated: 11 bits give 240 ms. The last coherent
      // channel sets the length for all of them, and it is cut to what is left of the snap below.
      length = kBitMs * (bits + 1) <= r.snapLength ? kBitMs * (bits + 1) : r.snapLength;
    } else {
      ++nonCoherent;
      c.coherent = 0;
      c.svid = 0;
    }
  }
  length = std::min(length, remaining);
  int result = EQkOk;
  // Position of this block after the start of the snap in ms, with the AGC time on top.
  const s16 offset = static_cast<s16>(agcMs + block * r.blockLength);
  if (coherent != 0 && length > 0) {
    const u32 ms = r.snapStart.time.nanoseconds / 1000000;
    // Place of the millisecond after the snap start in the 20 ms bit grid: 678 ms gives 19, 679 ms
    // gives 0 and 680 ms gives 1.
    const s16 phase = static_cast<s16>(std::lround(std::fmod((ms + 1) / 20.0, 1.0) * 20.0) % 20);
    std::memset(d->workPad, 0, d->workPadSizeInUse);
    result = STC_C(gates, &out.count, out.measurements, r.channels, channels, hw, a.blockData,
                   static_cast<int>(length), static_cast<int>(mode), d->workPad,
                   d->workPadSizeInUse, &d->spThresholds.ncfix, phase, offset, block != 0 ? 1 : 0,
                   0, nullptr);
  }
  // Non-coherent pass over the others (and the noise reference behind the plan).
  if (nonCoherent != 0) {
    // This pass takes the navigation channels that were not coherent and the noise channels.
    // Download channels lie between navChannelCount and planChannelCount and stay at 0 in both
    // passes.
    for (u32 k = 0; k < channels; ++k) r.channels[k].svid = 0;
    for (u32 k = 0; k < nav; ++k) {
      if (r.channels[k].coherent == 0) r.channels[k].svid = held[k];
    }
    for (u32 k = a.planChannelCount; k < channels; ++k) r.channels[k].svid = held[k];
    const u32 l = std::min<u32>(r.requestedLength, remaining);
    const bool coarse = (QkAgpsWordLoad(d->fmState) & kQkFmStateCoarseTimeTracking) != 0;
    // The second pass writes to results of its own, so those of the coherent pass are kept; the
    // noise satellite is left out when the two are joined.
    TQkRawResults scratch{};
    u16 used = 0;
    std::memset(d->workPad, 0, d->workPadSizeInUse);
    // The windows have moved with the range migration since the snap start: the code phases
    // are those of the block's start (its time tag) in coarse tracking too. (Without the
    // migration the coarse blocks' ranges lay off by the range rate times the block's offset,
    // 300-2000 m, and were either rejected or pulled a young filter off by tens of metres.)
    const int rc = STC_NC(gates, &scratch.count, scratch.measurements, r.channels, channels, hw,
                          a.blockData, static_cast<int>(l), coarse ? static_cast<int>(l) : 0, 0,
                          static_cast<int>(mode), d->workPad, d->workPadSizeInUse,
                          &d->spThresholds.ncfix, r.snapStart.time, offset, 1, &used);
    // When both passes ran, the result of the coherent one is kept.
    if (coherent == 0) result = rc;
    for (u16 i = 0; i < scratch.count && out.count < kQkRawMeasurements; ++i) {
      if (scratch.measurements[i].svid == r.noiseReferenceSvid) continue;
      out.measurements[out.count++] = scratch.measurements[i];
    }
    out.reserved = 1;
  }
  for (u32 k = 0; k < channels; ++k) r.channels[k].svid = held[k];
  out.time = r.snapStart.time;
  out.integrationMs = static_cast<u16>(length);
  t.lastDetectionResult = result;
  QkSatellitesResultsListUpdate(d, &out, static_cast<s32>(block * r.blockLength),
                                r.noiseReferenceSvid, kResultsThresholdDb);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avo,%d,%d,%d,%d,%d,%d", block,
                        coherent, nonCoherent, length, out.count, result);
  const char* kind = t.dataBitsType == kQkDataBitsEphemeris ? "EPH"
                     : t.dataBitsType == kQkDataBitsHow     ? "HOW"
                                                            : "NONE";
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avn,%s,%d,%d", kind, nav, channels);
  // A failed detection counts as an error only when no measurement came out of either pass.
  return result < 0 && out.count == 0 ? result : EQkOk;
}

int UpdateExitTrackingTables(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  UpdateSatelliteCountStatistics(d);
  // This row runs before NavSolution, so navResult still holds the solution before this block's.
  if (UpdateExitTrackTable(d, &d->trackMode.exitScore, &d->navResult, d->config.trackingPeriod) == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "avq");
    return EQkFatal;
  }
  return EQkOk;
}

// Does no work, but its row counts in the fixed row numbers that the jumps of the table use.
int PrepareForNavSolution(void*, void*, int) { return EQkOk; }

int WhileTrackingEphemerisBitsVerificationCond(void*, void* context, int, int) {
  const TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  // The detection asks the same question, so that its masks and the verification row agree on the
  // block.
  return d->awt.targetSubframe == 1 && d->snapBlockIndex == 2 ? 1 : 0;
}

int NavSolution(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkAwtState& a = d->awt;
  TQkTrackModeState& t = d->trackMode;
  TQkNavResult& nav = d->navResult;
  const u32 block = d->snapBlockIndex;
  d->rawResults.time = r.snapStart.time;
  UpdateHardwareScaleFactorSNR(static_cast<u8>(std::min<u16>(r.aiding.count, 16)), d->snrEstimates,
                               &d->rawResults, d);
  UpdateOutputFilter(d);
  // The flag is cleared before each solution, so what a previous call left in it cannot be taken
  // for this one.
  d->navControl &= ~kNavCallFlag;
  std::memset(d->workPad, 0, d->workPadSizeInUse);
  // Smeared satellites are looked for before the solver is called, because this step may change
  // the list and its count.
  SpFindSmearedSVs(d->rawResults.measurements, &d->rawResults.count, kRowPeriod,
                   &d->spThresholds.ncfix, d->workPad, d->workPadSizeInUse);

  const int call = FmCallNavSolution(d, block);
  int result = EQkOk;
  // A failed solution is an error only with more than two measurements and the output filter
  // inactive; with fewer satellites the block passes without a fix.
  if (call < 0 && t.outputFilterActive == 0 && d->rawResults.count > 2) result = EQkGeneralError;
  if (nav.status == 0) {
    u8 flag = 1;
    FmDriftCalibration(d, &flag);
    if (flag == 0) {
      ExitToHs(d);
      result = EQkGeneralError;
    }
  } else {
    FmDriftUpdateAndSaveResetSatCount(d);
  }
  if (call >= 0) {
    // Despite its name this is the time left from the start of the block, so a short last block
    // gives less than a block length.
    const u32 done = r.snapLength > block * r.blockLength ? r.snapLength - block * r.blockLength : 0;
    const u32 processed = std::min<u32>(done, r.requestedLength);
    // Only a block processed in full leaves a snapshot. With a requested length below the block
    // length the two never match, and the last block then has nothing to fall back on.
    if (processed == r.blockLength && block < kQkDownloadLastBlock) {
      a.navSnapshot.satsUsed = nav.satellitesUsed;
      std::memcpy(a.navSnapshot.usedSvids, nav.svids, sizeof a.navSnapshot.usedSvids);
      a.navSnapshot.fields[0] = nav.pdop;
      a.navSnapshot.fields[1] = nav.vdop;
      a.navSnapshot.fields[2] = nav.quality;
      a.navSnapshotValid = 1;
    } else if (block == kQkDownloadLastBlock && a.navSnapshotValid != 0 &&
               a.navSnapshot.satsUsed > nav.satellitesUsed) {
      // The short last block sees fewer satellites: the fix keeps the fuller list.
      nav.satellitesUsed = a.navSnapshot.satsUsed;
      std::memcpy(nav.svids, a.navSnapshot.usedSvids, sizeof nav.svids);
      nav.pdop = a.navSnapshot.fields[0];
      nav.vdop = a.navSnapshot.fields[1];
      nav.quality = a.navSnapshot.fields[2];
    }
  }
  // Once the predictions exceed the configured number of points, the last fix is reported again
  // with status 2 and no satellites, in place of the new solution. The stored fix is in degrees
  // and the result in radians.
  if (d->config.deadReckoningNumOfPoints < d->predictionCounter && d->lastFixValid != 0) {
    nav.status = 2;
    nav.latitude = d->lastFix.latitude / kRadToDeg;
    nav.longitude = d->lastFix.longitude / kRadToDeg;
    nav.height = d->lastFix.altitude;
    for (int k = 0; k < 3; ++k) nav.ecef[k] = d->navInit.lastEcef[k];
    nav.satellitesUsed = 0;
    std::memset(nav.svids, 0, sizeof nav.svids);
  }
  if (call >= 0) {
    TQkHwTimePoint point{};
    point.ticks = a.snapTicks;
    point.time = r.snapStart.time;
    if (d->hardware != nullptr) {
      // The tick and time pair of the snap start is moved to the start of the block: block 3 of
      // 512 ms lies 1.536 s later.
      QkHardwareTimeHwAdd(d->hardware, &point, block * r.blockLength * 1e-3, 0.0);
    }
    UpdateCalibrationTimeUS(d, point, 1);
  }
  QkAgpsPrintSolutionParams(d, 1);
  if (result >= 0) {
    const s32 bias = d->fixClockBiasNs;
    // The bias has two uses: it is collected for UpdateBias, and the start time is corrected by it
    // at once, so the next block starts from the corrected time. This has to follow the clock
    // point above, which needs the uncorrected start that belongs to the ticks.
    a.accumulatedBias += bias;
    if (QkTimeIsZERO(&r.snapStart.time) == 0) QkTimeAdd(&r.snapStart.time, -bias * 1e-9);
    UpdateDownloadingSatsSNR(d);
    if (d->filterHeadingReport != 0) {
      HeadingReportDecision(d);
    } else {
      nav.flags = static_cast<u8>(nav.flags & ~0x10u);
    }
    QkAgpsHandleResults(d, &d->rawResults, &nav, &r.aiding, 1);
    // A drift that is not finite would spoil the history. The value is converted from m/s to parts
    // per million: 3 m/s is about 0.01.
    if (std::isfinite(nav.clockDrift)) {
      float out = 0.0f;
      ClkCalcAverageDrift(d->hotStart.driftHistory,
                          static_cast<float>(nav.clockDrift * 1e6 / kLightMps), &out);
    }
  }
  // Skipped after a failed previous step or during an abort.
  if (previous >= 0 && QkAgpsAbortGet(d) == 0) CheckAndSaveInitialParams(d, 0);
  // Replaces the result that the detection stored for this block.
  t.lastDetectionResult = result;
  // Counting starts with the first solution of status 0 and then goes on with each block, whatever
  // its status.
  if (t.trackingSnapCounter != 0 || nav.status == 0) ++t.trackingSnapCounter;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Table

namespace {

using trackrows::Act;
using trackrows::C;
using trackrows::Nest;
using trackrows::T;


// Row numbers count from 0, so 9 is TempTermination: a failed detection skips the navigation of
// this block.
constexpr T kToEnd[] = {{kQkStateAnyFailure, 9}};
// The number beside each condition is the row after the guarded one: 4 follows the bits
// verification, 6 the elevation filter and 9 the sensitivity switch. Adding or removing a row
// means adjusting these numbers and the failure target.
constexpr C kBitsCond[] = {{WhileTrackingEphemerisBitsVerificationCond, 4}};
constexpr C kElevationCond[] = {{FilterByElevationCond, 6}};
constexpr C kSwitchCond[] = {{SwitchSensitivityCond, 9}};
constexpr TQkStateMachineState kRows[] = {
    Act(DetectSatellitesForNavSolution, "DetectSatellitesForNavSolution", kToEnd, 1),
    Act(UpdateExitTrackingTables, "UpdateExitTrackingTables"),
    Act(PrepareForNavSolution, "PrepareForNavSolution"),
    Act(EphemerisBitsVerification, "EphemerisBitsVerification", nullptr, 0, kBitsCond, 1),
    Act(DummyState, "DummyState"),
    Act(FilterByElevation, "FilterByElevation", nullptr, 0, kElevationCond, 1),
    Act(AdaptiveSnapGetData, "AdaptiveSnapGetData"),
    Act(NavSolution, "NavSolution"),
    Act(SwitchSensitivity, "SwitchSensitivity", nullptr, 0, kSwitchCond, 1),
    Act(TempTermination, "TempTermination"),
};

}  // namespace

const TQkStateMachine ProcessAndNavSolution = {"ProcessAndNavSolution", kRows, QkStateMachineRows(kRows)};
// Stops the build when the number of rows changes, as a reminder that the jump targets above are
// plain numbers.
static_assert(QkStateMachineRows(kRows) == 10);
// The snap must cover a whole subframe, with an excess of less than one block.
static_assert(kQkDownloadSnapMs >= kQkDownloadSubframeMs &&
              kQkDownloadSnapMs - kQkDownloadSubframeMs < kQkDownloadBlockMs);
