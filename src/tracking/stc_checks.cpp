// Argument validation of the STC detectors and the interference-line test (see stc_checks.h).
#include "tracking/stc_checks.h"

#include <cmath>

#include "common/log.h"
#include "common/result_codes.h"

namespace {

// Log codes of one detector's validation, in check order.
struct TValidityCodes {
  // Every refusal is logged under this name, so the log tells which detector turned the call down.
  const char* function;
  // The non-coherent detector needs 2, one satellite record plus the noise record it reads last.
  u32 minChannels;
  // The initialisers below are positional, so their order must match this list. Each %i in a code
  // needs one argument at its Refuse call: offset takes two, count takes none.
  const char *gates, *count, *results, *records, *channels, *svid, *offset, *nonFinite, *data,
      *ms, *bitSync, *mode, *work, *thresholds;
};

constexpr TValidityCodes kNonCoherent{"STC-NC-Param-check", 2,       "aWf,%i", "aWe",    "aWd",
                                      "aWc",                "aWb,%i", "aWa,%i", "aW9,%i,%i",
                                      "aWg,%i",             "aW8",    "aW7,%i", "aW6,%i",
                                      "aW5,%i",             "aW4",    "aW3"};
constexpr TValidityCodes kCoherent{"Test_STC_C_Parameter_Validity check",
                                   1,
                                   "aW2,%i",
                                   "aW1",
                                   "aW0",
                                   "aVZ",
                                   "aVY,%i",
                                   "aVX,%i",
                                   "aVW,%i,%i",
                                   "aVO,%i",
                                   "aVV",
                                   "aVU,%i",
                                   "aVT,%i",
                                   "aVS,%i",
                                   "aVR",
                                   "aVQ"};

// The arguments must match the conversions in the code string. The result is handed back so that a
// check can log and return in one statement.
template <typename... A>
int Refuse(const TValidityCodes& c, const char* code, A... args) {
  qkxlog_with_arguments(QKLOG_FATAL, kQkLogModuleSp, c.function, code, args...);
  return EQkInvalidArgument;
}

// Stops at the first failure, so a call logs at most one code. The order also protects the later
// steps: records and channels are checked before the loop reads through them.
int Validate(const TValidityCodes& c, u32 gates, const u16* count,
             const TQkSatMeasurement* results, TQkSnapChannel* records, u32 channels,
             const u8* data, int ms, int bitSync, int mode, const void* work,
             const void* thresholds) {
  if (gates < 1 || gates > kQkStcMaxGates) return Refuse(c, c.gates, static_cast<int>(gates));
  if (count == nullptr) return Refuse(c, c.count);
  if (results == nullptr) return Refuse(c, c.results);
  if (records == nullptr) return Refuse(c, c.records);
  // The upper bound also limits the loop below to 20 records.
  if (channels < c.minChannels || channels > 20) {
    return Refuse(c, c.channels, static_cast<int>(channels));
  }
  for (u32 i = 0; i < channels; ++i) {
    TQkSnapChannel& r = records[i];
    if (r.svid > kQkStcMaxSvid) return Refuse(c, c.svid, static_cast<int>(r.svid));
    if (r.bitEdgeOffset < -20 || r.bitEdgeOffset > 20) {
      // The rejected value is kept for the log before the record is overwritten. The call still
      // fails, but the caller's record now holds 1, which passes this check on a later call.
      const int offset = r.bitEdgeOffset;
      r.bitEdgeOffset = 1;
      return Refuse(c, c.offset, static_cast<int>(r.svid), offset);
    }
    // A record in use must give a usable window: its numbers enter every code phase.
    if (r.svid != 0 && (!std::isfinite(r.doppler) || !std::isfinite(r.codePhase))) {
      return Refuse(c, c.nonFinite, static_cast<int>(r.svid));
    }
  }
  if (data == nullptr) return Refuse(c, c.data);
  if (ms < kQkStcMinMs || ms > kQkStcMaxMs) return Refuse(c, c.ms, ms);
  if (bitSync < 0 || bitSync > 1) return Refuse(c, c.bitSync, bitSync);
  // These are the row lengths in ms that divide a 20-ms bit evenly, into 20, 10 or 5 rows.
  if (mode != 1 && mode != 2 && mode != 4) return Refuse(c, c.mode, mode);
  if (work == nullptr) return Refuse(c, c.work);
  if (thresholds == nullptr) return Refuse(c, c.thresholds);
  return 0;
}

}  // namespace

int Test_STC_Parameter_Validity(u32 gates, const u16* count, const TQkSatMeasurement* results,
                                TQkSnapChannel* records, u32 channels, const u8* data, int ms,
                                int bitSync, int mode, const void* work, const void* thresholds) {
  return Validate(kNonCoherent, gates, count, results, records, channels, data, ms, bitSync,
                  mode, work, thresholds);
}

int Test_STC_C_Parameter_Validity(u32 gates, const u16* count, const TQkSatMeasurement* results,
                                  TQkSnapChannel* records, u32 channels, const u8* data, int ms,
                                  int bitSync, int mode, const void* work,
                                  const void* thresholds) {
  return Validate(kCoherent, gates, count, results, records, channels, data, ms, bitSync, mode,
                  work, thresholds);
}

int FindInterfearence(u32* matrix, const TQkStcPeak* peak, s32 binsPerRow) {
  if (matrix == nullptr || peak == nullptr) return 0;
  const s32 g = peak->gates, d = peak->bin, r = peak->gate;
  // A peak outside the matrix counts as zero gates above the level, so only a negative allowance
  // yields 1. No cell is touched.
  if (g <= 0 || d < 0 || d >= binsPerRow || r < 0 || r >= g) return 0 > peak->allowed ? 1 : 0;
  const auto cell = [&](s32 row) -> u32& { return matrix[static_cast<long>(row) * binsPerRow + d]; };
  // Neighbours are clamped at the edges, so a row can appear twice: with r = 0 and g = 30 the rows
  // are 0, 0, 1.
  const s32 rows[3] = {r > 0 ? r - 1 : 0, r, r + 1 < g ? r + 1 : g - 1};
  u32 kept[3];
  // All three cells are saved before any is overwritten; otherwise a row listed twice would be
  // saved as 1.
  for (int k = 0; k < 3; ++k) kept[k] = cell(rows[k]);
  // With a level of at least 1, these cells can't be counted below.
  for (int k = 0; k < 3; ++k) cell(rows[k]) = 1;
  s32 above = 0;
  for (s32 i = 0; i < g; ++i) {
    // Cells are unsigned and may exceed the s32 range, so the comparison is made in 64 bits.
    if (static_cast<s64>(cell(i)) > peak->level) ++above;
  }
  if (above > peak->allowed) {
    for (s32 i = 0; i < g; ++i) cell(i) = 1;
    return 1;
  }
  // A row listed twice was saved twice with the same value, so the double write does no harm.
  for (int k = 2; k >= 0; --k) cell(rows[k]) = kept[k];
  return 0;
}
