// Radix-2 complex FFT of doubles.
#include "dsp/matrix_fourier.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "common/memory.h"
#include "common/result_codes.h"

namespace {

// At order 24 the work block takes 2^24 x 2 doubles, 2^28 bytes, so the unsigned size product in
// Transform fits 32 bits.
constexpr int kMaxOrder = 24;

// out is written only after the work copy has been transformed, so a refused argument or failed
// allocation leaves it untouched.
int Transform(const double* in, double* out, int p, int sign, bool scale) {
  if (in == nullptr || out == nullptr || p < 0 || p > kMaxOrder) return EQkInvalidArgument;
  const u32 count = 1u << p;
  double* work = nullptr;
  if (QkMemoryAllocateEx(reinterpret_cast<void**>(&work), count * 2u * sizeof(double), "SP", "FFT",
                         __FILE__, __LINE__) != EQkOk)
    return EQkInvalidArgument;
  for (u32 i = 0; i < 2 * count; ++i) work[i] = in[i];
  fourD(work, static_cast<double>(count), sign);
  const double factor = scale ? 1.0 / count : 1.0;
  for (u32 i = 0; i < 2 * count; ++i) out[i] = work[i] * factor;
  QkMemoryFreeEx(reinterpret_cast<void**>(&work), __FILE__, __LINE__);
  return 1;
}

}  // namespace

void fourD(double* data, double n, int sign) {
  if (data == nullptr || !(n >= 1.0 && n <= 1073741824.0)) return;
  const u32 nn = static_cast<u32>(n);
  if (static_cast<double>(nn) != n || (nn & (nn - 1)) != 0) return;
  const u32 len = 2 * nn;
  // j is the bit-reversed partner of i, both counted in doubles. For nn = 8, i = 2 (element 1)
  // meets j = 8 (element 4); swapping only when j > i keeps a pair from being swapped back.
  u32 j = 0;
  for (u32 i = 0; i < len; i += 2) {
    if (j > i) {
      std::swap(data[j], data[i]);
      std::swap(data[j + 1], data[i + 1]);
    }
    // Adds one to j with the carry running from the top bit down: for nn = 8, j = 8 becomes 4.
    u32 m = nn;
    while (m >= 2 && j >= m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }
  for (u32 mmax = 2; len > mmax; mmax <<= 1) {
    const u32 step = mmax << 1;
    const double theta = -sign * (2.0 * std::numbers::pi / mmax);
    const double half = std::sin(0.5 * theta);
    // This is cos(theta) - 1 in a form that does not cancel when theta is small.
    const double wpr = -2.0 * half * half;
    const double wpi = std::sin(theta);
    double wr = 1.0;
    double wi = 0.0;
    for (u32 m = 0; m < mmax; m += 2) {
      for (u32 i = m; i < len; i += step) {
        const u32 k = i + mmax;
        const double tr = wr * data[k] - wi * data[k + 1];
        const double ti = wr * data[k + 1] + wi * data[k];
        data[k] = data[i] - tr;
        data[k + 1] = data[i + 1] - ti;
        data[i] += tr;
        data[i + 1] += ti;
      }
      // The old wr is kept because the wi update needs it after wr has changed.
      const double w = wr;
      wr = w * wpr - wi * wpi + wr;
      wi = wi * wpr + w * wpi + wi;
    }
  }
}

int FFTD(const double* in, double* out, int p) { return Transform(in, out, p, 1, true); }
int IFFTD(const double* in, double* out, int p) { return Transform(in, out, p, -1, false); }
