// The fixed-point kit's tables: the reciprocal table of division, the leading-zero tables, the
// 256-entry Q15 phasor table with its angle lookup descriptor, and the mantissa reciprocals
// of the software float routines. Built once by QkMathFixedInit, read-only afterwards.
#include "dsp/math_fixed_tables.h"

#include <array>
#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_double.h"

namespace {

constexpr u32 kLogModule = kQkLogModuleUtil;

// Leading zeros of an 8-bit value: 8 for 0, 8 minus its significant bits otherwise.
constexpr u8 LeadingZerosOfByte(unsigned v) {
  u8 n = 8;
  for (; v != 0; v >>= 1) --n;
  return n;
}

constexpr std::array<u8, kQkMathTableSize> MakeLzTable() {
  std::array<u8, kQkMathTableSize> t{};
  for (unsigned i = 0; i < t.size(); ++i) t[i] = LeadingZerosOfByte(i);
  return t;
}

// floor(2^31 / (256 + k)): 1 / (1 + k/256) in Q23.
constexpr std::array<u32, kQkMathTableSize> MakeDivTableF() {
  std::array<u32, kQkMathTableSize> t{};
  for (u32 k = 0; k < t.size(); ++k) t[k] = static_cast<u32>((u64{1} << 31) / (256 + k));
  return t;
}

// Initialised data: the twin QkMathClz reads (usable before QkMathInit) and DivTable_F.
constexpr std::array<u8, kQkMathTableSize> pLzTableInitialised = MakeLzTable();
constexpr std::array<u32, kQkMathTableSize> DivTable_F = MakeDivTableF();

// Built by QkMathFixedInit.
s32 pDivTable[kQkMathTableSize];
u8 pLzTable[kQkMathTableSize];
TQkFixedComplex pExponentTable[kQkMathTableSize];
TQkLookUpTable ComplexExponenLookUpTable;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPhasorStep = 0.02454369260617026;     // 2 pi / 256
constexpr double kEntriesPerRadian = 40.74366543152521;  // 256 / (2 pi)
constexpr int kMinFractionBits = 7;

// Fraction bits left in a 16-bit signed word once the integer part of x is held.
int GetMaxFractionalSize(double x) {
  if (x == 0.0) return 15;
  return 15 - static_cast<int>(std::ceil(QkMathFloatLog2(std::fabs(x))));
}

}  // namespace

int QkMathFixedInit() {
  pDivTable[0] = 0;
  for (int i = 1; i < kQkMathTableSize; ++i) {
    pDivTable[i] = static_cast<s32>(std::floor((1.0 / i) * 1073741824.0 + 0.5));
  }
  pLzTable[0] = 8;
  for (int i = 1; i < kQkMathTableSize; ++i) pLzTable[i] = LeadingZerosOfByte(static_cast<unsigned>(i));

  // The angle is accumulated by repeated addition, as the entries' truncation assumes.
  double theta = 0.0, c = 1.0, s = 0.0;
  for (int k = 0; k < kQkMathTableSize; ++k) {
    pExponentTable[k].re = static_cast<s32>(QkMathDouble2Fixed(c, 15, 32));
    pExponentTable[k].im = static_cast<s32>(QkMathDouble2Fixed(s, 15, 32));
    theta += kPhasorStep;
    c = std::cos(theta);
    s = std::sin(theta);
  }

  const int keyBits = GetMaxFractionalSize(kEntriesPerRadian);
  if (keyBits < kMinFractionBits) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "InitLookUpTable", "ajT,%d,%d", keyBits,
                          kMinFractionBits);
    return EQkGeneralError;
  }
  TQkLookUpTable& d = ComplexExponenLookUpTable;
  d.keyFactor = static_cast<s32>(std::floor(std::ldexp(kEntriesPerRadian, keyBits) + 0.5));
  d.keyBits = keyBits;
  const int a = GetMaxFractionalSize(kTwoPi), b = GetMaxFractionalSize(0.0);
  const int angleBits = a < b ? a : b;
  if (angleBits < kMinFractionBits) {
    qkxlog_with_arguments(QKLOG_ERROR, kLogModule, "InitLookUpTable", "ajT,%d,%d", keyBits,
                          kMinFractionBits);
    return EQkGeneralError;
  }
  d.size = kQkMathTableSize;
  d.lowestAngle = static_cast<s32>(std::floor(std::ldexp(0.0, angleBits)));
  d.highestAngle = static_cast<s32>(std::floor(std::ldexp(kTwoPi, angleBits)));
  d.angleBits = angleBits;
  d.table = pExponentTable;
  d.valueBits = 15;
  d.wrapMode = 2;
  return EQkOk;
}

int QkMathFixedExponentTableInfoGet(const TQkFixedComplex** table, s32* size, s32* valueBits,
                                    s32* indexBits) {
  if (table == nullptr || size == nullptr || valueBits == nullptr || indexBits == nullptr) {
    return EQkInvalidArgument;
  }
  *table = pExponentTable;
  *size = kQkMathTableSize;
  *valueBits = 15;
  *indexBits = 8;
  return EQkOk;
}

const s32* QkMathFixedDivTable() { return pDivTable; }
const u8* QkMathFixedLzTable() { return pLzTable; }
const u8* QkMathFixedLzTableInitialised() { return pLzTableInitialised.data(); }
const TQkFixedComplex* QkMathFixedExponentTable() { return pExponentTable; }
const TQkLookUpTable* QkMathFixedExponentLookUpTable() { return &ComplexExponenLookUpTable; }
const u32* QkMathFixedDivTableF() { return DivTable_F.data(); }
