// The simulated driver reached through the engine's driver channel once registered.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/driver.h"
#include "common/os/os_driver.h"
#include "common/result_codes.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_setup.h"

namespace {

// Every request here passes through the engine's channel, while the checks on SimDrvInstalled()
// look at the same instance directly, so the two views must agree.
TEST(SimBackend, DriverChannelReachesTheSimulatedChip) {
  TSimDrvConfig c;
  SimDrvConfigDefaults(&c);
  c.virtualClock = true;
  ASSERT_EQ(SimDrvInstall(&c), 0);
  setenv("SORVANE_DRIVER", "sim", 1);
  s32 handle = 0;
  ASSERT_EQ(QkDriverLoad("qkx", "", 0, "", 0, &handle), 0);
  EXPECT_GE(handle, 3);
  u8 in[24] = {};
  u8 out[644] = {};
  in[0] = static_cast<u8>(kSimRegHwVersion);
  // The return value only says the request was accepted; its outcome is the status word at offset
  // 0 of the reply, and the register value sits at offset 220.
  ASSERT_EQ(QkDriverRequest(handle, ESimCmdReadReg, in, sizeof in, out, sizeof out, nullptr), 0);
  EXPECT_EQ(QkDriverOutputS32(reinterpret_cast<const TQkDriverOutput*>(out), 0), 0);
  EXPECT_EQ(QkDriverOutputU32(reinterpret_cast<const TQkDriverOutput*>(out), 220), 0x2001B00u);
  // An unknown code fails the call.
  EXPECT_EQ(QkDriverRequest(handle, 99, in, sizeof in, out, sizeof out, nullptr), EQkGeneralError);
  // The snap buffer is allocated by request and handed out by the mapping.
  in[0] = 0;
  // Request words are little-endian, so bytes 00 40 00 00 give 0x4000.
  in[1] = 0x40;  // 16384 bytes
  ASSERT_EQ(QkDriverRequest(handle, ESimCmdAllocBuff, in, sizeof in, out, sizeof out, nullptr), 0);
  void* mapped = nullptr;
  ASSERT_EQ(QkOsDriverMap(handle, 16384, &mapped), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped) % 4096, 0u);
  EXPECT_EQ(mapped, SimDrvMap(SimDrvInstalled(), 16384));
  EXPECT_EQ(QkOsDriverUnmap(mapped, 16384), 0);
  ASSERT_EQ(QkDriverRequest(handle, ESimCmdFreeBuff, in, sizeof in, out, sizeof out, nullptr), 0);
  // Four requests were logged by now: the read, the refused code 99, the allocation and the free.
  EXPECT_GT(SimDrvLogCount(SimDrvInstalled()), 3u);
  EXPECT_EQ(QkDriverUnLoad("qkx", &handle), 0);
  EXPECT_EQ(handle, -1);
  // The installed driver and the variable are process-wide; the next test expects
  // SimDrvInstalled() to start out null.
  SimDrvUninstall();
  unsetenv("SORVANE_DRIVER");
}

TEST(SimBackend, ScenarioSetupInstallsTheSkysReceiver) {
  TSimDrvSetup* setup = nullptr;
  TSkyError error{};
  // A failed setup must leave neither a handle nor an installed driver behind.
  EXPECT_LT(SimDrvSetupScenario("/nonexistent/scenario.xml", true, &setup, &error), 0);
  EXPECT_EQ(setup, nullptr);
  EXPECT_EQ(SimDrvInstalled(), nullptr);
  ASSERT_EQ(SimDrvSetupScenario(SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml", true, &setup,
                                &error),
            0);
  TSimDriver* d = SimDrvInstalled();
  ASSERT_NE(d, nullptr);
  // The counter runs at the scenario's true oscillator rate (0.8 ppm fast).
  const u64 a = SimDrvCounterNow(d);
  // One second in nanoseconds: 0.8 ppm of 16368000 adds about 13.1 ticks, well outside the 1-tick
  // tolerance.
  SimDrvAdvance(d, 1000000000);
  EXPECT_NEAR(static_cast<double>(SimDrvCounterNow(d) - a), 16368000.0 * (1 + 0.8e-6), 1.0);
  SimDrvSetupDestroy(&setup);
  EXPECT_EQ(setup, nullptr);
  EXPECT_EQ(SimDrvInstalled(), nullptr);
}

}  // namespace
