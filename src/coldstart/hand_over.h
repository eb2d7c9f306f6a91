// The hand-over of the unaided first position to the engine: the stored position becomes the
// reference position, the satellites' aiding is recomputed from it, every time tag and
// measurement of the engine moves by the stored clock bias, and the stored drift moves the
// oscillator estimate and the saved measurements.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"
#include "records/raw_results.h"

struct TQkAgpsData;

inline constexpr double kQkHandOverChipMetres = 293.05225;    // m per C/A chip
inline constexpr double kQkHandOverNsDivisor = 299792448.0;   // m per s of the ns conversion
inline constexpr double kQkHandOverMinHeight = -450.0;        // m, history fixes below: skipped
inline constexpr double kQkHandOverMaxHeight = 6000.0;        // m, above: skipped
inline constexpr double kQkHandOverMaxBlockOffsetS = 30.0;  // s, newest entry after its snap start

// Adds the first position's drift change to the oscillator estimate, takes it out of the
// Dopplers of the measurement trace, of the newest depth history records and of the saved
// best snap, and moves the history's code phases by the clock run over each record's age
// relative to the record *raw points at (mod 1023 chips). *raw is left at the last history
// record read. 0; -1 for a null pointer.
int UseInitialPositionDrift(TQkAgpsData* data, TQkRawResults** raw, u32 depth);
// The clock term of a fix (m) as whole nanoseconds, truncated toward zero.
s32 HandOverClockTermNs(double metres);
// Altitude-aiding request after the history fit: 2 when no fix had 5 or more satellites, when
// there are more than twice as many fixes (integer ratio) or when sigma exceeds 3 m; else 1.
s32 HandOverAltitudeRequest(u32 fixes, u32 fivePlusFixes, double sigma);
// A history fix enters the fit: height within -450..6000 m and at least 3 satellites.
bool HandOverFixUsable(double height, u32 satellites);

// State actions (user, engine context, previous result).
// The new reference position and aiding, and the clock bias applied everywhere. 0 or the
// failing step's result; -3 when fewer than 3 satellites have orbit data (one more downloaded
// ephemeris is then asked before the next attempt).
int UpdateClockBiasFineSync(void* user, void* context, int previous);
// The first navigation fix from the handed-over position: a fit over the fixes of the
// measurement history (or the saved best snap alone), the drift and the clock moved by it,
// the system time set and the fix published. 0 in every case but the mode's abort (-22); the
// outcome is in the navigation result and the first-fix-failed byte.
int CalculateFirstPosition(void* user, void* context, int previous);
int RawAidingFilesSave(void* user, void* context, int previous);  // previous
int SyncSMTermination(void* user, void* context, int previous);   // previous, also -22

// The hand-over machine: the clock-bias update (a failure skips the navigation fix), the first
// navigation fix, the aiding-file step and the termination.
extern const TQkStateMachine PositionSyncSM;
