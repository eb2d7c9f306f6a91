// Engineering-unit ephemeris and almanac texts into broadcast words, checked against the
// IS-GPS-200 scale factors applied independently here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "common/result_codes.h"
#include "common/time.h"
#include "config/aiding/aiding_convert.h"
#include "config/aiding/almanac_text.h"

namespace {

// Feeds one broadcast ephemeris and two almanac texts to the aiding converters and compares the
// resulting integer words with the engineering values divided by their scale factors. Broadcast
// holds the source values, Lay packs them into the binary input, and ExpectWord compares with one
// count of slack. The inputs carry the week modulo 1024, so a test sets the engine's week through
// EngineTime before it converts. Refusal cases put a marker in the destination first and then
// check whether it survived.
constexpr double kPi = std::numbers::pi;
// ldexp is exact for negative exponents too, so P2(-5) is exactly 0.03125 and the scale factors
// add no rounding of their own.
double P2(int n) { return std::ldexp(1.0, n); }

// PRN 1 of the broadcast file of 2022-01-01 (GPS week 2190), with t_oc moved so that it
// differs from t_oe.
struct Broadcast {
  // Angles are in radians and their rates in radians per second, which is why the tests divide
  // them by pi before scaling.
  double M0 = -0.624294238235, deltaN = 0.398838041777e-8, e = 0.112181392033e-1;
  double sqrtA = 0.515367499542e4, OMEGA0 = -0.103661124009e1, i0 = 0.986418769490;
  double omega = 0.884087601569, OMEGAdot = -0.813355308085e-8, IDOT = -0.377872882780e-9;
  double C_uc = -0.736303627491e-5, C_us = 0.469572842121e-5, C_rc = 0.299750000000e3;
  double C_rs = -0.141125000000e3, C_ic = -0.316649675369e-7, C_is = 0.195577740669e-6;
  double T_GD = 0.512227416039e-8, a_f0 = 0.469126738608e-3, a_f1 = -0.100044417195e-10;
  double a_f2 = 0.0;
  // t_oc lies 7200 s before t_oe, so a converter that mixed up the two would be caught.
  u32 t_oe = 518400, t_oc = 511200, health = 0;
  u16 week = 2190;
};

// The 192-byte input record, laid out from its offset table.
void Lay(const Broadcast& b, u8* out, u8 satellite, u8 iode, u8 iode2) {
  // Clearing first gives a fixed value to the bytes that nothing below writes, such as 4, 5 and
  // 168 to 171.
  std::memset(out, 0, 192);
  auto put = [out](size_t offset, const void* v, size_t n) { std::memcpy(out + offset, v, n); };
  s16 sat = satellite;
  // Only the week modulo 1024 goes in: 2190 becomes 142.
  u16 week = static_cast<u16>(b.week % 1024);
  put(0, &sat, 2);
  put(2, &week, 2);
  out[6] = iode;
  out[7] = iode2;
  // The order of this array is the layout: entry n lands at 8 + 8 * n, so e goes to 24 and a_f2
  // ends at byte 167. The literal 0.0 holds the place at offset 32; without it sqrtA and all that
  // follows would shift.
  const double doubles[] = {b.M0,    b.deltaN, b.e,      0.0,    b.sqrtA, b.OMEGA0, b.i0,
                            b.omega, b.OMEGAdot, b.IDOT, b.C_uc, b.C_us,  b.C_rc,   b.C_rs,
                            b.C_ic,  b.C_is,  b.T_GD,   b.a_f0, b.a_f1,  b.a_f2};
  for (size_t n = 0; n < std::size(doubles); ++n) put(8 + 8 * n, &doubles[n], 8);
  put(172, &b.health, 4);
  put(176, &b.t_oe, 4);
  put(180, &b.t_oc, 4);
}

// Within one unit of the last place: the interface's divisors are decimal renderings of the
// binary scale factors, so a quotient that lands on an integer may truncate either side.
void ExpectWord(double actual, double value, double scale, const char* name) {
  // trunc cuts toward zero for both signs. C_uc / 2^-29 comes out at about -3953, so a word of
  // -3952 passes as well.
  EXPECT_NEAR(actual, std::trunc(value / scale), 1.0) << name;
}

// The clock bias outlives a single test, so it is saved before the week is moved and put back
// afterwards. Otherwise one test's week would decide how ten-bit weeks resolve in the next.
class EngineTime : public ::testing::Test {
 protected:
  void SetUp() override { QkTimeClockBiasGet(&bias_); }
  void TearDown() override { QkTimeClockBiasSet(&bias_); }
  void SetWeek(u16 week) {
    TQkAgpsTime t{};
    QkTimeSet(&t, week, 100000, 0);
    // A failed ASSERT returns from SetWeek only; the calling test records the failure and carries
    // on.
    ASSERT_EQ(QkTimeSystemSet(&t, 0), 0);
  }
  double bias_ = 0;
};

}  // namespace

TEST_F(EngineTime, DmbEphemerisOfARealBroadcast) {
  SetWeek(2400);  // a current-era engine time: week 2190 is 210 weeks back, not 814 ahead
  Broadcast b;
  u8 in[192];
  Lay(b, in, 1, 39, 39);
  TQkEphemerisRecord r{};
  ASSERT_EQ(QkDmbEphemerisReadFromBuf(in, 192, &r), 0);
  // The unary plus hands the macro a promoted copy. The macro binds its arguments by reference,
  // which a misaligned field of a packed record does not allow.
  EXPECT_EQ(+r.satellite, 1);
  EXPECT_EQ(+r.iode, 39);
  EXPECT_EQ(+r.week, 2190);
  EXPECT_EQ(+r.t_oe, 518400 >> 4);
  EXPECT_EQ(+r.t_oc, 511200 >> 4);
  u8 bytes[61];
  std::memcpy(bytes, &r, 61);
  // Both times are also read at their raw offsets, 3 and 52, so a swap of the two fields in the
  // record itself would show: 31950 against 32400.
  u16 atOc = 0, atOe = 0;
  std::memcpy(&atOc, bytes + 3, 2);
  std::memcpy(&atOe, bytes + 52, 2);
  EXPECT_EQ(atOc, 511200 >> 4);
  EXPECT_EQ(atOe, 518400 >> 4);

  EXPECT_EQ(+r.C_rc, 9592);  // 299.75 m in 2^-5 m
  // -141.125 * 32 is exactly -4516, so no slack is needed.
  EXPECT_EQ(+r.C_rs, -4516);
  ExpectWord(r.C_uc, b.C_uc, P2(-29), "C_uc");
  ExpectWord(r.C_us, b.C_us, P2(-29), "C_us");
  ExpectWord(r.C_ic, b.C_ic, P2(-29), "C_ic");
  ExpectWord(r.C_is, b.C_is, P2(-29), "C_is");
  ExpectWord(r.e, b.e, P2(-33), "e");
  ExpectWord(r.sqrtA, b.sqrtA, P2(-19), "sqrtA");
  // Dividing by pi turns radians into the semicircles that the broadcast words count.
  ExpectWord(r.M0, b.M0 / kPi, P2(-31), "M0");
  ExpectWord(r.OMEGA0, b.OMEGA0 / kPi, P2(-31), "OMEGA0");
  ExpectWord(r.i0, b.i0 / kPi, P2(-31), "i0");
  ExpectWord(r.omega, b.omega / kPi, P2(-31), "omega");
  ExpectWord(r.deltaN, b.deltaN / kPi, P2(-43), "deltaN");
  ExpectWord(r.OMEGAdot, b.OMEGAdot / kPi, P2(-43), "OMEGAdot");
  ExpectWord(r.IDOT, b.IDOT / kPi, P2(-43), "IDOT");
  ExpectWord(r.T_GD, b.T_GD, P2(-31), "T_GD");
  ExpectWord(r.a_f0, b.a_f0, P2(-31), "a_f0");
  ExpectWord(r.a_f1, b.a_f1, P2(-43), "a_f1");
  EXPECT_EQ(+r.a_f2, 0);
  // Back in engineering units the orbit is the one broadcast: sqrt(A) within 2^-19.
  EXPECT_NEAR(r.sqrtA * P2(-19), 5153.67499542, P2(-18));
  // One count of i0 is 2^-31 * pi, about 1.46e-9 rad, so this bound is tighter than the slack
  // ExpectWord allows.
  EXPECT_NEAR(r.i0 * P2(-31) * kPi, 0.986418769490, 1e-9);
}

TEST_F(EngineTime, DmbEphemerisRefusals) {
  SetWeek(2400);
  Broadcast b;
  u8 in[192];
  TQkEphemerisRecord r{};
  // A marker that no case here lays down as a satellite, so an unwritten record can be told from a
  // written one.
  r.satellite = 0xAA;
  Lay(b, in, 1, 39, 39);
  EXPECT_EQ(QkDmbEphemerisReadFromBuf(in, 191, &r), EQkGeneralError2);
  EXPECT_EQ(+r.satellite, 0xAA);

  // Issue-of-data disagreement and satellite 0: -1, the record written all the same.
  Lay(b, in, 1, 39, 40);
  EXPECT_EQ(QkDmbEphemerisReadFromBuf(in, 192, &r), EQkInvalidArgument);
  EXPECT_EQ(+r.satellite, 1);
  Lay(b, in, 0, 39, 39);
  EXPECT_EQ(QkDmbEphemerisReadFromBuf(in, 192, &r), EQkInvalidArgument);
  EXPECT_EQ(+r.satellite, 0);

  // A NaN or a value beyond its word leaves the record alone.
  struct Bad {
    // The member pointer lets each case spoil one field. 2000 m is 64000 counts of 2^-5, above
    // 32767, and a T_GD of 1e-6 s is about 2147 counts of 2^-31, above 127.
    const char* name;
    double Broadcast::*field;
    double value;
  } bad[] = {{"NaN e", &Broadcast::e, std::nan("")},
             {"C_rc beyond s16", &Broadcast::C_rc, 2000.0},
             {"negative sqrtA", &Broadcast::sqrtA, -1.0},
             {"T_GD beyond s8", &Broadcast::T_GD, 1e-6},
             {"infinite a_f0", &Broadcast::a_f0, INFINITY}};
  for (const Bad& c : bad) {
    Broadcast broken;
    broken.*c.field = c.value;
    // Satellite 5 and equal issue numbers are acceptable, which leaves the spoiled value as the
    // only ground for refusal.
    Lay(broken, in, 5, 7, 7);
    TQkEphemerisRecord untouched{};
    untouched.satellite = 0xAA;
    EXPECT_EQ(QkDmbEphemerisReadFromBuf(in, 192, &untouched), EQkInvalidData) << c.name;
    EXPECT_EQ(untouched.satellite, 0xAA) << c.name;
  }
}

TEST_F(EngineTime, TenBitWeeksResolveNearTheEngineWeek) {
  struct Case {
    u16 engine, low;
    u16 expected;
  } cases[] = {{2400, 142, 2190}, {2400, 7, 2055}, {2100, 1000, 2024}, {2050, 1000, 2024},
               {1100, 1023, 1023}, {2047, 0, 2048}};
  // The expected week is the nearest one with the same low ten bits, before or after the engine's.
  // For 2047 and 0 that is 2048, one week ahead, and not 1024, which is 1023 back.
  for (const Case& c : cases) {
    SetWeek(c.engine);
    EXPECT_EQ(QkAidingResolveWeek(c.low), c.expected) << c.engine << " " << c.low;
  }
}

namespace {

// Two satellites; every value is an exact multiple of its almanac scale factor.
const char kSem[] =
    "2 CURRENT.ALM\r\n"
    "142 405504\n"
    "\n"
    "3\n"
    "43\n"
    "0\n"
    "0.0057659149169921875 0.0081024169921875 -2.5897262393171e-09\n"
    "5153.6171875 -0.372478187084198 0.63873291015625\n"
    "-0.534963846206665 0.000461578369140625 -1.09139364212751e-11\n"
    "0\n"
    "11\n"
    "\n"
    "17\n"
    "68\n"
    "0\n"
    "0.0125 -0.0042 -2.6e-09\n"
    "5153.5 0.7 -0.25\n"
    "0.125 -0.00021 3.6e-12\n"
    "63\n"
    "11\n";

// The first block gives the orbit of the SEM text's first satellite in radians, with the full
// inclination where SEM has only an offset.
const char kYuma[] =
    "******** Week 142 almanac for PRN-03 ********\n"
    "ID:                         03\n"
    "Health:                     000\n"
    "Eccentricity:               0.5765914917E-002\n"
    "Time of Applicability(s):  405504.0000\n"
    "Orbital Inclination(rad):   0.9679254670\n"
    "Rate of Right Ascen(r/s):  -0.8136058753E-008\n"
    "SQRT(A)  (m 1/2):           5153.617188\n"
    "Right Ascen at Week(rad):  -0.1170180985E+001\n"
    "Argument of Perigee(rad):   2.006627560\n"
    "Mean Anom(rad):            -0.1680637502E+001\n"
    "Af0(s):                     0.4615783691E-003\n"
    "Af1(s/s):                  -0.1091393642E-010\n"
    "week:                        142\n"
    "\n"
    "******** Week 142 almanac for PRN-40 ********\n"
    "ID:                         40\n"
    "Health:                     000\n"
    "Eccentricity:               0.01\n"
    "Time of Applicability(s):  405504.0000\n"
    "Orbital Inclination(rad):   0.96\n"
    "Rate of Right Ascen(r/s):  -0.8E-008\n"
    "SQRT(A)  (m 1/2):           5153.6\n"
    "Right Ascen at Week(rad):   1.0\n"
    "Argument of Perigee(rad):   1.0\n"
    "Mean Anom(rad):             1.0\n"
    "Af0(s):                     0.0\n"
    "Af1(s/s):                   0.0\n"
    "week:                        142\n";

}  // namespace

TEST_F(EngineTime, SemAlmanacText) {
  SetWeek(2400);
  TQkAlmanacData set{};
  // The - 1 keeps the literal's terminator out of the length.
  ASSERT_EQ(QkAidingAlmanacLoadSemFromBuf(&set, kSem, sizeof kSem - 1), 0);
  EXPECT_EQ(set.count, 2);
  EXPECT_EQ(set.week, 2190);
  // Slots are indexed by PRN, not by position in the text, so the first satellite is found at 3.
  const TQkAlmanacSlot& s = set.slots[3];
  EXPECT_EQ(s.satellite, 3);
  EXPECT_EQ(s.week, 2190);
  EXPECT_EQ(s.t_oa, 405504 / 4096);
  EXPECT_EQ(s.health, 0);
  ExpectWord(s.e, 0.0057659149169921875, P2(-21), "e");
  ExpectWord(s.deltaI, 0.0081024169921875, P2(-19), "delta i");
  ExpectWord(s.OMEGAdot, -2.5897262393171e-09, P2(-38), "OMEGA-dot");
  // 5153.6171875 * 2048 is exactly 10554608, hence plain equality.
  EXPECT_EQ(s.sqrtA, static_cast<u32>(5153.6171875 * 2048));
  ExpectWord(s.OMEGA0, -0.372478187084198, P2(-23), "OMEGA0");
  ExpectWord(s.omega, 0.63873291015625, P2(-23), "omega");
  ExpectWord(s.M0, -0.534963846206665, P2(-23), "M0");
  ExpectWord(s.a_f0, 0.000461578369140625, P2(-20), "a_f0");
  ExpectWord(s.a_f1, -1.09139364212751e-11, P2(-38), "a_f1");
  EXPECT_EQ(set.slots[17].health, 63);
  EXPECT_EQ(set.slots[17].satellite, 17);

  // A missing header token or a count beyond 32 leaves the set as it was.
  TQkAlmanacData kept{};
  kept.count = 9;
  EXPECT_EQ(QkAidingAlmanacLoadSemFromBuf(&kept, "2 X 142", 7), EQkNotFound);
  EXPECT_EQ(QkAidingAlmanacLoadSemFromBuf(&kept, "40 X 142 0", 10), EQkInvalidData);
  EXPECT_EQ(kept.count, 9);
  EXPECT_EQ(QkAidingAlmanacLoadSemFromBuf(nullptr, kSem, 4), EQkGeneralError);
}

TEST_F(EngineTime, YumaAlmanacText) {
  SetWeek(2400);
  TQkAlmanacData set{};
  ASSERT_EQ(QkAidingAlmanacLoadYumaFromBuf(&set, kYuma, sizeof kYuma - 1), 0);
  const TQkAlmanacSlot& s = set.slots[3];
  EXPECT_EQ(s.satellite, 3);
  EXPECT_EQ(s.week, 2190);
  EXPECT_EQ(s.t_oa, 99);
  ExpectWord(s.e, 0.5765914917E-002, P2(-21), "e");
  // The almanac word holds the inclination as an offset from 0.3 semicircles, so the reference is
  // subtracted after the division by pi.
  ExpectWord(s.deltaI, 0.9679254670 / kPi - 0.3, P2(-19), "delta i");
  ExpectWord(s.OMEGAdot, -0.8136058753E-008 / kPi, P2(-38), "OMEGA-dot");
  ExpectWord(s.sqrtA, 5153.617188, P2(-11), "sqrtA");
  ExpectWord(s.OMEGA0, -1.170180985 / kPi, P2(-23), "OMEGA0");
  ExpectWord(s.omega, 2.006627560 / kPi, P2(-23), "omega");
  ExpectWord(s.M0, -1.680637502 / kPi, P2(-23), "M0");
  ExpectWord(s.a_f0, 0.4615783691E-003, P2(-20), "a_f0");
  ExpectWord(s.a_f1, -0.1091393642E-010, P2(-38), "a_f1");
  // PRN 40 is outside 1..32: skipped, nothing written past the slots.
  int used = 0;
  for (const TQkAlmanacSlot& slot : set.slots) used += slot.satellite != 0;
  EXPECT_EQ(used, 1);
  EXPECT_EQ(QkAidingAlmanacLoadYumaFromBuf(nullptr, kYuma, 4), EQkGeneralError);
}
