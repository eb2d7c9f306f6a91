// What a long run of sorvane-scenario uses of the machine, for --resources: this process's
// resident memory, open descriptors and threads, and the bytes under the engine's root (all
// of it, and the text-log folders "Logs" within it). A long-lived daemon keeps them flat, and
// so does the tool's own bookkeeping of the fixes (TScenarioErrors), which lives in the same
// process.
#pragma once
#include <cstdint>
#include <string>

struct TScenarioResources {
  long rssKiB = -1;      // VmRSS
  int descriptors = -1;  // entries of /proc/self/fd, the listing's own one left out
  int threads = -1;
  long long rootBytes = 0;
  long long logBytes = 0;   // files under folders named "Logs"
  long long logLargest = 0; // the largest of those files
  long heapKiB = -1;        // bytes handed out by the allocator now (what the program holds)
  long arenaKiB = -1;       // bytes the allocator holds from the system (held + free pieces)
};

// Reads the figures now; false when /proc cannot be read.
bool ScenarioResourcesRead(const std::string& root, TScenarioResources* out);

// "  SECONDS resources rss K KiB descriptors N threads N root B bytes log B bytes largest B
//  heap K KiB arena K KiB": heap growing is a list or store that grows; rss growing over a
//  flat heap is pages touched once (a work pad, fragmentation), not a leak.
void ScenarioResourcesPrint(double seconds, const TScenarioResources& r);

// The horizontal errors of a run's fixes in fixed memory: 5-cm bins to 1 km, one bin above
// (held at the largest error seen). Percentiles are nearest-rank, to within half a bin.
class TScenarioErrors {
 public:
  static constexpr double kBinM = 0.05;
  static constexpr int kBins = 20000;
  void Add(double metres);
  // p in 0..1; NAN when empty.
  double Percentile(double p) const;

 private:
  uint32_t counts_[kBins + 1] = {};
  uint64_t total_ = 0;
  double largest_ = 0.0;
};
