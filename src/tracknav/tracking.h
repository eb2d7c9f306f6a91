// The tracking-navigation context: one flat record of fixed size that the engine allocates
// once. It owns no memory; the handles in it (history, work pad, predicted satellites, height
// database, navigation result) belong to the engine. The Kalman work matrices point into the
// record's own storage and are laid out again before each use.
// The members the navigation solvers and the aiding computations use are placed here; the
// tail reserve holds the rest of the filter's state at a fixed size.
#pragma once
#include <cstddef>
#include <type_traits>
#include "common/time.h"
#include "config/aiding_records.h"
#include "acquisition/sat_measurement.h"
#include "position/delays.h"
#include "position/geodesy.h"
#include "position/nav_records.h"
#include "position/sat_pos_vel.h"

struct TQkHistory;
struct TQkNavResult;
struct TQkPredictedSatInfo;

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

// Navigation quality control of the engine: start mode, the two saved fixes and the flags.
struct TQkNavQcParam {
  u32 startMode;
  TQkSavedFix lastGoodFix;
  TQkSavedFix lastFix;
  u16 discardCounter;
  u8 fixAvailable;
  u8 keepLeastSquares;
  u8 positionDiscarded;
};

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
  void* heightDatabase;
  // trajectories
  TQkUserPosTraject firstTraject;
  TQkUserPosTraject secondTraject;
  TQkEcef regressionScratch;
  // prepared measurements of the snap
  double satClockCorrection[kQkTrackingSlots];  // s, per prepared-list entry
  TQkSatMeasurement prepared[kQkTrackingSlots];  // range m, range rate m/s, SNR dB
  s16 preparedSvid[kQkTrackingSlots];
  s16 exclusion[kQkTrackingSlots];  // per measurement position, -1 = exclude once
  s16 satelliteCount;
  s16 measurementCount;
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
  s16 preparationFailure[2];
  float errorEstimate;  // m
  TQkLsqWork lsq;
  TQkKalmanMatrices kalman;
  u8 reserve[83648];
};
static_assert(sizeof(TQkTracking) == kQkTrackingSize);
static_assert(offsetof(TQkTracking, reserve) == kQkTrackingSize - sizeof(TQkTracking::reserve));
static_assert(offsetof(TQkTracking, history) == 0);
static_assert(std::is_standard_layout_v<TQkTracking>);

// 303,624: the bytes the engine allocates for the context.
u32 QkTrackingSizeOf();
