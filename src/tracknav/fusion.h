// Fusion of a tracking snap: the range filter's local offset becomes the new ECEF and geodetic
// position (implausible offsets limited), the track smoother writes the output positions, and
// both filters' process noise is tuned for the next snap by the filters' age and the speed.
// The prediction driver carries the last state over a snap that could not be prepared.
#pragma once
#include "common/types.h"

struct TQkTracking;

// State action (context = the engine record): the fusion's result; 0 after a least-squares
// start (the output positions are the fix); -6 when the snap was not prepared ("a1cS").
int FusionKalmanFilters(void* user, void* engine, int previous);
// The fusion step on the context: the smoothing result (negative when it failed, "a1dK").
int RunFusionKalmanDegen(TQkTracking* t);
// Prediction over an unprepared snap with the velocity of the trajectories or of the drive
// track (at most 80 m/s, x 0.95 in wide mode), then the fusion. Its result; -6 on a
// least-squares start ("a1gv"); kQkNothingPredicted (positive) with nothing predicted when
// the snap time did not advance ("a1gw"): a duplicate or backwards snap gives no fix.
inline constexpr int kQkNothingPredicted = 1;
int TrackPredict(TQkTracking* t);

// The offset limiter of the fusion: p (m) with the displacement v dt (m) over the snap:
// sign(p) (0.5 |v dt| + 3) + v dt when |p - v dt| > 1.5 |v dt| + 3, else p.
double QkLimitFusionOffset(double p, double vdt);
// The noise scale of a snap: 32 below 15 Kalman snaps; then by the smoothed speed vq (and the
// standing indicator above 1 for the slowest regime): 8 below 0.7, 8 below 1.2, 4 below 2.0,
// 2 below 5.0, else 1.
int QkFusionNoiseScale(s32 kalmanSnaps, double vq, double standing);
// The predicted velocity (north, east, up) limited to 80 m/s: the horizontal part scaled to
// 80 m/s and the vertical cleared above it; in wide mode all three x 0.95.
void QkLimitPredictedVelocity(double v[3], bool wide);
