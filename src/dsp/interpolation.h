// Peak interpolation on three equally spaced samples, used by the acquisition's code-phase and
// Doppler refinement and by the position searches over a grid.
#pragma once

// Offset of the vertex of the parabola through (-1, ym), (0, y0), (+1, yp) from the middle
// sample, in sample spacings: 0.5 (ym - yp) / (ym + yp - 2 y0), or 0 when the three are
// collinear.
float Interpolate_3(double ym, double y0, double yp);
