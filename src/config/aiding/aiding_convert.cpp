// Engineering-unit ephemeris to broadcast words, and 10-bit week resolution.
#include "config/aiding/aiding_convert.h"

#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"

namespace {

// Checks a fixed-size ephemeris buffer and scales its floating-point terms into the integer fields
// of a record. The terms pass through one conversion helper and share a single ok flag, so one
// pass visits each field and nothing is copied out if one failed. The week is resolved apart from
// the rest, against the engine clock, so the same bytes can give another week when the clock
// differs. The issue-of-data and satellite checks run last, after the copy, so a caller can
// receive both a record and an error code.
constexpr u32 kDmbSize = sizeof(TQkDmbEphemeris);
constexpr int kWeekRollover = 1024;

// Divisors as the aiding-update interface fixes them: the IS-GPS-200 scale factors
// (2^-29, 2^-33, pi 2^-31, 2^-19, pi 2^-43, 2^-31, 2^-43, 2^-55) in decimal form, angles and
// rates converted from radians to semicircles at the same time.
constexpr double kHarmonicAngle = 1.862645149e-9;
constexpr double kEccentricity = 1.164153218e-10;
constexpr double kAngle = 1.4629180792428446e-9;
constexpr double kSqrtA = 1.9073486328e-6;
constexpr double kRate = 3.571577341281748e-13;
constexpr double kClock0 = 4.656612873e-10;
constexpr double kClock1 = 1.136868377e-13;
constexpr double kClock2 = 2.775557562e-17;
constexpr double kHarmonicRadius = 32.0;  // C_rc, C_rs: metres to 2^-5 m

// The bytes are copied, not read through a cast pointer, because the caller's buffer need not be
// aligned for a double. They are taken in host byte order.
double DoubleAt(const u8* p, size_t offset) {
  double v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
template <typename T>
T IntAt(const u8* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// value / divisor (or value x factor) truncated into T. A value that does not fit clears
// *ok (the first such field is logged with its offset) and gives 0.
template <typename T>
T Convert(const u8* in, size_t offset, double divisor, bool multiply, bool* ok) {
  double v = DoubleAt(in, offset);
  T out = 0;
  // The fraction is dropped, not rounded: a C_rc of 100.3 m times 32 is 3209.6 and is stored as
  // 3209.
  if (QkAidingTruncToField(multiply ? v * divisor : v / divisor, &out)) return out;
  if (*ok) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkDmbEphemerisReadFromBuf", "adV,%d",
                          static_cast<int>(offset));
  }
  *ok = false;
  return 0;
}

}  // namespace

u16 QkAidingResolveWeek(u16 weekMod1024) {
  int low = weekMod1024 % kWeekRollover;
  TQkAgpsTime now{};
  // An all-zero time counts as no time, just like a failed call. Otherwise weeks would be resolved
  // around week 0.
  if (QkTimeSystemGet(&now) < 0 || (now.week == 0 && now.seconds == 0 && now.nanoseconds == 0)) {
    return static_cast<u16>(low + kWeekRollover);
  }
  // The candidate with the same low 10 bits within half a rollover of the current week.
  int current = now.week;
  // Puts low into the current block of 1024 weeks, which can be one block off. With current 2050
  // and low 1020 this gives 2048 + 1020 = 3068, and the next step brings it down to 2044.
  int week = current - current % kWeekRollover + low;
  if (week - current > kWeekRollover / 2) week -= kWeekRollover;
  // The two tests treat the exact half differently: a week 512 ahead is kept, one 512 behind moves
  // up. The result thus lies from current - 511 to current + 512, and each low value has one
  // answer.
  if (current - week >= kWeekRollover / 2) week += kWeekRollover;
  // Near the start of the count the step down can go below zero: current 10 and low 1000 give -24,
  // which returns to 1000 here instead of wrapping in the cast to u16.
  if (week < 0) week += kWeekRollover;
  return static_cast<u16>(week);
}

int QkDmbEphemerisReadFromBuf(const void* input, u32 length, TQkEphemerisRecord* record) {
  if (input == nullptr || record == nullptr) return EQkNullPointer;
  if (length != kDmbSize) return EQkGeneralError2;
  const u8* in = static_cast<const u8*>(input);
  TQkEphemerisRecord r{};
  using D = TQkDmbEphemeris;
  r.satellite = static_cast<u8>(IntAt<s16>(in, offsetof(D, satellite)));
  r.health = static_cast<u8>(IntAt<u32>(in, offsetof(D, health)));
  r.iode = in[offsetof(D, iode)];
  // Whole seconds become units of 2^4 s, as in 7200 >> 4 = 450. The result stays in 32 bits so
  // that the range test below sees an oversized value before it is narrowed.
  u32 t_oc = IntAt<u32>(in, offsetof(D, t_oc)) >> 4;
  u32 t_oe = IntAt<u32>(in, offsetof(D, t_oe)) >> 4;
  bool ok = true;
  if (t_oc > 0xFFFF || t_oe > 0xFFFF) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, __func__, "adV,%d",
                          static_cast<int>(t_oc > 0xFFFF ? offsetof(D, t_oc) : offsetof(D, t_oe)));
    ok = false;
  }
  r.t_oc = static_cast<u16>(t_oc);
  r.t_oe = static_cast<u16>(t_oe);
  r.week = QkAidingResolveWeek(IntAt<u16>(in, offsetof(D, week)));
  // The two radius terms multiply because their constant is the number of units per metre. The
  // other terms divide by the size of one unit.
  r.C_rc = Convert<s16>(in, offsetof(D, C_rc), kHarmonicRadius, true, &ok);
  r.C_rs = Convert<s16>(in, offsetof(D, C_rs), kHarmonicRadius, true, &ok);
  r.C_ic = Convert<s16>(in, offsetof(D, C_ic), kHarmonicAngle, false, &ok);
  r.C_is = Convert<s16>(in, offsetof(D, C_is), kHarmonicAngle, false, &ok);
  r.C_uc = Convert<s16>(in, offsetof(D, C_uc), kHarmonicAngle, false, &ok);
  r.C_us = Convert<s16>(in, offsetof(D, C_us), kHarmonicAngle, false, &ok);
  r.e = Convert<u32>(in, offsetof(D, e), kEccentricity, false, &ok);
  r.M0 = Convert<s32>(in, offsetof(D, M0), kAngle, false, &ok);
  // Needs the unsigned type: a sqrt(A) of about 5153.7 gives roughly 2.70e9 units, above the s32
  // maximum of about 2.15e9.
  r.sqrtA = Convert<u32>(in, offsetof(D, sqrtA), kSqrtA, false, &ok);
  r.deltaN = Convert<s16>(in, offsetof(D, deltaN), kRate, false, &ok);
  r.OMEGA0 = Convert<s32>(in, offsetof(D, OMEGA0), kAngle, false, &ok);
  r.OMEGAdot = Convert<s32>(in, offsetof(D, OMEGAdot), kRate, false, &ok);
  r.i0 = Convert<u32>(in, offsetof(D, i0), kAngle, false, &ok);
  r.IDOT = Convert<s16>(in, offsetof(D, IDOT), kRate, false, &ok);
  r.omega = Convert<s32>(in, offsetof(D, omega), kAngle, false, &ok);
  r.T_GD = Convert<s8>(in, offsetof(D, T_GD), kClock0, false, &ok);
  r.a_f0 = Convert<s32>(in, offsetof(D, a_f0), kClock0, false, &ok);
  r.a_f1 = Convert<s16>(in, offsetof(D, a_f1), kClock1, false, &ok);
  r.a_f2 = Convert<s8>(in, offsetof(D, a_f2), kClock2, false, &ok);
  if (!ok) return EQkInvalidData;
  *record = r;
  // The record carries the first issue-of-data byte; the second takes part only in this
  // comparison.
  bool agree = in[offsetof(D, iode)] == in[offsetof(D, iode2)];
  return agree && r.satellite != 0 ? EQkOk : EQkInvalidArgument;
}
