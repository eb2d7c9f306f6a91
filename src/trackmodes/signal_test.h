// The signal test: a measurement mode for production and field checks, entered on the "ST"
// command. A short unaided search finds satellites; then one satellite is kept under
// observation with a 512-ms correlation snap every second, and after every snap one
// SAT-INFO-RESULT carries that satellite with a smoothed level (SNR + 20 dB, averaged, moved
// only by 3 dB or more), or an empty list. While the test runs, FM state bit 0x40 keeps the
// output thread's own satellite reports back, so the clients see only the test's value. The
// test runs until a mode switch (-22).
// The unaided detection, the HOW aiding of the snaps, the download list and the bit store
// are cold-start services, reached through the cold start's mode table (null hooks: -2, or
// the previous result for the download list).
// Machines run on "_FM_"; actions have the runner's form and return -22 at once for a
// previous -22 or a raised abort byte.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkSignalTestReport;

// FM state bit of the running test. The shared detection steps read the same bit as "search
// every satellite, keep the prepared snap", the output thread as "no satellite reports".
inline constexpr u32 kQkFmStateSignalTest = 0x40;
// Owner id of the executors while the test runs.
inline constexpr s32 kQkSignalTestOwner = 5;
// Level offset of a report (dB) and the step that moves the reported level.
inline constexpr float kQkSignalTestLevelOffset = 20.0f;
inline constexpr float kQkSignalTestHysteresis = 3.0f;
// The tracking snap: 512 ms of correlation rows of 2 ms, one a second.
inline constexpr u32 kQkSignalTestTrackMs = 512;
inline constexpr u8 kQkSignalTestCorrelationMode = 2;
// Blocks of the bit-synchronisation table that TrackSatellitesHandleBlockCond lets through.
inline constexpr u32 kQkSignalTestMaxBlocks = 24;

// Report smoothing and the reports.
// Starts the smoothing afresh (before the first report).
void SignalTestReportReset(TQkSignalTestReport* report);
// Feeds one SNR (dB); the level to report.
float SignalTestSmooth(TQkSignalTestReport* report, float snr);
// The report of the current raw results: at most their first measurement, with the smoothed
// level, elevation and azimuth 0; an empty list without one. The send's result; -1 for null.
int SendOutputMsg(TQkAgpsData* data);
int SendEmptyOutputMsg(TQkAgpsData* data);

// State actions (user, engine context, previous result).
// Executors to owner 5 ("JOBE", then "JENF"). The previous result.
int SignalTestCleanJobs(void* user, void* context, int previous);
// Base priority 1, FM state bit 0x40, a fresh smoothing and an empty report; a semi-reset of
// the chip (a full hardware reset when it fails); the whole work pad to the tracking
// navigation once; the results, aiding, drifts, snap period, bit edges and counters cleared,
// the snap type "none". The first failing hardware result, else 0.
int SignalTestInitilize(void* user, void* context, int previous);
// A 64-ms raw snap (2-bit, 1024 samples a ms) on the 0.1-s grid at 0.68 s, 16 ms searched;
// clears FM state bit 0x800. 0.
int SignalTestPrepareSnap(void* user, void* context, int previous);
// Runs the cold start's unaided detection machine, asking it for satellites (a blind search
// of all 32): its result; -2 without it.
int SignalTestDetectSatellites(void* user, void* context, int previous);
// No measurement: "aJH", an empty report and -3. Else the navigation result lists the
// measured satellites and the results are published (that result).
int FindSatellitesCheckResults(void* user, void* context, int previous);
// As SignalTestPrepareSnap with 64 ms searched, hypothesis verification on and a snap period
// of 1000 ms. 0.
int SignalTestPrepareVerifySnap(void* user, void* context, int previous);
// The cold start's download-list update; the previous result without it.
int SignalTestUpdateDownloadList(void* user, void* context, int previous);
// A 512-ms correlation snap (2-ms rows) on the 1-s grid, one block; the block counter 0. 0.
int TrackSatellitesPrepareSnap(void* user, void* context, int previous);
// Aiding helper of the tracking snap: the cold start's HOW aiding (two windows for each of
// the first satellites of the raw results, two noise channels). -2 without it.
int SignalTestFindHowAidingHelper(TQkAgpsData* data);
// Detection of one tracking block: on block 0 each satellite's two windows become one channel
// of twice the gates; the non-coherent detection and the cross-correlation filter; the
// results published and reported (first measurement only) and traced. -3 (after an empty
// report) when nothing was found; else 0 with the SNR scale table updated.
int SyncSystemBitDetectSatellites(void* user, void* context, int previous);
// The nested machines' last rows: the previous result.
int FindSatellitesTerminate(void* user, void* context, int previous);
int TrackSatellitesTerminate(void* user, void* context, int previous);
int TrackSatellitesHandleBlockTerminate(void* user, void* context, int previous);
// Clears the FM state word but for the engine's own bits (exit request, initialised, the
// terrain-height switch) and the bit-sync byte, resets the hardware, base priority 2 and
// hands the work pad back. The previous result.
int SignalTestTerminate(void* user, void* context, int previous);

// The bit-synchronisation table (no machine nests it).
// A 1024-ms correlation snap with 512 ms searched on the 1-s grid; the block counter 0. 0.
int SyncSystemToTheBitPrepareSnap(void* user, void* context, int previous);
// The cold start's bit store takes the block (the hook's result; -2 without it).
int SyncSystemToBitSaveCph(void* user, void* context, int previous);
// The bit edge of the first measured satellite from the strip in the work pad: the snap time
// tag moves to the snap start plus the rounded edge; the bit-sync byte is set. 0; -3 without
// a measurement; -5 when the work pad is too small.
int CalculateBitSync(void* user, void* context, int previous);
int SyncSystemBitTerminate(void* user, void* context, int previous);
int SyncSystemToBitInitialize(void* user, void* context, int previous);
// True while the block counter is below 24.
int TrackSatellitesHandleBlockCond(void* user, void* context, int loopCount, int previous);

extern const TQkStateMachine SignalTestSM;
extern const TQkStateMachine FindSatellitesSM;
extern const TQkStateMachine TrackSatellitesSM;
extern const TQkStateMachine TrackSatellitesHandleBlockSM;
extern const TQkStateMachine SyncSystemToBitSM;
