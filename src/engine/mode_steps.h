// The steps that many mode machines share: detection-snap preparation and the unaided
// detection with its hypothesis verification, the search tables of the unaided and aided
// satellite searches, the snap holdup check and the snap cancel, the best-results store and
// the measurement history, regression, satellite validity, aiding-data waits and saves, the
// strip job slots and the waits on the job executors. Actions have the runner's form
// (user, engine context, previous result); conditions (user, context, loop count, previous)
// return 0 to divert the row. Almost every action returns -22 at once when the previous result
// is -22 or the abort byte is raised ("aborts" below), so a mode switch unwinds the machine.
// Runs on "_FM_". Records: TQkNcfixSearchInfo.
#pragma once
#include <array>

#include "common/types.h"

struct TQkAgpsData;
struct TQkRawResults;
struct TQkSnapRequest;
struct TQkSatMeasurement;
struct TQkNcfixThresholds;

// FM state word bits of the shared steps.
inline constexpr u32 kQkFmStateSearchAll = 0x40;            // search every satellite
inline constexpr u32 kQkFmStateVerificationRequired = 0x80;
inline constexpr u32 kQkFmStateHypothesisReplaced = 0x100;  // a verification replaced one
inline constexpr u32 kQkFmStateRegression = 0x400;
inline constexpr u32 kQkFmStateAidedDetection = 0x800;
inline constexpr u32 kQkFmStateBestResultsSaved = 0x4000;
inline constexpr u32 kQkFmStateNoFirstPosition = 0x40000;

// One row of a search table: the snap, the search's integration length, the snap period
// (ms, 0 = keep the configured one), the Doppler-span increment and whether it is aided.
struct TQkNcfixSearchInfo {
  u16 snapLength;       // ms
  u16 requestedLength;  // ms
  u32 period;           // ms
  s8 increment;
  u8 aided;
};
inline constexpr u32 kQkAutoNcfixNoDriftRows = 11;
inline constexpr u32 kQkAutoNcfixNoRtcRows = 8;
inline constexpr u32 kQkAutoNcfixNoLastPosRows = 6;
inline constexpr u32 kQkAidedNcfixRows = 14;
extern const TQkNcfixSearchInfo AutoNcfixNoDriftInfoByIndex[kQkAutoNcfixNoDriftRows];
extern const TQkNcfixSearchInfo AutoNcfixNoRTCInfoByIndex[kQkAutoNcfixNoRtcRows];
extern const TQkNcfixSearchInfo AutoNcfixNoLastPosInfoByIndex[kQkAutoNcfixNoLastPosRows];
extern const TQkNcfixSearchInfo AidedNcfixNoTimeSyncInfoByIndex[kQkAidedNcfixRows];
// As the no-sync table but row 8 is 64/16/0/9/0; the old-drift one has 64/16/0/11/0 in rows
// 4, 8 and 12.
extern const std::array<TQkNcfixSearchInfo, kQkAidedNcfixRows>& AidedNcfixTimeSyncNewDriftInfoByIndex;
extern const std::array<TQkNcfixSearchInfo, kQkAidedNcfixRows>& AidedNcfixTimeSyncOldDriftInfoByIndex;
extern const TQkNcfixSearchInfo AidedNcfixTimeSyncNewDriftInfoUpTo3HoursByIndex[kQkAidedNcfixRows];

// Holdup: a snap point this many seconds after the last one cancels the snap.
inline constexpr s32 kQkSnapHoldupLimitS = 20;
// Regression is enabled while every aiding Doppler lies within this of its measurement (Hz).
inline constexpr float kQkRegressionDopplerLimitHz = 200.0f;

// Snap set-up and detection.
// Reads the hardware time into the detection time and (unless every satellite is searched)
// prepares a 1-s-grid raw detection snap of 128, 256 or 512 ms for the requested length, with
// a 1000-ms snap period and the aided-detection bit. The time read's result.
int DetectSatellitesPrepareSnap(void* user, void* context, int previous);
// Raw snap at the start of the scheduled NCFIX-while-tracking snap (type 4) when the snap-type
// mask is not empty. The lookup's result (0 with an empty mask).
int SearchMoreSatellitesPrepareSnap(void* user, void* context, int previous);
int SearchMoreSatellitesRequestSnap(void* user, void* context, int previous);
// A time-out (-15) becomes 0; other results pass.
int SearchMoreSatellitesSMTerminate(void* user, void* context, int previous);
// Aborts; else builds the search list (CreateReqSatsListFunc). 0.
int CreateReqSatsList(void* user, void* context, int previous);
// Satellites 1..32 in order; with an almanac those that have an entry are marked and the count
// is the number without one (32 while every satellite is searched); without an almanac 32.
int CreateReqSatsListFunc(TQkAgpsData* data);
// Aborts. The unaided detection over the snap into the raw results, the hypothesis check of
// what it found (when asked for), the empty-snap reset. 0 or the verification's result.
int DetectAutonomousSatellitesInSnap(void* user, void* context, int previous);
// Looks again at the weak detections of results (12 dB or less) with a short aided search at
// their Doppler +-1000 Hz, and takes a stronger and distinctly different verified hypothesis in
// place of the detection. -22 aborted; -5 when the scratch cannot hold the verification's
// records and work area; else the last detection's result.
int HypoVerification(TQkAgpsData* data, TQkNcfixThresholds* thresholds, const u8* snap,
                     TQkRawResults* results, u8* scratch, u32 size, u8* abort, u32 snapLength,
                     u32 requestedLength);
// From measurement *next on (at most 5, until an empty one), the weak ones become aiding entries
// of request; *next moves on. Runs the aided search when there is any and appends what it
// found to out. -22 aborted; 0 or the search's result.
int HypoVerificationDetectSatellites(TQkAgpsData* data, TQkNcfixThresholds* thresholds,
                                     const u8* snap, const TQkRawResults* results,
                                     TQkRawResults* out, TQkSnapRequest* request, u8* scratch,
                                     u32 size, u8* abort, u32* next);
// The aided search of the snap aiding list into the raw results: -3 (state 0) when nothing was
// found, else state 1 and the search's result.
int DetectSatellitesInSnap(void* user, void* context, int previous);
// Chooses the search table and row for the next satellite search from the drift calibration,
// the time synchronisation, the RTC and the last position; sets the snap, the increment and,
// for aided rows, the aiding list at the hardware time. Counts the attempt. The aided bit
// (0x800) of the FM state word, or the hardware read's error; -22.
int SatellitesSearchInitialize(void* user, void* context, int previous);
// When the empty-snap check is armed and no measurement exceeds threshold (dB), resets the
// hardware (its result); disarms the check. 0 otherwise.
int ResetHardwareOnEmptySnap(TQkAgpsData* data, const TQkRawResults* results, float threshold);

// Holdup, blocks, cancel.
// 1 while the multi-block snap is at block 0; 0 on abort.
int FirstBlockCond(void* user, void* context, int loopCount, int previous);
// 20 s or more from the last snap point to the calibration snapshot cancels the snap (-3);
// else the snapshot becomes the last snap point (0). A first check (no last point) records.
int CheckSnapHoldupTime(void* user, void* context, int previous);
// Cancel recovery, else a semi-reset (its failure is returned); clears the cancel state.
int CancelSnapRecovery(void* user, void* context, int previous);
// Cancels the running snap now and recovers with HandleHardwareRecovery(-104); its result.
int QkFmSnapCancelImmediately(TQkAgpsData* data);
// The snap wait of the snap service, keeping the block pointer for the tracking strips.
int TrackSatellitesSnapWait(void* user, void* context, int previous);

// Results bookkeeping.
// Whether the current results should replace the best-results store (only while no first
// position is stored; else 0).
int SaveBestSnapResultsCond(void* user, void* context, int loopCount, int previous);
int SaveBestSnapResults(void* user, void* context, int previous);
// Even blocks with 3 or more measurements while the history is on / the same at any block.
int SaveMeasureHistoryCond(void* user, void* context, int loopCount, int previous);
int SaveMeasureHistoryInTimeSyncCond(void* user, void* context, int loopCount, int previous);
// Stamps the raw results with their block's time and pushes them into the measurement history.
int SaveMeasureHistory(void* user, void* context, int previous);
int CopyAidingFromResults(void* user, void* context, int previous);
int CopyAidingFromTimeSync(void* user, void* context, int previous);
int DeleteAiding(void* user, void* context, int previous);
int DetectAutonomousSatellitesInitilize(void* user, void* context, int previous);
int FineDetectSatellitesInitilize(void* user, void* context, int previous);
// Aborts; regression on when the snap aiding is empty or every listed Doppler lies within
// 200 Hz (exclusive) of its measurement. 0.
int EnableRegression(void* user, void* context, int previous);
// Aborts; else ages the time-sync satellite table (UpdateSatsValidity with its limit).
int UpdateValidSatAndSafeBits(void* user, void* context, int previous);
// The first channel-count - 1 slots: a satellite slot loses its valid flag when its age reaches
// ageLimit or the table is all-invalid. 0; -1 for null.
int UpdateSatsValidity(TQkAgpsData* data, u16 ageLimit);
// Waits (timeout µs per wait) on the flow manager's wake event until the initial update of
// the masked aiding types is complete. 0.
int WaitForInitialUpdate(TQkAgpsData* data, u32 timeoutUs, u32 typeMask);
// One DATA message of the type with the manager's current data of the masked type.
int SaveNewDataToFileFunc(TQkAgpsData* data, u16 messageType, u32 typeMask, u8 kind);
int SaveNewDataToFileState(void* user, void* context, int previous);
// With an empty download list, waits until no addition-search job remains. Passes previous.
int CheckDownloadList(void* user, void* context, int previous);
int SMA_SAEphemerisRequest(void* user, void* context, int previous);
int SMA_BCEphemerisSend(void* user, void* context, int previous);
// Bit detection over the scratch area. -22 on abort; the initialisation's result.
int DecodingInitilize(void* user, void* context, int previous);
// Returns previous.
int DetectSatellitesTerminate(void* user, void* context, int previous);

// Jobs.
// Strip job slots. With find set, the index of the busy slot of satellite svid (1..32);
// else the first free slot, cleared and reserved (state 1). -1 when there is none.
int GetJobIndex(TQkAgpsData* data, int svid, int find);
// JOBE: waits for the TLM and subframe jobs, then cancels and waits out the HOW verifications.
int QkFmWaitForDownloadDataJobs(TQkAgpsData* data);
// Empties both executors (see the source for the order). 1 when JOBE held nothing.
int QkFmEmptyJobExecutors(TQkAgpsData* data);

// a / b + 1 (b 0 counts as 1).
int ColdStartDelayCalculate(int a, int b);
