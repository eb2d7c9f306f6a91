// CPU time of this process's threads for sorvane-scenario --cpu: a snapshot of every live
// thread (name, CPU time, and the simulated chip's rendering done on it), and the report of two
// snapshots as a share of one core per second of signal, per thread name, with the chip's
// rendering taken off and reported on its own.
#pragma once
#include <string>
#include <vector>

struct TThreadCpu {
  long id = 0;
  std::string name;
  double cpuS = 0.0;     // the thread's CPU time
  double renderS = 0.0;  // the part of it the simulated chip spent rendering snap data
};

std::vector<TThreadCpu> ScenarioThreadCpu();
// Prints "cpu ..." lines: per thread name (threads of one name summed) the engine's share of
// one core over signalSeconds, the chip's rendering, and the engine's total against target
// (a share of one core, e.g. 0.01).
void ScenarioCpuReport(const std::vector<TThreadCpu>& start, const std::vector<TThreadCpu>& end,
                       double signalSeconds, double target);
