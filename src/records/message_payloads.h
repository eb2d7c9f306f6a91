// Payloads of the engine's messages and commands that other modules build or read.
#pragma once
#include <cstddef>

#include "common/comm/comm_mgr.h"
#include "common/time.h"
#include "common/types.h"

inline constexpr u32 QKAGPS_CMD_STANDBY = 7;
inline constexpr u16 kQkMessageTypeTime = 3;
inline constexpr u8 kQkTimeKindWithDrift = 1;
inline constexpr u8 kQkTimeKindAccuracy = 4;

// Payload of COMMAND messages both ways: the requests the protocols decode from their
// clients and the echo the engine sends back.
struct TQkCommandRequest {
  u32 code;
  u32 parameter;  // data-type mask for the aiding-clear command
  u32 value;      // the command's value field; the running command count in the echo
  u8 unused[4];
  u32 platform;   // non-zero: vehicle
  TQkAgpsTime clockBiasStep;
  const char* argument;  // text of the clock-bias step, written out for codes 18 and 21
  const char* sentence;  // the received sentence, set by the protocol that decoded it
};
static_assert(offsetof(TQkCommandRequest, value) == 8);
static_assert(offsetof(TQkCommandRequest, platform) == 16);
static_assert(offsetof(TQkCommandRequest, clockBiasStep) == 20);

// Payload of PROPERTY, PROP-SET and PROP-GET messages: the property path and its value (the
// record the comm manager reads a PROP-SET by).
using TQkPropertyRequest = TQkCommPropertySet;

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
