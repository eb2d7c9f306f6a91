// The snap service and the hardware's life cycle on the process virtual clock: snap starts on
// their grids against the simulated chip's own counter-to-time map, the aiding order, the
// waits, the recoveries from injected driver faults and the standby power steps with the
// status file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "engine/calibration.h"
#include "engine/hw_recovery.h"
#include "engine/snap_service.h"
#include "engine/status_file.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "records/agps_data.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_driver.h"
#include "support/engine_context.h"
#include "support/log_capture.h"

namespace {

class SnapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkOsClockUseVirtual(), 0);
    ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
    engine_ = std::make_unique<EngineContext>();
    ASSERT_EQ(engine_->CreateResult(), 0);
    d_ = engine_->Data();
    ASSERT_EQ(FmInitializeHardware(d_), 0);
    d_->snapRequest.tcxoDrift = 0.0f;
    d_->snapRequest.driftOffset = 0.0f;
    t0_ = TQkAgpsTime{2300, 0, 100000, 0};
    ASSERT_EQ(QkAgpsSetTime(d_, t0_, 5), 0);
    k0_ = d_->calibrationSnapshot.ticks;
    engine_->ClearSent();
  }
  void TearDown() override {
    if (buffer_ != nullptr) QkHardwareFreeBuffer(d_->hardware, kBufferBytes, &buffer_);
    engine_.reset();
    QkOsClockThreadUnregister();
    EXPECT_EQ(QkOsClockUseHost(), 0);
  }
  TSimDriver* Sim() { return SimDrvInstalled(); }
  // True GPS seconds of week at which the chip's counter reads ticks (the snapshot's pair is
  // the truth's anchor; the simulated oscillator has no error).
  double TrueSeconds(u64 ticks) {
    const double ns = SimDrvTickToNs(Sim(), static_cast<double>(ticks)) -
                      SimDrvTickToNs(Sim(), static_cast<double>(k0_));
    return t0_.seconds + ns * 1e-9;
  }
  static double Seconds(const TQkAgpsTime& t) { return t.seconds + t.nanoseconds * 1e-9; }
  // The grid rule written out: the first base + 0.68 - offset + kP (k >= 0) more than lead
  // ahead of now, with base the whole second below 1-s periods, else the period's multiple.
  static double GridStart(double now, double period, double offset, double lead) {
    const double base = period < 1.0 ? std::floor(now) : std::floor(now / period) * period;
    for (int k = 0;; ++k) {
      const double g = base + 0.68 - offset + k * period;
      if (g - now > lead) return g;
    }
  }
  // A raw snap of ms in blocks of blockMs into a mapped buffer, started on the 1-s grid.
  void RawSnap(u32 ms, u32 blockMs) {
    ASSERT_EQ(QkHardwareAllocateBuffer(d_->hardware, kBufferBytes, &buffer_), 0);
    d_->driverBuffer[0] = 0;
    d_->driverBuffer[1] = 0;
    TQkSnapRequest& r = d_->snapRequest;
    r.captureMode = kQkCaptureRaw;
    r.snapLength = ms;
    r.blockLength = blockMs;
    r.sampleRate = 1024;
    r.sampleFormat = 2;
    r.gridPeriod = 10;
    r.gridOffset = 0.0f;
    d_->currentSnapType = kQkSnapTypeNone;
    ASSERT_EQ(FmRequestSnap(d_, 1, DetectAutonomousSatellitesAidingHelper), 0);
  }
  static constexpr u32 kBufferBytes = 256 * 1024;
  u8* buffer_ = nullptr;
  static s64 Now() { return QkOsClockMonotonicNs(); }

  std::unique_ptr<EngineContext> engine_;
  TQkAgpsData* d_ = nullptr;
  TQkAgpsTime t0_{};
  u64 k0_ = 0;
};

// ---- the time grid -----------------------------------------------------------------------

TEST_F(SnapTest, ScheduledTypesStartOnTheirGridsWithTheirLeads) {
  SimDrvAdvance(Sim(), 2345678901LL);  // somewhere inside a second
  d_->snapTypeMask = (1u << 0) | (1u << 4) | (1u << 8);
  ASSERT_EQ(FmMultiCallClock(d_), 0);
  const TQkScheduledSnaps& s = d_->snapRequest.scheduled;
  const TQkSnapTiming timing = QkAgpsSnapTimingLoad(d_);
  const double computedAt = TrueSeconds(timing.ticksNow);
  struct {
    u32 type;
    double period;  // s
    double offset;  // s
    bool leadFlag;
  } rows[] = {{0, 1.0, 0.0, true}, {4, 0.1, 0.0, false}, {8, 0.1, 0.68, true}};
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.type[i], rows[i].type);
    EXPECT_EQ(s.typeCopy[i], rows[i].type);
    const TQkHwTimePoint start = s.start[i];
    const double truth = TrueSeconds(start.ticks);
    EXPECT_NEAR(Seconds(start.time), truth, 1e-6);
    const double lead = rows[i].leadFlag && d_->lateRevision != 0 ? 0.12 : 0.1;
    EXPECT_NEAR(truth, GridStart(computedAt, rows[i].period, rows[i].offset, lead), 1e-6);
    EXPECT_NEAR(s.timeToSnap[i], (truth - computedAt) * 1000.0, 1.0);
  }
  EXPECT_EQ(s.type[3], kQkSnapTypeNone);
  EXPECT_EQ(s.typeCopy[3], kQkSnapTypeNone);

  u32 index = 99;
  EXPECT_EQ(QkAgpsGetSnapTypeIndex(d_, 4, &index), 0);
  EXPECT_EQ(index, 1u);
  d_->snapRequest.scheduled.timeToSnap[1] = 0;
  EXPECT_EQ(QkAgpsGetSnapTypeIndex(d_, 4, &index), EQkGeneralError);
  EXPECT_EQ(index, 11u);
  EXPECT_EQ(QkAgpsGetSnapTypeIndex(d_, 7, &index), EQkGeneralError);
  EXPECT_EQ(index, 11u);
}

TEST(SnapInfo, TheWidenedSinglePrecisionOffsets) {
  EXPECT_EQ(SnapInfoByType[2].gridOffset, 0.7200000286102295);
  EXPECT_EQ(SnapInfoByType[3].gridOffset, 1.0199999809265137);
  EXPECT_EQ(SnapInfoByType[10].gridOffset, -0.11999999731779099);
  for (u32 t = 0; t < kQkSnapInfoRows; ++t) EXPECT_EQ(SnapInfoByType[t].type, t);
}

// ---- one raw snap end to end ---------------------------------------------------------------

TEST_F(SnapTest, ARawSnapStartsOnItsGridAndItsBlocksEndIt) {
  SimDrvAdvance(Sim(), 1500000000LL);
  const u64 before = SimDrvCounterNow(Sim());
  RawSnap(30, 10);  // three blocks
  const TQkSnapRequest& r = d_->snapRequest;
  const double start = TrueSeconds(r.snapStart.ticks);
  EXPECT_NEAR(Seconds(r.snapStart.time), start, 1e-6);
  EXPECT_NEAR(start, GridStart(TrueSeconds(before), 1.0, 0.0, 0.1), 1e-3);

  const s64 waitFrom = Now();
  for (u32 block = 0; block < 3; ++block) {
    u8* data = nullptr;
    EXPECT_EQ(FmWaitSnapCompletion(d_, 2000, &data, &d_->snapRequest, block), 0) << block;
    EXPECT_NE(data, nullptr);
  }
  // The last block ends 30 ms after the start, which lay ahead of the request.
  const double lastBlockEnd = TrueSeconds(r.snapStart.ticks) + 0.030;
  const double waited = (Now() - waitFrom) * 1e-9;
  EXPECT_GE(waited + 1e-3, lastBlockEnd - TrueSeconds(before) - 0.2);
  EXPECT_LT(waited, 1.2);
}

// ---- aiding ------------------------------------------------------------------------------

TEST_F(SnapTest, TheAidingListIsSortedByElevationAndEqualOnesKeepTheirOrder) {
  static const u16 kElevations[] = {10, 300, 300, 20, 300, 5};
  auto fill = [](TQkAgpsData* d) {
    d->snapRequest.aiding.count = 6;
    for (int i = 0; i < 6; ++i) {
      d->snapRequest.aiding.entries[i] = TQkSatAiding{};
      d->snapRequest.aiding.entries[i].svid = static_cast<s8>(i + 1);
      d->snapRequest.aiding.entries[i].elevation = kElevations[i];
    }
    return 0;
  };
  ASSERT_EQ(FmCallAiding(d_, 1, fill), 0);
  const s8 order[] = {2, 3, 5, 4, 1, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d_->snapRequest.aiding.entries[i].svid, order[i]) << i;

  LogCapture log;
  auto failing = [](TQkAgpsData*) { return -2050; };
  EXPECT_EQ(FmCallAiding(d_, 1, failing), -2050);
  EXPECT_EQ(log.Count("aC7,"), 1u);
}

// ---- waits and recovery ------------------------------------------------------------------

TEST_F(SnapTest, TheFirstCancelledWaitEndsTheSnapAndTheNextReportsTheCancel) {
  RawSnap(100, 0);
  ASSERT_EQ(QkHardwareSnapCancel(d_->hardware, 0, nullptr), 0);
  d_->snapCancelled = 0;
  u8* block = nullptr;
  EXPECT_EQ(FmWaitSnapCompletion(d_, 2000, &block, &d_->snapRequest, 0), 0);
  EXPECT_EQ(d_->snapCancelled, 1);
  EXPECT_EQ(FmWaitSnapCompletion(d_, 2000, &block, &d_->snapRequest, 0), EQkCanceled);
}

TEST_F(SnapTest, RecoveryByCause) {
  struct {
    const char* name;
    int error;
    const char* cause;
    const char* status;
    int result;
  } cases[] = {
      // The chip's own handling resets the correlator with the oscillator counter running:
      // an overrun or a wait failure is recovered in place; a timer roundup always ends in
      // the engine's reset and a mode exit.
      {"TimerRoundup", kQkHwCounterFailure, "Timer Roundup", "Handle WatchDog !", EQkExitMode},
      {"Overrun", kQkHwDriverOverrun, "Driver Overrun", "Handle Overrun !", 0},
      {"Watchdog", kQkHwWaitFailed, "Hardware Watchdog", "Handle WatchDog !", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    engine_->ClearSent();
    QkAgpsAbortSet(d_, 0);
    d_->hardwareReset = 0;
    d_->snapCancelled = 0;
    EXPECT_EQ(FmHardwareRecovery(d_, c.error), c.result);
    EXPECT_EQ(log.Count(std::string("d6,") + c.cause + ","), 1u);
    bool sent = false;
    for (const auto& m : engine_->Sent(EQkMsgStatus)) sent |= m.text.rfind(c.status, 0) == 0;
    EXPECT_TRUE(sent);
    EXPECT_EQ(d_->hardwareReset, 1);
    EXPECT_EQ(QkAgpsAbortGet(d_), c.result == EQkExitMode ? 1 : 0);
  }
  // A cancelled snap is named so and sends no status.
  engine_->ClearSent();
  LogCapture log;
  d_->snapCancelled = 1;
  FmHardwareRecovery(d_, kQkHwWaitFailed);
  EXPECT_EQ(log.Count("d6,snap cancel,"), 1u);
  EXPECT_TRUE(engine_->Sent(EQkMsgStatus).empty());
  EXPECT_EQ(d_->snapCancelled, 0);
}

TEST_F(SnapTest, AResumeRunsTheWakeUpHandlingWithoutTouchingTheStatusFile) {
  d_->positionUnknown = 0;
  d_->calibrationPoint = TQkHwTimePoint{123, TQkAgpsTime{2300, 0, 5, 0}};
  TSimDrvFaults faults{};
  faults.resumePending = true;
  SimDrvFaultsSet(Sim(), &faults);
  TQkSnapRequest r{};
  u8* block = nullptr;
  EXPECT_EQ(FmWaitSnapCompletion(d_, 100, &block, &r, 0), EQkSystemResumes);
  EXPECT_EQ(d_->positionUnknown, 1);
  EXPECT_EQ(d_->resumed, 1);
  EXPECT_EQ(QkAgpsAbortGet(d_), 1);
  EXPECT_EQ(d_->wakeupActive, 0);
  EXPECT_EQ(d_->fmState & kQkFmStateResuming, 0u);
  // The point was cleared and the reset after the suspend made a new one from the clock.
  EXPECT_NE(u64{d_->calibrationPoint.ticks}, 123u);
  bool sr = false;
  for (const auto& m : engine_->Sent(EQkMsgStatus)) sr |= m.text.rfind("SR", 0) == 0;
  EXPECT_TRUE(sr);
  s32 value = 0;
  EXPECT_EQ(QkStatusFileRead(&value), EQkFileNotFound);
}

TEST_F(SnapTest, TwentyFailedResetsAfterASuspendLeaveAnUnknownTime) {
  TSimDrvFaults faults{};
  faults.counterStuck = true;  // every reset fails at the oscillator start
  SimDrvFaultsSet(Sim(), &faults);
  LogCapture log;
  const s64 before = Now();
  EXPECT_EQ(FmRecoveryAfterSuspend(d_), 0);
  EXPECT_EQ(log.Count("aD7,"), 20u);
  EXPECT_EQ(log.Count("aD6"), 1u);
  u32 ms = 0;
  QkTimeOffsetGetMS(&d_->timeUncertainty, &ms);
  EXPECT_EQ(ms, 3000u);
  EXPECT_GE(Now() - before, 20 * 200000000LL);  // virtual time, not wall time
  EXPECT_EQ(d_->modeRequest & kQkModeRequestReleaseExecutors, kQkModeRequestReleaseExecutors);
}

TEST_F(SnapTest, AStuckCounterGivesTheTimerRoundupAndNeverHangs) {
  TSimDrvFaults faults{};
  faults.counterStuck = true;
  SimDrvFaultsSet(Sim(), &faults);
  struct {
    const char* name;
    int (*call)(TQkAgpsData*);
  } cases[] = {
      {"OneSnap", [](TQkAgpsData* d) { return FmRequestSnap(d, 1, nullptr); }},
      {"Scheduled", [](TQkAgpsData* d) { return FmMultiCallClock(d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->ClearSent();
    d_->timerRoundup = 0;
    d_->currentSnapType = kQkSnapTypeNone;
    d_->snapTypeMask = 1u << 4;
    EXPECT_EQ(c.call(d_), kQkHwCounterFailure);
    EXPECT_EQ(d_->timerRoundup, 1);
    const auto notes = engine_->Sent(EQkMsgNotification);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, kQkNotifClockFailed);
    u32 flags = 0;
    QkLogFlagsGet(&flags);
    EXPECT_EQ(flags & kQkLogFlagFlushSuspended, 0u);  // resumed on the failure's way out
  }
  // The recovery's reset cannot calibrate on a stuck counter: it gives up with an error.
  const int rc = FmHardwareRecovery(d_, kQkHwCounterFailure);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, EQkExitMode);
  EXPECT_EQ(d_->hardwareReset, 1);
}

TEST_F(SnapTest, HardwareTimeReadsThroughThePointOnlyOnceSynchronised) {
  // The point stands 50 s after the snapshot's time for the same count.
  d_->calibrationPoint = d_->calibrationSnapshot;
  d_->calibrationPoint.time.seconds += 50;
  SimDrvAdvance(Sim(), 3000000000LL);
  for (u8 sync : {0, 1}) {
    d_->timeSync = sync;
    TQkAgpsTime t{};
    ASSERT_EQ(QkFmGetHardwareTime(d_, &t), 0);
    const double truth = TrueSeconds(SimDrvCounterNow(Sim())) + (sync != 0 ? 50.0 : 0.0);
    EXPECT_NEAR(Seconds(t), truth, 1e-6) << int(sync);
    EXPECT_EQ(d_->lastHardwareTime.seconds, t.seconds);
  }
  // A stuck counter falls back to the engine clock after the recovery failed.
  TSimDrvFaults faults{};
  faults.counterStuck = true;
  SimDrvFaultsSet(Sim(), &faults);
  TQkAgpsTime t{};
  EXPECT_LT(QkFmGetHardwareTime(d_, &t), 0);
  TQkAgpsTime clock{};
  QkTimeSystemGet(&clock);
  EXPECT_NEAR(Seconds(t) + t.week * 604800.0, Seconds(clock) + clock.week * 604800.0, 1.0);
}

// ---- power ---------------------------------------------------------------------------------

TEST_F(SnapTest, StandbyPowerStepsWriteTheStatusFile) {
  SimDrvLogClear(Sim());
  s32 value = 0;
  ASSERT_EQ(FmHardwarePowerOff(d_), 0);
  ASSERT_EQ(QkStatusFileRead(&value), 0);
  EXPECT_EQ(value, kQkStatusPowerOffOk);
  ASSERT_EQ(FmHardwarePowerOn(d_), 0);
  ASSERT_EQ(QkStatusFileRead(&value), 0);
  EXPECT_EQ(value, kQkStatusPowerOnOk);
  bool off = false, on = false;
  for (u32 i = 0; i < SimDrvLogCount(Sim()); ++i) {
    TSimDrvLogEntry e{};
    SimDrvLogAt(Sim(), i, &e);
    const std::string name = SimDrvCommandName(e.code);
    off |= name.find("POWER_OFF") != std::string::npos;
    on |= name.find("POWER_ON") != std::string::npos;
  }
  EXPECT_TRUE(off);
  EXPECT_TRUE(on);
  EXPECT_EQ(d_->idleOnExecuted, 1u);
  EXPECT_EQ(d_->idleOffExecuted, 1u);

  // A refused power-on: 1004 and the error.
  const s32 handle = d_->hardware->driverHandle;
  d_->hardware->driverHandle = 977;
  EXPECT_LT(FmHardwarePowerOn(d_), 0);
  d_->hardware->driverHandle = handle;
  ASSERT_EQ(QkStatusFileRead(&value), 0);
  EXPECT_EQ(value, kQkStatusPowerOnFailed);
}

TEST_F(SnapTest, TheStatusFileIsWrittenWholeAndNotExecutable) {
  ASSERT_EQ(SetLibgpsFlag(kQkStatusStopped), 0);
  ASSERT_EQ(SetFlag(kQkStatusCrash), 0);
  s32 value = 0;
  ASSERT_EQ(QkStatusFileRead(&value), 0);
  EXPECT_EQ(value, kQkStatusCrash);
  struct stat st {};
  ASSERT_EQ(::stat(engine_->Host(kQkStatusFilePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 4);
}

}  // namespace
