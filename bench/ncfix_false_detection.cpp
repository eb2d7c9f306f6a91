// False detections of the blind (unaided) search: 64-ms snaps of the simulated sky holding ten
// satellites above the horizon, searched blind for all 32 candidates, so that 22 requested
// satellites are absent from every snap. Prints, over the snaps, how many absent satellites
// were delivered confirmed (status 4) and found but unconfirmed (status 6), per snap and per
// absent-satellite search, with the SNR range of the false ones, and how many of the present
// ones were delivered; then every delivered satellite is searched again, aided at its
// delivered Doppler, on a second snap of the same sky, as the verification of found satellites
// does, and the ones found again are counted. The truth (which satellites are in the snap) is the synthesiser's.
// Run: build-bench/bench/bench_ncfix_false_detection [snaps, default 100]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "acquisition/autonomous/false_detection.h"
#include "dsp/fft.h"

int main(int argc, char** argv) {
  const int snaps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  QkFftPlatformInit();
  const std::vector<int> visible = falsedet::VisiblePrns();
  if (static_cast<int>(visible.size()) < falsedet::kPresent) {
    std::fprintf(stderr, "only %zu satellites visible\n", visible.size());
    return 1;
  }
  int conf = 0, seen = 0, found = 0, falseAgain = 0, presentAgain = 0, snapsWithConf = 0, failed = 0;
  float confMin = 1e9f, confMax = -1e9f, seenMin = 1e9f, seenMax = -1e9f;
  std::vector<int> perPrn(33, 0);
  for (int s = 1; s <= snaps; ++s) {
    const falsedet::TTrial t = falsedet::Run(visible, s);
    if (t.rc != 0) ++failed;
    found += t.presentFound;
    falseAgain += t.falseAgain;
    presentAgain += t.presentAgain;
    conf += static_cast<int>(t.falseConf.size());
    seen += static_cast<int>(t.falseSeen.size());
    snapsWithConf += t.falseConf.empty() ? 0 : 1;
    for (const auto& f : t.falseConf) {
      confMin = std::min(confMin, f.second);
      confMax = std::max(confMax, f.second);
      ++perPrn[f.first];
    }
    for (const auto& f : t.falseSeen) {
      seenMin = std::min(seenMin, f.second);
      seenMax = std::max(seenMax, f.second);
    }
  }
  const int absent = snaps * (32 - falsedet::kPresent);
  std::printf("blind search, %d snaps of %d ms, %d present / %d absent satellites each (%zu visible)\n", snaps,
              falsedet::kSnapMs, falsedet::kPresent, 32 - falsedet::kPresent, visible.size());
  std::printf("%-34s %8s %10s %14s %s\n", "", "count", "per snap", "per absent PRN", "SNR dB");
  std::printf("%-34s %8d %10.3f %14.4f %.1f..%.1f\n", "absent, confirmed (status 4)", conf,
              static_cast<double>(conf) / snaps, static_cast<double>(conf) / absent, conf ? confMin : 0.0f,
              conf ? confMax : 0.0f);
  std::printf("%-34s %8d %10.3f %14.4f %.1f..%.1f\n", "absent, unconfirmed (status 6)", seen,
              static_cast<double>(seen) / snaps, static_cast<double>(seen) / absent, seen ? seenMin : 0.0f,
              seen ? seenMax : 0.0f);
  std::printf("%-34s %8d %10.3f\n", "snaps with a false confirmation", snapsWithConf,
              static_cast<double>(snapsWithConf) / snaps);
  std::printf("%-34s %8d %10.3f %14.4f\n", "present, delivered", found, static_cast<double>(found) / snaps,
              static_cast<double>(found) / (snaps * falsedet::kPresent));
  std::printf("aided re-search on a second snap: absent found again %d of %d, present found again %d of %d\n",
              falseAgain, conf + seen, presentAgain, found);
  std::printf("searches that failed: %d\nfalse confirmations by PRN:", failed);
  for (int p = 1; p <= 32; ++p)
    if (perPrn[p] > 0) std::printf(" %d:%d", p, perPrn[p]);
  std::printf("\n");
  return 0;
}
