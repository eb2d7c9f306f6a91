// The priority request table: which request is active, the levels a request's end restores,
// the learned raised level, a full table, and the flow manager's high-priority section.
#include <gtest/gtest.h>

#include <memory>

#include "common/os/os_clock.h"
#include "common/thread.h"
#include "engine/standins.h"
#include "records/agps_data.h"
#include "support/engine_context.h"
#include "virtual_engine.h"

namespace {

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
    if (HasFatalFailure()) return;
    for (int i = 0; i < 6; ++i) {
      const char name[] = {'W', static_cast<char>('0' + i), '\0'};
      ASSERT_EQ(QkThreadStart(&threads_[i], name, Idle, 4096, nullptr, 0, 2, 8), 0);
    }
  }
  void TearDown() override {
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
  TQkThread* Active() {
    return d_->dpmActive < kQkDpmSlots ? d_->dpmRequests[d_->dpmActive].thread : nullptr;
  }

  TQkThread* threads_[6] = {};
};

TEST_F(DpmTest, TheMostImportantRequestStaysActiveAndItsEndRestoresItsLevel) {
  TQkThread* a = threads_[0];
  TQkThread* b = threads_[1];
  EXPECT_EQ(Active(), nullptr);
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
  EXPECT_EQ(FmDpmStart(d_, threads_[5], 2, 0, 9), -3);
  EXPECT_EQ(Active(), threads_[4]);
  // Updating a registered thread needs no free slot.
  EXPECT_EQ(FmDpmStart(d_, threads_[0], 2, 0, 1), 0);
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
  d_->fmThread = nullptr;
}

}  // namespace

namespace {

TEST_F(DpmTest, BasePriorityIsSavedAndAppliedOnlyOutsideIdle) {
  u32 before = 0;
  ASSERT_EQ(QkThreadGetBasePriority(&before), 0);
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
  QkThreadSetBasePriority(before);
}

}  // namespace
