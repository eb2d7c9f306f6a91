// Message and command handlers of the engine (declarations used by other modules).
#pragma once
#include "common/types.h"
#include "records/message_payloads.h"

// Comm handlers (context: the engine context; payload: a TQkCommMessageData for TIME-DATA,
// a TQkCommandRequest for COMMAND-REQUEST).
int QkApgsHandleNewTime(void* context, u16 type, u8 request, void* payload);
int QkAgpsHandleCommandRequest(void* context, u16 type, u8 request, void* payload);
