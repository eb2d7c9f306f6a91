// The non-coherent detector of the tracking engine (STC_NC): for satellites whose code phase
// and Doppler are predicted, short blocks of each range gate's rows are Fourier-transformed,
// their bin powers summed block after block into a gate x Doppler matrix, and at growing
// integration lengths the matrix peak is compared with the noise of the reference channel.
// Strong satellites finish at the first check, weak ones use the whole snap. Rows of 2 or 4 ms
// take the block path below; rows of 1 ms the per-satellite path (SpStcNc).
#pragma once
#include "common/gps_constants.h"
#include "common/time.h"
#include "common/types.h"
#include "dsp/complex_types.h"
#include "records/snap_request.h"

struct TQkSatMeasurement;
struct TQkNcfixThresholds;

inline constexpr u32 kQkStcNcMemSize = 51600;
inline constexpr int kQkStcNcBlockWord = 100;    // the gate block, the FFT output, the matrix
inline constexpr int kQkStcNcCopyWord = 6500;    // the matrix copy kept during a check
inline constexpr int kQkStcNcResultSlots = 33;   // entries reset at the start of a call
inline constexpr int kQkStcNcChecks = 7;         // check-table entries of the 1-ms path

// Range-rate terms: L1 cycles per metre, negated (a Doppler in Hz divided by it is the range
// rate in m/s), the whole metres per chip of the code-phase step and the exact chip length of
// the fine window search.
inline constexpr double kQkStcCyclesPerMetre = -kQkL1Hz / kQkSpeedOfLight;
inline constexpr double kQkStcMetresPerChip = 293.0;
inline constexpr double kQkStcMetresPerChipFine = kQkCaChipMetres;

u32 STCNC_MemSize();
int SP_STC_NC_init();

// Detects the satellites of records 0 .. channels - 2 (record channels - 1 is the noise
// reference) in ms milliseconds of range-gate data. count and results (33 entries) receive one
// entry per satellite reported; usedMs the longest integration among them. thresholds points
// at the NCFIX thresholds with the tracking thresholds directly behind (its STC-NC-SNR keeps
// the last threshold used). 0; -1 for invalid arguments (results and count untouched); -108
// for a work pad below STCNC_MemSize(); on the 1-ms path a satellite's hard error.
int STC_NC(u32 gates, u16* count, TQkSatMeasurement* results, TQkSnapChannel* records,
           u16 channels, u16 hwChannels, const u8* data, int ms, int singleCheckMs, int bitSync,
           int mode, void* work, u32 workSize, TQkNcfixThresholds* thresholds,
           TQkAgpsTime snapTime, s16 migrationStart, s16 flags, u16* usedMs);

// The check of the block path after a block: 0 when the satellite is finished (an entry was
// appended to results), 1 to integrate further.
int CalSV_SNR_Code_Doppler(s32* work, int overflowCount, int ms, u32 gates, int fftLength,
                           double noise, const TQkSnapChannel* records, int index,
                           float threshold, float margin, int mode, int bitSync,
                           int snapBitOffset, int samplesPerBlock, u16 channels, const u8* data,
                           TQkSatMeasurement* results, u16* count, s16 migrationStart, s16 flags,
                           TQkNcfixThresholds* thresholds);

// Unpacks samples rows of gate g of satellite index from row startSample into the block words
// of work (x 64, zero up to fftLength), scaled for the second hardware channel of 30 gates.
// Returns the samples whose |I| or |Q| exceeds the OVER-FLOW level.
int Unpack_SV(int index, u32 gates, int fftLength, int block, int samples,
              const TQkSnapChannel* records, u16 channels, u16 hwChannels, const u8* data,
              int bitSync, int mode, s32* work, const TQkNcfixThresholds* thresholds,
              int startSample, u32 gate);

// Peak of a matrix of gates rows x fftLength bins at work word 100 + 2 x fftLength: rows by
// gate, bins increasing, the first of equal maxima.
void FindMax_NC(int* gateOut, int* binOut, u32* maxOut, u32 gates, int fftLength, const s32* work);
// Sub-cell offsets of a peak from the fourth roots of the powers (0 on a flat or edge gate).
// The gate offset is corrected for the range gates' triangle peak (dsp/code_peak.h) on the
// noise power of one cell, the code's smear over the sum (chips) and the blocks summed.
float RangeInterpolate_NC(int gate, int bin, u32 gates, const s32* work, int fftLength,
                          double noisePower = 0.0, double smearChips = 0.0, int blocks = 1);
float DopplerInterpolate_NC(int gate, int bin, u32 gates, int fftLength, const s32* work);
// Every one of the 2 x fftLength values times 2^d (d >= 0) or divided by 2^-d (truncating).
int CorrectScaleFactorDblRangeGate(TQkComplexS16* samples, int d, int fftLength);
// Mean window displacement in chips over ms milliseconds from start (the chip moved the window
// one gate every |step| ms, towards lower code phase for a positive step); flag 1 adds the
// moves before the snap start. Returns 1.
int RangeMigrationCorrectionII(s16 step, s16 start, int ms, int flag, float* out);
// Power-weighted centre time (ms) of up to four segments of bits, each searched on the three
// gates around the drifting start gate (rows of 2 ms).
int StcNC_FineRangeMigration(s32* work, const u8* data, u32 rowStride, int bits, int mode,
                             int startOffsetMs, float startGate, float dopplerHz, u32 gates,
                             float* timeOut);
// Milliseconds from the snap start to the next 20-ms boundary of GPS time, 1..20.
int Bit_start_Offset_msec(TQkAgpsTime time);

// The block plan of the 1-ms path.
struct TQkStcNcPlan {
  u32 gates;
  int mode;
  int samplesPerBlock;
  int decimatedSamples;
  int fftLength;
  int blocks;
  int snapBitOffset;
  int log2Fft;
  int powerQ;            // 22 - log2Fft
  int flags;             // bit 0 bitSync, bit 1 the flags argument was non-zero
  u16 channels;
  u16 hwChannels;
  s16 migrationStart;
  int decimation;
  int checks[kQkStcNcChecks];
  const u32* overFlow;   // the OVER-FLOW field
  const TQkNcfixThresholds* thresholds;
};

// The 1-ms path of STC_NC.
int SpStcNc(TQkSatMeasurement* results, u16* count, u32 gates, TQkSnapChannel* records,
            u16 channels, u16 hwChannels, const u8* data, int ms, int singleCheckMs, int bitSync,
            int mode, void* work, u32 workSize, TQkNcfixThresholds* thresholds,
            TQkAgpsTime snapTime, s16 migrationStart, s16 flags, u16* usedMs, int decimation);
// One satellite of the 1-ms path: 0 when reported (detected or refused for overflow) with the
// entry in *result and its integration in *usedMs, -27 when not detected.
int StcNcSingleSatellite(TQkSatMeasurement* result, u16* usedMs, const TQkStcNcPlan* plan,
                         const TQkSnapChannel* record, int index, const u8* data, double noise,
                         s32* work);
// Unpacks one gate block of the 1-ms path into out; *overflowCount gets its overflow samples.
int StcNcUnpack(TQkComplexS16* out, int* overflowCount, const TQkStcNcPlan* plan,
                const TQkSnapChannel* record, const u8* data, int index, int startSample, u32 gate);
