// Navigation-message streams for the decoding tests, built by the simulated sky's IS-GPS-200
// encoder from the bundled broadcast ephemeris: transmitted bits, their differential form as
// the bit detector delivers it, and bit errors with matching low qualities.
#pragma once
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "sim/sky/nav_message.h"
#include "sim/sky/sky_fixture.h"

namespace navtest {

inline constexpr s32 kWeek = 2190;       // 2022-01-01 lies in GPS week 2190
inline constexpr s32 kSow = 520200;      // a subframe-1 start (multiple of 30 s)
inline constexpr int kPrn = 5;

using Words = std::array<u32, 10>;

// The sky's message data around kSow.
inline const TSkyNavData& NavData() {
  static const std::unique_ptr<TSkyNavData> data = [] {
    auto d = std::make_unique<TSkyNavData>();
    const int rc = SkyNavDataBuild(&skytest::BundledNav(), SkyTimeMake(kWeek, kSow), d.get());
    if (rc != 0 || !d->present[kPrn]) ADD_FAILURE() << "no navigation data for the fixture";
    return d;
  }();
  return *data;
}

// The encoder's subframe starting at sow (seconds of week; wraps into the next week).
inline Words Subframe(s32 sow, int prn = kPrn) {
  Words w{};
  const s32 week = kWeek + sow / 604800;
  const int rc = SkyNavSubframe(&NavData(), prn, week, sow % 604800, w.data());
  if (rc != 0) ADD_FAILURE() << "SkyNavSubframe " << rc << " at " << sow;
  return w;
}

// Data bits d1..d24 of an encoded word whose predecessor ended with D30 (true polarity).
inline u32 DataOf(u32 word, u32 previous) {
  const u32 sent = word >> 6;
  return (previous & 1u) ? (sent ^ 0xFFFFFFu) : sent;
}

// The 300 transmitted bits of a subframe, D1 of word 1 first.
inline void AppendBits(const Words& w, std::vector<u8>* bits) {
  for (u32 word : w)
    for (int k = 29; k >= 0; --k) bits->push_back(static_cast<u8>((word >> k) & 1u));
}

// Bits of subframes starting at sow, sow + 6, ... (n of them), after `lead` bits: the end of
// the subframe before, or zeros (no preamble) when zeroLead; bits[0] is forced to firstBit (it
// sets the stream's polarity).
inline std::vector<u8> Stream(s32 sow, int n, int lead, int firstBit, bool zeroLead = false) {
  std::vector<u8> before(lead, 0);
  if (!zeroLead) AppendBits(Subframe((sow + 604800 - 6) % 604800), &before);
  std::vector<u8> bits(before.end() - lead, before.end());
  for (int i = 0; i < n; ++i) AppendBits(Subframe(sow + 6 * i), &bits);
  if (lead > 0) bits[0] = static_cast<u8>(firstBit);
  return bits;
}

// Differential bits: diff[0] is the reference (0), diff[k] = bits[k] xor bits[k - 1].
inline std::vector<u8> Diff(const std::vector<u8>& bits) {
  std::vector<u8> d(bits.size(), 0);
  for (size_t k = 1; k < bits.size(); ++k) d[k] = static_cast<u8>(bits[k] ^ bits[k - 1]);
  return d;
}

// Flips `errors` transmitted bits in [from, to); the two differential bits each flip touches
// get quality `weak`, every other bit `strong`.
inline void AddErrors(std::vector<u8>* bits, std::vector<u8>* qualities, int from, int to,
                      int errors, u8 weak, u8 strong, std::mt19937* rng) {
  qualities->assign(bits->size(), strong);
  std::uniform_int_distribution<int> pick(from, to - 1);
  for (int e = 0; e < errors; ++e) {
    const int i = pick(*rng);
    (*bits)[i] ^= 1u;
    (*qualities)[i] = weak;
    if (i + 1 < static_cast<int>(qualities->size())) (*qualities)[i + 1] = weak;
  }
}

}  // namespace navtest
