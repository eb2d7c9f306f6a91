// The engine API calls that serve other hosts: waiting for the exit bit and the engine clock as
// one 64-bit count.
#include <gtest/gtest.h>

#include "common/result_codes.h"
#include "common/time.h"
#include "engine/engine_api.h"
#include "records/agps_data.h"
#include "support/engine_context.h"

namespace {

// Checks two API calls on their results alone. The wait first runs into its limit because nothing
// sets the exit bit; once the bit is set it returns 0, even with a limit of 0. The clock test
// reads the system time before and after the call and expects the joined halves to lie between the
// two.
TEST(EngineApi, WaitTerminateGivesUpAfterItsLimitAndReturnsOnTheExitBit) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  EXPECT_EQ(QkApiGpsWaitTerminate(d, 1000), EQkTimeout);
  QkAgpsWordOr(d->fmState, kQkFmStateExit);
  EXPECT_EQ(QkApiGpsWaitTerminate(d, 1000), 0);
  EXPECT_EQ(QkApiGpsWaitTerminate(d, 0), 0);
  EXPECT_EQ(QkApiGpsWaitTerminate(nullptr, 0), EQkInvalidArgument);
}

TEST(EngineApi, SystemTimeIsTheEngineClockAsWeeksAndSecondsInTwoHalves) {
  TQkAgpsTime before{};
  ASSERT_EQ(QkTimeSystemGet(&before), 0);
  u32 high = 0, low = 0;
  ASSERT_EQ(QkApiGpsSystemTimeGet(nullptr, &high, &low), 0);
  TQkAgpsTime after{};
  ASSERT_EQ(QkTimeSystemGet(&after), 0);
  const u64 count = (static_cast<u64>(high) << 32) | low;
  // Widened to 64 bits before the multiplication. Week 2200, for example, starts at 2200 x 604800
  // = 1330560000.
  EXPECT_GE(count, static_cast<u64>(before.week) * 604800u + before.seconds);
  EXPECT_LE(count, static_cast<u64>(after.week) * 604800u + after.seconds);
  EXPECT_EQ(QkApiGpsSystemTimeGet(nullptr, nullptr, &low), EQkInvalidArgument);
}

}  // namespace
