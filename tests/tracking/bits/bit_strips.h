// Strips of one satellite's per-sample correlator values with known data bits: each sample is
// the mean over its ms of bit(t) x A e^{j(2 pi f t + phase)} at 0.1-ms steps, plus Gaussian
// noise of 10 per component, quantised to signed bytes stored I then Q. A follows from the
// C/N0 against that noise.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "common/types.h"

namespace bitstrip {

struct TStrip {
  std::vector<u8> bytes;  // I, Q per sample
  std::vector<int> bits;  // +1 / -1 per 20-ms bit, bit k from edge + 20 (k - 1)
};

// samples of msPerSample ms; the first bit edge at edgeMs (0 <= edgeMs < 20); signal only from
// signalFromMs on (0: everywhere); cn0 below 0: noise only.
inline TStrip Make(int samples, int msPerSample, double edgeMs, double cn0, double dopplerHz,
                   unsigned seed, double signalFromMs = 0.0) {
  constexpr double kSigma = 10.0;
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, kSigma);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const double phase = 2.0 * std::numbers::pi * uniform(rng);
  // Per-sample SNR A^2 / (2 sigma^2) = C/N0 x T.
  const double a = cn0 < 0 ? 0.0 : std::sqrt(2.0 * kSigma * kSigma * std::pow(10.0, cn0 / 10.0) * 1e-3 * msPerSample);
  TStrip s;
  const int bitCount = samples * msPerSample / 20 + 2;
  for (int k = 0; k < bitCount; ++k) s.bits.push_back(uniform(rng) < 0.5 ? 1 : -1);
  s.bytes.resize(2 * static_cast<size_t>(samples));
  constexpr int kSub = 10;
  for (int n = 0; n < samples; ++n) {
    std::complex<double> sum = 0.0;
    for (int m = 0; m < kSub * msPerSample; ++m) {
      const double t = n * msPerSample + (m + 0.5) / kSub;  // ms
      if (t < signalFromMs) continue;
      const int bit = s.bits[static_cast<size_t>(std::floor((t - edgeMs) / 20.0) + 1)];
      sum += static_cast<double>(bit) * std::polar(a, 2.0 * std::numbers::pi * dopplerHz * t * 1e-3 + phase);
    }
    sum /= static_cast<double>(kSub * msPerSample);
    const auto q = [](double v) { return static_cast<u8>(static_cast<s8>(std::clamp(std::lround(v), -127L, 127L))); };
    s.bytes[2 * n] = q(sum.real() + noise(rng));
    s.bytes[2 * n + 1] = q(sum.imag() + noise(rng));
  }
  return s;
}

// Circular distance of two edge positions on the 20-ms bit, ms.
inline double EdgeError(double a, double b) {
  double d = std::fmod(a - b, 20.0);
  if (d > 10.0) d -= 20.0;
  if (d < -10.0) d += 20.0;
  return std::fabs(d);
}

}  // namespace bitstrip
