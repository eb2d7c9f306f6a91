// Navigation-bit detection on one satellite strip that starts at a data-bit edge. The residual
// carrier's frequency and phase come from the strip itself (square law, zero padding, 1024-point
// FFT); a Costas loop (band-pass pre-filter, discriminator, second-order loop filter, NCO) then
// tracks the carrier sample by sample, each bit is integrated coherently against it, and the
// bit's phase and the spread of the last six phases give a soft quality from a fixed table.
// The output holds differential bits (1 where consecutive bits differ) with the smaller quality
// of the two bits.
//
// The loop constants and the pre-filter adaptation live in one record per process; a detection
// holds the process lock for its whole run, so callers on different threads take turns, and the
// adaptation counter carries from one call to the next.
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"
#include "records/bit_detect.h"

inline constexpr u32 kQkBitDetectMemSize = 19528;
inline constexpr int kQkBitDetectMinSamples = 32;
inline constexpr int kQkBitDetectTaps = 5;
inline constexpr int kQkLlrWindow = 6;
inline constexpr int kQkLlrRows = 18;
inline constexpr int kQkLlrColumns = 9;
inline constexpr s32 kQkHalfPiQ12 = 6433;  // the largest bit angle, pi/2 in Q12

// Quality of a bit by its angle bin (rows) and the spread bin of the last six angles (columns).
extern const s8 LLRTable[kQkLlrRows * kQkLlrColumns];

u32 BitDetectMemSize();

// Detects the bits of params' strip into out. format 1: differential bits and minimum qualities,
// count B - 1 (B = ceil(N / S)); other formats: the older layout of L entries from bit 12 on,
// count L + 12. out's arrays are the caller's; a null one is carved from the work area (valid
// until the work is reused). 0; -27 for N below 32 ("aWl"); -3 when a stage failed (logged)
// or for null pointers, S below 1 or a residual that is no number ("aWj").
int BitDetectMngr(void* work, u32 workSize, const TQkBitDetectParams* params, int format,
                  TQkBitDetectOutput* out);

// ---- stages (exposed for their checks) ---------------------------------------------------

struct TQkBitDetectNco {
  u32 phase;            // 2^-16 cycle, 0 .. 65535
  double sampleRate;    // Hz
  u32 frequency;        // 2^-16 cycle per sample
  s32 phaseBits;        // 16
  s32 shift;            // 8: phase bits minus table bits
  s32 tableBits;        // 8
  s32 modulus;          // 65536
  s32 radiansToTable;   // 41722 = round(1024 x 256 / (2 pi))
  s32 sixteen;
  s32 ten;
  const TQkFixedComplex* table;
  s32 tableSize;        // 256
  s32 tableQ;           // 15
};

// The phasor of the NCO's phase in Q(q). 0; -3 ("aXP") for an index outside the table.
int GetNCO(TQkFixedComplex* phasor, const TQkBitDetectNco* nco, int q);
// Adds phase (radians in Q(q), q <= 12) to the NCO phase, wrapped into 0 .. 65535. 0; -1
// ("aXN") when 16 - q <= 3; -3 ("aXM") when still out of range.
int NCOAddPhase(TQkBitDetectNco* nco, s32 phase, int q);
// Moves the base taps to freq (Q12 cycles per sample) with the centre tap's phase zero. 0; -3
// ("aXr") when the modulation fails.
int SetCenterFrequency(TQkFixedComplex* modulated, const TQkFixedComplex* base, int count, s32 freq,
                       int centre);
