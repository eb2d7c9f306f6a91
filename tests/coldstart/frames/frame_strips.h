// Strips of the unaided cold start's correlation snaps for one satellite, built from the
// simulated sky's IS-GPS-200 encoder: one complex sample per ms (signed 8-bit I then Q), each
// the mean over its ms of the transmitted data bit (+1 for 0, -1 for 1) times
// A e^{j(2 pi f t + phase)} at 0.1-ms steps, plus Gaussian noise of 10 per component. The TLM
// of the subframe starting at sow begins `leadBits` bits after the first bit edge.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "../../tracking/nav/nav_fixture.h"
#include "common/types.h"
#include "sim/sky/nav_message.h"

namespace framestrip {

struct TSpec {
  const TSkyNavData* nav = nullptr;  // null: the fixture's message data
  int prn = navtest::kPrn;
  s32 week = navtest::kWeek;
  s32 sow = navtest::kSow;  // subframe whose TLM the strip carries near its start
  int subframes = 2;        // subframes from sow on
  int leadBits = 5;         // bits before the TLM (the first one partial); negative: the
                            // strip starts that many bits after the TLM
  double edgeMs = 7.3;      // first bit edge, ms into the strip
  double cn0 = 45.0;        // dB-Hz
  double dopplerHz = 3.0;   // residual carrier
  unsigned seed = 1;
  int flipBit = -1;         // transmitted bit (index from the TLM) flipped
};

// The transmitted bits: leadBits of the subframe before, then the subframes.
inline std::vector<u8> Bits(const TSpec& s) {
  const TSkyNavData& nav = s.nav != nullptr ? *s.nav : navtest::NavData();
  std::vector<u8> bits;
  auto append = [&](s32 sow) {
    navtest::Words w{};
    const s32 week = s.week + (sow < 0 ? -1 : sow / 604800);
    const s32 t = ((sow % 604800) + 604800) % 604800;
    EXPECT_EQ(SkyNavSubframe(&nav, s.prn, week, t, w.data()), 0) << sow;
    navtest::AppendBits(w, &bits);
  };
  append(s.sow - 6);
  const size_t tlm = bits.size();
  for (int i = 0; i < s.subframes; ++i) append(s.sow + 6 * i);
  if (s.flipBit >= 0) bits[tlm + static_cast<size_t>(s.flipBit)] ^= 1u;
  return std::vector<u8>(bits.begin() + static_cast<long>(tlm) - s.leadBits, bits.end());
}

// ms samples of the strip into bytes (2 per ms).
inline void Fill(const TSpec& s, int ms, s8* bytes) {
  constexpr double kSigma = 10.0;
  const std::vector<u8> bits = Bits(s);
  std::mt19937 rng(s.seed);
  std::normal_distribution<double> noise(0.0, kSigma);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const double phase = 2.0 * std::numbers::pi * uniform(rng);
  const double a = std::sqrt(2.0 * kSigma * kSigma * std::pow(10.0, s.cn0 / 10.0) * 1e-3);
  constexpr int kSub = 10;
  for (int n = 0; n < ms; ++n) {
    std::complex<double> sum = 0.0;
    for (int m = 0; m < kSub; ++m) {
      const double t = n + (m + 0.5) / kSub;
      const long k = static_cast<long>(std::floor((t - s.edgeMs) / 20.0)) + 1;
      const int bit = k >= 0 && k < static_cast<long>(bits.size()) ? bits[static_cast<size_t>(k)] : 0;
      sum += (bit != 0 ? -1.0 : 1.0) *
             std::polar(a, 2.0 * std::numbers::pi * s.dopplerHz * t * 1e-3 + phase);
    }
    sum /= static_cast<double>(kSub);
    const auto q = [](double v) { return static_cast<s8>(std::clamp(std::lround(v), -127L, 127L)); };
    bytes[2 * n] = q(sum.real() + noise(rng));
    bytes[2 * n + 1] = q(sum.imag() + noise(rng));
  }
}

}  // namespace framestrip
