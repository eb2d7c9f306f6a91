// The bare three-point form beside the corrected code phase: the tests and the code-phase
// bench measure the same peak the NCFIX detection took, to show the bias the correction removes.
#pragma once

#include <cmath>

#include "acquisition/ncfix_search.h"
#include "acquisition/ncfix_work.h"
#include "dsp/code_peak.h"

namespace ncfixpeak {

// Chips to add to a detection's code phase to get what the bare parabola would have reported,
// from the accumulators of entry 0 (the largest sum of its 16 x 1024 searched bins), the
// detection's SNR in dB, its PRN and the 16-ms magnitudes in each sum.
inline double BareFormShift(TQkNcfixWork* work, float snrDb, int prn, int sums) {
  constexpr double kChipsPerSample = 1023.0 / 1024.0;
  const s16* acc = NcfixAccumulators(work, 0);
  int best = 0;
  for (int k = 1; k < 16 * 1024; ++k)
    if (acc[k] > acc[best]) best = k;
  const int index = best % 1024;
  const s16* bin = acc + (best - index);
  const double ym = bin[(index + 1023) % 1024], y0 = bin[index], yp = bin[(index + 1) % 1024];
  const double level = y0 * std::pow(10.0, -0.05 * static_cast<double>(snrDb));
  TCodePeakSides sides{};
  CodePeakSidesOf(prn, &sides);
  return (CodePeakOffsetParabola(ym, y0, yp) - CodePeakOffset(ym, y0, yp, level, sums, &sides)) * kChipsPerSample;
}

}  // namespace ncfixpeak
