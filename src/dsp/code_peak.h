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

// A code's own correlation at whole-chip lags 1..3 (over its length): a C/A code's is -1, -65
// or +63 over 1023 there, where a random code's would be 0. The correlation between whole
// lags runs straight from one to the next, so these give the peak's skirt; it differs from
// code to code and bends the sub-sample offset of that code alone.
struct TCodePeakSides {
  double lag[3];
};

// The sides of the C/A code of PRN 1..32 (from its chips). -8 for another PRN, sides 0.
int CodePeakSidesOf(int prn, TCodePeakSides* sides);

// Correlation peak (height 1 at its top) of a point-sampled code against the search replica,
// x chips from the signal's true code phase: the code's correlation (the triangle, with the
// code's own sides when given) averaged over the replica's 15 sixteenth-chip taps (centred on
// the left edge of their middle sixteenth, so the top sits 1/32 chip late) and over the
// rounding of the replica's sample positions to a sixteenth.
double CodePeakShape(double x, const TCodePeakSides* sides = nullptr);

// Offset (samples, about -0.5..+0.5) of the signal's true code phase from the middle sample y0,
// from the three accumulated correlation magnitudes at samples -1, 0, +1 and the mean level of
// the sums away from the peak (noise, same units; 0 when noise-free). The three-point form's
// offset is inverted through its response to the model v(x) = sqrt((A CodePeakShape(x))^2 +
// noise^2), the mean magnitude of the peak of height A over the noise floor. The result includes
// the replica's 1/32-chip lateness, so it refers to the true code phase. sides: the code's
// (null for a random code's triangle). sums: the count of magnitudes in each sum (0 when not
// known: the correction is taken whole); on a weak peak, where the inverted offset's noise
// outgrows the bias it takes out, the correction is shrunk towards the form. 0 when y0 is not
// the largest of the three.
// smear: where the code sat, in samples, in each of the smearCount rows summed (a code drifting
// against the samples during the sum, whole-sample moves of the sum taken out), or null for a
// code that stayed put; the peak model is the mean of the rows' peaks about their mean, and the
// offset is that of the mean (at most kCodePeakSmearRows rows are read).
inline constexpr int kCodePeakSmearRows = 64;
float CodePeakOffset(double ym, double y0, double yp, double noise, int sums = 0,
                     const TCodePeakSides* sides = nullptr, const float* smear = nullptr, int smearCount = 0);

// The tracking range gates: correlations of the point-sampled signal with a point-sampled
// replica at gates half a chip apart, so the peak is the bare C/A triangle; a detector sums the
// gates' powers. When the code drifts against the gates during the sum the power peak is the
// squared triangle averaged over the span the code covered (smear, chips, 0 for none).
// Mean summed power of a unit peak x chips from the code's mean position over the sum.
double CodeGatePowerShape(double x, double smearChips);

// Offset (gates, about -0.5..+0.5) of the signal's mean code phase from the middle gate p0,
// from the summed powers pm, p0, pp of gates -1, 0, +1, the noise power of one sum (same units,
// 0 when noise-free), the smear and the count of independent powers in each sum (1 for a
// coherent cell, the blocks of a non-coherent sum). The fourth-root three-point form's offset
// is inverted through its response to the model A^2 CodeGatePowerShape(x) + noise. The
// inversion steepens the form, and so its noise: on a weak peak, where that noise reaches the
// bias, the correction is shrunk towards the form. 0 when p0 is not the largest of the three.
float CodeGateOffset(double pm, double p0, double pp, double noisePower, double smearChips, int sums = 1);

// The span (chips) over which a code with this carrier Doppler (Hz, the drift against the
// receiver's nominal code rate) moves during ms of summing; at most one gate when the window
// follows the code with its moves (and the detector keeps them).
double CodeGateSmear(double dopplerHz, double ms, bool windowFollows);
