// Whether a solved velocity can be trusted, and the multi-epoch Doppler regression that
// replaces it when it cannot: residual statistics, thresholds from the regression speed, the
// regression velocity of the filter's start with its heading, and the bad-velocity branch of
// the velocity filter step.
#pragma once
#include "common/types.h"
#include "position/lms_solver.h"
#include "records/nav_records.h"

struct TQkTracking;

inline constexpr double kQkBadSpeed = 80.0;            // m/s, flagged by the judgements
inline constexpr double kQkRegressionVerticalLimit = 24.0;  // m/s
inline constexpr s16 kQkBadVelocityCounterLimit = 32766;

// What the regression judgement gives.
struct TQkRegJudgement {
  double verticalRatio;
  double newestBound;    // 0.4 or 0.375
  double trimmedBound;
  double fractionAbove;
  double newestFractionAbove;
  double trimmedMean;
  double horizontalSpeedUsed;  // m/s
  s16 bad;
  s16 consistent;  // cleared when the speed threshold falls below the quality bound
};

// Sorts the context's velocity residuals; counts those below 0.5 and 1.0 m/s (0 when none);
// vertical ratio |v_up| / max(horizontal speed, 4); bad = 1 above 80 m/s. 0.
int HandleVelocitySituationUtil(TQkTracking* t, double* verticalRatio, s16* below05,
                                s16* below10, const TQkUserPosTraject* traj, s16* bad);
// Usable = 0 with 4 or fewer satellites kept, or more than 7 satellites of which below 63 %
// are kept, or (mode 1) a quality above 70; mode 0 accepts everything. 0.
int VelocitySolutionClassify(s16 n, s16 removed, const TQkTracking* t, double quality,
                             s16* usable);
// Mean of values[a .. b-1], 0 when a >= b. 0.
int FindMeanSort(const double values[], s16 a, s16 b, double* mean);
// Sorts ascending and counts the values above threshold. 0.
int SortAboveThreshold(double values[], u32 count, double threshold, s16* above);
// Residual statistics of a Doppler regression (older rows first, newest epoch last). 0.
int SortUtilsForRegression(double scratch[kQkLmsMaxRows], const double residuals[],
                           double threshold, s16 olderRows, s16 allRows, double* fractionAbove,
                           double* newestFractionAbove, double* trimmedMean);
// Judgement of a regression velocity against the context's regression residuals. out->consistent
// is only ever cleared. 0.
int HandleVelocitySituationUtilREG(TQkTracking* t, double qualityBound,
                                   const TQkRegRowCounts* rows, const TQkUserPosTraject* reg,
                                   TQkRegJudgement* out);

// Heading (degrees 0..360 clockwise from north) of a mathematical direction angle (rad).
double RegressionHeading(double angle);
// Vertical speed kept with a regression velocity: limited to 24 m/s, then to 20 % of the
// horizontal speed.
double RegressionVerticalSpeed(double up, double horizontal);

// Regression velocity for the filter's start into the context's regression record. 0 when
// skipped (DOP x quality of 400 or more), else the regression's result.
int CalcRegressionBadVelFFix(TQkTracking* t, double* bias, s16 copyVelocity, double quality,
                             double* regressionQuality);
// Bad-velocity branch of the velocity filter step (situation > 0 bad velocity, 0 continuing,
// -1 reset). 0 or the regression's result.
int HandleBadVelocitySituationREG(TQkTracking* t, TQkUserPosTraject* copyTarget,
                                  TQkUserPosTraject* traj, s16 situation);
