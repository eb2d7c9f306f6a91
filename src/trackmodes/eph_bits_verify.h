// Ephemeris-bit verification while tracking: the predicted ephemeris bits that tracking snaps
// wipe off come from the bits store; a satellite that broadcasts another subframe (a new issue
// of data) would be integrated against the wrong bits. At second 8 of every 30-s frame the
// snap is detected twice, coherently with the predicted bits (the snap's own detection) and
// non-coherently; a satellite whose coherent SNR is not at least 7 dB above the non-coherent
// one is suspect, and suspect twice in a row its bits leave the bits store and its ephemeris
// is asked for again. The single-track snap runs the second detection as job 19 on "JOBE"
// over a private copy of the snap; a download snap runs it inline on "_FM_". The two masks
// change by single atomic word updates.
#pragma once
#include "common/jobs_executor.h"
#include "common/types.h"

struct TQkAgpsData;
struct TQkSatMeasurement;

inline constexpr u8 kQkEphBitsJobType = 19;
inline constexpr float kQkEphBitsGainDb = 7.0f;
// Snaps shorter than this (ms) hold too few predicted bits for the test.
inline constexpr u32 kQkEphBitsMinSnapMs = 440;

// Single-track row 11's condition: an ephemeris-bits verification snap of 440 ms or more.
int EphemerisBitsVerificationCond(void* user, void* context, int loopCount, int previous);
// Posts job 19 with copies of the request, the results and the snap's data (at most
// 131,072 bytes, never past the snap). previous; -34 when the queue is full; -22.
int SendVerifyEphBitsJob(void* user, void* context, int previous);
// Job 19. 0 when cancelled or nothing to detect; else the detector's or the store's result.
int HandleVerifyEphBits(void* engine, TQkJobDescriptor* job, void* workPad, u32 workPadSize);
// The inline verification of a download snap's block (a row of ProcessAndNavSolution).
int EphemerisBitsVerification(void* user, void* context, int previous);

// The test of one satellite: nonCoherentSnr its second detection's SNR, coherent its entry in
// the snap's results (null: not found). 1 when confirmed, 0 when suspect or invalidated, -9
// when the bits store is missing.
int QkEphBitsTest(TQkAgpsData* data, int svid, float nonCoherentSnr, const TQkSatMeasurement* coherent);
// The masks handed to the coherent detection: both empty on a verification snap.
void QkEphBitsMasks(TQkAgpsData* data, u32* suspect, u32* unverified);
