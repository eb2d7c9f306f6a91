// C/A Gold code generator (IS-GPS-200 Rev. N, 3.3.2.3): G1 = 1 + x^3 + x^10,
// G2 = 1 + x^2 + x^3 + x^6 + x^8 + x^9 + x^10, both started at all ones; the code of a PRN
// is G1 xor (the sum of two G2 stages named by Table 3-Ia).
#include "sim/sky/ca_code.h"

#include "common/result_codes.h"

namespace {

struct TG2Select {
  u8 tapA;     // first G2 stage of the phase selector, 1..10
  u8 tapB;     // second G2 stage
  u16 delay;   // equivalent G2 delay, chips (Table 3-Ia)
};

// IS-GPS-200 Table 3-Ia, PRNs 1..32.
constexpr TG2Select kG2Select[32] = {
    {2, 6, 5},    {3, 7, 6},    {4, 8, 7},    {5, 9, 8},    {1, 9, 17},   {2, 10, 18},
    {1, 8, 139},  {2, 9, 140},  {3, 10, 141}, {2, 3, 251},  {3, 4, 252},  {5, 6, 254},
    {6, 7, 255},  {7, 8, 256},  {8, 9, 257},  {9, 10, 258}, {1, 4, 469},  {2, 5, 470},
    {3, 6, 471},  {4, 7, 472},  {5, 8, 473},  {6, 9, 474},  {1, 3, 509},  {4, 6, 512},
    {5, 7, 513},  {6, 8, 514},  {7, 9, 515},  {8, 10, 516}, {1, 6, 859},  {2, 7, 860},
    {3, 8, 861},  {4, 9, 862},
};

}  // namespace

int SkyCaCodeGenerate(int prn, u8 chips[1023]) {
  if (prn < 1 || prn > 32 || chips == nullptr) return EQkInvalidArgument;
  const TG2Select& sel = kG2Select[prn - 1];
  // Stage i of a register is element i (1..10); element 0 is unused.
  u8 g1[11];
  u8 g2[11];
  for (int i = 1; i <= 10; ++i) {
    g1[i] = 1;
    g2[i] = 1;
  }
  for (int n = 0; n < 1023; ++n) {
    chips[n] = static_cast<u8>(g1[10] ^ g2[sel.tapA] ^ g2[sel.tapB]);
    const u8 f1 = static_cast<u8>(g1[3] ^ g1[10]);
    const u8 f2 = static_cast<u8>(g2[2] ^ g2[3] ^ g2[6] ^ g2[8] ^ g2[9] ^ g2[10]);
    for (int i = 10; i > 1; --i) {
      g1[i] = g1[i - 1];
      g2[i] = g2[i - 1];
    }
    g1[1] = f1;
    g2[1] = f2;
  }
  return EQkOk;
}

int SkyCaCodeG2Delay(int prn) {
  if (prn < 1 || prn > 32) return -1;
  return kG2Select[prn - 1].delay;
}
