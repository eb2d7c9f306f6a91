// The arithmetic of the aided cold start's time from the HOW: the satellite clock correction
// of a HOW time offset (IS-GPS-200 20.3.3.3.3.1 with the half-week fold of t), the grouping of
// the satellites' offsets into one whole-millisecond bias, the HOW position in a strip, the
// verdict of the decoded HOWs and the agreement of successive biases.
#pragma once
#include "common/types.h"
#include "records/aiding_records.h"
#include "records/fine_time_state.h"
#include "records/raw_results.h"

inline constexpr u32 kQkFineTimeNearErrorM = 125000;   // reference error of a good location
inline constexpr float kQkHowToleranceNearMs = 1.5f;   // grouping tolerance within it
inline constexpr float kQkHowToleranceFarMs = 2.0f;    // and beyond it
inline constexpr s32 kQkHowBiasConventionMs = 80;      // the bias counts from 80 ms
inline constexpr float kQkHowMinTimeOffsetMs = 60.0f;  // a HOW nearer the strip start is no HOW
inline constexpr float kQkHowLightF = 299792448.0f;    // the speed of light as a 32-bit float

// floor((time offset + range / c x 1000) / ms per sample + 0.5), single precision: the strip
// sample at which the HOW's first bit arrives. 0; -1 for a null output; -3 for a range or ms
// per sample that is not positive.
int SatelliteHowBiasCalc(s32* out, float timeOffsetMs, float rangeM, float msPerSample);

// The whole-millisecond bias of a group's bias (ms part and ns part): + 80 ms, rounded to the
// nearest millisecond, an exact half rounding down.
s32 QkHowBiasWholeMs(s32 groupMs, s32 groupNs);

// The satellite clock correction (s) at the satellite's time of week: a_f0 + a_f1 t + a_f2 t^2
// - T_GD with t = tow - t_oc brought into +-302,400 s.
double QkSatelliteClockCorrectionS(const TQkEphemerisRecord& ephemeris, double towSeconds);

// Groups the time offsets of the table's entries 0..lastIndex with a satellite (tolerance
// 1.5 ms within 125 km of reference error, else 2.0 ms): entries outside the largest group get
// HOW state 0, the group's size goes to groupCount, the HOW-found flag is set and *biasMs is
// the whole-ms bias. 0; -2054 with fewer than 2 offsets, a failed grouping, or a bias of 0 or
// less or beyond the snap length.
int QkHowBiasFromTable(TQkFineTimeState* state, u16 lastIndex, u32 refErrorM, u32 snapLengthMs,
                       s32* biasMs);

// The verdict of the decoded HOWs: 0 when an entry is verified or nothing contradicts the time;
// -19 when, without a verified entry, a HOW of another time or strong parity failures do.
int QkHowVerificationVerdict(const TQkFineTimeState* state);

// After a correlation pass: a new bias is compared with the previous one (within 3 ms it is
// confirmed, else a trouble is counted); without a bias, strong satellites that gave none
// invalidate the previous bias and count a trouble (not when one heavy satellite formed it).
void QkHowUpdateCorrelationFlags(TQkFineTimeState* state, const TQkRawResults* raw);
