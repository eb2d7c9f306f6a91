// The FILE protocol: aiding data kept in files. It has no transport of its own (the
// configuration binds it to a DUMMY interface): a REQUEST entry is answered by loading the
// file its path expression names and delivering the set as a DATA message; a DATA entry is
// stored as a file through the aiding stores.
// Records: TQkCommProtocolFile; tables gProtocolFileProperties, gExpressionType; descriptor
// QkCommProtocolFileObject.
#pragma once
#include "common/comm/comm_mgr.h"
#include "common/file.h"
#include "common/props/lookup.h"
#include "common/props/property.h"
#include "common/time.h"
#include "common/types.h"

// Path and name buffers are kQkFilePathMax (260) bytes; the last is always 0.
inline constexpr u32 kQkFileNameChars = kQkFilePathMax - 1;
inline constexpr s32 kQkFileFormatDefault = 2;  // "QK": tagged binary
inline constexpr u32 kQkFileTokenMax = 9;       // longer names between "*[" and "]" are text

struct TQkCommProtocolFile {
  TQkCommObject head;
  s32 formatCode;                // a code of gAidingFileType
  char path[kQkFilePathMax];    // the path expression; empty refuses every message
};

// One expansion token: writes its text at name (room bytes, terminator included) from the
// UTC calendar time and the GPS time of the expansion; the characters written (0 when none
// fit).
using TQkFileExpression = int (*)(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name,
                                  u32 room);

extern const TQkLookupEntry gExpressionType[];       // token -> TQkFileExpression
extern const TQkPropertyRow gProtocolFileProperties[];  // FULL-PATH, RELATIVE-PATH, FILE-TYPE
extern const TQkCommObjectDescriptor QkCommProtocolFileObject;

int QkFileExpYear(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpYearWide(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpMonthWide(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpDayWide(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpMonth(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpDay(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpMinute(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpHour24(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpDayInWeek(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpDayInYear(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);
int QkFileExpGpsWeek(const TQkSystemTime* utc, const TQkAgpsTime* gps, char* name, u32 room);

// Expands expression at the current engine time into name (kQkFilePathMax bytes): "*[NAME]"
// is replaced by the token's text (an unknown token writes nothing; a name of more than 9
// characters is copied as it stands); every other character is copied. At most 259
// characters are written, always terminated. The length of the name; -1 for null arguments.
int QkFileGetNameByExpression(const char* expression, char* name);
// The same at a given GPS time (the tests' and the fuzzer's fixed clock).
int QkFileGetNameByExpressionAt(const char* expression, char* name, const TQkAgpsTime* gps);

// Format 2, empty path; -11 for a null object.
int QkCommProtocolFileCreate(TQkCommObject* object, void* context);
int QkCommProtocolFileStart(TQkCommObject* object);  // started bit set; -11 null
int QkCommProtocolFileStop(TQkCommObject* object);   // started bit cleared; -11 null
int QkCommProtocolFileDestroy(TQkCommObject** object);  // nothing to release; 0
int QkCommProtocolFileHandleIncoming(TQkCommObject* object, const void* bytes, u32 length);  // 0
// Handles entries 0..min(count, 10)-1 in order (REQUEST bit: HandleRequestMsg, else
// HandleDataMsg); a failing entry is logged "a4p,%X,%s,%d,%s" and the next still handled.
// 0; -11 null object; -1 null message; -3 empty path (nothing logged).
int QkCommProtocolFileSend(TQkCommObject* object, TQkCommMessage* message);

// Stores one DATA entry (payload TQkCommMessageData) under the expanded name. 0 without
// writing for a flag other than 1 (POSITION is saved whatever its flag) and for SA-EPHEMERIS;
// -2 for a type without a file; -1 a null payload or data; else the store's result.
int HandleDataMsg(TQkCommProtocolFile* object, u16 type, void* payload);
// Loads the file of one REQUEST type word and delivers it through QkCommProtocolHandleMsg as
// {valid 1, source 2, set} of the answer type; the load buffer is freed in every case and a
// failed load sends nothing. 0 for SA-EPHEMERIS (nothing loaded); -2 an unknown type; the
// allocation, conversion or load error; else the handler's result.
int HandleRequestMsg(TQkCommProtocolFile* object, u16 typeWord);
// 0 when a file of that format code can hold that type (REQUEST bit ignored), -2 when not;
// -1 for a null code.
int IsAidingFormatSupported(const s32* formatCode, u16 typeWord);
