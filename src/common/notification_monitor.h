// The system-notification monitor: a thread "QKNOTMON" that waits on a trigger event and
// calls registered callbacks with the events that meet their masks. This host offers no
// notification source, so the monitor wakes only for registration and destroy.
// Records: TQkNotificationMonitor.
#pragma once
#include <atomic>

#include "common/event.h"
#include "common/lock.h"
#include "common/thread.h"
#include "common/types.h"

inline constexpr u32 kQkNotificationSlots = 5;
// State flag bits.
inline constexpr u32 kQkNotifTriggerOnRegister = 0x1;
inline constexpr u32 kQkNotifStopRequested = 0x2;
inline constexpr u32 kQkNotifThreadEnded = 0x4;

using TQkNotificationCallback = int (*)(void* context, u32 events, u32 mask);

// One zero-filled heap block (tag "notif", owner "data").
struct TQkNotificationMonitor {
  TQkThread* thread;
  std::atomic<u32> stateFlags;
  TQkLock lock;  // "NotifTriggerLock": guards the slots; callbacks run holding it
  TQkNotificationCallback callbacks[kQkNotificationSlots];
  void* contexts[kQkNotificationSlots];
  u32 masks[kQkNotificationSlots];
  TQkEvent trigger;          // "NotifTriggerEvent"
  std::atomic<u8> waiting;   // 0 while the thread waits on the trigger, 1 after it woke
};

// Allocates the record, its event and lock, and starts "QKNOTMON" (stack 0x4000, level 8,
// maximum base 8). -1 null address; an allocation, event, lock or thread error.
int QkSystemNotificationMonitorCreate(TQkNotificationMonitor** monitor);
// Takes the first free slot (-34 when all five are used); signals the trigger when flag bit
// 0 is set. -1 for a null monitor or callback.
int QkSystemNotificationMonitorRegister(TQkNotificationMonitor* monitor, u32 mask,
                                        TQkNotificationCallback callback, void* context);
// Stops the thread (50-ms polls for its end), destroys lock and thread, then the event once
// the thread has left its last wait (1-ms polls), frees the record and clears *monitor.
int QkSystemNotificationMonitorDestroy(TQkNotificationMonitor** monitor);
