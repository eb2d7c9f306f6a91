// Tagged aiding files over the file layer's stdio streams.
#include "config/aiding/agps_file.h"

#include <cstring>

#include "common/log.h"
#include "common/os/os_error.h"
#include "common/file.h"
#include "common/result_codes.h"

namespace {

// Moves headers, numbers, texts and times between stdio streams and memory in host, big-endian or
// descriptor order. Opening a descriptor reads or writes its header and only then marks it open;
// the descriptor transfers refuse to run before that. They report result codes, while the plain
// stream codecs below them return byte counts. Both end in the same small read and write helpers,
// which reverse a value's bytes when the payload is big-endian. Closing drops the stream and the
// open mark together.
constexpr int kReadMode = 0;
constexpr int kWriteMode = 1;
constexpr u32 kMaxText = 255;

// Passes an item size of 1 and a count of n, so the result counts bytes and a short read shows as
// a number below n.
int Read(FILE* file, void* value, u32 n) {
  if (file == nullptr || value == nullptr) return 0;
  return static_cast<int>(QkFileRead(value, 1, n, file));
}

int Write(FILE* file, const void* value, u32 n) {
  if (file == nullptr || value == nullptr) return 0;
  return static_cast<int>(QkFileWrite(value, 1, n, file));
}

void Reverse(const void* source, void* destination, u32 n) { FlipEx(source, destination, n); }

// Reads n bytes and reverses them in place when bigEndian; only a whole value is converted.
int ReadOrdered(FILE* file, void* value, u32 n, bool bigEndian) {
  // Read below is given only the local array, so a null value has to be caught here.
  if (file == nullptr || value == nullptr) return 0;
  // Limits n to 8, the widest value moved. The detour through raw is needed because FlipEx cannot
  // reverse in place.
  u8 raw[8] = {};
  int got = Read(file, raw, n);
  if (got != static_cast<int>(n)) {
    // A short read hands over the bytes that came, in file order: with 3 of 4 bytes the fourth
    // byte of value keeps its old content. The test for got > 0 keeps a negative count out of the
    // size_t cast.
    std::memcpy(value, raw, static_cast<size_t>(got > 0 ? got : 0));
    return got;
  }
  if (bigEndian) {
    Reverse(raw, value, n);
  } else {
    std::memcpy(value, raw, n);
  }
  return got;
}

// Converts in a local copy, so the caller's value stays unchanged. On a little-endian host the u16
// 0x1234 lies as 34 12 and goes out as 12 34 when bigEndian is set. n must not exceed 8.
int WriteOrdered(FILE* file, const void* value, u32 n, bool bigEndian) {
  if (file == nullptr || value == nullptr) return 0;
  u8 raw[8];
  if (bigEndian) {
    Reverse(value, raw, n);
  } else {
    std::memcpy(raw, value, n);
  }
  return Write(file, raw, n);
}

// Dereferences without a test, so each caller checks the descriptor for null first.
bool Big(const TQkBinaryDataFile* descriptor) { return descriptor->littleEndian == 0; }

// The common shape of the descriptor transfers.
int Transfer(TQkBinaryDataFile* descriptor, void* value, u32 width, bool write,
             const char* function, const char* code) {
  if (descriptor == nullptr || value == nullptr) return EQkInvalidArgument;
  // The wrappers pass their own __func__ and code, so the log line names the public function that
  // was called. A null argument above returns the same result without a log line.
  if (descriptor->open == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, function, "%s", code);
    return EQkInvalidArgument;
  }
  int moved = write ? WriteOrdered(descriptor->file, value, width, Big(descriptor))
                    : ReadOrdered(descriptor->file, value, width, Big(descriptor));
  // A part of a value is no value: the caller must not take it for one.
  return moved == static_cast<int>(width) ? EQkOk : EQkEndOfFile;
}

// Closes the file of descriptor: 0, or -3 when the close failed (buffered bytes that never
// reached the file). The descriptor is closed either way.
int CloseDescriptor(TQkBinaryDataFile* descriptor) {
  int rc = EQkOk;
  // fclose ends the stream even when it reports an error, so the pointer is cleared in both cases
  // and a second close finds nothing to do and returns 0.
  if (descriptor->file != nullptr && std::fclose(descriptor->file) != 0) rc = EQkGeneralError;
  descriptor->file = nullptr;
  descriptor->open = 0;
  return rc;
}

// Returns all bytes consumed, 1 for the length plus 2 per unit, not the characters stored. A zero
// capacity returns before anything is read, so the stream does not move.
int ReadText(FILE* file, char* buffer, u32 capacity, bool bigEndian) {
  if (file == nullptr || buffer == nullptr || capacity == 0) return 0;
  u8 length = 0;
  int total = Read(file, &length, 1);
  buffer[0] = '\0';
  if (total != 1) return total;
  u32 stored = 0;
  for (u32 n = 0; n < length; ++n) {
    u16 unit = 0;
    int got = ReadOrdered(file, &unit, 2, bigEndian);
    // Added before the test, so a unit cut in half still counts its single byte.
    total += got;
    if (got != 2) break;
    // Units that do not fit are still read, which leaves the stream behind the text. With capacity
    // 4 and length 5, three characters are stored and the total is 11.
    if (stored + 1 < capacity) buffer[stored++] = static_cast<char>(unit & 0xFF);
  }
  buffer[stored] = '\0';
  return total;
}

}  // namespace

// The header is formatted in memory first, so a refused version writes nothing. A short write
// returns its own count; compare the result with kQkAgpsHeaderSize.
int WriteQkAgpsHeader(FILE* file, const TQkBinaryDataFile* descriptor) {
  if (file == nullptr || descriptor == nullptr) return 0;
  u8 header[kQkAgpsHeaderSize];
  if (WriteQkAgpsHeaderToBuf(header, descriptor) != kQkAgpsHeaderSize) return 0;
  return Write(file, header, kQkAgpsHeaderSize);
}

// On success the stream stands at the first payload byte. After a short read the descriptor is
// unchanged, since parsing starts only with all 16 bytes present.
int ReadQkAgpsHeader(FILE* file, TQkBinaryDataFile* descriptor) {
  if (file == nullptr || descriptor == nullptr) return 0;
  u8 header[kQkAgpsHeaderSize];
  if (Read(file, header, kQkAgpsHeaderSize) != kQkAgpsHeaderSize) return 0;
  return ReadQkAgpsHeaderFromBuf(header, descriptor);
}

// In write mode the caller sets littleEndian beforehand; in read mode it comes from the header.
// Arguments and mode are checked before the file is opened, so a bad call creates no file.
int QkBinaryDataFileOpen(TQkBinaryDataFile* descriptor, const char* path, const char* tag,
                         int mode) {
  if (descriptor == nullptr) return EQkInvalidArgument;
  // Reset before the remaining checks, so every later failure leaves the descriptor closed. An
  // earlier stream is not closed here, so the descriptor must not own one.
  descriptor->open = 0;
  descriptor->file = nullptr;
  if (path == nullptr || path[0] == '\0') return EQkInvalidArgument;
  if (mode != kReadMode && mode != kWriteMode) {
    qkxlog_with_arguments(QKLOG_FATAL, kQkLogModuleUtil, __func__, "agr,%d", mode);
    return EQkBadConfiguration;
  }
  if (mode == kWriteMode) {
    if (tag == nullptr) return EQkInvalidArgument;
    std::memset(descriptor->tag, 0, sizeof descriptor->tag);
    // Copies at most four characters; the memset before it supplies the terminator in tag[4] and
    // pads a shorter tag.
    std::strncpy(descriptor->tag, tag, 4);
    descriptor->version = 1;
  }
  FILE* file = nullptr;
  if (QkFileOpen(path, &file, 0, mode == kWriteMode ? 1 : 0) != EQkOk || file == nullptr) {
    int rc = QkErrorGetLast(nullptr);
    // A last error that is not negative would look like success to the caller, so EQkFileOpen
    // takes its place.
    return rc < 0 ? rc : EQkFileOpen;
  }
  // Stored before the header transfer, so that CloseDescriptor can close the stream if the header
  // fails.
  descriptor->file = file;
  int header = mode == kWriteMode ? WriteQkAgpsHeader(file, descriptor)
                                  : ReadQkAgpsHeader(file, descriptor);
  if (header != kQkAgpsHeaderSize) {
    CloseDescriptor(descriptor);
    return EQkBadConfiguration;
  }
  // Set last: the value and string transfers test this flag, so none of them can run before the
  // header is done.
  descriptor->open = 1;
  return EQkOk;
}

// Does not test the open flag, so closing a descriptor that is already closed returns 0.
int QkBinaryDataFileClose(TQkBinaryDataFile* descriptor) {
  if (descriptor == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, __func__, "agp");
    return EQkInvalidArgument;
  }
  return CloseDescriptor(descriptor);
}

// These wrappers fix the width, which must equal the size of the value's type. For a single byte
// the byte order makes no difference.
int QkBinaryDataFileReadByte(TQkBinaryDataFile* d, u8* v) {
  return Transfer(d, v, 1, false, __func__, "agj");
}
int QkBinaryDataFileWriteByte(TQkBinaryDataFile* d, u8 v) {
  // The value arrives by copy, so its address is never null and only the descriptor can be
  // refused.
  return Transfer(d, &v, 1, true, __func__, "agi");
}
int QkBinaryDataFileReadWord(TQkBinaryDataFile* d, u16* v) {
  return Transfer(d, v, 2, false, __func__, "agl");
}
int QkBinaryDataFileWriteWord(TQkBinaryDataFile* d, u16 v) {
  return Transfer(d, &v, 2, true, __func__, "agk");
}
int QkBinaryDataFileReadLong(TQkBinaryDataFile* d, u32* v) {
  return Transfer(d, v, 4, false, __func__, "agn");
}
int QkBinaryDataFileWriteLong(TQkBinaryDataFile* d, u32 v) {
  return Transfer(d, &v, 4, true, __func__, "agm");
}
int QkBinaryDataFileReadFloat(TQkBinaryDataFile* d, float* v) {
  // A float travels as its four raw bytes and is reversed like a u32, with no numeric conversion.
  return Transfer(d, v, 4, false, __func__, "agh");
}
int QkBinaryDataFileWriteFloat(TQkBinaryDataFile* d, float v) {
  return Transfer(d, &v, 4, true, __func__, "agg");
}
int QkBinaryDataFileReadDouble(TQkBinaryDataFile* d, double* v) {
  return Transfer(d, v, 8, false, __func__, "agf");
}
int QkBinaryDataFileWriteDouble(TQkBinaryDataFile* d, double v) {
  return Transfer(d, &v, 8, true, __func__, "age");
}

// Reads the same layout as ReadText but returns a result code. If the stream ends early, the
// characters stored so far are terminated and stay in the buffer.
int QkBinaryDataFileReadString(TQkBinaryDataFile* descriptor, char* buffer, u32 capacity) {
  if (descriptor == nullptr || descriptor->open == 0 || buffer == nullptr || capacity == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, __func__, "agd");
    return EQkInvalidArgument;
  }
  FILE* file = descriptor->file;
  u8 length = 0;
  buffer[0] = '\0';
  if (Read(file, &length, 1) != 1) return EQkEndOfFile;
  u32 stored = 0;
  for (u32 n = 0; n < length; ++n) {
    u16 unit = 0;
    if (ReadOrdered(file, &unit, 2, Big(descriptor)) != 2) {
      buffer[stored] = '\0';
      return EQkEndOfFile;
    }
    // Surplus units are read and dropped, so the next transfer starts at the next value. A text
    // cut to capacity - 1 characters still returns EQkOk.
    if (stored + 1 < capacity) buffer[stored++] = static_cast<char>(unit & 0xFF);
  }
  buffer[stored] = '\0';
  return EQkOk;
}

// Exactly length characters are taken, so text needs no terminator. "abc" with length 3 becomes
// one length byte and three units, 7 bytes. A failure part way leaves the earlier bytes written.
int QkBinaryDataFileWriteString(TQkBinaryDataFile* descriptor, const char* text, u32 length) {
  if (descriptor == nullptr || descriptor->open == 0 || text == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, __func__, "agc");
    return EQkInvalidArgument;
  }
  // The length byte cannot say more than 255.
  if (length > kMaxText) return EQkInvalidArgument;
  u8 n = static_cast<u8>(length);
  if (Write(descriptor->file, &n, 1) != 1) return EQkEndOfFile;
  for (u32 i = 0; i < length; ++i) {
    // The cast to u8 prevents sign extension: where char is signed, 0xE9 would otherwise become
    // the unit 0xFFE9 instead of 0x00E9.
    u16 unit = static_cast<u8>(text[i]);
    if (WriteOrdered(descriptor->file, &unit, 2, Big(descriptor)) != 2) return EQkEndOfFile;
  }
  return EQkOk;
}

// Origins 1 and 2 have swapped meanings in the file layer, so passing the number straight through
// would seek from the wrong place.
int QkBinaryDataFileSeek(FILE* file, s32 offset, u32 origin) {
  // The file layer counts its origins 0 start, 1 end, 2 current.
  constexpr u32 kFileStart = 0, kFileEnd = 1, kFileCurrent = 2;
  switch (origin) {
    case 0:
      return QkFileSeek(file, offset, kFileStart);
    case 1:
      return QkFileSeek(file, offset, kFileCurrent);
    case 2:
      return QkFileSeek(file, offset, kFileEnd);
    default:
      return EQkInvalidArgument;
  }
}

// The plain forms move bytes straight between stream and value in host order, without the local
// copy that ReadOrdered uses.
int ReadU8(FILE* f, u8* v) { return Read(f, v, 1); }
int ReadU16(FILE* f, u16* v) { return Read(f, v, 2); }
int ReadU32(FILE* f, u32* v) { return Read(f, v, 4); }
int ReadU64(FILE* f, u64* v) { return Read(f, v, 8); }
int ReadFloat(FILE* f, float* v) { return Read(f, v, 4); }
int ReadDouble(FILE* f, double* v) { return Read(f, v, 8); }
int WriteU8(FILE* f, const u8* v) { return Write(f, v, 1); }
int WriteU16(FILE* f, const u16* v) { return Write(f, v, 2); }
int WriteU32(FILE* f, const u32* v) { return Write(f, v, 4); }
int WriteU64(FILE* f, const u64* v) { return Write(f, v, 8); }
int WriteFloat(FILE* f, const float* v) { return Write(f, v, 4); }
int WriteDouble(FILE* f, const double* v) { return Write(f, v, 8); }
// The Flip forms are big-endian regardless of any descriptor.
int ReadU16Flip(FILE* f, u16* v) { return ReadOrdered(f, v, 2, true); }
int ReadU32Flip(FILE* f, u32* v) { return ReadOrdered(f, v, 4, true); }
int WriteU16Flip(FILE* f, const u16* v) { return WriteOrdered(f, v, 2, true); }
int WriteU32Flip(FILE* f, const u32* v) { return WriteOrdered(f, v, 4, true); }

// The Ex forms test d themselves because Big dereferences it; a null stream or value is caught in
// ReadOrdered or WriteOrdered.
int ReadU16Ex(FILE* f, u16* v, const TQkBinaryDataFile* d) { return d ? ReadOrdered(f, v, 2, Big(d)) : 0; }
int ReadU32Ex(FILE* f, u32* v, const TQkBinaryDataFile* d) { return d ? ReadOrdered(f, v, 4, Big(d)) : 0; }
int ReadU64Ex(FILE* f, u64* v, const TQkBinaryDataFile* d) { return d ? ReadOrdered(f, v, 8, Big(d)) : 0; }
int ReadFloatEx(FILE* f, float* v, const TQkBinaryDataFile* d) { return d ? ReadOrdered(f, v, 4, Big(d)) : 0; }
int ReadDoubleEx(FILE* f, double* v, const TQkBinaryDataFile* d) { return d ? ReadOrdered(f, v, 8, Big(d)) : 0; }
int WriteU16Ex(FILE* f, const u16* v, const TQkBinaryDataFile* d) { return d ? WriteOrdered(f, v, 2, Big(d)) : 0; }
int WriteU32Ex(FILE* f, const u32* v, const TQkBinaryDataFile* d) { return d ? WriteOrdered(f, v, 4, Big(d)) : 0; }
int WriteU64Ex(FILE* f, const u64* v, const TQkBinaryDataFile* d) { return d ? WriteOrdered(f, v, 8, Big(d)) : 0; }
int WriteFloatEx(FILE* f, const float* v, const TQkBinaryDataFile* d) { return d ? WriteOrdered(f, v, 4, Big(d)) : 0; }
int WriteDoubleEx(FILE* f, const double* v, const TQkBinaryDataFile* d) { return d ? WriteOrdered(f, v, 8, Big(d)) : 0; }

// Reverses in place by swapping ends, so n is not limited to 8 as in ReadOrdered.
int ReadEx(FILE* file, void* buffer, u32 n, const TQkBinaryDataFile* descriptor) {
  if (descriptor == nullptr || buffer == nullptr) return 0;
  int got = Read(file, buffer, n);
  if (got == static_cast<int>(n) && Big(descriptor)) {
    u8* p = static_cast<u8*>(buffer);
    // The whole run is treated as one value: A B C D becomes D C B A, so two u16 fields read
    // together would also change places. With an odd n the middle byte stays.
    for (u32 i = 0; i < n / 2; ++i) {
      u8 t = p[i];
      p[i] = p[n - 1 - i];
      p[n - 1 - i] = t;
    }
  }
  return got;
}

// The source stays unchanged because the bytes are prepared in scratch, also for little-endian.
// Scratch must hold n bytes and must not overlap source.
int WriteEx(FILE* file, const void* source, void* scratch, u32 n,
            const TQkBinaryDataFile* descriptor) {
  if (descriptor == nullptr || source == nullptr || scratch == nullptr) return 0;
  if (Big(descriptor)) {
    Reverse(source, scratch, n);
  } else {
    std::memcpy(scratch, source, n);
  }
  return Write(file, scratch, n);
}

int ReadString(FILE* file, char* buffer, u32 capacity) {
  return ReadText(file, buffer, capacity, false);
}

int ReadStringEx(FILE* file, char* buffer, u32 capacity, const TQkBinaryDataFile* descriptor) {
  if (descriptor == nullptr) return 0;
  return ReadText(file, buffer, capacity, Big(descriptor));
}

int AgpsTimeReadFromFileEx(FILE* file, TQkAgpsTime* time, const TQkBinaryDataFile* descriptor) {
  if (file == nullptr || time == nullptr || descriptor == nullptr) return 0;
  // A complete time adds up to 2 + 4 + 4 = 10; a smaller sum means that some field came up short.
  // The record's padding is not touched.
  return ReadU16Ex(file, &time->week, descriptor) + ReadU32Ex(file, &time->seconds, descriptor) +
         ReadU32Ex(file, &time->nanoseconds, descriptor);
}

int AgpsTimeWriteToFileEx(FILE* file, const TQkAgpsTime* time,
                          const TQkBinaryDataFile* descriptor) {
  if (file == nullptr || time == nullptr || descriptor == nullptr) return 0;
  return WriteU16Ex(file, &time->week, descriptor) +
         WriteU32Ex(file, &time->seconds, descriptor) +
         WriteU32Ex(file, &time->nanoseconds, descriptor);
}

// Moves the record as it lies in memory, padding included and in host order, so this form cannot
// be exchanged with the 10-byte one of the Ex functions.
int AgpsTimeReadFromFile(FILE* file, TQkAgpsTime* time) {
  return Read(file, time, sizeof(TQkAgpsTime));
}

int AgpsTimeWriteToFile(FILE* file, const TQkAgpsTime* time) {
  return Write(file, time, sizeof(TQkAgpsTime));
}
