// The strip job slots: their layout as the job handlers of both mode families read it, and how
// a slot is taken and found again.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "common/jobs_executor.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"

namespace {

TEST(StripJobSlots, LayoutSharedByTheJobs) {
  EXPECT_EQ(sizeof(TQkStripJobSlot), 53332u);
  EXPECT_EQ(offsetof(TQkStripJobSlot, snapTime), 24u);
  EXPECT_EQ(offsetof(TQkStripJobSlot, strip), 36u);
  // The strip holds 104 blocks of 512 bytes, i.e. 26,624 gate values.
  EXPECT_EQ(sizeof(TQkStripJobSlot::strip), 104u * 512u);
  EXPECT_EQ(sizeof(TQkStripJobSlot::strip) / sizeof(s16), 26624u);
  EXPECT_EQ(offsetof(TQkStripJobSlot, range), 36u + 53248u);
}

TEST(StripJobSlots, TakeFindAndExhaust) {
  auto d = std::make_unique<TQkAgpsData>();
  TQkStripJobSlot* slots = d->modeSteps.stripJobs;
  // A slot handed back dirty is cleared when it is taken again.
  slots[0].svid = 9;
  slots[0].blockCount = 77;
  ASSERT_EQ(GetJobIndex(d.get(), 9, 1), -1) << "a free slot is not the satellite's";
  ASSERT_EQ(GetJobIndex(d.get(), 0, 0), 0);
  EXPECT_EQ(slots[0].job.state, EQkJobStateReserved);
  EXPECT_EQ(slots[0].blockCount, 0);
  slots[0].svid = 9;

  for (int i = 1; i < 18; ++i) {
    ASSERT_EQ(GetJobIndex(d.get(), 0, 0), i);
    slots[i].svid = static_cast<u8>(i + 10);
  }
  EXPECT_EQ(GetJobIndex(d.get(), 0, 0), -1) << "all 18 busy";
  EXPECT_EQ(GetJobIndex(d.get(), 9, 1), 0);
  EXPECT_EQ(GetJobIndex(d.get(), 27, 1), 17);
  EXPECT_EQ(GetJobIndex(d.get(), 33, 1), -1);
  EXPECT_EQ(GetJobIndex(d.get(), 0, 1), -1);

  // A slot the executor handed back (state 0) is free again; queued ones stay busy.
  slots[5].job.state = EQkJobStateQueued;
  slots[7].job.state = EQkJobStateFree;
  EXPECT_EQ(GetJobIndex(d.get(), 15, 1), 5);
  EXPECT_EQ(GetJobIndex(d.get(), 0, 0), 7);
  EXPECT_EQ(GetJobIndex(nullptr, 0, 0), -1);
}

}  // namespace
