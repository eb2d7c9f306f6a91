// The mode tables the cold-start and tracking modes install: each job id resolves to the
// handler of the mode that owns it, and the engine's own job (14) to none of them.
#include <gtest/gtest.h>

#include "coldstart/autonomous.h"
#include "coldstart/modes.h"
#include "coldstart/search.h"
#include "coldstart/fine_time.h"
#include "coldstart/unified_hot_start.h"
#include "coldstart/time_of_week.h"
#include "engine/mode_tables.h"
#include "trackmodes/almanac_download.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/modes.h"
#include "trackmodes/ncfix_track.h"
#include "trackmodes/standins.h"
#include "trackmodes/tracking.h"
#include "trackmodes/eph_bits_verify.h"
#include "trackmodes/verify_how.h"

namespace {

TEST(ModeTables, JobIdsResolveToTheirOwningMode) {
  QkApiGpsSetColdStartModes(nullptr);
  QkApiGpsSetTrackModes(nullptr);
  EXPECT_EQ(QkFmModeJobHandler(7), nullptr);

  ASSERT_EQ(QkColdStartModesInstall(), 0);
  ASSERT_EQ(QkTrackModesInstall(), 0);
  const struct {
    u32 type;
    TQkJobHandler handler;
  } cases[] = {{0, HandlerEphSubFrame},     {4, HandlerAlmanacSubFrame},
               {5, HandleNcfixProcess},     {7, HandleAdditionSearch},
               {11, HandleDetectHow},       {13, HandleVerifyHow},
               {14, nullptr},               {18, HandleFtsDetectHow},
               {19, HandleVerifyEphBits},   {20, nullptr},
               {kQkJobTypeCount, nullptr}};
  for (const auto& c : cases) EXPECT_EQ(QkFmModeJobHandler(c.type), c.handler) << c.type;
  ASSERT_NE(QkFmTrackModes(), nullptr);
  EXPECT_EQ(QkFmTrackModes()->tracking, &Tracking);
  ASSERT_NE(QkFmColdStartModes(), nullptr);
  EXPECT_EQ(QkFmColdStartModes()->autonomous, &AutonomousNew);

  QkApiGpsSetColdStartModes(nullptr);
  QkApiGpsSetTrackModes(nullptr);
}

}  // namespace
