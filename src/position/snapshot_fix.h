// Snapshot fixes of one snap without filter state: the iterated weighted least-squares fix of
// position and clock bias with an optional altitude row, one screening of the pseudoranges
// against the saved fixes, rejection of the largest residual, and the covariance estimate.
// The measurement preparation (pseudorange completion, weights, one normal-equation step,
// altitude decision and altitude point) is reached through the step table of the fix context.
#pragma once
#include "common/types.h"
#include "position/geodesy.h"
#include "position/nav_records.h"

struct TQkTracking;
struct TQkNavQcParam;
struct TQkPreparedList;
struct TQkSatMeasurement;

inline constexpr int kQkFixSatellites = 15;   // list entries a snapshot fix uses at most
inline constexpr int kQkFixPasses = 20;
inline constexpr double kQkLight = 299792458.0;         // m/s
inline constexpr double kQkAltitudeRowWeight = 0.0016;  // 1 / (25 m)^2
inline constexpr double kQkFixAcceptable = 150.0;       // m
inline constexpr double kQkFixReported = 19.9;          // m

// The building blocks of the snapshot fixes that the measurement-preparation code provides.
struct TQkSnapshotSteps {
  // Predicted ranges (geometric range minus satellite clock x c) and full pseudoranges with the
  // common bias removed, for entries whose exclusion is not 1, compacted in list order; the
  // bias goes to *bias.
  void (*pseudoRanges)(const TQkEcef satPositions[], const TQkEcef* user,
                       const TQkSatMeasurement measurements[], double predicted[],
                       double pseudo[], const double satClock[], s16 count,
                       const s16 exclusion[], double* bias);
  // Diagonal weights by SNR into the fix's weight matrix (QkSnapshotWeights) for the entries
  // not excluded among the first min(Kalman measurement count, list measurement count).
  int (*weights)(TQkKalmanMatrices* kalman, const TQkPreparedList* list, const s16 exclusion[]);
  // One weighted least-squares step over the work area's row count minus removed rows:
  // solution X in HtRH column 1, post-fit residuals in the work area. 0 or negative.
  int (*solve)(TQkLsqWork* work, TQkKalmanMatrices* kalman, s16 removed, s16 columns);
  // Whether an altitude row is added (counter + 1, use = 1) and the few-satellite flag.
  int (*altitudeDecision)(s16 n, s16 mode, s16 flag, u16* counter, u16* use, s32* few);
  // The ECEF point at the aiding height under the position, and its radius.
  int (*altitudePoint)(TQkTracking* tracking, const TQkEcef* position, TQkLla* geodetic,
                       TQkEcef* point, s32 source, double* radius, s16 n, s16 first, u16* use);
  // DOPs of the fix and the navigation result's error estimate from sigma.
  int (*errorFromDop)(TQkTracking* tracking, double sigma);
  // Terrain height at latitude and longitude in degrees: height (0x8000 none) and quality
  // (-1 none); 0 when the tile is cached.
  int (*heightLookup)(void* database, const double position[3], s16 heightAndQuality[2]);
  // Single-snap velocity fit from the range rates into the trajectory record.
  int (*velocityFit)(TQkTracking* tracking, double* drift, s16* agreement, s16 storeResiduals,
                     TQkUserPosTraject* trajectory, s16 dopMode, float agreementBound,
                     s16* largeResiduals, s16 allowedLarge);
  // Judgement of that fit: vertical ratio, residual counts below 0.5 and 1 m/s, bad flag.
  int (*velocitySituation)(TQkTracking* tracking, double* ratio, s16* below05, s16* below1,
                           TQkUserPosTraject* trajectory, s16* bad);
  // Altitude regression of the tracking context's altitude history: re-arming, the quality
  // gate (1 = compute now), the regressed height at the newest entry (state word and summary
  // of the context updated; *reject non-zero when refused), the end of a collection and the
  // mean SNR of the prepared list.
  int (*altitudeArm)(TQkTracking* tracking);
  s16 (*altitudeReady)(TQkTracking* tracking);
  int (*altitudeRegression)(TQkTracking* tracking, void* work, u32 size, s16 newest, s16 older,
                            double* altitude, s16* reject);
  int (*altitudeClear)(TQkTracking* tracking);
  int (*meanSnr)(const TQkPreparedList* list, float* mean);
};

// What a snapshot fix needs of the engine context: the tracking context, the quality-control
// record with the two saved fixes, and the preparation steps.
struct TQkFixContext {
  TQkTracking* tracking;
  TQkNavQcParam* qc;
  const TQkSnapshotSteps* steps;
};

// The weight matrix R of the snapshot fixes: the Kalman record's S, laid out square by the fix.
TQkDMatrix& QkSnapshotWeights(TQkKalmanMatrices* kalman);
// Lays out H (size x columns), gain, the two scratch matrices and the measurement vector of
// the work area and R (size x size), each in its own buffer; stores size as the minimum matrix
// size.
void QkSnapshotLayout(TQkLsqWork* work, TQkKalmanMatrices* kalman, int size, int columns);

// The state of one iterated fix that the snapshot and the coarse-time fix share: the list
// size, rows, the altitude decision and point, and the pass's prepared ranges.
struct TQkFixPass {
  int n;       // list entries used (at most 15)
  int size;    // matrix size min(n + 2, 17)
  u16 rows;    // satellite rows, plus 1 with an altitude row
  u16 useAltitude;
  s32 few;
  s32 mode;    // altitude mode word
  TQkEcef position;
  TQkLla geodetic;
  TQkEcef altitudePoint;
  double radius;
  double predicted[kQkFixSatellites];
  double pseudo[kQkFixSatellites];
  double bias;  // common bias removed from the pseudoranges (m)
};
// Lays out the matrices for n entries and columns parameters, makes the altitude decision
// (flag handed to it) and the first altitude point about *position.
void QkFixPassBegin(const TQkFixContext* context, TQkLsqWork* work, TQkKalmanMatrices* kalman,
                    int n, int columns, s16 flag, const TQkEcef* position, TQkFixPass* pass);
// One pass's ranges and weights with the exclusion flags; row count = rows.
void QkFixPassMeasure(const TQkFixContext* context, TQkLsqWork* work, TQkKalmanMatrices* kalman,
                      const s16 exclusion[], TQkFixPass* pass);
// The altitude row at row of H (columns wide, zero past the third) with weight 0.0016.
void QkFixPassAltitudeRow(TQkLsqWork* work, TQkKalmanMatrices* kalman, int row, int columns,
                          const TQkFixPass* pass);
// Moves the altitude point under the pass position when the sigma changed by 0.001..500 m.
void QkFixPassFollowAltitude(const TQkFixContext* context, double sigmaChange, TQkFixPass* pass);

// Position and clock bias from the snap's prepared list (first 15 entries). Position, clock
// bias (m) and error estimate (m) are written on every return but the -6 for fewer than 3
// satellites. Returns the result of the last normal-equation solve.
int SolveFirstFix(const TQkFixContext* context, TQkLsqWork* work, TQkKalmanMatrices* kalman,
                  TQkEcef* position, double* clockBias, double* errorEstimate,
                  s16 reportSigma);

// Screens the pseudoranges (compacted as the fix holds them) against the saved fixes; *mask
// is written only when the screening runs to its end.
void QkNavBlunderDetect(const TQkFixContext* context, const double pseudoRanges[],
                        const s16 exclusion[], u32* mask);

// Rejection mask of count values (at most 15) by gaps and group spreads.
u32 QkNavGetBlunderMask(u32 count, const double values[], double gapThreshold,
                        double spreadThreshold);

// Covariance error estimate into the navigation result: horizontal, vertical and 3-D errors
// and the error-ellipse semi-major axis. 0; -6 for a negative variance; gaussjD's error.
int QkNavLsqErrEst(TQkLsqWork* work, TQkKalmanMatrices* kalman, s16 parameters, s16 removed,
                   TQkTracking* tracking);
