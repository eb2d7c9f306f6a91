// The download's own searches on a list that holds an unhealthy satellite: on the bundled
// broadcast ephemeris PRN 22 is unhealthy (health 63), so a list of 8, 21, 22 and 27 gives a
// first position three satellites and must keep asking for NCFIX snaps (each one runs the next
// row of the unaided search table) until a fourth usable one is found.
#include <gtest/gtest.h>

#include <memory>

#include "coldstart/sky_download.h"
#include "engine/mode_steps.h"
#include "position/sky_stores.h"
#include "records/agps_data.h"

namespace {

constexpr u16 kNcfixSnapBit = 0x10;

struct DownloadSearch : skystores::SkyStores {
  std::unique_ptr<TQkAgpsData> d{new TQkAgpsData{}};

  void SetUp() override {
    SkyStores::SetUp();
    d->adm = &adm;
  }
};

TEST_F(DownloadSearch, AnUnhealthySatelliteDoesNotCountTowardsTheFourThatEndTheSearches) {
  ASSERT_EQ(eph->records[22].satellite, 22);
  ASSERT_NE(eph->records[22].health, 0) << "the bundled ephemeris has PRN 22 unhealthy";
  const struct {
    u8 svids[4];
    bool searchesAgain;
  } cases[] = {
      {{8, 21, 22, 27}, true},   // three usable: the first position waits for a fourth
      {{8, 16, 21, 27}, false},  // four healthy: the download goes on without searching
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "list with PRN " << int(c.svids[1]));
    TQkColdStartState& cs = d->coldStart;
    cs.lastResults = TQkRawResults{};
    for (u8 s : c.svids) cs.lastResults.measurements[cs.lastResults.count++].svid = static_cast<s8>(s);
    for (u8 s : c.svids) cs.resultTimes[s - 1] = start;
    d->snapRequest.snapStart.time = start;
    cs.additionSearchRequested = 1;
    d->fmState = kQkFmStateNoFirstPosition;
    ASSERT_GE(DownloadDataPrepareFlags(nullptr, d.get(), 0), 0);
    EXPECT_EQ(cs.lastResults.count, 4) << "no satellite left the list";
    EXPECT_EQ(cs.additionSearchRequested == 0, c.searchesAgain);
    EXPECT_EQ((d->snapTypeMask & kNcfixSnapBit) != 0, c.searchesAgain);
  }
}

}  // namespace
