// Spot coherent search and its manager: the scope from the measurement trace's ages, the snap
// transformed once (plain-windowed FFT over milliseconds, sub-kHz de-rotation and code FFT per
// Doppler row), per satellite the shifted code-spectrum product and inverse FFT over its
// Doppler window cut to its code window, the data-bit wipe-off on the short time series of
// each code sample, noise from code samples outside the window, and the candidate, analysis
// and measurement steps of the full search.
#include "acquisition/spot_cfix.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "dsp/codes.h"
#include "dsp/fft.h"
#include "dsp/heap_sort.h"
#include "dsp/packing.h"
#include "dsp/sp_services.h"
#include "dsp/vector_kernels.h"

namespace {

constexpr u32 kLogModule = kQkLogModuleSp;
constexpr double kL1 = kQkL1Hz;
constexpr double kLight = kQkSpeedOfLight;
constexpr u32 kSecondsPerWeek = kQkSecondsPerWeek;
constexpr double kChipMetres = kQkCaChipMetres;
constexpr int kNoiseGuard = 60;                    // samples between the window and the noise
// The code spectra of the Doppler rows come out of the 1/1024-scaled transform with noise at
// about 256 per component. Packed at >> 5 that noise alone would fill the 4-bit field (-8..7)
// and hard-limit every row, and a strong satellite's rows would be clipped: clipping the
// strongest Doppler cells of a drifting code shortens its apparent drift, so the peak held the
// code as it was early in the snap (0.1 chip at 4 kHz and 45 dB-Hz). At >> 7 the noise spans
// about 2 steps and the field keeps 4 sigma; the correlation unpacks at << 10, the same scale
// as >> 5 with << 8.
constexpr int kSpectrumPackShift = 7;
constexpr int kSpectrumUnpackShift = 10;
constexpr int kWipeScale = 64;  // components x 64 before the wipe-off's inverse transform

// The spot search's own blocks after the full search's areas.
struct TSpotBlocks {
  TQkCfixWork* core;
  TQkCfixCandidate* candidates;  // 32 entries
  TQkSpotSatParams* params;
  float* neighbourPower;  // two
  s16* neighbourRow;      // two
};

bool Aborted(const volatile u8* abort) { return abort != nullptr && *abort != 0; }

s32 Power(TQkComplexS16 v) { return static_cast<s32>(v.I) * v.I + static_cast<s32>(v.Q) * v.Q; }

int RoundHalfAway(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

s16 Sat16(s32 v) { return static_cast<s16>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

int Mod1024(int v) { return ((v % 1024) + 1024) % 1024; }

}  // namespace

u32 SpotCfix_MemSize() { return kQkSpotCfixMemSize; }

static_assert(sizeof(TQkCfixWork) <= kQkSpotCfixCoreSize);
static_assert(sizeof(TQkCfixCandidate) * kQkCfixCandidates == 1024);

// ---- scope ----------------------------------------------------------------------------------

int CalcCphDoppScopeSpot2(const TQkAidingList* list, const TQkMeasTraceSlot* trace, u16 snapWeek, u32 snapSecond,
                          s16* L, s16* W, int* wideCount) {
  if (list == nullptr || trace == nullptr || L == nullptr || W == nullptr || wideCount == nullptr)
    return kQkCfixErrBadArgument;
  *wideCount = 0;
  const int count = list->count < kQkSpotScopeEntries ? list->count : kQkSpotScopeEntries;
  if (count <= 0) return 0;
  u32 age[kQkSpotScopeEntries];
  float ageKey[kQkSpotScopeEntries];
  int valid = 0;
  for (int i = 0; i < count; ++i) {
    const int sv = list->entries[i].svid;
    if (sv < 1 || sv > 32) {
      qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "CalcCphDoppScopeSpot2", "a12k,%i,%i", i, sv);
      continue;
    }
    const TQkAgpsTime& t = trace[sv - 1].time;
    u32 a;
    if (t.week == snapWeek) {
      a = snapSecond - t.seconds;
    } else if (t.week < snapWeek) {
      a = snapSecond + kSecondsPerWeek - t.seconds;
      qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "CalcCphDoppScopeSpot2", "a12i,%i,%i", sv, t.week);
    } else {
      a = 4294967295u;  // a measurement from the future is not trusted: the oldest age
      qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "CalcCphDoppScopeSpot2", "a12j,%i,%i", sv, t.week);
    }
    age[valid] = a;
    ageKey[valid] = static_cast<float>(a);
    ++valid;
  }
  double A = 0.0;
  if (valid >= 4) {
    s16 order[kQkSpotScopeEntries];
    Gsl_heapsort_index(order, ageKey, static_cast<u32>(valid), sizeof(float), cmp_float);
    A = age[order[3]];
  } else if (valid > 0) {
    A = age[0];
  }
  s16 len, width;
  if (A <= 12.0) {
    len = 128, width = 64;
  } else if (A <= 30.0) {
    len = 256, width = 64;
  } else if (A <= 180.0) {
    len = 512, width = 64;
  } else {
    // The code window grows by 100 m of range per second of age.
    const double grown = 2.0 * static_cast<double>(static_cast<long long>(100.0 * A / kChipMetres) / 2) + 66.0;
    len = 512;
    width = static_cast<s16>(grown > 32767.0 ? 32767.0 : grown);
  }
  for (int i = 0; i < count; ++i) {
    L[i] = len;
    W[i] = width;
    if (len == 512 && static_cast<u16>(width - 32) > 32) ++*wideCount;
    qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "CalcCphDoppScopeSpot2", "a12g,%i,%3.3f,%i,%i,%i,%i",
                          list->entries[i].svid, A, len, width, *wideCount, static_cast<int>(A));
  }
  return 0;
}

// ---- transforms of the whole snap -----------------------------------------------------------

namespace {

// Plain tapered window of the row FFT (no data bits).
void gen_window_SpotCFix(int length, s16* window) {
  const int L = length < 440 ? length : 440;
  const int h = L / 2;
  const int step = 23405 / h;
  for (int i = 0; i < 512; ++i) window[i] = 0;
  int w = 9362;
  for (int i = 0; i < h; ++i, w += step) window[i] = static_cast<s16>(w);
  int fall = w - step;
  for (int i = h; i < L; ++i, fall -= step) window[i] = static_cast<s16>(fall);
}

// Row FFT of every sample position into the Doppler matrix with the plain window, bins
// 0 .. length - 2: the bin range of the spot search ends one short of the length, so the last
// row stays 0 (packed in groups of four, then cleared).
void FFT_Row_SpotCFix(TQkCfixWork* w, int length, int samplesPerWord) {
  gen_window_SpotCFix(length, w->window);
  CfixRowFftPack(w, length, samplesPerWord, 0, length, false, nullptr);
  std::memset(w->matrix[length - 1], 0, sizeof w->matrix[0]);
}

// 4-bit packing without rounding: I and Q shifted right by kSpectrumPackShift, clamped to -8..7.
void PackRow16bit_To_4bitSpot(const TQkComplexS16* in, u8* row) {
  for (int i = 0; i < 1024; ++i) {
    int I = in[i].I >> kSpectrumPackShift, Q = in[i].Q >> kSpectrumPackShift;
    I = I < -8 ? -8 : (I > 7 ? 7 : I);
    Q = Q < -8 ? -8 : (Q > 7 ? 7 : Q);
    row[i] = static_cast<u8>((I & 15) | ((Q & 15) << 4));
  }
}

// Removes the centre of each row group's sub-kHz frequency and replaces every Doppler row by
// its code spectrum (1024-point FFT over the code samples).
void CompensateDopplerByGroupsSpotCFIX(int length, u8 (*matrix)[1024], TQkComplexS16* phasor,
                                       TQkComplexS16* scratch, TQkComplexS16* column, int groups) {
  const int g = length / groups;
  for (int k = 0; k < groups; ++k) {
    Generate_ExponentGen(phasor, static_cast<float>(k), groups, 1024);
    for (int r = k * g; r < (k + 1) * g; ++r) {
      UnpackCol4To16(&matrix[0][0], column, r, 8);
      CmplxMultWithShiftS16A(column, phasor, 1024, 7);
      FFT10(column, scratch);
      PackRow16bit_To_4bitSpot(scratch, matrix[r]);
    }
  }
}

// ---- one satellite --------------------------------------------------------------------------

// kHz value and fraction bin of the expected Doppler.
void DopplerFreq2RationalSpot(float D, int length, int* kiloHz, int* fractionBin) {
  const double x = -static_cast<double>(D) / 1000.0;
  int u = static_cast<int>(std::ceil(x));
  int f = static_cast<int>(std::fabs(x - u) * length + 0.5);
  if (f == length) {
    u -= 1;
    f = 0;
  }
  *kiloHz = u;
  *fractionBin = f;
}

// Code-spectrum shift: the kHz value below the split row and the split row.
void DopplerFixParameters(int u, int f, int length, s16* kiloHz, s16* splitRow) {
  const int t = f + length / 2 + 1;
  int split;
  if (t > length) {
    *kiloHz = static_cast<s16>(u - 1);
    split = t - length;
  } else {
    *kiloHz = static_cast<s16>(u);
    split = t;
  }
  if (split == length) split = length + 1;
  *splitRow = static_cast<s16>(split);
}

}  // namespace

void prepareSpotCFixSingleSv(TQkSpotSatParams* p, float D, float range, int length, int L, int W) {
  int u = 0, f = 0;
  DopplerFreq2RationalSpot(D, length, &u, &f);
  DopplerFixParameters(u, f, length, &p->kiloHz, &p->splitRow);
  // Doppler window of L rows around the expected bin.
  const double binWidth = 1000.0 / length;
  const double frac = static_cast<double>(D) - 1000.0 * std::floor(static_cast<double>(D) / 1000.0);
  int b = static_cast<int>(std::floor(frac / binWidth));
  if (b >= length) b = length - 1;
  p->expectedBin = static_cast<s16>(b);
  const int h = L / 2;
  p->rowStart2 = p->rowEnd2 = -1;
  if (h >= b) {
    p->wrapKind = kQkSpotWrapBelow;
    p->rowStart1 = 0;
    p->rowEnd1 = static_cast<s16>(b + h);
    p->rowStart2 = static_cast<s16>(length + b - h);
    p->rowEnd2 = static_cast<s16>(length);
    if (p->rowStart2 >= p->rowEnd2) p->rowStart2 = p->rowEnd2 = -1;  // L = length, b = h
  } else if (b + h > length) {
    p->wrapKind = kQkSpotWrapAbove;
    p->rowStart1 = 0;
    p->rowEnd1 = static_cast<s16>(((b + h) % length) - 1);
    p->rowStart2 = static_cast<s16>(b - h - 1);
    p->rowEnd2 = static_cast<s16>(length);
  } else {
    p->wrapKind = kQkSpotWrapNone;
    p->rowStart1 = static_cast<s16>(b - h);
    p->rowEnd1 = static_cast<s16>(b + h);
  }
  // Expected code sample: where chip 0 arrives after the snap start, in 1/1024-ms samples.
  const double t = static_cast<double>(range) * 1000.0 / kLight;
  const int c = RoundHalfAway(1024.0 * (t - std::floor(t))) % 1024;
  p->expectedCode = static_cast<s16>(c);
  const int h2 = W / 2;
  p->codeStart2 = p->codeEnd2 = -1;
  if (c - h2 - 1 < 0) {
    p->codeStart1 = static_cast<s16>(c - h2 + 1023);
    p->codeEnd1 = 1024;
    p->codeStart2 = 0;
    p->codeEnd2 = static_cast<s16>(c + h2 - 1);
  } else if (c > 1024 - h2) {
    p->codeStart1 = static_cast<s16>(c - h2 - 1);
    p->codeEnd1 = 1024;
    p->codeStart2 = 0;
    p->codeEnd2 = static_cast<s16>((c + h2 - 1) % 1024);
  } else {
    p->codeStart1 = static_cast<s16>(c - h2 - 1);
    p->codeEnd1 = static_cast<s16>(c + h2 - 1);
  }
  p->length = static_cast<s16>(L);
  p->width = static_cast<s16>(W);
  p->log2Length = static_cast<s16>(std::log(static_cast<double>(L)) / 0.693147);
  p->bitOffset = static_cast<s16>(
      RoundHalfAway(L * (0.08 - static_cast<double>(range) / kLight) * 1000.0 / length));
  p->samplesPerBit = static_cast<s16>(20 * L / length);
  // Noise: n / 2 code samples on each side, 60 samples away from the window (read modulo 1024).
  const int n = 4096 / L;
  const bool wrapped = p->codeStart2 >= 0;
  if (!wrapped && p->codeStart1 > n / 2 + kNoiseGuard) {
    p->noiseStart1 = static_cast<s16>(p->codeStart1 - kNoiseGuard - n / 2);
    p->noiseEnd1 = static_cast<s16>(p->codeStart1 - kNoiseGuard);
    p->noiseStart2 = static_cast<s16>(p->codeEnd1 + kNoiseGuard);
    p->noiseEnd2 = static_cast<s16>(p->codeEnd1 + kNoiseGuard + n / 2);
  } else if (!wrapped) {
    p->noiseStart1 = static_cast<s16>(p->codeEnd1 + kNoiseGuard);
    p->noiseEnd1 = static_cast<s16>(p->codeEnd1 + kNoiseGuard + n / 2);
    p->noiseStart2 = p->noiseEnd1;
    p->noiseEnd2 = static_cast<s16>(p->codeEnd1 + kNoiseGuard + n);
  } else {
    p->noiseStart1 = static_cast<s16>(p->codeStart1 - kNoiseGuard - n / 2);
    p->noiseEnd1 = static_cast<s16>(p->codeStart1 - kNoiseGuard);
    p->noiseStart2 = static_cast<s16>(p->codeEnd2 + kNoiseGuard);
    p->noiseEnd2 = static_cast<s16>(p->codeEnd2 + kNoiseGuard + n / 2);
  }
}

// The cut's own row-to-bin map: rows of the first range, then the second.
int SpotCutRowBin(const TQkSpotSatParams& p, int row, int length) {
  const int first = p.rowEnd1 - p.rowStart1;
  const int bin = row < first ? p.rowStart1 + row : p.rowStart2 + (row - first);
  return ((bin % length) + length) % length;
}

namespace {

// What the wipe-off does to time-series value i: 1 keeps it, -1 negates it, 0 clears it.
int WipeSign(const u8* bits, int i, int offset, int perBit, int end) {
  const int first = offset < 0 ? -offset : 0;
  if (i < first || i >= end) return 0;
  const int index = (offset + i) / perBit;
  // Past the request's bit array nothing is known: the value is cleared.
  const u8 bit = index < kQkWipeOffBitCount ? bits[index] : 0;
  return bit == 0xFF ? -1 : (bit == 0 ? 0 : 1);
}

int PerBit(int msPerSample) { return 20 / msPerSample > 0 ? 20 / msPerSample : 1; }

}  // namespace

int Mult_with_Bits(const u8* bits, TQkComplexS16* values, int n, int offset, int msPerSample, int end) {
  if (msPerSample <= 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "Mult_with_Bits", "a12U,%i", msPerSample);
    return EQkGeneralError2;
  }
  const int perBit = PerBit(msPerSample);
  for (int i = 0; i < n; ++i) {
    const int sign = WipeSign(bits, i, offset, perBit, end);
    if (sign < 0) {
      values[i] = {Sat16(-values[i].I), Sat16(-values[i].Q)};
    } else if (sign == 0) {
      values[i] = {0, 0};
    }
  }
  return 0;
}

namespace {

// out[i] = row[i] x spectrum[(i + M) mod 1024] >> shift, saturated to 16 bits.
void CmplxMult_32Bitx16BitWithMigrationS(TQkComplexS16* row, const TQkComplexS16* spectrum, int M, int shift) {
  for (int i = 0; i < 1024; ++i) {
    const TQkComplexS16 a = row[i], b = spectrum[Mod1024(i + M)];
    const s64 re = static_cast<s64>(a.I) * b.I - static_cast<s64>(a.Q) * b.Q;
    const s64 im = static_cast<s64>(a.I) * b.Q + static_cast<s64>(a.Q) * b.I;
    row[i] = {Sat16(static_cast<s32>(re >> shift)), Sat16(static_cast<s32>(im >> shift))};
  }
}

// out (cols x rows) = in (rows x cols) transposed, every component multiplied by `scale`.
void MatrixTransposeS16Copy(const TQkComplexS16* in, TQkComplexS16* out, int rows, int cols, int scale) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const TQkComplexS16 v = in[r * cols + c];
      out[c * rows + r] = {Sat16(v.I * scale), Sat16(v.Q * scale)};
    }
}

// Wipes the data bits off one row of L Doppler values of a code sample: back to the time series,
// bits, doubled, forward again. tmp holds L values.
void WipeRow(TQkComplexS16* row, TQkComplexS16* tmp, const TQkSpotSatParams& p, const u8* bits, int length) {
  IFFT(row, tmp, p.log2Length);
  Mult_with_Bits(bits, tmp, p.length, p.bitOffset, length / p.length, kQkCfixBitsChecked * p.samplesPerBit);
  for (int i = 0; i < p.length; ++i) tmp[i] = {Sat16(tmp[i].I * 2), Sat16(tmp[i].Q * 2)};
  FFT(tmp, row, p.log2Length);
}

// Correlates every Doppler row of the window with the satellite's shifted code spectrum and
// keeps the window's code samples (cut matrix) and the noise ranges' samples.
void MultGoldIfftCutSpotCFix(TQkCfixWork* w, const TQkSpotSatParams& p, int shift, TQkComplexS16* cut,
                             TQkComplexS16* noise) {
  const int L = p.length;
  int out = 0;
  for (int range = 0; range < 2; ++range) {
    const int start = range == 0 ? p.rowStart1 : p.rowStart2;
    const int end = range == 0 ? p.rowEnd1 : p.rowEnd2;
    if (start < 0) continue;
    for (int r = start; r < end && out < L; ++r, ++out) {
      const int M = r + 1 >= p.splitRow ? p.kiloHz + 1 : p.kiloHz;
      UnpackCol4To16_CFixA(&w->matrix[0][0], w->column, r, kSpectrumUnpackShift);
      CmplxMult_32Bitx16BitWithMigrationS(w->column, w->codeSpectrum, M, shift);
      IFFT(w->column, w->scratch, 10);
      TQkComplexS16* dst = cut + out * p.width;
      int k = 0;
      for (int c = p.codeStart1; c < p.codeEnd1; ++c) dst[k++] = w->scratch[c];
      if (p.codeStart2 >= 0)
        for (int c = p.codeStart2; c < p.codeEnd2; ++c) dst[k++] = w->scratch[c];
      int j = 0;
      for (int c = p.noiseStart1; c < p.noiseEnd1; ++c) noise[(j++) * L + out] = w->scratch[Mod1024(c)];
      for (int c = p.noiseStart2; c < p.noiseEnd2; ++c) noise[(j++) * L + out] = w->scratch[Mod1024(c)];
    }
  }
}

// Scale of the cut before the wipe-off: x 64, halved while the largest value would leave the
// transform's input range (|z| < 2^15); a strong satellite's peak cells would otherwise wrap.
int WipeScale(const TQkComplexS16* cut, int count) {
  s64 peak = 0;
  for (int i = 0; i < count; ++i) peak = std::max(peak, static_cast<s64>(Power(cut[i])));
  int scale = kWipeScale;
  while (scale > 1 && peak * scale * scale >= (s64{1} << 30)) scale /= 2;
  return scale;
}

void IfftMultBitsSpotC(TQkCfixWork* w, const TQkSpotSatParams& p, TQkComplexS16* cut, TQkComplexS16* transposed,
                       const u8* bits, int length, int scale) {
  MatrixTransposeS16Copy(cut, transposed, p.length, p.width, scale);
  for (int c = 0; c < p.width; ++c) WipeRow(transposed + c * p.length, w->fftRow, p, bits, length);
  MatrixTransposeS16Copy(transposed, cut, p.width, p.length, 1);
}

// Noise level of the n noise rows, treated at the x 64 scale (they carry no satellite), brought
// to the cut's scale (ratio = the cut's scale / 64) so that every ratio to it holds.
float UpdateNoiseLevelSpotCFIX(TQkCfixWork* w, const TQkSpotSatParams& p, TQkComplexS16* noise, const u8* bits,
                               int length, float ratio) {
  const int n = 4096 / p.length;
  s64 sum = 0;
  for (int j = 0; j < n; ++j) {
    TQkComplexS16* row = noise + j * p.length;
    for (int i = 0; i < p.length; ++i) row[i] = {Sat16(row[i].I * kWipeScale), Sat16(row[i].Q * kWipeScale)};
    WipeRow(row, w->fftRow, p, bits, length);
    for (int i = 0; i < p.length; ++i) sum += Power(row[i]);
  }
  const float noiseLevel = static_cast<float>(sum / (static_cast<s64>(n) * p.length)) * 0.8333333333333334f;
  return noiseLevel < 10.0f ? 100000.0f : noiseLevel * ratio * ratio;
}

int FindMaxSmearSpotCFIX(TQkCfixWork* w, const TSpotBlocks& b, const TQkComplexS16* cut, float noise,
                         const TQkSpThresholds* t) {
  CfixResetCandidates(b.candidates, w->snippets);
  const TQkSpotSatParams& p = *b.params;
  int accepted = 0;
  for (int r = 0; r < p.length; ++r)
    accepted += CfixOfferPeak(b.candidates, w->snippets, cut + r * p.width, p.width, r, noise, t);
  return accepted;
}

// The Doppler bin of a cut row; its neighbour rows count only when they hold the adjacent bins.
int FindDopplerSpotCFix(const TQkSpotSatParams& p, int row, int length) { return SpotCutRowBin(p, row, length); }

// Weight centre (ms) of a satellite's coherent sum: the plain window of the row transform on
// the milliseconds whose time-series values the wipe-off keeps.
double SpotWeightCentreMs(const TQkCfixWork* w, const TQkSpotSatParams& p, const u8* bits, int length) {
  const int msPerSample = length / p.length;
  const int perBit = PerBit(msPerSample);
  const int end = kQkCfixBitsChecked * p.samplesPerBit;
  s16 weights[kQkCfixMaxRows];
  for (int m = 0; m < length; ++m)
    weights[m] = WipeSign(bits, m / msPerSample, p.bitOffset, perBit, end) != 0 ? w->window[m] : s16{0};
  return CfixWeightCentreMs(weights, length);
}

void AnalayzeResultsSpotCFIX(TQkCfixWork* w, const TSpotBlocks& b, const TQkComplexS16* cut, const TQkSatAiding& a,
                             const u8* bits, float meanError, float noise, int length) {
  const TQkSpotSatParams& p = *b.params;
  int best = 0;
  for (int e = 0; e < kQkCfixUsedCandidates; ++e) {
    TQkCfixCandidate& c = b.candidates[e];
    CfixAnalyseCandidate(&c, w->snippets[c.slot], w->interpolationWindow, noise);
    if (c.upPeak > b.candidates[best].upPeak) best = e;
  }
  const TQkCfixCandidate bc = b.candidates[best];
  const int l = bc.row, k = bc.codeIndex;
  const int bin = FindDopplerSpotCFix(p, l, length);
  b.neighbourRow[0] = static_cast<s16>(l - 1);
  b.neighbourRow[1] = static_cast<s16>(l + 1);
  float x = static_cast<float>(bin);
  const bool lowOk = l - 1 >= 0 && FindDopplerSpotCFix(p, l - 1, length) == (bin + length - 1) % length;
  const bool highOk = l + 1 < p.length && FindDopplerSpotCFix(p, l + 1, length) == (bin + 1) % length;
  if (lowOk && highOk) {
    b.neighbourPower[0] = static_cast<float>(Power(cut[(l - 1) * p.width + k]));
    b.neighbourPower[1] = static_cast<float>(Power(cut[(l + 1) * p.width + k]));
    x += CfixDopplerParabola(b.neighbourPower[0], bc.power, b.neighbourPower[1]);
  } else {
    b.neighbourPower[0] = b.neighbourPower[1] = 0.0f;
  }
  const float binWidth = 1000.0f / static_cast<float>(length);
  const float d0 = x * binWidth;
  const float expected = w->state.driftDopplerOffset + meanError + a.doppler;
  const float doppler = 1000.0f * std::floor((expected - d0) / 1000.0f + 0.5f) + d0;
  const double position = p.codeStart1 + CfixCodePosition(k, bc, w->interpolationWindow);
  TQkCfixSatResult& r = w->results[a.svid];
  r.found = 1;
  r.codeIndex = static_cast<s16>(Mod1024(p.codeStart1 + static_cast<int>(std::floor((k - 15) + bc.upIndex / 2.0))));
  r.codePhase = CfixChips(position, doppler, SpotWeightCentreMs(w, p, bits, length));
  r.doppler = doppler;
  r.snr = static_cast<float>(10.0 * std::log10(static_cast<double>(bc.upSnr)));
  r.aidedDoppler = a.doppler;
}

int SpotCFixSingleSV(TQkCfixWork* w, const TSpotBlocks& b, const TQkSnapRequest* request, const TQkSatAiding& a,
                     float meanError, int length, int L, int W, const TQkSpThresholds* t) {
  TQkSpotSatParams& p = *b.params;
  const float D = a.doppler + w->state.driftDopplerOffset + meanError;
  // An aiding entry with a Doppler or range that is not a usable number cannot be searched.
  if (!std::isfinite(D) || !std::isfinite(a.range) || std::fabs(D) > 1.0e6f || std::fabs(a.range) > 1.0e9f) {
    qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "SpotCFixSingleSV", "a12T,%i", a.svid);
    return 0;
  }
  prepareSpotCFixSingleSv(&p, D, a.range, length, L, W);
  s16 chips[1025];
  chips[0] = 0;
  chips[1024] = 0;
  cacode_find(a.svid, chips + 1);
  gold_to_1024(chips, w->column);
  FFT10(w->column, w->codeSpectrum);
  const int s = scale_vector_new2(&w->codeSpectrum[0].I, 2048, 0, 8192);
  auto* cut = reinterpret_cast<TQkComplexS16*>(w->reshaped);
  TQkComplexS16* transposed = cut + p.length * p.width;
  auto* noise = reinterpret_cast<TQkComplexS16*>(w->spotArea);
  MultGoldIfftCutSpotCFix(w, p, s < 13 ? 13 - s : 0, cut, noise);
  const int scale = WipeScale(cut, p.length * p.width);
  IfftMultBitsSpotC(w, p, cut, transposed, request->wipeOffBits, length, scale);
  const float noiseLevel = UpdateNoiseLevelSpotCFIX(w, p, noise, request->wipeOffBits, length,
                                                   static_cast<float>(scale) / kWipeScale);
  // Without an accepted candidate the table holds nothing of this satellite.
  if (FindMaxSmearSpotCFIX(w, b, cut, noiseLevel, t) == 0) return 0;
  AnalayzeResultsSpotCFIX(w, b, cut, a, request->wipeOffBits, meanError, noiseLevel, length);
  return 0;
}

bool SpotLengthAccepted(int length) { return length == 64 || length == 128 || length == 256 || length == 512; }

int ValidityCheck_SpotCFix(const u8* rawSnap, const TQkSnapRequest* request, u16 length, TQkRawResults* results,
                           const TQkSpThresholds* thresholds, const s16* L, const s16* W, const s16* codeIndexList) {
  const char* fn = "ValidityCheck_SpotCFix";
  if (rawSnap == nullptr || request == nullptr) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12I,%x,%x", rawSnap != nullptr, request != nullptr);
    return kQkCfixErrBadArgument;
  }
  if (results == nullptr || thresholds == nullptr) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12H,%x,%x", results != nullptr, thresholds != nullptr);
    return kQkCfixErrBadArgument;
  }
  if (L == nullptr || W == nullptr || codeIndexList == nullptr) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12G,%x,%x,%x", L != nullptr, W != nullptr,
                          codeIndexList != nullptr);
    return kQkCfixErrBadArgument;
  }
  if (!SpotLengthAccepted(length)) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12E,%i", length);
    return kQkCfixErrBadLength;
  }
  const int count = request->aiding.count < kQkAidingEntries ? request->aiding.count : kQkAidingEntries;
  for (int i = 0; i < count; ++i) {
    const int l = L[i], wd = W[i];
    if (l > length) {
      qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12D,%i,%i", i, l);
      return kQkCfixErrSpan;
    }
    bool bad = false;
    if (l == 512) {
      if (wd > 64) qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12C,%i,%i", i, wd), bad = true;
    } else if (l == 256) {
      // 256 x 256 values and their transposition would not fit the cut area: 128 at most.
      if (wd > 128) qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12B,%i,%i", i, wd), bad = true;
    } else if (l == 128) {
      if (wd > 256) qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12A,%i,%i", i, wd), bad = true;
    } else if (l == 64) {
      qkxlog_with_arguments(QKLOG_WARNING, kLogModule, fn, "a12z,%i", i);
      if (wd > 512) qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12y,%i,%i", i, wd), bad = true;
    } else {
      qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12x,%i", l);
      bad = true;
    }
    // A window must leave room for its noise ranges and at least one snippet.
    if (!bad && (wd < 32 || wd % 2 != 0)) {
      qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12x,%i", wd);
      bad = true;
    }
    if (bad) return kQkCfixErrBadArgument;
    assert(2 * l * wd * static_cast<int>(sizeof(TQkComplexS16)) <= static_cast<int>(sizeof(TQkCfixWork::reshaped)));
  }
  if (CfixCheckBits(request->wipeOffBits) < 0) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12w");
    return kQkCfixErrDataBits;
  }
  return 0;
}

}  // namespace

int SpotCFix(void* work, u32 size, const u8* rawSnap, const TQkSnapRequest* request, u16 length,
             TQkRawResults* results, const TQkSpThresholds* thresholds, s16* L, s16* W, s16* codeIndexList,
             float drift, u32 flags, const volatile u8* abort) {
  if (Aborted(abort)) return EQkExitMode;
  // The buffer is tested before it is carved and cleared, so a short one is never written.
  if (work == nullptr) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "ValidityCheck_SpotCFix", "a12J,%x", 0);
    return kQkCfixErrBadArgument;
  }
  if (size < kQkSpotCfixMemSize) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "ValidityCheck_SpotCFix", "a12F,%i", size);
    return kQkCfixErrBadArgument;
  }
  TSpotBlocks b{};
  u8* cursor = static_cast<u8*>(work);
  u32 remaining = size;
  int rc = QkWorkPadAllocate(&b.core, kQkSpotCfixCoreSize, &cursor, &remaining);
  if (rc >= 0) rc = QkWorkPadAllocate(&b.candidates, 1024, &cursor, &remaining);
  if (rc >= 0) rc = QkWorkPadAllocate(&b.params, 48, &cursor, &remaining);
  if (rc >= 0) rc = QkWorkPadAllocate(&b.neighbourPower, 2 * sizeof(float), &cursor, &remaining);
  if (rc >= 0) rc = QkWorkPadAllocate(&b.neighbourRow, 2 * sizeof(s16), &cursor, &remaining);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "SpotCFix", "a132");
    return rc;
  }
  std::memset(work, 0, kQkSpotCfixMemSize);
  TQkCfixWork* w = b.core;
  TQkCfixState& s = w->state;
  w->rawSnap = rawSnap;
  s.driftDopplerOffset = static_cast<float>(static_cast<double>(drift) * -kL1 * 1e-6);
  s.meanDopplerError = 0.0f;
  s.dopplerErrorSum = 0.0f;
  rc = ValidityCheck_SpotCFix(rawSnap, request, length, results, thresholds, L, W, codeIndexList);
  if (rc < 0) return rc;
  const int spw = request->sampleFormat == 1 ? 8 : 4;
  const float threshold = (flags & 1u) != 0 ? 0.0f : thresholds->cfixMinSnr;
  ReshapeRawDataMtrix_PreFFT(rawSnap, w->reshaped, length, 1024 / spw, spw);
  FFT_Row_SpotCFix(w, length, spw);
  CompensateDopplerByGroupsSpotCFIX(length, w->matrix, w->phasor, w->scratch, w->column, 8);
  load_interpol_win(w->interpolationWindow);
  float meanError = 0.0f;
  const TQkAidingList& list = request->aiding;
  const int count = list.count < kQkAidingEntries ? list.count : kQkAidingEntries;
  for (int i = 0; i < count; ++i) {
    const TQkSatAiding& a = list.entries[i];
    if (a.svid < 1 || a.svid > 32) {
      qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "SpotCFix", "a12S,%i,%i", i, a.svid);
      continue;
    }
    if (L[i] == 512 && s.reliableCount > 0) L[i] = 256;
    if (Aborted(abort)) return EQkExitMode;
    SpotCFixSingleSV(w, b, request, a, meanError, length, L[i], W[i], thresholds);
    // Spot_Exit_Criteria: the full search's rules for a searched satellite.
    if (CfixExitCriteria(&s, w->results[a.svid], thresholds, 1, i, &meanError)) break;
  }
  if (Aborted(abort)) return EQkExitMode;
  getGpsMeas(request, w, results, threshold, codeIndexList, thresholds);
  return 0;
}

int SpotCFixMngr(u32 context, void* work, u32 size, const u8* rawSnap, const TQkSnapRequest* request, u16 length,
                 const TQkMeasTraceSlot* trace, u16 snapWeek, u32 snapSecond, u32 /*snapNanoseconds*/,
                 TQkRawResults* results, const TQkSpThresholds* thresholds, s16* codeIndexList, float drift,
                 u32 flags, s16* reliableCount, const volatile u8* abort, int force) {
  if (reliableCount != nullptr) *reliableCount = 0;
  if (Aborted(abort)) return EQkExitMode;
  const char* fn = "ValidityCheck_SpotCFixMngr";
  int rc = 0;
  if (work == nullptr || rawSnap == nullptr) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12v,%x,%x", work != nullptr, rawSnap != nullptr);
    rc = kQkCfixErrBadArgument;
  } else if (request == nullptr || results == nullptr || thresholds == nullptr) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12u,%x,%x,%x", request != nullptr, results != nullptr,
                          thresholds != nullptr);
    rc = kQkCfixErrBadArgument;
  } else if (trace == nullptr || codeIndexList == nullptr) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12t,%x,%x", trace != nullptr, codeIndexList != nullptr);
    rc = kQkCfixErrBadArgument;
  } else if (size < kQkSpotCfixMemSize) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12s,%i", size);
    rc = kQkCfixErrBadArgument;
  } else if (length != 512) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, fn, "a12r,%i", length);
    rc = kQkCfixErrBadLength;
  }
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "SpotCFixMngr", "a134");
    return rc;
  }
  if (request->aiding.count > 12)
    qkxlog_with_arguments(QKLOG_WARNING, kLogModule, fn, "a12q,%i", request->aiding.count);
  s16 L[kQkSpotScopeEntries] = {};
  s16 W[kQkSpotScopeEntries] = {};
  int wide = 0;
  rc = CalcCphDoppScopeSpot2(&request->aiding, trace, snapWeek, snapSecond, L, W, &wide);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "SpotCFixMngr", "a133");
    return rc;
  }
  if (wide > 0 || force == 1) {
    CFixInitSnap(work, size, request, results);
    if (Aborted(abort)) return EQkExitMode;
    rc = CFix(context, work, size, rawSnap, request, length, results, thresholds, codeIndexList, flags, abort);
  } else {
    if (Aborted(abort)) return EQkExitMode;
    rc = SpotCFix(work, size, rawSnap, request, length, results, thresholds, L, W, codeIndexList, drift, flags,
                  abort);
  }
  if (reliableCount != nullptr) *reliableCount = static_cast<s16>(static_cast<TQkCfixWork*>(work)->state.reliableCount);
  return rc;
}
