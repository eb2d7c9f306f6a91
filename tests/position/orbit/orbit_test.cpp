// The satellite model against the IS-GPS-200 Table 20-IV user algorithm, written here in long
// double straight from the interface document, on ephemerides of a real broadcast.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/result_codes.h"
#include "position/sat_orbit.h"
#include "support/log_capture.h"

namespace {

using LD = long double;
// Units are metres, seconds and radians. kFL is -2 sqrt(mu) / c^2, the factor of the relativistic
// clock term, so it has to stay consistent with kMuL.
constexpr LD kPiL = 3.141592653589793238462643383279502884L;
constexpr LD kMuL = 3.986005e14L;
constexpr LD kEarthRateL = 7.2921151467e-5L;
constexpr LD kFL = -4.442807633e-10L;

// Engineering values of one broadcast (PRN 1, 2022-01-01; t_oc moved off t_oe).
struct Elements {
  // Angles are in radians and rates in rad/s; Pack divides them by pi where the record counts
  // semicircles.
  LD M0 = -0.624294238235L, deltaN = 0.398838041777e-8L, e = 0.112181392033e-1L;
  LD sqrtA = 0.515367499542e4L, OMEGA0 = -0.103661124009e1L, i0 = 0.986418769490L;
  LD omega = 0.884087601569L, OMEGAdot = -0.813355308085e-8L, IDOT = -0.377872882780e-9L;
  LD C_uc = -0.736303627491e-5L, C_us = 0.469572842121e-5L, C_rc = 0.299750000000e3L;
  LD C_rs = -0.141125000000e3L, C_ic = -0.316649675369e-7L, C_is = 0.195577740669e-6L;
  LD T_GD = 0.512227416039e-8L, a_f0 = 0.469126738608e-3L, a_f1 = -0.100044417195e-10L;
  LD a_f2 = 0.0L;
  // The two reference times lie 7200 s apart, so mixing them up shifts the clock by a_f1 * 7200,
  // about 7.2e-8 s, far beyond the 1e-12 s tolerance.
  LD t_oe = 518400.0L, t_oc = 511200.0L;
};

// Quantises the elements into the 61-byte record with the IS-GPS-200 scale factors and gives
// back the elements the record now holds, so the reference sees exactly what the model sees.
TQkEphemerisRecord Pack(Elements& el) {
  // Rounds v to a whole number of units and writes the rounded value back through the reference.
  // For C_rc, 299.75 / 2^-5 = 9592, which is returned for the record. Without the write-back, the
  // reference orbit would differ from the model by the quantisation error.
  auto q = [](LD& v, int exponent, bool semicircles) {
    LD unit = std::ldexp(1.0L, exponent) * (semicircles ? kPiL : 1.0L);
    long long k = std::llroundl(v / unit);
    v = k * unit;
    return k;
  };
  TQkEphemerisRecord r{};
  r.satellite = 1;
  r.health = 0;
  r.iode = 39;
  r.week = 2190;
  // Reference times are stored in units of 16 s: 511200 / 16 = 31950. Both values are multiples of
  // 16, so nothing is lost and el needs no update.
  r.t_oc = static_cast<u16>(el.t_oc / 16);
  r.t_oe = static_cast<u16>(el.t_oe / 16);
  // The casts do not check the range, so an element changed for a new case must still fit its
  // field; C_rc in s16, for example, must stay below 1024 m.
  r.C_rc = static_cast<s16>(q(el.C_rc, -5, false));
  r.C_rs = static_cast<s16>(q(el.C_rs, -5, false));
  r.C_ic = static_cast<s16>(q(el.C_ic, -29, false));
  r.C_is = static_cast<s16>(q(el.C_is, -29, false));
  r.C_uc = static_cast<s16>(q(el.C_uc, -29, false));
  r.C_us = static_cast<s16>(q(el.C_us, -29, false));
  r.e = static_cast<u32>(q(el.e, -33, false));
  r.M0 = static_cast<s32>(q(el.M0, -31, true));
  r.sqrtA = static_cast<u32>(q(el.sqrtA, -19, false));
  r.deltaN = static_cast<s16>(q(el.deltaN, -43, true));
  r.OMEGA0 = static_cast<s32>(q(el.OMEGA0, -31, true));
  r.OMEGAdot = static_cast<s32>(q(el.OMEGAdot, -43, true));
  r.i0 = static_cast<u32>(q(el.i0, -31, true));
  r.IDOT = static_cast<s16>(q(el.IDOT, -43, true));
  r.omega = static_cast<s32>(q(el.omega, -31, true));
  r.T_GD = static_cast<s8>(q(el.T_GD, -31, false));
  r.a_f0 = static_cast<s32>(q(el.a_f0, -31, false));
  r.a_f1 = static_cast<s16>(q(el.a_f1, -43, false));
  r.a_f2 = static_cast<s8>(q(el.a_f2, -55, false));
  return r;
}

// Earth-fixed position in metres and clock terms in seconds. The clock field already includes the
// relativistic term, which is also kept separately for its own comparison.
struct Truth {
  LD x, y, z, clock, relativistic;
};

// IS-GPS-200 Table 20-IV, with the half-week crossover of t_k.
Truth Reference(const Elements& el, LD t) {
  LD A = el.sqrtA * el.sqrtA;
  LD n = std::sqrt(kMuL / (A * A * A)) + el.deltaN;
  LD tk = t - el.t_oe;
  // Takes the reference time nearest to t: for t = 0 and t_oe = 518400, tk is -518400 and becomes
  // 86400, one day after a t_oe in the week before.
  if (tk > 302400) tk -= 604800;
  if (tk < -302400) tk += 604800;
  LD M = el.M0 + n * tk;
  LD E = M;
  // Each pass shrinks the error by a factor of about e, so 50 passes are ample for the
  // eccentricities of up to 0.02 used here. A much larger e would need more.
  for (int i = 0; i < 50; ++i) E = M + el.e * std::sin(E);
  // atan2 keeps the quadrant of the true anomaly, which a plain arctangent of the quotient would
  // lose.
  LD nu = std::atan2(std::sqrt(1 - el.e * el.e) * std::sin(E), std::cos(E) - el.e);
  LD phi = nu + el.omega;
  // The corrections to u, r and i all take the uncorrected phi; feeding u back into them would
  // give a different orbit.
  LD u = phi + el.C_us * std::sin(2 * phi) + el.C_uc * std::cos(2 * phi);
  LD r = A * (1 - el.e * std::cos(E)) + el.C_rs * std::sin(2 * phi) + el.C_rc * std::cos(2 * phi);
  LD i = el.i0 + el.IDOT * tk + el.C_is * std::sin(2 * phi) + el.C_ic * std::cos(2 * phi);
  LD xp = r * std::cos(u), yp = r * std::sin(u);
  // OMEGA0 refers to the start of the week, so the Earth's rotation is removed for tk and t_oe
  // together.
  LD node = el.OMEGA0 + (el.OMEGAdot - kEarthRateL) * tk - kEarthRateL * el.t_oe;
  Truth out;
  out.x = xp * std::cos(node) - yp * std::cos(i) * std::sin(node);
  out.y = xp * std::sin(node) + yp * std::cos(i) * std::cos(node);
  out.z = yp * std::sin(i);
  out.relativistic = kFL * el.e * el.sqrtA * std::sin(E);
  // The week shift is decided by the distance to t_oe, not t_oc, so orbit and clock count from the
  // same week. At t_oe + 0.25 s, dt is 7200.25 s.
  LD dt = (t - el.t_oe > 302400 ? t - 604800 : (t - el.t_oe < -302400 ? t + 604800 : t)) -
          el.t_oc;
  out.clock = el.a_f0 + el.a_f1 * dt + el.a_f2 * dt * dt + out.relativistic - el.T_GD;
  return out;
}

// Takes non-negative seconds of week 2190. A fraction that rounds up to a full second is not
// carried, so use times that are clear of that, such as whole or quarter seconds.
TQkAgpsTime At(LD t) {
  TQkAgpsTime time{};
  time.week = 2190;
  time.seconds = static_cast<u32>(std::floor(t));
  time.nanoseconds = static_cast<u32>(std::llroundl((t - std::floor(t)) * 1e9L));
  return time;
}

// The same place in radians and in ECEF metres. The model receives both, so change them together.
const TQkLla kUserLla{48.1 * 3.141592653589793 / 180, 11.6 * 3.141592653589793 / 180, 520};
const TQkEcef kUserEcef{4180626.8075, 858159.4399, 4724696.3073};

}  // namespace

TEST(Orbit, RecordScalesReadBack) {
  Elements el;
  TQkEphemerisRecord r = Pack(el);
  TQkEphemerisConverted c{};
  ASSERT_EQ(QkTrackingConvertEphemeris(&r, &c), 0);
  EXPECT_EQ(c.valid, 1);
  EXPECT_EQ(c.t_oe, 518400.0);
  EXPECT_EQ(c.t_oc, 511200.0);
  EXPECT_EQ(c.sqrtA, static_cast<double>(el.sqrtA));  // exact
  // These comparisons allow 4 units in the last place, since scaling by pi in double rounds
  // differently from the long double reference.
  EXPECT_DOUBLE_EQ(c.e, static_cast<double>(el.e));
  EXPECT_DOUBLE_EQ(c.M0, static_cast<double>(el.M0));
  EXPECT_DOUBLE_EQ(c.i0, static_cast<double>(el.i0));
  EXPECT_DOUBLE_EQ(c.OMEGAdot, static_cast<double>(el.OMEGAdot));
  EXPECT_DOUBLE_EQ(c.C_rs, static_cast<double>(el.C_rs));
  EXPECT_DOUBLE_EQ(c.a_f1, static_cast<double>(el.a_f1));
  EXPECT_DOUBLE_EQ(c.T_GD, static_cast<double>(el.T_GD));

  // sqrt(A) exact across the whole u32 range.
  r.sqrtA = 0xFFFFFFFF;
  ASSERT_EQ(QkTrackingConvertEphemeris(&r, &c), 0);
  // A 32-bit integer over 2^19 fits a double's mantissa exactly. Reading the field as signed or
  // passing it through float would fail here.
  EXPECT_EQ(c.sqrtA, 4294967295.0 / 524288.0);

  TQkEphemerisConverted untouched{};
  untouched.satellite = 77;
  // A satellite number out of range is refused before the output is touched, so the 77 survives.
  r.satellite = 33;
  EXPECT_EQ(QkTrackingConvertEphemeris(&r, &untouched), EQkGeneralError2);
  EXPECT_EQ(untouched.satellite, 77);
  r.satellite = 5;
  // An unhealthy record differs from a refused one: the satellite number is written, but valid
  // stays 0.
  r.health = 1;
  EXPECT_EQ(QkTrackingConvertEphemeris(&r, &untouched), EQkInvalidData);
  EXPECT_EQ(untouched.satellite, 5);
  EXPECT_EQ(untouched.valid, 0);
}

TEST(Orbit, StateAgainstTheUserAlgorithm) {
  struct Case {
    const char* name;
    // A negative value keeps the broadcast eccentricity, which leaves 0 free to request a circular
    // orbit.
    LD e;
    LD offset;  // t - t_oe, s
  } cases[] = {{"e 0.0112 at t_oe", -1, 0},       {"e 0.0112, +3600 s", -1, 3600},
               {"e 0.0112, -3600 s", -1, -3600},  {"circular, +3600 s", 0.0L, 3600},
               {"e 0.02, -3600 s", 0.02L, -3600}, {"e 0.02, +4 days (previous week)", 0.02L, 345600}};
  for (const Case& c : cases) {
    Elements el;
    if (c.e >= 0) el.e = c.e;
    TQkEphemerisRecord r = Pack(el);
    TQkEphemerisConverted eph{};
    ASSERT_EQ(QkTrackingConvertEphemeris(&r, &eph), 0);
    // The quarter second makes the nanosecond field count. With an offset of 345600 the sum is
    // 864000.25, which the loop brings to 259200.25; At puts that in week 2190, so the orbit is
    // evaluated 259199.75 s before t_oe.
    LD t = el.t_oe + c.offset + 0.25L;
    while (t >= 604800) t -= 604800;
    TQkAgpsTime time = At(t);
    TQkSatPosVel s{};
    s.time = time;
    double elevation = 0;
    ASSERT_EQ(QkTrackingCalcSatVel(&eph, &time, true, &s, 1, 1, &elevation, &kUserEcef,
                                   &kUserLla),
              0);
    // The reference uses t as it stands. Shifting t by the clock correction of about 0.47 ms would
    // move the satellite by more than a metre.
    Truth truth = Reference(el, t);
    EXPECT_NEAR(s.position.x, static_cast<double>(truth.x), 1e-3) << c.name;
    EXPECT_NEAR(s.position.y, static_cast<double>(truth.y), 1e-3) << c.name;
    EXPECT_NEAR(s.position.z, static_cast<double>(truth.z), 1e-3) << c.name;
    // 1e-12 s corresponds to 0.3 mm of range.
    EXPECT_NEAR(s.clockCorrection, static_cast<double>(truth.clock), 1e-12) << c.name;
    EXPECT_NEAR(s.relativisticTerm, static_cast<double>(truth.relativistic), 1e-12) << c.name;
    EXPECT_EQ(s.satellite, 1) << c.name;
    EXPECT_EQ(s.usable, 1) << c.name;
    EXPECT_LT(s.time.seconds, 604800u) << c.name;
    // Between perigee and apogee of the orbit (harmonic terms are below a kilometre).
    double radius = std::sqrt(s.position.x * s.position.x + s.position.y * s.position.y +
                              s.position.z * s.position.z);
    double a = static_cast<double>(el.sqrtA * el.sqrtA), e = static_cast<double>(el.e);
    EXPECT_GT(radius, a * (1 - e) - 1e3) << c.name;
    EXPECT_LT(radius, a * (1 + e) + 1e3) << c.name;

    // Velocity against the central difference of the reference positions.
    Truth before = Reference(el, t - 0.5L), after = Reference(el, t + 0.5L);
    // The two positions are one second apart, so their difference is already in m/s. The error of
    // this approximation is a few micrometres per second, well inside the tolerance.
    EXPECT_NEAR(s.velocity.x, static_cast<double>(after.x - before.x), 1e-3) << c.name;
    EXPECT_NEAR(s.velocity.y, static_cast<double>(after.y - before.y), 1e-3) << c.name;
    EXPECT_NEAR(s.velocity.z, static_cast<double>(after.z - before.z), 1e-3) << c.name;
  }
}

TEST(Orbit, ClockModeElevationAndHorizon) {
  Elements el;
  TQkEphemerisRecord r = Pack(el);
  TQkEphemerisConverted eph{};
  ASSERT_EQ(QkTrackingConvertEphemeris(&r, &eph), 0);
  TQkAgpsTime time = At(el.t_oe + 100);
  TQkSatPosVel s{};
  // Marker values: with both flags after the state set to 0, the call must leave the two clock
  // fields alone.
  s.clockCorrection = 123.0;
  s.relativisticTerm = 456.0;
  double elevation = 0;
  QkTrackingCalcSatVel(&eph, &time, true, &s, 0, 0, &elevation, &kUserEcef, &kUserLla);
  EXPECT_EQ(s.clockCorrection, 123.0);
  EXPECT_EQ(s.relativisticTerm, 456.0);

  // Elevation and azimuth from the local frame written here.
  TQkEcef d{s.position.x - kUserEcef.x, s.position.y - kUserEcef.y, s.position.z - kUserEcef.z};
  const double sp = std::sin(kUserLla.latitude), cp = std::cos(kUserLla.latitude);
  const double sl = std::sin(kUserLla.longitude), cl = std::cos(kUserLla.longitude);
  const double n = -sp * cl * d.x - sp * sl * d.y + cp * d.z;
  const double e = -sl * d.x + cl * d.y;
  const double u = cp * cl * d.x + cp * sl * d.y + sp * d.z;
  const double range = std::sqrt(n * n + e * e + u * u);
  double el2 = 0, az = 0;
  QkTrackingCalcSatElevation(&s.position, &kUserEcef, &kUserLla, &el2, &az);
  EXPECT_NEAR(el2, std::asin(u / range), 1e-12);
  // Azimuth counts from north towards east, with west negative, as atan2 gives it.
  EXPECT_NEAR(az, std::atan2(e, n), 1e-12);
  EXPECT_NEAR(elevation, el2, 1e-12);

  // A user at the satellite leaves the elevation as it was.
  double kept = 0.777;
  TQkLla any{0.1, 0.2, 0};
  // With both positions equal, the line of sight has no length and no elevation can be formed.
  QkTrackingCalcSatElevation(&s.position, &s.position, &any, &kept, &az);
  EXPECT_EQ(kept, 0.777);

  // Below the horizon without the keep flag: no velocity and no usable flag.
  TQkLla antipode{-kUserLla.latitude, kUserLla.longitude + 3.141592653589793, 0};
  // Negating all three coordinates gives the opposite point, matching the negated latitude and the
  // longitude turned by pi.
  TQkEcef antipodeEcef{-kUserEcef.x, -kUserEcef.y, -kUserEcef.z};
  TQkSatPosVel hidden{};
  hidden.velocity.x = 9.0;
  double low = 0;
  QkTrackingCalcSatVel(&eph, &time, false, &hidden, 1, 1, &low, &antipodeEcef, &antipode);
  // The skipped outputs are checked only if the satellite really is below this horizon. The
  // position is expected in either case, because the elevation is derived from it.
  if (low < 0) {
    EXPECT_EQ(hidden.velocity.x, 9.0);
    EXPECT_EQ(hidden.usable, 0);
  }
  EXPECT_NE(hidden.position.x, 0.0);
}

TEST(Orbit, AlmanacAtReferenceTimeAndAgainstEphemeris) {
  // The almanac of the same orbit, quantised with the almanac scale factors.
  Elements el;
  TQkAlmanacSlot slot{};
  slot.satellite = 1;
  slot.week = 2190;
  // The cast cuts 126.56 down to 126, so the almanac's reference time lies 2304 s before t_oe.
  slot.t_oa = static_cast<u8>(el.t_oe / 4096);  // 126 x 4096 = 516096 s
  slot.e = static_cast<u16>(std::llroundl(el.e / std::ldexp(1.0L, -21)));
  // Inclination is stored as an offset from 0.3 semicircles: i0 is about 0.31399, which leaves
  // 0.01399, or about 7333 units of 2^-19.
  slot.deltaI = static_cast<s32>(std::llroundl((el.i0 / kPiL - 0.3L) / std::ldexp(1.0L, -19)));
  slot.sqrtA = static_cast<u32>(std::llroundl(el.sqrtA * 2048));
  slot.OMEGAdot = static_cast<s32>(std::llroundl(el.OMEGAdot / kPiL / std::ldexp(1.0L, -38)));
  slot.omega = static_cast<s32>(std::llroundl(el.omega / kPiL / std::ldexp(1.0L, -23)));
  // Node and anomaly moved to the almanac's reference time.
  LD A = el.sqrtA * el.sqrtA;
  LD dt = slot.t_oa * 4096.0L - el.t_oe;
  LD M = el.M0 + (std::sqrt(kMuL / (A * A * A)) + el.deltaN) * dt;
  // Only the node's own drift is applied. Both records refer the node to the start of the same
  // week, so adding the Earth's rotation would count it twice.
  LD node = el.OMEGA0 + el.OMEGAdot * dt;
  slot.M0 = static_cast<s32>(std::llroundl(M / kPiL / std::ldexp(1.0L, -23)));
  slot.OMEGA0 = static_cast<s32>(std::llroundl(node / kPiL / std::ldexp(1.0L, -23)));
  TQkIonosphereData iono{};
  // One unit in the first alpha and the last beta checks both scales, 2^-30 and 2^16, and the
  // output order with alphas in 0 to 3 and betas in 4 to 7.
  iono.alpha[0] = -1;
  iono.beta[3] = 1;
  TQkAlmanacConverted alm{};
  double klobuchar[8] = {};
  ASSERT_EQ(QkTrackingConvertAlmanac(&slot, &iono, &alm, klobuchar), 0);
  EXPECT_NEAR(klobuchar[0], -std::ldexp(1.0, -30), 1e-18);
  EXPECT_EQ(klobuchar[7], 65536.0);
  EXPECT_NEAR(alm.M0, static_cast<double>(slot.M0) * std::ldexp(1.0, -23) * 3.141592653589793,
              1e-9);

  TQkAgpsTime time{};
  time.week = 2190;
  // Exactly the almanac's reference time, so the anomaly and node moved above apply without
  // further propagation.
  time.seconds = slot.t_oa * 4096u;
  TQkSatPosVel s{};
  double elevation = 0, azimuth = 0;
  ASSERT_EQ(QkAlmanacCalcSatPosVel(&alm, &time, &kUserEcef, &kUserLla, true, 1, &s, &elevation,
                                   &azimuth),
            0);
  EXPECT_EQ(s.time.seconds, time.seconds);
  // Against the broadcast orbit: an almanac lacks the harmonic corrections, a few km at most.
  TQkEphemerisRecord r = Pack(el);
  TQkEphemerisConverted eph{};
  ASSERT_EQ(QkTrackingConvertEphemeris(&r, &eph), 0);
  TQkSatPosVel full{};
  double e2 = 0;
  QkTrackingCalcSatVel(&eph, &time, true, &full, 1, 1, &e2, &kUserEcef, &kUserLla);
  double dx = s.position.x - full.position.x, dy = s.position.y - full.position.y,
         dz = s.position.z - full.position.z;
  EXPECT_LT(std::sqrt(dx * dx + dy * dy + dz * dz), 5000.0);
  double dv = std::hypot(s.velocity.x - full.velocity.x, s.velocity.y - full.velocity.y,
                         s.velocity.z - full.velocity.z);
  EXPECT_LT(dv, 2.0);

  // alm still holds valid data from the earlier conversion, so the failed call has to clear the
  // flag itself.
  slot.health = 1;
  EXPECT_EQ(QkTrackingConvertAlmanac(&slot, &iono, &alm, klobuchar), EQkInvalidData);
  EXPECT_EQ(alm.valid, 0);
  EXPECT_EQ(QkTrackingConvertAlmanac(nullptr, &iono, &alm, klobuchar), EQkInvalidArgument);
}

TEST(Orbit, TravelTimeEarthRotationAndExtrapolation) {
  TQkSatPosVel s{};
  const TQkEcef user{0, 0, 0};
  // The satellite is placed 0.075 light seconds from a user at the origin, so the travel time is
  // known exactly.
  s.position = {0.075 * 299792458.0, 0, 0};
  TQkAgpsTime t{};
  t.week = 2190;
  t.seconds = 100;
  t.nanoseconds = 50000000;
  // The call also moves t back to the transmission time: 100.05 - 0.075 = 99.975 s.
  ASSERT_EQ(QkTrackingCalcSatDistance(&s, &user, &t), 0);
  EXPECT_NEAR(s.travelTime, 0.075, 1e-15);
  EXPECT_EQ(t.week, 2190);
  EXPECT_EQ(t.seconds, 99u);
  EXPECT_NEAR(t.nanoseconds, 975000000.0, 1.0);
  // 50 ms into the week: the signal left 25 ms before its start.
  t = TQkAgpsTime{2190, 0, 0, 50000000};
  ASSERT_EQ(QkTrackingCalcSatDistance(&s, &user, &t), 0);
  EXPECT_EQ(t.week, 2189);
  EXPECT_EQ(t.seconds, 604799u);
  EXPECT_NEAR(t.nanoseconds, 975000000.0, 100.0);

  // Earth rotation equals an exact rotation of the frame by Omega_e tau.
  s.position = {15600e3, 7540e3, 20140e3};
  s.velocity = {-2000.0, 1500.0, 300.0};
  // The rotation angle comes from travelTime, which must therefore be set before the call. 0.0756
  // s gives about 5.5e-6 rad, moving x by some 42 m and y by some 86 m.
  s.travelTime = 0.0756;
  TQkSatPosVel rotated = s;
  ASSERT_EQ(QkTrackingCompensateEarthRotation(&rotated), 0);
  const LD theta = kEarthRateL * 0.0756L;
  const LD x = 15600e3L, y = 7540e3L;
  EXPECT_NEAR(rotated.position.x, static_cast<double>(std::cos(theta) * x + std::sin(theta) * y),
              1e-3);
  EXPECT_NEAR(rotated.position.y, static_cast<double>(-std::sin(theta) * x + std::cos(theta) * y),
              1e-3);
  EXPECT_EQ(rotated.position.z, s.position.z);
  // Velocity must be turned by the same angle; here that changes y by about 0.011 m/s.
  EXPECT_NEAR(rotated.velocity.y,
              static_cast<double>(-std::sin(theta) * -2000.0L + std::cos(theta) * 1500.0L), 1e-6);

  TQkSatPosVel e{};
  e.position = {1, 2, 3};
  e.velocity = {10, 0, -10};
  e.acceleration = {0.5, 1, 0};
  // Position gains v t + a t^2 / 2: for x, 10 * 60 = 600 and 0.5 * 3600 / 2 = 900. A step of
  // exactly 60 s is still accepted.
  ASSERT_EQ(QkSatPosVelExtrapolate(&e, 60.0), 0);
  EXPECT_EQ(e.position.x, 1 + 600 + 900);
  EXPECT_EQ(e.position.y, 2 + 1800);
  EXPECT_EQ(e.velocity.x, 40);
  TQkSatPosVel kept = e;
  EXPECT_EQ(QkSatPosVelExtrapolate(&e, 60.5), EQkGeneralError2);
  // Ordered comparisons with NaN are false, so a plain "step > limit" test would let it through.
  EXPECT_EQ(QkSatPosVelExtrapolate(&e, std::nan("")), EQkGeneralError2);
  EXPECT_EQ(0, std::memcmp(&kept, &e, sizeof e));
}

namespace {

// Kepler's equation that does not converge (a damaged converted record: an eccentricity that is
// no number) is an error with the state untouched,
// never a position from an unconverged anomaly; and a mean anomaly of many turns (an almanac
// twenty weeks old) still converges.
TEST(Orbit, KeplerWithoutConvergenceIsAnError) {
  Elements el;
  TQkEphemerisRecord r = Pack(el);
  TQkEphemerisConverted eph{};
  ASSERT_EQ(QkTrackingConvertEphemeris(&r, &eph), 0);
  // Set after the conversion, because the integer record cannot hold a NaN. No iterate can then
  // meet a convergence threshold.
  eph.e = std::nan("");
  TQkAgpsTime time = At(el.t_oe + 3600.0L);
  TQkSatPosVel s{};
  s.position.x = 123.0;
  double elevation = 0;
  // Created just before the failing call, so that call's message is the one counted below.
  LogCapture log;
  EXPECT_EQ(QkTrackingCalcSatVel(&eph, &time, true, &s, 1, 1, &elevation, &kUserEcef, &kUserLla),
            EQkNotConverged);
  EXPECT_EQ(s.position.x, 123.0);
  EXPECT_EQ(log.Count("kNc,"), 1u);
  EXPECT_STRNE(QkErrorGetText(EQkNotConverged), "<Error text not defined>");

  TQkAlmanacSlot slot{};
  slot.satellite = 1;
  slot.week = 2190;
  slot.sqrtA = static_cast<u32>(std::llroundl(el.sqrtA * 2048));
  slot.e = 20000;  // 0.0095
  TQkIonosphereData iono{};
  TQkAlmanacConverted alm{};
  double klobuchar[8] = {};
  ASSERT_EQ(QkTrackingConvertAlmanac(&slot, &iono, &alm, klobuchar), 0);
  TQkAgpsTime late{};
  // 20 weeks and 300000 s after a t_oa of 0 make 12396000 s, about 288 revolutions of the mean
  // anomaly.
  late.week = 2210;
  late.seconds = 300000;
  double azimuth = 0;
  EXPECT_EQ(QkAlmanacCalcSatPosVel(&alm, &late, &kUserEcef, &kUserLla, true, 1, &s, &elevation,
                                   &azimuth),
            0);
  // The almanac path must report the same error as the ephemeris path.
  alm.e = std::nan("");
  EXPECT_EQ(QkAlmanacCalcSatPosVel(&alm, &late, &kUserEcef, &kUserLla, true, 1, &s, &elevation,
                                   &azimuth),
            EQkNotConverged);
}

}  // namespace
