// Float and s32 forms of the 1-based matrix algebra, the diagonal helper and the matrix dump.
#include "dsp/matrix_variants.h"

#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "dsp/matrix_loops.h"
#include "dsp/wrap.h"

namespace {

constexpr u32 kMod = kQkMatrixLogModule;

// The finish step for products that store their sum as accumulated.
template <typename T>
T Itself(T v) {
  return v;
}
float FloatSum(float sum, float x, float y) { return sum + x * y; }
// Both steps wrap, so the result equals the exact sum modulo 2^32 and does not depend on the order
// of the terms.
s32 WrapSum(s32 sum, s32 x, s32 y) { return QkWrapAdd(sum, QkWrapMul(x, y)); }

}  // namespace

void MTransposeDf(float** out, float** in, int r, int c) { QkMatrixTranspose(out, in, r, c); }
void MTransposeDi(s32** out, s32** in, int r, int c) { QkMatrixTranspose(out, in, r, c); }

// The unnamed int is ignored here and in the products below; k alone sets how many terms each sum
// has.
void MMultDf(float** out, float** a, float** b, int r, int k, int, int c) {
  QkMatrixProduct<float>(out, a, b, 1, r, k, 1, c, FloatSum, Itself<float>);
}

void MMultDi(s32** out, s32** a, s32** b, int r, int k, int, int c) {
  QkMatrixProduct<s32>(out, a, b, 1, r, k, 1, c, WrapSum, Itself<s32>);
}

// Shifting a before the product keeps the sums small at the cost of its low bits: with s = 4, 100
// x 50 becomes 6 x 50 = 300 and then 18, where 5000 >> 8 would give 19.
void MMultDii2(s32** out, s32** a, s32** b, int r, int k, int, int c, int s) {
  QkMatrixProduct<s32>(
      out, a, b, 1, r, k, 1, c, [s](s32 sum, s32 x, s32 y) { return WrapSum(sum, QkShr(x, s), y); },
      [s](s32 sum) { return QkShr(sum, s); });
}

void MMultDi2(s32** out, s32** a, s32** b, int r, int k, int unused, int c, int s) {
  MMultDii2(out, a, b, r, k, unused, c, s);
}

void MMultDffi2(float** out, float** a, s32** b, int r, int k, int, int c) {
  QkMatrixProduct<float>(
      out, a, b, 1, r, k, 1, c,
      [](float sum, float x, s32 y) { return sum + x * static_cast<float>(y); }, Itself<float>);
}

void MMultDfif(float** out, s32** a, float** b, int r, int k, int, int c) {
  QkMatrixProduct<float>(
      out, a, b, 1, r, k, 1, c,
      [](float sum, s32 x, float y) { return sum + static_cast<float>(x) * y; }, Itself<float>);
}

// s is applied once to the finished sum, so rounding already made in the float sum is carried into
// the result.
void MMultDffi(float** out, float** a, s32** b, int r, int k, int, int c, double s) {
  QkMatrixProduct<float>(
      out, a, b, 1, r, k, 1, c,
      [](float sum, float x, s32 y) { return sum + x * static_cast<float>(y); },
      [s](float sum) { return static_cast<float>(s * static_cast<double>(sum)); });
}

// s enters once in each term and twice in the finish, so the result scales with its cube: x = 4, y
// = 6, s = 0.5 gives 12, then 3.
void MMultDiif(float** out, s32** a, s32** b, int r, int k, int, int c, double s) {
  QkMatrixProduct<double>(
      out, a, b, 1, r, k, 1, c,
      [s](double sum, s32 x, s32 y) { return sum + static_cast<double>(x) * s * y; },
      [s](double sum) { return static_cast<float>(s * s * sum); });
}

void MAddDf(float** out, float** a, float** b, int r, int c) {
  QkMatrixEach2(out, a, b, r, c, [](float x, float y) { return x + y; });
}

void MAddDi(s32** out, s32** a, s32** b, int r, int c) {
  QkMatrixEach2(out, a, b, r, c, QkWrapAdd<s32>);
}

void MSubstructDf(float** out, float** a, float** b, int r, int c) {
  QkMatrixEach2(out, a, b, r, c, [](float x, float y) { return x - y; });
}

void MSubstructDi(s32** out, s32** a, s32** b, int r, int c) {
  QkMatrixEach2(out, a, b, r, c, QkWrapSub<s32>);
}

void MSubstructDfif(float** out, s32** a, float** b, int r, int c, int d) {
  // Dividing in float keeps the fraction, so (7 - 2) / 2 gives 2.5. An x beyond 2^24 in magnitude
  // may be rounded by its conversion.
  const float divisor = static_cast<float>(d);
  QkMatrixEach2(out, a, b, r, c,
                [divisor](s32 x, float y) { return (static_cast<float>(x) - y) / divisor; });
}

void MABSVALf(float** out, float** in, int r, int c) {
  // A NaN fails the comparison and passes through unchanged, and so does negative zero.
  QkMatrixEach1(out, in, r, c, [](float v) { return v < 0.0f ? -v : v; });
}

void MABSVALi(s32** out, s32** in, int r, int c) {
  QkMatrixEach1(out, in, r, c, [](s32 v) { return v < 0 ? QkWrapNeg(v) : v; });
}

int DiagVec2Matrix(const s32* v, int n, s32* out) {
  // The limit keeps the byte count within u32: 32767 x 32767 x 4 = 4294705156 fits, while 32768
  // would wrap it to 0. out is cleared before v is read, so the two must not overlap.
  const int cleared = (n < 1 || v == nullptr || n > 0x7FFF)
                          ? EQkInvalidArgument
                          : QkMemoryClear(out, static_cast<u32>(n) * static_cast<u32>(n) * 4u);
  if (cleared < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kMod, "DiagVec2Matrix", "aZH");
    return EQkGeneralError2;
  }
  for (int i = 0; i < n; ++i) out[i * n + i] = v[i];
  return cleared;
}

int SaveDoubleMatrix(const char* folder, const char* name, int number, TQkDMatrix m, int r, int c) {
  if (m == nullptr) return EQkOk;
  if (folder == nullptr || name == nullptr) return EQkInvalidArgument;
  char digits[16];
  // %04d sets a minimum width: 7 becomes 0007, but 12345 keeps its five digits. Sixteen bytes hold
  // the longest 32-bit int with its sign.
  std::snprintf(digits, sizeof(digits), "%04d", number);
  const std::string path = std::string(folder) + "\\" + name + digits + ".txt";
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return EQkFileOpen;
  bool written = true;
  for (int i = 1; i <= r; ++i) {
    // After the first failed write the && skips the remaining ones, and written stays false.
    for (int j = 1; j <= c; ++j) written = written && std::fprintf(file, "%f\t", m[i][j]) > 0;
    written = written && std::fputs("\t\n", file) >= 0;
  }
  // The file is closed even after a failed write. Buffered text may reach the disk only here, so
  // the close result has to be checked before the rename.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return EQkInvalidArgument;
  }
  return EQkOk;
}
