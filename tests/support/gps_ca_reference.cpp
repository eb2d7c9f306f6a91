/*
 * Builds the 1023 code bits of a PRN by running two shift registers once, keeping their output,
 * and combining the first with the second rotated by the delay from the table.
 */
#include "support/gps_ca_reference.h"

const TGpsCaTableRow kGpsCaTable[32] = {
    {1, 01440, 5},    {2, 01620, 6},    {3, 01710, 7},    {4, 01744, 8},    {5, 01133, 17},
    {6, 01455, 18},   {7, 01131, 139},  {8, 01454, 140},  {9, 01626, 141},  {10, 01504, 251},
    {11, 01642, 252}, {12, 01750, 254}, {13, 01764, 255}, {14, 01772, 256}, {15, 01775, 257},
    {16, 01776, 258}, {17, 01156, 469}, {18, 01467, 470}, {19, 01633, 471}, {20, 01715, 472},
    {21, 01746, 473}, {22, 01763, 474}, {23, 01063, 509}, {24, 01706, 512}, {25, 01743, 513},
    {26, 01761, 514}, {27, 01770, 515}, {28, 01774, 516}, {29, 01127, 859}, {30, 01453, 860},
    {31, 01625, 861}, {32, 01712, 862}};

std::vector<int> GpsCaRegister(const std::vector<int>& taps) {
  int r[11];
  for (int& v : r) v = 1;
  std::vector<int> out(1023);
  for (int i = 0; i < 1023; ++i) {
    out[i] = r[10];
    int f = 0;
    for (int t : taps) f ^= r[t];
    // Shifts from the last stage down, so each stage is read before it is overwritten; the
    // feedback was taken beforehand.
    for (int s = 10; s > 1; --s) r[s] = r[s - 1];
    r[1] = f;
  }
  return out;
}

std::vector<int> GpsCaBits(int prn) {
  static const std::vector<int> g1 = GpsCaRegister({3, 10}), g2 = GpsCaRegister({2, 3, 6, 8, 9, 10});
  const int delay = kGpsCaTable[prn - 1].g2Delay;
  std::vector<int> bits(1023);
  // Adding 1023 keeps the index from going negative: for PRN 1, delay 5, bit 0 uses g2[1018].
  for (int i = 0; i < 1023; ++i) bits[i] = g1[i] ^ g2[(i - delay + 1023) % 1023];
  return bits;
}
