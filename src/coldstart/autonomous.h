// The unaided cold start: the top machine that takes the receiver from no time, position or
// aiding to a first fix with the sky alone (search, refresh and verification of the found
// satellites, time of week from the HOW, subframe download, first position), its entry that
// claims both job executors, its initialisation and its termination. Runs on "_FM_"; the jobs
// 16 and 7 run on "JENF", 8, 11, 12 and 17 on "JOBE".
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

// Owner id of the unaided cold start on both job executors.
inline constexpr s32 kQkAutonomousOwner = 1;
// FM state bits the initialisation clears at every entry (verification, first-position
// given up, best results saved, last results counted, subframe snap pending).
inline constexpr u32 kQkAutonomousEntryClearBits = 0x80 | 0x2000 | 0x4000 | 0x10000 | 0x20000;

// Actions (user, engine context, previous result). Each returns -22 when the previous result
// is -22 or the abort byte is set, but the termination, which passes the previous result.
// Claims "JOBE" and "JENF" for the mode; when either changed owner (the executor then removed,
// cancelled and waited out the former owner's jobs) the mode's working area and the job-16
// record are cleared and FM state bit 0x1000 with them. The previous result.
int AutonomousCleanJobs(void* user, void* context, int previous);
// Resets the mode's state and the receiver (semi-reset, else a full reset); sends "CS-Unified".
// The hardware reset's result (0 or more on success).
int AutonomousInitilizeNew(void* user, void* context, int previous);
// Stops the mode's jobs (the search jobs unless the first position is barred and no unaided
// restart is pending, queued "JOBE" jobs, then jobs 8, 11, 12 and 17), requests the unaided
// restart when FM state bit 0x2000 is set. The previous result.
int AutonomousTermination(void* user, void* context, int previous);

// Two initialisations no machine runs: the working area with the initial-position type, and the
// download start (stored times moved by the time correction, the found satellites asked for
// their subframes). 0; -22 on abort; the time read's error.
int AutonomousInitilize(void* user, void* context, int previous);
int EphDownloadInisilize(void* user, void* context, int previous);

extern const TQkStateMachine AutonomousNew;
