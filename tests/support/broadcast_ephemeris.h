// An ephemeris record of the aiding data manager against the sky's broadcast ephemeris, field
// by field to its LSB (IS-GPS-200 Rev. N, 20.3.3.4, Table 20-III scale factors).
#pragma once
#include <gtest/gtest.h>

#include <cmath>

#include "records/aiding_records.h"
#include "sim/sky/nav_message.h"
#include "sim/sky/sky.h"

namespace broadcast {

// value in units of 2^exponent, rounded.
inline s64 Q(double value, int exponent) { return std::llround(std::ldexp(value, -exponent)); }

// r is taken by value: the record's layout is packed.
inline void ExpectEphemeris(const TQkEphemerisRecord r, const TSkyEphemeris& e, int prn, u16 week) {
  constexpr double kPi = 3.1415926535898;  // IS-GPS-200 pi
  EXPECT_EQ(+r.satellite, prn);
  EXPECT_EQ(+r.health, e.health);
  EXPECT_EQ(+r.iode, static_cast<u8>(e.iode));
  EXPECT_EQ(+r.week, week);
  EXPECT_EQ(+r.t_oe, Q(e.toe, 4));
  EXPECT_EQ(+r.t_oc, Q(SkyTimeSecondsOfWeek(e.toc), 4));
  EXPECT_EQ(+r.sqrtA, static_cast<u32>(Q(e.sqrtA, -19)));
  EXPECT_EQ(+r.e, static_cast<u32>(Q(e.e, -33)));
  EXPECT_EQ(+r.M0, Q(e.m0 / kPi, -31));
  EXPECT_EQ(+r.OMEGA0, Q(e.omega0 / kPi, -31));
  EXPECT_EQ(static_cast<s32>(+r.i0), Q(e.i0 / kPi, -31));
  EXPECT_EQ(+r.omega, Q(e.omega / kPi, -31));
  EXPECT_EQ(+r.OMEGAdot, Q(e.omegaDot / kPi, -43));
  EXPECT_EQ(+r.deltaN, Q(e.deltaN / kPi, -43));
  EXPECT_EQ(+r.IDOT, Q(e.idot / kPi, -43));
  EXPECT_EQ(+r.C_rs, Q(e.crs, -5));
  EXPECT_EQ(+r.C_rc, Q(e.crc, -5));
  EXPECT_EQ(+r.C_uc, Q(e.cuc, -29));
  EXPECT_EQ(+r.C_us, Q(e.cus, -29));
  EXPECT_EQ(+r.C_ic, Q(e.cic, -29));
  EXPECT_EQ(+r.C_is, Q(e.cis, -29));
  EXPECT_EQ(+r.a_f0, Q(e.af0, -31));
  EXPECT_EQ(+r.a_f1, Q(e.af1, -43));
  EXPECT_EQ(+r.a_f2, Q(e.af2, -55));
  EXPECT_EQ(+r.T_GD, Q(e.tgd, -31));
}

}  // namespace broadcast
