// Fixed-point complex FFT and IFFT of 4..4096 points (radix-4 stages, radix-8 first pass for
// odd log2 N) on interleaved 16-bit samples, both scaled by 1/N so a block keeps its 16-bit
// range through any chain of transforms, and the dedicated 1024-point inverse transform of the
// non-coherent acquisition. Kernels allocate nothing, keep no state between calls and are
// thread-safe; their only tables are the twiddle tables and the platform transform's context,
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

// Inverse transform of exactly 1024 points scaled by 1/1024 (in and out distinct): built on the
// platform's integer FFT when it is available, else on IFFT(in, out, 10).
void IFFT_1024_neon(const TQkComplexS16* in, TQkComplexS16* out);
// Prepares the platform transform once (called from the math initialisation); 0, or the
// failure code after which IFFT_1024_neon keeps using the radix-4 transform.
int QkFftPlatformInit();
// 1 when IFFT_1024_neon runs on the platform transform.
int QkFftPlatformActive();
