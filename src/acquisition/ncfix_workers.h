// Workers of the unaided acquisition: the satellite groups of one blind hypothesis searched at
// once on jobs executors of their own, one group per job, each worker with its own work pad
// (work area, a copy of the snap's matrix and the group's accumulators) allocated when the pool
// starts. The manager merges the groups' lists in group order, so a search on workers gives the
// measurements of the search on one thread. Whoever runs the searches creates the pool once
// and installs it; with no pool installed (or one worker, or a pool busy with another search)
// the groups run one after the other on the caller's thread.
#pragma once
#include <atomic>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_work.h"
#include "common/jobs_executor.h"
#include "common/types.h"
#include "records/ncfix_thresholds.h"
#include "records/sat_measurement.h"
#include "records/snap_request.h"

inline constexpr int kNcfixMaxWorkers = 4;
inline constexpr int kNcfixMaxGroups = (kNcfixCandidates + kAutoNcfixGroup - 1) / kAutoNcfixGroup;  // 5
inline constexpr u8 kNcfixGroupJobType = 0;
inline constexpr u8 kNcfixShareJobType = 1;
// Pieces of the groups' lists the workers share out: each worker's share cuts at most one
// group more.
inline constexpr int kNcfixMaxPieces = kNcfixMaxGroups + kNcfixMaxWorkers - 1;

// One group's search, posted to a worker. The inputs are read, the outputs written by the worker.
struct TQkNcfixGroupJob {
  TQkJobDescriptor job;  // header of every job record
  // In.
  TQkSnapRequest request;  // the group's aiding list
  const u8* raw;
  const TQkNcfixWork* main;  // phasors, noise and the matrix of the caller's work area
  u32 matrixBytes;
  TQkNcfixThresholds thresholds;
  u8* cache;
  s16 cacheMode;
  u8* abort;
  // Out.
  int rc;  // the search's result; EQkExitMode when the abort byte was set before it began
  u16 count;
  TQkSatMeasurement results[kAutoNcfixListEntries];
  float noise[33];
};

// A run of one group's aiding entries, searched by one worker: its list in entry order and the
// noise of its satellites.
struct TQkNcfixPiece {
  int group, first, count;
  int rc;
  u16 found;
  TQkSatMeasurement results[kAutoNcfixGroup];
  float noise[kAutoNcfixGroup];
};

struct TQkNcfixWorkers;
// One worker's share of a run: pieces first .. first + n - 1, one after the other in its pad.
struct TQkNcfixShareJob {
  TQkJobDescriptor job;
  TQkNcfixWorkers* pool;
  int first, n;
};

struct TQkNcfixWorkers {
  int count;  // workers started
  TQkJobsExecutor* executors[kNcfixMaxWorkers];
  u32 padBytes;                 // each worker's pad
  std::atomic<bool> busy;       // one search at a time uses the pool
  TQkNcfixGroupJob jobs[kNcfixMaxGroups];
  TQkNcfixPiece pieces[kNcfixMaxPieces];
  TQkNcfixShareJob shares[kNcfixMaxWorkers];
};

// Workers the process may use: the cores of its affinity mask, at most 4, at least 1.
int QkNcfixWorkersFromCores();
// Creates and starts a pool of `workers` (0: QkNcfixWorkersFromCores()) whose pads fit searches
// under thresholds. 0; EQkInvalidArgument for a null handle or thresholds; the allocation's or
// executors' error (nothing is left allocated).
int QkNcfixWorkersCreate(TQkNcfixWorkers** pool, int workers, const TQkNcfixThresholds* thresholds);
// Stops the workers (each finishes its job), frees the pool and clears *pool.
int QkNcfixWorkersDestroy(TQkNcfixWorkers** pool);
// Installs the pool the unaided manager uses (null: none). Destroying a pool removes it first
// and waits for the search that holds it.
void QkNcfixWorkersInstall(TQkNcfixWorkers* pool);
// The installed pool for one search, or null when there is none, it has one worker or another
// search holds it; given back with QkNcfixWorkersGive.
TQkNcfixWorkers* QkNcfixWorkersTake();
void QkNcfixWorkersGive(TQkNcfixWorkers* pool);

// Runs groups 0..n-1 (jobs filled by the caller) on the pool and waits for all of them. The
// groups' entries are shared out evenly, one share per worker (a group may be cut between two
// workers; each entry's search is independent of the others' in the reuse mode, so the pieces'
// lists joined in entry order are the group's list); groups that do not suit that (a satellite
// in two entries, different snaps or matrices) run one job per group, at most one per worker at
// a time. 0, or the first executor error (the groups not run get rc EQkNotSupported and the
// caller runs them itself).
// yieldMs: the 1-ms yields the same groups make one after the other on a single thread. On the
// virtual clock the run lasts that much virtual time (the workers' own yields overlap), so the
// engine's timeline, and with it every later snap, does not depend on how many workers the
// machine gives; on the host clock nothing waits for it (the work overlaps the yields).
int QkNcfixWorkersRun(TQkNcfixWorkers* pool, int n, u32 yieldMs = 0);
// Selects the even shares of QkNcfixWorkersRun (use != 0, the default) or one job per group
// (the same lists), so benchmarks can run both in one process; returns the previous choice.
int QkNcfixWorkersShareSelect(int use);
// The search of one group in the given pad (the worker's handler calls it; exposed for tests).
int QkNcfixGroupSearch(TQkNcfixGroupJob* job, u8* pad, u32 padSize);
