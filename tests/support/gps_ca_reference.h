// GPS C/A code reference typed from IS-GPS-200 (3.2.1.3 and Table 3-Ia), independent of the
// engine's code generators: the G1 and G2 shift registers written out plainly and the table's
// per-PRN G2 delay and first ten chips.
#pragma once
#include <vector>

struct TGpsCaTableRow {
  int prn;
  int firstChipsOctal;  // first 10 chips, 1 = code bit 1, most significant chip first
  int g2Delay;          // chips
};
extern const TGpsCaTableRow kGpsCaTable[32];

// Stage-10 output of a 10-stage register started at all ones with feedback from the taps
// (1-based stages): 1023 bits.
std::vector<int> GpsCaRegister(const std::vector<int>& taps);
// The C/A code bits (0/1) of a PRN, G1 xor G2 delayed by the table's G2 delay.
std::vector<int> GpsCaBits(int prn);
