// An engine context on the process virtual clock, the test thread known to the clock.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "common/os/os_clock.h"
#include "support/engine_context.h"

class VirtualEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkOsClockUseVirtual(), 0);
    ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
  }
  void TearDown() override {
    engine_.reset();
    QkOsClockThreadUnregister();
    EXPECT_EQ(QkOsClockUseHost(), 0);
  }

  std::unique_ptr<EngineContext> engine_;
  TQkAgpsData* d_ = nullptr;
};
