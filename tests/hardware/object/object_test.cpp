// The hardware object: defaults, identification, resets, hops and recovery.
#include <cstring>

#include "common/result_codes.h"
#include "hardware/hw_sim_fixture.h"

namespace {

using HwObject = HwSimTest;

// Runs without the fixture, as creating the object does not open the driver: the handle is 0 and
// the variant name empty until the second phase.
TEST(HwObjectCreate, Defaults) {
  TQkHardware* hw = nullptr;
  EXPECT_EQ(QkHardwareCreate(nullptr), EQkInvalidArgument);
  ASSERT_EQ(QkHardwareCreate(&hw), 0);
  EXPECT_STREQ(hw->variantName, "");
  EXPECT_EQ(hw->driverHandle, 0);
  EXPECT_EQ(hw->tcxoHz, 16368000u);
  EXPECT_EQ(hw->snapBufferCount, 512u);
  EXPECT_EQ(hw->indexHops, 0u);
  EXPECT_EQ(hw->maxHops, 0u);
  EXPECT_EQ(hw->dividers[0].N, 16u);
  EXPECT_EQ(hw->dividers[0].R, 8u);
  EXPECT_EQ(hw->dividers[3].A, 3u);
  EXPECT_EQ(hw->dividers[3].R, 224u);
  EXPECT_EQ(hw->disableOverrunInterrupt, 0);
  EXPECT_EQ(QkHardwareDestroy(&hw), 0);
  EXPECT_EQ(hw, nullptr);
  // The first destroy set the caller's pointer to null, so a repeated destroy is reported as
  // EQkNullPointer and frees nothing twice.
  EXPECT_EQ(QkHardwareDestroy(&hw), EQkNullPointer);
}

TEST_F(HwObject, OpenIdentifiesTheChip) {
  EXPECT_STREQ(hw_->variantName, "QKSNAP");
  // Compares addresses: the object points at the shared definition and does not own it.
  EXPECT_EQ(hw_->variantDef, &gQkSnapHwDef);
  // The second phase replaces the 512 set at creation, so the count is not final until the chip
  // has been opened.
  EXPECT_EQ(hw_->snapBufferCount, 16u);
  EXPECT_EQ(hw_->cpuPatch, 0u);
  const char* text = nullptr;
  EXPECT_EQ(QkHardwareVersion(hw_->variantName, &text), 0);
  EXPECT_STREQ(text, "QKSNAP");
}

TEST_F(HwObject, ProcessorPatchByRevision) {
  // The revision has to be in place before the object opens, hence a reinstall. Install takes a
  // plain function pointer, so the lambda cannot capture anything.
  Install([](TSimDrvConfig* c) { std::strcpy(c->cpuRevision, "S3C2450-R1"); });
  EXPECT_EQ(hw_->cpuPatch, 496u);
}

// An open object accepts only the variant it was opened with. A known but different chip and an
// unknown version return the same error, and only the log line tells them apart. The name found at
// opening is kept.
TEST_F(HwObject, ChangedOrUnknownChipIsRefused) {
  LogCapture log;
  SimDrvSetHwVersion(Sim(), 0x1001A00);
  EXPECT_EQ(QkHardwareReadHardwareVersion(hw_), EQkInitFailure);
  EXPECT_EQ(log.Count("c36,ORMEL,QKSNAP"), 1u);
  EXPECT_STREQ(hw_->variantName, "QKSNAP");
  SimDrvSetHwVersion(Sim(), 0x12345);
  EXPECT_EQ(QkHardwareReadHardwareVersion(hw_), EQkInitFailure);
  EXPECT_EQ(log.Count("d1b,QKSNAP,00012345"), 1u);
}

TEST_F(HwObject, VariantsWithoutDefinition) {
  Install([](TSimDrvConfig* c) { c->hwVersion = 0x251203; });
  EXPECT_STREQ(hw_->variantName, "RA0");
  // Opening succeeds even though this variant has no definition, so code that uses variantDef must
  // allow for null.
  EXPECT_EQ(hw_->variantDef, nullptr);
  TQkHardware* other = nullptr;
  ASSERT_EQ(QkHardwareCreate(&other), 0);
  SimDrvSetHwVersion(Sim(), 0x1230406);  // QKX7800: no row in the definition table
  EXPECT_EQ(QkHardwareCreate2ndPhase(other), EQkNotFound);
  // The name is filled in before the definition lookup fails, so a name alone does not mean the
  // object opened.
  EXPECT_STREQ(other->variantName, "QKX7800");
  // The fixture destroys only hw_, so this second object has to be released here.
  QkHardwareDestroy(&other);
}

TEST_F(HwObject, ResetLevelAboveTwoIsRefusedWithoutARequest) {
  // Cleared so that requests made while the fixture opened the object are not counted.
  ClearLog();
  EXPECT_EQ(QkHardwareReset(hw_, 3), EQkInvalidArgument);
  EXPECT_TRUE(Log(QKX_IOCTL_RESET).empty());
  EXPECT_EQ(QkHardwareReset(hw_, 2), 0);
  ASSERT_EQ(Log(QKX_IOCTL_RESET).size(), 1u);
  EXPECT_EQ(Log(QKX_IOCTL_RESET)[0].words[0], 2u);
}

// The index runs from 0 to maxHops inclusive: with a maximum of 2 it goes from 1 to 2, then back
// to 0. A last argument of 0 sets it to 0 at once, and with maxHops at 0 the index is left as it
// was.
TEST_F(HwObject, IndexHopsAdvanceAndWrap) {
  hw_->maxHops = 2;
  hw_->indexHops = 1;
  EXPECT_EQ(QkHardwarePowerUpToDefaults(hw_, 0, 1), 0);
  EXPECT_EQ(hw_->indexHops, 2u);
  EXPECT_EQ(QkHardwarePowerUpToDefaults(hw_, 0, 1), 0);
  EXPECT_EQ(hw_->indexHops, 0u);
  hw_->indexHops = 2;
  EXPECT_EQ(QkHardwarePowerUpToDefaults(hw_, 0, 0), 0);
  EXPECT_EQ(hw_->indexHops, 0u);
  hw_->maxHops = 0;
  hw_->indexHops = 1;
  EXPECT_EQ(QkHardwarePowerUpToDefaults(hw_, 0, 1), 0);
  EXPECT_EQ(hw_->indexHops, 1u);
}

TEST_F(HwObject, InitTakesTheDefaultLinesAndFrontEnd) {
  EXPECT_EQ(QkHardwareInit(nullptr, 0), EQkInvalidArgument);
  // Defaults need a front end: the first init selects it.
  EXPECT_EQ(QkHardwareInit(hw_, 1), EQkInvalidArgument);
  ASSERT_EQ(QkHardwareInit(hw_, 0), 0);
  ASSERT_NE(hw_->rfFrontEnd, nullptr);
  EXPECT_STREQ(hw_->rfFrontEnd->name, "ORMEL");
  // 4.092 MHz above the L1 carrier at 1575.42 MHz, which gives the intermediate frequency behind
  // the quarter-rate NCO step.
  EXPECT_EQ(hw_->rfFrontEnd->loHz, 1579512000u);
  // By the 128-per-letter numbering, the first three lines are GPD1, GPG2 and GPB17. 385 is the
  // reset line that the RF tests watch.
  EXPECT_EQ(hw_->rfGpio[0], 513u);
  EXPECT_EQ(hw_->rfGpio[1], 898u);
  EXPECT_EQ(hw_->rfGpio[2], 273u);
  EXPECT_EQ(hw_->rfGpio[3], 385u);
  EXPECT_NE(hw_->softSerial, nullptr);
}

TEST_F(HwObject, RecoveryAlwaysEndsInALevelTwoReset) {
  Initialise();
  for (bool stuck : {false, true}) {
    TSimDrvFaults f{};
    f.counterStuck = stuck;
    SimDrvFaultsSet(Sim(), &f);
    ClearLog();
    // Created inside the loop so that the counts below cover one pass only.
    LogCapture log;
    const volatile u8 cancel = 0;
    const int rc = QkHardwareHandleError(hw_, 0, 0, 0, &cancel);
    const auto resets = Log(QKX_IOCTL_RESET);
    // Only the first and last levels are fixed, so more resets may come between them. The ASSERT
    // also protects front() and back() from an empty list.
    ASSERT_GE(resets.size(), 2u);
    EXPECT_EQ(resets.front().words[0], 1u);
    EXPECT_EQ(resets.back().words[0], 2u);
    EXPECT_STREQ(hw_->variantName, "QKSNAP");
    EXPECT_EQ(log.Count("a1w5"), 1u);
    EXPECT_EQ(log.Count("a1w1,"), 1u);
    // The result is that of the counter read after the reset (the simulated reset stops the
    // counter until Control is written again).
    u32 ticks[2];
    EXPECT_EQ(rc, QkHardwareTimeHwGet(hw_, ticks)) << stuck;
  }
}

TEST_F(HwObject, CancelRecovery) {
  ClearLog();
  EXPECT_EQ(QkHardwareCancelSnapRecovery(hw_, 1, 0), EQkNotSupported);
  EXPECT_TRUE(Log().empty());
  LogCapture log;
  EXPECT_EQ(QkHardwareCancelSnapRecovery(hw_, 1, 1), 0);
  EXPECT_EQ(log.Count("x2O,SUCCESS,1"), 1u);
  // Recovery identifies the chip again, so an unknown version turns it into EQkInitFailure.
  SimDrvSetHwVersion(Sim(), 0x12345);
  EXPECT_EQ(QkHardwareCancelSnapRecovery(hw_, 0, 1), EQkInitFailure);
  EXPECT_EQ(log.Count("x2O,FAILURE,10"), 1u);
}

TEST_F(HwObject, AlignmentOfTheQkSnapVariant) {
  u32 bytes = 102400;
  EXPECT_EQ(QKX7100_AlignSnapSize(hw_, &bytes, 2), 0);
  // 102400 is 6.25 blocks of 16384 and is rounded up to 7, or 114688. An exact multiple, as in the
  // second call, is left unchanged.
  EXPECT_EQ(bytes, 114688u);
  bytes = 16384;
  EXPECT_EQ(QKX7100_AlignSnapSize(hw_, &bytes, 2), 0);
  EXPECT_EQ(bytes, 16384u);
}

}  // namespace
