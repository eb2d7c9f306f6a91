// The maintenance thread on the process virtual clock: when aiding requests go out and when
// they are repeated, the DATA messages of a save, the refresh callbacks, the configuration
// files it writes, and the thread's own loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "common/comm/comm_mgr.h"
#include "common/file.h"
#include "common/os/os_clock.h"
#include "common/props/xml.h"
#include "common/thread.h"
#include "config/aiding/adm.h"
#include "config/aiding/almanac_defined.h"
#include "config/properties/properties.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/maintenance.h"
#include "engine/messages.h"
#include "records/agps_data.h"
#include "support/engine_context.h"
#include "support/save_faults.h"
#include "virtual_engine.h"

namespace {

// REQUEST type words of the aiding types: {request id, initial-request id}.
struct TRequestIds {
  u32 bit;
  u16 request;
  u16 initial;
};
// Either id counts as a request for its type. The last type uses the same id for both, so its
// first request looks like its repeats.
constexpr TRequestIds kIds[] = {{0x1, 0x8002, 0x8019}, {0x2, 0x8001, 0x8018},
                                {0x4, 0x8006, 0x801A}, {0x200, 0x800F, 0x801B},
                                {0x400, 0x8009, 0x801C}, {0x2000, 0x8010, 0x8010}};

// Fixture that runs maintenance passes by hand and inspects the captured messages. The engine's
// time is set to week 2300, the week StoreAlmanac gives its data, and messages sent during setup
// are dropped so that each test starts from an empty capture.
class MaintenanceTest : public VirtualEngineTest {
 protected:
  void SetUp() override {
    VirtualEngineTest::SetUp();
    if (HasFatalFailure()) return;
    // Requests and data are separate message classes, so each type is attached twice. The highest
    // id in kIds, 0x801C, is type 28 without its top bit and falls inside this range.
    for (u16 type = 1; type <= 36; ++type) {
      QkCommAttachOutgoingMessage(d_->commMgr, type, "CAPTURE", kQkMessageClassRequest);
      QkCommAttachOutgoingMessage(d_->commMgr, type, "CAPTURE", kQkMessageClassData);
    }
    ASSERT_EQ(FmInitializeHardware(d_), 0);
    ASSERT_EQ(QkAgpsSetTime(d_, TQkAgpsTime{2300, 0, 100000, 0}, 5), 0);
    engine_->ClearSent();
  }
  // Aiding types (bits) requested since the last clear.
  u32 Requested() {
    u32 types = 0;
    for (const TCapturedMessage& m : engine_->Sent()) {
      for (const TRequestIds& ids : kIds) {
        if (m.type == ids.request || m.type == ids.initial) types |= ids.bit;
      }
    }
    // Reading empties the capture, so each call covers only what went out since the last one. A
    // caller that needs the set again must keep it, as the repeat test does with its first set.
    engine_->ClearSent();
    return types;
  }
  // Runs one pass and returns the wait it asks for, in seconds. sent_ is handed to every pass of a
  // test, so what one pass records is there for the next.
  u32 Pass() {
    u32 wait = 0;
    EXPECT_EQ(QkMaintenancePass(d_, &wait, &sent_), 0);
    return wait;
  }
  void StoreAlmanac() {
    TQkAlmanacData set{};
    QkAlmanacFillDefined(&set);
    set.count = 32;
    set.valid = 1;
    set.week = 2300;  // current: no update is due for days
    // Slots with week 0 are left alone, while the others get the same week as the set itself.
    for (TQkAlmanacSlot& slot : set.slots) {
      if (slot.week != 0) slot.week = 2300;
    }
    TQkCommMessageData message{1, 2, &set};
    ASSERT_EQ(QkApgsHandleNewAlmanac(d_, EQkMsgAlmanac, 0, &message), 0);
  }

  u8 sent_ = 0;
};

TEST_F(MaintenanceTest, UnansweredRequestsRepeatOnlyAfterTheirPendingPeriod) {
  const u32 wait = Pass();
  const u32 first = Requested();
  ASSERT_NE(first & 0x1, 0u) << std::hex << first;  // nothing is stored: almanac is due
  ASSERT_NE(first & 0x2, 0u) << std::hex << first;
  EXPECT_EQ(sent_, 1);
  EXPECT_EQ(wait, 300u);  // the earliest pending deadline
  // No time has passed, so the types are still missing but their requests are pending, and nothing
  // goes out.
  Pass();
  EXPECT_EQ(Requested(), 0u);
  ASSERT_EQ(QkOsClockSleepSeconds(299), 0);
  Pass();
  EXPECT_EQ(Requested(), 0u);
  // 299 + 2 = 301 s after the first pass, just beyond the 300 s pending period, so the same set is
  // repeated.
  ASSERT_EQ(QkOsClockSleepSeconds(2), 0);
  Pass();
  EXPECT_EQ(Requested(), first);
  // The almanac is answered: only the others are asked for again.
  StoreAlmanac();
  // Pending periods restarted with the repeat, so another 301 s are needed before the unanswered
  // types come due again.
  ASSERT_EQ(QkOsClockSleepSeconds(301), 0);
  Pass();
  EXPECT_EQ(Requested(), first & ~0x1u);
}

TEST_F(MaintenanceTest, NoRequestWhileAModeSwitchOrATimeMessageWaits) {
  struct {
    u8 abort;
    u8 pendingTime;
  } cases[] = {{1, 0}, {0, 1}, {1, 1}};
  for (const auto& c : cases) {
    QkAgpsAbortSet(d_, c.abort);
    d_->pendingTimeValid = c.pendingTime;
    Pass();
    EXPECT_EQ(Requested(), 0u) << int(c.abort) << int(c.pendingTime);
    u32 pending = 0;
    AdmPendingUpdate(d_->adm, kQkMaintenanceTypes, &pending);
    EXPECT_EQ(pending, 0u);  // nothing was started, so the next pass asks at once
  }
  QkAgpsAbortSet(d_, 0);
  d_->pendingTimeValid = 0;
  // The clock has not moved since the blocked passes, so requests going out now show that those
  // passes started no pending period.
  Pass();
  EXPECT_NE(Requested(), 0u);
}

TEST_F(MaintenanceTest, NothingDueSleepsAnHour) {
  // With no type allowed, nothing can fall due, and the pass returns its longest wait seen here,
  // 3600 s.
  ASSERT_EQ(AdmSetDataTypesAllowed(d_->adm, 0), 0);
  EXPECT_EQ(Pass(), 3600u);
  EXPECT_EQ(Requested(), 0u);
  EXPECT_EQ(sent_, 0);
}

TEST_F(MaintenanceTest, SaveSendsOneDataMessagePerHeldType) {
  StoreAlmanac();
  engine_->ClearSent();
  void* almanac = nullptr;
  ASSERT_EQ(AdmGetDataPtr(d_->adm, 0x1, &almanac), 0);
  // The mask 0x2607 is the sum of the six type bits in kIds. Types without stored data produce no
  // message.
  ASSERT_EQ(FmSaveData(d_, 0x2607), 0);
  std::vector<TCapturedMessage> data;
  for (const TCapturedMessage& m : engine_->Sent()) {
    if ((m.type & kQkMessageRequest) == 0) data.push_back(m);
  }
  ASSERT_EQ(data.size(), 1u);  // only the almanac is held
  EXPECT_EQ(data[0].type, EQkMsgAlmanac);
  EXPECT_EQ(data[0].kind, 1);
  EXPECT_EQ(data[0].source, 1);
  // The message carries the data manager's own pointer, which is why it was fetched before the
  // save.
  EXPECT_EQ(data[0].pointer, almanac);
  u32 save = 0;
  AdmSaveRequired(d_->adm, 0x2607, &save);
  EXPECT_EQ(save, 0u);
}

TEST_F(MaintenanceTest, RefreshCallbacksRaiseTheirRefreshBits) {
  struct {
    u32 types;
    u32 bits;
  } cases[] = {{0x1, 0x1}, {0x2, 0x2}, {0x4, 0x4}, {0x200, 0x2}, {0x400, 0x400}};
  for (const auto& c : cases) {
    // Cleared for each case, so a bit left by the previous one cannot satisfy the check. Types 0x2
    // and 0x200 both raise bit 0x2.
    d_->refreshRequestMask = 0;
    const TQkAgpsTime now{2300, 0, 100000, 0};
    AdmRefreshData(d_->adm, c.types, &now);
    EXPECT_EQ(d_->refreshRequestMask, c.bits) << std::hex << c.types;
  }
}

TEST_F(MaintenanceTest, SavedPositionFileReadsBackAndAFailedWriteKeepsTheOldFile) {
  d_->lastPosition.latitude = 32.0853;
  d_->lastPosition.longitude = 34.7818;
  d_->lastPosition.altitude = 41.5;
  ASSERT_EQ(SaveConfgFile(d_, "lastpos", "CONFIG/INITIAL-POSITION"), 0);
  const std::string file = std::string(d_->dataFolder) + "lastpos.xml";
  const std::string before = save_faults::ReadWhole(engine_->Host(file));
  // Zeroing the position first ensures that the values compared below were read from the file.
  d_->lastPosition = {};
  ASSERT_EQ(QkXmlRead(file.c_str(), gAgpsXmlRootTagMainConfig, d_), 0);
  EXPECT_NEAR(d_->lastPosition.latitude, 32.0853, 1e-6);
  EXPECT_NEAR(d_->lastPosition.longitude, 34.7818, 1e-6);
  EXPECT_NEAR(d_->lastPosition.altitude, 41.5, 1e-6);

  // A changed latitude makes the new content differ from the old, so an overwrite would show in
  // the final comparison.
  d_->lastPosition.latitude = -10.0;
  // The hook lets no bytes through, which makes the save fail. It is set without an engine
  // argument, so it is removed right after the call to spare later writes.
  QkFileSetWriteLimitHook([](FILE*, u32, u32) -> u32 { return 0; });
  EXPECT_LT(SaveConfgFile(d_, "lastpos", "CONFIG/INITIAL-POSITION"), 0);
  QkFileSetWriteLimitHook(nullptr);
  EXPECT_EQ(save_faults::ReadWhole(engine_->Host(file)), before);
}

TEST_F(MaintenanceTest, DriftGoesToTheProductFolderOnlyWhenItIsUsable) {
  ASSERT_EQ(SaveConfgFile(d_, "drift", "CONFIG/HARDWARE/TCXO/CALIBRATION"), 0);
  EXPECT_TRUE(std::filesystem::exists(engine_->Host("/data/qk/online/drift.xml")));
  // The presence of this folder is the only thing that changes between the two saves, and it alone
  // moves the drift file there.
  std::filesystem::create_directories(engine_->Host("/productinfo"));
  ASSERT_EQ(SaveConfgFile(d_, "drift", "CONFIG/HARDWARE/TCXO/CALIBRATION"), 0);
  EXPECT_TRUE(std::filesystem::exists(engine_->Host("/productinfo/drift.xml")));
}

TEST_F(MaintenanceTest, ThreadRequestsSavesFilesAndEndsOnTheExitBit) {
  // The work bits are set before the thread starts, so it finds them without needing a signal.
  QkAgpsWordOr(d_->maintenanceRequest, kQkMaintenanceSaveTime | kQkMaintenanceLoadTiles);
  ASSERT_EQ(QkThreadStart(&d_->maintenanceThread, "MANT", maintenanceThread, 0x8000, d_, 0, 2, 3),
            0);
  ASSERT_EQ(QkOsClockSleepSeconds(10), 0);
  EXPECT_NE(Requested(), 0u);
  EXPECT_EQ(QkAgpsWordLoad(d_->maintenanceRequest), 0u);
  EXPECT_TRUE(std::filesystem::exists(
      engine_->Host(std::string(d_->dataFolder) + d_->timestampFileName + ".xml")));
  // A tile request wakes it at once; the exit bit ends it.
  ASSERT_EQ(FmLoadingNewTile(d_), 0);
  // One second is far shorter than the 300 s wait for pending requests, so the tile bit can only
  // be cleared this soon if the request woke the thread.
  ASSERT_EQ(QkOsClockSleepSeconds(1), 0);
  EXPECT_EQ(QkAgpsWordLoad(d_->maintenanceRequest) & kQkMaintenanceLoadTiles, 0u);
  // The bit must be set before the signal, or the woken thread could miss it and go back to a long
  // wait.
  QkAgpsWordOr(d_->fmState, kQkFmStateExit);
  QkThreadEventSignal(d_->maintenanceThread);
  EXPECT_EQ(QkThreadDestroy(&d_->maintenanceThread), 0);
}

}  // namespace
