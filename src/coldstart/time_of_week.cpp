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
#include "coldstart/channel_settings.h"
#include "common/os/os_android_log.h"
#include "engine/hw_recovery.h"
#include "engine/results.h"
#include "engine/snap_service.h"
#include "tracking/smeared_svs.h"
#include "tracking/stc_nc.h"
#include "tracking/strip_cut.h"

namespace {

// A subframe is 300 bits of 20 ms, so 6 s. This constant and kSubframeSeconds describe the same
// length and have to agree, since QkHowAlignToFirst moves bits by one and seconds by the other.
constexpr s32 kSubframeBits = 300;
constexpr u32 kSubframeSeconds = 6;
constexpr s32 kAlignBits = 3;
constexpr u32 kWeekSeconds = 604800;
constexpr u32 kBlockMs = 1024;
// Milliseconds kept after the HOW's bit offset. 6220 covers a whole 6000 ms subframe with 220 ms
// to spare, and 3072 is exactly three blocks of 1024 ms.
constexpr u32 kKeepLongMs = 6220;
constexpr u32 kKeepShortMs = 3072;
constexpr u32 kShortDetectionMs = 128;
constexpr u32 kDetectionMs = 512;
constexpr u32 kNsPerMs = 1000000;
constexpr u32 kEnoughEphemeris = 2;

TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }
// A step leaves the mode when the step before it already asked for that or when an abort is
// pending. Checking both at the start keeps an aborted run from changing shared state any further.
bool Leaving(const TQkAgpsData* d, int previous) {
  return previous == EQkExitMode || QkAgpsAbortGet(d) == 1;
}
// The flow manager and the job handlers share plain fields of the state, so the flags between them
// are read and written through an atomic reference. A plain access to such a field while a HOW job
// runs would be a data race.
template <typename T>
std::atomic_ref<T> Flag(T& v) {
  return std::atomic_ref<T>(v);
}

}  // namespace

// Brings one satellite's HOW into the same subframe as the first HOW decoded. With first = 10 and
// a bit offset of 310, d is -300 and k is -1, so the offset becomes 10 and the time drops by 6 s.
// A negative first means no reference exists yet, and both values stay as they are.
int QkHowAlignToFirst(s16 first, s16* bitOffset, u32* seconds) {
  if (bitOffset == nullptr || seconds == nullptr) return EQkInvalidArgument;
  if (first < 0) return EQkOk;
  s32 b = *bitOffset;
  const s32 d = first - b;
  if (std::abs(d) > kAlignBits) {
    // Division toward zero moves by whole subframes only and leaves the rest for the check below.
    // For d = 302, k is 1 and 2 bits remain, which passes; for d = 305, 5 bits remain and the
    // alignment fails.
    const s32 k = d / kSubframeBits;  // toward zero
    b += kSubframeBits * k;
    // The sum is signed and reduced twice so that a step back over the start of the week wraps: 2
    // s with k = -1 gives -4, which becomes 604796.
    const s64 t = static_cast<s64>(*seconds) + static_cast<s64>(kSubframeSeconds) * k;
    *seconds = static_cast<u32>(((t % kWeekSeconds) + kWeekSeconds) % kWeekSeconds);
  }
  // On this failure the seconds may already have been moved while the bit offset has not, so the
  // caller has to drop both, as DecodeTheBits does by returning.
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
  // Floor, not truncation, keeps the nanoseconds positive for a negative fraction: -1.01 splits
  // into -2 s and 0.99 s.
  const double whole = std::floor(fraction);
  s64 s = static_cast<s64>(seconds) + static_cast<s64>(whole);
  s64 ns = std::llround((fraction - whole) * 1e9);
  // Rounding a fraction just below one second can give exactly 1000000000 ns, which has to be
  // carried into the seconds.
  if (ns >= 1000000000) {
    ns -= 1000000000;
    ++s;
  }
  // The week itself is not known here, so the output week is 0 and the crossing is reported apart:
  // -1 when the start falls in the week before, 1 when it falls in the week after. A start of -1 s
  // becomes 604799 with a shift of -1.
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

// Works out how much of the snap must be kept after a HOW, and how many blocks that takes. The bit
// offset must not be negative, because it is converted to unsigned, and the kept length must fit
// in 16 bits for the block count. Frames with an index up to 2 get the long length while the
// ephemeris is still short of enough.
TQkHowKeep QkHowKeepLength(s32 bitOffset, u8 subframeIndex, bool enoughEphemeris) {
  TQkHowKeep k{};
  const bool ephemerisFrame = subframeIndex <= 2 && !enoughEphemeris;
  k.keepMs = static_cast<u32>(bitOffset) * 20 + (ephemerisFrame ? kKeepLongMs : kKeepShortMs);
  k.lastBlockDetectionMs = kDetectionMs;
  // The remainder is how much of the last block is kept. Offset 100 in a long frame gives 2000 +
  // 6220 = 8220 ms, 28 ms into the ninth block: detection there drops to 128 ms and the length
  // grows by 100 to 8320, still nine blocks. In a short frame 5072 ms leaves 976, so detection
  // stays at 512 ms in five blocks.
  const u32 r = k.keepMs % kBlockMs;
  if (r < kDetectionMs) k.lastBlockDetectionMs = kShortDetectionMs;
  if (r < kShortDetectionMs) k.keepMs += kShortDetectionMs - r;
  k.blockCount = static_cast<u16>(static_cast<u16>(k.keepMs) / kBlockMs + 1);
  return k;
}

// Each result is an estimate of the same snap start from another satellite, so two that agree
// confirm each other. The first agreeing pair in index order wins, not the closest one, and its
// mean is returned. A single result is accepted unconfirmed; none at all, or no agreeing pair, is
// an error.
int QkTimePairResults(const double* r, u32 n, double* time) {
  if (r == nullptr || time == nullptr || n == 0) return EQkGeneralError2;
  if (n == 1) {
    *time = r[0];
    return EQkOk;
  }
  for (u32 i = 0; i + 1 < n; ++i) {
    for (u32 j = i + 1; j < n; ++j) {
      // The subtraction happens in double and only the small difference is narrowed. Narrowing the
      // times first would lose the milliseconds, as a float near 600000 steps by 0.0625.
      const float diff = static_cast<float>(r[i] - r[j]);
      if (diff > -kQkTimePairWindowS && diff < kQkTimePairWindowS) {
        *time = (r[i] + r[j]) / 2.0;
        return EQkOk;
      }
    }
  }
  return EQkGeneralError2;
}

// Turns the saved results into a correction of the receiver's time: it picks an agreed snap start,
// moves the recorded one to it, shifts the clock bias by the same amount and hands the new tick
// and time pair to the calibration.
int AnalyzeTimeResults(void*, void* context, int previous) {
  static const char* const kFn = "AnalyzeTimeResults";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  // Set before the results are looked at, so it means the attempt was made, not that it worked.
  // HOW jobs and the conditions that read it stand down even when the steps below fail;
  // timeSynchronised is what reports success.
  Flag(s.timeAnalysed).store(1);
  double t = 0;
  const u32 n = s.resultCount < kQkTimeCandidates ? s.resultCount : kQkTimeCandidates;
  if (QkTimePairResults(s.results, n, &t) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aTb,%u", n);
    return EQkGeneralError2;
  }
  const TQkHwTimePoint old = d->snapRequest.snapStart;
  u32 sec = static_cast<u32>(std::floor(t));
  // With 123456789 ns before and 130000000 ns decoded, the difference of 6543211 ns is cut to 6
  // whole milliseconds, and the result is 129456789 ns. It differs from the decoded value by less
  // than 1 ms.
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
  // A jump of more than half a week can only be the boundary. From 604799 s to 2 s is a jump of
  // -604797, so the week goes up by one; from 1 s to 604798 s it goes down by one, unless it is
  // already 0.
  if (jump > static_cast<s64>(kWeekSeconds / 2) && decoded.week > 0) --decoded.week;
  if (jump < -static_cast<s64>(kWeekSeconds / 2)) ++decoded.week;
  // The change actually made to the clock is what the download later applies to stored times.
  double change = 0;
  QkTimeDiffDouble(&decoded, &old.time, &change);
  // The change is rounded to milliseconds and split so that both parts have the same sign: -1.25 s
  // becomes -1 s and -250000000 ns. The nanosecond part stays below one second and so fits in 32
  // bits.
  const double changeMs = std::round(change * 1000.0);
  s.correctionSeconds = static_cast<s32>(std::trunc(changeMs / 1000.0));
  s.correctionNs = static_cast<s32>(changeMs - s.correctionSeconds * 1000.0) * static_cast<s32>(kNsPerMs);
  // The counter ticks of the old snap start stay and only its time is replaced: it is the same
  // moment under a corrected label.
  s.calibration = {old.ticks, decoded};
  // The bias moves by exactly the change (a read-add-set of the clock would lose the time
  // between the read and the set); the previous bias is kept.
  double bias = 0;
  int rc = QkTimeClockBiasGet(&bias);
  if (rc >= 0) rc = QkTimeClockPreviousBiasSet(&bias);
  const double moved = bias + s.correctionSeconds + s.correctionNs * 1e-9;
  if (rc >= 0) rc = QkTimeClockBiasSet(&moved);
  // Any failure in the chain above ends here with timeSynchronised still 0 and timeAnalysed
  // already 1, so the conditions let no further analysis run until the state is reset.
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aTc,%d", rc);
    return rc;
  }
  if (d->updateSystemTime != 0) QkTimeSystemUpdate();
  UpdateCalibrationTimeMS(d, s.calibration, kQkTimeCalibrationMs);
  // Raised only after the bias and the calibration are in place, because CheckIfTimeSynchronize
  // takes it as the sign that the time can be used.
  Flag(s.timeSynchronised).store(1);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aTd,%d,%d", s.correctionSeconds,
                        s.correctionNs);
  QkAgpsSendStatus(d, "TS");
  return EQkOk;
}

// Appends the current candidate's snap start as seconds of the week. A double holds such a value
// to well under a nanosecond. Candidates that failed to decode never get here, so the results are
// packed and their index is not the candidate's.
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

// Claims a pending calculation for the flow manager. The exchange reads and clears the flag in one
// step, so the flow manager and a HOW job can't both take the same request and work on the shared
// pad fields together. An analysis already made is checked first, which leaves the request
// untouched.
int CalculateTimeSMCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (Flag(s.timeAnalysed).load() != 0) return 0;
  if (Flag(s.timePending).exchange(0) != 1) return 0;
  // The calculation runs on "_FM_" in the flow manager's pad.
  s.timePad = d->workPad;
  s.timePadSize = d->workPadSize;
  return 1;
}

// Drives the loop over the candidates, with the pass number as the candidate index. Below six
// channels one pass fewer than the channels is made: 4 channels give passes 0 to 2, and 1 channel
// gives none.
int CalculateTimeDecodingSMCond(void*, void* context, int pass, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  const int n = d->snapRequest.channelCount;
  const int limit = n < 6 ? n - 1 : static_cast<int>(kQkTimeCandidates);
  // Stored before the limit is tested, so after the loop the index stands past the last pass.
  // Current and SatelliteValidationCond therefore check it against the size of the array.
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
  // The number of blocks captured so far. No job is sent for the first block, whose 1024 ms hold
  // only about 51 bits, nor for the 13th, the last of a full-length snap; 0 appears only if the
  // 8-bit count wraps.
  const u8 n = static_cast<u8>(Flag(s.blockIndex).load() + 1);
  return n != 0 && n != 1 && n != 13 && Flag(s.howFound).load() == 0 ? 1 : 0;
}

// Number 0 marks a free entry, so it is refused here; otherwise every unused entry would be
// accepted as well.
void QkTimeCandidateAccept(TQkAgpsData* d, u8 svid) {
  if (d == nullptr || svid == 0) return;
  for (TQkTimeCandidate& c : d->coldStart.tow.candidates) {
    if (c.svid == svid) c.rejected = 0;
  }
}

// Rejects candidates whose HOW was marked invalid or that have fewer than two blocks cut. It only
// ever sets the mark, so a satellite rejected once stays out until QkTimeCandidateAccept is called
// for it.
void QkTimeCandidatesReview(TQkAgpsData* d) {
  if (d == nullptr) return;
  const u32 invalid = std::atomic_ref<u32>(d->coldStart.howInvalidMask).load();
  for (TQkTimeCandidate& c : d->coldStart.tow.candidates) {
    // Satellite n uses bit n - 1 of the mask, for example bit 4 for satellite 5. Numbers outside 1
    // to 32 would shift out of the word.
    if (c.svid == 0 || c.svid > 32) continue;
    if ((invalid & (1u << (c.svid - 1))) != 0 || c.blocks < 2) c.rejected = 1;
  }
}

namespace {

constexpr u32 kHeader = kQkBitDetectMngHeaderBytes;
constexpr int kSpanShortMs = 2048;
constexpr int kSpanLongMs = 3072;
constexpr s32 kSamplesPerBit = 20;

// The bits are detected from the bit edge rounded to the nearest ms, 0..20. An edge of 19.5 ms
// or more starts them at 20: taken modulo the bit, they would start at 0, every bit (the HOW
// among them) would count one late, and the time from the HOW would be one bit (20 ms) early.
s32 FirstBitDelta(float edgeMs) { return static_cast<s32>(std::lround(edgeMs)); }

TQkStripJobSlot* CandidateSlot(TQkAgpsData* d, u8 svid) {
  u32 n = d->snapRequest.channelCount;
  if (n > kQkStripJobSlots) n = kQkStripJobSlots;
  for (u32 i = 0; i < n; ++i) {
    TQkStripJobSlot& slot = d->modeSteps.stripJobs[i];
    if (slot.svid == svid) return &slot;
  }
  return nullptr;
}

// Returns null once the index has run past the candidates, which happens after the decoding loop
// ends at the full array. Callers must test for it.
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
  // Every decoding step works behind the header of the pad, so a pad no larger than the header
  // leaves no room. The failure sends CalculateTimeSM straight to its termination, without an
  // analysis.
  if (s.timePad == nullptr || s.timePadSize <= kHeader) return EQkNoMemory;
  const int rc = BitDetectInit(s.timePad, s.timePadSize);
  s.candidateIndex = 0;
  s.decodedMask = 0;
  QkTimeCandidatesReview(d);
  return rc;
}

// Finds where in its first 20 ms the candidate's bits begin, by BitSync over the strip. A missing
// candidate or slot is not an error here: DetectingTheBitsNew meets the same gap next and fails
// the candidate there.
int FindDeltaForTheFirstBit(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  TQkTimeCandidate* c = Current(d);
  if (c == nullptr) return EQkOk;
  TQkStripJobSlot* slot = CandidateSlot(d, c->svid);
  if (slot == nullptr) return EQkOk;
  // The flow manager moves the block index on while a HOW job decodes.
  const u32 cut = Flag(s.blockIndex).load() * d->snapRequest.blockLength;
  const int span = cut < static_cast<u32>(kSpanLongMs) ? kSpanShortMs : kSpanLongMs;
  std::memset(s.timePad + kHeader, 0, s.timePadSize - kHeader);
  s16 quality = 1;
  c->firstBitDelta = BitSync(reinterpret_cast<const u8*>(slot->strip.iq), c->svid, 0,
                             c->dopplerOffset, span, 1, s.timePad + kHeader, &quality);
  return EQkOk;
}

// Detects the candidate's bits on a private copy of its strip. The decimation writes over its
// input, so working on the slot itself would spoil the strip for its other readers. The bits and
// their soft values go to fixed offsets in the pad, where DecodeTheBits picks them up.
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
  // Until a HOW is found the whole snap counts as the length; afterwards it is only what the
  // calculation was told is available. A millisecond sample takes two bytes, hence the limit of
  // half the strip's bytes.
  u32 length = Flag(s.howFound).load() == 0 ? d->snapRequest.snapLength
                                            : static_cast<u32>(s.blocksAvailable) * kBlockMs;
  if (length > kQkStripBytes / 2) length = kQkStripBytes / 2;
  const s32 delta = FirstBitDelta(c->firstBitDelta);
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
  // Skipping the samples before the bit edge makes the strip start on a bit. An edge of 7.2 ms
  // gives a delta of 7, so 14 bytes are skipped.
  u8* first = strip + 2 * delta;
  rc = HandleFrameStripDecimate(first, first, length - static_cast<u32>(delta));
  if (rc >= 0) {
    // After the decimation there is one sample for 2 ms, thus half the samples and 10 instead of
    // 20 per bit. A length of 13312 with a delta of 7 leaves 13305 ms and 6652 samples.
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

int CopyStripFromBlockCond(void*, void* context, int, int) {
  TQkAgpsData* d = Data(context);
  return d != nullptr && Flag(d->coldStart.tow.howFound).load() == 0 ? 1 : 0;
}

// Prepares the request that DetectingTheBits runs, so it has to come first. This pair works
// directly on the slot's strip at 20 samples a bit and passes the measured Doppler offset along,
// where DetectingTheBitsNew decimates a copy and passes 0. The default of 1600 samples is 80 bits.
int RemoveDeltaForFirstBit(void*, void* context, int) {
  constexpr s32 kOlderSamples = 1600;
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  TQkTimeCandidate* c = Current(d);
  const TQkStripJobSlot* slot = c != nullptr ? CandidateSlot(d, c->svid) : nullptr;
  if (slot == nullptr) return EQkGeneralError;
  const s32 delta = FirstBitDelta(c->firstBitDelta);
  s.bitRequestDelta = delta;
  s.bitRequest = TQkBitDetectParams{reinterpret_cast<const u8*>(slot->strip.iq) + 2 * delta,
                                    kOlderSamples, c->dopplerOffset, kSamplesPerBit};
  return EQkOk;
}

int DetectingTheBits(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (s.timePad == nullptr || s.timePadSize <= kHeader || s.bitRequest.strip == nullptr) {
    return EQkNoMemory;
  }
  // A local copy is adjusted, so the stored request can be run again. Once a HOW is found the
  // length comes from the available blocks, and the skipped delta is taken off because the strip
  // pointer has already moved past it.
  TQkBitDetectParams p = s.bitRequest;
  if (Flag(s.howFound).load() != 0) p.samples = static_cast<s32>(s.blocksAvailable * kBlockMs);
  p.samples -= s.bitRequestDelta;
  // The request never reads past the strip area.
  const s32 room = static_cast<s32>(kQkStripBytes / 2) - s.bitRequestDelta;
  if (p.samples > room) p.samples = room;
  TQkBitDetectOutput out{};
  out.bits = s.timePad + kQkTimeBitsOffset;
  out.qualities = reinterpret_cast<s8*>(s.timePad + kQkTimeSoftOffset);
  const int rc = BitDetectMngr(s.timePad + kHeader, s.timePadSize - kHeader, &p, 1, &out);
  s.detectedBits = rc >= 0 ? out.count : 0;
  return rc;
}

// Reads the HOW from the detected bits, lines it up with the first one decoded and turns it into
// the time at which the snap started. The start is stored in the candidate, from where
// SaveTimeResults collects it.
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
  // The detected bits are read from this same pad just below. Their offsets must therefore lie
  // inside the header, which this clear leaves alone.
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
  // The value -1 means that no HOW has been decoded. The first one, from here or from a HOW job,
  // becomes the reference to which the later satellites are aligned.
  if (s.firstHowBitOffset == -1) s.firstHowBitOffset = b;
  u32 seconds = t.seconds;
  rc = QkHowAlignToFirst(s.firstHowBitOffset, &b, &seconds);
  if (rc < 0) return rc;
  c->bitOffset = b;
  s.decodedMask |= 1u << (c->svid - 1);
  // Uses the aligned seconds, not the decoded ones, so each satellite that passes the alignment
  // names the same subframe.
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

// The numbers in these tables are row indexes counted from 0. A rejected candidate goes to row 4,
// the termination, and so does any failed step, which skips SaveTimeResults. Inserting or removing
// a row means renumbering the targets.
const Cond kValid[] = {{SatelliteValidationCond, 4}};
const Tr kToEnd4[] = {{kQkStateAnyFailure, 4}};
const Row kDecodingRows[] = {
    {kActionTr, {.action = FindDeltaForTheFirstBit}, 1, kValid, 1, kToEnd4, nullptr, "FindDeltaForTheFirstBit"},
    {kActionTr, {.action = DetectingTheBitsNew}, 0, nullptr, 1, kToEnd4, nullptr, "DetectingTheBitsNew"},
    {kActionTr, {.action = DecodeTheBits}, 0, nullptr, 1, kToEnd4, nullptr, "DecodeTheBits"},
    {kAction, {.action = SaveTimeResults}, 0, nullptr, 0, nullptr, nullptr, "SaveTimeResults"},
    {kAction, {.action = StateMachineTermination}, 0, nullptr, 0, nullptr, nullptr, "StateMachineTermination"},
};

// Row 5 is the termination. Without a usable pad there is nothing to decode, and skipping the
// analysis leaves timeAnalysed at 0.
const Tr kInitFail[] = {{kQkStateAnyFailure, 5}};
const Cond kDecodeCond[] = {{CalculateTimeDecodingSMCond, 3}};
// Success and failure both return to row 2, so one undecodable satellite does not stop the others.
// The loop ends only through its condition, which leads on to row 3.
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
// Eight blocks are 8192 ms, more than the 6000 ms of a subframe, so a strip of that length has
// room for a HOW wherever the subframe starts. A shorter strip without one may simply have been
// cut too early.
constexpr u32 kMinHowBlocks = 8;
constexpr u32 kSubframe3CancelWaitMs = 200;

// Stops the snap at once unless a cancel was issued already.
void CancelNow(TQkAgpsData* d) {
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (Flag(s.cancelWait).load() != 0) return;
  // Set before the hardware is told, so the block loop already sees a deliberate stop when its
  // wait returns.
  Flag(s.snapCancelled).store(1);
  u32 wait = 0;
  QkHardwareSnapCancel(d->hardware, 0, &wait);
  // A non-zero value also means that a cancel was issued, so a wait of 0 is stored as 1. Otherwise
  // a second cancel could follow.
  Flag(s.cancelWait).store(wait != 0 ? wait : 1);
}

// Points the shared state at the caller's pad and runs the whole calculation on it. The pad fields
// are plain and there is one set of them, so the caller must first have claimed timePending by the
// exchange.
int RunTimeCalculation(TQkAgpsData* d, u8* pad, u32 padSize, u16 blocks) {
  TQkTimeOfWeekState& s = d->coldStart.tow;
  s.timePad = pad;
  s.timePadSize = padSize;
  s.blocksAvailable = blocks;
  return QkStateMachineRun(&CalculateTimeSM, d, 0);
}

}  // namespace

// Job that looks for a HOW in one satellite's strip while the snap still runs. It finds the bit
// edge, detects the bits and extracts the HOW; on success it may run the time calculation over all
// candidates, and it shortens or stops the snap. Cancellation and a finished analysis are checked
// again after each long step, since other threads go on meanwhile.
int HandleDetectHow(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize) {
  static const char* const kFn = "HandleDetectHow";
  TQkAgpsData* d = Data(engine);
  if (d == nullptr || job == nullptr) return EQkNullPointer;
  // The executor hands over the descriptor, and the slot is reached by a cast. This works only
  // while the descriptor is the first member of the slot.
  auto* slot = reinterpret_cast<TQkStripJobSlot*>(job);
  TQkTimeOfWeekState& s = d->coldStart.tow;
  // Raised before the early returns, so even a job that gives up leaves a request that the flow
  // manager can claim through CalculateTimeSMCond.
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
  // The edge search uses one to three blocks: a strip of 2 blocks is searched over 2048 ms, one of
  // 5 blocks over 3072 ms.
  span = std::clamp(span, static_cast<int>(kBlockMs), kSpanLongMs);
  std::memset(pad, 0, workPadSize);
  s16 quality = 1;
  const float edge = BitSync(reinterpret_cast<const u8*>(slot->strip.iq), slot->svid, 0,
                             slot->dopplerOffset, span, 1, pad, &quality);
  const s32 delta = FirstBitDelta(edge);
  // Too few samples remain for the detector. This is no failure, because a later job brings a
  // longer strip.
  if (static_cast<s32>(lengthMs) <= delta + kQkBitDetectMinSamples) return EQkOk;
  // Bits of the job's own strip copy.
  u8* strip = nullptr;
  if (QkMemoryAllocate(&strip, 2 * lengthMs, "BITS", kFn) < 0 || strip == nullptr) {
    return EQkNoMemory;
  }
  std::memcpy(strip, slot->strip.iq, 2 * lengthMs);
  u8* first = strip + 2 * delta;
  // Five blocks with an edge of 12.4 ms give 5120 - 12 = 5108 ms, so 2554 samples or about 255
  // bits go to the detector.
  int rc = HandleFrameStripDecimate(first, first, lengthMs - static_cast<u32>(delta));
  // BitSync has used the pad as its work area, and its leftovers must not reach the detector or be
  // read as bits.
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
  // With fewer than eight blocks the job just ends. From eight on it goes ahead without its own
  // HOW, since the calculation below may still decode one from another satellite.
  if (!found && blocks < kMinHowBlocks) return EQkOk;
  if (found) s.firstHowBitOffset = b;
  int result = found ? EQkOk : EQkGeneralError;
  bool ran = false;
  // Whoever clears the flag runs the calculation. If another thread was first, the result stays
  // that of this job's own HOW.
  if (Flag(s.timePending).exchange(0) == 1) {
    result = RunTimeCalculation(d, pad, workPadSize,
                                static_cast<u16>(found ? blocks : kMinHowBlocks));
    ran = true;
  }
  // An analysis that was made, whatever its outcome, closes the search: with howFound set no
  // further HOW jobs are sent.
  if (Flag(s.timeAnalysed).load() != 0) Flag(s.howFound).store(1);
  if (result >= 0 && found && QkJobCancelGet(job) == 0) {
    Flag(s.howFound).store(1);
    // If the calculation ran, DecodeTheBits has already set the subframe index from the aligned
    // time.
    if (!ran) CalcFrameNumber(nullptr, how.seconds, 0, &s.subframeIndex);
    s.blocksAvailable = static_cast<u16>(blocks);
    char text[32];
    std::snprintf(text, sizeof text, "FN, %02d [DBS, %03d]", s.subframeIndex, b);
    // The HOW lies within the first bits of the strip. The snap is stopped at once instead of
    // being shortened, and earlyHow tells CheckIfTimeSynchronize to throw the strips away.
    if (b <= static_cast<s16>(kEarlyHowBits)) {
      s.earlyHow = 1;
      QkAgpsSendStatus(d, text);
      CancelNow(d);
      return EQkOk;
    }
    const TQkHowKeep keep = QkHowKeepLength(b, s.subframeIndex,
                                            d->coldStart.saEphemerisState == kEnoughEphemeris);
    s.subframeJobsAllowed = 1;
    // Must be written before blockCount: FindHowDetectSatellites reads the new count first and
    // then, for the last block, this length.
    s.lastBlockDetectionMs = keep.lastBlockDetectionMs;
    QkAgpsSendStatus(d, text);
    // FindHowBlockDataSMCond reads the count again on every pass, so lowering it from 13 to, say,
    // 9 ends the loop after the kept blocks.
    Flag(s.blockCount).store(keep.blockCount);
    // The snap is cut to the kept length without raising snapCancelled. That difference lets the
    // loop go on, and FmWaitBlockCompletion uses it to accept the blocks that are still due.
    if (Flag(s.cancelWait).load() == 0) {
      u32 wait = 0;
      QkHardwareSnapCancel(d->hardware, keep.keepMs, &wait);
      if (s.subframeIndex == 2 && wait < kSubframe3CancelWaitMs) wait = kSubframe3CancelWaitMs;
      Flag(s.cancelWait).store(wait != 0 ? wait : 1);
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aTj,%d,%d,%u", slot->svid, b,
                          keep.keepMs);
    if (s.subframeIndex >= 3) return EQkOk;
    // The first claim may have gone to another thread, but a job started since then can have
    // raised the request again. It is claimed once more, under the same checks.
    if (!ran && Flag(s.timeAnalysed).load() == 0 && QkJobCancelGet(job) == 0 &&
        Flag(s.timePending).exchange(0) == 1) {
      RunTimeCalculation(d, pad, workPadSize, static_cast<u16>(blocks));
    }
    return EQkOk;
  }
  // The calculation was made and did not lead to a usable HOW here, so further blocks of this snap
  // are not waited for.
  if (ran) CancelNow(d);
  return EQkOk;
}

// Gives the verdict on the time after the find-HOW snap. If the time is not yet synchronised it
// first waits for the HOW jobs, because one of them may still be finishing the calculation, and
// then reads the flag again.
int CheckIfTimeSynchronize(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (Flag(s.timeSynchronised).load() == 0 && d->jobsExecutor != nullptr) {
    QkJobsExecutorWaitForJobs(d->jobsExecutor, 11, kQkJobTypeNone);
  }
  const int rc = Flag(s.timeSynchronised).load() != 0 ? EQkOk : EQkGeneralError;
  if (rc == EQkOk) {
    s.reprocessingStage = 0;
    // The find-HOW snap is over and its hardware recovered. Its stop (at an early HOW, or
    // after a failed time calculation in a HOW job) must not outlive it: the download's block
    // waits read the same flag and would end every subframe snap after its first block. No
    // HOW job may be left to stop a later snap.
    if (d->jobsExecutor != nullptr) QkJobsExecutorWaitForJobs(d->jobsExecutor, 11, 11);
    Flag(s.snapCancelled).store(0);
    Flag(s.cancelWait).store(0);
  }
  if (s.earlyHow != 0) {
    // The strips of a snap stopped right at its HOW carry no subframe to decode.
    std::memset(d->modeSteps.stripJobs, 0, sizeof d->modeSteps.stripJobs);
    s.earlyHow = 0;
  }
  return rc;
}

// ---- the find-HOW snap ---------------------------------------------------------------------

namespace {

// 13 blocks of 1024 ms make 13312 ms, so this and kFindHowBlocks change together.
// SendDetectHowJobCond also holds the 13 as a plain number.
constexpr u32 kFindHowSnapMs = 13312;
constexpr u16 kFindHowBlocks = 13;
constexpr float kFindHowGridOffsetS = 0.68f;
constexpr u8 kFindHowGridPeriod = 1;  // 0.1 s
constexpr u8 kFindHowMsPerSample = 1;
constexpr u8 kFindHowSampleFormat = 1;
constexpr u32 kBlockWaitMarginMs = 300;
constexpr u32 kEarlyBlocks = 6;
constexpr s32 kHowJobPriority = 3;
// CheckIfTimeSynchronize waits for jobs by the literal 11. With another value here it would no
// longer wait for HOW jobs.
constexpr u8 kHowJobType = 11;
constexpr u32 kHowJobSources = 4;  // slots searched for the strip a HOW job copies

bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }

// Looks the satellite up in the current block's detections. Null means it was not found in this
// block, and the callers then fall back to older data.
const TQkSatMeasurement* InBlock(const TQkRawResults& raw, int svid) {
  const u16 n = std::min<u16>(raw.count, kQkRawMeasurements);
  for (u16 i = 0; i < n; ++i) {
    if (raw.measurements[i].svid == svid) return &raw.measurements[i];
  }
  return nullptr;
}

TQkTimeCandidate* CandidateOf(TQkTimeOfWeekState& s, u8 svid) {
  for (TQkTimeCandidate& c : s.candidates) {
    if (c.svid == svid) return &c;
  }
  return nullptr;
}

// Enters svid as the next candidate while an entry is free; the one it is or became.
TQkTimeCandidate* EnterCandidate(TQkAgpsData* d, u8 svid, f32 dopplerOffset) {
  TQkTimeOfWeekState& s = d->coldStart.tow;
  TQkTimeCandidate* c = CandidateOf(s, svid);
  if (c != nullptr) return c;
  for (TQkTimeCandidate& e : s.candidates) {
    if (e.svid != 0) continue;
    e.svid = svid;
    e.dopplerOffset = dopplerOffset;
    e.blocks = 0;
    e.bitOffset = -1;
    e.rejected = 1;
    // Finds the entry by its number, so svid has to be filled in first. It clears the rejection
    // set one line above, which leaves the new candidate accepted.
    QkTimeCandidateAccept(d, svid);
    return &e;
  }
  // All entries are taken. Candidates are entered in channel order as satellites are detected, so
  // later ones are left out of the time calculation but still get their strips.
  return nullptr;
}

// The block index of the loop, also the engine's (the sync time and the history read it).
u32 BlockIndex(const TQkAgpsData* d) { return d->snapBlockIndex; }

// Block detection of the find-HOW snap over detectionMs of the current block; firstFix is the
// detector's first-fix flag. The detector's result.
int DetectBlock(TQkAgpsData* d, u32 detectionMs, s16 firstFix) {
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  TQkColdStartState& cs = d->coldStart;
  std::memset(d->workPad, 0, d->workPadSize);
  s32 agcMs = 0;
  // The AGC time is added to the block's offset below and kept in the request, where the time
  // decoding takes it off the snap start again.
  if (cs.agcTimeSwitch != 0) {
    QkHardwareAgcTime(d->hardware, &agcMs, r.captureMode, 1);
    r.agcTime = static_cast<u32>(agcMs);
  }
  // The sample rate field carries two values: the gates in the low byte and the milliseconds per
  // sample in the high byte, as FindHowPrepareSnapNew packs them.
  const u8 gates = static_cast<u8>(r.sampleRate & 0xFF);
  const u8 mode = static_cast<u8>(r.sampleRate >> 8);
  // The offset from the snap's start is 16 bits wide. The last block, index 12, starts at 12288
  // ms, well within that range.
  const s16 offsetMs = static_cast<s16>(BlockIndex(d) * r.blockLength + static_cast<u32>(agcMs));
  u16 usedMs = 0;
  int rc = STC_NC(gates, &raw.count, raw.measurements, r.channels, r.channelCount,
                  r.detectorChannelCount, cs.blockBuffer, static_cast<int>(detectionMs), 0, 0,
                  mode, d->workPad, d->workPadSize, &d->spThresholds.ncfix, r.snapStart.time,
                  offsetMs, firstFix, &usedMs);
  if (rc >= 0) {
    // The smeared-satellite search shares the pad with the detection and gets it cleared. It runs
    // on the detected list and may change its count.
    std::memset(d->workPad, 0, d->workPadSize);
    rc = SpFindSmearedSVs(raw.measurements, &raw.count, mode, &d->spThresholds.ncfix, d->workPad,
                          d->workPadSize);
  }
  return rc;
}

}  // namespace

// Returns the state to its start values but carries reprocessingStage over. The plain assignment
// also overwrites the shared flags, so no HOW job may be running. Every candidate begins as free
// and rejected, with -1 for an unknown bit offset.
void QkTimeOfWeekReset(TQkAgpsData* d) {
  if (d == nullptr) return;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  const u32 stage = s.reprocessingStage;
  s = TQkTimeOfWeekState{};
  s.reprocessingStage = stage;
  s.blockCount = kFindHowBlocks;
  s.blocksAvailable = kFindHowBlocks;
  s.lastBlockDetectionMs = kDetectionMs;
  s.firstHowBitOffset = -1;
  for (TQkTimeCandidate& c : s.candidates) {
    c.rejected = 1;
    c.bitOffset = -1;
  }
}

// Exchange sort, strongest first, in place: 30, 42, 35 becomes 42, 30, 35 and then 42, 35, 30.
// Entries of equal strength may change order.
void QkFindHowSortBySnr(TQkRawResults* raw) {
  if (raw == nullptr) return;
  const int n = std::min<int>(raw->count, kQkRawMeasurements);
  TQkSatMeasurement* m = raw->measurements;
  for (int i = 0; i + 1 < n; ++i) {
    for (int j = i; j + 1 < n; ++j) {
      if (m[j + 1].snr > m[i].snr) std::swap(m[i], m[j + 1]);
    }
  }
}

// Sets up the 13-block snap from the satellites already known. Each valid one becomes a raw
// measurement and an aiding entry with its last Doppler, and takes elevation and azimuth from the
// prediction when that lists it. Without a match both angles stay 0.
int FindHowPrepareSnapNew(void*, void* context, int previous) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  if (Leaving(d, previous)) return EQkExitMode;
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  std::memset(&raw, 0, sizeof raw);
  std::memset(&r.aiding, 0, sizeof r.aiding);
  TQkSatResultsList list{};
  QkSatellitesResultsListGet(d, &list);
  const TQkAidingList& prediction = r.searchAiding;
  for (const TQkSatResultsSlot& e : list.slots) {
    if (!ValidSvid(e.svid) || raw.count >= kQkRawMeasurements) continue;
    CopySatelliteToRawResults(&raw.measurements[raw.count++], &e);
    if (r.aiding.count < kQkAidingEntries) {
      TQkSatAiding& a = r.aiding.entries[r.aiding.count++];
      a.svid = static_cast<s8>(e.svid);
      a.doppler = e.doppler;
      const u16 pn = std::min<u16>(prediction.count, kQkAidingEntries);
      for (u16 k = 0; k < pn; ++k) {
        if (prediction.entries[k].svid != e.svid) continue;
        a.elevation = prediction.entries[k].elevation;
        a.azimuth = prediction.entries[k].azimuth;
        break;
      }
    }
    for (u32 k = 0; k < 3; ++k) QkAgpsReqFlagForSatSet(d, e.svid, k, 1);
  }
  QkFindHowSortBySnr(&raw);
  r.captureMode = kQkCaptureCorrelation;
  r.snapLength = kFindHowSnapMs;
  r.blockLength = kBlockMs;
  r.requestedLength = static_cast<u16>(kDetectionMs);
  r.gridPeriod = kFindHowGridPeriod;
  r.gridOffset = kFindHowGridOffsetS;
  r.sampleRate = static_cast<u16>(kQkChannelGates | kFindHowMsPerSample << 8);
  r.sampleFormat = kFindHowSampleFormat;
  r.normalisationFlag = 0;
  d->currentSnapType = kQkSnapTypeNone;
  // The index exists twice: the atomic one is read by HOW jobs, the other by the engine. Both are
  // reset here and are set together on each pass.
  Flag(d->coldStart.tow.blockIndex).store(0);
  d->snapBlockIndex = 0;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aTk,%u", raw.count);
  return EQkOk;
}

namespace {

// The block loop ends: the cancel recovery that follows waits as long as the cancel (by this
// thread or a HOW job) asked.
int EndBlocks(TQkAgpsData* d) {
  const u32 wait = Flag(d->coldStart.tow.cancelWait).load();
  if (wait != 0) d->modeSteps.cancelWord = wait;
  return 0;
}

}  // namespace

// Decides before each pass whether another block is read. It also publishes the pass number as the
// block index, on which the wait, the strip offset and the choice of a HOW job depend. Every way
// out goes through EndBlocks, so the requested cancel wait is never lost.
int FindHowBlockDataSMCond(void*, void* context, int pass, int previous) {
  static const char* const kFn = "FindHowBlockDataSMCond";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return 0;
  if (Leaving(d, previous)) return EndBlocks(d);
  TQkTimeOfWeekState& s = d->coldStart.tow;
  Flag(s.blockIndex).store(static_cast<u16>(pass));
  d->snapBlockIndex = static_cast<u32>(pass);
  if (Flag(s.snapCancelled).load() == 1) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aTl,%d", pass);
    return EndBlocks(d);
  }
  // After these hardware results no further block can be expected. Other failures cost only their
  // own block, and the loop goes on.
  if (previous == kQkHwDriverOverrun || previous == EQkHwWaitFailed ||
      previous == EQkHwCounterFailure) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aTm,%d,%d", pass, previous);
    return EndBlocks(d);
  }
  return pass < Flag(s.blockCount).load() ? 1 : EndBlocks(d);
}

int FmWaitBlockCompletion(void*, void* context, int) {
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  u8* block = nullptr;
  int rc = FmWaitSnapCompletion(d, r.timeToSnap + r.blockLength + kBlockWaitMarginMs, &block, &r,
                                BlockIndex(d));
  // A snap shortened after its HOW holds its blocks up to the kept length: every wait after
  // the shortening reports the cancel, but the block loop (which the shortening cut to the
  // kept blocks) still reads them.
  if (rc == EQkCanceled && block != nullptr && Flag(s.snapCancelled).load() == 0 &&
      Flag(s.cancelWait).load() != 0) {
    rc = EQkOk;
  }
  // Stored even when the wait failed, so that the steps that follow see null and not the block
  // before.
  d->coldStart.blockBuffer = block;
  if (rc >= 0) AutonomousSyncTimeSave(d);
  return rc;
}

int FindHowDetectSatellites(void*, void* context, int) {
  static const char* const kFn = "FindHowDetectSatellites";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  TQkRawResults& raw = d->rawResults;
  TQkTimeOfWeekState& s = d->coldStart.tow;
  if (d->workPad == nullptr || d->coldStart.blockBuffer == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aTn");
    return EQkInvalidArgument;
  }
  // The last block may be kept only in part, so it is searched over the length that
  // QkHowKeepLength chose, 128 or 512 ms.
  const bool last = BlockIndex(d) + 1 == Flag(s.blockCount).load();
  const u32 detection = last ? s.lastBlockDetectionMs : r.requestedLength;
  raw.count = 0;
  const int rc = DetectBlock(d, detection, 0);
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "FindHowDetectSatellites \n");
  if (rc >= 0) QkAgpsSaveMasurmentTrace(d, raw.measurements, &r.snapStart.time, raw.count);
  raw.time = r.snapStart.time;
  raw.integrationMs = static_cast<u16>(r.snapLength);
  raw.reserved = 1;
  if (raw.count == 0) {
    // A block without satellites is fatal only while the HOW is still missing. The cancel raises
    // snapCancelled, and the loop condition ends the snap on its next pass. After a HOW the strips
    // in hand are still of use, so the step goes on.
    if (Flag(s.howFound).load() == 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aTo,%u", BlockIndex(d));
      CancelNow(d);
      return EQkGeneralError;
    }
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aTp,%u", BlockIndex(d));
    return rc;
  }
  raw.state = 1;
  if (rc >= 0) {
    QkAgpsHandleResults(d, &raw, &d->navResult, &r.aiding, LastPositionIsKnown(d) == 1 ? 1 : 0);
  }
  return rc;
}

// Adds the current block to each satellite's strip. The first block also fills in the slot and its
// Doppler offset, which later blocks keep, and satellites detected now or later are entered as
// candidates for the time calculation.
int SaveCodePhaseFromBlock(void*, void* context, int) {
  static const char* const kFn = "SaveCodePhaseFromBlock";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest& r = d->snapRequest;
  TQkColdStartState& cs = d->coldStart;
  TQkTimeOfWeekState& s = cs.tow;
  const u32 index = BlockIndex(d);
  const u32 blockMs = r.blockLength;
  // The strip must hold two bytes for every millisecond up to the end of this block. Index 12
  // needs 2 * 1024 * 13 = 26624 bytes.
  if (blockMs == 0 || 2 * blockMs * (index + 1) > kQkStripBytes) return EQkOutOfBounds;
  if (d->workPad == nullptr || d->workPadSize < kQkCutStripMemSize || cs.blockBuffer == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aTq,%u", d->workPadSize);
    return EQkNoMemory;
  }
  s32 agcMs = static_cast<s32>(r.agcTime);
  int rc = cs.agcTimeSwitch != 0 ? QkHardwareAgcTime(d->hardware, &agcMs, r.captureMode, 1)
                                 : EQkOk;
  const u16 channels = std::min<u16>(r.channelCount, kQkCorrChannels);
  const u8 gates = static_cast<u8>(r.sampleRate & 0xFF);
  TQkSatResultsList list{};
  if (index == 0) QkSatellitesResultsListGet(d, &list);
  for (u16 i = 0; i < channels; ++i) {
    const TQkSnapChannel& ch = r.channels[i];
    if (!ValidSvid(ch.svid) || ch.svid == r.noiseReferenceSvid) continue;
    const int k = GetJobIndex(d, ch.svid, index == 0 ? 0 : 1);
    if (k < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aTr,%d,%u", ch.svid, index);
      continue;
    }
    TQkStripJobSlot& slot = d->modeSteps.stripJobs[k];
    const TQkSatMeasurement* m = InBlock(d->rawResults, ch.svid);
    if (index == 0) {
      slot.snapTime = r.snapStart.time;
      slot.svid = ch.svid;
      if (m != nullptr && m->status != kQkMeasNotFound) {
        // The offset is what the measurement found beyond the Doppler the channel was set to. It
        // is the residual that the bit search still has to take out.
        slot.dopplerOffset = m->doppler - ch.doppler;
        slot.codePhase = m->codePhase;
        slot.doppler = m->doppler;
        slot.snr = m->snr;
        EnterCandidate(d, ch.svid, slot.dopplerOffset);
        slot.detected = 1;
        slot.firstDetection = TQkAgpsTime{};
      } else if (list.slots[ch.svid - 1].svid == ch.svid) {
        slot.dopplerOffset = list.slots[ch.svid - 1].doppler - ch.doppler;
      } else {
        slot.dopplerOffset = 0.0f;
        qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aTs,%d", ch.svid);
      }
    } else if (m != nullptr && slot.detected == 0) {
      slot.detected = 1;
      slot.firstDetection = TQkAgpsTime{};
      // Records how far into the snap the satellite first appeared: a first detection in block 3
      // gives 3072 ms.
      QkTimeAddMs(&slot.firstDetection, static_cast<s32>(index * blockMs));
      slot.codePhase = m->codePhase;
      slot.doppler = m->doppler;
      EnterCandidate(d, ch.svid, slot.dopplerOffset);
    }
    // The cut follows this block's measurement, else the satellite's last detection.
    const TQkSatMeasurement* source = m;
    if (m != nullptr) {
      if (index < kEarlyBlocks) ++slot.earlyDetections;
    } else {
      source = &cs.downloadMeasurements[ch.svid - 1];
      if (source->svid != ch.svid) {
        qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aTt,%d,%u", ch.svid, index);
        continue;
      }
    }
    std::memset(d->workPad, 0, kQkCutStripMemSize);
    auto* strip = reinterpret_cast<u8*>(slot.strip.iq) + 2 * blockMs * index;
    rc = CutStripMngr(d->workPad, d->workPadSize, strip, &ch, source, cs.blockBuffer, gates,
                      channels, static_cast<int>(blockMs), static_cast<int>(index),
                      static_cast<s16>(agcMs), kFindHowMsPerSample, kFindHowMsPerSample, i);
    // The time decoding reads only the blocks a slot has published.
    std::atomic_ref<u16>(slot.blockCount).fetch_add(1, std::memory_order_release);
    if (TQkTimeCandidate* c = CandidateOf(s, ch.svid); c != nullptr) ++c->blocks;
  }
  return rc;
}

// Hands a HOW job a copy of the strip of the first satellite in the block's results. The copy lets
// the job read at its own pace while the loop goes on adding blocks. Having no source or no free
// slot is not a failure; the block is simply skipped.
int SendDetectHowJob(void*, void* context, int) {
  static const char* const kFn = "SendDetectHowJob";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  const TQkRawResults& raw = d->rawResults;
  if (raw.count == 0) return EQkOk;
  const int svid = raw.measurements[0].svid;
  const TQkStripJobSlot* source = nullptr;
  for (u32 i = 0; i < kHowJobSources; ++i) {
    const TQkStripJobSlot& slot = d->modeSteps.stripJobs[i];
    if (ValidSvid(svid) && slot.svid == svid && QkJobStateGet(&slot.job) != EQkJobStateFree) {
      source = &slot;
      break;
    }
  }
  if (source == nullptr) return EQkOk;
  const int k = GetJobIndex(d, 0, 0);
  if (k < 0) return EQkOk;
  TQkStripJobSlot& job = d->modeSteps.stripJobs[k];
  const u32 blocks = BlockIndex(d) + 1;
  // Copies only what has been captured: at index 1 that is two blocks, or 4096 bytes.
  const u32 bytes = std::min<u32>(2 * blocks * d->snapRequest.blockLength, kQkStripBytes);
  job.job.type = kHowJobType;
  job.job.priority = kHowJobPriority;
  job.svid = source->svid;
  job.snapTime = source->snapTime;
  job.blockCount = static_cast<u16>(blocks);
  job.dopplerOffset = source->dopplerOffset;
  std::memcpy(job.strip.iq, source->strip.iq, bytes);
  // The slot is filled in completely before it is marked as queued and handed over, because the
  // handler may start at once. If the executor refuses it, the slot is freed again, or it would
  // stay taken.
  QkJobStateSet(&job.job, EQkJobStateQueued);
  const int rc = d->jobsExecutor != nullptr ? QkJobsExecutorAdd(d->jobsExecutor, &job.job)
                                            : EQkNullPointer;
  if (rc < 0) {
    QkJobStateSet(&job.job, EQkJobStateFree);
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "aTu,%d,%d", svid, rc);
  }
  return EQkOk;
}

// Detects the block a second time with the first-fix flag set. It replaces the raw results, so it
// has to follow SaveCodePhaseFromBlock and SendDetectHowJob, which need those of the first
// detection.
int DetectSatellitesForFirstFixSolution(void*, void* context, int) {
  static const char* const kFn = "DetectSatellitesForFirstFixSolution";
  TQkAgpsData* d = Data(context);
  if (d == nullptr) return EQkInvalidArgument;
  const TQkSnapRequest& r = d->snapRequest;
  if (d->workPad == nullptr || d->coldStart.blockBuffer == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "aTn");
    return EQkInvalidArgument;
  }
  const u32 done = d->snapBlockIndex * r.blockLength;
  // Guards the unsigned subtraction when the block starts at or past the end of the snap. At index
  // 12, 13312 - 12288 leaves 1024 ms, so the requested 512 ms still fit.
  const u32 left = r.snapLength > done ? r.snapLength - done : 0;
  const u32 detection = std::min<u32>(r.requestedLength, left);
  if (detection != r.requestedLength) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aTv,%u,%u", detection,
                          r.requestedLength);
  }
  d->rawResults.count = 0;
  d->rawResults.time = r.snapStart.time;
  const int rc = DetectBlock(d, detection, 1);
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, " DetectSatellitesForFirstFixSolution \n");
  return rc;
}

// Passes the last step's result on unchanged, so the outer machine and FindHowBlockDataSMCond can
// see why a block failed.
int FindHowBlockDataSMTerminate(void*, void*, int previous) { return previous; }

namespace {

// Row 7 ends the block. The rows depend on their order: the wait supplies the buffer, the
// detection supplies the measurements, the cut follows them and the HOW job copies the strip just
// cut.
const Tr kBlockFail[] = {{kQkStateAnyFailure, 7}};
const Cond kSendHow[] = {{SendDetectHowJobCond, 4}};
const Cond kHistoryInSync[] = {{SaveMeasureHistoryInTimeSyncCond, 7}};
const Cond kSaveBest[] = {{SaveBestSnapResultsCond, 7}};
const Row kBlockRows[] = {
    {kActionTr, {.action = FmWaitBlockCompletion}, 0, nullptr, 1, kBlockFail, nullptr, "FmWaitBlockCompletion"},
    {kActionTr, {.action = FindHowDetectSatellites}, 0, nullptr, 1, kBlockFail, nullptr, "FindHowDetectSatellites"},
    {kActionTr, {.action = SaveCodePhaseFromBlock}, 0, nullptr, 1, kBlockFail, nullptr, "SaveCodePhaseFromBlock"},
    {kAction, {.action = SendDetectHowJob}, 1, kSendHow, 0, nullptr, nullptr, "SendDetectHowJob"},
    {kActionTr, {.action = DetectSatellitesForFirstFixSolution}, 1, kHistoryInSync, 1, kBlockFail, nullptr,
     "DetectSatellitesForFirstFixSolution"},
    {kAction, {.action = SaveMeasureHistory}, 0, nullptr, 0, nullptr, nullptr, "SaveMeasureHistory"},
    {kAction, {.action = SaveBestSnapResults}, 1, kSaveBest, 0, nullptr, nullptr, "SaveBestSnapResults"},
    {kAction, {.action = FindHowBlockDataSMTerminate}, 0, nullptr, 0, nullptr, nullptr, "FindHowBlockDataSMTerminate"},
};

void* Helper(TQkAidingHelper helper) { return reinterpret_cast<void*>(helper); }

// If the snap could not be requested there is nothing to recover, so the machine goes straight to
// the termination in row 4.
const Tr kRequestFail[] = {{kQkStateAnyFailure, 4}};
const Cond kBlocksLeft[] = {{FindHowBlockDataSMCond, 3}};
// After a timeout the machine ends without the cancel recovery. Any other result returns to row 2,
// where the condition either starts the next block or leads to the recovery in row 3.
const Tr kNextBlock[] = {{EQkTimeout, 4}, {0, 2}, {kQkStateAnyFailure, 2}};
const Row kFindHowRows[] = {
    {kAction, {.action = FindHowPrepareSnapNew}, 0, nullptr, 0, nullptr, nullptr, "FindHowPrepareSnapNew"},
    {kActionTr, {.action = RequestNoneTrackingSnap}, 0, nullptr, 1, kRequestFail,
     Helper(FindHowSnapAidingHelper), "RequestNoneTrackingSnap"},
    {kNested, {.machine = &FindHowBlockDataSM}, 1, kBlocksLeft, 3, kNextBlock, nullptr, ""},
    {kAction, {.action = CancelSnapRecovery}, 0, nullptr, 0, nullptr, nullptr, "CancelSnapRecovery"},
    {kAction, {.action = StateMachineTermination}, 0, nullptr, 0, nullptr, nullptr, "StateMachineTermination"},
};

}  // namespace

const TQkStateMachine FindHowBlockDataSM = {"FindHowBlockDataSM", kBlockRows, QkStateMachineRows(kBlockRows)};
const TQkStateMachine FindHowSM = {"FindHowSM", kFindHowRows, QkStateMachineRows(kFindHowRows)};
