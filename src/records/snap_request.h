// The snap request: what the next capture is (raw samples or on-chip correlation, lengths,
// start, sample format), the per-satellite aiding of the searches and the correlation channel
// settings. It opens the engine context; the hardware reads it when it starts a snap and the
// searches read it with the snap. Records: TQkSnapRequest, TQkSnapChannel, TQkScheduledSnaps.
#pragma once
#include <cstddef>

#include "common/types.h"
#include "records/aiding_list.h"
#include "records/hw_time_point.h"

inline constexpr int kQkCorrChannels = 16;
inline constexpr int kQkScheduledSnapRows = 11;
inline constexpr u32 kQkSnapTypeNone = 11;  // ends the scheduled-snap table

// Capture modes.
inline constexpr u8 kQkCaptureRaw = 0;
inline constexpr u8 kQkCaptureCorrelation = 1;

// One correlator channel of a correlation snap (112 bytes): what the tracking modes plan for a
// satellite, what the hardware programs into the chip (svid, code phase, range-migration step,
// normalisation exponent, NCO word) and what the tracking detectors read back with the rows.
struct TQkSnapChannel {
  u8 svid;               // 1..37; 0 = channel not in use
  float doppler;         // Hz: carrier Doppler the chip wipes (aiding Doppler plus offset)
  double codePhase;      // chips 0..1023: code phase of the window's last gate at the snap start
  s16 rangeMigration;    // signed ms per one-gate move of the window; 0x7fff = no move
  s16 bitEdgeOffset;     // ms, -20..20: data-bit edge against the snap's 20-ms GPS-time grid
  s32 dataBitCount;      // predicted data bits that follow (0 = no wipe-off)
  s8 dataBits[60];       // one per 20 ms from the bit edge: 1, -1 or 0 (unknown)
  s32 exponent1;         // normalisation exponent of the (first) hardware channel, 0..7;
                         // written back by the hardware after each block with read-back on
  s32 exponent2;         // of the second hardware channel of a double range gate
  u32 ncoWord;           // 24-bit carrier NCO step programmed into the chip
  u8 coherent;           // 1 when the detection integrated the channel coherently
  float expectedCodePhase;  // chips: unrounded expected code phase
  u32 reserved[2];       // members of engine control
};
static_assert(sizeof(TQkSnapChannel) == 112);
static_assert(offsetof(TQkSnapChannel, codePhase) == 8);
static_assert(offsetof(TQkSnapChannel, dataBits) == 24);
static_assert(offsetof(TQkSnapChannel, exponent1) == 84);
static_assert(offsetof(TQkSnapChannel, ncoWord) == 92);
static_assert(offsetof(TQkSnapChannel, expectedCodePhase) == 100);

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
  // The snap period (ms; 1000 for detection snaps), which the searches read as the frequency
  // uncertainty of their Doppler grid (Hz: 0, 250, 500, 1000 or 3000): one word.
  u32 freqUncertainty;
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
  u16 sampleRate;          // raw: samples per ms; correlation: gates G (byte 0), ms per row P (byte 1)
  u16 channelCount;        // hardware channels H the chip correlates
  u16 detectorChannelCount;  // channels C the detectors read (H / 2 pairs for 30 gates)
  TQkSnapChannel channels[kQkCorrChannels];
  u8 noiseReferenceSvid;
  u32 snapBuffer;          // offset of the current block's samples
  u32 secondBuffer;
  u32 timeToSnap;          // ms
  TQkScheduledSnaps scheduled;
};
