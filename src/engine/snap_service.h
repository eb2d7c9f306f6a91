// The snap service of the flow manager: the start of each snap on its time grid (one snap now,
// or every scheduled type of the snap-type mask in one computation), the aiding list sorted by
// elevation, the capture start and the block waits. Runs on "_FM_".
// Records: TQkSnapInfo (the SnapInfoByType rows).
#pragma once
#include "common/types.h"

struct TQkAgpsData;
struct TQkSnapRequest;

// One row of SnapInfoByType: the start grid of a snap type.
struct TQkSnapInfo {
  u32 type;
  u8 gridPeriod;     // tenths of a second
  double gridOffset; // s (single-precision values widened)
  u8 lead;           // 1: the late-revision lead of 0.12 s applies
};
inline constexpr u32 kQkSnapInfoRows = 11;
extern const TQkSnapInfo SnapInfoByType[kQkSnapInfoRows];

// Fills the snap request's aiding list; the state row's user pointer.
using TQkAidingHelper = int (*)(TQkAgpsData* data);

inline constexpr int kQkNotifSnapFailed = -1124;
inline constexpr int kQkNotifClockFailed = -1128;

// Requests one snap: start (computed now for kQkSnapTypeNone, else the scheduled one in the
// request), aiding (keepTracking 0 re-creates the tracking first) and capture start. The last
// result; -1 for null.
int FmRequestSnap(TQkAgpsData* data, u8 keepTracking, TQkAidingHelper aiding);
// Runs the aiding helper and sorts the list by elevation, highest first, keeping the order of
// equal elevations. The helper's result ("aC7" for a failure); -1 for null.
int FmCallAiding(TQkAgpsData* data, u8 keepTracking, TQkAidingHelper aiding);
// Starts the capture; a failure sends notification -1124. -1 for null.
int FmCallSnap(TQkAgpsData* data);
// The driver's buffer values rounded up to 32 bytes into the request, then the hardware's
// snap start (-61 runs the wake-up handling). -1 for null.
int SnapFromHardware(TQkAgpsData* data);
// Schedules every type of the snap-type mask on its grid in one computation (the scheduled-
// snap table, type 11 after the last row). 0 or the computation's error; -1 for null.
int FmMultiCallClock(TQkAgpsData* data);
// Waits for block blockIndex of request. The first cancelled wait counts as the snap's end
// (0); -61 runs the wake-up handling. The wait's result; -1 for null.
int FmWaitSnapCompletion(TQkAgpsData* data, u32 timeoutMs, u8** block, TQkSnapRequest* request,
                         u32 blockIndex);
// State actions (user, context, previous result).
int FmServiceSnapWait(void* user, void* context, int previous);
int RequestNoneTrackingSnap(void* aiding, void* context, int previous);
int FmServicePrepareSnap(void* user, void* context, int previous);
// Row of type in the scheduled-snap table: *index (11 when absent). -3 absent or not
// scheduled (time to snap 0); -1 for null.
int QkAgpsGetSnapTypeIndex(TQkAgpsData* data, u32 type, u32* index);
// 1 while tracking with a snap-length class above 6 and without coarse-time tracking.
int IsPowerSaveBetweenSnapsActive(const TQkAgpsData* data);

// Aiding helpers that only clear the wipe-off state. 0; -1 for null.
int DetectAutonomousSatellitesAidingHelper(TQkAgpsData* data);
int NCFixAidingHelper(TQkAgpsData* data);
int DetectSatellitesAidingHelper(TQkAgpsData* data);
