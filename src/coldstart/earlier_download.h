// The cold start's earlier sky-download states: subframe, tracking, pre-sync and NCFIX snaps
// and their aiding helpers, the detection and strip cutting of their blocks, the download
// list's refresh and the snap choice, the NCFIX search for more satellites (job 7 on "JENF"),
// the subframe frame job (job 8 on "JOBE") with its initial-position refresh, and the best
// snap and measurement history. No mode machine runs these states and no job type is
// registered for their handlers; they work on the live download's state (TQkColdStartState)
// and TQkColdStartState::earlier.
#pragma once
#include "common/jobs_executor.h"
#include "common/time.h"
#include "common/types.h"
#include "records/aiding_list.h"
#include "records/raw_results.h"

struct TQkAgpsData;
struct TQkStripJobSlot;

inline constexpr u16 kQkEarlierSubframeLongMs = 6220;
inline constexpr u16 kQkEarlierSubframeShortMs = 5020;
inline constexpr u8 kQkEarlierPaddedChannels = 6;
inline constexpr s32 kQkEarlierListMaxAgeS = 45;
inline constexpr u32 kQkEarlierFrameDetectLongMs = 6656;
inline constexpr u32 kQkEarlierFrameDetectShortMs = 5120;

// The subframe snap's length for the required subframe index: 6220 ms for 0, else 5020 ms.
u16 QkEarlierSubframeSnapLength(u8 requiredSubframe);
// The frame job's detection length for subframe index n: 6656 ms for 0, else 5120 ms.
u32 QkEarlierFrameDetectionMs(u8 n);
// Results are published on block index b when b mod (2 x (trackingPeriod / 10)) is 0; a
// period below 10 counts as 10.
bool QkEarlierPublishBlock(u32 blockIndex, u16 trackingPeriod);

// Snap preparations and requests (user, engine context, previous result). The preparations
// return the scheduled-snap lookup's result (0 with an empty snap-type request mask).
int SubFramePrepareSnap(void* user, void* context, int previous);
int PrepareTrackSatsSnap(void* user, void* context, int previous);
int PreparePreSyncTrackSatsSnap(void* user, void* context, int previous);
int EphNCFixPrepareSnap(void* user, void* context, int previous);
// The prepared snap with the row's aiding helper (user): FmRequestSnap's result.
int SubFrameRequestSnap(void* user, void* context, int previous);
int RequestTrackSatsSnap(void* user, void* context, int previous);
int EphRequestNcfixSnap(void* user, void* context, int previous);
int HandleBlocksSnapWait(void* user, void* context, int previous);   // -104 once cancelled
int TrackSatsSnapSnapWait(void* user, void* context, int previous);
int EphDownloadCalculateMultiSnapsTime(void* user, void* context, int previous);
// Conditions (user, engine context, pass, previous result).
int DownloadSingleBlockCond(void* user, void* context, int pass, int previous);
// False when a scheduled subframe snap of type 2 (subframe 1) or 1 (subframes 2, 3) is due
// within 1500 ms and covers a due subframe ("LONG", "SHORT").
int NotDownloadFrameCond(void* user, void* context, int pass, int previous);
// The subframe index of the row's start plus offset when D(n+1) is not empty and (long) flag 1
// and n = 0, or (short, flag 1) n is 1 or 2: n becomes the required subframe index, 0;
// else -3.
int CheckIfShortSubFrameRequired(TQkAgpsData* data, const TQkAgpsTime* start, double offset, u8 flag);
int CheckIfLongSubFrameRequired(TQkAgpsData* data, const TQkAgpsTime* start, double offset, u8 flag);

// Snap aiding helpers (engine context): 0; -1 for null.
// The download list, one channel each, one or two noise channels, padded with noise channels
// to 6.
int EphDownloadSFAidingHelper(TQkAgpsData* data);
// The download list with exactly one noise channel.
int PreSyncAidingHelper(TQkAgpsData* data);

// Detection and strips (user, engine context, previous result).
int EphDownloadDetectSatellites(void* user, void* context, int previous);  // -3 nothing found
int EphDownloadDetectSatellitesForNavSolution(void* user, void* context, int previous);
int PerformPreSyncSnapDetectSatellites(void* user, void* context, int previous);
int SaveContinuesCodePhase(void* user, void* context, int previous);
int GetSatBitSync(void* user, void* context, int previous);
// Fewer than 3 detections: the failed-search counter goes up, -3 (logged).
int CheckPreSyncSnapResults(void* user, void* context, int previous);

// Download list, flags and snap choice.
int EphDownloadSFPrepareFlags(void* user, void* context, int previous);
// DownloadListUpdate with the ages counted from the snap start; new satellites do not enter
// the initial-position satellite mask. 0; -1 for null.
int CheckAndUpdateDownloadList(TQkAgpsData* data, TQkRawResults* results);
// Satellites unseen for more than 45 s beyond their age at the snap start leave the list
// ("aGp"). The number removed.
int RemoveSatWithOldTimeStampFromDownloadList(TQkAgpsData* data);
bool EphCheckEhpemerisDownload(TQkAgpsData* data);
int NeedToFindMoreSatellites(void* user, void* context, int pass, int previous);
// ORs the aiding list's ephemeris satellites (flags 0x11) and the accumulated valid-ephemeris
// mask into *mask. 0.
int AddValidEphMask(TQkAgpsData* data, u32* mask);
// Fills empty entries (svid 0) from the end of the list. 0; -1 for null.
int ShrinkAidingList(TQkAidingList* list);

// NCFIX search for more satellites (job 7).
int SendAdditionNcfixJob(void* user, void* context, int previous);
// As SendAdditionNcfixJob with the time-sync mark and the saved lengths ("aL2").
int SendTimeSyncNcfixJob(void* user, void* context, int previous);
int HandleAutonomousNcfix(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
int AutonomousNcfixSF(TQkAgpsData* data, const u8* samples, u8* pad, u32 padSize, u8 wanted,
                      struct TQkSnapRequest* request, TQkRawResults* results, s8 dopplerSpan,
                      u8* cancel);
int CreateNcfixReqSatList(const struct TQkSnapRequest* request, struct TQkRequiredSats* required);
int ProcessNcfixSFResults(void* user, void* context, int previous);  // -3 nothing found
int LteProcessResults(void* user, void* context, int previous);
int SvToCollectSet(void* user, void* context, int previous);
int LteSvToCollectSet(void* user, void* context, int previous);
int FirstNcfixSMCond(void* user, void* context, int pass, int previous);

// Subframe frame jobs.
// Every reserved strip slot becomes job 8 on "JOBE"; a refused slot is freed again. The last
// posting's result.
int HandleSubFrameProcessJobs(void* user, void* context, int previous);
// Job 8 of this set: the live frame decoding over 6656 ms (subframe index 0) or 5120 ms (1, 2),
// -3 for a higher index; a satellite already in hand only refreshes its first-position
// timing; a stored ephemeris that reaches the required count stops a running subframe snap.
int HandleAutonomousFrame(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
int RefreshFrameForInitialPosition(TQkAgpsData* data, TQkStripJobSlot* slot, void* pad, u32 padSize);
void SendTlmDataToAdm(TQkAgpsData* data, const TQkStripJobSlot* slot, u32 tlmWord);
void HandleFrameAlocateMemory(TQkAgpsData* data, u32 size);
int HandleFrameFreeMemory(TQkAgpsData* data);

// Best snap and measurement history.
int SaveBestResultsCond(void* user, void* context, int pass, int previous);
int SaveBestSnapRawResutls(void* user, void* context, int previous);
int SaveMeasueHistory(void* user, void* context, int previous);
// Entries, newest first, with more than 2 measurements of satellites in mask, up to limit.
int CountHistoryWithEphemeris(TQkAgpsData* data, u32 mask, u32 limit, u32* count);
// At least n satellites of the accumulated valid-ephemeris mask among raw's measurements.
bool EphDownloadCheckSnapValidity(TQkAgpsData* data, const TQkRawResults* raw, u32 n);
int RemoveSatellitesWithoutEph(TQkRawResults* raw, u32 mask);

// Terminations: the previous result, also -22.
int FindMoreSatellitesSMTermination(void* user, void* context, int previous);
int FirstNcfixSMTermination(void* user, void* context, int previous);
int LteFirstNcfixSMTermination(void* user, void* context, int previous);
int VerifySatellitesParamsSMTermination(void* user, void* context, int previous);
int LteVerifySatellitesParamsSMTermination(void* user, void* context, int previous);
int PerformPreSyncSnapSMTermination(void* user, void* context, int previous);
int HandleBlocksSMTermination(void* user, void* context, int previous);
int HandleSubFrameSMTermination(void* user, void* context, int previous);
int TrackSatsSMTermination(void* user, void* context, int previous);
int PreSyncSMTermination(void* user, void* context, int previous);
int DownloadEphDataSMTermination(void* user, void* context, int previous);
int EphDownloadTermination(void* user, void* context, int previous);
int AdditionNcfixSMTermination(void* user, void* context, int previous);
