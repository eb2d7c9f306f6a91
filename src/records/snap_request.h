// The snap request: what the next capture is (raw samples or on-chip correlation, lengths,
// start, sample format), the per-satellite aiding of the searches and the correlation channel
// settings. It opens the engine context; the hardware reads it when it starts a snap and the
// searches read it with the snap. Records: TQkSnapRequest, TQkCorrChannel, TQkScheduledSnaps.
#pragma once
#include "common/types.h"
#include "records/aiding_list.h"
#include "records/hw_time_point.h"

inline constexpr int kQkCorrChannels = 16;
inline constexpr int kQkScheduledSnapRows = 11;
inline constexpr u32 kQkSnapTypeNone = 11;  // ends the scheduled-snap table

// Capture modes.
inline constexpr u8 kQkCaptureRaw = 0;
inline constexpr u8 kQkCaptureCorrelation = 1;

// Settings of one correlation channel (the members the channel programming reads).
struct TQkCorrChannel {
  u32 svid;            // satellite number in the low byte
  float doppler;       // Hz: aiding Doppler plus the mode's offset
  double codePhase;    // chips
  s16 rangeMigration;  // signed half-range count; 0x7fff = none
  s16 delay;           // ms: expected travel time minus 80 ms, -19..19
  u32 wipeOffBits[2];  // two words of the predicted data bits
  u32 normalisation;   // 3-bit normalisation (filler channels 5)
  u32 ncoStep;         // 24-bit code NCO step of the Doppler
  u8 trackFlag;
  u32 trackWord;
};

// The scheduled-snap table, one array per column.
struct TQkScheduledSnaps {
  u32 type[kQkScheduledSnapRows];        // kQkSnapTypeNone ends the list
  TQkHwTimePoint start[kQkScheduledSnapRows];
  u32 timeToSnap[kQkScheduledSnapRows];  // ms; 0 = not scheduled
  u32 typeCopy[kQkScheduledSnapRows];
  u8 gridPeriod[kQkScheduledSnapRows];   // tenths of a second
  double gridOffset[kQkScheduledSnapRows];  // s
};

struct TQkSnapRequest {
  u8 captureMode;          // kQkCapture*
  u32 snapLength;          // ms
  u32 blockLength;         // ms; 0 = one block
  u16 requestedLength;     // ms: the integration length the mode asked for
  u32 freqUncertainty;     // Hz: 0, 250, 500, 1000 or 3000 (the searches' Doppler grid)
  u32 snapPeriod;          // ms
  TQkHwTimePoint snapStart;
  u8 gridPeriod;           // tenths of a second
  float gridOffset;        // s
  float tcxoDrift;         // ppm
  float driftOffset;       // ppm, added outside tracking
  TQkAidingList aiding;
  TQkAidingList searchAiding;
  u32 wipeOffState;        // 0 = none
  u32 agcTime;             // ms
  u8 wipeOffBits[64];      // predicted data bits
  u8 sampleFormat;         // raw capture: bits per I and Q component (1 or 2)
  u8 normalisationFlag;
  u16 sampleRate;          // raw: samples per ms; correlation: gates (byte 0), ms per row (byte 1)
  u16 channelCount;
  u16 detectorChannelCount;
  TQkCorrChannel channels[kQkCorrChannels];
  u8 noiseReferenceSvid;
  u32 snapBuffer;          // offset of the current block's samples
  u32 secondBuffer;
  u32 timeToSnap;          // ms
  TQkScheduledSnaps scheduled;
};
