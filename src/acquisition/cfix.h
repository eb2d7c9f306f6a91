// CFIX: the coherent full search of one raw snap. Per aided satellite the snap is integrated
// coherently over its whole length with the predicted data bits wiped off, over all 1024 code
// samples of the millisecond and a window of Doppler bins around the expected Doppler; the
// strongest narrow peak is interpolated in code phase and Doppler and reported as a
// TQkSatMeasurement with the receiver drift estimate and the integer code sample indices.
//
// The work area (CFixMemSize bytes, caller-owned) holds the result records, the buffers and the
// search state; the spot search (acquisition/spot_cfix.h) carves the same layout. Nothing is
// allocated; every buffer is an area of the work pad.
#pragma once
#include <cstddef>

#include "common/types.h"
#include "dsp/complex_types.h"
#include "common/result_codes.h"
#include "records/raw_results.h"
#include "records/snap_request.h"
#include "records/sp_thresholds.h"

// Result codes of the coherent searches (defined with their texts in common/result_codes.h).
inline constexpr int kQkCfixErrBadArgument = EQkSpCfixBadArgument;
inline constexpr int kQkCfixErrNullPointer = EQkSpCfixNullPointer;
inline constexpr int kQkCfixErrBadLength = EQkSpCfixBadLength;
inline constexpr int kQkCfixErrSpan = EQkSpCfixSpan;
inline constexpr int kQkCfixErrDataBits = EQkSpCfixDataBits;

inline constexpr int kQkCfixSats = 33;         // result records, index = satellite number
inline constexpr int kQkCfixCandidates = 32;   // candidate table entries (0..15 in use)
inline constexpr int kQkCfixUsedCandidates = 16;
inline constexpr int kQkCfixMaxRows = 512;     // Doppler rows of the matrix
inline constexpr int kQkCfixBitsChecked = 22;  // wipe-off bits that must be +1 or -1
inline constexpr int kQkWipeOffBitCount = 64;  // entries of the request's bit array

// Result of one satellite in the current snap.
struct TQkCfixSatResult {
  s16 found;          // 1 once analysed in this snap
  float codePhase;    // chips, 0..1023
  s16 codeIndex;      // integer peak position before refinement, 1/1024-ms samples
  float doppler;      // Hz, measured
  float snr;          // dB
  float aidedDoppler; // Hz, the aiding entry's Doppler without offsets
};

// One entry of the candidate table.
struct TQkCfixCandidate {
  u16 slot;          // snippet slot (the entry's index)
  float power;       // peak I^2 + Q^2
  u16 codeIndex;     // 0..1023 (window-relative in the spot search)
  u16 row;           // Doppler row
  u16 upIndex;       // upsampled peak index 0..62
  float upBefore;    // power before the upsampled peak
  float upPeak;      // upsampled peak power
  float upAfter;     // power after it
  float upSnr;       // upsampled peak / noise
};

// Search state kept from one satellite to the next and between calls of a snap.
struct TQkCfixState {
  float meanDopplerError;  // Hz, whole number: measured minus aided over the reliable satellites
  u16 dopplerSpan;         // bins of the current satellite's window
  u16 reliableCount;       // satellites above RELIABLE-LEVEL in this snap
  u16 detectedCount;       // satellites above MIN-SNR since the last reset
  float dopplerErrorSum;   // Hz
  float driftDopplerOffset;  // Hz, TCXO drift as Doppler; 0 after the first reliable satellite
  u16 fullSpanCount;       // diagnostics
  u16 halfSpanCount;
  u32 yieldUs;             // sleep between steps (1000 us; 0 disables the yields)
};

// The coherent-search work area, in the order the searches share.
struct TQkCfixWork {
  TQkCfixSatResult results[kQkCfixSats];
  const u8* rawSnap;
  TQkComplexS16 rows[8 * 512];         // unpacked rows: 8 sample positions x 512 ms
  TQkComplexS16 fftRow[1024];
  s16 window[1024];                    // 512 weights used
  u8 matrix[kQkCfixMaxRows][1024];     // Doppler rows, byte = I low nibble, Q high nibble
  TQkComplexS16 codeSpectrum[1024];
  TQkComplexS16 snippets[32][32];
  TQkComplexS16 phasor[1024];
  TQkComplexS16 scratch[1024];
  TQkComplexS16 column[1024];
  u8 spotArea[17408];
  s16 interpolationWindow[32];
  TQkCfixState state;
  u8 expand[kQkCfixMaxRows][8];
  u16 reshaped[131072];                // corner-turned snap: one column of length words per word
  // One search runs per work area, so these live here rather than process-wide.
  TQkCfixCandidate maxVals[kQkCfixCandidates];
  float snrThreshold;
  // Per-satellite values shared by the steps of one satellite.
  s16 windowStart, windowEnd, kiloHz, kiloHz2, groupSplit;
  float fraction, noise;
};

inline constexpr u32 kQkCfixMemSize = 868216;
static_assert(sizeof(TQkCfixWork) <= kQkCfixMemSize);

// Work size of CFix: 868216 bytes.
u32 CFixMemSize();

// 0 when work is not null, else -1; nothing else.
int CFixInit(void* work, u32 size);

// Prepares the work area and the results for a new snap: search state reset (span = the
// request's integration length, drift Doppler offset from its TCXO drift), results count 0 and
// every status 2, found flag and SNR of every record cleared. Returns 0 (-1 for null pointers).
int CFixInitSnap(void* work, u32 size, const TQkSnapRequest* request, TQkRawResults* results);

// Full coherent search of a raw snap for every aiding entry of the request.
// length: coherent ms (64, 128, 256, 440 or 512); flags bit 0: report every analysed satellite
// with a positive SNR; codeIndexList: one s16 per reported measurement; abort: polled.
// Returns 0; -22 when the abort byte is set (measurements not built); -2151 or -2149 from the
// parameter check (nothing written).
int CFix(u32 context, void* work, u32 size, const u8* rawSnap, const TQkSnapRequest* request, u16 length,
         TQkRawResults* results, const TQkSpThresholds* thresholds, s16* codeIndexList, u32 flags,
         const volatile u8* abort);

// ---- building blocks shared with the spot search ------------------------------------------

// Q15 weights of the earlier chip by sixteenths of a chip.
extern const s16 integ_filt[16];

// Corner turn: column p (length words) of area gathers word p of every millisecond.
void ReshapeRawDataMtrix_PreFFT(const u8* raw, u16* area, int length, int words, int samplesPerWord);

// Unpacks column p of the corner-turned area into s rows of length samples, row j at
// rows + j * 512 holding sample position p * s + j of every millisecond.
void unpack_rows_GenericII(const u16* area, TQkComplexS16* rows, int p, int length, int samplesPerWord);

// Quantisation shift 0..12 of a transformed row.
int CalcRowScaleFactor(const TQkComplexS16* fftRow, int length);

// Packs the bins [start, end) (wrapping at length) of row into column `column` of the expand
// buffer with rounding shift q.
void PackRow16bit_To_4bitIIT(const TQkComplexS16* row, u8 (*expand)[8], int length, int q, int start, int end,
                             int column);

// Copies the window rows of the expand buffer to byte column `byteColumn` of the matrix.
void PackRow16bitExpand(const u8 (*expand)[8], u8 (*matrix)[1024], int byteColumn, int start, int end,
                        int length);

// 1024-sample time-reversed code replica (imaginary parts 0) of a 1025-value chip array.
void gold_to_1024(const s16* code, TQkComplexS16* out);

// Number of the count values with I^2 + Q^2 above threshold.
int find_pass_th_c(const TQkComplexS16* v, int count, s64 threshold);

// Row FFT of every sample position of the corner-turned snap with w->window (FFT size from
// length, quantisation shift from the first row), bins [start, end) (wrapping at length) packed
// to 4 bits into the Doppler matrix through the expand buffer. yields: sleep w->state.yieldUs
// before each word position. Returns 0, or -22 when the abort byte is found set.
int CfixRowFftPack(TQkCfixWork* w, int length, int samplesPerWord, int start, int end, bool yields,
                   const volatile u8* abort);

// The 512-weight data-bit window of one satellite.
void gen_window_with_how(int length, int offset, const s8* bits, s16* window);

// Candidate table reset: every entry's slot = its index, power 1.0, code index 0; every snippet
// value 1 + 1j. The row of an entry is left as it was.
void CfixResetCandidates(TQkCfixCandidate* table, TQkComplexS16 (*snippets)[32]);

// Offers one row's count correlation values to entries 0..15 of the table: the peak replaces the
// weakest entry when it is stronger and narrow (1..7 values above the larger of noise x
// SMEAR-ABOVE-NOISE and peak x SMEAR-BELOW-PEAK); the entry's snippet slot gets the 32 values
// around the peak, taken modulo count. Returns 1 when accepted, else 0.
int CfixOfferPeak(TQkCfixCandidate* table, TQkComplexS16 (*snippets)[32], const TQkComplexS16* values,
                  int count, int row, float noise, const TQkSpThresholds* t);

// Upsamples candidate c's snippet and fills its upsampled index, peak, neighbours and peak / noise
// (the value before index 0 is taken cyclically at 63).
void CfixAnalyseCandidate(TQkCfixCandidate* c, const TQkComplexS16* snippet, const s16* window, float noise);

// Upsamples the 32-value snippet by 2 into up (64 powers) against the noise; see the analysis.
void CfixUpsampleSnippet(const TQkComplexS16* snippet, const s16* interpolationWindow, float* up);

// Code position in samples from the window-relative peak and the upsampled powers, corrected
// for the shape of the code's correlation peak through the upsampling (the code Doppler and
// the window start are added by the caller); without a window, the bare three-point form.
double CfixCodePosition(int codeIndex, const TQkCfixCandidate& best, const s16* interpolationWindow);

// Weight centre of a coherent sum, in ms from the snap start: the |weight|-weighted mean of the
// millisecond indices of weights[0 .. n). A drifting code's coherent peak lies where the code
// stood at that time. n / 2 when every weight is 0.
double CfixWeightCentreMs(const s16* weights, int n);

// Converts a code position (samples) of a coherent peak to the code phase at the snap start,
// chips 0..1023: the code moves toward earlier samples by doppler x L1 wavelength metres per
// second, and the peak holds it as it was at centreMs into the snap (plus the epoch's place in
// its millisecond).
float CfixChips(double position, float doppler, double centreMs);

// Parabola on fourth roots over three powers: fractional row offset, 0 when out of +-0.5.
float CfixDopplerParabola(float before, float peak, float after);

// Builds the measurements of every found record above threshold into results.
int getGpsMeas(const TQkSnapRequest* request, TQkCfixWork* work, TQkRawResults* results, float threshold,
               s16* codeIndexList, const TQkSpThresholds* thresholds);

// Exit rules after a searched satellite (counts, steering); returns 1 to stop.
int CfixExitCriteria(TQkCfixState* state, const TQkCfixSatResult& record, const TQkSpThresholds* thresholds,
                     int searched, int entry, float* meanErrorLocal);

// Offset of the bit array for a satellite at range metres: ms of transmit time between the
// first bit's start and the snap start, minus the travel time.
int CfixBitOffset(float range);

// Wipe-off data bit check of the first 22 entries; 0 or -2153.
int CfixCheckBits(const u8* bits);
