// What a long run of sorvane-scenario uses of the machine, for --resources: this process's
// resident memory, open descriptors and threads, and the bytes under the engine's root (all
// of it, and the text-log folders "Logs" within it). A long-lived daemon keeps them flat.
#pragma once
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
