// The system-notification monitor thread and its registration slots.
#include "common/notification_monitor.h"

#include <new>

#include "common/memory.h"
#include "common/result_codes.h"
#include "common/time.h"

namespace {

// The OS layer's notification source: events of the last wake-up (none on this host).
u32 OsNotificationEvents() { return 0; }
int OsNotificationEnable(u32 /*mask*/) { return EQkOk; }
int OsNotificationDisable() { return EQkOk; }

// Each pass waits on the trigger, then offers the pending events to the slots under the lock.
// Destroy must not be called from a callback: it waits for this thread to end, which cannot happen
// while the callback is still running.
int MonitorThread(TQkThread* thread) {
  auto* m = static_cast<TQkNotificationMonitor*>(thread->context);
  while ((m->stateFlags.load() & kQkNotifStopRequested) == 0) {
    m->waiting.store(0);
    QkEventWait(m->trigger, kQkWaitForever);
    m->waiting.store(1);
    const u32 events = OsNotificationEvents();
    // A stop signal also arrives with no events; going back to the loop test is what ends the
    // thread then.
    if (events == 0) continue;
    QkLock(m->lock);
    for (u32 i = 0; i < kQkNotificationSlots; ++i) {
      // A free slot has a null callback. With events 0x4, a mask of 0x6 matches and a mask of 0x1
      // does not; the callback gets the whole events word, not just the matching bits.
      if (m->callbacks[i] != nullptr && (m->masks[i] & events) != 0) {
        m->callbacks[i](m->contexts[i], events, m->masks[i]);
      }
    }
    QkLockRelease(m->lock);
  }
  // Out of every wait for good, also when the stop came before the first one.
  m->waiting.store(1);
  // The last touch of the record by this thread, since Destroy goes on to free it once this bit is
  // seen.
  m->stateFlags.fetch_or(kQkNotifThreadEnded);
  return 0;
}

}  // namespace

int QkSystemNotificationMonitorCreate(TQkNotificationMonitor** monitor) {
  if (monitor == nullptr) return EQkInvalidArgument;
  TQkNotificationMonitor* m = nullptr;
  int rc = QkMemoryAllocate(&m, sizeof(TQkNotificationMonitor), "notif", "data");
  if (rc < 0) return rc;
  // Starts every handle as null, so the failure path below can tell which parts were made.
  new (m) TQkNotificationMonitor{};
  rc = QkEventCreate(&m->trigger, "NotifTriggerEvent");
  if (rc >= 0) rc = QkLockCreate(&m->lock, "NotifTriggerLock");
  if (rc >= 0) {
    // While this bit is clear, Register fills a slot without waking the thread.
    m->stateFlags.fetch_and(~kQkNotifTriggerOnRegister);
    rc = QkThreadStart(&m->thread, "QKNOTMON", MonitorThread, 0x4000, m, 0,
                       EQkThreadPriorityHighest, EQkThreadPriorityHighest);
  }
  // The thread goes first because it uses both the lock and the trigger. *monitor is left
  // unwritten on failure.
  if (rc < 0) {
    if (m->thread != nullptr) {
      m->stateFlags.fetch_or(kQkNotifStopRequested);
      QkEventSignal(m->trigger);
      QkThreadDestroy(&m->thread);
    }
    if (m->lock != nullptr) QkLockDestroy(&m->lock);
    if (m->trigger != nullptr) QkEventDestroy(&m->trigger);
    QkMemoryFree(&m);
    return rc;
  }
  *monitor = m;
  return EQkOk;
}

int QkSystemNotificationMonitorRegister(TQkNotificationMonitor* monitor, u32 mask,
                                        TQkNotificationCallback callback, void* context) {
  if (monitor == nullptr || callback == nullptr) return EQkInvalidArgument;
  QkLock(monitor->lock);
  // Valid slots are 0 to 4, so 5 stands for "none free".
  u32 slot = kQkNotificationSlots;
  for (u32 i = 0; i < kQkNotificationSlots; ++i) {
    if (monitor->callbacks[i] == nullptr) {
      slot = i;
      break;
    }
  }
  if (slot == kQkNotificationSlots) {
    QkLockRelease(monitor->lock);
    return EQkTableFull;
  }
  // All three fields change under the lock, so the thread never pairs a new callback with an old
  // context or mask. Duplicates are not checked: the same callback registered twice takes two
  // slots.
  monitor->callbacks[slot] = callback;
  monitor->contexts[slot] = context;
  monitor->masks[slot] = mask;
  const int rc = OsNotificationEnable(mask);
  if ((monitor->stateFlags.load() & kQkNotifTriggerOnRegister) != 0) QkEventSignal(monitor->trigger);
  QkLockRelease(monitor->lock);
  return rc;
}

int QkSystemNotificationMonitorDestroy(TQkNotificationMonitor** monitor) {
  if (monitor == nullptr || *monitor == nullptr) return EQkInvalidArgument;
  TQkNotificationMonitor* m = *monitor;
  QkLock(m->lock);
  // Set before the signal, so the woken thread finds it at its loop test.
  m->stateFlags.fetch_or(kQkNotifStopRequested);
  QkEventSignal(m->trigger);
  QkLockRelease(m->lock);
  while ((m->stateFlags.load() & kQkNotifThreadEnded) == 0) QkTimeSleep(50000);
  OsNotificationDisable();
  // The thread takes the lock only inside its loop, which it has left by now.
  QkLockDestroy(&m->lock);
  QkThreadDestroy(&m->thread);
  // The thread has left its last wait before the event goes away.
  QkEventSignal(m->trigger);
  while (m->waiting.load() == 0) QkTimeSleep(1000);
  QkEventDestroy(&m->trigger);
  return QkMemoryFree(monitor);
}
