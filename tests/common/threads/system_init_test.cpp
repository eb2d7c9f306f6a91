// Platform start-up: the math hook and the default base priority.
#include <gtest/gtest.h>

#include "common/result_codes.h"
#include "common/system_init.h"
#include "common/os/os_time.h"
#include "common/thread.h"
#include "common/time.h"

namespace {
int gHookCalls = 0;
int HookOk() {
  ++gHookCalls;
  return 7;
}
int HookFails() { return EQkInitFailure; }

TEST(SystemInit, CallsTheMathHookLast) {
  QkThreadSetBasePriority(6);
  EXPECT_EQ(QkSystemInit(), 0);  // no hook: 0
  u32 base = 0;
  QkThreadGetBasePriority(&base);
  EXPECT_EQ(base, QKAGPS_DEFAULT_BASE_PRIORITY);
  gHookCalls = 0;
  QkSystemSetMathInitHook(HookOk);
  EXPECT_EQ(QkSystemInit(), 7);
  EXPECT_EQ(gHookCalls, 1);
  QkSystemSetMathInitHook(HookFails);
  EXPECT_EQ(QkSystemInit(), EQkInitFailure);
  QkSystemSetMathInitHook(nullptr);
}
TEST(SystemInit, ImplausibleClockIsSetTo2009) {
  const s64 saved = QkOsClockGetOffsetNs();
  // Move the engine's view of the clock back to 1975, which fails the year check.
  TQkSystemTime now{};
  ASSERT_EQ(QkTimeSystemLocalGet(&now), 0);
  const s64 yearsNs = static_cast<s64>(now.year - 1975) * 31556952LL * 1000000000LL;
  QkOsClockSetOffsetNs(saved - yearsNs);
  ASSERT_EQ(QkTimeSystemLocalGet(&now), 0);
  ASSERT_LT(now.year, 1980);
  EXPECT_EQ(QkSystemInit(), 0);
  ASSERT_EQ(QkTimeSystemLocalGet(&now), 0);
  EXPECT_EQ(now.year, 2009);
  EXPECT_EQ(now.month, 0);
  EXPECT_EQ(now.day, 0);
  EXPECT_EQ(now.hour, 0);
  EXPECT_LE(now.minute, 1);
  // A plausible clock is left alone.
  QkOsClockSetOffsetNs(saved);
  EXPECT_EQ(QkSystemInit(), 0);
  ASSERT_EQ(QkTimeSystemLocalGet(&now), 0);
  EXPECT_GT(now.year, 2020);
}

}  // namespace
