// The shared words of the engine context under concurrent writers: handlers on protocol
// threads set bits while the flow-manager thread takes the word; no bit may be lost.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "records/agps_data.h"

namespace {

constexpr int kWriters = 8;
constexpr int kRounds = 100000;

// Each writer sets its own bit and waits until the consumer has taken it before it sets it
// again, so the consumer must see every one of the writer's rounds: a bit lost between a
// writer's OR and the consumer's exchange leaves the writer waiting for ever, which a
// deadline on each hand-over turns into a failure instead of a hang. The deadline is per
// hand-over, not for the whole run: on a loaded machine the run's length varies many times
// over, while one hand-over never takes seconds.
TEST(SharedWords, EightWritersAndAConsumerLoseNoBit) {
  TQkAgpsData* d = new TQkAgpsData{};
  std::array<std::atomic<int>, kWriters> taken{};
  std::atomic<int> writersDone{0};
  std::atomic<bool> stuck{false};
  constexpr auto kHandOverPatience = std::chrono::seconds(30);

  std::thread consumer([&] {
    while (writersDone.load() < kWriters && !stuck.load()) {
      const u32 word = QkAgpsWordTake(d->modeRequest);
      for (int i = 0; i < kWriters; ++i) {
        if ((word & (1u << i)) != 0) taken[i].fetch_add(1);
      }
      if (word == 0) std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const u32 bit = 1u << i;
      for (int round = 1; round <= kRounds && !stuck.load(); ++round) {
        QkAgpsWordOr(d->modeRequest, bit);
        const auto deadline = std::chrono::steady_clock::now() + kHandOverPatience;
        while (taken[i].load() < round) {
          if (std::chrono::steady_clock::now() > deadline) {
            stuck.store(true);
            break;
          }
          std::this_thread::yield();
        }
      }
      writersDone.fetch_add(1);
    });
  }
  for (std::thread& t : writers) t.join();
  consumer.join();
  EXPECT_FALSE(stuck.load());
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(taken[i].load(), kRounds) << "writer " << i;
  EXPECT_EQ(QkAgpsWordLoad(d->modeRequest), 0u);
  delete d;
}

// Clearing one bit keeps the others, also while they are being set.
TEST(SharedWords, ClearKeepsBitsOthersSet) {
  TQkAgpsData* d = new TQkAgpsData{};
  std::thread setter([&] {
    for (int i = 0; i < kRounds; ++i) QkAgpsWordOr(d->dataUpdated, 0x2);
  });
  for (int i = 0; i < kRounds; ++i) {
    QkAgpsWordOr(d->dataUpdated, 0x100);
    QkAgpsWordClear(d->dataUpdated, 0x100);
  }
  setter.join();
  EXPECT_EQ(QkAgpsWordLoad(d->dataUpdated), 0x2u);
  QkAgpsAbortSet(d, 1);
  EXPECT_EQ(QkAgpsAbortGet(d), 1);
  delete d;
}

}  // namespace
