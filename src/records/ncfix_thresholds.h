// Detection thresholds of the non-coherent FFT acquisition (TQkNcfixThresholds, 36 bytes) and
// their defaults. The managers write the per-call fields into the caller's record.
#pragma once
#include <cstddef>

#include "common/types.h"

inline constexpr float QKAGPS_DEFAULT_NCFIX_HIGH_SNR = 22.0f;
inline constexpr float QKAGPS_DEFAULT_NCFIX_LOW_SNR = 4.0f;
inline constexpr float QKAGPS_DEFAULT_NCFIX_SLICE = 3.0f;
inline constexpr float QKAGPS_DEFAULT_NCFIX_N_SLICES = 7.0f;
inline constexpr float QKAGPS_DEFAULT_NCFIX_SMEAR_CRIT_DB_BELOW_PEAK = 4.0f;
inline constexpr float QKAGPS_DEFAULT_NCFIX_SMEAR_CRIT_DB_ABOVE_NOISE = 0.9f;
inline constexpr float QKAGPS_DEFAULT_NCFIX_SMEAR_CRIT_N_SMEAR_POINTS = 8.0f;
inline constexpr float QKAGPS_DEFAULT_NCFIX_ONE_BLOCK_MIN = 2.0f;
inline constexpr s16 QKAGPS_DEFAULT_NCFIX_PROFILES = 1;
inline constexpr s16 QKAGPS_DEFAULT_NCFIX_ONE_CHUNK_MS = 256;

struct TQkNcfixThresholds {
  float highSnr;          // dB, not read by the non-coherent search
  float lowSnr;           // dB: detection threshold (set per call and per detection point)
  float slice;            // dB: step of the exit score
  float nSlices;          // exit score that ends a search (9 or 10000 from the managers)
  float smearBelowPeak;   // dB below the peak
  float smearAboveNoise;  // dB above the noise (set from the integration length)
  float smearPoints;      // code phases above the smear level that reject a peak
  float oneBlockMin;      // dB, 16-ms searches of the autonomous manager
  s16 profiles;           // N: the profile buffer holds (N + 14) blocks of 32768 bytes
  s16 oneChunkMaxMs;      // longest integration of a one-chunk search
};
static_assert(sizeof(TQkNcfixThresholds) == 36);
static_assert(offsetof(TQkNcfixThresholds, profiles) == 32);
static_assert(offsetof(TQkNcfixThresholds, oneChunkMaxMs) == 34);

// The record with every field at its default.
constexpr TQkNcfixThresholds QkNcfixThresholdsDefault() {
  return {QKAGPS_DEFAULT_NCFIX_HIGH_SNR,
          QKAGPS_DEFAULT_NCFIX_LOW_SNR,
          QKAGPS_DEFAULT_NCFIX_SLICE,
          QKAGPS_DEFAULT_NCFIX_N_SLICES,
          QKAGPS_DEFAULT_NCFIX_SMEAR_CRIT_DB_BELOW_PEAK,
          QKAGPS_DEFAULT_NCFIX_SMEAR_CRIT_DB_ABOVE_NOISE,
          QKAGPS_DEFAULT_NCFIX_SMEAR_CRIT_N_SMEAR_POINTS,
          QKAGPS_DEFAULT_NCFIX_ONE_BLOCK_MIN,
          QKAGPS_DEFAULT_NCFIX_PROFILES,
          QKAGPS_DEFAULT_NCFIX_ONE_CHUNK_MS};
}
