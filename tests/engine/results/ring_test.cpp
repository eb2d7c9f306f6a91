// The results ring: a full ring starts over, the given aiding list merges without repeating a
// satellite, extra measurements join only while there is room, bad counts are clamped, and
// writers on several threads publish whole entries while "OTPT" drains the ring.
#include <pthread.h>

#include <atomic>
#include <thread>

#include "common/lock.h"
#include "results_fixture.h"

namespace {

class RingTest : public ResultsTest {
 protected:
  void SetUp() override { Start(false); }
};

TEST_F(RingTest, TheThirtyFirstAppendClearsTheRingAndLeavesOneEntry) {
  for (u32 i = 0; i < 31; ++i) {
    const TQkRawResults raw = Raw(GpsTime(2300, 1000 + i), {{5, 30}});
    ASSERT_EQ(QkAgpsHandleResults(d_, &raw, nullptr, nullptr, 0), 0);
    EXPECT_EQ(d_->navInfoCount, i < 30 ? static_cast<s8>(i + 1) : 1);
  }
  EXPECT_EQ(d_->navInfoHistory[0].raw.time.seconds, 1030u);
  // The freed slots hold nothing of the old entries.
  EXPECT_EQ(d_->navInfoHistory[1].raw.count, 0);
  EXPECT_EQ(d_->navInfoHistory[29].raw.time.seconds, 0u);
}

TEST_F(RingTest, ARepeatedSatelliteReplacesItsEntryAndTheListStopsAtSixteen) {
  TQkAidingList given{};
  given.entries[given.count++] = Aid({7, 20, 0, 0x01, 100.0f});
  for (int s = 1; s <= 20; ++s) given.entries[given.count++] = Aid({s, 30, 0, 0x01, 1.0f * s});
  given.entries[given.count++] = Aid({7, 40, 0, 0x01, 777.0f});
  const TQkRawResults raw = Raw(GpsTime(2300, 10), {});
  ASSERT_EQ(QkAgpsHandleResults(d_, &raw, nullptr, &given, 0), 0);
  const TQkAidingList& kept = d_->navInfoHistory[0].aiding;
  ASSERT_EQ(kept.count, 16);
  int sevens = 0;
  for (int i = 0; i < kept.count; ++i) {
    if (kept.entries[i].svid == 7) {
      ++sevens;
      EXPECT_EQ(kept.entries[i].doppler, 777.0f);
    }
  }
  EXPECT_EQ(sevens, 1);
  EXPECT_EQ(kept.entries[0].svid, 7);  // the replaced entry keeps its place
  EXPECT_EQ(kept.entries[15].svid, 16);
}

TEST_F(RingTest, PendingExtraMeasurementsJoinWhileTrackingUpToThirtyThree) {
  TQkRawResults raw{};
  raw.time = GpsTime(2300, 50);
  for (int i = 0; i < 30; ++i) raw.measurements[raw.count++].svid = static_cast<s8>(1 + i % 32);
  d_->trackingActive = 1;
  d_->pendingExtraCount = 16;
  for (int i = 0; i < 16; ++i) d_->pendingExtra[i].svid = static_cast<s8>(17 + i);
  ASSERT_EQ(QkAgpsHandleResults(d_, &raw, nullptr, nullptr, 0), 0);
  const TQkRawResults& stored = d_->navInfoHistory[0].raw;
  EXPECT_EQ(stored.count, 33);
  EXPECT_EQ(stored.measurements[30].svid, 17);
  EXPECT_EQ(stored.measurements[32].svid, 19);
  EXPECT_EQ(d_->pendingExtraCount, 0);
  EXPECT_EQ(raw.count, 30);  // the caller's record is left alone
}

TEST_F(RingTest, ARawCountAboveTheArrayIsClampedAndANullContextRefused) {
  TQkRawResults raw = Raw(GpsTime(2300, 60), {{3, 25}});
  raw.count = 200;
  TQkNavResult nav = Nav(0, GpsTime(2300, 60));
  nav.satellitesUsed = 300;
  ASSERT_EQ(QkAgpsHandleResults(d_, &raw, &nav, nullptr, 0), 0);
  EXPECT_EQ(d_->navInfoHistory[0].raw.count, 33);
  EXPECT_EQ(d_->navInfoHistory[0].nav.satellitesUsed, 29);
  EXPECT_EQ(QkAgpsHandleResults(nullptr, &raw, &nav, nullptr, 0), -1);
}

// Three writers publish entries whose parts all carry the writer's mark while the output
// thread cycles over the ring on the virtual clock; every entry read under the lock is whole.
class RingThreadsTest : public ResultsTest {
 protected:
  void SetUp() override { Start(true); }
};

TEST_F(RingThreadsTest, WritersAndTheOutputThreadShareTheRingWithoutTornEntries) {
  d_->outputDepth = 10;
  ASSERT_EQ(QkNavOutputThreadStart(d_), 0);
  constexpr int kPerWriter = 400;
  std::atomic<int> torn{0};
  auto writer = [&](int mark) {
    for (int i = 0; i < kPerWriter; ++i) {
      const u32 seconds = 100000u * mark + i;
      TQkRawResults raw = Raw(GpsTime(2300, seconds), {{mark, 30.0f + mark}});
      TQkNavResult nav = Nav(0, GpsTime(2300, seconds), {mark});
      nav.height = mark;
      const TQkAidingList aiding = Aiding({{mark}});
      QkAgpsHandleResults(d_, &raw, &nav, &aiding, 0);
      if (i % 50 == 0) {
        QkLock(d_->sharedResults);
        for (int e = 0; e < d_->navInfoCount; ++e) {
          const TQkNavInfo& entry = d_->navInfoHistory[e];
          const int m = entry.raw.measurements[0].svid;
          if (entry.nav.svids[0] != m || entry.aiding.entries[0].svid != m ||
              entry.raw.time.seconds / 100000u != static_cast<u32>(m)) {
            ++torn;
          }
        }
        QkLockRelease(d_->sharedResults);
      }
    }
  };
  {
    std::thread a(writer, 1), b(writer, 2), c(writer, 3);
    a.join();
    b.join();
    c.join();
  }
  Sleep(3);  // the thread reports what is left
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(d_->navInfoCount, 0);
  EXPECT_LE(d_->navInfoCount, 30);
  EXPECT_FALSE(NavReports().empty());
}

}  // namespace

namespace {

TEST(OutputCycle, WithoutARingTheCycleRefusesAndWaitsASecond) {
  TQkAgpsData* d = new TQkAgpsData{};
  TQkNavOutputState state{};
  EXPECT_EQ(NavOutputCycle(d, &state), -1);
  EXPECT_EQ(state.nextWaitUs, 1000000u);
  EXPECT_EQ(NavOutputCycle(nullptr, nullptr), -1);
  delete d;
}

}  // namespace
