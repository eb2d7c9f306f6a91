// The eight comm interface types (transports under the protocols): CALLBACK, DUMMY, IFILE,
// LOG, SERIAL, STDIO, TCP and TRACE, each a descriptor with its property rows, registered in
// the comm manager's factory by QkCommInterfacesRegister. Records: one per type, the comm
// object head followed by the type's own fields; tables gFileAccess, gSerialPortStopBits and
// gQkSerialPortParityBit (serial_port.h).
#pragma once
#include <atomic>
#include <cstdio>

#include "common/comm/comm_mgr.h"
#include "common/file.h"
#include "common/event.h"
#include "common/lock.h"
#include "common/network.h"
#include "common/serial_port.h"
#include "common/types.h"

// Extra interface flag bits.
inline constexpr u32 kQkCommTcpConnected = 0x100;
inline constexpr u32 kQkCommTcpServer = 0x10000;
inline constexpr u32 kQkCommSerialRecreating = 0x10000;

extern const TQkLookupEntry gFileAccess[];  // "Read" 0, "Write" 1, "Append" 2, "Update" 3

// The function a CALLBACK interface hands written bytes to, registered in the context
// registry under the interface's name.
using TQkCommCallbackTarget = int (*)(const void* bytes, u32 length);

struct TQkCommIfCallback {
  TQkCommObject head;
  TQkCommCallbackTarget target;  // looked up at the first write
};

struct TQkCommIfDummy {
  TQkCommObject head;
};

struct TQkCommIfFile {
  TQkCommObject head;
  char fullPath[kQkFilePathMax];
  FILE* file;
  u32 sleepMs;  // kept only
  u32 access;   // EQkFileAccess
  u8 immediateFlush;
  char relativePath[kQkFilePathMax];
};

struct TQkCommIfLog {
  TQkCommObject head;
  u8 level;
  u32 unused;
  char functionName[32];
};

struct TQkCommIfSerial {
  TQkCommObject head;
  TQkSerialPort* port;
  u8 portNumber;
  char portName[32];
  u32 baudRate;
  u8 dataBits;
  u8 stopBits;
  u8 parity;
  u32 outMinLength;
  u8 padChar;
  char* pad;      // outMinLength + 1 bytes once a minimum is set
  u32 padSize;    // size of the pad allocation
  char saveFilePath[kQkFilePathMax];
  FILE* saveFile;
};

inline constexpr u32 kQkCommStdioLine = 1024;
struct TQkCommIfStdio {
  TQkCommObject head;
  char line[kQkCommStdioLine];
  u32 filled;     // bytes read from standard input and not yet delivered
  u8 endOfInput;
};

inline constexpr u32 kQkCommTcpBuffer = 1024;
struct TQkCommIfTcp {
  TQkCommObject head;
  u32 port;
  char ip[16];
  TQkSocket socket;     // shared with the receiver; accessed atomically
  TQkSocket listening;
  TQkLock lock;         // "TCP"
  u8 buffer[kQkCommTcpBuffer];
  u8 failures;          // shared with the receiver; accessed atomically
  u32 retryPauseMs;     // pause after a failed connect or a dropped connection (5 s)
  TQkEvent pause;       // the receiver's pauses wait on it; Destroy cuts them short
};

inline constexpr u32 kQkCommTraceRead = 100;
struct TQkCommIfTrace {
  TQkCommObject head;
  char fileName[kQkFilePathMax];
  FILE* file;
  u32 sleepMs;
  u32 access;
  u8* buffer;
  u32 bufferSize;   // BUFFER-SIZE
  u32 writePos;
  void* context;
  u32 allocated;    // size of the buffer actually allocated
  TQkEvent pause;   // the receiver's pause after a failed read; Start and Destroy cut it short
};

extern const TQkCommObjectDescriptor gCommCallbackDescriptor;
extern const TQkCommObjectDescriptor gCommDummyDescriptor;
extern const TQkCommObjectDescriptor gCommIFileDescriptor;
extern const TQkCommObjectDescriptor gCommLogDescriptor;
extern const TQkCommObjectDescriptor gCommSerialDescriptor;
extern const TQkCommObjectDescriptor gCommStdioDescriptor;
extern const TQkCommObjectDescriptor gCommTcpDescriptor;
extern const TQkCommObjectDescriptor gCommTraceDescriptor;

// Registers the eight descriptors in the factory; the first registration error, else 0.
int QkCommInterfacesRegister();

// Flags of an interface as an atomic word (the receiver threads share them).
inline std::atomic_ref<u32> QkCommIfFlags(TQkCommObject* object) {
  return std::atomic_ref<u32>(object->flags);
}
inline bool QkCommIfStarted(TQkCommObject* object) {
  return (QkCommIfFlags(object).load() & kQkCommStarted) != 0;
}
