// Workers of the unaided acquisition.
#include "acquisition/ncfix_workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "acquisition/ncfix_caller.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_search.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "common/time.h"

namespace {

constexpr u32 kLogModule = kQkLogModuleSp;
constexpr u32 kQueue = 4;
constexpr u32 kThreadLevel = 3;
constexpr u32 kCeiling = 8;
constexpr int kSubBins = 16;

// The installed pool, a registration made at start and removed at stop. The lock makes taking
// the pool for a search and removing it one step each, so a pool is never freed under a search.
struct Registration {
  std::mutex lock;
  TQkNcfixWorkers* pool = nullptr;
};
Registration& Installed() {
  static Registration r;
  return r;
}

bool AbortSet(u8* abort) { return abort != nullptr && std::atomic_ref<u8>(*abort).load(std::memory_order_relaxed) != 0; }

int Handler(void* /*context*/, TQkJobDescriptor* job, void* pad, u32 padSize) {
  auto* g = reinterpret_cast<TQkNcfixGroupJob*>(job);
  g->rc = QkNcfixGroupSearch(g, static_cast<u8*>(pad), padSize);
  return g->rc;
}

}  // namespace

int QkNcfixWorkersFromCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(n, 1, kNcfixMaxWorkers);
}

int QkNcfixGroupSearch(TQkNcfixGroupJob* g, u8* pad, u32 padSize) {
  g->count = 0;
  if (AbortSet(g->abort)) return EQkExitMode;
  u8* cursor = pad;
  u32 remaining = padSize;
  TQkNcfixWork* work = nullptr;
  u8* profile = nullptr;
  if (g->main == nullptr || NcfixCarveWork(&cursor, &remaining, &g->thresholds, &work, &profile) < 0 ||
      g->matrixBytes > NCFIX_ProfileSize(&g->thresholds))
    return EQkNotSupported;
  // The worker's work area starts as the caller's: the phasor tables, the noise of the first
  // hypothesis and the snap's matrix (read-only in the reuse mode the groups run in).
  std::memcpy(work->phasors, g->main->phasors, sizeof(work->phasors));
  std::memcpy(work->noise, g->main->noise, sizeof(work->noise));
  std::memcpy(profile, reinterpret_cast<const u8*>(g->main) + g->main->matrixOffset, g->matrixBytes);
  u8 state = 0;
  float offset = 1.0f;
  const int rc = NCFixProcessChunk(nullptr, &g->request, g->raw, work, profile, &g->thresholds, nullptr, kSubBins,
                                   &g->count, g->results, &state, &offset, kNcfixModeReuse,
                                   reinterpret_cast<TQkComplexS16*>(g->cache), g->cacheMode);
  std::memcpy(g->noise, work->noise, sizeof(g->noise));
  return rc;
}

int QkNcfixWorkersCreate(TQkNcfixWorkers** pool, int workers, const TQkNcfixThresholds* thresholds) {
  if (pool == nullptr || thresholds == nullptr) return EQkInvalidArgument;
  *pool = nullptr;
  const int n = workers > 0 ? std::min(workers, kNcfixMaxWorkers) : QkNcfixWorkersFromCores();
  void* block = nullptr;
  int rc = QkMemoryAllocate(&block, sizeof(TQkNcfixWorkers), "SP", "NcfixWorkers");
  if (rc < 0 || block == nullptr) return rc < 0 ? rc : EQkNoMemory;
  auto* p = new (block) TQkNcfixWorkers{};
  p->padBytes = NCFIX_MemSize(thresholds);
  static const char* const kNames[kNcfixMaxWorkers] = {"NCW0", "NCW1", "NCW2", "NCW3"};
  for (int i = 0; i < n && rc >= 0; ++i) {
    rc = QkJobsExecutorCreate(&p->executors[i], kQueue, nullptr, nullptr);
    if (rc >= 0)
      rc = QkJobsExecutorSetHandler(p->executors[i], kNcfixGroupJobType, Handler, p, p->padBytes, kCeiling, 0, 0);
    if (rc >= 0) rc = QkJobsExecutorStart(p->executors[i], 0, 0, kNames[i], kThreadLevel, kCeiling);
    if (rc >= 0) p->count = i + 1;
  }
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkNcfixWorkersCreate", "ncw1,%d,%d", rc, n);
    for (TQkJobsExecutor*& e : p->executors)
      if (e != nullptr) QkJobsExecutorDestroy(&e);
    p->~TQkNcfixWorkers();
    QkMemoryFree(&block);
    return rc;
  }
  *pool = p;
  return EQkOk;
}

int QkNcfixWorkersDestroy(TQkNcfixWorkers** pool) {
  if (pool == nullptr || *pool == nullptr) return EQkInvalidArgument;
  TQkNcfixWorkers* p = *pool;
  {
    Registration& r = Installed();
    const std::lock_guard<std::mutex> hold(r.lock);
    if (r.pool == p) r.pool = nullptr;
  }
  // A search that took the pool before it was removed finishes first.
  while (p->busy.load(std::memory_order_acquire)) QkTimeSleep(1000);
  int rc = EQkOk;
  for (TQkJobsExecutor*& e : p->executors)
    if (e != nullptr) {
      const int r = QkJobsExecutorDestroy(&e);
      if (r < 0 && rc == EQkOk) rc = r;
    }
  p->~TQkNcfixWorkers();
  void* block = p;
  QkMemoryFree(&block);
  *pool = nullptr;
  return rc;
}

void QkNcfixWorkersInstall(TQkNcfixWorkers* pool) {
  Registration& r = Installed();
  const std::lock_guard<std::mutex> hold(r.lock);
  r.pool = pool;
}

TQkNcfixWorkers* QkNcfixWorkersTake() {
  Registration& r = Installed();
  const std::lock_guard<std::mutex> hold(r.lock);
  TQkNcfixWorkers* p = r.pool;
  if (p == nullptr || p->count < 2 || p->busy.exchange(true, std::memory_order_acquire)) return nullptr;
  return p;
}

void QkNcfixWorkersGive(TQkNcfixWorkers* pool) {
  if (pool != nullptr) pool->busy.store(false, std::memory_order_release);
}

int QkNcfixWorkersRun(TQkNcfixWorkers* pool, int n, u32 yieldMs) {
  for (int i = 0; i < n; ++i) pool->jobs[i].rc = EQkNotSupported;
  const bool virtualClock = QkOsClockIsVirtual() != 0;
  const s64 end = virtualClock ? QkOsClockMonotonicNs() + static_cast<s64>(yieldMs) * 1000000 : 0;
  int rc = EQkOk;
  // Rounds of one job per worker; each round waits for its jobs before the next is posted.
  for (int first = 0; first < n && rc >= 0; first += pool->count) {
    const int last = std::min(n, first + pool->count);
    int posted = first;
    for (; posted < last; ++posted) {
      TQkNcfixGroupJob& g = pool->jobs[posted];
      g.job = {};
      g.job.type = kNcfixGroupJobType;
      g.job.priority = static_cast<s32>(kThreadLevel);
      g.job.state = EQkJobStateQueued;
      rc = QkJobsExecutorAdd(pool->executors[posted - first], &g.job);
      if (rc < 0) break;
    }
    for (int i = first; i < posted; ++i) {
      const int w = QkJobsExecutorWaitForJobs(pool->executors[i - first], kNcfixGroupJobType, kQkJobTypeNone);
      if (w < 0 && rc >= 0) rc = w;
    }
  }
  if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkNcfixWorkersRun", "ncw2,%d,%d", rc, n);
  if (virtualClock) {
    const s64 left = end - QkOsClockMonotonicNs();
    if (left > 0) QkOsClockSleepNs(left);
  }
  return rc;
}
