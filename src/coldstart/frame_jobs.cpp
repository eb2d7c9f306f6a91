// Subframe decoding jobs 8 and 12 (see the header).
#include "coldstart/frame_jobs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "coldstart/first_position.h"
#include "coldstart/shared_steps.h"
#include "common/comm/comm_mgr.h"
#include "common/gps_constants.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "common/spin_guard.h"
#include "common/time.h"
#include "config/aiding/bits_store.h"
#include "engine/maintenance.h"
#include "engine/messages.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"
#include "records/aiding_records.h"
#include "records/bit_detect.h"
#include "records/strip_job_slot.h"
#include "tracking/bit_sync.h"
#include "tracking/data_bits.h"
#include "tracking/how_correlation.h"
#include "tracking/how_merge.h"
#include "tracking/nav_merge.h"
#include "tracking/nav_words.h"

namespace {

constexpr int kBitSyncSpanMs = 3072;
constexpr s32 kTimeSyncLongMs = 6220;
constexpr s32 kTimeSyncShortMs = 3072;
constexpr int kMaxHowShiftBits = 32;
constexpr s32 kHowReceptions = 10;
constexpr int kWordBits = 30;
constexpr int kDataBits = 240;  // words 3..10
constexpr int kDefaultBitStart = 34;
constexpr int kDefaultBitStartLater = -27;
constexpr int kLaterHowShift = 31;
// The HOW may begin this many bits before the strip: its bits 29 and 30 are still in it.
constexpr int kMergeLeadLimit = -28;
constexpr int kRecoverBits = 360;
constexpr u16 kWeekCycle = 1024;
constexpr u32 kSaEnough = 2;
constexpr float kBitMs = 20.0f;

TQkAgpsData* Data(void* engine) { return static_cast<TQkAgpsData*>(engine); }
u32 Bit(int svid) { return 1u << (svid - 1); }
bool Has(const u32& mask, int svid) { return (QkAgpsWordLoad(mask) & Bit(svid)) != 0; }

void Log(int level, const char* fn, const char* format, int a, int b = 0, int c = 0) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format, a, b, c);
}

// Which of the two jobs runs, and what differs between them.
struct TJobKind {
  bool timeSync;     // job 12
  const char* name;
  u32 bufferBits;
};
constexpr TJobKind kJob8{false, "HandleFrame", kQkFrameBitsJob8};
constexpr TJobKind kJob12{true, "HandleFrameInTimeSync", kQkFrameBitsJob12};

// Absolute bits of the subframe's words 3..10 (true polarity, by the HOW's last two bits being
// 0) packed into the bits-data record of the satellite.
int SendSubframeBits(TQkAgpsData* d, const TQkStripJobSlot* slot, const u8* diffBits, s32 count,
                     int bitStart) {
  static const char* const kFn = "SendSubframeBits";
  // bits[k + 1] follows the differential bit k: transmitted bit k of the strip.
  u8 bits[kRecoverBits + 1] = {};
  const s32 n = count < kRecoverBits ? count : kRecoverBits;
  RecoverUndiffBits(diffBits, bits, n);
  const int first = bitStart + kWordBits;  // word 3
  if (first < 1 || first + kDataBits + 1 > n) {
    Log(QKLOG_WARNING, kFn, "aFb,%d,%d,%d", slot->svid, bitStart, n);
    return EQkOutOfBounds;
  }
  if (bits[first - 1] == 1 && bits[first] == 1) {
    for (int k = first - 1; k <= first + kDataBits; ++k) bits[k] ^= 1u;
  }
  TQkBitsRecord record{};
  record.satellite = slot->svid;
  record.subframe = slot->kind;
  int rc = ConvertBitsArray(bits + first, reinterpret_cast<u8*>(&record), kDataBits);
  if (rc < 0) return rc;
  TQkCommMessageData message{};
  message.kind = 2;
  message.source = 1;
  message.data = &record;
  TQkAgpsTime time = slot->snapTime;
  rc = FmSetData(d, kQkDataUpdatedBits, &message, &time, 1);
  Log(QKLOG_INFO, kFn, "aFc,%d,%d,%d", slot->svid, slot->kind, rc);
  return rc;
}

// Subframes 1-3 of the satellite agree: ephemeris, TLM and week go to the stores.
int CompleteEphemeris(TQkAgpsData* d, const TQkStripJobSlot* slot) {
  static const char* const kFn = "HandleFrame";
  TQkFrameStore& f = d->coldStart.frames;
  const int svid = slot->svid;
  for (u32& mask : f.frameMask) QkAgpsWordOr(mask, Bit(svid));
  int index = -1;
  for (int i = 0; i < kQkDecodingSlots; ++i) {
    if (d->decodingSlots[i].ephemeris.satellite == svid) index = i;
  }
  if (index < 0) {
    Log(QKLOG_ERROR, kFn, "aFd,%d", svid);
    return EQkGeneralError;
  }
  const TQkEphemerisRecord& eph = d->decodingSlots[index].ephemeris;
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  const u16 received = eph.week;
  const u16 week = QkFrameFullWeek(received, now.week);
  Log(QKLOG_INFO, kFn, "aFe,%d,%d,%d", svid, received, week);
  const u32 tlm = f.tlmWord[svid - 1];
  if (tlm != 0) FmSendTlmDataToAdm(d, slot, tlm);
  const u8 health = eph.health;
  const TQkDecodedTime decoded{static_cast<u8>(svid), week, slot->snapTime.seconds};
  const int stored = SendEphemerisDataToAdm(d, &decoded, 0);
  ++f.downloadedCount;
  for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, svid, k, 0);
  if (health == 0 && stored >= 0) {
    TQkColdStartState& s = d->coldStart;
    if (s.ownWeek == 0) {
      s.syncTime.week = week;
      s.ownWeek = 1;
      FmRequestSAEphemeris(d);
      if (LastPositionIsKnown(d) != 0 && d->saEphemerisSwitchActive != 0 && f.weekState == 1) {
        f.weekState = 2;
      }
    }
    QkAgpsWordOr(f.syncSatMask, Bit(svid));
  } else {
    Log(QKLOG_WARNING, kFn, "aFf,%d,%d,%d", svid, health, stored);
    if (f.downloadedCount <= f.requiredCount) ++f.requiredCount;
  }
  DeleteExtractedData(d, svid);
  return EQkOk;
}

// The repeated-HOW search on the detected bits for the subframe that starts 1 s after the
// snap-start seconds: CorrelateHOW's result, the TLM's bit offset in *offset.
int SearchHow(TQkAgpsData* d, const TQkStripJobSlot* slot, const TQkHowBits& b, void* pad,
              u32 padSize, s16* offset) {
  TQkFrameStore& f = d->coldStart.frames;
  std::memset(pad, 0, padSize);
  *offset = 0;
  return CorrelateHOW(b.buffer, padSize, &d->decodeLimits, &f.howMerge[slot->svid - 1],
                      slot->snapTime.seconds + 1, b.diffBits, b.qualities, b.count,
                      kHowReceptions, offset);
}

// A TLM word still unknown is rebuilt from the bits at the HOW offset; then the HOW is checked
// (one position when it was found, else around bit 34).
void TlmAndHowCheck(TQkAgpsData* d, const TQkStripJobSlot* slot, const TQkHowBits& b, void* pad,
                    u32 padSize) {
  TQkFrameStore& f = d->coldStart.frames;
  const int i = slot->svid - 1;
  const s16 at = f.howOffset[i];
  if (f.tlmWord[i] == 0 && at >= 0 && at + kWordBits <= b.count) {
    u32 tlm = 0;
    if (SvDataRetrunActualTlmBitsFromDiffBits(b.diffBits + at, &tlm) == 0) f.tlmWord[i] = tlm;
  }
  std::memset(pad, 0, padSize);
  HowValidation(d, &b, slot->svid, slot->snapTime, at, Has(f.howFoundMask, slot->svid) ? 1 : 0);
}

// The default merge start assumes where the snap grid puts the subframe's HOW. When the HOW
// of this subframe (parity, subframe id n + 1, last two bits 0, TOW within a minute of the
// snap) stands one word later, the word taken for the HOW is the TLM, or the HOW itself: a
// merge from there passes the parity of every word one word off. The HOW's start then (the
// shift search then has nothing to correct), else bitStart.
int DefaultStartOneWordOn(TQkAgpsData* d, const TQkStripJobSlot* slot, const TQkHowBits& b,
                          int bitStart) {
  constexpr int kShift = 2;  // the merger's shift search
  constexpr s32 kTimeWindowS = 60;
  std::memset(b.buffer, 0, b.workSize);
  SvDataBuildActualBits(b.buffer, b.diffBits, b.count);
  for (int k = -kShift; k <= kShift; ++k) {
    const int at = bitStart + kWordBits + k;
    if (at < 2 || at + kWordBits > b.count) continue;
    u32 how = 0;
    if (Build30bitWord(b.buffer, &d->decodeLimits, at, &how, 0, b.qualities, b.count, 1) != 0) continue;
    const u32 id = NavWordField(how, 20, 3);
    const u32 tow = NavWordField(how, 1, 17);
    // A HOW ends in two equal bits (00, or 11 in a stream of the other polarity).
    const u32 last = how & 3u;
    if (id != slot->kind + 1u || last == 1u || last == 2u) continue;
    // The TOW count is that of the next subframe (IS-GPS-200 20.3.3.2).
    constexpr s32 kWeek = static_cast<s32>(kQkSecondsPerWeek);
    const s32 start = tow == 0 ? kWeek - 6 : static_cast<s32>(6 * tow - 6);
    s32 apart = start - static_cast<s32>(slot->snapTime.seconds);
    if (apart > kWeek / 2) apart -= kWeek;
    if (apart < -kWeek / 2) apart += kWeek;
    if (apart < -kTimeWindowS || apart > kTimeWindowS) continue;
    Log(QKLOG_INFO, "DefaultStartOneWordOn", "aFv,%d,%d,%d", slot->svid, bitStart, at);
    return at;
  }
  return bitStart;
}

// The common body of jobs 8 and 12 after the bit buffers were taken.
int DecodeStrip(TQkAgpsData* d, TQkStripJobSlot* slot, const TJobKind& kind, u8* strip,
                s32 lengthMs, float edge, void* pad, u32 padSize) {
  const char* const kFn = kind.name;
  TQkFrameStore& f = d->coldStart.frames;
  const int svid = slot->svid;
  const int n = slot->kind;
  const bool early = slot->earlyDetections > 2;
  const s32 rounded = f.roundedEdge[svid - 1];

  // Bits of the whole strip (decimated by 2 in place from the edge on).
  std::memset(pad, 0, padSize);
  TQkBitDetectOutput out{};
  out.bits = f.bitBuffer;
  out.qualities = reinterpret_cast<s8*>(f.softBuffer);
  int detect = DetectOnAllData(d, pad, padSize, static_cast<u32>(lengthMs),
                               static_cast<u32>(rounded), static_cast<u32>(rounded), strip, 1,
                               &out, 1);
  if (detect >= 0 && (out.flag == 0 || out.count == 0)) detect = EQkGeneralError;
  const bool detected = detect >= 0;
  if (!detected) Log(QKLOG_WARNING, kFn, "aFg,%d,%d", svid, detect);
  const s32 count = detected ? out.count : 0;
  const u8* bits = f.bitBuffer;
  const u8* quality = f.softBuffer;
  const TQkHowBits howBits{static_cast<TQkNavBitBuffer*>(pad), padSize, bits, quality, count};
  u8* frameStrip = strip + 2 * rounded;  // 2-ms samples from the edge

  int result = EQkOk;
  int bitStart = 0;
  if (kind.timeSync) {
    if (early) HowCorrelation(d, slot, frameStrip, edge, pad, padSize);
    if (detected) {
      s16 offset = 0;
      const int rc = SearchHow(d, slot, howBits, pad, padSize, &offset);
      if (rc == 0) {
        if (offset > kMaxHowShiftBits) offset = 0;
        f.howOffset[svid - 1] = offset;
        QkAgpsWordOr(f.howFoundMask, Bit(svid));
        QkAgpsWordOr(f.timeSyncHowMask, Bit(svid));
        if (early) InitialPositionBitSyncUpdate(d, slot, edge, offset, 0);
      } else if (n <= 2) {
        QkAgpsWordClear(f.frameMask[n], Bit(svid));
      }
      Log(QKLOG_INFO, kFn, "aFh,%d,%d,%d", svid, rc, offset);
    }
    bitStart = Has(f.howFoundMask, svid) ? f.howOffset[svid - 1] + kWordBits : kDefaultBitStart;
    if (detected) TlmAndHowCheck(d, slot, howBits, pad, padSize);
    const bool mergeAllowed = detected && n <= 2 && d->coldStart.saEphemerisState != kSaEnough &&
                   f.tlmWord[svid - 1] != 0;
    if (!mergeAllowed) return detected ? EQkOk : detect;
  } else if (n == 0 || n == 4) {
    if (early) HowCorrelation(d, slot, frameStrip, edge, pad, padSize);
    if (!Has(f.howFoundMask, svid)) {
      f.howOffset[svid - 1] = 0;
      if (detected) {
        s16 offset = 0;
        const int rc = SearchHow(d, slot, howBits, pad, padSize, &offset);
        if (rc == 0 && offset >= 0 && offset <= kMaxHowShiftBits) {
          f.howOffset[svid - 1] = offset;
          QkAgpsWordOr(f.howFoundMask, Bit(svid));
        } else {
          f.howOffset[svid - 1] = 0;
          result = EQkGeneralError;
        }
        Log(QKLOG_INFO, kFn, "aFh,%d,%d,%d", svid, rc, offset);
      }
    }
    if (!detected && n == 0) QkAgpsWordClear(f.frameMask[0], Bit(svid));
    bitStart = Has(f.howFoundMask, svid) ? f.howOffset[svid - 1] + kWordBits : kDefaultBitStart;
    if (detected) TlmAndHowCheck(d, slot, howBits, pad, padSize);
  } else if (detected) {
    const bool how = Has(f.howFoundMask, svid);
    bitStart = how ? f.howOffset[svid - 1] - kLaterHowShift : kDefaultBitStartLater;
    if (how && early) {
      InitialPositionBitSyncUpdate(d, slot, edge, f.howOffset[svid - 1], 0);
    }
  }
  if (!kind.timeSync) {
    if (n > 2 || Has(f.frameMask[n], svid) || !detected) {
      Log(QKLOG_DEBUG1, kFn, "aFi,%d,%d,%d", svid, n, detect);
      return detected ? result : detect;
    }
  }
  if (!Has(f.howFoundMask, svid) && detected && n <= 2 &&
      (bitStart == kDefaultBitStart || bitStart == kDefaultBitStartLater)) {
    bitStart = DefaultStartOneWordOn(d, slot, howBits, bitStart);
  }
  // A later subframe snap starts after its subframe's HOW: the merger, which counts from the
  // HOW, gets the bits behind lead zero bits of no quality (they stand only for HOW bits that
  // no check reads; its last two, the polarity and parity bits of word 3, must be in the strip).
  if (bitStart < kMergeLeadLimit || count + std::max(0, -bitStart) > kQkNavBufferBits) {
    Log(QKLOG_WARNING, kFn, "aFj,%d,%d", svid, bitStart);
    return EQkGeneralError;
  }
  const s32 lead = bitStart < 0 ? -bitStart : 0;
  u8 leadBits[kQkNavBufferBits];
  u8 leadQualities[kQkNavBufferBits];
  const u8* mergeBits = bits;
  const u8* mergeQualities = quality;
  if (lead > 0) {
    std::memset(leadBits, 0, static_cast<size_t>(lead));
    std::memset(leadQualities, 0, static_cast<size_t>(lead));
    std::memcpy(leadBits + lead, bits, static_cast<size_t>(count));
    std::memcpy(leadQualities + lead, quality, static_cast<size_t>(count));
    mergeBits = leadBits;
    mergeQualities = leadQualities;
  }

  // Merge into the satellite's extraction slot.
  std::memset(pad, 0, padSize);
  const TQkPageBits page{mergeBits, mergeQualities, count + lead, pad, padSize};
  u8 reset = 0, pending = 0, howSeen = Has(f.howFoundMask, svid) ? 1 : 0, complete = 0;
  u16 word = static_cast<u16>(bitStart + lead);
  int index = -1;
  const int merged =
      BitsMergerHandler(d, svid, n, &page, &reset, &word, &pending, &index, &howSeen, &complete);
  Log(QKLOG_INFO, kFn, "aFk,%d,%d,%d", svid, merged, pending);
  if (merged < 0 && merged != kSpNavIodeChanged && merged != kSpNavDataWord) return merged;
  if (reset != 0) QkAgpsWordClear(f.bitSyncMask, Bit(svid));
  bitStart = static_cast<int>(word) - lead;
  if (howSeen == 1 && !Has(f.howFoundMask, svid)) {
    QkAgpsWordOr(f.howFoundMask, Bit(svid));
    f.howOffset[svid - 1] = static_cast<s16>(n == 0 ? bitStart - kWordBits : bitStart + kLaterHowShift);
  }
  if (!kind.timeSync && Has(f.howFoundMask, svid) && early) {
    InitialPositionBitSyncUpdate(d, slot, edge, f.howOffset[svid - 1], 0);
  }
  // A failed merge leaves every subframe it judged as it was: nothing is stored.
  if (merged < 0) {
    pending |= static_cast<u8>(1u << n);
  }
  if (!kind.timeSync || pending != 0) {
    for (int k = 0; k < 3; ++k) {
      if ((pending & (1u << k)) != 0) {
        QkAgpsWordClear(f.frameMask[k], Bit(svid));
      } else {
        QkAgpsWordOr(f.frameMask[k], Bit(svid));
      }
    }
  }
  if (kind.timeSync) return EQkOk;
  if (Has(f.frameMask[n], svid)) {
    const int rc = SendSubframeBits(d, slot, bits, count, bitStart);
    if (rc < 0) return rc;
  }
  if (pending != 0) return result;
  return CompleteEphemeris(d, slot);
}

// Bit edge of the strip and the satellite's bit-sync record.
int RunJob(TQkAgpsData* d, TQkStripJobSlot* slot, const TJobKind& kind, void* pad, u32 padSize) {
  const char* const kFn = kind.name;
  if (QkJobCancelGet(&slot->job) != 0) {
    Log(QKLOG_INFO, kFn, "aFl,%d", slot->svid);
    return EQkOk;
  }
  const int svid = slot->svid;
  if (svid < 1 || svid > kQkFrameSats || pad == nullptr || padSize < BitDetectMngMemSize()) {
    Log(QKLOG_ERROR, kFn, "aFm,%d,%d", svid, static_cast<int>(padSize));
    return EQkInvalidArgument;
  }
  TQkFrameStore& f = d->coldStart.frames;
  // The first position reads the bit edges and HOW offsets these jobs gather.
  if (d->coldStart.firstInputs.list != &f.initialPos) {
    QkFirstPositionSetInputs(d, {&f.initialPos, f.expectedMs, f.syncTimes, &f.downloadedCount});
  }
  const s32 stripMs = static_cast<s32>(kQkStripBytes / 2);
  s32 startMs = 0;
  s32 lengthMs = 0;
  if (kind.timeSync) {
    startMs = slot->msOffset;
    const bool shortSnap = slot->kind >= 3 || d->coldStart.saEphemerisState == kSaEnough;
    lengthMs = shortSnap ? kTimeSyncShortMs : kTimeSyncLongMs;
  } else {
    // The bit buffers hold bufferBits bits: a longer strip is decoded over its first part.
    lengthMs = static_cast<s32>(slot->snapLength);
    const s32 most = static_cast<s32>(kind.bufferBits) * 20;
    if (lengthMs > most) lengthMs = most;
  }
  if (startMs < 0 || startMs + lengthMs > stripMs || lengthMs < kBitSyncSpanMs) {
    Log(QKLOG_ERROR, kFn, "aFn,%d,%d,%d", svid, startMs, lengthMs);
    return EQkOutOfBounds;
  }
  u8* strip = reinterpret_cast<u8*>(slot->strip.iq) + 2 * startMs;

  std::memset(pad, 0, padSize);
  s16 quality = 1;
  float edge = BitSync(strip, svid, slot->kind, slot->dopplerOffset, kBitSyncSpanMs, 1, pad,
                       &quality);
  if (kind.timeSync) {
    edge -= slot->subMsOffset;
    while (edge < 0.0f) edge += kBitMs;
  }
  const bool early = slot->earlyDetections > 2;
  if (early && (kind.timeSync || !Has(f.bitSyncMask, svid))) {
    f.expectedMs[svid - 1] = edge;
    // 0..20: an edge of 19.5 ms or more starts the bits at 20, not at 0. Counted from 0 every
    // bit of the strip, the HOW among them, would take the next index, and the first position
    // would see the satellite one bit (20 ms, 6000 km) late.
    f.roundedEdge[svid - 1] = static_cast<s32>(std::lround(edge));
    f.syncTimes[svid - 1] = slot->snapTime;
    QkAgpsWordOr(f.bitSyncMask, Bit(svid));
  }
  if (!Has(f.bitSyncMask, svid)) {
    Log(QKLOG_INFO, kFn, "aFo,%d,%d", svid, slot->earlyDetections);
    return EQkOk;
  }
  HandleFrameMemoryAllocate(d, kind.bufferBits);
  if (f.bitBuffer == nullptr) {
    Log(QKLOG_ERROR, kFn, "aFp,%d", svid);
    return EQkNoMemory;
  }
  const int rc = DecodeStrip(d, slot, kind, strip, lengthMs, edge, pad, padSize);
  HandleFrameMemoryFree(d);
  return rc;
}

int Handle(void* engine, TQkJobDescriptor* job, void* pad, u32 padSize, const TJobKind& kind) {
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkNullPointer;
  // The descriptor is the first member of its strip slot.
  auto* slot = reinterpret_cast<TQkStripJobSlot*>(job);
  return RunJob(d, slot, kind, pad, padSize);
}

}  // namespace

u16 QkFrameFullWeek(u16 receivedWeek, u16 referenceWeek) {
  const s32 received = receivedWeek % kWeekCycle;
  const s32 reference = referenceWeek < kQkFrameWeekFloor ? kQkFrameWeekFloor : referenceWeek;
  // The cycle count whose week lies nearest the reference.
  s32 k = (reference - received + kWeekCycle / 2) / kWeekCycle;
  if (k < 0) k = 0;
  s32 week = received + k * kWeekCycle;
  while (week < kQkFrameWeekFloor) week += kWeekCycle;
  return static_cast<u16>(week);
}

int HandleFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  return Handle(engine, job, workPad, workPadSize, kJob8);
}

int HandleFrameInTimeSync(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  return Handle(engine, job, workPad, workPadSize, kJob12);
}

bool HowCorrelationBitOffset(float m, s16* howOffset) {
  if (!(m > 660.0f && m < 760.0f)) return false;
  if (howOffset != nullptr) *howOffset = static_cast<s16>(static_cast<s32>(m / kBitMs) - 31);
  return true;
}

int HowCorrelation(TQkAgpsData* d, TQkStripJobSlot* slot, const u8* strip, float edgeMs,
                   void* pad, u32 padSize) {
  static const char* const kFn = "HowCorrelation";
  if (d == nullptr || slot == nullptr || strip == nullptr || pad == nullptr) {
    return EQkInvalidArgument;
  }
  s8 predicted[kQkPredictedBytes] = {};
  std::memset(pad, 0, padSize);
  u8 valid = 0;
  const u32 time = slot->snapTime.seconds + 1;
  const s8 spoof = QkAgpsConfigLoad(d).spoofBit;  // a copy: the flow manager may apply a change
  int rc = DataBitsGenerator(time, static_cast<u8>(spoof), slot->svid, 0, nullptr, predicted, &valid);
  if (rc < 0 || valid == 0) {
    Log(QKLOG_WARNING, kFn, "aFq,%d,%d", slot->svid, rc);
    return rc < 0 ? rc : EQkGeneralError;
  }
  const s32 samples = static_cast<s32>((static_cast<float>(kBitSyncSpanMs) - edgeMs) / 2.0f);
  f32 metric = 0, timeMs = 0, freq = 0, margin = 0;
  s8 channelOffset = 0;
  rc = HOW_Correlation(pad, padSize, reinterpret_cast<const s8*>(strip), 0, 1, 1, samples, 2,
                       predicted, 0, slot->range, slot->snr, &metric, &timeMs, &freq, &margin,
                       &channelOffset);
  s16 h = 0;
  if (rc == 0 && HowCorrelationBitOffset(edgeMs + timeMs, &h)) {
    Log(QKLOG_INFO, kFn, "aFr,%d,%d", slot->svid, h);
    InitialPositionBitSyncUpdate(d, slot, edgeMs, h, 0);
  }
  return rc;
}

void InitialPositionBitSyncUpdate(TQkAgpsData* d, const TQkStripJobSlot* slot, float edgeMs,
                                  s16 howOffset, u8 flag) {
  if (d == nullptr || slot == nullptr || slot->svid < 1 || slot->svid > kQkFrameSats) return;
  TQkFrameStore& f = d->coldStart.frames;
  TQkInitialPosList& list = f.initialPos;
  TQkInitialPosFrame frame{};
  frame.firstTime = slot->snapTime;
  frame.frameTime = slot->snapTime;
  frame.bitCount = howOffset;
  frame.timeInBit = edgeMs;
  frame.doppler = slot->doppler;
  frame.codePhase = slot->codePhase;
  frame.totalTime = kBitMs * static_cast<float>(howOffset) + edgeMs;
  frame.score = flag;
  frame.valid = 1;
  TQkInitialPosEntry* entry = nullptr;
  {
    // "_FM_" reads the entries meanwhile: the entry is found and written under the list's word.
    TQkSpinGuard hold(f.initialPosLock);
    for (TQkInitialPosEntry& e : list.entries) {
      if (e.svid == slot->svid) entry = &e;
    }
    if (entry == nullptr) {
      for (TQkInitialPosEntry& e : list.entries) {
        if (e.svid == 0) {
          entry = &e;
          ++list.count;
          break;
        }
      }
    }
    if (entry != nullptr) {
      entry->svid = slot->svid;
      entry->frames[0] = frame;
      entry->valid |= 1;
    }
  }
  if (entry == nullptr) {
    Log(QKLOG_WARNING, "InitialPositionBitSyncUpdate", "aFs,%d", slot->svid);
    return;
  }
  QkAgpsWordClear(f.initialPosSatMask, Bit(slot->svid));
  QkAgpsWordClear(list.unresolvedMask, Bit(slot->svid));
}

void HandleFrameMemoryAllocate(TQkAgpsData* d, u32 size) {
  if (d == nullptr || size == 0) return;
  TQkFrameStore& f = d->coldStart.frames;
  if (f.bitBuffer != nullptr) HandleFrameMemoryFree(d);
  const u32 rounded = (size + 7u) & ~7u;
  if (QkMemoryAllocate(&f.bitBuffer, rounded, "EPHDL", "HandleFrame") < 0 ||
      QkMemoryAllocate(&f.softBuffer, rounded, "DiffBits", "HandleFrame") < 0) {
    Log(QKLOG_ERROR, "HandleFrameMemoryAllocate", "aFt,%d", static_cast<int>(size));
    HandleFrameMemoryFree(d);
    return;
  }
  f.bitBufferSize = rounded;
}

int HandleFrameMemoryFree(TQkAgpsData* d) {
  if (d == nullptr) return EQkNullPointer;
  TQkFrameStore& f = d->coldStart.frames;
  const bool held = f.bitBuffer != nullptr || f.softBuffer != nullptr;
  if (f.bitBuffer != nullptr) QkMemoryFree(&f.bitBuffer);
  if (f.softBuffer != nullptr) QkMemoryFree(&f.softBuffer);
  f.bitBufferSize = 0;
  return held ? EQkOk : EQkNullPointer;
}

void FmSendTlmDataToAdm(TQkAgpsData* d, const TQkStripJobSlot* slot, u32 tlmWord) {
  if (d == nullptr || slot == nullptr) return;
  TQkTlmEntry entry{};
  entry.satellite = slot->svid;
  entry.state = 1;
  entry.word = tlmWord;
  TQkAgpsTime time = slot->snapTime;
  entry.time = time;
  TQkCommMessageData message{};
  message.kind = 2;
  message.source = 1;
  message.data = &entry;
  const int rc = FmSetData(d, kQkDataUpdatedTlm, &message, &time, 1);
  Log(QKLOG_INFO, "FmSendTlmDataToAdm", "aFu,%d,%d", slot->svid, rc);
}
