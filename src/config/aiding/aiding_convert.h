// Conversions of outside assistance data into the aiding records: the engineering-unit
// ephemeris of the aiding-update interface (TQkDmbEphemeris) into IS-GPS-200 (rev. N,
// Table 20-III) broadcast words, and the resolution of 10-bit week numbers.
#pragma once
#include <cmath>
#include <limits>

#include "records/aiding_records.h"

// The full GPS week whose low 10 bits are weekMod1024 (taken modulo 1024) and which lies
// nearest the engine's current GPS week (QkTimeSystemGet). Without an engine time it is
// weekMod1024 + 1024. Never fails.
u16 QkAidingResolveWeek(u16 weekMod1024);

// Truncates value toward zero into T; false (out untouched) for NaN or a value that does not
// fit T. The checked form of the C++ conversion, which is undefined outside T's range.
template <typename T>
bool QkAidingTruncToField(double value, T* out) {
  double t = std::trunc(value);
  if (!(t >= static_cast<double>(std::numeric_limits<T>::min()) &&
        t <= static_cast<double>(std::numeric_limits<T>::max()))) {
    return false;
  }
  *out = static_cast<T>(t);
  return true;
}

// One TQkDmbEphemeris (length bytes, little-endian) into a 61-byte ephemeris record.
// 0; -1 when the issue-of-data bytes differ or the satellite number is 0 (record written);
// -6 for a length other than 192, -35 for a NaN or a value that does not fit its field
// (nothing written, "adV,%d" with the field's offset), -11 for a null argument.
int QkDmbEphemerisReadFromBuf(const void* input, u32 length, TQkEphemerisRecord* record);
