// CPU time per second of signal while tracking at 1 Hz on the bundled scenario (aided start,
// then 5 minutes of tracking on the virtual clock), per engine thread, with the simulated chip's
// rendering of the snaps taken off and reported on its own; target: the engine under 1 % of
// one core. The run is the scenario tool's (sorvane-scenario --cpu).
// Run: build-bench/bench/bench_tracking_cpu
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
  std::vector<std::string> args = {SORVANE_SCENARIO_TOOL, SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml",
                                   "--aiding", "ephemeris,almanac,position:3000,time:1.5",
                                   "--seconds", "300", "--cpu"};
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  std::fflush(stdout);
  // The engine's console lines go to the standard error; the bench shows the tool's report.
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
  execv(v[0], v.data());
  return 1;
}
