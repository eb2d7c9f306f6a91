// CPU time of this process's threads for sorvane-scenario --cpu: a snapshot of every live
// thread (name, CPU time, the simulated chip's rendering and correlation done on it, and this
// tool's own work done on it), and the report of two snapshots as a share of one core per
// second of signal, per thread name, with the chip's and the tool's time taken off and each
// reported on its own.
#pragma once
#include <string>
#include <vector>

struct TThreadCpu {
  long id = 0;
  std::string name;
  double cpuS = 0.0;     // the thread's CPU time
  double renderS = 0.0;  // the part of it the simulated chip spent rendering snap data
  double toolS = 0.0;    // the part of it this tool spent (its tick, its NMEA interface)
};

// Counts the CPU time of the calling thread from construction to destruction as the tool's
// own work (not the engine's) on that thread.
class TScenarioToolCpu {
 public:
  TScenarioToolCpu();
  ~TScenarioToolCpu();
  TScenarioToolCpu(const TScenarioToolCpu&) = delete;
  TScenarioToolCpu& operator=(const TScenarioToolCpu&) = delete;

 private:
  long long startNs_;
};

std::vector<TThreadCpu> ScenarioThreadCpu();
// Prints "cpu ..." lines: per thread name (threads of one name summed; the process's main
// thread, which runs the daemon's wait loop, as "main") the engine's share of one core over
// signalSeconds, the comm manager's (it has no thread here unless an interface reads by itself:
// its sends run on the sending threads), the chip's rendering and correlation, the tool's own
// work, and the engine's total against target (a share of one core, e.g. 0.01).
void ScenarioCpuReport(const std::vector<TThreadCpu>& start, const std::vector<TThreadCpu>& end,
                       double signalSeconds, double target);
