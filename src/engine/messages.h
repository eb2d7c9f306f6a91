// Message and command handlers of the engine (declarations used by other modules).
// Records: TQkCommandRequest, TQkPropertyRequest, TQkTimeMessage.
#pragma once
#include <cstddef>

#include "common/comm/comm_mgr.h"
#include "common/time.h"
#include "common/types.h"

inline constexpr u32 QKAGPS_CMD_STANDBY = 7;
inline constexpr u16 kQkMessageTypeTime = 3;
inline constexpr u8 kQkTimeKindWithDrift = 1;
inline constexpr u8 kQkTimeKindAccuracy = 4;

// Payload of COMMAND messages both ways: the requests the protocols decode and the echo
// the engine sends back.
struct TQkCommandRequest {
  u32 code;
  u32 parameter;  // data-type mask for the aiding-clear command
  u32 value;             // the sentence's value field; the running count in the echo
  const char* argument;  // text of the clock-bias step of codes 18 and 21 when written
  u32 platform;   // non-zero: vehicle
  TQkAgpsTime clockBiasStep;
  const char* sentence;  // the received sentence, set by the protocol that decoded it
};

// Payload of PROPERTY, PROP-SET and PROP-GET messages: the property path and its value.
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

// Comm handlers (context: the engine context; payload: a TQkCommMessageData for TIME-DATA,
// a TQkCommandRequest for COMMAND-REQUEST).
int QkApgsHandleNewTime(void* context, u16 type, u8 request, void* payload);
int QkAgpsHandleCommandRequest(void* context, u16 type, u8 request, void* payload);
