// The acquisition kernels as plain one-sample-at-a-time loops, written straight from their
// definitions: the reference that the vectorised kernels must match bit for bit, and the
// baseline of the benchmarks.
#pragma once
#include <algorithm>
#include <cstdlib>

#include "common/types.h"
#include "dsp/complex_types.h"

namespace scalarref {

inline s16 Sat16(int v) { return static_cast<s16>(std::clamp(v, -32768, 32767)); }
inline int Wrap1024(int k) { return ((k % 1024) + 1024) % 1024; }
inline s16 Nibble(u32 n) { return static_cast<s16>(static_cast<int>(n & 15u) - ((n & 8u) ? 16 : 0)); }

// Column `column` of the packed matrix (low nibble I, high nibble Q) times 2048, rotated by m.
inline void UnpackCol16(const u8* matrix, TQkComplexS16* out, int column, s16 m) {
  const u8* row = matrix + 1024 * column;
  const int shift = ((m % 1024) + 1024) % 1024;
  for (int j = 0; j < 1024; ++j) {
    TQkComplexS16& o = out[(j + shift) & 1023];
    o.I = static_cast<s16>(Nibble(row[j]) * 2048);
    o.Q = static_cast<s16>(Nibble(row[j] >> 4) * 2048);
  }
}

// x = ((xI yI - xQ yQ) >> 9, sat32(xI yQ + xQ yI) >> 9) over count rounded down to 4.
inline void SpectrumMultiply(TQkComplexS16* x, const TQkComplexS16* y, int count) {
  const int n = (count / 4) * 4;
  for (int k = 0; k < n; ++k) {
    const s32 re = static_cast<s32>(static_cast<u32>(x[k].I * y[k].I) - static_cast<u32>(x[k].Q * y[k].Q));
    const s64 im64 = static_cast<s64>(x[k].I) * y[k].Q + static_cast<s64>(x[k].Q) * y[k].I;
    const s32 im = static_cast<s32>(std::clamp<s64>(im64, INT32_MIN, INT32_MAX));
    x[k] = {static_cast<s16>(re >> 9), static_cast<s16>(im >> 9)};
  }
}

// acc[k] = sat16(acc[k] + (sat16(sat16(8 max) + 3 min) >> 3)) with 16-bit absolute values.
inline void AddCol1024(s16* acc, const TQkComplexS16* iq) {
  for (int k = 0; k < 1024; ++k) {
    const s16 ai = static_cast<s16>(iq[k].I < 0 ? -iq[k].I : iq[k].I);
    const s16 aq = static_cast<s16>(iq[k].Q < 0 ? -iq[k].Q : iq[k].Q);
    const s16 mx = std::max(ai, aq), mn = std::min(ai, aq);
    const s16 m = Sat16(Sat16(8 * mx) + 3 * mn);
    acc[k] = Sat16(acc[k] + (m >> 3));
  }
}

// The migrated and shifted column add of the search: acc[k] += v(corr[k - u]) >> shift.
inline void AddColMigrated(s16* acc, const TQkComplexS16* corr, int u, int shift) {
  for (int k = 0; k < 1024; ++k) {
    const TQkComplexS16 z = corr[Wrap1024(k - u)];
    const int ai = std::abs(static_cast<int>(z.I)), aq = std::abs(static_cast<int>(z.Q));
    int m = std::max(ai, aq) + (3 * std::min(ai, aq)) / 8;
    if (z.I == -32768 || z.Q == -32768 || m >= 32768) m = 32000;
    acc[k] = Sat16(acc[k] + (m >> shift));
  }
}

}  // namespace scalarref
