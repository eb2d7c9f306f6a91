// The priority request table: a thread doing time-critical work registers a request, the most
// important one is active and may run raised; a request's end puts its thread back to its
// normal level and remembers the raised level for its next request. Table work is under the
// table's spin word; thread priorities change outside it with the values read under it.
#include <atomic>
#include <thread>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/spin_guard.h"
#include "common/thread.h"
#include "common/time.h"
#include "engine/dpm.h"
#include "records/agps_defaults.h"
#include "records/agps_data.h"

namespace {

// Scoped hold of dpmLock for one block. Each function here takes its own hold, so a sequence such
// as Stop then Start in FmJobsProlog is two separate holds, and another thread can see the table
// in between.
class DpmHold : public TQkSpinGuard {
 public:
  explicit DpmHold(TQkAgpsData* d) : TQkSpinGuard(d->dpmLock) {}
};

bool Used(const TQkDpmRequest& r) { return r.state != kQkDpmStateFree; }

void Wake(TQkThread* thread) {
  if (thread != nullptr) QkThreadEventSignal(thread);
}

// The idle bytes are plain fields that several threads read without the table's hold, so each
// access goes through atomic_ref with its default sequentially consistent order. The const_cast
// only lets atomic_ref bind to a const field; nothing is written.
u8 LoadByte(const u8& b) { return std::atomic_ref<u8>(const_cast<u8&>(b)).load(); }
void StoreByte(u8& b, u8 v) { std::atomic_ref<u8>(b).store(v); }

constexpr u32 kIdlePriority = 0;
constexpr u32 kIdleStandby = 1;
constexpr u32 kIdleBasePriority = 3;
constexpr u32 kModeRequestStandby = 0x1;
constexpr u32 kSecondUs = 1000000;
// Also a marker: the monitor step compares its last wait with this value to recognise that it had
// been waiting with no active request.
constexpr u32 kMonitorIdleUs = 10 * kSecondUs;
// Tested with "greater than", so idle starts at 2000 ms held. Below that, the remaining wait of
// 2000 - held is at least 1 ms and can't become 0, which would mean waiting for a signal without a
// time limit.
constexpr u32 kIdleDebounceMs = 1999;
constexpr u32 kIdleDebounceFullMs = 2000;
constexpr u32 kIdleConfirmUs = 12 * kSecondUs;
// Rows used in dpmSlotPeriods: a raised level of 9 or more takes row 8.
constexpr u32 kLevels = 9;

}  // namespace

// Only edits the table and never raises the calling request's thread itself. The raise comes
// later: DPMM is woken, measures the thread, moves raisedLevel, and wakes DPMS, which sets the
// priority.
int FmDpmStart(TQkAgpsData* d, TQkThread* thread, u32 level, u32 config, u32 importance) {
  if (d == nullptr || thread == nullptr) return EQkInvalidArgument;
  TQkThread* restore = nullptr;
  u32 restoreLevel = 0;
  bool changed = false;
  int result = EQkOk;
  {
    DpmHold hold(d);
    u32 slot = kQkDpmSlots;
    // An index of kQkDpmSlots or more means that no request is active. The request then becomes
    // active at once in slot 0, whatever its importance.
    if (d->dpmActive >= kQkDpmSlots) {
      slot = 0;
      // The state field holds config, so config must differ from kQkDpmStateFree or the slot would
      // read as free. Normal and raised level start equal, which means no duty cycling until a
      // learned level or the monitor lifts the raised one.
      d->dpmRequests[0] = {config, importance, thread, level, level};
      d->dpmActive = 0;
      d->dpmChanged = 1;
      changed = true;
    } else {
      // A thread has one entry here: a repeated request updates config and importance and keeps
      // both levels, so the passed level counts only for a new entry.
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
      // Only a strictly greater importance takes over: 4 displaces 3, but a second 4 leaves the
      // first one active. The displaced thread must go back to its normal level, because DPMS
      // drives only the active request and would leave it where its last slot put it.
      if (slot != kQkDpmSlots && slot != d->dpmActive &&
          d->dpmRequests[d->dpmActive].importance < importance) {
        // Makes the next duty slot of DPMS a raised one, so the new active thread does not begin
        // with a low slot.
        d->dpmToggle = 1;
        restore = d->dpmRequests[d->dpmActive].thread;
        restoreLevel = d->dpmRequests[d->dpmActive].normalLevel;
        d->dpmActive = slot;
        d->dpmChanged = 1;
        changed = true;
      }
    }
    // A level learned in an earlier request is taken over only outside tracking and only upwards,
    // which spares the thread a new learning period.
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
    // Keeps the raised level for the thread's next FmDpmStart. The thread's own pair is looked for
    // first and a free one only after that, so a thread does not fill two pairs. When neither
    // exists, the level is dropped with a warning.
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
    // Copied before the slot is freed, since the slot may be reused as soon as the hold ends.
    normal = r.normalLevel;
    r.state = kQkDpmStateFree;
    r.thread = nullptr;
    // A request that was not active needs no priority change: FmDpmStart already put its thread
    // back to normal if it had been displaced.
    if (slot != d->dpmActive) return EQkGeneralError;
    // The successor is the used request with the greatest importance; importance 0 is never chosen
    // here, and a tie goes to the lower slot. Importances 2, 4, 4 in slots 0 to 2 give slot 1.
    // With no candidate, the table is left without an active request.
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
  // DPMM is woken even without a successor, so that it drops its reference and moves to the long
  // wait.
  Wake(d->dpmmThread);
  return EQkGeneralError;
}

int FmJobsProlog(TQkAgpsData* d, TQkThread* worker, u32 level, u32 config, u32 importance) {
  if (d == nullptr || worker == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEz,%x,%x",
                          static_cast<unsigned>(d != nullptr), static_cast<unsigned>(worker != nullptr));
    if (worker != nullptr) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEy,%s", worker->name);
  }
  // Ending an earlier request first stores its raised level and frees its slot, so the new entry
  // takes the job's own level as normal. The result is ignored because FmDpmStop answers the same
  // code whether or not it found a request.
  FmDpmStop(d, worker);
  return FmDpmStart(d, worker, level, config, importance);
}

int FmJobsEpilog(TQkAgpsData* d, TQkThread* worker) {
  if (d == nullptr || worker == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEx,%x,%x",
                          static_cast<unsigned>(d != nullptr), static_cast<unsigned>(worker != nullptr));
    if (worker != nullptr) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "aEw,%s", worker->name);
  }
  // With valid arguments this is EQkGeneralError in every case, so the value doesn't tell whether
  // a request was removed.
  return FmDpmStop(d, worker);
}

// Raises only from below the high level, so a thread already above it is not lowered. Enter and
// Exit keep no nesting count: a single FmHighPriorityExit lowers the thread however many Enters
// came before. Without an _FM_ thread both answer EQkOk.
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
  // Writes only a real change. The signal makes DPMS run a pass, which sets the active thread's
  // level again if it is being duty-cycled.
  if (QkThreadGetBasePriority(&current) >= 0 && current != base) {
    QkThreadSetBasePriority(base);
    Wake(d->dpmsThread);
  }
  return EQkOk;
}

int FmDpmClearRequestList(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "%s", "aB9");
  TQkThread* restore = nullptr;
  u32 level = 0;
  {
    DpmHold hold(d);
    // The thread and its normal level must be copied before the loop below clears the slots.
    if (d->dpmActive < kQkDpmSlots) {
      restore = d->dpmRequests[d->dpmActive].thread;
      level = d->dpmRequests[d->dpmActive].normalLevel;
    }
    for (u32 i = 0; i < kQkDpmSlots; ++i) {
      if (!Used(d->dpmRequests[i])) continue;
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aB8,%d", static_cast<int>(i));
      d->dpmRequests[i].state = kQkDpmStateFree;
      d->dpmRequests[i].thread = nullptr;
    }
    d->dpmActive = kQkDpmSlots;  // none
  }
  if (restore != nullptr) QkThreadSetPriority(restore, level);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "%s", "aB7");
  Wake(d->dpmmThread);
  return EQkOk;
}

int FmDpmClearDecisions(TQkAgpsData* d, int restoreLevels) {
  if (d == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "%s", "aB6");
  DpmHold hold(d);
  for (TQkDpmLearned& l : d->dpmLearned) l = TQkDpmLearned{};
  // Exactly 1 resets the levels; another non-zero value only forgets the learned pairs. With
  // raised equal to normal, DPMS stops cycling the request, and the monitor must count a full
  // default period of starved passes before it raises again.
  if (restoreLevels == 1) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "%s", "aB5");
    for (TQkDpmRequest& r : d->dpmRequests) {
      if (Used(r)) r.raisedLevel = r.normalLevel;
    }
    d->dpmLearningNow = QKAGPS_DEFAULT_DPM_LEARNING_PERIOD_SEC;
  }
  return EQkOk;
}

// Both idle modes set idleActive and idleRequest together. Setting the request byte too matters
// when the call doesn't come from DPMS: with request 0 and active 1, the next scheduler pass would
// begin switching idle off again.
int QkAgpsIdleOn(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  const u32 mode = d->idleMode;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aEo,%d", static_cast<int>(mode));
  {
    DpmHold hold(d);
    d->dpmLearningNow = QKAGPS_DEFAULT_DPM_LEARNING_PERIOD_SEC;
    for (TQkDpmLearned& l : d->dpmLearned) l = TQkDpmLearned{};
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aEn,%d",
                        static_cast<int>(QKAGPS_DEFAULT_DPM_LEARNING_PERIOD_SEC));
  if (mode == kIdleStandby) {
    StoreByte(d->idleActive, 1);
    StoreByte(d->idleRequest, 1);
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsIdleOnModeStandby", "aEq,%d",
                          static_cast<int>(mode));
    // The standby request and the state bits are in place before the abort is set, so code that
    // reacts to the abort can already see them.
    QkAgpsWordOr(d->modeRequest, kModeRequestStandby);
    QkAgpsWordOr(d->fmState, kQkFmStatePowerOffStandby | kQkFmStateResuming);
    QkAgpsAbortSet(d, 1);
  } else if (mode == kIdlePriority) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsIdleOnModePriority", "aEu,%d",
                          static_cast<int>(mode));
    StoreByte(d->idleActive, 1);
    StoreByte(d->idleRequest, 1);
    u32 base = 0;
    // Only lowers: a base of 5 becomes 3, while 2 stays 2. savedBasePriority is not touched, so
    // QkAgpsIdleOff returns to the value last given to FmSetBasePriority.
    if (QkThreadGetBasePriority(&base) >= 0 && base > kIdleBasePriority) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsIdleOnModePriority", "aEt,%d,%d",
                            static_cast<int>(base), static_cast<int>(kIdleBasePriority));
      QkThreadSetBasePriority(kIdleBasePriority);
    }
  } else {
    // An unknown mode leaves both idle bytes as they were, though the learned levels have been
    // forgotten by now; the answer is still EQkOk.
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aEm,%d", static_cast<int>(mode));
  }
  return EQkOk;
}

int QkAgpsIdleOff(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  const u32 mode = d->idleMode;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aEl,%d", static_cast<int>(mode));
  if (mode == kIdleStandby) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsIdleOffModeStandby", "aEp,%d",
                          static_cast<int>(mode));
    StoreByte(d->idleActive, 0);
    StoreByte(d->idleRequest, 0);
    // Signalled after both bytes are cleared, so a waiter that wakes finds idle already off.
    if (d->modeSwitchEvent != nullptr) QkEventSignal(d->modeSwitchEvent);
  } else if (mode == kIdlePriority) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsIdleOffModePriority", "aEs,%d",
                          static_cast<int>(mode));
    u32 base = 0;
    const u32 saved = d->savedBasePriority;
    if (QkThreadGetBasePriority(&base) >= 0 && base != saved) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsIdleOffModePriority", "aEr,%d,%d",
                            static_cast<int>(base), static_cast<int>(saved));
      QkThreadSetBasePriority(saved);
    }
    StoreByte(d->idleActive, 0);
    StoreByte(d->idleRequest, 0);
    // While idle is active DPMM waits without a time limit, so it needs this signal to resume
    // measuring.
    Wake(d->dpmmThread);
  } else {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, __func__, "aEk,%d", static_cast<int>(mode));
  }
  return EQkOk;
}

// Compares the active thread's CPU share since the last reference with the limits of its config
// and moves raisedLevel by at most one step per pass. It changes only the table; DPMS applies the
// level.
int QkDpmMonitorStep(TQkAgpsData* d, TQkDpmMonitorState* s, u8 woken, u32 cpuMs, u32 nowMs) {
  static const char* const kFn = "dynamicPriorityManagmentThread";
  if (d == nullptr || s == nullptr) return EQkInvalidArgument;
  // Logs the case where the long idle wait ran out although a request is active, which means it
  // became active without DPMM being woken. It has no effect on the decision.
  if (!woken && s->lastWaitUs == kMonitorIdleUs && d->dpmActive < kQkDpmSlots) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "%s", "aAO");
  }
  TQkThread* wakeScheduler = nullptr;
  u32 next = kSecondUs;
  {
    DpmHold hold(d);
    if (LoadByte(d->idleActive) != 0) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "%s", "aAM");
      s->haveReference = 0;
      next = 0;
    } else if (d->dpmActive >= kQkDpmSlots) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aAL,%d,%d",
                            static_cast<int>(d->dpmActive), static_cast<int>(LoadByte(d->idleActive)));
      s->haveReference = 0;
      next = kMonitorIdleUs;
    } else {
      TQkDpmRequest& r = d->dpmRequests[d->dpmActive];
      bool change = false;
      // A pass after a signal, a changed request or another thread only takes a new reference and
      // decides nothing, since a share across the change would be meaningless. A CPU time of 0
      // counts as a failed read: here it leaves no reference, and in a later pass it keeps the old
      // one, so the next share covers a longer span.
      if (woken || d->dpmChanged != 0 || !s->haveReference || s->thread != r.thread) {
        d->dpmChanged = 0;
        s->thread = r.thread;
        s->referenceCpu = cpuMs;
        s->referenceMs = nowMs;
        s->haveReference = cpuMs != 0 ? 1 : 0;
      } else if (cpuMs != 0) {
        // Unsigned differences stay right when the marker wraps once between two passes.
        const u32 elapsed = nowMs - s->referenceMs;
        const u32 delta = cpuMs - s->referenceCpu;
        s->referenceCpu = cpuMs;
        s->referenceMs = nowMs;
        // Percent of one CPU: 300 ms used in 1000 ms gives 30. The product is formed in 64 bits
        // because delta * 100 can exceed 32 bits, and an elapsed time of 0 gives 0 instead of a
        // division by zero.
        const u32 usage = elapsed != 0 ? static_cast<u32>(u64{delta} * 100 / elapsed) : 0;
        s32 normalNice = 0, raisedNice = 0;
        QkThreadGetOsPriority(r.thread, r.normalLevel, &normalNice);
        QkThreadGetOsPriority(r.thread, r.raisedLevel, &raisedNice);
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "x1d,%s,%d,%d,%d,%d,%d,%d",
                              r.thread->name, static_cast<int>(usage), static_cast<int>(delta),
                              static_cast<int>(r.normalLevel), normalNice,
                              static_cast<int>(r.raisedLevel), raisedNice);
        const TQkDpmConfig& c = d->dpmConfig[r.state == 1 ? 1 : 0];
        // Starved passes needed before a raise: one while tracking, otherwise the configured
        // period. dpmLearningNow of 0 means not set yet and is filled from it.
        const u32 configured = d->trackingActive != 0 ? 1 : d->dpmLearningPeriod;
        if (d->dpmLearningNow == 0) d->dpmLearningNow = configured;
        // With dpmLearningNow at 3, the third starved pass in a row raises the level by one and
        // sets the count to 1, so each further starved pass raises it again up to
        // highPriorityLevel. A pass that is not starved restarts the count.
        if (usage < c.minUsage) {
          ++s->starved;
          if (s->starved >= d->dpmLearningNow && r.raisedLevel < c.highPriorityLevel) {
            ++r.raisedLevel;
            d->dpmLearningNow = 1;
            s->starved = 0;
            change = true;
          }
        } else if (usage > c.maxUsage) {
          if (r.raisedLevel > r.normalLevel) {
            --r.raisedLevel;
            change = true;
          }
          // Back at the normal level, the quick count of 1 ends: with 1 now and 10 configured it
          // becomes 10, so one starved pass can't lift the thread again at once. A longer count
          // already set is kept.
          if (r.raisedLevel == r.normalLevel) {
            qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "aAI,%d,%d",
                                  static_cast<int>(r.raisedLevel), static_cast<int>(usage));
            d->dpmLearningNow = d->dpmLearningNow > configured ? d->dpmLearningNow : configured;
          }
          s->starved = 0;
        } else {
          s->starved = 0;
        }
      }
      // The monitor's own steps do not set the changed byte: only a new active request or its
      // end makes the next measurement a fresh reference.
      if (r.raisedLevel != r.normalLevel || change) wakeScheduler = d->dpmsThread;
    }
  }
  // Signalled after the hold ends, because DPMS takes the same lock in its pass. While the raised
  // level differs from normal, this happens on each measuring pass.
  Wake(wakeScheduler);
  s->nextWaitUs = next;
  return EQkOk;
}

// Order matters: a pending idle-off confirmation is settled first, then idle requests are handled,
// and the active request's duty slot comes last because it depends on whether idle is now active.
int QkDpmSchedulerStep(TQkAgpsData* d, TQkDpmSchedulerState* s, u8 woken, u32 nowMs) {
  static const char* const kFn = "DpmSchedulerThread";
  if (d == nullptr || s == nullptr) return EQkInvalidArgument;
  u32 next = 0;
  if (s->confirming != 0) {
    // An idle-off in priority mode stands only when no new request came within 12 s.
    s->confirming = 0;
    if (woken || LoadByte(d->idleRequest) != 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "%s", "aDF");
      QkAgpsIdleOn(d);
    } else {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "%s", "aDG");
      QkAgpsIdleOff(d);
    }
  }
  // Read only after the confirmation, since QkAgpsIdleOn and QkAgpsIdleOff may just have changed
  // both bytes.
  const u8 request = LoadByte(d->idleRequest);
  const u8 active = LoadByte(d->idleActive);
  // A request withdrawn during the hold time loses what it has gathered; the next one starts from
  // zero.
  if (request == 0 || active != 0) s->debouncing = 0;
  if (request != 0 && active == 0) {
    if (s->debouncing == 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "%s", "aDK");
      s->debouncing = 1;
      s->requestMs = nowMs;
    }
    // For a request at marker 5000, a pass at 6500 has held 1500 ms and waits another 500000 us; a
    // pass at 7000 has held 2000 ms and switches idle on.
    const u32 held = nowMs - s->requestMs;
    if (held > kIdleDebounceMs) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "%s", "aDJ");
      s->debouncing = 0;
      QkAgpsIdleOn(d);
    } else {
      next = (kIdleDebounceFullMs - held) * 1000;
    }
  } else if (request == 0 && active != 0) {
    if (d->idleMode == kIdleStandby) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "%s", "aDE");
      QkAgpsIdleOff(d);
    } else if (d->idleMode == kIdlePriority) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "%s", "aDH");
      s->confirming = 1;
      // Returns before the duty cycling because idle is still active, and so that no duty slot
      // shortens the 12 s wait.
      s->nextWaitUs = kIdleConfirmUs;
      return EQkOk;
    }
  }
  // Duty cycling of the active request between its raised and normal levels.
  TQkThread* thread = nullptr;
  u32 level = 0;
  u32 slotMs = 0;
  {
    DpmHold hold(d);
    if (d->dpmActive < kQkDpmSlots && LoadByte(d->idleActive) == 0) {
      const TQkDpmRequest& r = d->dpmRequests[d->dpmActive];
      if (r.raisedLevel != r.normalLevel && r.thread != nullptr) {
        thread = r.thread;
        const u32 row = r.raisedLevel < kLevels ? r.raisedLevel : kLevels - 1;
        // The toggle flips on every pass that sets a level, also one ended early by a signal. With
        // 80 high and 20 low in the row, the thread runs 80 ms raised, then 20 ms normal, and so
        // on.
        if (d->dpmToggle != 0) {
          level = r.raisedLevel;
          slotMs = d->dpmSlotPeriods[row].high;
        } else {
          level = r.normalLevel;
          slotMs = d->dpmSlotPeriods[row].low;
        }
        d->dpmToggle = d->dpmToggle != 0 ? 0 : 1;
      }
    }
  }
  if (thread != nullptr) {
    QkThreadSetPriority(thread, level);
    // A slot length of 0 becomes 1 ms, because a wait of 0 would last until a signal and stop the
    // cycling. A running idle hold time keeps its deadline, as the shorter of the two waits wins.
    const u32 slotUs = (slotMs != 0 ? slotMs : 1) * 1000;
    if (next == 0 || slotUs < next) next = slotUs;
  }
  s->nextWaitUs = next;
  return EQkOk;
}

namespace {

bool Ending(TQkThread* self, const TQkAgpsData* d) {
  u8 shutdown = 0;
  QkThreadIsShutdownCalled(self, &shutdown);
  return shutdown != 0 || (QkAgpsWordLoad(d->fmState) & kQkFmStateExit) != 0;
}

// The wait, 0 = until a signal; true when a signal ended it.
bool Wait(TQkThread* self, u32 us) {
  return QkThreadEventWait(self, us != 0 ? us : kQkWaitForever) >= 0;
}

}  // namespace

int dynamicPriorityManagmentThread(TQkThread* self) {
  if (self == nullptr || self->context == nullptr) return EQkInvalidArgument;
  auto* d = static_cast<TQkAgpsData*>(self->context);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "%s", "aAP");
  // The zeroed state makes the first wait last until a signal, so nothing is measured before a
  // request or a stop wakes the thread.
  TQkDpmMonitorState state{};
  while (!Ending(self, d)) {
    const bool woken = Wait(self, state.nextWaitUs);
    // Saved before the step overwrites nextWaitUs; the step's idle check depends on it.
    state.lastWaitUs = state.nextWaitUs;
    // Checked again because the signal that ended the wait may be the one that asks the thread to
    // end.
    if (Ending(self, d)) break;
    u32 cpu = 0;
    TQkThread* active = nullptr;
    {
      DpmHold hold(d);
      if (d->dpmActive < kQkDpmSlots) active = d->dpmRequests[d->dpmActive].thread;
    }
    // CPU time is read outside the hold, and cpu stays 0 when no request is active.
    if (active != nullptr) QkGetThreadTimes(active, &cpu);
    u32 now = 0;
    QkTimeGetMarker(&now);
    QkDpmMonitorStep(d, &state, woken ? 1 : 0, cpu, now);
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "%s", "aAE");
  return EQkOk;
}

int DpmSchedulerThread(TQkThread* self) {
  if (self == nullptr || self->context == nullptr) return EQkInvalidArgument;
  auto* d = static_cast<TQkAgpsData*>(self->context);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "%s", "aDL");
  TQkDpmSchedulerState state{};
  while (!Ending(self, d)) {
    // Idle may have been switched on by another thread since the last pass, so a leftover slot
    // time is replaced by a wait for a signal. A pending confirmation must keep its 12 s time
    // limit, or the idle-off would never be settled without a signal.
    const u32 wait = LoadByte(d->idleActive) != 0 && state.confirming == 0 ? 0 : state.nextWaitUs;
    const bool woken = Wait(self, wait);
    if (Ending(self, d)) break;
    u32 now = 0;
    QkTimeGetMarker(&now);
    QkDpmSchedulerStep(d, &state, woken ? 1 : 0, now);
  }
  return EQkOk;
}
