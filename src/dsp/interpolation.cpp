// Three-point peak interpolation.
#include "dsp/interpolation.h"

// Locates a peak between samples: 1, 3, 2 give 0.5 * -1 / -3 = 1/6, toward the larger neighbour.
float Interpolate_3(double ym, double y0, double yp) {
  const double den = ym + yp - 2.0 * y0;
  if (den == 0.0) return 0.0f;
  return static_cast<float>(0.5 * (ym - yp) / den);
}
