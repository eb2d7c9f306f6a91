// Repair of a hot-start fix before it is accepted: one 512-ms on-chip correlation snap with a
// channel on each satellite of the hot-start results (and a noise channel), the non-coherent
// tracking detection of those channels, the satellites whose Doppler moved dropped, and the
// navigation run again behind gates on status, satellites, height and HDOP. An accepted fix
// synchronises the snap time, takes over bias and drift, stops the hot-start jobs and ends
// the hot start. Runs on "_FM_" as the nested machine of HotStartSolutionSM.
#pragma once
#include "common/state_machine.h"
#include "common/types.h"
#include "records/hw_time_point.h"

struct TQkAgpsData;
struct TQkRawResults;

// A new Doppler further than this from the hot-start one drops the satellite (Hz).
inline constexpr float kQkLowQualityDopplerLimitHz = 25.0f;
// Accepted fix heights (m).
inline constexpr double kQkLowQualityMaxHeight = 6000.0;
inline constexpr double kQkLowQualityMinHeight = -450.0;
// The gate failure result.
inline constexpr int kQkLowQualityGateFailed = -1127;

extern const TQkStateMachine HandleLowQualitySolutionSM;

// Snap aiding callback: one channel per hot-start measurement (at most
// QkHardwareSnapMaxSats - 1), the code phase carried to the snap time, plus the noise channel
// on the lowest satellite number absent from the aiding list. 0; -3 with no measurement.
int LowQualityAidingHelper(TQkAgpsData* data);
// Code phase (chips) of a channel: phase carried over dt s by the code Doppler, to the half
// chip, + 2.5 chips, within 0..1023.
double LowQualityChannelCodePhase(double codePhase, double dopplerHz, double dtSeconds);
// Power-class row of a satellite's saved SNR (dB); row 0 without one.
int LowQualityPowerRow(const TQkAgpsData* data, int svid);
// Drops new measurements whose Doppler differs by more than 25 Hz from the hot-start one.
// 0 with more than 2 left, else -3.
int FilterIncorrectSatellites(void* user, void* context, int previous);

// The counter value and GPS time of the repair snap's first sample used: the request's start
// with the AGC settling lead of a late-revision correlation snap taken back out of the counter.
TQkHwTimePoint LowQualitySnapTimePoint(TQkAgpsData* data);

// Enters the detections of raw (at raw's time) into the measurement trace with the Doppler
// the chip would show at the hot start's search drift (the chip runs at none while the hot
// start searches); weak detections become good in raw, as in the trace. The trace's result;
// -1 for null.
int LowQualitySaveTrace(TQkAgpsData* data, TQkRawResults* raw);

int HandleLowQualitySolutionPrepareSnap(void* user, void* context, int previous);
int LowQualitySolutionRequestSnap(void* user, void* context, int previous);
int LowQualityDoStcNc(void* user, void* context, int previous);
int HandleLowQualitySolutionNavSolution(void* user, void* context, int previous);
int HandleLowQualitySolutionTerminate(void* user, void* context, int previous);
