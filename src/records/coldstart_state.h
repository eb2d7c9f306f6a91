// The cold-start modes' part of the engine context: the time-synchronisation satellite table
// and the counters, mode bytes and per-pass words that the top-level mode control resets
// between mode passes. The cold-start modes give these members their meaning; the mode control
// and the shared mode steps only clear or age them.
// Records: TQkTimeSyncSatSlot, TQkColdStartState.
#pragma once
#include <cstddef>
#include <cstring>

#include "common/types.h"

// One slot of the time-synchronisation satellite table. The shared validity step touches only
// svid, valid and age; the modes own the rest of the slot and write the ages.
struct TQkTimeSyncSatSlot {
  u8 svid;   // 1..32; other values mark a free slot
  u8 valid;  // cleared when age reaches the table's age limit or the table is all-invalid
  u16 age;   // s since the satellite's last measurement
};
static_assert(sizeof(TQkTimeSyncSatSlot) == 4);
static_assert(offsetof(TQkTimeSyncSatSlot, age) == 2);

// As many slots as a correlation snap has channels.
inline constexpr u32 kQkTimeSyncSatSlots = 16;
inline constexpr u32 kQkColdStartPassWords = 3;
inline constexpr u32 kQkColdStartPassBytes = 2;

struct TQkColdStartState {
  // Time-synchronisation state word: cleared by mode-request bit 0x200.
  u32 timeSyncState;
  // Cleared at the start of every pass of the top-level machine.
  u32 searchAttempts;  // attempts of the unaided satellite search
  u8 modeByte;         // the cold-start modes' mode byte
  // Per-pass bookkeeping, cleared by the pass initialisation when no command is pending.
  u32 passWords[kQkColdStartPassWords];
  u8 passBytes[kQkColdStartPassBytes];
  // The time-synchronisation satellite table.
  TQkTimeSyncSatSlot timeSyncSats[kQkTimeSyncSatSlots];
  u8 timeSyncAllInvalid;  // non-zero: every slot counts as invalid
  u16 timeSyncAgeLimit;   // s: a slot whose age reaches it is no longer valid
};

// What the start of a pass clears.
inline void QkColdStartStatePassStart(TQkColdStartState* state) {
  state->searchAttempts = 0;
  state->modeByte = 0;
}

// What the pass initialisation clears.
inline void QkColdStartStatePassInit(TQkColdStartState* state) {
  std::memset(state->passWords, 0, sizeof state->passWords);
  std::memset(state->passBytes, 0, sizeof state->passBytes);
}
