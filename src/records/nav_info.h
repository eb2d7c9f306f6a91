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
