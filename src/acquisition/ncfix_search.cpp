// Search core of the non-coherent FFT acquisition: grid, code spectra, correlation,
// accumulation, detection and the plain search loop.
#include "acquisition/ncfix_search.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_row_heights.h"
#include "common/gps_constants.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "dsp/codes.h"
#include "dsp/fft.h"
#include "dsp/fft_split.h"
#include "dsp/packing.h"
#include "dsp/code_peak.h"
#include "dsp/interpolation.h"
#include "dsp/lanes_avx2.h"
#include "dsp/vector_kernels.h"
#include "dsp/nc_thresholds.h"

namespace {

constexpr u32 kLogModule = kQkLogModuleSp;
static_assert(kNcfixHeightRows >= kNcfixMaxRows, "the rows' heights cover every weighed sum");
// The single-precision speed of light, as the range-migration rate uses it.
constexpr double kLightSpeed = kQkSpeedOfLightF;
constexpr double kHalfSampleMetres = 146.38304;  // half a sample at 1.024 MHz
constexpr double kNcfixChipsPerSample = 0.99902344;  // 1023 / 1024
constexpr int kOneChunkBlocksN1 = 8;          // 16 rows of 16 KB when N = 1
constexpr int kMaxOneChunkEntries = 7;
constexpr int kNoiseGuard = 10;               // code phases either side of a peak left out
constexpr int kNoiseCells = kNcfixSamples - (2 * kNoiseGuard + 1);  // 1003
constexpr int kNoiseBinsAveraged = 8;
constexpr float kDefaultNoise = 100.0f;
constexpr int kAndroidLogPeriod = 20;
// Probe words of the all-zero snap test (byte offsets).
constexpr u32 kZeroProbes[] = {0, 654, 2094, 3652, 4116};

// Scratch layout (complex s16 units): correlation input and output; code replica build.
constexpr int kCorrColumn = 0;
constexpr int kCorrOutput = 1024;
constexpr int kCodeReplica = 0;      // s16 units
constexpr int kCodeChips = 1024;     // s16 units
constexpr int kCodeComplex = 1024;   // complex units

// The call counter of the search loop lives in the spare bytes of the work area, which the
// caller's pad keeps from call to call.
u32* CallCounter(TQkNcfixWork* work) { return reinterpret_cast<u32*>(work->spare); }

int Wrap1024(int k) { return ((k % kNcfixSamples) + kNcfixSamples) % kNcfixSamples; }

// The code spectra's tags in the spare bytes after the call counter: the satellite number of
// every entry's slot, then a 32-bit hash of the slot's bytes.
constexpr size_t kSpectrumTagAt = 8, kSpectrumHashAt = kSpectrumTagAt + kNcfixMaxEntries + 2;
static_assert(kSpectrumHashAt + 4 * kNcfixMaxEntries <= sizeof(TQkNcfixWork::spare), "the tags fit the spare bytes");
u32 SpectrumHash(const TQkComplexS16* slot) {
  u64 h = 0x9E37'79B9'7F4A'7C15ull;
  const u8* bytes = reinterpret_cast<const u8*>(slot);
  for (size_t i = 0; i < kNcfixSamples * sizeof(TQkComplexS16); i += 8) {
    u64 w;
    std::memcpy(&w, bytes + i, sizeof(w));
    h = (h ^ w) * 0xBF58'476D'1CE4'E5B9ull;
    h ^= h >> 31;
  }
  return static_cast<u32>(h ^ (h >> 32));
}
bool SpectrumKept(const TQkNcfixWork* work, int entry, int svid) {
  if (work->spare[kSpectrumTagAt + entry] != svid) return false;
  u32 hash;
  std::memcpy(&hash, work->spare + kSpectrumHashAt + 4 * entry, sizeof(hash));
  return hash == SpectrumHash(work->codeSpectra[entry]);
}
void KeepSpectrum(TQkNcfixWork* work, int entry, int svid) {
  const u32 hash = SpectrumHash(work->codeSpectra[entry]);
  work->spare[kSpectrumTagAt + entry] = static_cast<u8>(svid);
  std::memcpy(work->spare + kSpectrumHashAt + 4 * entry, &hash, sizeof(hash));
}

int IsOneBit(const TQkSnapRequest* request) { return request->sampleFormat == 1; }

// Exit score of the first n entries: an entry whose svid differs from the previous one adds
// trunc((SNR - LOW-SNR - 0.5) / SLICE) + 1; 1 as soon as N-SLICES is reached.
int ExitScoreReached(int n, const TQkSatMeasurement* results, const TQkNcfixThresholds* t) {
  float score = 0.0f;
  int previous = INT_MIN;
  for (int i = 0; i < n; ++i) {
    if (results[i].svid != previous)
      score += static_cast<float>(static_cast<int>((results[i].snr - t->lowSnr - 0.5f) / t->slice) + 1);
    previous = results[i].svid;
    if (t->nSlices <= score) return 1;
  }
  return 0;
}

void SwapMeasurement(TQkSatMeasurement* a, TQkSatMeasurement* b) {
  std::swap(a->svid, b->svid);
  std::swap(a->status, b->status);
  std::swap(a->codePhase, b->codePhase);
  std::swap(a->doppler, b->doppler);
  std::swap(a->snr, b->snr);
  std::swap(a->integrationMs, b->integrationMs);
}

// The detection of one aiding entry at a detection point, with the thresholds of this length
// written into t (the search loop's own copy; the loop's 1-ms yield is at the top of each
// chunk in NcFix). The code phase of a new measurement is moved back to the snap start (see
// NcfixMigrationResidual).
// raw: the snap's samples (bits per component), for the rows' heights of the chunked search.
void DetectEntry(int entry, const TQkNcfixGrid& grid, TQkNcfixWork* work, const TQkSnapRequest* request,
                 TQkNcfixThresholds* t, int length, int rowsPerChunk, int lastChunk, u16* count,
                 TQkSatMeasurement* results, int cacheMode, const u8* raw, int bits) {
  t->lowSnr = NC_Threshold4NCFIX(length) + (lastChunk ? 0.0f : 3.0f);
  const float aboveNoise = NCFIX_Threshold_dBAboveNoise(length);
  t->smearAboveNoise = NC_Smear_Threshold_Define(length);
  if (CalcSNR_PlusInterpolation(entry, grid, work, request, count, results, t, aboveNoise, cacheMode, length / 16,
                                rowsPerChunk) == 0)
    return;
  // The rows' own heights place the peak in time: with every row of the sum still in the
  // matrix, read there; in the chunked search (one row in the matrix), correlated afresh on
  // the raw samples at the peak's code phase and its bin's frequency.
  float weights[kNcfixMaxRows];
  const int rows = length / 16;
  const int bin = static_cast<int>(work->candidates[0].doppler);
  TQkSatMeasurement* m = &results[*count - 1];
  bool weighed = false;
  if (rows <= kNcfixMaxRows && rowsPerChunk == rows) {
    weighed = NcfixRowWeights(grid, work, entry, bin, static_cast<int>(work->candidates[0].codePhase), rows,
                              weights) == 0;
  } else if (rows <= kNcfixMaxRows && rows > 1 && raw != nullptr) {
    TQkSatMeasurement start = *m;
    NcfixReferToSnapStart(work->rangeMigration, rowsPerChunk, rows, &start);
    weighed = NcfixRowHeights(bits, raw, rows, m->svid, static_cast<double>(start.codePhase) / kNcfixChipsPerSample,
                              NcfixBinFrequency(grid, static_cast<float>(bin)), weights) == 0;
  }
  NcfixReferToSnapStart(work->rangeMigration, rowsPerChunk, rows, m, weighed ? weights : nullptr);
}

// A satellite the chunked search found before its last chunk goes on summing to the snap's end
// in its peak bin and the two beside it, and the last chunk measures it again on the whole sum:
// a detection at half the snap carries sqrt(2) times the code noise of the full sum. The early
// detection still ends the search for it (the other bins stay as they were then). The entry
// keeps its place in the list; its code phase, Doppler, SNR and status are the whole sum's,
// unless the whole sum no longer passes the detection (then the early ones stay).
void SumFoundToTheEnd(int entry, int chunks, int chunk, const TQkSnapRequest* request, TQkNcfixWork* work,
                      float offset, int subBins, TQkComplexS16* cache, int cacheMode, const TQkNcfixThresholds& t,
                      int length, u16 count, TQkSatMeasurement* results, const u8* raw, int bits) {
  const int svid = request->aiding.entries[entry].svid;
  TQkSatMeasurement* m = nullptr;
  for (int k = 0; k < count && m == nullptr; ++k)
    if (results[k].svid == svid) m = &results[k];
  if (m == nullptr) return;
  TQkNcfixGrid grid{};
  if (PrepareVariables(entry, chunks, chunk, &grid, request, work, offset, subBins, cache, cache, cacheMode) < 0)
    return;
  // The bin of the detection: the one whose frequency is nearest the measured Doppler (the
  // interpolation moves it less than half a bin).
  int bin = -1;
  for (int b = 0; b < kNcfixBins; ++b)
    if (grid.flags[b] == 1 &&
        (bin < 0 || std::fabs(NcfixBinFrequency(grid, static_cast<float>(b)) - m->doppler) <
                        std::fabs(NcfixBinFrequency(grid, static_cast<float>(bin)) - m->doppler)))
      bin = b;
  if (bin < 0) return;
  for (int b = 0; b < kNcfixBins; ++b) {
    const int apart = std::abs(b - bin);
    if (apart > 1 && apart < kNcfixBins - 1) grid.flags[b] = 0;
  }
  MultGoldAndIFFT(0, kNcfixBins, 1, grid, work, entry, chunk, 0);
  if (chunk + 1 != chunks) return;
  TQkNcfixThresholds local = t;
  TQkSatMeasurement whole[1]{};
  u16 n = 0;
  DetectEntry(entry, grid, work, request, &local, length, 1, 1, &n, whole, 0, raw, bits);
  if (n == 0 || whole[0].svid != svid) return;
  m->codePhase = whole[0].codePhase;
  m->doppler = whole[0].doppler;
  m->snr = whole[0].snr;
  m->status = whole[0].status;
}

// The Android-log lines of the loop: every 20th call, and a snap whose probe words are all
// zero. Only words inside the integration length are read.
void LogCall(TQkNcfixWork* work, const TQkSnapRequest* request, const u8* raw) {
  u32* counter = CallCounter(work);
  *counter = *counter + 1;
  if (*counter % kAndroidLogPeriod == 0) QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "NcFix");
  const u32 bytes = static_cast<u32>(request->requestedLength) * (IsOneBit(request) ? 256u : 512u);
  int read = 0, zero = 0;
  for (const u32 at : kZeroProbes) {
    if (at + 2 > bytes) continue;
    ++read;
    if ((raw[at] | raw[at + 1]) == 0) ++zero;
  }
  if (read > 0 && zero == read) QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, " &&&&&& maybe all 0 in snap");
}

}  // namespace

void DopplerHypoParameters(int doppler, float drift, TQkNcfixGrid* grid) {
  int k = 0, s = 0;
  DopplerFreq2Rational(kNcfixCarrierHz, drift, doppler, &k, &s);
  grid->kHzFloor = k;
  grid->subBin = s;
  int start = s + 8;
  if (start > kNcfixBins) {
    k += 1;
    start -= kNcfixBins;
  }
  if (start == kNcfixBins) start = kNcfixBins + 1;
  grid->K = k;
  grid->start = start;
}

void Doppler_Bins_4_testing(int start, int subBins, s32 flags[kNcfixBins]) {
  for (int b = 0; b < kNcfixBins; ++b) flags[b] = 1;
  if (subBins >= kNcfixBins) return;
  const int h = (kNcfixBins - subBins - 1) / 2;
  for (int b = start - 2; b >= start - 1 - h; --b) flags[(b + 2 * kNcfixBins) % kNcfixBins] = 0;
  for (int b = start - 1; b <= start + h - 1; ++b) flags[(b + 2 * kNcfixBins) % kNcfixBins] = 0;
}

float NcfixBinFrequency(const TQkNcfixGrid& grid, float b) {
  const int bin = static_cast<int>(std::floor(b + 0.5f));
  const int kPrime = bin + 1 >= grid.start ? grid.K - 1 : grid.K;
  return 1000.0f * static_cast<float>(kPrime) + 62.5f * b;
}

void CalcRangeMigration(float carrier, float drift, int doppler, int rowsPerChunk, int chunks, s32* table) {
  const float product = -carrier * drift;
  const float f = static_cast<float>(doppler) + static_cast<float>(static_cast<double>(product) * 1e-6);
  const float wavelength = static_cast<float>(static_cast<double>(carrier) / kLightSpeed);
  const float rate = static_cast<float>(rowsPerChunk) * 16.0f * 0.001f * f / wavelength;  // m per chunk
  const int sign = rate > 0.0f ? 1 : -1;
  int period = INT_MAX;  // a zero rate never shifts
  if (rate != 0.0f) {
    const double p = kHalfSampleMetres / static_cast<double>(rate) * sign + 0.5;
    period = p >= static_cast<double>(INT_MAX / 4) ? INT_MAX / 4 : static_cast<int>(p);
  }
  long long next = period;
  for (int k = 0; k < chunks; ++k) {
    s32 e = k == 0 ? 0 : table[k - 1];
    if (k == next) {
      e += sign;
      next += 2LL * period;
    }
    table[k] = e;
  }
}

double NcfixMigrationResidual(const s32* table, int rowsPerChunk, int rows, float doppler, const float* weights) {
  if (rows <= 0 || rowsPerChunk <= 0) return 0.0;
  // The code moves f x wavelength metres per second toward earlier samples; a 16-ms row's
  // coherent peak lies where the code is at the row's middle.
  const double samplesPerRow = static_cast<double>(doppler) * (kLightSpeed / static_cast<double>(kNcfixCarrierHz)) *
                               0.016 / (2.0 * kHalfSampleMetres);
  double sum = 0.0, total = 0.0;
  for (int j = 0; j < rows; ++j) {
    const double w = weights != nullptr ? std::max(static_cast<double>(weights[j]), 0.0) : 1.0;
    sum += w * (static_cast<double>(table[j / rowsPerChunk]) - samplesPerRow * (j + 0.5));
    total += w;
  }
  if (!(total > 0.0)) return weights != nullptr ? NcfixMigrationResidual(table, rowsPerChunk, rows, doppler) : 0.0;
  return sum / total;
}

void NcfixReferToSnapStart(const s32* table, int rowsPerChunk, int rows, TQkSatMeasurement* m, const float* weights) {
  const double chips = static_cast<double>(m->codePhase) -
                       NcfixMigrationResidual(table, rowsPerChunk, rows, m->doppler, weights) * kNcfixChipsPerSample;
  m->codePhase = static_cast<float>(std::fmod(std::fmod(chips, 1023.0) + 1023.0, 1023.0));
}

int PrepareVariables(int entry, int chunks, int chunk, TQkNcfixGrid* grid, const TQkSnapRequest* request,
                     TQkNcfixWork* work, float offset, int subBins, const TQkComplexS16* cache,
                     TQkComplexS16* cacheOut, int cacheMode) {
  const TQkSatAiding& aid = request->aiding.entries[entry];
  if (aid.svid < 1 || aid.svid > 32) {
    if (chunk == 0)
      qkxlog_with_arguments(QKLOG_WARNING, kLogModule, "PrepareVariables", "a11Z,%d", static_cast<int>(aid.svid));
    return -1;
  }
  const int d = static_cast<int>(offset + aid.doppler);
  DopplerHypoParameters(d, request->tcxoDrift, grid);
  Doppler_Bins_4_testing(grid->start, subBins, grid->flags);
  const int rowsPerChunk = chunks == 1 ? request->requestedLength / 16 : 1;
  // The work area holds one table: every entry writes its own before it accumulates, or a
  // later chunk would follow the migration of the last entry prepared at chunk 0.
  CalcRangeMigration(kNcfixCarrierHz, request->tcxoDrift, d, rowsPerChunk, chunks, work->rangeMigration);
  if (chunk != 0) return 0;
  TQkComplexS16* slot = work->codeSpectra[entry];
  const int svIndex = aid.svid - 1;
  if (cacheMode >= 2 && cache != nullptr) {
    std::memcpy(slot, cache + svIndex * kNcfixSamples, sizeof(work->codeSpectra[0]));
    return 0;
  }
  // The spectrum depends on the satellite alone, so a slot still holding it (its tag and the
  // hash of its bytes agree) serves the later passes and calls on this work area.
  if (QkDspVectorActive() && SpectrumKept(work, entry, aid.svid)) {
    if (cacheMode == 1 && cacheOut != nullptr)
      std::memcpy(cacheOut + svIndex * kNcfixSamples, slot, sizeof(work->codeSpectra[0]));
    return 0;
  }
  s16* replica = work->scratch.h16 + kCodeReplica;
  s16* chips = work->scratch.h16 + kCodeChips;
  TQkComplexS16* x = work->scratch.c16 + kCodeComplex;
  Generate_Cacode1023(aid.svid, chips);
  shape_code_2048_R_ina(chips, kNcfixSamples, replica, 0.0f);
  // Time-reversed replica: multiplying by its spectrum correlates with the code.
  x[0] = {replica[0], 0};
  for (int n = 1; n < kNcfixSamples; ++n) x[n] = {replica[kNcfixSamples - n], 0};
  FFT10(x, slot);
  KeepSpectrum(work, entry, aid.svid);
  if (cacheMode == 1 && cacheOut != nullptr)
    std::memcpy(cacheOut + svIndex * kNcfixSamples, slot, sizeof(work->codeSpectra[0]));
  return 0;
}

namespace {

// acc[k] = sat16(acc[k] + (v >> shift)) with v = max + 3/8 min of |I|, |Q| (32000 when a part
// is -32768 or v reaches 32768), k < count; branch-free so that the compiler vectorises it.
#if defined(__x86_64__)
// The SSE2 loop below sixteen samples per step (the values put back in sample order before
// they are added); the tail is the caller's.
__attribute__((target("avx2"))) int AddMagnitudeRunAvx2(s16* __restrict acc, const s16* __restrict parts, int count,
                                                          int shift) {
  const __m128i count128 = _mm_cvtsi32_si128(shift);
  int k = 0;
  for (; k + 16 <= count; k += 16) {
    const TQkPartsAvx2 p = QkPartsAvx2(parts + 2 * k);
    const __m256i add = _mm256_permute4x64_epi64(_mm256_sra_epi16(QkMagnitudeFlagAvx2(p), count128), 0xD8);
    __m256i* out = reinterpret_cast<__m256i*>(acc + k);
    _mm256_storeu_si256(out, _mm256_adds_epi16(_mm256_loadu_si256(out), add));
  }
  return k;
}
#endif

void AddMagnitudeRun(s16* __restrict acc, const TQkComplexS16* __restrict corr, int count, int shift) {
  const s16* parts = reinterpret_cast<const s16*>(corr);
  int k = 0;
#if defined(__x86_64__)
  if (QkDspWideActive()) k = AddMagnitudeRunAvx2(acc, parts, count, shift);
#endif
#if defined(__SSE2__)
  // Eight samples per step in 16-bit lanes: a part of -32768 is flagged before its magnitude,
  // 3 min / 8 is the high half of min x 3 x 2^13, and a sum of 32768 or more shows as a
  // negative lane.
  const __m128i minPart = _mm_set1_epi16(-32768), threeEighths = _mm_set1_epi16(3 << 13);
  const __m128i saturated = _mm_set1_epi16(32000);
  const __m128i count128 = _mm_cvtsi32_si128(shift);
  const int vectorEnd = QkDspVectorActive() ? count : 0;
  for (; k + 8 <= vectorEnd; k += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(parts + 2 * k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(parts + 2 * k + 8));
    const __m128i re = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    const __m128i im = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
    const __m128i sRe = _mm_srai_epi16(re, 15), sIm = _mm_srai_epi16(im, 15);
    const __m128i ai = _mm_sub_epi16(_mm_xor_si128(re, sRe), sRe), aq = _mm_sub_epi16(_mm_xor_si128(im, sIm), sIm);
    const __m128i mx = _mm_max_epi16(ai, aq), mn = _mm_min_epi16(ai, aq);
    const __m128i m = _mm_add_epi16(mx, _mm_mulhi_epu16(mn, threeEighths));
    const __m128i flag = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(re, minPart), _mm_cmpeq_epi16(im, minPart)),
                                      _mm_srai_epi16(m, 15));
    const __m128i v = _mm_or_si128(_mm_and_si128(flag, saturated), _mm_andnot_si128(flag, m));
    __m128i* out = reinterpret_cast<__m128i*>(acc + k);
    _mm_storeu_si128(out, _mm_adds_epi16(_mm_loadu_si128(out), _mm_sra_epi16(v, count128)));
  }
#endif
  for (; k < count; ++k) {
    const s32 i = parts[2 * k], q = parts[2 * k + 1];
    const s32 ai = i < 0 ? -i : i, aq = q < 0 ? -q : q;
    const s32 mx = ai > aq ? ai : aq, mn = ai > aq ? aq : ai;
    s32 m = mx + ((3 * mn) >> 3);
    m = mx >= 32768 || m >= 32768 ? 32000 : m;  // |-32768| is the only magnitude of 32768
    s32 sum = acc[k] + (m >> shift);
    sum = sum < 32767 ? sum : 32767;
    acc[k] = static_cast<s16>(sum);  // both terms are at least -32768 + 0
  }
}

}  // namespace

void AddCol_16(s16* acc, const TQkComplexS16* corr, int u, int shift) {
  if (u == 0 && shift == 0) {
    AddCol_16Util1024_neon(acc, corr);
    return;
  }
  // Shifted and migrated sums saturate like the plain path instead of wrapping: a wrapped
  // accumulator would turn the strongest peak into the weakest value. acc[k] takes
  // corr[k - u mod 1024]: two contiguous runs, each vectorised.
  const int r = Wrap1024(u);
  AddMagnitudeRun(acc, corr + (kNcfixSamples - r), r, shift);
  AddMagnitudeRun(acc + r, corr, kNcfixSamples - r, shift);
}

void MultGoldAndIFFT(int firstBin, int lastBin, int rows, const TQkNcfixGrid& grid, TQkNcfixWork* work,
                     int entry, int chunk, int shift) {
  const u8* matrix = NcfixMatrix(work);
  s16* accs = NcfixAccumulators(work, entry);
  TQkComplexS16* column = work->scratch.c16 + kCorrColumn;
  TQkComplexS16* corr = work->scratch.c16 + kCorrOutput;
  const int u = work->rangeMigration[chunk];
  for (int b = firstBin + 1; b <= lastBin; ++b) {
    if (grid.flags[b - 1] != 1) continue;
    s16* acc = accs + kNcfixSamples * (b - 1);
    if (chunk == 0) std::memset(acc, 0, kNcfixSamples * sizeof(s16));
    const int w = b < grid.start ? -grid.K : 1 - grid.K;
    for (int row = 0; row < rows; ++row) {
      const int col = (b - 1) + kNcfixBins * row;
      // The split transform sums the magnitudes as it narrows the transform's output.
      if (QkCorrelateAddSplit1024(matrix + kNcfixColumnBytes * col, static_cast<s16>(w), work->codeSpectra[entry], acc,
                                  u, shift) == EQkOk)
        continue;
      UnpackMultIFFT_1024(matrix, col, static_cast<s16>(w), work->codeSpectra[entry], column, corr);
      AddCol_16(acc, corr, u, shift);
    }
  }
}

int NcfixRowWeights(const TQkNcfixGrid& grid, TQkNcfixWork* work, int entry, int bin, int index, int rows,
                    float* weights) {
  if (bin < 0 || bin >= kNcfixBins || index < 0 || index >= kNcfixSamples || rows <= 0 || rows > kNcfixMaxRows)
    return EQkInvalidArgument;
  if (grid.flags[bin] != 1) return EQkInvalidArgument;
  const u8* matrix = NcfixMatrix(work);
  TQkComplexS16* column = work->scratch.c16 + kCorrColumn;
  TQkComplexS16* corr = work->scratch.c16 + kCorrOutput;
  const int b = bin + 1;  // the accumulation's count of bins from 1
  const int w = b < grid.start ? -grid.K : 1 - grid.K;
  const int at = Wrap1024(index - work->rangeMigration[0]);
  const auto magnitude = [](const TQkComplexS16& v) {
    const int i = std::abs(static_cast<int>(v.I)), q = std::abs(static_cast<int>(v.Q));
    return static_cast<float>(std::max(i, q)) + 0.375f * static_cast<float>(std::min(i, q));
  };
  for (int row = 0; row < rows; ++row) {
    UnpackMultIFFT_1024(matrix, bin + kNcfixBins * row, static_cast<s16>(w), work->codeSpectra[entry], column, corr);
    weights[row] = magnitude(corr[Wrap1024(at - 1)]) + magnitude(corr[at]) + magnitude(corr[Wrap1024(at + 1)]);
  }
  return 0;
}

int Max_Indx(const s16* values, int n) {
  int at = 0;
#if defined(__SSE2__)
  // The largest value first (eight lanes, then across them), then its first place.
  if (QkDspVectorActive() && n >= 8) {
    const auto load = [values](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k)); };
    __m128i best = load(0);
    int k = 8;
    for (; k + 8 <= n; k += 8) best = _mm_max_epi16(best, load(k));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 8));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 4));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 2));
    s16 top = static_cast<s16>(_mm_cvtsi128_si32(best));
    for (; k < n; ++k) top = std::max(top, values[k]);
    const __m128i wanted = _mm_set1_epi16(top);
    for (k = 0; k + 8 <= n; k += 8) {
      const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(load(k), wanted));
      if (mask != 0) return k + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
    }
    for (; k < n; ++k)
      if (values[k] == top) return k;
  }
#endif
  for (int k = 1; k < n; ++k)
    if (values[k] > values[at]) at = k;
  return at;
}

namespace {

// The shared peak search: per-bin noise or the stored noise of the satellite.
int PeakSearch(int entry, const TQkNcfixGrid& grid, TQkNcfixWork* work, int svid, const TQkNcfixThresholds* t,
               float dBAboveNoise, int cacheMode, bool storedNoise) {
  const s16* accs = NcfixAccumulators(work, entry);
  int peakAt[kNcfixBins] = {};
  double peak[kNcfixBins] = {};
  double noise[kNcfixBins] = {};
  bool open[kNcfixBins] = {};
  double stored = storedNoise ? work->noise[svid - 1] : 0.0;
  if (storedNoise && stored <= 0.0) stored = kDefaultNoise;
  for (int b = 0; b < kNcfixBins; ++b) {
    if (grid.flags[b] != 1) continue;
    const s16* acc = accs + kNcfixSamples * b;
    peakAt[b] = Max_Indx(acc, kNcfixSamples);
    peak[b] = acc[peakAt[b]];
    open[b] = true;
    if (storedNoise) {
      noise[b] = stored;
      continue;
    }
    s64 sum = 0;
    for (int k = 0; k < kNcfixSamples; ++k) sum += acc[k];
    for (int k = -kNoiseGuard; k <= kNoiseGuard; ++k) sum -= acc[Wrap1024(peakAt[b] + k)];
    const s64 mean = sum / kNoiseCells;
    noise[b] = static_cast<double>(mean * mean);
  }
  if (!storedNoise && cacheMode == 1) {
    double positive[kNcfixBins];
    int n = 0;
    for (int b = 0; b < kNcfixBins; ++b)
      if (open[b] && noise[b] > 0.0) positive[n++] = noise[b];
    std::sort(positive, positive + n);
    double mean = 0.0;
    const int used = std::min(n, kNoiseBinsAveraged);
    for (int i = 0; i < used; ++i) mean += positive[i];
    mean = used > 0 ? mean / used : 0.0;
    work->noise[svid - 1] = static_cast<float>(mean <= 0.0 ? kDefaultNoise : mean);
  }
  for (int attempt = 0; attempt < kNcfixCandidates; ++attempt) {
    int best = -1;
    for (int b = 0; b < kNcfixBins; ++b)
      if (open[b] && (best < 0 || peak[b] > peak[best])) best = b;
    if (best < 0) return 0;
    const double m = noise[best];
    if (m <= 0.0) return 0;
    const double snr = 10.0 * std::log10(peak[best] * peak[best] / m);
    if (storedNoise)
      qkxlog_with_arguments(QKLOG_DEBUG3, kLogModule, "CalcSNR16BitReq", "x2y,%f,%f,%f", snr,
                            static_cast<double>(t->lowSnr), std::log2(std::max(peak[best], 1.0)));
    else
      qkxlog_with_arguments(QKLOG_DEBUG3, kLogModule, "CalcSNR16Bit", "a11S,%f,%f,%f", snr,
                            static_cast<double>(t->lowSnr), std::log2(std::max(peak[best], 1.0)));
    open[best] = false;
    if (!(snr > t->lowSnr)) return 0;
    const double level = std::sqrt(std::max(peak[best] * peak[best] * std::pow(10.0, -0.1 * t->smearBelowPeak),
                                            m * std::pow(10.0, 0.1 * dBAboveNoise)));
    const s16* acc = accs + kNcfixSamples * best;
    int above = 0;
    for (int k = 0; k < kNcfixSamples; ++k)
      if (acc[k] > level) ++above;
    if (t->smearPoints > static_cast<float>(above)) {
      TQkSatMeasurement& c = work->candidates[0];
      c = {};
      c.svid = static_cast<s8>(svid);
      c.codePhase = static_cast<float>(peakAt[best]);
      c.doppler = static_cast<float>(best);
      c.snr = static_cast<float>(snr);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int CalcSNR16Bit(int entry, const TQkNcfixGrid& grid, TQkNcfixWork* work, int svid, const TQkNcfixThresholds* t,
                 float dBAboveNoise, int cacheMode) {
  return PeakSearch(entry, grid, work, svid, t, dBAboveNoise, cacheMode, false);
}

int CalcSNR16BitRep(int entry, const TQkNcfixGrid& grid, TQkNcfixWork* work, int svid,
                    const TQkNcfixThresholds* t, float dBAboveNoise) {
  return PeakSearch(entry, grid, work, svid, t, dBAboveNoise, 2, true);
}

float RangeInterpolate(int index, const s16* values, double noise, int sums, int svid, const float* smear,
                       int smearCount) {
  const double ym = values[Wrap1024(index - 1)], y0 = values[index], yp = values[Wrap1024(index + 1)];
  TCodePeakSides sides{};
  const bool known = CodePeakSidesOf(svid, &sides) == 0;
  float code = static_cast<float>(index) +
               CodePeakOffset(ym, y0, yp, noise, sums, known ? &sides : nullptr, smear, smearCount);
  if (code < 0.0f) code += 1024.0f;
  if (code > 1024.0f) code -= 1024.0f;
  return code;
}

int CalcSNR_PlusInterpolation(int entry, const TQkNcfixGrid& grid, TQkNcfixWork* work, const TQkSnapRequest* request,
                              u16* count, TQkSatMeasurement* results, const TQkNcfixThresholds* t,
                              float dBAboveNoise, int cacheMode, int sums, int rowsPerChunk) {
  const int svid = request->aiding.entries[entry].svid;
  const int found = cacheMode >= 2 ? CalcSNR16BitRep(entry, grid, work, svid, t, dBAboveNoise)
                                   : CalcSNR16Bit(entry, grid, work, svid, t, dBAboveNoise, cacheMode);
  if (found == 0) return 0;
  const TQkSatMeasurement& c = work->candidates[0];
  const int index = static_cast<int>(c.codePhase);
  const int b = static_cast<int>(c.doppler);
  const s16* accs = NcfixAccumulators(work, entry);
  // The bin's mean level away from the peak, from the detection's SNR = peak^2 / level^2.
  const s16* peakBin = accs + kNcfixSamples * b;
  const double level = peakBin[index] * std::pow(10.0, -0.05 * static_cast<double>(c.snr));
  // Frequency neighbours of bin b: the grid runs from bin start - 1 (lowest, K - 1) up through
  // bin 15 and on from bin 0 to bin start - 2 (highest, K); the ends have no outer neighbour.
  const int lowest = (grid.start - 1) % kNcfixBins, highest = (grid.start - 2 + kNcfixBins) % kNcfixBins;
  const int lower = b == lowest ? b : (b + kNcfixBins - 1) % kNcfixBins;
  const int upper = b == highest ? b : (b + 1) % kNcfixBins;
  float offset = 0.0f;
  if (lower != b && upper != b && grid.flags[lower] == 1 && grid.flags[upper] == 1) {
    const auto root = [](double v) { return std::pow(std::max(v, 0.0), 0.25); };
    offset = std::clamp(Interpolate_3(root(accs[kNcfixSamples * lower + index]), root(accs[kNcfixSamples * b + index]),
                                      root(accs[kNcfixSamples * upper + index])),
                        -0.5f, 0.5f);
  }
  const int kPrime = grid.start <= b + 1 ? grid.K - 1 : grid.K;
  const float doppler = 1000.0f * static_cast<float>(kPrime) + 62.5f * (static_cast<float>(b) + offset);
  // Where the code sat in each row against the sum's whole-sample moves: the peak's smear.
  float smear[kNcfixMaxRows];
  const int rows = rowsPerChunk > 0 ? std::min(sums, kNcfixMaxRows) : 0;
  const double samplesPerRow = static_cast<double>(doppler) * (kLightSpeed / static_cast<double>(kNcfixCarrierHz)) *
                               0.016 / (2.0 * kHalfSampleMetres);
  for (int j = 0; j < rows; ++j)
    smear[j] = static_cast<float>(work->rangeMigration[j / rowsPerChunk] - samplesPerRow * (j + 0.5));
  const float code = RangeInterpolate(index, peakBin, level, sums, svid, rows > 0 ? smear : nullptr, rows);
  TQkSatMeasurement& out = results[*count];
  out.svid = static_cast<s8>(svid);
  out.status = c.snr > t->lowSnr + 2.0f ? kQkMeasGood : kQkMeasWeak;
  out.codePhase = code * static_cast<float>(kNcfixChipsPerSample);
  out.doppler = doppler;
  out.snr = c.snr;
  *count = static_cast<u16>(*count + 1);
  return 1;
}

int TestExitCriteria(int chunk, int chunks, int /*unused*/) {
  const int n = chunk + 1;
  return (n == chunks || n == 8 || n == 16 || n == 32 || n == 64 || n == 96 || n == 128 || n == 256) ? 1 : 0;
}

int NCFixExitCriteria(u16 count, const TQkSatMeasurement* results, const TQkNcfixThresholds* t) {
  qkxlog_with_arguments(QKLOG_DEBUG2, kLogModule, "NCFixExitCriteria", "aUF,%i", static_cast<int>(count));
  for (int i = 0; i < count; ++i)
    qkxlog_with_arguments(QKLOG_DEBUG2, kLogModule, "NCFixExitCriteria", "aUE,%i,%4.4f,%4.4f,%4.4f",
                          static_cast<int>(results[i].svid), static_cast<double>(results[i].codePhase),
                          static_cast<double>(results[i].doppler), static_cast<double>(results[i].snr));
  if (count == 0) return 0;
  return ExitScoreReached(count, results, t);
}

void UpdateSVList(u16* count, TQkSatMeasurement* results, const TQkNcfixThresholds* t) {
  const int n = *count;
  for (int i = 0; i < n; ++i) {
    int best = i;
    for (int j = i + 1; j < n; ++j)
      if (results[j].snr > results[best].snr && results[j].snr > -10.0f) best = j;
    if (best != i) SwapMeasurement(&results[i], &results[best]);
  }
  int cut = n;
  for (int i = 1; i <= n; ++i)
    if (ExitScoreReached(i, results, t)) {
      cut = i;
      break;
    }
  *count = static_cast<u16>((t->nSlices < 20.0f && cut > 4) ? 5 : cut);
}

int SV_Was_Found(int svid, u16 count, const TQkSatMeasurement* results) {
  for (int i = 0; i < count; ++i)
    if (results[i].svid == svid) return 1;
  return 0;
}

int NCFixTestValidityInternal(const TQkSnapRequest* request, int mode, int maxMs) {
  const int entries = request->aiding.count;
  if (mode == kNcfixModeChunked) {
    if (entries > kNcfixMaxEntries) {
      qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "NCFixTestValidityInternal", "a11R,%i,%i", entries,
                            kNcfixMaxEntries);
      return 0;
    }
    return 1;
  }
  if (entries > kMaxOneChunkEntries) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "NCFixTestValidityInternal", "a11R,%i,%i", entries,
                          kMaxOneChunkEntries);
    return 0;
  }
  if (request->requestedLength > maxMs) {
    qkxlog_with_arguments(QKLOG_FATAL, kLogModule, "NCFixTestValidityInternal", "a11Q,%i,%i",
                          static_cast<int>(request->requestedLength), maxMs);
    return 0;
  }
  return 1;
}

u32 NcfixOneChunkMatrixBytes(const TQkNcfixThresholds* thresholds) {
  return static_cast<u32>(thresholds->profiles == 1 ? kOneChunkBlocksN1 : thresholds->profiles) * kNcfixBlockBytes;
}

int NcFix(const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile, int* /*retry*/,
          const float* offset, int mode, const TQkNcfixThresholds* thresholds, int subBins, u16* count,
          TQkSatMeasurement* results, u8* /*flag*/, TQkComplexS16* cache, s16 cacheMode,
          const TQkNcfixRowStore* store, bool yields) {
  LogCall(work, request, raw);
  if (NCFixTestValidityInternal(request, mode, thresholds->oneChunkMaxMs) == 0) return -1;
  // The detection points move the SNR thresholds with the length integrated so far; they do
  // so on a copy, so the caller's thresholds stay as they were handed in.
  TQkNcfixThresholds local = *thresholds;
  const int ms = request->requestedLength;
  const bool chunked = mode == kNcfixModeChunked;
  const int rows = chunked ? 1 : ms / 16;
  const int chunks = chunked ? ms / 16 : 1;
  const int matrixBlocks =
      chunked ? 1 : static_cast<int>(NcfixOneChunkMatrixBytes(thresholds) / kNcfixBlockBytes);
  if (NcfixWorkAttach(work, profile, profile + static_cast<size_t>(matrixBlocks) * kNcfixBlockBytes) < 0) return -1;
  const int entries = std::min<int>(request->aiding.count, kNcfixMaxEntries);
  const u32 chunkBytes = static_cast<u32>(rows) * (IsOneBit(request) ? 4096u : 8192u);
  for (int c = 0; c < chunks; ++c) {
    const int length = (c + 1) * 16 * rows;
    if (yields) QkTimeSleep(1000);
    const int detect = TestExitCriteria(c, chunks, 0);
    if (chunked) {
      NcfixPackRow(IsOneBit(request) ? 1 : 2, c, raw, work, store);
    } else if (mode != kNcfixModeReuse) {
      work->rowShift = kNcfixShiftUndetermined;
      work->colShift = kNcfixShiftUndetermined;
      if (IsOneBit(request))
        RowFFT16(rows, raw + c * chunkBytes, work);
      else
        RowFFT16_2Bit(rows, raw + c * chunkBytes, work);
      PrepareFFT1KForAllSVs(rows, work);
    }
    for (int i = 0; i < entries; ++i) {
      const int svid = request->aiding.entries[i].svid;
      qkxlog_with_arguments(QKLOG_DEBUG3, kLogModule, "NcFix", "a11Y,%i", svid);
      if (SV_Was_Found(svid, *count, results)) {
        if (chunked)
          SumFoundToTheEnd(i, chunks, c, request, work, *offset, subBins, cache, cacheMode, local, length, *count,
                           results, raw, IsOneBit(request) ? 1 : 2);
        continue;
      }
      TQkNcfixGrid grid{};
      if (PrepareVariables(i, chunks, c, &grid, request, work, *offset, subBins, cache, cache, cacheMode) < 0)
        continue;
      MultGoldAndIFFT(0, kNcfixBins, rows, grid, work, i, c, 0);
      if (detect)
        DetectEntry(i, grid, work, request, &local, length, rows, c + 1 == chunks, count, results, cacheMode, raw,
                    IsOneBit(request) ? 1 : 2);
    }
    if (detect) {
      qkxlog_with_arguments(QKLOG_DEBUG3, kLogModule, "NcFix", "a11V,%i", c);
      if (NCFixExitCriteria(*count, results, &local) == 1) break;
    }
  }
  if (chunked) UpdateSVList(count, results, &local);
  return 0;
}

int NCFixProcessChunk(void* /*context*/, const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile,
                      TQkNcfixThresholds* thresholds, void* spare, int subBins, u16* count,
                      TQkSatMeasurement* results, u8* flag, float* offset, int mode, TQkComplexS16* cache,
                      s16 cacheMode) {
  const auto* store = static_cast<const TQkNcfixRowStore*>(spare);
  const float x = *offset;
  int retry = x != 0.0f ? 1 : 0;
  *count = 0;
  *flag = 0;
  int rc = NcFix(request, raw, work, profile, &retry, offset, mode, thresholds, subBins, count, results, flag, cache,
                 cacheMode, store);
  if (rc == 0 && retry == 1 && static_cast<int>(x) == 0)
    rc = NcFix(request, raw, work, profile, &retry, offset, mode, thresholds, subBins, count, results, flag, cache,
               cacheMode);
  if (rc < 0) return rc;
  if (static_cast<int>(x) != 0) return 1;
  // A zero offset: passes at +1000 and -1000 Hz and at 0 again on the matrix already built;
  // each restarts the list, the last one is returned.
  const float passes[3] = {1000.0f, -1000.0f, 0.0f};
  for (const float p : passes) {
    *offset = p;
    *count = 0;
    *flag = 0;
    rc = NcFix(request, raw, work, profile, &retry, offset, kNcfixModeReuse, thresholds, subBins, count, results, flag,
               cache, cacheMode, store);
    if (rc < 0) return rc;
  }
  return 1;
}
