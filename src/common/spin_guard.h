// A spin word held over a plain copy between threads: one word of the shared record, 0 free
// and 1 held. Only for sections that copy a few fields and call nothing, so a waiter spins
// for the length of a copy (yielding while the word stays taken).
#pragma once
#include <atomic>
#include <thread>

#include "common/types.h"

class TQkSpinGuard {
 public:
  explicit TQkSpinGuard(const u32& word) : word_(const_cast<u32&>(word)) {
    while (word_.exchange(1, std::memory_order_acquire) != 0) {
      while (word_.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    }
  }
  ~TQkSpinGuard() { word_.store(0, std::memory_order_release); }
  TQkSpinGuard(const TQkSpinGuard&) = delete;
  TQkSpinGuard& operator=(const TQkSpinGuard&) = delete;

 private:
  std::atomic_ref<u32> word_;
};
