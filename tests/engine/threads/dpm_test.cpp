// The priority request table: which request is active, the levels a request's end restores,
// the learned raised level, a full table, and the flow manager's high-priority section.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/os/os_clock.h"
#include "common/event.h"
#include "common/thread.h"
#include "common/time.h"
#include "engine/dpm.h"
#include "engine/standins.h"
#include "records/agps_data.h"
#include "support/engine_context.h"
#include "virtual_engine.h"

namespace {

// Tests priority handling at two depths: most tests call the request table, monitor step and
// scheduler step directly with chosen times, and the last one runs the real threads. Client
// threads just wait for shutdown, so a level read back from one comes from the table code or from
// the test itself. The monitor step adjusts a request's raised level, and the scheduler step then
// switches the active thread between that level and its normal one. Idle overrides both, and the
// step state must be kept from call to call because holds and cycles are measured against earlier
// steps.
int Idle(TQkThread* self) {
  u8 shutdown = 0;
  while (QkThreadIsShutdownCalled(self, &shutdown) == 0 && shutdown == 0) {
    QkThreadEventWait(self, 1000000);
  }
  return 0;
}

class DpmTest : public VirtualEngineTest {
 protected:
  void SetUp() override {
    VirtualEngineTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this check keeps the
    // rest from running on a half-built engine.
    if (HasFatalFailure()) return;
    for (int i = 0; i < 6; ++i) {
      const char name[] = {'W', static_cast<char>('0' + i), '\0'};
      ASSERT_EQ(QkThreadStart(&threads_[i], name, Idle, 4096, nullptr, 0, 2, 8), 0);
    }
  }
  void TearDown() override {
    // The loop takes a reference so that the member itself is passed for destruction. The null
    // check covers a SetUp that stopped before all six threads had started.
    for (TQkThread*& t : threads_) {
      if (t != nullptr) QkThreadDestroy(&t);
    }
    VirtualEngineTest::TearDown();
  }
  u32 Level(TQkThread* t) {
    u32 level = 0;
    EXPECT_EQ(QkThreadGetPriority(t, &level), 0);
    return level;
  }
  // An index at or beyond kQkDpmSlots means that no request is active, so it must be tested before
  // it is used on the array.
  TQkThread* Active() {
    return d_->dpmActive < kQkDpmSlots ? d_->dpmRequests[d_->dpmActive].thread : nullptr;
  }

  TQkThread* threads_[6] = {};
};

TEST_F(DpmTest, TheMostImportantRequestStaysActiveAndItsEndRestoresItsLevel) {
  TQkThread* a = threads_[0];
  TQkThread* b = threads_[1];
  EXPECT_EQ(Active(), nullptr);
  // The third argument is the normal level and the last one the importance. The larger importance
  // wins, so a with 5 stays active when b arrives with 4.
  ASSERT_EQ(FmDpmStart(d_, a, 2, 0, 5), 0);
  ASSERT_EQ(FmDpmStart(d_, b, 3, 0, 4), 0);
  EXPECT_EQ(Active(), a);
  // The monitor raised a meanwhile.
  d_->dpmRequests[d_->dpmActive].raisedLevel = 5;
  ASSERT_EQ(QkThreadSetPriority(a, 5), 0);
  EXPECT_EQ(FmDpmStop(d_, a), -3);
  EXPECT_EQ(Active(), b);
  EXPECT_EQ(Level(a), 2u);
  // Its next request starts at the level it had learned.
  ASSERT_EQ(FmDpmStart(d_, a, 2, 0, 1), 0);
  EXPECT_EQ(Active(), b);
  // dpmActive points at b here, so a's entry has to be found by its thread. The state is checked
  // first because a free slot may still carry an old pointer.
  for (const TQkDpmRequest& r : d_->dpmRequests) {
    if (r.state != kQkDpmStateFree && r.thread == a) {
      EXPECT_EQ(r.raisedLevel, 5u);
    }
  }
  // A more important request takes over and puts the active thread back to normal.
  ASSERT_EQ(QkThreadSetPriority(b, 6), 0);
  ASSERT_EQ(FmDpmStart(d_, threads_[2], 2, 1, 7), 0);
  EXPECT_EQ(Active(), threads_[2]);
  EXPECT_EQ(Level(b), 3u);
}

TEST_F(DpmTest, ASixthRequestIsRefusedAndTheTableStaysUsable) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(FmDpmStart(d_, threads_[i], 2, 0, 1 + i), 0) << i;
  // Importance 9 beats all five entries, yet a full table refuses the newcomer instead of evicting
  // the least important one.
  EXPECT_EQ(FmDpmStart(d_, threads_[5], 2, 0, 9), -3);
  EXPECT_EQ(Active(), threads_[4]);
  // Updating a registered thread needs no free slot.
  EXPECT_EQ(FmDpmStart(d_, threads_[0], 2, 0, 1), 0);
  // Thread 0 is not the active one, so removing it frees a slot and leaves thread 4 active. Thread
  // 5 then fits, and its 9 takes over at once.
  EXPECT_EQ(FmDpmStop(d_, threads_[0]), -3);
  EXPECT_EQ(Active(), threads_[4]);
  EXPECT_EQ(FmDpmStart(d_, threads_[5], 2, 0, 9), 0);
  EXPECT_EQ(Active(), threads_[5]);
  EXPECT_EQ(FmDpmStart(nullptr, threads_[0], 2, 0, 1), -1);
  EXPECT_EQ(FmDpmStop(d_, nullptr), -1);
}

TEST_F(DpmTest, HighPrioritySectionMovesTheFlowManagerBetweenItsLevels) {
  d_->fmThread = threads_[0];
  ASSERT_EQ(QkThreadSetPriority(d_->fmThread, 4), 0);
  ASSERT_EQ(FmHighPriorityEnter(d_), 0);
  EXPECT_EQ(Level(d_->fmThread), 8u);
  ASSERT_EQ(FmHighPriorityExit(d_), 0);
  EXPECT_EQ(Level(d_->fmThread), 4u);
  // The fixture owns this thread and destroys it through threads_, so the engine must not keep a
  // pointer to it.
  d_->fmThread = nullptr;
}

}  // namespace

namespace {

TEST_F(DpmTest, BasePriorityIsSavedAndAppliedOnlyOutsideIdle) {
  u32 before = 0;
  ASSERT_EQ(QkThreadGetBasePriority(&before), 0);
  // If the base were already 5, the check that idle leaves it unchanged could not tell saving from
  // applying.
  ASSERT_NE(before, 5u);
  d_->idleActive = 1;
  ASSERT_EQ(FmSetBasePriority(d_, 5), 0);
  u32 base = 0;
  QkThreadGetBasePriority(&base);
  EXPECT_EQ(base, before);
  EXPECT_EQ(d_->savedBasePriority, 5u);
  d_->idleActive = 0;
  ASSERT_EQ(FmSetBasePriority(d_, 5), 0);
  QkThreadGetBasePriority(&base);
  EXPECT_EQ(base, 5u);
  EXPECT_EQ(FmSetBasePriority(nullptr, 2), -1);
  // The base priority is set without an engine argument, so it outlives this fixture and would
  // carry over into later tests.
  QkThreadSetBasePriority(before);
}

}  // namespace

namespace {

// The monitor over one second of CPU time per step: usage percent of 1000 ms.
struct Monitor {
  TQkDpmMonitorState state{};
  // CPU time starts at 1 because a reading of 0 counts as a failed read.
  u32 cpu = 1;
  u32 now = 0;
  void Second(TQkAgpsData* d, u32 usagePercent) {
    // One percent of 1000 ms is 10 ms, so a usage of 10 adds 100 ms of CPU time to the second.
    cpu += usagePercent * 10;
    now += 1000;
    ASSERT_EQ(QkDpmMonitorStep(d, &state, 0, cpu, now), 0);
  }
};

TEST_F(DpmTest, StarvedThreadRisesOneLevelPerSecondAfterTheLearningPeriodAndComfortLowersIt) {
  TQkThread* a = threads_[0];
  ASSERT_EQ(FmDpmStart(d_, a, 2, 0, 5), 0);
  const TQkDpmRequest& r = d_->dpmRequests[d_->dpmActive];
  Monitor m;
  ASSERT_EQ(QkDpmMonitorStep(d_, &m.state, 0, m.cpu, m.now), 0);  // the new request: reference
  EXPECT_EQ(d_->dpmChanged, 0);
  EXPECT_EQ(m.state.nextWaitUs, 1000000u);
  std::vector<u32> levels;
  for (int s = 0; s < 9; ++s) {
    m.Second(d_, 10);
    levels.push_back(r.raisedLevel);
  }
  // Five starved seconds, then one level per second up to CONFIG1's high level 6.
  EXPECT_EQ(levels, (std::vector<u32>{2, 2, 2, 2, 3, 4, 5, 6, 6}));
  // A failed CPU-time read decides nothing; usage within 30..70 % holds.
  ASSERT_EQ(QkDpmMonitorStep(d_, &m.state, 0, 0, m.now + 1000), 0);
  // The failed step was called without the helper, so the clock is moved on here. Otherwise the
  // next Second would step at the same time again.
  m.now += 1000;
  m.Second(d_, 50);
  EXPECT_EQ(r.raisedLevel, 6u);
  levels.clear();
  // Usage of 80 % lies above the comfort band and lowers the level at once, with no learning
  // delay: 6 falls to 5, 4, 3 and 2, then stops at the normal level.
  for (int s = 0; s < 5; ++s) {
    m.Second(d_, 80);
    levels.push_back(r.raisedLevel);
  }
  EXPECT_EQ(levels, (std::vector<u32>{5, 4, 3, 2, 2}));
  // Back at the normal level the configured learning period holds again.
  EXPECT_EQ(d_->dpmLearningNow, 5u);
  // Duty cycling only runs while the levels differ.
  m.Second(d_, 10);
  EXPECT_EQ(Level(a), 2u);
}

TEST_F(DpmTest, MonitorWaitsForeverWhileIdleAndTenSecondsWithoutARequest) {
  TQkDpmMonitorState s{};
  ASSERT_EQ(QkDpmMonitorStep(d_, &s, 1, 0, 0), 0);
  EXPECT_EQ(s.nextWaitUs, 10000000u);
  d_->idleActive = 1;
  ASSERT_EQ(QkDpmMonitorStep(d_, &s, 1, 0, 0), 0);
  // Here 0 stands for a wait without a timeout, unlike the 0 passed to QkEventWait further down,
  // which polls.
  EXPECT_EQ(s.nextWaitUs, 0u);
  EXPECT_EQ(QkDpmMonitorStep(nullptr, &s, 0, 0, 0), -1);
}

TEST_F(DpmTest, SchedulerDutyCyclesTheActiveThreadWithItsSlotPeriods) {
  TQkThread* a = threads_[0];
  ASSERT_EQ(FmDpmStart(d_, a, 2, 0, 5), 0);
  d_->dpmRequests[d_->dpmActive].raisedLevel = 5;
  // The pair is the time at the normal level and the time at the raised level, in milliseconds: 40
  // at level 2, then 160 at level 5, a cycle of 200.
  d_->dpmSlotPeriods[5] = {40, 160};
  d_->dpmToggle = 1;
  TQkDpmSchedulerState s{};
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s, 1, 0), 0);
  EXPECT_EQ(Level(a), 5u);
  EXPECT_EQ(s.nextWaitUs, 160000u);
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s, 0, 160), 0);
  EXPECT_EQ(Level(a), 2u);
  EXPECT_EQ(s.nextWaitUs, 40000u);
  // Idle stops the cycling.
  d_->idleActive = 1;
  // Request and state are set alike so that the step sees a settled idle and not an idle-off to
  // confirm. At 200 ms the thread would otherwise be due for level 5 again.
  d_->idleRequest = 1;
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s, 0, 200), 0);
  EXPECT_EQ(Level(a), 2u);
  EXPECT_EQ(s.nextWaitUs, 0u);
}

// Fixture for the idle transitions. It remembers the base priority and creates the mode-switch
// event only if the engine has none, with ownEvent_ recording who must destroy it.
class IdleTest : public VirtualEngineTest {
 protected:
  void SetUp() override {
    VirtualEngineTest::SetUp();
    if (HasFatalFailure()) return;
    QkThreadGetBasePriority(&base_);
    if (d_->modeSwitchEvent == nullptr) {
      ASSERT_EQ(QkEventCreate(&d_->modeSwitchEvent, "ModeSwitch"), 0);
      ownEvent_ = true;
    }
  }
  void TearDown() override {
    if (ownEvent_) QkEventDestroy(&d_->modeSwitchEvent);
    QkThreadSetBasePriority(base_);
    VirtualEngineTest::TearDown();
  }
  u32 Base() {
    u32 b = 0;
    QkThreadGetBasePriority(&b);
    return b;
  }
  u32 base_ = 0;
  bool ownEvent_ = false;
  TQkDpmSchedulerState s_{};
};

// Steps that follow a new idleRequest pass 1 as the third argument, and steps where only time went
// by pass 0. Times are in milliseconds, waits in microseconds.
TEST_F(IdleTest, IdleOnIsHeldTwoSecondsBeforeItApplies) {
  d_->idleMode = 0;
  d_->idleRequest = 1;
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 1, 10000), 0);
  EXPECT_EQ(d_->idleActive, 0);
  EXPECT_EQ(s_.nextWaitUs, 2000000u);
  d_->idleRequest = 0;  // idle-off within the 2 s
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 1, 11500), 0);
  // 12100 lies past 10000 + 2000, so a hold that had survived the idle-off would take effect here.
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 0, 12100), 0);
  EXPECT_EQ(d_->idleActive, 0);
  d_->idleRequest = 1;
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 1, 20000), 0);
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 0, 21999), 0);
  EXPECT_EQ(d_->idleActive, 0);
  // One millisecond of the hold is left, 22000 - 21999, and the wait shrinks to exactly that.
  EXPECT_EQ(s_.nextWaitUs, 1000u);
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 0, 22000), 0);
  EXPECT_EQ(d_->idleActive, 1);
  EXPECT_LE(Base(), 3u);
}

TEST_F(IdleTest, PriorityModeIdleOffStandsOnlyAfterTwelveQuietSeconds) {
  d_->idleMode = 0;
  d_->savedBasePriority = 5;
  QkThreadSetBasePriority(5);
  // A direct call skips the scheduler's two-second hold, so the base drops from 5 to 3
  // immediately.
  ASSERT_EQ(QkAgpsIdleOn(d_), 0);
  EXPECT_EQ(Base(), 3u);
  // Off, then on again within 12 s: idle stays on.
  d_->idleRequest = 0;
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 1, 0), 0);
  EXPECT_EQ(s_.nextWaitUs, 12000000u);
  d_->idleRequest = 1;
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 1, 5000), 0);
  EXPECT_EQ(d_->idleActive, 1);
  EXPECT_EQ(Base(), 3u);
  // Off and quiet for 12 s: the saved base priority comes back.
  d_->idleRequest = 0;
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 1, 6000), 0);
  // The quiet time counts from the second idle-off: 6000 + 12000 = 18000. The first one, at 0, was
  // cancelled at 5000.
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 0, 18000), 0);
  EXPECT_EQ(d_->idleActive, 0);
  EXPECT_EQ(Base(), 5u);
}

TEST_F(IdleTest, StandbyModeIdleRequestsStandbyAndIdleOffEndsItsWait) {
  d_->idleMode = 1;
  d_->modeRequest = 0;
  // Both words start at zero so that the bits checked below can only come from the idle-on call.
  d_->fmState = 0;
  QkAgpsAbortSet(d_, 0);
  ASSERT_EQ(QkAgpsIdleOn(d_), 0);
  EXPECT_EQ(d_->modeRequest & 0x1, 0x1u);
  EXPECT_EQ(d_->fmState & 0x400200, 0x400200u);
  EXPECT_EQ(QkAgpsAbortGet(d_), 1);
  EXPECT_EQ(d_->idleActive, 1);
  // Drains signals left by going idle, so the successful wait below proves that idle-off raised a
  // new one.
  while (QkEventWait(d_->modeSwitchEvent, 0) == 0) {
  }
  d_->idleRequest = 0;
  ASSERT_EQ(QkDpmSchedulerStep(d_, &s_, 1, 0), 0);  // standby: no 12-s confirmation
  EXPECT_EQ(d_->idleActive, 0);
  EXPECT_EQ(QkEventWait(d_->modeSwitchEvent, 0), 0);
  EXPECT_EQ(QkAgpsIdleOn(nullptr), -1);
  EXPECT_EQ(QkAgpsIdleOff(nullptr), -1);
}

TEST_F(IdleTest, ClearingTheTableRestoresTheActiveThreadAndForgetsLearnedLevels) {
  TQkThread* t = nullptr;
  ASSERT_EQ(QkThreadStart(&t, "WC", Idle, 4096, nullptr, 0, 2, 8), 0);
  ASSERT_EQ(FmDpmStart(d_, t, 2, 0, 5), 0);
  d_->dpmRequests[d_->dpmActive].raisedLevel = 6;
  QkThreadSetPriority(t, 6);
  // This forgets the learned level but keeps the request, which is why dpmActive is still a valid
  // index on the next line.
  ASSERT_EQ(FmDpmClearDecisions(d_, 1), 0);
  EXPECT_EQ(d_->dpmRequests[d_->dpmActive].raisedLevel, 2u);
  ASSERT_EQ(FmDpmClearRequestList(d_), 0);
  EXPECT_GE(d_->dpmActive, kQkDpmSlots);
  u32 level = 0;
  QkThreadGetPriority(t, &level);
  EXPECT_EQ(level, 2u);
  for (const TQkDpmRequest& r : d_->dpmRequests) EXPECT_EQ(r.state, kQkDpmStateFree);
  // This thread is local to the test, so the fixture's TearDown does not destroy it.
  QkThreadDestroy(&t);
}

// The real threads on the virtual clock: an idle-on command is applied by "DPMS" after 2 s.
TEST_F(IdleTest, SchedulerThreadAppliesAHeldIdleRequest) {
  d_->idleMode = 0;
  ASSERT_EQ(QkThreadStart(&d_->dpmsThread, "DPMS", DpmSchedulerThread, 4096, d_, 0, 7, 8), 0);
  ASSERT_EQ(QkThreadStart(&d_->dpmmThread, "DPMM", dynamicPriorityManagmentThread, 4096, d_, 0,
                          7, 8),
            0);
  // The scheduler thread reads this byte concurrently, so it is written atomically, and before the
  // signal that makes the thread look.
  std::atomic_ref<u8>(d_->idleRequest).store(1);
  QkThreadEventSignal(d_->dpmsThread);
  QkTimeSleep(1000000);
  EXPECT_EQ(std::atomic_ref<u8>(d_->idleActive).load(), 0);
  // The sleeps add up to 2.5 s, past the two-second hold, whereas the first check came after just
  // 1 s.
  QkTimeSleep(1500000);
  EXPECT_EQ(std::atomic_ref<u8>(d_->idleActive).load(), 1);
  // The exit bit goes in before the signals; a thread woken earlier would find no reason to leave
  // and wait again.
  QkAgpsWordOr(d_->fmState, kQkFmStateExit);
  QkThreadEventSignal(d_->dpmsThread);
  QkThreadEventSignal(d_->dpmmThread);
  QkThreadDestroy(&d_->dpmsThread);
  QkThreadDestroy(&d_->dpmmThread);
}

}  // namespace
