// The synthesised signal of the simulated sky, checked by the test's own plain correlations:
// code phase and Doppler of every satellite, C/N0, data-bit edges, and the geometry of the
// truth record against an independent computation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>
#include <cstdio>
#include <unistd.h>

#include "sim/sky/ca_code.h"
#include "sim/sky/sky.h"
#include "sky_fixture.h"

namespace {

using Complex = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kFs = 1.024e6;
constexpr double kC = 299792458.0;

// The receiver of the bundled scenario and its clock.
const char* kReceiver =
    "<receiver latitude=\"46.5197\" longitude=\"6.6323\" height=\"450\"/>\n"
    "<clock offset=\"0.00025\" drift-ppm=\"0.8\"/>\n";

std::vector<float> Render(TSky* sky, s64 first, u32 count) {
  std::vector<float> iq(2 * static_cast<size_t>(count));
  EXPECT_EQ(SkyRender(sky, first, count, iq.data()), static_cast<int>(count));
  return iq;
}

// +1/-1 chips of a PRN.
std::vector<double> Chips(int prn) {
  u8 c[1023];
  EXPECT_EQ(SkyCaCodeGenerate(prn, c), 0);
  std::vector<double> v(1023);
  for (int i = 0; i < 1023; ++i) v[i] = c[i] ? -1.0 : 1.0;
  return v;
}

// Correlation of samples [first, first + n) with the code at phase `chips` (at sample first,
// advancing codeRate chips per second) after removing a carrier of `doppler` Hz.
Complex Correlate(const std::vector<float>& iq, int first, int n, const std::vector<double>& code,
                  double chips, double codeRate, double doppler) {
  Complex sum = 0;
  Complex rotor = 1;
  const Complex step = std::polar(1.0, -2 * kPi * doppler / kFs);
  const double chipsPerSample = codeRate / kFs;
  const double start = chips - 1023.0 * std::floor(chips / 1023.0);
  for (int k = 0; k < n; ++k) {
    const double ph = start + chipsPerSample * k;
    const int chip = static_cast<int>(ph) % 1023;
    const Complex x(iq[2 * (first + k)], iq[2 * (first + k) + 1]);
    sum += x * code[chip] * rotor;
    rotor *= step;
  }
  return sum;
}

// Receiver and clock of the bundled scenario, and every satellite but PRN 8 left out.
const char* kOnlyPrn8 =
    "<exclude prn=\"1 2 3 4 5 6 7 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 "
    "29 30 31 32\"/>\n";

const TSkySatTruth* Find(const TSkyTruth& t, int prn) {
  for (int i = 0; i < t.count; ++i)
    if (t.sat[i].prn == prn) return &t.sat[i];
  return nullptr;
}

TEST(SkySignal, TruthGeometryMatchesAnIndependentComputation) {
  skytest::SkyPtr sky = skytest::MakeSky(std::string(kReceiver) + "<signal ionosphere=\"off\" troposphere=\"off\"/>\n");
  ASSERT_TRUE(sky);
  TSkyTruth t{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &t), 0);
  // Receiver: WGS-84 position of the scenario's point, clock as configured; receiver time 0
  // is GPS time start - offset / (1 + drift).
  EXPECT_NEAR(t.clockBias, 0.00025 - 0.8e-6 * 0.00025 / (1 + 0.8e-6), 1e-15);
  EXPECT_NEAR(SkyTimeDiff(t.gpsTime, SkyTimeMake(2190, 520200.0)), -0.00025 / (1 + 0.8e-6), 1e-12);
  const double lat = 46.5197 * kDeg, lon = 6.6323 * kDeg;
  const double N = 6378137.0 / std::sqrt(1 - 0.00669437999014 * std::sin(lat) * std::sin(lat));
  const double rx[3] = {(N + 450) * std::cos(lat) * std::cos(lon), (N + 450) * std::cos(lat) * std::sin(lon),
                        (N * (1 - 0.00669437999014) + 450) * std::sin(lat)};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(t.pos[k], rx[k], 1e-3);
  const TSkyNavData* nav = SkyNavDataOf(sky.get());
  int visible = 0;
  for (int i = 0; i < t.count; ++i) {
    const TSkySatTruth& s = t.sat[i];
    const TSkyEphemeris& e = nav->eph[s.prn];
    // Light time by plain iteration, the Earth's rotation during it, then east-north-up.
    double tau = 0.07, sat[3] = {0, 0, 0}, eccentricAnomaly = 0;
    for (int it = 0; it < 10; ++it) {
      double p[3];
      const double tk = SkyTimeDiff(t.gpsTime, SkyTimeMake(e.week, e.toe)) - tau;
      skytest::ReferencePosition(e, tk, p, &eccentricAnomaly);
      const double a = 7.2921151467e-5 * tau;
      sat[0] = p[0] * std::cos(a) + p[1] * std::sin(a);
      sat[1] = -p[0] * std::sin(a) + p[1] * std::cos(a);
      sat[2] = p[2];
      tau = std::hypot(sat[0] - rx[0], sat[1] - rx[1], sat[2] - rx[2]) / kC;
    }
    const double d[3] = {sat[0] - rx[0], sat[1] - rx[1], sat[2] - rx[2]};
    const double east = -std::sin(lon) * d[0] + std::cos(lon) * d[1];
    const double north = -std::sin(lat) * std::cos(lon) * d[0] - std::sin(lat) * std::sin(lon) * d[1] + std::cos(lat) * d[2];
    const double up = std::cos(lat) * std::cos(lon) * d[0] + std::cos(lat) * std::sin(lon) * d[1] + std::sin(lat) * d[2];
    const double el = std::atan2(up, std::hypot(east, north));
    double az = std::atan2(east, north);
    if (az < 0) az += 2 * kPi;
    EXPECT_NEAR(s.elevation / kDeg, el / kDeg, 0.1) << "PRN " << s.prn;
    EXPECT_NEAR(std::remainder(s.azimuth - az, 2 * kPi) / kDeg, 0.0, 0.1) << "PRN " << s.prn;
    EXPECT_NEAR(s.range, tau * kC, 1.0) << "PRN " << s.prn;
    EXPECT_EQ(s.visible, el >= 0);
    visible += s.visible;
    // Pseudorange: range plus the receiver clock minus the satellite clock (af terms,
    // relativity, group delay) in metres; without delays.
    const double dtk = SkyTimeDiff(t.gpsTime, e.toc) - tau;
    const double relativity = -4.442807633e-10 * e.e * e.sqrtA * std::sin(eccentricAnomaly);
    const double satClock = e.af0 + e.af1 * dtk + e.af2 * dtk * dtk + relativity - e.tgd;
    EXPECT_NEAR(s.pseudorange, s.range + kC * (t.clockBias - satClock), 0.01) << "PRN " << s.prn;
    // Code phase is the satellite time of the arriving code modulo 1 ms.
    EXPECT_NEAR(std::remainder(s.codePhase - std::fmod(s.tow, 1e-3) * 1.023e6, 1023.0), 0.0, 1e-3);
    // Doppler: at most about 5 kHz from the orbit, shifted by -1575.42 Hz per ppm of TCXO.
    EXPECT_LT(std::fabs(s.doppler + 0.8 * 1575.42), 5500.0) << "PRN " << s.prn;
    // Code Doppler and carrier Doppler are the same rate without the ionosphere.
    EXPECT_NEAR(s.codeRate / 1.023e6 - 1.0, s.doppler / 1575.42e6, 1e-10) << "PRN " << s.prn;
  }
  EXPECT_GE(visible, 8);
}

TEST(SkySignal, DelaysLengthenThePseudorange) {
  skytest::SkyPtr plain = skytest::MakeSky(std::string(kReceiver) + "<signal ionosphere=\"off\" troposphere=\"off\"/>\n");
  skytest::SkyPtr delayed = skytest::MakeSky(kReceiver);
  ASSERT_TRUE(plain && delayed);
  TSkyTruth a{}, b{};
  ASSERT_EQ(SkyTruthAt(plain.get(), 0.0, &a), 0);
  ASSERT_EQ(SkyTruthAt(delayed.get(), 0.0, &b), 0);
  for (int i = 0; i < a.count; ++i) {
    if (!a.sat[i].visible) continue;
    const double extra = b.sat[i].pseudorange - a.sat[i].pseudorange;
    EXPECT_NEAR(extra, b.sat[i].ionoDelay + b.sat[i].tropoDelay, 0.01) << a.sat[i].prn;
    EXPECT_GT(b.sat[i].tropoDelay, 2.0);   // at least the zenith delay
    EXPECT_GT(b.sat[i].ionoDelay, 1.0);    // at least the 5 ns night floor
    EXPECT_EQ(a.sat[i].ionoDelay, 0.0);
  }
}

TEST(SkySignal, AMovingReceiverShiftsTheDopplerByItsVelocityAlongTheLineOfSight) {
  // Due north at about 100 m/s for 100 s from the scenario's point.
  char dir[] = "/tmp/skymoveXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string track = std::string(dir) + "/north.txt";
  std::FILE* f = std::fopen(track.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("-10 46.5197 6.6323 450\n100 46.6186 6.6323 450\n", f);  // 0.0989 deg in 110 s
  std::fclose(f);
  skytest::SkyPtr moving = skytest::MakeSky("<track file=\"" + track + "\"/>\n");
  std::remove(track.c_str());
  rmdir(dir);
  ASSERT_TRUE(moving);
  TSkyTruth a{}, b{};
  ASSERT_EQ(SkyTruthAt(moving.get(), 1.0, &b), 0);
  // A still receiver where the moving one is at that instant.
  char still[160];
  std::snprintf(still, sizeof(still), "<receiver latitude=\"%.12f\" longitude=\"%.12f\" height=\"%.6f\"/>\n",
                b.lat / kDeg, b.lon / kDeg, b.height);
  skytest::SkyPtr fixed = skytest::MakeSky(still);
  ASSERT_TRUE(fixed);
  ASSERT_EQ(SkyTruthAt(fixed.get(), 1.0, &a), 0);
  const double speed = std::hypot(b.vel[0], b.vel[1], b.vel[2]);
  EXPECT_NEAR(speed, 0.0989 * kDeg * 6367000.0 / 110.0, 1.5);  // meridian radius near 46.5 deg
  const double lambda = kC / 1575.42e6;
  for (int i = 0; i < a.count; ++i) {
    if (!a.sat[i].visible) continue;
    // Unit vector from the receiver towards the satellite, from elevation and azimuth.
    const double el = a.sat[i].elevation, az = a.sat[i].azimuth;
    const double lat = a.lat, lon = a.lon;
    const double e = std::cos(el) * std::sin(az), n = std::cos(el) * std::cos(az), u = std::sin(el);
    const double los[3] = {-std::sin(lon) * e - std::sin(lat) * std::cos(lon) * n + std::cos(lat) * std::cos(lon) * u,
                           std::cos(lon) * e - std::sin(lat) * std::sin(lon) * n + std::cos(lat) * std::sin(lon) * u,
                           std::cos(lat) * n + std::sin(lat) * u};
    const double along = b.vel[0] * los[0] + b.vel[1] * los[1] + b.vel[2] * los[2];
    EXPECT_NEAR(b.sat[i].doppler - a.sat[i].doppler, along / lambda, 0.5) << "PRN " << a.sat[i].prn;
  }
}

TEST(SkySignal, TcxoErrorMovesEveryCarrierAndTheCodeRate) {
  const std::string where = "<receiver latitude=\"46.5197\" longitude=\"6.6323\" height=\"450\"/>\n";
  skytest::SkyPtr exact = skytest::MakeSky(where);
  skytest::SkyPtr fast = skytest::MakeSky(where + "<clock drift-ppm=\"0.8\"/>\n");
  ASSERT_TRUE(exact && fast);
  TSkyTruth a{}, b{};
  ASSERT_EQ(SkyTruthAt(exact.get(), 0.0, &a), 0);
  ASSERT_EQ(SkyTruthAt(fast.get(), 0.0, &b), 0);
  // A receiver second of a clock running 0.8 ppm fast is 1 / (1 + 0.8e-6) true seconds, and
  // its oscillator sits 0.8 ppm above L1: the carrier loses 1260 Hz, the code only the time.
  const double d = 0.8e-6;
  for (int i = 0; i < a.count; ++i) {
    EXPECT_NEAR(b.sat[i].doppler, (a.sat[i].doppler - 1575.42e6 * d) / (1 + d), 1e-3) << a.sat[i].prn;
    EXPECT_NEAR(b.sat[i].codeRate, a.sat[i].codeRate / (1 + d), 1e-5) << a.sat[i].prn;
  }
}

TEST(SkySignal, CorrelationFindsEverySatelliteAtItsTruth) {
  skytest::SkyPtr sky = skytest::MakeSky(std::string(kReceiver) + "<signal cn0=\"45\" seed=\"3\"/>\n");
  ASSERT_TRUE(sky);
  const std::vector<float> iq = Render(sky.get(), 0, 10240);  // 10 ms
  TSkyTruth t{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &t), 0);
  int checked = 0;
  for (int i = 0; i < t.count; ++i) {
    const TSkySatTruth& s = t.sat[i];
    if (!s.visible) continue;
    ++checked;
    const std::vector<double> code = Chips(s.prn);
    // Coarse search: 1 ms coherent, 2 ms non-coherent, Doppler -7..+7 kHz in 500 Hz steps,
    // code phase at every sample (1023/1024 chip apart).
    std::vector<double> replica(4096);
    for (int k = 0; k < 4096; ++k) replica[k] = code[static_cast<int>(std::floor(k * 1023.0 / 1024.0)) % 1023];
    double best = -1, bestDoppler = 0;
    int bestShift = 0;
    std::vector<Complex> wiped(2048);
    for (double f = -7000; f <= 7000; f += 500) {
      for (int k = 0; k < 2048; ++k)
        wiped[k] = Complex(iq[2 * k], iq[2 * k + 1]) * std::polar(1.0, -2 * kPi * f * k / kFs);
      for (int p = 0; p < 1024; ++p) {
        double power = 0;
        for (int ms = 0; ms < 2; ++ms) {
          Complex sum = 0;
          for (int k = 1024 * ms; k < 1024 * ms + 1024; ++k) sum += wiped[k] * replica[k + p];
          power += std::norm(sum);
        }
        if (power > best) {
          best = power;
          bestDoppler = f;
          bestShift = p;
        }
      }
    }
    // Fine search around the peak over all 10 ms: 50 Hz and 0.1 chip steps, 1 ms blocks
    // (each block starts 1023 chips on, at the same code phase).
    double fineBest = -1, phase = 0, doppler = 0;
    const double coarse = bestShift * 1023.0 / 1024.0;
    for (double f = bestDoppler - 300; f <= bestDoppler + 300; f += 50) {
      for (double c = coarse - 1.0; c <= coarse + 1.0; c += 0.1) {
        double power = 0;
        for (int ms = 0; ms < 10; ++ms) power += std::norm(Correlate(iq, 1024 * ms, 1024, code, c, 1.023e6, f));
        if (power > fineBest) {
          fineBest = power;
          phase = c;
          doppler = f;
        }
      }
    }
    EXPECT_NEAR(std::remainder(phase - s.codePhase, 1023.0), 0.0, 0.5) << "PRN " << s.prn;
    EXPECT_NEAR(doppler, s.doppler, 250.0) << "PRN " << s.prn;
  }
  EXPECT_GE(checked, 8);
}

// C/N0 from coherent 1 ms correlations at the truth: (mean |P|^2 - noise) / noise * 1000 Hz,
// the noise power measured with the code at an offset where its autocorrelation is -1/1023
// (and at the chips either side), so the signal leaks into it by -60 dB only.
double MeasureCn0(double configured) {
  skytest::SkyPtr sky = skytest::MakeSky(std::string(kReceiver) + "<signal cn0=\"" +
                                         std::to_string(configured) + "\" seed=\"11\"/>\n" + kOnlyPrn8);
  if (!sky) return 0;
  const std::vector<float> iq = Render(sky.get(), 0, 1024 * 1000);
  const std::vector<double> code = Chips(8);
  auto autocorrelation = [&](int lag) {
    double r = 0;
    for (int n = 0; n < 1023; ++n) r += code[n] * code[(n + lag) % 1023];
    return r;
  };
  int quiet = 100;
  while (!(autocorrelation(quiet - 1) == -1 && autocorrelation(quiet) == -1 && autocorrelation(quiet + 1) == -1)) ++quiet;
  double signal = 0, noise = 0;
  for (int ms = 0; ms < 1000; ++ms) {
    TSkyTruth t{};
    SkyTruthAt(sky.get(), ms * 1e-3, &t);
    const TSkySatTruth* s = Find(t, 8);
    if (s == nullptr) return 0;
    signal += std::norm(Correlate(iq, 1024 * ms, 1024, code, s->codePhase, s->codeRate, s->doppler));
    noise += std::norm(Correlate(iq, 1024 * ms, 1024, code, s->codePhase + quiet, s->codeRate, s->doppler));
  }
  return 10 * std::log10((signal - noise) / noise * 1000.0);
}

TEST(SkySignal, MeasuredCn0MatchesTheScenario) {
  for (double cn0 : {30.0, 40.0, 50.0}) EXPECT_NEAR(MeasureCn0(cn0), cn0, 1.0) << cn0;
}

TEST(SkySignal, BitEdgesFallWhereTheTruthSays) {
  skytest::SkyPtr sky = skytest::MakeSky(std::string(kReceiver) + "<signal cn0=\"50\" noise=\"off\"/>\n" + kOnlyPrn8);
  ASSERT_TRUE(sky);
  TSkyTruth t0{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &t0), 0);
  ASSERT_EQ(t0.count, 1);
  const TSkySatTruth& s0 = t0.sat[0];
  ASSERT_EQ(s0.prn, 8);
  const int blocks = 400;
  const std::vector<float> iq = Render(sky.get(), 0, 1024 * (blocks + 2));
  const std::vector<double> code = Chips(8);
  // Blocks of one code period from each code epoch (where the code phase wraps to 0).
  const double firstEpoch = (1023.0 - s0.codePhase) / s0.codeRate;  // s of receiver time
  Complex previous = 0;
  int transitions = 0;
  for (int m = 0; m < blocks; ++m) {
    const double start = firstEpoch + m * 1023.0 / s0.codeRate;
    const int first = static_cast<int>(std::ceil(start * kFs + 0.5));  // safely past the epoch
    TSkyTruth t{};
    ASSERT_EQ(SkyTruthAt(sky.get(), first / kFs, &t), 0);
    const TSkySatTruth& s = t.sat[0];
    // Keep the carrier phase of the truth so that the sign of P follows the data bit.
    Complex p = Correlate(iq, first, 1000, code, s.codePhase, s.codeRate, s.doppler) *
                std::polar(1.0, -2 * kPi * s.carrierPhase);
    // The truth's bit phase is the satellite time into the bit: one block in, 0..1 ms in.
    const int msInBit = static_cast<int>(std::floor(s.bitPhase * 1e3));
    const double expectSign = s.bit ? -1.0 : 1.0;
    EXPECT_GT(p.real() * expectSign, 0.0) << "block " << m;
    if (m > 0 && (p * std::conj(previous)).real() < 0) {
      ++transitions;
      EXPECT_EQ(msInBit, 0) << "a sign change inside a bit at block " << m;
    }
    previous = p;
  }
  EXPECT_GE(transitions, 3);
}

TEST(SkySignal, BitsOfTheTruthFormSubframesWhoseHowCarriesTheNextTow) {
  skytest::SkyPtr sky = skytest::MakeSky(std::string(kReceiver) + kOnlyPrn8);
  ASSERT_TRUE(sky);
  TSkyTruth t{};
  ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &t), 0);
  // The receiver time at which the next subframe starts (satellite time a multiple of 6 s),
  // then the middle of each of its 300 bits.
  const double toStart = 6.0 - std::fmod(t.sat[0].tow, 6.0);
  int bits[300];
  double subframeTow = 0;
  for (int b = 0; b < 300; ++b) {
    ASSERT_EQ(SkyTruthAt(sky.get(), toStart + 0.010 + 0.020 * b, &t), 0);
    bits[b] = t.sat[0].bit;
    if (b == 0) subframeTow = t.sat[0].tow - 0.010;
  }
  EXPECT_NEAR(std::fmod(subframeTow + 1e-6, 6.0), 0.0, 1e-5);
  // Word 1 follows a word 10 that ends D29 = D30 = 0, so the preamble is sent as it is; word
  // 2's data bits are inverted when word 1 ends with D30 = 1 (bit 30 of the subframe).
  int preamble = 0;
  for (int i = 0; i < 8; ++i) preamble = (preamble << 1) | bits[i];
  EXPECT_EQ(preamble, 0x8B);
  long tow = 0;
  for (int i = 30; i < 47; ++i) tow = (tow << 1) | (bits[i] ^ (bits[29] ? 1 : 0));
  EXPECT_EQ(tow * 6, std::lround(subframeTow) + 6);
  int id = 0;
  for (int i = 49; i < 52; ++i) id = (id << 1) | (bits[i] ^ (bits[29] ? 1 : 0));
  EXPECT_EQ(id, static_cast<int>(std::lround(subframeTow) / 6 % 5) + 1);
}

TEST(SkySignal, SameScenarioAndSeedRenderTheSameValues) {
  const std::string body = std::string(kReceiver) + "<signal seed=\"42\"/>\n";
  skytest::SkyPtr a = skytest::MakeSky(body);
  skytest::SkyPtr b = skytest::MakeSky(body);
  skytest::SkyPtr other = skytest::MakeSky(std::string(kReceiver) + "<signal seed=\"43\"/>\n");
  ASSERT_TRUE(a && b && other);
  const std::vector<float> x = Render(a.get(), 5000, 4096);
  // The same span in odd pieces, after rendering elsewhere first.
  Render(b.get(), 900000, 3000);
  std::vector<float> y(2 * 4096);
  ASSERT_EQ(SkyRender(b.get(), 5000, 1000, y.data()), 1000);
  ASSERT_EQ(SkyRender(b.get(), 6000, 3096, y.data() + 2000), 3096);
  EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0);
  const std::vector<float> z = Render(other.get(), 5000, 4096);
  EXPECT_NE(std::memcmp(x.data(), z.data(), x.size() * sizeof(float)), 0);
  // Power per sample: unit noise plus the visible satellites at 45 dB-Hz (10^-1.51 each).
  TSkyTruth t{};
  ASSERT_EQ(SkyTruthAt(other.get(), 5000 / kFs, &t), 0);
  int visible = 0;
  for (int i = 0; i < t.count; ++i) visible += t.sat[i].visible;
  double power = 0;
  for (float v : z) power += double(v) * v;
  EXPECT_NEAR(power / 4096, 1.0 + visible * std::pow(10.0, (45.0 - 10 * std::log10(kFs)) / 10), 0.08);
}

}  // namespace

// The truth between the geometry anchors: the same values whatever was asked before (a fresh
// sky per instant against one sky asked in a jumping order), and pseudorange, carrier phase
// and Doppler that agree with each other across an anchor.
TEST(SkySignal, TruthBetweenAnchorsIsSmoothAndIndependentOfTheQueryOrder) {
  const std::string body = std::string(kReceiver);
  skytest::SkyPtr shared = skytest::MakeSky(body);
  ASSERT_TRUE(shared);
  const double times[] = {0.0443, 0.0097, 0.0101, 12.3456, 0.0099, 12.3405, 0.0443, 300.0011};
  for (double r : times) {
    skytest::SkyPtr fresh = skytest::MakeSky(body);
    ASSERT_TRUE(fresh);
    TSkyTruth a{}, b{};
    ASSERT_EQ(SkyTruthAt(fresh.get(), r, &a), 0);
    ASSERT_EQ(SkyTruthAt(shared.get(), r, &b), 0);
    ASSERT_EQ(a.count, b.count);
    for (int i = 0; i < a.count; ++i) {
      EXPECT_EQ(a.sat[i].pseudorange, b.sat[i].pseudorange) << "r " << r << " PRN " << a.sat[i].prn;
      EXPECT_EQ(a.sat[i].doppler, b.sat[i].doppler) << "r " << r << " PRN " << a.sat[i].prn;
      EXPECT_EQ(a.sat[i].carrierPhase, b.sat[i].carrierPhase) << "r " << r;
    }
  }
  // 1-ms steps through an anchor at 20 ms: the pseudorange moves by the Doppler's range rate
  // (wavelength x Doppler, with the TCXO's share taken out as the receiver clock's rate).
  TSkyTruth prev{};
  ASSERT_EQ(SkyTruthAt(shared.get(), 0.0175, &prev), 0);
  for (int k = 1; k <= 5; ++k) {
    TSkyTruth t{};
    ASSERT_EQ(SkyTruthAt(shared.get(), 0.0175 + 1e-3 * k, &t), 0);
    for (int i = 0; i < t.count; ++i) {
      const double step = t.sat[i].pseudorange - prev.sat[i].pseudorange;
      const double wavelength = kC / 1575.42e6;
      const double doppler = 0.5 * (t.sat[i].doppler + prev.sat[i].doppler);
      // Pseudorange rate = -wavelength x Doppler (same rate as the code, no ionosphere here
      // changes them apart by more than micrometres per millisecond).
      EXPECT_NEAR(step, -wavelength * doppler * 1e-3 * (t.receiverTime - prev.receiverTime) / 1e-3,
                  2e-3)
          << "PRN " << t.sat[i].prn << " step " << k;
      EXPECT_NEAR(t.sat[i].doppler, prev.sat[i].doppler, 0.01) << "PRN " << t.sat[i].prn;
    }
    prev = t;
  }
}
