// An engine context for the shared mode steps: made on the process virtual clock over the
// simulated chip, the receiver initialised and the engine's time set, so that hardware time
// reads, snap cancels and recoveries reach the chip. One per test; usable from any fixture.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "common/os/os_clock.h"
#include "common/time.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "records/agps_data.h"
#include "support/engine_context.h"

class ModesEngine {
 public:
  // The engine's time at start: week 2300, 100,000 s.
  static constexpr TQkAgpsTime kStart{2300, 0, 100000, 0};

  // Call from SetUp (gtest assertions need a void function).
  void Start() {
    ASSERT_EQ(QkOsClockUseVirtual(), 0);
    ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
    started_ = true;
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
    ASSERT_EQ(FmInitializeHardware(d_), 0);
    ASSERT_EQ(QkAgpsSetTime(d_, kStart, 5), 0);
  }
  ~ModesEngine() {
    engine_.reset();
    if (started_) {
      QkOsClockThreadUnregister();
      EXPECT_EQ(QkOsClockUseHost(), 0);
    }
  }
  TQkAgpsData* Data() const { return d_; }
  EngineContext& Engine() const { return *engine_; }

 private:
  bool started_ = false;
  std::unique_ptr<EngineContext> engine_;
  TQkAgpsData* d_ = nullptr;
};

// A test fixture over one ModesEngine.
class ModesEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start();
    d_ = engine_.Data();
  }
  ModesEngine engine_;
  TQkAgpsData* d_ = nullptr;
};
