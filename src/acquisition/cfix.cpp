// CFIX full coherent search: corner turn, data-bit-windowed FFT over milliseconds, 4-bit Doppler
// matrix, per-row code correlation by FFT, narrow-peak candidates, 2x upsampled code
// interpolation, Doppler parabola and the measurement builder.
#include "acquisition/cfix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/os/os_time.h"
#include "common/result_codes.h"
#include "dsp/code_peak.h"
#include "dsp/codes.h"
#include "dsp/fft.h"
#include "dsp/packing.h"
#include "dsp/sp_services.h"
#include "dsp/vector_kernels.h"

namespace {

constexpr u32 kLogModule = kQkLogModuleSp;
constexpr double kL1 = kQkL1Hz;
constexpr double kLight = kQkSpeedOfLight;
constexpr double kSampleRate = 1024000.0;  // samples per second

// The flag is set from outside while the search runs, hence volatile. A null pointer means that
// the search cannot be aborted.
bool Aborted(const volatile u8* abort) { return abort != nullptr && *abort != 0; }

void Yield(const TQkCfixWork* w) {
  if (w->state.yieldUs != 0) QkOsTimeSleep(w->state.yieldUs);
}

bool LengthAccepted(int length) {
  return length == 64 || length == 128 || length == 256 || length == 440 || length == 512;
}

int Log2Length(int length) {
  // Divides by ln 2 and rounds, so 256 gives 8 and 440 gives 9: a 440-ms row is transformed with
  // 512 points.
  return static_cast<int>(std::log(static_cast<double>(length)) / 0.693147 + 0.5);
}

// floor(f / 1000) the way the window set-up takes it: the integer part for f > 0, that part
// minus one otherwise (f = 0 gives -1).
int KiloHz(float f) {
  // Callers use f / 1000 minus this value as the fraction, which then lies in 0..1. 1300 Hz gives
  // 1 and 0.3, -300 Hz gives -1 and 0.7, and -1000 Hz gives -2 and 1.0.
  const int t = static_cast<int>(f / 1000.0f);
  return f > 0.0f ? t : t - 1;
}

// The window's end may pass length, so a row is also tested one length higher. With length 256 and
// window 220..348, rows 220..255 and 0..91 are inside.
bool InWindow(int row, int start, int end, int length) {
  return (row >= start && row < end) || (row + length >= start && row + length < end);
}

s32 Power(TQkComplexS16 v) { return static_cast<s32>(v.I) * v.I + static_cast<s32>(v.Q) * v.Q; }

int RoundHalfAway(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

}  // namespace

// Weights by sixteenth of a chip for gold_to_1024: an entry t weights one chip and 32767 - t the
// next.
const s16 integ_filt[16] = {0,     301,   792,   1820,  3650,  6396,  9987,  14170,
                            18566, 22749, 26339, 29086, 30915, 31943, 32434, 0};

u32 CFixMemSize() { return kQkCfixMemSize; }

// Sets just the pause between work steps, in microseconds. CFixInitSnap has to follow for each new
// snap, as the counters and satellite records are reset there.
int CFixInit(void* work, u32 /*size*/) {
  if (work == nullptr) return -1;
  static_cast<TQkCfixWork*>(work)->state.yieldUs = 1000;
  return 0;
}

int CFixInitSnap(void* work, u32 /*size*/, const TQkSnapRequest* request, TQkRawResults* results) {
  if (work == nullptr || request == nullptr || results == nullptr) return -1;
  auto* w = static_cast<TQkCfixWork*>(work);
  TQkCfixState& s = w->state;
  // A first value; CFIX_Check_IF_SV_Was_Found sets the span again for every satellite.
  s.dopplerSpan = request->requestedLength;
  s.reliableCount = 0;
  s.detectedCount = 0;
  s.dopplerErrorSum = 0.0f;
  s.meanDopplerError = 0.0f;
  // The oscillator drift is in parts per million: +1 moves the expected Doppler by about -1575 Hz.
  // CfixExitCriteria drops this offset once a satellite has measured the error directly.
  s.driftDopplerOffset = static_cast<float>(static_cast<double>(request->tcxoDrift) * -kL1 * 1e-6);
  results->count = 0;
  for (TQkSatMeasurement& m : results->measurements) m.status = kQkMeasNotFound;
  // A record's SNR is cleared with its found flag, so a satellite whose check fails in this
  // snap cannot count through the exit rules on an older snap's value.
  for (TQkCfixSatResult& r : w->results) {
    r.found = 0;
    r.snr = 0.0f;
  }
  return 0;
}

// Turns the snap from time order into sample order. Afterwards area[p * length] starts the words
// at position p of all successive milliseconds, which is the run that a row FFT over milliseconds
// needs. A word is 16 bits: 8 one-bit or 4 two-bit complex samples.
void ReshapeRawDataMtrix_PreFFT(const u8* raw, u16* area, int length, int words, int samplesPerWord) {
  const u16* in = reinterpret_cast<const u16*>(raw);
  std::memset(area, 0, sizeof(u16) * static_cast<size_t>(length) * words);
  for (int p = 0; p < words; ++p) {
    if (samplesPerWord == 8)
      ReshapeMtrixUtilI(in + p, area + p * length, length, words);
    else
      ReshapeMtrixUtilI_2bit(in + p, area + p * length, length, words);
  }
}

// Row j receives sample j of word p, one value per millisecond. Rows lie 512 entries apart for
// every length, so callers step by 512 and not by length.
void unpack_rows_GenericII(const u16* area, TQkComplexS16* rows, int p, int length, int samplesPerWord) {
  const u8* column = reinterpret_cast<const u8*>(area + p * length);
  for (int j = 0; j < samplesPerWord; ++j) {
    TQkComplexS16* row = rows + j * 512;
    if (samplesPerWord == 8)
      unpack_rows_1BitIII(column, row, j, length / 8);
    else
      unpack_rows_2BitIII(column, row, j, length / 4);
    // A 440-ms row is zero-padded to the 512-point transform.
    for (int k = length; k < 512; ++k) row[k] = {0, 0};
  }
}

// Builds a triangle over the milliseconds, multiplied by the known data bits so that the sum stays
// coherent across bit changes. Millisecond i of the snap carries bit (i + offset) / 20; a bit of 0
// is unknown and gives weight 0.
void gen_window_with_how(int length, int offset, const s8* bits, s16* window) {
  const int L = length < 440 ? length : 440;
  const int h = L / 2;
  // The ramp climbs from 9362 by at most 23405, which keeps it within 32767. For 440 ms, h is 220
  // and step 106, so the last rising weight is 9362 + 219 x 106 = 32576.
  const int step = 23405 / h;
  // With a negative offset the snap starts before the first known bit. At -5 the first five
  // weights stay 0 and the ramp starts at millisecond 5.
  const int first = offset < 0 ? -offset : 0;
  for (int i = 0; i < 512; ++i) window[i] = 0;
  int w = 9362;
  // Past the request's bit array nothing is known: those weights stay 0.
  auto bitAt = [&](int i) { return (i + offset) / 20 < kQkWipeOffBitCount ? bits[(i + offset) / 20] : 0; };
  for (int i = first; i < h && i < 512; ++i, w += step) {
    const int bit = bitAt(i);
    window[i] = static_cast<s16>(bit == 1 ? w : (bit == 0 ? 0 : -w));
  }
  // The falling half starts again from the last rising value.
  int fall = first < h ? w - step : 9362;
  // 440 ms are 22 bits. The end moves with the offset so that long windows stop where the 22nd bit
  // does: offset 5 ends at 435, offset -5 at 445.
  const int end = length >= 440 ? L - offset : L;
  for (int i = h; i < end && i < 512; ++i, fall -= step) {
    // Integer division rounds towards zero, so without this test -3 / 20 would select bit 0 for a
    // millisecond that lies before it.
    if (i + offset < 0) continue;
    const int bit = bitAt(i);
    window[i] = static_cast<s16>(bit == 1 ? fall : (bit == -1 ? -fall : 0));
  }
}

// Finds the right shift that brings FFT values into 4 bits, from 32 bins spread over the row.
// Dividing by 63 gives about the mean square of one component; its root's log2 less 2 leaves an
// rms near 4. An rms of 64 gives a mean of 4161, log2 6 and q = 4.
int CalcRowScaleFactor(const TQkComplexS16* fftRow, int length) {
  const int stride = length / 32 > 0 ? length / 32 : 1;
  s64 sum = 0;
  for (int k = 0; k < 32; ++k) sum += Power(fftRow[k * stride]);
  const s64 mean = sum / 63;
  int q = mean > 0 ? static_cast<int>(0.5 * std::log(static_cast<double>(mean)) / 0.693147 + 0.5) - 2 : 0;
  if (q < 0) q = 0;
  if (q > 12) q = 12;
  return q;
}

// Shifts the window's bins right by q with rounding; r is half a step, 8 for q = 4. A window past
// the row's end is packed in two parts, the second from bin 0.
void PackRow16bit_To_4bitIIT(const TQkComplexS16* row, u8 (*expand)[8], int length, int q, int start, int end,
                             int column) {
  const int r = q > 0 ? 1 << (q - 1) : 0;
  u8* buffer = &expand[0][0];
  if (end < length) {
    PackRow16bit_To_4bitUtilIIT(row, buffer, r, q, start, end, column);
  } else {
    PackRow16bit_To_4bitUtilIIT(row, buffer, r, q, start, length, column);
    if (end - length > 0) PackRow16bit_To_4bitUtilIIT(row, buffer, r, q, 0, end - length, column);
  }
}

// Moves eight gathered sample columns into the matrix at once, so its rows, 1024 bytes apart, are
// visited once per eight samples. The split of a wrapped window must match
// PackRow16bit_To_4bitIIT.
void PackRow16bitExpand(const u8 (*expand)[8], u8 (*matrix)[1024], int byteColumn, int start, int end,
                        int length) {
  u8* base = &matrix[0][0] + byteColumn;
  if (end < length) {
    PackRow16bitExpandUtil(expand, base, start, end);
  } else {
    PackRow16bitExpandUtil(expand, base, start, length);
    if (end - length > 0) PackRow16bitExpandUtil(expand, base, 0, end - length);
  }
}

// Resamples 1023 chips to 1024 samples and stores them in reversed time, so that a product of
// spectra yields a correlation and not a convolution. The code is read from code[1]; code[0]
// enters out[0] alone.
void gold_to_1024(const s16* code, TQkComplexS16* out) {
  out[0] = {static_cast<s16>(18597 * code[1] + 14170 * code[0]), 0};
  for (int n = 1; n < 1024; ++n) {
    // p is the position in sixteenths of a chip; a sample advances it by 32736 / 2048 = 15.98,
    // which is 16 x 1023 / 1024. For n = 1, p is 16 and idx 2, so out[1023] mixes chips 1 and 2.
    const int p = (33760 + (n - 1) * 32736) >> 11;
    const int idx = (p + 7 + 15) / 16;
    const int t = integ_filt[15 - ((p + 7) % 16)];
    out[1024 - n] = {static_cast<s16>(code[idx - 1] * t + code[idx] * (32767 - t)), 0};
  }
}

int find_pass_th_c(const TQkComplexS16* v, int count, s64 threshold) {
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (Power(v[i]) > threshold) ++n;
  return n;
}

int CfixBitOffset(float range) {
  // The bit array is laid out for a travel time of 80 ms, and a shorter travel puts the snap
  // further into it. A range of 22500000 m takes 75.05 ms, which leaves 4.95 and gives offset 5.
  float ms = (0.08f - range / static_cast<float>(kLight)) * 1000.0f;
  // A range that is not a number or far off any satellite's gives an offset outside the snap.
  if (!(ms > -100000.0f)) ms = -100000.0f;
  if (ms > 100000.0f) ms = 100000.0f;
  return static_cast<int>(ms + 0.5f);
}

// The first kQkCfixBitsChecked bits must be known as 1 or -1. A 0 is refused here, although the
// window would merely give it no weight.
int CfixCheckBits(const u8* bits) {
  for (int i = 0; i < kQkCfixBitsChecked; ++i) {
    const s8 b = static_cast<s8>(bits[i]);
    if (b != 1 && b != -1) return kQkCfixErrDataBits;
  }
  return 0;
}

int CfixRowFftPack(TQkCfixWork* w, int length, int samplesPerWord, int start, int end, bool yields,
                   const volatile u8* abort) {
  const int m = Log2Length(length);
  const int words = 1024 / samplesPerWord;
  int q = 7;
  for (int p = 0; p < words; ++p) {
    if (yields) Yield(w);
    if (Aborted(abort)) return EQkExitMode;
    // A two-bit word holds four samples, so two words fill the eight columns of expand. It is
    // cleared on even p and written out on odd p; clearing on each p would lose the first half.
    if (samplesPerWord == 8 || p % 2 == 0) std::memset(w->expand, 0, sizeof w->expand);
    unpack_rows_GenericII(w->reshaped, w->rows, p, length, samplesPerWord);
    for (int j = 0; j < samplesPerWord; ++j) {
      TQkComplexS16* row = w->rows + j * 512;
      window_gen(row, w->window, row, 1 << m);
      FFT(row, w->fftRow, m);
      // The first row's scale is used for the whole matrix. A scale per row would give the samples
      // of one code period different weights in the correlation.
      if (p == 0 && j == 0) q = CalcRowScaleFactor(w->fftRow, length);
      // For two-bit data, word 5 goes to columns 4..7 and is written at byte 8 x (5 / 2) = 16,
      // which places its first sample at 20 = 5 x 4.
      const int column = samplesPerWord == 8 ? j : 4 * (p % 2) + j;
      PackRow16bit_To_4bitIIT(w->fftRow, w->expand, length, q, start, end, column);
    }
    if (samplesPerWord == 8)
      PackRow16bitExpand(w->expand, w->matrix, 8 * p, start, end, length);
    else if (p % 2 == 1)
      PackRow16bitExpand(w->expand, w->matrix, 8 * (p / 2), start, end, length);
  }
  return 0;
}

namespace {

// Doppler window of one satellite (bins [start, end) modulo length).
void SetupCFixII(TQkCfixWork* w, float aided, float meanError, int length) {
  const float binWidth = 1000.0f / static_cast<float>(length);
  const float f = aided + meanError + w->state.driftDopplerOffset;
  // Samples one millisecond apart cannot tell Dopplers 1 kHz apart, so the row window is set by
  // the part below 1 kHz. The whole kHz are removed later by the group phasor.
  const int K = KiloHz(f);
  const int c = static_cast<int>((f / 1000.0f - static_cast<float>(K)) * 1000.0f / binWidth + 0.5f);
  // Centres the span and rounds its start to a multiple of 4. With length 256, span 128 and f =
  // 100 Hz, c is 26 and start -38, rounded to -36 and wrapped to 220; the window is then 220..348.
  int start = c - w->state.dopplerSpan / 2;
  start = 4 * ((start + 2) >> 2);
  if (start < 0) start += length;
  w->windowStart = static_cast<s16>(start);
  w->windowEnd = static_cast<s16>(start + w->state.dopplerSpan);
}

// Row FFT of every sample position with the satellite's bit window, packed into the matrix.
int FFT_Row_CFixIV(TQkCfixWork* w, int length, int samplesPerWord, float range, const s8* bits,
                   const volatile u8* abort) {
  // The range fixes how the bit edges fall in the snap, so the window is built anew for each
  // satellite and the row FFTs cannot be shared between satellites.
  gen_window_with_how(length, CfixBitOffset(range), bits, w->window);
  return CfixRowFftPack(w, length, samplesPerWord, w->windowStart, w->windowEnd, true, abort);
}

// Code spectrum of the satellite and the kHz values of the eight row groups.
void prepareGroupsIntegrationII(TQkCfixWork* w, int prn, float aided, float meanError) {
  const float f = aided + w->state.driftDopplerOffset + meanError;
  const int K = KiloHz(f);
  const float a = f / 1000.0f - static_cast<float>(K);
  const int c = -K;
  // The chips sit at 1..1023 with a zero on either side, since gold_to_1024 also reads the entry
  // before the first chip.
  s16 chips[1025];
  chips[0] = 0;
  chips[1024] = 0;
  cacode_find(prn, chips + 1);
  gold_to_1024(chips, w->column);
  FFT10(w->column, w->codeSpectrum);
  for (TQkComplexS16& v : w->codeSpectrum) {
    // Raises the spectrum for the fixed shift in the later product. The values have to lie in
    // -4096..4095 for eight times them to fit s16.
    v.I = static_cast<s16>(v.I * 8);
    v.Q = static_cast<s16>(v.Q * 8);
  }
  w->fraction = a;
  w->kiloHz = static_cast<s16>(c);
  // Splits the eight 125-Hz groups so that each takes the kHz nearest to the expected Doppler. For
  // f = 1300 Hz the fraction is 0.3 and the split 6: groups 0..5 stand for 1000..1750 Hz and
  // groups 6 and 7 for 750..1000 Hz.
  if (a < 0.5625f) {
    w->kiloHz2 = static_cast<s16>(c);
    w->groupSplit = static_cast<s16>(8.0f * a + 0.5f + 4.0f);
  } else {
    w->kiloHz2 = static_cast<s16>(c - 1);
    w->groupSplit = static_cast<s16>(8.0f * a + 0.5f - 4.0f);
  }
}

void UpdateNoiseLevel(TQkCfixWork* w, int length) {
  // Takes eight neighbouring rows from the start of the window, or rows 0..7 when the start is too
  // near the end of the matrix. The power is measured before correlation and scaled to the level
  // of the correlator output.
  const int first = w->windowStart + 7 < length ? w->windowStart : 0;
  s64 sum = 0;
  for (int r = first; r < first + 8; ++r) {
    UnpackCol4To16(&w->matrix[0][0], w->column, r, 0);
    for (const TQkComplexS16& v : w->column) sum += Power(v);
  }
  const double noise = static_cast<double>(sum / 8) * 2140.0 * (1.0 / 1024.0) / 42.63;
  // An almost empty matrix, as from a window of zero weights, gets a large noise value, so that
  // its tiny peaks do not pass as strong ones.
  w->noise = noise < 10.0 ? 100000.0f : static_cast<float>(noise);
}

// kHz value of row group k (the same rule for the integration and the neighbour rows).
int GroupKiloHz(const TQkCfixWork* w, int k) {
  // The values are negated kHz, as the phasor takes the Doppler out. With f = 1300 Hz, groups
  // below 6 use -1 and the others 0.
  if (k < w->groupSplit) return w->kiloHz2;
  return w->fraction < 0.5625f ? w->kiloHz + 1 : w->kiloHz;
}

int NotchPosition(int k, int u) { return RoundHalfAway((k + 0.5) * 0.125 - u); }

// Correlates column with the code spectrum after the group's phasor and the DC notch.
void Prepare_Column_Given_Exp(TQkComplexS16* column, const TQkComplexS16* codeSpectrum,
                              const TQkComplexS16* phasor, int notch, TQkComplexS16* scratch) {
  CmplxMultWithShiftS16(column, phasor, 1024, 12);
  FFT10(column, scratch);
  // Overwrites nine bins around the place to which the phasor moved the receiver's DC. The index
  // wraps: a notch of 1 covers bins 1021..1023 and 0..5.
  for (int b = 1022 - notch; b <= 1030 - notch; ++b) scratch[((b % 1024) + 1024) % 1024] = {1, 1};
  CmplxMultWithShiftS16(scratch, codeSpectrum, 1024, 11);
  // The replica is stored time-reversed, so this inverse transform leaves the correlation at all
  // 1024 code positions in column.
  IFFT(scratch, column, 10);
}

// Correlation of matrix row `row` with its group's phasor into w->column.
void CorrelateRow(TQkCfixWork* w, int row, int length) {
  // Repeats for one row what IntegrateGroupsCFIX does for a group. A neighbour row can lie in
  // another group and need another phasor. The correlation held in w->column and the phasor are
  // overwritten.
  const int g = length / 8;
  const int k = row / g;
  const int u = GroupKiloHz(w, k);
  generate_exponent(w->phasor, static_cast<float>(k), static_cast<float>(u), 1024);
  UnpackCol4To16(&w->matrix[0][0], w->column, row, 8);
  Prepare_Column_Given_Exp(w->column, w->codeSpectrum, w->phasor, NotchPosition(k, u), w->scratch);
}

}  // namespace

void CfixResetCandidates(TQkCfixCandidate* table, TQkComplexS16 (*snippets)[32]) {
  for (int e = 0; e < kQkCfixCandidates; ++e) {
    // Each entry keeps its own snippet slot, so replacing a candidate overwrites its snippet too.
    // Power 1 lets the first real peak in.
    table[e].slot = static_cast<u16>(e);
    table[e].power = 1.0f;
    table[e].codeIndex = 0;
  }
  for (int k = 0; k < 32; ++k)
    for (int i = 0; i < 32; ++i) snippets[k][i] = {1, 1};
}

int CfixOfferPeak(TQkCfixCandidate* table, TQkComplexS16 (*snippets)[32], const TQkComplexS16* values,
                  int count, int row, float noise, const TQkSpThresholds* t) {
  s32 peak = 0;
  s16 index = 0;
  find_max_abs_c(values, &peak, &index, count);
  // The table keeps the strongest peaks without sorting: a newcomer has to beat the weakest entry
  // and then takes its place.
  int weakest = 0;
  for (int e = 1; e < kQkCfixUsedCandidates; ++e)
    if (table[e].power < table[weakest].power) weakest = e;
  if (static_cast<float>(peak) <= table[weakest].power) return 0;
  // A true code peak is a few samples wide. The values above the larger of the two limits are
  // counted: none means that the peak is too near the noise, more than seven that the energy is
  // smeared over the code.
  const s64 aboveNoise = static_cast<s64>(noise * t->cfixSmearAboveNoise);
  const s64 belowPeak = static_cast<s64>(static_cast<float>(peak) * t->cfixSmearBelowPeak);
  const int n = find_pass_th_c(values, count, aboveNoise > belowPeak ? aboveNoise : belowPeak);
  if (n < 1 || n > 7) return 0;
  TQkCfixCandidate& c = table[weakest];
  c.row = static_cast<u16>(row);
  c.codeIndex = static_cast<u16>(index);
  c.power = static_cast<float>(peak);
  TQkComplexS16* slot = snippets[c.slot];
  // Puts the peak at index 15 of the 32 values and wraps around the code period: for a peak at 3
  // the first value comes from -12, which is 1012.
  for (int i = 0; i < 32; ++i) slot[i] = values[((index - 15 + i) % count + count) % count];
  return 1;
}

namespace {

int IntegrateGroupsCFIX(TQkCfixWork* w, int length, const TQkSpThresholds* t, const volatile u8* abort) {
  CfixResetCandidates(w->maxVals, w->snippets);
  // The rows of a group share one phasor and one notch, so these are made once for length / 8
  // rows. The result is the number of accepted candidates, 0 when no row gave a narrow peak.
  const int g = length / 8;
  int accepted = 0;
  for (int k = 0; k < 8; ++k) {
    if (Aborted(abort)) return EQkExitMode;
    const int u = GroupKiloHz(w, k);
    generate_exponent(w->phasor, static_cast<float>(k), static_cast<float>(u), 1024);
    const int notch = NotchPosition(k, u);
    for (int l = k * g; l < (k + 1) * g; ++l) {
      if (!InWindow(l, w->windowStart, w->windowEnd, length)) continue;
      UnpackCol4To16(&w->matrix[0][0], w->column, l, 8);
      Prepare_Column_Given_Exp(w->column, w->codeSpectrum, w->phasor, notch, w->scratch);
      accepted += CfixOfferPeak(w->maxVals, w->snippets, w->column, 1024, l, w->noise, t);
    }
  }
  return accepted;
}

}  // namespace

void CfixUpsampleSnippet(const TQkComplexS16* snippet, const s16* interpolationWindow, float* up) {
  TQkComplexS16 a[32], b[32], pad[64], out[64];
  std::memcpy(a, snippet, sizeof a);
  // Scales the values up before each transform to keep precision in 16 bits. div takes both shifts
  // out again, so candidates with different shifts stay comparable.
  const int s1 = scale_vector_new(&a[0].I, 64, 32767);
  IFFT(a, b, 5);
  window_gen(b, interpolationWindow, b, 32);
  const int s2 = scale_vector_new(&b[0].I, 64, 32767);
  for (TQkComplexS16& v : pad) v = {0, 0};
  // The padding goes into the middle, between the positive and negative frequencies. The 64
  // results are then the same curve at half-sample steps: snippet index 15 appears at 30.
  for (int i = 0; i < 16; ++i) {
    pad[i] = b[i];
    pad[48 + i] = b[16 + i];
  }
  FFT(pad, out, 6);
  const double div = std::ldexp(1.0, s1 + s2 - 21) * 24272.412;
  for (int i = 0; i < 64; ++i) {
    const double I = std::trunc(out[i].I / div + 0.5);
    const double Q = std::trunc(out[i].Q / div + 0.5);
    up[i] = static_cast<float>(I * I + Q * Q);
  }
}

void CfixAnalyseCandidate(TQkCfixCandidate* c, const TQkComplexS16* snippet, const s16* window, float noise) {
  float up[64];
  CfixUpsampleSnippet(snippet, window, up);
  int best = 0;
  // Stops at 62 so that best + 1 stays inside the array.
  for (int i = 1; i < 63; ++i)
    if (up[i] > up[best]) best = i;
  c->upIndex = static_cast<u16>(best);
  c->upPeak = up[best];
  c->upSnr = up[best] / noise;
  // The value before index 0 is the cyclic neighbour at 63.
  c->upBefore = up[best == 0 ? 63 : best - 1];
  c->upAfter = up[best + 1];
}

namespace {

// The eighth-root parabola over the upsampled peak: samples from the snippet's index 15 (the
// whole-sample peak) to the interpolated peak.
double CfixUpsampledOffset(int upIndex, double before, double peak, double after) {
  double p = upIndex / 2.0;
  // The eighth root flattens the peak towards a parabola. With roots 1.8, 2.0 and 1.9 at upIndex
  // 30, d2 is 0.5 x (-0.1) / (-0.3) = 0.167 and the result 0.083 samples. A flat top, or a vertex
  // half a step or more away, keeps the whole index.
  const double pm = std::pow(before, 0.125), p0 = std::pow(peak, 0.125), pp = std::pow(after, 0.125);
  if (pm + pp != 2.0 * p0) {
    const double d2 = 0.5 * (pm - pp) / ((pm + pp) - 2.0 * p0);
    if (d2 > -0.5 && d2 < 0.5) p = (upIndex + d2) / 2.0;
  }
  return p - 15.0;
}

// What the upsampling and the parabola give for a peak d samples from index 15. The replica
// (gold_to_1024) is the code through the searches' smoothing taps, so the peak is CodePeakShape
// (the C/A triangle through those taps, 1023 chips over 1024 samples); the snippet's index runs
// against the lag in which that shape is written, so it is read at -x.
double CfixModelOffset(double d, const s16* interpolationWindow) {
  TQkComplexS16 snippet[32];
  for (int i = 0; i < 32; ++i) {
    // One sample is 1023 / 1024 chip. The synthetic snippet then takes the same steps as a
    // measured one in CfixAnalyseCandidate; a change to one path has to be made in the other, or
    // the inversion no longer matches.
    const double x = (i - 15 - d) * (1023.0 / 1024.0);
    snippet[i] = {static_cast<s16>(std::lround(16000.0 * std::max(0.0, CodePeakShape(-x)))), 0};
  }
  float up[64];
  CfixUpsampleSnippet(snippet, interpolationWindow, up);
  int best = 0;
  for (int i = 1; i < 63; ++i)
    if (up[i] > up[best]) best = i;
  return CfixUpsampledOffset(best, up[best == 0 ? 63 : best - 1], up[best], up[best + 1]);
}

constexpr int kCfixBisections = 24;       // 2^-24 of the span: far below any noise
constexpr double kCfixShrinkSnr = 100.0;  // peak over noise where the correction halves

}  // namespace

double CfixCodePosition(int codeIndex, const TQkCfixCandidate& best, const s16* interpolationWindow) {
  const double measured = CfixUpsampledOffset(best.upIndex, best.upBefore, best.upPeak, best.upAfter);
  double corrected = measured;
  // The form's offset is biased by where the peak falls between two samples (the smoothed
  // triangle through the band-limited upsampling is no parabola): its response to the model
  // rises with d over a sample either side, so it is inverted there by bisection; outside,
  // the form's value stands. On a weak peak the correction (which steepens the form, and so
  // its noise) is shrunk towards the form.
  if (interpolationWindow != nullptr) {
    double lo = -1.0, hi = 1.0;
    // Bisection needs the measured value between the responses at both ends; without that,
    // measured is kept.
    if (measured > CfixModelOffset(lo, interpolationWindow) && measured < CfixModelOffset(hi, interpolationWindow)) {
      for (int k = 0; k < kCfixBisections; ++k) {
        const double d = 0.5 * (lo + hi);
        (CfixModelOffset(d, interpolationWindow) < measured ? lo : hi) = d;
      }
      // An SNR of 900 applies 900 / 1000 of the correction: a measured 0.30 whose inverse is 0.34
      // becomes 0.336. At 100 half is applied.
      const double rho = std::max(static_cast<double>(best.upSnr), 0.0);
      corrected = measured + rho / (rho + kCfixShrinkSnr) * (0.5 * (lo + hi) - measured);
    }
  }
  return codeIndex + corrected;
}

double CfixWeightCentreMs(const s16* weights, int n) {
  double sum = 0.0, moment = 0.0;
  for (int m = 0; m < n; ++m) {
    // Magnitudes count because the sign is just the data bit. Weights 0, 3, -3, 0 give (3 + 6) / 6
    // = 1.5; a window of zeros gives the middle of the snap.
    const double a = std::fabs(static_cast<double>(weights[m]));
    sum += a;
    moment += a * m;
  }
  return sum > 0.0 ? moment / sum : n / 2.0;
}

float CfixChips(double position, float doppler, double centreMs) {
  // The epoch found at sample `position` of millisecond m arrived position / 1024 ms after m.
  const double inMs = position - 1024.0 * std::floor(position / 1024.0);
  const double t = (centreMs + inMs / 1024.0) / 1000.0;
  // Samples the code has moved by t: doppler x (c / L1) metres per second over c / 1.024 MHz
  // metres per sample.
  position += t * static_cast<double>(doppler) * (kSampleRate / kL1);
  double chips = position * 1023.0 / 1024.0;
  // A peak next to the code's start or end can leave the range by a little, so one turn is enough:
  // position 1024.5 becomes 1023.4995 and then 0.4995 chips.
  if (chips < 0.0) chips += 1023.0;
  if (chips > 1023.0) chips -= 1023.0;
  return static_cast<float>(chips);
}

// Returns the fraction of a row by which the true peak lies off the strongest one, using fourth
// roots of the powers. Powers 16, 256 and 81 give roots 2, 4 and 3 and d = 0.5 x (-1) / (-3) =
// 0.167.
float CfixDopplerParabola(float before, float peak, float after) {
  const double A = std::pow(static_cast<double>(before), 0.25);
  const double B = std::pow(static_cast<double>(peak), 0.25);
  const double C = std::pow(static_cast<double>(after), 0.25);
  const double den = (A + C) - 2.0 * B;
  if (den == 0.0) return 0.0f;
  const double d = 0.5 * (A - C) / den;
  return d > -0.5 && d < 0.5 ? static_cast<float>(d) : 0.0f;
}

namespace {

void AnalayzeResultsCFIX(TQkCfixWork* w, const TQkSatAiding& aiding, float meanError, int length) {
  int best = 0;
  for (int e = 0; e < kQkCfixUsedCandidates; ++e) {
    TQkCfixCandidate& c = w->maxVals[e];
    CfixAnalyseCandidate(&c, w->snippets[c.slot], w->interpolationWindow, w->noise);
    // The winner is chosen by its upsampled peak, since a true peak halfway between two samples
    // looks weaker in the table than it is.
    if (c.upPeak > w->maxVals[best].upPeak) best = e;
  }
  const TQkCfixCandidate b = w->maxVals[best];
  const int l = b.row, k = b.codeIndex;
  // Neighbour rows are only correlated when they hold this satellite's data (inside its window).
  float x = static_cast<float>(l);
  // The rows form a circle, as Doppler repeats every 1 kHz: row 0 has the last row below it.
  const int below = l == 0 ? length - 1 : l - 1;
  const int above = l == length - 1 ? 0 : l + 1;
  if (InWindow(below, w->windowStart, w->windowEnd, length) &&
      InWindow(above, w->windowStart, w->windowEnd, length)) {
    CorrelateRow(w, below, length);
    const float pMinus = static_cast<float>(Power(w->column[k]));
    CorrelateRow(w, above, length);
    const float pPlus = static_cast<float>(Power(w->column[k]));
    x += CfixDopplerParabola(pMinus, b.power, pPlus);
  }
  const float binWidth = 1000.0f / static_cast<float>(length);
  const float d0 = x * binWidth;
  const float expected = meanError + aiding.doppler + w->state.driftDopplerOffset;
  // d0 is known modulo 1 kHz, and the multiple nearest to the expected Doppler is added. With d0 =
  // 950 and expected = -100 the floor gives -1, so the result is -50 Hz.
  const float doppler = 1000.0f * std::floor((expected - d0) / 1000.0f + 0.5f) + d0;
  const double position = CfixCodePosition(k, b, w->interpolationWindow);
  TQkCfixSatResult& r = w->results[aiding.svid];
  r.found = 1;
  // The nearest position at or below the half-sample peak: upIndex 30 gives k itself, 29 gives k -
  // 1.
  r.codeIndex = static_cast<s16>(std::floor((k - 15) + b.upIndex / 2.0));
  // The sum's weights are the satellite's bit window.
  r.codePhase = CfixChips(position, doppler, CfixWeightCentreMs(w->window, length));
  r.doppler = doppler;
  r.snr = static_cast<float>(10.0 * std::log10(static_cast<double>(b.upSnr)));
  // Kept with the result so that the exit rules and the drift estimate can compare it with the
  // measured Doppler.
  r.aidedDoppler = aiding.doppler;
}

int CFixSingleSV(TQkCfixWork* w, const TQkSnapRequest* request, const TQkSatAiding& aiding, float meanError,
                 int length, int samplesPerWord, const TQkSpThresholds* t, const volatile u8* abort) {
  if (!LengthAccepted(length)) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "CFixSingleSV", "aXY");
    return kQkCfixErrBadLength;
  }
  // A span wider than the matrix would make the circular window overlap itself.
  if (length < w->state.dopplerSpan) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "CFixSingleSV", "aXY");
    return kQkCfixErrSpan;
  }
  if (CfixCheckBits(request->wipeOffBits) < 0) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "CFixSingleSV", "aXY");
    return kQkCfixErrDataBits;
  }
  if (Aborted(abort)) return EQkExitMode;
  SetupCFixII(w, aiding.doppler, meanError, length);
  const s8* bits = reinterpret_cast<const s8*>(request->wipeOffBits);
  int rc = FFT_Row_CFixIV(w, length, samplesPerWord, aiding.range, bits, abort);
  if (rc < 0) return rc;
  if (Aborted(abort)) return EQkExitMode;
  prepareGroupsIntegrationII(w, aiding.svid, aiding.doppler, meanError);
  if (Aborted(abort)) return EQkExitMode;
  // The noise level has to be known before the integration, whose peak test uses it, and after the
  // matrix is filled, from which it is taken.
  UpdateNoiseLevel(w, length);
  rc = IntegrateGroupsCFIX(w, length, t, abort);
  if (rc < 0) return rc;
  if (Aborted(abort)) return EQkExitMode;
  // Without an accepted candidate the table holds nothing of this satellite.
  if (rc == 0) return 0;
  AnalayzeResultsCFIX(w, aiding, meanError, length);
  return 0;
}

// Skip test: 1 when the satellite was already found reliably in this snap.
int CFIX_Check_IF_SV_Was_Found(TQkCfixWork* w, const TQkSatAiding& aiding, int length,
                               const TQkSpThresholds* t) {
  TQkCfixState& s = w->state;
  s.dopplerSpan = static_cast<u16>(length);
  const TQkCfixSatResult& r = w->results[aiding.svid];
  // Such a record comes from an earlier CFix run on the same snap, since CFixInitSnap clears the
  // records.
  if (r.snr > t->cfixReliableLevel && r.found > 0) return 1;
  // Half the span, 500 Hz, is enough when the aiding Doppler is flagged as traced or when two
  // satellites have already shown the common error. Otherwise the full 1 kHz is searched.
  if ((aiding.flags & kQkAidingTraceDoppler) != 0 || s.reliableCount > 1) {
    s.dopplerSpan = static_cast<u16>(length / 2);
    ++s.halfSpanCount;
  } else {
    ++s.fullSpanCount;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kLogModule, "CFIX_Check_IF_SV_Was_Found", "aRG,%i", s.dopplerSpan);
  return 0;
}

void NormalizeSNRLongSnap(TQkCfixWork* w, const TQkAidingList& list, int length, const TQkSpThresholds* t) {
  // Runs longer than 64 ms add 7.5 dB to reliable records of earlier runs.
  if (length <= 64) return;
  for (int i = 0; i < list.count && i < kQkAidingEntries; ++i) {
    const int sv = list.entries[i].svid;
    if (sv < 1 || sv > 32) continue;
    TQkCfixSatResult& r = w->results[sv];
    if (r.snr > t->cfixReliableLevel && r.found > 0) r.snr += 7.5f;
  }
  // The detected count starts again for the longer run, while the reliable count carries over.
  w->state.detectedCount = 0;
}

}  // namespace

int CfixExitCriteria(TQkCfixState* s, const TQkCfixSatResult& r, const TQkSpThresholds* t, int searched,
                     int entry, float* meanErrorLocal) {
  if (searched) {
    if (r.snr > t->cfixMinSnr) ++s->detectedCount;
    if (r.snr > t->cfixReliableLevel) {
      ++s->reliableCount;
      // The measured error already contains the drift's share, so keeping the predicted offset as
      // well would count it twice for the next satellites.
      s->driftDopplerOffset = 0.0f;
      s->dopplerErrorSum += r.doppler - r.aidedDoppler;
      // The mean is cut to whole Hz: a sum of 401 over two satellites gives 200.
      const float mean = static_cast<float>(static_cast<int>(s->dopplerErrorSum / s->reliableCount));
      *meanErrorLocal = mean;
      s->meanDopplerError = mean;
    }
  }
  // Ends the search at six reliable or seven detected satellites, or when nothing has been found
  // by list index 5. Skipped satellites add nothing to the counts but still pass through this
  // test.
  return s->reliableCount > 5 || s->detectedCount > 6 ||
         (s->reliableCount == 0 && s->detectedCount == 0 && entry > 4);
}

int getGpsMeas(const TQkSnapRequest* request, TQkCfixWork* w, TQkRawResults* results, float threshold,
               s16* codeIndexList, const TQkSpThresholds* t) {
  results->count = 0;
  float errors[32];
  int errorCount = 0;
  for (int sv = 1; sv <= 32; ++sv) {
    const TQkCfixSatResult& r = w->results[sv];
    // Written as a negation so that an SNR that is not a number is refused too.
    if (r.found != 1 || !(r.snr > threshold)) continue;
    TQkSatMeasurement& m = results->measurements[results->count];
    m.svid = static_cast<s8>(sv);
    m.status = r.snr > t->cfixReliableLevel ? kQkMeasGood : kQkMeasWeak;
    m.codePhase = r.codePhase;
    m.doppler = r.doppler;
    m.snr = r.snr;
    // Runs parallel to the measurements: entry i belongs to measurement i.
    codeIndexList[results->count] = r.codeIndex;
    // Aided minus measured, the reverse of the sign in CfixExitCriteria, because a positive drift
    // lowers the Doppler. The median keeps one false detection from pulling the estimate, and
    // 1575.42 Hz make 1 ppm.
    errors[errorCount++] = r.aidedDoppler - r.doppler;
    ++results->count;
  }
  results->state = results->count > 0 ? 1 : 0;
  results->time = request->snapStart.time;
  float mid = 0.0f;
  median(errors, errorCount, &mid);
  results->driftEstimate = static_cast<float>(mid / (kQkL1Hz / 1e6));
  results->integrationMs = request->requestedLength;
  return 0;
}

int CFix(u32 /*context*/, void* work, u32 /*size*/, const u8* rawSnap, const TQkSnapRequest* request, u16 length,
         TQkRawResults* results, const TQkSpThresholds* thresholds, s16* codeIndexList, u32 flags,
         const volatile u8* abort) {
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "CFix\n");
  if (Aborted(abort)) return EQkExitMode;
  if (!LengthAccepted(length)) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "ValidityCheckShort_CFix", "aRD,%i", length);
    return kQkCfixErrBadLength;
  }
  if (work == nullptr || rawSnap == nullptr || request == nullptr) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "ValidityCheckShort_CFix", "aRB,%i,%i,%i", work != nullptr,
                          rawSnap != nullptr, request != nullptr);
    return kQkCfixErrNullPointer;
  }
  if (results == nullptr || thresholds == nullptr || codeIndexList == nullptr) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "ValidityCheckShort_CFix", "aRA,%i,%i,%i",
                          results != nullptr, thresholds != nullptr, codeIndexList != nullptr);
    return kQkCfixErrNullPointer;
  }
  auto* w = static_cast<TQkCfixWork*>(work);
  TQkCfixState& s = w->state;
  s.fullSpanCount = 0;
  s.halfSpanCount = 0;
  w->rawSnap = rawSnap;
  const int spw = request->sampleFormat == 1 ? 8 : 4;
  std::memset(w->reshaped, 0, sizeof w->reshaped);
  // The corner turn is the same for every satellite and is done once here; the bit windows and
  // FFTs follow per satellite.
  ReshapeRawDataMtrix_PreFFT(rawSnap, w->reshaped, length, 1024 / spw, spw);
  load_interpol_win(w->interpolationWindow);
  // Flag bit 0 lowers the report threshold to 0 dB. It acts on the measurement list, not on the
  // search or its exit rules.
  w->snrThreshold = (flags & 1u) != 0 ? 0.0f : thresholds->cfixMinSnr;
  // Starts with the mean error that earlier runs on this snap have measured, cut to whole Hz as in
  // CfixExitCriteria.
  float meanError = static_cast<float>(static_cast<int>(s.meanDopplerError));
  const TQkAidingList& list = request->aiding;
  NormalizeSNRLongSnap(w, list, length, thresholds);
  const int count = list.count < kQkAidingEntries ? list.count : kQkAidingEntries;
  for (int i = 0; i < count; ++i) {
    Yield(w);
    const TQkSatAiding& a = list.entries[i];
    if (a.svid < 1 || a.svid > 32) {
      qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "CFix", "aRS,%i,%i", i, a.svid);
      continue;
    }
    const int skipped = CFIX_Check_IF_SV_Was_Found(w, a, length, thresholds);
    if (!skipped) {
      if (Aborted(abort)) return EQkExitMode;
      const int rc = CFixSingleSV(w, request, a, meanError, length, spw, thresholds, abort);
      // Other errors have been logged and leave this satellite without a new result, while the
      // search goes on with the next. An abort returns before the measurement list is rebuilt.
      if (rc == EQkExitMode) return EQkExitMode;
    }
    if (Aborted(abort)) return EQkExitMode;
    if (CfixExitCriteria(&s, w->results[a.svid], thresholds, !skipped, i, &meanError)) break;
  }
  // Reads all 32 records, so satellites found by an earlier run on this snap and skipped here are
  // reported as well.
  getGpsMeas(request, w, results, w->snrThreshold, codeIndexList, thresholds);
  return 0;
}
