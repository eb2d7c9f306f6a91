/*
 * Copies a snap into memory block by block on one background thread, raising the gate word and
 * signalling the event after each block; the destructor waits for the whole delivery.
 */
#include "sim/sky/snap_feeder.h"

#include <algorithm>
#include <chrono>
#include <cstring>

TSnapFeeder::TSnapFeeder(const std::vector<u8>& snap, u8* dest, u32 bytesPerMs, u32* gate, TQkEvent dataEvent)
    : snap_(snap), dest_(dest), bytesPerMs_(bytesPerMs), gate_(gate), event_(dataEvent) {}

TSnapFeeder::~TSnapFeeder() { Join(); }

void TSnapFeeder::Start(u32 blockMs, u32 pauseUs, u32 stopAtMs) {
  thread_ = std::thread([this, blockMs, pauseUs, stopAtMs]() {
    const u32 totalMs = static_cast<u32>(snap_.size() / bytesPerMs_);
    const u32 lastMs = stopAtMs > 0 ? std::min(stopAtMs, totalMs) : totalMs;
    for (u32 ms = 0; ms < lastMs;) {
      const u32 next = std::min(ms + blockMs, lastMs);
      std::memcpy(dest_ + static_cast<size_t>(ms) * bytesPerMs_, snap_.data() + static_cast<size_t>(ms) * bytesPerMs_,
                  static_cast<size_t>(next - ms) * bytesPerMs_);
      // The release store follows the copy, so a reader that loads the gate with acquire order
      // sees all bytes below it. With blockMs 4 and lastMs 10 the gate takes 4, 8 and 10.
      std::atomic_ref<u32>(*gate_).store(next, std::memory_order_release);
      QkEventSignal(event_);
      blocks_.fetch_add(1);
      ms = next;
      if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
  });
}

void TSnapFeeder::Join() {
  if (thread_.joinable()) thread_.join();
}
