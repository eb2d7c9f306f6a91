// Capture arithmetic of the simulated correlator chip (see sim_capture.h).
#include "sim/driver/sim_capture.h"

#include <cmath>
#include <numbers>

#include "common/result_codes.h"
#include "sim/sky/ca_code.h"

namespace {

// 2-bit code u = 2 x upper + lower of one component, standing for the level 3 - 2u.
u32 Code2(float x, float threshold) {
  const bool large = std::fabs(x) > threshold;
  if (x < 0.0f) return large ? 3u : 2u;
  return large ? 0u : 1u;
}

}  // namespace

void SimCapturePack(const float* iq, u32 count, u32 bits, float threshold, u64 first, u8* out) {
  for (u32 k = 0; k < count; ++k) {
    const u64 s = first + k;
    const float i = iq[2 * k], q = iq[2 * k + 1];
    if (bits == 1) {
      // 4 samples per byte: byte s / 4 of the time order, bits 2 (s mod 4) and +1.
      const u32 shift = 2 * static_cast<u32>(s % 4);
      const u32 v = (i < 0.0f ? 1u : 0u) | (q < 0.0f ? 2u : 0u);
      u8& b = out[(s / 4) ^ 1];
      b = static_cast<u8>((b & ~(3u << shift)) | v << shift);
    } else {
      const u32 shift = 4 * static_cast<u32>(s % 2);
      const u32 v = Code2(i, threshold) | Code2(q, threshold) << 2;
      u8& b = out[(s / 2) ^ 1];
      b = static_cast<u8>((b & ~(15u << shift)) | v << shift);
    }
  }
}

void SimCaptureQuantise(float* iq, u32 count, u32 bits, float threshold) {
  for (u32 k = 0; k < 2 * count; ++k) {
    const float x = iq[k];
    const float sign = x < 0.0f ? -1.0f : 1.0f;
    iq[k] = (bits == 1 || std::fabs(x) <= threshold) ? sign : 3.0f * sign;
  }
}

void SimGoldTablesBuild(TSimGoldTables* t) {
  // IS-GPS-200 3.3.2.3: both registers start at all ones; the output is stage 10.
  u32 g1 = 0x3FF, g2 = 0x3FF;  // bit k-1 = stage k
  for (int k = 0; k < 1023; ++k) {
    t->g1[k] = static_cast<u8>(g1 >> 9 & 1);
    t->g2[k] = static_cast<u8>(g2 >> 9 & 1);
    const u32 f1 = (g1 >> 2 ^ g1 >> 9) & 1;
    const u32 f2 = (g2 >> 1 ^ g2 >> 2 ^ g2 >> 5 ^ g2 >> 7 ^ g2 >> 8 ^ g2 >> 9) & 1;
    g1 = (g1 << 1 | f1) & 0x3FF;
    g2 = (g2 << 1 | f2) & 0x3FF;
  }
  for (int v = 0; v < 1024; ++v) t->g1Index[v] = t->g2Index[v] = -1;
  for (int b = 0; b < 1023; ++b) {
    u32 w1 = 0, w2 = 0;
    for (int k = 0; k < 10; ++k) {
      w1 = w1 << 1 | t->g1[(b + k) % 1023];
      w2 = w2 << 1 | t->g2[(b + k) % 1023];
    }
    t->g1Index[w1] = static_cast<s16>(b);
    t->g2Index[w2] = static_cast<s16>(b);
  }
}

u32 SimGoldEncode(const TSimGoldTables* t, int prn, double codePhase) {
  const int e = static_cast<int>(std::floor(codePhase + 0.5));
  const int delay = SkyCaCodeG2Delay(prn);
  if (delay < 0) return 0;
  const int b1 = ((1023 - e) % 1023 + 1023) % 1023;
  const int b2 = (((1023 - delay) - e) % 1023 + 2046) % 1023;
  u32 w1 = 0, w2 = 0;
  for (int k = 0; k < 10; ++k) {
    w1 = w1 << 1 | t->g1[(b1 + k) % 1023];
    w2 = w2 << 1 | t->g2[(b2 + k) % 1023];
  }
  const u32 half = (static_cast<double>(e) - codePhase == 0.5) ? 1u << 20 : 0u;
  return w1 << 10 | w2 | half;
}

int SimGoldDecode(const TSimGoldTables* t, u32 reg, int* prn, double* codePhase) {
  const int b1 = t->g1Index[reg >> 10 & 0x3FF];
  const int b2 = t->g2Index[reg & 0x3FF];
  if (b1 < 0 || b2 < 0) return EQkInvalidData;
  // The G1 window starts at chip 1023 - e; the G2 one at (1023 - delay) - e.
  const int e = (1023 - b1) % 1023;
  const int delay = ((1023 - b2 - e) % 1023 + 2046) % 1023;
  for (int p = 1; p <= 32; ++p) {
    if (SkyCaCodeG2Delay(p) == delay) {
      *prn = p;
      *codePhase = e - ((reg >> 20 & 1) ? 0.5 : 0.0);
      return 0;
    }
  }
  return EQkInvalidData;
}

void SimCorrelateRow(const float* iq, u32 count, const TSimCorrChannel& ch, double* out) {
  constexpr int kMaxGates = 15;
  double accI[kMaxGates] = {}, accQ[kMaxGates] = {};
  const int gates = ch.gates > kMaxGates ? kMaxGates : ch.gates;
  // Replica values of the code repeated past its end, so that a gate's chip index needs no
  // wrap: gate g of sample k uses chip (h + gates - 1 - g) / 2, h the sample's half-chip index
  // of the last gate, kept in 0..2045.
  double replica[1023 + kMaxGates];
  for (int n = 0; n < 1023 + kMaxGates; ++n) replica[n] = ch.code[n % 1023] ? -1.0 : 1.0;
  const double w = 2.0 * std::numbers::pi * ch.carrierHz * ch.secondsPerSample;
  const double phase0 = 2.0 * std::numbers::pi * ch.carrierPhase;
  // The rotator is re-seeded every 1024 samples to keep its magnitude exact.
  double c = 1.0, s = 0.0;
  const double cw = std::cos(w), sw = std::sin(w);
  for (u32 k = 0; k < count; ++k) {
    if (k % 1024 == 0) {
      c = std::cos(phase0 + w * k);
      s = std::sin(phase0 + w * k);
    }
    // Wipe the carrier: multiply by exp(-j phase).
    const double i = iq[2 * k], q = iq[2 * k + 1];
    const double wi = i * c + q * s;
    const double wq = q * c - i * s;
    // Chip of the last gate's replica: the code epoch sits codePhase chips in.
    const double chip = k * ch.chipsPerSample - ch.codePhase;
    long h = static_cast<long>(std::floor(2.0 * chip)) % 2046;
    if (h < 0) h += 2046;
    for (int g = 0; g < gates; ++g) {
      const double r = replica[(h + gates - 1 - g) >> 1];
      accI[g] += r * wi;
      accQ[g] += r * wq;
    }
    const double nc = c * cw - s * sw;
    s = s * cw + c * sw;
    c = nc;
  }
  for (int g = 0; g < gates; ++g) {
    out[2 * g] = accI[g];
    out[2 * g + 1] = accQ[g];
  }
}
