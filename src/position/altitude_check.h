// Altitude check while tracking: a free snapshot fix whose height joins the altitude history;
// when the history's regression gives a height away from the altitude reference, the
// reference moves (up to 100 m) and the position filter's covariance is widened.
#pragma once
#include "common/types.h"
#include "position/snapshot_fix.h"

struct TQkAltRegSummary;

inline constexpr double kQkAltitudeKeep = 25.0;    // m: up to this nothing changes
inline constexpr double kQkAltitudeSmall = 60.0;   // m: covariance 600
inline constexpr double kQkAltitudeMedium = 100.0; // m: covariance 1200; above: 2500, flag only
inline constexpr double kQkCovarianceSmall = 600.0;
inline constexpr double kQkCovarianceMedium = 1200.0;
inline constexpr double kQkCovarianceLarge = 2500.0;

// Clears the N x N position-filter covariance Pr (N = the covariance record's state count, when
// positive) and sets its diagonal to value.
void QkAltitudeCovarianceReset(TQkTracking* tracking, double value);

// 0 when the check does not run; otherwise the result of its last step (the fix's, or the
// regression's once it runs). summary is the altitude regression's summary record.
int HandleAltitudeAfter3SatsTrack(const TQkFixContext* context, TQkAltRegSummary* summary);
