// Continuous tracking: the tracking mode (entry, one track loop per tracking period, exit with
// the job drain), the track loop (snap scheduling, the choice of the pass's snap type, the
// single-track pass, the coarse-to-fine time correction) and the single-track machine that
// takes one correlation snap per pass. Actions have the runner's form (user, engine context,
// previous result) and return -22 while the abort byte is raised; conditions (user, context,
// loop count, previous) return 0 to divert the row. Runs on "_FM_".
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;

extern const TQkStateMachine Tracking;
extern const TQkStateMachine TrackLoop;
extern const TQkStateMachine SingleTrack;

// Snap-type masks the track loop schedules.
inline constexpr u16 kQkTrackMaskTracking = 0x0001;
inline constexpr u16 kQkTrackMaskVeryWeak = 0x0021;
inline constexpr u16 kQkTrackMaskVerifyHow = 0x0201;
// Owner of the job executors while tracking.
inline constexpr s32 kQkJobOwnerTracking = 4;
// The requested-data bits that tracking entry asks to recompute (almanac, ephemeris,
// ionosphere, TLM).
inline constexpr u32 kQkTrackRequiredData = 0x407;
// Group width of the verify-HOW time biases (ms) and the HOW-based correction reference (ms).
inline constexpr float kQkVerifyHowGroupMs = 1.5f;
inline constexpr double kQkVerifyHowReferenceMs = 920.0;

// Tracking rows.
int UpdateRequiredFlags(void* user, void* context, int previous);
// Claims both executors for tracking (drops another mode's jobs). previous.
int TrackingCleanJobs(void* user, void* context, int previous);
// Resets the tracking members, splits the work pad, computes the entry aiding. -1 for a snap
// duration that is 0 or not a multiple of 64 ms (the remaining steps still run); 0.
int GlobalTrackInit(void* user, void* context, int previous);
// Restores the work pad, drains the jobs, clears the tracking records. previous.
int TrackingTerminate(void* user, void* context, int previous);

// Track-loop rows.
int AdvanceDebugFileName(void* user, void* context, int previous);
// Schedules the pass's snap types (0x0001, 0x0021 ultra-high, 0x0201 verify-HOW due). The
// scheduling's result; -4107 after a 10-ms pause when the counter could not place a start.
int SingleTrackRequestMultiSnap(void* user, void* context, int previous);
// Chooses the pass's snap type (tracking, very weak signal or verify-HOW). 0.
int SingleTrackMakeDecision(void* user, void* context, int previous);
// Ends the pass: queued jobs, the half-ranges factor, request recomputation, the exit request
// and the coarse-to-fine time correction. -22 while aborting, else the pass result.
int TrackingLoopTerminate(void* user, void* context, int previous);
// 1 when a snap timeToSnap ms away starts within limitMs.
int SnapTimePeriodCheck(TQkAgpsData* data, u32 timeToSnap, u32 limitMs);

// Single-track rows.
int SingleTrackPrepareSnap(void* user, void* context, int previous);
int SingleTrackRequestSnap(void* user, void* context, int previous);
// Counts the pass in the tracking snap and navigation call counters. previous.
int SingleTrackTerminate(void* user, void* context, int previous);
