// The output thread "OTPT": once per second it turns the newest entry of the results ring into
// one NAV-RESULT and one SAT-INFO-RESULT for the clients, predicting the position forward when
// no fresh fix arrived within the second and reporting "no fix" when it cannot. It waits on its
// own wake event, which every published result signals.
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "records/sat_info_list.h"

struct TQkAgpsData;
struct TQkThread;
struct TQkNavInfo;

// State the thread keeps from one cycle to the next.
struct TQkNavOutputState {
  TQkAgpsTime lastReported;      // fix time of the last report sent
  TQkAgpsTime rememberedReport;  // report time when the first second was missed
  u8 previousPositionUnknown;
  u32 nextWaitUs;
  u32 lastWaitMs;                // duration of the last wait
  u8 timedOut;                   // the last wait ended without a signal
  u8 consecutiveTimeouts;
  u32 missed;                    // seconds without a new entry
  u32 previousMissed;
};

// Starts "OTPT" over the context (stored in its outputThread). The start's result.
int QkNavOutputThreadStart(TQkAgpsData* data);
// Asks the thread to end (FM state exit bit), wakes it and destroys it. 0 without a thread.
int QkNavOutputThreadStop(TQkAgpsData* data);
// The thread body; returns the last wait's result once exit is requested.
int NavOutputThread(TQkThread* thread);
// One cycle over the ring (everything up to the wait); sets state->nextWaitUs. 0; -1 null.
int NavOutputCycle(TQkAgpsData* data, TQkNavOutputState* state);
// Records the result of the wait that followed a cycle.
void NavOutputWaitDone(TQkNavOutputState* state, int waitResult, u32 waitMs);
// The SAT-INFO-RESULT of the given entries (oldest first) for a report: every aiding-list
// satellite, newest look angles, best corrected SNR; at most 16 satellites.
int NavOutputBuildSatInfo(const TQkNavInfo* entries, int count, TQkSatInfoList* out);
