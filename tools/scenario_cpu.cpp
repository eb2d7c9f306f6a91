/*
 * Splits thread CPU time three ways and reports how it grew between two snapshots.
 * TScenarioToolCpu scopes add their thread's time to gToolNs; ScenarioThreadCpu walks
 * /proc/self/task and joins each thread's total with the simulator's rendering time and that tool
 * time, by kernel thread id. ScenarioCpuReport subtracts the earlier snapshot from the later one.
 * The figures are running totals, so one snapshot alone says nothing about the measured span.
 */
#include "tools/scenario_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <sys/syscall.h>
#include <time.h>

#include "common/log.h"
#include "sim/driver/sim_backend.h"

namespace {

// Receiver threads of the comm manager's interfaces that read by themselves.
const std::set<std::string> kCommReceivers = {"STDR", "TCPR", "TRFR"};

std::mutex gToolLock;
std::map<long, long long> gToolNs;  // by thread id

long long ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The thread's run time: schedstat's first field (ns) where the kernel keeps it, else the
// user and system times of stat (clock ticks).
double CpuSeconds(const std::string& task) {
  std::ifstream sched(task + "/schedstat");
  double ns = 0;
  if (sched >> ns) return ns * 1e-9;
  std::ifstream stat(task + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0.0;
  // The thread name sits in parentheses and may itself hold spaces or a closing parenthesis, so
  // counting starts after the last one. Skipping two characters leads to field 3; utime and stime
  // are fields 14 and 15.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  // For example, 250 user and 50 system ticks at 100 ticks a second give 3 s.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

TScenarioToolCpu::TScenarioToolCpu() : startNs_(ThreadCpuNs()) {}

// The clock is that of the calling thread, so the object must end on the thread that made it.
// Scopes on one thread must not nest, as the inner time would be added twice.
TScenarioToolCpu::~TScenarioToolCpu() {
  const long long spent = ThreadCpuNs() - startNs_;
  std::lock_guard<std::mutex> hold(gToolLock);
  gToolNs[static_cast<long>(syscall(SYS_gettid))] += spent;
}

std::vector<TThreadCpu> ScenarioThreadCpu() {
  std::vector<TThreadCpu> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  TSimDriver* sim = SimDrvInstalled();
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    TThreadCpu t;
    t.id = std::atol(e->d_name);
    // The engine's threads by the names they carry in the log; others by the OS's.
    const char* logged = nullptr;
    // The name the log gives for id 0; a thread that comes back with the same one takes its OS
    // name instead.
    const std::string application = [] {
      const char* a = nullptr;
      QkLogThreadNameGet(0, &a);
      return std::string(a != nullptr ? a : "");
    }();
    if (QkLogThreadNameGet(static_cast<u32>(t.id), &logged) == 0 && logged != nullptr &&
        application != logged) {
      t.name = logged;
    } else {
      std::ifstream comm(task + "/comm");
      std::getline(comm, t.name);
    }
    t.cpuS = CpuSeconds(task);
    // The first thread's id equals the process id; this overrides whichever name was found.
    if (t.id == static_cast<long>(getpid())) t.name = "main";
    t.renderS = sim != nullptr ? static_cast<double>(SimDrvRenderCpuNs(sim, t.id)) * 1e-9 : 0.0;
    {
      std::lock_guard<std::mutex> hold(gToolLock);
      const auto tool = gToolNs.find(t.id);
      t.toolS = tool != gToolNs.end() ? static_cast<double>(tool->second) * 1e-9 : 0.0;
    }
    out.push_back(t);
  }
  closedir(dir);
  return out;
}

void ScenarioCpuReport(const std::vector<TThreadCpu>& start, const std::vector<TThreadCpu>& end,
                       double signalSeconds, double target) {
  if (signalSeconds <= 0.0) {
    std::printf("cpu: no signal after the first fix to measure\n");
    return;
  }
  std::map<long, TThreadCpu> before;
  for (const TThreadCpu& t : start) before[t.id] = t;
  std::map<std::string, double> engine;
  double render = 0.0, tool = 0.0, total = 0.0, comm = 0.0;
  for (const TThreadCpu& t : end) {
    const auto b = before.find(t.id);
    const bool seen = b != before.end();
    // A thread absent from the first snapshot counts from zero. A rise of 3.0 s with 1.0 s drawn
    // and 0.5 s of tool work leaves 1.5 s for the engine.
    const double cpu = t.cpuS - (seen ? b->second.cpuS : 0.0);
    const double drawn = t.renderS - (seen ? b->second.renderS : 0.0);
    const double own = t.toolS - (seen ? b->second.toolS : 0.0);
    engine[t.name] += cpu - drawn - own;
    render += drawn;
    tool += own;
  }
  for (const auto& [name, seconds] : engine) {
    // A thread's time and the parts taken off it are read one after another, so a remainder can
    // fall below zero; it is then kept out of the total.
    if (seconds <= 0.0) continue;
    std::printf("cpu thread %-16s %7.3f %% of a core\n", name.c_str(), 100.0 * seconds / signalSeconds);
    total += seconds;
    if (kCommReceivers.count(name) != 0) comm += seconds;
  }
  std::printf("cpu comm manager         %7.3f %% of a core in its receiver threads (its sends run on the senders)\n",
              100.0 * comm / signalSeconds);
  std::printf("cpu simulated chip       %7.3f %% of a core (rendering and correlating the snaps, not the engine's)\n",
              100.0 * render / signalSeconds);
  std::printf("cpu scenario tool        %7.3f %% of a core (its tick and NMEA interface on the engine's threads)\n",
              100.0 * tool / signalSeconds);
  std::printf("cpu engine total         %7.3f %% of a core over %.0f s of signal (target %.1f %%)\n",
              100.0 * total / signalSeconds, signalSeconds, 100.0 * target);
}
