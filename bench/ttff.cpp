// The time-to-first-fix table of the bundled scenario: unaided, coarse-time, fine-time and hot
// starts at 45, 35 and 28 dB-Hz (and the unaided start with the satellites spread over
// 25..45 dB-Hz), 10 noise seeds x 5 start times each, on the virtual clock, with each start's
// physical limit or target beside its figures. The runs are the scenario tool's
// (sorvane-scenario --ttff), in child processes.
// Run: build-bench/bench/bench_ttff [extra --ttff arguments, e.g. --seeds 2 --starts 1]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args = {SORVANE_SCENARIO_TOOL, SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml",
                                   "--ttff", "--seeds", "10", "--starts", "5"};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  std::fflush(stdout);
  execv(v[0], v.data());
  std::perror("bench_ttff: cannot run the scenario tool");
  return 1;
}
