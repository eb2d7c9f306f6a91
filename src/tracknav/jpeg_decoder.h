// Decoding of the grey-scale JPEG tiles of the terrain-height database: a complete baseline
// 8-bit stream held in memory is decoded through libjpeg (memory source) row by row into a
// caller's buffer, and the row-pointer array the decoder writes through.
// Corrupt data never ends the process: libjpeg's fatal errors come back as a result code,
// and any libjpeg warning (a premature end, extraneous bytes) fails the decode as well.
#pragma once
#include "common/types.h"

// Row-pointer array in one block (tag "JPEG", owner "ARRAY"): `rows` pointers, then `rows`
// rows of `width` bytes, each pointer aimed at its own row. *array = null for 0 rows.
// 0, the allocation code, or -1 for a null out pointer.
int QkJpegAllocArray(u32 width, u32 rows, u8*** array);
// Frees the block and clears *array: 0; -1 null argument, -11 already null.
int QkJpegFreeArray(u8*** array);

// Decodes the JPEG of `length` bytes at `stream`, which must be a `width` x `height` image of
// one grey-scale component (checked before any row is decoded), into `out`: image row r at
// out[r * width], as long as a further row fits into outSize bytes. `rows` is a row array of
// `rowCount` rows of at least `width` bytes (QkJpegAllocArray). *written = bytes stored.
// 0; -1 for a null argument or a zero size; -35 for a stream that libjpeg refuses or warns
// about, a size or component mismatch, or an image larger than outSize (each with a log line).
int QkJpegDecompressFromBuff(const u8* stream, u32 length, u32 width, u32 height, u8* out,
                             u32 outSize, u8** rows, u32 rowCount, u32* written);
