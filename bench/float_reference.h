// The plain float reference of the acquisition benchmarks: 1024-point complex transforms
// (FFTW single precision when the benchmark is built with it, else a plain DFT with a twiddle
// table) and the chip's 2-bit words unpacked to float levels.
#pragma once
#include <cmath>
#include <complex>
#include <ctime>
#include <vector>

#ifdef SORVANE_HAVE_FFTW3F
#include <fftw3.h>
#endif

#include "common/types.h"

namespace benchref {

using Cf = std::complex<float>;

// CPU time of the calling thread, ms (sleeps do not count).
inline double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// 1024-point complex transforms: FFTW single precision, or a plain DFT with a twiddle table.
struct Transform {
#ifdef SORVANE_HAVE_FFTW3F
  fftwf_complex* in = fftwf_alloc_complex(1024);
  fftwf_complex* out = fftwf_alloc_complex(1024);
  fftwf_plan forward = fftwf_plan_dft_1d(1024, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
  fftwf_plan inverse = fftwf_plan_dft_1d(1024, in, out, FFTW_BACKWARD, FFTW_ESTIMATE);
  ~Transform() {
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(in);
    fftwf_free(out);
  }
  void Run(const Cf* x, Cf* y, bool inv) {
    for (int k = 0; k < 1024; ++k) {
      in[k][0] = x[k].real();
      in[k][1] = x[k].imag();
    }
    fftwf_execute(inv ? inverse : forward);
    for (int k = 0; k < 1024; ++k) y[k] = Cf(out[k][0], out[k][1]);
  }
  static const char* Name() { return "FFTW single precision"; }
#else
  std::vector<Cf> w = [] {
    std::vector<Cf> t(1024);
    for (int i = 0; i < 1024; ++i) t[i] = std::polar(1.0f, static_cast<float>(-2.0 * M_PI * i / 1024.0));
    return t;
  }();
  void Run(const Cf* x, Cf* y, bool inv) {
    for (int k = 0; k < 1024; ++k) {
      Cf s = 0;
      for (int n = 0; n < 1024; ++n) {
        const Cf t = w[(n * k) & 1023];
        s += x[n] * (inv ? std::conj(t) : t);
      }
      y[k] = s;
    }
  }
  static const char* Name() { return "plain float DFT"; }
#endif
};

// Levels of the chip's 2-bit words (little-endian, earlier samples in the high byte).
inline std::vector<Cf> Unpack2Bit(const std::vector<u8>& raw) {
  std::vector<Cf> x(raw.size() * 2);
  for (size_t w = 0; w + 1 < raw.size(); w += 2)
    for (int j = 0; j < 4; ++j) {
      const u8 byte = j < 2 ? raw[w + 1] : raw[w];
      const int nib = (byte >> (4 * (j % 2))) & 15;
      x[w * 2 + j] = Cf(static_cast<float>(3 - 2 * (nib & 3)), static_cast<float>(3 - 2 * (nib >> 2)));
    }
  return x;
}

}  // namespace benchref
