// Heights of a satellite's correlation peak in each 16-ms row of a raw snap, by a direct
// correlation of the samples with the code at a known code phase and frequency. The chunked
// search sums one row at a time and keeps no rows, so at a detection the rows' own peak heights
// (lowered where a data bit flips inside a row) are found again from the raw samples; they say
// where in time the peak of the sum sits when the code drifts during the snap.
#pragma once
#include "common/types.h"

// Most rows one call reads.
inline constexpr int kNcfixHeightRows = 64;

// For each of `rows` 16-ms rows of the raw snap (bits per component 1 or 2, the chip's word
// layout): the correlation with PRN svid's code, delayed codeSamples samples (0..1024, the code
// phase at the snap start, 1024 samples per code period) and drifting with the frequency
// (Hz, the search grid's frame: Doppler and oscillator offset in the samples), at that
// frequency, with the rows' tent window over the 16 ms. Out: heights[j], the magnitude of row
// j's windowed sum (the row's peak over its noise, as the sum adds it). 0; EQkInvalidArgument
// for a null pointer, bits other than 1 or 2, rows outside 1..kNcfixHeightRows, a PRN outside
// 1..32 or a code phase or frequency that is not finite.
int NcfixRowHeights(int bits, const u8* raw, int rows, int svid, double codeSamples, double frequencyHz,
                    float* heights);
