// Records of the first fix without a prior position: the initial-position list that the time
// recovery of the cold-start and hot-start modes fills (per satellite up to three timing frames:
// bit count, time within the 20-ms bit, code phase, Doppler, frame time), the timing table and
// the measurement database the fix works on, its quality record and the result record.
// Layouts carry no pointers except the solver's matrix handles, laid out in the database's own
// storage.
#pragma once
#include <cstddef>

#include "common/time.h"
#include "common/types.h"
#include "dsp/matrix.h"
#include "records/geodesy_records.h"

inline constexpr int kQkInitialPosEntries = 18;
inline constexpr int kQkInitialPosFrames = 3;
inline constexpr int kQkFirstFixRows = 9;        // timing rows (and range-residual scratch)
inline constexpr int kQkFirstFixDbEntries = 33;  // one per measurement of a snap
inline constexpr int kQkFirstFixMaxSolve = 15;   // more database entries end the fix
inline constexpr int kQkFirstFixMatrixRows = kQkFirstFixMaxSolve + 1;  // satellites + Earth
inline constexpr int kQkFirstFixUnknowns = 4;    // x, y, z, clock

// Mode words of the list.
inline constexpr s32 kQkInitialPosThreeFrames = 0;  // hot start: three frames, averaged
inline constexpr s32 kQkInitialPosOneFrame = 1;     // unaided cold start: one frame

// One timing measurement of a satellite.
struct TQkInitialPosFrame {
  TQkAgpsTime firstTime;  // first time tag (not read by the fix)
  TQkAgpsTime frameTime;  // GPS time of this frame's measurement
  s16 bitCount;           // whole 20-ms bits within the 600-ms window
  float timeInBit;        // ms
  float doppler;          // Hz
  float codePhase;        // chips (delay of the code epoch)
  float totalTime;        // ms: 20 x bitCount + timeInBit
  s32 score;
  u8 valid;
};

struct TQkInitialPosEntry {
  u8 svid;   // 0: empty slot
  u8 valid;  // non-zero: usable (writers OR in one bit per filled frame)
  TQkInitialPosFrame frames[kQkInitialPosFrames];
};

struct TQkInitialPosList {
  u8 count;            // entries in use
  s32 mode;            // kQkInitialPosOneFrame or kQkInitialPosThreeFrames
  u32 unresolvedMask;  // bit svid - 1: pseudorange could not be resolved
  TQkInitialPosEntry entries[kQkInitialPosEntries];
};

// One satellite's frames, moved to the reference time of the fix.
struct TQkFirstFixTimingRow {
  double relativeTime[kQkInitialPosFrames];  // s, frame time - reference time (<= 0)
  double frameTime[kQkInitialPosFrames];     // s of week
  float codePhase[kQkInitialPosFrames];      // chips
  float codePhaseAtRef[kQkInitialPosFrames];
  float doppler[kQkInitialPosFrames];        // Hz
  float timeInBit[kQkInitialPosFrames];      // ms
  float timeInBitAtRef[kQkInitialPosFrames];
  float totalTime[kQkInitialPosFrames];      // ms (moved in place, one-frame path only)
  s16 valid;                                 // 1 usable, 0 rejected
  s16 svid;
};

struct TQkFirstFixTimingTable {
  TQkFirstFixTimingRow rows[kQkFirstFixRows];
  double rangeResidual[kQkFirstFixRows];  // scratch of the coarse search
  u16 rowCount;
};

struct TQkFirstFixSat {
  s32 svid;
  s32 used;                   // 1 when filled from a usable timing row
  float snr;                  // dB
  float codePhase;            // chips
  float doppler;              // Hz
  double pseudorange;         // m, free of the 1-ms ambiguity (600-ms window)
  double clockCorrection;     // s, satellite clock
  TQkEcef position;           // m
  TQkEcef velocity;           // m/s
  double predicted;           // m, geometric distance - c x clock correction
  double full;                // m, completed pseudorange
  double dopplerConsistency;  // m/s, Doppler x wavelength + range rate
};

struct TQkFirstFixQuality {
  double meanConsistency;  // m/s
  double stdConsistency;   // m/s, divisor n
  double distance;         // m, final to coarse position
  double rangeStd;         // m, range-residual standard deviation
  TQkEcef position;        // final position
  s32 count;
  s32 accepted;
  double height;           // m above the ellipsoid
};

// The solver's matrices (1-based, laid out by dmatrix2 in the database's storage).
struct TQkFirstFixMatrices {
  TQkDMatrix H;    // rows x 4
  TQkDMatrix W;    // rows x rows
  TQkDMatrix Y;    // rows x 1
  TQkDMatrix Ht;   // 4 x rows
  TQkDMatrix HtW;  // 4 x rows
  TQkDMatrix N;    // 4 x 4, inverted in place
  TQkDMatrix b;    // 4 x 1, becomes the step
};

inline constexpr u32 kQkFirstFixMatrixBytes =
    QkDMatrix2Size(kQkFirstFixMatrixRows, kQkFirstFixUnknowns) +
    QkDMatrix2Size(kQkFirstFixMatrixRows, kQkFirstFixMatrixRows) +
    QkDMatrix2Size(kQkFirstFixMatrixRows, 1) +
    2 * QkDMatrix2Size(kQkFirstFixUnknowns, kQkFirstFixMatrixRows) +
    QkDMatrix2Size(kQkFirstFixUnknowns, kQkFirstFixUnknowns) +
    QkDMatrix2Size(kQkFirstFixUnknowns, 1);

struct TQkFirstFixDb {
  s32 count;
  TQkFirstFixSat sats[kQkFirstFixDbEntries];
  TQkFirstFixMatrices matrices;
  double clockOffset;  // m, common offset of the pseudorange completion
  u8 inUse;            // 1 while the database build runs
  TQkFirstFixQuality quality;
  alignas(8) u8 storage[kQkFirstFixMatrixBytes];
};

// Result status.
inline constexpr s32 kQkFirstFixAccepted = 0;
inline constexpr s32 kQkFirstFixRejected = 2;

struct TQkFirstFixResult {
  s32 status;             // kQkFirstFixAccepted or kQkFirstFixRejected
  TQkAgpsTime fixTime;    // snap time of the measurements
  double reserved0[3];
  TQkEcef position;       // m
  double reserved1[4];
  double clockBias;       // the solver's clock term in m; s after an accepted report
  double drift;           // Hz (accepted fixes)
  double errorEstimate;   // m
  double rangeStd;        // m
  u16 count;              // satellites in the solution
  u8 reserved2;
  u8 svids[kQkFirstFixDbEntries];
};
static_assert(offsetof(TQkFirstFixResult, fixTime) == 4);
static_assert(offsetof(TQkFirstFixResult, position) == 40);
static_assert(offsetof(TQkFirstFixResult, clockBias) == 96);
static_assert(offsetof(TQkFirstFixResult, count) == 128);
static_assert(offsetof(TQkFirstFixResult, svids) == 131);

// Error-flag word of the first fix.
inline constexpr u32 kQkFirstFixErrGeometry = 1;      // "gdop failure"
inline constexpr u32 kQkFirstFixErrEphemeris = 2;     // "failed not enough ephemeris"
inline constexpr u32 kQkFirstFixErrPreparation = 4;   // "preprae parameters failure"
inline constexpr u32 kQkFirstFixErrRePrediction = 8;  // re-prediction at the fix failed
