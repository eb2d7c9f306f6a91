// The vectorised kernels of the acquisition against their one-sample-at-a-time definitions,
// bit for bit, on random data and on the values where saturation and wrap-around decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <random>
#include <vector>

#include "dsp/fft.h"
#include "dsp/fft_split.h"
#include "dsp/packing.h"
#include "dsp/vector_kernels.h"
#include "support/scalar_kernels.h"

namespace {

using Vec = std::vector<TQkComplexS16>;

// Random samples with a share of the edge values -32768, -32767, -1, 0, 1, 32767.
Vec Samples(unsigned seed, int n = 1024) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any(-32768, 32767), pick(0, 9);
  const s16 edge[6] = {-32768, -32767, -1, 0, 1, 32767};
  auto part = [&]() -> s16 {
    const int p = pick(rng);
    return p < 6 && seed % 2 == 0 ? edge[p] : static_cast<s16>(any(rng));
  };
  Vec v(n);
  for (auto& z : v) z = {part(), part()};
  return v;
}

TEST(DspVectorised, UnpackRotationsMatchTheReference) {
  std::mt19937 rng(3);
  std::vector<u8> matrix(1024 * 3);
  for (auto& b : matrix) b = static_cast<u8>(rng());
  for (int column : {0, 2})
    for (int m : {0, 1, 511, 1023, 1024, -1, -1000, 32767, -32768}) {
      Vec got(1024), want(1024);
      SIMD_UnpackCol16_neon(matrix.data(), got.data(), column, 0, static_cast<s16>(m));
      scalarref::UnpackCol16(matrix.data(), want.data(), column, static_cast<s16>(m));
      ASSERT_EQ(got, want) << "column " << column << " rotation " << m;
    }
}

TEST(DspVectorised, SpectrumMultiplyMatchesTheReference) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const Vec y = Samples(seed + 100);
    // Odd lengths stop at the last whole group of four; an unaligned start is allowed.
    for (int count : {0, 3, 4, 7, 1021, 1024})
      for (int start : {0, 1}) {
        Vec got = Samples(seed), want = got;
        CmplxMult_16Bitx16Bit_result_16Bit_neon(got.data() + start, y.data(), count - start);
        scalarref::SpectrumMultiply(want.data() + start, y.data(), count - start);
        ASSERT_EQ(got, want) << "seed " << seed << " count " << count << " start " << start;
      }
  }
  // -32768 squared twice: the imaginary sum saturates, the real one wraps.
  Vec x(4, TQkComplexS16{-32768, -32768}), want = x;
  const Vec y(4, TQkComplexS16{-32768, -32768});
  CmplxMult_16Bitx16Bit_result_16Bit_neon(x.data(), y.data(), 4);
  scalarref::SpectrumMultiply(want.data(), y.data(), 4);
  EXPECT_EQ(x, want);
}

// The multiply with a signed shift (the coherent searches' de-rotation and code products):
// 32-bit wrap-around sums, the shift clamped to 0..31, the low 16 bits kept.
TEST(DspVectorised, ShiftedMultiplyMatchesItsDefinition) {
  const auto definition = [](Vec x, const Vec& y, int count, int shift) {
    const int s = std::clamp(shift, 0, 31);
    for (int k = 0; k < count; ++k) {
      const u32 re = static_cast<u32>(x[k].I * y[k].I) - static_cast<u32>(x[k].Q * y[k].Q);
      const u32 im = static_cast<u32>(x[k].I * y[k].Q) + static_cast<u32>(x[k].Q * y[k].I);
      x[k] = {static_cast<s16>(static_cast<s32>(re) >> s), static_cast<s16>(static_cast<s32>(im) >> s)};
    }
    return x;
  };
  for (unsigned seed : {2u, 3u})
    for (int count : {1024, 1023, 5, 3})
      for (int shift : {-1, 0, 7, 11, 12, 31, 40}) {
        const Vec x = Samples(seed), y = Samples(seed + 20);
        Vec got = x;
        CmplxMultWithShiftS16(got.data(), y.data(), count, shift);
        ASSERT_EQ(got, definition(x, y, count, shift)) << "seed " << seed << " count " << count << " shift " << shift;
      }
}

TEST(DspVectorised, ColumnAddMatchesTheReference) {
  // The wide (AVX2) path where the processor has it on odd seeds, the baseline one on even.
  struct Reselect {
    ~Reselect() { QkDspWideSelect(1); }
  } reselect;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    QkDspWideSelect(seed % 2);
    const Vec iq = Samples(seed);
    std::vector<s16> got(1024), want(1024);
    // Accumulators from empty to one step below saturation.
    std::mt19937 rng(seed);
    for (int k = 0; k < 1024; ++k) got[k] = want[k] = static_cast<s16>(seed % 3 == 0 ? 32000 + rng() % 768 : rng());
    AddCol_16Util1024_neon(got.data(), iq.data());
    scalarref::AddCol1024(want.data(), iq.data());
    ASSERT_EQ(got, want) << "seed " << seed;
  }
}

// The correlation of a packed column in one pass per side of the float transform (the wide
// path where the processor has it) against unpack, multiply and inverse transform one after
// the other, on the baseline path: bit for bit, rotations included, with code spectra at the
// edge values and a column of the largest nibbles.
// The split transform's chain spelt out: parts to floats, the transform, x 1/1024 rounded half
// away from zero and saturated.
void SplitReference(const Vec& x, Vec& out) {
  alignas(32) float re[1024], im[1024], outRe[1024], outIm[1024];
  for (int i = 0; i < 1024; ++i) {
    re[i] = x[i].I;
    im[i] = x[i].Q;
  }
  ASSERT_EQ(QkIfftSplit1024(re, im, outRe, outIm), 0);
  const auto narrow = [](float v) {
    const float s = v * (1.0f / 1024.0f);
    return static_cast<s16>(std::clamp(static_cast<int>(s + std::copysign(0.5f, s)), -32768, 32767));
  };
  for (int i = 0; i < 1024; ++i) out[i] = {narrow(outRe[i]), narrow(outIm[i])};
}

TEST(DspVectorised, OnePassCorrelationIsTheUnpackMultiplyAndTransformChain) {
  ASSERT_EQ(QkFftPlatformInit(), 0);
  std::mt19937 rng(11);
  std::vector<u8> matrix(1024 * 3);
  for (auto& b : matrix) b = static_cast<u8>(rng());
  std::fill(matrix.begin() + 2048, matrix.end(), u8{0x88});  // -8, -8: the largest products
  // Seed 5 on the 8-lane split path where the 16-lane one is there.
  for (unsigned seed : {4u, 5u}) {
    const Vec code = Samples(seed);
    const int lanes16 = QkFftSplit512Select(seed == 4u);
    for (int column : {0, 1, 2})
      for (int m : {0, 3, 1021, -7, 1024 + 5}) {
        Vec scratch(1024), got(1024), column16(1024), want(1024);
        UnpackMultIFFT_1024(matrix.data(), column, static_cast<s16>(m), code.data(), scratch.data(), got.data());
        scalarref::UnpackCol16(matrix.data(), column16.data(), column, static_cast<s16>(m));
        scalarref::SpectrumMultiply(column16.data(), code.data(), 1024);
        if (QkFftSplitActive()) {
          SplitReference(column16, want);
        } else {
          const int wide = QkDspWideSelect(0);
          IFFT_1024_neon(column16.data(), want.data());
          QkDspWideSelect(wide);
        }
        ASSERT_EQ(got, want) << "seed " << seed << " column " << column << " rotation " << m << " wide "
                             << QkDspWideActive() << " 16 lanes " << QkFftSplit512Active();
      }
    QkFftSplit512Select(lanes16);
  }
  // The transform's own conversions on both paths, saturating constants included.
  for (const s16 level : {s16{32767}, s16{-32768}, s16{0}})
    for (unsigned seed : {6u, 7u}) {
      Vec x = Samples(seed);
      if (seed == 7u) std::fill(x.begin(), x.end(), TQkComplexS16{level, level});
      Vec got(1024), want(1024);
      IFFT_1024_neon(x.data(), got.data());
      const int wide = QkDspWideSelect(0);
      IFFT_1024_neon(x.data(), want.data());
      QkDspWideSelect(wide);
      ASSERT_EQ(got, want) << "seed " << seed << " level " << level;
    }
}

// The correlations' transform without its unit-twiddle multiplications against the full
// transform, narrowed: bit for bit on random columns, codes and rotations and on sparse ones,
// where zero results (whose sign the left-out multiplications may change) are common.
TEST(DspVectorised, NarrowedTransformGivesTheFullTransformsOutputs) {
  ASSERT_EQ(QkFftPlatformInit(), 0);
  if (!QkFftSplitActive()) GTEST_SKIP() << "split transform not active";
  struct Reselect {
    ~Reselect() { QkFftSplitNarrowedSelect(1); }
  } reselect;
  std::mt19937 rng(29);
  std::vector<u8> matrix(1024);
  for (int trial = 0; trial < 60; ++trial) {
    const bool sparse = trial % 3 == 2;
    for (auto& b : matrix) b = sparse && rng() % 8 != 0 ? u8{0} : static_cast<u8>(rng());
    Vec code = Samples(200 + trial);
    if (sparse)
      for (auto& c : code)
        if (rng() % 4 != 0) c = {0, 0};
    const s16 m = static_cast<s16>(rng() % 2048) - 1024;
    const int u = static_cast<int>(rng() % 1024), shift = trial % 4 == 0 ? 0 : static_cast<int>(rng() % 3);
    Vec got(1024), want(1024);
    std::vector<s16> accGot(1024), accWant;
    for (auto& a : accGot) a = static_cast<s16>(rng());
    accWant = accGot;
    QkFftSplitNarrowedSelect(1);
    ASSERT_EQ(QkCorrelateSplit1024(matrix.data(), m, code.data(), got.data()), 0);
    ASSERT_EQ(QkCorrelateAddSplit1024(matrix.data(), m, code.data(), accGot.data(), u, shift), 0);
    QkFftSplitNarrowedSelect(0);
    ASSERT_EQ(QkCorrelateSplit1024(matrix.data(), m, code.data(), want.data()), 0);
    ASSERT_EQ(QkCorrelateAddSplit1024(matrix.data(), m, code.data(), accWant.data(), u, shift), 0);
    ASSERT_EQ(got, want) << "trial " << trial;
    ASSERT_EQ(accGot, accWant) << "trial " << trial;
  }
}

// The fused magnitude sum is the correlation followed by the column add it replaces (plain,
// shifted and migrated, accumulators near both limits so that every saturation shows), bit for
// bit; the straddling block of a migration that is not a multiple of 16 included.
TEST(DspVectorised, FusedMagnitudeSumIsTheCorrelationThenTheColumnAdd) {
  ASSERT_EQ(QkFftPlatformInit(), 0);
  if (!QkFftSplitActive()) GTEST_SKIP() << "split transform not active";
  std::mt19937 rng(13);
  std::vector<u8> matrix(1024 * 2);
  for (auto& b : matrix) b = static_cast<u8>(rng());
  std::fill(matrix.begin() + 1024, matrix.end(), u8{0x88});  // the largest products: saturated outputs
  const Vec code = Samples(8);
  for (int column : {0, 1})
    for (const auto& [u, shift] : {std::pair{0, 0}, {0, 2}, {5, 0}, {16, 1}, {1019, 0}, {-3, 3}, {2048 + 7, 0}}) {
      std::vector<s16> acc(1024), want;
      for (int k = 0; k < 1024; ++k) acc[k] = static_cast<s16>(k % 3 == 0 ? 32767 - k % 50 : k % 3 == 1 ? -32768 + k : k);
      want = acc;
      Vec corr(1024);
      ASSERT_EQ(QkCorrelateSplit1024(matrix.data() + 1024 * column, 9, code.data(), corr.data()), 0);
      if (u == 0 && shift == 0)
        scalarref::AddCol1024(want.data(), corr.data());
      else
        scalarref::AddColMigrated(want.data(), corr.data(), u, shift);
      ASSERT_EQ(QkCorrelateAddSplit1024(matrix.data() + 1024 * column, 9, code.data(), acc.data(), u, shift), 0);
      ASSERT_EQ(acc, want) << "column " << column << " u " << u << " shift " << shift;
    }
}

}  // namespace

// With the vector paths deselected (as the benchmarks run today's scalar code) the kernels and
// transforms still give the reference results.
TEST(DspVectorised, DeselectedVectorPathsGiveTheSameResults) {
  ASSERT_EQ(QkDspVectorSelect(0), 1);
  struct Reselect {
    ~Reselect() { QkDspVectorSelect(1); }
  } reselect;
  EXPECT_EQ(QkDspVectorActive(), 0);
  for (unsigned seed : {2u, 3u}) {
    const Vec x = Samples(seed), y = Samples(seed + 10);
    Vec got = x, want = x;
    CmplxMult_16Bitx16Bit_result_16Bit_neon(got.data(), y.data(), 1023);
    scalarref::SpectrumMultiply(want.data(), y.data(), 1023);
    EXPECT_EQ(got, want);
    std::vector<s16> acc(1024, 30000), ref(1024, 30000);
    AddCol_16Util1024_neon(acc.data(), x.data());
    scalarref::AddCol1024(ref.data(), x.data());
    EXPECT_EQ(acc, ref);
    Vec f(1024), g(1024);
    ASSERT_EQ(IFFT(x.data(), f.data(), 10), 0);
    ASSERT_EQ(IFFTOneLane(x.data(), g.data(), 10), 0);
    EXPECT_EQ(f, g);
  }
}
