// The engine-context members of the tracking modes (trackmodes/): the state of the tracking
// mode and its track loop, the snap plan of the single-track pass, the verify-HOW candidates,
// the exit bookkeeping, the download list and the subframe-collection records of the
// downloads while tracking. Written on "_FM_"; the words other threads touch go through the
// QkAgpsWord* helpers of the engine context.
// Records: TQkTrackModeState, TQkVerifyHowCandidate.
#pragma once
#include <cstddef>

#include "common/types.h"
#include "records/coherent_matrix_set.h"
#include "records/hw_time_point.h"
#include "records/nav_decode_records.h"
#include "records/raw_results.h"
#include "records/sat_measurement.h"
#include "records/snap_request.h"
#include "common/time.h"

// Sensitivity modes.
inline constexpr u8 kQkSensitivityHigh = 0;
inline constexpr u8 kQkSensitivityUltraHigh = 1;

// Snap types the track loop chooses between (rows of the snap-type table).
inline constexpr s32 kQkTrackSnapTracking = 0;
inline constexpr s32 kQkTrackSnapTlmHow = 3;
inline constexpr s32 kQkTrackSnapNcfix = 4;
inline constexpr s32 kQkTrackSnapVeryWeak = 5;
inline constexpr s32 kQkTrackSnapAlternative = 8;
inline constexpr s32 kQkTrackSnapByDecision = 9;
inline constexpr s32 kQkTrackSnapDownload = 10;
inline constexpr s32 kQkTrackSnapNone = 11;

// Wipe-off bits of a tracking snap.
inline constexpr u32 kQkDataBitsNone = 0;
inline constexpr u32 kQkDataBitsHow = 1;
inline constexpr u32 kQkDataBitsTlm = 2;
inline constexpr u32 kQkDataBitsEphemeris = 4;

// Verify-HOW states.
inline constexpr s32 kQkVerifyHowDone = 0;
inline constexpr s32 kQkVerifyHowDue = 1;
inline constexpr s32 kQkVerifyHowRunning = 2;

inline constexpr u32 kQkVerifyHowCandidates = 16;
inline constexpr u32 kQkSubframeCollections = 18;
inline constexpr u32 kQkUsedMaskHistory = 10;
inline constexpr u32 kQkElevationSideList = 16;
inline constexpr u32 kQkAdaptiveLadderRows = 5;
inline constexpr u32 kQkAdaptiveHistorySlots = 10;
inline constexpr float kQkAdaptiveHistoryEmpty = 100.0f;

// One rung of an integration-length ladder: the length and the weakest SNR it still serves.
struct TQkAdaptiveSnapRow {
  u16 length;   // ms
  f32 minSnr;   // dB
};

struct TQkVerifyHowCandidate {
  u8 svid;
  u8 correlation[8];  // the correlation pair of the candidate
  f32 weight;
  f32 biasMs;         // time bias, ms
};

inline constexpr u32 kQkCountHistory = 32;

// The best fix of the last 1280-ms snap in ultra-high sensitivity.
struct TQkTrackBestFix {
  u16 satellitesUsed;
  double errorEstimate;       // m
  double secondUncertainty;   // m
  double hdop;
  u8 svids[16];
};

struct TQkTrackModeState {
  // mode and snap choice
  u8 sensitivityMode;          // kQkSensitivity*
  u8 sensitivitySwitchAllowed;
  s32 chosenSnapType;          // kQkTrackSnap*
  u16 halfRangesFactor;        // code-phase windows per tracked satellite
  u8 halfRangesForced;         // raised to 2 because few satellites are aided
  u8 firstTrackLoop;           // 1 during the first pass after entry
  u8 firstCoherentSnap;        // 1 until the first tracking snap was examined
  u8 outputFilterActive;
  u16 outputFilterCountdown;   // passes until the output filter may act
  u8 powerSaveBetweenSnaps;    // 1 while tracking
  u8 predictionScratchFree;    // 1 while the whole work pad belongs to "_FM_"
  u8 preSnapProcessing;        // this pass computed its fix before its snap
  u8 skipPreSnapProcessing;
  u8 agc;                      // the chip's AGC flag for correlation snaps
  u8 downloadChannel;          // a download channel is in the plan
  u8 dummySvid;                // svid of the filler channels; 0 = none
  u8 aidedCount;               // aided satellites of the last plan
  // counters
  u32 trackingSnapCounter;     // since the last reset of the tracking navigation
  u32 navCallCounter;          // since tracking started
  s32 lastDetectionResult;
  u32 failedSnapCounter;
  u8 badFixCounter;
  u32 coarseEntryCounter;
  u8 veryWeakFailures;         // consecutive very-weak-signal runs below 3 satellites (wraps)
  u8 veryWeakSuccesses;        // consecutive runs with 3 or more
  // exit
  u32 exitScore;
  u8 exitGrace;                // countdown, 30 at entry
  u32 exitPreviousSeconds;     // seconds of week of the previous snap
  u32 exitWord;                // bit 0: leave tracking at the end of this pass
  TQkHwTimePoint exitCalibrationPoint;
  // verify-HOW
  s32 verifyHowState;          // kQkVerifyHow*
  u32 verifyHowFailures;
  s16 candidateCount;
  TQkVerifyHowCandidate candidates[kQkVerifyHowCandidates];
  u32 howBlockCounter;
  // navigation
  u32 navResetState;
  u32 navResetRequestWord;     // 0x10 output-prediction reset; 0x2 and 0x8 at entry
  u32 navModeWord;             // mode of the next navigation call: 4 with the height map, else 1
  u8 selfAssistedEphemeris;    // the self-assisted ephemeris flag of the tracking navigation
  u32 dataBitsType;            // kQkDataBits*
  // adaptive snap
  u32 integrationLength;       // ms, the tracking integration length
  u32 coherentLength;          // ms
  u32 nonCoherentLength;       // ms
  u8 adaptiveCoherent;         // 0 non-coherent
  // kept across the pass
  u32 savedDpmLearningPeriod;
  u32 lookForNewSatsSecond;    // snap-start second of the last look; 0 = none yet
  u32 fullWorkPadSize;         // bytes of the work pad before the prediction split
  u32 usedMasks[kQkUsedMaskHistory];  // used-satellite masks of the last snaps, newest first
  // measurements that the elevation filter took out of the list
  u8 removedCount;
  TQkSatMeasurement removed[kQkElevationSideList];
  // aiding while tracking: the download list and the per-satellite subframe collections
  TQkRawResults downloadList;
  TQkSubframeMergeRecord collections[kQkSubframeCollections];
  // Subframes 1..3 already received by the cold-start download (bit svid - 1 per subframe),
  // written by that download; the tracking entry stops asking for them.
  u32 subframeReceived[3];
  // adaptive snap length and sensitivity (trackmodes/adaptive_snap.h, sensitivity.h): the two
  // ladders (512, 256, 128, 80, 64 ms) built once at start, the SNR history, the counters of
  // the sensitivity switch
  TQkAdaptiveSnapRow coherentLadder[kQkAdaptiveLadderRows];
  TQkAdaptiveSnapRow nonCoherentLadder[kQkAdaptiveLadderRows];
  u8 laddersBuilt;
  f32 snrHistory[kQkAdaptiveHistorySlots];  // kQkAdaptiveHistoryEmpty = empty slot
  u8 snrHistoryIndex;                       // next slot
  u32 snrHistoryCount;                      // pushed since the last clear
  u32 badSnaps;                             // high sensitivity: weak snaps in a row
  u32 goodSnaps;                            // ultra-high sensitivity: strong snaps in a row
  // very weak signals (trackmodes/minus160_mode.h): the coherent spectra the coherent
  // detection left for the satellites it did not find, and the unit lines of sight per
  // channel record at the snap start (as CalcLOS writes them)
  TQkCoherentMatrixSet matrixSet;
  f32 lineOfSight[16][3];
  // detection and navigation of the tracking snap (single_track_nav)
  TQkRawResults scratchResults;     // the non-coherent detections of the pass before the merge
  u8 nonCoherentDetection;          // 1 when the last detection was non-coherent
  u16 detectorChannels;             // C the detectors read (windows of a satellite merged)
  u16 detectorGates;                // G the detectors read
  TQkSnapChannel detectorRecords[kQkCorrChannels];
  TQkHwTimePoint resultsSnapStart;  // start of the snap whose measurements the list holds
  float resultsDrift;               // ppm, the drift the chip took off that snap
  u8 countHistory[kQkCountHistory];  // measurement counts of the last snaps, newest first
  u16 activateSum;                  // over the activation window
  u16 deactivateSum;                // over the deactivation window
  u16 outputFilterReactivations;
  u16 hdopResetCount;               // satellites at the HDOP reset
  float driftHistory[3];            // ppm, the last three drift values of the fixes
  TQkTrackBestFix bestFix;          // of the last 1280-ms snap (ultra-high sensitivity)
  TQkAgpsTime lastSavedTime;        // fix time of the last position save
  // verify-HOW snap and ephemeris-bit verification (trackmodes/verify_how.h, eph_bits_verify.h).
  // The verify-HOW state above is the hand-over of the candidates: "JOBE" writes them before
  // it moves the state away from 2 (release), "_FM_" reads them after (acquire). The masks
  // change by single atomic word updates (QkAgpsWord*).
  u32 verifyHowBlocks;              // blocks of the verify-HOW snap (8, 4 or 2)
  u8 verifyHowTrackedGroups;        // channels of tracked satellites / half-ranges factor
  u8 verifyHowNoiseChannels;        // 1 or 2
  u8 verifyHowJobsPending;          // jobs of the pass not yet finished, plus 1 while posting
  f32 verifyHowExpectedRange[33];   // m by svid, from the verify-HOW aiding
  TQkSatMeasurement verifyHowMeasurements[33];  // this block's measurement by svid (svid 0: none)
  u32 ephBitsSuspectMask;           // predicted ephemeris bits failed once (bit svid - 1)
  u32 ephBitsUnverifiedMask;        // not yet confirmed; all ones at tracking entry
};
static_assert(sizeof(TQkRawResults) == 824);
static_assert(sizeof(TQkSubframeMergeRecord) == 4428);
