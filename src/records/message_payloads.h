// Payloads of the engine's messages and commands that other modules build or read.
#pragma once
#include <cstddef>

#include "common/time.h"
#include "common/types.h"

inline constexpr u32 QKAGPS_CMD_STANDBY = 7;
inline constexpr u16 kQkMessageTypeTime = 3;
inline constexpr u8 kQkTimeKindWithDrift = 1;
inline constexpr u8 kQkTimeKindAccuracy = 4;

// Payload of a COMMAND request.
struct TQkCommandRequest {
  u32 code;
  u32 parameter;  // data-type mask for the aiding-clear command
  u8 unused[8];
  u32 platform;   // non-zero: vehicle
  TQkAgpsTime clockBiasStep;
};

// The 32-byte TIME-DATA record: a time, its uncertainty in seconds and a marker in seconds.
struct TQkTimeMessage {
  TQkAgpsTime time;
  u32 spare;
  double accuracy;
  u32 marker;  // 0: none
  u32 spare2;
};
static_assert(sizeof(TQkTimeMessage) == 32);
static_assert(offsetof(TQkTimeMessage, accuracy) == 16 && offsetof(TQkTimeMessage, marker) == 24);
