// The process clock in its virtual mode for one test, the test's thread known to it, and
// platform threads that run a lambda.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "common/os/os_clock.h"
#include "common/result_codes.h"
#include "common/thread.h"

inline constexpr s64 kMs = 1000000;
inline constexpr s64 kSec = 1000000000;

class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkOsClockUseVirtual(), 0);
    ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
  }
  void TearDown() override {
    QkOsClockThreadUnregister();
    EXPECT_EQ(QkOsClockUseHost(), 0);
    QkOsClockDeadlockHandlerSet(nullptr);
    QkOsClockDeadlockGraceSet(5000);
  }
  static s64 Now() { return QkOsClockMonotonicNs(); }
};

// A platform thread (QkThreadStart) whose entry runs body once; destroyed (and joined) with
// the object.
class PlatformThread {
 public:
  PlatformThread(const char* name, std::function<void()> body) : body_(std::move(body)) {
    EXPECT_EQ(QkThreadStart(&thread_, name, Run, 0, this, 0, EQkThreadPriorityNormal, 8), 0);
  }
  ~PlatformThread() { Join(); }
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;
  void Join() {
    if (thread_ != nullptr) {
      EXPECT_EQ(QkThreadDestroy(&thread_), 0);
    }
  }

 private:
  static int Run(TQkThread* t) {
    static_cast<PlatformThread*>(t->context)->body_();
    return 0;
  }
  std::function<void()> body_;
  TQkThread* thread_ = nullptr;
};
