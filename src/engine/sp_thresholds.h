// The engine's signal-processing thresholds record as the acquisition searches receive it:
// the NCFIX part first (TQkNcfixThresholds), then the four thresholds of the coherent
// searches. The property rows and the defaults filler of the engine fill it.
#pragma once
#include "acquisition/ncfix_thresholds.h"

inline constexpr float QKAGPS_DEFAULT_CFIX_MIN_SNR = 14.0f;
inline constexpr float QKAGPS_DEFAULT_CFIX_RELIABLE_LEVEL = 15.0f;
inline constexpr float QKAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE = 6.31f;
inline constexpr float QKAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK = 0.1585f;

struct TQkSpThresholds {
  TQkNcfixThresholds ncfix;
  float cfixMinSnr;           // dB
  float cfixReliableLevel;    // dB
  float cfixSmearAboveNoise;
  float cfixSmearBelowPeak;
};
static_assert(sizeof(TQkSpThresholds) == 52);
static_assert(offsetof(TQkSpThresholds, cfixMinSnr) == 36);
