// Sample formats of the simulated sky: float I/Q as rendered, interleaved signed 8-bit I/Q
// (the common SDR file format, 1.024 Msps) and the correlator chip's raw 1-bit and 2-bit
// packings. The simulator's own packers: the engine's unpacking is checked against them.
//
// The chip's raw words are little-endian 16-bit words whose high byte holds the earlier
// samples; inside a byte the earlier sample sits in the less significant bits.
// 1 bit per component: sample k of a byte uses bit 2k (I) and 2k + 1 (Q), 0 for a positive
// value and 1 for a negative one (4 samples per byte, 8 per word).
// 2 bits per component: sample k of a byte uses bits 4k, 4k + 1 (I code) and 4k + 2, 4k + 3
// (Q code); each code u = 2 * upper + lower stands for the level (3 - 2u): 0 -> +3, 1 -> +1,
// 2 -> -1, 3 -> -3, in units of the threshold (2 samples per byte, 4 per word).
#pragma once
#include "common/types.h"

enum ESkyFormat : int {
  ESkyFormatFloat = 0,  // 8 bytes per sample: I, Q as little-endian IEEE float
  ESkyFormatIq8 = 1,    // 2 bytes per sample: I, Q as signed 8-bit
  ESkyFormat1Bit = 2,   // 1 byte per 4 samples
  ESkyFormat2Bit = 3,   // 1 byte per 2 samples
};

// Scale of the 8-bit format: a unit amplitude is 32 steps, so unit-power noise has an
// rms of about 22.6 steps per component and clips beyond 5.6 sigma.
constexpr float kSkyIq8Scale = 32.0f;

// Threshold of the 2-bit quantiser for unit-power noise: about one sigma per component.
constexpr float kSky2BitThreshold = 0.7071f;

// Bytes that count samples take in format f, or -1 for an unknown format or a count the
// packing cannot hold in whole words (a multiple of 8 for 1 bit, of 4 for 2 bits).
s64 SkyFormatBytes(int format, u32 count);

// Converts count samples of float I/Q (2 * count values) into out in format f (2-bit with
// the threshold given; 8-bit rounded half away from zero, saturated at -128..127). Result: bytes
// written, or -1 as SkyFormatBytes.
s64 SkyFormatWrite(int format, const float* iq, u32 count, float threshold, u8* out);

// Reads count samples of 8-bit I/Q into float I/Q (divided by kSkyIq8Scale).
void SkyFormatReadIq8(const u8* in, u32 count, float* iq);

// Name of a format ("float", "iq8", "bit1", "bit2") to its value, -1 when unknown.
int SkyFormatFromName(const char* name);
