/*
 * Turns a horizontal 2 x 2 covariance into the two semi-axes of its error ellipse, diagonalising
 * it with one rotation unless the covariance is negligible.
 */
#include "position/error_ellipse.h"

#include <algorithm>
#include <cmath>

namespace {
double RootOf(double v) { return v > 0.0 ? std::sqrt(v) : 0.0; }
}  // namespace

void QkNavCalErrEllipse(double varA, double varB, double covAB, double* semiMajor,
                        double* semiMinor) {
  double larger = std::max(varA, varB);
  double smaller = std::min(varA, varB);
  if (std::fabs(covAB) > 1e-8) {
    // Jacobi rotation: tan(theta) = sqrt(t^2 + 1) - t zeroes the off-diagonal term.
    const double t = (varA - varB) / (2.0 * covAB);
    // Equal variances of 2 with covariance 1 give t = 0 and tangent 1, hence principal values 3
    // and 1.
    const double tanTheta = std::sqrt(t * t + 1.0) - t;
    const double p = varA + tanTheta * covAB;
    const double q = varB - tanTheta * covAB;
    larger = std::max(p, q);
    smaller = std::min(p, q);
  }
  if (semiMajor != nullptr) *semiMajor = RootOf(larger);
  if (semiMinor != nullptr) *semiMinor = RootOf(smaller);
}
