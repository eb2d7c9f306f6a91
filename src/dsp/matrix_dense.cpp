// Dense row-major float kernels: products, sums, conversions, the Gauss-Jordan solver, means
// and the weighted least squares.
#include "dsp/matrix_dense.h"

#include <bit>
#include <cmath>
#include <utility>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "dsp/matrix_dense_gauss.h"

namespace {

// Computes on flat row-major float arrays whose sizes come from the caller on each call and are
// mostly taken on trust. The solver supplies its pivot rule and float arithmetic as a small
// operations type to a shared elimination template. The weighted least squares chains the other
// kernels: transpose, scaling by the weights, two products, then the solver, with scratch from the
// caller's work pad. No state survives a call except what is written to the caller's arrays and
// pad.
constexpr u32 kMod = kQkLogModuleUtil;

// Magnitude of a float as its bit pattern with the sign cleared: for finite values this
// orders like |x|; NaN patterns come out above infinity.
u32 MagnitudeBits(float v) { return std::bit_cast<u32>(v) & 0x7FFFFFFFu; }

template <typename T>
void PermutateRows(T* b, int n, int m, const s32* perm) {
  // Exchanges must be undone last first. With perm = {1, 2, 2}, rows A, B, C become A, C, B at k =
  // 1 and C, A, B at k = 0; ascending order would give B, C, A. Entries of perm must lie in
  // 0..n-1, which is not checked.
  for (int k = n - 1; k >= 0; --k) {
    if (perm[k] == k) continue;
    T* x = b + static_cast<std::ptrdiff_t>(k) * m;
    T* y = b + static_cast<std::ptrdiff_t>(perm[k]) * m;
    for (int j = 0; j < m; ++j) std::swap(x[j], y[j]);
  }
}

// Pad bytes one block of count floats takes (blocks end on a multiple of 8).
u32 PadFloats(int count) { return (static_cast<u32>(count) * 4u + 7u) & ~7u; }

}  // namespace

void QkMathMMul_F(float* out, const float* a, const float* b, int r, int k, int c) {
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      float sum = 0.0f;
      for (int l = 0; l < k; ++l) sum += a[i * k + l] * b[l * c + j];
      // Stored while later cells still need row i of a and the whole of b, which is why out must
      // not overlap them.
      out[i * c + j] = sum;
    }
  }
}

void QkMathFloatMatrixAdd(float* out, const float* a, const float* b, int r, int c) {
  for (int i = 0; i < r * c; ++i) out[i] = a[i] + b[i];
}

void QkMathFloatMatrixSub(float* out, const float* a, const float* b, int r, int c) {
  for (int i = 0; i < r * c; ++i) out[i] = a[i] - b[i];
}

void QkMathFloatMatrixTranspose(float* out, const float* in, int r, int c) {
  // For a 2 x 3 input, element (0, 2) moves from index 2 to index 2 x 2 + 0 = 4.
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) out[j * r + i] = in[i * c + j];
}

void QkMathDmatrix2Float(float* out, TQkDMatrix m, int r, int c) {
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= c; ++j) out[(i - 1) * c + (j - 1)] = static_cast<float>(m[i][j]);
}

void QkMathFloat2Dmatrix(TQkDMatrix m, const float* in, int r, int c) {
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= c; ++j) m[i][j] = static_cast<double>(in[(i - 1) * c + (j - 1)]);
}

int QkMathFloatGaussJ(float* a, int n, float* b, int m) {
  // Too large an n also lands here and is reported as singular, although a and b are then
  // untouched.
  if (QkMathGaussJ_F(a, n, b, m) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kMod, "QkMathFloatGaussJ", "akl");
    return EQkSingularMatrix;
  }
  return EQkOk;
}

namespace {

// Float arithmetic of the solver: bit-pattern pivot search with a strict ">", an absolute
// threshold on the pivot, every element of the pivot row (pivot included) times 1 / pivot.
struct TQkFloatGaussOps {
  // Searches only rows and columns from k on. If they hold nothing but zeros, *p and *q are not
  // written, so the caller must preset them. A NaN outranks every finite value and infinity, so it
  // is chosen and then refused by reciprocal. For example, -3.0f compares as 0x40400000 and beats
  // 2.0f at 0x40000000.
  void pivot(const float* a, int n, int k, s32* p, s32* q) const {
    u32 best = 0;
    for (int i = k; i < n; ++i) {
      for (int j = k; j < n; ++j) {
        const u32 mag = MagnitudeBits(a[i * n + j]);
        if (mag > best) {
          best = mag;
          *p = i;
          *q = j;
        }
      }
    }
  }
  // The limit does not scale with the matrix: a diagonal of 0.0001 is refused although it is
  // invertible. On refusal *r is not written.
  bool reciprocal(float pivot, float* r) const {
    // A NaN pivot fails as well: it would otherwise spread through every output as success.
    if (!(std::fabs(static_cast<double>(pivot)) >= kQkGaussJPivotMin)) return false;
    *r = 1.0f / pivot;
    return true;
  }
  float scale(float v, float r) const { return v * r; }
  float unit(float pivot, float r) const { return pivot * r; }
  float eliminate(float v, float f, float w) const { return v - f * w; }
};

}  // namespace

int QkMathGaussJ_F(float* a, int n, float* b, int m) {
  return QkDenseGaussJordan(a, n, b, m, TQkFloatGaussOps{});
}

void ASM_Permutate(float* b, int n, int m, const s32* perm) { PermutateRows(b, n, m, perm); }
void ASM_Permutate(s32* b, int n, int m, const s32* perm) { PermutateRows(b, n, m, perm); }

int QkMathFloatWeightedMean(float* out, const float* v, int n, const float* w) {
  if (out == nullptr || v == nullptr || w == nullptr) return EQkInvalidArgument;
  if (n <= 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "QkMathFloatWeightedMean", "akg,%d", n);
    return EQkInvalidArgument;
  }
  float sum = 0.0f;
  float weights = 0.0f;
  for (int i = 0; i < n; ++i) {
    sum += w[i] * v[i];
    weights += w[i];
  }
  const float mean = weights != 0.0f ? sum / weights : 0.0f;
  // Weights of opposite sign can cancel to 0, and the float sums can overflow; both end here. For
  // v = {1, 3} and w = {1, 3} the mean is 10 / 4 = 2.5.
  if (weights == 0.0f || !std::isfinite(mean)) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "QkMathFloatWeightedMean", "aki,%d", n);
    return EQkInvalidArgument;
  }
  *out = mean;
  return EQkOk;
}

u32 QkMathFloatWLMSMemSize(int a, int n, bool haveHt) {
  if (a <= 0 || n <= 0) return 0;
  // Must match the blocks QkMathFloatWLMS takes, each rounded up to 8 bytes. For a = 3, n = 1 that
  // is 16 + 16 + 8 + 8 = 48, or 32 when H^T is given.
  return (haveHt ? 0u : PadFloats(a * n)) + PadFloats(a * n) + PadFloats(n * n) + PadFloats(n);
}

int QkMathFloatWLMS(float* x, const float* H, int a, int n, const float* Ht, const float* w,
                    const float* y, u8** cursor, u32* remaining) {
  if (x == nullptr || H == nullptr || w == nullptr || y == nullptr || cursor == nullptr ||
      *cursor == nullptr || remaining == nullptr)
    return EQkInvalidArgument;
  if (a <= 0 || n <= 0 || n > kQkGaussJMaxN) return EQkGeneralError;
  // All blocks are taken before anything is computed, so a short pad changes nothing.
  if (*remaining < QkMathFloatWLMSMemSize(a, n, Ht != nullptr)) return EQkGeneralError;
  float* ht = nullptr;
  if (Ht == nullptr) {
    if (QkWorkPadAllocate(&ht, static_cast<u32>(a * n) * 4u, cursor, remaining) < 0)
      return EQkGeneralError;
    QkMathFloatMatrixTranspose(ht, H, a, n);
    Ht = ht;
  }
  float* g = nullptr;
  float* normal = nullptr;
  float* rhs = nullptr;
  if (QkWorkPadAllocate(&g, static_cast<u32>(a * n) * 4u, cursor, remaining) < 0 ||
      QkWorkPadAllocate(&normal, static_cast<u32>(n * n) * 4u, cursor, remaining) < 0 ||
      QkWorkPadAllocate(&rhs, static_cast<u32>(n) * 4u, cursor, remaining) < 0)
    return EQkGeneralError;
  // For H = {1, 1}, w = {1, 3} and y = {2, 6}, g is {1, 3}, normal is 4, rhs is 2 + 18 = 20 and
  // the solution is 5.
  QkMathMdiagMulR_F(g, Ht, n, a, w);
  QkMathMMul_F(normal, g, H, n, a, n);
  QkMathMMul_F(rhs, g, y, n, a, 1);
  if (QkMathFloatGaussJ(normal, n, rhs, 1) < 0) return EQkGeneralError;
  // The solver leaves the solution in rhs; copying it only now keeps x unchanged on failure.
  for (int i = 0; i < n; ++i) x[i] = rhs[i];
  return EQkOk;
}

void QkMathMdiagMulR_F(float* out, const float* in, int r, int c, const float* d) {
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) out[i * c + j] = in[i * c + j] * d[j];
}

void QkMathFloatMatrixSqrt(float* m, int r, int c) {
  for (int i = 0; i < r * c; ++i) m[i] = static_cast<float>(std::sqrt(static_cast<double>(m[i])));
}

void QkMathFloatMatrixSQuare(float* m, int r, int c) {
  for (int i = 0; i < r * c; ++i) m[i] *= m[i];
}

void QkMathFloatDiagScale(float* m, int r, int c, u32 p, float v) {
  const int d = r < c ? r : c;
  // Testing p == 0 first avoids a modulo by zero. p = 3 sets i = 1, 4, 7 and so on; p = 1 sets
  // nothing, since the remainder is then 0.
  for (int i = 0; i < d; ++i)
    if (p == 0 || static_cast<u32>(i) % p == 1) m[i * c + i] = v;
}

void QkMathFloatDiagExtract(float* m, int r, int c, int toMatrix, float* d) {
  const int count = r < c ? r : c;
  for (int i = 0; i < count; ++i) {
    if (toMatrix != 0)
      m[i * c + i] = d[i];
    else
      d[i] = m[i * c + i];
  }
}

int QkMathFloatMean(float* out, const float* v, int n) {
  if (out == nullptr || v == nullptr) return EQkInvalidArgument;
  if (n <= 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "QkMathFloatMean", "akh,%d", n);
    return EQkInvalidArgument;
  }
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += v[i];
  *out = sum / static_cast<float>(n);
  return EQkOk;
}

float QkMathFloatVecSTD(const float* v, int n, float* std, float* mean) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += v[i];
  // The lower bounds keep both divisors positive: n = 0 gives mean and deviation 0. For v = {1, 3}
  // the mean is 2, the squares sum to 2 and the deviation is sqrt(2 / 1), about 1.414.
  const double mu = sum / std::fmax(static_cast<double>(n), 1e-7);
  double squares = 0.0;
  for (int i = 0; i < n; ++i) squares += (v[i] - mu) * (v[i] - mu);
  const float sd = static_cast<float>(std::sqrt(squares / std::fmax(n - 1.0, 1e-7)));
  if (std != nullptr) *std = sd;
  if (mean != nullptr) *mean = static_cast<float>(mu);
  return sd;
}
