// Direct correlation of the raw snap's 16-ms rows with one satellite's code and carrier.
#include "acquisition/ncfix_row_heights.h"

#include <array>
#include <cmath>

#include "acquisition/ncfix_prepare.h"
#include "common/gps_constants.h"
#include "common/result_codes.h"
#include "dsp/codes.h"

namespace {

constexpr int kMsPerRow = 16;
constexpr int kSamplesPerMs = 1024;
constexpr double kSampleRate = 1.024e6;
constexpr double kPi = 3.14159265358979323846;

// The I and Q levels of the four (one bit) or two (two bits) samples of a raw byte, earlier
// sample first (in the low bits).
struct TByteLevels {
  s8 i[4];
  s8 q[4];
};
constexpr std::array<TByteLevels, 256> ByteTable(int bits) {
  std::array<TByteLevels, 256> table{};
  for (int v = 0; v < 256; ++v)
    for (int k = 0; k < (bits == 1 ? 4 : 2); ++k) {
      if (bits == 1) {
        table[v].i[k] = static_cast<s8>(((v >> (2 * k)) & 1) != 0 ? -3 : 3);
        table[v].q[k] = static_cast<s8>(((v >> (2 * k + 1)) & 1) != 0 ? -3 : 3);
      } else {
        const int nib = (v >> (4 * k)) & 15;
        table[v].i[k] = static_cast<s8>(3 - 2 * (nib & 3));
        table[v].q[k] = static_cast<s8>(3 - 2 * (nib >> 2));
      }
    }
  return table;
}
constexpr std::array<TByteLevels, 256> kOneBit = ByteTable(1);
constexpr std::array<TByteLevels, 256> kTwoBits = ByteTable(2);

// The levels of one millisecond's 1024 samples; words are little-endian 16-bit with the
// earlier samples in the high byte.
void UnpackMs(int bits, const u8* ms, float* i, float* q) {
  const auto& table = bits == 1 ? kOneBit : kTwoBits;
  const int perByte = bits == 1 ? 4 : 2;
  const int bytes = kSamplesPerMs / perByte;
  int s = 0;
  for (int b = 0; b < bytes; b += 2)
    for (const int at : {b + 1, b}) {
      const TByteLevels& l = table[ms[at]];
      for (int k = 0; k < perByte; ++k, ++s) {
        i[s] = l.i[k];
        q[s] = l.q[k];
      }
    }
}

}  // namespace

int NcfixRowHeights(int bits, const u8* raw, int rows, int svid, double codeSamples, double frequencyHz,
                    float* heights) {
  if (raw == nullptr || heights == nullptr || (bits != 1 && bits != 2) || rows < 1 || rows > kNcfixHeightRows ||
      svid < 1 || svid > 32 || !std::isfinite(codeSamples) || !std::isfinite(frequencyHz))
    return EQkInvalidArgument;
  s16 chips[kQkCaCodeLength];
  Generate_Cacode1023(svid, chips);
  s32 window[kMsPerRow];
  Window(window);
  // The carrier within a millisecond (the same at every millisecond, whose start phase is
  // applied to its sum) and the code's phase in chips, 2^-32 chip units, advancing by the
  // code rate the frequency gives against the samples.
  float wr[kSamplesPerMs], wi[kSamplesPerMs];
  const double perSample = -2.0 * kPi * frequencyHz / kSampleRate;
  for (int n = 0; n < kSamplesPerMs; ++n) {
    wr[n] = static_cast<float>(std::cos(perSample * n));
    wi[n] = static_cast<float>(std::sin(perSample * n));
  }
  const double chipsPerSample = (1.0 + frequencyHz / static_cast<double>(kNcfixCarrierHz)) * kQkCaCodeLength / kSamplesPerMs;
  constexpr double kUnit = 4294967296.0;
  const s64 wrap = static_cast<s64>(kQkCaCodeLength) << 32;
  const s64 step = static_cast<s64>(std::llround(chipsPerSample * kUnit));
  // Chip phase of sample 0: the code's chip 0 sits codeSamples samples in.
  double start = std::fmod(-codeSamples * kQkCaCodeLength / kSamplesPerMs, static_cast<double>(kQkCaCodeLength));
  if (start < 0.0) start += kQkCaCodeLength;
  s64 phase = static_cast<s64>(start * kUnit);
  const u32 msBytes = bits == 1 ? 256u : 512u;
  float si[kSamplesPerMs], sq[kSamplesPerMs];
  for (int r = 0; r < rows; ++r) {
    double yr = 0.0, yi = 0.0;
    for (int m = 0; m < kMsPerRow; ++m) {
      const int ms = kMsPerRow * r + m;
      UnpackMs(bits, raw + static_cast<size_t>(msBytes) * static_cast<u32>(ms), si, sq);
      float ar = 0.0f, ai = 0.0f;
      for (int n = 0; n < kSamplesPerMs; ++n) {
        const float c = chips[phase >> 32];
        phase += step;
        if (phase >= wrap) phase -= wrap;
        const float xr = c * si[n], xi = c * sq[n];
        ar += xr * wr[n] - xi * wi[n];
        ai += xr * wi[n] + xi * wr[n];
      }
      // The millisecond's start phase, then the row's tent window.
      const double turn = perSample * kSamplesPerMs * ms;
      const double cr = std::cos(turn), ci = std::sin(turn), w = window[m];
      yr += w * (ar * cr - ai * ci);
      yi += w * (ar * ci + ai * cr);
    }
    heights[r] = static_cast<float>(std::sqrt(yr * yr + yi * yi));
  }
  return EQkOk;
}
