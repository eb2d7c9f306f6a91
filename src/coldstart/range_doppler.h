// The fixes of the aided cold start once the HOW has given the time: a 512-ms correlation snap
// on the detected satellites around their measured code phases gives a range/Doppler fix
// (three attempts at most); then a second one on every satellite aided by ephemeris around
// its predicted code phase gives the compressed-snap fix, which sets the time calibration and
// publishes the fix. A fix is refused (-1127) with too few satellites, a height outside
// -450 .. 6000 m, or, after a failed first solution, a jump beyond 5 altitude-validation radii.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

inline constexpr u32 kQkRangeDopplerSnapMs = 512;
inline constexpr double kQkFixHeightMinM = -450.0;
inline constexpr double kQkFixHeightMaxM = 6000.0;
inline constexpr u32 kQkCompressSatellitesMax = 11;
inline constexpr float kQkMsOfRangeF = 299792.4375f;  // 299,792,448 / 1000 in single precision

// Whether a fix of height (m) with used satellites passes (minimum the configured one):
// 0, else -1127 (logged).
int QkAidedFixGate(const TQkAgpsData* data, double height, u16 used);
// The start code phase of a channel placed by its expected range: the range modulo a
// millisecond in chips, rounded to the half chip, + 2.5 chips, modulo 1023.
double QkRangeStartCodePhase(float rangeM);

// Snap aiding helpers (engine context): 0; -1 for null.
int RangeDopplerAidingHelper(TQkAgpsData* data);
int CompressSolutionAidingHelper(TQkAgpsData* data);
int CoarseAidingHelper(TQkAgpsData* data);

// Conditions (user, engine context, pass, previous).
int RangeDopplerSolutionSMCond(void* user, void* context, int pass, int previous);
int UpdateSatellitesListCond(void* user, void* context, int pass, int previous);
// Actions (user, engine context, previous result).
int UpdateSatellitesList(void* user, void* context, int previous);
int RangeDopplerSolutionPrepareSnap(void* user, void* context, int previous);
int RangeDopplerSolutionRequestSnap(void* user, void* context, int previous);
int RangeDopplerSolutionDoStcNc(void* user, void* context, int previous);
int RangeDopplerNavSolution(void* user, void* context, int previous);
int CompressSolutionPrepareSnap(void* user, void* context, int previous);
int CompressSolutionRequestSnap(void* user, void* context, int previous);
int CompressSolutionDoStcNc(void* user, void* context, int previous);
int CompressSolutionNavSolution(void* user, void* context, int previous);
int CompressSolutionTerminate(void* user, void* context, int previous);

extern const TQkStateMachine RangeDopplerSolutionSM;
extern const TQkStateMachine CompressSolutionSM;
extern const TQkStateMachine WaitForSatellitesSM;
