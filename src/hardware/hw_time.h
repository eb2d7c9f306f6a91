// Hardware time: the chip's free-running 64-bit oscillator counter tied to GPS time through
// calibration points, moving tick counts by time offsets, snap starts on a fixed time grid,
// the drift applied to the chip (NCO step, cycles per ms), the oscillator enable and the host
// high-resolution counter's frequency. Records (records/hw_time_point.h): TQkHwTimePoint,
// TQkSnapTiming.
#pragma once
#include <cstddef>

#include "common/time.h"
#include "common/types.h"
#include "records/hw_time_point.h"

struct TQkHardware;


inline constexpr double kQkSnapGridBase = 0.68;   // first grid point after each grid period
inline constexpr double kQkSnapMaxAheadMs = 100000.0;
inline constexpr u32 kQkTcxoEnableMaxPolls = 100;  // 10 ms apart: about one second

// Latches and reads the counter (low, high). 0; -4107 reading zero; a register error; -1.
int QkHardwareTimeHwGet(TQkHardware* hw, u32 out[2]);
// The current counter and its GPS time from a calibration point. -4107 before the week start.
int QkHardwareTimeGet(TQkHardware* hw, const TQkHwTimePoint* calibration, TQkHwTimePoint* out);
int QkHardwareTimeHwAdd(TQkHardware* hw, TQkHwTimePoint* point, double seconds, double ppm);
// n snap starts on their grids. 0; -1; -4107 counter zero or more than 1 s behind; -3 a start
// more than 100 s away.
int QkHardwareTimeCalcSnapStart(TQkHardware* hw, const TQkHwTimePoint* calibration,
                                const u8* periods, const f64* offsets, f32 ppm, const f64* leads,
                                TQkHwTimePoint* starts, u32* msToStart, u32 n,
                                TQkSnapTiming* timing);
// The grid start after from without the counter: writes only seconds and nanoseconds.
int QkHardwarePredicteSnapStart(TQkHardware* hw, const TQkHwTimePoint* from, u8 period,
                                f32 offset, f64 lead, TQkHwTimePoint* out);
int QkHardwareDriftSet(TQkHardware* hw, f32 ppm);
// The drift (ppm) the chip takes off the signal once QkHardwareDriftSet programmed ppm: that of
// the whole main NCO step written for it (steps lie about 6.2e-4 ppm apart, so it is up to
// 3.1e-4 ppm off ppm). ppm itself without a front end.
double QkHardwareDriftApplied(TQkHardware* hw, f32 ppm);
int QkHardwareTicksPerSecondGet(TQkHardware* hw, u32* out);
// Counter enable, oscillator enable, then polls the counter (at most about 1 s: -4107).
int QkHardwareTcxoEnable(TQkHardware* hw);
int QkHardwareTcxoDisable(TQkHardware* hw);
int QkHardwareHiResCounterFrequencyMeasureStart(TQkHardware* hw);
int QkHardwareHiResCounterFrequencyMeasureEnd(TQkHardware* hw);
int QkHardwareTimeRtcGet(TQkHardware* hw, u64* out);
