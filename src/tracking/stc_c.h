// The coherent detector of the tracking engine (STC_C): the predicted navigation-data bits of
// each satellite are wiped off its per-row gate values, so that up to 512 ms (or blocks of
// 400 ms) are Fourier-transformed as one coherent block per gate; the block powers are summed
// into a gate x Doppler matrix that is searched once against 11.5 dB (snaps up to 1199 ms) or
// 8.25 dB. Satellites it does not find can leave their spectra in a coherent matrix set for the
// very-weak-signal search. Rows of 2 or 4 ms take the block path, rows of 1 ms the adaptive
// per-satellite path (SpStcC).
#pragma once
#include "common/types.h"
#include "dsp/complex_types.h"
#include "records/coherent_matrix_set.h"
#include "records/snap_request.h"

struct TQkSatMeasurement;
struct TQkNcfixThresholds;

inline constexpr u32 kQkStcCMainBytes = 206028;
inline constexpr u32 kQkStcCMemSize = 206032;
inline constexpr u32 kQkStcMemSize = 416656;
inline constexpr int kQkStcCSeriesRow = 512;     // complex samples per gate of one block
inline constexpr s16 kQkStcNoMigration = 32767;  // the chip did not move the window

u32 STC_C_MemSize();
// The figure engine start-up takes into the size of the shared work pad: the migration-opening
// block plus 210826, rounded up to 8 (416656). It leaves out the spectrum copy (G x 4096), so a
// call needs StcCWorkSize; the engine's pad, sized by larger modules, holds that.
u32 STC_MemSize();
// What one STC_C call carves from its work: every block with its rounding to 8.
u32 StcCWorkSize(u32 gates, u32 channels);

// Detects the satellites of records 0 .. channels - 1 (svid 0: not in use) coherently in ms of
// range-gate data (G gates, P = mode ms per row, rows of hwChannels channels). count and results
// receive the detections (kind 1); thresholds: the NCFIX thresholds with the tracking
// thresholds behind. bitShift is taken off every record's bit-edge offset while its satellite
// runs; startFlag 1 also takes off the window displacement before the snap start
// (migrationStart). matrixSet (may be null) receives the 9 x 61 windows of the satellites not
// found, for 400-ms blocks. The last satellite's result (0 or its negative code); -1 for
// invalid arguments, no record in use or no data bits on the first one ("x12"); the work pad's
// code when it is short; rows of 1 ms: the result of SpStcC.
int STC_C(u32 gates, u16* count, TQkSatMeasurement* results, TQkSnapChannel* records, u16 channels,
          u16 hwChannels, const u8* data, int ms, int mode, void* work, u32 workSize,
          TQkNcfixThresholds* thresholds, s16 bitShift, s16 migrationStart, s16 startFlag,
          s16 reserved, TQkCoherentMatrixSet* matrixSet);

// 11.5 dB up to 1199 ms, 8.25 dB above.
float C_Threshold(int ms);

// The block plan of a coherent call.
struct TQkStcCPlan {
  int blocks;
  int blockMs;
  int rowsPerBlock;
  int fftLength;       // 2N'
  int log2Fft;
  int samplesPerBit;   // 20 / P
  float threshold;     // dB
};
// 0; -1 for ms or mode outside the detector's ranges.
int StcCPlan(TQkStcCPlan* plan, int ms, int mode);

// Per-sample wipe-off bits of record index for ms of P-ms samples: 0 before the bit edge, then
// each predicted bit (1, -1, 0) for samplesPerBit samples, 0 once the bits run out.
void Collect_Data_Bits_C(int index, int ms, const TQkSnapChannel* records, s8* bitsOut, int mode,
                         int samplesPerBit);

// Code-phase correction (chips) for the window displacement before the snap start:
// 0.5 x sign(step) x (start / |step|) with flag 1, else 0; a step of 0 is taken as 1 ("a16S").
// Returns 1.
int RangeMigrationCorrectionII_C(s16 step, s16 start, int ms, int length, int flag, float* out);

// Peak of a gates x bins matrix (rows rowLength apart): the first strict maximum by gate then bin,
// and the mean cell outside the three rows around it and the five bins around it.
void FindMax_C(double* noiseOut, int* gateOut, int* binOut, u32* maxOut, int gates, const u32* matrix,
               int bins, int rowLength);
// Mean of the cells above 0 once the three rows and five bins around the peak are zeroed (1.0
// when none are left); the matrix is changed.
float NoiseClaculate_C(int bins, int gate, int bin, int gates, u32* matrix, int rowLength);

// ---- rows of 1 ms ----------------------------------------------------------------------------

// The adaptive path, one satellite after the other: blocks of up to 512 ms (or ms / 400 blocks),
// each searched alone against threshold 1 and added onto the first block's rows (the code drift
// and the window moves between the blocks taken out) for a final search against threshold 2.
// 256..512-ms snaps of more than ten bits and fewer than 16 gates take two half blocks. Rows of
// C x G x 2 bytes. 0 (count entries); -1 for invalid arguments (the bit-edge offset logged
// "a16O"); the work pad's code; a satellite's hard error.
int SpStcC(TQkSatMeasurement* results, u16* count, const u8* data, TQkSnapChannel* records,
           TQkNcfixThresholds* thresholds, u32 gates, u16 channels, u16 hwChannels, int ms, int mode, s16 bitShift,
           s16 migrationStart, s16 startFlag, s16 reserved, void* work, u32 workSize);
u32 SpStcCWorkSize(u32 gates);
// Realigns one block of 1-ms gate series (rows of 1024 complex samples, `samples` used, room for
// gates + 13 rows) for the window moves inside it, as OpenRangeMigrationOfGL_forSTC does for the
// 2-ms series. 0 with *extraOut = sign(step) x moves; -6 ("a16L") beyond 14 segments; -3 for a
// work area below 205824 bytes; -1 for bad arguments.
int GlueLogicCodeTrackingRevert(int* extraOut, TQkComplexS16* series, int blockMs, int samples, int gates,
                                int blockIndex, s16 step, s16 start, void* work, u32 workSize);
