// Aiding sets of this folder's tests: full ephemeris and almanac sets with distinct values per
// satellite, so that a set read back from a file shows any record out of place.
#pragma once
#include "config/aiding/ephemeris_store.h"
#include "records/aiding_records.h"

namespace filetest {

inline TQkEphemerisData EphemerisSet(u16 week, u16 toe) {
  TQkEphemerisData set{};
  for (u8 s = 1; s <= 32; ++s) {
    TQkEphemerisRecord& r = set.records[s];
    r.satellite = s;
    r.iode = static_cast<u8>(s + 40);
    r.t_oc = r.t_oe = static_cast<u16>(toe + s);
    r.week = week;
    r.e = 0x00123456u + s;
    r.sqrtA = 2702000000u + s;
    r.i0 = 0x26000000u + s;
    r.a_f0 = -1000 * s;
  }
  SetEphCollCount(&set);
  return set;
}

inline TQkAlmanacData AlmanacSet(u16 week) {
  TQkAlmanacData set{};
  for (u8 s = 1; s <= 32; ++s) {
    TQkAlmanacSlot& a = set.slots[s];
    a.satellite = s;
    a.week = week;
    a.t_oa = s;
    a.e = static_cast<u16>(4000 + s);
    a.sqrtA = 10554000u + s;
    a.M0 = -2000000 + s;
  }
  set.count = 32;
  set.week = week;
  return set;
}

}  // namespace filetest
