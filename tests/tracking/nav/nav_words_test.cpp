// Word decoding against IS-GPS-200: parity of the sky encoder's words, HOW extraction from
// differential streams in both polarities, the IODE word and the data words of a subframe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "records/sp_thresholds.h"
#include "support/log_capture.h"
#include "nav_fixture.h"
#include "tracking/nav_words.h"

namespace {

using navtest::Diff;
using navtest::Subframe;
using navtest::Words;

constexpr TQkDecodeLimits kLimits = kQkDecodeLimitsDefault;

std::unique_ptr<TQkNavBitBuffer> NewBuffer() { return std::make_unique<TQkNavBitBuffer>(); }

TEST(NavWords, DefaultLimitsAreTheBitMergeDefaults) {
  EXPECT_EQ(kLimits.maxWeakBits, static_cast<s16>(QKAGPS_DEFAULT_BIT_MERGE_QUALITY_BITS_NUMBER));
  EXPECT_EQ(kLimits.qualityThreshold, QKAGPS_DEFAULT_BIT_MERGE_LOW_QUALITY_BIT);
  EXPECT_EQ(SpSvDataMemSize(), 1692u);
}

// The TLM data 10001011 0..0 worked through Table 20-XIV by hand: after D29* = D30* = 0 the
// parity is 010010; after D30* = 1 the data go out complemented and the parity is 000100.
TEST(NavWords, ParityOfAHandCheckedWord) {
  u32 w = 0x22C00012u;
  EXPECT_EQ(SvDataCheckParity(0, 0, &w), 0);
  w = 0x1D3FFFC4u;
  EXPECT_EQ(SvDataCheckParity(0, 1, &w), 0);
  EXPECT_EQ((w >> 6) & 0xFFFFFFu, 0x8B0000u);
  w = 0x22C00012u;
  EXPECT_EQ(SvDataCheckParity(1, 0, &w), kSpNavParity);
}

// Every word of a full frame (D30* both 0 and 1 occur) passes and gives the encoder's data;
// every single-bit flip of any word fails.
TEST(NavWords, ParityOfEncoderWordsAndEverySingleFlip) {
  int withD30 = 0;
  for (s32 sow = navtest::kSow; sow < navtest::kSow + 30; sow += 6) {
    const Words f = Subframe(sow);
    for (int i = 0; i < 10; ++i) {
      const u32 prev = i == 0 ? 0u : f[i - 1];
      withD30 += static_cast<int>(prev & 1u);
      u32 w = f[i];
      ASSERT_EQ(SvDataCheckParity((prev >> 1) & 1u, prev & 1u, &w), 0) << sow << " word " << i;
      EXPECT_EQ((w >> 6) & 0xFFFFFFu, navtest::DataOf(f[i], prev));
      for (int b = 0; b < 30; ++b) {
        u32 bad = f[i] ^ (1u << b);
        EXPECT_EQ(SvDataCheckParity((prev >> 1) & 1u, prev & 1u, &bad), kSpNavParity);
      }
    }
  }
  EXPECT_GT(withD30, 5);  // the frame exercised the complemented case
}

TEST(NavWords, TlmFromDifferentialBitsInBothPolarities) {
  const u32 tlm = Subframe(navtest::kSow)[0];
  for (u32 sent : {tlm, tlm ^ 0x3FFFFFFFu}) {
    std::vector<u8> bits;
    for (int k = 29; k >= 0; --k) bits.push_back(static_cast<u8>((sent >> k) & 1u));
    const std::vector<u8> d = Diff(bits);
    u32 word = 0;
    ASSERT_EQ(SvDataRetrunActualTlmBitsFromDiffBits(d.data(), &word), 0);
    EXPECT_EQ(word & 0x1FFFFFFFu, tlm & 0x1FFFFFFFu);  // d2..d30 in true polarity
    EXPECT_EQ(word >> 29, 7u);
  }
  std::vector<u8> zeros(30, 0);
  u32 word = 1;
  EXPECT_EQ(SvDataRetrunActualTlmBitsFromDiffBits(zeros.data(), &word), kSpNavTooFewBits);
  EXPECT_EQ(word, 0u);
}

struct THowCase {
  int lead;        // bits of the previous subframe before the TLM
  int firstBit;    // value of stream bit 0 (sets the polarity; at lead 2 it is the TLM's D29*)
  int expectOffset;
  s32 expectShift;  // seconds after the stream's first whole subframe
  bool zeroLead = false;
};

// Synthesised 12-s streams: the decoded subframe start, id, anti-spoof flag and offset are the
// encoder's, whatever the polarity; a TLM at bit 0 or 1 is read from the next subframe.
TEST(NavWords, ExtractHowFromSynthesisedStreams) {
  const THowCase cases[] = {
      {0, 1, 300, 6}, {1, 0, 301, 6}, {1, 1, 301, 6}, {2, 0, 2, 0}, {3, 0, 3, 0}, {3, 1, 3, 0},
      {37, 0, 37, 0}, {37, 1, 37, 0}, {299, 1, 299, 0}, {350, 0, 350, 0, true},
      {350, 1, 350, 0, true},
  };
  auto buffer = NewBuffer();
  for (s32 sow : {navtest::kSow, navtest::kSow + 12}) {
    for (const THowCase& c : cases) {
      const std::vector<u8> bits = navtest::Stream(sow, 2, c.lead, c.firstBit, c.zeroLead);
      const std::vector<u8> d = Diff(bits);
      const std::vector<u8> q(d.size(), 100);
      TQkAgpsTime t{};
      s16 offset = -1;
      u8 id = 0, as = 9;
      ASSERT_EQ(SpSvExtractHOW(buffer.get(), SpSvDataMemSize(), &kLimits, TQkAgpsTime{}, d.data(),
                               q.data(), static_cast<s32>(d.size()), &t, &offset, &id, &as),
                0)
          << c.lead << "/" << c.firstBit;
      const s32 start = sow + c.expectShift;
      EXPECT_EQ(t.seconds, static_cast<u32>(start));
      EXPECT_EQ(offset, c.expectOffset);
      EXPECT_EQ(id, (start / 6) % 5 + 1);
      EXPECT_EQ(as, 1);  // the sky sends A-S on
      const Words f = Subframe(start);
      EXPECT_EQ(buffer->words[1], f[1]);
    }
  }
}

TEST(NavWords, ExtractHowFailures) {
  LogCapture log;
  auto buffer = NewBuffer();
  TQkAgpsTime t{};
  s16 offset = -1;
  u8 id = 0, as = 0;
  auto run = [&](const std::vector<u8>& d) {
    const std::vector<u8> q(d.size(), 100);
    return SpSvExtractHOW(buffer.get(), SpSvDataMemSize(), &kLimits, TQkAgpsTime{}, d.data(),
                          q.data(), static_cast<s32>(d.size()), &t, &offset, &id, &as);
  };
  // A preamble beyond bit 350 ends the search.
  EXPECT_EQ(run(Diff(navtest::Stream(navtest::kSow, 2, 351, 1, true))), kSpNavNoPreamble);
  EXPECT_GT(log.Count("a14V"), 0u);
  EXPECT_EQ(offset, 0);
  // Too few bits for a whole TLM and HOW.
  std::vector<u8> bits = navtest::Stream(navtest::kSow, 1, 10, 0);
  bits.resize(60);
  EXPECT_EQ(run(Diff(bits)), kSpNavNoPreamble);
  // Noise, over several seeds.
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    std::vector<u8> d(620);
    for (u8& v : d) v = static_cast<u8>(rng() & 1u);
    EXPECT_EQ(run(d), kSpNavNoPreamble) << seed;
  }
  // Bad arguments.
  std::vector<u8> d(400, 0);
  EXPECT_EQ(SpSvExtractHOW(buffer.get(), 100, &kLimits, TQkAgpsTime{}, d.data(), d.data(), 400, &t,
                           &offset, &id, &as),
            kSpNavBadArguments);
  EXPECT_EQ(SpSvExtractHOW(buffer.get(), SpSvDataMemSize(), nullptr, TQkAgpsTime{}, d.data(),
                           d.data(), 400, &t, &offset, &id, &as),
            kSpNavBadArguments);
}

// Replaces the HOW's TOW count of a subframe by `tow`, re-encoded by the sky's word encoder.
Words WithTow(Words f, u32 tow) {
  const u32 data = (navtest::DataOf(f[1], f[0]) & ~(0x1FFFFu << 7)) | (tow << 7);
  f[1] = SkyNavWordEncodeSolved(data, f[0]);
  return f;
}

// The end of the week: TOW count 0 is the subframe at 604794 s; counts of 100800 and more are
// no time of the week.
TEST(NavWords, TowCountAtTheEndOfTheWeek) {
  auto buffer = NewBuffer();
  auto decode = [&](const Words& f, TQkAgpsTime* t) {
    std::vector<u8> bits(5, 0);
    navtest::AppendBits(f, &bits);
    const std::vector<u8> d = Diff(bits);
    const std::vector<u8> q(d.size(), 100);
    s16 offset = 0;
    u8 id = 0, as = 0;
    return SpSvExtractHOW(buffer.get(), SpSvDataMemSize(), &kLimits, TQkAgpsTime{}, d.data(),
                          q.data(), static_cast<s32>(d.size()), t, &offset, &id, &as);
  };
  TQkAgpsTime t{};
  const Words last = Subframe(604794);
  ASSERT_EQ(navtest::DataOf(last[1], last[0]) >> 7, 0u);  // the encoder sends TOW count 0
  EXPECT_EQ(decode(last, &t), 0);
  EXPECT_EQ(t.seconds, 604794u);
  EXPECT_EQ(decode(WithTow(last, 100800), &t), kSpNavTime);
  EXPECT_EQ(decode(Subframe(604788), &t), 0);
  EXPECT_EQ(t.seconds, 604788u);
}

// Two weak bits among the 29 after a word's first bit pass; the third fails the word.
TEST(NavWords, WeakBitsPerWord) {
  auto buffer = NewBuffer();
  std::vector<u8> bits = navtest::Stream(navtest::kSow, 1, 2, 0);
  const std::vector<u8> d = Diff(bits);
  SvDataBuildActualBits(buffer.get(), d.data(), static_cast<s32>(d.size()));
  for (int weak = 0; weak <= 3; ++weak) {
    std::vector<u8> q(d.size(), 100);
    for (int k = 0; k < weak; ++k) q[32 + 1 + 9 * k] = 14;  // inside the HOW at bit 32
    q[32] = 0;  // the word's first bit is not counted
    u32 w = 0;
    EXPECT_EQ(Build30bitWord(buffer.get(), &kLimits, 32, &w, 0, q.data(),
                             static_cast<s32>(q.size()), 1),
              weak < 3 ? 0 : kSpNavWordCheck)
        << weak;
  }
  // The qualities' count bounds the read: bits past it are weak, never read.
  u32 w = 0;
  const std::vector<u8> q(40, 100);
  EXPECT_EQ(Build30bitWord(buffer.get(), &kLimits, 32, &w, 0, q.data(), 40, 1), kSpNavWordCheck);
  EXPECT_EQ(Build30bitWord(buffer.get(), &kLimits, 4080, &w, 0, q.data(), 40, 0), kSpNavWordCheck);
}

// A HOW at a known offset, as the verify and time-search paths read it, in both polarities.
TEST(NavWords, CheckOneWordHow) {
  auto buffer = NewBuffer();
  LogCapture log;
  const std::vector<u8> all = navtest::Stream(navtest::kSow, 1, 0, 0);
  for (int firstBit : {0, 1}) {
    std::vector<u8> bits(all.begin() + 27, all.end());  // HOW at bit 3
    bits[0] = static_cast<u8>(firstBit);
    const std::vector<u8> d = Diff(bits);
    std::vector<u8> q(d.size(), 100);
    q[8] = 33;
    const s32 n = static_cast<s32>(d.size());
    TQkAgpsTime t{};
    u8 minQ = 0;
    SvDataBuildActualBits(buffer.get(), d.data(), n);
    EXPECT_EQ(QKCheckOneWordHOW(buffer.get(), &kLimits, navtest::kSow, n, q.data(), 3, &t, &minQ), 0);
    EXPECT_EQ(t.seconds, static_cast<u32>(navtest::kSow));
    EXPECT_EQ(minQ, 33);
    SvDataBuildActualBits(buffer.get(), d.data(), n);
    EXPECT_EQ(QKCheckOneWordHOW(buffer.get(), &kLimits, navtest::kSow + 6, n, q.data(), 3, &t, &minQ),
              kSpNavTime);
    EXPECT_EQ(t.seconds, static_cast<u32>(navtest::kSow));
  }
  EXPECT_GT(log.Count("a138"), 0u);
  // The word-only form starts two bits before the HOW.
  std::vector<u8> bits(all.begin() + 28, all.end());
  const std::vector<u8> d = Diff(bits);
  const std::vector<u8> q(d.size(), 100);
  TQkAgpsTime t{};
  s16 offset = 0;
  u8 minQ = 0;
  EXPECT_EQ(QKExtractHOWWordOnly(buffer.get(), SpSvDataMemSize(), &kLimits, navtest::kSow,
                                 static_cast<s32>(d.size()), d.data(), q.data(), &t, &offset, &minQ),
            0);
  EXPECT_EQ(offset, 2);
  EXPECT_EQ(t.seconds, static_cast<u32>(navtest::kSow));
}

// The IODE/IODC word of each of subframes 1-3, found at its place and one bit off.
TEST(NavWords, IodeWordOfEachSubframe) {
  const int iode = static_cast<int>(navtest::NavData().eph[navtest::kPrn].iode);
  auto buffer = NewBuffer();
  for (int s = 0; s < 3; ++s) {
    for (int slip : {0, 1, -1}) {
      std::vector<u8> bits = navtest::Stream(navtest::kSow + 6 * s, 1, 40 + slip, 0);
      const std::vector<u8> d = Diff(bits);
      const std::vector<u8> q(d.size(), 100);
      const s32 how = 40 + 30;  // where the HOW would be without the slip
      const s32 range = slip == 0 ? 0 : 2;
      SvDataBuildActualBits(buffer.get(), d.data(), static_cast<s32>(d.size()));
      ASSERT_EQ(DeterminePolarity(buffer.get(), how + slip + 30, static_cast<s32>(d.size())), 0);
      s32 value = -5;
      EXPECT_EQ(CheckIODEWord(buffer.get(), &kLimits, q.data(), static_cast<s32>(q.size()), how,
                              range, s, -1, &value),
                kSpNavIodeFirst)
          << s << " " << slip;
      EXPECT_EQ(value, iode);
      EXPECT_EQ(CheckIODEWord(buffer.get(), &kLimits, q.data(), static_cast<s32>(q.size()), how,
                              range, s, iode, &value),
                kSpNavIodeSame);
      EXPECT_EQ(CheckIODEWord(buffer.get(), &kLimits, q.data(), static_cast<s32>(q.size()), how,
                              range, s, (iode + 1) & 0xFF, &value),
                kSpNavIodeChanged);
    }
  }
}

// Words 3..10 of a subframe come back as the encoder's data; one broken word fails the set but
// not its neighbours.
TEST(NavWords, DataWordsOfASubframe) {
  auto buffer = NewBuffer();
  const Words f = Subframe(navtest::kSow);
  std::vector<u8> bits = navtest::Stream(navtest::kSow, 1, 20, 0);
  for (int broken : {-1, 5}) {
    std::vector<u8> b = bits;
    if (broken >= 0) b[20 + 30 * (broken - 1) + 12] ^= 1u;
    const std::vector<u8> d = Diff(b);
    const std::vector<u8> q(d.size(), 100);
    SvDataBuildActualBits(buffer.get(), d.data(), static_cast<s32>(d.size()));
    ASSERT_EQ(DeterminePolarity(buffer.get(), 20 + 60, static_cast<s32>(d.size())), 0);
    EXPECT_EQ(SvBuildRawData(buffer.get(), &kLimits, q.data(), static_cast<s32>(q.size()), 20 + 30),
              broken < 0 ? 0 : kSpNavDataWord);
    for (int w = 3; w <= 10; ++w) {
      if (w == broken) {
        EXPECT_EQ(buffer->flags[w - 3], 0);
        continue;
      }
      EXPECT_EQ(buffer->words[w - 1] >> 6, navtest::DataOf(f[w - 1], f[w - 2])) << w;
      EXPECT_EQ(buffer->flags[w - 3], 1);
    }
  }
}

TEST(NavWords, PolarityAndInversion) {
  auto buffer = NewBuffer();
  std::memset(buffer->bits, 0, sizeof buffer->bits);
  buffer->bits[0] = 0xC0;  // bits 0, 1 set
  EXPECT_EQ(DeterminePolarity(buffer.get(), 2, 11), 0);
  EXPECT_EQ(buffer->bits[0], 0x3F);
  EXPECT_EQ(buffer->bits[1], 0xE0);
  EXPECT_EQ(DeterminePolarity(buffer.get(), 3, 11), kSpNavPolarity);  // bits 1, 2 = 0, 1
  EXPECT_EQ(DeterminePolarity(buffer.get(), 0, 11), 0);
}

TEST(NavWords, SignExtend) {
  struct {
    u32 value;
    s32 top;
    s32 expect;
  } const rows[] = {
      {0x7FF, 10, -1}, {0x400, 10, -1024}, {0x3FF, 10, 1023}, {0xFFFF8000u, 15, -32768},
      {0x00800000u, 23, -8388608}, {0x12345678u, 31, 0x12345678}, {0x40000000u, 30, -1073741824},
  };
  for (const auto& r : rows) EXPECT_EQ(SignExtend(r.value, r.top), r.expect) << r.value;
}

}  // namespace
