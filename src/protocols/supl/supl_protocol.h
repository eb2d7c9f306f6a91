// The SUPL protocol: the comm-manager protocol that drives the outside SUPL client library.
// Aiding REQUESTs (TIME, POSITION, EPHEMERIS) start SET-initiated sessions; the reader thread
// "libsupl" takes the assistance the library writes into the FIFO "/data/qk/supl/s2efifo" and
// delivers it as TIME, POSITION and EPHEMERIS DATA messages with status texts. Like the FILE
// protocol it has no transport of its own (the configuration binds it to a DUMMY interface).
// Records: TQkCommProtocolRxSupl, TQkSuplGlue (gSuplGlue); table QkSUPLPropertiesTable;
// descriptor QkCommProtocolRxSUPLObject.
#pragma once
#include <atomic>

#include "common/comm/comm_mgr.h"
#include "common/lock.h"
#include "common/os/os_supl_library.h"
#include "common/thread.h"
#include "common/types.h"

struct TQkAgpsData;

inline constexpr u32 kQkSuplAddressMax = 255;
inline constexpr u32 kQkSuplValueMax = 31;         // characters of a server-file value
inline constexpr u32 kQkSuplFileWindow = 500;      // bytes of the server file searched
inline constexpr const char* kQkSuplServerFile = "/productinfo/supl.xml";
inline constexpr const char* kQkSuplEphemerisFile = "/data/qk/online/Ephemeris.qk";
inline constexpr u32 kQkSuplSessionSpacingSec = 2;   // a session at most every 2 s (passes)
inline constexpr u32 kQkSuplPendingExpiryMs = 2000;  // answers are awaited this long
inline constexpr u32 kQkSuplReadyWaitMs = 200;

struct TQkCommProtocolRxSupl {
  TQkCommObject head;
  TQkThread* reader;                     // "libsupl"
  char serverAddress[kQkSuplAddressMax + 1];  // the home server's name
  u16 serverPort;
  u16 mcc;
  u16 mnc;
  u16 lac;
  u16 ci;
  TQkLock lock;  // "rxSUPLSend": start-up, request handling, address and port
  u8 enable;  // "ENABLE"; read across threads through std::atomic_ref
};

// State shared by the sending thread, the reader thread and the library's own threads (one
// SUPL protocol per process).
struct TQkSuplGlue {
  std::atomic<TQkCommObject*> protocol{nullptr};
  std::atomic<TQkAgpsData*> engine{nullptr};
  std::atomic<u8> readerRunning{0};
  std::atomic<u8> readerStarted{0};
  std::atomic<u8> clientStarted{0};
  std::atomic<u16> pending{0};            // kQkSuplAssist* bits awaited
  std::atomic<u8> sessionStarted{0};      // a session was started since Create
  std::atomic<u32> lastSessionStart{0};   // seconds marker
  std::atomic<u32> passTime{0};           // seconds marker of the current Send
  std::atomic<u32> requestMarker{0};      // ms marker of the first request of a pending set
  std::atomic<u8> blocked{0};             // the server file's ENABLE is not "TRUE"
  std::atomic<u8> ephemerisSaved{0};      // lastEphemerisTime holds a saved set's time
  std::atomic<u16> lastEphemerisTime{0};  // reference time (record bytes 3-4) last saved
  std::atomic<int> pipe{-1};
  // Reader thread only: the last records read.
  u8 haveTime = 0;
  u8 lastTime[kQkSuplTimeRecordSize] = {};
  u8 lastLocation[kQkSuplLocationRecordSize] = {};
  u8 lastModel[kQkSuplModelRecordSize] = {};
};
extern TQkSuplGlue gSuplGlue;

extern const TQkPropertyRow QkSUPLPropertiesTable[];
extern const TQkCommObjectDescriptor QkCommProtocolRxSUPLObject;

// Clears the pending bits and the session state, creates the lock, enable 0, logs "x3y",
// keeps the object and looks the engine up under "AGPS" (-9 when absent, nothing made);
// installs the delivery functions for the library. 0; -11 null object.
int QkCommProtocolRxSUPLCreate(TQkCommObject* object, void* context);
// Reads the server file's address and port, then with the enable flag set starts the reader
// thread and the library client (each once per process), waits for the library and
// configures it (version 1.0.0, home server). 0 (also with the enable flag clear, leaving the
// protocol unstarted); -11 null; -15 the library never became ready; the first failing
// library call. The started bit is set only on success, so a later Send retries.
int QkCommProtocolRxSUPLStart(TQkCommObject* object);
int QkCommProtocolRxSUPLStop(TQkCommObject* object);  // started bit cleared; -11 null
// Ends the reader (woken by one byte through the FIFO) and the library client, closes the
// pipe, destroys the lock. The lock's destroy result; -11 null.
int QkCommProtocolRxSUPLDestroy(TQkCommObject** handle);
// Request handling: TIME and POSITION requests mark 0x130 pending and start one session
// (sessions more than 2 s apart, none while answers are pending or the server file blocks).
// 0; -1 null arguments; -3 the library refused the session; a failed start-up's result.
int QkCommProtocolRxSUPLSend(TQkCommObject* object, TQkCommMessage* message);
int QkCommProtocolRxSUPLHandleIncoming(TQkCommObject* object, const void* bytes, u32 length);

// One value of the server file into value (kQkSuplValueMax + 1 bytes, always terminated; empty
// unless found): the first 500 bytes are searched for key, the value starts 9 characters
// after it and ends at the next double quote, the end of those bytes or after 31 characters.
// 0 found; 255 the file cannot be opened; 2 the key (or its value's start) is not within the
// 500 bytes; -1 null arguments.
int get_xml_value(const char* key, char* value);
// A server-file port text: 0 for an empty text, 1 for a text with a character other than
// 0-9 (as the library's set-up expects), the number otherwise; -8 above 65535.
int QkSuplParsePort(const char* text);

// The reader thread's entry.
int libsThread(TQkThread* thread);

// Deliveries over the pipe records' byte layouts; the library may call them itself. Each
// drops assistance whose pending bit is not set (0); a record out of range gives -35 and a
// log line, with no DATA; -11 before Create.
extern "C" {
int QK_deliverAssistData_RefTime(const void* timeRecord);
// timeRecord may be null (no reference time yet: the position carries no time).
int QK_deliverAssistData_RefLoc(const void* locationRecord, const void* timeRecord);
int QK_deliverAssistData_NavMdl(const void* modelRecord);
int QK_deliverAssistData_End();
}
