// A hardware object over the simulated driver and chip (virtual clock), with helpers over
// the simulator's request log.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "common/driver.h"
#include "common/os/os_driver.h"
#include "hardware/hardware.h"
#include "hardware/hw_bus.h"
#include "hardware/hw_correlator.h"
#include "hardware/hw_time.h"
#include "sim/driver/sim_backend.h"
#include "support/log_capture.h"

class HwSimTest : public ::testing::Test {
 public:
  void SetUp() override { Install(nullptr); }
  void TearDown() override {
    if (hw_ != nullptr) QkHardwareDestroy(&hw_);
    SimDrvUninstall();
    unsetenv("SORVANE_DRIVER");
  }

  // (Re)installs the simulator with an adjusted configuration and opens a fresh object.
  void Install(void (*adjust)(TSimDrvConfig*)) {
    if (hw_ != nullptr) QkHardwareDestroy(&hw_);
    TSimDrvConfig c;
    SimDrvConfigDefaults(&c);
    c.virtualClock = true;
    if (adjust != nullptr) adjust(&c);
    Adjust(&c);
    ASSERT_EQ(SimDrvInstall(&c), 0);
    setenv("SORVANE_DRIVER", "sim", 1);
    ASSERT_EQ(QkHardwareCreate(&hw_), 0);
    hw_->tcxoHz = c.tcxoHz;
    ASSERT_EQ(QkHardwareCreate2ndPhase(hw_), 0);
  }
  // Hook for fixtures that shape the simulator (signal sources).
  virtual void Adjust(TSimDrvConfig*) {}

  TSimDriver* Sim() { return SimDrvInstalled(); }
  void ClearLog() { SimDrvLogClear(Sim()); }
  std::vector<TSimDrvLogEntry> Log(u32 code = 0) {
    std::vector<TSimDrvLogEntry> out;
    const u32 n = SimDrvLogCount(Sim());
    for (u32 i = 0; i < n; ++i) {
      TSimDrvLogEntry e{};
      if (SimDrvLogAt(Sim(), i, &e) && (code == 0 || e.code == code)) out.push_back(e);
    }
    return out;
  }
  // Addresses of the register words read or written, in order.
  std::vector<u32> Addresses(u32 code) {
    std::vector<u32> out;
    for (const auto& e : Log(code)) out.push_back(e.words[0]);
    return out;
  }
  // Initialised object with the counter running.
  void Initialise() {
    ASSERT_EQ(QkHardwareInit(hw_, 0), 0);
    ASSERT_EQ(QkHardwareSetDefaults(hw_), 0);
    ASSERT_EQ(QkHardwareTcxoEnable(hw_), 0);
  }
  u32 Reg(u32 address) { return SimDrvRegister(Sim(), address); }

  TQkHardware* hw_ = nullptr;
};
