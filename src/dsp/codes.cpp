// Reference signals of the correlators: C/A codes, phasor ramps, windows.
// C/A code generation follows IS-GPS-200 3.3.2.3 (G1 = 1 + x^3 + x^10,
// G2 = 1 + x^2 + x^3 + x^6 + x^8 + x^9 + x^10, both registers all ones at the epoch) with the
// G2 code-phase selector taps of IS-GPS-200 Table 3-Ia.
#include "dsp/codes.h"

#include <cmath>

#include "common/memory.h"
#include "common/result_codes.h"
#include "dsp/wrap.h"

// IS-GPS-200 Table 3-Ia, "code phase selection" column, PRN 1..32.
const u16 tap1[32] = {2, 3, 4, 5, 1, 2, 1, 2, 3, 2, 3, 5, 6, 7, 8, 9,
                      1, 2, 3, 4, 5, 6, 1, 4, 5, 6, 7, 8, 1, 2, 3, 4};
// Pairs with tap1 by index, so the two tables must be edited together: PRN 1 combines G2 stages 2
// and 6, PRN 6 stages 2 and 10.
const u16 tap2[32] = {6, 7, 8, 9, 9, 10, 8, 9, 10, 3, 4, 6, 7, 8, 9, 10,
                      4, 5, 6, 7, 8, 9, 3, 6, 7, 8, 9, 10, 6, 7, 8, 9};

// The table covers three quarters of a turn so that a cosine can be read 256 entries after its
// sine without wrapping the index. PhasorRamp reaches index 512 at phase -32768, and its cosine is
// then entry 768, the last one.
const s16 sin_table[769] = {
    0, 201, 402, 603, 804, 1005, 1206, 1406, 1607, 1808, 2009, 2209,
    2410, 2610, 2811, 3011, 3211, 3411, 3611, 3811, 4010, 4210, 4409, 4608,
    4807, 5006, 5205, 5403, 5601, 5799, 5997, 6195, 6392, 6589, 6786, 6982,
    7179, 7375, 7570, 7766, 7961, 8156, 8350, 8545, 8739, 8932, 9125, 9318,
    9511, 9703, 9895, 10087, 10278, 10468, 10659, 10849, 11038, 11227, 11416, 11604,
    11792, 11979, 12166, 12353, 12539, 12724, 12909, 13094, 13278, 13461, 13644, 13827,
    14009, 14190, 14371, 14552, 14731, 14911, 15090, 15268, 15445, 15622, 15799, 15975,
    16150, 16324, 16498, 16672, 16845, 17017, 17188, 17359, 17529, 17699, 17868, 18036,
    18203, 18370, 18536, 18702, 18866, 19030, 19194, 19356, 19518, 19679, 19840, 19999,
    20158, 20316, 20474, 20630, 20786, 20941, 21095, 21249, 21401, 21553, 21704, 21854,
    22004, 22152, 22300, 22447, 22593, 22738, 22882, 23026, 23169, 23310, 23451, 23591,
    23730, 23868, 24006, 24142, 24278, 24412, 24546, 24678, 24810, 24941, 25071, 25200,
    25328, 25455, 25581, 25706, 25830, 25954, 26076, 26197, 26317, 26437, 26555, 26672,
    26788, 26904, 27018, 27131, 27243, 27355, 27465, 27574, 27682, 27789, 27895, 28000,
    28104, 28207, 28308, 28409, 28509, 28607, 28705, 28801, 28897, 28991, 29084, 29176,
    29267, 29357, 29445, 29533, 29620, 29705, 29789, 29872, 29954, 30035, 30115, 30194,
    30271, 30348, 30423, 30497, 30570, 30642, 30712, 30782, 30850, 30917, 30983, 31048,
    31112, 31174, 31236, 31296, 31355, 31412, 31469, 31524, 31579, 31632, 31683, 31734,
    31784, 31832, 31879, 31925, 31969, 32013, 32055, 32096, 32136, 32175, 32212, 32248,
    32283, 32317, 32349, 32381, 32411, 32440, 32467, 32494, 32519, 32543, 32566, 32587,
    32608, 32627, 32645, 32661, 32677, 32691, 32704, 32716, 32726, 32735, 32743, 32750,
    32756, 32760, 32763, 32765, 32766, 32765, 32763, 32760, 32756, 32750, 32743, 32735,
    32726, 32716, 32704, 32691, 32677, 32661, 32645, 32627, 32608, 32587, 32566, 32543,
    32519, 32494, 32467, 32440, 32411, 32381, 32349, 32317, 32283, 32248, 32212, 32175,
    32136, 32096, 32055, 32013, 31969, 31925, 31879, 31832, 31784, 31734, 31683, 31632,
    31579, 31524, 31469, 31412, 31355, 31296, 31236, 31174, 31112, 31048, 30983, 30917,
    30850, 30782, 30712, 30642, 30570, 30497, 30423, 30348, 30271, 30194, 30115, 30035,
    29954, 29872, 29789, 29705, 29620, 29533, 29445, 29357, 29267, 29176, 29084, 28991,
    28897, 28801, 28705, 28607, 28509, 28409, 28308, 28207, 28104, 28000, 27895, 27789,
    27682, 27574, 27465, 27355, 27243, 27131, 27018, 26904, 26788, 26672, 26555, 26437,
    26317, 26197, 26076, 25954, 25830, 25706, 25581, 25455, 25328, 25200, 25071, 24941,
    24810, 24678, 24546, 24412, 24278, 24142, 24006, 23868, 23730, 23591, 23451, 23310,
    23169, 23026, 22882, 22738, 22593, 22447, 22300, 22152, 22004, 21854, 21704, 21553,
    21401, 21249, 21095, 20941, 20786, 20630, 20474, 20316, 20158, 19999, 19840, 19679,
    19518, 19356, 19194, 19030, 18866, 18702, 18536, 18370, 18203, 18036, 17868, 17699,
    17529, 17359, 17188, 17017, 16845, 16672, 16498, 16324, 16150, 15975, 15799, 15622,
    15445, 15268, 15090, 14911, 14731, 14552, 14371, 14190, 14009, 13827, 13644, 13461,
    13278, 13094, 12909, 12724, 12539, 12353, 12166, 11979, 11792, 11604, 11416, 11227,
    11038, 10849, 10659, 10468, 10278, 10087, 9895, 9703, 9511, 9318, 9125, 8932,
    8739, 8545, 8350, 8156, 7961, 7766, 7570, 7375, 7179, 6982, 6786, 6589,
    6392, 6195, 5997, 5799, 5601, 5403, 5205, 5006, 4807, 4608, 4409, 4210,
    4010, 3811, 3611, 3411, 3211, 3011, 2811, 2610, 2410, 2209, 2009, 1808,
    1607, 1406, 1206, 1005, 804, 603, 402, 201, 0, -201, -402, -603,
    -804, -1005, -1206, -1406, -1607, -1808, -2009, -2209, -2410, -2610, -2811, -3011,
    -3211, -3411, -3611, -3811, -4010, -4210, -4409, -4608, -4807, -5006, -5205, -5403,
    -5601, -5799, -5997, -6195, -6392, -6589, -6786, -6982, -7179, -7375, -7570, -7766,
    -7961, -8156, -8350, -8545, -8739, -8932, -9125, -9318, -9511, -9703, -9895, -10087,
    -10278, -10468, -10659, -10849, -11038, -11227, -11416, -11604, -11792, -11979, -12166, -12353,
    -12539, -12724, -12909, -13094, -13278, -13461, -13644, -13827, -14009, -14190, -14371, -14552,
    -14731, -14911, -15090, -15268, -15445, -15622, -15799, -15975, -16150, -16324, -16498, -16672,
    -16845, -17017, -17188, -17359, -17529, -17699, -17868, -18036, -18203, -18370, -18536, -18702,
    -18866, -19030, -19194, -19356, -19518, -19679, -19840, -19999, -20158, -20316, -20474, -20630,
    -20786, -20941, -21095, -21249, -21401, -21553, -21704, -21854, -22004, -22152, -22300, -22447,
    -22593, -22738, -22882, -23026, -23169, -23310, -23451, -23591, -23730, -23868, -24006, -24142,
    -24278, -24412, -24546, -24678, -24810, -24941, -25071, -25200, -25328, -25455, -25581, -25706,
    -25830, -25954, -26076, -26197, -26317, -26437, -26555, -26672, -26788, -26904, -27018, -27131,
    -27243, -27355, -27465, -27574, -27682, -27789, -27895, -28000, -28104, -28207, -28308, -28409,
    -28509, -28607, -28705, -28801, -28897, -28991, -29084, -29176, -29267, -29357, -29445, -29533,
    -29620, -29705, -29789, -29872, -29954, -30035, -30115, -30194, -30271, -30348, -30423, -30497,
    -30570, -30642, -30712, -30782, -30850, -30917, -30983, -31048, -31112, -31174, -31236, -31296,
    -31355, -31412, -31469, -31524, -31579, -31632, -31683, -31734, -31784, -31832, -31879, -31925,
    -31969, -32013, -32055, -32096, -32136, -32175, -32212, -32248, -32283, -32317, -32349, -32381,
    -32411, -32440, -32467, -32494, -32519, -32543, -32566, -32587, -32608, -32627, -32645, -32661,
    -32677, -32691, -32704, -32716, -32726, -32735, -32743, -32750, -32756, -32760, -32763, -32765,
    -32766,
};

// Allocated by SpExponentCreate and released by SpExponentDestroy. SpExponetMult takes null as the
// sign that the table has not been built.
s16* exponentTable = nullptr;
// Counts s16 values, not bytes or pairs: 50 cosine and sine pairs make 100.
u32 exponentTableSize = 0;

namespace {

// The module's second copy of the selector taps, used by cacode_find.
constexpr u16 kFindTap1[32] = {2, 3, 4, 5, 1, 2, 1, 2, 3, 2, 3, 5, 6, 7, 8, 9,
                               1, 2, 3, 4, 5, 6, 1, 4, 5, 6, 7, 8, 1, 2, 3, 4};
// Holds the same values as tap2. Changing one pair of tables alone would make cacode_find and
// Generate_Cacode1023 disagree for the PRNs touched.
constexpr u16 kFindTap2[32] = {6, 7, 8, 9, 9, 10, 8, 9, 10, 3, 4, 6, 7, 8, 9, 10,
                               4, 5, 6, 7, 8, 9, 3, 6, 7, 8, 9, 10, 6, 7, 8, 9};

// G1/G2 chip generation; stage s (1..10) of a register is g[s].
void GenerateCode(int prn, const u16* t1, const u16* t2, s16 chips[1023]) {
  // Element 0 stays unused so that an index equals the stage number in the polynomials.
  u8 g1[11], g2[11];
  for (int s = 1; s <= 10; ++s) g1[s] = g2[s] = 1;
  const int a = t1[prn - 1], b = t2[prn - 1];
  for (int i = 0; i < 1023; ++i) {
    // The chip is taken before the registers shift, so chip 0 comes from the all-ones state: 1 ^ 1
    // ^ 1 = 1, which gives +1 whatever the PRN. PRN 1 starts +1, +1, -1.
    const u8 bit = static_cast<u8>(g1[10] ^ g2[a] ^ g2[b]);
    chips[i] = bit ? 1 : -1;
    // Both feedback bits must be formed from the old state, before the shift below overwrites the
    // stages they read.
    const u8 f1 = static_cast<u8>(g1[3] ^ g1[10]);
    const u8 f2 = static_cast<u8>(g2[2] ^ g2[3] ^ g2[6] ^ g2[8] ^ g2[9] ^ g2[10]);
    // Runs from stage 10 down so that each stage receives its neighbour's old value; counting
    // upwards would spread stage 1 through the whole register.
    for (int s = 10; s > 1; --s) {
      g1[s] = g1[s - 1];
      g2[s] = g2[s - 1];
    }
    g1[1] = f1;
    g2[1] = f2;
  }
}

// Folds a frequency in cycles per sample into -0.5..0.5 (0.5 itself is kept).
float Fold(float f) {
  // The cast truncates toward zero, so the remainder keeps its sign and lies between -1 and 1, and
  // one correction of a whole turn is enough: 1.75 becomes 0.75, then -0.25. The input must fit an
  // int.
  f = f - static_cast<float>(static_cast<int>(f));
  if (f > 0.5f) f -= 1.0f;
  else if (f < -0.5f) f += 1.0f;
  return f;
}

// Writes count phasors from sin_table with a 16-bit phase accumulator; divisor 1 or 32.
void PhasorRamp(TQkComplexS16* out, s16 step, int count, int divisor) {
  // A full turn is 65536 phase units and the ramp starts at phase 0, so the first phasor is the
  // real peak with a zero imaginary part.
  s16 p = 0;
  for (int k = 0; k < count; ++k) {
    if (p >= 0) {
      // Each table entry spans 64 phase units. Phase 16384, a quarter turn, gives i = 256, hence I
      // = sin_table[512] = 0 and Q = sin_table[256] = 32766 before division.
      const int i = p >> 6;
      out[k].I = static_cast<s16>(sin_table[i + 256] / divisor);
      out[k].Q = static_cast<s16>(sin_table[i] / divisor);
    } else {
      // Adding 63 before the shift makes the index round toward zero as it does for positive
      // phases: -100 gives 1, the same as +100, where a plain shift would give 2. Cosine is even
      // and sine odd, so only Q changes sign.
      const int i = -((p + 63) >> 6);
      out[k].I = static_cast<s16>(sin_table[i + 256] / divisor);
      out[k].Q = static_cast<s16>(-(sin_table[i] / divisor));
    }
    // The wrap is the phase passing half a turn, so the ramp continues smoothly. A step of 16384
    // visits 0, 16384, -32768, -16384 and 0 again.
    p = static_cast<s16>(p + step);  // 16-bit wrap
  }
}

// The taps are symmetric about the eighth and add up to 16386, so the shift by 10 in
// Interpolate1023_to_1024_1_4Range leaves a gain of about 16.
constexpr s32 kInterpolationTaps[15] = {151, 246, 514, 916, 1375, 1797, 2094, 2200,
                                        2094, 1797, 1375, 916, 514, 246, 151};
// Only the first half is stored; load_interpol_win mirrors it. The weights fall from nearly 1.0 at
// the ends to 15095, about 0.46, in the middle.
constexpr s16 kInterpolationWindow[16] = {32767, 31736, 30691, 29630, 28553, 27458, 26343, 25209,
                                          24052, 22870, 21662, 20424, 19153, 17845, 16494, 15095};

}  // namespace

int Generate_Cacode1023(int prn, s16 chips[1023]) {
  GenerateCode(prn, tap1, tap2, chips);
  return 1;
}

int cacode_find(int prn, s16 chips[1023]) {
  GenerateCode(prn, kFindTap1, kFindTap2, chips);
  return 1;
}

void Generate_Exp(s32 c, s32 s, int count, TQkComplexS8* out) {
  // The state starts at w itself and is multiplied before the first write, which is why the first
  // output is already w squared.
  s32 zr = c, zi = s;
  for (int k = 0; k < count; ++k) {
    // Q14 times Q14 gives Q28. Both parts must be computed before zr changes, since the imaginary
    // part also needs the old real part.
    const s32 r = QkWrapSub(QkWrapMul(c, zr), QkWrapMul(s, zi));
    const s32 i = QkWrapAdd(QkWrapMul(c, zi), QkWrapMul(s, zr));
    out[k].I = static_cast<s8>(r >> 22);
    out[k].Q = static_cast<s8>(i >> 22);
    // The state is taken from the full product, not from the coarse output, so the 8-bit rounding
    // does not feed back into later phasors. With c = 16384 and s = 0 the product is 2^28, the
    // output 64 and the state 16384 again.
    zr = r >> 14;
    zi = i >> 14;
  }
}

void Generate_Exp_Optimized(s32 c, s32 s, int count, TQkComplexS16* out) {
  s32 zr = c, zi = s;
  for (int k = 0; k < count; ++k) {
    const s32 r = QkWrapSub(QkWrapMul(c, zr), QkWrapMul(s, zi));
    const s32 i = QkWrapAdd(QkWrapMul(c, zi), QkWrapMul(s, zr));
    // The value is cut to 8 bits before it is widened, so the results equal those of Generate_Exp
    // and only the element type differs.
    out[k].I = static_cast<s8>(r >> 22);
    out[k].Q = static_cast<s8>(i >> 22);
    zr = r >> 14;
    zi = i >> 14;
  }
}

void generate_exponent(TQkComplexS16* out, float a, float b, int count) {
  // count must not be zero, because it divides here before the ramp's loop sees it.
  const float f = Fold(static_cast<float>((static_cast<double>(b) - (static_cast<double>(a) + 0.5) / 8.0) /
                                          count));
  // The scale is 65534, not 65536, so that f = 0.5 gives 32767 and still fits s16. The cast drops
  // the fraction: a = 0, b = 1 and count = 1024 give 59.998, hence a step of 59.
  PhasorRamp(out, static_cast<s16>(static_cast<int>(f * 65534.0f)), count, 1);
}

int Generate_ExponentGen(TQkComplexS16* out, float x, int a, int count) {
  // Both a and count must be non-zero. For x = 1.5, a = 1 and count = 1024 the frequency is about
  // -0.000992, and the step becomes -64 after truncation.
  const float f = Fold(static_cast<float>(-((static_cast<double>(x) - 0.5) * 1.015625 / a) / count));
  const s16 step = static_cast<s16>(static_cast<int>(f * 65534.0f));
  // Only the low 16 bits of count set the length, though the step above used all of it. The
  // divisor 32 brings the peak from 32766 down to 1023.
  PhasorRamp(out, step, static_cast<u16>(count), 32);
  return step;
}

void window_gen(const TQkComplexS16* in, const s16* window, TQkComplexS16* out, int count) {
  const int n = static_cast<u16>(count);
  for (int k = 0; k < n; ++k) {
    // The shift rounds down, and 32767 is slightly less than one: an input of 1000 becomes 999
    // while -1000 stays -1000.
    out[k].I = static_cast<s16>((in[k].I * window[k]) >> 15);
    out[k].Q = static_cast<s16>((in[k].Q * window[k]) >> 15);
  }
}

void load_interpol_win(s16 window[32]) {
  for (int i = 0; i < 16; ++i) {
    // Entries i and 31 - i share a weight, so the two middle entries, 15 and 16, are both 15095.
    window[i] = kInterpolationWindow[i];
    window[31 - i] = kInterpolationWindow[i];
  }
}

int SpExponentCreate() {
  // An existing table is kept and refilled, so a repeated call does not allocate again. The 200
  // bytes are 50 pairs of two s16 values.
  if (exponentTable == nullptr) {
    const int rc = QkMemoryAllocateEx(reinterpret_cast<void**>(&exponentTable), 200, "SP", "exponentTable",
                                      __FILE__, __LINE__);
    if (rc < 0) return rc;
  }
  double angle = 0.0;
  for (int k = 0; k < 50; ++k) {
    // Rounding down makes opposite angles differ by one unit: the sine of entry 1 is 1026 and that
    // of entry 49 is -1027. Entries are 7.2 degrees apart.
    exponentTable[2 * k] = static_cast<s16>(std::floor(8192.0 * std::cos(angle)));
    exponentTable[2 * k + 1] = static_cast<s16>(std::floor(8192.0 * std::sin(angle)));
    angle += 2.0 * 3.14159265358979323846 / 50.0;
  }
  exponentTableSize = 100;
  return EQkOk;
}

int SpExponentDestroy() {
  // Destroying a table that was never created counts as success.
  if (exponentTable == nullptr) return EQkOk;
  exponentTableSize = 0;
  return QkMemoryFreeEx(reinterpret_cast<void**>(&exponentTable), __FILE__, __LINE__);
}

int Interpolate1023_to_1024_1_4Range(const s16 chips[1023], int count, int q, s16* out) {
  for (int i = 0; i < count; ++i) {
    const float x = static_cast<float>(i) + static_cast<float>(-q) * 0.25f;
    // Positions are sixteenths of a chip: 1024 samples span 1023 * 16 = 16368 of them, so one
    // sample advances by about 15.98. Each unit of q moves the position back by a quarter of a
    // sample.
    const double pos = static_cast<double>(x) * 1023.0 * 16.0 / 1024.0;
    const float posF = static_cast<float>(pos);
    int n = pos >= 0 ? static_cast<int>(posF + 0.5f) : static_cast<int>(posF - 0.5f);
    // Steps back from the rounded centre to the first of the 15 taps. Sample 1 with q = 0 rounds
    // to 16 and covers 9 to 23, so seven taps fall on chip 0 and eight on chip 1.
    n -= 7;
    s32 sum = 0;
    for (s32 tap : kInterpolationTaps) {
      // The code is treated as circular. Sample 0 with q = 0 starts at -7, which becomes 16361 in
      // chip 1022, and after seven taps the position wraps to 0. One period is corrected at a
      // time.
      if (n < 0) n += 16368;
      else if (n > 16367) n -= 16368;
      // A position more than one period out is still out of range after the correction and ends
      // the call with 0; the samples before it have already been written.
      if ((n >> 4) < 0 || (n >> 4) > 1022) return 0;
      sum = QkWrapAdd(sum, QkWrapMul(tap, static_cast<s32>(chips[n >> 4])));
      ++n;
    }
    // Where the taps see a single chip value the result is 16 for +1 and -17 for -1, as the shift
    // rounds down.
    out[i] = static_cast<s16>(sum >> 10);
  }
  return 1;
}

int Generate_Sec(int a, int b, s16 out[1023]) {
  u8 g[11];
  for (int s = 1; s <= 10; ++s) g[s] = 1;
  for (int i = 0; i < 1023; ++i) {
    // Stage 10 is the output, so the first ten values are +1 whatever the feedback stages are.
    out[i] = g[10] ? 1 : -1;
    // a and b must be stages 1 to 10; element 0 is not initialised. Stages 3 and 10 give the same
    // feedback as G1 in GenerateCode.
    const u8 f = static_cast<u8>(g[a] ^ g[b]);
    for (int s = 10; s > 1; --s) g[s] = g[s - 1];
    g[1] = f;
  }
  return 1;
}

// Unlike the % operator this gives a non-negative result: -1 with m = 1024 becomes 1023. m must be
// positive for the loops to end, and the time grows with the distance from the range.
int Modulu(int a, int m) {
  while (a < 0) a += m;
  while (a >= m) a -= m;
  return a;
}

void Correlation_Matrix(int chip, int quarter, int step, int count, s32 (*pairs)[2]) {
  // Filled from the last pair to the first, so the starting position lands in pairs[count - 1].
  for (int i = count - 1; i >= 0; --i) {
    pairs[i][0] = chip;
    pairs[i][1] = quarter;
    quarter += -2 * (step + 1);
    // One chip up and four quarters up cancel, leaving chip - quarter / 4 unchanged by the borrow.
    // Only one borrow is made per entry, so quarter stays in 0..3 for a step of 0 or 1: with step
    // 0, (5, 0) is followed by (6, 2).
    if (quarter < 0) {
      chip += 1;
      quarter += 4;
    }
    if (chip > 1023) chip -= 1024;
  }
}

s32 (*MultVec_S32xS8_n(s32 (*iq)[2], const TQkComplexS8* w, int count))[2] {
  for (int i = 0; i < count; ++i) {
    // Both parts are copied first because the product is written back over them.
    const s32 r = iq[i][0], q = iq[i][1];
    iq[i][0] = QkWrapSub(QkWrapMul(r, static_cast<s32>(w[i].I)), QkWrapMul(q, static_cast<s32>(w[i].Q)));
    iq[i][1] = QkWrapAdd(QkWrapMul(r, static_cast<s32>(w[i].Q)), QkWrapMul(q, static_cast<s32>(w[i].I)));
  }
  // Points just past the last processed element, or at iq itself when count is zero or negative.
  return iq + (count > 0 ? count : 0);
}

int Quantize_8bit(const s32 (*iq)[2], s8 (*out)[2], int count) {
  if (count < 1) return 0;
  // One peak is taken over both parts of all samples, so they share a single shift and keep their
  // relative size and phase. The shift is returned so that a caller can account for the scale.
  u32 m = 0;
  for (int i = 0; i < count; ++i)
    for (int p = 0; p < 2; ++p) {
      const u32 mag = QkMagnitude(iq[i][p]);
      if (mag > m) m = mag;
    }
  int shift = 0;
  if (m > 127) {
    shift = static_cast<int>(std::log(static_cast<double>(m) / 127.0) / 0.693147 + 0.9);
    if (shift < 0) shift = 0;
    if (shift > 31) shift = 31;
  }
  for (int i = 0; i < count; ++i)
    for (int p = 0; p < 2; ++p) out[i][p] = static_cast<s8>(iq[i][p] >> shift);
  return shift;
}

int SpExponetMult(TQkComplexS16* out, const TQkComplexS16* in, int count, int f, int shift) {
  // Checked before the table, so an empty request succeeds even when SpExponentCreate has not run.
  if (count == 0) return EQkOk;
  if (exponentTable == nullptr) return EQkNullPointer;
  if (shift > 31) shift = 31;
  if (shift < 0) shift = 0;
  // Ten units of f advance one table entry per sample, and the remainder is dropped: 25 gives 2
  // entries, or 14.4 degrees, and 9 gives no rotation. A negative f uses the same entries with the
  // sine negated.
  const int stepEntries = (f < 0 ? -f : f) / 10;
  // Each call starts at phase zero; nothing is carried over from an earlier block.
  int entry = 0;
  for (int k = 0; k < count; ++k) {
    const s32 c = exponentTable[2 * entry];
    const s32 s = f < 0 ? -exponentTable[2 * entry + 1] : exponentTable[2 * entry + 1];
    const s32 I = in[k].I, Q = in[k].Q;
    // The table's unity is 8192, so a shift of 13 preserves amplitude. Each product is shifted on
    // its own, which can differ by one from shifting their sum.
    out[k].I = static_cast<s16>(((I * c) >> shift) - ((Q * s) >> shift));
    out[k].Q = static_cast<s16>(((I * s) >> shift) + ((Q * c) >> shift));
    entry = (entry + stepEntries) % 50;
  }
  return EQkOk;
}

int load_ConvTable4Bit() { return 0; }
void* load_UnpackTable4Bit(void* p) { return p; }
