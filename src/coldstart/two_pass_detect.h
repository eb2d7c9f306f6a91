// Two-pass satellite detection on one raw snap: an aided pass at a 3000-Hz frequency
// uncertainty and, when it finds nothing, an unaided pass on the same samples whose requested
// length follows the reprocessing stage (16, 64 or 256 ms). With it, the raw-search and
// reprocessing states of the cold start's earlier time-of-week set. No mode machine nests
// DetectAidingAndAutonomousSatellitesSM; the state is TQkColdStartState::earlier.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

inline constexpr u32 kQkAidedPassUncertaintyHz = 3000;
// The frequency uncertainty (snap period) of detection snaps, which the passes restore.
inline constexpr u32 kQkConfiguredUncertaintyHz = 1000;

// The requested length (ms) of an unaided pass at a reprocessing stage: 16, 64, 256; 0 for
// other stages (the length is then left as it is).
u16 QkReprocessingLength(u32 stage);

// Actions (user, engine context, previous result): -22 on abort or a previous -22 unless said.
int SetUncertaintyRangePreProcessing(void* user, void* context, int previous);   // 3000 Hz
// Restores the uncertainty; the aided-detection-found byte = the raw results hold satellites.
int SetUncertaintyRangePostProcessing(void* user, void* context, int previous);
// The unaided pass: no aiding, the cold start's number of satellites to collect, the
// requested length of the reprocessing stage ("aKv"). 0.
int PrepareToDetectSatellitesWithoutUsingAiding(void* user, void* context, int previous);
// The raw search snap: aiding list = the prediction list, raw capture on the 0.1-s grid at
// 0.68 s. 0.
int FindingSatellitesPrepareSnap(void* user, void* context, int previous);
int TimeSyncCheckResults(void* user, void* context, int previous);  // -3 when nothing detected
// An aided pass that found satellites but left none: reprocess unaided (-3, "aKY"); else 0.
int TimeSyncCheckReProcessingReq(void* user, void* context, int previous);
// The engine's unaided detection (DetectAutonomousSatellitesInSnap) asked for the number of
// satellites to collect: row 9 of the two-pass machine.
int DetectWithoutAidingInSnap(void* user, void* context, int previous);
int CheckTimeSyncModeExit(void* user, void* context, int previous);  // 0

// Conditions (user, engine context, pass, previous result).
// True when the raw results' state byte is 0 or they hold no measurement.
int DetectSatelliteWithoutAidingCond(void* user, void* context, int pass, int previous);
int FindingSatelitesSMCond(void* user, void* context, int pass, int previous);  // no measurement
int VerifySatelitesSMCond(void* user, void* context, int pass, int previous);   // verification 0
// At most 8 satellites: the lengths are saved for the additional search ("aL5"), true.
int SendAdditionNcfixSMCond(void* user, void* context, int pass, int previous);
// Moves to the next reprocessing length (see the source); true when a length was set ("aKQ").
int ReProcessingCond(void* user, void* context, int pass, int previous);
int CalculateAidingCond(void* user, void* context, int pass, int previous);  // false

// The 11-row two-pass machine (rows 0-3, 5 and 10 as in DetectAutonomousSatellitesSM).
extern const TQkStateMachine DetectAidingAndAutonomousSatellitesSM;
