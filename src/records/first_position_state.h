// The unaided cold start's first-position state: the four job-17 records, the position, clock
// bias and drift the job stores for the hand-over, and the masks and mode words the job and
// the hand-over share. Written by the job on "JOBE" without a lock (but the FM state bits and
// the masks, which change by atomic bit operations) and read by the states on "_FM_".
// Records: TQkInitialPosJobSlot, TQkFirstPositionInputs, TQkFirstPositionState.
#pragma once
#include <cstddef>

#include "common/jobs_executor.h"
#include "common/time.h"
#include "common/types.h"
#include "records/geodesy_records.h"
#include "records/first_fix_records.h"
#include "records/raw_results.h"

inline constexpr u32 kQkInitialPosJobType = 17;
inline constexpr u32 kQkInitialPosJobSlots = 4;

// One first-position job: free while its descriptor state is 0.
struct TQkInitialPosJobSlot {
  TQkJobDescriptor job;
  TQkRawResults raw;  // the measurements the job works on
};
static_assert(offsetof(TQkInitialPosJobSlot, raw) == sizeof(TQkJobDescriptor));

// What the frame jobs give the first position (pointers into their store; arrays by
// svid - 1, 32 entries): the initial-position list, the bit edge (ms) and the
// synchronisation time of each satellite, and the downloaded-ephemeris count. The sync
// satellite mask, the required-ephemeris count and the initial-position satellite mask are
// the frame store's own (records/frame_store.h).
struct TQkFirstPositionInputs {
  TQkInitialPosList* list;
  const float* expectedMs;
  TQkAgpsTime* syncTimes;
  const u8* downloadedCount;
};

// Altitude mode words of the first position and the navigation that follows it.
inline constexpr s32 kQkAltitudeModeFree = 1;
inline constexpr s32 kQkAltitudeModeHeld = 2;
inline constexpr s32 kQkAltitudeModeTerrain = 4;

inline constexpr u32 kQkFixRecordsMax = 255;
inline constexpr u32 kQkFixRecordBytes = 12 * sizeof(double);

struct TQkFirstPositionState {
  TQkInitialPosJobSlot jobs[kQkInitialPosJobSlots];
  u8 elevationMaskDeg;       // configured mask of the first fix
  u8 elevationMaskInUse;     // deg: the configured one, or 0 on the retry
  // The stored first position.
  s32 clockBiasMs;           // whole ms of the clock bias
  s32 clockBiasNs;           // the remainder
  double driftChange;        // ppm, to be added to the oscillator estimate
  TQkEcef position;          // m
  u8 lastPositionSource;     // 3: the first-position job; 2: the history fit
  TQkAgpsTime lastPositionTime;
  s32 altitudeMode;          // kQkAltitudeMode*
  s32 state;                 // 1 once a job has finished
  u32 validEphemerisMask;    // accumulated: satellites accepted with valid ephemeris
  u32 satelliteMask;         // satellites the job could not resolve or used (bit svid - 1)
  u8 downloadedAtFix;        // downloaded-ephemeris count when the position was stored
  // The hand-over.
  u32 orbitDataCount;        // max(ephemeris-aided, long-term-aided) satellites
  u8 aidedMeasured;          // sync-mask satellites among the saved best-snap measurements
  u8 firstFixFailed;
  u8 handOverRequested;      // the first-position hand-over byte asked of the configuration
  u8 largeDriftStep;
  u8 driftChanged;           // the oscillator estimate moved
  u8 clockBiasValid;         // the stored clock bias has been applied
  u8 handOverActive;         // the configuration's active hand-over byte
  TQkEcef handedOver;        // the position the hot start starts from
  TQkAgpsTime downloadStart; // the 900 s of the sky download count from it
  // The first navigation fix.
  s32 timeUncertainty;       // 125000 while the fix is computed, 500 after a good one
  s32 altitudeRequest;       // altitude-aiding request after the fix (1 or 2)
  u8 timeSet;                // the engine clock was set from the fix
  u8 trackingPadAttach;      // 1: a good fix hands the work pad to the tracking navigation
  TQkAgpsTime lastFixTime;   // time of the last history entry that gave a fix
  // The stored position's horizontal 1-sigma error (m; -1 when the job had none): the first
  // published fix carries it when its own navigation gives none.
  double errorEstimate;
  // A failed attempt is tried again on the next tracking snap's measurements, on the strips
  // and ephemerides in hand: the job asks (retryWanted, with the failed snap's time), the
  // download's tracking machine posts the retry; each job posted after a subframe or bit-sync
  // snap allows kQkFirstPositionRetries of them.
  u8 retryWanted;
  u8 retriesLeft;
  TQkAgpsTime retrySnapTime;
  // Fix records of the history fit (TQkFixHistoryEntry of position/fix_prediction.h: twelve
  // doubles), one per history entry; the history holds at most 255.
  alignas(double) u8 fixRecords[kQkFixRecordsMax * kQkFixRecordBytes];
  // Set by the job when the satellites in hand failed on their geometry (a fix too poorly
  // conditioned, or its DOPs over the limits): the download then goes on looking for more.
  u8 geometryFailed;
};
