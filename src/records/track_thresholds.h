// Thresholds of the tracking detectors (TQkTrackThresholds, 60 bytes): the overflow limits,
// the interference and smear tests of the coherent and non-coherent STC. The record sits
// directly behind the NCFIX thresholds in the engine's signal-processing thresholds, and the
// detectors reach it from there; the property tree fills it.
#pragma once
#include <cstddef>

#include "common/types.h"

inline constexpr u32 QKAGPS_DEFAULT_TRACK_OVER_FLOW = 100;
inline constexpr u32 QKAGPS_DEFAULT_TRACK_OVER_FLOW_HYSTERESIS = 25;
inline constexpr float QKAGPS_DEFAULT_TRACK_STC_C_MIN_SNR = 11.0f;
inline constexpr float QKAGPS_DEFAULT_TRACK_STC_NC_SNR = 10.0f;
inline constexpr float QKAGPS_DEFAULT_TRACK_STC_NC_SQUARING = 9.0f;
inline constexpr float QKAGPS_DEFAULT_TRACK_STC_C_INTERFEAR_DEPTH = 6.0f;
inline constexpr float QKAGPS_DEFAULT_TRACK_STC_NC_INTERFEAR_DEPTH = 3.0f;
inline constexpr u32 QKAGPS_DEFAULT_TRACK_N_INTERFEAR_POINTS = 2;
inline constexpr u32 QKAGPS_DEFAULT_TRACK_N_INTERFEAR_ITERATIONS = 7;
inline constexpr float QKAGPS_DEFAULT_TRACK_SMEAR_C_LOW_SNR = 21.0f;
inline constexpr float QKAGPS_DEFAULT_TRACK_SMEAR_C_HIGH_SNR = 27.0f;
inline constexpr float QKAGPS_DEFAULT_TRACK_SMEAR_C_FILTER_BW = 2.0f;
inline constexpr float QKAGPS_DEFAULT_TRACK_SMEAR_NC_LOW_SNR = 8.0f;
inline constexpr float QKAGPS_DEFAULT_TRACK_SMEAR_NC_HIGH_SNR = 15.0f;
inline constexpr float QKAGPS_DEFAULT_TRACK_SMEAR_NC_FILTER_BW = 15.0f;

struct TQkTrackThresholds {
  u32 overFlow;            // low byte: overflow level of |I| and |Q|
  u32 overFlowHysteresis;  // overflow samples allowed per 64 ms of integration
  float stcCMinSnr;        // dB
  float stcNcSnr;          // dB; the non-coherent detector writes its current threshold here
  float stcNcSquaring;
  float stcCDepth;         // dB
  float stcNcDepth;        // dB
  u32 nPoints;             // gates allowed above the interference level in the peak's column
  u32 nIterations;         // peak candidates examined per check
  float smearCLowSnr;
  float smearCHighSnr;
  float smearCFilterBw;
  float smearNcLowSnr;
  float smearNcHighSnr;
  float smearNcFilterBw;
};
static_assert(sizeof(TQkTrackThresholds) == 60);
static_assert(offsetof(TQkTrackThresholds, nPoints) == 28);

// The record with every field at its default.
constexpr TQkTrackThresholds QkTrackThresholdsDefault() {
  return {QKAGPS_DEFAULT_TRACK_OVER_FLOW,
          QKAGPS_DEFAULT_TRACK_OVER_FLOW_HYSTERESIS,
          QKAGPS_DEFAULT_TRACK_STC_C_MIN_SNR,
          QKAGPS_DEFAULT_TRACK_STC_NC_SNR,
          QKAGPS_DEFAULT_TRACK_STC_NC_SQUARING,
          QKAGPS_DEFAULT_TRACK_STC_C_INTERFEAR_DEPTH,
          QKAGPS_DEFAULT_TRACK_STC_NC_INTERFEAR_DEPTH,
          QKAGPS_DEFAULT_TRACK_N_INTERFEAR_POINTS,
          QKAGPS_DEFAULT_TRACK_N_INTERFEAR_ITERATIONS,
          QKAGPS_DEFAULT_TRACK_SMEAR_C_LOW_SNR,
          QKAGPS_DEFAULT_TRACK_SMEAR_C_HIGH_SNR,
          QKAGPS_DEFAULT_TRACK_SMEAR_C_FILTER_BW,
          QKAGPS_DEFAULT_TRACK_SMEAR_NC_LOW_SNR,
          QKAGPS_DEFAULT_TRACK_SMEAR_NC_HIGH_SNR,
          QKAGPS_DEFAULT_TRACK_SMEAR_NC_FILTER_BW};
}
