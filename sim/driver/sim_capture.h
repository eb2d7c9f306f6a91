// Capture arithmetic of the simulated correlator chip: the raw-sample packings (1 and 2 bits
// per component), the decoding of a channel's gold-code register into PRN and code phase
// (IS-GPS-200 Rev. N, 3.2.1.3: G1 = 1 + x^3 + x^10, G2 = 1 + x^2 + x^3 + x^6 + x^8 + x^9 + x^10),
// and the on-chip correlation of one row of samples against a channel's range gates.
// Written plainly from the chip's layouts; nothing here is shared with the engine.
#pragma once
#include "common/types.h"

// Raw packing in the chip's word order: little-endian 16-bit words whose high byte holds the
// earlier samples (byte n of the time order at address n ^ 1); inside a byte the earlier
// sample sits in the less significant bits:
//   1 bit:  sample k of a byte at bits 2k (I) and 2k + 1 (Q), 0 for >= 0 and 1 for < 0;
//   2 bits: sample k of a byte at bits 4k, 4k+1 (I code) and 4k+2, 4k+3 (Q code); lower bit
//           magnitude, upper bit sign: 00 = +3, 01 = +1, 10 = -1, 11 = -3 (3 when |x| > threshold).
// Packs count samples (float I, Q interleaved) starting at sample index first of the packed
// stream into out; only the bits of those samples are changed.
void SimCapturePack(const float* iq, u32 count, u32 bits, float threshold, u64 first, u8* out);

// Quantises in place to the levels of the packing (+-1 for 1 bit; +-1, +-3 for 2 bits).
void SimCaptureQuantise(float* iq, u32 count, u32 bits, float threshold);

// The code generators' output sequences, 1023 chips each (0/1), G1 and G2 from all ones.
struct TSimGoldTables {
  u8 g1[1023];
  u8 g2[1023];
  s16 g1Index[1024];  // 10-bit window value (first chip most significant) -> start, -1 none
  s16 g2Index[1024];
};
void SimGoldTablesBuild(TSimGoldTables* t);

// Decodes a gold-code register (bits 0..9 G2 state, 10..19 G1 state, 20 half chip): *prn
// (1..32) and *codePhase (chips: the code epoch arrives codePhase chips after the first
// sample). Result 0, -35 when the states are no window of the sequences or name no PRN.
int SimGoldDecode(const TSimGoldTables* t, u32 reg, int* prn, double* codePhase);
// The register value for prn at code phase c (the chip's programming rule), for tests.
u32 SimGoldEncode(const TSimGoldTables* t, int prn, double codePhase);

// One channel of a correlation row.
struct TSimCorrChannel {
  const u8* code;      // 1023 chips of the channel's PRN (0/1)
  double codePhase;    // chips, code phase of the last gate at the row's first sample
  double chipsPerSample;
  double carrierHz;    // carrier wiped (baseband frequency of the signal)
  double carrierPhase; // cycles at the row's first sample
  double secondsPerSample;
  int gates;           // A
};
// Correlates count samples (I, Q interleaved) for the gates of ch: out[2g], out[2g+1] =
// I and Q of gate g (gate g sits (gates - 1 - g) / 2 chips before the code phase).
void SimCorrelateRow(const float* iq, u32 count, const TSimCorrChannel& ch, double* out);
