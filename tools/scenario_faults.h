// Faults of the simulated chip that sorvane-scenario injects at given seconds of a run
// (--fault KIND@SECONDS[:SPAN]):
//   hang     the snap being received never ends (its wait times out, the status shows it short)
//   status   the status read after a timed-out wait answers a bad status word
//   lost     the chip answers nothing for SPAN seconds (default 5): waits time out, no data
//   restart  the chip restarts: waits answer "resuming" until the engine clears it
//   overrun  the driver reports one overrun
#pragma once
#include <string>
#include <vector>

struct TScenarioFault {
  std::string kind;
  double at = 0.0;    // s since the start of the run
  double span = 0.0;  // s; lost only
  bool started = false;
  bool ended = false;
};

// Parses KIND@SECONDS[:SPAN]; false for an unknown kind or a bad number.
bool ScenarioFaultParse(const std::string& text, TScenarioFault* out);
// Starts and ends the faults due at now (s since the start) on the installed simulated driver,
// printing "<now> fault KIND start" / "<now> fault KIND end" lines.
void ScenarioFaultsApply(std::vector<TScenarioFault>* faults, double now);
