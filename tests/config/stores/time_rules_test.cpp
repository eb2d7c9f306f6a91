// The stores' update and expiry rules one second before and after each period, with the due
// time in the week after the data's own week. The due times are worked out by hand from
// IS-GPS-200 week arithmetic (604800 s a week), not by the code under test.
#include <gtest/gtest.h>

#include <functional>

#include "config/aiding/almanac_store.h"
#include "config/aiding/ephemeris_store.h"
#include "config/aiding/ionosphere_store.h"
#include "config/aiding/tlm_store.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

using Judge = std::function<int(const TQkAgpsTime* now, u32 period, u32* out)>;

struct Rule {
  const char* name;
  Judge judge;
  u32 period;
  TQkAgpsTime due;  // data time + period
  u32 lateOut;      // out once late
};

TQkEphemerisData gEphemeris = [] {
  TQkEphemerisData set{};
  set.records[3] = Ephemeris(3, 2099, 37750);  // 604000 s of week 2099
  SetEphCollCount(&set);
  return set;
}();
TQkAlmanacData gAlmanac = [] {
  TQkAlmanacData set{};
  set.slots[3] = Almanac(3, 2099, 147);  // 602112 s of week 2099
  return set;
}();
TQkIonosphereData gIonosphere{2099, 147, {1, 0, 0, 0}, {1, 0, 0, 0}, 0};
TQkTlmData gTlm = [] {
  TQkTlmData set{};
  set.entries[2] = TQkTlmEntry{3, 1, {}, 0x22C00000u, Time(2099, 604000, 900000000)};
  set.count = 1;
  return set;
}();

std::vector<Rule> Rules() {
  return {
      // 604000 + 7200 = 611200 = week 2100, 6400 s.
      {"ephemeris required",
       [](const TQkAgpsTime* n, u32 p, u32* o) {
         return QkAidingEphemerisIsRequired(&gEphemeris, n, p, 0x4, o);
       },
       7200, Time(2100, 6400), 0x4},
      // |now - 604000 s of week 2099| > 14400: from week 2100, 13600 s.
      {"ephemeris expired",
       [](const TQkAgpsTime* n, u32 p, u32* o) {
         *o = 0;
         return QkAidingEphemerisIsExpired(&gEphemeris, n, p, 0x4, o);
       },
       14400, Time(2100, 13600), 0x4},
      // 602112 + 1814400 = 2416512 = 3 weeks + 602112: week 2102, 602112 s.
      {"almanac required",
       [](const TQkAgpsTime* n, u32 p, u32* o) {
         return QkAidingAlmanacIsRequired(&gAlmanac, n, p, 0x4, o);
       },
       1814400, Time(2102, 602112), 0x4},
      // 602112 + 7200 = 609312 = week 2100, 4512 s (the expiry rule with a short period).
      {"almanac expired",
       [](const TQkAgpsTime* n, u32 p, u32* o) {
         return QkAidingAlmanacIsExpired(&gAlmanac, n, p, 0x4, o);
       },
       7200, Time(2100, 4512), 0x4},
      {"ionosphere required",
       [](const TQkAgpsTime* n, u32 p, u32* o) {
         return QkAidingIonosphereIsRequired(&gIonosphere, n, p, 0, o);
       },
       7200, Time(2100, 4512), 1},
      {"ionosphere expired",
       [](const TQkAgpsTime* n, u32 p, u32* o) {
         return QkAidingIonosphereIsExpired(&gIonosphere, n, p, 0, o);
       },
       14400, Time(2100, 11712), 1},
      // The TLM entry's nanoseconds are dropped: 604000 + 900 = week 2100, 100 s.
      {"tlm required",
       [](const TQkAgpsTime* n, u32 p, u32* o) {
         return QkAidingTlmIsRequired(&gTlm, n, p, 0x4, o);
       },
       900, Time(2100, 100), 0x4},
      {"tlm expired",
       [](const TQkAgpsTime* n, u32 p, u32* o) {
         return QkAidingTlmIsExpired(&gTlm, n, p, 0x4, o);
       },
       14400, Time(2100, 13600), 0x4},
  };
}

TQkAgpsTime Shift(TQkAgpsTime t, int seconds) {
  QkTimeAddSec(&t, seconds);
  return t;
}

}  // namespace

TEST(StoreTimeRules, OneSecondEitherSideOfEachPeriod) {
  for (const Rule& rule : Rules()) {
    struct Step {
      int offset;
      bool late;
    } steps[] = {{-1, false}, {0, false}, {1, true}};
    for (const Step& s : steps) {
      const TQkAgpsTime now = Shift(rule.due, s.offset);
      u32 out = 0xDEAD;
      EXPECT_EQ(rule.judge(&now, rule.period, &out), 0) << rule.name;
      EXPECT_EQ(out, s.late ? rule.lateOut : 0u) << rule.name << " at due " << s.offset << " s";
    }
  }
}

TEST(StoreTimeRules, EphemerisExpiryIsSymmetricAroundTheClockReference) {
  // A record from the future is as expired as one from the past.
  u32 out = 0;
  const TQkAgpsTime early = Time(2099, 604000 - 14401);
  QkAidingEphemerisIsExpired(&gEphemeris, &early, 14400, 0x4, &out);
  EXPECT_EQ(out, 0x4u);
  out = 0;
  const TQkAgpsTime inside = Time(2099, 604000 - 14399);
  QkAidingEphemerisIsExpired(&gEphemeris, &inside, 14400, 0x4, &out);
  EXPECT_EQ(out, 0u);
}
