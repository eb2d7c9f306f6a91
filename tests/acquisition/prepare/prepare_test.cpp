// Sample preparation of the non-coherent acquisition: the raw sample formats (hand-built words
// and the simulated sky's packer as two independent writers), the window, the 4-bit packing,
// the quantisation estimates, the column transform and the Doppler split.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_work.h"
#include "dsp/fft.h"
#include "sim/sky/sky_format.h"
#include "support/chip_snap.h"

namespace {

// A work area followed by a profile of 8 blocks (one 256-ms matrix).
struct Pad {
  std::vector<u8> bytes = std::vector<u8>(sizeof(TQkNcfixWork) + 8 + 8 * kNcfixBlockBytes);
  TQkNcfixWork* work = reinterpret_cast<TQkNcfixWork*>(bytes.data());
  u8* matrix = bytes.data() + ((sizeof(TQkNcfixWork) + 7) & ~size_t{7});
  Pad() {
    EXPECT_EQ(NcfixWorkAttach(work, matrix, matrix), 0);
    work->rowShift = work->colShift = kNcfixShiftUndetermined;
    PrepareExpNCFix(work->phasors);
  }
};

struct SampleCase {
  int bits;
  u8 high, low;        // the word's bytes
  int sample;          // position in the word's group
  int i, q;
};

TEST(NcfixRawFormat, HandBuiltWordsUnpackToTheirLevels) {
  const SampleCase cases[] = {
      {1, 0x00, 0x00, 0, 3, 3},   {1, 0x00, 0x00, 7, 3, 3},   {1, 0xFF, 0xFF, 0, -3, -3},
      {1, 0xFF, 0xFF, 5, -3, -3}, {1, 0x01, 0x00, 0, -3, 3},  {1, 0x02, 0x00, 0, 3, -3},
      {1, 0x00, 0x01, 4, -3, 3},  {1, 0x40, 0x00, 3, -3, 3},  {1, 0x00, 0x80, 7, 3, -3},
      {2, 0x00, 0x00, 0, 3, 3},   {2, 0x01, 0x00, 0, 1, 3},   {2, 0x01, 0x00, 1, 3, 3},
      {2, 0x01, 0x00, 2, 3, 3},   {2, 0x01, 0x00, 3, 3, 3},   {2, 0x02, 0x00, 0, -1, 3},
      {2, 0x03, 0x00, 0, -3, 3},  {2, 0x0C, 0x00, 0, 3, -3},  {2, 0x30, 0x00, 1, -3, 3},
      {2, 0x00, 0x07, 2, -3, 1},  {2, 0x00, 0xB0, 3, -3, -1},
  };
  for (const auto& c : cases) {
    u8 ms[2] = {c.low, c.high};  // little-endian word
    int i = 0, q = 0;
    NcfixRawSample(c.bits, ms, c.sample, &i, &q);
    EXPECT_EQ(i, c.i) << c.bits << " bits, word " << std::hex << (c.high << 8 | c.low) << " sample " << c.sample;
    EXPECT_EQ(q, c.q) << c.bits << " bits, word " << std::hex << (c.high << 8 | c.low) << " sample " << c.sample;
  }
}

TEST(NcfixRawFormat, SkyPackerAndReaderAgreeOnEverySample) {
  // Levels chosen per sample so that every code of both formats occurs at every position.
  constexpr u32 kCount = 2048;
  std::vector<float> iq(2 * kCount);
  const float levels[4] = {1.5f, 0.3f, -0.3f, -1.5f};  // 2-bit codes 0..3 with the sky threshold
  for (u32 n = 0; n < kCount; ++n) {
    iq[2 * n] = levels[(n * 7 + n / 5) % 4];
    iq[2 * n + 1] = levels[(n * 3 + n / 11 + 1) % 4];
  }
  for (const int bits : {1, 2}) {
    const std::vector<u8> raw = chipsnap::PackAsChip(iq.data(), kCount, bits);
    ASSERT_EQ(raw.size(), kCount * bits / 4);
    for (u32 n = 0; n < kCount; ++n) {
      const int ms = static_cast<int>(n / 1024), s = static_cast<int>(n % 1024);
      int i = 0, q = 0;
      NcfixRawSample(bits, raw.data() + ms * 256 * bits, s, &i, &q);
      const auto expect = [bits](float v) {
        if (bits == 1) return v < 0 ? -3 : 3;
        return v >= kSky2BitThreshold ? 3 : v >= 0 ? 1 : v >= -kSky2BitThreshold ? -1 : -3;
      };
      ASSERT_EQ(i, expect(iq[2 * n])) << bits << " bits, sample " << n;
      ASSERT_EQ(q, expect(iq[2 * n + 1])) << bits << " bits, sample " << n;
    }
  }
}

TEST(NcfixRawFormat, WordOffsetsOfRowsAndMilliseconds) {
  EXPECT_EQ(NcfixRawWordOffset(1, 0, 0, 7), 0u);
  EXPECT_EQ(NcfixRawWordOffset(1, 0, 0, 8), 2u);
  EXPECT_EQ(NcfixRawWordOffset(1, 1, 3, 1023), 4096u + 768u + 254u);
  EXPECT_EQ(NcfixRawWordOffset(2, 0, 0, 3), 0u);
  EXPECT_EQ(NcfixRawWordOffset(2, 0, 0, 4), 2u);
  EXPECT_EQ(NcfixRawWordOffset(2, 2, 15, 1020), 16384u + 7680u + 510u);
}

TEST(NcfixWindow, TentFrom6143To16381) {
  s32 w[16];
  Window(w);
  EXPECT_EQ(w[0], 6143);
  EXPECT_EQ(w[7], 16381);
  EXPECT_EQ(w[8], 16381);
  EXPECT_EQ(w[15], 6143);
  for (int k = 1; k < 8; ++k) EXPECT_EQ(w[k] - w[k - 1], k % 2 == 1 ? 1463 : 1462) << k;  // step 2925 halved
  for (int k = 0; k < 16; ++k) EXPECT_EQ(w[k], w[15 - k]);
}

TEST(NcfixPacking, RoundsAndSaturatesToNibbles) {
  struct {
    int x, shift, v;
  } cases[] = {{8, 0, 7}, {-9, 0, -8}, {7, 0, 7}, {-8, 0, -8}, {3, 0, 3},
               {1535, 8, 6}, {1536, 8, 6}, {1663, 8, 6}, {1664, 8, 7}, {-1664, 8, -6}, {-1665, 8, -7},
               {32767, 10, 7}, {-32768, 10, -8}, {511, 10, 0}, {512, 10, 1}};
  for (const auto& c : cases) EXPECT_EQ(NcfixPackPart(c.x, c.shift), c.v) << c.x << " >> " << c.shift;
}

TEST(NcfixQuantisation, EstimateAndItsLimits) {
  // A spread of about 2^e per part gives e; far outside the default's reach the default stays.
  auto spread = [](int amplitude) {
    std::vector<TQkComplexS16> v(64);
    for (int k = 0; k < 64; ++k) v[k] = {static_cast<s16>(k % 2 ? amplitude : -amplitude),
                                         static_cast<s16>(k % 4 < 2 ? amplitude : -amplitude)};
    return v;
  };
  EXPECT_EQ(QuantizationFactorRow16(spread(1024).data(), 64, 10), 10);
  EXPECT_EQ(QuantizationFactorRow16(spread(4096).data(), 64, 10), 12);
  EXPECT_EQ(QuantizationFactorRow16(spread(16).data(), 64, 10), 10);  // 4 differs by 6
  EXPECT_EQ(QuantizationFactorRow16(spread(32).data(), 64, 10), 5);
  EXPECT_EQ(QuantizationFactorCol(spread(8192).data(), 64, 8), 13);
  EXPECT_EQ(QuantizationFactorCol(spread(16384).data(), 64, 8), 8);  // 14 differs by 6
  EXPECT_EQ(QuantizationFactorCol(spread(0).data(), 64, 8), 8);      // no spread at all
}

TEST(NcfixColumnFft, ConstantColumnsVanishAndGuardLinesAreZero) {
  Pad pad;
  // Column 0: a constant value; column 17 (row 1, bin 1): a tone 3 kHz above the bin.
  u8* m = pad.matrix;
  std::memset(m, 0x33, 32 * 1024);
  for (int k = 0; k < 1024; ++k) {
    const double ph = 2 * M_PI * (3000.0 + 62.5) * k / 1.024e6;
    const int i = static_cast<int>(std::lround(6 * std::cos(ph))), q = static_cast<int>(std::lround(6 * std::sin(ph)));
    m[17 * 1024 + k] = static_cast<u8>((i & 15) | ((q & 15) << 4));
  }
  PrepareFFT1KForAllSVs(2, pad.work);
  for (int k = 0; k < 1024; ++k) ASSERT_EQ(m[k], 0) << k;
  for (int c = 0; c < 32; ++c) {
    for (const int k : {0, 1, 2, 1022, 1023}) EXPECT_EQ(m[c * 1024 + k], 0) << c << " " << k;
  }
  // The tone lands at frequency index 3 after the bin's de-rotation.
  int best = 0, bestMag = -1;
  for (int k = 0; k < 1024; ++k) {
    const int v = m[17 * 1024 + k];
    const int i = (v & 8) ? (v & 15) - 16 : (v & 15), q = (v & 128) ? (v >> 4) - 16 : (v >> 4);
    if (i * i + q * q > bestMag) {
      bestMag = i * i + q * q;
      best = k;
    }
  }
  EXPECT_EQ(best, 3);
}

TEST(NcfixRowFft, ToneOfASubBinLandsInItsColumn) {
  // A clean carrier at 4 x 62.5 Hz + 1 kHz in a 2-bit snap: every position's energy is in bin 4.
  constexpr int kMs = 16;
  std::vector<float> iq(2 * kMs * 1024);
  for (int n = 0; n < kMs * 1024; ++n) {
    const double ph = 2 * M_PI * 1250.0 * n / 1.024e6;
    iq[2 * n] = static_cast<float>(1.2 * std::cos(ph));
    iq[2 * n + 1] = static_cast<float>(1.2 * std::sin(ph));
  }
  const std::vector<u8> raw = chipsnap::PackAsChip(iq.data(), kMs * 1024, 2);
  Pad pad;
  RowFFT16_2Bit(1, raw.data(), pad.work);
  EXPECT_NE(pad.work->rowShift, kNcfixShiftUndetermined);
  long energy[16] = {};
  for (int b = 0; b < 16; ++b)
    for (int k = 0; k < 1024; ++k) {
      const int v = pad.matrix[b * 1024 + k];
      const int i = (v & 8) ? (v & 15) - 16 : (v & 15), q = (v & 128) ? (v >> 4) - 16 : (v >> 4);
      energy[b] += i * i + q * q;
    }
  for (int b = 0; b < 16; ++b) {
    // The tent window's main lobe reaches the neighbouring bins.
    if (b != 4) {
      EXPECT_GT(energy[4], (b == 3 || b == 5 ? 5 : 20) * energy[b]) << b;
    }
  }
}

// The row stage eight positions a lane against the one-position path, bit for bit: random raw
// bytes (every level and sign mix) in both formats over two rows, the shift found on the first
// row and one handed in, plus a snap whose levels all agree (the transform's largest sums).
TEST(NcfixRowFft, WideLanesMatchTheOnePositionPath) {
  if (QkDspWideSelect(1) == 0 || QkDspWideActive() == 0) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(30);
  std::vector<u8> noise(2 * 16 * 512), flat(2 * 16 * 512, 0x00);
  for (u8& b : noise) b = static_cast<u8>(rng());
  for (const std::vector<u8>* raw : {&noise, &flat})
    for (const int bits : {1, 2})
      for (const int given : {kNcfixShiftUndetermined, 0, 3}) {
        Pad wide, lanes;
        wide.work->rowShift = lanes.work->rowShift = given;
        (bits == 1 ? RowFFT16 : RowFFT16_2Bit)(2, raw->data(), wide.work);
        QkDspWideSelect(0);
        (bits == 1 ? RowFFT16 : RowFFT16_2Bit)(2, raw->data(), lanes.work);
        QkDspWideSelect(1);
        EXPECT_EQ(wide.work->rowShift, lanes.work->rowShift);
        EXPECT_EQ(std::memcmp(wide.matrix, lanes.matrix, 2 * kNcfixRowBytes), 0)
            << (raw == &flat ? "flat" : "noise") << " bits " << bits << " shift " << given;
      }
}

// The column stage (unpack, mean removal, de-rotation, 1024-point transform, packing) on AVX2
// against the baseline path, bit for bit, on rows of random raw bytes and of one repeated level
// (the columns' largest means), with the shift found on the first column and one handed in.
TEST(NcfixColumnFft, WideLanesMatchTheBaselinePath) {
  if (QkDspWideSelect(1) == 0 || QkDspWideActive() == 0) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(31);
  std::vector<u8> noise(2 * 16 * 512), flat(2 * 16 * 512, 0x55);
  for (u8& b : noise) b = static_cast<u8>(rng());
  for (const std::vector<u8>* raw : {&noise, &flat})
    for (const int given : {kNcfixShiftUndetermined, 2}) {
      Pad wide, base;
      RowFFT16_2Bit(2, raw->data(), wide.work);
      RowFFT16_2Bit(2, raw->data(), base.work);
      wide.work->colShift = base.work->colShift = given;
      PrepareFFT1KForAllSVs(2, wide.work);
      QkDspWideSelect(0);
      PrepareFFT1KForAllSVs(2, base.work);
      QkDspWideSelect(1);
      EXPECT_EQ(wide.work->colShift, base.work->colShift);
      EXPECT_EQ(std::memcmp(wide.matrix, base.matrix, 2 * kNcfixRowBytes), 0)
          << (raw == &flat ? "flat" : "noise") << " shift " << given;
    }
}

TEST(NcfixDoppler, SplitIntoKilohertzAndSubBins) {
  struct {
    int doppler;
    float drift;
    int k, sub;
  } cases[] = {{1234, 0, 1, 5}, {-100, 0, -1, 15}, {0, 0, 0, 1}, {999, 0, 0, 17}, {-1000, 0, -1, 1},
               {0, 1.0f, -2, 8}};  // -1575.42 Hz: K -2, 0.42458 x 16 = 6.79 -> 7 + 1
  for (const auto& c : cases) {
    int k = 0, sub = 0;
    DopplerFreq2Rational(1575.42e6f, c.drift, c.doppler, &k, &sub);
    EXPECT_EQ(k, c.k) << c.doppler << " Hz, drift " << c.drift;
    EXPECT_EQ(sub, c.sub) << c.doppler << " Hz, drift " << c.drift;
  }
}

TEST(NcfixPhasors, TablesRotateDownByTheirBin) {
  Pad pad;
  for (int k : {0, 1, 7, 15}) {
    // Sample n of table k is exp(-j 2 pi k 62.5 (n + 2) / 1.024 MHz) at 64 for 1.0.
    for (int n : {0, 100, 1023}) {
      const double ph = -2 * M_PI * k * 62.5 * (n + 2) / 1.024e6;
      // The recursion truncates, so the amplitude sinks a little along the table; the phase holds.
      const TQkComplexS8 z = pad.work->phasors[k][n];
      const double err = std::remainder(std::atan2(z.Q, z.I) - ph, 2 * M_PI);
      EXPECT_LT(std::fabs(err), 0.05) << k << " " << n;
      EXPECT_NEAR(std::hypot(z.I, z.Q), 64.0, 10.0) << k << " " << n;
    }
  }
}

TEST(NcfixCodeReplica, FilteredChipsAtOneKilosamplePerMs) {
  // A code of alternating chip pairs: well inside a chip the replica is the full filter sum.
  s16 chips[1023];
  for (int c = 0; c < 1023; ++c) chips[c] = (c / 2) % 2 ? -1 : 1;
  std::vector<s16> out(1024, 0x5555);
  shape_code_2048_R_ina(chips, 1024, out.data(), 0.0f);
  for (int i = 0; i < 1024; ++i) {
    const double chipPos = i * 1023.0 / 1024.0;
    const double frac = chipPos - 2 * std::floor(chipPos / 2);  // position inside a chip pair
    if (frac > 0.6 && frac < 1.4) {
      EXPECT_EQ(out[i], 16386 * chips[static_cast<int>(chipPos)]) << i;
    }
    EXPECT_LE(std::abs(out[i]), 16386);
  }
}

}  // namespace
