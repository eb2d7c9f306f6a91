// Crash and full-disk faults for the tests of durable saves.
#include "support/save_faults.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace save_faults {

// Forks children that save to a file and either kills them or limits their file size, so that the
// parent can judge the outcome. KillDuringSaves compares the file with two versions recorded
// beforehand through ReadWhole, and waits for each killed child first so that no save is still
// running during the read. SaveUnderFileSizeLimit gets the save's result back over a pipe.
std::string ReadWhole(const std::string& hostPath, bool* exists) {
  std::ifstream in(hostPath, std::ios::binary);
  if (exists != nullptr) *exists = in.good();
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

KillLoopOutcome KillDuringSaves(const std::string& hostPath, const std::function<int(int)>& save,
                                int rounds, int maxDelayMicroseconds) {
  KillLoopOutcome outcome;
  std::string versions[2];
  for (int v : {0, 1}) {
    if (save(v) < 0) {
      outcome.bad = 1;
      outcome.firstBad = "<the save failed without a fault>";
      return outcome;
    }
    versions[v] = ReadWhole(hostPath);
  }
  save(0);
  std::mt19937 draw(28);
  std::uniform_int_distribution<int> delay(0, maxDelayMicroseconds);
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (unsigned i = 0;; ++i) save(static_cast<int>(i & 1u));
    }
    // Must stop here: kill with pid -1 would signal every process the caller may signal. The
    // rounds count then stays below the number asked for.
    if (child < 0) break;
    ::usleep(static_cast<useconds_t>(delay(draw)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ++outcome.rounds;
    bool exists = false;
    const std::string now = ReadWhole(hostPath, &exists);
    if (!exists || (now != versions[0] && now != versions[1])) {
      if (outcome.bad++ == 0) outcome.firstBad = exists ? now.substr(0, 200) : "<missing>";
    }
  }
  return outcome;
}

int SaveUnderFileSizeLimit(unsigned long limitBytes, const std::function<int()>& save) {
  int channel[2];
  if (::pipe(channel) != 0) return -1000;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limitBytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The result travels by pipe because an exit status keeps only eight bits, too few for -1000
    // or other negative codes.
    const int rc = save();
    (void)!::write(channel[1], &rc, sizeof rc);
    ::_exit(0);
  }
  ::close(channel[1]);
  int rc = -1000;
  if (child > 0) {
    // A child that dies before writing gives end of file here, which needs the parent's own write
    // end closed first.
    if (::read(channel[0], &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc)) rc = -1000;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) rc = -1000;
  }
  ::close(channel[0]);
  return rc;
}

}  // namespace save_faults
