// The engine's side of the comm manager: the handler table for incoming DATA and REQUEST
// messages, every handler, the functions that send status texts, notifications, property
// values, command echoes and aiding requests, and the storing of aiding data. Handlers run on
// the protocols' threads: they store and mark, and the flow-manager thread applies
// (engine/fm_update.h). The payload records are in records/message_payloads.h.
#pragma once
#include "common/props/lookup.h"
#include "common/time.h"
#include "common/types.h"
#include "records/message_payloads.h"

struct TQkAgpsData;
struct TQkCommMgr;
struct TQkCommMessageData;

inline constexpr u32 QK_CMD_RECEIVE = 23;  // the code of every command echo
inline constexpr u32 kQkCommandLast = 33;

// Handler names the COMM configuration binds message types to, with their handlers.
extern const TQkLookupEntry gCommMsgHandlers[];

// Sending: each returns the comm manager's send result; -1 for a null manager or context.
// One entry {type, the engine clock now, payload} sent to every attached protocol.
int FmSendMessage(TQkCommMgr* manager, u16 type, void* payload);
// STATUS "<text>,<ms marker>" (at most 99 characters).
int QkAgpsSendStatus(TQkAgpsData* data, const char* text);
// NOTIFICATION whose payload is the address of code.
int QkAgpsSendNotification(TQkAgpsData* data, int code);
// TIME and POSITION requests to the aiding sources.
int QkAgpsRequestTime(TQkAgpsData* data);
int QkAgpsRequestPosition(TQkAgpsData* data);

// Stores aiding data of one type (mask bit t - 1 for type t) with its time; on success the
// bits join the data-updated mask and, for new data with save 1, a save is requested. The
// aiding data manager's result (the data manager's update is closed only on success).
int FmSetData(TQkAgpsData* data, u32 typeMask, const TQkCommMessageData* message,
              const TQkAgpsTime* dataTime, u8 save);
// The body of the aiding handlers. 0; -1 for a null context or message.
int QkAgpsSetAssistanceData(TQkAgpsData* data, u32 typeMask, const TQkCommMessageData* message);

// Handlers (context: the engine context; payload as each says).
// Aiding DATA: a TQkCommMessageData.
int QkApgsHandleNewEphemeris(void* context, u16 type, u8 request, void* payload);
int QkApgsHandleNewAlmanac(void* context, u16 type, u8 request, void* payload);
int QkApgsHandleNewIonosphere(void* context, u16 type, u8 request, void* payload);
int QkApgsHandleNewBits(void* context, u16 type, u8 request, void* payload);
int QkApgsHandleNewTlm(void* context, u16 type, u8 request, void* payload);
int QkApgsHandleNewLTEphemeris(void* context, u16 type, u8 request, void* payload);
int QkApgsHandleNewSAEphemeris(void* context, u16 type, u8 request, void* payload);
// TIME-DATA: a TQkCommMessageData of kind 1 (time with drift) or 4 (time accuracy) over a
// TQkTimeMessage. -2 for other kinds.
int QkApgsHandleNewTime(void* context, u16 type, u8 request, void* payload);
// POSITION-DATA: a TQkCommMessageData over a TQkAgpsPosition (degrees, m, time).
int QkApgsHandleNewPosition(void* context, u16 type, u8 request, void* payload);
// SMS-DATA: a text naming the aiding type to refresh.
int QkApgsHandleNewSms(void* context, u16 type, u8 request, void* payload);
// PROP-GET-REQUEST: an array of texts whose first is the path.
int QkAgpsHandleNewPropGetRequest(void* context, u16 type, u8 request, void* payload);
// PROP-SET-REQUEST: a TQkCommPropertySet.
int QkAgpsHandleNewPropSetRequest(void* context, u16 type, u8 request, void* payload);
// COMMAND-REQUEST: a TQkCommandRequest (engine/commands.cpp).
int QkAgpsHandleCommandRequest(void* context, u16 type, u8 request, void* payload);
// Not in the table: copies an ECEF position (three f64, m) into the last position.
int QkApgsHandleNewRefLocation(void* context, u16 type, u8 request, void* payload);

// Name of a command code ("INVALID_COMMAND_CODE" for codes without one).
const char* QkAgpsGetCommandName(u32 code);

// Engine API for hosts that hand over ephemeris themselves: type 1 one record in the DMB
// text layout, type 2 a whole set as a tagged binary buffer. The codec's error for a
// malformed buffer (nothing stored); -2 another type; -1 null arguments.
int QkApiGpsAidingUpdate(TQkAgpsData* data, const u8* buffer, int length, int type);
// Requests a save of the ephemeris and wakes "MANT". 0; -1 for null.
int QkApiGpsAidingUpdateComplete(TQkAgpsData* data);
