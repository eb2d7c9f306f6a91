// Search core of the non-coherent FFT acquisition: for each satellite of the aiding list, a
// 16-bin Doppler grid of 62.5 Hz around its aiding Doppler, correlation of every (row, bin)
// column of the packed matrix with the code spectrum over all 1024 code phases (spectrum
// product, 1024-point inverse FFT), non-coherent sums of the magnitudes over the 16-ms rows
// with the code-phase migration of the Doppler, and detection with smear test, code and
// Doppler interpolation and an exit score. The plain search loop NcFix and its offset passes.
#pragma once
#include "records/ncfix_thresholds.h"
#include "acquisition/ncfix_work.h"
#include "records/sat_measurement.h"
#include "common/types.h"
#include "dsp/complex_types.h"
#include "records/snap_request.h"

struct TQkNcfixRowStore;  // acquisition/ncfix_prepare.h

// Search modes of NcFix.
inline constexpr int kNcfixModeReuse = 0;    // one chunk on the matrix the profile holds
inline constexpr int kNcfixModeOneChunk = 1; // one chunk, matrix built
inline constexpr int kNcfixModeChunked = 2;  // one chunk per 16-ms row

// Per-satellite Doppler grid.
struct TQkNcfixGrid {
  int K;         // whole kHz of the grid
  int start;     // 1..17: bins b with b + 1 >= start stand for K - 1
  int subBin;    // 1..17
  int kHzFloor;  // floor of the drift-corrected Doppler in kHz
  s32 flags[kNcfixBins];  // 1 = searched
};

// Grid of a drift-corrected Doppler: K, start and the sub-bin (start 16 becomes 17).
void DopplerHypoParameters(int doppler, float drift, TQkNcfixGrid* grid);
// Bin flags for subBins (5, 9 or 16) searched bins, the cleared run centred on start - 1.
void Doppler_Bins_4_testing(int start, int subBins, s32 flags[kNcfixBins]);
// Frequency (Hz) bin b (0-based) stands for: 1000 K' + 62.5 b.
float NcfixBinFrequency(const TQkNcfixGrid& grid, float b);
// Cumulative code-phase shift in samples per chunk of rowsPerChunk rows (table of chunks).
void CalcRangeMigration(float carrier, float drift, int doppler, int rowsPerChunk, int chunks, s32* table);

// The accumulated peak of a drifting code sits at the mean, over the rows summed, of the
// table's whole-sample shift minus the code's drift since the snap start (at each row's
// middle): that mean in samples, for rows rows of rowsPerChunk per table entry at doppler Hz
// (the grid's frame), the rows weighed by their peak heights when weights are given (equal
// when null or all zero).
double NcfixMigrationResidual(const s32* table, int rowsPerChunk, int rows, float doppler,
                              const float* weights = nullptr);
// Moves a measurement's code phase (chips) by that residual, from its own Doppler, so that it
// is the code phase at the snap start, within 0..1023.
void NcfixReferToSnapStart(const s32* table, int rowsPerChunk, int rows, TQkSatMeasurement* m,
                           const float* weights = nullptr);

// Most 16-ms rows one chunk sums.
inline constexpr int kNcfixMaxRows = 64;
// Height of the peak of bin (0..15) at sample index in each of the rows of one chunk's sum,
// still in the matrix (the one-chunk modes): a data bit that flips inside a row lowers that
// row, so the peak of the sum sits at the rows' weighted time, not their middle. The weights
// go to NcfixReferToSnapStart. EQkInvalidArgument for a bin, index or row count outside.
int NcfixRowWeights(const TQkNcfixGrid& grid, TQkNcfixWork* work, int entry, int bin, int index, int rows,
                    float* weights);

// Grid, range migration and (at chunk 0) code spectrum of aiding entry `entry`. -1 (with a
// log line) for a satellite outside 1..32, which is not searched.
int PrepareVariables(int entry, int chunks, int chunk, TQkNcfixGrid* grid, const TQkSnapRequest* request,
                     TQkNcfixWork* work, float offset, int subBins, const TQkComplexS16* cache,
                     TQkComplexS16* cacheOut, int cacheMode);

// Correlation and accumulation of bins firstBin + 1 .. lastBin (1-based) of one entry.
void MultGoldAndIFFT(int firstBin, int lastBin, int rows, const TQkNcfixGrid& grid, TQkNcfixWork* work,
                     int entry, int chunk, int shift);

// acc[k] += (max(|I|,|Q|) + 3 min / 8) >> shift of corr[(k - u) mod 1024], saturating.
void AddCol_16(s16* acc, const TQkComplexS16* corr, int u, int shift);

// Peak search of one entry; writes at most one candidate. Returns the candidates written.
int CalcSNR16Bit(int entry, const TQkNcfixGrid& grid, TQkNcfixWork* work, int svid,
                 const TQkNcfixThresholds* thresholds, float dBAboveNoise, int cacheMode);
int CalcSNR16BitRep(int entry, const TQkNcfixGrid& grid, TQkNcfixWork* work, int svid,
                    const TQkNcfixThresholds* thresholds, float dBAboveNoise);
// Detection and measurement of one entry: appends to results when a peak is accepted. sums:
// the 16-ms magnitudes summed in each accumulator (the length over 16 ms; 0 when not known);
// rowsPerChunk: the rows of one migration-table entry (0: the code's drift is not modelled).
int CalcSNR_PlusInterpolation(int entry, const TQkNcfixGrid& grid, TQkNcfixWork* work, const TQkSnapRequest* request,
                              u16* count, TQkSatMeasurement* results, const TQkNcfixThresholds* thresholds,
                              float dBAboveNoise, int cacheMode, int sums = 0, int rowsPerChunk = 0);

// Code index (0..1024) of the peak at index of one bin's 1024 sums, interpolated between the
// samples and corrected for the peak's shape over the sums' noise level (CodePeakOffset): the
// shape of PRN svid's code (a random code's for another svid), with the correction shrunk on a
// weak peak by the count of 16-ms magnitudes in each sum (0: taken whole), the peak smeared by
// where the code sat in each row (samples; null: it stayed put).
float RangeInterpolate(int index, const s16* values, double noise, int sums = 0, int svid = 0,
                       const float* smear = nullptr, int smearCount = 0);
int Max_Indx(const s16* values, int n);

int TestExitCriteria(int chunk, int chunks, int unused);
// 1 when the exit score of the list reaches N-SLICES (logged), else 0.
int NCFixExitCriteria(u16 count, const TQkSatMeasurement* results, const TQkNcfixThresholds* thresholds);
// Sorts by SNR (largest first) and cuts the list at its exit score (5 at most below 20 slices).
void UpdateSVList(u16* count, TQkSatMeasurement* results, const TQkNcfixThresholds* thresholds);
int SV_Was_Found(int svid, u16 count, const TQkSatMeasurement* results);
// 1 when the request suits the mode, 0 (logged) otherwise.
int NCFixTestValidityInternal(const TQkSnapRequest* request, int mode, int maxMs);

// Bytes of the matrix that the one-chunk and reuse modes work on (the profile's first blocks).
u32 NcfixOneChunkMatrixBytes(const TQkNcfixThresholds* thresholds);

// The search loop: 0, or -1 when the request fails the internal check. mode: kNcfixMode*.
// thresholds are read, never written (the detection points work on a copy).
// raw holds the request's integration length of samples; profile is the matrix and
// accumulator buffer carved after work. cache (svid - 1) x 1024 spectra, cacheMode 0/1/2.
// store: the row store of the pad for the chunked mode (see NcfixPackRow), or null.
// yields: the 1-ms yield before each chunk (a worker thread of its own has nobody to yield to).
int NcFix(const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile, int* retry,
          const float* offset, int mode, const TQkNcfixThresholds* thresholds, int subBins, u16* count,
          TQkSatMeasurement* results, u8* flag, TQkComplexS16* cache, s16 cacheMode,
          const TQkNcfixRowStore* store = nullptr, bool yields = true);

// The offset passes (spare: the pad's row store, a const TQkNcfixRowStore*, or null): one NcFix for a non-zero offset, four (+1000, -1000, 0 on the reused
// matrix) for 0.0. 1, or the search loop's error (-1) as soon as a pass fails.
int NCFixProcessChunk(void* context, const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile,
                      TQkNcfixThresholds* thresholds, void* spare, int subBins, u16* count,
                      TQkSatMeasurement* results, u8* flag, float* offset, int mode, TQkComplexS16* cache,
                      s16 cacheMode);
