// The cold start's earlier time-of-week states: a 13,312-ms find-HOW correlation snap handled
// block by block, the gate samples of each followed satellite kept in the time candidates' bit
// stores, HOW jobs on strips of the satellite followed, the time decoded from up to four
// candidates, and the frame jobs on the subframe grid after the time is set. No mode machine
// runs these states; their state is TQkColdStartState::earlier with the time-of-week record.
#pragma once
#include "common/jobs_executor.h"
#include "common/types.h"

struct TQkAgpsData;

// Points the four time candidates' bit stores at the mode state's arrays. 0; -11 for null.
int QkEarlierBitStoresAttach(TQkAgpsData* data);

// Keeps the gate samples of block `blockIndex` (the correlator rows of the current snap
// request: G gates x C channels of one s16 each per output sample) of every channel but the
// last in time candidate i's bit store: for each channel whose satellite this block's raw
// results hold with status 0 and whose store holds exactly blockIndex blocks, the gate
// nearest the measured code phase, 1024 / (ms per output sample) samples at store position
// blockIndex x that count. Fewer than two channels: nothing (0). Results: 0; -11 (logged
// "c32") for a missing store or block; -8 (logged) for a gate outside the window ("c30") or a
// store overrun ("c31"); a block-count mismatch is logged ("aLe") and skipped. The last
// failing channel's code is returned; the other channels are still served.
int SaveBits(TQkAgpsData* data, u32 blockIndex, const u8* block);
// SaveBits for callers outside the cold start: the stores are attached first.
int QkSaveBitsHook(TQkAgpsData* data, u32 blockIndex, const u8* block);

// ---- the find-HOW snap, block by block ---------------------------------------------------
inline constexpr u32 kQkEarlierFindHowBlocks = 13;
inline constexpr u32 kQkEarlierFindHowMs = 13312;
inline constexpr u32 kQkEarlierBlockMs = 1024;

// Actions (user, engine context, previous result); -22 on abort unless "no abort test".
// Normal base priority, 50-ms slot period of "_FM_", the find-HOW request (13,312 ms in
// 1024-ms blocks, 1 ms per output sample): the slot-period result.
int FindHowPrepareSnap(void* user, void* context, int previous);
// Waits for the block of this set's block index into the block pointer (no abort test).
int FmWaitSnapCompletionEnvelope(void* user, void* context, int previous);
// Detection over the block (block 0 first merges each channel pair into one channel of twice
// the gates); nothing found before the HOW: the snap is stopped, -3 (no abort test).
int DetectSatellitesEnvelope(void* user, void* context, int previous);
// SaveBits while no HOW was found, then one strip cut per satellite channel, falling back on
// the bit store when the cut fails. The last cut's result.
int SaveBitsEnvelope(void* user, void* context, int previous);
int QkAgpsHandleResultsEnvelope(void* user, void* context, int previous);  // publishes
int IncreaseDownloadedCounter(void* user, void* context, int previous);    // block index + 1
// Posts job 11 on a copy of the strip of the block's first satellite; a refused posting
// frees the slot again. 0.
int SendDetectHowJobToProcess(void* user, void* context, int previous);
int SaveCodePhaseDataCond(void* user, void* context, int pass, int previous);  // pass < 13
// False at block 13 or below 2, or once the HOW was found.
int SendDetectHowJobToProcessCond(void* user, void* context, int pass, int previous);

// ---- time decoding ------------------------------------------------------------------------
int MainDecodingSMCond(void* user, void* context, int pass, int previous);
// The decoding limit of n channels: n - 1 up to 7 channels, else 6; never above the four
// candidates.
u32 QkDecodingCandidates(u32 channels);
// The pass becomes the candidate index; true below QkDecodingCandidates(channels).
int DecodingCond(void* user, void* context, int pass, int previous);
int MainDecodingInitilize(void* user, void* context, int previous);
int CheckAutonomousSatelliteValidation(void* user, void* context, int previous);
int FindTheDeltaForTheFirstBit(void* user, void* context, int previous);
int CopyTheBits(void* user, void* context, int previous);
int DetectTheBits(void* user, void* context, int previous);
// The candidate's snap-start time from its HOW; the first HOW bit offset is compared, never
// set here, and the candidate keeps its bit offset.
int Decoding(void* user, void* context, int previous);
int SaveResults(void* user, void* context, int previous);
// Sets the clock from the paired results; the sync time takes the new calibration time.
int AnalyzeResults(void* user, void* context, int previous);

// ---- subframe jobs after the time sync ------------------------------------------------------
// Where the first subframe-grid start after the calibration time stands in the strips of
// 2-ms output samples: dt s after the calibration, the AGC time agcMs. offset = floor(500 dt)
// - agcMs / 2 samples; *startMs = 2 x offset; *subMs = (dt - startMs / 1000) x 1000.
struct TQkSubFrameGridOffset {
  s32 samples;
  s32 startMs;
  double subMs;
};
TQkSubFrameGridOffset QkSubFrameGridOffset(double dt, u32 agcMs);
// Posts job 12 for every busy strip slot with a satellite once the time is synchronised and
// subframe jobs are allowed; a refused slot is freed. The last posting's result (0: none).
int PrepareSubFrameAndSendJobs(void* user, void* context, int previous);
// Job 12 of this set (the live time-sync frame job with the subframe index limited to 0..2).
int HandleAutonomousFrameInTimeSync(void* engine, TQkJobDescriptor* job, void* workPad,
                                    u32 workPadSize);

// ---- mode entry and exit ---------------------------------------------------------------------
int TimeSyncInitilize(void* user, void* context, int previous);
int CheckIfTimeSynced(void* user, void* context, int previous);
int TimeSyncTermintate(void* user, void* context, int previous);
// Terminations: the previous result, also -22.
int DecodingSMTerminate(void* user, void* context, int previous);
int MainDecodingSMTerminate(void* user, void* context, int previous);
int SaveCodePhaseDataSMTerminate(void* user, void* context, int previous);
int SaveBlockDataSMTerminate(void* user, void* context, int previous);
int DownloadingSatelitesSMTerminate(void* user, void* context, int previous);
int FindingSatelitesSMTerminate(void* user, void* context, int previous);
