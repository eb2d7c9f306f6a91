// Single-precision Kalman primitives.
#include "tracknav/kalman_float.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "dsp/matrix_dense.h"

namespace {
constexpr u32 kModule = kQkLogModuleSp;

u32 Round8(u32 bytes) { return (bytes + 7u) & ~7u; }

// Carves one block per entry (the float count given); false when one does not fit.
bool Carve(u8* pad, u32 padSize, std::initializer_list<std::pair<float**, u32>> blocks) {
  u8* cursor = pad;
  u32 remaining = padSize;
  if (pad == nullptr) return false;
  for (const auto& [block, floats] : blocks)
    if (QkWorkPadAllocate(block, floats * 4u, &cursor, &remaining) != EQkOk) return false;
  return true;
}
}  // namespace

int QkKalmanGain(float* K, const float* P, const float* H, const float* R, u32 n, u32 m, u8* pad,
                 u32 padSize) {
  const u32 big = n > m ? n : m;
  float* t1 = nullptr;
  float* t2 = nullptr;
  float* t3 = nullptr;
  if (!Carve(pad, padSize, {{&t1, big * big}, {&t2, n * m}, {&t3, big * big}}))
    return EQkGeneralError;
  const int in = static_cast<int>(n);
  const int im = static_cast<int>(m);
  QkMathFloatMatrixTranspose(t1, H, im, in);  // T1 = H' (n x m)
  QkMathMMul_F(t2, P, t1, in, in, im);        // T2 = P H' (n x m)
  QkMathMMul_F(t3, H, t2, im, in, im);        // T3 = H P H' (m x m)
  QkMathFloatMatrixAdd(t3, t3, R, im, im);    // T3 = S
  QkMathFloatMatrixTranspose(t1, t3, im, im);  // T1 = S'
  QkMathFloatMatrixTranspose(t3, t2, in, im);  // T3 = (P H')' (m x n)
  const int rc = QkMathFloatGaussJ(t1, im, t3, in);  // T3 = S'^-1 (P H')'
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "aRN");
    return rc;
  }
  QkMathFloatMatrixTranspose(K, t3, im, in);  // K = P H' S^-1 (n x m)
  return EQkOk;
}

int QkKalmanCovarianceUpdate(float* P, const float* K, const float* H, u32 n, u32 m, u8* pad,
                             u32 padSize) {
  if (n == 0) return EQkOk;
  float* t1 = nullptr;
  float* t2 = nullptr;
  if (!Carve(pad, padSize, {{&t1, n * n}, {&t2, n * n}})) return EQkGeneralError;
  const int in = static_cast<int>(n);
  QkMathMMul_F(t1, K, H, in, static_cast<int>(m), in);  // T1 = K H
  QkMathMMul_F(t2, t1, P, in, in, in);                  // T2 = K H P
  for (u32 i = 0; i < n * n; ++i) P[i] -= t2[i];
  return EQkOk;
}

int QkKalmanPredicitonCovariance(float* Pout, const float* P, const float* F, const float* Q,
                                 u32 n, u8* pad, u32 padSize) {
  float* t1 = nullptr;
  float* t2 = nullptr;
  if (!Carve(pad, padSize, {{&t1, n * n}, {&t2, n * n}})) return EQkGeneralError;
  const int in = static_cast<int>(n);
  QkMathFloatMatrixTranspose(t1, F, in, in);  // T1 = F'
  QkMathMMul_F(t2, P, t1, in, in, in);        // T2 = P F'
  QkMathMMul_F(t1, F, t2, in, in, in);        // T1 = F P F'
  QkMathFloatMatrixAdd(Pout, t1, Q, in, in);
  return EQkOk;
}

int QkKalmanPredicitonState(float* xout, const float* F, const float* x, u32 n) {
  const int in = static_cast<int>(n);
  QkMathMMul_F(xout, F, x, in, in, 1);
  return EQkOk;
}

int QkInvProduct(float* out, const float* A, u32 n, u32 rows, u8* pad, u32 padSize) {
  const u32 big = n > rows ? n : rows;
  float* t1 = nullptr;
  float* t2 = nullptr;
  float* t3 = nullptr;
  if (!Carve(pad, padSize, {{&t1, big * big}, {&t2, big * big}, {&t3, big * big}}))
    return EQkGeneralError;
  const int in = static_cast<int>(n);
  const int ir = static_cast<int>(rows);
  QkMathFloatMatrixTranspose(t1, A, ir, in);  // A' (n x rows)
  QkMathMMul_F(t2, t1, A, in, ir, in);        // A' A
  std::memset(t3, 0, n * n * sizeof(float));
  for (u32 i = 0; i < n; ++i) t3[i * n + i] = 1.0f;
  const int rc = QkMathFloatGaussJ(t2, in, t3, in);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "d2a");
    return rc;
  }
  std::memcpy(out, t3, n * n * sizeof(float));
  return EQkOk;
}

u32 QkKalmanGain_MEMSIZE(u32 n, u32 m) {
  // The gain takes two max(n, m)^2 blocks and one n x m block; the plain max(n, m)^2 x 4 bytes
  // would leave it short of its own scratch.
  const u32 big = n > m ? n : m;
  return 2u * Round8(4u * big * big) + Round8(4u * n * m);
}

u32 QkKalmanCovarianceUpdate_MEMSIZE(u32 n) { return 2u * Round8(4u * n * n); }
