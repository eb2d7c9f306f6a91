// Register map and bus operations against the simulated driver's request log.
#include <cstring>

#include "common/result_codes.h"
#include "hardware/hw_sim_fixture.h"

namespace {

using Bus = HwSimTest;

TEST(RegisterTable, RowsIdsAndNames) {
  for (int i = 0; i < kQkRegisterCount; ++i) {
    // The table is indexed by register id, so each row's id must equal its position. Rows 11 and
    // 12 are placeholders with id -1 that keep the later rows in place.
    const s32 expected = (i == 11 || i == 12) ? -1 : i;
    EXPECT_EQ(gQKX7100_RegisterDef[i].id, expected) << i;
  }
  struct Row {
    u32 id, address, bits, access;
    const char* name;
  };
  const Row rows[] = {
      {0, 0x000, 56, 0x10, "KControlRegNum"},         {7, 0x030, 34, 0x10, "KNumOfSnapBuffersRegRegNum"},
      {8, 0x038, 45, 0x4, "KCapturedTimerRegNum"},    {9, 0x02C, 28, 0x10, "KWidthControlRegNum"},
      {10, 0xFFE, 32, 0x10, "KRFInitRegNum"},         {18, 0x044, 32, 0x4, "KHwVersionNum"},
      {23, 0x108, 48, 0x10, "KSatNCODataCRegNum"},    {36, 0x13C, 48, 0x10, "KSatNCODataPRegNum"},
      {37, 0x180, 21, 0x10, "KSatGoldDataARegNum"},   {68, 0x1FC, 32, 0x10, "KSatRangeMigrationPRegNum"},
      {69, 0x05C, 20, 0x10, "KBSTrackingInfo"},       {83, 0x0CC, 22, 0x8, "KPowerDown"},
      {84, 0x064, 32, 0x4, "KBSTrackingHandoverCnt"}, {85, 0x0C0, 45, 0x10, "UNKNOWN"},
      {86, 0x0FC, 32, 0x10, "UNKNOWN"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(gQKX7100_RegisterDef[r.id].address, r.address) << r.id;
    EXPECT_EQ(gQKX7100_RegisterDef[r.id].bits, r.bits) << r.id;
    EXPECT_EQ(gQKX7100_RegisterDef[r.id].access, r.access) << r.id;
    EXPECT_STREQ(QKX7100_GetRegisterName(static_cast<s32>(r.id)), r.name) << r.id;
  }
  // -1 is the id stored in the placeholder rows and has its own name. "UNKNOWN" covers -2 but is
  // also the stored name of rows 85 and 86, so that text alone does not prove an id is out of
  // range.
  EXPECT_STREQ(QKX7100_GetRegisterName(-1), "reserved");
  EXPECT_STREQ(QKX7100_GetRegisterName(-2), "UNKNOWN");
}

TEST_F(Bus, ControlHighWordCarriesTheCounterBits) {
  ClearLog();
  ASSERT_EQ(QKX7100_WriteRegister(hw_, QKREG_CONTROL, 0x1, 0), 0);
  const auto w = Log(QKX_IOCTL_WRITE_REG);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].words[0], 0x000u);
  EXPECT_EQ(w[1].words[0], 0x004u);
  // The caller passed 0 for the high word, yet 0x70 goes out: the write adds these bits itself, so
  // a test that compares the whole of Control has to allow for them.
  EXPECT_EQ(w[1].words[1], 0x70u);
}

// Starting the timer takes four requests in a fixed order: both timer words first, then a read and
// a write of Control's low word.
TEST_F(Bus, TimerStartRearmsControlLowWord) {
  ASSERT_EQ(QKX7100_WriteRegister(hw_, QKREG_CONTROL, 0x3, 0), 0);
  ClearLog();
  ASSERT_EQ(QKX7100_WriteRegister(hw_, QKREG_TIMER_START, 0x1234, 0x5), 0);
  const auto all = Log();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].code, u32{QKX_IOCTL_WRITE_REG});
  EXPECT_EQ(all[0].words[0], 0x024u);
  EXPECT_EQ(all[1].words[0], 0x028u);
  EXPECT_EQ(all[1].words[1], 0x5u);
  EXPECT_EQ(all[2].code, u32{QKX_IOCTL_READ_REG});
  EXPECT_EQ(all[2].words[0], 0x000u);
  EXPECT_EQ(all[3].code, u32{QKX_IOCTL_WRITE_REG});
  EXPECT_EQ(all[3].words[0], 0x000u);
  // 0x73 is the 0x3 written before the log was cleared, read back and combined with 0x70. The bits
  // already in Control must survive the timer start.
  EXPECT_EQ(all[3].words[1], 0x73u);
  EXPECT_EQ(Reg(0x000) & 0x70u, 0x70u);
}

TEST_F(Bus, ReadsTakeTheSecondWordByWidthAndId) {
  struct Case {
    u32 id;
    std::vector<u32> addresses;
  };
  // The second word is not simply the next address. Register 8 (45 bits) has it 4 bytes on, while
  // register 23 (48 bits) has it 0x40 on, past the block of sixteen channel words. Register 37 has
  // 21 bits and needs one word.
  const Case cases[] = {{23, {0x108, 0x148}}, {8, {0x038, 0x03C}}, {5, {0x020}},
                        {16, {0x050, 0x054}}, {37, {0x180}}};
  for (const Case& c : cases) {
    ClearLog();
    // Both start at 1 so that a high word of 0 after a one-word read shows that the call cleared
    // it.
    u32 low = 1, high = 1;
    EXPECT_EQ(QKX7100_ReadRegister(hw_, c.id, &low, &high), 0);
    EXPECT_EQ(Addresses(QKX_IOCTL_READ_REG), c.addresses) << c.id;
    if (c.addresses.size() == 1) {
      EXPECT_EQ(high, 0u);
    }
  }
  u32 low = 0;
  EXPECT_EQ(QKX7100_ReadRegister(hw_, 0, &low, nullptr), EQkInvalidArgument);
}

TEST_F(Bus, WriteReportsAFailedFirstWord) {
  // The chip has no register at 0xFFE: the (only) word's write fails and says so.
  EXPECT_EQ(QKX7100_WriteRegister(hw_, 10, 1, 0), EQkInvalidArgument);
}

TEST_F(Bus, CompletionWaitFallsBackToTheStatusRecord) {
  // No snap: the status record shows 4 bytes asked, none moved: the wait failed.
  TSimDrvFaults f{};
  f.waitTimeouts = 1;
  SimDrvFaultsSet(Sim(), &f);
  u32 offset = 0, length = 0;
  EXPECT_EQ(QKX7100_BusWaitComplete(hw_, &offset, &length, 10, 0, 0), kQkHwWaitFailed);
  // A split snap gives -4104 at once.
  SimDrvFaultsSet(Sim(), &f);
  EXPECT_EQ(QKX7100_BusWaitComplete(hw_, &offset, &length, 10, 1, 0), kQkHwWaitFailed);
  EXPECT_EQ(QKX7100_BusWaitComplete(hw_, nullptr, &length, 10, 0, 0), EQkInvalidArgument);
}

// A backend that forwards to the simulator but cannot map the snap buffer.
const TQkOsDriverBackend* gSimBackend = nullptr;
// Stands in for the backend's map call and fails after clearing the address, so no mapping exists
// to be undone.
int FailingMap(int, u32, void** address) {
  *address = nullptr;
  return EQkNoMemory;
}

TEST_F(Bus, FailedMappingFreesTheDriverBuffer) {
  gSimBackend = QkOsDriverBackend();
  // The whole backend is copied and only map is replaced, so the allocate and free requests still
  // reach the simulator and its log.
  TQkOsDriverBackend failing = *gSimBackend;
  failing.map = FailingMap;
  QkOsDriverBackendOverride(&failing);
  ClearLog();
  // An arbitrary non-null start value, never dereferenced, which shows that the failed allocation
  // itself sets the pointer to null.
  u8* mapped = reinterpret_cast<u8*>(&failing);
  EXPECT_EQ(QKX7100_BusAllocateBuffer(hw_, 16384, &mapped), EQkNoMemory);
  EXPECT_EQ(mapped, nullptr);
  // The driver has already handed out its buffer when the mapping fails, so the error path must
  // give it back, exactly once.
  EXPECT_EQ(Log(QKX_IOCTL_FREE_BUFF).size(), 1u);
  // Until this call, every mapping would go through FailingMap. The checks above are EXPECTs
  // because a failed ASSERT would return from the test with the override still in place.
  QkOsDriverBackendOverride(nullptr);
  // The buffer can be had again afterwards.
  ASSERT_EQ(QKX7100_BusAllocateBuffer(hw_, 16384, &mapped), 0);
  EXPECT_NE(mapped, nullptr);
  // The hardware object keeps the same pointer as the caller, and freeing has to clear both, or
  // one would be left pointing at released memory.
  EXPECT_EQ(hw_->snapBuffer, mapped);
  EXPECT_EQ(QKX7100_BusFreeBuffer(hw_, 16384, &mapped), 0);
  EXPECT_EQ(mapped, nullptr);
  EXPECT_EQ(hw_->snapBuffer, nullptr);
}

TEST_F(Bus, RequestsCarryTheirWords) {
  ClearLog();
  EXPECT_EQ(QKX7100_BusHostGpioWrite(hw_, 513, 1), 0);
  // Starts at 7 so that the 1 checked below must come from the line just set.
  u32 v = 7;
  EXPECT_EQ(QKX7100_BusHostGpioRead(hw_, 513, &v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(QKX7100_BusReset(hw_, 2), 0);
  EXPECT_EQ(QKX7100_WriteRFControl(hw_, 0x5A), 0);
  EXPECT_EQ(QKX7100_BusReceiveCancel(hw_, 1024), 0);
  // The log is copied here, before the interrupt mask is asked for, so it holds the five calls
  // above in order. Entry 1 is the GPIO read.
  const auto log = Log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].code, u32{QKX_IOCTL_GPIO_SET});
  EXPECT_EQ(log[0].words[1], 1u);
  EXPECT_EQ(log[2].code, u32{QKX_IOCTL_RESET});
  EXPECT_EQ(log[2].words[0], 2u);
  EXPECT_EQ(log[3].words[1], 0x5Au);
  EXPECT_EQ(log[4].words[0], 1024u);
  u32 mask = 0;
  EXPECT_EQ(QKX7100_SnapAllowedInterruptsMask(hw_, &mask), 0);
  EXPECT_EQ(mask, 6u);
}

}  // namespace
