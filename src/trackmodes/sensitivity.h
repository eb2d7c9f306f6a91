// The two sensitivity modes of tracking: high (short snaps every tracking period) and
// ultra-high (1280-ms snaps on the 6-s grid with TLM wipe-off and the very-weak-signal
// search). High switches up after MAX-BAD-SNAPS snaps that measured fewer than MIN-SATS-IN-USE
// satellites with a weak mean SNR while enough aided satellites have a stored TLM word (and one
// code-phase window per satellite); ultra-high switches back after MIN-GOOD-SNAPS snaps with
// more than MAX-SATS-IN-USE strong satellites, or at once when the windows were widened.
// Runs on "_FM_".
#pragma once
#include "common/types.h"

struct TQkAgpsData;
struct TQkSnapRequest;

inline constexpr u32 kQkUltraHighAidingDisable = 0x407;

// 1 to switch (see the header). An upward switch also needs a non-zero user pointer.
int SwitchSensitivityCond(void* user, void* context, int loopCount, int previous);
// SwitchSensitivityCond as the single-track pass asks it (upward switching allowed).
int SwitchSensitivityCondSingleTrack(void* user, void* context, int loopCount, int previous);
// 1 when switching is allowed, the mode is high and the weak snaps reached MAX-BAD-SNAPS.
int SwitchSensitivityCheckDecision(void* user, void* context, int loopCount, int previous);
// Toggles the mode with its aiding-disable mask, counters and output-filter window; a
// very-weak-signal snap that brings the mode back to high is detected again non-coherently.
// 0; -1 null.
int SwitchSensitivity(void* user, void* context, int previous);
// 1 in ultra-high sensitivity ("aM8"), else 0.
int UltraHighCond(void* user, void* context, int loopCount, int previous);

// Integration length (ms) of the non-coherent re-detection of a very-weak-signal snap: the
// smallest |range-migration step| of the used channels, at most 512 (500 without channels),
// rounded down to a multiple of 20.
u32 SensitivityRedetectLength(const TQkSnapRequest* request);
