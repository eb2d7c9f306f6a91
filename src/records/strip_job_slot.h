// The strip job slots of the engine context: 18 records in which the flow-manager thread cuts
// one satellite's strip of a snap and hands it to a job executor. A slot changes hands by its
// descriptor's state byte: 0 free, 1 reserved while "_FM_" fills it, 2 queued, 3 running; a
// queued or running slot belongs to the executor. Download strips, find-HOW and frame strips
// of the cold start, the verify-HOW strips and the correlation strips of the tracking modes
// all use the same record; each job reads only the members of its kind.
// Records: TQkStripJobSlot.
#pragma once
#include <cstddef>

#include "common/jobs_executor.h"
#include "common/time.h"
#include "common/types.h"

inline constexpr u32 kQkStripJobSlots = 18;
// Strip area: 104 blocks of 512 bytes (2 bytes a millisecond of I and Q, or 26,624 s16 gate
// values of a correlation strip).
inline constexpr u32 kQkStripBlockBytes = 512;
inline constexpr u32 kQkStripBlocks = 104;
inline constexpr u32 kQkStripBytes = kQkStripBlockBytes * kQkStripBlocks;
inline constexpr u32 kQkStripGateValues = kQkStripBytes / 2;

struct TQkStripJobSlot {
  TQkJobDescriptor job;      // type, priority, state (EQkJobState), cancel byte
  u8 svid;                   // satellite of the strip
  u8 kind;                   // subframe index 0..4, or the job type of tracking strips
  u8 page;                   // almanac page 1..25 at the snap (almanac strips)
  u8 detected;               // the satellite was detected in the snap
  u16 blockCount;            // blocks filled
  u8 earlyDetections;        // detections in the snap's first six blocks
  u8 strongBlocks;           // strong blocks of a verify-HOW strip
  TQkAgpsTime snapTime;      // snap start of the first block (time tag)
  union {
    s8 iq[kQkStripBytes];    // signed 8-bit I and Q per ms; block k at byte 512 x k
    s16 gates[kQkStripGateValues];  // correlation strip: 3 gates per row
  } strip;
  f32 range;                 // m, predicted range at the snap
  f32 dopplerOffset;         // Hz, measured minus the channel's Doppler at the first block
  TQkAgpsTime firstDetection;  // block start of the first detection (relative to snapTime)
  u32 modeWord;              // the tracking modes' per-satellite word
  s32 msOffset;              // ms of the subframe snap inside a find-HOW strip
  f32 subMsOffset;           // ms
  f32 codePhase;             // chips, last measurement
  f32 doppler;               // Hz, last measurement
  f32 snr;                   // dB
  u32 snapLength;            // ms
};
static_assert(sizeof(TQkStripJobSlot) == 53332);
static_assert(offsetof(TQkStripJobSlot, svid) == 16 && offsetof(TQkStripJobSlot, kind) == 17 &&
              offsetof(TQkStripJobSlot, page) == 18 &&
              offsetof(TQkStripJobSlot, blockCount) == 20);
static_assert(offsetof(TQkStripJobSlot, snapTime) == 24 && offsetof(TQkStripJobSlot, strip) == 36);
static_assert(offsetof(TQkStripJobSlot, range) == 36 + kQkStripBytes &&
              offsetof(TQkStripJobSlot, dopplerOffset) == 40 + kQkStripBytes);
