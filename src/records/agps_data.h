// The engine context TQkAgpsData: the one record that holds the engine's state and is handed
// to every engine function and property accessor. This holds the members that the property
// tree reads and writes; the rest of the record joins it with the engine's create and start.
// Records: TQkAgpsData, TQkAgpsTunables, TQkAgpsPosition, TQkDpmConfig, TQkDpmSlotPeriods.
#pragma once
#include "common/event.h"
#include "common/time.h"
#include "common/types.h"
#include "records/sp_thresholds.h"

struct TQkHardware;
struct TQkCommMgr;
struct TQkAgpsAdm;
struct TQkThread;

inline constexpr u32 kQkAgpsPathSize = 260;   // folder and file-name texts, terminator included
inline constexpr u32 kQkAgpsSystemIdSize = 32;

// FM state word bits used by the property rows.
inline constexpr u32 kQkFmStateStandby = 0x20;
inline constexpr u32 kQkFmStateMaintenanceInStandby = 0x1;
inline constexpr u32 kQkFmStateHiMapEnabled = 0x200000;
inline constexpr u32 kQkFmStateOutputFirstFix = 0x1000000;
// Data-updated word: the stored position is to be adopted as a new reference location.
inline constexpr u32 kQkDataUpdatedRefLocation = 0x100;

// Initial-position sources.
inline constexpr u8 kQkPositionSourceConfig = 0;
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

struct TQkAgpsData {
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
  TQkAgpsTime storedTime;  // CONFIG/INITIAL-TIME/GPS-TIME
  u8 initialTimeSave;
  u8 storedTimeInvalid;

  // oscillator
  float initialDrift;  // ppm
  float driftOffset;   // ppm, adjusted by the drift calibration
  TQkAgpsTime lastCalibrationTime;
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
};
