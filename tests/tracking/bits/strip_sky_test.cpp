// The strip chain on correlation snaps of the simulated sky: a strip cut with the true code
// phase turns with the residual carrier the record left (the byte order of the strip), bit
// synchronisation finds the sky's bit edge and bit detection the sky's navigation bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "bit_strips.h"
#include "dsp/math_init.h"
#include "sim/sky/coherent_aiding.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"
#include "support/range_gate_snap.h"
#include "support/sky_visible.h"
#include "tracking/bit_detect.h"
#include "tracking/bit_sync.h"
#include "tracking/strip_cut.h"

namespace {

class MathTables : public ::testing::Environment {
 public:
  void SetUp() override { QkMathInit(); }
};
const auto* const gMath = ::testing::AddGlobalTestEnvironment(new MathTables);

constexpr int kSnapMs = 2000;
constexpr int kRowMs = 2;
constexpr int kRows = kSnapMs / kRowMs;
constexpr double kResidualHz = 25.0;

struct TSkyStrip {
  rgsnap::TCapture cap;
  std::vector<u8> strip;
  std::vector<int> bits;  // the sky's data bits, +1 / -1, from 80 ms before the snap
};

TSkyStrip CutFromSky(int prn, double cn0, int seed) {
  TSkyStrip s;
  rgsnap::TSnapPlan plan;
  plan.gates = 15;
  plan.rowMs = kRowMs;
  plan.ms = kSnapMs;
  rgsnap::TChannelPlan c;
  c.prn = prn;
  c.windowOffset = 3.3 + 0.1 * seed;
  c.dopplerOffset = -kResidualHz;  // the chip wipes 25 Hz less than the satellite's Doppler
  c.follow = true;
  plan.channels.push_back(c);
  plan.channels.push_back({});
  TSky* sky = skytest::MakeSky(chipsnap::ScenarioBody({{prn, cn0}}, 0.0, seed)).release();
  rgsnap::RangeGateSky rg(sky);
  EXPECT_TRUE(rg.ok());
  s.cap = rg.Capture(plan, 30u * static_cast<u32>(seed));
  EXPECT_EQ(s.cap.rc, 0);
  const TQkSnapRequest& q = s.cap.request;
  TQkSatMeasurement m{};
  m.svid = static_cast<s8>(prn);
  m.codePhase = static_cast<float>(s.cap.truth[0].codePhase);
  m.doppler = static_cast<float>(s.cap.truth[0].doppler);
  m.snr = static_cast<float>(cn0 - 30.0);
  std::vector<u8> work(kQkCutStripMemSize);
  s.strip.assign(2 * kRows, 0);
  EXPECT_EQ(CutStripMngr(work.data(), kQkCutStripMemSize, s.strip.data(), &q.channels[0], &m, s.cap.data.data(),
                         q.sampleRate & 0xFF, q.detectorChannelCount, kSnapMs, 0, 0, kRowMs, kRowMs, 0),
            0);
  const TSkyTime start = SkyTimeMake(s.cap.snapTime.week, s.cap.snapTime.seconds + s.cap.snapTime.nanoseconds * 1e-9);
  for (int part = 0; part < 2; ++part) {
    u8 raw[64];
    EXPECT_EQ(SkyWipeOffBits(sky, prn, SkyTimeAdd(start, 1.28 * part), 64, raw), 0);
    for (u8 b : raw) s.bits.push_back(b == 1 ? 1 : -1);
  }
  return s;
}

// Frequency of the strip's rotation from the squared sample-to-sample turn (the bits drop out).
double StripHz(const std::vector<u8>& strip) {
  std::complex<double> acc = 0.0;
  for (size_t n = 0; n + 1 < strip.size() / 2; ++n) {
    const std::complex<double> a(static_cast<s8>(strip[2 * n]), static_cast<s8>(strip[2 * n + 1]));
    const std::complex<double> b(static_cast<s8>(strip[2 * n + 2]), static_cast<s8>(strip[2 * n + 3]));
    const std::complex<double> turn = b * std::conj(a);
    acc += turn * turn;
  }
  return std::arg(acc) / 2.0 / (2.0 * std::numbers::pi * kRowMs * 1e-3);
}

// The visible satellite of the largest Doppler: its code drifts across gates and the window
// moves.
TSkySatTruth Fastest(const std::vector<TSkySatTruth>& vis) {
  return *std::max_element(vis.begin(), vis.end(), [](const TSkySatTruth& a, const TSkySatTruth& b) {
    return std::fabs(a.doppler) < std::fabs(b.doppler);
  });
}

TEST(StripSky, TheStripTurnsWithTheResidualAndCarriesTheSkysBits) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_FALSE(vis.empty());
  const auto fastest = Fastest(vis);
  ASSERT_GT(std::fabs(fastest.doppler), 2000.0);
  const int prn = fastest.prn;
  for (int seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const TSkyStrip s = CutFromSky(prn, 42.0, seed);
    // Byte order: real part first, so the strip turns at +25 Hz, not -25 Hz.
    EXPECT_NEAR(StripHz(s.strip), kResidualHz, 2.0);
    // The edge of the sky's bits, found with the residual the record left.
    std::vector<u8> work(BitSync_MemSize());
    s16 quality = 9;
    const float edge = BitSync(s.strip.data(), prn, 2, static_cast<float>(kResidualHz), kSnapMs, kRowMs, work.data(),
                               &quality);
    EXPECT_EQ(quality, 0);
    EXPECT_LE(bitstrip::EdgeError(edge, s.cap.truth[0].bitEdgeMs), 1.0);
    // The bits from that edge on: every differential bit of the sky at one alignment.
    const int first = static_cast<int>(std::ceil(edge / kRowMs));
    std::vector<u8> detectWork(BitDetectMemSize()), bits(128), qualities(128);
    TQkBitDetectOutput out{};
    out.bits = bits.data();
    out.qualities = reinterpret_cast<s8*>(qualities.data());
    const TQkBitDetectParams p{s.strip.data() + 2 * first, kRows - first, static_cast<float>(kResidualHz), 20 / kRowMs};
    ASSERT_EQ(BitDetectMngr(detectWork.data(), static_cast<u32>(detectWork.size()), &p, 1, &out), 0);
    ASSERT_GE(out.count, 95);
    int best = 0;
    for (int shift = 0; shift + out.count + 1 < static_cast<int>(s.bits.size()); ++shift) {
      int agree = 0;
      for (int i = 0; i < out.count; ++i)
        agree += bits[i] == (s.bits[shift + i] != s.bits[shift + i + 1] ? 1 : 0);
      best = std::max(best, agree);
    }
    // The last bit holds few samples; all others agree.
    EXPECT_GE(best, out.count - 1);
  }
}

}  // namespace

namespace {

// Mean |sample|^2 of strip samples [from, to).
double StripPower(const std::vector<u8>& strip, int from, int to) {
  double p = 0;
  for (int i = from; i < to; ++i) {
    const double re = static_cast<s8>(strip[2 * i]), im = static_cast<s8>(strip[2 * i + 1]);
    p += re * re + im * im;
  }
  return p / (to - from);
}

// A long snap cut block by block, the way the downloads cut it: the window follows the code
// (one move every |step| ms from the snap start), each block is cut with its own index and the
// code phase the sky had at the block's start, seen from the window of that instant. Every
// block keeps the peak to its end: a move timeline placed wrongly leaves the gate pair a gate
// or more off the code late in the block. A migration start of whole steps names the same
// moves (the timeline counted from an earlier reference), so it must cut the same strip.
TEST(StripSky, EveryBlockOfALongSnapKeepsThePeakToItsEnd) {
  const auto vis = skytest::VisibleSatellites(0.0);
  ASSERT_FALSE(vis.empty());
  const auto fastest = Fastest(vis);
  const int prn = fastest.prn;
  constexpr int kMs = 5120, kBlock = 512, kEdge = 60;
  for (int seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    rgsnap::TSnapPlan plan;
    plan.gates = 15;
    plan.rowMs = 1;
    plan.ms = kMs;
    rgsnap::TChannelPlan c;
    c.prn = prn;
    c.windowOffset = 3.0 + 0.25 * seed;
    c.follow = true;
    plan.channels.push_back(c);
    plan.channels.push_back({});
    rgsnap::RangeGateSky rg(skytest::MakeSky(chipsnap::ScenarioBody({{prn, 45.0}}, 0.0, seed)).release());
    ASSERT_TRUE(rg.ok());
    const rgsnap::TCapture cap = rg.Capture(plan, 40u * static_cast<u32>(seed));
    ASSERT_EQ(cap.rc, 0);
    const TQkSnapRequest& q = cap.request;
    const TQkSnapChannel& ch = q.channels[0];
    ASSERT_NE(ch.rangeMigration, 0);
    ASSERT_LT(std::abs(ch.rangeMigration), kBlock);  // moves inside every block
    const double doppler = cap.truth[0].doppler;
    // Window moves towards lower code phase for a positive step.
    const double moveChips = ch.rangeMigration > 0 ? -0.5 : 0.5;
    const u32 stride = (q.sampleRate & 0xFF) * q.detectorChannelCount * 2u;
    std::vector<u8> work(kQkCutStripMemSize), strip(2 * kBlock);
    const int s = std::abs(ch.rangeMigration);
    for (const int start : {0, s})
    for (int b = 0; b < kMs / kBlock; ++b) {
      SCOPED_TRACE(::testing::Message() << "start " << start << " block " << b);
      const double movesBefore = std::floor(static_cast<double>(b * kBlock) / s);
      // The code drifts by the code Doppler (carrier Doppler / 1540 chips per second).
      const double code = cap.truth[0].codePhase - b * kBlock * 1e-3 * doppler / 1540.0;
      TQkSatMeasurement m{};
      m.svid = static_cast<s8>(prn);
      m.codePhase = static_cast<float>(std::fmod(code - movesBefore * moveChips + 2046.0, 1023.0));
      m.doppler = static_cast<float>(doppler);
      m.snr = 15.0f;
      ASSERT_EQ(CutStripMngr(work.data(), kQkCutStripMemSize, strip.data(), &ch, &m,
                             cap.data.data() + static_cast<size_t>(b) * kBlock * stride, q.sampleRate & 0xFF,
                             q.detectorChannelCount, kBlock, b, static_cast<s16>(start), 1, 1, 0),
                0);
      const double first = StripPower(strip, 0, kEdge), last = StripPower(strip, kBlock - kEdge, kBlock);
      EXPECT_GT(first, 0.0);
      EXPECT_LT(std::fabs(10.0 * std::log10(last / first)), 2.0) << first << " " << last;
    }
  }
}

}  // namespace
