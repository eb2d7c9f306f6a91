// Principal axes of a 2 x 2 position covariance: the error ellipse of a fix.
#pragma once

// Variances a, b and covariance c of two horizontal axes. When |c| <= 1e-8 the axes are
// sqrt(max(a, b)) and sqrt(min(a, b)); otherwise the principal values of [[a, c], [c, b]]
// come from the rotation whose tangent is sqrt(t^2 + 1) - t, t = (a - b) / (2c). Negative
// principal values count as 0. Either output may be null.
void QkNavCalErrEllipse(double varA, double varB, double covAB, double* semiMajor,
                        double* semiMinor);
