// Tagged aiding files: opening a file with its TQkAgpsHeader, the value transfers on an open
// descriptor, and the stream codecs that move single values between a stdio stream of the
// file layer and memory (host order, big-endian, or the descriptor's byte order).
#pragma once
#include <cstdio>

#include "config/aiding/agps_container.h"

// The 16-byte header on a stream. Write: 16, 0 when it cannot be formatted or written.
// Read: 16, 0 for null arguments, a short read or a bad header.
int WriteQkAgpsHeader(FILE* file, const TQkBinaryDataFile* descriptor);
int ReadQkAgpsHeader(FILE* file, TQkBinaryDataFile* descriptor);

// Mode 0 reads the header from the file (byte order, tag and version taken from it; the tag
// argument is not compared); mode 1 creates the file and writes a version-1 header with the
// given tag in the byte order the caller set. 0; -1 null descriptor or empty path; the
// converted OS error when the file cannot be opened (-31 missing); -20 for a header that
// cannot be read, parsed or written, or another mode. On failure the descriptor is closed.
int QkBinaryDataFileOpen(TQkBinaryDataFile* descriptor, const char* path, const char* tag,
                         int mode);
// 0; -1 for null ("agp"); -3 when closing the file failed (the descriptor is closed anyway).
int QkBinaryDataFileClose(TQkBinaryDataFile* descriptor);

// Value transfers in the descriptor's byte order: 0; -17 when fewer bytes than the value's
// width moved (the value is then left unconverted); -1 null descriptor or value; -1 and an
// error line when the descriptor is not open.
int QkBinaryDataFileReadByte(TQkBinaryDataFile* descriptor, u8* value);
int QkBinaryDataFileWriteByte(TQkBinaryDataFile* descriptor, u8 value);
int QkBinaryDataFileReadWord(TQkBinaryDataFile* descriptor, u16* value);
int QkBinaryDataFileWriteWord(TQkBinaryDataFile* descriptor, u16 value);
int QkBinaryDataFileReadLong(TQkBinaryDataFile* descriptor, u32* value);
int QkBinaryDataFileWriteLong(TQkBinaryDataFile* descriptor, u32 value);
int QkBinaryDataFileReadFloat(TQkBinaryDataFile* descriptor, float* value);
int QkBinaryDataFileWriteFloat(TQkBinaryDataFile* descriptor, float value);
int QkBinaryDataFileReadDouble(TQkBinaryDataFile* descriptor, double* value);
int QkBinaryDataFileWriteDouble(TQkBinaryDataFile* descriptor, double value);
// A text: one length byte, then one 16-bit unit per character (low byte kept). The reader
// stores at most capacity - 1 characters and always terminates; the writer refuses texts
// longer than 255 characters (-1). Result of the last transfer; -1 ("agd"/"agc") when not open
// or for a null buffer.
int QkBinaryDataFileReadString(TQkBinaryDataFile* descriptor, char* buffer, u32 capacity);
int QkBinaryDataFileWriteString(TQkBinaryDataFile* descriptor, const char* text, u32 length);
// Origin 0 start, 1 current, 2 end; another origin gives -1. The file layer's result.
int QkBinaryDataFileSeek(FILE* file, s32 offset, u32 origin);

// Stream codecs: the number of bytes moved, 0 for a null stream, value or (Ex) descriptor.
int ReadU8(FILE* file, u8* value);
int ReadU16(FILE* file, u16* value);
int ReadU32(FILE* file, u32* value);
int ReadU64(FILE* file, u64* value);
int ReadFloat(FILE* file, float* value);
int ReadDouble(FILE* file, double* value);
int WriteU8(FILE* file, const u8* value);
int WriteU16(FILE* file, const u16* value);
int WriteU32(FILE* file, const u32* value);
int WriteU64(FILE* file, const u64* value);
int WriteFloat(FILE* file, const float* value);
int WriteDouble(FILE* file, const double* value);
int ReadU16Flip(FILE* file, u16* value);
int ReadU32Flip(FILE* file, u32* value);
int WriteU16Flip(FILE* file, const u16* value);
int WriteU32Flip(FILE* file, const u32* value);
// Converted to or from big-endian when the descriptor's little-endian flag is 0; a reader
// converts only when every byte arrived.
int ReadU16Ex(FILE* file, u16* value, const TQkBinaryDataFile* descriptor);
int ReadU32Ex(FILE* file, u32* value, const TQkBinaryDataFile* descriptor);
int ReadU64Ex(FILE* file, u64* value, const TQkBinaryDataFile* descriptor);
int ReadFloatEx(FILE* file, float* value, const TQkBinaryDataFile* descriptor);
int ReadDoubleEx(FILE* file, double* value, const TQkBinaryDataFile* descriptor);
int WriteU16Ex(FILE* file, const u16* value, const TQkBinaryDataFile* descriptor);
int WriteU32Ex(FILE* file, const u32* value, const TQkBinaryDataFile* descriptor);
int WriteU64Ex(FILE* file, const u64* value, const TQkBinaryDataFile* descriptor);
int WriteFloatEx(FILE* file, const float* value, const TQkBinaryDataFile* descriptor);
int WriteDoubleEx(FILE* file, const double* value, const TQkBinaryDataFile* descriptor);
// A run of n bytes, reversed when the descriptor says "BE"; WriteEx reverses in scratch (n
// bytes) and writes that.
int ReadEx(FILE* file, void* buffer, u32 n, const TQkBinaryDataFile* descriptor);
int WriteEx(FILE* file, const void* source, void* scratch, u32 n,
            const TQkBinaryDataFile* descriptor);
// Length byte and 16-bit units (host order / descriptor order); at most capacity - 1
// characters stored, always terminated. All bytes read.
int ReadString(FILE* file, char* buffer, u32 capacity);
int ReadStringEx(FILE* file, char* buffer, u32 capacity, const TQkBinaryDataFile* descriptor);

// The 10-byte time form on a stream (u16 week, u32 seconds, u32 nanoseconds) in descriptor
// order: 10 or the bytes moved, 0 for null. The plain forms move the 12-byte record.
int AgpsTimeReadFromFileEx(FILE* file, TQkAgpsTime* time, const TQkBinaryDataFile* descriptor);
int AgpsTimeWriteToFileEx(FILE* file, const TQkAgpsTime* time,
                          const TQkBinaryDataFile* descriptor);
int AgpsTimeReadFromFile(FILE* file, TQkAgpsTime* time);
int AgpsTimeWriteToFile(FILE* file, const TQkAgpsTime* time);
