// The recovery row of the mode machines on the simulated chip: which previous results reach
// the hardware, what a pending snap cancel does, and what happens when both cancel paths fail.
// The driver's request log shows what touched the chip; the coded log lines name the steps.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/driver.h"
#include "common/result_codes.h"
#include "engine/hw_recovery.h"
#include "engine/mode_common.h"
#include "engine/modes/modes_engine.h"
#include "hardware/hardware.h"
#include "records/agps_data.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_driver.h"
#include "support/log_capture.h"

namespace {

// A chip variant whose level-1 reset (the semi-reset) answers a chosen code while the other
// levels behave as the chip's own: the only way to make the semi-reset fail on a healthy chip.
int gSemiResetResult = 0;
int SemiResetFails(TQkHardware*, u32 level) { return level == 1 ? gSemiResetResult : 0; }

struct RecoveryCase {
  const char* name;
  int previous;
  u8 abort;
  u32 cancelWait;       // ms; with cancelFlag: a snap cancel is pending
  u8 cancelFlag;
  u8 cancelCheck;       // 0: the cancel recovery is not allowed to check the chip (fails)
  int semiReset;        // 0: the chip's own; else the semi-reset's forced result
  int result;
  bool touchesChip;     // any driver request at all
  bool resets;          // a level-1 reset request reached the chip
  std::vector<std::string> lines;  // coded lines in order (prefixes)
  std::string recoveryLine;        // the flow manager's recovery: the line naming its error
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {
 protected:
  void SetUp() override {
    engine_.Start();
    d_ = engine_.Data();
  }
  // Position of the first line starting with prefix, from `from` on; -1 when absent.
  static int Find(const std::vector<TQkCapturedLine>& lines, const std::string& prefix,
                  size_t from) {
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text.rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  bool Requested(u32 code, u32 word0) {
    TSimDriver* sim = SimDrvInstalled();
    for (u32 i = 0; i < SimDrvLogCount(sim); ++i) {
      TSimDrvLogEntry e{};
      SimDrvLogAt(sim, i, &e);
      if (e.code == code && e.words[0] == word0) return true;
    }
    return false;
  }
  ModesEngine engine_;
  TQkAgpsData* d_ = nullptr;
};

TEST_P(RecoveryTest, Table) {
  const RecoveryCase& c = GetParam();
  TQkHwVariantDef failing{};
  if (c.semiReset != 0) {
    failing = *d_->hardware->variantDef;
    failing.isResetLevelSupported = SemiResetFails;
    gSemiResetResult = c.semiReset;
    d_->hardware->variantDef = &failing;
  }
  d_->modeSteps.cancelWord = c.cancelWait;
  d_->snapCancelled = c.cancelFlag;
  d_->cancelSnapRecoveryUseClearOverrun = c.cancelCheck;
  QkAgpsAbortSet(d_, c.abort);
  QkAgpsWordClear(d_->fmState, kQkFmStateHardwareError);
  SimDrvLogClear(SimDrvInstalled());
  LogCapture log;

  EXPECT_EQ(HandleHardwareRecovery(nullptr, d_, c.previous), c.result);

  EXPECT_EQ(SimDrvLogCount(SimDrvInstalled()) != 0, c.touchesChip);
  EXPECT_EQ(Requested(QKX_IOCTL_RESET, 1), c.resets);
  const auto lines = log.Lines();
  size_t at = 0;
  for (const std::string& prefix : c.lines) {
    const int i = Find(lines, prefix, at);
    ASSERT_GE(i, 0) << "missing " << prefix << " in order";
    at = static_cast<size_t>(i) + 1;
  }
  for (const char* step : {"aM7", "eL", "aM4", "aM1"}) {
    bool listed = false;
    for (const std::string& prefix : c.lines) listed = listed || prefix == step;
    if (!listed) {
      EXPECT_EQ(Find(lines, step, 0), -1) << "unexpected " << step;
    }
  }
  if (!c.recoveryLine.empty()) {
    EXPECT_GE(Find(lines, c.recoveryLine, 0), 0);
  }
  const bool errorBit = (QkAgpsWordLoad(d_->fmState) & kQkFmStateHardwareError) != 0;
  EXPECT_EQ(errorBit, c.previous < 0 && c.previous != EQkExitMode && c.abort == 0);
  if ((c.cancelWait != 0 || c.cancelFlag != 0) && c.result != EQkExitMode) {
    EXPECT_EQ(d_->modeSteps.cancelWord, 0u) << "the cancel wait is used once";
    if (c.result == 0 && c.lines.size() <= 2) {
      EXPECT_EQ(d_->snapCancelled, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    HandleHardwareRecovery, RecoveryTest,
    ::testing::Values(
        RecoveryCase{"CancelledWithoutPendingCancel", -104, 0, 0, 0, 1, 0, -104, false, false,
                     {}, ""},
        RecoveryCase{"Success", 0, 0, 0, 0, 1, 0, 0, false, false, {}, ""},
        RecoveryCase{"OtherError", -5, 0, 0, 0, 1, 0, -5, false, false, {}, ""},
        RecoveryCase{"ModeSwitch", -22, 0, 80, 1, 1, 0, -22, false, false, {}, ""},
        RecoveryCase{"AbortRaised", -4110, 1, 80, 1, 1, 0, -22, false, false, {}, ""},
        // The chip's own error handling resets the correlator and finds the counter running:
        // the overrun is recovered and the pass goes on.
        RecoveryCase{"OverrunRecoveredByTheChip", -4110, 0, 0, 0, 1, 0, 0, true, true,
                     {"aM4", "aM3"}, "d6,Driver Overrun,-4110"},
        // A timer roundup always resets the receiver and asks for a mode switch (-22): the
        // pass keeps its error.
        RecoveryCase{"RoundupResetKeepsError", -4107, 0, 0, 0, 1, 0, -4107, true, true,
                     {"aM4", "aM3"}, "d6,Timer Roundup,-4107"},
        RecoveryCase{"ResumeGoesToWakeUp", -61, 0, 0, 0, 1, 0, -61, true, false, {"aM4", "aM3"},
                     "c1J"},
        RecoveryCase{"CancelRecovered", -104, 0, 80, 1, 1, 0, 0, true, false, {"aM7"}, ""},
        RecoveryCase{"CancelRecoveredFromSuccess", 5, 0, 80, 0, 1, 0, 0, true, false, {"aM7"},
                     ""},
        RecoveryCase{"CancelFailsSemiResetWorks", -104, 0, 0, 1, 0, 0, 0, true, true,
                     {"aM7", "eL"}, ""},
        RecoveryCase{"BothFailPowerCycle", -104, 0, 80, 1, 0, -4, 0, true, false,
                     {"aM7", "eL", "aM4", "aM3", "aM1"}, "d6,Driver Overrun,-4110"},
        RecoveryCase{"BothFailKeepWaitTimeout", -4104, 0, 80, 1, 0, -4, 0, true, false,
                     {"aM7", "eL", "aM4", "aM3", "aM1"}, "d6,snap cancel,-4104"},
        RecoveryCase{"BothFailResume", -104, 0, 80, 1, 0, -61, -61, true, false,
                     {"aM7", "eL", "aM4", "aM3"}, "c1J"}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

TEST(ModeCommon, TerminalAndEmptyRows) {
  for (int previous : {-22, -19, -3, 0, 7}) {
    EXPECT_EQ(TempTermination(nullptr, nullptr, previous), previous);
    EXPECT_EQ(DummyState(nullptr, nullptr, previous), 0);
  }
}

}  // namespace
