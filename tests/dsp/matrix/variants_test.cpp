// Float and s32 matrix forms, the matrix dump and the double FFT, checked against
// hand-computed values and a direct DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <vector>

#include "common/result_codes.h"
#include "dsp/matrix.h"
#include "dsp/matrix_fourier.h"
#include "dsp/matrix_variants.h"

namespace {

// Exercises matrices reached through row pointers and indexed from 1, whose pointers and elements
// share one caller-supplied buffer, then flat arrays, text output, line fits and transforms. A
// matrix test sizes its buffer with QkDMatrix2fSize, lets dmatrix2f or dmatrix2i lay out the rows
// in it, fills the elements and calls the kernel. The buffers are aligned to 8 because they hold
// pointers, and they must outlive the matrices built on them. Small integer cases are worked by
// hand, while the transform is compared with a directly summed DFT.
TEST(DspMatrixVariants, BufferLayoutsOfFloatAndIntegerMatrices) {
  alignas(8) u8 buffer[QkDMatrix2fSize(3, 2)];
  ASSERT_EQ(sizeof(buffer), 8u * 3 + 4u * 6 + 8);
  float** f = dmatrix2f(3, 2, buffer);
  ASSERT_NE(f, nullptr);
  const auto offset = [&](const void* p) { return static_cast<const u8*>(p) - buffer; };
  EXPECT_EQ(offset(&f[1][1]), 8 * 3 + 8);
  EXPECT_EQ(offset(&f[3][2]), static_cast<std::ptrdiff_t>(sizeof(buffer)) - 4);  // last element
  EXPECT_GE(offset(&f[1][1]), offset(&f[3]) + 8);  // elements clear of the pointer slots
  s32** i = dmatrix2i(3, 2, buffer);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(offset(&i[2][1]), 8 * 3 + 4 * 4);
  EXPECT_EQ(dmatrix2f(3, 2, nullptr), nullptr);
}

TEST(DspMatrixVariants, FloatGaussJordanInverts) {
  alignas(8) u8 abuf[QkDMatrix2fSize(2, 2)];
  alignas(8) u8 bbuf[QkDMatrix2fSize(2, 1)];
  float** a = dmatrix2f(2, 2, abuf);
  float** b = dmatrix2f(2, 1, bbuf);
  a[1][1] = 2;
  a[1][2] = 1;
  a[2][1] = 1;
  a[2][2] = 1;  // inverse [[1, -1], [-1, 2]]
  b[1][1] = 3;
  b[2][1] = 2;  // solution [1, 1]
  // On return a holds its own inverse and b the solution, so the inputs are gone after the call.
  ASSERT_EQ(gaussjDf(a, 2, b, 1), 0);
  EXPECT_FLOAT_EQ(a[1][1], 1.0f);
  EXPECT_FLOAT_EQ(a[1][2], -1.0f);
  EXPECT_FLOAT_EQ(a[2][2], 2.0f);
  EXPECT_FLOAT_EQ(b[1][1], 1.0f);
  EXPECT_FLOAT_EQ(b[2][1], 1.0f);
  // An order of 0 is refused with an error code, not treated as an empty system.
  EXPECT_EQ(gaussjDi(a, 0, b, 1), EQkGeneralError2);
}

TEST(DspMatrixVariants, IntegerProductsWrapAndShift) {
  alignas(8) u8 abuf[QkDMatrix2fSize(1, 2)];
  alignas(8) u8 bbuf[QkDMatrix2fSize(2, 1)];
  alignas(8) u8 obuf[QkDMatrix2fSize(1, 1)];
  s32** a = dmatrix2i(1, 2, abuf);
  s32** b = dmatrix2i(2, 1, bbuf);
  s32** out = dmatrix2i(1, 1, obuf);
  a[1][1] = 0x40000000;
  a[1][2] = 0x40000000;
  b[1][1] = 2;
  b[2][1] = 1;
  MMultDi(out, a, b, 1, 2, 2, 1);
  EXPECT_EQ(out[1][1], static_cast<s32>(0xC0000000u));  // 3 x 2^30 modulo 2^32
  a[1][1] = -256;
  a[1][2] = 64;
  b[1][1] = 3;
  b[2][1] = 5;
  // The shift of 4 acts twice: on the elements of a before the products (-256 becomes -16, 64
  // becomes 4) and again on the sum.
  MMultDii2(out, a, b, 1, 2, 2, 1, 4);
  EXPECT_EQ(out[1][1], (-16 * 3 + 4 * 5) >> 4);  // -28 >> 4 = -2
  MMultDi2(out, a, b, 1, 2, 2, 1, 0);
  EXPECT_EQ(out[1][1], -256 * 3 + 64 * 5);

  alignas(8) u8 fbuf[QkDMatrix2fSize(1, 1)];
  float** f = dmatrix2f(1, 1, fbuf);
  MMultDiif(f, a, b, 1, 2, 2, 1, 0.5);
  // The kernel applies a factor of 0.25 on top of the 0.5 passed in: -448 * 0.125 = -56.
  EXPECT_FLOAT_EQ(f[1][1], 0.25f * 0.5f * (-256 * 3 + 64 * 5));
  a[1][1] = std::numeric_limits<s32>::min();
  // Source and destination are the same matrix. The magnitude of the smallest s32 has no s32
  // value, so that element is expected to stay as it is.
  MABSVALi(a, a, 1, 2);
  EXPECT_EQ(a[1][1], std::numeric_limits<s32>::min());
  EXPECT_EQ(a[1][2], 64);
}

TEST(DspMatrixVariants, DiagonalFromAVector) {
  const s32 v[] = {4, 5, 6};
  s32 out[9];
  // Filling with -1 first proves that the off-diagonal zeros are written by the call.
  for (s32& x : out) x = -1;
  ASSERT_EQ(DiagVec2Matrix(v, 3, out), 0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(out[i * 3 + j], i == j ? v[i] : 0);
  EXPECT_EQ(DiagVec2Matrix(v, 3, nullptr), EQkGeneralError2);
}

TEST(DspMatrixVariants, DumpWritesTheTextFormat) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "sorvane_matrix_dump";
  std::filesystem::create_directories(dir);
  double storage[3][3] = {};
  // Row 0 and column 0 are padding for the 1-based indexing; the null row 0 must not be read.
  double* rows[3] = {nullptr, &storage[1][0], &storage[2][0]};
  rows[1][1] = 1.5;
  rows[1][2] = -2;
  rows[2][1] = 0;
  rows[2][2] = 3.25;
  const std::string folder = dir.string();
  ASSERT_EQ(SaveDoubleMatrix(folder.c_str(), "gain", 7, rows, 2, 2), 0);
  // The number is padded to four digits, 7 giving 0007. The name is joined as text because the
  // path operator would insert the platform's own separator.
  const std::filesystem::path file = folder + "\\gain0007.txt";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Each value has six decimals and a tab after it, and each row ends with one more tab before the
  // newline.
  EXPECT_EQ(text.str(), "1.500000\t-2.000000\t\t\n0.000000\t3.250000\t\t\n");
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  // A null matrix counts as success, whereas a folder that cannot be opened returns an error.
  EXPECT_EQ(SaveDoubleMatrix(folder.c_str(), "gain", 7, nullptr, 2, 2), 0);
  EXPECT_EQ(SaveDoubleMatrix("/nonexistent/dir", "gain", 1, rows, 2, 2), EQkFileOpen);
  std::filesystem::remove_all(dir);
}

TEST(DspMatrixVariants, LineFitOverShortsAndLineValues) {
  const s16 x[] = {-1, 0, 1, 2};
  const double y[] = {-1, 1, 3, 5};
  double a0 = 0, a1 = 0;
  // The points lie on y = 1 + 2x, so a0 is the intercept and a1 the slope.
  ASSERT_EQ(polyfit2D_Dbl(x, y, 4, &a0, &a1), 0);
  EXPECT_NEAR(a0, 1.0, 1e-12);
  EXPECT_NEAR(a1, 2.0, 1e-12);
  double out[4];
  ASSERT_EQ(polyVal2D_Dbl(x, out, 4, &a0, &a1), 0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], y[i], 1e-12);
  const s16 same[] = {3, 3, 3, 3};
  // Equal x values leave the slope undetermined: 4 * 36 - 12^2 = 0, a zero determinant.
  EXPECT_EQ(polyfit2D_Dbl(same, y, 4, &a0, &a1), EQkGeneralError2);
}

TEST(DspMatrixFourier, MatchesADirectTransformAndInvertsItself) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1, 1);
  // p is the base-2 logarithm of the length, so these are 1, 2, 8 and 64 complex points, stored as
  // real and imaginary pairs.
  for (int p : {0, 1, 3, 6}) {
    const int n = 1 << p;
    std::vector<double> x(2 * n);
    for (double& v : x) v = u(rng);
    std::vector<double> spectrum(2 * n);
    // Success is 1 here, unlike the 0 of the matrix routines.
    ASSERT_EQ(FFTD(x.data(), spectrum.data(), p), 1);
    for (int k = 0; k < n; ++k) {
      std::complex<double> s = 0;
      for (int t = 0; t < n; ++t)
        s += std::complex<double>(x[2 * t], x[2 * t + 1]) *
             std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
      // The forward transform carries the 1/n factor, so the direct sum is divided by n before
      // comparing.
      EXPECT_NEAR(spectrum[2 * k], s.real() / n, 1e-12) << "p " << p << " k " << k;
      EXPECT_NEAR(spectrum[2 * k + 1], s.imag() / n, 1e-12);
    }
    std::vector<double> back(2 * n);
    // The inverse must not scale again, since the forward pass has already divided by n.
    ASSERT_EQ(IFFTD(spectrum.data(), back.data(), p), 1);
    for (int i = 0; i < 2 * n; ++i) EXPECT_NEAR(back[i], x[i], 1e-12);
  }
  EXPECT_EQ(FFTD(nullptr, nullptr, 3), -1);
  double three[6] = {1, 2, 3, 4, 5, 6};
  fourD(three, 3.0, 1);  // not a power of two: untouched
  EXPECT_EQ(three[2], 3.0);
}

}  // namespace
