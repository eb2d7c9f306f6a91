// Crash and full-disk faults for the tests of durable saves: a child process saving in a loop
// killed at spread points, and a save run in a child under a file-size limit.
#pragma once
#include <functional>
#include <string>

namespace save_faults {

std::string ReadWhole(const std::string& hostPath, bool* exists = nullptr);

struct KillLoopOutcome {
  int rounds = 0;
  int bad = 0;            // rounds after which the file was missing or neither version
  std::string firstBad;   // what the file held after the first bad round ("<missing>" if gone)
};

// Runs the two versions of a save in the parent first (version 0, then 1, then 0 again, so the
// file exists and both texts are known), then `rounds` times forks a child that calls
// save(0), save(1), save(0), ... for ever and kills it with SIGKILL after a delay drawn from a
// fixed seed (0..maxDelayMicroseconds). After each kill the file at hostPath must hold one of
// the two versions whole.
KillLoopOutcome KillDuringSaves(const std::string& hostPath, const std::function<int(int)>& save,
                                int rounds, int maxDelayMicroseconds = 4000);

// Runs save() in a child process whose file-size limit is `limitBytes` (SIGXFSZ ignored, so a
// write past the limit fails instead of ending the process). The save's result, or -1000 when
// the child did not end normally.
int SaveUnderFileSizeLimit(unsigned long limitBytes, const std::function<int()>& save);

}  // namespace save_faults
