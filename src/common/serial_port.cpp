// Serial ports: the shared table of four records, their input threads (reopening a closed or
// hung-up device once a second) and output threads over a cyclic buffer.
#include "common/serial_port.h"

#include <cstdio>
#include <cstring>

#include "common/memory.h"
#include "common/os/os_android_log.h"
#include "common/result_codes.h"
#include "common/time.h"

// Shares a fixed table of serial port records between users and moves their bytes on background
// threads. A port is created, given its buffer sizes and then opened; the sizes come before
// opening because QkSerialPortOpen starts an input or output thread only for a size that is not
// zero. Received bytes go from the device into one input buffer and on to the registered handlers.
// Written bytes go through a ring to the output thread, or straight to the device when there is
// none. Each port's lock guards its device and handler slots, while the atomic open flag is also
// read without it.
const TQkLookupEntry gSerialPortStopBits[] = {
    {"1", 0}, {"1.5", 1}, {"2", 2}, {nullptr, 0}};
// The values are codes for the parity mode, and the row with a null name closes the list.
const TQkLookupEntry gQkSerialPortParityBit[] = {
    {"NONE", 0}, {"ODD", 1}, {"EVEN", 2}, {"MARK", 3}, {"SPACE", 4}, {nullptr, 0}};

namespace {

constexpr u32 kReopenPauseUs = 1000000;

// The table of ports shared by every user; taking a record is serialised by its mutex.
struct TQkSerialPortTable {
  // Held by QkSerialPortCreate from the search to the filled record, so two callers cannot take
  // the same free record.
  std::mutex lock;
  TQkSerialPort ports[kQkSerialPorts];
};

// Built on first use, which C++ makes thread-safe. Handles point into this table, so a record
// keeps its address for the life of the program.
TQkSerialPortTable& Table() {
  static TQkSerialPortTable table;
  return table;
}

// The reference to an array keeps sizeof(name) at 32, where a pointer would give its own size.
// Longer names are cut; port 3 gives "COM3:".
void ThreadName(const TQkSerialPort* port, char (&name)[32]) {
  if (port->portNumber == kQkSerialPortByName) {
    std::snprintf(name, sizeof(name), "%s", port->name);
  } else {
    std::snprintf(name, sizeof(name), "COM%d:", port->portNumber);
  }
}

// Opens the device under the port's lock when it is closed.
int OpenDevice(TQkSerialPort* port) {
  QkLock(port->lock);
  int rc = EQkOk;
  // QkSerialPortOpen may have opened the device while the input thread paused; testing under the
  // lock avoids a second open.
  if (port->fd < 0) rc = QkOsSerialPortOpen(port);
  // A failed open leaves the flag at 0, so the input thread pauses and tries again.
  if (rc >= 0) port->open.store(1);
  QkLockRelease(port->lock);
  return rc;
}

// The line hung up: close the device; the input thread opens it again once it is back.
void DropDevice(TQkSerialPort* port) {
  QkLock(port->lock);
  // Cleared before the device is closed, because CallHandlers and QkSerialPortWrite test the flag
  // without the lock.
  port->open.store(0);
  QkOsSerialPortClose(port);
  QkLockRelease(port->lock);
}

// Copies each handler with its context under the lock, so the two belong together, and calls it
// after the release, so a handler can use functions that take the lock. The open flag is tested
// again before each slot, so a closed port stops the round.
void CallHandlers(TQkSerialPort* port, u32 count) {
  for (u32 i = 0; i < kQkSerialHandlers && port->open.load() != 0; ++i) {
    QkLock(port->lock);
    TQkSerialDataHandler handler = port->handlers[i];
    void* context = port->contexts[i];
    QkLockRelease(port->lock);
    // The handlers all get the same buffer, which the next read fills again; one that needs the
    // bytes later must copy them.
    if (handler != nullptr) handler(context, port->inputBuffer, count);
  }
}

// Loops until shutdown: reopen a closed device, read, pass the bytes on. The input buffer belongs
// to this thread, which allocates it on entry and frees it on exit.
int InputThread(TQkThread* thread) {
  auto* port = static_cast<TQkSerialPort*>(thread->context);
  // One spare byte keeps the buffer terminated for the log line.
  if (QkMemoryAllocate(&port->inputBuffer, port->inputSize + 1, "SerialPort", "inputbuffer") < 0) {
    return EQkNoMemory;
  }
  QkOsSerialPortReadTimeoutSet(port, 0);
  for (;;) {
    u8 shutdown = 0;
    QkThreadIsShutdownCalled(thread, &shutdown);
    if (shutdown != 0) break;
    if (port->open.load() == 0 || port->fd < 0) {
      QkThreadEventWait(thread, kReopenPauseUs);
      // Asked again after the pause, so that a thread told to stop meanwhile does not reopen the
      // device.
      QkThreadIsShutdownCalled(thread, &shutdown);
      if (shutdown != 0) break;
      OpenDevice(port);
      continue;
    }
    const int rc = QkOsSerialPortRead(port, port->inputBuffer, port->inputSize);
    // Only this result closes the device; after other failures the loop simply reads again.
    if (rc == EQkPeerGone) {
      DropDevice(port);
      continue;
    }
    // The number of bytes comes from lastCount; rc serves only to tell failure.
    const u32 count = port->lastCount.load();
    if (rc < 0 || count == 0) continue;
    QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "======>>>>>>>>read from serail is %.*s\n",
                   static_cast<int>(count), reinterpret_cast<const char*>(port->inputBuffer));
    CallHandlers(port, count);
  }
  QkMemoryFree(&port->inputBuffer);
  return EQkOk;
}

// Moves up to max bytes from the ring to the device; the bytes moved.
u32 Drain(TQkSerialPort* port, u32 max) {
  // The output thread and QkSerialPortFlush both drain. Holding this from ring to device keeps
  // their chunks in the order they were queued.
  std::lock_guard<std::mutex> hold(port->drain);
  u8 chunk[kQkSerialChunk];
  u32 moved = 0;
  while (moved < max) {
    u32 count = 0;
    // The smaller of what is left of max and the chunk size: with 10 bytes left, at most 10 are
    // read.
    const u32 want = max - moved < sizeof(chunk) ? max - moved : static_cast<u32>(sizeof(chunk));
    if (QkCyclicBufferRead(port->outputRing, chunk, want, &count) < 0 || count == 0) break;
    QkLock(port->lock);
    // Bytes taken while the device is closed are not sent but still count as moved, so the ring
    // empties instead of holding old output.
    if (port->open.load() != 0 && port->fd >= 0) QkOsSerialPortWrite(port, chunk, count);
    QkLockRelease(port->lock);
    moved += count;
  }
  return moved;
}

// Sleeps until QkSerialPortWrite or a shutdown wakes it. Shutdown is tested before draining, so
// bytes queued by then are not sent from here.
int OutputThread(TQkThread* thread) {
  auto* port = static_cast<TQkSerialPort*>(thread->context);
  for (;;) {
    QkThreadEventWait(thread, kQkWaitForever);
    u8 shutdown = 0;
    QkThreadIsShutdownCalled(thread, &shutdown);
    if (shutdown != 0) break;
    // Drains until the ring is empty, as several writes may have been queued by the time the
    // thread wakes.
    while (Drain(port, kQkSerialChunk) != 0) {
    }
  }
  return EQkOk;
}

// The wanted name need only occur within the stored one: "ttyS1" finds a record named
// "/dev/ttyS1". An empty name would match each used record; QkSerialPortCreate treats it as no
// name.
bool NameMatches(const TQkSerialPort& p, const char* name) {
  return p.used != 0 && std::strstr(p.name, name) != nullptr;
}

}  // namespace

// Returns the record already in use for this name or number, leaving its line settings as they
// are, or fills a free one. The device is not opened here.
int QkSerialPortCreate(TQkSerialPort** handle, u8 portNumber, u32 baud, u8 dataBits,
                       u8 stopBits, u8 parity, const char* name) {
  if (handle == nullptr) return EQkInvalidArgument;
  TQkSerialPortTable& t = Table();
  std::lock_guard<std::mutex> hold(t.lock);
  const bool byName = name != nullptr && name[0] != '\0';
  // This number marks records found by name, so it cannot stand for a port of its own.
  if (!byName && portNumber == kQkSerialPortByName) return EQkInvalidArgument;
  for (TQkSerialPort& p : t.ports) {
    if (byName ? NameMatches(p, name) : (p.used != 0 && p.portNumber == portNumber)) {
      *handle = &p;
      return EQkOk;
    }
  }
  TQkSerialPort* free = nullptr;
  for (TQkSerialPort& p : t.ports) {
    if (p.used == 0) {
      free = &p;
      break;
    }
  }
  if (free == nullptr) return EQkTableFull;
  char device[kQkSerialNameMax] = {};
  if (byName) {
    std::snprintf(device, sizeof(device), "%s", name);
  } else if (QkOsSerialPortCreateKeyFromPortNumber(portNumber, device, sizeof(device)) < 0) {
    return EQkInvalidArgument;
  }
  TQkSerialPort& p = *free;
  std::memcpy(p.name, device, sizeof(p.name));
  // A negative fd means closed; the open paths open the device only then.
  p.fd = -1;
  p.open.store(0);
  p.portNumber = byName ? kQkSerialPortByName : portNumber;
  p.baudRate = baud;
  p.dataBits = dataBits;
  p.parity = parity;
  p.stopBits = stopBits;
  for (u32 i = 0; i < kQkSerialHandlers; ++i) {
    p.contexts[i] = nullptr;
    p.handlers[i] = nullptr;
  }
  p.outputSize = 0;
  p.inputSize = 0;
  p.lastCount.store(0);
  p.cancel.store(0);
  // Created once per record and kept through QkSerialPortTableReset, so a reused record already
  // has its lock.
  if (p.lock == nullptr) {
    const int rc = QkLockCreate(&p.lock, p.name);
    if (rc < 0) return rc;
  }
  // Set last: if the lock cannot be created, the record remains free.
  p.used = 1;
  *handle = &p;
  return EQkOk;
}

int QkSerialPortInputSettings(TQkSerialPort* port, u32 size) {
  if (port == nullptr) return EQkInvalidArgument;
  QkLock(port->lock);
  port->inputSize = size;
  QkLockRelease(port->lock);
  return EQkOk;
}

// With size 0 no output thread is started and QkSerialPortWrite goes to the device directly.
int QkSerialPortOutputSettings(TQkSerialPort* port, u32 size) {
  if (port == nullptr) return EQkInvalidArgument;
  QkLock(port->lock);
  port->outputSize = size;
  QkLockRelease(port->lock);
  return EQkOk;
}

// Adding the same handler and context twice succeeds without a second entry. The scan therefore
// goes on past the first usable slot, since the duplicate may come later.
int QkSerialPortDataHandlerAdd(TQkSerialPort* port, TQkSerialDataHandler handler, void* context) {
  if (port == nullptr || handler == nullptr) return EQkInvalidArgument;
  QkLock(port->lock);
  // Stands as the result when there is neither a duplicate nor a usable slot.
  int rc = EQkTableFull;
  int slot = -1;
  for (u32 i = 0; i < kQkSerialHandlers; ++i) {
    if (port->handlers[i] == handler && port->contexts[i] == context) {
      rc = EQkOk;
      break;
    }
    // A user that opened the port without a handler keeps its slot and gets the handler.
    if (slot < 0 && port->handlers[i] == nullptr &&
        (port->contexts[i] == nullptr || port->contexts[i] == context)) {
      slot = static_cast<int>(i);
    }
  }
  if (rc != EQkOk && slot >= 0) {
    port->handlers[slot] = handler;
    port->contexts[slot] = context;
    rc = EQkOk;
  }
  QkLockRelease(port->lock);
  return rc;
}

int QkSerialPortDataHandlerRemove(TQkSerialPort* port, TQkSerialDataHandler handler,
                                  void* context) {
  if (port == nullptr) return EQkInvalidArgument;
  QkLock(port->lock);
  int rc = EQkNotFound;
  for (u32 i = 0; i < kQkSerialHandlers; ++i) {
    if (port->handlers[i] == handler && port->contexts[i] == context) {
      port->handlers[i] = nullptr;
      port->contexts[i] = nullptr;
      rc = EQkOk;
    }
  }
  QkLockRelease(port->lock);
  return rc;
}

// Users share one device and one pair of threads; a further user only takes a slot, marked by its
// context.
int QkSerialPortOpen(TQkSerialPort* port, void* user) {
  if (port == nullptr) return EQkInvalidArgument;
  QkLock(port->lock);
  int rc = EQkOk;
  if (port->fd < 0) rc = QkOsSerialPortOpen(port);
  if (rc < 0) {
    QkLockRelease(port->lock);
    return rc;
  }
  port->cancel.store(0);
  char name[32];
  ThreadName(port, name);
  if (port->inputSize != 0 && port->inputThread == nullptr) {
    // Set before the thread starts; otherwise its first pass could find the port closed and pause
    // for a second.
    port->open.store(1);
    QkThreadStart(&port->inputThread, name, InputThread, 0x4000, port, 0,
                  EQkThreadPriorityBelowNormal, 8);
  }
  if (port->outputSize != 0 && port->outputThread == nullptr) {
    if (port->outputRing == nullptr) QkCyclicBufferCreate(&port->outputRing, port->outputSize);
    if (port->outputRing != nullptr) {
      QkThreadStart(&port->outputThread, name, OutputThread, 0x4000, port, 0,
                    EQkThreadPriorityBelowNormal, 8);
    }
  }
  bool present = false;
  int free = -1;
  for (u32 i = 0; i < kQkSerialHandlers; ++i) {
    // A null user matches an empty slot and so counts as present without taking one.
    if (port->contexts[i] == user) present = true;
    if (free < 0 && port->contexts[i] == nullptr && port->handlers[i] == nullptr) {
      free = static_cast<int>(i);
    }
  }
  if (!present) {
    if (free < 0) {
      port->open.store(0);
      QkLockRelease(port->lock);
      return EQkTableFull;
    }
    port->contexts[free] = user;
  }
  port->open.store(1);
  QkLockRelease(port->lock);
  return EQkOk;
}

int QkSerialPortWrite(TQkSerialPort* port, const void* bytes, u32 length) {
  if (port == nullptr || length == 0) return EQkInvalidArgument;
  if (bytes == nullptr) return EQkNullPointer;
  // Data that begins with a zero byte is refused, as is a write to a closed port.
  if (static_cast<const u8*>(bytes)[0] == 0 || port->open.load() == 0) return EQkGeneralError;
  if (port->outputThread == nullptr || port->outputRing == nullptr) {
    // Under the lock: the input thread closes a hung-up device under it.
    QkLock(port->lock);
    const int rc = port->fd >= 0 ? QkOsSerialPortWrite(port, bytes, length) : EQkGeneralError;
    QkLockRelease(port->lock);
    return rc;
  }
  // Bytes that do not fit into the ring are dropped; the thread is woken either way.
  QkCyclicBufferWrite(port->outputRing, bytes, length);
  return QkThreadEventSignal(port->outputThread);
}

// Sends at most one chunk on the caller's thread. An empty ring gives EQkNotEnoughData; without an
// output thread nothing is queued, which counts as success.
int QkSerialPortFlush(TQkSerialPort* port) {
  if (port == nullptr) return EQkInvalidArgument;
  if (port->outputThread == nullptr || port->outputRing == nullptr) return EQkOk;
  return Drain(port, kQkSerialChunk) != 0 ? EQkOk : EQkNotEnoughData;
}

// Closes the device for all its users, but clears only the slots of the given one. The threads are
// ended before the lock is taken, because they take it themselves.
int QkSerialPortClose(TQkSerialPort* port, void* user) {
  if (port == nullptr) return EQkInvalidArgument;
  if (port->outputThread != nullptr) QkThreadDestroy(&port->outputThread);
  if (port->inputThread != nullptr) {
    // The shutdown flag comes before the cancelled wait, so a thread leaving its read finds the
    // flag set and does not start another.
    QkThreadSignalShutdown(port->inputThread);
    QkOsSerialPortCancelWait(port);
    QkThreadDestroy(&port->inputThread);
  }
  QkLock(port->lock);
  port->open.store(0);
  QkOsSerialPortClose(port);
  for (u32 i = 0; i < kQkSerialHandlers; ++i) {
    if (port->contexts[i] == user) {
      port->contexts[i] = nullptr;
      port->handlers[i] = nullptr;
    }
  }
  // Freed only after the output thread is gone; the next open builds a ring of the size then set.
  if (port->outputRing != nullptr) QkCyclicBufferDestroy(&port->outputRing);
  QkLockRelease(port->lock);
  return EQkOk;
}

int QkSerialPortTableReset() {
  TQkSerialPortTable& t = Table();
  for (TQkSerialPort& p : t.ports) {
    if (p.used == 0) continue;
    // Runs before the table lock is taken, so ending the threads does not hold up
    // QkSerialPortCreate. The null user clears only slots without a context; the loop below clears
    // the rest.
    QkSerialPortClose(&p, nullptr);
    std::lock_guard<std::mutex> hold(t.lock);
    for (u32 i = 0; i < kQkSerialHandlers; ++i) {
      p.contexts[i] = nullptr;
      p.handlers[i] = nullptr;
    }
    p.outputSize = 0;
    p.inputSize = 0;
    p.portNumber = 0;
    p.name[0] = '\0';
    p.used = 0;  // the lock stays: it is kept for the record's lifetime
  }
  return EQkOk;
}
