// The steps that many mode machines share: detection-snap preparation and the unaided
// detection with its hypothesis verification, the search tables of the unaided and aided
// satellite searches, the snap holdup check and the snap cancel, the best-results store and
// the measurement history, regression, satellite validity, aiding-data waits and saves, the
// strip job slots and the waits on the job executors. Actions have the runner's form
// (user, engine context, previous result); conditions (user, context, loop count, previous).
// Almost every action returns -22 at once when the previous result is -22 or the abort byte
// is raised, so a mode switch unwinds the machine. Runs on "_FM_".
#pragma once
#include "common/types.h"

struct TQkAgpsData;

// FM state word bits of the shared steps.
inline constexpr u32 kQkFmStateSearchAll = 0x40;            // search every satellite
inline constexpr u32 kQkFmStateVerificationRequired = 0x80;
inline constexpr u32 kQkFmStateHypothesisReplaced = 0x100;  // a verification replaced one
inline constexpr u32 kQkFmStateRegression = 0x400;
inline constexpr u32 kQkFmStateAidedDetection = 0x800;
inline constexpr u32 kQkFmStateBestResultsSaved = 0x4000;
inline constexpr u32 kQkFmStateNoFirstPosition = 0x40000;

// Strip job slots. With find set, the index of the busy slot of satellite svid (1..32);
// else the first free slot, cleared and reserved (state 1). -1 when there is none.
int GetJobIndex(TQkAgpsData* data, int svid, int find);
