/*
 * Samples what the process holds (memory, threads, descriptors, files under a root) and keeps a
 * histogram of error distances. A sample stands alone, while the histogram accumulates: it stores
 * counts instead of the errors, so its percentiles are only as fine as a bin.
 */
#include "tools/scenario_soak.h"

#include <dirent.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The value of a "Name:  value" line of /proc/self/status, or -1.
long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    // The colon must follow at once, so a name does not match a longer one that begins with it;
    // strtol stops before the unit.
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the listing's own descriptor
}

}  // namespace

bool ScenarioResourcesRead(const std::string& root, TScenarioResources* out) {
  TScenarioResources r;
  r.rssKiB = StatusField("VmRSS");
  r.threads = static_cast<int>(StatusField("Threads"));
  r.descriptors = OpenDescriptors();
  const struct mallinfo2 m = mallinfo2();
  // hblkhd, the bytes in separately mapped blocks, is in neither uordblks nor arena, so it is
  // added to both. The gap between the two results is memory the allocator holds free.
  r.heapKiB = static_cast<long>((m.uordblks + m.hblkhd) / 1024);
  r.arenaKiB = static_cast<long>((m.arena + m.hblkhd) / 1024);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError)) continue;
    const auto size = static_cast<long long>(it->file_size(sizeError));
    if (sizeError) continue;  // removed while the listing ran
    r.rootBytes += size;
    // Only files directly in a directory named Logs count here; deeper ones go into the root total
    // alone.
    if (it->path().parent_path().filename() == "Logs") {
      r.logBytes += size;
      if (size > r.logLargest) r.logLargest = size;
    }
  }
  *out = r;
  return r.rssKiB >= 0 && r.threads >= 0 && r.descriptors >= 0;
}

void ScenarioResourcesPrint(double seconds, const TScenarioResources& r) {
  std::printf("%9.3f resources rss %ld KiB descriptors %d threads %d root %lld bytes log %lld bytes "
              "largest %lld heap %ld KiB arena %ld KiB\n",
              seconds, r.rssKiB, r.descriptors, r.threads, r.rootBytes, r.logBytes, r.logLargest,
              r.heapKiB, r.arenaKiB);
}

void TScenarioErrors::Add(double metres) {
  if (!(metres >= 0.0)) return;  // NaN or negative: not an error distance
  const double bin = std::floor(metres / kBinM);
  // Compared as a double, since a huge or infinite value cannot be converted to int; such errors
  // go into the last, open-ended bin.
  ++counts_[bin < kBins ? static_cast<int>(bin) : kBins];
  ++total_;
  if (metres > largest_) largest_ = metres;
}

double TScenarioErrors::Percentile(double p) const {
  if (total_ == 0) return NAN;
  // Nearest rank: p 0.5 of 5 errors gives 2.5, rounded up to the third smallest.
  const double wanted = std::ceil(p * static_cast<double>(total_));
  const uint64_t rank = wanted < 1.0 ? 1 : static_cast<uint64_t>(wanted);
  uint64_t seen = 0;
  for (int i = 0; i < kBins; ++i) {
    seen += counts_[i];
    // The middle of the bin can lie above the largest error seen, hence the cap.
    if (seen >= rank) return std::fmin((i + 0.5) * kBinM, largest_);
  }
  // The rank fell in the open-ended bin, which has no middle to give.
  return largest_;
}
