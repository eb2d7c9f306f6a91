// Services of the tracking filter that the velocity and position regressions call: the
// velocity-regression weights from the filter's measurement noise, the altitude-row condition,
// the reset after an accepted regression velocity, the snap interval from the navigation
// history and the predicted state written into a trajectory.
#pragma once
#include "common/history.h"
#include "common/types.h"
#include "records/nav_records.h"

struct TQkTracking;
struct TQkMeasTable;

// Size of one slot of the snap-interval scratch (a navigation-history record).
inline constexpr u32 kQkDeltaTimeSlot = 3504;
// Snap interval written when none can be measured (fewer than two history records).
inline constexpr double kQkDeltaTimeDefault = 0.9999999819994;
inline constexpr double kQkDeltaTimeCountFailed = 0.999999941;

// weights[k] = Rv(k + 1, k + 1) of the velocity filter's measurement noise for
// k < min(usable count of the table, noise measurement count). 0.
int SetWeightsVelRegr(const TQkMeasTable* table, const TQkKalmanCovariances* noise,
                      double weights[]);

// *wanted = 1 when the altitude row applies: 3 satellites; at most 6 with a non-zero mode;
// 7..9 with mode 2. Never cleared. 0.
int CheckAltitudeSatCondintionFFix(s32 satellites, u32 altitudeMode, u16* wanted);

// Clears the trajectory, puts the velocity (north, east, up) and the drift (its last term)
// into it and resets the bad-velocity state; with a pending velocity-regression request the
// values also go into the two saved velocity trajectories. 0.
int ResetBadVelocitySituationResult(TQkTracking* t, TQkUserPosTraject* out,
                                    const double velocity[3], double lastTerm);

// Seconds between the two newest history records (their first 824 bytes copied into the two
// 3504-byte slots of pair, newest first), folded by a week beyond +-604750 s; a non-positive
// interval is logged ("a1g8"). With fewer than two records *dt is just under 1 s. The
// history's result (negative on failure).
int DeltaTimeCalc(TQkHistory* history, u8* pair, double* dt);

// The filter's predicted state (12 terms) written into the trajectory in trajectory order. 0;
// -6 when the predicted state is not laid out.
int UpdateUserPosByPredStateVector(const TQkKalmanMatrices* k, TQkUserPosTraject* out, s16 mode);
