// Code-phase interpolation on a C/A correlation peak sampled at one sample per chip (1.024 MHz
// against 1.023 Mchip/s). The three-point parabola through the fourth roots of the samples
// around the peak is biased by where the true peak falls between two samples: the peak is the
// code's autocorrelation triangle (IS-GPS-200 C/A code, one chip wide on either side) seen
// through the searches' smoothed code replica, not a parabola, and a non-coherent sum lifts it
// onto its noise floor. CodePeakOffset keeps the three-point form and inverts the form's
// response to that known peak, so that a clean peak gives its true offset. No state, no
// allocation.
#pragma once

// The three-point form itself: Interpolate_3 of the fourth roots of ym, y0, yp (values below 0
// count as 0), limited to -0.5..+0.5 samples. Biased; kept as the input of the correction.
float CodePeakOffsetParabola(double ym, double y0, double yp);

// Correlation peak (height 1 at its top) of a point-sampled code against the search replica,
// x chips from the signal's true code phase: the triangle averaged over the replica's 15
// sixteenth-chip taps (centred on the left edge of their middle sixteenth, so the top sits
// 1/32 chip late) and over the rounding of the replica's sample positions to a sixteenth.
double CodePeakShape(double x);

// Offset (samples, about -0.5..+0.5) of the signal's true code phase from the middle sample y0,
// from the three accumulated correlation magnitudes at samples -1, 0, +1 and the mean level of
// the sums away from the peak (noise, same units; 0 when noise-free). The three-point form's
// offset is inverted through its response to the model v(x) = sqrt((A CodePeakShape(x))^2 +
// noise^2), the mean magnitude of the peak of height A over the noise floor. The result includes
// the replica's 1/32-chip lateness, so it refers to the true code phase. 0 when y0 is not the
// largest of the three.
float CodePeakOffset(double ym, double y0, double yp, double noise);
