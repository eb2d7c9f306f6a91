// The tagged container of aiding files and buffers: the 16-byte TQkAgpsHeader, the descriptor
// TQkBinaryDataFile, the byte-order conversions (Flip*), the memory cursor codecs (Buf*), the
// 10-byte serial form of TQkAgpsTime in buffers, the store file types and the buffer sizes per
// message type. Little-endian ("LE") is host order; "BE" payloads are converted field by field.
#pragma once
#include <cstddef>
#include <cstdio>

#include "common/time.h"
#include "common/types.h"

// Header at the start of every tagged file and buffer (16 bytes, all single bytes).
struct TQkAgpsHeader {
  char magic[2];      // "QK"
  char byteOrder[2];  // "LE" or "BE"
  char tag[4];        // "ALMN", "EPHE", "IONO", "TLM_", "BITS", "GPOS", "HGDB"
  char version[3];    // three ASCII decimal digits, most significant first
  u8 zero[4];
  u8 end;  // 0x1A
};
static_assert(sizeof(TQkAgpsHeader) == 16);
static_assert(offsetof(TQkAgpsHeader, byteOrder) == 2);
static_assert(offsetof(TQkAgpsHeader, tag) == 4);
static_assert(offsetof(TQkAgpsHeader, version) == 8);
static_assert(offsetof(TQkAgpsHeader, zero) == 11);
static_assert(offsetof(TQkAgpsHeader, end) == 15);

inline constexpr int kQkAgpsHeaderSize = 16;
inline constexpr u8 kQkAgpsHeaderEnd = 0x1A;
inline constexpr u16 kQkAgpsHeaderMaxVersion = 999;
inline constexpr int kQkAgpsTimeSerialSize = 10;

// One tagged file, or the parsed header of one tagged buffer (file is then null). The owner
// clears it before use; nothing in it is allocated.
struct TQkBinaryDataFile {
  u8 littleEndian;  // 1 payload "LE", 0 "BE"
  char tag[5];      // four tag characters and a terminator
  u16 version;
  FILE* file;
  u8 open;  // 1 after the header was read or written
};

// Header codecs on a 16-byte buffer. Write: 16, or 0 for a null argument or a version above
// 999 (three digits cannot hold it). Read: 16, or 0 for a null argument, a magic other than
// "QK" or a byte order other than "LE"/"BE"; the version digits are taken as they stand.
int WriteQkAgpsHeaderToBuf(u8* buffer, const TQkBinaryDataFile* descriptor);
int ReadQkAgpsHeaderFromBuf(const u8* buffer, TQkBinaryDataFile* descriptor);

// Tagged buffers: parse or write the header at the start of the buffer, *cursor = 16
// (0 on failure). 0, -20 bad header, -1 null argument.
int QkBinaryBufHeaderRead(TQkBinaryDataFile* descriptor, const u8* buffer, int* cursor);
int QkBinaryBufHeaderWrite(TQkBinaryDataFile* descriptor, u8* buffer, const char* tag,
                           int* cursor);

// Byte-order conversions: the value of 2, 4 or 8 bytes read big-endian; 0 for null.
u16 FlipU16(const void* bytes);
u32 FlipU32(const void* bytes);
u64 FlipU64(const void* bytes);
float FlipFloat(const void* bytes);
double FlipDouble(const void* bytes);
// destination[n - 1 - i] = source[i]; the buffers must not overlap. Nothing for null.
void FlipEx(const void* source, void* destination, u32 n);

// Memory cursor codecs: move bytes at buffer[*cursor] and advance *cursor. Readers return the
// value (0 for a null buffer or cursor), writers the bytes written (0 for null). The caller
// sizes the buffer; nothing here checks it.
u8 BufReadByte(const u8* buffer, int* cursor);
int BufWriteByte(u8* buffer, int* cursor, u8 value);
int BufFillByte(u8* buffer, int* cursor, u8 value, int n);
u16 BufReadWord(const u8* buffer, int* cursor);  // little-endian
int BufWriteWord(u8* buffer, int* cursor, u16 value);
u32 BufReadLong(const u8* buffer, int* cursor);
int BufWriteLong(u8* buffer, int* cursor, u32 value);
// Descriptor order: big-endian when its little-endian flag is 0. A null descriptor reads
// little-endian and writes nothing.
u16 BufReadWordEx(const u8* buffer, int* cursor, const TQkBinaryDataFile* descriptor);
int BufWriteWordEx(u8* buffer, int* cursor, u16 value, const TQkBinaryDataFile* descriptor);
u32 BufReadLongEx(const u8* buffer, int* cursor, const TQkBinaryDataFile* descriptor);
int BufWriteLongEx(u8* buffer, int* cursor, u32 value, const TQkBinaryDataFile* descriptor);
// Always big-endian.
u16 BufReadWordFlip(const u8* buffer, int* cursor);
int BufWriteWordFlip(u8* buffer, int* cursor, u16 value);
u32 BufReadLongFlip(const u8* buffer, int* cursor);
int BufWriteLongFlip(u8* buffer, int* cursor, u32 value);
// The 10-byte time form, little-endian: u16 week, u32 seconds, u32 nanoseconds. The reader
// returns 10 (0 for null) and leaves the record's padding alone.
int BufReadAgpsTime(const u8* buffer, int* cursor, TQkAgpsTime* time);
int BufWriteAgpsTime(u8* buffer, int* cursor, const TQkAgpsTime* time);
// The 10-byte time form at the start of a buffer, little-endian whatever a header says.
int AgpsTimeReadFromBuf(const u8* buffer, TQkAgpsTime* time);
int AgpsTimeWriteToBuf(u8* buffer, const TQkAgpsTime* time);

// The file type every store's Load and Save take.
enum TQkAidingFileType : int {
  QKAIDING_FILE_QK_BINARY = 0,   // tagged binary: header, then payload
  QKAIDING_FILE_RAW_BINARY = 1,  // headerless, store-specific
  QKAIDING_FILE_TEXT = 2,        // no store supports it
  QKAIDING_FILE_SEM = 3,
  QKAIDING_FILE_YUMA = 4,
};

// The file protocol's FILE-TYPE codes.
struct TQkAidingFileTypeName {
  const char* name;
  int code;
};
inline constexpr TQkAidingFileTypeName gAidingFileType[] = {
    {"BINARY", 0}, {"TEXT", 1},  {"QK", 2},  {"BIN.Z", 3},
    {"TXT.Z", 4},  {"QK.Z", 5}, {"SEM", 6}, {"YUMA", 7},
    {nullptr, 0},
};

// File-protocol code to store file type; 0, or -2 (out untouched) for an unknown code. The
// ".Z" codes map like their plain forms; nothing is decompressed.
int QkAidingConvertFileType(int code, TQkAidingFileType* out);
// Bytes of a buffer holding that message type in that file-protocol form, 0 when none.
u32 QkAidingBufSize(int messageType, int code);

// TQkVariant in a buffer: the kind as a little-endian u32, then the value: 32-, 16- and 8-bit
// integers in 4, 2 and 1 little-endian bytes, GPS time in the 10-byte form; text, float
// ("%f"), double ("%f") and bool ("TRUE"/"FALSE") as a text: u32 length, the characters and a
// terminating zero; table, context and 64-bit kinds as the kind alone. The writer returns the
// bytes written and advances *cursor (0 for null or a text above 255 characters); the reader
// returns the offset behind the value (0 for null or an unknown kind) and leaves a text
// variant pointing into the buffer.
struct TQkVariant;
int BufWriteVariant(u8* buffer, int* cursor, const TQkVariant* variant);
int BufReadVariant(const u8* buffer, TQkVariant* variant);
