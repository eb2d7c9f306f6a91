// The rows that end every mode machine of the engine: the hardware-recovery row that absorbs
// a failed snap (cancel recovery, semi-reset, the flow manager's recovery and a power cycle),
// the terminal row that hands the result on, and the empty row. The cold-start and tracking
// modes use them as they stand. Runs on "_FM_".
#pragma once
#include "common/types.h"

struct TQkAgpsData;

// FM state word: a pass ended with a negative result; the next pass takes its snap before it
// computes a fix. Set by HandleHardwareRecovery, cleared by the tracking entry.
inline constexpr u32 kQkFmStateHardwareError = 0x80000;

// Recovery row (user, engine context, previous result). -22 for a previous -22 or a raised
// abort byte. A pending snap cancel is recovered (cancel recovery, else a semi-reset): 0 when
// either works; when both fail the flow manager's recovery runs and, unless it reports a
// resume, the receiver is power-cycled (that result). Without a pending cancel, only the
// hardware errors -4110, -4104, -4107 and -61 reach the flow manager's recovery (its result
// when it succeeds, else the previous result); every other result passes unchanged and
// touches no hardware. A negative previous result also sets kQkFmStateHardwareError.
int HandleHardwareRecovery(void* user, void* context, int previous);
// Terminal row: the previous result.
int TempTermination(void* user, void* context, int previous);
// Empty row: 0.
int DummyState(void* user, void* context, int previous);

// The abort rule of mode rows: the previous row ended the mode (-22), or the abort byte is set.
bool QkModeAborted(const TQkAgpsData* data, int previous);
