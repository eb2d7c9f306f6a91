// The sky download of the unaided cold start: the download list of the satellites whose
// subframes are being collected (their last-seen times and ages), the choice of the next snap
// on the 6-s subframe grid (a subframe snap of the satellites still due, a bit-sync snap for
// the first position, an NCFIX search for more satellites or a tracking snap), and the
// 900-s limit of the download.
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "records/raw_results.h"

struct TQkAgpsData;

inline constexpr s32 kQkDownloadMaxAge = 45;         // s beyond the recorded age
inline constexpr s32 kQkDownloadRefreshAge = 59;     // s: the first position wants a new strip
inline constexpr s32 kQkDownloadLimit = 900;         // s
inline constexpr u32 kQkDownloadDueWindowMs = 1500;  // a scheduled snap this close is due
inline constexpr u32 kQkDownloadNcfixListLimit = 9;  // satellites: no more search beyond
inline constexpr u16 kQkSnapTypeMaskTracking = 0x0001;
inline constexpr u16 kQkSnapTypeMaskSubframe = 0x0006;
inline constexpr u16 kQkSnapTypeMaskNcfix = 0x0010;

// The length (ms) of the subframe snap for subframe index n (0..4): 6220 for 0, 5020 for 1
// and 2, 3072 for 3 and 4 and whenever no satellite is due for that subframe.
u16 DownloadSubFrameSnapLength(u8 index, bool due);

// What a scheduled snap of type 1 or 2 at subframe index n is taken for.
enum EQkDownloadSnap : u8 {
  EQkDownloadSnapNone = 0,      // not due: a tracking snap (or the search) instead
  EQkDownloadSnapSubframe = 1,  // covers a due subframe
  EQkDownloadSnapBitSync = 2,   // bit edges for the first position
};
// timeToSnapMs: the scheduled row's time to snap; due: D1..D3; initialMask: the satellites
// whose strips the first position wants.
EQkDownloadSnap DownloadSnapChoice(u32 type, u8 index, u32 timeToSnapMs, const u32 due[3],
                                   u32 initialMask);
// The scheduled snap is due: time to snap at most the window. One comparison.
int SnapTimePeriodCheck(u32 timeToSnapMs, u32 windowMs);

// Removes listed satellites outside the sync mask that were not seen for more than 45 s
// beyond their recorded age at snapStart, compacting the list. The number removed.
int RemoveOldSatellitesFromDownloadList(TQkAgpsData* data, const TQkAgpsTime& snapStart);
// Sets the initial-position mask bit of every list satellite whose entry is older than 59 s
// at snapStart or that the first fix could not resolve. 0.
int InitialPositionRefreshFlags(TQkAgpsData* data, const TQkAgpsTime& snapStart);
// 1 while the download goes on; 0 when the first position holds or was given up, or when
// 900 s have passed since the download started (the unaided restart is then requested). A
// clock stepped back restarts the 900 s at now.
int DownloadClockCheck(TQkAgpsData* data, const TQkAgpsTime& now);

// Hooks of the engine's snap scheduling (1 or 0).
int CheckEphemerisDownload(TQkAgpsData* data);
int CheckNcfixRequest(TQkAgpsData* data);
// The snap-type request mask: tracking, the subframe grid when ephemeris or bit edges are
// wanted, NCFIX when a search is wanted. 0.
int DownloadDataCheckAndUpdateSnapMask(TQkAgpsData* data);

// Merges the additional search's results into the download list at now: found satellites are
// asked for subframes 1-3 (when none is asked yet), new ones are appended with their last-seen
// time and age, known ones take a later measurement; changed satellites enter the snap aiding
// list. Clears the results-pending flag. 0; -1 for a null record.
int DownloadListUpdate(TQkAgpsData* data, TQkRawResults* results, const TQkAgpsTime& now);
// What the scheduled snap of type (2, then 1) is taken for, when it is due: the required
// subframe index and the snap-type word are set and true returned on acceptance.
bool CheckWhichSubFrameRequired(TQkAgpsData* data, u32 type);
bool CheckBitSyncSnapRequired(TQkAgpsData* data, u32 type);

// Moves the times kept from before the time of week was set (the snap start, the saved best
// snap, the last-position time and every measurement-history entry) by the time sync's
// correction. 0; -1 for a null record.
int MoveKeptTimesToCorrectedClock(TQkAgpsData* data, s32 seconds, s32 nanoseconds);

// The states of the download (user, engine context, previous result); see the source.
int SubFrameSendJobs(void* user, void* context, int previous);
int UpdateSatellitesResultsList(void* user, void* context, int previous);
int DownloadDataPrepareFlags(void* user, void* context, int previous);
int DownloadDataCalculateMultiSnapsTime(void* user, void* context, int previous);
int CSTrackSatellitesPrepareSnap(void* user, void* context, int previous);
int TrackSatellitesRequestSnap(void* user, void* context, int previous);
int CSTrackSatellitesSnapWait(void* user, void* context, int previous);
int TrackSatellitesDetect(void* user, void* context, int previous);
int DownloadSubFramePrepareSnap(void* user, void* context, int previous);
int DownloadSubFrameRequestSnap(void* user, void* context, int previous);
int DownloadBlockSnapWait(void* user, void* context, int previous);
int DownloadBlockDetect(void* user, void* context, int previous);
int DownloadBlockSaveCodePhase(void* user, void* context, int previous);
int DownloadSubFrameProcessJobs(void* user, void* context, int previous);
int DownloadDataSMTermination(void* user, void* context, int previous);
// A state no machine runs: the download list from the satellites measured in the last 44 s.
int UpdateColdStartList(void* user, void* context, int previous);

// Conditions (user, engine context, pass, previous result).
// Row 17 of the unaided cold start: the download goes on (DownloadClockCheck at the hardware
// time); true at once when a first-position solution passed its DOP check.
int DownloadDataSMCond(void* user, void* context, int pass, int previous);
// False (divert to the subframe machine) when a due subframe or bit-sync snap was accepted.
int NotDownloadSubFrameCond(void* user, void* context, int pass, int previous);
int NotBitSyncCond(void* user, void* context, int pass, int previous);
// The NCFIX search snap is not due: the tracking modes' condition (installed with their table;
// true without one).
int DownloadNotNcfixCond(void* user, void* context, int pass, int previous);
// The pass becomes the block index; true while blocks of the snap remain.
int DownloadBlockCond(void* user, void* context, int pass, int previous);

extern const struct TQkStateMachine SendJobsToProcessSM;
extern const struct TQkStateMachine DownloadDataSM;
extern const struct TQkStateMachine CSTrackSatellitesSM;
extern const struct TQkStateMachine DownloadSubFrameSM;
extern const struct TQkStateMachine DownloadBlockSM;
extern const struct TQkStateMachine SearchMoreSatellitesSM;
