// Predicted data bits and measurement trace of the simulated sky.
#include "sim/sky/coherent_aiding.h"

#include <cmath>

#include "common/result_codes.h"

namespace {

constexpr double kBitSeconds = 0.020;       // IS-GPS-200 20.3.2: 50 bps
constexpr int kSubframeSeconds = 6;         // 300 bits
constexpr double kBitsBeforeSnap = 0.080;   // the array opens 80 ms before the snap start

}  // namespace

int SkyWipeOffBits(const TSky* sky, int prn, const TSkyTime& snapStart, int count, u8* bits) {
  if (sky == nullptr || bits == nullptr || prn < 1 || prn > 32 || count < 0 || count > 64)
    return EQkInvalidArgument;
  const TSkyNavData* nav = SkyNavDataOf(sky);
  if (!nav->present[prn]) return EQkNotFound;
  u32 words[10] = {};
  s32 loadedWeek = -1, loadedSow = -1;
  for (int j = 0; j < count; ++j) {
    // The half bit aims at the middle of each interval, so j = 0 samples 70 ms before the snap,
    // and rounding or an unaligned start cannot easily tip it into a neighbouring bit.
    const TSkyTime t = SkyTimeAdd(snapStart, -kBitsBeforeSnap + kBitSeconds * (j + 0.5));
    const s32 sow = t.second - t.second % kSubframeSeconds;
    // Words are rebuilt only when the subframe changes; 64 bits span 1.28 s, so at most two are
    // loaded.
    if (t.week != loadedWeek || sow != loadedSow) {
      const int rc = SkyNavSubframe(nav, prn, t.week, sow, words);
      if (rc < 0) return rc;
      loadedWeek = t.week;
      loadedSow = sow;
    }
    // At 3.47 s into the subframe the index is 173: word 5, bit 23 from its start, hence a shift
    // of 6, as the first bit sits at position 29.
    const int index = static_cast<int>(std::floor((static_cast<double>(t.second - sow) + t.fraction) / kBitSeconds));
    const u32 bit = (words[index / 30] >> (29 - index % 30)) & 1u;
    bits[j] = bit != 0 ? 0xFF : 1;
  }
  return 0;
}

void SkyMeasurementTrace(const TSkyTime& snapTime, const int* prns, const double* ages, int n,
                         TSkyTraceTime trace[kSkyTraceSlots]) {
  for (int i = 0; i < n; ++i) {
    if (prns[i] < 1 || prns[i] > 32) continue;
    const TSkyTime t = SkyTimeAdd(snapTime, -ages[i]);
    // The fraction is dropped, and a PRN listed twice keeps its last age.
    trace[prns[i] - 1].week = static_cast<u16>(t.week);
    trace[prns[i] - 1].second = static_cast<u32>(t.second);
  }
}
