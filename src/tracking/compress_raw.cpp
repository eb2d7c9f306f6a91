// Strip decimation and compression helpers (see compress_raw.h).
#include "tracking/compress_raw.h"

#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"

u32 CompressRawMngMemSize() { return 690296; }

int SpCompressRawDecimate(void* out, const void* in, int nIn, const TQkFixedComplex* phasor,
                          int factor, TQkFixedComplexGetter get, TQkFixedComplexSetter put,
                          int inStep, int outStep, int shift) {
  if (out == nullptr || in == nullptr || phasor == nullptr || get == nullptr || put == nullptr) {
    return EQkInvalidArgument;
  }
  // The factor is checked first: the sample count is divided by it.
  if (factor < 1 || factor > kQkDecimateMaxFactor) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "SpCompressRawDecimate", "d1K,%d,%d",
                          factor, kQkDecimateMaxFactor);
    return EQkInvalidArgument;
  }
  const int nOut = nIn > 0 ? nIn / factor : 0;
  if (nIn > 0 && nIn % factor != 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSp, "SpCompressRawDecimate", "d1L,%d,%d",
                          nIn, factor);
  }
  TQkFixedComplex c[kQkDecimateMaxFactor];
  // Coefficient k is the phasor to the power k in fixed point, so c[0] is one, 2^shift. A shift
  // outside 0..30 leaves it 0.
  QkMathFixedComplexSet(&c[0], shift >= 0 && shift < 31 ? s32{1} << shift : 0, 0);
  if (factor > 1) c[1] = *phasor;
  for (int k = 2; k < factor; ++k) QkMathFixedComplexMult(&c[k], &c[k - 1], phasor, shift);
  const u8* src = static_cast<const u8*>(in);
  u8* dst = static_cast<u8*>(out);
  for (int n = 0; n < nOut; ++n) {
    TQkFixedComplex acc{0, 0};
    for (int k = 0; k < factor; ++k) {
      TQkFixedComplex x;
      get(&x, src + static_cast<long>(n * factor + k) * inStep);
      QkMathFixedComplexMAC(&acc, &x, &c[k], shift);
    }
    // Written only after all factor inputs of this output have been read, which is what lets out
    // be in.
    put(dst + static_cast<long>(n) * outStep, &acc);
  }
  return 0;
}

int CompressRawCalculateInvCph(s32* chipOut, s32* quarterOut, s32 chip, s32 quarter) {
  // The result reads as whole minus quarter / 4. Chip 100 and quarter 1 give x = 923.75, so whole
  // 923 and q 3; rounding up gives whole 924 and quarter 1, and 924 - 0.25 is 923.75 again.
  const double x = 1024.0 - (chip + quarter * 0.25);
  s32 whole = static_cast<s32>(x);
  const s32 q = static_cast<s32>(std::lround(4.0 * (x - whole)));
  s32 quarterValue = 0;
  if (q != 0) {
    whole += 1;
    quarterValue = 4 - q;
  }
  // Must follow the round-up: chip 0 and quarter 1 give x = 1023.75, which becomes whole 1024 and
  // only here 0.
  if (whole == 1024) whole = 0;
  if (chipOut != nullptr) *chipOut = whole;
  if (quarterOut != nullptr) *quarterOut = quarterValue;
  return 0;
}

int SpCompressRawPointerGet(u8** out, u8* base, int gate, int gates, int channel, int channels,
                            int ms, int msCount) {
  if (out == nullptr || base == nullptr) return EQkInvalidArgument;
  // Index 0 is a valid gate, channel and row.
  if (gate < 0 || gate >= gates || channel < 0 || channel >= channels || ms < 0 || ms >= msCount) {
    return EQkInvalidArgument;
  }
  // Two bytes a gate, the gates of a channel stored last first. With 4 gates and 2 channels, ms 1,
  // channel 1 and gate 0 give 8 + 4 + 3 = 15, byte 30; gate 3 gives 12, byte 24.
  const long index = static_cast<long>(gates) * ms * channels + static_cast<long>(gates) * channel +
                     gates - gate - 1;
  *out = base + index * 2;
  return 0;
}

int CompressRawInit() { return 0; }
int CompressRawFree() { return 0; }
