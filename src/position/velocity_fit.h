// The tracking navigation's entry points into the regressions: the newest epoch record of the
// navigation history built from the snap's prepared measurements, and the single-snap velocity
// fit with residual screening and an unweighted cross-check.
#pragma once
#include "common/types.h"
#include "records/nav_records.h"

struct TQkTracking;

// Minimum spread (m/s) of a snap's range rates below which the receiver is taken as standing.
inline constexpr double kQkStaticSpread1 = 0.6;
inline constexpr double kQkStaticSpread2 = 0.5;
inline constexpr double kQkLargeVelocityResidual = 2.0;  // m/s

// Prepares the newest history record for this snap's regressions: predicted ranges from the
// local-frame satellites, weights from the velocity filter's noise, the reference position.
// InitRegression's result.
int InitRegressionGnrl(TQkTracking* t);

// Velocity (north, east, up into traj->velocity) and clock drift (*drift, m/s) of one snap's
// range rates, solved on the work pad. *agreement = 1 when the unweighted re-solve agrees with
// the reweighted one within bound; *large = rows whose residual exceeds 2 m/s. With
// storeResiduals the |residuals| go to the context's velocity residuals; with dopMode 1 the
// context's DOPs are computed. The last solve's result; -6 for fewer than 3 satellites or a
// work pad too small for the solver.
int SolveFirstFixVelocityGetVel_a2(TQkTracking* t, double* drift, s16* agreement,
                                   s16 storeResiduals, TQkUserPosTraject* traj, s16 dopMode,
                                   float bound, s16* large, s16 allowedLarge);
