// Fixed-point complex FFT and IFFT of 4..4096 points (radix-4 stages, radix-8 first pass for
// odd log2 N) on interleaved 16-bit samples, both scaled by 1/N so a block keeps its 16-bit
// range through any chain of transforms, and the dedicated 1024-point inverse transform of the
// non-coherent acquisition. Kernels allocate nothing, keep no state between calls and are
// thread-safe; their only tables are the twiddle tables and the platform transform's contexts,
// built once at init and read-only afterwards.
// Records: TRIG_TABLE, TRIG_TABLE_8 (Q14 twiddles stored as (cos - sin, sin)).
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

// One twiddle row: the pairs (cos phi - sin phi, sin phi) in Q14 for p = 2k, k, 3k.
struct TQkTrigRow {
  s16 pair[3][2];
};
static_assert(sizeof(TQkTrigRow) == 12);

inline constexpr int kQkTrigRows = 1364;   // m = 4, 16, 64, 256, 1024
inline constexpr int kQkTrigRows8 = 680;   // m = 8, 32, 128, 512
inline constexpr s16 T_Q14R_RAD8 = 11585;  // sqrt(1/2) in Q14

struct TQkTrigTable {
  u32 maxPoints;  // 4096: the largest transform accepted
  TQkTrigRow rows[kQkTrigRows];
};
struct TQkTrigTable8 {
  u32 maxPoints;
  TQkTrigRow rows[kQkTrigRows8];
};

extern const TQkTrigTable TRIG_TABLE;
extern const TQkTrigTable8 TRIG_TABLE_8;

// Forward transform: out[k] = (1/N) sum in[n] exp(-j 2 pi n k / N), natural order.
// in and out distinct, N = 2^log2N samples each; in is only read.
// Returns 0, or 1 (nothing written) for log2N outside 2..12.
// Inputs must keep |z| < 2^15; sums wrap in 32 bits, results keep their low 16 bits.
int FFT(const TQkComplexS16* in, TQkComplexS16* out, int log2N);
// Inverse transform: out[k] = (1/N) sum in[n] exp(+j 2 pi n k / N); same rules as FFT.
int IFFT(const TQkComplexS16* in, TQkComplexS16* out, int log2N);
// FFT of 1024 points.
int FFT10(const TQkComplexS16* in, TQkComplexS16* out);
// The same transforms one sample at a time, without the vector units: the reference FFT and
// IFFT match bit for bit (tests and benchmarks compare against it).
int FFTOneLane(const TQkComplexS16* in, TQkComplexS16* out, int log2N);
int IFFTOneLane(const TQkComplexS16* in, TQkComplexS16* out, int log2N);
// Selects the vector paths of the transforms and kernels (use != 0, the default) or their
// one-sample loops (bit for bit the same results), so that benchmarks can run both in one
// process; returns the previous choice.
int QkDspVectorSelect(int use);
int QkDspVectorActive();
// Selects the wider (AVX2) vector paths where the processor has them (use != 0, the default)
// or the baseline ones (bit for bit the same results); returns the previous choice. Active: 1
// when the processor has them, they are selected and the vector paths are.
int QkDspWideSelect(int use);
int QkDspWideActive();

// Inverse transform of exactly 1024 points scaled by 1/1024 (in and out distinct): on the
// platform's float transform when it is prepared and selected, else on IFFT(in, out, 10).
void IFFT_1024_neon(const TQkComplexS16* in, TQkComplexS16* out);

// The correlation of the packed column `column` of matrix (rotated by m samples) with a code
// spectrum, inverse-transformed into corr: bit for bit SIMD_UnpackCol16_neon(matrix, scratch,
// column, 0, m), CmplxMult_16Bitx16Bit_result_16Bit_neon(scratch, code, 1024) and
// IFFT_1024_neon(scratch, corr), in one pass per side of the transform where the wide paths
// are active; where the split transform is active (QkFftSplitActive) the transform is that one,
// whose rounding differs from the platform one within the float rounding. scratch (1024
// samples) is left undefined.
void UnpackMultIFFT_1024(const u8* matrix, int column, s16 m, const TQkComplexS16* code, TQkComplexS16* scratch,
                         TQkComplexS16* corr);

// The platform transform: libavutil's single-precision FFT on 64-byte aligned blocks of the
// caller's work pad, with vectorised conversions. Its rounding is the float transform's (within
// a unit of the exact result for |z| < 2^15), not the radix-4 one, so it serves the callers that
// need only the 1/N scaling, the natural order and the 16-bit range; results saturate at the
// 16-bit limits.
// One block of 2^log2N complex floats.
inline constexpr u32 QkFftPadBlockBytes(int log2N) { return 8u << log2N; }
// Work pad of one platform transform: two blocks and the slack that aligns the first.
inline constexpr u32 QkFftPlatformPadBytes(int log2N) { return 2 * QkFftPadBlockBytes(log2N) + 64u; }
// out = (1/N) sum in[n] exp(-/+ j 2 pi n k / N) (inverse != 0: +), N = 2^log2N, log2N 2..12.
// 0; EQkNotSupported before a successful init; EQkInvalidArgument for a size outside 2..12, a
// null buffer or a pad below QkFftPlatformPadBytes(log2N). Nothing is written on an error.
int QkFftPlatform(const TQkComplexS16* in, TQkComplexS16* out, int log2N, int inverse, void* pad, u32 padBytes);
// Prepares the platform transform once (called from the math initialisation); 0, or the
// failure code after which IFFT_1024_neon keeps using the radix-4 transform.
int QkFftPlatformInit();
// 1 when IFFT_1024_neon runs on the platform transform (prepared and selected).
int QkFftPlatformActive();
// Selects the platform transform (use != 0, the default) or the radix-4 one for IFFT_1024_neon,
// so tests and benchmarks can run both paths in one process; returns the previous choice.
int QkFftPlatformSelect(int use);
