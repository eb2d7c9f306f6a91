// Pages of subframes 4 and 5 built by the sky's encoder from known values, negative ones
// included, decoded back within each field's IS-GPS-200 scale factor (Table 20-VI, 20.3.3.5).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "nav_fixture.h"
#include "support/log_capture.h"
#include "tracking/nav_almanac.h"

namespace {

constexpr TQkDecodeLimits kLimits = kQkDecodeLimitsDefault;
constexpr int kLead = 10;
// Index of the HOW's first bit: 10 lead bits and the 30 bits of the TLM come before it, so 40.
constexpr s32 kHowAt = kLead + 30;

// Seconds of week (in week kWeek's superframe) of subframe 4 or 5, page 1..25.
s32 PageTime(int subframe, int page) { return 750 * 800 + 30 * (page - 1) + 6 * (subframe - 1); }

struct TPage {
  std::vector<u8> diff, qualities;
};

// Builds 310 bits, the lead and one subframe, all at quality 100. The zero lead also stands for
// the two parity bits before the TLM, which are zero at the end of a real subframe. EXPECT is used
// because ASSERT needs a function returning void.
TPage Encode(const TSkyNavData* data, int subframe, int page) {
  navtest::Words w{};
  EXPECT_EQ(SkyNavSubframe(data, navtest::kPrn, navtest::kWeek, PageTime(subframe, page), w.data()), 0);
  std::vector<u8> bits(kLead, 0);
  navtest::AppendBits(w, &bits);
  TPage p;
  p.diff = navtest::Diff(bits);
  p.qualities.assign(p.diff.size(), 100);
  return p;
}

struct TOutputs {
  std::unique_ptr<TQkNavBitBuffer> buffer = std::make_unique<TQkNavBitBuffer>();
  TQkAlmanacSlot almanac{};
  TQkIonosphereData iono{};
  TQkUtcParams utc{};
  TQkSatHealthPages health{};
  // Starts with all bits set, so a test sees whether the decoder writes the flags and clears those
  // that do not apply.
  u8 found = 0xFF;
  int Decode(const TPage& p) {
    return SpSvExtractAlmanac(buffer.get(), &kLimits, p.diff.data(), p.qualities.data(),
                              static_cast<s32>(p.diff.size()), &almanac, kHowAt, &found, &iono,
                              &utc, &health);
  }
};

// Rounding to the nearest step leaves at most half an LSB of error; 1e-15 covers double
// arithmetic.
void Near(double got, double want, double lsb, const char* name) {
  EXPECT_LE(std::fabs(got - want), 0.5 * lsb + 1e-15) << name << " " << got << " " << want;
}

struct TAlmanacCase {
  double deltaI, omegaDot, af0, af1, m0;
};

TEST(NavAlmanac, AlmanacPagesRoundTripWithTheirSigns) {
  // The last row lies at or near the negative end of each field: -0.0625 / 2^-19 is -32768, the
  // lowest 16-bit value.
  const TAlmanacCase cases[] = {
      {0.0123, 2.6e-9, 3.1e-4, 1.1e-11, 0.5},
      {-0.0123, -2.6e-9, -3.1e-4, -1.1e-11, -0.75},
      {-0.0625, -1.19e-7, -9.7e-4, -3.7e-9, -0.999},
  };
  // A copy, because NavData() returns one constant object shared by the tests.
  auto data = std::make_unique<TSkyNavData>(navtest::NavData());
  const int sv = 3;  // subframe 5 page 3
  ASSERT_TRUE(data->alm[sv].present);
  for (const TAlmanacCase& c : cases) {
    TSkyAlmanac& a = data->alm[sv];
    a.deltaI = c.deltaI;
    a.omegaDot = c.omegaDot;
    a.af0 = c.af0;
    a.af1 = c.af1;
    a.m0 = c.m0;
    TOutputs out;
    ASSERT_EQ(out.Decode(Encode(data.get(), 5, sv)), 0);
    const TQkAlmanacSlot& s = out.almanac;
    // The satellite comes from the page, not from the transmitting kPrn.
    EXPECT_EQ(s.satellite, sv);
    EXPECT_EQ(out.found, 0);
    // The slot holds raw integers. -0.0123 is sent as -6449; without sign extension it would read
    // 59087, or about 0.113.
    Near(s.deltaI * std::ldexp(1, -19), c.deltaI, std::ldexp(1, -19), "deltaI");
    Near(s.OMEGAdot * std::ldexp(1, -38), c.omegaDot, std::ldexp(1, -38), "OMEGAdot");
    Near(s.a_f0 * std::ldexp(1, -20), c.af0, std::ldexp(1, -20), "a_f0");
    Near(s.a_f1 * std::ldexp(1, -38), c.af1, std::ldexp(1, -38), "a_f1");
    Near(s.M0 * std::ldexp(1, -23), c.m0, std::ldexp(1, -23), "M0");
    Near(s.e * std::ldexp(1, -21), a.e, std::ldexp(1, -21), "e");
    Near(s.t_oa * 4096.0, a.toa, 4096, "t_oa");
    Near(s.sqrtA * std::ldexp(1, -11), a.sqrtA, std::ldexp(1, -11), "sqrtA");
    Near(s.OMEGA0 * std::ldexp(1, -23), a.omega0, std::ldexp(1, -23), "OMEGA0");
    Near(s.omega * std::ldexp(1, -23), a.omega, std::ldexp(1, -23), "omega");
    EXPECT_EQ(s.health, a.health);
  }
  // Subframe 4 carries satellites 25..32: page 2 is satellite 25.
  TOutputs out;
  // Skipped when the bundled data holds no almanac for satellite 25.
  if (data->alm[25].present) {
    ASSERT_EQ(out.Decode(Encode(data.get(), 4, 2)), 0);
    EXPECT_EQ(out.almanac.satellite, 25);
  }
}

TEST(NavAlmanac, IonosphereAndUtcPage) {
  auto data = std::make_unique<TSkyNavData>(navtest::NavData());
  const double alpha[4] = {1.1e-8, -1.5e-8, -6.0e-8, 1.2e-7};
  const double beta[4] = {90112.0, -65536.0, -196608.0, 393216.0};
  for (int i = 0; i < 4; ++i) {
    data->ionAlpha[i] = alpha[i];
    data->ionBeta[i] = beta[i];
  }
  data->utcA0 = -9.3e-10;
  data->utcA1 = -8.9e-15;
  data->utcTot = 405504;
  data->utcWeek = 2190;
  data->leapSeconds = 18;
  data->leapSecondsFuture = 19;
  data->leapWeek = 2200;
  data->leapDay = 7;
  TOutputs out;
  ASSERT_EQ(out.Decode(Encode(data.get(), 4, 18)), 0);
  EXPECT_EQ(out.found, kQkFoundUtc | kQkFoundIonosphere);
  // Each coefficient has its own scale: beta[1] = -65536 is -4 steps of 2^14, and beta[2] =
  // -196608 is -3 steps of 2^16.
  const int alphaExp[4] = {-30, -27, -24, -24};
  const int betaExp[4] = {11, 14, 16, 16};
  for (int i = 0; i < 4; ++i) {
    Near(out.iono.alpha[i] * std::ldexp(1, alphaExp[i]), alpha[i], std::ldexp(1, alphaExp[i]), "alpha");
    Near(out.iono.beta[i] * std::ldexp(1, betaExp[i]), beta[i], std::ldexp(1, betaExp[i]), "beta");
  }
  // The ionosphere record carries the UTC reference time of the same page: week 2190 keeps its low
  // 8 bits, 142, and 405504 s is 99 steps of 4096 s.
  EXPECT_EQ(out.iono.week, 2190 % 256);
  EXPECT_EQ(out.iono.t_ot, 405504 / 4096);
  Near(out.utc.A0 * std::ldexp(1, -30), -9.3e-10, std::ldexp(1, -30), "A0");
  Near(static_cast<s32>(out.utc.A1) * std::ldexp(1, -50), -8.9e-15, std::ldexp(1, -50), "A1");
  EXPECT_EQ(out.utc.deltaTLS, 18);
  EXPECT_EQ(out.utc.deltaTLSF, 19);
  EXPECT_EQ(out.utc.WN_t, 2190 % 256);
  EXPECT_EQ(out.utc.WN_LSF, 2200 % 256);
  EXPECT_EQ(out.utc.DN, 7);
  EXPECT_EQ(out.utc.t_ot, 405504 / 4096);
}

// Subframe 4 page 25 (configuration, health of 25..32) and subframe 5 page 25 (health of 1..24,
// almanac week and t_oa).
TEST(NavAlmanac, HealthPages) {
  const TSkyNavData& data = navtest::NavData();
  // A satellite without an ephemeris is expected with all six health bits set.
  auto health6 = [&](int sv) { return data.present[sv] ? data.eph[sv].health : 0x3F; };
  TOutputs out;
  ASSERT_EQ(out.Decode(Encode(&data, 4, 25)), 0);
  EXPECT_EQ(out.health.page63Seen, 1);
  EXPECT_EQ(out.health.state, 2);
  for (int sv = 1; sv <= 32; ++sv) EXPECT_EQ(out.health.configuration[sv - 1], 1) << sv;  // A-S on, 001
  for (int sv = 25; sv <= 32; ++sv) EXPECT_EQ(out.health.health25to32[sv - 25], health6(sv)) << sv;
  // Decodes into the same outputs as page 25 of subframe 4, so state must change from 2 to 1.
  ASSERT_EQ(out.Decode(Encode(&data, 5, 25)), 0);
  EXPECT_EQ(out.health.state, 1);
  for (int sv = 1; sv <= 24; ++sv) EXPECT_EQ(out.health.health1to24[sv - 1], health6(sv)) << sv;
  EXPECT_EQ(out.almanac.week, data.almanacWeek % 256);
  EXPECT_EQ(out.almanac.t_oa, static_cast<u8>(data.almanacToa / 4096));
}

TEST(NavAlmanac, PageKindsAndFailures) {
  // A result of 1 does not imply a nonzero kind: 57 and 33 give 1 with kind 0. With first byte 5,
  // a second byte of 24 is accepted and 25 is not.
  struct {
    u8 page[2];
    int result;
    u8 kind;
  } const rows[] = {
      {{0, 0}, 0, 0}, {{1, 0}, 1, 1}, {{32, 0}, 1, 32}, {{51, 0}, 1, 97}, {{56, 0}, 1, 99},
      {{63, 0}, 1, 98}, {{57, 0}, 1, 0}, {{33, 0}, 1, 0}, {{5, 25}, 0, 0}, {{5, 24}, 1, 5},
  };
  for (const auto& r : rows) {
    u8 kind[2] = {9, 9};
    // The cast prints the id as a number; a u8 would print as a character.
    EXPECT_EQ(IsAlmanacData(r.page, kind), r.result) << int(r.page[0]);
    EXPECT_EQ(kind[0], r.kind) << int(r.page[0]);
  }
  LogCapture log;
  TPage p = Encode(&navtest::NavData(), 5, 3);
  // Index 169 is the tenth bit of word 6. One differential flip inverts every transmitted bit
  // after it, but a fully inverted word after inverted parity bits still passes parity, so only
  // word 6 fails.
  p.diff[kHowAt + 30 * 4 + 9] ^= 1u;  // one broken word
  TOutputs out;
  EXPECT_EQ(out.Decode(p), kSpNavDataWord);
  EXPECT_GT(log.Count("a13W"), 0u);
  // Leaves 240 bits where the words from the HOW on need 310. The broken word is still among them,
  // so the length error takes precedence over the parity error.
  p.diff.resize(kHowAt + 200);  // cut short
  EXPECT_EQ(out.Decode(p), kSpNavTooFewBits);
}

}  // namespace
