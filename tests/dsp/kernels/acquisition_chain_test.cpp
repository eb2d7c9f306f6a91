// Sign and scale of the non-coherent acquisition chain on a signal of the simulated sky with a
// known code phase and Doppler: raw 2-bit snap -> corner turn and unpack -> carrier wipe ->
// FFT -> product with the conjugate code spectrum -> 1024-point inverse FFT -> magnitude sums.
// The sky renders one satellite over the bundled ephemeris and packs it with its own 2-bit
// quantiser; nothing of the engine's signal processing takes part in making the signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "dsp/codes.h"
#include "dsp/fft.h"
#include "dsp/packing.h"
#include "dsp/vector_kernels.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_format.h"
#include "sim/sky/sky_fixture.h"

namespace {

using Vec = std::vector<TQkComplexS16>;

constexpr int kMs = 4;
constexpr char kReceiver[] = "<receiver latitude=\"46.5197\" longitude=\"6.6323\" height=\"450\"/>\n";

struct Snap {
  int prn = 0;
  double codePhaseSamples = 0;  // lag of the correlation peak
  double doppler = 0;           // Hz
  std::vector<u16> raw;         // kMs milliseconds of 256 halfwords, as the chip stores them
  std::vector<std::array<int, 2>> u;  // the sky's 2-bit codes per sample
};

// The visible satellite with the largest |Doppler| (so a wipe of the wrong sign is far off),
// rendered alone at 55 dB-Hz with noise, packed by the sky's 2-bit quantiser in the chip's
// order (little-endian 16-bit words, the earlier samples in the high byte).
Snap Render() {
  Snap s;
  TSkyTruth truth{};
  {
    const skytest::SkyPtr all = skytest::MakeSky(kReceiver);
    if (!all) return s;
    EXPECT_EQ(SkyTruthAt(all.get(), 0.0, &truth), 0);
    for (int i = 0; i < truth.count; ++i)
      if (truth.sat[i].visible && std::fabs(truth.sat[i].doppler) > std::fabs(s.doppler)) {
        s.prn = truth.sat[i].prn;
        s.doppler = truth.sat[i].doppler;
      }
  }
  std::string others;
  for (int p = 1; p <= 32; ++p)
    if (p != s.prn) others += (others.empty() ? "" : " ") + std::to_string(p);
  const std::string exclude = "<exclude prn=\"" + others + "\"/>\n";
  const skytest::SkyPtr sky =
      skytest::MakeSky(std::string(kReceiver) + "<signal cn0=\"55\" noise=\"on\" seed=\"5\"/>\n" + exclude);
  if (!sky) return s;
  EXPECT_EQ(SkyTruthAt(sky.get(), 0.0, &truth), 0);
  for (int i = 0; i < truth.count; ++i)
    if (truth.sat[i].prn == s.prn) {
      s.doppler = truth.sat[i].doppler;
      // Sample 0 carries chip codePhase, so the replica (chip 0 at sample 0) lines up at the
      // lag that brings chip 1023 (= 0) under it.
      s.codePhaseSamples = std::fmod((1023.0 - truth.sat[i].codePhase) * 1024.0 / 1023.0, 1024.0);
    }
  std::vector<float> iq(2 * kMs * 1024);
  EXPECT_EQ(SkyRender(sky.get(), 0, kMs * 1024, iq.data()), kMs * 1024);
  std::vector<u8> bytes(kMs * 512);
  EXPECT_EQ(SkyFormatWrite(ESkyFormat2Bit, iq.data(), kMs * 1024, kSky2BitThreshold, bytes.data()), kMs * 512);
  s.raw.resize(kMs * 256);
  for (int h = 0; h < kMs * 256; ++h) s.raw[h] = static_cast<u16>(bytes[2 * h] | bytes[2 * h + 1] << 8);
  s.u.resize(kMs * 1024);
  for (int n = 0; n < kMs * 1024; ++n) {
    const int nib = (bytes[(n / 2) ^ 1] >> (4 * (n % 2))) & 15;
    s.u[n] = {nib & 3, nib >> 2};
  }
  return s;
}

// Milliseconds of 1024 samples through the corner turn (word position by word position) and
// the 2-bit row unpacker.
std::vector<Vec> Unpack(const Snap& s) {
  std::vector<u16> area(256 * kMs, 0);
  std::vector<Vec> ms(kMs, Vec(1024));
  Vec row(4 * kMs);
  for (int w = 0; w < 256; ++w) {
    ReshapeMtrixUtilI_2bit(s.raw.data() + w, area.data() + w * kMs, kMs, 256);
    unpack_rows_2BitIII(reinterpret_cast<const u8*>(area.data()), row.data(), w, kMs);
    for (int j = 0; j < 4; ++j)
      for (int m = 0; m < kMs; ++m) ms[m][4 * w + j] = row[j * kMs + m];
  }
  return ms;
}

// Conjugate spectrum of the code replica, 1024 samples of +-8192.
Vec CodeSpectrumConj(int prn) {
  s16 chips[1023];
  Generate_Cacode1023(prn, chips);
  Vec code(1024), spec(1024);
  for (int n = 0; n < 1024; ++n) code[n] = {static_cast<s16>(8192 * chips[n * 1023 / 1024]), 0};
  EXPECT_EQ(FFT10(code.data(), spec.data()), 0);
  for (auto& z : spec) z.Q = static_cast<s16>(-z.Q);
  return spec;
}

// Non-coherent sums over the snap for one Doppler hypothesis.
std::vector<s16> Search(const std::vector<Vec>& ms, const Vec& codeConj, double dopplerHz) {
  std::vector<s16> acc(1024, 0);
  Vec wipe(1024), x(1024), spec(1024), corr(1024);
  // exp(+j 2 pi i f) with f = (b - (a + 0.5) / 8) / 1024 = -Doppler / sample rate.
  generate_exponent(wipe.data(), -0.5f, static_cast<float>(-dopplerHz / 1000.0), 1024);
  for (const Vec& m : ms) {
    x = m;
    CmplxMultWithShiftS16(x.data(), wipe.data(), 1024, 16);
    EXPECT_EQ(FFT10(x.data(), spec.data()), 0);
    CmplxMult_16Bitx16Bit_result_16Bit_neon(spec.data(), codeConj.data(), 1024);
    IFFT_1024_neon(spec.data(), corr.data());
    AddCol_16Util1024_neon(acc.data(), corr.data());
  }
  return acc;
}

int ArgMax(const std::vector<s16>& v, s16* peak) {
  int at = 0;
  for (int k = 1; k < 1024; ++k)
    if (v[k] > v[at]) at = k;
  *peak = v[at];
  return at;
}

TEST(DspAcquisitionChain, UnpackReproducesTheSynthesisedSamples) {
  const Snap s = Render();
  ASSERT_GT(s.prn, 0);
  const std::vector<Vec> ms = Unpack(s);
  for (int n = 0; n < kMs * 1024; ++n) {
    const TQkComplexS16 z = ms[n / 1024][n % 1024];
    ASSERT_EQ(z.I, (3 - 2 * s.u[n][0]) * 8192) << n;
    ASSERT_EQ(z.Q, (3 - 2 * s.u[n][1]) * 8192) << n;
  }
}

TEST(DspAcquisitionChain, PeakAtTheKnownCodePhaseAndDoppler) {
  ASSERT_EQ(QkFftPlatformInit(), 0);
  const Snap s = Render();
  ASSERT_GT(s.prn, 0);
  ASSERT_GT(std::fabs(s.doppler), 1000.0) << "PRN " << s.prn;
  const std::vector<Vec> ms = Unpack(s);
  const Vec codeConj = CodeSpectrumConj(s.prn);
  const auto near = [&](int at) {
    const double d = std::fabs(at - s.codePhaseSamples);
    return std::min(d, 1024.0 - d) <= 1.0;
  };
  // The right hypothesis: the peak at the code phase, well above every other cell.
  std::vector<s16> acc = Search(ms, codeConj, s.doppler);
  s16 peak = 0;
  const int at = ArgMax(acc, &peak);
  EXPECT_TRUE(near(at)) << "PRN " << s.prn << " peak " << peak << " at " << at << ", code phase "
                        << s.codePhaseSamples;
  s16 floor = 0;
  for (int k = 0; k < 1024; ++k) {
    const double d = std::fabs(k - s.codePhaseSamples);
    if (std::min(d, 1024.0 - d) > 2.0) floor = std::max(floor, acc[k]);
  }
  EXPECT_GT(peak, 3 * floor);
  // The mirrored Doppler (a wipe of the wrong sign) leaves twice the Doppler: no peak.
  s16 mirrored = 0;
  ArgMax(Search(ms, codeConj, -s.doppler), &mirrored);
  EXPECT_GT(peak, 3 * mirrored) << "PRN " << s.prn << " Doppler " << s.doppler << " floor " << floor;
  // A grid over +-5 kHz in 500 Hz steps picks the bin of the true Doppler and the code phase.
  double bestHz = 0;
  s16 best = 0;
  int bestAt = -1;
  for (int b = -10; b <= 10; ++b) {
    s16 p = 0;
    const int k = ArgMax(Search(ms, codeConj, 500.0 * b), &p);
    if (p > best) {
      best = p;
      bestHz = 500.0 * b;
      bestAt = k;
    }
  }
  EXPECT_LE(std::fabs(bestHz - s.doppler), 500.0);
  EXPECT_TRUE(near(bestAt));
}

}  // namespace
