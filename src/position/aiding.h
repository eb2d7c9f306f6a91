// Acquisition aiding from the tracking navigation's state: expected range and Doppler with
// the look angles of every satellite above an elevation mask, the satellites above the
// horizon without range and Doppler, and line-of-sight unit vectors for the channels of a
// snap request. Works on the tracking context; one thread at a time.
#pragma once
#include "common/time.h"
#include "records/aiding_list.h"
#include "position/delays.h"
#include "position/geodesy.h"

struct TQkTracking;

inline constexpr double kQkCyclesPerMetre = 5.2550354685707275;  // L1 / c
inline constexpr int kQkAidingMaxCount = 16;
inline constexpr int kQkSolvedSnapsForExtrapolation = 15;
inline constexpr u32 kQkChannelRecordBytes = 112;  // channel record of a snap request

// Aiding list of the satellites above elevationMask (rad) at *time, in satellite-number
// order, counted up to 16. Ends the Kalman stage of the predicted satellites. 0; -6 ("a1f4")
// when no satellite qualifies; -1 for null arguments.
int CalcAidingTracking(TQkTracking* tracking, const TQkAgpsTime* time, double elevationMask,
                       TQkAidingList* out, u32 sourceFlags, s16 mode, u8 almanacForce);
// Satellites above the mask: number, source and elevation only, counted up to 16. 0 (also
// with none); -6 when the work pad is too small; -1 for null arguments.
int FindSatsAboveHorizon(TQkTracking* tracking, const TQkAgpsTime* time, double elevationMask,
                         TQkAidingList* out, u32 sourceFlags);
// Expected range (m) and Doppler (Hz) of one satellite with its look angles through the cache
// entry of the satellite number. 0; -6 (logged "a1fc") for a satellite position at the origin
// or beyond 1e8 m on every axis, and (logged "a1fb") for a Doppler beyond 10 kHz or a range
// beyond 1e8 m.
int CalcSatsRangeDoppler(const TQkEcef* satPosition, const TQkEcef* satVelocity,
                         const TQkEcef* userPosition, const TQkEcef* userVelocity,
                         const TQkLla* user, TQkLookAngleEntry* lookAngles,
                         const TQkAgpsTime* time, s16 force, u8 svid, u32 unused,
                         double satClockCorrection, double clockBias, double clockDrift,
                         double rangeCorrection, double* elevation, double* azimuth,
                         double* range, double* doppler);
// Unit line of sight (north, east, up) about the reference point for each non-empty channel
// record (first byte the satellite number) into out[channel]; channels whose prediction fails
// keep their output. The work-pad result: 0, negative when the pad is too small, -6 when the
// pad cannot be cleared.
int CalcLOS(TQkTracking* tracking, const TQkAgpsTime* time, const u8* channels, u8 count,
            float (*out)[3]);
// Clock correction (s) of the satellite's record in the navigation's array. 0; -1 off range.
int QkTrackingGetSatTimeCorr(const TQkTracking* tracking, int svid, double* out);
// The first fix's error list: *count = min(its count, 33) values into out. 0; -1 for null.
int QkTrackingGetFFErrors(const TQkTracking* tracking, s16* count, double out[]);
