// Hardware time and snap-start scheduling (see hw_time.h).
#include "hardware/hw_time.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "hardware/hardware.h"
#include "hardware/hw_bus.h"
#include "hardware/rf_front_end.h"

namespace {

u64 Ticks(const u32 v[2]) { return u64{v[1]} << 32 | v[0]; }

constexpr s64 kNsPerSecond = 1000000000;
constexpr s64 kNsPerWeek = s64{kQkSecondsPerWeek} * kNsPerSecond;

// A time of week in whole nanoseconds into a point's week, seconds and nanoseconds; a time of
// a week or more moves the week on, a negative one back.
void SplitNanoseconds(s64 ns, u16 week, TQkHwTimePoint* out) {
  s64 weeks = ns / kNsPerWeek;
  ns -= weeks * kNsPerWeek;
  if (ns < 0) {  // before the week's start: the week before
    ns += kNsPerWeek;
    --weeks;
  }
  out->time.week = static_cast<u16>(week + weeks);
  out->time.seconds = static_cast<u32>(ns / kNsPerSecond);
  out->time.nanoseconds = static_cast<u32>(ns % kNsPerSecond);
}

// A time (s) to the nearest nanosecond.
s64 NearestNanoseconds(long double t) { return std::llround(t * 1e9L); }

// The seconds of a point's time of week.
long double PointSeconds(const TQkHwTimePoint& p) {
  return static_cast<long double>(p.time.seconds) + p.time.nanoseconds * 1e-9L;
}

// The carries are written and read by the threads that schedule snaps.
std::mutex carry_lock;

// A start's time to the nearest ns into the point; what the rounding took off is kept.
void StoreStart(TQkHardware* hw, long double t, u16 week, TQkHwTimePoint* out) {
  const s64 ns = NearestNanoseconds(t);
  SplitNanoseconds(ns, week, out);
  const std::lock_guard<std::mutex> hold(carry_lock);
  const u32 slot = hw->startCarryNext++ % kQkHwStartCarries;
  hw->startCarryTicks[slot] = out->ticks;
  hw->startCarryNs[slot] = static_cast<f64>(t * 1e9L - static_cast<long double>(ns));
}

// The seconds of a reference point, with the fraction its rounding took off when it is one of
// the latest starts (snaps counted on from each other would otherwise lose it at every snap:
// at one snap a second the fraction repeats and the loss adds up to about 20 us a day).
long double ReferenceSeconds(TQkHardware* hw, const TQkHwTimePoint& p) {
  long double seconds = PointSeconds(p);
  const std::lock_guard<std::mutex> hold(carry_lock);
  for (u32 i = 0; i < kQkHwStartCarries; ++i) {
    if (hw->startCarryTicks[i] == p.ticks && p.ticks != 0) {
      seconds += hw->startCarryNs[i] * 1e-9L;
      break;
    }
  }
  return seconds;
}

// The first grid point base + (0.68 - offset + kP) more than lead ahead of now.
long double GridStart(long double now, long double period, long double offset, long double lead,
                      long double* base) {
  *base = period < 1.0L ? std::floor(now) : std::floor(now / period) * period;
  const long double f = now - *base;
  long double z = kQkSnapGridBase - offset;
  if (period > 0.0) {
    while (f >= z - lead) z += period;
  }
  return z;
}

}  // namespace

int QkHardwareTimeHwGet(TQkHardware* hw, u32 out[2]) {
  if (hw == nullptr || out == nullptr) return EQkInvalidArgument;
  int rc = QKX7100_WriteRegister(hw, QKREG_CAPTURED_TIMER, 0x55, 0xAA);
  if (rc < 0) return rc;
  rc = QKX7100_ReadRegister(hw, QKREG_CAPTURED_TIMER, &out[0], &out[1]);
  if (rc < 0) return rc;
  const u32 lastLow = static_cast<u32>(hw->lastCounter);
  const u32 lastHigh = static_cast<u32>(hw->lastCounter >> 32);
  if (out[0] < lastLow && lastHigh >= out[1]) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "x2W,%08d,%08d,%08d,%08d",
                          lastHigh, lastLow, out[1], out[0]);
  }
  hw->lastCounter = Ticks(out);
  if (hw->lastCounter == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "x2");
    return kQkHwCounterFailure;
  }
  return 0;
}

int QkHardwareTimeGet(TQkHardware* hw, const TQkHwTimePoint* calibration, TQkHwTimePoint* out) {
  if (hw == nullptr || calibration == nullptr || out == nullptr || hw->tcxoHz == 0) {
    return EQkInvalidArgument;
  }
  u32 now[2] = {0, 0};
  const int rc = QkHardwareTimeHwGet(hw, now);
  if (rc < 0) return rc;
  // In whole nanoseconds, the ticks' share rounded: exact for any span the counter holds.
  const s64 dt = static_cast<s64>(Ticks(now)) - static_cast<s64>(calibration->ticks);
  const s64 hz = hw->tcxoHz;
  const s64 rest = (dt % hz) * kNsPerSecond;  // |dt % hz| < 2^32: no overflow
  s64 part = rest / hz;
  if (2 * (rest - part * hz) >= hz) ++part;
  if (2 * (rest - part * hz) < -hz) --part;
  const s64 ns = s64{calibration->time.seconds} * kNsPerSecond + calibration->time.nanoseconds +
                 dt / hz * kNsPerSecond + part;
  if (ns < 0) return kQkHwCounterFailure;
  out->ticks = Ticks(now);
  SplitNanoseconds(ns, calibration->time.week, out);
  return 0;
}

int QkHardwareTimeHwAdd(TQkHardware* hw, TQkHwTimePoint* point, double seconds, double ppm) {
  if (hw == nullptr || point == nullptr) return EQkInvalidArgument;
  // To the nearest tick: truncated towards zero, a moved point fell up to a tick short.
  const double delta = seconds * hw->tcxoHz * (1.0 + ppm * 1e-6);
  point->ticks = static_cast<u64>(static_cast<s64>(point->ticks) + std::llround(delta));
  return 0;
}

int QkHardwareTimeCalcSnapStart(TQkHardware* hw, const TQkHwTimePoint* calibration,
                                const u8* periods, const f64* offsets, f32 ppm, const f64* leads,
                                TQkHwTimePoint* starts, u32* msToStart, u32 n,
                                TQkSnapTiming* timing) {
  if (hw == nullptr || calibration == nullptr || starts == nullptr) return EQkInvalidArgument;
  if (n > 0 && (periods == nullptr || offsets == nullptr || leads == nullptr ||
                msToStart == nullptr)) {
    return EQkInvalidArgument;
  }
  u32 counter[2] = {0, 0};
  u32 marker = 0;
  int rc = QkHardwareTimeHwGet(hw, counter);
  QkTimeGetMarker(&marker);
  if (rc == kQkHwCounterFailure) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleHw, __func__, "d8");
    QkTimeClockRestorePreviousBias();
    QkTimePreviousRtcBiasSet();
    return rc;
  }
  if (rc < 0) return rc;
  const u64 ticksNow = Ticks(counter);
  const double rate = (1.0 + ppm * 1e-6) * hw->tcxoHz;
  const double dt = static_cast<double>(static_cast<s64>(ticksNow) -
                                        static_cast<s64>(calibration->ticks));
  if (dt < 0.0 && -dt > rate) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleHw, __func__, "a1wq,%x,%x,%f",
                          static_cast<u32>(calibration->ticks >> 32),
                          static_cast<u32>(calibration->ticks),
                          static_cast<double>(calibration->ticks));
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleHw, __func__, "a1wp,%x,%x,%f", counter[1],
                          counter[0], static_cast<double>(ticksNow));
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleHw, __func__, "a1wo,%f", dt);
    return kQkHwCounterFailure;
  }
  // The times in long double: a time of week in double keeps only about a tenth of a ns.
  const long double now = dt / rate + ReferenceSeconds(hw, *calibration);
  for (u32 i = 0; i < n; ++i) {
    const long double period = periods[i] / 10.0L;
    long double base = 0.0L;
    const long double z = GridStart(now, period, offsets[i], leads[i], &base);
    const long double f = now - base;
    TQkHwTimePoint& s = starts[i];
    const long double exact = static_cast<long double>(rate) * (z - f) + ticksNow;
    s.ticks = static_cast<u64>(std::floor(exact));
    // The time of the start's whole tick, a little before the grid point.
    const long double T = base + z - (exact - s.ticks) / rate;
    StoreStart(hw, T, calibration->time.week, &s);
    const double ms = static_cast<double>(now < T ? (T - now) * 1000.0L
                                                  : (kQkSecondsPerWeek - now + T) * 1000.0L);
    if (ms < 0.0 || ms > kQkSnapMaxAheadMs) {
      msToStart[i] = 0;
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1wb,%f,%d,%d,%f", ms, 0,
                            100000, static_cast<double>(period));
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1wa,%08X,%08X", counter[1],
                            counter[0]);
      return EQkGeneralError;
    }
    msToStart[i] = static_cast<u32>(ms);
  }
  if (timing != nullptr) {
    std::memset(timing, 0, sizeof *timing);
    if (n > 0) timing->start = starts[0];
    timing->marker = marker;
    timing->ticksNow = ticksNow;
    timing->ticksPerSecond = rate;
  }
  return 0;
}

int QkHardwarePredicteSnapStart(TQkHardware*, const TQkHwTimePoint* from, u8 period, f32 offset,
                                f64 lead, TQkHwTimePoint* out) {
  if (from == nullptr || out == nullptr) return EQkInvalidArgument;
  const long double t = PointSeconds(*from);
  const long double p = period / 10.0L;
  // The prediction keeps the period's own grid (floor(t / P) x P) for every period.
  const long double base = p > 0.0L ? std::floor(t / p) * p : std::floor(t);
  const long double f = t - base;
  long double z = kQkSnapGridBase - offset;
  if (p > 0.0L) {
    while (f >= z - lead) z += p;
  }
  // Seconds past the week's end stay as they are: the week is the caller's.
  const s64 ns = NearestNanoseconds(base + z);
  out->time.seconds = static_cast<u32>(ns / kNsPerSecond);
  out->time.nanoseconds = static_cast<u32>(ns % kNsPerSecond);
  return 0;
}

int QkHardwareDriftSet(TQkHardware* hw, f32 ppm) {
  if (hw == nullptr || hw->rfFrontEnd == nullptr) return EQkInvalidArgument;
  u32 step = 0;
  int rc = QkRfGetMainNCOStep(hw, &hw->tcxoHz, ppm, &step);
  if (rc < 0) return rc;
  rc = QKX7100_WriteRegister(hw, QKREG_NCO_STEP, step & 0xFFFFFF, 0);
  if (rc < 0) return rc;
  const double cycles = std::floor(10.0 * hw->tcxoHz * (1.0 + ppm * 1e-6) + 0.5);
  return QKX7100_WriteRegister(hw, QKREG_CYCLES_IN_MS, static_cast<u32>(cycles), 0);
}

double QkHardwareDriftApplied(TQkHardware* hw, f32 ppm) {
  u32 step = 0;
  double applied = ppm;
  if (hw == nullptr || QkRfGetMainNCOStep(hw, &hw->tcxoHz, ppm, &step) < 0 ||
      QkRfGetMainNCODrift(hw, &hw->tcxoHz, step & 0xFFFFFF, &applied) < 0) {
    return ppm;
  }
  return applied;
}

int QkHardwareTicksPerSecondGet(TQkHardware* hw, u32* out) {
  if (hw == nullptr || out == nullptr) return EQkInvalidArgument;
  *out = hw->tcxoHz;
  return 0;
}

int QkHardwareTcxoEnable(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  int rc = QKX7100_TcxoCounterEnable(hw);
  if (rc >= 0) rc = QKX7100_TcxoEnable(hw);
  if (rc < 0) return rc;
  u32 counter[2] = {0, 0};
  u32 waited = 0;
  for (u32 poll = 0;; ++poll) {
    rc = QkHardwareTimeHwGet(hw, counter);
    if (rc >= 0) break;
    if (poll + 1 >= kQkTcxoEnableMaxPolls) {
      rc = kQkHwCounterFailure;
      break;
    }
    QkTimeSleep(10000);
    waited += 10;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "xf,%d", waited);
  return rc;
}

int QkHardwareTcxoDisable(TQkHardware* hw) { return QKX7100_TcxoDisable(hw); }

int QkHardwareHiResCounterFrequencyMeasureStart(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  u32 counter[2] = {0, 0};
  const int rc = QkHardwareTimeHwGet(hw, counter);
  QkTimeGetHighResCounter(&hw->freqStartHost);
  hw->freqStartCounter = Ticks(counter);
  return rc;
}

int QkHardwareHiResCounterFrequencyMeasureEnd(TQkHardware* hw) {
  if (hw == nullptr || hw->tcxoHz == 0) return EQkInvalidArgument;
  u32 counter[2] = {0, 0};
  const int rc = QkHardwareTimeHwGet(hw, counter);
  if (rc < 0) return rc;
  u64 host = 0;
  QkTimeGetHighResCounter(&host);
  const u64 ticks = Ticks(counter) - hw->freqStartCounter;
  if (ticks == 0 || host <= hw->freqStartHost) return EQkInvalidArgument;
  const double seconds = static_cast<double>(ticks) / hw->tcxoHz;
  return QkTimeHighResFrequencySet(
      static_cast<u64>(static_cast<double>(host - hw->freqStartHost) / seconds));
}

int QkHardwareTimeRtcGet(TQkHardware* hw, u64* out) {
  if (hw == nullptr || out == nullptr) return EQkInvalidArgument;
  int rc = QKX7100_WriteRegister(hw, 79, 0, 0);
  if (rc < 0) return rc;
  u32 low = 0, high = 0;
  rc = QKX7100_ReadRegister(hw, 79, &low, &high);
  *out = (u64{high} << 32 | low) & ((u64{1} << 48) - 1);
  return rc;
}
