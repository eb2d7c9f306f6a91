// The engine-context members of the signal test (trackmodes/signal_test.h) besides its report
// smoothing: the snap counters, the bit-sync state and whether the test holds the work pad.
// Written and read on "_FM_" only.
// Records: TQkSignalTestBitEdge, TQkSignalTestState.
#pragma once
#include "common/types.h"

inline constexpr u32 kQkSignalTestBitEdges = 4;

// One satellite's bit edge found by the bit-synchronisation table.
struct TQkSignalTestBitEdge {
  u8 svid;       // 0 = empty
  float edgeMs;  // ms after the snap start, 0..20
};

struct TQkSignalTestState {
  u16 emptySnapCount;  // snaps in a row without a measurement
  u16 blockCounter;    // blocks detected since the tracking snap was prepared
  u8 bitSyncDone;      // 1 once the bit edge is known (the detection then integrates by bits)
  u8 workPadHeld;      // 1 while the tracking navigation holds the whole work pad for the test
  TQkSignalTestBitEdge bitEdges[kQkSignalTestBitEdges];
};
