// The tracking-navigation context: one flat record of fixed size that the engine allocates
// once. It owns no memory; the handles in it (history, work pad, predicted satellites, height
// database, navigation result) belong to the engine. The Kalman work matrices point into the
// record's own storage and are laid out again before each use.
// A tail reserve keeps the record at its fixed size while further filter state is carved out
// of it. The filters' noise matrices are sized for the 33 measurements a snap's raw results
// can hold; the outlier screening's lists live in the Kalman work record.
#pragma once
#include <cstddef>
#include <type_traits>
#include "common/time.h"
#include "records/aiding_records.h"
#include "records/sat_measurement.h"
#include "records/delay_records.h"
#include "records/prepared_list.h"
#include "records/geodesy_records.h"
#include "records/nav_records.h"
#include "records/sat_pos_vel.h"

struct TQkHistory;
struct TQkNavResult;
struct TQkRawResults;
struct TQkPredictedSatInfo;
struct TQkHeightDatabase;

inline constexpr u32 kQkTrackingSize = 303624;
inline constexpr int kQkTrackingSlots = 33;  // per-satellite tables: satellite number or index
inline constexpr int kQkMeasTableRows = 60;

// Start record of a tracking solution, 17 doubles (passed by value): 0..2 an ECEF position,
// 6..8 a local velocity triple, 12, 14, 16 three further terms; the others are not read.
struct TQkStartTrajectory {
  double terms[17];
};
static_assert(sizeof(TQkStartTrajectory) == 136);

// Per-snap measurement table, room for 60 compacted measurements.
struct TQkMeasTable {
  u16 svid[kQkMeasTableRows];
  double clockCorrection[kQkMeasTableRows];  // s (metres after the clock step)
  double predictionTerm[kQkMeasTableRows];
  double elevationTerm[kQkMeasTableRows];    // up of the unit line of sight x 180/pi
  s16 exclusion[kQkMeasTableRows];           // -1 = excluded for this snap
  TQkSatMeasurement measurements[kQkMeasTableRows];  // prepared: range m, range rate m/s
  s16 satellitesUsed;
  s16 satellitesUsable;
};
static_assert(sizeof(TQkMeasTable) == 3128);

// One entry of the altitude history (40 bytes).
struct TQkAltitudeHistoryEntry {
  s16 measurements;
  double height;         // m
  double secondsOfWeek;  // s
  double vdop;
  float meanSnr;         // dB
};
static_assert(sizeof(TQkAltitudeHistoryEntry) == 40);
inline constexpr int kQkAltitudeHistory = 55;

// The velocity-regression solution.
struct TQkRegressionSolution {
  double ecef[3];      // m
  double velocity[3];  // north, east, up, m/s
  double heading;      // degrees
  double drift[2];
  double bias;
  s16 accepted;
  s16 counter;
};

// Drive-track smoother: line fits of the recent track, heading and speed smoothing.
struct TQkDriveTrackPoint {
  double time;
  double E;
  double N;
};
struct TQkHeadingEntry {
  double heading;
  s32 snapIndex;
};
inline constexpr int kQkDriveTrackPoints = 13;
struct TQkDriveTrack {
  s32 pointCount;
  u16 holdCountdown;
  s16 started;
  s16 headingSlot;
  s32 turnCounter;
  double fitLengthE, fitLengthN;
  double speedEstimate;
  double outputSpeed;
  double inputHeading;
  double smoothedHeading;
  double headingHoldCountdown;
  double fixedBudget;
  double fixedAzimuth;
  double cosLat0;
  double nowN, nowE, nowH;
  double prevN, prevE, prevH;
  double heldN, heldE, heldH;
  double leadN, leadE, leadH;
  double prevLeadN, prevLeadE, prevLeadH;
  double heldLeadN, heldLeadE, heldLeadH;
  double fitTimes[kQkDriveTrackPoints];
  double fitValues[kQkDriveTrackPoints];
  TQkDriveTrackPoint track[kQkDriveTrackPoints];
  double fixedTime, fixedE, fixedN;
  TQkHeadingEntry headingRing[5];
  double smoothedHeight;
  double fixedConfirmTime;
  u16 slowHeightCountdown;
  u8 speedFilterSelector;
};

// Speed-change tracker of the jump checks.
struct TQkSpeedChange {
  u16 decelCount;
  u16 accelCount;
  u8 decelerating;
  u8 accelerating;
  double previousSpeed;
};
static_assert(offsetof(TQkSpeedChange, decelerating) == 4);
static_assert(offsetof(TQkSpeedChange, previousSpeed) == 8);

// Navigation-output parameters read by the tracking solution.
struct TQkNavOutputParams {
  float lowVelocityThreshold[3];
  u8 option;
};

// The context. Members first, then the reserve that gives the record its fixed size.
struct TQkTracking {
  // attached services
  TQkHistory* history;
  u8* workPad;
  u32 workPadSize;
  TQkPredictedSatInfo* predicted;
  void* user;
  TQkHeightDatabase* heightDatabase;
  // trajectories
  TQkUserPosTraject firstTraject;
  TQkUserPosTraject secondTraject;
  TQkEcef regressionScratch;
  // prepared measurements of the snap
  double satClockCorrection[kQkTrackingSlots];  // s, per prepared-list entry
  TQkPreparedList prepared;  // range m, range rate m/s, SNR dB; svid and exclusion lists, counts
  double firstFixErrors[kQkTrackingSlots];
  double firstFixErrorCount;
  TQkEnuMatrixWork enuWork;
  TQkSatPosVel navSats[kQkTrackingSlots];     // indexed by satellite number
  TQkSatPosVel aidingSats[kQkTrackingSlots];  // indexed by satellite number
  TQkEcef referencePoint;  // origin of the local frame
  TQkLla referenceLla;
  TQkNavResult* navResult;
  TQkAgpsTime snapTime;
  float rangeCorrection[32];  // m, index svid - 1
  s32 solvedSnaps;            // predictions extrapolate only from 15 on
  s16 predictionMode;
  u8 navOutputOption;
  double solvedClockBias;     // m
  double clockBiasSeconds;
  s16 fullPredictionSatellite;
  u8 biasReset;
  double stationaryValue;  // above 0: aiding ignores the user velocity
  double selectorValue;    // above 3.0 with selectorFlag 0: aiding uses the second trajectory
  double hdop, pdop, vdopAltitude, vdop;
  double bcEphemerisHdop, bcEphemerisPdop;  // broadcast-ephemeris satellites; 99 if not computed
  double carriedClockBias;  // m
  double clockDrift;        // m/s
  TQkIonosphereParams ionosphere;
  s16 selectorFlag;
  TQkEcef regressionPosition;
  double regressionVelocity[3];  // north, east, up
  double regressionHeading;      // degrees
  double regressionTimeValue;
  double regressionClockBias;
  s16 badVelocityRegressions;
  s16 regressionCounter;
  TQkTropoModel tropo;
  TQkLookAngleEntry lookAngles[kQkTrackingSlots];
  u8 regressionOutputFlag;
  float speedThreshold[4];
  s16 regressionFlag;
  double meanSquareResidual;
  double ellipseSemiMajor;  // m
  TQkDelayCacheEntry delayCache[kQkTrackingSlots];
  // measurement table, geometry and delays of the filter
  TQkMeasTable measTable;
  TQkEnu satPositionLocal[kQkTrackingSlots];
  TQkEnu satVelocityLocal[kQkTrackingSlots];
  TQkEcef satPositionEcef[kQkTrackingSlots];
  TQkEcef satVelocityEcef[kQkTrackingSlots];
  TQkEcef satAccelerationEcef[kQkTrackingSlots];
  float ionosphereDelay[kQkTrackingSlots];   // m, per compacted satellite
  float troposphereDelay[kQkTrackingSlots];  // m, per compacted satellite
  float delaySum[kQkTrackingSlots];          // m, per satellite number
  TQkEcef userEcef;
  TQkLla userLla;
  TQkAgpsTime previousSnapTime;
  double snapInterval;  // s
  s32 epochCounter;
  s32 kalmanPhaseCounter;
  s16 initialisationRequest;  // 1 least-squares start, 0 Kalman
  s16 preparationFailure[2];  // -1 = the snap was not prepared
  float errorEstimate;  // m
  // trajectories and filters
  TQkEnu userPositionLocal;
  TQkUserPosTraject solutionTraject;
  TQkUserPosTraject filterTraject;
  TQkUserPosTraject rangeTraject;
  TQkUserPosTraject savedTraject[5];  // before / after each filter, last good
  TQkKalmanCovariances covariances;
  s16 velocityFilterResult;
  s16 rangeFilterResult;
  // positions
  TQkLla outputLla;
  TQkLla previousOutputLla;
  TQkEcef previousFusedEcef;
  TQkEcef fallbackEcef;
  TQkEcef previousEcef;
  TQkEnu savedSatPositionLocal[kQkTrackingSlots];
  TQkEnu savedSatVelocityLocal[kQkTrackingSlots];
  // per-snap inputs of the entry points
  TQkRawResults* rawResults;  // the entry point's working copy of the snap's raw results
  u32 flagsWord;
  u8 flagReportBias;       // 0x2
  u8 flagStartTraject;     // 0x8
  u8 flagResetAllowed;     // 0x10
  u8 flagStanding;         // 0x40
  u16 flag7;               // 0x80
  u16 flag8;               // 0x100
  u16 flagWideMode;        // 0x200
  u32 flag10;              // 0x400
  u32 flag11;              // 0x800
  u8 flagCoarseAccept;     // 0x2000
  u8 flagCoarseBit14;      // 0x4000
  u8 flagCoarseKeep;       // 0x10000
  u32 altitudeAidingMode;  // 4 selects the terrain-height database
  TQkStartTrajectory startTraject;
  double positionDelay;    // s
  u32 altitudeDecision;
  float altitude;          // m
  u32 dopWord;
  // counters and state words
  u16 emptySnaps;
  s16 failedSolutions;
  u32 platformType[2];  // static-navigation mode; [1] the mode the drive-track smoother last saw
  float staticSpeedThreshold;  // m/s
  s16 initialAltitude;
  float initialAltitudeF[2];
  s16 filterReinitialised;
  s16 lsqRejected;
  s16 rangeFailure;
  s16 roundRobinSatellite;
  float clockDriftF;
  u8 clockBiasReported;
  u8 driftDecision;
  double velocityQuality;
  double smoothedHorizontalSpeed;  // m/s
  double standing;
  double velocityNoiseScale;
  s16 velocitySolutions;
  s16 outlierCounts[2];
  s16 satellitesUsed;
  double savedHdop, savedPdop, savedVdop;
  s16 hdopTrackStatus;
  s16 altitudeRecalculation;
  s16 badVelocityState;
  s16 covarianceReset;
  u32 altitudeMode;
  float outlierThreshold;
  double dopplerJump;
  s16 reinitialisationDecision;
  // regressions and quality
  double velocitySigma[kQkTrackingSlots];
  s16 regressionMode;
  double horizontalSpeed;
  float constraintAltitude;
  s16 aidingAltitude;
  s16 aidingAltitudeQuality;
  s16 databaseHeightFlag;
  s16 dopSatellites;
  float dopRing[40];
  s16 dopRingIndex;
  s32 snapCounter;
  float trackingError;  // m
  s16 dopWatch[2];
  double velocityResiduals[kQkLsqMaxRows];
  double regressionResiduals[90];
  TQkRegressionSolution regression;
  s32 velocityClassification;
  s16 badVelocityCounter;
  s16 badVelocityHandled;
  s16 badVelocityStatus;
  double velocityNoise;
  TQkAltitudeHistoryEntry altitudeHistory[kQkAltitudeHistory];
  s16 altitudeHistoryCount;
  s16 altitudeRegressionBase;
  s16 altitudeArm;
  s16 altitudeLargeChange;
  s32 altitudeCollection;
  TQkAltRegSummary altitudeSummary;
  float regressedHeight;
  s16 altitudeCheckWord;
  double previousClockBias;  // m
  double driftKept;
  s16 referenceHeight;  // m
  s16 referenceHeightQuality;
  float altitudeReference;  // m
  s32 altitudeModeWord;     // 1, 2, 4
  s32 navigationFlags;
  s16 heightFromDatabase;
  u8 coarseTime[4];  // accept without velocity, drift saved, velocity accepted, keep
  u8 coarseTimeInitialPositionMode;  // 1: coarse-time initial-position search (origin as user)
  u8 coarseTimeMarker;               // raised by the coarse-time step: output flag 0x8000
  // Kalman drivers, outlier rejection and jump detection
  s16 velocityHold;
  s16 velocityHoldUsed;
  s16 velocityRestart;
  s16 invalidStateCount;
  s16 freshStart;
  s16 velocityResetFlag;
  double velocityQualityMemory;
  double startHeading;  // rad
  TQkSpeedChange speedChange;
  float velocityBadScore;
  s16 bigRangeErrorHits;
  s16 bigRangeErrorCountdown;
  s16 noDeweight;  // 1: the range filter removes flagged pseudoranges without de-weighting
  float rangeJumpRatioSum;
  float dopplerConsistency;
  // velocity- and position-regression bookkeeping
  s16 velocityRegressionRequest;
  s16 velocityRegressionCountdown;
  s16 velocityRegressionCounter;
  s16 regressionAvailable;
  s16 velocityRegressionReady;
  s16 regressionHold;
  s16 positionRegressionActive;
  s16 positionRegressionCounter;
  s16 measurementCountKept;
  double reportedClockBias;
  double reinitClockBias;
  double reinitVelocity[3];
  double reinitClockDrift;
  double horizontalSpeedAtReinit;
  TQkEcef fusedEcef;
  TQkEcef fusedVelocity;
  TQkEcef fusedAcceleration;  // zero after a re-initialisation
  double fusedClock[2];       // clock bias (m), clock drift (m/s)
  // standing detection and output
  double standingRing[5][2];  // east, north
  s16 standingSlot;
  s16 standingSettled;
  s16 standingDepth;
  s16 standingWarmUp;
  s32 standingLowSpeed;
  double lastSpeed;
  double velocityNoiseScale2;
  double smoothedEast, smoothedNorth;
  double outputLead;     // s
  double outputHeading;  // rad, from east towards north (the drive-track heading)
  TQkDriveTrack driveTrack;
  // altitude control
  s16 altitudeControlMode;
  float altitudeControlLevel;
  float altitudeEstimate;  // m
  s16 rememberedSatellites;
  u16 altitudeCountdown;
  s16 covarianceRestore;
  float altitudeCorrection;  // m
  s16 altitudeSigma;         // m
  s16 databaseQuality;
  s16 databaseAltitudeUsed;
  TQkLla outputLeadLla;
  alignas(8) u8 deltaTimeScratch[2 * 3504];
  double deltaTime[2];
  TQkLsqWork lsq;
  TQkKalmanMatrices kalman;
  float altitudeWeight;  // weight term of the altitude row after a re-initialisation
  // navigation history (tracknav)
  u32 ownHistoryRecords;  // history records pushed since the context was (re)created
  u8 reserve[9296];
};
static_assert(sizeof(TQkTracking) == kQkTrackingSize);
static_assert(offsetof(TQkTracking, reserve) == kQkTrackingSize - sizeof(TQkTracking::reserve));
static_assert(offsetof(TQkTracking, history) == 0);
static_assert(std::is_standard_layout_v<TQkTracking>);
// The filters size their noise matrices for every entry a snap's prepared list can hold.
static_assert(kQkFilterMaxMeasurements == kQkPreparedEntries);

// 303,624: the bytes the engine allocates for the context.
inline u32 QkTrackingSizeOf() { return sizeof(TQkTracking); }
