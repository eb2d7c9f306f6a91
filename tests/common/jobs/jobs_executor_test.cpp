// Jobs executor: ring order against a reference model, the worker, cancel, the waits,
// back-pressure, owners, priorities and destroy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/jobs_executor.h"
#include "common/result_codes.h"
#include "common/thread.h"

namespace {

using namespace std::chrono_literals;

struct Job {
  TQkJobDescriptor d;  // first, as in every job record
  int index;
};

// Handler context: records the jobs run and lets a test hold handlers at a gate.
struct Recorder {
  std::mutex m;
  std::vector<int> ran;            // job indices in the order their handlers ran
  std::atomic<int> permits{1 << 30};  // handlers that may finish; each takes one
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  std::atomic<int> endedByCancel{0};
  std::atomic<bool> pollCancel{false};
  void* lastPad = nullptr;
  u32 lastPadSize = 0;
};

int RecordingHandler(void* context, TQkJobDescriptor* job, void* pad, u32 padSize) {
  Recorder* r = static_cast<Recorder*>(context);
  {
    std::lock_guard<std::mutex> g(r->m);
    r->ran.push_back(reinterpret_cast<Job*>(job)->index);
    r->lastPad = pad;
    r->lastPadSize = padSize;
  }
  ++r->running;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (r->pollCancel && QkJobCancelGet(job)) {
      ++r->endedByCancel;
      break;
    }
    int p = r->permits.load();
    if (p > 0 && r->permits.compare_exchange_weak(p, p - 1)) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  if (pad != nullptr) std::memset(pad, 0xA5, padSize);  // handlers own the pad while they run
  --r->running;
  ++r->finished;
  return 0;
}

void Fill(Job& j, int index, u8 type) {
  j.d = {};
  j.index = index;
  j.d.type = type;
  j.d.priority = 3;
  j.d.state = EQkJobStateQueued;
}

// Waits up to `limit` for `cond`.
template <typename C>
bool Eventually(C&& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

u8 Waiters(TQkJobsExecutor* ex) {
  QkLock(ex->lock);
  const u8 n = ex->waiters;
  QkLockRelease(ex->lock);
  return n;
}

struct Executor {
  TQkJobsExecutor* ex = nullptr;
  Recorder rec;
  Executor(u32 capacity, bool withThread, u32 padSize = 64) {
    EXPECT_EQ(QkJobsExecutorCreate(&ex, capacity, nullptr, nullptr), 0);
    for (u32 t = 0; t < 3; ++t) {
      EXPECT_EQ(QkJobsExecutorSetHandler(ex, t, RecordingHandler, &rec, padSize, 8, 0, 0), 0);
    }
    EXPECT_EQ(QkJobsExecutorStart(ex, 0, withThread ? 0 : 1, "JTST", 3, 8), 0);
  }
  ~Executor() {
    rec.permits = 1 << 30;
    EXPECT_EQ(QkJobsExecutorDestroy(&ex), 0);
    EXPECT_EQ(ex, nullptr);
  }
  u32 Held() {
    u32 n = 0;
    EXPECT_EQ(QkJobsExecutorGetNumJobInQ(ex, &n), 0);
    return n;
  }
};

// Posts a (index 1) and b (index 2) with handlers held at the gate and waits until a runs.
void PostTwoHoldingTheFirst(Executor& e, Job& a, u8 typeA, Job& b, u8 typeB) {
  e.rec.permits = 0;
  Fill(a, 1, typeA);
  Fill(b, 2, typeB);
  ASSERT_EQ(QkJobsExecutorAdd(e.ex, &a.d), 0);
  ASSERT_EQ(QkJobsExecutorAdd(e.ex, &b.d), 0);
  ASSERT_TRUE(Eventually([&] { return QkJobStateGet(&a.d) == EQkJobStateRunning; }));
}

// ---- the ring against a plain deque ---------------------------------------------------

struct ModelEntry {
  int index;
  bool alive;  // false: set to state 0 while held, dropped when it reaches the head
};

void CheckRing(TQkJobsExecutor* ex, const std::deque<ModelEntry>& model, std::array<Job, 48>& jobs,
               const char* where) {
  ASSERT_EQ(ex->count, model.size()) << where;
  ASSERT_EQ(ex->tail, (ex->head + model.size()) % ex->capacity) << where;
  for (u32 i = 0; i < ex->capacity; ++i) {
    const u32 slot = (ex->head + i) % ex->capacity;
    if (i < model.size()) {
      const Job& j = jobs[static_cast<size_t>(model[i].index)];
      ASSERT_EQ(ex->ring[slot], &j.d) << where << " position " << i;
      ASSERT_EQ(QkJobStateGet(&j.d), model[i].alive ? EQkJobStateQueued : EQkJobStateFree)
          << where;
    } else {
      ASSERT_EQ(ex->ring[slot], nullptr) << where << " free slot " << slot;
    }
  }
}

void RunModelSeries(u32 capacity, u32 seed) {
  Executor e(capacity, false);
  std::array<Job, 48> jobs{};
  std::array<bool, 48> inRing{};
  std::deque<ModelEntry> model;
  std::mt19937 rng(seed);
  s32 expectedId = 0;
  int lastAdded = -1;
  size_t expectedRuns = 0;
  int wrapped = 0, fullCompactions = 0;

  auto compact = [&] {
    std::deque<ModelEntry> kept;
    for (const ModelEntry& m : model) {
      if (m.alive) kept.push_back(m);
      else inRing[static_cast<size_t>(m.index)] = false;
    }
    model.swap(kept);
  };
  auto kill = [&](size_t pos) {
    model[pos].alive = false;
    if (model.size() == capacity) ++fullCompactions;
  };

  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 100);
    const char* name = "";
    if (op < 42) {
      name = "add";
      int idx = -1;
      for (int k = 0; k < 48; ++k) {
        const int c = static_cast<int>((rng() + static_cast<u32>(k)) % 48);
        if (!inRing[static_cast<size_t>(c)]) { idx = c; break; }
      }
      if (idx < 0) continue;
      Job& j = jobs[static_cast<size_t>(idx)];
      Fill(j, idx, static_cast<u8>(rng() % 3));
      const int rc = QkJobsExecutorAdd(e.ex, &j.d);
      if (model.size() == capacity) {
        ASSERT_EQ(rc, EQkTableFull) << step;
        ASSERT_EQ(QkJobStateGet(&j.d), EQkJobStateFree);
      } else {
        ASSERT_EQ(rc, 0) << step;
        ASSERT_EQ(j.d.id, ++expectedId);
        model.push_back({idx, true});
        inRing[static_cast<size_t>(idx)] = true;
        lastAdded = idx;
      }
    } else if (op < 66) {
      name = "run";
      ASSERT_EQ(QkJobsExecutorRunNextJob(e.ex), 0);
      if (!model.empty()) {
        const ModelEntry front = model.front();
        model.pop_front();
        inRing[static_cast<size_t>(front.index)] = false;
        if (front.alive) {
          ++expectedRuns;
          ASSERT_EQ(e.rec.ran.size(), expectedRuns) << step;
          ASSERT_EQ(e.rec.ran.back(), front.index) << step;
        }
        ASSERT_EQ(QkJobStateGet(&jobs[static_cast<size_t>(front.index)].d), EQkJobStateFree);
      }
      ASSERT_EQ(e.rec.ran.size(), expectedRuns) << step;
    } else if (op < 78) {
      name = "remove by id";
      if (model.empty()) {
        ASSERT_EQ(QkJobsExecutorRemove(e.ex, 1), EQkNotFound);
        continue;
      }
      const size_t pos = rng() % model.size();
      ASSERT_EQ(QkJobsExecutorRemove(e.ex, jobs[static_cast<size_t>(model[pos].index)].d.id), 0);
      kill(pos);
      compact();
    } else if (op < 82) {
      name = "remove unknown id";
      ASSERT_EQ(QkJobsExecutorRemove(e.ex, 0x7FFF0000), EQkNotFound);
    } else if (op < 92) {
      name = "search and remove";
      s32 id = 0;
      ASSERT_EQ(QkJobsExecutorSearchAndRemove(e.ex, EQkJobStateQueued, &id), 0);
      size_t pos = model.size();
      for (size_t i = 0; i < model.size(); ++i) {
        if (model[i].index == lastAdded && model[i].alive) pos = i;
      }
      if (pos == model.size()) {
        ASSERT_EQ(id, -1) << step;
      } else {
        ASSERT_EQ(id, expectedId) << step;
        kill(pos);
        compact();
      }
    } else if (op < 96) {
      name = "state 0 without compaction";
      std::vector<size_t> alive;
      for (size_t i = 0; i < model.size(); ++i) if (model[i].alive) alive.push_back(i);
      if (alive.empty()) continue;
      const size_t pos = alive[rng() % alive.size()];
      QkJobStateSet(&jobs[static_cast<size_t>(model[pos].index)].d, EQkJobStateFree);
      model[pos].alive = false;
    } else if (op < 99) {
      name = "compact (remove state 1)";
      ASSERT_EQ(QkJobsExecutorRemoveJobs(e.ex, EQkJobStateReserved), 0);
      if (model.size() == capacity && std::any_of(model.begin(), model.end(),
                                                  [](const ModelEntry& m) { return !m.alive; })) {
        ++fullCompactions;
      }
      compact();
    } else {
      name = "remove all queued";
      ASSERT_EQ(QkJobsExecutorRemoveJobs(e.ex, EQkJobStateQueued), 0);
      for (ModelEntry& m : model) m.alive = false;
      compact();
    }
    if (e.ex->tail < e.ex->head && !model.empty()) ++wrapped;
    CheckRing(e.ex, model, jobs, name);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The series must have exercised what it is for.
  if (capacity > 1) {
    EXPECT_GT(wrapped, 0) << capacity;
  }
  EXPECT_GT(fullCompactions, 0) << capacity;
  EXPECT_GT(expectedRuns, 100u);
}

}  // namespace

TEST(JobsExecutor, RingMatchesDequeModel) {
  for (u32 capacity : {1u, 4u, 5u, 18u}) {
    for (u32 seed : {1u, 7u, 2024u}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " seed " << seed);
      RunModelSeries(capacity, seed);
      if (HasFatalFailure()) return;
    }
  }
}

// A full ring compacted after removals: head == tail both before (full) and after.
TEST(JobsExecutor, FullRingRules) {
  Executor e(4, false);
  std::array<Job, 6> jobs{};
  for (int i = 0; i < 4; ++i) {
    Fill(jobs[static_cast<size_t>(i)], i, 1);
    ASSERT_EQ(QkJobsExecutorAdd(e.ex, &jobs[static_cast<size_t>(i)].d), 0);
  }
  ASSERT_EQ(QkJobsExecutorRunNextJob(e.ex), 0);  // head 1, three held
  Fill(jobs[4], 4, 1);
  ASSERT_EQ(QkJobsExecutorAdd(e.ex, &jobs[4].d), 0);  // full again, wrapped: head 1, tail 1
  ASSERT_EQ(e.ex->head, e.ex->tail);
  // Compaction of a full ring with no hole keeps it full.
  ASSERT_EQ(QkJobsExecutorRemoveJobs(e.ex, EQkJobStateReserved), 0);
  EXPECT_EQ(e.Held(), 4u);
  // Removing the second of four keeps the order of the other three.
  ASSERT_EQ(QkJobsExecutorRemove(e.ex, jobs[2].d.id), 0);
  EXPECT_EQ(e.Held(), 3u);
  EXPECT_EQ(QkJobStateGet(&jobs[2].d), EQkJobStateFree);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(QkJobsExecutorRunNextJob(e.ex), 0);
  EXPECT_EQ(e.rec.ran, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(QkJobsExecutorIsEmpty(e.ex), 1);
}

// ---- bad input -------------------------------------------------------------------------

TEST(JobsExecutor, RefusesBadJobsAndTypes) {
  Executor e(4, false);
  Recorder other;
  EXPECT_EQ(QkJobsExecutorSetHandler(e.ex, 21, RecordingHandler, &other, 8, 8, 0, 0),
            EQkOutOfBounds);
  EXPECT_EQ(QkJobsExecutorSetHandler(e.ex, 5, RecordingHandler, nullptr, 8, 8, 0, 0),
            EQkNullPointer);
  // The pad was sized at start: a larger need afterwards cannot be met.
  EXPECT_EQ(QkJobsExecutorSetHandler(e.ex, 5, RecordingHandler, &other, 65, 8, 0, 0),
            EQkInSufficientWorkPadSize);

  struct Case { u8 type; u8 state; };
  for (Case c : {Case{21, 2}, Case{255, 2}, Case{1, 0}, Case{1, 1}, Case{1, 3}}) {
    Job j;
    Fill(j, 0, c.type);
    j.d.state = c.state;
    EXPECT_EQ(QkJobsExecutorAdd(e.ex, &j.d), EQkOutOfBounds) << int(c.type) << "," << int(c.state);
    EXPECT_EQ(QkJobStateGet(&j.d), EQkJobStateFree);
    EXPECT_EQ(e.Held(), 0u);
  }
  EXPECT_EQ(QkJobsExecutorAdd(e.ex, nullptr), EQkNullPointer);
  EXPECT_EQ(QkJobsExecutorAdd(nullptr, nullptr), EQkNullPointer);
  EXPECT_EQ(QkJobsExecutorIsEmpty(nullptr), 1);
  TQkJobsExecutor* none = nullptr;
  EXPECT_EQ(QkJobsExecutorCreate(&none, 0, nullptr, nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkJobsExecutorCreate(nullptr, 4, nullptr, nullptr), EQkNullPointer);
  EXPECT_EQ(QkJobsExecutorDestroy(&none), EQkNullPointer);

  // A type without a handler is taken off the ring without running.
  Job j;
  Fill(j, 9, 7);
  ASSERT_EQ(QkJobsExecutorAdd(e.ex, &j.d), 0);
  ASSERT_EQ(QkJobsExecutorRunNextJob(e.ex), 0);
  EXPECT_EQ(e.Held(), 0u);
  EXPECT_TRUE(e.rec.ran.empty());
  EXPECT_EQ(QkJobStateGet(&j.d), EQkJobStateFree);

  // A head job re-reserved or retyped after it was queued is dropped, not spun on.
  Job a, b;
  Fill(a, 1, 1);
  Fill(b, 2, 1);
  ASSERT_EQ(QkJobsExecutorAdd(e.ex, &a.d), 0);
  ASSERT_EQ(QkJobsExecutorAdd(e.ex, &b.d), 0);
  QkJobStateSet(&a.d, EQkJobStateReserved);
  b.d.type = 30;
  ASSERT_EQ(QkJobsExecutorRunNextJob(e.ex), 0);
  ASSERT_EQ(QkJobsExecutorRunNextJob(e.ex), 0);
  EXPECT_EQ(e.Held(), 0u);
  EXPECT_TRUE(e.rec.ran.empty());
  EXPECT_EQ(QkJobStateGet(&a.d), EQkJobStateReserved);  // its owner's again
  EXPECT_EQ(QkJobStateGet(&b.d), EQkJobStateFree);

  // Corrupt indices: -8 and the ring untouched.
  e.ex->head = 4;
  EXPECT_EQ(QkJobsExecutorRunNextJob(e.ex), EQkOutOfBounds);
  e.ex->head = 0;
}

// ---- the worker ---------------------------------------------------------------------

TEST(JobsExecutor, FifthAddRefusedAndFourRunInIdOrder) {
  std::array<Job, 5> jobs{};
  Executor e(4, true);
  // Holding the (recursive) executor lock keeps the worker from taking any job.
  ASSERT_EQ(QkLock(e.ex->lock), 0);
  for (int i = 0; i < 4; ++i) {
    Fill(jobs[static_cast<size_t>(i)], i, static_cast<u8>(i % 3));
    ASSERT_EQ(QkJobsExecutorAdd(e.ex, &jobs[static_cast<size_t>(i)].d), 0);
  }
  Fill(jobs[4], 4, 0);
  EXPECT_EQ(QkJobsExecutorAdd(e.ex, &jobs[4].d), EQkTableFull);
  EXPECT_EQ(QkJobStateGet(&jobs[4].d), EQkJobStateFree);
  ASSERT_EQ(QkLockRelease(e.ex->lock), 0);
  ASSERT_TRUE(Eventually([&] { return QkJobsExecutorIsEmpty(e.ex) == 1; }));
  EXPECT_EQ(e.rec.ran, (std::vector<int>{0, 1, 2, 3}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(jobs[static_cast<size_t>(i)].d.id, i + 1);
}

TEST(JobsExecutor, StaleHeadJobIsDroppedAndStillSignals) {
  Job a, b;
  Executor e(4, true);
  Fill(a, 1, 1);
  Fill(b, 2, 1);
  ASSERT_EQ(QkLock(e.ex->lock), 0);
  ASSERT_EQ(QkJobsExecutorAdd(e.ex, &a.d), 0);
  ASSERT_EQ(QkJobsExecutorAdd(e.ex, &b.d), 0);
  QkJobStateSet(&a.d, EQkJobStateFree);  // as when a re-posting of it was refused
  ASSERT_EQ(QkLockRelease(e.ex->lock), 0);
  EXPECT_EQ(QkEventWait(e.ex->doneEvent, 2000000), 0);  // signalled for the dropped one
  EXPECT_EQ(QkEventWait(e.ex->doneEvent, 2000000), 0);
  ASSERT_TRUE(Eventually([&] { return QkJobsExecutorIsEmpty(e.ex) == 1; }));
  EXPECT_EQ(e.rec.ran, (std::vector<int>{2}));
}

TEST(JobsExecutor, CancelEndsAPollingHandler) {
  Job a, b;
  Executor e(4, true);
  e.rec.pollCancel = true;
  PostTwoHoldingTheFirst(e, a, 1, b, 2);
  if (HasFatalFailure()) return;
  // Wait type 20 only cancels (here: nothing, cancel type 20) and returns at once.
  EXPECT_EQ(QkJobsExecutorWaitForJobs(e.ex, kQkJobTypeNone, kQkJobTypeNone), 0);
  EXPECT_EQ(QkJobCancelGet(&a.d), 0);
  EXPECT_EQ(QkJobsExecutorCancelJobs(e.ex, 2), 0);  // the queued job of type 2
  EXPECT_EQ(QkJobCancelGet(&a.d), 0);
  EXPECT_EQ(QkJobCancelGet(&b.d), 1);
  // Cancel type 1 and wait for it: returns once the running handler saw its flag.
  EXPECT_EQ(QkJobsExecutorWaitForJobs(e.ex, 1, 1), 0);
  EXPECT_EQ(QkJobStateGet(&a.d), EQkJobStateFree);
  EXPECT_GE(e.rec.endedByCancel.load(), 1);
  ASSERT_TRUE(Eventually([&] { return QkJobsExecutorIsEmpty(e.ex) == 1; }));
  EXPECT_EQ(e.rec.endedByCancel.load(), 2);  // b started with its flag already raised
}

// The worker owns a running job's slot: removing it would shift the next job into that
// slot, and the worker would then clear it as its own, losing that job unrun.
TEST(JobsExecutor, RunningJobStaysOnTheRing) {
  Job a, b;
  Executor e(4, true);
  PostTwoHoldingTheFirst(e, a, 1, b, 1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(QkJobsExecutorRemove(e.ex, a.d.id), EQkBusy);
  EXPECT_EQ(QkJobsExecutorRemoveJobs(e.ex, EQkJobStateRunning), 0);
  EXPECT_EQ(QkJobStateGet(&a.d), EQkJobStateRunning);
  EXPECT_EQ(e.Held(), 2u);
  e.rec.permits = 2;
  ASSERT_EQ(QkJobsExecutorWaitForJobs(e.ex, 1, kQkJobTypeNone), 0);
  EXPECT_EQ(e.rec.ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(QkJobsExecutorIsEmpty(e.ex), 1);
}

// Two callers wait for the same type on different threads: both return once the last job
// of that type has ended, although each job end signals the event only once per waiter.
TEST(JobsExecutor, TwoWaitersBothReturnAfterTheLastJob) {
  std::array<Job, 3> jobs{};
  Executor e(8, true);
  e.rec.permits = 0;
  Fill(jobs[0], 0, 1);
  Fill(jobs[1], 1, 1);
  Fill(jobs[2], 2, 2);
  for (Job& j : jobs) ASSERT_EQ(QkJobsExecutorAdd(e.ex, &j.d), 0);
  auto wait = [&] {
    const int rc = QkJobsExecutorWaitForJobs(e.ex, 1, kQkJobTypeNone);
    return std::make_pair(rc, e.rec.finished.load());
  };
  auto w1 = std::async(std::launch::async, wait);
  auto w2 = std::async(std::launch::async, wait);
  ASSERT_TRUE(Eventually([&] { return Waiters(e.ex) == 2; }));  // both blocked
  EXPECT_EQ(w1.wait_for(50ms), std::future_status::timeout);
  e.rec.permits = 1;  // the first job of type 1 ends; one remains
  ASSERT_TRUE(Eventually([&] { return e.rec.finished.load() == 1; }));
  EXPECT_EQ(w1.wait_for(150ms), std::future_status::timeout);
  EXPECT_EQ(w2.wait_for(0ms), std::future_status::timeout);
  e.rec.permits = 1;  // the last one of type 1
  ASSERT_EQ(w1.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(w2.wait_for(5s), std::future_status::ready);
  for (auto* w : {&w1, &w2}) {
    const auto [rc, finished] = w->get();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(finished, 2);
  }
}

TEST(JobsExecutor, ValidateBlocksOnlyAboveTwoThirds) {
  struct Case { u32 capacity; u32 limit; };
  for (Case c : {Case{18, 12}, Case{4, 2}}) {
    SCOPED_TRACE(c.capacity);
    std::vector<Job> jobs(c.capacity);  // outlives the executor, which still runs them
    Executor e(c.capacity, true);
    e.rec.permits = 0;
    for (u32 i = 0; i < c.limit; ++i) {
      Fill(jobs[i], static_cast<int>(i), 1);
      ASSERT_EQ(QkJobsExecutorAdd(e.ex, &jobs[i].d), 0);
    }
    auto atLimit = std::async(std::launch::async,
                              [&] { return QkJobsExecutorValidateAllJobsInQ(e.ex, kQkJobTypeNone); });
    ASSERT_EQ(atLimit.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(atLimit.get(), 0);

    Fill(jobs[c.limit], static_cast<int>(c.limit), 1);
    ASSERT_EQ(QkJobsExecutorAdd(e.ex, &jobs[c.limit].d), 0);
    auto above = std::async(std::launch::async,
                            [&] { return QkJobsExecutorValidateAllJobsInQ(e.ex, kQkJobTypeNone); });
    EXPECT_EQ(above.wait_for(200ms), std::future_status::timeout);
    e.rec.permits = 1;  // one job ends: exactly the limit is held again
    ASSERT_EQ(above.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(above.get(), 0);
    EXPECT_EQ(e.Held(), c.limit);
  }
}

TEST(JobsExecutor, NewOwnerEmptiesTheExecutor) {
  std::array<Job, 3> jobs{};
  Executor e(4, true);
  e.rec.permits = 0;
  e.rec.pollCancel = true;
  u8 changed = 9;
  EXPECT_EQ(QkJobsExecutorSetOwner(e.ex, 1, &changed), 0);  // empty: stored at once
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(QkJobsExecutorSetOwner(e.ex, 1, &changed), 0);
  EXPECT_EQ(changed, 0);

  for (int i = 0; i < 3; ++i) {
    Fill(jobs[static_cast<size_t>(i)], i, 1);
    ASSERT_EQ(QkJobsExecutorAdd(e.ex, &jobs[static_cast<size_t>(i)].d), 0);
  }
  ASSERT_TRUE(Eventually([&] { return QkJobStateGet(&jobs[0].d) == EQkJobStateRunning; }));
  EXPECT_EQ(QkJobsExecutorSetOwner(e.ex, 2, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(e.ex->owner, 2);
  // Returned only after the running job saw its cancel flag and ended; the queued ones
  // were removed without running.
  EXPECT_EQ(e.rec.finished.load(), 1);
  EXPECT_EQ(e.rec.endedByCancel.load(), 1);
  EXPECT_EQ(e.rec.ran, (std::vector<int>{0}));
  EXPECT_EQ(e.Held(), 0u);
  for (const Job& j : jobs) EXPECT_EQ(QkJobStateGet(&j.d), EQkJobStateFree);
}

// ---- priorities, prologue and epilogue --------------------------------------------------

struct PriorityProbe {
  TQkJobsExecutor* ex = nullptr;
  std::vector<std::string> calls;
  u32 levelInside = 99, baseInside = 99;
};

int ProbeHandler(void* context, TQkJobDescriptor*, void*, u32) {
  PriorityProbe* p = static_cast<PriorityProbe*>(context);
  QkThreadGetPriority(p->ex->worker, &p->levelInside);
  p->baseInside = p->ex->worker->maxBasePriority.load();
  p->calls.push_back("handler");
  return 0;
}
int ProbePrologue(void* context, TQkThread* worker, s32 priority, u32 v1, u32 v2) {
  PriorityProbe* p = static_cast<PriorityProbe*>(context);
  EXPECT_EQ(worker, p->ex->worker);
  p->calls.push_back("prologue " + std::to_string(priority) + " " + std::to_string(v1) + " " +
                     std::to_string(v2));
  return 0;
}
int ProbeEpilogue(void* context, TQkThread* worker, u32 v1, u32 v2) {
  PriorityProbe* p = static_cast<PriorityProbe*>(context);
  EXPECT_EQ(worker, p->ex->worker);
  p->calls.push_back("epilogue " + std::to_string(v1) + " " + std::to_string(v2));
  return 0;
}

TEST(JobsExecutor, WorkerTakesTheJobsPriorityWhileItRuns) {
  PriorityProbe probe;
  ASSERT_EQ(QkJobsExecutorCreate(&probe.ex, 4, ProbePrologue, ProbeEpilogue), 0);
  ASSERT_EQ(QkJobsExecutorSetHandler(probe.ex, 4, ProbeHandler, &probe, 32, 5, 11, 22), 0);
  ASSERT_EQ(QkJobsExecutorStart(probe.ex, 0, 0, "JPRI", 3, 8), 0);
  Job j;
  Fill(j, 0, 4);
  j.d.priority = 6;
  ASSERT_EQ(QkJobsExecutorAdd(probe.ex, &j.d), 0);
  ASSERT_EQ(QkJobsExecutorWaitForJobs(probe.ex, 4, kQkJobTypeNone), 0);
  EXPECT_EQ(probe.levelInside, 6u);
  EXPECT_EQ(probe.baseInside, 5u);
  u32 level = 99;
  QkThreadGetPriority(probe.ex->worker, &level);
  EXPECT_EQ(level, 3u);
  EXPECT_EQ(probe.ex->worker->maxBasePriority.load(), 8u);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"prologue 6 11 22", "handler", "epilogue 11 22"}));
  EXPECT_EQ(QkJobsExecutorDestroy(&probe.ex), 0);
}

// ---- destroy ------------------------------------------------------------------------------

namespace {

// An executor with one handler (type 1, recording into `rec`), started with its worker or
// without (noThread 1).
TQkJobsExecutor* StartOne(Recorder& rec, u32 padSize, u8 noThread, const char* name) {
  TQkJobsExecutor* ex = nullptr;
  EXPECT_EQ(QkJobsExecutorCreate(&ex, 4, nullptr, nullptr), 0);
  EXPECT_EQ(QkJobsExecutorSetHandler(ex, 1, RecordingHandler, &rec, padSize, 8, 0, 0), 0);
  EXPECT_EQ(QkJobsExecutorStart(ex, 0, noThread, name, 3, 8), 0);
  return ex;
}

}  // namespace

// A waiter blocked on an executor without worker is woken by destroy, which does not hang.
TEST(JobsExecutor, DestroyReleasesBlockedWaiters) {
  Recorder rec;
  TQkJobsExecutor* ex = StartOne(rec, 8, 1, "JNOT");
  Job j;
  Fill(j, 0, 1);
  ASSERT_EQ(QkJobsExecutorAdd(ex, &j.d), 0);
  auto w = std::async(std::launch::async, [&] { return QkJobsExecutorWaitForJobs(ex, 1, 20); });
  ASSERT_TRUE(Eventually([&] { return Waiters(ex) == 1; }));
  auto d = std::async(std::launch::async, [&] { return QkJobsExecutorDestroy(&ex); });
  ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(d.get(), 0);
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(QkJobStateGet(&j.d), EQkJobStateFree);  // handed back, never run
  EXPECT_TRUE(rec.ran.empty());
}

// Destroy while a handler still writes into the shared work pad: the pad outlives it
// (under ASan a write after the free would be reported).
TEST(JobsExecutor, DestroyWaitsForTheRunningHandler) {
  Recorder rec;
  rec.permits = 0;
  TQkJobsExecutor* ex = StartOne(rec, 256, 0, "JPAD");
  Job j;
  Fill(j, 0, 1);
  ASSERT_EQ(QkJobsExecutorAdd(ex, &j.d), 0);
  ASSERT_TRUE(Eventually([&] { return rec.running.load() == 1; }));
  EXPECT_EQ(rec.lastPadSize, 256u);
  EXPECT_NE(rec.lastPad, nullptr);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    rec.permits = 1;
  });
  EXPECT_EQ(QkJobsExecutorDestroy(&ex), 0);
  EXPECT_EQ(rec.finished.load(), 1);  // the handler had ended before the pad went
  EXPECT_EQ(ex, nullptr);
  release.join();
}

// A handler that outlives the thread destroy time-out: destroy gives up on the worker but
// leaves it the executor and the pad, and the worker frees them when it ends (under ASan a
// write into a freed pad, or a leak, would be reported).
TEST(JobsExecutor, AbandonedWorkerKeepsItsPad) {
  Recorder rec;
  rec.permits = 0;
  TQkJobsExecutor* ex = StartOne(rec, 512, 0, "JABN");
  std::array<Job, 2> jobs{};
  for (int i = 0; i < 2; ++i) {
    Fill(jobs[static_cast<size_t>(i)], i, 1);
    ASSERT_EQ(QkJobsExecutorAdd(ex, &jobs[static_cast<size_t>(i)].d), 0);
  }
  ASSERT_TRUE(Eventually([&] { return rec.running.load() == 1; }));
  QkThreadDestroyTimeoutSet(200000);
  EXPECT_EQ(QkJobsExecutorDestroy(&ex), EQkTimeout);
  QkThreadDestroyTimeoutSet(kQkThreadDestroyTimeoutUs);
  EXPECT_EQ(ex, nullptr);
  rec.permits = 2;  // both jobs still run: the worker drains the ring before it ends
  ASSERT_TRUE(Eventually([&] { return QkJobStateGet(&jobs[1].d) == EQkJobStateFree; }));
  EXPECT_EQ(rec.finished.load(), 2);
  std::this_thread::sleep_for(100ms);  // the worker's own teardown
}
