// The complex decimator of per-millisecond strips and the range-gate compression helpers: the
// address of a gate in a compressed snap, the inverse code phase in quarter chips, and the
// work size of the software compressor (which the engine takes into its work-pad sizing).
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"
#include "dsp/math_fixed_complex.h"

inline constexpr int kQkDecimateMaxFactor = 10;

// Work bytes of the software compressor: 690296.
u32 CompressRawMngMemSize();

// Complex FIR decimation by factor (1..10) with a rotating phasor: output n is
// sum_k x[n * factor + k] * phasor^k (phasor^0 = 2^shift), each product rounded and shifted
// right by shift. Samples are read through get at in + i * inStep bytes and written through put
// at out + n * outStep; out may be in (the writer never overtakes the reader). A remainder of
// nIn / factor is ignored with a warning "d1L". 0; -1 for a null pointer or a factor outside
// 1..10 ("d1K", checked before anything is divided).
int SpCompressRawDecimate(void* out, const void* in, int nIn, const TQkFixedComplex* phasor,
                          int factor, TQkFixedComplexGetter get, TQkFixedComplexSetter put,
                          int inStep, int outStep, int shift);

// Inverse code phase of chip + quarter / 4 in whole and quarter chips (1024 - x, a whole of
// 1024 becoming 0). Returns 0.
int CompressRawCalculateInvCph(s32* chipOut, s32* quarterOut, s32 chip, s32 quarter);

// Address of gate (of gates) of channel (of channels) in row ms (of msCount) of a compressed
// snap at base. 0; -1 for a null pointer or an index outside 0..count - 1.
int SpCompressRawPointerGet(u8** out, u8* base, int gate, int gates, int channel, int channels,
                            int ms, int msCount);

int CompressRawInit();
int CompressRawFree();
