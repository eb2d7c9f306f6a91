// Bit synchronisation: where the 20-ms navigation-data bits of one satellite begin in a strip of
// per-millisecond (or per-2-ms) correlator values. Edge hypotheses are scored by the coherent
// 20-ms window sums over three segments of the strip, each under five carrier hypotheses around
// the residual Doppler; the best circular metric is interpolated to a sub-sample edge and
// judged by a quality test. Also the size and set-up of the shared bit-detection work area.
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

inline constexpr u32 kQkBitSyncMemSize = 18960;
inline constexpr u32 kQkBitDetectMngHeaderBytes = 27960;
inline constexpr int kQkBitSyncMaxHypotheses = 20;

u32 BitSync_MemSize();
// max(BitSync_MemSize(), BitDetectMemSize(), SpSvDataMemSize()) + the 27960-byte header,
// rounded up to 8: 47488.
u32 BitDetectMngMemSize();
// Stores in the first word of the manager work the address 27960 bytes past its start (as a
// pointer-wide word). size is not used. 0; -1 for null.
int BitDetectInit(void* managerWork, u32 size);
// The address BitDetectInit stored.
void* BitDetectScratch(void* managerWork);

// Bit-edge position in ms from the strip start (0..20) of a strip of signed 8-bit (I, Q) pairs,
// one per msPerSample ms, spanMs long, with the residual carrier residualDopplerHz. svid and
// kind are not used. *quality: 0 when the peak passed the quality test, 1 when not. Failures
// give 0.0 with a log line: msPerSample 0 ("aRr", quality untouched); a strip shorter than the
// search, a residual that is no number, null pointers or more than 20 ms per sample ("aRs",
// quality 1); a failed rotation ("aRq").
float BitSync(const u8* strip, int svid, int kind, float residualDopplerHz, int spanMs,
              int msPerSample, void* work, s16* quality);

// The search over the first n samples with `hypotheses` edge positions per bit; *result the
// edge in ms. Bit 0 of flags: interpolate the peak (else the plain largest metric, no quality).
// 0, or the rotation's negative code (logged).
int RunBitSyncHyp(float* result, int n, int unused1, int unused2, float residualDopplerHz,
                  int hypotheses, int unused3, int msPerSample, void* work, const u8* strip,
                  int flags, s16* quality);
// Sum over samples 0 .. n - hypotheses - 1 of max(|I|,|Q|) + (3 min(|I|,|Q|) >> 3).
int CalcMPower(const TQkComplexS16* samples, int n, int hypotheses);
// Two-line intersection of the circular metric around maxIndex: *position in samples (may fall
// below 0), and the quality flag of CalcQualBitSync.
int BitSyncInterpolateMaxPeakHighRes(int hypotheses, const s32* metric, s32 maxValue, int maxIndex,
                                     int mPower, float* position);
// 0 when the peak stands above the floor by the threshold of the power ratio, else 1 ("aRw").
int CalcQualBitSync(int hypotheses, const s32* metric, int maxIndex, int mPower, double slope1,
                    double intercept1, float position);
