// Serial ports shared by all their users: a table of four records found again by number or
// name, each with an input thread that hands what it reads to up to three data handlers and
// an optional output thread fed through a cyclic buffer. Records: TQkSerialPort; tables
// gSerialPortStopBits, gQkSerialPortParityBit.
#pragma once
#include <atomic>
#include <mutex>

#include "common/cyclic_buffer.h"
#include "common/lock.h"
#include "common/os/os_serial_port.h"
#include "common/props/lookup.h"
#include "common/thread.h"
#include "common/types.h"

inline constexpr u32 kQkSerialPorts = 4;
inline constexpr u32 kQkSerialHandlers = 3;
inline constexpr u32 kQkSerialNameMax = 32;
inline constexpr u8 kQkSerialPortByName = 255;
inline constexpr u32 kQkSerialChunk = 3072;  // output thread and flush: bytes per device write

// Data handler: (context, bytes, count); runs on the port's input thread.
using TQkSerialDataHandler = int (*)(void* context, const u8* bytes, u32 length);

struct TQkSerialPort {
  char name[kQkSerialNameMax];  // device path, or the port name the user gave
  std::atomic<int> fd;          // -1 while the device is closed
  std::atomic<u8> open;
  TQkLock lock;                 // named after the port; kept for the record's lifetime
  u8 portNumber;                // 255 when given by name
  u32 baudRate;
  u8 dataBits;
  u8 parity;
  u8 stopBits;
  void* contexts[kQkSerialHandlers];
  TQkThread* outputThread;
  TQkCyclicBuffer* outputRing;
  u32 outputSize;  // 0: no output thread, writes go straight to the device
  u8* inputBuffer;
  u32 inputSize;   // 0: no input thread
  std::atomic<u32> lastCount;
  TQkThread* inputThread;
  TQkSerialDataHandler handlers[kQkSerialHandlers];
  std::atomic<u8> cancel;
  std::mutex drain;  // one drainer of the output ring at a time (output thread or flush)
  u8 used;         // the table slot is taken
};

// Gives every record back to the table: each port is closed for all its users (threads ended,
// device closed, handlers dropped) and its slot freed, as at start-up. For the engine's stop
// and for tests that must not see the ports of an earlier test. 0.
int QkSerialPortTableReset();

extern const TQkLookupEntry gSerialPortStopBits[];     // "1" 0, "1.5" 1, "2" 2
extern const TQkLookupEntry gQkSerialPortParityBit[];  // "NONE".."SPACE" 0..4

// Finds the record by name (first whose name contains the text) or number, else takes a free
// one: -34 all four used; -1 null handle or an unsupported port number.
int QkSerialPortCreate(TQkSerialPort** handle, u8 portNumber, u32 baud, u8 dataBits,
                       u8 stopBits, u8 parity, const char* name);
int QkSerialPortInputSettings(TQkSerialPort* port, u32 size);    // -1 null port
int QkSerialPortOutputSettings(TQkSerialPort* port, u32 size);   // -1 null port
// 0 registered or already there; -34 all three slots taken; -1 null port or handler.
int QkSerialPortDataHandlerAdd(TQkSerialPort* port, TQkSerialDataHandler handler, void* context);
int QkSerialPortDataHandlerRemove(TQkSerialPort* port, TQkSerialDataHandler handler,
                                  void* context);  // -9 absent
// Opens the device when closed, starts the input and output threads as configured and
// registers the user. The open error; -34 when no user slot is free.
int QkSerialPortOpen(TQkSerialPort* port, void* user);
// -1 null port or zero length, -11 null bytes, -3 a first byte of zero or a closed port.
int QkSerialPortWrite(TQkSerialPort* port, const void* bytes, u32 length);
// With an output thread: up to 3072 waiting bytes straight to the device (-37 none wait).
int QkSerialPortFlush(TQkSerialPort* port);
// Ends both threads, closes the device and removes the user; the record keeps its place.
int QkSerialPortClose(TQkSerialPort* port, void* user);
