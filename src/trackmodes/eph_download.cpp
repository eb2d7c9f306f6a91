// Ephemeris download while tracking (see the header).
#include "trackmodes/eph_download.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "config/aiding/bits_store.h"
#include "engine/messages.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "hardware/hw_snap.h"
#include "records/agps_data.h"
#include "records/bit_detect.h"
#include "tracking/bit_detect.h"
#include "tracking/bit_sync.h"
#include "tracking/nav_merge.h"
#include "tracking/stc_c.h"
#include "tracking/stc_nc.h"
#include "tracking/strip_cut.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/channel_plan.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/machine_rows.h"
#include "trackmodes/sensitivity.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/track_common.h"

namespace {

using namespace trackcommon;

// Metres light travels in one millisecond, which is one period of 1023 chips; 299792.448 / 1023
// gives the 293.05 m of kChipM. The two must stay consistent.
constexpr double kMsOfLightM = 299792.448;
constexpr double kChipM = 293.0522561;
constexpr double kCodeChips = 1023.0;
constexpr double kLightMps = 299792448.0;
constexpr double kCodePhaseLeadChips = 1.5;
constexpr double kCarrierPerCode = 1540.0;  // L1 carrier cycles per code chip
constexpr u32 kCandidatesMax = 16;
constexpr u32 kDownloadingMax = 16;
constexpr float kResultsThresholdDb = 5.0f;
constexpr u32 kBitMs = 20;
constexpr u32 kSampleMs = 2;
constexpr s32 kBitEdgeLeadMs = 60;
constexpr u32 kSubframeBits = 300;
constexpr u32 kDataBits = 240;   // words 3..10
constexpr u32 kWordBits = 30;
// Twelve words of 30 bits: a 300-bit subframe plus two words, which leaves room for a subframe
// that does not begin at the strip's first bit.
constexpr u32 kRecoverBits = 360;
constexpr u32 kWeekCycle = 1024;
constexpr u32 kSubframeS = 6;

int AidingIndex(const TQkAidingList& list, int svid) {
  for (u32 i = 0; i < Listed(list); ++i)
    if (list.entries[i].svid == svid) return static_cast<int>(i);
  return -1;
}
double WrapChips(double x) {
  double r = std::fmod(x, kCodeChips);
  if (r < 0) r += kCodeChips;
  return r;
}
// Bit k stands for subframe kind k, so a satellite that still requires kinds 0 and 2 gives 5.
// QkEphCandidateBefore compares this mask as a plain number.
u32 NeedBits(TQkAgpsData* d, int svid) {
  u32 key = 0;
  for (u32 k = 0; k < 3; ++k)
    if (IsSatReq(d, svid, k) != 0) key |= 1u << k;
  return key;
}
// Puts a subframe back on the required list after a job failed. A kind above 2 is ignored.
void Require(TQkAgpsData* d, int svid, u32 kind) {
  if (kind <= 2) QkAgpsReqFlagForSatSet(d, svid, kind, 1);
}

}  // namespace

s32 QkAwtStripBitOffset(const TQkStripJobSlot& s) {
  // The first bit edge of the strip: the travel time past the snap's 20-ms grid.
  const double ms = std::round(s.snapTime.nanoseconds * 1e-6);
  const double delay = s.range / kLightMps * 1000.0;
  // Result in 2 ms samples. With a travel time of 75 ms and a snap starting on a multiple of 20
  // ms, x = 75 - 0 - 60 = 15 ms, and 15 x 0.5 + 0.5 = 8 samples. A negative x ends as 0, the
  // strip's start.
  const double x = delay - std::fmod(ms, 20.0) - kBitEdgeLeadMs;
  return std::max<s32>(static_cast<s32>(std::trunc(x * 0.5 + 0.5)), 0);
}

s32 QkAwtSubframeWordBit(const TQkStripJobSlot& s, u32 offsetSamples, u32 word) {
  // The snap is placed on the 6-s grid of the subframe it catches, whose edge arrives the
  // signal's travel time later (IS-GPS-200 20.3.3.2: a subframe starts at 6 x TOW - 6).
  const double start = s.snapTime.seconds + s.snapTime.nanoseconds * 1e-9;
  // Takes the nearest multiple of 6 s, so the edge may lie up to 3 s before or after the snap's
  // start. An edge before the start makes the result negative for early words.
  const double edge = std::round(start / kSubframeS) * kSubframeS;
  const double delayMs = s.range / kLightMps * 1000.0;
  // Example: start 5.9 s, edge 6 s, travel time 75 ms and offset 8 samples give 100 + 75 - 16 =
  // 159 ms. That is 7.95 bits, rounded to 8, so word 0 begins at bit 7 and word 1 at bit 37.
  const double arrive = (edge - start) * 1000.0 + delayMs - offsetSamples * kSampleMs;
  // The detection's bit 0 is the first whole bit after the offset's edge.
  return static_cast<s32>(std::lround(arrive / kBitMs)) - 1 + static_cast<s32>(word * kWordBits);
}

// The smaller mask value goes first; equal masks are settled by the higher SNR.
bool QkEphCandidateBefore(u32 needA, s32 snrA, u32 needB, s32 snrB) {
  return needA < needB || (needA == needB && snrA > snrB);
}

// ---------------------------------------------------------------------------------------------
// Download channels

int EphemerisAidingHelper(TQkAgpsData* data, u32 capacity, u16* channelCount, u8 makeRoom) {
  // Appends channels for satellites on the download list to the channel plan. Candidates are first
  // copied out under the lock, then room is made if asked for, and last the code windows are
  // placed. Without candidates the caller's count stays untouched.
  if (data == nullptr || channelCount == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = data->snapRequest;
  TQkAwtState& a = data->awt;
  // The factor is the number of channels (code windows) a satellite takes; an unset 0 counts as 1.
  const u32 factor = data->trackMode.halfRangesFactor == 0 ? 1 : data->trackMode.halfRangesFactor;
  struct TCandidate {
    TQkSatMeasurement m;
    u8 aiding;
    u32 need;
  };
  TCandidate c[kCandidatesMax] = {};
  u32 n = 0;
  // The NCFIX job writes the download list.
  QkLock(data->satListLock);
  const TQkRawResults& list = data->trackMode.downloadList;
  const u32 listed = std::min<u32>(list.count, kQkRawMeasurements);
  for (u32 i = 0; i < listed && n < kCandidatesMax; ++i) {
    const TQkSatMeasurement& m = list.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    const int index = AidingIndex(r.aiding, m.svid);
    // Without an aiding entry there is no predicted range to place a window on, so the satellite
    // is passed over.
    if (index < 0) continue;
    bool planned = false;
    // The channels planned so far are searched, so a satellite tracked for navigation does not get
    // a second set of windows.
    for (u32 k = 0; k < *channelCount && k < kQkCorrChannels; ++k) {
      if (r.channels[k].svid == m.svid) planned = true;
    }
    if (planned) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "c3y,%d,%d", m.svid, *channelCount);
      continue;
    }
    c[n].m = m;
    c[n].aiding = static_cast<u8>(index);
    c[n].need = NeedBits(data, m.svid);
    ++n;
  }
  QkLockRelease(data->satListLock);
  if (n == 0) return EQkOk;

  u32 count = *channelCount;
  // With a full plan, the last channels are given up for one satellite's windows: a capacity of 12
  // and a factor of 2 leave 10 navigation channels, that is 5 satellites. The nav counts are
  // lowered to match, since the block detection tells navigation from download channels by them.
  if (makeRoom == 1 && capacity <= count) {
    if (n < 2) {
      count = capacity > factor * n ? capacity - factor * n : 0;
    } else {
      count = capacity > factor ? capacity - factor : 0;
      n = 1;
    }
    a.navSatCount = static_cast<u8>(count / factor);
    a.navChannelCount = static_cast<u8>(count);
  }
  const s32 roomSigned = static_cast<s32>(capacity / factor) - static_cast<s32>(count);
  const u32 room = std::min<u32>(static_cast<u32>(std::max<s32>(roomSigned, 0)), n);
  if (room < n && n >= 2) {
    // An insertion sort over at most 16 entries. The SNRs are cut to whole dB for the comparison,
    // so 34.9 and 34.2 tie, and tied candidates keep their order in the download list.
    for (u32 i = 1; i < n; ++i) {
      const TCandidate held = c[i];
      u32 j = i;
      while (j > 0 && QkEphCandidateBefore(held.need, static_cast<s32>(held.m.snr), c[j - 1].need,
                                           static_cast<s32>(c[j - 1].m.snr))) {
        c[j] = c[j - 1];
        --j;
      }
      c[j] = held;
    }
  }
  const u32 gates = r.sampleRate & 0xFFu;
  // A satellite gets its full set of windows or none: with a factor of 2, one remaining channel is
  // left unused.
  for (u32 i = 0; i < n && count + factor <= capacity; ++i) {
    const TCandidate& k = c[i];
    const TQkSatAiding& e = r.aiding.entries[k.aiding];
    const TQkNcfixSatRecord& f = a.ncfix[k.m.svid - 1];
    // The part of the range beyond whole milliseconds, in chips. A range of 300,000 m leaves
    // 207.552 m, about 0.708 chip. The whole milliseconds drop out because the code repeats with
    // each of them.
    const double x = std::fmod(static_cast<double>(e.range), kMsOfLightM) / kChipM;
    // The prediction is rounded to half chips (0.708 becomes 0.5), then the measured offset is
    // added and the lead taken off. The unrounded x is what goes into expectedCodePhase.
    const double phase = std::floor(2.0 * x + 0.5) / 2.0 + f.codePhaseOffset - kCodePhaseLeadChips;
    double starts[2] = {};
    u32 windows = 0;
    // With 17 gates a single window starts 4 chips above the phase. Two windows start 8 chips
    // above and 8.5 chips below it. Each start is wrapped, since the sum can leave the code period
    // at either end.
    if (factor == 1) {
      starts[0] = WrapChips((gates - 1) * 0.25 + phase);
      windows = 1;
    } else if (factor == 2) {
      starts[0] = WrapChips(phase + (gates - 1) * 0.5);
      starts[1] = WrapChips(phase - gates * 0.5);
      windows = 2;
    } else {
      // No window is set up for another factor, so the satellite adds no channel and is not
      // counted as a download channel.
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "c1G,%d", factor);
    }
    const u8 index[1] = {k.aiding};
    for (u32 w = 0; w < windows && count < kQkCorrChannels; ++w) {
      u16 at = static_cast<u16>(count);
      r.channels[at].codePhase = starts[w];
      r.channels[at].expectedCodePhase = static_cast<float>(x);
      SetSatelliteParams(data, index, 0, f.dopplerOffset, 0, kQkChannelNcfix, &at);
      // The index is passed by address and read back, so count follows whatever SetSatelliteParams
      // leaves there.
      count = at;
    }
    if (windows != 0) {
      ++a.downloadChannelCount;
      data->trackMode.downloadChannel = 1;
    }
  }
  *channelCount = static_cast<u16>(count);
  return EQkOk;
}

// ---------------------------------------------------------------------------------------------
// Blocks

namespace {

// Block 0 with two windows a satellite: each pair becomes one channel of twice the gates.
void MergeWindows(TQkAgpsData* d) {
  TQkSnapRequest& r = d->snapRequest;
  TQkAwtState& a = d->awt;
  const u32 pairs = r.detectorChannelCount / 2;
  // The pairs are merged in place from the front. Channel i is written after 2i and 2i + 1 have
  // been read, and no later pair reads an index that low, so nothing is overwritten too early.
  for (u32 i = 0; i < pairs; ++i) {
    const TQkSnapChannel second = r.channels[2 * i + 1];
    r.channels[i] = r.channels[2 * i];
    r.channels[i].exponent2 = second.exponent1;
  }
  for (u32 i = pairs; i < kQkCorrChannels; ++i) r.channels[i] = TQkSnapChannel{};
  // Doubles the gate count in the low byte and keeps the row length in the high byte: 0x0211
  // becomes 0x0222. The count must be below 128 beforehand, or the doubling would spill into the
  // high byte.
  r.sampleRate = static_cast<u16>(((r.sampleRate & 0xFFu) * 2) | (r.sampleRate & 0xFF00u));
  r.detectorChannelCount = static_cast<u16>(pairs);
  a.navChannelCount = static_cast<u8>(a.navChannelCount / 2);
  a.planChannelCount = static_cast<u8>(a.planChannelCount / 2);
  // Guards against a second merge of the same plan, which would halve the channels and double the
  // gates again.
  a.mergedPlan = 1;
}

}  // namespace

// Detects one block non-coherently and publishes the result to the downloading list, the
// per-satellite detections and the results lists. keep is a satellite mask that applies to the
// navigation channels; the download channels behind them stay on regardless.
int QkAwtDetectBlock(TQkAgpsData* d, u32 keep, bool downloading) {
  TQkAwtState& a = d->awt;
  TQkSnapRequest& r = d->snapRequest;
  if (a.blockData == nullptr || d->workPad == nullptr) return EQkInvalidArgument;
  const u32 block = d->snapBlockIndex;
  s32 agcMs = 0;
  if (d->trackMode.agc != 0) QkHardwareAgcTime(d->hardware, &agcMs, 1, 1);
  TQkRawResults& out = a.blockResults;
  out = TQkRawResults{};
  if (block == 0 && d->trackMode.halfRangesFactor == 2 && a.mergedPlan == 0) MergeWindows(d);

  const u32 remaining = r.snapLength > block * r.blockLength ? r.snapLength - block * r.blockLength : 0;
  // The last block may be shorter than the requested length, and a block index past the snap's end
  // gives length 0 instead of a wrapped difference.
  const u32 length = std::min<u32>(r.requestedLength, remaining);
  const u16 channels = r.detectorChannelCount;
  u8 held[kQkCorrChannels] = {};
  for (u32 k = 0; k < channels; ++k) {
    held[k] = r.channels[k].svid;
    // Switching off is done by zeroing the svid, with the old value held. The svids are put back
    // straight after the detection, because SaveEphemerisCodePhase reads them from the same
    // request.
    if (k < a.navChannelCount && ValidSvid(held[k]) && (keep & Bit(held[k])) == 0) r.channels[k].svid = 0;
  }
  if (block == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avC,%x,%d,%d", keep,
                          a.navChannelCount, channels);
  }
  u16 used = 0;
  std::memset(d->workPad, 0, d->workPadSizeInUse);
  const int rc = STC_NC(r.sampleRate & 0xFFu, &out.count, out.measurements, r.channels, channels,
                        r.channelCount, a.blockData, static_cast<int>(length), 0, 0,
                        static_cast<int>(r.sampleRate >> 8), d->workPad, d->workPadSizeInUse,
                        &d->spThresholds.ncfix, r.snapStart.time,
                        static_cast<s16>(agcMs + block * kQkDownloadBlockMs), 1, &used);
  for (u32 k = 0; k < channels; ++k) r.channels[k].svid = held[k];
  int unlocked = EQkOk;
  if (downloading) {
    QkLock(d->satListLock);
    const u16 n = std::min<u16>(out.count, kDownloadingMax);
    d->downloadingCount = n;
    for (u16 i = 0; i < n; ++i) {
      const TQkSatMeasurement& m = out.measurements[i];
      // The SNR is clamped because the list entry stores it in one byte: 31.7 becomes 31, and a
      // negative SNR becomes 0.
      const float snr = std::clamp(m.snr, 0.0f, 255.0f);
      d->downloading[i] = QkDownloadingEntry(static_cast<u8>(m.svid), static_cast<u8>(snr));
    }
    unlocked = QkLockRelease(d->satListLock);
  }
  // A satellite's last detection stands for it in the blocks that miss it: its code phase is
  // carried on to this block's start along its Doppler (the detector's code phases are the
  // block starts').
  if (block > 0) {
    for (TQkSatMeasurement& m : a.detections) {
      if (!ValidSvid(m.svid) || !std::isfinite(m.codePhase) || !std::isfinite(m.doppler)) continue;
      // A Doppler of 1540 Hz moves the code by one chip a second, so each second of block length
      // takes 1 chip off the phase. A negative Doppler adds to it.
      m.codePhase = static_cast<float>(
          WrapChips(m.codePhase - m.doppler / kCarrierPerCode * (kQkDownloadBlockMs * 1e-3)));
    }
  }
  // Must come after the carry above: a fresh measurement already refers to this block's start and
  // must not be moved along.
  for (u16 i = 0; i < std::min<u16>(out.count, kQkRawMeasurements); ++i) {
    const TQkSatMeasurement& m = out.measurements[i];
    if (ValidSvid(m.svid)) a.detections[m.svid - 1] = m;
  }
  out.time = r.snapStart.time;
  out.reserved = 1;
  QkSatellitesResultsListUpdate(d, &out, static_cast<s32>(block * kQkDownloadBlockMs),
                                r.noiseReferenceSvid, kResultsThresholdDb);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "avz,%d,%d,%d", block, out.count, rc);
  // A detector error takes precedence; otherwise the result of releasing the lock is returned,
  // which stays EQkOk if the lock was not taken.
  return rc < 0 ? rc : unlocked;
}

int DetectSatellitesWithoutEphemeris(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkAwtState& a = d->awt;
  // The subframe number indexes dueWord, so it is checked first. The word found there is the mask
  // of satellites due for that subframe, and it decides which navigation channels stay on.
  if (a.targetSubframe >= kQkAwtSubframes) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "avE,%d", a.targetSubframe);
    return EQkOutOfBounds;
  }
  return QkAwtDetectBlock(d, a.dueWord[a.targetSubframe], true);
}

int SaveEphemerisCodePhase(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkAwtState& a = d->awt;
  if (a.targetSubframe >= kQkAwtSubframes) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "avD,%d", a.targetSubframe);
    return EQkOutOfBounds;
  }
  TQkSnapRequest& r = d->snapRequest;
  if (a.blockData == nullptr || d->workPad == nullptr) return EQkInvalidArgument;
  const u32 block = d->snapBlockIndex;
  const u32 due = a.dueWord[a.targetSubframe];
  const u16 channels = r.detectorChannelCount;
  const u32 plan = std::min<u32>(a.planChannelCount, channels);
  // A strip has room for kQkStripBlocks blocks. Later blocks of a longer snap are ignored without
  // an error.
  if (block >= kQkStripBlocks) return EQkOk;
  // For each due satellite in the plan, finds its job slot and cuts this block's samples into the
  // slot's strip. It relies on blockResults and detections, so the block must have been detected
  // first.
  for (u32 k = 0; k < plan; ++k) {
    const TQkSnapChannel& c = r.channels[k];
    if (!ValidSvid(c.svid) || c.svid == r.noiseReferenceSvid || (due & Bit(c.svid)) == 0) continue;
    // Two windows of one satellite share a slot: its first channel cuts the strip.
    bool earlier = false;
    for (u32 j = 0; j < k; ++j) earlier = earlier || r.channels[j].svid == c.svid;
    if (earlier) continue;
    const int slotIndex = GetJobIndex(d, c.svid, static_cast<int>(block));
    if (slotIndex < 0) {
      // No strip this snap: the satellite stays required.
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "d11,%d,%d", c.svid, block);
      continue;
    }
    TQkStripJobSlot& s = d->modeSteps.stripJobs[slotIndex];
    // Only a reserved slot may be written. In another state the strip may already belong to the
    // job that decodes it.
    if (QkJobStateGet(&s.job) != EQkJobStateReserved) continue;
    const TQkSatMeasurement* m = nullptr;
    for (u16 i = 0; i < std::min<u16>(a.blockResults.count, kQkRawMeasurements); ++i) {
      if (a.blockResults.measurements[i].svid == c.svid) m = &a.blockResults.measurements[i];
    }
    // The slot's description is written with the first block and holds for the whole strip; later
    // blocks just add their samples.
    if (block == 0) {
      s.kind = a.targetSubframe;
      s.snapTime = r.snapStart.time;
      s.svid = c.svid;
      s.range = a.predictedRange[c.svid];
      s.snapLength = r.snapLength;
      if (m != nullptr && m->status != kQkMeasNotFound) {
        // The offset is measured against the channel's own Doppler: 1250 Hz found on a channel at
        // 1200 Hz gives 50. If the block missed the satellite, the download list stands in, and
        // failing that the offset stays 0.
        s.dopplerOffset = m->doppler - c.doppler;
      } else {
        s.dopplerOffset = 0.0f;
        QkLock(d->satListLock);
        const TQkRawResults& list = d->trackMode.downloadList;
        bool listed = false;
        for (u16 i = 0; i < std::min<u16>(list.count, kQkRawMeasurements); ++i) {
          if (list.measurements[i].svid == c.svid) {
            s.dopplerOffset = list.measurements[i].doppler - c.doppler;
            listed = true;
          }
        }
        QkLockRelease(d->satListLock);
        if (!listed) qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "d12,%d", c.svid);
      }
    }
    // When this block missed the satellite, its last detection is used, which QkAwtDetectBlock has
    // already carried on to this block's start.
    const TQkSatMeasurement* use = m != nullptr ? m : &a.detections[c.svid - 1];
    QkAwtCutBlock(d, s, static_cast<int>(k), *use);
  }
  return EQkOk;
}

TQkSnapChannel QkAwtChannelAtBlock(const TQkSnapChannel& channel, u32 block, s32 agcMs) {
  TQkSnapChannel c = channel;
  const s32 step = channel.rangeMigration;
  // Returns the channel unchanged when its window does not move. This also keeps a step of 0 out
  // of the division below.
  if (step == 0 || step == kQkStcNoMigration) return c;
  const s32 magnitude = step < 0 ? -step : step;
  // The moves at k x |step| - agc ms, k >= 1, up to the block start.
  const s32 start = agcMs + static_cast<s32>(block * kQkDownloadBlockMs);
  // With a step of 300 and a start at 1000 ms there have been 3 moves, so 1.5 chips come off the
  // code phase; a step of -300 adds them. Only a copy is moved, and the plan keeps the phase of
  // the snap's start.
  const s32 moves = start > 0 ? start / magnitude : 0;
  c.codePhase = WrapChips(channel.codePhase - (step < 0 ? -0.5 : 0.5) * moves);
  return c;
}

int QkAwtCutBlock(TQkAgpsData* d, TQkStripJobSlot& s, int channel, const TQkSatMeasurement& m) {
  TQkSnapRequest& r = d->snapRequest;
  const u32 block = d->snapBlockIndex;
  // A block or channel outside its range is not an error: nothing is cut and EQkOk comes back.
  if (block >= kQkStripBlocks || channel < 0 || channel >= kQkCorrChannels) return EQkOk;
  const u32 remaining = r.snapLength > block * r.blockLength ? r.snapLength - block * r.blockLength : 0;
  const int ms = static_cast<int>(std::min<u32>(kQkDownloadBlockMs, remaining));
  s32 agcMs = 0;
  if (d->trackMode.agc != 0) QkHardwareAgcTime(d->hardware, &agcMs, 1, 1);
  // The cut follows the window moves inside the block only: it takes the window as it stood
  // at the block start, where the measurement's code phase is.
  const TQkSnapChannel at = QkAwtChannelAtBlock(r.channels[channel], block, agcMs);
  std::memset(d->workPad, 0, d->workPadSizeInUse);
  // Each block has its own fixed stretch of the strip, so block 2 starts at twice
  // kQkStripBlockBytes whether or not the earlier blocks were cut.
  u8* strip = reinterpret_cast<u8*>(s.strip.iq) + kQkStripBlockBytes * block;
  const int rc = CutStripMngr(d->workPad, d->workPadSizeInUse, strip, &at, &m, d->awt.blockData,
                              r.sampleRate & 0xFFu, r.detectorChannelCount, ms, static_cast<int>(block),
                              static_cast<s16>(agcMs), kSampleMs, r.sampleFormat, channel);
  ++s.blockCount;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// The subframe job

namespace {

u16 FullWeek(u16 received, u16 near) {
  // Combines the broadcast ten-bit week with the cycle of a known week, then picks the cycle
  // closest to it. Received 1023 near week 2048 first gives 3071, more than 512 too high, so it
  // becomes 2047. Received 0 near 3071 gives 2048, too low, so it becomes 3072.
  s32 w = static_cast<s32>((near & ~(kWeekCycle - 1)) | (received & (kWeekCycle - 1)));
  if (w > near + static_cast<s32>(kWeekCycle / 2)) w -= kWeekCycle;
  if (w + static_cast<s32>(kWeekCycle / 2) < near) w += kWeekCycle;
  // Near week 0 the correction can go below zero (received 1000 near 0 gives -24); that ends as 0
  // rather than wrapping in u16.
  return static_cast<u16>(std::max(w, 0));
}

int StoreSubframeBits(TQkAgpsData* d, const TQkStripJobSlot& s, const u8* diffBits, s32 count,
                      u16 howBit) {
  u8 bits[kRecoverBits + 1] = {};
  const s32 n = std::min<s32>(count, static_cast<s32>(kRecoverBits));
  RecoverUndiffBits(diffBits, bits, n);
  const s32 first = howBit + static_cast<s32>(kWordBits);  // word 3
  // The 240 data bits need one neighbour on either side, since the loop below touches both. With
  // the HOW at bit 30, word 3 starts at bit 60 and at least 301 bits must be present.
  if (first < 1 || first + static_cast<s32>(kDataBits) + 1 > n) return EQkOutOfBounds;
  // Words after a HOW ending in D30 = 1 come complemented (20.3.5.2).
  if (bits[first - 1] == 1 && bits[first] == 1) {
    for (s32 k = first - 1; k <= first + static_cast<s32>(kDataBits); ++k) bits[k] ^= 1u;
  }
  TQkBitsRecord record{};
  record.satellite = s.svid;
  record.subframe = s.kind;
  int rc = ConvertBitsArray(bits + first, reinterpret_cast<u8*>(&record), kDataBits);
  if (rc < 0) return rc;
  TQkCommMessageData message{};
  message.kind = 2;
  message.source = 1;
  message.data = &record;
  TQkAgpsTime time = s.snapTime;
  return FmSetData(d, kQkDataUpdatedBits, &message, &time, 1);
}

}  // namespace

int EphemerisSFHandler(TQkAgpsData* d, TQkStripJobSlot* slot, void* workPad, u32 workPadSize) {
  static const char* const kFn = "EphemerisSF";
  if (d == nullptr || slot == nullptr) return EQkInvalidArgument;
  // A cancelled job leaves the required flags as they are and touches neither the strip nor the
  // work pad.
  if (QkJobCancelGet(&slot->job) != 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "auR,%d", slot->svid);
    return EQkOk;
  }
  const int svid = slot->svid;
  const u32 kind = slot->kind;
  // Checked ahead of the other failures, because their exits hand svid and kind to Require.
  if (!ValidSvid(svid) || kind > 2) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "auS,%d,%d", svid, kind);
    return EQkOutOfBounds;
  }
  if (workPad == nullptr || workPadSize < BitDetectMngMemSize()) {
    Require(d, svid, kind);
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "auT,%d,%d", svid, workPadSize);
    return EQkInvalidArgument;
  }
  u8* scratch = nullptr;
  // From here on the scratch block has to be freed on each way out: the early return below does it
  // itself, and the other paths run to the end of the function.
  if (QkMemoryAllocate(&scratch, kQkEphJobScratchBytes, "AWT", "EphemerisSF") < 0 || scratch == nullptr) {
    Require(d, svid, kind);
    return EQkNoMemory;
  }
  std::memset(scratch, 0, kQkEphJobScratchBytes);
  u8* diffBits = scratch;          // 360 bits
  // The qualities follow the bits directly, so the scratch block must hold at least 720 bytes.
  s8* qualities = reinterpret_cast<s8*>(scratch + kRecoverBits);  // 360 qualities
  int result = EQkOk;

  const s32 offset = QkAwtStripBitOffset(*slot);
  // The merge reads the subframe from the HOW on: a strip that starts inside the HOW gets
  // empty bits of no quality in front, so the HOW's place is never negative.
  const s32 how = QkAwtSubframeWordBit(*slot, static_cast<u32>(offset), 1);
  // If the HOW would start at bit -5, five empty bits are put in front and it moves to bit 0. More
  // than one word of padding would mean the HOW is missing altogether, so the subframe is given up
  // and required again.
  const s32 front = how < 0 ? -how : 0;
  if (front > static_cast<s32>(kWordBits)) {
    Require(d, svid, kind);
    QkMemoryFree(&scratch);
    return EQkOutOfBounds;
  }
  std::memset(workPad, 0, workPadSize);
  TQkBitDetectOutput out{};
  out.bits = diffBits + front;
  out.qualities = qualities + front;
  // Caps the detection at (360 - 30) x 20 = 6600 ms, or 330 bits. Together with at most 30 bits of
  // padding the output still fits the 360 places.
  const u32 length = std::min<u32>(slot->snapLength != 0 ? slot->snapLength : kQkDownloadSnapMs,
                                   (kRecoverBits - kWordBits) * kBitMs);
  int rc = DetectOnAllData(d, workPad, workPadSize, length, static_cast<u32>(offset),
                           static_cast<u32>(offset), slot->strip.iq, kSampleMs, &out, 0);
  // A detection that succeeded but brought no usable bits is turned into an error, so that it
  // takes the same path as a failed merge.
  if (rc >= 0 && (out.flag == 0 || out.count == 0)) rc = EQkGeneralError;
  const s32 count = rc >= 0 ? std::min<s32>(out.count + front, static_cast<s32>(kRecoverBits)) : 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "auM,%d,%d,%d,%d,%d,%u,%d", svid, kind, rc,
                        count, how, workPadSize, offset);
  u8 pending = 0;
  u8 complete = 0;
  u16 word = static_cast<u16>(how + front);
  if (rc >= 0) {
    // The work pad served the bit detection and is now lent to the merge through page, so it is
    // cleared again in between.
    std::memset(workPad, 0, workPadSize);
    const TQkPageBits page{diffBits, reinterpret_cast<const u8*>(qualities), count, workPad, workPadSize};
    u8 reset = 0;
    u8 aligned = 0;
    int index = -1;
    rc = BitsMergerHandler(d, svid, static_cast<int>(kind), &page, &reset, &word, &pending, &index,
                           &aligned, &complete);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "auL,%d,%d,%d,%d", svid, kind, rc, pending);
  }
  const u8 missing = pending;
  if (rc < 0) {
    // The subframe's words failed (parity, IODE or no bits): nothing is stored and the
    // subframe stays required for a later frame.
    Require(d, svid, kind);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "auP,%d,%d,%d,%d,%d,%d", svid, kind,
                          missing, (missing >> 2) & 1, (missing >> 1) & 1, missing & 1);
    result = rc;
  } else {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "auO,%d,%d,%d,%d,%d,%d", svid, kind,
                          missing, (missing >> 2) & 1, (missing >> 1) & 1, missing & 1);
    // The merge reports what is still missing as a mask over the three kinds. A value of 4 clears
    // the requirement for kinds 0 and 1 and sets it for kind 2.
    for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, svid, k, (missing >> k) & 1u);
    // The raw bits are stored only when this job's own subframe came through; the others may still
    // be missing. word is passed rather than how, because the merge was given its address.
    if ((missing & (1u << kind)) == 0) {
      const int stored = StoreSubframeBits(d, *slot, diffBits, count, word);
      QkAgpsWordOr(d->awt.decodedBitsMask, Bit(svid));
      // EQkOutOfBounds means the strip did not hold all the data words with their neighbours. The
      // subframe itself was merged, so this does not count as a failure of the job.
      if (stored < 0 && stored != EQkOutOfBounds) result = stored;
    }
    // Once no kind is missing the ephemeris is complete and is handed on. The week comes from the
    // decoded data, extended to a full week near the snap's, or from the snap itself when no
    // decoding slot holds the satellite.
    if (missing == 0 && result >= 0) {
      int index = -1;
      for (int i = 0; i < kQkDecodingSlots; ++i) {
        if (d->decodingSlots[i].ephemeris.satellite == svid) index = i;
      }
      const u16 week = index >= 0 ? FullWeek(d->decodingSlots[index].ephemeris.week, slot->snapTime.week)
                                  : slot->snapTime.week;
      const TQkDecodedTime decoded{static_cast<u8>(svid), week, slot->snapTime.seconds};
      const int sent = SendEphemerisDataToAdm(d, &decoded, 1);
      QkAgpsWordOr(d->requestedDataMask, kQkDataUpdatedEphemeris);
      if (sent < 0) {
        for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, svid, k, 0);
        QkAgpsReqTlmFlagForSatSet(d, static_cast<u8>(svid), 0);
        result = sent;
      }
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "auN,%d,%d,%d", svid, week, sent);
      // The collected subframes are dropped after the send, whether it succeeded or not. This has
      // to stay behind the lookup of the week in the decoding slots.
      DeleteExtractedData(d, svid);
    }
  }
  const int freed = QkMemoryFree(&scratch);
  // An error from decoding or sending outranks the result of freeing the scratch block.
  return result < 0 ? result : freed;
}

int HandlerEphSubFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkInvalidArgument;
  // The descriptor heads the slot.
  auto* slot = reinterpret_cast<TQkStripJobSlot*>(job);
  return EphemerisSFHandler(d, slot, workPad, workPadSize);
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

using trackrows::Act;
using trackrows::C;
using trackrows::Nest;
using trackrows::T;


// A state row has no place for an extra argument, so this wrapper passes the aiding helper to
// RequestSnap as its user pointer.
int RequestEphSnap(void*, void* context, int previous) {
  return RequestSnap(reinterpret_cast<void*>(&AidingWhileTrackingAidingHelper), context, previous);
}

// HandleEphSF
constexpr T kEphToEnd[] = {{kQkStateAnyFailure, 8}};
// The number beside a condition is a row index, here the row right after the guarded one.
// Inserting or removing a row means renumbering these entries and the transitions.
constexpr C kPreSnap[] = {{AWTPreSnapProcessCond, 3}};
constexpr C kBlocks[] = {{ProcessBlockSMCond, 5}};
// A result of 0 leads back to row 4, the block row itself, so the blocks are repeated until
// ProcessBlockSMCond sends the machine on to row 5. A failure goes to row 8, the closing row.
constexpr T kBlockAgain[] = {{kQkStateAnyFailure, 8}, {0, 4}};
constexpr C kSwitchDecision[] = {{SwitchSensitivityCheckDecision, 8}};
constexpr TQkStateMachineState kEphRows[] = {
    Act(PrepareSnap, "PrepareSnap", kEphToEnd, 1),
    Act(RequestEphSnap, "RequestSnap", kEphToEnd, 1),
    Act(DisableBiasNavSolution, "DisableBiasNavSolution", nullptr, 0, kPreSnap, 1),
    Act(DummyState, "DummyState"),
    Nest(&ProcessEphBlock, kBlockAgain, 2, kBlocks, 1),
    Act(ProcessJobs, "ProcessJobs", kEphToEnd, 1),
    Act(UpdateBias, "UpdateBias", kEphToEnd, 1),
    Act(SwitchSensitivity, "SwitchSensitivity", nullptr, 0, kSwitchDecision, 1),
    Act(TempTermination, "TempTermination"),
};

// ProcessEphBlock
constexpr T kBlockToEnd[] = {{kQkStateAnyFailure, 5}};
constexpr C kFirstBlock[] = {{FirstBlockCond, 2}};
// A failed detection skips the navigation solution in row 3 but still reaches row 4, so the next
// block's time is predicted all the same.
constexpr T kDetectFailed[] = {{kQkStateAnyFailure, 4}};
constexpr C kEveryPeriod[] = {{ProcessEveryTrackingPeriodCond, 4}};
constexpr TQkStateMachineState kBlockRows[] = {
    Act(SnapWait, "SnapWait", kBlockToEnd, 1),
    Act(CheckSnapHoldupTime, "CheckSnapHoldupTime", kBlockToEnd, 1, kFirstBlock, 1),
    Nest(&ProcessForSatellitesWithoutEphemeris, kDetectFailed, 1),
    Nest(&ProcessAndNavSolution, nullptr, 0, kEveryPeriod, 1),
    Act(PredictNextBlockSnapTime, "PredictNextBlockSnapTime"),
    Act(TempTermination, "TempTermination"),
};

// The order matters: the detection fills blockResults and detections, from which the second row
// takes the code phases for the strips.
constexpr TQkStateMachineState kWithoutRows[] = {
    Act(DetectSatellitesWithoutEphemeris, "DetectSatellitesWithoutEphemeris"),
    Act(SaveEphemerisCodePhase, "SaveEphemerisCodePhase"),
    Act(TempTermination, "TempTermination"),
};

}  // namespace

const TQkStateMachine HandleEphSF = {"HandleEphSF", kEphRows, QkStateMachineRows(kEphRows)};
const TQkStateMachine ProcessEphBlock = {"ProcessEphBlock", kBlockRows, QkStateMachineRows(kBlockRows)};
const TQkStateMachine ProcessForSatellitesWithoutEphemeris = {
    "ProcessForSatellitesWithoutEphemeris", kWithoutRows, QkStateMachineRows(kWithoutRows)};
// The transitions above name rows by number. These checks stop the build when the number of rows
// changes; a mere reordering would pass them.
static_assert(QkStateMachineRows(kEphRows) == 9);
static_assert(QkStateMachineRows(kBlockRows) == 6);
