// The fixed-point kit's tables: the one-time build (QkMathFixedInit) and read-only views for
// the kit's own modules and for checks. Afterwards nothing writes them.
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"

// The descriptor that maps an angle to an entry of the phasor table; fields in this order.
struct TQkLookUpTable {
  s32 size;                      // entries of the table
  s32 keyFactor;                 // entries per radian in Q(keyBits)
  s32 keyBits;
  s32 lowestAngle;               // Q(angleBits)
  s32 highestAngle;              // Q(angleBits)
  s32 angleBits;
  const TQkFixedComplex* table;  // the phasor table
  s32 valueBits;                 // Q format of the table's values
  s32 wrapMode;                  // 2: a key equal to size wraps to 0; 1: clamps to size - 1
};

constexpr int kQkMathTableSize = 256;

// Builds the reciprocal, leading-zero and phasor tables and the phasor lookup descriptor.
// 0, or -3 (logged "ajT") when the descriptor's key or angle bits come out at 6 or less.
int QkMathFixedInit();
// Writes the phasor table, its 256 entries, 15 value bits and 8 index bits; returns 0
// (-1 when a pointer is null).
int QkMathFixedExponentTableInfoGet(const TQkFixedComplex** table, s32* size, s32* valueBits,
                                    s32* indexBits);

// Reciprocals floor(2^30 / i + 0.5), entry 0 = 0 (built).
const s32* QkMathFixedDivTable();
// Leading zeros of each byte value: the built table and its initialised twin.
const u8* QkMathFixedLzTable();
const u8* QkMathFixedLzTableInitialised();
// Phasors (cos, sin)(2 pi k / 256) in Q15, truncated toward zero (built).
const TQkFixedComplex* QkMathFixedExponentTable();
// The phasor lookup descriptor (built).
const TQkLookUpTable* QkMathFixedExponentLookUpTable();
// Mantissa reciprocals floor(2^31 / (256 + k)) in Q23 (initialised).
const u32* QkMathFixedDivTableF();
