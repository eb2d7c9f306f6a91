// The published results of the engine: one entry of the results ring per snap (raw results,
// navigation result, aiding list, append time and marker), the satellites results list that
// remembers recent detections for the next search, and the small lists the result handling
// keeps per satellite. Records: TQkNavInfo, TQkSatResultsSlot, TQkSatResultsList,
// TQkSnrEntry, TQkTrackingSnrList, TQkSnrEstimate.
#pragma once
#include <cstddef>

#include "common/time.h"
#include "common/types.h"
#include "records/aiding_list.h"
#include "records/aiding_records.h"
#include "records/nav_decode_records.h"
#include "records/nav_result.h"
#include "records/raw_results.h"

// One results-ring entry.
struct TQkNavInfo {
  TQkRawResults raw;
  TQkNavResult nav;
  TQkAidingList aiding;
  TQkAgpsTime appendTime;  // engine clock when the entry was appended
  u32 appendMarker;        // ms marker of the append
};
static_assert(sizeof(TQkNavInfo) == 1616);
static_assert(offsetof(TQkNavInfo, nav) == 824);
static_assert(offsetof(TQkNavInfo, aiding) == 1064);
static_assert(offsetof(TQkNavInfo, appendTime) == 1596);
static_assert(offsetof(TQkNavInfo, appendMarker) == 1608);

inline constexpr int kQkNavInfoRingSize = 30;
static_assert(sizeof(TQkNavInfo) * kQkNavInfoRingSize == 48480);

// Extra measurements that jobs leave while tracking, appended to the next published result.
inline constexpr int kQkPendingExtraMeasurements = 16;

// Satellites results list: slot n for satellite n + 1; at most 9 slots are kept.
inline constexpr int kQkSatResultsSlots = 33;
inline constexpr int kQkSatResultsKept = 9;

struct TQkSatResultsSlot {
  u8 svid;          // 0 = free
  float codePhase;  // chips
  float doppler;    // Hz
  float snr;        // dB
  TQkAgpsTime time;  // of the measurement
};
static_assert(sizeof(TQkSatResultsSlot) == 28);

struct TQkSatResultsList {
  u8 count;  // occupied slots
  TQkSatResultsSlot slots[kQkSatResultsSlots];
};

// The tracking SNR list: {satellite, corrected SNR} per measurement of the last snap.
inline constexpr int kQkTrackingSnrEntries = 17;
struct TQkSnrEntry {
  u8 svid;
  float snr;  // dB
};
struct TQkTrackingSnrList {
  u8 count;
  TQkSnrEntry entries[kQkTrackingSnrEntries];
};

// The SNR estimates the hardware scaling uses, one per satellite of the snap aiding list.
inline constexpr int kQkSnrEstimates = 16;
struct TQkSnrEstimate {
  u8 svid;
  float snr;  // dB; 0 = no estimate yet
};

// Navigation-message decoding of one satellite: the ephemeris being assembled (its satellite
// byte is 0 while the slot is free) and the merge record of its subframe bits.
inline constexpr int kQkDecodingSlots = 18;
struct TQkDecodingSlot {
  TQkEphemerisRecord ephemeris;
  TQkSubframeMergeRecord bits;  // iode -1 until a merge set it
};

// A decoded time of the navigation message.
struct TQkDecodedTime {
  u8 svid;
  u16 week;        // full GPS week
  u32 timeOfWeek;  // s
};

// The NCFIX tracking list: per satellite (entry n for satellite n + 1) the code-phase and
// Doppler differences of its last measurement against the almanac aiding, their time and SNR;
// a list mask and an updated mask (bit s - 1 for satellite s).
struct TQkNcfixTrackEntry {
  float codePhaseDiff;  // chips
  float dopplerDiff;    // Hz
  TQkAgpsTime time;
  float snr;            // dB
};
struct TQkNcfixTrackList {
  u32 listMask;
  u32 updatedMask;
  TQkNcfixTrackEntry entries[32];
};

// A position hypothesis of the time recovery: the satellite it came from, its index (the bit
// it owns in a candidate's hypothesis mask, 0..7), the position and two score terms.
struct TQkPositionHypothesis {
  u8 svid;
  u8 index;
  double position[3];  // ECEF m
  float terms[2];
};

// One candidate of the initial-position list.
struct TQkInitialPosCandidate {
  u8 svid;
  u8 hypothesisMask;   // bit per hypothesis index that contributed
  double position[3];  // ECEF m
  s16 score;
  float quality;
  float terms[2];      // copied from the hypothesis
  float combinedScore; // score x 20 + quality
  s32 value;
  u8 used;
};

// Input of bit detection on one strip: 8-bit complex samples, their count, samples per data
// bit and the first bit's start; work points into the detection's scratch.
struct TQkBitDetectInput {
  const void* samples;  // TQkComplexS8
  u32 count;
  u32 samplesPerBit;
  u32 start;
  void* work;
};

// One reception of a subframe page for the bits merger: the differential bits with their
// qualities (bitCount each) and the merger's work pad (three bit buffers).
struct TQkPageBits {
  const u8* diffBits;
  const u8* qualities;
  s32 bitCount;
  void* workPad;
  u32 workPadSize;
};
