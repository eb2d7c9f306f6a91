// Reference signals of the correlators: GPS C/A codes (IS-GPS-200 3.2.1.3, Table 3-Ia), code
// resampling to 1024 samples per millisecond, complex phasor ramps that wipe a residual
// carrier, and short real windows. Writers fill caller buffers; the only allocation is the
// start-up phasor table of SpExponentCreate. Records: tap1/tap2, sin_table, exponentTable.
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

// G2 code-phase selector taps (stages 1..10) of PRN 1..32, indexed by PRN - 1.
extern const u16 tap1[32];
extern const u16 tap2[32];
// 32766 * sin(2 pi k / 1024) truncated, k = 0..768; cosine is entry k + 256.
extern const s16 sin_table[769];
// Start-up phasor table: 50 interleaved Q13 pairs (null until SpExponentCreate).
extern s16* exponentTable;
extern u32 exponentTableSize;

// The C/A code of PRN 1..32 as 1023 chips, +1 for code bit 1, -1 for 0. Returns 1.
// PRNs outside 1..32 are outside the contract.
int Generate_Cacode1023(int prn, s16 chips[1023]);
// The same code from the module's own copy of the selector tables. Returns 1.
int cacode_find(int prn, s16 chips[1023]);

// Recursive Q14 phasor w = c + js: out[k] = w^(k+2) in Q6 (64 = 1.0); count <= 0 writes nothing.
void Generate_Exp(s32 c, s32 s, int count, TQkComplexS8* out);
void Generate_Exp_Optimized(s32 c, s32 s, int count, TQkComplexS16* out);
// Phasor ramp exp(+j 2 pi i f) with f = (b - (a + 0.5) / 8) / count folded into -0.5..0.5,
// values of sin_table (peak 32766).
void generate_exponent(TQkComplexS16* out, float a, float b, int count);
// Ramp with f = -((x - 0.5) * 1.015625 / a) / count at 1/32 amplitude; returns the phase step.
int Generate_ExponentGen(TQkComplexS16* out, float x, int a, int count);
// out[k] = (in[k] * window[k]) >> 15 per part, count taken as 16 bits; in and out may alias.
void window_gen(const TQkComplexS16* in, const s16* window, TQkComplexS16* out, int count);
// The 32-point Q15 interpolation window.
void load_interpol_win(s16 window[32]);
// Builds / frees exponentTable (tag "SP"); 0 or the allocation / free result.
int SpExponentCreate();
int SpExponentDestroy();

// Routines kept for the software compression model and older paths.
int Interpolate1023_to_1024_1_4Range(const s16 chips[1023], int count, int q, s16* out);
int Generate_Sec(int a, int b, s16 out[1023]);
int Modulu(int a, int m);
void Correlation_Matrix(int chip, int quarter, int step, int count, s32 (*pairs)[2]);
s32 (*MultVec_S32xS8_n(s32 (*iq)[2], const TQkComplexS8* w, int count))[2];
int Quantize_8bit(const s32 (*iq)[2], s8 (*out)[2], int count);
int SpExponetMult(TQkComplexS16* out, const TQkComplexS16* in, int count, int f, int shift);
int load_ConvTable4Bit();
void* load_UnpackTable4Bit(void* p);
