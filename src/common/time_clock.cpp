// The engine clock: the OS realtime clock (UTC, seen through the OS layer's offset) as GPS
// time plus a clock bias in seconds; markers, the high-resolution counter and sleeps.
// The biases are written from several threads, so each is an atomic double.
#include <atomic>
#include <cmath>
#include <ctime>
#include <thread>

#include "common/os/os_time.h"
#include "common/result_codes.h"
#include "common/string.h"
#include "common/time.h"

namespace {

std::atomic<double> gClockBias{0.0};
std::atomic<double> gClockPreviousBias{0.0};
std::atomic<double> gRtcBias{0.0};
std::atomic<double> gRtcPreviousBias{0.0};
std::atomic<u64> gHighResFrequency{0};
// Odd while the engine time's two parts (the leap-second record or the OS clock, and the bias)
// are being moved together; a reader of the engine time takes both again when it changed.
std::atomic<u32> gTimeChange{0};

class TTimeChange {
 public:
  TTimeChange() {
    u32 c = gTimeChange.load(std::memory_order_relaxed);
    while ((c & 1u) != 0 || !gTimeChange.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
      if ((c & 1u) != 0) {
        std::this_thread::yield();  // another change is under way
        c = gTimeChange.load(std::memory_order_relaxed);
      }
    }
  }
  ~TTimeChange() { gTimeChange.fetch_add(1, std::memory_order_release); }
  TTimeChange(const TTimeChange&) = delete;
  TTimeChange& operator=(const TTimeChange&) = delete;
};

constexpr u64 kMarkerFrequency = 1000;  // the marker counts milliseconds

// The OS realtime clock as a UTC calendar record; -3 when it cannot be split.
int ReadCalendar(TQkSystemTime* out) {
  timespec now;
  const int rc = QkOsClockGetRealtime(&now);
  if (rc < 0) return rc;
  std::tm cal;
  if (gmtime_r(&now.tv_sec, &cal) == nullptr) return EQkGeneralError;
  out->year = static_cast<u16>(cal.tm_year + 1900);
  out->month = static_cast<u16>(cal.tm_mon);
  out->day = static_cast<u16>(cal.tm_mday - 1);
  out->hour = static_cast<u16>(cal.tm_hour);
  out->minute = static_cast<u16>(cal.tm_min);
  out->second = static_cast<u16>(cal.tm_sec > 59 ? 59 : cal.tm_sec);
  out->microseconds = static_cast<u32>(now.tv_nsec / 1000);
  return EQkOk;
}

// Sets the OS realtime clock (its offset) to a UTC calendar record.
int WriteCalendar(const TQkSystemTime& in) {
  if (in.month > 11 || in.day > 30 || in.hour > 23 || in.minute > 59 || in.second > 59 ||
      in.microseconds > 999999) {
    return EQkInvalidArgument;
  }
  std::tm cal{};
  cal.tm_year = in.year - 1900;
  cal.tm_mon = in.month;
  cal.tm_mday = in.day + 1;
  cal.tm_hour = in.hour;
  cal.tm_min = in.minute;
  cal.tm_sec = in.second;
  const timespec value{timegm(&cal), static_cast<long>(in.microseconds) * 1000};
  QkOsClockSetRealtime(&value);
  return EQkOk;
}

}  // namespace

int QkTimeDeviceGet(TQkAgpsTime* out) {
  if (out == nullptr) return EQkInvalidArgument;
  TQkSystemTime cal;
  const int rc = ReadCalendar(&cal);
  if (rc < 0) return rc;
  return QkTimeSystemToGps(&cal, out);
}

int QkTimeSystemGet(TQkAgpsTime* out) {
  if (out == nullptr) return EQkInvalidArgument;
  TQkAgpsTime t;
  for (;;) {
    const u32 change = gTimeChange.load(std::memory_order_acquire);
    if ((change & 1u) != 0) {
      std::this_thread::yield();
      continue;
    }
    int rc = QkTimeDeviceGet(&t);
    if (rc < 0) return rc;
    rc = QkTimeAdd(&t, gClockBias.load());
    if (rc < 0) return rc;
    if (gTimeChange.load(std::memory_order_acquire) == change) break;
  }
  *out = t;
  return EQkOk;
}

int QkTimeSystemSet(const TQkAgpsTime* t, u32 savePrevious) {
  if (t == nullptr) return EQkInvalidArgument;
  TQkAgpsTime current;
  const int rc = QkTimeSystemGet(&current);
  if (rc < 0) return rc;
  if (savePrevious != 0) gClockPreviousBias.store(gClockBias.load());
  // In double: a float difference would lose whole milliseconds once the times are more
  // than a few hours apart.
  double difference = 0;
  QkTimeDiffDouble(t, &current, &difference);
  gClockBias.fetch_add(difference);
  return EQkOk;
}

int QkTimeUtcGpsReplace(TQkUtcGpsTime record) {
  // The engine time the new count holds from (the GPS time does not move with the change).
  TQkAgpsTime now{};
  const bool timed = QkTimeSystemGet(&now) == EQkOk;
  // The two stores as one change: a reader between them would see the GPS time off by the
  // change (seconds). The old count is read inside it too, so two replacements at once each
  // move the bias by their own step, not both by the same one.
  TTimeChange change;
  TQkUtcGpsTime old{};
  QkTimeUtcGpsGet(&old);
  if (record.gpsMinusUtc == old.gpsMinusUtc) {
    // The same count (a newer week): fixes before an earlier change keep theirs.
    return QkTimeUtcGpsChange(record, old.gpsMinusUtc, nullptr);
  }
  gClockBias.fetch_sub(static_cast<double>(record.gpsMinusUtc - old.gpsMinusUtc));
  if (!timed) return QkTimeUtcGpsSet(record);
  return QkTimeUtcGpsChange(record, old.gpsMinusUtc, &now);
}

int QkTimeAdjust(s32 microseconds) {
  gClockBias.fetch_add(microseconds / 1e6);
  return EQkOk;
}

int QkTimeClockBiasGet(double* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = gClockBias.load();
  return EQkOk;
}

int QkTimeClockBiasSet(const double* bias) {
  if (bias == nullptr) return EQkInvalidArgument;
  gClockBias.store(*bias);
  return EQkOk;
}

int QkTimeClockPreviousBiasSet(const double* bias) {
  if (bias == nullptr) return EQkInvalidArgument;
  gClockPreviousBias.store(*bias);
  return EQkOk;
}

int QkTimeClockRestorePreviousBias() {
  gClockBias.store(gClockPreviousBias.load());
  return EQkOk;
}

int QkTimeRtcBiasGet(double* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = gRtcBias.load();
  return EQkOk;
}

int QkTimeRtcBiasSet(double bias) {
  gRtcBias.store(bias);
  return EQkOk;
}

int QkTimeRtcBiasUpdate(double delta) {
  gRtcPreviousBias.store(gRtcBias.fetch_add(delta));
  return EQkOk;
}

int QkTimePreviousRtcBiasSet() {
  gRtcBias.store(gRtcPreviousBias.load());
  return EQkOk;
}

int QkTimeSystemUpdate() {
  TQkAgpsTime engine;
  int rc = QkTimeSystemGet(&engine);
  if (rc < 0) return rc;
  TQkSystemTime cal;
  rc = QkTimeGpsToSystem(&engine, &cal);
  if (rc < 0) return rc;
  // The OS clock moves by some amount; the same amount leaves the bias, so the engine time
  // stays what the caller set instead of counting the bias twice.
  TTimeChange change;
  const s64 before = QkOsClockGetOffsetNs();
  rc = WriteCalendar(cal);
  if (rc < 0) return rc;
  const s64 moved = QkOsClockGetOffsetNs() - before;
  gClockBias.fetch_sub(static_cast<double>(moved) / 1e9);
  return EQkOk;
}

int QkTimeSystemLocalGet(TQkSystemTime* out) {
  if (out == nullptr) return EQkInvalidArgument;
  return ReadCalendar(out);
}

int QkTimeSystemLocalSet(TQkSystemTime in) { return WriteCalendar(in); }

int QkTimeSystemCheckYearValidation(u16 year) {
  return (year >= 1980 && year <= 30827) ? EQkOk : EQkOutOfBounds;
}

int QkTimeGetMarker(u32* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = QkOsTimeGetMarker();
  return EQkOk;
}

int QkTimeGetMarkerSec(u32* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = QkOsTimeGetMarkerSec();
  return EQkOk;
}

int QkTimeGetMarkerAge(const u32* marker, u32* out) {
  if (marker == nullptr || out == nullptr) return EQkInvalidArgument;
  const u32 now = QkOsTimeGetMarker();
  *out = (*marker > now) ? (0xFFFFFFFFu - *marker + now) : (now - *marker);
  return EQkOk;
}

int QkTimeGetHighResCounter(u64* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = QkOsTimeGetMarker();
  return EQkOk;
}

int QkTimeHighResFrequencyGet(u64* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = kMarkerFrequency;
  return EQkOk;
}

int QkTimeHighResFrequencySet(u64 frequency) {
  gHighResFrequency.store(frequency);
  return EQkOk;
}

int QkTimeFormat(const TQkAgpsTime* t, u32 flags, char* buffer, u32 size) {
  if (t == nullptr || buffer == nullptr) return EQkInvalidArgument;
  TQkSystemTime cal;
  const int rc = QkTimeGpsToSystem(t, &cal);
  if (rc < 0) return rc;
  if (size > 0) buffer[0] = '\0';
  // Each piece goes after the text so far; once a piece was cut the rest is left out.
  u32 n = 0;
  if ((flags & 2) && n < size) {
    n += static_cast<u32>(QkStringFormat(buffer + n, size - n, "%04d/%02d/%02d", cal.year,
                                         cal.month + 1, cal.day + 1));
  }
  if ((flags & 3) == 3 && n < size) n += static_cast<u32>(QkStringFormat(buffer + n, size - n, " "));
  if ((flags & 1) && n < size) {
    n += static_cast<u32>(QkStringFormat(buffer + n, size - n, "%02d:%02d:%02d", cal.hour,
                                         cal.minute, cal.second));
  }
  if ((flags & 4) && n < size) {
    u64 frequency = gHighResFrequency.load();
    if (frequency == 0) {
      QkTimeHighResFrequencyGet(&frequency);
      gHighResFrequency.store(frequency);
    }
    u64 counter = 0;
    QkTimeGetHighResCounter(&counter);
    const double value = frequency > 0 ? static_cast<double>(counter) / frequency : 0.0;
    QkStringFormat(buffer + n, size - n, " %.3lf", value);
  }
  return rc;
}

int QkTimeSleep(u32 microseconds) { return QkOsTimeSleep(microseconds); }
