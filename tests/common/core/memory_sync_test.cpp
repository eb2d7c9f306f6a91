// Memory blocks, recursive locks, counting events and the work pad.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/event.h"
#include "common/lock.h"
#include "common/memory.h"
#include "common/os/os_error.h"
#include "common/result_codes.h"
#include "common/work_pad.h"

// Exercises zero-filled memory blocks, the mapping of OS error numbers to result codes, a counting
// event, a recursive lock, and an allocator that carves aligned blocks out of a caller's buffer.
// Freeing or destroying takes the address of the caller's pointer and sets it to null, so a second
// call reports EQkNullPointer. Each test makes the objects it needs, so their order does not
// matter. The event and lock tests start a second thread and join it before they destroy the
// object it uses.
TEST(CoreMemory, RoundsToEightAndZeroFills) {
  struct Case { u32 size; u32 rounded; };
  for (Case c : {Case{1, 8}, Case{9, 16}, Case{16, 16}}) {
    u8* p = nullptr;
    ASSERT_EQ(QkMemoryAllocate(&p, c.size, "test", "case"), 0);
    for (u32 i = 0; i < c.rounded; ++i) EXPECT_EQ(p[i], 0) << c.size;  // ASan checks the bound
    EXPECT_EQ(QkMemoryFree(&p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(QkMemoryFree(&p), EQkNullPointer);  // second free does nothing
  }
}

TEST(CoreMemory, RejectsBadArguments) {
  // A marker address that is never dereferenced; it shows that the refused call leaves the
  // caller's pointer alone.
  void* p = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(QkMemoryAllocateEx(&p, 0, "t", "o", __FILE__, __LINE__), EQkInvalidArgument);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(QkMemoryAllocateEx(nullptr, 8, "t", "o", __FILE__, __LINE__), EQkInvalidArgument);
  // Rounding near 2^32 must not wrap to a tiny block.
  EXPECT_EQ(QkMemoryAllocateEx(&p, 0xFFFFFFFDu, "t", "o", __FILE__, __LINE__), EQkInvalidArgument);
  EXPECT_EQ(QkMemoryFreeEx(nullptr, __FILE__, __LINE__), EQkInvalidArgument);
  u8 a[4] = {1, 2, 3, 4};
  // Source and destination may be the same block.
  EXPECT_EQ(QkMemoryCopy(a, a, 4), 0);
  EXPECT_EQ(QkMemoryCopy(nullptr, a, 4), EQkInvalidArgument);
  EXPECT_EQ(QkMemorySet(a, 7, 1), 0);
  EXPECT_EQ(a[0], 7);
  EXPECT_EQ(a[1], 2);
}

// Several OS numbers can share one code: 13, 79 and 80 all give -10. 4, 125 and 0xFFFFFFFF fall to
// the general -3.
TEST(CoreErrors, ConvertErrorTable) {
  struct Case { u32 os; int code; };
  for (Case c : {Case{0, 0}, Case{2, -31}, Case{12, -5}, Case{13, -10}, Case{17, -36}, Case{22, -1},
                 Case{79, -10}, Case{80, -10}, Case{110, -15}, Case{4, -3}, Case{125, -3},
                 Case{0xFFFFFFFFu, -3}}) {
    EXPECT_EQ(ConvertError(c.os), c.code) << c.os;
  }
}

TEST(CoreEvent, CountsSignalsAndTimesOut) {
  TQkEvent e = nullptr;
  ASSERT_EQ(QkEventCreate(&e, "t"), 0);
  // With no signal counted, a wait of 0 returns at once with a timeout.
  EXPECT_EQ(QkEventWait(e, 0), EQkTimeout);
  EXPECT_EQ(QkEventSignal(e), 0);
  EXPECT_EQ(QkEventSignal(e), 0);
  EXPECT_EQ(QkEventReset(e), 0);  // keeps both
  EXPECT_EQ(QkEventWait(e, 0), 0);
  EXPECT_EQ(QkEventWait(e, 0), 0);
  EXPECT_EQ(QkEventWait(e, 0), EQkTimeout);
  const auto start = std::chrono::steady_clock::now();
  // The wait is given in microseconds: 50000 must last at least 50 ms.
  EXPECT_EQ(QkEventWait(e, 50000), EQkTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // The signal may come before or after the wait begins; since signals are counted, both orders
  // end the wait.
  std::thread t([&] { QkEventSignal(e); });
  EXPECT_EQ(QkEventWait(e, kQkWaitForever), 0);
  t.join();
  EXPECT_EQ(QkEventDestroy(&e), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(QkEventDestroy(&e), EQkNullPointer);
  EXPECT_EQ(QkEventWait(nullptr, 0), EQkInvalidArgument);
}

TEST(CoreLock, RecursiveHoldBlocksOthersUntilBothReleases) {
  TQkLock lock = nullptr;
  ASSERT_EQ(QkLockCreate(&lock, "t"), 0);
  ASSERT_EQ(QkLock(lock), 0);
  ASSERT_EQ(QkLock(lock), 0);  // same thread again: no block
  std::atomic<bool> got{false};
  std::thread other([&] {
    QkLock(lock);
    got = true;
    QkLockRelease(lock);
  });
  // A slow start of the other thread cannot make this check fail, because got would then still be
  // false.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got);
  // The first release only takes back the second hold, so the other thread must stay blocked.
  QkLockRelease(lock);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got);
  QkLockRelease(lock);
  other.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(QkLockDestroy(&lock), 0);
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(QkLockDestroy(&lock), EQkNullPointer);
}

TEST(CoreWorkPad, CarvesAlignedBlocksAndRefusesOverflow) {
  alignas(8) u8 buffer[24];
  u8* cursor = buffer;
  // Less than the buffer really has, so the limit comes from this count: 13 rounds up to 16 and
  // leaves 4, too little for the next 8.
  u32 remaining = 20;
  void* a = nullptr;
  ASSERT_EQ(QkWorkPadAllocate(&a, 13, &cursor, &remaining), 0);
  EXPECT_EQ(a, buffer);
  EXPECT_EQ(cursor, buffer + 16);
  EXPECT_EQ(remaining, 4u);
  void* b = nullptr;
  EXPECT_EQ(QkWorkPadAllocate(&b, 8, &cursor, &remaining), EQkInSufficientWorkPadSize);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cursor, buffer + 16);
  EXPECT_EQ(remaining, 4u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(cursor) % 8, 0u);
  // A request for zero bytes succeeds even with just 4 bytes left.
  EXPECT_EQ(QkWorkPadAllocate(&b, 0, &cursor, &remaining), 0);
  EXPECT_EQ(QkWorkPadAllocate(&b, 1, nullptr, &remaining), EQkInvalidArgument);
}
