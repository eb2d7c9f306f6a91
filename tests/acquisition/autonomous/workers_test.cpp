// The unaided search with its satellite groups on workers: the same measurements as on one
// thread, the abort byte seen by every worker, and the fall-back to the caller's thread.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_workers.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/blind_search.h"
#include "support/chip_snap.h"

namespace {

struct Pool {
  TQkNcfixWorkers* pool = nullptr;
  explicit Pool(int workers) {
    const TQkNcfixThresholds t = QkNcfixThresholdsDefault();
    EXPECT_EQ(QkNcfixWorkersCreate(&pool, workers, &t), 0);
    QkNcfixWorkersInstall(pool);
  }
  ~Pool() {
    QkNcfixWorkersInstall(nullptr);
    if (pool != nullptr) QkNcfixWorkersDestroy(&pool);
  }
  s32 JobsPosted() const {
    s32 total = 0;
    for (int i = 0; i < pool->count; ++i) {
      s32 id = 0;
      QkJobsExecutorGetLastJobsId(pool->executors[i], &id);
      total += id;
    }
    return total;
  }
};

}  // namespace

TEST(AutoNcfixWorkers, GroupsOnWorkersGiveTheSingleThreadMeasurements) {
  EXPECT_GE(QkNcfixWorkersFromCores(), 1);
  EXPECT_LE(QkNcfixWorkersFromCores(), 4);
  for (int seed : {3, 8}) {
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, seed));
    ASSERT_TRUE(sky);
    const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 64, 2);
    const BlindSearch one(raw, 64);
    ASSERT_EQ(one.rc, 0);
    ASSERT_GE(one.count, 3) << "seed " << seed;
    // Workers 3 cut the 32 entries 11, 11, 10 across the groups of 7; shares 0: a job per group.
    for (const auto& [workers, shares] : {std::pair{2, 1}, {3, 1}, {4, 1}, {4, 0}}) {
      const Pool pool(workers);
      ASSERT_EQ(pool.pool->count, workers);
      const int kept = QkNcfixWorkersShareSelect(shares);
      const BlindSearch many(raw, 64);
      QkNcfixWorkersShareSelect(kept);
      ASSERT_EQ(many.rc, 0);
      EXPECT_GE(pool.JobsPosted(), 2 * 13) << "the groups ran on the workers";
      ASSERT_EQ(many.count, one.count) << "seed " << seed << ", " << workers << " workers, shares " << shares;
      ASSERT_EQ(many.wanted, one.wanted);
      for (int i = 0; i < one.count; ++i) {
        EXPECT_EQ(many.results[i].svid, one.results[i].svid);
        EXPECT_EQ(many.results[i].status, one.results[i].status);
        EXPECT_EQ(many.results[i].codePhase, one.results[i].codePhase);
        EXPECT_EQ(many.results[i].doppler, one.results[i].doppler);
        EXPECT_EQ(many.results[i].snr, one.results[i].snr);
      }
    }
  }
}

// On the virtual clock a search lasts the virtual time of its 1-ms yields, and on workers it
// must last exactly as long as on one thread: the engine's later snaps are timed from it.
TEST(AutoNcfixWorkers, OnTheVirtualClockASearchOnWorkersLastsAsLongAsOnOneThread) {
  ASSERT_EQ(QkOsClockUseVirtual(), 0);
  ASSERT_EQ(QkOsClockThreadRegister("test"), 0);
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 5));
  ASSERT_TRUE(sky);
  const std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), 64, 2);
  s64 t0 = QkOsClockMonotonicNs();
  const BlindSearch one(raw, 64);
  const s64 single = QkOsClockMonotonicNs() - t0;
  ASSERT_EQ(one.rc, 0);
  EXPECT_GT(single, 0);
  for (int workers : {2, 4}) {
    const Pool pool(workers);
    t0 = QkOsClockMonotonicNs();
    const BlindSearch many(raw, 64);
    const s64 spread = QkOsClockMonotonicNs() - t0;
    ASSERT_EQ(many.rc, 0);
    EXPECT_GE(pool.JobsPosted(), 13) << "the groups ran on the workers";
    EXPECT_EQ(spread, single) << workers << " workers";
    ASSERT_EQ(many.count, one.count);
    for (int i = 0; i < one.count; ++i) {
      EXPECT_EQ(many.results[i].svid, one.results[i].svid);
      EXPECT_EQ(many.results[i].codePhase, one.results[i].codePhase);
      EXPECT_EQ(many.results[i].doppler, one.results[i].doppler);
    }
  }
  QkOsClockThreadUnregister();
  ASSERT_EQ(QkOsClockUseHost(), 0);
}

TEST(AutoNcfixWorkers, EveryWorkerHonoursTheAbortByteAndASmallPadFallsBack) {
  const Pool pool(4);
  const TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  std::vector<u8> pad(NCFIX_MemSize(&t));
  u8 abort = 1;
  for (int g = 0; g < kNcfixMaxGroups; ++g) {
    TQkNcfixGroupJob& j = pool.pool->jobs[g];
    j.request = {};
    j.request.requestedLength = 64;
    j.request.snapLength = 64;
    j.request.sampleFormat = 2;
    j.request.aiding.count = 1;
    j.request.aiding.entries[0].svid = static_cast<s8>(g + 1);
    j.main = reinterpret_cast<const TQkNcfixWork*>(pad.data());
    j.thresholds = t;
    j.matrixBytes = 8 * kNcfixBlockBytes;
    j.abort = &abort;
    j.count = 7;
  }
  // Five groups over four workers: each job sees the byte before it searches.
  EXPECT_EQ(QkNcfixWorkersRun(pool.pool, kNcfixMaxGroups), 0);
  for (int g = 0; g < kNcfixMaxGroups; ++g) {
    EXPECT_EQ(pool.pool->jobs[g].rc, EQkExitMode) << g;
    EXPECT_EQ(pool.pool->jobs[g].count, 0) << g;
  }
  // A matrix larger than a worker's pad holds is refused there, for the caller to search.
  abort = 0;
  TQkNcfixGroupJob& j = pool.pool->jobs[0];
  j.matrixBytes = NCFIX_ProfileSize(&t) + 1;
  EXPECT_EQ(QkNcfixGroupSearch(&j, pad.data(), static_cast<u32>(pad.size())), EQkNotSupported);
  // Bad pool arguments.
  EXPECT_EQ(QkNcfixWorkersCreate(nullptr, 2, &t), EQkInvalidArgument);
  TQkNcfixWorkers* none = nullptr;
  EXPECT_EQ(QkNcfixWorkersCreate(&none, 2, nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkNcfixWorkersDestroy(&none), EQkInvalidArgument);
}
