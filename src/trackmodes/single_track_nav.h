// Detection and navigation of the tracking snap: the detectors over the range-gate data of a
// pass (coherently where predicted bits allow, else non-coherently), the pre- and post-snap
// placement of the navigation, the navigation step with its clock and drift updates, the
// short satellite-count statistics and the results filter that holds the published fix while
// almost nothing is measured, the resets of the tracking navigation (quality and HDOP) and
// the save of the last position and time. Actions (user, context, previous) and conditions
// (user, context, loop count, previous) have the runner's form. Runs on "_FM_".
#pragma once
#include "common/types.h"

struct TQkAgpsData;
struct TQkRawResults;

// Results-filter bit of the navigation-reset request word: the output prediction restarts.
inline constexpr u32 kQkNavResetRequestPrediction = 0x10;
// Height window of a usable tracking fix (m).
inline constexpr double kQkTrackMinHeight = -450.0;
inline constexpr double kQkTrackMaxHeight = 6000.0;

// Single-track rows.
// The detection of the snap into the results list; the detector's result, -8 for a channel
// plan whose merged windows reach past channel 15, -1 when the snap data is missing.
int SingleTrackSTC(void* user, void* context, int previous);
int PreSnapProcessCond(void* user, void* context, int loopCount, int previous);
int SwitchToPostProcessingOnFailure(void* user, void* context, int previous);
int PostSnapProcessCond(void* user, void* context, int loopCount, int previous);
// The navigation of the results list; -22 while aborting, -3 for a failed or unusable fix.
int SingleTrackNavSolution(void* user, void* context, int previous);
// The navigation inside the verify-HOW and download passes (no clock-bias step).
int DisableBiasNavSolution(void* user, void* context, int previous);
int FirstCoherentSnapSanityCond(void* user, void* context, int loopCount, int previous);
int FirstCoherentSnapSanity(void* user, void* context, int previous);
int CheckHDopResetReqCond(void* user, void* context, int loopCount, int previous);
int CheckHDopResetReq(void* user, void* context, int previous);
int RequestNavResetCond(void* user, void* context, int loopCount, int previous);
// Re-creates the tracking navigation when the snap is good for it; the re-creation's result.
int RequestNavReset(void* user, void* context, int previous);
// Sorts the results list by the aiding (ephemeris-aided first, unaided after, unlisted out).
int UpdateResultsByEphemeris(void* user, void* context, int previous);

// The non-coherent detection of the enabled detector channels into list. The detector's
// result when negative, else the trace's.
int DoStcNc(TQkAgpsData* data, TQkRawResults* list);
// Builds the detector's view of the snap's channels (f windows of a satellite merged into one
// channel of f x G gates). 0; -8 when a merged window lies past hardware channel 15.
int SingleTrackDetectorView(TQkAgpsData* data);
// Coherent integration (ms) of a channel with bits predicted data bits on a snapLength snap.
u32 SingleTrackCoherentLength(u32 snapLength, s32 bits);
// The 32-snap measurement-count history with its two window sums, and the used-satellite
// masks. 0 (-1 null).
int UpdateSatelliteCountStatistics(TQkAgpsData* data);
// One step of the results filter. 0 (-1 null).
int UpdateOutputFilter(TQkAgpsData* data);
// 1 when the snap may reset the tracking navigation, else 0 (0 for null arguments).
int isSnapGoodForNavReset(TQkAgpsData* data, const TQkRawResults* raw);
// Keeps the fix as the last position (mode 0), with the time estimated from the snap (1) or
// read from the counter (2), and asks "MANT" to save them. 0 without a fix; -61, -3 (counter
// below the calibration point) or the time read's error; -1 null.
int CheckAndSaveInitialParams(TQkAgpsData* data, int mode);
// One log line with the fix's parameters ("aNz" with the block counter when kind is 1). 0.
int QkAgpsPrintSolutionParams(TQkAgpsData* data, int kind);
