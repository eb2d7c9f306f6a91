// Operating-system tier of time: realtime offset layer, monotonic markers, sleeps, all read
// through the process clock (host clocks, or virtual time in the virtual mode).
#include "common/os/os_time.h"

#include <atomic>
#include <cerrno>

#include "common/os/os_clock.h"
#include "common/os/os_error.h"
#include "common/result_codes.h"

namespace {
// Realtime is the base clock plus one process-wide atomic offset, so setting the clock only stores
// a new difference. Get and set take the base from the same helper; otherwise a value just set
// would not read back. Markers and sleeps ignore the offset, so setting realtime never disturbs
// them.
std::atomic<s64> gRealtimeOffsetNs{0};
constexpr s64 kNs = 1000000000;

// The realtime clock before the offset: the host's, or the virtual one.
int BaseRealtimeNs(s64* out) {
  if (QkOsClockIsVirtual()) {
    *out = QkOsClockHostRealtimeNs();
    return EQkOk;
  }
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return QkErrorGetLast(nullptr);
  *out = static_cast<s64>(now.tv_sec) * kNs + now.tv_nsec;
  return EQkOk;
}
}  // namespace

int QkOsClockGetRealtime(timespec* out) {
  s64 base = 0;
  const int rc = BaseRealtimeNs(&base);
  if (rc < 0) return rc;
  const s64 total = base + gRealtimeOffsetNs.load();
  out->tv_sec = static_cast<time_t>(total / kNs);
  out->tv_nsec = static_cast<long>(total % kNs);
  // Division truncates toward zero, so a total before the epoch can leave a negative remainder: -1
  // ns gives 0 s and -1 ns, turned here into -1 s and 999999999 ns.
  if (out->tv_nsec < 0) {
    out->tv_nsec += kNs;
    out->tv_sec -= 1;
  }
  return EQkOk;
}

int QkOsClockSetRealtime(const timespec* value) {
  s64 base = 0;
  const int rc = BaseRealtimeNs(&base);
  if (rc < 0) return rc;
  const s64 wanted = static_cast<s64>(value->tv_sec) * kNs + value->tv_nsec;
  gRealtimeOffsetNs.store(wanted - base);
  return EQkOk;
}

s64 QkOsClockGetOffsetNs() { return gRealtimeOffsetNs.load(); }
void QkOsClockSetOffsetNs(s64 offsetNs) { gRealtimeOffsetNs.store(offsetNs); }

u32 QkOsTimeGetMarker() {
  const s64 ns = QkOsClockMonotonicNs();
  // The marker wraps after about 49.7 days, so take elapsed time as an unsigned 32-bit difference:
  // 5 - 4294967290 gives 11.
  return static_cast<u32>(static_cast<u64>(ns / 1000000));
}

u32 QkOsTimeGetMarkerSec() { return static_cast<u32>(static_cast<u64>(QkOsClockMonotonicNs() / kNs)); }

int QkOsTimeSleep(u32 microseconds) {
  if (QkOsClockIsVirtual()) return QkOsClockSleepNs(static_cast<s64>(microseconds) * 1000);
  timespec request{static_cast<time_t>(microseconds / 1000000u),
                   static_cast<long>(microseconds % 1000000u) * 1000L};
  if (nanosleep(&request, nullptr) != 0) return QkErrorGetLast(nullptr);
  return EQkOk;
}
