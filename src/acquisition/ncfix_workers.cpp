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

std::atomic<bool> gShareSelected{true};

bool AbortSet(u8* abort) { return abort != nullptr && std::atomic_ref<u8>(*abort).load(std::memory_order_relaxed) != 0; }

int Handler(void* /*context*/, TQkJobDescriptor* job, void* pad, u32 padSize) {
  auto* g = reinterpret_cast<TQkNcfixGroupJob*>(job);
  g->rc = QkNcfixGroupSearch(g, static_cast<u8*>(pad), padSize);
  return g->rc;
}

// The worker's work area as the caller's starts: the phasor tables, the noise of the first
// hypothesis and the snap's matrix (read-only in the reuse mode the groups run in).
int PrepareWorkerPad(const TQkNcfixGroupJob* g, u8* pad, u32 padSize, TQkNcfixWork** work, u8** profile) {
  u8* cursor = pad;
  u32 remaining = padSize;
  if (g->main == nullptr || NcfixCarveWork(&cursor, &remaining, &g->thresholds, work, profile) < 0 ||
      g->matrixBytes > NCFIX_ProfileSize(&g->thresholds))
    return EQkNotSupported;
  std::memcpy((*work)->phasors, g->main->phasors, sizeof((*work)->phasors));
  std::memcpy((*work)->noise, g->main->noise, sizeof((*work)->noise));
  std::memcpy(*profile, reinterpret_cast<const u8*>(g->main) + g->main->matrixOffset, g->matrixBytes);
  return EQkOk;
}

// One worker's share: its pieces one after the other on one copy of the matrix, without the
// loop's 1-ms yields (the worker has a thread of its own; on the virtual clock the run lasts
// the yields of the single-thread search all the same, see QkNcfixWorkersRun).
int ShareHandler(void* /*context*/, TQkJobDescriptor* job, void* pad, u32 padSize) {
  auto* share = reinterpret_cast<TQkNcfixShareJob*>(job);
  TQkNcfixWork* work = nullptr;
  u8* profile = nullptr;
  int prepared = 1;  // not yet
  for (int i = share->first; i < share->first + share->n; ++i) {
    TQkNcfixPiece& piece = share->pool->pieces[i];
    const TQkNcfixGroupJob& g = share->pool->jobs[piece.group];
    piece.found = 0;
    if (AbortSet(g.abort)) {
      piece.rc = EQkExitMode;
      continue;
    }
    if (prepared == 1) prepared = PrepareWorkerPad(&g, static_cast<u8*>(pad), padSize, &work, &profile);
    if (prepared < 0) {
      piece.rc = prepared;
      continue;
    }
    TQkSnapRequest request = g.request;
    request.aiding = {};
    request.aiding.count = static_cast<u16>(piece.count);
    std::copy(g.request.aiding.entries + piece.first, g.request.aiding.entries + piece.first + piece.count,
              request.aiding.entries);
    // NCFixProcessChunk's single pass at a non-zero offset, without the yields.
    u8 state = 0;
    int retry = 1;
    const float offset = 1.0f;
    const int rc = NcFix(&request, g.raw, work, profile, &retry, &offset, kNcfixModeReuse, &g.thresholds, kSubBins,
                         &piece.found, piece.results, &state, reinterpret_cast<TQkComplexS16*>(g.cache), g.cacheMode,
                         nullptr, false);
    piece.rc = rc < 0 ? rc : 1;
    for (int e = 0; e < piece.count; ++e) piece.noise[e] = work->noise[request.aiding.entries[e].svid - 1];
  }
  return EQkOk;
}

// Cuts the entries of groups 0..n-1 into one even share per worker (pieces never span two
// groups). The number of shares, or 0 when the groups do not suit sharing: a satellite in two
// entries (the search skips a satellite already found, so entries are not independent then), or
// groups on different snaps, matrices, caches or abort bytes.
int PlanShares(TQkNcfixWorkers* pool, int n) {
  bool seen[256] = {};
  int total = 0;
  if (!gShareSelected.load(std::memory_order_relaxed) || pool->jobs[0].main == nullptr) return 0;
  for (int g = 0; g < n; ++g) {
    const TQkNcfixGroupJob& j = pool->jobs[g];
    const TQkNcfixGroupJob& j0 = pool->jobs[0];
    if (j.raw != j0.raw || j.main != j0.main || j.matrixBytes != j0.matrixBytes || j.cache != j0.cache ||
        j.cacheMode != j0.cacheMode || j.abort != j0.abort || j.request.aiding.count > kAutoNcfixGroup)
      return 0;
    for (int e = 0; e < j.request.aiding.count; ++e) {
      const int svid = static_cast<u8>(j.request.aiding.entries[e].svid);
      if (seen[svid]) return 0;
      seen[svid] = true;
    }
    total += j.request.aiding.count;
  }
  const int shares = std::min(pool->count, total);
  if (shares < 1) return 0;
  int g = 0, at = 0, pieces = 0;  // next entry: group g, entry at
  for (int s = 0; s < shares; ++s) {
    int left = total / shares + (s < total % shares ? 1 : 0);
    pool->shares[s].first = pieces;
    while (left > 0) {
      while (at >= pool->jobs[g].request.aiding.count) {
        ++g;
        at = 0;
      }
      const int take = std::min(left, pool->jobs[g].request.aiding.count - at);
      TQkNcfixPiece& piece = pool->pieces[pieces++];
      piece.group = g;
      piece.first = at;
      piece.count = take;
      piece.rc = EQkNotSupported;
      piece.found = 0;
      at += take;
      left -= take;
    }
    pool->shares[s].n = pieces - pool->shares[s].first;
  }
  return shares;
}

// Each group's list from its pieces in entry order; a group with a piece not searched (or
// aborted) gets that piece's result and an empty list, as its own job would.
void JoinPieces(TQkNcfixWorkers* pool, int n, int pieces) {
  for (int g = 0; g < n; ++g) {
    TQkNcfixGroupJob& j = pool->jobs[g];
    std::memcpy(j.noise, j.main->noise, sizeof(j.noise));
    j.rc = 1;
    j.count = 0;
    for (int i = 0; i < pieces; ++i) {
      const TQkNcfixPiece& piece = pool->pieces[i];
      if (piece.group != g) continue;
      if (piece.rc < 0) {
        if (j.rc >= 0 || piece.rc == EQkNotSupported) j.rc = piece.rc;
        continue;
      }
      for (int k = 0; k < piece.found && j.count < kAutoNcfixListEntries; ++k) j.results[j.count++] = piece.results[k];
      for (int e = 0; e < piece.count; ++e)
        j.noise[j.request.aiding.entries[piece.first + e].svid - 1] = piece.noise[e];
    }
    if (j.rc < 0) j.count = 0;
  }
}

// Posts jobs[0..n-1] (of one type) to workers 0..n-1 and waits for those posted: 0, or the
// first error.
int PostAndWait(TQkNcfixWorkers* pool, TQkJobDescriptor* const* jobs, int n, u8 type) {
  int rc = EQkOk;
  int posted = 0;
  for (; posted < n; ++posted) {
    TQkJobDescriptor& job = *jobs[posted];
    job = {};
    job.type = type;
    job.priority = static_cast<s32>(kThreadLevel);
    job.state = EQkJobStateQueued;
    rc = QkJobsExecutorAdd(pool->executors[posted], &job);
    if (rc < 0) break;
  }
  for (int i = 0; i < posted; ++i) {
    const int w = QkJobsExecutorWaitForJobs(pool->executors[i], type, kQkJobTypeNone);
    if (w < 0 && rc >= 0) rc = w;
  }
  return rc;
}

// The groups as one job each, rounds of one job per worker.
int RunGroups(TQkNcfixWorkers* pool, int n) {
  int rc = EQkOk;
  for (int first = 0; first < n && rc >= 0; first += pool->count) {
    TQkJobDescriptor* jobs[kNcfixMaxWorkers];
    const int round = std::min(n - first, pool->count);
    for (int i = 0; i < round; ++i) jobs[i] = &pool->jobs[first + i].job;
    rc = PostAndWait(pool, jobs, round, kNcfixGroupJobType);
  }
  return rc;
}

// The shares, one job per worker at once.
int RunShares(TQkNcfixWorkers* pool, int n, int shares) {
  TQkJobDescriptor* jobs[kNcfixMaxWorkers];
  for (int i = 0; i < shares; ++i) {
    pool->shares[i].pool = pool;
    jobs[i] = &pool->shares[i].job;
  }
  const int rc = PostAndWait(pool, jobs, shares, kNcfixShareJobType);
  // Pieces of shares never posted stay EQkNotSupported: their groups go back to the caller.
  JoinPieces(pool, n, shares > 0 ? pool->shares[shares - 1].first + pool->shares[shares - 1].n : 0);
  return rc;
}

}  // namespace

int QkNcfixWorkersShareSelect(int use) { return gShareSelected.exchange(use != 0, std::memory_order_relaxed) ? 1 : 0; }

int QkNcfixWorkersFromCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(n, 1, kNcfixMaxWorkers);
}

int QkNcfixGroupSearch(TQkNcfixGroupJob* g, u8* pad, u32 padSize) {
  g->count = 0;
  if (AbortSet(g->abort)) return EQkExitMode;
  TQkNcfixWork* work = nullptr;
  u8* profile = nullptr;
  if (PrepareWorkerPad(g, pad, padSize, &work, &profile) < 0) return EQkNotSupported;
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
    if (rc >= 0)
      rc = QkJobsExecutorSetHandler(p->executors[i], kNcfixShareJobType, ShareHandler, p, p->padBytes, kCeiling, 0,
                                    0);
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
  const int shares = n > 0 ? PlanShares(pool, n) : 0;
  const int rc = shares > 0 ? RunShares(pool, n, shares) : RunGroups(pool, n);
  if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "QkNcfixWorkersRun", "ncw2,%d,%d", rc, n);
  if (virtualClock) {
    const s64 left = end - QkOsClockMonotonicNs();
    if (left > 0) QkOsClockSleepNs(left);
  }
  return rc;
}
