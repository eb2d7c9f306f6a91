// Start of every tracking snap (the first step of the filter machine): the Kalman filters
// continue about the re-centred local frame, or they restart from the caller's start
// trajectory or from a least-squares fix of the snap with a single-epoch Doppler velocity (or
// the multi-epoch regressions when that fit is judged bad). Both paths end with the counters,
// the measurement noise, the snap interval and the transition matrix.
#pragma once
#include "common/types.h"

// The acceptance of a least-squares start fix: mark 0 accepted, 1 rejected; drift the drift
// decision. err is the fix's error figure (gate 150 m); used the satellites of the fix; hdop
// and vdop those of the DOP set the altitude-row decision selects (bit 8 takes HDOP alone).
struct TFixDecisionResult {
  s16 mark;
  bool drift;
};
TFixDecisionResult QkFirstFixDecision(double err, bool fixOk, u16 bit7, u16 bit8, int used,
                                      double hdop, double vdop);

// State action (context = the engine record): 0 (the transition matrix's result) when the snap
// goes on to the Kalman steps or was solved by least squares; -6 when the snap was not
// prepared ("a1dg"), has no measurement ("a1dd"), the filter state is invalid ("a1cZ"), the
// start fix is rejected ("a1d3") or the snap interval is not positive ("a1cX").
int TrackingNavSolutionInit(void* user, void* engine, int previous);
