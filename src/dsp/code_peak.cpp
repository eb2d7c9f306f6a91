// Code-phase interpolation on a C/A correlation peak corrected for the peak's shape.
#include "dsp/code_peak.h"

#include <algorithm>
#include <cmath>

#include "common/result_codes.h"
#include "dsp/codes.h"
#include "dsp/interpolation.h"

namespace {

constexpr double kChipsPerSample = 1023.0 / 1024.0;
constexpr int kBisections = 16;      // 1.2 / 2^16 samples: far below any noise
constexpr double kSearchSpan = 0.6;  // samples either side of the middle sample
// Weights of the replica's smoothing taps, one per sixteenth of a chip (the searches' code
// shaping, ncfix_prepare.cpp).
constexpr double kTaps[15] = {151, 246, 514, 916, 1375, 1797, 2094, 2200, 2094, 1797, 1375, 916, 514, 246, 151};
constexpr double kTapSum = 16386.0;
constexpr double kSixteenth = 1.0 / 16.0;
// The replica samples at n x 1023/1024 chips rounded to a sixteenth: an even spread of
// +-1/32 chip, taken at four points.
constexpr double kRounding[4] = {-3.0 / 128.0, -1.0 / 128.0, 1.0 / 128.0, 3.0 / 128.0};
constexpr double kTop = 1.0 / 32.0;  // chips: where the shape has its top
constexpr double kMagnitudeSpread = 0.52;  // a noise magnitude's deviation over its mean
constexpr double kPeakShrinkSnr = 25.0;    // peak over the floor's spread where the shrink halves

// Integral of the unit triangle max(0, 1 - |s|) from -infinity to x.
double TriangleIntegral(double x) {
  if (x <= -1.0) return 0.0;
  if (x <= 0.0) return 0.5 * (x + 1.0) * (x + 1.0);
  if (x <= 1.0) return 1.0 - 0.5 * (1.0 - x) * (1.0 - x);
  return 1.0;
}

// Mean over [a, a + 1/16] of the unit triangle on lag 0.
double SixteenthMean(double a) { return (TriangleIntegral(a + kSixteenth) - TriangleIntegral(a)) / kSixteenth; }

// The shape of a bare triangle (no sides) before its normalisation to a top of 1: the
// correlation averaged over each tap's sixteenth [a, a + 1/16] and over the rounding.
double BareShapeSum(double x) {
  double sum = 0.0;
  for (const double u : kRounding)
    for (int k = 0; k < 15; ++k) sum += kTaps[k] * SixteenthMean(x - (k - 7) * kSixteenth - u - kSixteenth);
  return sum / (kTapSum * 4.0);
}

// BareShapeSum is a sum of quadratics in x that each bend only where an end of a tap's
// sixteenth, shifted by the taps' and the rounding's offsets, meets a corner of the triangle:
// at odd multiples of 1/128 chip. Between two of them it is one quadratic, kept here as its
// value, slope and half its curvature about the middle (x = i/64) of each piece; outside the
// pieces (beyond 1.5 chips) it is 0.
constexpr int kPieceSteps = 64;  // pieces per chip
constexpr int kPieceEnd = 100;   // pieces -kPieceEnd..kPieceEnd cover the shape's support
struct TBarePieces {
  double a[2 * kPieceEnd + 1], b[2 * kPieceEnd + 1], c[2 * kPieceEnd + 1];
};
const TBarePieces& BarePieces() {
  static const TBarePieces pieces = [] {
    TBarePieces p{};
    constexpr double d = 1.0 / 256.0;  // inside the piece on either side of its middle
    for (int i = -kPieceEnd; i <= kPieceEnd; ++i) {
      const double x = static_cast<double>(i) / kPieceSteps;
      const double m = BareShapeSum(x - d), z = BareShapeSum(x), q = BareShapeSum(x + d);
      p.a[i + kPieceEnd] = z;
      p.b[i + kPieceEnd] = (q - m) / (2.0 * d);
      p.c[i + kPieceEnd] = (q - 2.0 * z + m) / (2.0 * d * d);
    }
    return p;
  }();
  return pieces;
}
double BareShape(double x, const TBarePieces& p) {
  const double at = std::nearbyint(x * kPieceSteps);
  if (!(std::fabs(at) <= kPieceEnd)) return 0.0;
  const int i = static_cast<int>(at) + kPieceEnd;
  const double t = x - at / kPieceSteps;
  return p.a[i] + t * (p.b[i] + t * p.c[i]);
}

// The shape before its normalisation: the correlation is linear in the code's own correlation,
// so the sides add the bare shape moved by their lags.
double RawShape(double x, const TCodePeakSides* sides) {
  const TBarePieces& p = BarePieces();
  double sum = BareShape(x, p);
  if (sides != nullptr)
    for (int k = 1; k <= 3; ++k) sum += sides->lag[k - 1] * (BareShape(x - k, p) + BareShape(x + k, p));
  return sum;
}

double Root4(double v) { return std::pow(std::max(v, 0.0), 0.25); }

}  // namespace

int CodePeakSidesOf(int prn, TCodePeakSides* sides) {
  *sides = {};
  if (prn < 1 || prn > 32) return EQkOutOfBounds;
  s16 chips[1023];
  Generate_Cacode1023(prn, chips);
  for (int k = 1; k <= 3; ++k) {
    int sum = 0;
    for (int i = 0; i < 1023; ++i) sum += chips[i] * chips[(i + k) % 1023];
    sides->lag[k - 1] = sum / 1023.0;
  }
  return 0;
}

double CodePeakShape(double x, const TCodePeakSides* sides) { return RawShape(x, sides) / RawShape(kTop, sides); }

float CodePeakOffsetParabola(double ym, double y0, double yp) {
  return std::clamp(Interpolate_3(Root4(ym), Root4(y0), Root4(yp)), -0.5f, 0.5f);
}

namespace {

constexpr int kSmearPoints = 4;  // the rows' spread, as the means of its quarters

// The peak of rows at offsets u (samples about their mean, equal weights) at x samples; the
// shape's top is found once per peak (the bisection reads the shape some hundred times).
struct TSmearedPeak {
  double u[kSmearPoints];
  int count = 0;
  const TCodePeakSides* sides = nullptr;
  double top = 1.0;
  double operator()(double x) const {
    if (count == 0) return RawShape(x * kChipsPerSample, sides) / top;
    double sum = 0.0;
    for (int k = 0; k < count; ++k) sum += RawShape((x - u[k]) * kChipsPerSample, sides);
    return sum / (count * top);
  }
};

TSmearedPeak SmearedPeak(const TCodePeakSides* sides, const float* smear, int smearCount) {
  TSmearedPeak peak;
  peak.sides = sides;
  peak.top = RawShape(kTop, sides);
  const int n = smear != nullptr ? std::clamp(smearCount, 0, kCodePeakSmearRows) : 0;
  if (n < 2) return peak;
  float sorted[kCodePeakSmearRows];
  std::copy(smear, smear + n, sorted);
  std::sort(sorted, sorted + n);
  double mean = 0.0;
  for (int j = 0; j < n; ++j) mean += sorted[j];
  mean /= n;
  if (static_cast<double>(sorted[n - 1] - sorted[0]) < 1e-3) return peak;  // no drift to speak of
  const int points = std::min(n, kSmearPoints);
  for (int k = 0; k < points; ++k) {
    const int from = k * n / points, to = (k + 1) * n / points;
    double part = 0.0;
    for (int j = from; j < to; ++j) part += sorted[j];
    peak.u[k] = part / (to - from) - mean;
  }
  peak.count = points;
  return peak;
}

}  // namespace

float CodePeakOffset(double ym, double y0, double yp, double noise, int sums, const TCodePeakSides* sides,
                     const float* smear, int smearCount) {
  if (!(y0 > 0.0) || ym > y0 || yp > y0) return 0.0f;
  const TSmearedPeak peak = SmearedPeak(sides, smear, smearCount);
  const double measured = CodePeakOffsetParabola(ym, y0, yp);
  const double n = std::max(noise, 0.0);
  const double signal2 = y0 * y0 - n * n;
  if (!(signal2 > 0.0)) return static_cast<float>(measured);  // no peak above the floor
  const double signal = std::sqrt(signal2);
  // Response of the three-point form to the model with the true code phase d samples right of
  // the middle sample; the height follows from y0 = sqrt((A shape(-d))^2 + noise^2). It rises
  // with d over the span, so bisect for the d that gives the measured offset.
  const auto response = [n, signal, &peak](double d) {
    const double m0 = peak(-d);
    const double phi = m0 > 0.0 ? n * m0 / signal : 0.0;
    const auto v = [phi, &peak](double x) {
      const double s = peak(x);
      return std::sqrt(s * s + phi * phi);
    };
    return static_cast<double>(CodePeakOffsetParabola(v(-1.0 - d), v(-d), v(1.0 - d)));
  };
  double lo = -kSearchSpan, hi = kSearchSpan;
  for (int k = 0; k < kBisections; ++k) {
    const double d = 0.5 * (lo + hi);
    (response(d) < measured ? lo : hi) = d;
  }
  const double corrected = 0.5 * (lo + hi);
  if (sums <= 0) return static_cast<float>(corrected);
  // The inversion steepens the form, the more the higher the floor, and so the form's noise.
  // Where that noise reaches the bias it takes out (some 28 dB-Hz over 256 ms: both near 0.15
  // chip), the correction is shrunk towards the form by rho^2 / (rho^2 + kPeakShrinkSnr^2),
  // rho the peak's top over the spread of the floor (a noise magnitude's deviation is about
  // half its mean; a sum of m of them spreads by the root of m). The top, not the middle
  // sample, so the weight does not follow the sub-sample position.
  const double spread = kMagnitudeSpread * n / std::sqrt(static_cast<double>(sums));
  const double top = signal / std::max(peak(-corrected), 0.5);
  const double rho2 = spread > 0.0 ? (top / spread) * (top / spread) : 0.0;
  const double weight = spread > 0.0 ? rho2 / (rho2 + kPeakShrinkSnr * kPeakShrinkSnr) : 1.0;
  return static_cast<float>(measured + weight * (corrected - measured));
}

namespace {

constexpr double kGateChips = 0.5;
constexpr double kCarrierCyclesPerChip = 1540.0;  // L1 carrier over the C/A chip rate
constexpr double kGateShrinkSnr = 100.0;          // peak over the floor where the shrink halves

// Integral of the squared unit triangle from -infinity to y.
double SquaredTriangleIntegral(double y) {
  if (y <= -1.0) return 0.0;
  if (y <= 0.0) return (1.0 + y) * (1.0 + y) * (1.0 + y) / 3.0;
  if (y <= 1.0) return (2.0 - (1.0 - y) * (1.0 - y) * (1.0 - y)) / 3.0;
  return 2.0 / 3.0;
}

}  // namespace

double CodeGatePowerShape(double x, double smearChips) {
  const double l = std::fabs(smearChips);
  if (l < 1e-6) {
    const double t = std::max(0.0, 1.0 - std::fabs(x));
    return t * t;
  }
  return (SquaredTriangleIntegral(x + 0.5 * l) - SquaredTriangleIntegral(x - 0.5 * l)) / l;
}

float CodeGateOffset(double pm, double p0, double pp, double noisePower, double smearChips, int sums) {
  if (!(p0 > 0.0) || pm > p0 || pp > p0) return 0.0f;
  const double measured = CodePeakOffsetParabola(pm, p0, pp);
  const double n = std::max(noisePower, 0.0);
  const double signal = p0 - n;
  if (!(signal > 0.0)) return static_cast<float>(measured);  // no peak above the floor
  const double l = smearChips;
  // Response of the form with the code d gates right of the middle gate; the peak's height
  // follows from p0 = A^2 shape(-d) + noise. It rises with d over the span.
  const auto response = [n, signal, l](double d) {
    const double s0 = CodeGatePowerShape(-d * kGateChips, l);
    const double a2 = s0 > 0.0 ? signal / s0 : 0.0;
    const auto p = [a2, n, l](double x) { return a2 * CodeGatePowerShape(x * kGateChips, l) + n; };
    return static_cast<double>(CodePeakOffsetParabola(p(-1.0 - d), p(-d), p(1.0 - d)));
  };
  double lo = -kSearchSpan, hi = kSearchSpan;
  for (int k = 0; k < kBisections; ++k) {
    const double d = 0.5 * (lo + hi);
    (response(d) < measured ? lo : hi) = d;
  }
  // The inversion steepens the form by up to a third, and so its noise. Where the noise of the
  // offset reaches the bias (a coherent peak some 20 dB over the floor: both near 0.06 gate)
  // the correction is shrunk towards the form by rho / (rho + 100), rho the peak over the
  // floor's spread (the floor over the root of the powers summed).
  const double corrected = 0.5 * (lo + hi);
  const double spread = n / std::sqrt(static_cast<double>(std::max(sums, 1)));
  const double weight = spread > 0.0 ? signal / (signal + kGateShrinkSnr * spread) : 1.0;
  return static_cast<float>(measured + weight * (corrected - measured));
}

double CodeGateSmear(double dopplerHz, double ms, bool windowFollows) {
  if (!std::isfinite(dopplerHz) || !std::isfinite(ms)) return 0.0;
  const double span = std::fabs(dopplerHz) * std::max(ms, 0.0) * 1e-3 / kCarrierCyclesPerChip;
  return windowFollows ? std::min(span, kGateChips) : span;
}
