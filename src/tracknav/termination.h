// End of every tracking snap: failure counting, the prediction of an unprepared snap, the
// rejection of impossible positions, the regression results, the navigation result written
// field by field, the three- and four-satellite quality control, the saved fixes in the
// engine context and the start request of the next snap.
#pragma once
#include "common/types.h"

struct TQkAgpsData;
struct TQkNavResult;

// State action (context = the engine record): 0 after a predicted fix or on the regression
// paths, else the previous result; -6 for a rejected position or least-squares fix and for a
// velocity regression without data. The navigation result always gets at least its status.
int TrackingNavSolutionManagerTerminate(void* user, void* engine, int previous);

// The quality control of three- and four-satellite fixes against the last fix (or the last
// good fix): sets the keep-least-squares and position-discarded flags of the engine's quality
// control. 0.
int QkNav34SvQualityControl(TQkAgpsData* d);
// The last good fix (status 0, more than 4 satellites, HDOP and VDOP below 6, vertical error
// below 50 m, mean square residual below 100, ellipse axis below 100 m) and the last fix, from
// the navigation result; variances at least 100 m^2. 0; -6 when nothing was saved.
int QkNavSaveLastGoodFix(TQkAgpsData* d);
int QkNavSaveLastFix(TQkAgpsData* d);
// The regression results (velocity regression: 0, position regression: 1). 0.
int UpdateRegressionRes0(TQkAgpsData* d, TQkNavResult* nav, int previous);
int UpdateRegressionRes1(TQkAgpsData* d, TQkNavResult* nav);
// A quality control of least-squares fixes by HDOP (above 5 with 3 satellites, above 10 with
// more), a height window (-500..9,000 m) and the distance to the saved fix (above
// 2,500 m + 50 m/s): the same flags. No engine path calls it. 0.
int QkNavQualityControlByDop(TQkAgpsData* d);

// Heading (degrees clockwise from north, 0 <= h < 360) of an angle A in degrees
// counter-clockwise from east: 90 - A folded by whole turns.
double QkNavHeadingFromAngle(double angleDegrees);
// The quality-control decision: d2 >= max(2500 t^2 + the reference's variances, 250,000) is a
// big offset; discard for 3 satellites (or 4 with HDOP above 10) with an ellipse axis above
// 100 m, or for a big offset with a weak measurement, an axis above 100 m and at most 5.
bool QkNavQcDiscard(int satellites, double hdop, double semiMajor, double distance,
                    double seconds, double variances, bool weakMeasurement);
