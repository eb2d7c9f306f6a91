// The signal test's reports: after every snap one SAT-INFO-RESULT with the observed
// satellite and a smoothed level (SNR + 20 dB, averaged, moved only by 3 dB or more), or an
// empty list. Runs on "_FM_".
#pragma once
#include "common/types.h"

struct TQkAgpsData;
struct TQkSignalTestReport;

// Level offset of a report (dB) and the step that moves the reported level.
inline constexpr float kQkSignalTestLevelOffset = 20.0f;
inline constexpr float kQkSignalTestHysteresis = 3.0f;

// Starts the smoothing afresh (before the first report).
void SignalTestReportReset(TQkSignalTestReport* report);
// Feeds one SNR (dB); the level to report.
float SignalTestSmooth(TQkSignalTestReport* report, float snr);
// The report of the current raw results: at most their first measurement, with the smoothed
// level, elevation and azimuth 0; an empty list without one. 0; -1 for null.
int SendOutputMsg(TQkAgpsData* data);
int SendEmptyOutputMsg(TQkAgpsData* data);
