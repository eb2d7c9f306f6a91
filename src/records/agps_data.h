// The engine context TQkAgpsData: the one record that holds the engine's state and is handed
// to every engine function, handler and property accessor. It opens with the snap request and
// is made by one allocation with the tracking-navigation context and the aiding data
// manager's area behind it (engine/engine_api.h).
// Records: TQkAgpsData, TQkAgpsTunables, TQkAgpsPosition, TQkDpmConfig, TQkDpmSlotPeriods,
// TQkNavInit. The words that several threads change go through the QkAgpsWord* helpers.
#pragma once
#include <atomic>
#include <thread>

#include "common/event.h"
#include "common/lock.h"
#include "common/spin_guard.h"
#include "common/time.h"
#include "common/types.h"
#include "records/aiding_records.h"
#include "records/coldstart_state.h"
#include "records/verify_job.h"
#include "records/decode_limits.h"
#include "records/hw_time_point.h"
#include "records/measurement_trace.h"
#include "records/message_payloads.h"
#include "records/mode_steps_state.h"
#include "records/nav_info.h"
#include "records/nav_records.h"
#include "records/nav_result.h"
#include "records/snap_request.h"
#include "records/track_mode_state.h"
#include "records/hot_start_state.h"
#include "records/signal_test_state.h"
#include "records/awt_state.h"
#include "records/eph_bits_job.h"
#include "records/sp_thresholds.h"

struct TQkHardware;
struct TQkCommMgr;
struct TQkAgpsAdm;
struct TQkThread;
struct TQkTracking;
struct TQkPredictedSatInfo;
struct TQkJobsExecutor;
struct TQkHistory;
struct TQkHeightDatabase;
struct TQkNotificationMonitor;
struct TQkNcfixWorkers;

inline constexpr u32 kQkAgpsPathSize = 260;   // folder and file-name texts, terminator included
inline constexpr u32 kQkAgpsSystemIdSize = 32;

// FM state word bits.
inline constexpr u32 kQkFmStateMaintenanceInStandby = 0x1;
inline constexpr u32 kQkFmStateExit = 0x2;              // the loop and every side thread end
inline constexpr u32 kQkFmStateInitialised = 0x8;       // flow-manager initialisation finished
inline constexpr u32 kQkFmStateStandby = 0x20;
inline constexpr u32 kQkFmStateHiMapEnabled = 0x200000;
inline constexpr u32 kQkFmStateCoarseTimeTracking = 0x800000;
inline constexpr u32 kQkFmStateOutputFirstFix = 0x1000000;
inline constexpr u32 kQkFmStateEphemerisWanted = 0x2000000;
// Data-updated word: aiding type bits (bit t - 1 for type t) and the reference location.
inline constexpr u32 kQkDataUpdatedAlmanac = 0x1;
inline constexpr u32 kQkDataUpdatedEphemeris = 0x2;
inline constexpr u32 kQkDataUpdatedIonosphere = 0x4;
inline constexpr u32 kQkDataUpdatedLtEphemeris = 0x8;
inline constexpr u32 kQkDataUpdatedRefLocation = 0x100;
inline constexpr u32 kQkDataUpdatedBits = 0x200;
inline constexpr u32 kQkDataUpdatedTlm = 0x400;
inline constexpr u32 kQkDataUpdatedSaEphemeris = 0x2000;

// The last command code before any command arrived.
inline constexpr u32 kQkCommandNone = 34;
// Time-setting accuracy at create (ms): time-accuracy messages above it are ignored.
inline constexpr u32 kQkTimeSettingAccuracyMs = 3600000;
// Period of the time calibration (ms).
inline constexpr u32 kQkCalibrationPeriodMs = 3600000;

// Longest drift-calibration window, in fixes.
inline constexpr u32 kQkDriftWindowMax = 140;

// FM state word bits of the time keeping.
inline constexpr u32 kQkFmStateResuming = 0x200;             // the system resumes from suspend
inline constexpr u32 kQkFmStateUnaidedAfterPowerOn = 0x2000;  // time lost over a power-off
inline constexpr u32 kQkFmStatePowerOffStandby = 0x400000;   // standby powers the chip off
// Mode-request bits (the top-level mode control applies them between passes).
inline constexpr u32 kQkModeRequestResetTlm = 0x10;
inline constexpr u32 kQkModeRequestReleaseExecutors = 0x200000;
inline constexpr u32 kQkModeRequestResetBits = 0x400000;  // the predicted navigation bits
// Maintenance request word bits.
inline constexpr u32 kQkMaintenanceSavePosition = 0x1;
inline constexpr u32 kQkMaintenanceSaveTime = 0x2;
inline constexpr u32 kQkMaintenanceSaveDrift = 0x4;
inline constexpr u32 kQkMaintenanceLoadTiles = 0x8;
inline constexpr u32 kQkMaintenanceSaEphemeris = 0x10;

// Initial-position sources.
inline constexpr u8 kQkPositionSourceConfig = 0;
inline constexpr u8 kQkPositionSourceNetwork = 1;  // a POSITION message
inline constexpr u8 kQkPositionSourceLast = 2;
inline constexpr u8 kQkPositionSourceAiding = 3;
inline constexpr u8 kQkPositionSourceNone = 4;

// The configuration values applied by the flow-manager thread: setters write the pending
// copy and raise the configuration-changed byte, the thread copies pending into in use.
struct TQkAgpsTunables {
  // tracking
  u16 trackingPeriod;
  u16 trackingSnapDuration;
  u32 lookForNewSatsPeriod;
  u16 maxHalfRangesFactor;
  u16 minNumSatFirstCoherentTrack;
  float firstCoherentTrackFactor;
  u16 minNumSatFirstNoneCoherentTrack;
  float firstNoneCoherentTrackFactor;
  u8 deadReckoningNumOfPoints;
  u8 deadReckoningMaxPointsValue;
  u16 activateFilterLength[2];
  u16 activateFilterWeight[2];
  u16 deactivateFilterLength[3];
  u16 deactivateFilterWeight[2];
  u16 deactivateFilterSingleWeight3;
  u16 deactivateFilterCount3;
  // hot and cold start
  u16 hotStartIntegrationLength;
  u8 hotstartMinSatsNavSolution;
  double hotstartMinHdop;
  u16 spotSearchSatLimit;
  u8 coldStartMaxSatellitesForSearch;
  u8 coldStartMaxMeasuresHistory;
  u8 aidedColdStartRetries;
  // navigation
  u16 navAveraging;
  u16 posDelayMs;
  u8 navPlatform;
  u16 staticNavEntrySpeed;
  u16 staticNavExitSpeed;
  u32 staticNavRange;
  double elevationLimit;  // radians
  // receiver, aiding
  u16 rtcPpm;
  u16 rtcResolution;
  u8 minSatsInEphemeris;
  u16 ephemerisType;
  // debug
  s8 spoofBit;
  u8 snapFromFile;
  u32 bitsEnable;
  u32 aidingDisable;
  u8 networkAvailable;
  u16 fileType;
  u16 recycleFirstSnapFile;
  u16 lastSnapFile;
  u8 recycleSnapFiles;
  u32 modeFlags;
};

struct TQkAgpsPosition {
  double latitude;   // degrees
  double longitude;  // degrees
  double altitude;   // metres
  TQkAgpsTime timestamp;
};

struct TQkDpmConfig {
  u32 minUsage;
  u32 maxUsage;
  u8 highPriorityLevel;
};

struct TQkDpmSlotPeriods {
  u32 low;
  u32 high;
};

// Priority requests: 5 slots, state 2 free, else the usage configuration (0 CONFIG1, 1 CONFIG2).
inline constexpr u32 kQkDpmSlots = 5;
inline constexpr u32 kQkDpmStateFree = 2;
inline constexpr u32 kQkDpmNoActive = 6;  // 5 and above: none
struct TQkDpmRequest {
  u32 state;
  u32 importance;
  TQkThread* thread;
  u32 normalLevel;
  u32 raisedLevel;
};
struct TQkDpmLearned {
  u32 raisedLevel;
  TQkThread* thread;
};

// The navigation-initialisation record: the last good fix and the last fix.
struct TQkNavInit {
  double lastGoodEcef[3];  // m
  double lastEcef[3];      // m
  float lastGoodError;     // m
  float lastError;         // m
  double clockBias;        // m
};

// The snap-plan fields the output thread sizes its wait after a report by. The flow
// manager changes the fields themselves from many mode steps; it publishes them whole at each
// snap start and each block wait, and the output thread reads that copy.
struct TQkSnapPlanView {
  u32 snapType;         // currentSnapType
  u32 blockIndex;       // snapBlockIndex
  u32 blockCount;       // snapBlockCount
  u32 requestedLength;  // snapRequest.requestedLength, ms
};

struct TQkAgpsData {
  // 1. the current snap request
  TQkSnapRequest snapRequest;

  // 2. position and time calibration
  double refEcef[3];             // reference location, ECEF m (whole metres)
  double lastPositionEcef[3];    // last position, ECEF m
  TQkHwTimePoint rtcReference;          // last (counter, GPS time) pair of the RTC bias update
  TQkHwTimePoint calibrationPoint;      // newest calibration: a fix, an aiding time, a reset
  TQkHwTimePoint calibrationSnapshot;   // kept across mode changes; reference of snap starts
  u32 calibrationSnapshotUncertainty;   // ms
  s32 clockBiasOffsetMs;
  s32 clockBiasOffsetNs;
  u32 calibrationPeriod;         // ms
  TQkAgpsTime timeUncertainty;   // of the calibration point, as a time span
  // Written by every snap-start calculation and read by the time-change handler on the
  // notification thread: QkAgpsSnapTimingStore / QkAgpsSnapTimingLoad.
  TQkSnapTiming snapTiming;
  u32 timeLock;                  // spin word guarding snapTiming, storedTime and snapPlanView
  TQkAgpsTime lastHardwareTime;  // GPS time of the last counter or engine-clock read
  u8 deferredMaintenance;        // a time save waits for the maintenance thread
  u32 timeSettingMarker;         // ms marker of the last time setting; 0 = none yet
  u32 timeSettingAccuracy;       // ms: accuracy messages above it are ignored

  // 3. the shared signal-processing work pad
  u8* workPad;
  u32 workPadSize;
  u32 workPadSizeInUse;

  TQkDecodeLimits decodeLimits;  // navigation-word decoding, from the bit-merge thresholds

  // 5. object handles (the tracking context lives in the same allocation)
  TQkTracking* tracking;
  TQkPredictedSatInfo* predictedSatInfo;  // made with the tracking navigation
  u32 clearedWord;               // cleared whenever the tracking pointer is set

  // 7. working copies of the aiding data that the modes and the solutions read
  TQkAlmanacData workAlmanac;
  TQkEphemerisData workEphemeris;
  u8 workEphemerisValid;
  TQkTlmData workTlm;

  // 8. results, executors and the mode control's aiding summary
  TQkLock sharedResults;         // "SharedResults"
  TQkJobsExecutor* jobsExecutor;       // "JOBE"
  TQkJobsExecutor* jobsExecutorNcfix;  // "JENF"
  u32 timeAccuracyClass;         // class, or an uncertainty in ms until the next check
  u32 refLocationError;          // m
  u8 validEphemerisCount;
  void* coprocessor;
  TQkNavResult navResult;        // the latest navigation result
  TQkMeasTraceSlot measurementTrace[kQkMeasTraceSlots];  // last good measurement per satellite
  u8 savedAidingMarker;          // non-zero while a saved aiding list exists

  // messages and commands
  u32 modeRequest;               // mode-request word (QkAgpsWord*)
  TQkAgpsTime resetTime;         // the reset time value that follows it
  TQkAgpsTime clockBiasStep;
  u32 lastCommandCode;           // kQkCommandNone until a command arrives
  u32 commandCount;
  u32 idleOnCount;
  u32 idleOffCount;
  u32 maintenanceRequest;        // maintenance request word (QkAgpsWord*)
  u32 refreshRequestMask;        // types whose refresh the aiding manager asked for (QkAgpsWord*)
  u32 requestedDataMask;         // types the tracking modes should collect (QkAgpsWord*)
  TQkTimeMessage pendingTime;    // the kind-1 time message the next pass applies
  u8 pendingTimeValid;
  u8 pendingPositionKind;
  TQkAgpsPosition pendingPosition;  // a copy: the sender's buffer does not outlive the call
  u8 networkLocation;            // a POSITION message arrived
  u8 timeSync;                   // a time setting arrived
  u8 highSensitivity;
  u32 coarseTimeTrackingCount;
  u8 positioningInfo;
  u32 extraSnapCounter;
  u8 startMode;
  u8 idleRequest;
  u8 wakeUpPending;
  u8 idleActive;
  u8 trackingActive;              // the tracking byte: a tracking mode runs
  u8 ltEphemerisAvailable;
  u8 oddDuration;                // lowest bit of the configured snap duration
  u16 activeSnapDuration;        // ms, even
  float activeDrift;             // ppm
  u8 saEphemerisSwitch;          // configured collection of self-assisted ephemeris
  u8 saEphemerisSwitchActive;
  u32 tlmRequestMask;            // bit s - 1: TLM of satellite s requested
  u16 navQcWords[2];             // navigation quality control, cleared by ResetNavParamQC
  u8 navQcBytes[5];
  TQkNavQcParam navQc;           // saved fixes of the tracking navigation's quality control
  u32 rememberedTrackingPeriod;   // while a 1280-ms snap duration holds; 0 = none
  u8 rememberedBitsServer;
  u8 trackingPeriodRemembered;

  // the snap service and the hardware's life cycle
  u32 currentSnapType;           // 0..10; kQkSnapTypeNone: the start is computed at the request
  u16 snapTypeMask;              // bit n: type n in the next scheduled computation
  u8 lateRevision;               // the chip is a late revision (0.12-s lead for correlation)
  u8 snapshotUpdate;             // every computed snap start also becomes the snapshot
  u8 snapCancelled;              // a cancelled wait was taken as the snap's end
  u8 resumePending;              // a resume is being handled (cancels RF programming retries)
  u8 hardwareReset;              // the hardware was reset (read by the tracking modes)
  u8 timerRoundup;               // a snap start could not be placed on the counter
  u8 resumed;
  u8 suspendMark;
  u8 emptySnapCheck;             // reset the hardware when the next search finds nothing
  u8 aidedCount;                 // aided satellites of the coherent hot-start snap
  u8 wakeupActive;               // the wake-up handling runs (a nested resume does not recurse)
  TQkAgpsTime resumeTime;        // engine clock at the last resume or power-on
  u32 resumeMarker;              // ms marker of it
  u32 driverBuffer[2];           // the driver's snap-buffer values (offsets into the mapping)
  u16 defaultSnapLength;         // ms
  u32 trackingSnapLengthClass;
  u32 idleOnExecuted;
  u32 idleOffExecuted;

  // 12. threads and control
  TQkThread* fmThread;           // "_FM_"
  TQkThread* dpmsThread;         // "DPMS"
  TQkThread* dpmmThread;         // "DPMM"
  TQkThread* watchdogThread;     // "WDOG"
  TQkEvent timeSyncEvent;        // "TimeSync"
  TQkEvent shutdownEvent;        // "Shutdown Event"
  u8 abort;                      // abort byte (QkAgpsAbortSet)
  u8 resetRequested;             // a restart (not a shutdown) was commanded
  double lastPositionEcefCopy[3];  // m, the flow manager's copy
  u8 positionUnknown;
  char lastPosFileName[kQkAgpsPathSize];
  char timestampFileName[kQkAgpsPathSize];

  // 11. buffers and folders
  u8* snapBuffer;
  char configFolder[kQkAgpsPathSize];

  // 13. drift calibration. The drift time is lastCalibrationTime (the saved "drift" file's
  // CONFIG/HARDWARE/TCXO/CALIBRATION/TIME); the limits and thresholds are the configuration
  // members below (driftUpdate*, tcxo*).
  float savedDrift;              // ppm: drift estimate + the configured drift offset
  u8 driftValid;                 // a drift calibration exists (read from "drift" or saved)
  float driftEstimate;           // ppm, latest estimate of the navigation
  float driftAtLastSave;         // ppm
  float newDrift;                // ppm, measured by the latest navigation call
  u8 driftOutOfDate;             // no usable calibration: missing, too old or in the future
  u8 driftCalibrationRunning;    // satellite counts are being collected
  u32 driftSaveMark;             // 1 after every save
  u32 driftWindowSum;            // sum of the counts held in the ring
  u32 driftWindowEntries;        // counts entered since the reset
  u8 driftWindow[kQkDriftWindowMax];  // satellite counts of the last fixes
  u8 driftWindowFull;

  // 16. flags and idle
  u8 lastPositionMissing;
  u32 savedBasePriority;
  u16 noHeight;                  // 0x8000
  u8 saEphemerisAvailable;       // registered as "SA_EPH_AVAILABLE"
  u8 watchdogFired;
  TQkHeightDatabase* heightDatabase;  // opened by the flow manager when enabled
  TQkNavInit navInit;

  // members the property tree reads and writes
  // object handles
  TQkHardware* hardware;
  TQkCommMgr* commMgr;
  TQkAgpsAdm* adm;
  TQkThread* maintenanceThread;  // "MANT"
  TQkThread* outputThread;       // "OTPT"
  TQkEvent modeSwitchEvent;      // "ModeSwitch"

  // signal-processing thresholds (CONFIG/SP-THRESHOLDS, CONFIG/NAV/REGRESSION and
  // DISPLAY_PARAMS); read by the searches and detectors at once, without an application step
  TQkSpThresholds spThresholds;

  // engine configuration
  u8 configChanged;
  TQkAgpsTunables config;   // in use
  TQkAgpsTunables pending;  // written by the property setters
  // Spin word over `config` for the threads that read it beside the flow manager
  // (QkAgpsConfigApply / QkAgpsConfigLoad).
  u32 configLock;
  u8 updateSystemTime;
  u8 cancelSnapRecoveryUseClearOverrun;
  u16 saveLastPositionPeriod;
  u32 maxSpeed;
  u8 agpsElevationLimitDeg[2];
  u32 fmState;
  u32 dataUpdated;

  // initial position and time
  TQkAgpsPosition lastPosition;  // CONFIG/INITIAL-POSITION and RUN-TIME/LAST-POSITION
  u32 initialMaxErr;
  u8 initialPositionSource;
  u8 initialPositionSave;
  TQkAgpsPosition lastValidPosition;
  // The last known GPS time (CONFIG/INITIAL-TIME/GPS-TIME, saved to "timestamp"); a non-zero
  // week means the RTC is valid. Several threads: QkAgpsLastTimeStore / QkAgpsLastTimeLoad.
  TQkAgpsTime storedTime;
  u8 initialTimeSave;
  u8 storedTimeInvalid;

  // oscillator
  float initialDrift;  // ppm
  float driftOffset;   // ppm, adjusted by the drift calibration
  TQkAgpsTime lastCalibrationTime;  // drift time: GPS time of the saved drift
  float tcxoAgeingErr;
  float tcxoProductionErr;
  float tcxoTemperatureErr;
  u32 tcxoCalExpPeriod;
  u8 useCoprocessor;

  // output and priorities
  u8 outputThreadPriority;
  u8 outputDepth;
  u8 blinkingMaxDepth;
  u32 fmThreadHighPriorityLevel;
  u32 fmThreadLowPriorityLevel;
  u32 dpmLearningPeriod;
  TQkDpmRequest dpmRequests[kQkDpmSlots];  // under dpmLock
  u32 dpmActive;                 // slot of the most important request; kQkDpmNoActive = none
  u8 dpmChanged;                 // the active request or its level changed
  u8 dpmToggle;                  // which level the duty cycle applies next
  TQkDpmLearned dpmLearned[kQkDpmSlots];
  u32 dpmLock;                   // spin word of the request table ("DpmLock")
  TQkDpmConfig dpmConfig[2];
  TQkDpmSlotPeriods dpmSlotPeriods[9];
  u32 basePriority;
  u32 basePriority1;
  u32 basePriority2;
  u32 idleMode;

  // debug
  u16 firstSnapFile;
  u16 timeScale;

  // navigation
  u16 maxSatForDopLimit;
  float gdopLimit;
  float hdopLimit;
  float vdopLimit;
  float hdopLimit3Sats;
  float hdopLimit4Sats;
  u8 filterHeadingReport;
  u32 maxAllowedSpeedToDisableBasedOnNavQuality;
  u32 maxAllowedSpeedToDisableOnVehicleMode;
  u32 maxAllowedSpeedToDisableOnPedestrianMode;
  char hiMapName[kQkAgpsPathSize];

  // tracking
  u32 driftUpdateMinSatsInUse;
  u32 driftUpdateMaxSnaps;
  float driftUpdateMinDiffForExitToHs;
  u32 driftUpdateMinDiffForSave;
  u32 highMaxBadSnaps;
  u32 highMinSatsInUse;
  u32 highMinAvrSnr;
  u32 highMinSatsWithTlm;
  u32 ultraHighMinGoodSnaps;
  u32 ultraHighMaxSatsInUse;
  u32 ultraHighMinSnr;
  u8 exitTrackFilterWeight[4];
  u8 adaptiveSnapBufferLength;
  u8 adaptiveSnapOK[17];  // by satellites, 3..16 used
  u8 adaptiveSnapUP[17];
  u8 integrationSnrNoneCoherent[5];  // 512, 256, 128, 80, 64 ms
  u8 integrationSnrCoherent[5];

  // hot and cold start
  u32 verifyAidingMinSats;
  u32 verifyAidingMaxFaliure;
  u32 verifyAidingPeriodSec;
  float verifyAidingThreshold;
  u32 altValidationRadius;
  u8 agpsForceIniPos;
  float extraSnapDopLimit[3];
  u32 snapBufferSize;  // bytes

  // aiding configuration
  u8 aidingFilterMinSnr;
  u8 aidingFilterMinSats;
  u32 ncfixMinInterval[15];  // by satellites in use, 3..14 used
  u32 lteIntegrityMinSats;
  float lteIntegrityMaxHdop;

  // folders, files, identity
  char dataFolder[kQkAgpsPathSize];
  char outputFolder[kQkAgpsPathSize];
  char mainConfigFileName[kQkAgpsPathSize];
  char saveFileName[kQkAgpsPathSize];
  char systemId[kQkAgpsSystemIdSize];
  // results: the current snap's raw results, the ring the output thread drains, the
  // navigation call's state and the lists kept per satellite (engine/results.h)
  TQkRawResults rawResults;      // of the current snap
  TQkNavInfo* navInfoHistory;    // kQkNavInfoRingSize entries, oldest first ("navInfoHistory")
  s8 navInfoCount;               // entries in the ring, under sharedResults
  TQkSatMeasurement pendingExtra[kQkPendingExtraMeasurements];
  u8 pendingExtraCount;
  u32 navControl;                // navigation control word (0x1, 0x2, 0x4, 0x8, 0x10)
  u8 regressionState;            // 1 reset requested, 6 regression with a kept altitude
  u32 regressionCounter;
  s32 fixClockBiasNs;            // clock bias of the last fix applied to the raw results
  u32 consecutiveRegressions;
  double regressionAltitude;     // m, the filter's altitude kept for regression state 6
  u8 predictionCounter;          // predicted reports in a row (shared with the output thread)
  u8 navResetPending;            // a navigation reset was requested
  u8 navResetStage;              // 3 waits for a fix, 4 after it
  u16 navResetRequest;           // satellites type + 1 of the DOP check's reset request
  double navResetHdop;
  u8 sensitivityLevel;
  u8 weakSignalMode;             // the -160 dBm mode
  u8 dataBitType;                // 4 = wipe-off with ephemeris bits (tracking snaps)
  u8 shortSnap[2];               // snap shorter than 513 ms at the last tracking creation
  u8 saEphemerisInUse;
  u32 aidingEphemerisMask;       // ephemeris-aided satellites of the last aiding check
  u8 positionSource;
  s16 initialAltitude;           // m; 0x8000 = none
  u8 altitudeRequestPending;
  u8 traceAgeLimit;              // s, oldest trace measurement that refreshes aiding
  u8 lastFixValid;
  TQkAgpsPosition lastFix;       // degrees, m
  TQkHistory* navigationHistory; // six 3504-byte records of the tracking navigation
  void* trackingScratch;
  u32 trackingScratchSize;
  void* predictionScratch;       // the output thread's own prediction area
  u32 predictionScratchSize;
  // output thread
  s32 lastSentNavStatus;
  u16 snapBlockIndex;            // block of the running multi-block snap
  u32 snapBlockCount;
  // The snap plan as the output thread reads it (QkAgpsSnapPlanStore / Load).
  TQkSnapPlanView snapPlanView;
  TQkAidingList savedAidingList;
  // library lists
  TQkLock satResultsLock;        // "SatResultsList": flow manager and search jobs
  TQkSatResultsList satResults;
  TQkTrackingSnrList trackingSnr;
  TQkSnrEstimate snrEstimates[kQkSnrEstimates];
  u8 snrEstimateCount;
  TQkLock satListLock;           // "SatList"
  u16 downloadingCount;
  u16 downloading[16];           // {svid low byte, SNR dB high byte}, under satListLock
  u32 subframeRequest[8][2];     // by download kind: {spare, request mask}
  u8 regressionMode;             // 4 after a DOP check that asks for regression
  TQkDecodingSlot decodingSlots[kQkDecodingSlots];
  u32 extractionMasks[3];        // bit s - 1 for satellite s
  u8 furtherSnaps;               // further snaps after a poor DOP (counted down per snap)
  // flow manager: what its initialisation makes besides the members above, and the start values
  TQkEvent hotStartEvent;        // "HotStartEvent"
  TQkEvent aidedNcfixEvent;      // "AidedNcfixEvent"
  TQkEvent aidedNcfixEndEvent;   // "AidedNcfixEndEvent"
  TQkLock aidedNcfixResultsLock;       // "AidedNcfixResultsLock"
  TQkLock maintenanceSnapResultsLock;  // "MaintenanceSnapResultsLock"
  TQkNotificationMonitor* notificationMonitor;
  u32 threadValue;               // given to the start call, passed on to the job executors
  char rootFolder[kQkAgpsPathSize];  // root override folder of the configure call; "" = none
  // measurement history of multi-block snaps (TQkRawResults records, "measureHistory") and the
  // calibration snapshot kept with the newest pushed record; the NCFIX tracking list; the
  // bit-detection input of the strip being decoded
  TQkHistory* measureHistory;
  TQkHwTimePoint measureHistorySnapshot;
  TQkNcfixTrackList ncfixTrack;
  TQkBitDetectInput bitDetect;
  // download requests while tracking (engine/maintenance.h): almanac entries due (bit s - 1),
  // ionosphere and UTC parameters due
  u32 almanacRequestMask;
  u8 ionosphereRequest;
  // priority management (engine/dpm.h): the learning period in force (starved seconds before
  // a raise; 0 = the configured one)
  u32 dpmLearningNow;
  // the cold-start modes' state (records/coldstart_state.h)
  TQkColdStartState coldStart;
  // the shared mode steps' state and the strip job slots (records/mode_steps_state.h)
  TQkModeStepsState modeSteps;

  // top-level mode control (engine/mode_control.h)
  u8 validEphemerisForAidingCount;  // above the aiding elevation limit 30 s ahead
  u8 minSatsForSuccess;          // 4, 5 or 6: chosen on entering the aided cold start
  u8 initialUpdateDone;          // the first pass waited for the initial aiding update
  u8 trackModeByte;              // the tracking modes' mode byte, cleared at every pass
  u32 hotStartAidingFailures;    // cleared at every pass
  u32 verifyState;               // kQkVerify*; handed between "_FM_" and "JOBE" (QkAgpsWord*)
  TQkAgpsTime verifyTime;        // when the verify state was armed or became due
  TQkAgpsTime currentTime;       // the last hardware time read by the checks
  u8 savedTimePending;           // storedTime came from the "timestamp" file, not yet used
  u32 savedTimeMarker;           // s marker of the load of that time
  u8 verifyAidingActive;         // CONFIG/HOT-START/VERIFY-AIDING enabled
  TQkVerifyJob verifyJob;        // the aiding verification's job (job 14 on "JOBE")
  // the tracking modes' state (records/track_mode_state.h)
  TQkTrackModeState trackMode;
  // the hot start's state (records/hot_start_state.h)
  TQkHotStartState hotStart;
  TQkSignalTestReport signalTestReport;  // the signal test's report smoothing
  TQkSignalTestState signalTest;          // the signal test's counters (records/signal_test_state.h)
  // the downloads while tracking (records/awt_state.h), cleared with the download list
  TQkAwtState awt;
  // the second detection of an ephemeris-bits verification snap (records/eph_bits_job.h)
  TQkEphBitsJob ephBitsJob;
  // the unaided acquisition's worker pool (acquisition/ncfix_workers.h): created and installed
  // by the flow manager's start, removed and destroyed at its stop; null when not started
  TQkNcfixWorkers* ncfixWorkers;
};


// The shared words (mode-request word, data-updated mask, maintenance request word, FM state
// word, abort byte) are changed by comm, maintenance and mode threads at once: every change is
// one atomic read-modify-write, so no bit another thread sets is lost.
inline u32 QkAgpsWordOr(u32& word, u32 bits) { return std::atomic_ref<u32>(word).fetch_or(bits); }
inline u32 QkAgpsWordClear(u32& word, u32 bits) {
  return std::atomic_ref<u32>(word).fetch_and(~bits);
}
// Takes the whole word and leaves 0 (the consumer's read).
inline u32 QkAgpsWordTake(u32& word) { return std::atomic_ref<u32>(word).exchange(0); }
inline u32 QkAgpsWordLoad(const u32& word) {
  return std::atomic_ref<u32>(const_cast<u32&>(word)).load();
}
inline void QkAgpsAbortSet(TQkAgpsData* data, u8 value) {
  std::atomic_ref<u8>(data->abort).store(value);
}
inline u8 QkAgpsAbortGet(const TQkAgpsData* data) {
  return std::atomic_ref<u8>(const_cast<u8&>(data->abort)).load();
}
// The unknown-position byte is written by the result writers under the shared results lock and
// read by the output thread's wait without it.
inline void QkAgpsPositionUnknownStore(TQkAgpsData* data, u8 value) {
  std::atomic_ref<u8>(data->positionUnknown).store(value);
}
inline u8 QkAgpsPositionUnknownLoad(const TQkAgpsData* data) {
  return std::atomic_ref<u8>(const_cast<u8&>(data->positionUnknown)).load();
}

// The time records that the notification thread shares with the flow manager and the
// maintenance thread are copied whole under a small spin lock, so no reader sees a torn time
// (a time seconds off saved into "timestamp"). The critical sections are plain copies.
class TQkAgpsTimeGuard : public TQkSpinGuard {
 public:
  explicit TQkAgpsTimeGuard(const TQkAgpsData* data) : TQkSpinGuard(data->timeLock) {}
};
inline void QkAgpsLastTimeStore(TQkAgpsData* data, const TQkAgpsTime& time) {
  TQkAgpsTimeGuard hold(data);
  data->storedTime = time;
}
inline TQkAgpsTime QkAgpsLastTimeLoad(const TQkAgpsData* data) {
  TQkAgpsTimeGuard hold(data);
  return data->storedTime;
}
inline void QkAgpsSnapTimingStore(TQkAgpsData* data, const TQkSnapTiming& timing) {
  TQkAgpsTimeGuard hold(data);
  data->snapTiming = timing;
}
inline TQkSnapTiming QkAgpsSnapTimingLoad(const TQkAgpsData* data) {
  TQkAgpsTimeGuard hold(data);
  return data->snapTiming;
}
// The snap plan, copied whole under the same spin word.
inline void QkAgpsSnapPlanStore(TQkAgpsData* data) {
  const TQkSnapPlanView view{data->currentSnapType, data->snapBlockIndex, data->snapBlockCount,
                             data->snapRequest.requestedLength};
  TQkAgpsTimeGuard hold(data);
  data->snapPlanView = view;
}
inline TQkSnapPlanView QkAgpsSnapPlanLoad(const TQkAgpsData* data) {
  TQkAgpsTimeGuard hold(data);
  return data->snapPlanView;
}
// The configuration in use is written by the flow manager only (the pending copy made
// current); the job threads and the output thread read it while a change is applied, so they
// take a copy under its spin word. The flow manager's own reads stay plain.
inline void QkAgpsConfigApply(TQkAgpsData* data) {
  TQkSpinGuard hold(data->configLock);
  data->config = data->pending;
}
inline TQkAgpsTunables QkAgpsConfigLoad(const TQkAgpsData* data) {
  TQkSpinGuard hold(data->configLock);
  return data->config;
}
