// Raw snaps as the correlator chip stores them, rendered by the simulated sky: the sky's float
// I/Q quantised by its own 1-bit or 2-bit packer, which writes the chip's words (little-endian
// 16-bit, earlier samples in the high byte). Also the truth of the snap start in the frame the
// acquisition measures in.
#pragma once
#include <string>
#include <vector>

#include "common/types.h"
#include "sim/sky/sky.h"

namespace chipsnap {

// The sky's packing of count samples (bits 1 or 2); empty when the sky refuses the count.
std::vector<u8> PackAsChip(const float* iq, u32 count, int bits);

// Renders ms milliseconds of the sky from sample 0 and packs them; exactly the snap's size
// (ms x 256 bytes for one bit, ms x 512 for two).
std::vector<u8> RenderSnap(TSky* sky, int ms, int bits);

// Code phase (chips, 0..1023) of the code epoch that follows the snap start: the sample
// position where chip 0 arrives, as the search reports it.
double EpochCodePhase(const TSkySatTruth& sat);

// Circular difference of two code phases in chips (-511.5..511.5).
double CodeDifference(double a, double b);

// Scenario body (the elements after <ephemeris>) that keeps only the given PRNs with their
// C/N0 (every PRN when the list is empty), with the receiver, the TCXO error and the noise seed.
std::string ScenarioBody(const std::vector<std::pair<int, double>>& sats, double driftPpm, int seed,
                         bool noise = true);

}  // namespace chipsnap
