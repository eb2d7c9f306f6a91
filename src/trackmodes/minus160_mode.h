// The very-weak-signal step of an ultra-high-sensitivity tracking pass: when the ordinary
// detection of a 1280-ms TLM-wiped snap measured at most two satellites, the position-domain
// search runs over the coherent spectra of the satellites it missed, the ordinary
// measurements are merged back into its result, and the set is published when it holds three
// or more satellites. Two counters of consecutive failed and successful runs decide when the
// results filter lets fixes out again. Runs on "_FM_".
#pragma once
#include "common/types.h"

struct TQkAgpsData;
struct TQkRawResults;
struct TQkSatMeasurement;

inline constexpr u32 kQkMinus160Kept = 3;  // ordinary measurements kept over the search

// 1 in ultra-high sensitivity with TLM wipe-off, at most two measurements and not in the
// first pass after entry ("x1s"); else 0.
int Minus160Cond(void* user, void* context, int loopCount, int previous);
// The step: the first failure of the line of sight, the work pad, the search set-up or the
// search (after the run is counted), else the search's result (0); -1 null.
int Minus160(void* user, void* context, int previous);

// Merges the kept ordinary measurements into the list: a satellite the list already holds
// gets the ordinary measurement, another one is appended. The new count.
u32 Minus160MergeMeasurements(TQkRawResults* results, const TQkSatMeasurement* kept,
                              u32 keptCount);
// Counts the run from the merged list of the context's raw results: below three satellites
// the list is emptied and the run failed, else the set is published and the results filter
// may be released. searchCount is only logged. Returns result.
int Minus160Conclude(TQkAgpsData* data, int result, int searchCount);
