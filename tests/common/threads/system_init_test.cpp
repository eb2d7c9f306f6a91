// Platform start-up: the math hook and the default base priority.
#include <gtest/gtest.h>

#include "common/result_codes.h"
#include "common/system_init.h"
#include "common/thread.h"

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
  QkSystemSetMathInitHook(HookOk);
  EXPECT_EQ(QkSystemInit(), 7);
  EXPECT_EQ(gHookCalls, 1);
  QkSystemSetMathInitHook(HookFails);
  EXPECT_EQ(QkSystemInit(), EQkInitFailure);
  QkSystemSetMathInitHook(nullptr);
}
}  // namespace
