// Tagged container header, byte-order conversions and memory cursor codecs.
#include "config/aiding/agps_container.h"

#include <cstring>

#include "common/result_codes.h"

namespace {

// Little-endian and big-endian stores and loads of n bytes (n <= 8).
void StoreLe(u8* p, u64 value, int n) {
  // Byte i takes bits 8i to 8i + 7, so the result does not depend on the host's byte order or on
  // alignment: 0x1234 with n = 2 is stored as 34 12. Bits above 8 * n are dropped.
  for (int i = 0; i < n; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}
void StoreBe(u8* p, u64 value, int n) {
  for (int i = 0; i < n; ++i) p[n - 1 - i] = static_cast<u8>(value >> (8 * i));
}
u64 LoadLe(const u8* p, int n) {
  u64 v = 0;
  // Starts at the highest index, which holds the most significant byte: 34 12 gives 0x12 first,
  // then 0x1234.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
u64 LoadBe(const u8* p, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Shared body of the BufRead functions. A null argument gives 0 and leaves the cursor where it
// was, so that 0 cannot be told from a stored zero by the value alone.
u64 CursorRead(const u8* buffer, int* cursor, int n, bool bigEndian) {
  if (buffer == nullptr || cursor == nullptr) return 0;
  const u8* p = buffer + *cursor;
  *cursor += n;
  return bigEndian ? LoadBe(p, n) : LoadLe(p, n);
}
// Counterpart of CursorRead. The return value equals the cursor's advance, so callers can sum it;
// only the low n bytes of value are stored.
int CursorWrite(u8* buffer, int* cursor, u64 value, int n, bool bigEndian) {
  if (buffer == nullptr || cursor == nullptr) return 0;
  u8* p = buffer + *cursor;
  if (bigEndian) {
    StoreBe(p, value, n);
  } else {
    StoreLe(p, value, n);
  }
  *cursor += n;
  return n;
}

// A null descriptor counts as little-endian. The Ex readers rely on this, while the Ex writers
// reject null before they ask.
bool IsBigEndian(const TQkBinaryDataFile* descriptor) {
  return descriptor != nullptr && descriptor->littleEndian == 0;
}

}  // namespace

// Formats the header byte by byte, so struct layout plays no part. Both refusals come before the
// first store, so a result of 0 leaves the buffer unchanged.
int WriteQkAgpsHeaderToBuf(u8* buffer, const TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || descriptor == nullptr) return 0;
  // Three digits hold 0..999; a larger version would read back as another one.
  if (descriptor->version > kQkAgpsHeaderMaxVersion) return 0;
  u16 v = descriptor->version;
  buffer[0] = 'Q';
  buffer[1] = 'K';
  buffer[2] = descriptor->littleEndian ? 'L' : 'B';
  buffer[3] = 'E';
  std::memcpy(buffer + 4, descriptor->tag, 4);
  // Splits the version into ASCII digits: 407 gives 407 / 100 = 4, 407 / 10 % 10 = 0 and 407 % 10
  // = 7, stored as "407".
  buffer[8] = static_cast<u8>('0' + v / 100);
  buffer[9] = static_cast<u8>('0' + v / 10 % 10);
  buffer[10] = static_cast<u8>('0' + v % 10);
  std::memset(buffer + 11, 0, 4);
  buffer[15] = kQkAgpsHeaderEnd;
  return kQkAgpsHeaderSize;
}

// The magic and byte order are tested before the first assignment, so a rejected header leaves the
// descriptor as it was.
int ReadQkAgpsHeaderFromBuf(const u8* buffer, TQkBinaryDataFile* descriptor) {
  if (buffer == nullptr || descriptor == nullptr) return 0;
  if (buffer[0] != 'Q' || buffer[1] != 'K') return 0;
  if (buffer[3] != 'E' || (buffer[2] != 'L' && buffer[2] != 'B')) return 0;
  descriptor->littleEndian = buffer[2] == 'L' ? 1 : 0;
  std::memcpy(descriptor->tag, buffer + 4, 4);
  // The header stores four characters without a terminator; the fifth byte of the field makes the
  // tag a C string.
  descriptor->tag[4] = '\0';
  // The digits are not validated; the arithmetic is done in int and kept to 16 bits.
  int version = 100 * (buffer[8] - '0') + 10 * (buffer[9] - '0') + (buffer[10] - '0');
  descriptor->version = static_cast<u16>(version);
  return kQkAgpsHeaderSize;
}

// The descriptor is marked closed first and reopened only after the header parsed, so a failure
// leaves it closed. A null argument returns before *cursor is touched.
int QkBinaryBufHeaderRead(TQkBinaryDataFile* descriptor, const u8* buffer, int* cursor) {
  if (descriptor == nullptr || buffer == nullptr || cursor == nullptr) return EQkInvalidArgument;
  descriptor->open = 0;
  // A buffer has no stream behind it. The old pointer is dropped without closing, so the
  // descriptor must not own an open file here.
  descriptor->file = nullptr;
  if (ReadQkAgpsHeaderFromBuf(buffer, descriptor) != kQkAgpsHeaderSize) {
    *cursor = 0;
    return EQkBadConfiguration;
  }
  *cursor = kQkAgpsHeaderSize;
  descriptor->open = 1;
  return EQkOk;
}

// The caller must set littleEndian beforehand: it picks the "LE" or "BE" mark and is not changed
// here. Tag and version are overwritten.
int QkBinaryBufHeaderWrite(TQkBinaryDataFile* descriptor, u8* buffer, const char* tag,
                           int* cursor) {
  if (descriptor == nullptr || buffer == nullptr || tag == nullptr || cursor == nullptr) {
    return EQkInvalidArgument;
  }
  descriptor->open = 0;
  descriptor->file = nullptr;
  // Clearing all five bytes pads a short tag with zeros and keeps the terminator, because the loop
  // fills at most the first four.
  std::memset(descriptor->tag, 0, sizeof descriptor->tag);
  for (int i = 0; i < 4 && tag[i] != '\0'; ++i) descriptor->tag[i] = tag[i];
  descriptor->version = 1;
  if (WriteQkAgpsHeaderToBuf(buffer, descriptor) != kQkAgpsHeaderSize) {
    *cursor = 0;
    return EQkBadConfiguration;
  }
  *cursor = kQkAgpsHeaderSize;
  descriptor->open = 1;
  return EQkOk;
}

// Builds the value from big-endian bytes whatever the host order: 12 34 gives 0x1234. The bytes
// need no alignment.
u16 FlipU16(const void* bytes) {
  return bytes == nullptr ? 0 : static_cast<u16>(LoadBe(static_cast<const u8*>(bytes), 2));
}
u32 FlipU32(const void* bytes) {
  return bytes == nullptr ? 0 : static_cast<u32>(LoadBe(static_cast<const u8*>(bytes), 4));
}
u64 FlipU64(const void* bytes) {
  return bytes == nullptr ? 0 : LoadBe(static_cast<const u8*>(bytes), 8);
}
float FlipFloat(const void* bytes) {
  u32 bits = FlipU32(bytes);
  float value;
  // The bits are copied rather than converted, since a cast from u32 would turn the bit pattern
  // into a number. Bytes 3F 80 00 00 give 1.0f.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
double FlipDouble(const void* bytes) {
  u64 bits = FlipU64(bytes);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
void FlipEx(const void* source, void* destination, u32 n) {
  if (source == nullptr || destination == nullptr) return;
  const u8* s = static_cast<const u8*>(source);
  u8* d = static_cast<u8*>(destination);
  // Reversing in place would lose data: with n = 2, the first step would overwrite s[1] before it
  // is read.
  for (u32 i = 0; i < n; ++i) d[n - 1 - i] = s[i];
}

u8 BufReadByte(const u8* buffer, int* cursor) {
  return static_cast<u8>(CursorRead(buffer, cursor, 1, false));
}
int BufWriteByte(u8* buffer, int* cursor, u8 value) {
  return CursorWrite(buffer, cursor, value, 1, false);
}
// A zero or negative n stops before the cast to size_t, where a negative count would become a huge
// one.
int BufFillByte(u8* buffer, int* cursor, u8 value, int n) {
  if (buffer == nullptr || cursor == nullptr || n <= 0) return 0;
  std::memset(buffer + *cursor, value, static_cast<size_t>(n));
  *cursor += n;
  return n;
}
u16 BufReadWord(const u8* buffer, int* cursor) {
  return static_cast<u16>(CursorRead(buffer, cursor, 2, false));
}
int BufWriteWord(u8* buffer, int* cursor, u16 value) {
  return CursorWrite(buffer, cursor, value, 2, false);
}
u32 BufReadLong(const u8* buffer, int* cursor) {
  return static_cast<u32>(CursorRead(buffer, cursor, 4, false));
}
int BufWriteLong(u8* buffer, int* cursor, u32 value) {
  return CursorWrite(buffer, cursor, value, 4, false);
}
u16 BufReadWordEx(const u8* buffer, int* cursor, const TQkBinaryDataFile* descriptor) {
  return static_cast<u16>(CursorRead(buffer, cursor, 2, IsBigEndian(descriptor)));
}
int BufWriteWordEx(u8* buffer, int* cursor, u16 value, const TQkBinaryDataFile* descriptor) {
  // Without this test a null descriptor would pass as little-endian in IsBigEndian and bytes would
  // be written.
  if (descriptor == nullptr) return 0;
  return CursorWrite(buffer, cursor, value, 2, IsBigEndian(descriptor));
}
u32 BufReadLongEx(const u8* buffer, int* cursor, const TQkBinaryDataFile* descriptor) {
  return static_cast<u32>(CursorRead(buffer, cursor, 4, IsBigEndian(descriptor)));
}
int BufWriteLongEx(u8* buffer, int* cursor, u32 value, const TQkBinaryDataFile* descriptor) {
  if (descriptor == nullptr) return 0;
  return CursorWrite(buffer, cursor, value, 4, IsBigEndian(descriptor));
}
u16 BufReadWordFlip(const u8* buffer, int* cursor) {
  return static_cast<u16>(CursorRead(buffer, cursor, 2, true));
}
int BufWriteWordFlip(u8* buffer, int* cursor, u16 value) {
  return CursorWrite(buffer, cursor, value, 2, true);
}
u32 BufReadLongFlip(const u8* buffer, int* cursor) {
  return static_cast<u32>(CursorRead(buffer, cursor, 4, true));
}
int BufWriteLongFlip(u8* buffer, int* cursor, u32 value) {
  return CursorWrite(buffer, cursor, value, 4, true);
}

// Each call advances the shared cursor, so the call order is the format: week at offset 0, seconds
// at 2, nanoseconds at 6, ending at 10. Going field by field keeps the record's padding out of the
// buffer.
int BufReadAgpsTime(const u8* buffer, int* cursor, TQkAgpsTime* time) {
  if (buffer == nullptr || cursor == nullptr || time == nullptr) return 0;
  time->week = BufReadWord(buffer, cursor);
  time->seconds = BufReadLong(buffer, cursor);
  time->nanoseconds = BufReadLong(buffer, cursor);
  return kQkAgpsTimeSerialSize;
}
int BufWriteAgpsTime(u8* buffer, int* cursor, const TQkAgpsTime* time) {
  if (buffer == nullptr || cursor == nullptr || time == nullptr) return 0;
  BufWriteWord(buffer, cursor, time->week);
  BufWriteLong(buffer, cursor, time->seconds);
  BufWriteLong(buffer, cursor, time->nanoseconds);
  return kQkAgpsTimeSerialSize;
}
// Uses a private cursor starting at 0, so a caller with its own cursor must advance it by the
// returned size.
int AgpsTimeReadFromBuf(const u8* buffer, TQkAgpsTime* time) {
  int cursor = 0;
  return BufReadAgpsTime(buffer, &cursor, time);
}
int AgpsTimeWriteToBuf(u8* buffer, const TQkAgpsTime* time) {
  int cursor = 0;
  return BufWriteAgpsTime(buffer, &cursor, time);
}

// Protocol codes and enum values are numbered differently, so a cast will not do: code 0 becomes
// QKAIDING_FILE_RAW_BINARY, which is 1, and code 2 becomes QKAIDING_FILE_QK_BINARY, which is 0.
int QkAidingConvertFileType(int code, TQkAidingFileType* out) {
  if (out == nullptr) return EQkInvalidArgument;
  switch (code) {
    case 0:
    case 3:
      *out = QKAIDING_FILE_RAW_BINARY;
      return EQkOk;
    case 1:
    case 4:
      *out = QKAIDING_FILE_TEXT;
      return EQkOk;
    case 2:
    case 5:
      *out = QKAIDING_FILE_QK_BINARY;
      return EQkOk;
    case 6:
      *out = QKAIDING_FILE_SEM;
      return EQkOk;
    case 7:
      *out = QKAIDING_FILE_YUMA;
      return EQkOk;
    default:
      return EQkNotSupported;
  }
}
