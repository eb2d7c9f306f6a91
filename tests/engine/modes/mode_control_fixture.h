// An engine context on the process virtual clock over the simulated chip, with the receiver
// initialised and a known time, and mode tables whose machines only record that they ran and
// end the pass with a mode switch (-22), or with a result the test chooses.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/event.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "common/state_machine.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/mode_tables.h"
#include "records/agps_data.h"
#include "support/engine_context.h"

namespace modetest {

enum EMode { kTracking, kHotStart, kSignalTest, kAided, kAutonomous, kModes };

// A mode's first run ends with its result; every later run with a mode switch.
struct TRecorder {
  int runs[kModes] = {};
  int result[kModes] = {EQkExitMode, EQkExitMode, EQkExitMode, EQkExitMode, EQkExitMode};
  std::string order;  // one letter per mode run: T H S A U
};

inline TRecorder& Recorder() {
  static TRecorder recorder;
  return recorder;
}

template <int M>
int Record(void*, void*, int) {
  static const char kLetters[] = "THSAU";
  Recorder().order += kLetters[M];
  return ++Recorder().runs[M] == 1 ? Recorder().result[M] : EQkExitMode;
}

template <int M>
const TQkStateMachine* Machine() {
  static const TQkStateMachineState row = {EQkStateKindAction, {.action = Record<M>}, 0, nullptr,
                                           0, nullptr, nullptr, "Record"};
  static const TQkStateMachine machine = {"Recorded", &row, 1};
  return &machine;
}

class ModeControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkOsClockUseVirtual(), 0);
    ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
    ASSERT_EQ(FmInitializeHardware(d_), 0);
    t0_ = TQkAgpsTime{2300, 0, 100000, 0};
    ASSERT_EQ(QkAgpsSetTime(d_, t0_, 5), 0);
    d_->calibrationPoint = d_->calibrationSnapshot;
    d_->initialUpdateDone = 1;
    if (d_->modeSwitchEvent == nullptr) {
      ASSERT_EQ(QkEventCreate(&d_->modeSwitchEvent, "ModeSwitch"), 0);
      ownEvent_ = true;
    }
    Recorder() = TRecorder{};
    track_.tracking = Machine<kTracking>();
    track_.hotStart = Machine<kHotStart>();
    track_.signalTest = Machine<kSignalTest>();
    cold_.aided = Machine<kAided>();
    cold_.autonomous = Machine<kAutonomous>();
    QkApiGpsSetTrackModes(&track_);
    QkApiGpsSetColdStartModes(&cold_);
    engine_->ClearSent();
  }
  void TearDown() override {
    QkApiGpsSetTrackModes(nullptr);
    QkApiGpsSetColdStartModes(nullptr);
    if (ownEvent_) QkEventDestroy(&d_->modeSwitchEvent);
    engine_.reset();
    QkOsClockThreadUnregister();
    EXPECT_EQ(QkOsClockUseHost(), 0);
  }
  EngineContext& Engine() { return *engine_; }

  TQkAgpsData* d_ = nullptr;
  TQkAgpsTime t0_{};
  TQkTrackModes track_{};
  TQkColdStartModes cold_{};

 private:
  std::unique_ptr<EngineContext> engine_;
  bool ownEvent_ = false;
};

}  // namespace modetest
