// The subframe-decoding state of the unaided cold start: what the frame jobs know per
// satellite about its bit edge, its HOW position and TLM word, the repeated-HOW merge state,
// which of subframes 1-3 are in hand, the bit buffers of the running job and the counters the
// first position reads. Bit b of a mask is satellite b + 1; arrays are indexed by svid - 1.
// The masks that "_FM_" changes too (sync and initial-position satellite masks) change by
// atomic bit operations (QkAgpsWordOr / QkAgpsWordClear).
// Records: TQkFrameStore.
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "records/first_fix_records.h"
#include "records/nav_decode_records.h"

inline constexpr int kQkFrameSats = 32;

struct TQkFrameStore {
  u32 bitSyncMask;                    // satellites with a bit-sync record
  f32 expectedMs[kQkFrameSats];       // bit edge of the record, ms 0..20
  s32 roundedEdge[kQkFrameSats];      // the edge rounded to the nearest ms
  TQkAgpsTime syncTimes[kQkFrameSats];  // snap start of the strip the record came from
  u32 howFoundMask;                   // the HOW position in the bits is known
  s16 howOffset[kQkFrameSats];        // bit index of the subframe start in the current job's bits
  u32 timeSyncHowMask;                // HOW found by a time-sync strip job
  u32 tlmWord[kQkFrameSats];          // 0 while unknown
  TQkHowMergeStore howMerge[kQkFrameSats];
  u32 frameMask[3];                   // bit set: subframe k + 1 received consistently
  u8 downloadedCount;                 // ephemerides completed in this mode
  u8 requiredCount;                   // ephemerides the first position waits for
  u32 syncSatMask;                    // satellites whose ephemeris is stored and healthy
  u32 initialPosSatMask;              // satellites still without a first-position measurement
  u8 weekState;                       // 1 week awaited, 2 own week known with a last position
  TQkInitialPosList initialPos;       // bit edges and HOW offsets for the first position
  // Bit buffers of the running frame job (one job at a time on "JOBE"): differential bits and
  // their soft qualities, one byte per bit.
  u8* bitBuffer;
  u8* softBuffer;
  u32 bitBufferSize;
  // Spin word (common/spin_guard.h) over the initial-position entries, which the frame
  // jobs write while "_FM_" reads their frame times and the unresolved mask.
  u32 initialPosLock;
};
