// The spot coherent search and its manager (coherent hot start). From the age of the engine's
// measurement trace the manager picks a coherent length and a code window for the snap; when
// every satellite is known well enough the spot search transforms the snap once for all
// satellites (FFT over milliseconds per sample position, then a code FFT per Doppler row) and
// correlates each satellite only over its narrow code and Doppler window, wiping the predicted
// data bits off after the correlation; otherwise the full coherent search (acquisition/cfix.h)
// runs. The work area starts with the full search's layout (TQkCfixWork).
#pragma once
#include "acquisition/cfix.h"
#include "records/measurement_trace.h"

inline constexpr u32 kQkSpotCfixMemSize = 869368;
inline constexpr u32 kQkSpotCfixCoreSize = 868212;  // the full search's areas at the start
inline constexpr int kQkSpotScopeEntries = 33;      // one per aiding entry

// Per-satellite parameters of the spot search (ends exclusive; -1 = no second range).
struct TQkSpotSatParams {
  s16 rowStart1, rowStart2, rowEnd1, rowEnd2;      // Doppler rows of the window
  s16 codeStart1, codeStart2, codeEnd1, codeEnd2;  // code samples 0..1024 of the window
  s16 expectedBin;     // 0 .. snap length - 1
  s16 kiloHz;          // code-spectrum shift below the split row
  s16 splitRow;        // rows r with r + 1 >= splitRow use kiloHz + 1
  s16 expectedCode;    // expected code sample 0..1023
  s16 length;          // L_i, coherent rows
  s16 width;           // W_i, code samples
  s16 log2Length;
  s16 bitOffset;       // data-bit offset in samples of the satellite's time series
  s16 samplesPerBit;
  s16 wrapKind;        // kQkSpotWrap*
  s16 noiseStart1, noiseEnd1, noiseStart2, noiseEnd2;  // code samples, taken modulo 1024
};
static_assert(sizeof(TQkSpotSatParams) <= 48);

inline constexpr s16 kQkSpotWrapNone = 0;
inline constexpr s16 kQkSpotWrapAbove = 1;  // window runs past the last bin
inline constexpr s16 kQkSpotWrapBelow = 2;  // window runs below bin 0

// Work size of the coherent hot-start job: 869368 bytes.
u32 SpotCfix_MemSize();

// Scope of every aiding entry from the age of its satellite's last measurement: lengths (128,
// 256 or 512 ms) and code-window widths (samples) into L and W (33 entries each); *wideCount
// gets the number of entries that need the full search. The age is taken from trace slot
// svid - 1 against the snap time (a later week than the snap counts as the oldest age); the
// fourth youngest age (entry 0's with fewer than four valid entries) scopes every entry.
// Entries with a satellite number outside 1..32 are logged and take no part in the ages.
// Returns 0 (nothing set for an empty list), -2148 for null pointers.
int CalcCphDoppScopeSpot2(const TQkAidingList* list, const TQkMeasTraceSlot* trace, u16 snapWeek, u32 snapSecond,
                          s16* L, s16* W, int* wideCount);

// Spot search of a 512-ms raw snap (64, 128, 256 accepted as well) for every aiding entry, with
// the per-entry lengths L and widths W (L entries of 512 are lowered to 256 in place once a
// satellite is reliable). drift: TCXO drift, ppm. Returns 0; -22 on abort (measurements not
// built); -2148 / -2151 / -2152 / -2153 from the parameter check, or the work-pad allocator's
// error (nothing written to the results then).
int SpotCFix(void* work, u32 size, const u8* rawSnap, const TQkSnapRequest* request, u16 length,
             TQkRawResults* results, const TQkSpThresholds* thresholds, s16* L, s16* W, s16* codeIndexList,
             float drift, u32 flags, const volatile u8* abort);

// Coherent hot-start acquisition of one snap: scope from the measurement trace, then the spot
// search or (wide scope, or force = 1) the full search (CFixInitSnap + CFix). length must be
// 512. *reliableCount gets the search's reliable count (0 when it stops early). Returns the
// search's result, -22 on abort, -2148 / -2151 from the check.
int SpotCFixMngr(u32 context, void* work, u32 size, const u8* rawSnap, const TQkSnapRequest* request, u16 length,
                 const TQkMeasTraceSlot* trace, u16 snapWeek, u32 snapSecond, u32 snapNanoseconds,
                 TQkRawResults* results, const TQkSpThresholds* thresholds, s16* codeIndexList, float drift,
                 u32 flags, s16* reliableCount, const volatile u8* abort, int force);

// ---- steps of one satellite, visible for the tests ----------------------------------------

// Doppler and code windows, shifts, offsets and noise ranges of aiding entry `aiding` for a
// search with expected Doppler D (aided + offsets, Hz) over a snap of `length` ms.
void prepareSpotCFixSingleSv(TQkSpotSatParams* p, float D, float range, int length, int L, int W);

// Doppler bin (0 .. length - 1) of row `row` of the cut matrix.
int SpotCutRowBin(const TQkSpotSatParams& p, int row, int length);

// Data-bit wipe-off of n time-series values: values before max(0, -offset) and from end on
// become 0; the others take the sign of bits[(offset + i) / (20 / msPerSample)] (byte 0xFF
// negates, 0 clears, others keep). Returns 0, -6 for msPerSample <= 0.
int Mult_with_Bits(const u8* bits, TQkComplexS16* values, int n, int offset, int msPerSample, int end);
