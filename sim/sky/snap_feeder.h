// Delivers a rendered raw snap into a destination buffer block by block from a thread of its
// own, as the flow manager receives a snap from the chip: after each block it raises the gate
// word (ms of snap in memory) and signals the data event.
#pragma once
#include <atomic>
#include <thread>
#include <vector>

#include "common/event.h"
#include "common/types.h"

class TSnapFeeder {
 public:
  // bytesPerMs: 256 (one bit) or 512 (two bits). dest must hold the whole snap.
  TSnapFeeder(const std::vector<u8>& snap, u8* dest, u32 bytesPerMs, u32* gate, TQkEvent dataEvent);
  ~TSnapFeeder();
  TSnapFeeder(const TSnapFeeder&) = delete;
  TSnapFeeder& operator=(const TSnapFeeder&) = delete;

  // Starts the delivery: blockMs per block, pauseUs between blocks. stopAtMs > 0 keeps the gate
  // from rising beyond it.
  void Start(u32 blockMs, u32 pauseUs, u32 stopAtMs = 0);
  void Join();
  u32 Blocks() const { return blocks_.load(); }

 private:
  const std::vector<u8>& snap_;
  u8* dest_;
  u32 bytesPerMs_;
  u32* gate_;
  TQkEvent event_;
  std::thread thread_;
  std::atomic<u32> blocks_{0};
};
