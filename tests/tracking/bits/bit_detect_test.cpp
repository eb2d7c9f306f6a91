// Bit detection on strips with known bits: differential bits against the transmitted ones at
// strong and weak levels, the output layouts and counts, the state the detector keeps between
// calls, two threads at once, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "bit_strips.h"
#include "dsp/math_init.h"
#include "support/log_capture.h"
#include "tracking/bit_detect.h"

namespace {

class MathTables : public ::testing::Environment {
 public:
  void SetUp() override { QkMathInit(); }
};
const auto* const gMath = ::testing::AddGlobalTestEnvironment(new MathTables);

struct TDetected {
  int rc = 0;
  TQkBitDetectOutput out{};
  std::vector<u8> bits;
  std::vector<s8> qualities;
};

TDetected Detect(const std::vector<u8>& strip, int samples, float hz, int samplesPerBit,
                 int format = 1, u32 workSize = BitDetectMemSize()) {
  std::vector<u8> work(workSize);
  TDetected d;
  d.bits.assign(static_cast<size_t>(samples / samplesPerBit + 2), 0xEE);
  d.qualities.assign(d.bits.size(), 0x55);
  d.out.bits = d.bits.data();
  d.out.qualities = d.qualities.data();
  const TQkBitDetectParams p{strip.data(), samples, hz, samplesPerBit};
  d.rc = BitDetectMngr(work.data(), workSize, &p, format, &d.out);
  return d;
}

// The strip starts on a bit edge: detector bit b is transmitted bit b + 1 of the strip.
int TrueDifferential(const bitstrip::TStrip& s, int i) { return s.bits[i + 1] != s.bits[i + 2] ? 1 : 0; }

constexpr float kResidualHz = 23.0f;

TEST(BitDetect, StrongStripsCarryEveryTransmittedBit) {
  // 300 differential bits per strip, 1- and 2-ms samples, random phase per seed.
  for (int msPerSample : {1, 2}) {
    const int s = 20 / msPerSample, samples = 301 * s;
    for (unsigned seed = 1; seed <= 8; ++seed) {
      const auto strip = bitstrip::Make(samples, msPerSample, 0.0, 40.0, kResidualHz, seed);
      const TDetected d = Detect(strip.bytes, samples, kResidualHz, s);
      ASSERT_EQ(d.rc, 0);
      ASSERT_EQ(d.out.flag, 1);
      ASSERT_EQ(d.out.count, 300);
      int errors = 0;
      for (int i = 0; i < 300; ++i) errors += d.bits[i] != TrueDifferential(strip, i);
      EXPECT_EQ(errors, 0) << "ms per sample " << msPerSample << " seed " << seed;
      // Clear bits carry high qualities.
      std::vector<s8> q(d.qualities.begin(), d.qualities.begin() + 300);
      std::nth_element(q.begin(), q.begin() + 150, q.end());
      EXPECT_GE(q[150], 60) << "median quality, seed " << seed;
    }
  }
}

TEST(BitDetect, WeakStripsMarkTheirWrongBitsWithLowQuality) {
  // At 27 dB-Hz (10 dB per bit) the strips give next to no wrong bits; at 22 dB-Hz enough to
  // see that the wrong ones mostly carry a quality below 40.
  struct {
    double cn0;
    double maxWrongShare;
  } levels[] = {{27.0, 0.002}, {22.0, 0.05}};
  for (const auto& l : levels) {
    int wrong = 0, wrongLow = 0, bits = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
      const int samples = 301 * 20;
      const auto strip = bitstrip::Make(samples, 1, 0.0, l.cn0, kResidualHz, 100 + seed);
      const TDetected d = Detect(strip.bytes, samples, kResidualHz, 20);
      ASSERT_EQ(d.rc, 0);
      for (int i = 0; i < d.out.count; ++i, ++bits) {
        if (d.bits[i] == TrueDifferential(strip, i)) continue;
        ++wrong;
        wrongLow += d.qualities[i] < 40;
      }
    }
    ASSERT_EQ(bits, 3600);
    EXPECT_LE(wrong, l.maxWrongShare * bits) << l.cn0 << " dB-Hz";
    if (l.cn0 < 25.0) {
      ASSERT_GT(wrong, 20) << "the level must be weak enough to show the qualities";
      EXPECT_GE(wrongLow * 10, wrong * 8) << wrongLow << " of " << wrong << " wrong bits below 40";
    }
  }
}

TEST(BitDetect, CountsAndLayouts) {
  const auto strip = bitstrip::Make(2000, 1, 0.0, 40.0, kResidualHz, 7);
  // B = ceil(N / S) bits give B - 1 differential bits.
  struct {
    int samples, s, count;
  } cases[] = {{200, 20, 9}, {330, 20, 16}, {1000, 10, 99}, {1999, 20, 99}};
  for (const auto& c : cases) {
    const TDetected d = Detect(strip.bytes, c.samples, kResidualHz, c.s);
    EXPECT_EQ(d.rc, 0) << c.samples;
    EXPECT_EQ(d.out.count, c.count) << c.samples;
    EXPECT_EQ(d.bits[c.count], 0xEE) << "nothing written past the count";
  }
  // The older layout: L = 6 x floor((floor(N / S) - 25) / 6) entries from bit 12 on, count L + 12.
  const TDetected fresh = Detect(strip.bytes, 2000, kResidualHz, 20, 1);
  const TDetected old = Detect(strip.bytes, 2000, kResidualHz, 20, 0);
  ASSERT_EQ(old.rc, 0);
  EXPECT_EQ(old.out.count, 72 + 12);
  for (int j = 0; j < 72; ++j) {
    EXPECT_EQ(old.bits[j], fresh.bits[12 + j]) << j;
    EXPECT_EQ(old.qualities[j], fresh.qualities[12 + j]) << j;
  }
  EXPECT_EQ(old.bits[72], 0xEE);
  // Too short for the older layout.
  EXPECT_EQ(Detect(strip.bytes, 400, kResidualHz, 20, 0).rc, -3);
  // Null output arrays are carved from the work area.
  std::vector<u8> work(BitDetectMemSize());
  TQkBitDetectOutput out{};
  const TQkBitDetectParams p{strip.bytes.data(), 1000, kResidualHz, 20};
  ASSERT_EQ(BitDetectMngr(work.data(), static_cast<u32>(work.size()), &p, 1, &out), 0);
  ASSERT_NE(out.bits, nullptr);
  EXPECT_GE(out.bits, work.data());
  EXPECT_LT(out.bits, work.data() + work.size());
  EXPECT_TRUE(std::equal(out.bits, out.bits + 49, fresh.bits.begin()));
}

TEST(BitDetect, ShortStrips) {
  const auto strip = bitstrip::Make(400, 1, 0.0, 40.0, kResidualHz, 3);
  LogCapture log;
  EXPECT_EQ(Detect(strip.bytes, 31, kResidualHz, 20).rc, -27);
  EXPECT_TRUE(log.Has("aWl,31"));
  // Fewer than six bits never fill the quality window: the flush has no spread to use.
  log.Clear();
  EXPECT_EQ(Detect(strip.bytes, 100, kResidualHz, 20).rc, -3);
  EXPECT_EQ(log.Count("aWJ"), 1u);
  EXPECT_EQ(Detect(strip.bytes, 120, kResidualHz, 20).rc, 0);
}

TEST(BitDetect, AdaptationCarriesAcrossCallsUntilTheBitLengthChanges) {
  // The pre-filter is re-centred every 500 samples, counted across calls with the same S.
  const auto strip = bitstrip::Make(400, 1, 0.0, 40.0, kResidualHz, 5);
  LogCapture log;
  Detect(strip.bytes, 300, kResidualHz, 10);  // another S: a fresh start for S = 20
  Detect(strip.bytes, 300, kResidualHz, 20);
  log.Clear();
  Detect(strip.bytes, 180, kResidualHz, 20);
  EXPECT_EQ(log.Count("aWX"), 0u) << "480 samples counted";
  Detect(strip.bytes, 300, kResidualHz, 20);
  EXPECT_EQ(log.Count("aWX"), 1u) << "the count passed 500";
  log.Clear();
  Detect(strip.bytes, 300, kResidualHz, 10);  // re-initialised: the count starts again
  Detect(strip.bytes, 180, kResidualHz, 10);
  EXPECT_EQ(log.Count("aWX"), 0u);
}

TEST(BitDetect, TwoThreadsGiveTheSerialOutputs) {
  // 6000 samples are twelve adaptation periods: every call starts from the same count, so the
  // order in which the threads take the detector does not change any output.
  const int samples = 6000;
  const auto a = bitstrip::Make(samples, 1, 0.0, 33.0, kResidualHz, 21);
  const auto b = bitstrip::Make(samples, 1, 0.0, 33.0, -17.0, 22);
  const TDetected serialA = Detect(a.bytes, samples, kResidualHz, 20);
  const TDetected serialB = Detect(b.bytes, samples, -17.0f, 20);
  ASSERT_EQ(serialA.rc, 0);
  ASSERT_EQ(serialB.rc, 0);
  for (int round = 0; round < 3; ++round) {
    TDetected threadA, threadB;
    std::thread ta([&] { threadA = Detect(a.bytes, samples, kResidualHz, 20); });
    std::thread tb([&] { threadB = Detect(b.bytes, samples, -17.0f, 20); });
    ta.join();
    tb.join();
    EXPECT_EQ(threadA.bits, serialA.bits);
    EXPECT_EQ(threadA.qualities, serialA.qualities);
    EXPECT_EQ(threadB.bits, serialB.bits);
    EXPECT_EQ(threadB.qualities, serialB.qualities);
  }
}

TEST(BitDetect, BadInputIsRefused) {
  const auto strip = bitstrip::Make(400, 1, 0.0, 40.0, kResidualHz, 9);
  std::vector<u8> work(BitDetectMemSize());
  const u32 size = static_cast<u32>(work.size());
  std::vector<u8> bits(40, 0xEE);
  std::vector<s8> qualities(40, 0x55);
  TQkBitDetectOutput out{};
  out.bits = bits.data();
  out.qualities = qualities.data();
  const TQkBitDetectParams good{strip.bytes.data(), 400, kResidualHz, 20};
  TQkBitDetectParams noStrip = good, noRate = good, nan = good, inf = good;
  noStrip.strip = nullptr;
  noRate.samplesPerBit = 0;
  nan.frequencyHz = std::numeric_limits<float>::quiet_NaN();
  inf.frequencyHz = std::numeric_limits<float>::infinity();
  LogCapture log;
  EXPECT_EQ(BitDetectMngr(nullptr, size, &good, 1, &out), -3);
  EXPECT_EQ(BitDetectMngr(work.data(), size, nullptr, 1, &out), -3);
  EXPECT_EQ(BitDetectMngr(work.data(), size, &good, 1, nullptr), -3);
  for (const TQkBitDetectParams* p : {&noStrip, &noRate, &nan, &inf}) {
    EXPECT_EQ(BitDetectMngr(work.data(), size, p, 1, &out), -3);
  }
  EXPECT_EQ(log.Count("aWj"), 7u);
  // Work areas too small for the bit blocks, the estimate or the bit loop.
  for (u32 small : {8u, 2000u, 14000u}) {
    log.Clear();
    EXPECT_EQ(BitDetectMngr(work.data(), small, &good, 1, &out), -3) << small;
    EXPECT_TRUE(log.Count("aWk") + log.Count("aWA") > 0) << small;
  }
  // Too few samples per bit for the pre-filter.
  TQkBitDetectParams fewPerBit = good;
  fewPerBit.samplesPerBit = 4;
  EXPECT_EQ(BitDetectMngr(work.data(), size, &fewPerBit, 1, &out), -3);
  EXPECT_EQ(out.count, 0);
  EXPECT_TRUE(std::all_of(bits.begin(), bits.end(), [](u8 v) { return v == 0xEE; }));
  EXPECT_EQ(BitDetectMemSize(), 19528u);
}

}  // namespace
