// Navigation-bit detection (see bit_detect.h).
#include "tracking/bit_detect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/fft.h"
#include "dsp/math_fixed.h"
#include "dsp/math_fixed_complex.h"
#include "dsp/math_fixed_tables.h"
#include "dsp/math_trig.h"
#include "dsp/sp_services.h"

// Turns a strip of signed I/Q byte pairs, S samples to the bit, into bit changes with a quality
// for each. BitDetectMngr checks the request and takes the lock; DetectLocked then seeds the
// carrier from an FFT of the squared signal and runs the bit loop, which filters the samples,
// tracks the carrier with a Costas loop and sums each bit against it. The angle of that sum gives
// the sign and, with the spread of recent angles, the quality from this table. The tracking state
// is shared by the whole process; scratch memory comes from the caller's work area.
const s8 LLRTable[kQkLlrRows * kQkLlrColumns] = {
    120, 75, 37, 23, 12, 0, 0, 0, 0,  //
    120, 74, 37, 23, 12, 0, 0, 0, 0,  //
    120, 72, 36, 22, 12, 0, 0, 0, 0,  //
    120, 70, 36, 22, 12, 0, 0, 0, 0,  //
    120, 67, 34, 21, 11, 0, 0, 0, 0,  //
    120, 63, 33, 20, 11, 0, 0, 0, 0,  //
    120, 59, 31, 19, 10, 0, 0, 0, 0,  //
    120, 55, 29, 18, 10, 0, 0, 0, 0,  //
    117, 50, 27, 17, 9,  0, 0, 0, 0,  //
    98,  45, 25, 15, 8,  0, 0, 0, 0,  //
    77,  40, 22, 14, 8,  0, 0, 0, 0,  //
    58,  35, 19, 12, 7,  0, 0, 0, 0,  //
    39,  29, 17, 11, 6,  0, 0, 0, 0,  //
    23,  24, 14, 9,  5,  0, 0, 0, 0,  //
    10,  19, 11, 7,  4,  0, 0, 0, 0,  //
    0,   14, 8,  5,  3,  0, 0, 0, 0,  //
    0,   9,  5,  3,  2,  0, 0, 0, 0,  //
    0,   0,  0,  0,  0,  0, 0, 0, 0,  //
};

namespace {

constexpr int kQ = 12;
constexpr int kInputShift = kQ - 7;   // strip bytes to Q12 samples
constexpr int kEstimateMax = 300;     // samples of the frequency estimate
constexpr int kFftLog2 = 10;
constexpr int kFftPoints = 1 << kFftLog2;
constexpr int kNoiseCells = 972;
constexpr int kMinFftSnrDb = 12;
// The samples 485 to 500 of a period are kept, which is exactly kAdaptMax = 16 phasors; the three
// constants have to change together.
constexpr int kAdaptStore = 484;      // phasors are kept from the sample after this one
constexpr int kAdaptPeriod = 500;
constexpr int kAdaptMax = 16;
// 2 pi in Q12 is 25735.9. This value and the next differ by one unit, so merging them would shift
// results in the last digit.
constexpr s32 kTwoPiQ12 = 25734;      // the turn of the centring angle
constexpr s32 kTwoPiDivQ12 = 25735;   // the turn of the adaptation's division
constexpr s32 kIntegratorLimit = 2147450878;
constexpr s32 kLlrScale = 819;        // 1/5 in Q12
constexpr int kRootBits = 16;
constexpr int kBitLoopReserve = 17584;
// The pre-filter design taps, scaled to sum 0.5 in Q12: 170, 508, 692, 508, 170.
constexpr double kDesignTaps[kQkBitDetectTaps] = {0.101614342737728, 0.303460019786301,
                                                  0.413787484809483, 0.303460019786301,
                                                  0.101614342737728};
constexpr double kDesignSum = 1.223936209857541;
// Second-order loop of 20 Hz noise bandwidth: natural frequency w = 20 / 0.53 rad/s.
constexpr double kOmegaSquared = 1423.9943040227836;
// The proportional gain in units of 1/128: 6830 / 128 = 53.36, which is the square root of 2 times
// w = 37.74, a damping of about 0.707.
constexpr s32 kK2 = 6830;

// A low-pass kept in two forms: base holds the real taps around zero frequency and is left alone
// after initialisation, while modulated is recomputed from it at every re-centring, so rounding
// errors do not build up.
struct TQkPreFilter {
  s32 taps;
  TQkFixedComplex base[kQkBitDetectTaps];
  TQkFixedComplex modulated[kQkBitDetectTaps];
  s32 centre;
};

// Gains and memory of the carrier loop. Only the integrator changes while samples run; the gains
// depend on the sample rate and hence on S.
struct TQkLoopFilter {
  s32 k1, k2, k3;
  s32 integrator;
  s32 shift7, sixteen, shift15;
};

// Collects the angles of consecutive bits until the window is full, because the spread that picks
// the table column is measured over a whole window. The qualities therefore arrive in blocks,
// later than the signs they belong to.
struct TQkLlrWindow {
  s32 window;
  s32 scale;
  s32 angles[kQkLlrWindow];
  s32 maxAngle;
  s32 count;
  s32 spread;  // smoothed; -1 = none yet
  const s8* table;
  s32 rows, columns, size;
  s32 amplitudeFactor, spreadFactor;
  s32 rootBits;
  s32 q;
};

// Counts samples across bit boundaries, since a period of 500 samples need not be a whole number
// of bits.
struct TQkPreFilterAdapt {
  TQkFixedComplex stored[kAdaptMax];
  s32 counter;
  s32 count;
  s32 q;
};

struct TQkBitDetectState {
  TQkBitDetectNco nco;
  TQkPreFilter filter;
  TQkLoopFilter loop;
  TQkLlrWindow llr;
  TQkPreFilterAdapt adapt;
};

// The process's detector: its record, the S of its last initialisation (0 at start) and the
// lock every detection holds while it uses them.
TQkBitDetectState BitDetectStGlobal;
s32 initFlag = 0;
std::mutex gBitDetectLock;


// ---- work-area carving ---------------------------------------------------------------------

struct TQkCarver {
  u8* at;
  u32 left;
  void* Take(u64 bytes) {
    // Sizes are rounded up to 8 (5 takes 8), so the pieces stay 8-byte aligned as long as the work
    // area itself starts aligned. A request that does not fit returns null and leaves the carver
    // as it was.
    const u64 rounded = (bytes + 7u) & ~u64{7};
    if (rounded > left) return nullptr;
    void* p = at;
    at += rounded;
    left -= static_cast<u32>(rounded);
    return p;
  }
};

// ---- initialisation ------------------------------------------------------------------------

int InitBitDetect(TQkBitDetectState& st, s32 s) {
  std::memset(&st, 0, sizeof(st));
  // A bit lasts 20 ms, so S samples per bit mean S x 50 samples per second: S = 10 gives 500.
  st.nco.sampleRate = static_cast<double>(static_cast<int>(s / 20.0 * 1000.0));
  const double t = 1.0 / st.nco.sampleRate;
  st.filter.taps = kQkBitDetectTaps;
  for (int k = 0; k < kQkBitDetectTaps; ++k) {
    // Dividing by the design sum and halving makes the five taps add up to 2048, a gain of 0.5 at
    // the filter's centre.
    st.filter.base[k] = {static_cast<s32>(std::lround(4096.0 * 0.5 * kDesignTaps[k] / kDesignSum)), 0};
    st.filter.modulated[k] = st.filter.base[k];
  }
  // Index of the middle one of the five taps; SetCenterFrequency refers the filter's phase to it.
  st.filter.centre = 2;
  // Carrier recovery: the NCO over the phasor table.
  const TQkFixedComplex* table = nullptr;
  s32 size = 0, valueBits = 0, indexBits = 0;
  QkMathFixedExponentTableInfoGet(&table, &size, &valueBits, &indexBits);
  // The index must fit the 16-bit phase, whose top indexBits bits select the phasor; the shift set
  // below is 16 - indexBits.
  if (indexBits < 1 || indexBits > 8 || table == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "InitCarrierRecovery", "aXp,%d", indexBits);
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "InitBitDetect", "aWG");
    return EQkGeneralError;
  }
  if (!(t >= 0.0) || !std::isfinite(t)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LoopFilter2ndOrderInit", "aXH,%e", t);
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "InitCarrierRecovery", "aXo");
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "InitBitDetect", "aWG");
    return EQkGeneralError;
  }
  // The braces are evaluated before the assignment, so the sample rate stored above survives.
  // 65536 is one turn of the phase, and 41722 is 256 / (2 pi) in Q10, the factor from radians to
  // table steps.
  st.nco = {0,    st.nco.sampleRate, 0,  16, 16 - indexBits, indexBits, 65536, 41722, 16, 10,
            table, size,             valueBits};
  // k1 carries a factor of 128 and k3 one of 32768, which shift7 and shift15 take out again. At S
  // = 10, t = 0.002 s, giving k1 = 365 and k3 = 66.
  st.loop.k1 = static_cast<s32>(std::lround(kOmegaSquared * t * 128.0));
  st.loop.k2 = kK2;
  st.loop.k3 = static_cast<s32>(std::lround(t * 32768.0));
  st.loop.shift7 = 7;
  st.loop.sixteen = 16;
  st.loop.shift15 = 15;
  TQkLlrWindow& w = st.llr;
  w.window = kQkLlrWindow;
  w.scale = kLlrScale;
  // Angles are folded into plus or minus a quarter turn before they get here, so pi/2 is the
  // largest one that can occur.
  w.maxAngle = kQkHalfPiQ12;
  w.spread = -1;
  w.table = LLRTable;
  w.rows = kQkLlrRows;
  w.columns = kQkLlrColumns;
  w.size = kQkLlrRows * kQkLlrColumns;
  w.rootBits = kRootBits;
  w.q = kQ;
  // Both table axes cover 0 to pi/2: the rows divide the size of a bit's angle, the columns the
  // spread of the window.
  if (QkMathFixedInitTableFactor(&w.amplitudeFactor, 0.0, std::numbers::pi / 2, kQkLlrRows, kQ) < 0 ||
      QkMathFixedInitTableFactor(&w.spreadFactor, 0.0, std::numbers::pi / 2, kQkLlrColumns, kQ) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "InitBitDetect", "aWE");
    return EQkGeneralError;
  }
  st.adapt.q = kQ;
  return 0;
}

}  // namespace

// ---- NCO and pre-filter --------------------------------------------------------------------

int GetNCO(TQkFixedComplex* phasor, const TQkBitDetectNco* nco, int q) {
  // The low bits of the phase are dropped, not rounded. With an 8-bit index the shift is 8, and a
  // phase of 16384 (a quarter turn) reads entry 64.
  const u32 index = nco->phase >> nco->shift;
  if (index >= static_cast<u32>(nco->tableSize)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "GetNCO", "aXP,%d,%d", static_cast<int>(index), nco->tableSize);
    return EQkGeneralError;
  }
  const TQkFixedComplex& t = nco->table[index];
  phasor->re = QkMathFixedConvertFractional(t.re, nco->tableQ, q);
  phasor->im = QkMathFixedConvertFractional(t.im, nco->tableQ, q);
  return 0;
}

int NCOAddPhase(TQkBitDetectNco* nco, s32 phase, int q) {
  // Only q up to 12 is accepted; q = 13 already fails.
  if (16 - q <= 3) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "NCOAddPhase", "aXN,%d,%d,%d", phase, q, 16 - q);
    return EQkInvalidArgument;
  }
  // Radians in Q(q) to table units (256 per turn), rounded, then to 2^-16 cycles.
  const s64 units = ((static_cast<s64>(phase) * nco->radiansToTable + (s64{1} << (q + 9))) >> (q + 10))
                    << nco->shift;
  s64 p = static_cast<s64>(nco->phase) + units;
  // The remainder keeps the sign of p in C++, so a negative phase needs one more turn to land in 0
  // to modulus - 1, the range GetNCO relies on.
  p %= nco->modulus;
  if (p < 0) p += nco->modulus;
  if (p < 0 || p >= nco->modulus) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "NCOAddPhase", "aXM,%d", static_cast<int>(p));
    return EQkGeneralError;
  }
  nco->phase = static_cast<u32>(p);
  return 0;
}

int SetCenterFrequency(TQkFixedComplex* modulated, const TQkFixedComplex* base, int count, s32 freq,
                       int centre) {
  s32 step = 0;
  // Shifts the real low-pass to freq, in Q12 cycles per sample, by multiplying each tap with a
  // rotating phasor; step returns the turn from tap to tap.
  if (QkMathFixedComplexExponentMult(modulated, &step, base, count, freq, kQ) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "SetCenterFrequency", "aXr");
    return EQkGeneralError;
  }
  // Turn the centre tap back to phase zero.
  s32 angle = static_cast<s32>((static_cast<s64>(4096 - centre * step) * kTwoPiQ12) >> 12);
  // One added turn is enough: with centre 2 and a step below 4096 the angle stays above minus one
  // turn.
  if (angle < 0) angle += kTwoPiQ12;
  if (QkMathFixedExponentConstMult(modulated, modulated, count, angle, kQ) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "SetCenterFrequency", "aXr");
    return EQkGeneralError;
  }
  return 0;
}

namespace {

// ---- initial frequency and phase -----------------------------------------------------------

struct TQkEstimate {
  s32 bin;    // of the 1024 over one sample rate
  s32 phase;  // Q12 radians
};

// Estimates the carrier from the first 300 samples at most. The carver is passed by value, so the
// roughly 13.5 KB taken here is free again on return. A weak or missing spectral peak is no error:
// the caller's frequency is used instead.
int InitialFreqPhaseEst(TQkEstimate* est, TQkCarver pad, const TQkBitDetectParams& p) {
  const int m = std::min(p.samples, kEstimateMax);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, "InitialFreqPhaseEst", "aXj,%i,%i", m, p.samples);
  auto* square = static_cast<TQkComplexS16*>(pad.Take(4u * m));
  auto* in = static_cast<TQkComplexS16*>(pad.Take(4u * kFftPoints));
  auto* spectrum = static_cast<TQkComplexS16*>(pad.Take(4u * kFftPoints));
  auto* power = static_cast<s32*>(pad.Take(4u * kFftPoints));
  if (square == nullptr || in == nullptr || spectrum == nullptr || power == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "InitialFreqPhaseEst", "aWk");
    return EQkGeneralError;
  }
  // Square law: the data bits drop out, the carrier doubles.
  u32 largest = 0;
  for (int k = 0; k < m; ++k) {
    TQkFixedComplex v{static_cast<s8>(p.strip[2 * k]), static_cast<s8>(p.strip[2 * k + 1])};
    QkMathFixedComplexMult(&v, &v, &v, 0);
    square[k] = {static_cast<s16>(v.re), static_cast<s16>(v.im)};
    largest = QkMathFixedMaxMagnitude(largest, square[k].I);
    largest = QkMathFixedMaxMagnitude(largest, square[k].Q);
  }
  // Zero padding with the peak on 15 bits.
  const int shift = static_cast<int>(QkMathClz(largest)) - 17;
  for (int k = 0; k < kFftPoints; ++k) {
    if (k >= m) {
      in[k] = {0, 0};
      continue;
    }
    const auto scale = [shift](s16 v) {
      return static_cast<s16>(shift >= 0 ? QkWrapShl(s32{v}, shift) : QkShr(s32{v}, -shift));
    };
    in[k] = {scale(square[k].I), scale(square[k].Q)};
  }
  FFT(in, spectrum, kFftLog2);
  s32 peak = 0;
  int peakBin = 0;
  for (int k = 0; k < kFftPoints; ++k) {
    const TQkFixedComplex v{spectrum[k].I, spectrum[k].Q};
    QkMathFixedComplexSquareNorm(&power[k], &v, 1);
    // The strict comparison keeps the lowest bin when several are equal, and leaves peak at 0 for
    // an all-zero spectrum.
    if (power[k] > peak) {
      peak = power[k];
      peakBin = k;
    }
  }
  s32 noise = 0;
  int snr = 0;
  // A failed noise estimate leaves snr at 0, which leads to the fallback below and not to an error
  // return.
  if (SpNoiseCalc(&noise, power, kFftPoints, peakBin, kNoiseCells) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "GetMaxPowerAndSNR", "co");
  } else if (noise > 0 && peak > 0) {
    // The cast drops the fraction, so 11.9 dB counts as 11 and fails the limit of 12, while 12.0
    // passes.
    snr = static_cast<int>(10.0 * std::log10(static_cast<double>(peak) / noise));
  }
  if (snr > 0) qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, "InitialFreqPhaseEst", "aXv,%f", snr / 1000.0);
  bool fallBack = true;
  if (peak == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "InitialFreqPhaseEst", "aXt");
  } else if (snr >= 1 && snr < kMinFftSnrDb) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "InitialFreqPhaseEst", "aXs,%f,%i", snr / 1000.0, kMinFftSnrDb);
  } else if (snr <= 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "InitialFreqPhaseEst", "aXu,%f", snr / 1000.0);
  } else {
    fallBack = false;
  }
  if (fallBack) {
    // The caller's residual, phase unknown.
    est->bin = static_cast<s32>(p.frequencyHz / (p.samplesPerBit * 50.0) * kFftPoints);
    if (est->bin < 0) est->bin += kFftPoints;
    est->phase = 0;
  } else {
    // CalcDiscreteFrequency: the squared signal's bin halves back to the carrier's.
    const int k = peakBin;
    // Bins above 512 stand for negative frequencies, so the halving has to be done on the signed
    // value: bin 1000 is -24, its half -12, stored as 1012. Bin 100 becomes 50.
    est->bin = k < 512 ? k / 2 : (k == 512 ? 512 : (k + kFftPoints) / 2);
    // Squaring doubles the phase too, so it is halved here. That fixes the carrier only up to half
    // a turn, which may invert all signs of the strip together; the sign changes handed out are
    // not affected.
    est->phase = QkShr(QkMathTrigFixedAtan2Cordic(spectrum[k].I, spectrum[k].Q, 7, kQ), 1);
  }
  if (est->bin > kFftPoints - 1 || est->bin < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "InitialFreqPhaseEst", "aXq,%d,%d", est->bin, kFftPoints - 1);
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "InitialFreqPhaseEst", "aXl");
    return EQkGeneralError;
  }
  return 0;
}

int ResetCarrierRecovery(TQkBitDetectState& st, TQkCarver pad, const TQkBitDetectParams& p) {
  TQkEstimate est{};
  if (InitialFreqPhaseEst(&est, pad, p) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "ResetCarrierRecovery", "aWD");
    return EQkGeneralError;
  }
  // 4096 / 1024 = 4, so a bin becomes Q12 cycles per sample.
  const s32 f = 4 * est.bin;  // Q12 cycles per sample
  if (SetCenterFrequency(st.filter.modulated, st.filter.base, kQkBitDetectTaps, f, st.filter.centre) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "ResetCarrierRecovery", "aXk");
    return EQkGeneralError;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, "ResetCarrierRecovery", "aXj,%f",
      (f > 2048 ? f - 4096 : f) * std::ldexp(1.0, -12) * 500.0);
  // The phase is cleared first because NCOAddPhase adds to what the previous detection left
  // behind.
  st.nco.phase = 0;
  // From 2^-12 to 2^-16 cycles per sample. A negative frequency sits in the upper half of the
  // turn. The value stays fixed for the whole strip: the loop corrects the phase alone, and its
  // integrator takes up any remaining frequency error.
  st.nco.frequency = static_cast<u32>(f) << 4;
  if (NCOAddPhase(&st.nco, est.phase, kQ) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "ResetCarrierRecovery", "aXi");
    return EQkGeneralError;
  }
  return 0;
}

// ---- soft qualities ------------------------------------------------------------------------

int LLRAdd(TQkLlrWindow& w, s32 angle) {
  const s32 a = angle < 0 ? -angle : angle;
  if (a > w.maxAngle) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LLRAdd", "aWR,%d,%d", angle, w.maxAngle);
    return EQkGeneralError;
  }
  // A full window must be drained by LLRGet before the next angle; BitDetectRun does so by calling
  // it after each LLRAdd.
  if (w.count < 0 || w.count >= w.window) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LLRAdd", "aWN,%d,%d", w.count, w.window);
    return EQkGeneralError;
  }
  w.angles[w.count++] = angle;
  return 0;
}

// Qualities of the held angles once the window is full, or at the flush for what is held.
int LLRGet(TQkLlrWindow& w, s8* qualities, int* written, int flush) {
  *written = 0;
  if (w.count < w.window) {
    // At the flush a partly filled window gets no spread of its own; its angles are rated with the
    // one from the last full window.
    if (flush == 0) return 0;
  } else {
    s32 spread = 0;
    if (QkMathFixedStd(&spread, w.angles, w.window, w.scale, w.rootBits, w.q) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LLRGet", "aWM");
      return EQkGeneralError;
    }
    // The first full window is averaged with itself, so its spread is taken as measured. Later
    // ones move halfway: 400 held and 200 measured give 300.
    const s32 previous = w.spread < 0 ? spread : w.spread;
    const s32 smoothed = (spread + previous) >> 1;
    if (smoothed > w.maxAngle) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LLRGet", "aWL,%d,%d", smoothed, w.maxAngle);
      return EQkGeneralError;
    }
    w.spread = smoothed;
  }
  for (int k = 0; k < w.count; ++k) {
    const s32 a = w.angles[k] < 0 ? -w.angles[k] : w.angles[k];
    s32 amplitude = 0, spread = 0;
    if (QkMathFixedGetTableKey(&amplitude, a, 0, w.maxAngle, w.size, w.amplitudeFactor, w.q) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LLRGet", "aWK");
      return EQkGeneralError;
    }
    if (QkMathFixedGetTableKey(&spread, w.spread, 0, w.maxAngle, w.size, w.spreadFactor, w.q) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LLRGet", "aWJ");
      return EQkGeneralError;
    }
    if (amplitude < 0 || amplitude >= w.rows || spread < 0 || spread >= w.columns) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LLRGet", "aWI,%d,%d,%d,%d", amplitude, w.rows, spread, w.columns);
      return EQkGeneralError;
    }
    // The table is stored row by row. Row 2, column 1 with nine columns is index 19, quality 72.
    // Small angles with a small spread rate highest.
    const s32 index = amplitude * w.columns + spread;
    if (index >= w.size) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LLRGet", "aWH,%d,%d", index, w.size);
      return EQkGeneralError;
    }
    qualities[k] = w.table[index];
  }
  *written = w.count;
  // Empties the window only; the spread stays for the next one.
  w.count = 0;
  return 0;
}

// ---- the bit loop --------------------------------------------------------------------------

struct TQkBitLoop {
  // The five-tap filter uses up four entries, so R = S + 4 inputs yield S outputs. Output j is
  // centred on input j + 2.
  TQkFixedComplex* input;    // R = S + 4 entries: samples of the bit and two on either side
  TQkFixedComplex* scaled;   // R
  TQkFixedComplex* filtered; // S
  TQkFixedComplex* carrier;  // S: the NCO phasor of each sample
  int r;
};

void LoadSamples(TQkFixedComplex* to, const u8* strip, int first, int last) {
  for (int k = first; k <= last; ++k, ++to) {
    to->re = QkWrapShl(s32{static_cast<s8>(strip[2 * k])}, kInputShift);
    to->im = QkWrapShl(s32{static_cast<s8>(strip[2 * k + 1])}, kInputShift);
  }
}

// Costas discriminator, loop filter and NCO over the S filter outputs of one bit.
int CarrierTrack(TQkBitDetectState& st, const TQkBitLoop& b, int s) {
  for (int j = 0; j < s; ++j) {
    TQkFixedComplex x = b.filtered[j];
    // Each filter output is levelled by itself, so that the loop's response does not depend on the
    // signal strength.
    QkMathFixedComplexAGC(&x, &x, 1, kQ);
    TQkFixedComplex c{};
    if (GetNCO(&c, &st.nco, kQ) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aX3");
      return EQkGeneralError;
    }
    // Multiplying by the conjugate takes the carrier off, leaving the data sign and the phase
    // error.
    c.im = -c.im;
    TQkFixedComplex y{};
    QkMathFixedComplexMult(&y, &x, &c, kQ);
    if (y.re != static_cast<s16>(y.re)) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CostasPLLDiscriminator", "aXK,% d", y.re);
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aX3");
      return EQkGeneralError;
    }
    if (y.im != static_cast<s16>(y.im)) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CostasPLLDiscriminator", "aXJ,% d", y.im);
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aX3");
      return EQkGeneralError;
    }
    TQkFixedComplex z = y;
    QkMathFixedComplexAGC(&z, &z, 1, kQ);
    const s32 power = ((z.im * z.im) >> kQ) + ((z.re * z.re) >> kQ);
    s32 error = 0;
    // re x im / (re^2 + im^2) is half the sine of twice the phase error. A data bit flips both
    // factors and cancels out, so the loop tracks through bit changes. A sample without power
    // gives no error and leaves the loop to its integrator.
    if (power != 0 && QkMathFixedDiv(&error, (z.re * z.im) >> kQ, power, kQ, 32) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aX3");
      return EQkGeneralError;
    }
    // Second-order loop filter.
    const s64 integrator = s64{QkMathFixedBitShift(error * st.loop.k1, st.loop.shift7)} + st.loop.integrator;
    if (integrator < -kIntegratorLimit || integrator > kIntegratorLimit) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "LoopFilter2ndOrder", "aXF,%d", static_cast<int>(integrator));
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aX2");
      return EQkGeneralError;
    }
    st.loop.integrator = static_cast<s32>(integrator);
    const s64 drive = s64{QkMathFixedBitShift(st.loop.integrator, 1)} +
                      QkMathFixedBitShift(error * st.loop.k2, st.loop.shift7);
    const s64 product = st.loop.k3 * drive;
    // Shifting the magnitude rounds toward zero for both signs. A plain right shift of a negative
    // product would round down and pull the phase steadily one way.
    const s64 magnitude = (product < 0 ? -product : product) >> st.loop.shift15;
    const s32 correction = static_cast<s32>(product < 0 ? -magnitude : magnitude);
    if (NCOAddPhase(&st.nco, correction, kQ) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aX1");
      return EQkGeneralError;
    }
    // Stored after the correction but before the step to the next sample, so the bit sum and the
    // filter adaptation see the carrier as corrected by this very sample.
    GetNCO(&b.carrier[j], &st.nco, kQ);
    // IncrementNCO
    u32 phase = st.nco.phase + st.nco.frequency;
    if (phase >= static_cast<u32>(st.nco.modulus)) phase -= static_cast<u32>(st.nco.modulus);
    if (phase >= static_cast<u32>(st.nco.modulus)) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "IncrementNCO", "aXO,%d", static_cast<int>(phase));
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aWZ");
      return EQkGeneralError;
    }
    st.nco.phase = phase;
  }
  return 0;
}

// Re-centres the pre-filter every 500 samples on the frequency of the last stored NCO phasors.
int PreFilterAdapt(TQkBitDetectState& st, const TQkBitLoop& b, int s) {
  TQkPreFilterAdapt& a = st.adapt;
  for (int j = 0; j < s; ++j) {
    ++a.counter;
    if (a.counter > kAdaptStore && a.count < kAdaptMax) a.stored[a.count++] = b.carrier[j];
    if (a.counter < kAdaptPeriod) continue;
    s32 sum = 0;
    for (int k = 0; k + 1 < a.count; ++k) {
      // The product of a phasor with its predecessor's conjugate has the carrier's advance over
      // one sample as its angle.
      const TQkFixedComplex conj{a.stored[k].re, -a.stored[k].im};
      TQkFixedComplex d{};
      QkMathFixedComplexMult(&d, &a.stored[k + 1], &conj, a.q);
      sum += QkMathTrigFixedAtan2Cordic(d.re, d.im, 7, a.q);
    }
    sum = QkShr(sum, 4);
    s32 f = 0;
    // Radians per sample become Q12 cycles per sample; a negative result then wraps to the upper
    // half, the form SetCenterFrequency receives at the start as well.
    QkMathFixedDiv(&f, sum, kTwoPiDivQ12, a.q, 32);
    if (f < 0) f += 4096;
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, "PreFilterAdpat", "aWX,%f", (f > 2048 ? f - 4096 : f) * std::ldexp(1.0, -12) * 500.0);
    // Only the filter moves here. The new taps take effect with the next bit, as this bit's
    // outputs are already computed.
    if (SetCenterFrequency(st.filter.modulated, st.filter.base, kQkBitDetectTaps, f, st.filter.centre) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "PreFilterAdpat", "aWW");
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aWs");
      return EQkGeneralError;
    }
    a.counter = 0;
    a.count = 0;
  }
  return 0;
}

// Runs the bits of the strip: signs and qualities, one per bit.
int BitDetectRun(TQkBitDetectState& st, const TQkBitDetectParams& p, const TQkBitLoop& b, s8* signs,
                 s8* qualities, int bitCount) {
  const int n = p.samples, s = p.samplesPerBit, r = b.r;
  // The loop and quality memories start anew for each strip, whereas the gains and tables set up
  // by InitBitDetect are kept.
  st.loop.integrator = 0;
  st.llr.count = 0;
  st.llr.spread = -1;
  // InitFirBuffer: two zero entries, then samples 0 .. S + 1.
  if (s < kQkBitDetectTaps) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "InitFirBuffer", "aXh,%d,%d", s, kQkBitDetectTaps);
    return EQkGeneralError;
  }
  std::memset(b.input, 0, sizeof(TQkFixedComplex) * r);
  LoadSamples(b.input + 2, p.strip, 0, std::min(r - 2, n) - 1);
  // The range of samples to load for the second bit. At S = 10 the first fill took 0 to 11, and
  // the next takes 12 to 21.
  int next = s + 2, last = 2 * s + 1;
  s8 lastSign = 0;
  int bit = 0, quality = 0;
  for (;;) {
    s32 count = 0;
    if (QkMathFixedComplexAGC(b.scaled, b.input, r, kQ) < 0 ||
        QkMathFixedComplexFIR(b.filtered, &count, b.scaled, r, st.filter.modulated, kQkBitDetectTaps, kQ) < 0 ||
        count != s) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aX6,%d,%d", static_cast<int>(count), s);
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "CarrierRecovery", "aX4");
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectRun", "aWt");
      return EQkGeneralError;
    }
    // The order matters: PreFilterAdapt reads the phasors that CarrierTrack has just stored.
    if (CarrierTrack(st, b, s) < 0 || PreFilterAdapt(st, b, s) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectRun", "aWt");
      return EQkGeneralError;
    }
    // The bit: the scaled input against the tracked carrier.
    TQkFixedComplex sum{0, 0};
    for (int j = 0; j < s; ++j) {
      const TQkFixedComplex conj{b.carrier[j].re, -b.carrier[j].im};
      // The unfiltered input is summed; the filter serves the tracking only. Entry j + 2 is the
      // sample on which filter output j is centred, hence the one belonging to carrier j.
      QkMathFixedComplexMAC(&sum, &b.scaled[j + 2], &conj, kQ);
    }
    const s32 sign = QkMathFixedSign(sum.re);
    // With no sign to be had, the previous bit's sign is repeated and the angle is set to the
    // largest LLRAdd accepts, the low-confidence end of the table.
    s32 angle = kQkHalfPiQ12;
    if (sign != 0) {
      lastSign = static_cast<s8>(sign);
      // Multiplying both parts by the sign folds the sum into the right half-plane. The angle then
      // measures how far the bit lies from the real axis, whichever its sign.
      angle = QkMathTrigFixedAtanCordic(sign * sum.re, sign * sum.im, 7, kQ);
    }
    if (bit < bitCount) signs[bit] = lastSign;
    ++bit;
    int written = 0;
    if (LLRAdd(st.llr, angle) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectRun", "aWq");
      return EQkGeneralError;
    }
    if (LLRGet(st.llr, qualities + quality, &written, 0) < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectRun", "aWp");
      return EQkGeneralError;
    }
    quality += written;
    // PrepareBuffer: keep the four samples around the bit boundary, load the next bit.
    if (next >= n) break;
    std::memmove(b.input, b.input + s, 4 * sizeof(TQkFixedComplex));
    // Clears the old samples, so a last bit that the strip fills only in part is completed with
    // zeros.
    std::memset(b.input + 4, 0, sizeof(TQkFixedComplex) * (r - 4));
    LoadSamples(b.input + 4, p.strip, next, std::min(last, n - 1));
    next += s;
    last += s;
  }
  int written = 0;
  // The flush rates the angles still waiting in the window; without it the last bits would keep
  // quality 0.
  if (LLRGet(st.llr, qualities + quality, &written, 1) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectRun", "aWp");
    return EQkGeneralError;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleSp, "BitDetectRun", "aWi,%f", 20.0);
  return 0;
}

int DetectLocked(TQkBitDetectState& st, s32& initFlag, void* work, u32 workSize,
                 const TQkBitDetectParams& p, int format, TQkBitDetectOutput* out) {
  const int n = p.samples, s = p.samplesPerBit;
  // The gains depend on S, so a new S forces a fresh initialisation. A failure clears the mark,
  // and the next call tries again.
  if (initFlag == 0 || initFlag != s) {
    if (InitBitDetect(st, s) < 0) {
      initFlag = 0;
      out->flag = 0;
      return EQkGeneralError;
    }
    initFlag = s;
  }
  // Rounded up, so an incomplete last bit has its place: 1005 samples at S = 10 give 101 bits.
  const u64 bitCount = (static_cast<u64>(n) + s - 1) / s;  // B
  TQkCarver pad{static_cast<u8*>(work), workSize};
  auto* signs = static_cast<s8*>(pad.Take(bitCount));
  auto* qualities = static_cast<s8*>(pad.Take(bitCount));
  if (signs == nullptr || qualities == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectMngr", "aWk");
    return EQkGeneralError;
  }
  // Bits the loop does not reach (a last bit of one or two samples) stay 0 with quality 0.
  std::memset(signs, 0, bitCount);
  std::memset(qualities, 0, bitCount);
  if (!QkMathTrigIsInitialized()) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectMngr", "aWk");
    return EQkGeneralError;
  }
  if (ResetCarrierRecovery(st, pad, p) < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectMngr", "aWB");
    return EQkGeneralError;
  }
  // The bit loop reuses the estimate's space.
  const u64 r = static_cast<u64>(s) + 4;
  // Worked out in 64 bits so a large S cannot wrap it. At S = 10 it is 80 + 224 + 17584 = 17888
  // bytes, to be left over after the signs and qualities.
  const u64 need = 8 * static_cast<u64>(s) + 16 * r + std::max<u64>(8 * static_cast<u64>(s), kBitLoopReserve);
  if (need > pad.left) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectRun", "aWA,%d,%d", static_cast<int>(std::min<u64>(need, 0x7fffffff)),
        static_cast<int>(pad.left));
    return EQkGeneralError;
  }
  TQkCarver loopPad = pad;
  TQkBitLoop b{};
  b.r = static_cast<int>(r);
  b.input = static_cast<TQkFixedComplex*>(loopPad.Take(8 * r));
  b.scaled = static_cast<TQkFixedComplex*>(loopPad.Take(8 * r));
  b.filtered = static_cast<TQkFixedComplex*>(loopPad.Take(8u * s));
  b.carrier = static_cast<TQkFixedComplex*>(loopPad.Take(8u * s));
  if (b.input == nullptr || b.scaled == nullptr || b.filtered == nullptr || b.carrier == nullptr) {
    // Nothing was detected: no bits are handed out.
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectRun", "aWx");
    out->flag = 0;
    out->count = 0;
    return EQkGeneralError;
  }
  if (BitDetectRun(st, p, b, signs, qualities, static_cast<int>(bitCount)) < 0) return EQkGeneralError;
  // Output arrays: the caller's, or carved from the estimate's space.
  TQkCarver outPad = pad;
  const u64 entries = bitCount;
  u8* bits = out->bits != nullptr ? out->bits : static_cast<u8*>(outPad.Take(entries));
  s8* quals = out->qualities != nullptr ? out->qualities : static_cast<s8*>(outPad.Take(entries));
  if (format == 1) {
    if (bits == nullptr || quals == nullptr) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectConvertOutputToNewFormat", "aWo");
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectMngr", "aWh");
      return EQkGeneralError;
    }
    // B bits have B - 1 boundaries. A change is only as reliable as the weaker of its two bits,
    // hence the smaller quality.
    for (u64 i = 0; i + 1 < bitCount; ++i) {
      bits[i] = signs[i] != signs[i + 1] ? 1 : 0;
      quals[i] = std::min(qualities[i], qualities[i + 1]);
    }
    out->count = static_cast<u16>(bitCount - 1);
  } else {
    const s64 above = static_cast<s64>(n / s) - 25;
    // L is rounded down to a multiple of 6: 100 whole bits leave 75, so L = 72. Fewer than 25
    // whole bits give -1 and are refused.
    const s64 l = above < 0 ? -1 : 6 * (above / 6);
    if (l < 0 || static_cast<s64>(bitCount) < l) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectConvertOutputToOldFormat", "aWn,%d,%d", static_cast<int>(l),
          static_cast<int>(bitCount));
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectMngr", "aWg");
      return EQkGeneralError;
    }
    if (bits == nullptr || quals == nullptr) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectConvertOutputToOldFormat", "aWm");
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectMngr", "aWg");
      return EQkGeneralError;
    }
    for (s64 j = 0; j < l; ++j) {
      // The first 12 bits are skipped. The highest index read is 12 + L, at most n / s - 13, so it
      // stays inside the arrays.
      bits[j] = signs[12 + j] != signs[13 + j] ? 1 : 0;
      quals[j] = std::min(qualities[12 + j], qualities[13 + j]);
    }
    // The count includes the 12 skipped bits: with L = 72 it is 84, while entries 0 to 71 are the
    // ones written.
    out->count = static_cast<u16>(l + 12);
  }
  out->bits = bits;
  out->qualities = quals;
  out->flag = 1;
  return 0;
}

}  // namespace

u32 BitDetectMemSize() { return kQkBitDetectMemSize; }

// Callers should go by the return code, because many error returns leave the output record
// untouched. Arrays supplied by the caller must hold B - 1 entries for format 1 and L otherwise;
// their size is not checked.
int BitDetectMngr(void* work, u32 workSize, const TQkBitDetectParams* params, int format,
                  TQkBitDetectOutput* out) {
  // Too short a strip has a result code of its own, so it is tested before the general argument
  // check.
  if (params != nullptr && params->samples < kQkBitDetectMinSamples) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectMngr", "aWl,%i", params->samples);
    return EQkDataNotValid;
  }
  if (work == nullptr || params == nullptr || out == nullptr || params->strip == nullptr ||
      params->samplesPerBit < 1 || !std::isfinite(params->frequencyHz)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "BitDetectMngr", "aWj,%i,%i,%i", params == nullptr ? 0 : params->samplesPerBit,
        params != nullptr && std::isfinite(params->frequencyHz) ? 1 : 0,
        (work == nullptr ? 1 : 0) | (out == nullptr ? 2 : 0) |
            (params == nullptr || params->strip == nullptr ? 4 : 0));
    return EQkGeneralError;
  }
  // Held for the whole detection, since the tracking state carries over from bit to bit; two
  // strips at once would mix their carriers.
  std::lock_guard<std::mutex> hold(gBitDetectLock);
  return DetectLocked(BitDetectStGlobal, initFlag, work, workSize, *params, format, out);
}
