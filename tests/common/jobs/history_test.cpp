// History ring: pushes overwrite the oldest slot, entries are addressed by age.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/history.h"
#include "common/result_codes.h"

namespace {

// One step of a scripted sequence on a fresh ring. Records are 8-byte strings of one letter.
struct Step {
  char op;      // 'u' push, 'o' pop, 'g' get by age, 'n' count
  char letter;  // push: letter to write; get: letter expected at the entry
  s32 arg;      // push: length; get: age; count: expected count
  int rc;
};

struct Sequence {
  const char* name;
  u32 recordSize;
  u32 capacity;
  std::vector<Step> steps;
};

void RunSequence(const Sequence& s) {
  TQkHistory* h = nullptr;
  ASSERT_EQ(QkHistoryCreate(&h, s.recordSize, s.capacity), 0) << s.name;
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step& st = s.steps[i];
    const std::string where = std::string(s.name) + " step " + std::to_string(i);
    if (st.op == 'u') {
      std::vector<char> rec(static_cast<size_t>(st.arg), st.letter);
      EXPECT_EQ(QkHistoryPush(h, rec.data(), static_cast<u32>(st.arg)), st.rc) << where;
    } else if (st.op == 'o') {
      EXPECT_EQ(QkHistoryPop(h), st.rc) << where;
    } else if (st.op == 'n') {
      u32 n = 99;
      EXPECT_EQ(QkHistoryCount(h, &n), 0) << where;
      EXPECT_EQ(n, static_cast<u32>(st.arg)) << where;
    } else {
      void* e = reinterpret_cast<void*>(1);
      EXPECT_EQ(QkHistoryGet(h, st.arg, &e), st.rc) << where;
      if (st.rc == 0) {
        ASSERT_NE(e, nullptr) << where;
        EXPECT_EQ(*static_cast<char*>(e), st.letter) << where;
      } else {
        EXPECT_EQ(e, nullptr) << where;  // cleared on every failure
      }
    }
  }
  EXPECT_EQ(QkHistoryDestroy(&h), 0);
  EXPECT_EQ(h, nullptr);
}

}  // namespace

TEST(JobsHistory, Sequences) {
  const std::vector<Sequence> cases = {
      {"four into three",
       8,
       3,
       {{'u', 'A', 8, 0}, {'u', 'B', 8, 0}, {'u', 'C', 8, 0}, {'u', 'D', 8, 0}, {'n', 0, 3, 0},
        {'g', 'D', 0, 0}, {'g', 'C', -1, 0}, {'g', 'B', -2, 0}, {'g', 0, -3, EQkInvalidArgument},
        {'g', 0, 1, EQkInvalidArgument}, {'g', 0, INT32_MIN, EQkInvalidArgument}}},
      {"two held, age -2", 8, 3, {{'u', 'A', 8, 0}, {'u', 'B', 8, 0}, {'g', 0, -2, EQkNotFound}}},
      {"pop on empty and of the last entry",
       8,
       3,
       {{'o', 0, 0, 0}, {'n', 0, 0, 0}, {'g', 0, 0, EQkNotFound}, {'u', 'A', 8, 0},
        {'o', 0, 0, 0}, {'n', 0, 0, 0}, {'g', 0, 0, EQkNotFound}, {'u', 'B', 8, 0},
        {'g', 'B', 0, 0}}},
      {"push after pop reuses the popped slot",
       8,
       3,
       {{'u', 'A', 8, 0}, {'u', 'B', 8, 0}, {'u', 'C', 8, 0}, {'o', 0, 0, 0}, {'u', 'E', 8, 0},
        {'n', 0, 3, 0}, {'g', 'E', 0, 0}, {'g', 'B', -1, 0}, {'g', 'A', -2, 0}}},
      {"pop across the wrap",
       8,
       3,
       {{'u', 'A', 8, 0}, {'u', 'B', 8, 0}, {'u', 'C', 8, 0}, {'u', 'D', 8, 0}, {'o', 0, 0, 0},
        {'g', 'C', 0, 0}, {'o', 0, 0, 0}, {'g', 'B', 0, 0}, {'n', 0, 1, 0}}},
      {"record longer than the rounded size",
       5,
       2,
       {{'u', 'A', 8, 0}, {'u', 'X', 10, EQkOutOfBounds}, {'n', 0, 1, 0}, {'g', 'A', 0, 0},
        {'g', 0, -1, EQkNotFound}}},
  };
  for (const Sequence& s : cases) RunSequence(s);
}

TEST(JobsHistory, ShortPushKeepsTheRestOfTheSlot) {
  TQkHistory* h = nullptr;
  ASSERT_EQ(QkHistoryCreate(&h, 8, 1), 0);
  ASSERT_EQ(QkHistoryPush(h, "AAAAAAAA", 8), 0);
  ASSERT_EQ(QkHistoryPush(h, "BBB", 3), 0);  // overwrites the only slot
  void* e = nullptr;
  ASSERT_EQ(QkHistoryGet(h, 0, &e), 0);
  EXPECT_EQ(std::memcmp(e, "BBBAAAAA", 8), 0);
  // A refused long record leaves the slot as it was.
  EXPECT_EQ(QkHistoryPush(h, "CCCCCCCCCC", 10), EQkOutOfBounds);
  EXPECT_EQ(std::memcmp(e, "BBBAAAAA", 8), 0);
  EXPECT_EQ(QkHistoryDestroy(&h), 0);
}

TEST(JobsHistory, BadArgumentsAndClear) {
  TQkHistory* h = nullptr;
  EXPECT_EQ(QkHistoryCreate(nullptr, 8, 3), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryCreate(&h, 0, 3), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryCreate(&h, 8, 0), EQkInvalidArgument);
  // A ring whose storage would pass 4 GiB must not wrap into a small block.
  EXPECT_EQ(QkHistoryCreate(&h, 0xFFFFFFF9u, 2), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryCreate(&h, 0x10000, 0x10000), EQkInvalidArgument);
  EXPECT_EQ(h, nullptr);

  ASSERT_EQ(QkHistoryCreate(&h, 5, 3), 0);
  EXPECT_EQ(h->recordSize, 8u);
  EXPECT_EQ(h->newest, -1);
  void* e = nullptr;
  u32 n = 0;
  EXPECT_EQ(QkHistoryPush(h, nullptr, 4), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryPush(nullptr, "x", 1), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryGet(h, 0, nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryGet(nullptr, 0, &e), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryCount(h, nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryPop(nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryClear(nullptr), EQkInvalidArgument);

  for (const char* r : {"a", "b", "c", "d", "e"}) ASSERT_EQ(QkHistoryPush(h, r, 1), 0);
  EXPECT_EQ(QkHistoryClear(h), 0);
  EXPECT_EQ(QkHistoryCount(h, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(h->newest, -1);
  EXPECT_EQ(QkHistoryGet(h, 0, &e), EQkNotFound);

  EXPECT_EQ(QkHistoryDestroy(&h), 0);
  EXPECT_EQ(QkHistoryDestroy(&h), EQkInvalidArgument);
  EXPECT_EQ(QkHistoryDestroy(nullptr), EQkInvalidArgument);
}

// Pushers on two threads and a reader: the count never passes the capacity, and once
// both are done every slot holds a whole record of one writer.
TEST(JobsHistory, ConcurrentPushers) {
  TQkHistory* h = nullptr;
  ASSERT_EQ(QkHistoryCreate(&h, 16, 5), 0);
  auto pusher = [h](char c) {
    char rec[16];
    std::memset(rec, c, sizeof rec);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(QkHistoryPush(h, rec, sizeof rec), 0);
  };
  std::thread a(pusher, 'a'), b(pusher, 'b');
  for (int i = 0; i < 2000; ++i) {
    u32 n = 0;
    ASSERT_EQ(QkHistoryCount(h, &n), 0);
    ASSERT_LE(n, 5u);
  }
  a.join();
  b.join();
  for (s32 age = 0; age > -5; --age) {
    void* e = nullptr;
    ASSERT_EQ(QkHistoryGet(h, age, &e), 0);
    const char* p = static_cast<const char*>(e);
    for (int k = 1; k < 16; ++k) EXPECT_EQ(p[k], p[0]) << age;
  }
  EXPECT_EQ(QkHistoryDestroy(&h), 0);
}
