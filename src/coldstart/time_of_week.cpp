// Time of week from HOW words (see the header).
#include "coldstart/time_of_week.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdio>

#include "coldstart/shared_steps.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/state_machine.h"
#include "hardware/hw_snap.h"
#include "engine/mode_common.h"
#include "engine/mode_steps.h"
#include "engine/results_lists.h"
#include "records/bit_detect.h"
#include "records/strip_job_slot.h"
#include "tracking/bit_detect.h"
#include "tracking/bit_sync.h"
#include "tracking/nav_words.h"
#include "common/result_codes.h"
#include "engine/calibration.h"
#include "engine/messages.h"
#include "records/agps_data.h"

namespace {

constexpr s32 kSubframeBits = 300;
constexpr u32 kSubframeSeconds = 6;
constexpr s32 kAlignBits = 3;
constexpr u32 kWeekSeconds = 604800;
constexpr u32 kBlockMs = 1024;
constexpr u32 kKeepLongMs = 6220;
constexpr u32 kKeepShortMs = 3072;
constexpr u32 kShortDetectionMs = 128;
constexpr u32 kDetectionMs = 512;
constexpr u32 kNsPerMs = 1000000;
constexpr u32 kEnoughEphemeris = 2;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
bool Leaving(const TQkAgpsData* d, int previous) {
  return previous == EQkExitMode || QkAgpsAbortGet(d) == 1;
}
template <typename T>
std::atomic_ref<T> Flag(T& v) {
  return std::atomic_ref<T>(v);
}

}  // namespace

int QkHowAlignToFirst(s16 first, s16* bitOffset, u32* seconds) {
  if (bitOffset == nullptr || seconds == nullptr) return EQkInvalidArgument;
  if (first < 0) return EQkOk;
  s32 b = *bitOffset;
  const s32 d = first - b;
  if (std::abs(d) > kAlignBits) {
    const s32 k = d / kSubframeBits;  // toward zero
    b += kSubframeBits * k;
    const s64 t = static_cast<s64>(*seconds) + static_cast<s64>(kSubframeSeconds) * k;
    *seconds = static_cast<u32>(((t % kWeekSeconds) + kWeekSeconds) % kWeekSeconds);
  }
  if (std::abs(first - b) > kAlignBits) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "DecodeTheBits", "aTa,%d,%d", first, b);
    return EQkGeneralError;
  }
  *bitOffset = static_cast<s16>(b);
  return EQkOk;
}

void QkHowSnapStart(u32 seconds, u32 nanoseconds, float deltaMs, s32 bitOffset, double agcS,
                    TQkAgpsTime* out, s32* weekShift) {
  // Whole seconds and the fraction apart, so that the ns keep their resolution.
  const double fraction = nanoseconds * 1e-9 - deltaMs / 1000.0 - (bitOffset + 1) * 0.020 +
                          kQkHowTravelTimeS - agcS;
  const double whole = std::floor(fraction);
  s64 s = static_cast<s64>(seconds) + static_cast<s64>(whole);
  s64 ns = std::llround((fraction - whole) * 1e9);
  if (ns >= 1000000000) {
    ns -= 1000000000;
    ++s;
  }
  s32 shift = 0;
  // Early in the week the snap started in the week before.
  if (s < 0) {
    s += kWeekSeconds;
    shift = -1;
  } else if (s >= static_cast<s64>(kWeekSeconds)) {
    s -= kWeekSeconds;
    shift = 1;
  }
  if (out != nullptr) {
    out->week = 0;
    out->seconds = static_cast<u32>(s);
    out->nanoseconds = static_cast<u32>(ns);
  }
  if (weekShift != nullptr) *weekShift = shift;
}

TQkHowKeep QkHowKeepLength(s32 bitOffset, u8 subframeIndex, bool enoughEphemeris) {
  TQkHowKeep k{};
  const bool ephemerisFrame = subframeIndex <= 2 && !enoughEphemeris;
  k.keepMs = static_cast<u32>(bitOffset) * 20 + (ephemerisFrame ? kKeepLongMs : kKeepShortMs);
  k.lastBlockDetectionMs = kDetectionMs;
  const u32 r = k.keepMs % kBlockMs;
  if (r < kDetectionMs) k.lastBlockDetectionMs = kShortDetectionMs;
  if (r < kShortDetectionMs) k.keepMs += kShortDetectionMs - r;
  k.blockCount = static_cast<u16>(static_cast<u16>(k.keepMs) / kBlockMs + 1);
  return k;
}

int QkTimePairResults(const double* r, u32 n, double* time) {
  if (r == nullptr || time == nullptr || n == 0) return EQkGeneralError2;
  if (n == 1) {
    *time = r[0];
    return EQkOk;
  }
  for (u32 i = 0; i + 1 < n; ++i) {
    for (u32 j = i + 1; j < n; ++j) {
      const float diff = static_cast<float>(r[i] - r[j]);
      if (diff > -kQkTimePairWindowS && diff < kQkTimePairWindowS) {
        *time = (r[i] + r[j]) / 2.0;
        return EQkOk;
      }
    }
  }
  return EQkGeneralError2;
}

int AnalyzeTimeResults(void*, void* context, int previous) {
  static const char* const kFn = "AnalyzeTimeResults";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  Flag(s.timeAnalysed).store(1);
  double t = 0;
  const u32 n = s.resultCount < kQkTimeCandidates ? s.resultCount : kQkTimeCandidates;
  if (QkTimePairResults(s.results, n, &t) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aTb,%u", n);
    return EQkGeneralError2;
  }
  const TQkHwTimePoint old = d->snapRequest.snapStart;
  u32 sec = static_cast<u32>(std::floor(t));
  const s64 ns = static_cast<s64>((t - std::floor(t)) * 1e9);
  // Only whole milliseconds move: the sub-millisecond part of the old snap start stays.
  s64 kept = (ns - old.time.nanoseconds) / kNsPerMs * kNsPerMs + old.time.nanoseconds;
  if (kept < 0) {
    kept += 1000000000;
    sec = sec == 0 ? kWeekSeconds - 1 : sec - 1;
  } else if (kept >= 1000000000) {
    kept -= 1000000000;
    sec = sec + 1 == kWeekSeconds ? 0 : sec + 1;
  }
  TQkAgpsTime decoded{};
  decoded.week = old.time.week;
  decoded.seconds = sec;
  decoded.nanoseconds = static_cast<u32>(kept);
  // Across the week boundary the decoded seconds lie on the other side of it.
  const s64 jump = static_cast<s64>(sec) - static_cast<s64>(old.time.seconds);
  if (jump > static_cast<s64>(kWeekSeconds / 2) && decoded.week > 0) --decoded.week;
  if (jump < -static_cast<s64>(kWeekSeconds / 2)) ++decoded.week;
  // The change actually made to the clock is what the download later applies to stored times.
  double change = 0;
  QkTimeDiffDouble(&decoded, &old.time, &change);
  const double changeMs = std::round(change * 1000.0);
  s.correctionSeconds = static_cast<s32>(std::trunc(changeMs / 1000.0));
  s.correctionNs = static_cast<s32>(changeMs - s.correctionSeconds * 1000.0) * static_cast<s32>(kNsPerMs);
  s.calibration = {old.ticks, decoded};
  // The bias moves by exactly the change (a read-add-set of the clock would lose the time
  // between the read and the set); the previous bias is kept.
  double bias = 0;
  int rc = QkTimeClockBiasGet(&bias);
  if (rc >= 0) rc = QkTimeClockPreviousBiasSet(&bias);
  const double moved = bias + s.correctionSeconds + s.correctionNs * 1e-9;
  if (rc >= 0) rc = QkTimeClockBiasSet(&moved);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aTc,%d", rc);
    return rc;
  }
  if (d->updateSystemTime != 0) QkTimeSystemUpdate();
  UpdateCalibrationTimeMS(d, s.calibration, kQkTimeCalibrationMs);
  Flag(s.timeSynchronised).store(1);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aTd,%d,%d", s.correctionSeconds,
                        s.correctionNs);
  QkAgpsSendStatus(d, "TS");
  return EQkOk;
}

int SaveTimeResults(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (s.resultCount >= kQkTimeCandidates || s.candidateIndex >= kQkTimeCandidates) {
    return EQkGeneralError;
  }
  const TQkAgpsTime& t = s.candidates[s.candidateIndex].snapStart;
  s.results[s.resultCount++] = t.seconds + t.nanoseconds * 1e-9;
  return EQkOk;
}

int CalculateTimeSMCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (Flag(s.timeAnalysed).load() != 0) return 0;
  return Flag(s.timePending).exchange(0) == 1 ? 1 : 0;
}

int CalculateTimeDecodingSMCond(void*, void* context, int pass, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const int n = d->snapRequest.channelCount;
  const int limit = n < 6 ? n - 1 : static_cast<int>(kQkTimeCandidates);
  d->coldStart.tow.candidateIndex = static_cast<u32>(pass);
  return n > 0 && pass < limit ? 1 : 0;
}

int SatelliteValidationCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const TQkTimeOfWeekState& s = d->coldStart.tow;
  return s.candidateIndex < kQkTimeCandidates && s.candidates[s.candidateIndex].rejected == 0;
}

int AnalyzeTimeResultsCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const bool open = Flag(d->coldStart.tow.timeAnalysed).load() == 0;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, "AnalyzeTimeResultsCond", "%s",
                        open ? "Not finish" : "Done");
  return open ? 1 : 0;
}

int SendDetectHowJobCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  const u8 n = static_cast<u8>(s.blockIndex + 1);
  return n != 0 && n != 1 && n != 13 && Flag(s.howFound).load() == 0 ? 1 : 0;
}

void QkTimeCandidateAccept(TQkAgpsData* d, u8 svid) {
  if (d == nullptr || svid == 0) return;
  for (TQkTimeCandidate& c : d->coldStart.tow.candidates) {
    if (c.svid == svid) c.rejected = 0;
  }
}

void QkTimeCandidatesReview(TQkAgpsData* d) {
  if (d == nullptr) return;
  const u32 invalid = std::atomic_ref<u32>(d->coldStart.howInvalidMask).load();
  for (TQkTimeCandidate& c : d->coldStart.tow.candidates) {
    if (c.svid == 0 || c.svid > 32) continue;
    if ((invalid & (1u << (c.svid - 1))) != 0 || c.blocks < 2) c.rejected = 1;
  }
}

namespace {

constexpr u32 kHeader = kQkBitDetectMngHeaderBytes;
constexpr int kSpanShortMs = 2048;
constexpr int kSpanLongMs = 3072;
constexpr s32 kSamplesPerBit = 20;

TQkStripJobSlot* CandidateSlot(TQkAgpsData* d, u8 svid) {
  u32 n = d->snapRequest.channelCount;
  if (n > kQkStripJobSlots) n = kQkStripJobSlots;
  for (u32 i = 0; i < n; ++i) {
    TQkStripJobSlot& slot = d->modeSteps.stripJobs[i];
    if (slot.svid == svid) return &slot;
  }
  return nullptr;
}

TQkTimeCandidate* Current(TQkAgpsData* d) {
  TQkTimeOfWeekState& s = d->coldStart.tow;
  return s.candidateIndex < kQkTimeCandidates ? &s.candidates[s.candidateIndex] : nullptr;
}

}  // namespace

int CalculateTimeInitilize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (s.timePad == nullptr || s.timePadSize <= kHeader) return EQkNoMemory;
  const int rc = BitDetectInit(s.timePad, s.timePadSize);
  s.candidateIndex = 0;
  s.decodedMask = 0;
  QkTimeCandidatesReview(d);
  return rc;
}

int FindDeltaForTheFirstBit(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  TQkTimeCandidate* c = Current(d);
  if (c == nullptr) return EQkOk;
  TQkStripJobSlot* slot = CandidateSlot(d, c->svid);
  if (slot == nullptr) return EQkOk;
  const u32 cut = s.blockIndex * d->snapRequest.blockLength;
  const int span = cut < static_cast<u32>(kSpanLongMs) ? kSpanShortMs : kSpanLongMs;
  std::memset(s.timePad + kHeader, 0, s.timePadSize - kHeader);
  s16 quality = 1;
  c->firstBitDelta = BitSync(reinterpret_cast<const u8*>(slot->strip.iq), c->svid, 0,
                             c->dopplerOffset, span, 1, s.timePad + kHeader, &quality);
  return EQkOk;
}

int DetectingTheBitsNew(void*, void* context, int) {
  static const char* const kFn = "DetectingTheBitsNew";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (s.candidateIndex > 3) return EQkOutOfBounds;
  TQkTimeCandidate* c = Current(d);
  TQkStripJobSlot* slot = c != nullptr ? CandidateSlot(d, c->svid) : nullptr;
  if (slot == nullptr) return EQkGeneralError;
  if (s.timePad == nullptr || s.timePadSize <= kHeader) return EQkNoMemory;
  u32 length = Flag(s.howFound).load() == 0 ? d->snapRequest.snapLength
                                            : static_cast<u32>(s.blocksAvailable) * kBlockMs;
  if (length > kQkStripBytes / 2) length = kQkStripBytes / 2;
  const s32 delta = static_cast<s32>(std::lround(c->firstBitDelta)) % kSamplesPerBit;
  if (static_cast<s32>(length) <= delta + kQkBitDetectMinSamples) return EQkGeneralError;
  // Only blocks whose cut was published are read; the rest stays zero.
  u32 blocks = std::atomic_ref<u16>(slot->blockCount).load(std::memory_order_acquire);
  if (Flag(s.howFound).load() != 0 && s.blocksAvailable < blocks) blocks = s.blocksAvailable;
  u32 copyMs = blocks * kBlockMs;
  if (copyMs > length) copyMs = length;
  u8* strip = nullptr;
  int rc = QkMemoryAllocate(&strip, 2 * length, "DETECT", kFn);
  if (rc < 0 || strip == nullptr) return EQkNoMemory;
  std::memcpy(strip, slot->strip.iq, 2 * copyMs);
  u8* first = strip + 2 * delta;
  rc = HandleFrameStripDecimate(first, first, length - static_cast<u32>(delta));
  if (rc >= 0) {
    const TQkBitDetectParams params{first, static_cast<s32>((length - delta) / 2), 0.0f,
                                    kSamplesPerBit / 2};
    TQkBitDetectOutput out{};
    out.bits = s.timePad + kQkTimeBitsOffset;
    out.qualities = reinterpret_cast<s8*>(s.timePad + kQkTimeSoftOffset);
    std::memset(s.timePad + kQkTimeSoftOffset, 0, kQkTimeSoftOffset - kQkTimeBitsOffset);
    rc = BitDetectMngr(s.timePad + kHeader, s.timePadSize - kHeader, &params, 1, &out);
    s.detectedBits = rc >= 0 ? out.count : 0;
  }
  QkMemoryFree(&strip);
  if (rc < 0) qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aTe,%d,%d", c->svid, rc);
  return rc;
}

int DecodeTheBits(void*, void* context, int) {
  static const char* const kFn = "DecodeTheBits";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  TQkTimeCandidate* c = Current(d);
  if (c == nullptr) return EQkOutOfBounds;
  if (s.timePad == nullptr || s.timePadSize <= kHeader) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aTf,%d", c->svid);
    return EQkNoMemory;
  }
  std::memset(s.timePad + kHeader, 0, s.timePadSize - kHeader);
  TQkAgpsTime t{};
  s16 b = 0;
  u8 id = 0, antiSpoof = 0;
  int rc = SpSvExtractHOW(reinterpret_cast<TQkNavBitBuffer*>(s.timePad + kHeader),
                          s.timePadSize - kHeader, &d->decodeLimits, d->snapRequest.snapStart.time,
                          s.timePad + kQkTimeBitsOffset, s.timePad + kQkTimeSoftOffset,
                          s.detectedBits, &t, &b, &id, &antiSpoof);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aTg,%d,%d", c->svid, rc);
    return rc;
  }
  if (s.firstHowBitOffset == -1) s.firstHowBitOffset = b;
  u32 seconds = t.seconds;
  rc = QkHowAlignToFirst(s.firstHowBitOffset, &b, &seconds);
  if (rc < 0) return rc;
  c->bitOffset = b;
  s.decodedMask |= 1u << (c->svid - 1);
  CalcFrameNumber(nullptr, seconds, 0, &s.subframeIndex);
  double agc = 0;
  if (d->coldStart.agcTimeSwitch != 0) agc = d->snapRequest.agcTime / 1000.0;
  s32 shift = 0;
  QkHowSnapStart(seconds, t.nanoseconds, c->firstBitDelta, b, agc, &c->snapStart, &shift);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aTh,%d,%u,%d,%d", c->svid,
                        c->snapStart.seconds, b, shift);
  return rc;
}

namespace {

using Row = TQkStateMachineState;
using Cond = TQkStateMachineCondition;
using Tr = TQkStateMachineTransition;
constexpr u32 kAction = EQkStateKindAction;
constexpr u32 kActionTr = EQkStateKindActionWithTransitions;
constexpr u32 kNested = EQkStateKindNested;

const Cond kValid[] = {{SatelliteValidationCond, 4}};
const Tr kToEnd4[] = {{kQkStateAnyFailure, 4}};
const Row kDecodingRows[] = {
    {kActionTr, {.action = FindDeltaForTheFirstBit}, 1, kValid, 1, kToEnd4, nullptr, "FindDeltaForTheFirstBit"},
    {kActionTr, {.action = DetectingTheBitsNew}, 0, nullptr, 1, kToEnd4, nullptr, "DetectingTheBitsNew"},
    {kActionTr, {.action = DecodeTheBits}, 0, nullptr, 1, kToEnd4, nullptr, "DecodeTheBits"},
    {kAction, {.action = SaveTimeResults}, 0, nullptr, 0, nullptr, nullptr, "SaveTimeResults"},
    {kAction, {.action = StateMachineTermination}, 0, nullptr, 0, nullptr, nullptr, "StateMachineTermination"},
};

const Tr kInitFail[] = {{kQkStateAnyFailure, 5}};
const Cond kDecodeCond[] = {{CalculateTimeDecodingSMCond, 3}};
const Tr kDecodeLoop[] = {{kQkStateAnyFailure, 2}, {0, 2}};
const Cond kAnalyzeCond[] = {{AnalyzeTimeResultsCond, 5}};
const Row kCalculateRows[] = {
    {kAction, {.action = UpdateValidSatAndSafeBits}, 0, nullptr, 0, nullptr, nullptr, "UpdateValidSatAndSafeBits"},
    {kActionTr, {.action = CalculateTimeInitilize}, 0, nullptr, 1, kInitFail, nullptr, "CalculateTimeInitilize"},
    {kNested, {.machine = &CalculateTimeDecodingSM}, 1, kDecodeCond, 2, kDecodeLoop, nullptr, ""},
    {kAction, {.action = DummyState}, 0, nullptr, 0, nullptr, nullptr, "DummyState"},
    {kAction, {.action = AnalyzeTimeResults}, 1, kAnalyzeCond, 0, nullptr, nullptr, "AnalyzeTimeResults"},
    {kAction, {.action = StateMachineTermination}, 0, nullptr, 0, nullptr, nullptr, "StateMachineTermination"},
};

constexpr u16 Rows(const Row* begin, const Row* end) { return static_cast<u16>(end - begin); }

}  // namespace

const TQkStateMachine CalculateTimeDecodingSM = {
    "CalculateTimeDecodingSM", kDecodingRows,
    Rows(std::begin(kDecodingRows), std::end(kDecodingRows))};
const TQkStateMachine CalculateTimeSM = {"CalculateTimeSM", kCalculateRows,
                                         Rows(std::begin(kCalculateRows), std::end(kCalculateRows))};

namespace {

constexpr u32 kEarlyHowBits = 4;
constexpr u32 kMinHowBlocks = 8;
constexpr u32 kSubframe3CancelWaitMs = 200;

// Stops the snap at once unless a cancel was issued already.
void CancelNow(TQkAgpsData* d) {
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (Flag(s.cancelWait).load() != 0) return;
  Flag(s.snapCancelled).store(1);
  u32 wait = 0;
  QkHardwareSnapCancel(d->hardware, 0, &wait);
  Flag(s.cancelWait).store(wait != 0 ? wait : 1);
}

int RunTimeCalculation(TQkAgpsData* d, u8* pad, u32 padSize, u16 blocks) {
  TQkTimeOfWeekState& s = d->coldStart.tow;
  s.timePad = pad;
  s.timePadSize = padSize;
  s.blocksAvailable = blocks;
  return QkStateMachineRun(&CalculateTimeSM, d, 0);
}

}  // namespace

int HandleDetectHow(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  static const char* const kFn = "HandleDetectHow";
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkNullPointer;
  auto* slot = reinterpret_cast<TQkStripJobSlot*>(job);
  TQkTimeOfWeekState& s = d->coldStart.tow;
  Flag(s.timePending).store(1);
  if (QkJobCancelGet(job) != 0 || Flag(s.timeAnalysed).load() != 0 ||
      Flag(s.howFound).load() != 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aTi,%d", slot->svid);
    return EQkOk;
  }
  auto* pad = static_cast<u8*>(workPad);
  if (pad == nullptr || workPadSize < BitDetectMemSize() + kHeader) return EQkNoMemory;
  u32 blocks = slot->blockCount;
  if (blocks * kBlockMs > kQkStripBytes / 2) blocks = kQkStripBytes / 2 / kBlockMs;
  const u32 lengthMs = blocks * kBlockMs;
  int span = static_cast<int>(lengthMs);
  span = std::clamp(span, static_cast<int>(kBlockMs), kSpanLongMs);
  std::memset(pad, 0, workPadSize);
  s16 quality = 1;
  const float edge = BitSync(reinterpret_cast<const u8*>(slot->strip.iq), slot->svid, 0,
                             slot->dopplerOffset, span, 1, pad, &quality);
  const s32 delta = static_cast<s32>(std::lround(edge)) % kSamplesPerBit;
  if (static_cast<s32>(lengthMs) <= delta + kQkBitDetectMinSamples) return EQkOk;
  // Bits of the job's own strip copy.
  u8* strip = nullptr;
  if (QkMemoryAllocate(&strip, 2 * lengthMs, "BITS", kFn) < 0 || strip == nullptr) {
    return EQkNoMemory;
  }
  std::memcpy(strip, slot->strip.iq, 2 * lengthMs);
  u8* first = strip + 2 * delta;
  int rc = HandleFrameStripDecimate(first, first, lengthMs - static_cast<u32>(delta));
  std::memset(pad, 0, workPadSize);
  TQkBitDetectOutput out{};
  if (rc >= 0) {
    // The detector finds the residual carrier itself.
    const TQkBitDetectParams params{first, static_cast<s32>((lengthMs - delta) / 2), 0.0f,
                                    kSamplesPerBit / 2};
    out.bits = pad + kQkTimeBitsOffset;
    out.qualities = reinterpret_cast<s8*>(pad + kQkTimeSoftOffset);
    rc = BitDetectMngr(pad + kHeader, workPadSize - kHeader, &params, 1, &out);
  }
  QkMemoryFree(&strip);
  TQkAgpsTime how{};
  s16 b = -1;
  bool found = false;
  if (rc >= 0 && QkJobCancelGet(job) == 0 && Flag(s.timeAnalysed).load() == 0) {
    u8 id = 0, antiSpoof = 0;
    found = SpSvExtractHOW(reinterpret_cast<TQkNavBitBuffer*>(pad + kHeader),
                           workPadSize - kHeader - 8, &d->decodeLimits, slot->snapTime,
                           pad + kQkTimeBitsOffset, pad + kQkTimeSoftOffset, out.count, &how, &b,
                           &id, &antiSpoof) == 0;
  }
  if (Flag(s.timeAnalysed).load() != 0 || QkJobCancelGet(job) != 0) return EQkOk;
  if (!found && blocks < kMinHowBlocks) return EQkOk;
  if (found) s.firstHowBitOffset = b;
  int result = found ? EQkOk : EQkGeneralError;
  bool ran = false;
  if (Flag(s.timePending).exchange(0) == 1) {
    result = RunTimeCalculation(d, pad, workPadSize,
                                static_cast<u16>(found ? blocks : kMinHowBlocks));
    ran = true;
  }
  if (Flag(s.timeAnalysed).load() != 0) Flag(s.howFound).store(1);
  if (result >= 0 && found && QkJobCancelGet(job) == 0) {
    Flag(s.howFound).store(1);
    if (!ran) CalcFrameNumber(nullptr, how.seconds, 0, &s.subframeIndex);
    s.blocksAvailable = static_cast<u16>(blocks);
    char text[32];
    std::snprintf(text, sizeof text, "FN, %02d [DBS, %03d]", s.subframeIndex, b);
    if (b <= static_cast<s16>(kEarlyHowBits)) {
      s.earlyHow = 1;
      QkAgpsSendStatus(d, text);
      CancelNow(d);
      return EQkOk;
    }
    const TQkHowKeep keep = QkHowKeepLength(b, s.subframeIndex,
                                            d->coldStart.saEphemerisState == kEnoughEphemeris);
    s.subframeJobsAllowed = 1;
    s.lastBlockDetectionMs = keep.lastBlockDetectionMs;
    QkAgpsSendStatus(d, text);
    Flag(s.blockCount).store(keep.blockCount);
    if (Flag(s.cancelWait).load() == 0) {
      u32 wait = 0;
      QkHardwareSnapCancel(d->hardware, keep.keepMs, &wait);
      if (s.subframeIndex == 2 && wait < kSubframe3CancelWaitMs) wait = kSubframe3CancelWaitMs;
      Flag(s.cancelWait).store(wait != 0 ? wait : 1);
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aTj,%d,%d,%u", slot->svid, b,
                          keep.keepMs);
    if (s.subframeIndex >= 3) return EQkOk;
    if (!ran && Flag(s.timeAnalysed).load() == 0 && QkJobCancelGet(job) == 0 &&
        Flag(s.timePending).exchange(0) == 1) {
      RunTimeCalculation(d, pad, workPadSize, static_cast<u16>(blocks));
    }
    return EQkOk;
  }
  if (ran) CancelNow(d);
  return EQkOk;
}

int CheckIfTimeSynchronize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (Flag(s.timeSynchronised).load() == 0 && d->jobsExecutor != nullptr) {
    QkJobsExecutorWaitForJobs(d->jobsExecutor, 11, kQkJobTypeNone);
  }
  const int rc = Flag(s.timeSynchronised).load() != 0 ? EQkOk : EQkGeneralError;
  if (rc == EQkOk) s.reprocessingStage = 0;
  if (s.earlyHow != 0) {
    // The strips of a snap stopped right at its HOW carry no subframe to decode.
    std::memset(d->modeSteps.stripJobs, 0, sizeof d->modeSteps.stripJobs);
    s.earlyHow = 0;
  }
  return rc;
}
