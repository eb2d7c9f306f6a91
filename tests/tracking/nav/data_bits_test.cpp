// Predicted bits against the sky's IS-GPS-200 encoder: the TLM and HOW at the week's edges, the
// HOW bits still ahead inside the word, the TLM store's default word and the subframe bits of
// the bits store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "nav_fixture.h"
#include "support/log_capture.h"
#include "tracking/data_bits.h"
#include "tracking/nav_words.h"

namespace {

using navtest::Subframe;
using navtest::Words;

s8 Pm(u32 word, int bit) { return ((word >> bit) & 1u) ? s8{1} : s8{-1}; }

// The 30 transmitted bits of a word as predicted bytes.
void PutWord(u32 word, s8* out) {
  for (int k = 0; k < 30; ++k) out[k] = Pm(word, 29 - k);
}

// TLM and HOW of the subframes at the ends of the week and at its start, from the time alone
// and the stored TLM: equal to what the sky sends (A-S on), and the HOW passes parity.
TEST(DataBits, PredictedTlmAndHowEqualTheEncoder) {
  for (s32 sow : {0, 6, 604788, 604794, navtest::kSow + 18}) {
    const Words f = Subframe(sow);
    s8 bits[60];
    u8 valid = 0;
    ASSERT_EQ(DataBitsGenerator(static_cast<u32>(sow), 1, navtest::kPrn, 0, nullptr, bits, &valid), 0);
    EXPECT_EQ(valid, 1);
    s8 expect[30];
    PutWord(f[1], expect);
    EXPECT_EQ(std::memcmp(bits, expect, 22), 0) << sow;
    for (int k = 22; k < 60; ++k) EXPECT_EQ(bits[k], 0);

    TQkTlmData store{};
    store.entries[navtest::kPrn - 1] = TQkTlmEntry{navtest::kPrn, 1, {0, 0}, f[0], TQkAgpsTime{}};
    s8 all[60];
    ASSERT_EQ(GetAgpsTLMBits(navtest::kPrn, &store, all, &valid), 0);
    EXPECT_EQ(valid, 1);
    std::memcpy(all + 30, bits, 22);
    ASSERT_EQ(CalcCheckSum(all, 1), 0);
    s8 sent[60];
    PutWord(f[0], sent);
    PutWord(f[1], sent + 30);
    EXPECT_EQ(std::memcmp(all, sent, 60), 0) << sow;
  }
}

// After every possible D29*, D30* the completed HOW passes parity with D29 = D30 = 0, and
// D30* = 1 complements its 24 data bits but not its parity.
TEST(DataBits, CheckSumSolvesTheTBits) {
  s8 how[22];
  u8 valid = 0;
  HowDataBitsGenerator(navtest::kSow, 1, how, &valid);
  u32 data22 = 0;
  for (int k = 0; k < 22; ++k) data22 = (data22 << 1) | (how[k] == 1 ? 1u : 0u);
  for (u32 prev = 0; prev < 4; ++prev) {
    s8 all[60] = {};
    all[28] = (prev & 2u) ? 1 : -1;
    all[29] = (prev & 1u) ? 1 : -1;
    std::memcpy(all + 30, how, 22);
    CalcCheckSum(all, 1);
    u32 word = 0;
    for (int k = 0; k < 30; ++k) word = (word << 1) | (all[30 + k] == 1 ? 1u : 0u);
    EXPECT_EQ(word & 3u, 0u);
    EXPECT_EQ(word, SkyNavWordEncodeSolved(data22 << 2, prev)) << prev;
    u32 check = word;
    EXPECT_EQ(SvDataCheckParity(prev >> 1, prev & 1u, &check), 0);
    EXPECT_EQ((check >> 8) & 0x3FFFFFu, data22);
  }
  s8 none[60] = {};
  CalcCheckSum(none, 0);
  for (int k = 0; k < 60; ++k) EXPECT_EQ(none[k], k >= 52 ? 1 : 0);
}

TEST(DataBits, TlmStoreFallsBackToThePreamble) {
  LogCapture log;
  const u32 tlm = Subframe(navtest::kSow)[0];
  struct {
    u8 satellite;
    u8 state;
    u32 word;
  } const rows[] = {
      {navtest::kPrn + 1, 1, tlm},      // the entry of another satellite
      {navtest::kPrn, 0, tlm},          // not valid
      {navtest::kPrn, 1, tlm ^ (1u << 26)},  // does not begin 10001
      {navtest::kPrn, 1, 0},
  };
  for (const auto& r : rows) {
    TQkTlmData store{};
    store.entries[navtest::kPrn - 1] = TQkTlmEntry{r.satellite, r.state, {0, 0}, r.word, TQkAgpsTime{}};
    s8 bits[30];
    u8 valid = 9;
    ASSERT_EQ(GetAgpsTLMBits(navtest::kPrn, &store, bits, &valid), 0);
    EXPECT_EQ(valid, 0);
    const s8 preamble[8] = {1, -1, -1, -1, 1, -1, 1, 1};
    EXPECT_EQ(std::memcmp(bits, preamble, 8), 0);
    for (int k = 8; k < 30; ++k) EXPECT_EQ(bits[k], 1);
  }
  EXPECT_EQ(log.Count("aF0"), 4u);
  s8 bits[30];
  u8 valid = 9;
  EXPECT_EQ(GetAgpsTLMBits(0, nullptr, bits, &valid), 0);
  EXPECT_EQ(valid, 0);
}

// The HOW bits still ahead inside the HOW word; bits[0] is the next bit sent, d_e.
TEST(DataBits, HowBitsAheadInsideTheWord) {
  const u32 sow = navtest::kSow + 6;
  const Words f = Subframe(static_cast<s32>(sow));
  s8 how[30];
  PutWord(f[1], how);
  struct {
    u32 second;  // after sow
    u32 ns;
    int first;   // d_first is bits[0]
  } const rows[] = {
      {0, 0, 1},          {0, 680000000, 1},  {0, 700000000, 2},  {0, 999000000, 17},
      {1, 0, 16},         {1, 20000000, 17},  {1, 40000000, 18},  {1, 60000000, 19},
      {1, 120000000, 22}, {1, 140000000, 23}, {1, 990000000, 65},
  };
  for (const auto& r : rows) {
    s8 bits[22] = {};
    u8 valid = 0;
    s32 count = -1;
    ASSERT_EQ(HowDataBitsGenerator1(sow + r.second, r.ns, 1, bits, &valid, &count), 0);
    EXPECT_EQ(valid, 1);
    const int expect = r.first <= 22 ? 23 - r.first : 0;
    ASSERT_EQ(count, expect) << r.second << " " << r.ns;
    for (int k = 0; k < count; ++k) EXPECT_EQ(bits[k], how[r.first - 1 + k]) << r.first << " " << k;
  }
  // The week's last subframe predicts TOW count 0, as sent.
  s8 bits[22];
  u8 valid = 0;
  s32 count = 0;
  HowDataBitsGenerator1(604794, 0, 1, bits, &valid, &count);
  const Words last = Subframe(604794);
  PutWord(last[1], how);
  EXPECT_EQ(std::memcmp(bits, how, 22), 0);
}

// The bits store record of subframe k holds words 3..10 least significant bit first.
std::unique_ptr<TQkBitsData> StoreOf(s32 sow1) {
  auto store = std::make_unique<TQkBitsData>();
  std::memset(store.get(), 0, sizeof *store);
  store->satelliteMask = 1u << (navtest::kPrn - 1);
  for (int k = 0; k < 3; ++k) {
    std::vector<u8> bits;
    navtest::AppendBits(Subframe(sow1 + 6 * k), &bits);
    for (int j = 0; j < 240; ++j)
      if (bits[60 + j]) store->subframes[navtest::kPrn][k][j / 8] |= static_cast<u8>(1u << (j % 8));
  }
  return store;
}

// The predicted subframe bits at a receive time are the bits sent 80 ms earlier (times in the
// middle of a bit, where the 80 ms leave no doubt).
TEST(DataBits, EphemerisFrameBitsEqualTheEncoder) {
  const auto store = StoreOf(navtest::kSow);
  for (int k = 0; k < 3; ++k) {
    std::vector<u8> sent;
    navtest::AppendBits(Subframe(navtest::kSow + 6 * k), &sent);
    for (u32 second = 1; second <= 5; ++second) {
      for (u32 ms : {10u, 290u, 690u, 990u}) {
        const u32 seconds = static_cast<u32>(navtest::kSow + 6 * k) + second;
        s8 bits[22];
        s32 count = -1;
        ASSERT_EQ(GetEphemerisFrameBits(seconds, ms * 1000000u, navtest::kPrn, store.get(), bits,
                                        440, &count),
                  0);
        const int r = static_cast<int>(1000 * second + ms - 80) / 20 - 60;  // record bit sent
        const int expect = r < 0 ? 0 : std::min(22, 240 - r);
        ASSERT_EQ(count, expect) << second << " " << ms;
        for (int i = 0; i < count; ++i)
          EXPECT_EQ(bits[i], sent[60 + r + i] ? 1 : -1) << second << " " << ms << " " << i;
      }
    }
  }
  s8 bits[22];
  s32 count = 0;
  GetEphemerisFrameBits(navtest::kSow + 2, 0, navtest::kPrn, store.get(), bits, 439, &count);
  EXPECT_EQ(count, 21);
  GetEphemerisFrameBits(navtest::kSow + 2, 0, navtest::kPrn, store.get(), bits, 440, &count);
  EXPECT_EQ(count, 22);
  // Before word 3 the start bit is negative: no bits; so for another satellite or subframe 4.
  GetEphemerisFrameBits(navtest::kSow + 1, 0, navtest::kPrn, store.get(), bits, 440, &count);
  EXPECT_EQ(count, 0);
  GetEphemerisFrameBits(navtest::kSow + 2, 0, navtest::kPrn + 1, store.get(), bits, 440, &count);
  EXPECT_EQ(count, 0);
  GetEphemerisFrameBits(navtest::kSow + 20, 0, navtest::kPrn, store.get(), bits, 440, &count);
  EXPECT_EQ(count, 0);
}

TEST(DataBits, BetweenSubframeStarts) {
  const auto store = StoreOf(navtest::kSow);
  s8 bits[60];
  u8 valid = 9;
  DataBitsGenerator(navtest::kSow + 3, 1, navtest::kPrn, 0, store.get(), bits, &valid);
  EXPECT_EQ(valid, 0);
  for (s8 b : bits) EXPECT_EQ(b, 0);
  // With the store: the bits of the second from word 3 on; subframes 4 and 5 have none.
  DataBitsGenerator(navtest::kSow + 3, 1, navtest::kPrn, 1, store.get(), bits, &valid);
  EXPECT_EQ(valid, 1);
  std::vector<u8> sent;
  navtest::AppendBits(Subframe(navtest::kSow), &sent);
  for (int i = 0; i < 22; ++i) EXPECT_EQ(bits[i], sent[150 + i] ? 1 : -1);
  DataBitsGenerator(navtest::kSow + 21, 1, navtest::kPrn, 1, store.get(), bits, &valid);
  EXPECT_EQ(valid, 0);
  DataBitsGenerator(navtest::kSow + 3, 1, navtest::kPrn + 1, 1, store.get(), bits, &valid);
  EXPECT_EQ(valid, 1);
  for (s8 b : bits) EXPECT_EQ(b, 0);
}

}  // namespace
