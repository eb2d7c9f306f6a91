// The state of the cold start's earlier download, first-fix and time-of-week states (the set
// no mode machine runs: coldstart/earlier_*.h, two_pass_detect.h): their counters and mode
// bytes, the block index and block of the per-block find-HOW states, the per-satellite
// Doppler offsets and the bit stores of the time candidates. Bit b of a mask is satellite
// b + 1; per-satellite arrays are indexed by svid - 1.
// The saved best snap, the DOP-limit level and the no-last-position byte are the live
// modes' (modeSteps.bestResults, furtherSnaps, lastPositionMissing).
// Records: TQkEarlierColdStartState.
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "records/time_of_week_state.h"

// Samples (s16, one complex correlator value each) a time candidate's bit store holds.
inline constexpr u32 kQkBitStoreSamples = 0x6800;

struct TQkEarlierColdStartState {
  // Download and first fix.
  u8 failedSearchCount;   // NCFIX searches or pre-sync snaps that found too little
  u8 bestSnapCheck;       // 1: the saved best snap holds < 3 valid-ephemeris satellites
  u8 trackingOnly;        // the snap-type request mask asks for the tracking snap alone
  u8 verification;        // 1: the searches run hypothesis verification
  u8 downloadedCopy;      // downloaded-ephemeris count at the last first position
  u8 takeHandedOver;      // configuration: take the handed-over position as the first one
  u8 modeCounter;         // the mode counter cleared by a stored first position
  u8 timeSyncSearch;      // the additional search carries the time-sync mark
  u8 ncfixPosted;         // a time-sync search was posted
  u32 initialPosFrameMask[3];  // per frame k: satellites whose first-position strip is old
  // Time of week.
  u16 blockIndex;              // block of the find-HOW snap being handled
  const u8* blockPointer;      // correlator data of the block last waited for
  f32 dopplerOffset[32];       // Hz, measured minus channel Doppler on block 0
  u8 aidedDetectionFound;      // the aided detection pass found satellites
  u8 reprocess;                // the reprocessing length is to be applied
  // Bit stores of time candidates 0..3 (null: not provided). QkEarlierBitStoresAttach points
  // them at the arrays below.
  s16* bitStore[kQkTimeCandidates];
  s16 bitStoreSamples[kQkTimeCandidates][kQkBitStoreSamples];
};
