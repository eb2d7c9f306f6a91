// What the tracking detectors share: the argument validation of the non-coherent and coherent
// STC, and the interference-line test run while a gate x Doppler matrix is searched for its
// peak.
#pragma once
#include "common/types.h"
#include "records/snap_request.h"

struct TQkSatMeasurement;

inline constexpr u32 kQkStcMaxGates = 30;     // the readers' strides end here
inline constexpr u32 kQkStcMaxSvid = 37;
inline constexpr int kQkStcMinMs = 20;
inline constexpr int kQkStcMaxMs = 4096;

// Validation of the non-coherent detector, checks in order (each failure logged at level 1
// under "STC-NC-Param-check", result -1): gates 1..30 ("aWf"), count ("aWe"), results ("aWd"),
// records ("aWc"), channels 2..20 ("aWb"), per record (noise record included) svid at most 37
// ("aWa"), bit-edge offset -20..20 ("aW9", and the offset becomes 1), finite Doppler and code
// phase of a record in use ("aWg"), data ("aW8"), ms 20..4096 ("aW7"), bitSync 0..1 ("aW6"),
// mode 1, 2 or 4 ("aW5"), work ("aW4"), thresholds ("aW3"). 0 when all hold.
int Test_STC_Parameter_Validity(u32 gates, const u16* count, const TQkSatMeasurement* results,
                                TQkSnapChannel* records, u32 channels, const u8* data, int ms,
                                int bitSync, int mode, const void* work, const void* thresholds);
// The same for the coherent detector (channels 1..20), under
// "Test_STC_C_Parameter_Validity check" with the codes aW2, aW1, aW0, aVZ, aVY, aVX, aVW,
// aVO (non-finite), aVV, aVU, aVT, aVS, aVR, aVQ.
int Test_STC_C_Parameter_Validity(u32 gates, const u16* count, const TQkSatMeasurement* results,
                                  TQkSnapChannel* records, u32 channels, const u8* data, int ms,
                                  int bitSync, int mode, const void* work, const void* thresholds);

// Peak record of FindInterfearence, six 32-bit integers.
struct TQkStcPeak {
  s32 gates;    // G: rows of the matrix
  s32 bins;     // bins per row
  s32 gate;     // peak row
  s32 bin;      // peak column
  s32 level;    // interference level
  s32 allowed;  // gates of the column allowed above the level
};
static_assert(sizeof(TQkStcPeak) == 24);

// Counts the gates of the peak's Doppler column above the level, the peak gate and its two
// neighbours left out. When more than allowed are, the column is an interference line: every
// cell of it becomes 1 and the result is 1. Otherwise the matrix is unchanged and the result 0.
int FindInterfearence(u32* matrix, const TQkStcPeak* peak, s32 binsPerRow);
