// The current snap request: what a mode asks of the receiver for its next capture (mode,
// lengths, start and grid, drift, aiding, wipe-off, raw and correlation settings, channels)
// and the scheduled-snap table. The first member of the engine context; the hardware reads
// it to start, wait for and cancel a snap. Records: TQkSnapRequest, TQkCorrChannel.
#pragma once
#include "common/types.h"
#include "engine/aiding_list.h"
#include "hardware/hw_time.h"

inline constexpr u32 kQkSnapChannels = 16;
inline constexpr u32 kQkScheduledSnaps = 11;
inline constexpr u32 kQkSnapTypeEnd = 11;  // ends the scheduled-snap table

enum EQkCaptureMode : u8 {
  QK_CAPTURE_RAW = 0,
  QK_CAPTURE_CORRELATION = 1,
};

// One correlation channel as the aiding callbacks set it.
struct TQkCorrChannel {
  u32 satellite;       // satellite number in the low byte
  f32 doppler;         // Hz
  f64 codePhase;       // chips
  s16 rangeMigration;  // signed half-range count; 0x7fff none
  s16 delay;           // ms, -19..19
  u32 wipeBits[2];
  u32 normalisation;   // 3-bit value, read back after each block when asked
  u32 ncoStep;         // 24-bit code NCO step
  u8 flag;
  u32 tracking;
};

struct TQkScheduledSnaps {
  u32 type[kQkScheduledSnaps];
  TQkHwTimePoint start[kQkScheduledSnaps];
  u32 timeToSnap[kQkScheduledSnaps];
  u32 typeCopy[kQkScheduledSnaps];
  u8 gridPeriod[kQkScheduledSnaps];
  f64 gridOffset[kQkScheduledSnaps];
};

struct TQkSnapRequest {
  u8 captureMode;
  u32 snapMs;
  u32 blockMs;  // 0: one block
  u16 requestedMs;
  u32 snapPeriodMs;
  TQkHwTimePoint snapStart;
  u8 gridPeriod;  // tenths of a second
  f32 gridOffset;  // s
  f32 tcxoDrift;   // ppm
  f32 driftOffset;  // ppm
  TQkAidingList aiding;
  TQkAidingList searchAiding;
  u32 wipeOffState;
  u32 agcTimeMs;
  u8 wipeOffBits[64];
  u8 sampleFormat;   // raw: bits per I and Q (1 or 2)
  u8 normalisation;  // correlation: read the channels' normalisation back
  u16 sampleRate;    // raw: samples per ms; correlation: low byte A, high byte B
  u16 channels;
  u16 detectorChannels;
  TQkCorrChannel channel[kQkSnapChannels];
  u8 noiseReferenceSatellite;
  u32 snapBuffer;    // offset of the current block in the snap buffer
  u32 secondBuffer;
  u32 timeToSnapMs;
  TQkScheduledSnaps scheduled;
};
