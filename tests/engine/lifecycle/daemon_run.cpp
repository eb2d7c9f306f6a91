// The in-process daemon run (see the header).
#include "daemon_run.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "coldstart/modes.h"
#include "common/comm/comm_mgr.h"
#include "common/os/os_clock.h"
#include "common/props/context.h"
#include "engine/daemon.h"
#include "engine/engine_api.h"
#include "engine/flow_manager.h"
#include "engine/status_file.h"
#include "protocols/protocols.h"
#include "records/agps_data.h"
#include "sim/driver/sim_backend.h"
#include "trackmodes/modes.h"

namespace {

// Runs the daemon inside the test process on a virtual clock with the simulated driver. SetUp
// prepares the clock, folders, driver and modes, and the configuration must be written before Run.
// WriteConfiguration renames the output interface to NMEA-OUT, and Run registers NmeaTarget under
// that same name, so the engine's output lands in gNmea. gNmeaLock guards that text between the
// writing threads and Nmea.
constexpr const char* kInterface = "NMEA-OUT";
constexpr u32 kTickUs = 500000;

std::mutex gNmeaLock;
std::string gNmea;

int NmeaTarget(const void* bytes, u32 length) {
  std::lock_guard<std::mutex> hold(gNmeaLock);
  gNmea.append(static_cast<const char*>(bytes), length);
  return 0;
}

// Borrows the arguments of Run, so it is valid only while QkDaemonRun is running.
struct Hooks {
  DaemonRun* test;
  const std::function<int(TQkAgpsData*, double)>* tick;
  const std::function<int(TQkAgpsData*)>* beforeStart;
};

void MakeFolders(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // The leading slash gives an empty first part. "/a/b" then makes "/a" and "/a/b"; a folder
    // that already exists just makes mkdir fail, which is ignored.
    if (part.empty()) continue;
    partial += "/" + part;
    mkdir(partial.c_str(), 0700);
  }
}

}  // namespace

void DaemonRun::SetUp() {
  // The virtual clock comes first, so that this thread is registered with it and not with the host
  // clock.
  ASSERT_EQ(QkOsClockUseVirtual(), 0);
  ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
  root_ = std::make_unique<TempRoot>();
  {
    std::lock_guard<std::mutex> hold(gNmeaLock);
    gNmea.clear();
  }
  TSimDrvConfig config;
  SimDrvConfigDefaults(&config);
  config.virtualClock = true;
  ASSERT_EQ(SimDrvInstall(&config), 0);
  setenv("SORVANE_DRIVER", "sim", 1);
  QkApiGpsSetProtocolsRegistration(QkProtocolsRegister);
  QkColdStartModesInstall();
  QkTrackModesInstall();
  QkDaemonFlagsReset();
  ASSERT_EQ(QkDaemonInstallSignals(), 0);
}

void DaemonRun::TearDown() {
  QkContextClear();
  SimDrvUninstall();
  unsetenv("SORVANE_DRIVER");
  // These flags belong to the process, not to one run, so they are reset for the next test.
  QkFmProcessFlagsReset();
  QkDaemonFlagsReset();
  root_.reset();
  QkOsClockThreadUnregister();
  EXPECT_EQ(QkOsClockUseHost(), 0);
}

void DaemonRun::WriteConfiguration(const std::function<void(std::string&)>& edit) {
  std::ifstream in(SORVANE_SOURCE_DIR "/data/SorvaneEngine.xml");
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  const auto swap = [&text](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    // Replaces the first match only.
    text.replace(at, from.size(), to);
  };
  swap("<INTERFACE NAME=\"STDOUT\" TYPE=\"STDIO\"/>", "<INTERFACE NAME=\"NMEA-OUT\" TYPE=\"CALLBACK\"/>");
  swap("INTERFACE=\"STDOUT\"", "INTERFACE=\"NMEA-OUT\"");
  // Runs after the swaps, so an edit has to look for NMEA-OUT and not STDOUT.
  if (edit) edit(text);
  MakeFolders(Host("/system/etc"));
  std::ofstream(Host("/system/etc/SorvaneEngine.xml")) << text;
}

void DaemonRun::WriteStatus(s32 value) {
  WriteStatusBytes(std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

void DaemonRun::WriteStatusBytes(const std::string& bytes) {
  MakeFolders(Host("/data/qk/online"));
  std::ofstream(Host(kQkStatusFilePath), std::ios::binary) << bytes;
}

s32 DaemonRun::ReadStatus() {
  s32 value = -1;
  // A failed read gives -1, the same as a stored -1.
  return QkStatusFileRead(&value) < 0 ? -1 : value;
}

int DaemonRun::Run(const std::function<int(TQkAgpsData*, double)>& tick,
                   const std::function<int(TQkAgpsData*)>& beforeStart) {
  Hooks hooks{this, &tick, &beforeStart};
  TQkDaemonHooks h{};
  h.user = &hooks;
  h.tickUs = kTickUs;
  // The hooks are plain function pointers, so these lambdas capture nothing and reach the test
  // through user.
  h.beforeStart = [](TQkAgpsData* d, void* user) {
    auto* k = static_cast<Hooks*>(user);
    QkContextRegister(kInterface, reinterpret_cast<void*>(NmeaTarget));
    // Seconds counts from here, so the time spent on setting up is left out.
    k->test->startNs_ = QkOsClockMonotonicNs();
    return *k->beforeStart ? (*k->beforeStart)(d) : 0;
  };
  h.tick = [](TQkAgpsData* d, void* user) {
    auto* k = static_cast<Hooks*>(user);
    return *k->tick ? (*k->tick)(d, k->test->Seconds()) : 0;
  };
  return QkDaemonRun(&h);
}

void DaemonRun::Incoming(TQkAgpsData* d, const std::string& line) {
  TQkCommObject* interface = nullptr;
  // The interface comes from the configuration, so this works only once the engine has loaded it.
  ASSERT_EQ(FindObject(d->commMgr, kInterface, kQkCommKindInterface, &interface), 0);
  QkCommCallAttachedProtocols(interface, line.data(), static_cast<u32>(line.size()));
}

std::vector<std::string> DaemonRun::Nmea() {
  std::string text;
  {
    // Copies under the lock and splits afterwards, so writers are not held up by the parsing.
    std::lock_guard<std::mutex> hold(gNmeaLock);
    text = gNmea;
  }
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Lines are split at the line feed, so a carriage return before it is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

double DaemonRun::Seconds() const { return (QkOsClockMonotonicNs() - startNs_) * 1e-9; }
