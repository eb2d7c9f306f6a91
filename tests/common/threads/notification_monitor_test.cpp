// The notification monitor: its thread, the five slots and the destroy handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/notification_monitor.h"
#include "common/result_codes.h"

namespace {

int Callback(void*, u32, u32) { return 0; }

TEST(NotificationMonitor, FiveSlotsThenTableFull) {
  TQkNotificationMonitor* monitor = nullptr;
  ASSERT_EQ(QkSystemNotificationMonitorCreate(&monitor), 0);
  ASSERT_NE(monitor, nullptr);
  ASSERT_NE(monitor->thread, nullptr);
  EXPECT_STREQ(monitor->thread->name, "QKNOTMON");
  EXPECT_EQ(monitor->thread->priorityLevel.load(), 8u);
  EXPECT_EQ(monitor->thread->maxBasePriority.load(), 8u);
  EXPECT_EQ(monitor->stateFlags.load() & kQkNotifTriggerOnRegister, 0u);
  int contexts[6];
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(QkSystemNotificationMonitorRegister(monitor, 1u << i, Callback, &contexts[i]), 0);
    EXPECT_EQ(monitor->contexts[i], &contexts[i]);
    EXPECT_EQ(monitor->masks[i], 1u << i);
  }
  EXPECT_EQ(QkSystemNotificationMonitorRegister(monitor, 1, Callback, &contexts[5]), EQkTableFull);
  EXPECT_EQ(QkSystemNotificationMonitorRegister(monitor, 1, nullptr, nullptr), EQkInvalidArgument);
  // With the trigger-on-register bit a registration wakes the thread; it finds no events.
  monitor->stateFlags.fetch_or(kQkNotifTriggerOnRegister);
  monitor->callbacks[4] = nullptr;
  EXPECT_EQ(QkSystemNotificationMonitorRegister(monitor, 1, Callback, nullptr), 0);
  EXPECT_EQ(QkSystemNotificationMonitorDestroy(&monitor), 0);
  EXPECT_EQ(monitor, nullptr);
  EXPECT_EQ(QkSystemNotificationMonitorDestroy(&monitor), EQkInvalidArgument);
}

}  // namespace

// A stop that comes before the monitor thread reaches its first wait must not leave destroy
// waiting for a wait that never happens.
TEST(NotificationMonitorStop, ImmediateDestroyNeverHangs) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread cycles([&done] {
    for (int i = 0; i < 100; ++i) {
      TQkNotificationMonitor* monitor = nullptr;
      if (QkSystemNotificationMonitorCreate(&monitor) != 0) break;
      QkSystemNotificationMonitorDestroy(&monitor);
    }
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "destroy hung";
    std::_Exit(1);
  }
  cycles.join();
}
