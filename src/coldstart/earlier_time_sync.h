// The cold start's earlier time-of-week states: a 13,312-ms find-HOW correlation snap handled
// block by block, the gate samples of each followed satellite kept in the time candidates' bit
// stores, HOW jobs on strips of the satellite followed, the time decoded from up to four
// candidates, and the frame jobs on the subframe grid after the time is set. No mode machine
// runs these states; their state is TQkColdStartState::earlier with the time-of-week record.
#pragma once
#include "common/jobs_executor.h"
#include "common/types.h"

struct TQkAgpsData;

// Points the four time candidates' bit stores at the mode state's arrays. 0; -11 for null.
int QkEarlierBitStoresAttach(TQkAgpsData* data);

// Keeps the gate samples of block `blockIndex` (the correlator rows of the current snap
// request: G gates x C channels of one s16 each per output sample) of every channel but the
// last in time candidate i's bit store: for each channel whose satellite this block's raw
// results hold with status 0 and whose store holds exactly blockIndex blocks, the gate
// nearest the measured code phase, 1024 / (ms per output sample) samples at store position
// blockIndex x that count. Fewer than two channels: nothing (0). Results: 0; -11 (logged
// "c32") for a missing store or block; -8 (logged) for a gate outside the window ("c30") or a
// store overrun ("c31"); a block-count mismatch is logged ("aLe") and skipped. The last
// failing channel's code is returned; the other channels are still served.
int SaveBits(TQkAgpsData* data, u32 blockIndex, const u8* block);
// SaveBits for callers outside the cold start: the stores are attached first.
int QkSaveBitsHook(TQkAgpsData* data, u32 blockIndex, const u8* block);
