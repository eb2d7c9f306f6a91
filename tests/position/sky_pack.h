// The bundled scenario's broadcast ephemeris, almanac and ionosphere packed into the engine's
// aiding records with the IS-GPS-200 scale factors, the expiry tests of the prediction fixtures
// (ephemeris beyond 4 h from t_oe, almanac beyond a week from t_oa), an aiding data manager
// serving them, and the time conversion from the sky.
// Free of the test framework, so that benchmarks can build the same stores.
#pragma once
#include <cmath>

#include "config/aiding/adm.h"
#include "records/aiding_records.h"
#include "position/predicted_sat_info.h"
#include "sim/sky/sky.h"

namespace skystores {

constexpr double kPi = 3.141592653589793;

inline long long Quantise(double v, int exponent, bool semicircles = false) {
  return std::llround(v / (std::ldexp(1.0, exponent) * (semicircles ? kPi : 1.0)));
}

// A broadcast ephemeris of the RINEX file as the 61-byte record (angles of the file in rad).
inline TQkEphemerisRecord PackEphemeris(const TSkyEphemeris& e) {
  TQkEphemerisRecord r{};
  r.satellite = static_cast<u8>(e.prn);
  r.health = static_cast<u8>(e.health);
  r.iode = static_cast<u8>(e.iode);
  r.t_oc = static_cast<u16>(e.toc.second / 16);
  r.week = static_cast<u16>(e.week);
  r.C_rc = static_cast<s16>(Quantise(e.crc, -5));
  r.C_rs = static_cast<s16>(Quantise(e.crs, -5));
  r.C_ic = static_cast<s16>(Quantise(e.cic, -29));
  r.C_is = static_cast<s16>(Quantise(e.cis, -29));
  r.C_uc = static_cast<s16>(Quantise(e.cuc, -29));
  r.C_us = static_cast<s16>(Quantise(e.cus, -29));
  r.e = static_cast<u32>(Quantise(e.e, -33));
  r.M0 = static_cast<s32>(Quantise(e.m0, -31, true));
  r.sqrtA = static_cast<u32>(Quantise(e.sqrtA, -19));
  r.deltaN = static_cast<s16>(Quantise(e.deltaN, -43, true));
  r.OMEGA0 = static_cast<s32>(Quantise(e.omega0, -31, true));
  r.OMEGAdot = static_cast<s32>(Quantise(e.omegaDot, -43, true));
  r.i0 = static_cast<u32>(Quantise(e.i0, -31, true));
  r.IDOT = static_cast<s16>(Quantise(e.idot, -43, true));
  r.omega = static_cast<s32>(Quantise(e.omega, -31, true));
  r.T_GD = static_cast<s8>(Quantise(e.tgd, -31));
  r.t_oe = static_cast<u16>(std::lround(e.toe / 16));
  r.a_f0 = static_cast<s32>(Quantise(e.af0, -31));
  r.a_f1 = static_cast<s16>(Quantise(e.af1, -43));
  r.a_f2 = static_cast<s8>(Quantise(e.af2, -55));
  return r;
}

// An almanac of the message (semicircles) as the 40-byte slot.
inline TQkAlmanacSlot PackAlmanac(const TSkyAlmanac& a) {
  TQkAlmanacSlot s{};
  s.satellite = static_cast<u8>(a.prn);
  s.health = static_cast<u8>(a.health);
  s.week = static_cast<u16>(a.weekFull);
  s.t_oa = static_cast<u8>(std::lround(a.toa / 4096));
  s.e = static_cast<u16>(Quantise(a.e, -21));
  s.deltaI = static_cast<s32>(Quantise(a.deltaI, -19));
  s.M0 = static_cast<s32>(Quantise(a.m0, -23));
  s.sqrtA = static_cast<u32>(Quantise(a.sqrtA, -11));
  s.OMEGA0 = static_cast<s32>(Quantise(a.omega0, -23));
  s.OMEGAdot = static_cast<s32>(Quantise(a.omegaDot, -38));
  s.omega = static_cast<s32>(Quantise(a.omega, -23));
  s.a_f0 = static_cast<s32>(Quantise(a.af0, -20));
  s.a_f1 = static_cast<s16>(Quantise(a.af1, -38));
  return s;
}

inline double WeekSeconds(u16 week, double seconds) { return week * 604800.0 + seconds; }
inline double WeekSeconds(const TQkAgpsTime& t) {
  return WeekSeconds(t.week, t.seconds + t.nanoseconds * 1e-9);
}

template <typename Older>
int MarkOld(u32 satelliteMask, u32* out, Older older) {
  *out = 0;
  for (int s = 1; s <= 32; ++s) {
    if ((satelliteMask & (1u << (s - 1))) != 0 && older(s)) *out = 1;
  }
  return 0;
}

inline int EphemerisExpired(void* data, const TQkAgpsTime* now, u32, u32 mask, u32* out) {
  const auto* store = static_cast<const TQkEphemerisData*>(data);
  return MarkOld(mask, out, [&](int s) {
    const TQkEphemerisRecord& r = store->records[s];
    return r.week == 0 || std::fabs(WeekSeconds(*now) - WeekSeconds(r.week, r.t_oe * 16.0)) > 14400;
  });
}

inline int AlmanacExpired(void* data, const TQkAgpsTime* now, u32, u32 mask, u32* out) {
  const auto* store = static_cast<const TQkAlmanacData*>(data);
  return MarkOld(mask, out, [&](int s) {
    const TQkAlmanacSlot& a = store->slots[s];
    return a.week == 0 ||
           std::fabs(WeekSeconds(*now) - WeekSeconds(a.week, a.t_oa * 4096.0)) > 604800;
  });
}

inline TQkAgpsTime AgpsTime(const TSkyTime& t) {
  TQkAgpsTime out{};
  out.week = static_cast<u16>(t.week);
  out.seconds = static_cast<u32>(t.second);
  out.nanoseconds = static_cast<u32>(std::llround(t.fraction * 1e9));
  if (out.nanoseconds >= 1000000000u) {
    out.nanoseconds -= 1000000000u;
    ++out.seconds;
  }
  return out;
}

struct TStores {
  TQkAlmanacData* alm;
  TQkEphemerisData* eph;
  TQkIonosphereData* iono;
  TQkEphemerisData* sa;
};

template <typename T>
T* Register(TQkAgpsAdm* adm, int type, const char* name, TQkAdmIsExpiredFn expired) {
  void* data = nullptr;
  if (QkAdmSet(adm, type, name, sizeof(T), nullptr, nullptr, nullptr, nullptr, expired,
               nullptr) != 0 ||
      AdmGetDataPtr(adm, 1u << (type - 1), &data) != 0) {
    return nullptr;
  }
  return static_cast<T*>(data);
}

// Initialises adm with the almanac, ephemeris, ionosphere, long-term and SA ephemeris types and
// fills them from the sky's navigation data. 0, or -1 when a store cannot be made.
inline int OpenStores(TQkAgpsAdm* adm, const TSky* sky, TStores* out) {
  if (AdmInit(adm) != 0) return -1;
  AdmSetDataTypesAllowed(adm, kQkAdmAlmanac | kQkAdmEphemeris | kQkAdmIonosphere |
                                  kQkAdmLongTermEphemeris | kQkAdmSaEphemeris);
  out->alm = Register<TQkAlmanacData>(adm, 1, "Almanac", AlmanacExpired);
  out->eph = Register<TQkEphemerisData>(adm, 2, "Ephemeris", EphemerisExpired);
  out->iono = Register<TQkIonosphereData>(adm, 3, "Ionosphere", nullptr);
  const bool longTerm = Register<TQkEphemerisData>(adm, 4, "LongTermEphemeris", nullptr) != nullptr;
  out->sa = Register<TQkEphemerisData>(adm, 14, "SaEphemeris", EphemerisExpired);
  if (!out->alm || !out->eph || !out->iono || !out->sa || !longTerm) return -1;
  const TSkyNavData* nav = SkyNavDataOf(sky);
  for (int prn = 1; prn <= 32; ++prn) {
    if (!nav->present[prn]) continue;
    out->eph->records[prn] = PackEphemeris(nav->eph[prn]);
    ++out->eph->count;
    if (nav->alm[prn].present) out->alm->slots[prn] = PackAlmanac(nav->alm[prn]);
  }
  out->alm->week = static_cast<u16>(nav->almanacWeek);
  out->iono->week = static_cast<u16>(nav->almanacWeek);
  for (int n = 0; n < 4; ++n) {
    const int a[4] = {-30, -27, -24, -24}, b[4] = {11, 14, 16, 16};
    out->iono->alpha[n] = static_cast<s8>(Quantise(nav->ionAlpha[n], a[n]));
    out->iono->beta[n] = static_cast<s8>(Quantise(nav->ionBeta[n], b[n]));
  }
  return 0;
}

}  // namespace skystores
