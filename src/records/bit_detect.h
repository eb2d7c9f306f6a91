// The input and output records of navigation-bit detection on one satellite strip: what the
// frame and subframe jobs, the verify-HOW decoding and the cold-start modes hand the detector,
// and the bits with their soft qualities it hands back.
#pragma once
#include <cstddef>
#include "common/types.h"

// One strip to detect: signed 8-bit (I, Q) pairs starting at a data-bit edge.
struct TQkBitDetectParams {
  const u8* strip;
  s32 samples;        // N
  float frequencyHz;  // residual carrier of the strip
  s32 samplesPerBit;  // S: 20 for 1-ms samples, 10 for 2-ms samples
};
// 16 bytes with 4-byte pointers; natural layout on 64-bit hosts.
static_assert(sizeof(void*) != 4 || sizeof(TQkBitDetectParams) == 16);
static_assert(offsetof(TQkBitDetectParams, samples) == sizeof(void*));

struct TQkBitDetectOutput {
  u8 flag;        // 1: bits written in the layout asked for; 0: initialisation failed
  u8 pad[3];
  u8* bits;       // one differential bit per entry (caller-owned; carved from the work when null)
  s8* qualities;  // soft quality per entry, 0 (none) .. 120
  u32 untouched;
  u16 count;
  u16 pad2;
};
static_assert(sizeof(void*) != 4 || sizeof(TQkBitDetectOutput) == 20);
static_assert(offsetof(TQkBitDetectOutput, bits) == sizeof(void*));
