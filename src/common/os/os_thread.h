// Operating-system tier of threads: creation on pthreads, kernel thread ids, liveness through
// tgkill, /proc CPU statistics, and the nice-value policy. Nice values go through a backend
// {get, set, lowest allowed, starting} so tests can watch the order of applications.
#pragma once
#include <pthread.h>

#include "common/types.h"

// Scheduling-priority backend. get/set: 0 or a negative code (get stores the nice value);
// lowest: the lowest nice the process may set; starting: the process's nice at start.
struct TQkOsPriorityBackend {
  int (*getNice)(s32 osId, s32* nice);
  int (*setNice)(s32 osId, s32 nice);
  s32 (*lowestNice)();
  s32 (*startingNice)();
};

// Installs a backend (null restores getpriority/setpriority); the policy is computed again
// at the next QkOsPriorityInit or application.
void QkOsPriorityBackendSet(const TQkOsPriorityBackend* backend);
// Computes the policy: nice values are applied, clamped to [lowest, 19], when the lowest
// allowed nice is at or below the starting nice; otherwise none is ever applied (a raise could
// not be taken back) and one warning line goes to the system log, once. 0.
int QkOsPriorityInit();
// 1 when nice values are applied, 0 when the policy withholds them.
int QkOsPriorityEnabled();
// Applies nice to the kernel thread osId under the policy: withheld -> 0 and nothing done;
// else the current value is read (-3 when it cannot be) and set only when it differs
// (an OS error converted).
int QkOsPriorityApply(s32 osId, s32 nice);

// Starts body(argument) on a new OS thread with default attributes. 0 or -5.
int QkOsThreadCreate(pthread_t* handle, void* (*body)(void*), void* argument);
int QkOsThreadJoin(pthread_t handle);
int QkOsThreadDetach(pthread_t handle);
pthread_t QkOsThreadSelf();
// The kernel id of the calling thread (gettid, asked once per thread).
s32 QkOsThreadKernelId();
s32 QkOsProcessId();
// 1 when thread tid of process pid exists (a null signal reaches it), else 0.
int QkOsThreadAlive(s32 pid, s32 tid);
// User and system tick counts of /proc/<pid>/task/<tid>/stat. 0, or a negative code when the
// file cannot be read or parsed. The command name may hold ')' and blanks.
int QkOsThreadCpuTicks(s32 pid, s32 tid, u64* user, u64* system);
// Parses the fields after the command name of a stat line (exposed for tests).
int QkOsThreadParseStat(const char* line, u64* user, u64* system);
