// The time-of-week recovery state of the unaided cold start: the time candidates (one per
// satellite whose strip may carry a HOW), their decoded snap-start times, and the flags by
// which the flow-manager thread and the HOW jobs hand the time calculation to each other.
// The flags are shared without a lock: read and change them with std::atomic_ref.
// Records: TQkTimeCandidate, TQkTimeOfWeekState.
#pragma once
#include <cstddef>

#include "common/time.h"
#include "common/types.h"
#include "records/bit_detect.h"
#include "records/hw_time_point.h"

inline constexpr u32 kQkTimeCandidates = 4;

struct TQkTimeCandidate {
  u8 svid;            // 0: free entry
  u8 rejected;        // non-zero: the decoding skips the entry
  u8 pad[2];
  f32 dopplerOffset;  // Hz, measured minus the channel's programmed Doppler
  f32 firstBitDelta;  // ms 0..20, bit edge in the strip
  TQkAgpsTime snapStart;  // decoded GPS time of the snap start (week 0)
  u16 blocks;         // blocks cut into the satellite's strip
  s16 bitOffset;      // bit index of the subframe start in the strip; -1 none
  u8 reserved[8];
};
static_assert(sizeof(TQkTimeCandidate) == 36);
static_assert(offsetof(TQkTimeCandidate, dopplerOffset) == 4 &&
              offsetof(TQkTimeCandidate, snapStart) == 12 &&
              offsetof(TQkTimeCandidate, blocks) == 24 &&
              offsetof(TQkTimeCandidate, bitOffset) == 26);

struct TQkTimeOfWeekState {
  u16 blockIndex;
  u16 blockCount;            // lowered by the HOW job that shortens the snap
  u16 blocksAvailable;       // strip blocks the time decoding may read
  u16 lastBlockDetectionMs;  // 512, or 128 for a snap cut early in its last block
  u8 howFound;
  u8 subframeIndex;          // (seconds of week mod 30) / 6 of the found HOW
  u8 earlyHow;               // HOW at a bit offset of 4 or less: the strips are dropped
  u8 subframeJobsAllowed;
  s16 firstHowBitOffset;     // -1 none
  u8 timePending;            // taken by exchange(0): whoever clears it calculates the time
  u8 timeAnalysed;
  u8 timeSynchronised;
  u8 snapCancelled;
  u32 cancelWait;            // ms; non-zero once a cancel or shortening was issued
  u32 candidateIndex;
  TQkTimeCandidate candidates[kQkTimeCandidates];
  double results[kQkTimeCandidates];  // seconds of week of the decoded snap starts
  u32 resultCount;
  u32 decodedMask;           // satellites whose HOW gave a time (bit svid - 1)
  s32 correctionSeconds;     // the change made to the engine clock
  s32 correctionNs;
  TQkHwTimePoint calibration;  // snap start's tick count with its decoded GPS time
  u32 reprocessingStage;
  // The time calculation's work pad (the flow manager's, or that of the HOW job running it)
  // and the bits detected on the current candidate.
  u8* timePad;
  u32 timePadSize;
  s32 detectedBits;
  // The bit-detection request of the older decoding steps (RemoveDeltaForFirstBit,
  // DetectingTheBits): samples from the first bit edge of the candidate's strip, and that
  // edge (ms) in the strip.
  TQkBitDetectParams bitRequest;
  s32 bitRequestDelta;
};
