// Smeared-satellite filter and list helpers (see smeared_svs.h).
#include "tracking/smeared_svs.h"

#include <cmath>

#include "records/sat_measurement.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"

namespace {

// Removes weak detections that look like the cross-correlation of a strong satellite from a
// measurement list. SpFindSmearedSVs runs every parameter set through FindSmearedSVs2, which flags
// weak and strong entries in two work-pad buffers, compares their folded Dopplers, marks the
// victims by writing kRejected into svid and then closes the gaps. Each set sees the list as the
// sets before it left it, so the table's order matters. The remaining functions are independent
// copy and wrap helpers.
constexpr s8 kRejected = static_cast<s8>(250);

// Doppler folded into 0..span - 1 after truncation to whole hertz.
int FoldDoppler(float doppler, int span) {
  // With a span of 250, -130.7 truncates to -130 and folds to 120.
  double d = std::fmod(std::trunc(static_cast<double>(doppler)), static_cast<double>(span));
  if (d < 0) d += span;
  return static_cast<int>(d);
}

}  // namespace

const TQkSmearSet kQkSmearSetTable[kQkSmearSets] = {
    {40, 30, 5, 65, 0},  {40, 30, 8, 55, 0},  {40, 30, 12, 15, 0}, {37, 27, 6, 55, 0},
    {37, 27, 8, 15, 0},  {36, 26, 5, 55, 0},  {33, 25, 5, 15, 0},  {40, 30, 14, 55, 1},
    {34, 25, 13, 55, 1}, {30, 20, 12, 5, 1},  {28, 18, 6, 60, 0},
};

int FindSmearedSVs2(TQkSatMeasurement* results, u16* count, int mode, float strongCoherent,
                    float strongNonCoherent, float window, float weakLimit, int weakKind,
                    void* work, u32 workSize) {
  if (results == nullptr || count == nullptr || mode < 1) return EQkInvalidArgument;
  const u32 n = *count;
  u8* cursor = static_cast<u8*>(work);
  u32 remaining = work != nullptr ? workSize : 0;
  u8 *weak = nullptr, *strong = nullptr;
  if (n > 0 && (cursor == nullptr || QkWorkPadAllocate(&weak, n, &cursor, &remaining) < 0 ||
                QkWorkPadAllocate(&strong, n, &cursor, &remaining) < 0)) {
    return EQkGeneralError;
  }
  // Integer division: mode 4 gives 250 Hz, mode 3 gives 333 Hz.
  const int span = 1000 / mode;
  for (u32 i = 0; i < n; ++i) {
    const TQkSatMeasurement& m = results[i];
    // A Doppler that is no number cannot be folded: such an entry takes no part.
    const bool usable = std::isfinite(m.doppler);
    // Kinds other than 0 and 1 are candidates whatever weakKind is.
    const bool candidate = (m.kind != 0 && m.kind != 1) || m.kind == weakKind;
    weak[i] = usable && candidate && m.snr < weakLimit;
    // Kind 0 is held to the non-coherent limit, every other kind to the coherent one.
    strong[i] = usable && m.snr > (m.kind == 0 ? strongNonCoherent : strongCoherent);
  }
  for (u32 s = 0; s < n; ++s) {
    if (!strong[s]) continue;
    const int ds = FoldDoppler(results[s].doppler, span);
    for (u32 w = 0; w < n; ++w) {
      if (!weak[w]) continue;
      const int diff = std::abs(FoldDoppler(results[w].doppler, span) - ds);
      // Distance runs around the span: with span 250, folded values 240 and 5 differ by 235 but
      // lie 15 apart.
      const int distance = diff < span - diff ? diff : span - diff;
      if (distance <= window) results[w].svid = kRejected;
    }
  }
  // Whole entries move down, so every kept entry keeps its own later fields (integration
  // length and ranks) with it.
  u32 kept = 0;
  for (u32 i = 0; i < n; ++i) {
    if (results[i].svid == kRejected) continue;
    if (kept != i) results[kept] = results[i];
    ++kept;
  }
  *count = static_cast<u16>(kept);
  return 0;
}

int SpFindSmearedSVs(TQkSatMeasurement* results, u16* count, int mode, const void* thresholds,
                     void* work, u32 workSize) {
  (void)thresholds;
  if (results == nullptr || count == nullptr || mode < 1) return EQkInvalidArgument;
  for (const TQkSmearSet& set : kQkSmearSetTable) {
    const int rc = FindSmearedSVs2(results, count, mode, set.strongCoherent, set.strongNonCoherent,
                                   set.window, set.weakLimit, set.weakKind, work, workSize);
    if (rc < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "SpFindSmearedSVs", "m1");
      return rc;
    }
  }
  return 0;
}

void CopySTCMeasure(const TQkSatMeasurement* from, TQkSatMeasurement* to, int n) {
  if (from == nullptr || to == nullptr) return;
  for (int i = 0; i < n; ++i) {
    to[i].kind = from[i].kind;
    to[i].svid = from[i].svid;
    to[i].status = from[i].status;
    to[i].codePhase = from[i].codePhase;
    to[i].doppler = from[i].doppler;
    to[i].snr = from[i].snr;
  }
}

int copyVec(const s32* from, s32* to, int n) {
  // A null source passes when there is nothing to copy; a null destination fails even then.
  if (to == nullptr || (from == nullptr && n > 0)) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleSp, "copyVec", "aVP");
    return EQkGeneralError2;
  }
  for (int i = 0; i < n; ++i) to[i] = from[i];
  return 0;
}

float mod_float(float x, float m) {
  // The negated test also catches an m that is NaN.
  if (!(m > 0) || !std::isfinite(x) || !std::isfinite(m)) return x;
  // The remainder in one step: repeated subtraction would take as long as x / m.
  float r = std::fmod(x, m);
  if (r < 0) r += m;
  // A tiny negative remainder plus m can round to m itself, which must become 0 to stay below m.
  if (r >= m) r -= m;
  return r;
}
