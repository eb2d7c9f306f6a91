// SERIAL interface: a serial or virtual serial port whose input thread hands the bytes to the
// attached protocols (and to a save file), with writes padded to a minimum length.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/comm/interfaces/comm_if_common.h"
#include "common/memory.h"
#include "common/props/lookup.h"
#include "common/result_codes.h"
#include "common/time.h"

namespace {

// Start opens the port through OpenPort, which registers DataHandler with it; received bytes then
// reach the attached protocols first and the save file second. SerialSend writes to the same port
// directly, going through a pad buffer when the data is too short. Stop closes the save file but
// keeps the port, which is closed by Destroy, by a failed start or by a new port number while
// started. The port pointer decides what OpenPort does: null means create from the current
// settings, anything else means use the existing record.
constexpr u32 kInputSize = 4096;
constexpr u32 kIdlePauseUs = 100000;

TQkCommIfSerial* AsSerial(void* o) { return static_cast<TQkCommIfSerial*>(o); }

int DataHandler(void* context, const u8* bytes, u32 length) {
  // The context is the object that OpenPort passed along when it registered this handler.
  auto* object = static_cast<TQkCommObject*>(context);
  TQkCommIfSerial* s = AsSerial(object);
  const int rc = QkCommCallAttachedProtocols(object, bytes, length);
  // Bytes are saved only after the protocols took them without an error, so a refused chunk does
  // not appear in the save file.
  if (rc >= 0 && s->saveFile != nullptr) {
    QkFileWrite(bytes, 1, length, s->saveFile);
  } else {
    QkTimeSleep(kIdlePauseUs);
  }
  return rc;
}

// Creates (or finds) the port record and opens it with this interface's handler.
int OpenPort(TQkCommObject* object) {
  TQkCommIfSerial* s = AsSerial(object);
  int rc = EQkOk;
  // After Stop the port record is still held, so the next start skips the creation. The settings
  // passed here are therefore read only when a record is created.
  if (s->port == nullptr) {
    // An empty PortName is passed on as null, not as an empty text.
    rc = QkSerialPortCreate(&s->port, s->portNumber, s->baudRate, s->dataBits, s->stopBits,
                            s->parity, s->portName[0] != '\0' ? s->portName : nullptr);
    if (rc < 0) return rc;
  }
  QkSerialPortOutputSettings(s->port, 0);
  QkSerialPortInputSettings(s->port, kInputSize);
  // The handler is registered before the port is opened, so that the first bytes to arrive already
  // have a receiver.
  rc = QkSerialPortDataHandlerAdd(s->port, DataHandler, object);
  if (rc < 0) return rc;
  // The object's address identifies this user of the port; ClosePort hands the same address to the
  // close call.
  return QkSerialPortOpen(s->port, object);
}

void ClosePort(TQkCommIfSerial* s) {
  if (s->port != nullptr) QkSerialPortClose(s->port, s);
  // Forgetting the record makes the next OpenPort create a new one with the settings valid at that
  // time.
  s->port = nullptr;
}

// Input comes through DataHandler, so a direct call of the receive slot has nothing to fetch and
// fails.
int SerialReceive(TQkCommObject*) { return EQkGeneralError; }

int SerialCreate(TQkCommObject* object, void*) {
  TQkCommIfSerial* s = AsSerial(object);
  // These values hold until a property replaces them. The texts, the save file, the pad and the
  // minimum length are not set here, so the instance must arrive zeroed.
  s->portNumber = 1;
  s->baudRate = 115200;
  s->dataBits = 8;
  s->padChar = ' ';
  return EQkOk;
}

int SerialStart(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  if (QkCommIfStarted(object)) return EQkOk;
  TQkCommIfSerial* s = AsSerial(object);
  QkCommIfMarkStarted(object);
  int rc = OpenPort(object);
  if (rc >= 0 && s->saveFilePath[0] != '\0') {
    rc = QkFileOpen(s->saveFilePath, &s->saveFile, kQkFileTypeText, kQkFileAccessAppend);
  }
  // Both steps share this way back. If the port opened but the save file did not, the port is
  // closed again and the bit cleared, so a failed start can simply be repeated.
  if (rc < 0) {
    ClosePort(s);
    QkCommIfMarkStopped(object);
  }
  return rc;
}

// Ends the saving but leaves the port open for a later Start or for Destroy.
int SerialStop(TQkCommObject* object) {
  if (object == nullptr) return EQkNullPointer;
  TQkCommIfSerial* s = AsSerial(object);
  QkCommIfMarkStopped(object);
  if (s->saveFile != nullptr) {
    QkFileFlush(s->saveFile);
    QkFileClose(&s->saveFile);
  }
  return EQkOk;
}

int SerialDestroy(TQkCommObject** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  TQkCommIfSerial* s = AsSerial(*handle);
  // Stop closes the save file; the port follows, and the pad buffer goes last.
  SerialStop(*handle);
  ClosePort(s);
  if (s->pad != nullptr) QkMemoryFree(&s->pad);
  s->padSize = 0;
  return EQkOk;
}

int SerialSend(TQkCommObject* object, const void* bytes, u32 length) {
  // A length of 0 is refused, so even with a minimum length set no write consists of padding
  // alone.
  if (object == nullptr || bytes == nullptr || length == 0) return EQkInvalidArgument;
  TQkCommIfSerial* s = AsSerial(object);
  // With a minimum of 10 and the 3 bytes "ABC", 11 bytes are allocated, 3 are copied, 7 pad
  // characters follow and 10 bytes are written. The zero at index 10 is not sent. Data of 10 bytes
  // or more goes out unpadded and uncopied.
  if (s->outMinLength != 0 && length < s->outMinLength) {
    // The pad follows the minimum: a minimum raised later gets a larger pad.
    if (s->pad == nullptr || s->padSize < s->outMinLength + 1) {
      if (s->pad != nullptr) QkMemoryFree(&s->pad);
      // The size is reset before the allocation, so after a failure the next short write tries to
      // allocate again.
      s->padSize = 0;
      const int rc = QkMemoryAllocate(&s->pad, s->outMinLength + 1, "serial", "tempout");
      if (rc < 0) return rc;
      s->padSize = s->outMinLength + 1;
    }
    std::memcpy(s->pad, bytes, length);
    std::memset(s->pad + length, s->padChar, s->outMinLength - length);
    s->pad[s->outMinLength] = '\0';
    return QkSerialPortWrite(s->port, s->pad, s->outMinLength);
  }
  return QkSerialPortWrite(s->port, bytes, length);
}

// Table-coded rows (StopBit, ParityBit): param2 is the table (0 stop bits, 1 parity); an
// unknown text leaves the setting.
const TQkLookupEntry* CodeTable(int which) { return which == 0 ? gSerialPortStopBits : gQkSerialPortParityBit; }

int CodeSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*, int offset,
            int which) {
  if (object == nullptr || value == nullptr) return EQkInvalidArgument;
  intptr_t code = 0;
  if (QkLookupGet(CodeTable(which), value->value.text, nullptr, &code, nullptr) >= 0) {
    // The code is cut to one byte, so the row must name a one-byte field and the table codes must
    // stay below 256.
    static_cast<u8*>(object)[offset] = static_cast<u8>(code);
  }
  return EQkOk;
}

int CodeGet(void* object, const char*, TQkVariant* out, const TQkPropertyRow*, int offset, int which) {
  if (object == nullptr || out == nullptr) return EQkInvalidArgument;
  const char* name = nullptr;
  const int rc = QkLookupGetKey(CodeTable(which), static_cast<u8*>(object)[offset], &name);
  // A stored code without a table entry is reported as an error and out stays unchanged.
  if (rc < 0) return rc;
  out->kind = EQkVariantText;
  out->value.text = name;
  return EQkOk;
}

int PadCharSet(void* object, const char*, const TQkVariant* value, const TQkPropertyRow*, int, int) {
  if (object == nullptr || value == nullptr || value->value.text == nullptr) return EQkInvalidArgument;
  // Only the first character counts: "*-" sets '*'. An empty text keeps the present pad character
  // and still succeeds.
  if (value->value.text[0] != '\0') AsSerial(object)->padChar = static_cast<u8>(value->value.text[0]);
  return EQkOk;
}

// A new port number while started re-creates the port and applies the settings again.
int PortNumberSet(void* object, const char* name, const TQkVariant* value,
                  const TQkPropertyRow* row, int offset, int size) {
  const int rc = QkCommIfUnsignedSet(object, name, value, row, offset, size);
  if (rc < 0) return rc;
  auto* o = static_cast<TQkCommObject*>(object);
  // While stopped the number is only stored; it is used when OpenPort next creates a port.
  if (!QkCommIfStarted(o)) return EQkOk;
  // The flag covers the whole time in which the port is missing, and it is cleared before the
  // result is returned, so a failed opening does not leave it set.
  QkCommIfFlags(o).fetch_or(kQkCommSerialRecreating);
  ClosePort(AsSerial(object));
  const int opened = OpenPort(o);
  QkCommIfFlags(o).fetch_and(~kQkCommSerialRecreating);
  return opened;
}

#define QK_SERIAL(field) static_cast<int>(offsetof(TQkCommIfSerial, field))

// Of these rows only PortNumber acts on a running port. BaudRate, DataBits, StopBit, ParityBit and
// PortName store their value for the next port creation. DataBits is given as u32 but kept in one
// byte, hence its size of 1.
const TQkPropertyRow kSerialRows[] = {
    {EQkPropertyReadWrite, "BaudRate", EQkVariantU32, QkCommIfUnsignedGet, QkCommIfUnsignedSet,
     nullptr, QK_SERIAL(baudRate), 4, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "PortNumber", EQkVariantU8, QkCommIfUnsignedGet, PortNumberSet, nullptr,
     QK_SERIAL(portNumber), 1, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "PortName", EQkVariantText, QkCommIfTextGet, QkCommIfTextSet, nullptr,
     QK_SERIAL(portName), 32, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "DataBits", EQkVariantU32, QkCommIfUnsignedGet, QkCommIfUnsignedSet,
     nullptr, QK_SERIAL(dataBits), 1, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "StopBit", EQkVariantText, CodeGet, CodeSet, nullptr,
     QK_SERIAL(stopBits), 0, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "ParityBit", EQkVariantText, CodeGet, CodeSet, nullptr,
     QK_SERIAL(parity), 1, nullptr, nullptr, nullptr},
    {EQkPropertyReadWrite, "SaveFile", EQkVariantText, QkCommIfTextGet, QkCommIfTextSet, nullptr,
     QK_SERIAL(saveFilePath), kQkFilePathMax, nullptr, nullptr, nullptr},
    {EQkPropertyWriteOnly, "OUT-MIN-LEN", EQkVariantU32, nullptr, QkCommIfUnsignedSet, nullptr,
     QK_SERIAL(outMinLength), 4, nullptr, nullptr, nullptr},
    {EQkPropertyWriteOnly, "OUT-PAD-CHAR", EQkVariantText, nullptr, PadCharSet, nullptr, 0, 0,
     nullptr, nullptr, nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

}  // namespace

// Connect and disconnect have nothing to do because opening and closing the port belong to the
// start and destroy functions.
const TQkCommObjectDescriptor gCommSerialDescriptor = {
    .instanceSize = sizeof(TQkCommIfSerial),
    .kind = kQkCommKindInterface,
    .properties = kSerialRows,
    .create = SerialCreate,
    .start = SerialStart,
    .stop = SerialStop,
    .destroy = SerialDestroy,
    .send = {.interface = SerialSend},
    .incoming = {.receive = SerialReceive},
    .connect = QkCommIfNothing,
    .disconnect = QkCommIfNothing,
};
