// The engine services that property rows trigger: a command (the standby request of
// CONFIG/REQUESTED-MODE), a new time (the clock-bias row) and a time request to the aiding
// source. The engine sits above the property tree, so it installs them when it is created;
// until then the command and the time request are not sent and the new time answers
// EQkNotSupported.
#pragma once
#include "common/types.h"

struct TQkAgpsData;

struct TQkPropEngineCalls {
  int (*handleCommand)(void* context, u16 type, u8 request, void* payload);  // TQkCommandRequest
  int (*handleNewTime)(void* context, u16 type, u8 request, void* payload);  // TQkCommMessageData
  int (*requestTime)(TQkAgpsData* data);
};

// Installs the table, kept by pointer (it must outlive every row call); null removes it. 0.
int QkPropSetEngineCalls(const TQkPropEngineCalls* calls);
// The installed table, or null.
const TQkPropEngineCalls* QkPropEngineCalls();
