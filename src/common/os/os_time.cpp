// Operating-system tier of time: realtime offset layer, monotonic markers, sleeps.
#include "common/os/os_time.h"

#include <atomic>
#include <cerrno>

#include "common/os/os_error.h"
#include "common/result_codes.h"

namespace {
std::atomic<s64> gRealtimeOffsetNs{0};
constexpr s64 kNs = 1000000000;
}  // namespace

int QkOsClockGetRealtime(timespec* out) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return QkErrorGetLast(nullptr);
  const s64 total = static_cast<s64>(now.tv_sec) * kNs + now.tv_nsec + gRealtimeOffsetNs.load();
  out->tv_sec = static_cast<time_t>(total / kNs);
  out->tv_nsec = static_cast<long>(total % kNs);
  if (out->tv_nsec < 0) {
    out->tv_nsec += kNs;
    out->tv_sec -= 1;
  }
  return EQkOk;
}

int QkOsClockSetRealtime(const timespec* value) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return QkErrorGetLast(nullptr);
  const s64 host = static_cast<s64>(now.tv_sec) * kNs + now.tv_nsec;
  const s64 wanted = static_cast<s64>(value->tv_sec) * kNs + value->tv_nsec;
  gRealtimeOffsetNs.store(wanted - host);
  return EQkOk;
}

s64 QkOsClockGetOffsetNs() { return gRealtimeOffsetNs.load(); }
void QkOsClockSetOffsetNs(s64 offsetNs) { gRealtimeOffsetNs.store(offsetNs); }

u32 QkOsTimeGetMarker() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const u64 ms = static_cast<u64>(now.tv_sec) * 1000u + static_cast<u64>(now.tv_nsec) / 1000000u;
  return static_cast<u32>(ms);
}

u32 QkOsTimeGetMarkerSec() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<u32>(now.tv_sec);
}

int QkOsTimeSleep(u32 microseconds) {
  timespec request{static_cast<time_t>(microseconds / 1000000u),
                   static_cast<long>(microseconds % 1000000u) * 1000L};
  if (nanosleep(&request, nullptr) != 0) return QkErrorGetLast(nullptr);
  return EQkOk;
}
