// The engine's signal-processing thresholds record TQkSpThresholds: the NCFIX part first
// (TQkNcfixThresholds), the tracking detectors' part directly behind it (TQkTrackThresholds,
// reached by the detectors through the address of the NCFIX part), then the coherent-search,
// aiding, bit-merge and -160 dBm thresholds and the navigation-output parameters. The
// CONFIG/SP-THRESHOLDS and CONFIG/NAV rows fill it; QkDefaultsThresholds writes the defaults.
#pragma once
#include <cstddef>

#include "records/ncfix_thresholds.h"
#include "records/track_thresholds.h"

inline constexpr float QKAGPS_DEFAULT_CFIX_MIN_SNR = 14.0f;
inline constexpr float QKAGPS_DEFAULT_CFIX_RELIABLE_LEVEL = 15.0f;
inline constexpr float QKAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE = 6.31f;
inline constexpr float QKAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK = 0.1585f;

inline constexpr float QKAGPS_DEFAULT_AIDING_TRACKING_MIN_SNR = 13.0f;
inline constexpr float QKAGPS_DEFAULT_AIDING_TRACKING_MEAN_SNR = 15.0f;
inline constexpr float QKAGPS_DEFAULT_AIDING_CHOW_SLICE = 3.0f;
inline constexpr float QKAGPS_DEFAULT_AIDING_CHOW_N_SLICES = 4.0f;
inline constexpr float QKAGPS_DEFAULT_AIDING_CHOW_VAR_BIAS = 3.0f;

inline constexpr u32 QKAGPS_DEFAULT_BIT_MERGE_QUALITY_BITS_NUMBER = 3;
inline constexpr u32 QKAGPS_DEFAULT_BIT_MERGE_LOW_QUALITY_BIT = 15;

inline constexpr int kQkMinus160Entries = 16;  // 0..15 satellites
// QKAGPS_DEFAULT_MINUS160_SNR_0_SATELLITES .. QKAGPS_DEFAULT_MINUS160_SNR_15_SATELLITES.
inline constexpr float QKAGPS_DEFAULT_MINUS160_SNR[kQkMinus160Entries] = {
    0.0f, 7.9f, 6.8f, 5.9f, 5.33f, 4.9f, 4.56f, 4.29f,
    3.99f, 3.97f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f};

// QKAGPS_DEFAULT_NAV_REGRESS_POS_LOW_VEL_THRESH_1..3 (records/agps_defaults.h) are defined but
// not written by the defaults: the record starts at zero there, and the tracking solution
// clamps the thresholds into its ranges.
struct TQkSpThresholds {
  TQkNcfixThresholds ncfix;
  TQkTrackThresholds track;   // must follow ncfix directly
  float cfixMinSnr;           // dB
  float cfixReliableLevel;    // dB
  float cfixSmearAboveNoise;
  float cfixSmearBelowPeak;
  float aidingTrackingMinSnr;
  float aidingTrackingMeanSnr;
  float aidingChowSlice;
  float aidingChowNSlices;
  float aidingChowVarBias;
  u32 bitMergeQualityBitsNumber;
  u32 bitMergeLowQualityBit;
  float minus160Snr[kQkMinus160Entries];  // by satellites 0..15
  // Navigation-output parameters, in the layout the tracking solution reads them: three
  // low-velocity thresholds of the position regression (param1 1..3), then the speed filter.
  float regressPosLowVelThresh[3];
  u8 speedFilterThreshold;
};
static_assert(offsetof(TQkSpThresholds, track) == sizeof(TQkNcfixThresholds));
static_assert(offsetof(TQkSpThresholds, cfixMinSnr) == 96);
static_assert(offsetof(TQkSpThresholds, minus160Snr) == 140);
static_assert(offsetof(TQkSpThresholds, speedFilterThreshold) ==
              offsetof(TQkSpThresholds, regressPosLowVelThresh) + 12);
static_assert(sizeof(TQkSpThresholds) == 220);
