// The aided cold start's fine time synchronisation: the HOW correlation table (one entry per
// raw result: where the predicted HOW bits lie in the satellite's strip, the time offset they
// give and the verdict of the decoded HOW), the bias that the table's largest group gives, and
// the HOW search job's flag. Written on "_FM_"; job 18 writes only the HOW-job words.
// Records: TQkHowCorrEntry, TQkFineTimeState.
#pragma once
#include <cstddef>

#include "common/types.h"

inline constexpr u32 kQkHowCorrEntries = 16;

// HOW states of an entry.
inline constexpr s32 kQkHowExcluded = 0;
inline constexpr s32 kQkHowParityFailure = 2;
inline constexpr s32 kQkHowOtherTime = 3;
inline constexpr s32 kQkHowVerified = 4;

struct TQkHowCorrEntry {
  s8 svid;             // 0: no result
  u8 reserved0[3];
  f32 weight;          // correlation weight (the peak test's level)
  f32 timeOffsetMs;    // transmission time of the HOW in the strip, satellite clock removed
  f32 freqIndex;       // frequency hypothesis of the peak
  s16 channelOffset;   // gate of the peak against the middle one (-1, 0, +1)
  s16 stripBlocks;     // blocks of strip correlated
  s8 bitOffset;        // samples into the strip of the first whole bit (>= 0)
  u8 minBitQuality;    // smallest bit quality of the decoded HOW
  u8 reserved1[2];
  s32 howState;        // kQkHow*
  f32 range;           // m, expected range (aiding list)
  f32 codePhase;       // chips, of the measurement
  f32 bitEdgeMs;       // 0..20
  f32 margin;          // of the accepted peak
  u8 reserved2[8];
};
static_assert(sizeof(TQkHowCorrEntry) == 52);
static_assert(offsetof(TQkHowCorrEntry, weight) == 4 && offsetof(TQkHowCorrEntry, howState) == 24 &&
              offsetof(TQkHowCorrEntry, range) == 28 && offsetof(TQkHowCorrEntry, bitEdgeMs) == 36);

struct TQkFineTimeState {
  TQkHowCorrEntry table[kQkHowCorrEntries];
  u16 tableIndex;          // raw result being correlated
  u8 howCorrelated;        // one satellite's correlation succeeded
  f32 singleBiasWeight;    // weight of the bias when one satellite forms it
  u8 howFound;             // the biases grouped
  s32 groupCount;          // satellites of the bias group
  s32 previousBiasMs;      // bias of the previous attempt
  u8 previousBiasValid;
  u8 biasConfirmed;        // two attempts agreed within 3 ms
  u8 troubleCount;         // attempts that disagreed (kept across attempts)
  s32 biasMs;              // the whole-ms bias (group + 80 ms)
  u8 howJobFlag;           // 1 from the decision to send job 18 until it ends
  u16 howJobBlocks;        // strip blocks of job 18 when it found the HOW, else 0
  u8 entered;              // the mode attached the tracking pad once
  u8 noLastPosition;       // the unaided start is to begin without the last position
  s8 predictedBits[60];    // TLM and HOW predicted for the snap
};
