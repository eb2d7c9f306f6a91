// Navigation message of the simulated sky against IS-GPS-200 20.3.5.2 parity, the TLM/HOW
// layout and the scale factors of Tables 20-I and 20-III, over a full superframe.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "sim/sky/nav_message.h"
#include "sky_fixture.h"

namespace {

// Bit n (1..30) of a transmitted word, D1 sent first.
int Bit(u32 word, int n) { return static_cast<int>((word >> (30 - n)) & 1u); }

// IS-GPS-200 Table 20-XIV written out: the source bits of D25..D30.
struct TParityRow {
  bool fromD29;
  int bits[16];  // data bit numbers, 0 ends the list
};
constexpr TParityRow kRows[6] = {
    {true, {1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23}},
    {false, {2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24}},
    {true, {1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22}},
    {false, {2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23}},
    {false, {1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24}},
    {true, {3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}},
};

// Checks word against its predecessor; on success data gets d1..d24 (d1 in bit 23).
bool CheckParity(u32 word, u32 previous, u32* data) {
  const int d29 = Bit(previous, 29), d30 = Bit(previous, 30);
  int d[25];
  u32 v = 0;
  for (int i = 1; i <= 24; ++i) {
    d[i] = Bit(word, i) ^ d30;
    v = (v << 1) | static_cast<u32>(d[i]);
  }
  for (int k = 0; k < 6; ++k) {
    int p = kRows[k].fromD29 ? d29 : d30;
    for (int j = 0; kRows[k].bits[j] != 0; ++j) p ^= d[kRows[k].bits[j]];
    if (p != Bit(word, 25 + k)) return false;
  }
  *data = v;
  return true;
}

// Field of n bits starting at data bit `first` (1..24) of word w (1..10) of decoded data.
u32 Field(const u32 data[10], int w, int first, int n) {
  return (data[w - 1] >> (24 - first - n + 1)) & ((1u << n) - 1u);
}
double Signed(u32 v, int n) { return v >= (1u << (n - 1)) ? double(v) - std::ldexp(1.0, n) : double(v); }
u32 Join(u32 msb, u32 lsb24, int lsbBits) { return (msb << lsbBits) | lsb24; }

TEST(SkyNavMessage, ParityOfKnownWords) {
  // Word 1 after a word ending D29 = D30 = 0: TLM preamble only; and the same data after a
  // word ending D30 = 1, which inverts D1..D24 and flips D26/D28/D29 sources.
  const u32 tlm = SkyNavWordEncode(0x8B0000u, 0u);
  u32 data = 0;
  EXPECT_EQ(tlm >> 22, 0x8Bu);
  EXPECT_TRUE(CheckParity(tlm, 0u, &data));
  EXPECT_EQ(data, 0x8B0000u);
  const u32 inverted = SkyNavWordEncode(0x8B0000u, 1u);
  EXPECT_EQ(inverted >> 6, 0x8B0000u ^ 0xFFFFFFu);
  EXPECT_TRUE(CheckParity(inverted, 1u, &data));
  EXPECT_EQ(data, 0x8B0000u);
  EXPECT_FALSE(CheckParity(tlm ^ (1u << 12), 0u, &data));
  // Solved words end with D29 = D30 = 0 whatever the predecessor.
  for (u32 prev : {0u, 1u, 2u, 3u}) EXPECT_EQ(SkyNavWordEncodeSolved(0x123454u, prev) & 3u, 0u);
}

class SkyNavSuperframe : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_unique<TSkyNavData>();
    start_ = SkyTimeMake(2190, 520200.0);
    ASSERT_EQ(SkyNavDataBuild(&skytest::BundledNav(), start_, data_.get()), 0);
  }
  std::unique_ptr<TSkyNavData> data_;
  TSkyTime start_{};
};

TEST_F(SkyNavSuperframe, EveryWordPassesParityAndHowCarriesTheNextTow) {
  for (int prn : {1, 8, 30}) {
    ASSERT_TRUE(data_->present[prn]) << prn;
    const s32 first = 520200 - 520200 % 750;  // start of a 25-frame cycle
    u32 previous = 0;
    int pagesSeen18 = 0, pagesSeen25 = 0;
    for (int sf = 0; sf < 125; ++sf) {
      const s32 sow = first + 6 * sf;
      u32 words[10];
      ASSERT_EQ(SkyNavSubframe(data_.get(), prn, 2190, sow, words), 0);
      u32 d[10];
      for (int w = 0; w < 10; ++w) {
        ASSERT_TRUE(CheckParity(words[w], previous, &d[w]))
            << "PRN " << prn << " sow " << sow << " word " << w + 1;
        previous = words[w];
      }
      EXPECT_EQ(Field(d, 1, 1, 8), 0x8Bu);
      EXPECT_EQ(Field(d, 2, 1, 17), static_cast<u32>((sow + 6) / 6));
      const u32 id = Field(d, 2, 20, 3);
      EXPECT_EQ(id, static_cast<u32>(sf % 5 + 1));
      EXPECT_EQ(Bit(words[1], 29) | Bit(words[1], 30) | Bit(words[9], 29) | Bit(words[9], 30), 0);
      if (id == 4 && Field(d, 3, 3, 6) == 56) ++pagesSeen18;
      if (id == 4 && Field(d, 3, 3, 6) == 63) ++pagesSeen25;
      if (id == 5 && Field(d, 3, 3, 6) == 51) {
        ++pagesSeen25;
        EXPECT_EQ(Field(d, 3, 17, 8), static_cast<u32>(data_->almanacWeek % 256));
        // Health of SV 1 (6 bits) is 0 for the healthy satellites of the file.
        EXPECT_EQ(Field(d, 4, 1, 6), static_cast<u32>(data_->eph[1].health));
      }
    }
    EXPECT_EQ(pagesSeen18, 1);
    EXPECT_EQ(pagesSeen25, 2);
  }
}

// A faulty satellite's HOW runs whole subframes off; its words still pass parity, the TOW
// count wraps at the week's end, and the other satellites keep the true count.
TEST_F(SkyNavSuperframe, HowOffsetShiftsOneSatellitesTowCount) {
  data_->towShift[8] = 1;
  data_->towShift[30] = -2;
  const struct {
    int prn;
    s32 sow;
    u32 tow;
  } cases[] = {{8, 520200, 86702}, {8, 604794, 1}, {30, 520200, 86699}, {30, 0, 100799},
               {1, 520200, 86701}};
  for (const auto& c : cases) {
    u32 words[10];
    ASSERT_EQ(SkyNavSubframe(data_.get(), c.prn, 2190, c.sow, words), 0);
    u32 d[10];
    u32 previous = 0;
    for (int w = 0; w < 10; ++w) {
      ASSERT_TRUE(CheckParity(words[w], previous, &d[w])) << c.prn << " word " << w + 1;
      previous = words[w];
    }
    EXPECT_EQ(Field(d, 2, 1, 17), c.tow) << c.prn << " at " << c.sow;
  }
}

TEST_F(SkyNavSuperframe, EphemerisDecodesBackWithinOneLsb) {
  const double pi = 3.1415926535898;  // IS-GPS-200 semicircle conversion
  for (int prn = 1; prn <= 32; ++prn) {
    if (!data_->present[prn]) continue;
    const TSkyEphemeris& e = data_->eph[prn];
    u32 d[3][10];
    for (int k = 0; k < 3; ++k) {
      u32 words[10];
      ASSERT_EQ(SkyNavSubframe(data_.get(), prn, 2190, 520200 - 520200 % 30 + 6 * k, words), 0);
      u32 previous = 0;
      for (int w = 0; w < 10; ++w) {
        ASSERT_TRUE(CheckParity(words[w], previous, &d[k][w]));
        previous = words[w];
      }
    }
    const u32* s1 = d[0];
    const u32* s2 = d[1];
    const u32* s3 = d[2];
    EXPECT_EQ(Field(s1, 3, 1, 10), static_cast<u32>(e.week % 1024));  // 2190 % 1024 = 142
    EXPECT_EQ(Field(s1, 3, 17, 6), static_cast<u32>(e.health));
    EXPECT_EQ(Join(Field(s1, 3, 23, 2), Field(s1, 8, 1, 8), 8), static_cast<u32>(e.iodc));
    EXPECT_NEAR(Signed(Field(s1, 7, 17, 8), 8) * std::ldexp(1, -31), e.tgd, std::ldexp(1, -31));
    EXPECT_NEAR(Field(s1, 8, 9, 16) * 16.0, SkyTimeSecondsOfWeek(e.toc), 16.0);
    EXPECT_NEAR(Signed(Field(s1, 9, 1, 8), 8) * std::ldexp(1, -55), e.af2, std::ldexp(1, -55));
    EXPECT_NEAR(Signed(Field(s1, 9, 9, 16), 16) * std::ldexp(1, -43), e.af1, std::ldexp(1, -43));
    EXPECT_NEAR(Signed(Field(s1, 10, 1, 22), 22) * std::ldexp(1, -31), e.af0, std::ldexp(1, -31));

    EXPECT_EQ(Field(s2, 3, 1, 8), static_cast<u32>(e.iode));
    EXPECT_NEAR(Signed(Field(s2, 3, 9, 16), 16) * std::ldexp(1, -5), e.crs, std::ldexp(1, -5));
    EXPECT_NEAR(Signed(Field(s2, 4, 1, 16), 16) * std::ldexp(1, -43) * pi, e.deltaN,
                std::ldexp(1, -43) * pi);
    const double m0 = Signed(Join(Field(s2, 4, 17, 8), Field(s2, 5, 1, 24), 24), 32);
    EXPECT_NEAR(m0 * std::ldexp(1, -31) * pi, e.m0, std::ldexp(1, -31) * pi);
    EXPECT_NEAR(Signed(Field(s2, 6, 1, 16), 16) * std::ldexp(1, -29), e.cuc, std::ldexp(1, -29));
    const double ecc = Join(Field(s2, 6, 17, 8), Field(s2, 7, 1, 24), 24);
    EXPECT_NEAR(ecc * std::ldexp(1, -33), e.e, std::ldexp(1, -33));
    EXPECT_NEAR(Signed(Field(s2, 8, 1, 16), 16) * std::ldexp(1, -29), e.cus, std::ldexp(1, -29));
    const double sqrtA = Join(Field(s2, 8, 17, 8), Field(s2, 9, 1, 24), 24);
    EXPECT_NEAR(sqrtA * std::ldexp(1, -19), e.sqrtA, std::ldexp(1, -19));
    EXPECT_NEAR(Field(s2, 10, 1, 16) * 16.0, e.toe, 16.0);

    EXPECT_NEAR(Signed(Field(s3, 3, 1, 16), 16) * std::ldexp(1, -29), e.cic, std::ldexp(1, -29));
    const double om0 = Signed(Join(Field(s3, 3, 17, 8), Field(s3, 4, 1, 24), 24), 32);
    EXPECT_NEAR(om0 * std::ldexp(1, -31) * pi, e.omega0, std::ldexp(1, -31) * pi);
    EXPECT_NEAR(Signed(Field(s3, 5, 1, 16), 16) * std::ldexp(1, -29), e.cis, std::ldexp(1, -29));
    const double i0 = Signed(Join(Field(s3, 5, 17, 8), Field(s3, 6, 1, 24), 24), 32);
    EXPECT_NEAR(i0 * std::ldexp(1, -31) * pi, e.i0, std::ldexp(1, -31) * pi);
    EXPECT_NEAR(Signed(Field(s3, 7, 1, 16), 16) * std::ldexp(1, -5), e.crc, std::ldexp(1, -5));
    const double w = Signed(Join(Field(s3, 7, 17, 8), Field(s3, 8, 1, 24), 24), 32);
    EXPECT_NEAR(w * std::ldexp(1, -31) * pi, e.omega, std::ldexp(1, -31) * pi);
    EXPECT_NEAR(Signed(Field(s3, 9, 1, 24), 24) * std::ldexp(1, -43) * pi, e.omegaDot,
                std::ldexp(1, -43) * pi);
    EXPECT_EQ(Field(s3, 10, 1, 8), static_cast<u32>(e.iode));
    EXPECT_NEAR(Signed(Field(s3, 10, 9, 14), 14) * std::ldexp(1, -43) * pi, e.idot,
                std::ldexp(1, -43) * pi);
  }
}

TEST_F(SkyNavSuperframe, SubframeOneCarriesTheWeekOfTransmission) {
  // Sent on Sunday of the next week, the ephemeris of week 2190 is labelled week 2191.
  u32 words[10], d[10], previous = 0;
  ASSERT_EQ(SkyNavSubframe(data_.get(), 1, 2191, 0, words), 0);
  for (int w = 0; w < 10; ++w) {
    ASSERT_TRUE(CheckParity(words[w], previous, &d[w]));
    previous = words[w];
  }
  EXPECT_EQ(Field(d, 3, 1, 10), 2191u % 1024u);
  EXPECT_EQ(Field(d, 2, 1, 17), 1u);  // TOW count of the next subframe, 6 s into the week
  EXPECT_EQ(SkyNavSubframe(data_.get(), 1, 2191, 3, words), -1);
  EXPECT_EQ(SkyNavSubframe(data_.get(), 33, 2191, 0, words), -1);
}

TEST_F(SkyNavSuperframe, IonosphereAndAlmanacPages) {
  const TSkyNavFile& nav = skytest::BundledNav();
  // Page 18 of subframe 4 is frame 18 of the cycle (frames counted from 1).
  const s32 cycle = 520200 - 520200 % 750;
  u32 words[10], d[10];
  ASSERT_EQ(SkyNavSubframe(data_.get(), 5, 2190, cycle + 17 * 30 + 18, words), 0);
  u32 previous = 0;
  for (int w = 0; w < 10; ++w) {
    ASSERT_TRUE(CheckParity(words[w], previous, &d[w]));
    previous = words[w];
  }
  ASSERT_EQ(Field(d, 3, 3, 6), 56u);
  EXPECT_NEAR(Signed(Field(d, 3, 9, 8), 8) * std::ldexp(1, -30), nav.ionAlpha[0], std::ldexp(1, -30));
  EXPECT_NEAR(Signed(Field(d, 4, 9, 8), 8) * std::ldexp(1, -24), nav.ionAlpha[3], std::ldexp(1, -24));
  EXPECT_NEAR(Signed(Field(d, 4, 17, 8), 8) * std::ldexp(1, 11), nav.ionBeta[0], std::ldexp(1, 11));
  EXPECT_NEAR(Signed(Field(d, 5, 17, 8), 8) * std::ldexp(1, 16), nav.ionBeta[3], std::ldexp(1, 16));
  EXPECT_EQ(Field(d, 9, 1, 8), 18u);
  // Subframe 5 page 1 carries the almanac of SV 1: its sqrt(A) and eccentricity.
  ASSERT_EQ(SkyNavSubframe(data_.get(), 5, 2190, cycle + 24, words), 0);
  previous = 0;
  for (int w = 0; w < 10; ++w) {
    ASSERT_TRUE(CheckParity(words[w], previous, &d[w]));
    previous = words[w];
  }
  ASSERT_EQ(Field(d, 3, 3, 6), 1u);
  EXPECT_NEAR(Field(d, 6, 1, 24) * std::ldexp(1, -11), data_->eph[1].sqrtA, std::ldexp(1, -11));
  EXPECT_NEAR(Field(d, 3, 9, 16) * std::ldexp(1, -21), data_->eph[1].e, std::ldexp(1, -21));
  EXPECT_EQ(Field(d, 4, 1, 8) * 4096.0, data_->almanacToa);
  // The almanac, decoded with the Table 20-VI scales and run through the user algorithm
  // without harmonic terms, puts SV 1 where its ephemeris does, within 2 km, half an hour
  // after toa.
  const double pi = 3.1415926535898, mu = 3.986005e14, we = 7.2921151467e-5, tk = 1800.0;
  const double e = Field(d, 3, 9, 16) * std::ldexp(1, -21);
  const double toa = Field(d, 4, 1, 8) * 4096.0;
  const double inc = (0.30 + Signed(Field(d, 4, 9, 16), 16) * std::ldexp(1, -19)) * pi;
  const double omegaDot = Signed(Field(d, 5, 1, 16), 16) * std::ldexp(1, -38) * pi;
  const double sqrtA = Field(d, 6, 1, 24) * std::ldexp(1, -11);
  const double omega0 = Signed(Field(d, 7, 1, 24), 24) * std::ldexp(1, -23) * pi;
  const double w = Signed(Field(d, 8, 1, 24), 24) * std::ldexp(1, -23) * pi;
  const double m0 = Signed(Field(d, 9, 1, 24), 24) * std::ldexp(1, -23) * pi;
  const double a = sqrtA * sqrtA;
  const double M = m0 + std::sqrt(mu / (a * a * a)) * tk;
  double E = M;
  for (int i = 0; i < 50; ++i) E = M + e * std::sin(E);
  const double v = std::atan2(std::sqrt(1 - e * e) * std::sin(E), std::cos(E) - e);
  const double u = v + w, r = a * (1 - e * std::cos(E));
  const double node = omega0 + (omegaDot - we) * tk - we * toa;
  const double x = r * std::cos(u), y = r * std::sin(u);
  const double alm[3] = {x * std::cos(node) - y * std::cos(inc) * std::sin(node),
                         x * std::sin(node) + y * std::cos(inc) * std::cos(node), y * std::sin(inc)};
  const TSkyEphemeris& eph = data_->eph[1];
  double ref[3];
  skytest::ReferencePosition(eph, SkyTimeDiff(SkyTimeMake(data_->almanacWeek, toa + tk), SkyTimeMake(eph.week, eph.toe)), ref);
  EXPECT_LT(std::hypot(alm[0] - ref[0], alm[1] - ref[1], alm[2] - ref[2]), 2000.0);
}

}  // namespace
