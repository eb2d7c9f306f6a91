// The SUPL library stand-in (see the header).
#include "sim/supl/sim_supl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/lock.h"
#include "common/log.h"
#include "common/os/os_fifo.h"
#include "common/os/os_supl_library.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "common/time.h"

namespace {

constexpr double kEarthRadiusM = 6378137.0;  // WGS-84 semi-major axis
constexpr double kPi = 3.14159265358979323846;
constexpr u32 kQueue = 8;

// One instance is shared by the engine's calls, the tests' setters and the worker. A non-null
// worker means that the task is enabled; queue[0] is the oldest of the queued session masks.
struct TSimSupl {
  std::mutex mu;  // the stand-in's state; never held across a wait
  TSimSuplAssistance assistance;
  TSimSuplFaults faults;
  TSimSuplLog log;
  u16 queue[kQueue] = {};
  u32 queued = 0;
  TQkThread* worker = nullptr;
};

TSimSupl& State() {
  static TSimSupl state;
  return state;
}

void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
// Copies the bits into an integer first, so that the shifts write the low byte first whatever the
// byte order of the host.
void PutDouble(u8* p, double value) {
  u64 bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(bits >> (8 * i));
}

// Waits on the thread's own event; the wait takes microseconds, hence the factor 1000.
void SleepMs(TQkThread* self, u32 ms) {
  if (ms > 0) QkThreadEventWait(self, ms * 1000u);
}

bool Stopping(TQkThread* self) {
  u8 called = 0;
  QkThreadIsShutdownCalled(self, &called);
  return called != 0;
}

// Writes one record (tag and payload) as the faults say.
void WriteRecord(TQkThread* self, int fd, u8 tag, const u8* payload, u32 size,
                 const TSimSuplFaults& faults) {
  if (faults.strayBytes) {
    const u8 stray[] = {0x00, '?', 0xFF};
    QkOsFifoWrite(fd, stray, sizeof stray);
  }
  // An unsplit record goes out in one write, so its tag and payload arrive together. Payloads
  // under 3 bytes, such as the empty end record, come here too because they cannot fill three
  // pieces. The buffer has room for the tag and the 2019 bytes of a navigation model.
  if (!faults.splitRecords || size < 3) {
    u8 whole[1 + 2019];
    whole[0] = tag;
    if (size > 0) std::memcpy(whole + 1, payload, size);
    QkOsFifoWrite(fd, whole, size + 1);
    return;
  }
  QkOsFifoWrite(fd, &tag, 1);
  // The last piece takes the remainder: 2019 bytes are cut at 673 and 1346, 20 bytes at 6 and 12,
  // the last piece then having 8.
  const u32 third = size / 3;
  const u32 cuts[] = {0, third, 2 * third, size};
  for (int i = 0; i < 3; ++i) {
    SleepMs(self, faults.splitGapMs);
    QkOsFifoWrite(fd, payload + cuts[i], cuts[i + 1] - cuts[i]);
  }
}

void Answer(TQkThread* self, u16 mask) {
  TSimSupl& s = State();
  TSimSuplAssistance a;
  TSimSuplFaults faults;
  {
    // Works on a copy, so that the slow writes and gaps below run without the lock and a setter
    // called meanwhile affects the next answer, not half of this one.
    std::lock_guard<std::mutex> hold(s.mu);
    a = s.assistance;
    faults = s.faults;
  }
  u8 time[kQkSuplTimeRecordSize] = {};
  // Full week 2300 goes out as 2300 % 1024 = 252 unless fullWeek is set. Bytes 2 and 3 of the
  // record stay zero.
  Put16(time, a.fullWeek ? a.week : static_cast<u16>(a.week % 1024));
  Put32(time + 4, faults.badValues ? 604800u : a.seconds);
  Put32(time + 8, a.nanoseconds);
  u8 location[kQkSuplLocationRecordSize] = {};
  // Metres become degrees on a sphere of the equatorial radius: 100 m north is about 0.0009
  // degrees. East is divided by the cosine of the latitude, so at 60 degrees the same 100 m gives
  // twice that.
  const double latitude = a.latitudeDeg + a.offsetNorthM / kEarthRadiusM * 180.0 / kPi;
  const double longitude =
      a.longitudeDeg +
      a.offsetEastM / (kEarthRadiusM * std::cos(a.latitudeDeg * kPi / 180.0)) * 180.0 / kPi;
  PutDouble(location, faults.badValues ? std::numeric_limits<double>::quiet_NaN() : latitude);
  PutDouble(location + 8, longitude);
  PutDouble(location + 16, a.altitudeM);
  u8 model[kQkSuplModelRecordSize];
  std::memcpy(model, a.model, sizeof model);
  if (faults.badValues) model[0] = 40;

  const bool sendTime = (mask & kQkSuplAssistTime) != 0;
  const bool sendLocation = (mask & kQkSuplAssistLocation) != 0;
  // A model that was asked for but not supplied is left out, and the answer still ends normally.
  const bool sendModel = (mask & kQkSuplAssistEphemeris) != 0 && a.haveModel;
  if (faults.directCalls) {
    const TQkSuplDeliveries* d = QkSuplDeliveries();
    if (d != nullptr) {
      if (sendTime) d->refTime(time);
      // The location call also receives the time record when this session asked for both, and null
      // otherwise.
      if (sendLocation) d->refLoc(location, sendTime ? time : nullptr);
      if (sendModel) d->navModel(model);
      d->end();
    }
  } else {
    int fd = -1;
    // Without a FIFO the session is dropped with a warning and is not counted as answered.
    if (QkOsFifoOpen(kQkSuplFifoPath, 1, &fd) < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSupl, "SimSuplAnswer", "sim-supl,no-pipe");
      return;
    }
    if (sendTime) WriteRecord(self, fd, kQkSuplTagTime, time, sizeof time, faults);
    if (sendLocation) WriteRecord(self, fd, kQkSuplTagLocation, location, sizeof location, faults);
    if (sendModel) WriteRecord(self, fd, kQkSuplTagModel, model, sizeof model, faults);
    // The end record is written for every mask, even one that selected no other record.
    WriteRecord(self, fd, kQkSuplTagEnd, nullptr, 0, faults);
    QkOsFifoClose(&fd);
  }
  std::lock_guard<std::mutex> hold(s.mu);
  ++s.log.answered;
}

int Worker(TQkThread* self) {
  TSimSupl& s = State();
  while (!Stopping(self)) {
    u16 mask = 0;
    u32 delay = 0;
    bool have = false;
    {
      std::lock_guard<std::mutex> hold(s.mu);
      if (s.queued > 0) {
        // Takes the oldest mask and closes the gap, so sessions are answered in the order of their
        // start. The delay is read here, the other faults when the answer begins.
        mask = s.queue[0];
        std::memmove(s.queue, s.queue + 1, (kQueue - 1) * sizeof s.queue[0]);
        --s.queued;
        delay = s.faults.sessionDelayMs;
        have = true;
      }
    }
    if (!have) {
      QkThreadEventWait(self, 0xFFFFFFFFu);
      continue;
    }
    SleepMs(self, delay);
    // A disable during the delay drops the session before anything is written.
    if (Stopping(self)) break;
    Answer(self, mask);
  }
  return EQkOk;
}

int TaskEnable() {
  TSimSupl& s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  ++s.log.enables;
  // A second enable is counted but keeps the running worker. The lock is held during the start, so
  // a new worker cannot look at the queue before this call is done.
  if (s.worker != nullptr) return EQkOk;
  return QkThreadStart(&s.worker, "SUPW", Worker, 4096, nullptr, 0, EQkThreadPriorityNormal, 4);
}

int TaskDisable() {
  TSimSupl& s = State();
  TQkThread* worker = nullptr;
  {
    std::lock_guard<std::mutex> hold(s.mu);
    ++s.log.disables;
    // Clearing the pointer under the lock makes new sessions be refused at once. The destroy
    // follows after the lock is released, because a worker in its loop needs the lock to reach its
    // stop check.
    worker = s.worker;
    s.worker = nullptr;
    s.queued = 0;
  }
  if (worker != nullptr) QkThreadDestroy(&worker);
  return EQkOk;
}

int WaitReady(u32 timeoutMs) {
  TSimSupl& s = State();
  bool never = false;
  bool running = false;
  {
    std::lock_guard<std::mutex> hold(s.mu);
    never = s.faults.neverReady;
    running = s.worker != nullptr;
  }
  // Sleeps the full timeout and does not look again, so a task enabled meanwhile is noticed by the
  // next call.
  if (never || !running) {
    QkTimeSleep(timeoutMs * 1000u);
    return EQkTimeout;
  }
  return EQkOk;
}

int ChangeVersion(u8 major, u8 minor, u8 serviceIndicator) {
  TSimSupl& s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  s.log.version[0] = major;
  s.log.version[1] = minor;
  s.log.version[2] = serviceIndicator;
  return EQkOk;
}

int SetHomeServer(const char* fqdn, u32, u16 port) {
  TSimSupl& s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  // A null name becomes an empty one, and a name over 255 characters is cut.
  std::snprintf(s.log.fqdn, sizeof s.log.fqdn, "%s", fqdn != nullptr ? fqdn : "");
  s.log.port = port;
  return EQkOk;
}

int StartSISession(u16 mask, const TQkSetQoP_t*) {
  TSimSupl& s = State();
  TQkThread* worker = nullptr;
  {
    std::lock_guard<std::mutex> hold(s.mu);
    // The mask is logged before the checks, so lastMask also shows a refused request. A session is
    // refused by the fault, without a worker, or when eight are already waiting.
    s.log.lastMask = mask;
    if (s.faults.refuseSession || s.worker == nullptr || s.queued == kQueue) {
      ++s.log.refused;
      return EQkGeneralError;
    }
    s.queue[s.queued++] = mask;
    ++s.log.sessions;
    worker = s.worker;
  }
  // Wakes the worker after the lock is released, since its first step is to take that lock.
  QkThreadEventSignal(worker);
  return EQkOk;
}

int GetServerPort() {
  TSimSupl& s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  return s.log.port;
}

const char* GetServerFqdn() {
  // The name stays in place until the next set-up, as the library's own text would.
  return State().log.fqdn;
}

// Its address also tells SimSuplUninstall whether this table is the registered one. Null entries
// are library calls that the simulator does not provide.
const TQkSuplLibrary kLibrary = {
    .name = "sim-supl",
    .taskEnable = TaskEnable,
    .taskDisable = TaskDisable,
    .waitReady = WaitReady,
    .changeVersion = ChangeVersion,
    .setHomeServer = SetHomeServer,
    .startSISession = StartSISession,
    .getServerPort = GetServerPort,
    .getServerFqdn = GetServerFqdn,
    .setPosMode = nullptr,
    .niResponse = nullptr,
    .locationInfo = nullptr,
    .gpsMeasureInfo = nullptr,
    .gotSUPLINIT = nullptr,
    .startSIPeriodicSession = nullptr,
    .startSISessionTransferTo3rdParty = nullptr,
    .startSIAreaEventSession = nullptr,
    .cancelTriggerSession = nullptr,
    .psStatus = nullptr,
    .startLocReqOfAnotherSET = nullptr,
    .notifyNetworkChanged = nullptr,
    .histReporting = nullptr,
};

}  // namespace

int SimSuplInstall() {
  // Stops an earlier worker before its state is reset. The log is cleared afterwards, so this
  // disable does not show in the counts.
  TaskDisable();
  TSimSupl& s = State();
  {
    std::lock_guard<std::mutex> hold(s.mu);
    s.assistance = TSimSuplAssistance{};
    s.faults = TSimSuplFaults{};
    s.log = TSimSuplLog{};
  }
  return QkSuplLibraryRegister(&kLibrary);
}

int SimSuplUninstall() {
  // Leaves another library's registration alone. The table is withdrawn before the worker is
  // stopped.
  if (QkSuplLibrary() == &kLibrary) QkSuplLibraryRegister(nullptr);
  TaskDisable();
  return EQkOk;
}

void SimSuplSetAssistance(const TSimSuplAssistance* assistance) {
  if (assistance == nullptr) return;
  TSimSupl& s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  s.assistance = *assistance;
}

void SimSuplSetFaults(const TSimSuplFaults* faults) {
  if (faults == nullptr) return;
  TSimSupl& s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  s.faults = *faults;
}

int SimSuplFaultsFromEnvironment(TSimSuplFaults* faults) {
  if (faults == nullptr) return EQkInvalidArgument;
  const char* text = std::getenv("SORVANE_SUPL_FAULTS");
  if (text == nullptr) return EQkOk;
  char words[256];
  // strtok_r writes into its input, so it gets a copy, cut at 255 characters. Empty words between
  // commas are skipped.
  std::snprintf(words, sizeof words, "%s", text);
  char* rest = nullptr;
  for (char* w = strtok_r(words, ",", &rest); w != nullptr; w = strtok_r(nullptr, ",", &rest)) {
    // A delay without digits reads as 0. The words only switch faults on, so the caller's earlier
    // settings stay unless a word changes them.
    if (std::strncmp(w, "delay=", 6) == 0) {
      faults->sessionDelayMs = static_cast<u32>(std::strtoul(w + 6, nullptr, 10));
    } else if (std::strcmp(w, "never-ready") == 0) {
      faults->neverReady = true;
    } else if (std::strcmp(w, "refuse") == 0) {
      faults->refuseSession = true;
    } else if (std::strcmp(w, "split") == 0) {
      faults->splitRecords = true;
    } else if (std::strcmp(w, "stray") == 0) {
      faults->strayBytes = true;
    } else if (std::strcmp(w, "bad") == 0) {
      faults->badValues = true;
    } else if (std::strcmp(w, "direct") == 0) {
      faults->directCalls = true;
    } else {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleSupl, "SimSuplFaultsFromEnvironment",
                            "sim-supl,unknown,%s", w);
      return EQkInvalidArgument;
    }
  }
  return EQkOk;
}

TSimSuplLog SimSuplGetLog() {
  TSimSupl& s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  return s.log;
}
