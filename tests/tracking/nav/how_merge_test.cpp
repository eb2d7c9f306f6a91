// Time of week from repeated subframe starts: the sky's TLM and HOW at a known bit offset are
// found without a preamble search, also when every reception alone is noisy.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "nav_fixture.h"
#include "support/log_capture.h"
#include "tracking/how_merge.h"

namespace {

constexpr TQkDecodeLimits kLimits = kQkDecodeLimitsDefault;

// Differential bits of a subframe start whose TLM begins at bit `tlm` (-1 .. 6).
std::vector<u8> StartBits(s32 sow, int tlm) {
  std::vector<u8> bits = navtest::Stream(sow, 1, tlm < 0 ? 0 : tlm, 0);
  if (tlm < 0) bits.erase(bits.begin());
  bits.resize(150);
  return navtest::Diff(bits);
}

struct THowFixture {
  std::unique_ptr<TQkNavBitBuffer> buffer = std::make_unique<TQkNavBitBuffer>();
  std::unique_ptr<TQkHowMergeStore> store = std::make_unique<TQkHowMergeStore>();
  s16 offset = 0;
  int Run(const std::vector<u8>& d, const std::vector<u8>& q, u32 expected, u32 work = kQkCorrelateHowMemSize) {
    return CorrelateHOW(buffer.get(), work, &kLimits, store.get(), expected, d.data(), q.data(),
                        static_cast<s32>(d.size()), 10, &offset);
  }
};

TEST(HowMerge, FindsTheSubframeStartAtEveryShift) {
  for (int tlm = 0; tlm <= 6; ++tlm) {
    for (s32 sow : {navtest::kSow, navtest::kSow + 6, 604794}) {
      THowFixture f;
      const std::vector<u8> d = StartBits(sow, tlm);
      const std::vector<u8> q(d.size(), 100);
      ASSERT_EQ(f.Run(d, q, static_cast<u32>(sow)), 0) << tlm << " " << sow;
      EXPECT_EQ(f.offset, tlm);
      // At offset 0 the two bits before the TLM are missing: no words, still a match.
      if (tlm >= 1) {
        EXPECT_EQ(f.buffer->words[1], navtest::Subframe(sow)[1]) << tlm;
      }
    }
  }
}

// A TLM one bit before the received bits is the first shift; nothing is read before the bits.
TEST(HowMerge, TlmBeforeTheBuffer) {
  THowFixture f;
  const std::vector<u8> d = StartBits(navtest::kSow, -1);
  const std::vector<u8> q(d.size(), 100);
  EXPECT_EQ(f.Run(d, q, navtest::kSow), 0);
  EXPECT_EQ(f.offset, -1);
}

// Receptions with errors in the TOW bits (two each, low qualities) are merged until the shift
// stands out; each bit is weighed by its own quality.
TEST(HowMerge, NoisyReceptionsMerge) {
  int found = 0;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    THowFixture f;
    int rc = -1;
    for (int r = 0; r < 4; ++r) {
      std::vector<u8> bits = navtest::Stream(navtest::kSow, 1, 3, 0);
      bits.resize(150);
      std::vector<u8> q;
      navtest::AddErrors(&bits, &q, 33, 50, 2, 30, 100, &rng);
      rc = f.Run(navtest::Diff(bits), q, navtest::kSow);
    }
    if (rc == 0 && f.offset == 3) ++found;
  }
  EXPECT_GE(found, 9);
}

TEST(HowMerge, NoMatchAndBadInput) {
  LogCapture log;
  THowFixture f;
  const std::vector<u8> d = StartBits(navtest::kSow, 3);
  std::vector<u8> q(d.size(), 100);
  EXPECT_EQ(f.Run(d, q, navtest::kSow + 6 * 1000), kSpNavTime);
  EXPECT_EQ(f.offset, -255);
  q[5] = 40;  // a weak reception gives no verdict
  THowFixture g;
  EXPECT_EQ(g.Run(d, q, navtest::kSow + 6 * 1000), kSpNavBadArguments);
  EXPECT_EQ(g.Run(d, q, navtest::kSow, kQkCorrelateHowMemSize - 1), kSpNavBadArguments);
  EXPECT_EQ(g.Run(d, q, 604802), kSpNavBadArguments);
  const std::vector<u8> shortBits(89, 0), shortQ(89, 100);
  EXPECT_EQ(g.Run(shortBits, shortQ, navtest::kSow), kSpNavBadArguments);
  EXPECT_EQ(log.Count("a13T"), 3u);
  s16 offset = 0;
  EXPECT_EQ(MergeHOWBits(nullptr, nullptr, nullptr, 5, 0), 1);
  EXPECT_EQ(CorrelateHOW(g.buffer.get(), kQkCorrelateHowMemSize, &kLimits, nullptr, 0, d.data(),
                         q.data(), 150, 10, &offset),
            kSpNavBadArguments);
}

TEST(HowMerge, RunningAverages) {
  s16 avg[2] = {0, 0};
  for (int r = 0; r < 3; ++r) {
    u8 bits[2] = {1, 0}, q[2] = {90, 30};
    EXPECT_EQ(MergeHOWBits(avg, bits, q, 2, r), 0);
    EXPECT_EQ(bits[0], 1);
    EXPECT_EQ(q[0], 90);
  }
  u8 bits[2] = {0, 1}, q[2] = {90, 120};
  MergeHOWBits(avg, bits, q, 2, 3);
  EXPECT_EQ(avg[0], (90 - 3 * 90) / 4);
  EXPECT_EQ(avg[1], (-120 + 3 * 30) / 4);
  EXPECT_EQ(bits[1], 1);
  u8 p[kQkHowPatternBits];
  CreateHOWCorrelPattern(p, 0);
  const u8 expect[kQkHowPatternBits] = {1, 0, 0, 1, 1, 1};
  EXPECT_EQ(std::memcmp(p, expect, sizeof p), 0);
}

}  // namespace
