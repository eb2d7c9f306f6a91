// The arithmetic of the time from the HOW (see the header).
#include "coldstart/how_bias.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/sp_services.h"

namespace {

constexpr double kHalfWeekS = 302400.0;
constexpr double kWeekS = 604800.0;
constexpr double kTwoM31 = 4.656612873077393e-10;   // 2^-31
constexpr double kTwoM43 = 1.1368683772161603e-13;  // 2^-43
constexpr double kTwoM55 = 2.7755575615628914e-17;  // 2^-55
constexpr double kTocScale = 16.0;
constexpr s32 kHalfMsNs = 500000;
constexpr s32 kConfirmMs = 3;
constexpr float kSingleWeightKept = 5.0f;
constexpr float kStrongSnr = 5.0f;
constexpr u32 kStrongSatellites = 3;
constexpr u8 kStrongParityQuality = 35;
constexpr u8 kWeakParityQuality = 25;
constexpr int kConflict = 2;

}  // namespace

int SatelliteHowBiasCalc(s32* out, float timeOffsetMs, float rangeM, float msPerSample) {
  if (out == nullptr) return EQkInvalidArgument;
  // The negated tests also turn away NaN, which a plain "<= 0" comparison would let through.
  if (!(rangeM > 0.0f) || !(msPerSample > 0.0f)) return EQkGeneralError;
  // A range of 21,000,000 m is about 70.05 ms of travel; with an offset of 100 ms and 1 ms per
  // sample, 170.05 + 0.5 is floored to sample 170.
  const float travelMs = rangeM / kQkHowLightF * 1000.0f;
  *out = static_cast<s32>(std::floor((timeOffsetMs + travelMs) / msPerSample + 0.5f));
  return EQkOk;
}

// The two tests differ at the exact half: 3 ms and 500000 ns (83.5 with the 80 ms added) give 83,
// and -3 ms and -500000 ns (76.5) give 76.
s32 QkHowBiasWholeMs(s32 groupMs, s32 groupNs) {
  s32 whole = groupMs + kQkHowBiasConventionMs;
  if (groupNs > kHalfMsNs) ++whole;
  if (groupNs <= -kHalfMsNs) --whole;
  return whole;
}

double QkSatelliteClockCorrectionS(const TQkEphemerisRecord& e, double tow) {
  double t = tow - kTocScale * e.t_oc;
  // Brings t across the week change: tow 100 s against a t_oc of 604784 s gives -604684, folded to
  // 116 s. One fold is enough while both times lie within one week.
  if (t > kHalfWeekS) t -= kWeekS;
  if (t < -kHalfWeekS) t += kWeekS;
  return e.a_f0 * kTwoM31 + e.a_f1 * kTwoM43 * t + e.a_f2 * kTwoM55 * t * t - e.T_GD * kTwoM31;
}

int QkHowBiasFromTable(TQkFineTimeState* s, u16 lastIndex, u32 refErrorM, u32 snapLengthMs,
                       s32* biasMs) {
  if (s == nullptr || biasMs == nullptr) return EQkInvalidArgument;
  float biases[kQkHowCorrEntries] = {};
  float weights[kQkHowCorrEntries] = {};
  s32 index[kQkHowCorrEntries] = {};
  s16 n = 0;
  const u16 last = std::min<u16>(lastIndex, kQkHowCorrEntries - 1);
  // Packs the rows in use to the front of the arrays; index[] keeps the table row of each packed
  // entry, as empty rows make the two numberings differ.
  for (u16 i = 0; i <= last; ++i) {
    if (s->table[i].svid == 0) continue;
    biases[n] = s->table[i].timeOffsetMs;
    weights[n] = s->table[i].weight;
    index[n++] = i;
  }
  if (n == 1) s->singleBiasWeight = weights[0];
  if (n < 2) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "CheckHowCorrelation", "aZa,%d", n);
    return EQkSpHowCorrelationFailed;
  }
  const float tolerance = refErrorM <= kQkFineTimeNearErrorM ? kQkHowToleranceNearMs : kQkHowToleranceFarMs;
  float bias = 0.0f;
  s32 members[kQkHowCorrEntries] = {};
  s32 size = 0;
  if (SpCheckBias(&bias, members, &size, biases, weights, n, tolerance) < 0 || size < 2) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, "CheckHowCorrelation", "aZb,%d,%f", n,
                          static_cast<double>(tolerance));
    return EQkSpHowCorrelationFailed;
  }
  // The members are positions in the packed arrays, so index[] is needed to reach the table rows
  // of those left out.
  bool member[kQkHowCorrEntries] = {};
  for (s32 k = 0; k < size; ++k) member[members[k]] = true;
  for (s16 k = 0; k < n; ++k) {
    if (!member[k]) s->table[index[k]].howState = kQkHowExcluded;
  }
  s->groupCount = size;
  s->howFound = 1;
  // The cast truncates toward zero, so the ns part has the sign of the bias: -3.6 ms becomes -3 ms
  // and about -600000 ns, which gives 76.
  const s32 ms = static_cast<s32>(bias);
  const s32 ns = static_cast<s32>((bias - static_cast<float>(ms)) * 1e6f);
  *biasMs = QkHowBiasWholeMs(ms, ns);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "CheckHowCorrelation", "aZc,%d,%f,%d", size,
                        static_cast<double>(bias), *biasMs);
  if (*biasMs <= 0 || static_cast<u32>(*biasMs) > snapLengthMs) return EQkSpHowCorrelationFailed;
  return EQkOk;
}

// One verified entry settles the verdict at once, whatever the entries before it scored. Otherwise
// a HOW of another time or a parity failure with quality above 35 is a conflict alone, while
// failures of quality 26 to 35 count one each, so two are needed.
int QkHowVerificationVerdict(const TQkFineTimeState* s) {
  if (s == nullptr) return EQkOk;
  int score = 0;
  for (const TQkHowCorrEntry& e : s->table) {
    if (e.svid == 0) continue;
    if (e.howState == kQkHowVerified) return EQkOk;
    if (e.howState == kQkHowOtherTime) score = kConflict;
    if (e.howState == kQkHowParityFailure) {
      if (e.minBitQuality > kStrongParityQuality) score = kConflict;
      else if (e.minBitQuality > kWeakParityQuality) ++score;
    }
  }
  return score >= kConflict ? EQkFatal : EQkOk;
}

void QkHowUpdateCorrelationFlags(TQkFineTimeState* s, const TQkRawResults* raw) {
  if (s == nullptr) return;
  if (s->howFound != 0) {
    if (s->previousBiasValid != 0) {
      // Whole milliseconds are compared, so a difference of 2 confirms the bias and one of 3
      // counts a trouble.
      if (std::abs(s->biasMs - s->previousBiasMs) < kConfirmMs) s->biasConfirmed = 1;
      else ++s->troubleCount;
    }
    // Stored after a disagreement too: the next pass is compared with the newest bias, not with
    // the last confirmed one.
    s->previousBiasMs = s->biasMs;
    s->previousBiasValid = 1;
    return;
  }
  if (s->groupCount == 1 && s->singleBiasWeight > kSingleWeightKept) return;
  u32 strong = 0;
  const u16 n = raw != nullptr ? std::min<u16>(raw->count, kQkRawMeasurements) : 0;
  for (u16 i = 0; i < n; ++i) strong += raw->measurements[i].snr > kStrongSnr ? 1 : 0;
  // Strictly more than three, so at least four strong measurements are needed; a null raw leaves
  // the count at 0 and the flags as they are.
  if (strong > kStrongSatellites) {
    s->previousBiasValid = 0;
    ++s->troubleCount;
  }
}
