// Services shared by the searches and the modes: the clock-bias consensus check, the noise
// level of a power array away from its peak, block scaling of 16-bit vectors, a float median,
// byte-array shifts, a generic transpose and the code-phase drift of a Doppler. Caller buffers
// only (scratch from the caller's work pad where stated); log lines go to module 10.
// Record: TQkSpMatrixFormat.
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

// Element size and optional work pad of the transpose and the circular shift (by value).
struct TQkSpMatrixFormat {
  s32 elementBytes;
  void* workPad;    // null: no copy, out and in must differ
  u32 workPadSize;  // bytes
};

// Most candidates of the bias check and values of the median (their scratch arrays).
inline constexpr int kSpMaxBiasCandidates = 16;
inline constexpr int kSpMaxMedianValues = 150;

// Consensus of candidate clock biases with the tolerance 1.5: out[1] = (int)b, out[0] = the
// fraction in millionths, truncated. On failure *groupSize = 0, out and the first
// min(count, 16) members zeroed. Returns *groupSize (0 on failure).
int SP_Check_Bias(int ignored, const float* biases, const float* weights, int count, s32* groupSize,
                  s32* members, s32 out[2]);
// Sorts the biases, groups them greedily (a value joins while within threshold of the group's
// first value), takes the largest group and its weighted mean. 0 with *bias, *groupSize and
// members[0..size) (indices into biases, each used once); -1 for a null pointer; -3 for
// count <= 0 or above 16, threshold <= 0, a single candidate, a tie of the two largest
// groups, or a failed mean. members holds count entries.
int SpCheckBias(float* bias, s32* members, s32* groupSize, const float* biases, const float* weights, s16 count,
                float threshold);
// Ascending comparator of the bias sort: 1, -1 or 0.
int Compare(const float* a, const float* b);

// Noise of a circular power array of n cells: the cells from peak + h forward to peak - h
// (h = (n - m) >> 1, both ends included) summed in 64 bits and divided by m. 0; -1 for
// m >= n or m <= 0 (log "c9") or an empty window (log "c8"); -3 for a negative sum ("c7").
// peak in 0..n-1.
int SpNoiseCalc(s32* noise, const s32* power, int n, int peak, int m);
int SpNoiseCalcS16(s32* noise, const s16* power, int n, int peak, int m);
int SpNoiseCalcS64(s64* noise, const s64* power, int n, int peak, int m);

// OR of the magnitudes of count values (|-32768| = 0x8000); 32767 when bit 15 is set.
int max_msb_abs_c(const s16* v, int count);
// Doublings n that bring max_msb_abs_c to 8192 (limit) or more, 0 for an all-zero vector or
// one already there; with mode 32767 the values are shifted left by n in place (16 bits).
int scale_vector_new(s16* v, int count, int mode);
int scale_vector_new2(s16* v, int count, int mode, int limit);
// Median of count values (at most 150) from a sorted copy; even counts give the mean of the
// two middle values. 0 for count 0, or above 150. *out receives it.
float median(const float* v, int count, float* out);

// out = in[shift..bytes) then shift zero bytes; -1 for a null pointer, out == in, shift < 0
// or shift > bytes.
int ShiftArrayLeft(void* out, const void* in, int bytes, int shift);
// out = shift zero bytes then in[0..bytes-shift); the same refusals.
int ShiftArrayRight(void* out, const void* in, int bytes, int shift);
// out[i*cols + j] = in[j*rows + i] (elements of format.elementBytes bytes). With a work pad
// in is copied there first, so out may be in; -3 when the pad is too small; -1 for a null
// pointer or a size below 1.
int SpTranspose(void* out, const void* in, int rows, int cols, TQkSpMatrixFormat format);

// Code drift in C/A chips per millisecond of a Doppler in Hz: -(doppler c / L1) * 0.00341 / 1000
// in single precision. 0, -1 for a null rate.
int RangeMigrationRateCalculate(float* rate, float doppler);
// *out = metres * 0.00341 (C/A chips); 0.
int Meter2Range(float* out, float metres);

// ---- routines nothing in the engine calls ------------------------------------------------

// out[0] = 0, out[i+1] = out[i] toggled when data[i] is 1; count data values, count + 1 out.
void SpDiff2NormalBits(const u8* data, u8* out, int count);
// out[0..count) = in, out[count..a) = 0; -1 when a < count (log "ce").
int SpZeroPadding(s16* out, const s16* in, int count, int a);
// (a - c) / (2 (a + c - 2b)).
float SpParabolicInterpolate(float a, float b, float c);
// The len bits of x XOR (x >> 1), most significant first, one byte per bit.
void SpGrayCode(u8* out, u32 x, int len);
// Copies row a (b halfwords) of a halfword matrix.
void read_dma_col(u16* out, const u16* matrix, int a, int b);
// Each of len bytes repeated a times.
void Stutter(u8* out, const u8* in, int len, int a);
// Calls fn(p, q) count times with p and q advancing by their strides (bytes); -1 for a null
// pointer.
int ObjectFieldGet(int (*fn)(void*, void*), void* p, int pStride, void* q, int qStride, int count);
// Circular shift of count elements (format.elementBytes each) by shift elements toward higher
// indices (negative: lower); a work pad allows out == in. -1 for a null pointer or
// |shift| > count; -3 for a short pad.
int SpCircShift(void* out, const void* in, int count, int shift, TQkSpMatrixFormat format);
// out = in (rows x cols ints) with the (2e+1) x (2f+1) window around (r, c) zeroed, both
// indices wrapping.
void SpNullify(s32* out, const s32* in, int rows, int cols, int r, int c, int e, int f);
// 1 when more than 0.15625 a c of the 2 a b bytes exceed 100 in magnitude.
int SpCompressedSnapOverFlowCheck(const s8* snap, int a, int b, int c);
// Wipes data bits off a strip: sample i is negated when its bit is 1. With differential set the
// bits are differential (SpDiff2NormalBits: bit i of the strip is the running toggle of
// data[0..i-1], so sample 0 keeps its sign).
void SpBitsStripOff(TQkComplexS16* strip, int count, const u8* bits, int differential);
// Squares each sample with the fixed-point complex product at the shift (parts kept to 16 bits).
void SpSquareLaw(TQkComplexS16* out, const TQkComplexS16* in, int count, int shift);
// Frequency of a strip of count samples msPerSample ms apart: data bits wiped when bits is
// not null, parts normalised to 14 bits, zero-padded to 2^log2N samples, FFT, and the
// strongest bin converted to Hz as (1000 / T) * bin / N with 1000 / T in integers, bins from
// N/2 on negative. 0 with *hz; -1 for a null pointer, msPerSample < 1, log2N outside 2..12
// or a strip longer than 2^log2N (log "cm"); -35 when no bin holds power (level 3);
// -108 for a short work pad (2^(log2N+3) bytes).
int SpFrequencyEstimation(float* hz, const TQkComplexS16* strip, int count, int msPerSample, const u8* bits,
                          int differential, int log2N, u8** cursor, u32* remaining);
// Powers I^2 + Q^2 of count samples into pad memory, their maximum and its index, and with
// snr non-null 1000 * 10 log10(max / mean of the lowest 95 %) (milli-dB). 0; -1 for a null
// pointer or count < 1; -108 for a short pad (log "cb").
int SpGetMaxPowerAndSNR(const TQkComplexS16* v, int count, s32* maxPower, s32* index, s32* snr, u8** cursor,
                        u32* remaining);
