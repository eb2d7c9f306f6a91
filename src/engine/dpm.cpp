// The priority request table: a thread doing time-critical work registers a request, the most
// important one is active and may run raised; a request's end puts its thread back to its
// normal level and remembers the raised level for its next request. Table work is under the
// table's spin word; thread priorities change outside it with the values read under it.
#include <atomic>
#include <thread>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "engine/standins.h"
#include "records/agps_data.h"

namespace {

class DpmHold {
 public:
  explicit DpmHold(TQkAgpsData* d) : word_(d->dpmLock) {
    while (word_.exchange(1, std::memory_order_acquire) != 0) {
      while (word_.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    }
  }
  ~DpmHold() { word_.store(0, std::memory_order_release); }
  DpmHold(const DpmHold&) = delete;
  DpmHold& operator=(const DpmHold&) = delete;

 private:
  std::atomic_ref<u32> word_;
};

bool Used(const TQkDpmRequest& r) { return r.state != kQkDpmStateFree; }

void Wake(TQkThread* thread) {
  if (thread != nullptr) QkThreadEventSignal(thread);
}

}  // namespace

int FmDpmStart(TQkAgpsData* d, TQkThread* thread, u32 level, u32 config, u32 importance) {
  if (d == nullptr || thread == nullptr) return EQkInvalidArgument;
  TQkThread* restore = nullptr;
  u32 restoreLevel = 0;
  bool changed = false;
  int result = EQkOk;
  {
    DpmHold hold(d);
    u32 slot = kQkDpmSlots;
    if (d->dpmActive >= kQkDpmSlots) {
      slot = 0;
      d->dpmRequests[0] = {config, importance, thread, level, level};
      d->dpmActive = 0;
      d->dpmChanged = 1;
      changed = true;
    } else {
      for (u32 i = 0; i < kQkDpmSlots && slot == kQkDpmSlots; ++i) {
        if (Used(d->dpmRequests[i]) && d->dpmRequests[i].thread == thread) slot = i;
      }
      if (slot != kQkDpmSlots) {
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aB2,%x,%s,%d", slot,
                              thread->name, static_cast<int>(importance));
        d->dpmRequests[slot].state = config;
        d->dpmRequests[slot].importance = importance;
      } else {
        for (u32 i = 0; i < kQkDpmSlots && slot == kQkDpmSlots; ++i) {
          if (!Used(d->dpmRequests[i])) slot = i;
        }
        if (slot == kQkDpmSlots) {
          result = EQkGeneralError;
        } else {
          d->dpmRequests[slot] = {config, importance, thread, level, level};
        }
      }
      if (slot != kQkDpmSlots && slot != d->dpmActive &&
          d->dpmRequests[d->dpmActive].importance < importance) {
        d->dpmToggle = 1;
        restore = d->dpmRequests[d->dpmActive].thread;
        restoreLevel = d->dpmRequests[d->dpmActive].normalLevel;
        d->dpmActive = slot;
        d->dpmChanged = 1;
        changed = true;
      }
    }
    if (slot != kQkDpmSlots && d->trackingActive == 0) {
      for (const TQkDpmLearned& l : d->dpmLearned) {
        if (l.thread == thread && l.raisedLevel > d->dpmRequests[slot].raisedLevel) {
          qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aAZ,%d,%d",
                                static_cast<int>(d->dpmRequests[slot].raisedLevel),
                                static_cast<int>(l.raisedLevel));
          d->dpmRequests[slot].raisedLevel = l.raisedLevel;
        }
      }
    }
  }
  if (restore != nullptr) QkThreadSetPriority(restore, restoreLevel);
  if (changed) Wake(d->dpmmThread);
  return result;
}

int FmDpmStop(TQkAgpsData* d, TQkThread* thread) {
  if (d == nullptr || thread == nullptr) return EQkInvalidArgument;
  u32 normal = 0;
  {
    DpmHold hold(d);
    u32 slot = kQkDpmSlots;
    for (u32 i = 0; i < kQkDpmSlots && slot == kQkDpmSlots; ++i) {
      if (Used(d->dpmRequests[i]) && d->dpmRequests[i].thread == thread) slot = i;
    }
    if (slot == kQkDpmSlots) return EQkGeneralError;
    TQkDpmRequest& r = d->dpmRequests[slot];
    if (d->trackingActive == 0) {
      TQkDpmLearned* pair = nullptr;
      for (TQkDpmLearned& l : d->dpmLearned) {
        if (pair == nullptr && l.thread == thread) pair = &l;
      }
      for (TQkDpmLearned& l : d->dpmLearned) {
        if (pair == nullptr && l.thread == nullptr) pair = &l;
      }
      if (pair != nullptr) {
        *pair = {r.raisedLevel, thread};
      } else {
        qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aAU");
      }
    }
    normal = r.normalLevel;
    r.state = kQkDpmStateFree;
    r.thread = nullptr;
    if (slot != d->dpmActive) return EQkGeneralError;
    u32 best = kQkDpmNoActive;
    for (u32 i = 0; i < kQkDpmSlots; ++i) {
      const TQkDpmRequest& c = d->dpmRequests[i];
      if (Used(c) && c.importance > 0 &&
          (best == kQkDpmNoActive || c.importance > d->dpmRequests[best].importance)) {
        best = i;
      }
    }
    d->dpmActive = best;
    d->dpmChanged = 1;
    d->dpmToggle = 1;
  }
  QkThreadSetPriority(thread, normal);
  Wake(d->dpmmThread);
  return EQkGeneralError;
}

int FmJobsProlog(TQkAgpsData* d, TQkThread* worker, u32 level, u32 config, u32 importance) {
  if (d == nullptr || worker == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEz,%x,%x",
                          static_cast<unsigned>(d != nullptr), static_cast<unsigned>(worker != nullptr));
    if (worker != nullptr) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEy,%s", worker->name);
  }
  FmDpmStop(d, worker);
  return FmDpmStart(d, worker, level, config, importance);
}

int FmJobsEpilog(TQkAgpsData* d, TQkThread* worker) {
  if (d == nullptr || worker == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEx,%x,%x",
                          static_cast<unsigned>(d != nullptr), static_cast<unsigned>(worker != nullptr));
    if (worker != nullptr) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEw,%s", worker->name);
  }
  return FmDpmStop(d, worker);
}

int FmHighPriorityEnter(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  if (d->fmThread == nullptr) return EQkOk;
  u32 level = 0;
  QkThreadGetPriority(d->fmThread, &level);
  if (level < d->fmThreadHighPriorityLevel) QkThreadSetPriority(d->fmThread, d->fmThreadHighPriorityLevel);
  return EQkOk;
}

int FmHighPriorityExit(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  if (d->fmThread == nullptr) return EQkOk;
  u32 level = 0;
  QkThreadGetPriority(d->fmThread, &level);
  if (level > d->fmThreadLowPriorityLevel) QkThreadSetPriority(d->fmThread, d->fmThreadLowPriorityLevel);
  return EQkOk;
}

int FmSetBasePriority(TQkAgpsData* d, u32 base) {
  if (d == nullptr) return EQkInvalidArgument;
  d->savedBasePriority = base;
  // While idle is active the idle level holds; idle-off restores the saved value.
  if (std::atomic_ref<u8>(d->idleActive).load() != 0) return EQkOk;
  u32 current = 0;
  if (QkThreadGetBasePriority(&current) >= 0 && current != base) {
    QkThreadSetBasePriority(base);
    Wake(d->dpmsThread);
  }
  return EQkOk;
}
