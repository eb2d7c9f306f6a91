// The hot start's coherent snap request on the simulated sky: a snap that starts on a
// subframe's HOW carries the HOW data bits the satellites broadcast (the coherent search
// wipes them off over its 512 ms); any other snap carries none.
#include <gtest/gtest.h>

#include "records/agps_data.h"
#include "sim/sky/nav_message.h"
#include "trackmodes/hot_start.h"
#include "trackmodes/track_engine.h"

namespace {

TEST(HotStartCoherentRequest, AHowSnapCarriesTheBroadcastHowBitsAndOtherSnapsNone) {
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start(1, 0.0, false));
  TQkAgpsData* d = e.d;
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1), e.startSeconds);
  ASSERT_TRUE(sky);
  const TSkyNavData* nav = SkyNavDataOf(sky.get());
  int prn = 1;
  while (prn <= 32 && !nav->present[prn]) ++prn;
  ASSERT_LE(prn, 32);
  struct Case {
    u32 seconds, ms;
    bool how;
  } cases[] = {
      {520206, 680, true},   // subframe start + 680 ms: the HOW arrives
      {520212, 680, true},   // the next subframe: its TOW count differs
      {520207, 680, false},  // not a subframe start
      {520206, 100, false},  // the TLM, not the HOW
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds * 1000 + c.ms);
    std::fill(std::begin(d->snapRequest.wipeOffBits), std::end(d->snapRequest.wipeOffBits), 0x55);
    d->snapRequest.snapStart.time = TQkAgpsTime{2190, 0, c.seconds, c.ms * 1000000u};
    ASSERT_EQ(SingleCFixAidingHelper(d), 0);
    const s8* got = reinterpret_cast<const s8*>(d->snapRequest.wipeOffBits);
    if (!c.how) {
      for (int k = 0; k < 64; ++k) EXPECT_EQ(got[k], 0) << k;
      continue;
    }
    // The broadcast HOW: D1..D22 are d1..d22 inverted by the TLM's D30.
    u32 words[10] = {};
    ASSERT_EQ(SkyNavSubframe(nav, prn, 2190, static_cast<s32>(c.seconds), words), 0);
    const u32 d30 = words[0] & 1u;
    for (int k = 0; k < 22; ++k) {
      const u32 bit = ((words[1] >> (29 - k)) & 1u) ^ d30;
      EXPECT_EQ(got[k], bit != 0 ? 1 : -1) << k;
    }
    for (int k = 22; k < 64; ++k) EXPECT_EQ(got[k], 0) << k;
  }
}

}  // namespace
