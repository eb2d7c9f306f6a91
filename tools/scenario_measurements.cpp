// sorvane-scenario --measurements: the tracking navigation alone on a scenario. The measurement
// generator of the tests turns the simulated sky into one snap of pseudoranges and Dopplers a
// second; each goes straight into QkTrackingNavigationPosition under the virtual clock, and
// every fix is compared with the sky's true position and velocity.
//
//   sorvane-scenario --measurements SCENARIO.xml [--seconds S] [--start S] [--seed N]
//                    [--range-noise M] [--doppler-noise M/S]
//
// Prints one line per snap (status, horizontal, vertical and speed errors, reported horizontal
// error) and a summary line with the RMS errors after the first snap. Exit status 0 when every
// snap after the first gave a fix, 1 when not, 2 for bad arguments or a scenario that cannot
// be read.
#include "tools/scenario_measurements.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/os/os_clock.h"
#include "records/nav_result.h"
#include "support/tracking_run.h"

namespace {

struct TMeasurementOptions {
  std::string scenario;
  double seconds = 120.0;
  double start = 60.0;
  unsigned seed = 1;
  double rangeNoise = 3.0;     // m
  double dopplerNoise = 0.05;  // m/s
};

int MeasurementUsage(const char* why) {
  std::fprintf(stderr,
               "sorvane-scenario: %s\n"
               "usage: sorvane-scenario --measurements SCENARIO.xml [--seconds S] [--start S]\n"
               "         [--seed N] [--range-noise M] [--doppler-noise M/S]\n",
               why);
  return 2;
}

bool Positive(const char* text, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v) || v < 0.0) return false;
  *out = v;
  return true;
}

double Rms(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

}  // namespace

int ScenarioMeasurementsMain(int argc, char** argv) {
  TMeasurementOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    double v = 0.0;
    if (a == "--seconds" && next != nullptr && Positive(next, &v) && v >= 1.0) {
      o.seconds = v;
    } else if (a == "--start" && next != nullptr && Positive(next, &v)) {
      o.start = v;
    } else if (a == "--seed" && next != nullptr && Positive(next, &v)) {
      o.seed = static_cast<unsigned>(v);
    } else if (a == "--range-noise" && next != nullptr && Positive(next, &v)) {
      o.rangeNoise = v;
    } else if (a == "--doppler-noise" && next != nullptr && Positive(next, &v)) {
      o.dopplerNoise = v;
    } else if (a.rfind("--", 0) != 0 && o.scenario.empty()) {
      o.scenario = a;
      continue;
    } else {
      return MeasurementUsage(("unknown or incomplete argument " + a).c_str());
    }
    ++i;
  }
  if (o.scenario.empty()) return MeasurementUsage("no scenario");
  QkOsClockUseVirtual();

  navsnaps::Options g;
  g.scenario = o.scenario.c_str();
  g.seed = o.seed;
  g.rangeNoise = o.rangeNoise;
  g.dopplerNoise = o.dopplerNoise * navsnaps::kL1 / navsnaps::kLight;
  // The filter starts a few kilometres from the scenario's first position.
  trackrun::TrackingRun run(g);
  if (!run.ok) {
    std::fprintf(stderr, "sorvane-scenario: cannot read the scenario %s\n", o.scenario.c_str());
    return 2;
  }
  TQkRawResults raw{};
  navsnaps::SnapTruth truth{};

  std::vector<double> horizontal, vertical, speed;
  int snaps = 0, fixes = 0;
  std::printf("# t status horizontal_m vertical_m speed_m/s reported_horizontal_m satellites\n");
  for (double s = 0.0; s < o.seconds; s += 1.0, ++snaps) {
    if (!run.gen.Snap(o.start + s, &raw, &truth)) break;
    run.Feed(raw);
    const TQkNavResult& nav = run.nav;
    const double diff[3] = {nav.ecef[0] - truth.pos[0], nav.ecef[1] - truth.pos[1],
                            nav.ecef[2] - truth.pos[2]};
    const TQkEnu e = trackrun::Local(diff, truth.lat, truth.lon);
    const TQkEnu v = trackrun::Local(truth.vel, truth.lat, truth.lon);
    const double h = std::hypot(e.north, e.east);
    const double sp = std::sqrt(std::pow(nav.velocity[0] - v.north, 2) +
                                std::pow(nav.velocity[1] - v.east, 2) +
                                std::pow(nav.velocity[2] - v.up, 2));
    std::printf("%.0f %d %.2f %.2f %.3f %.1f %u\n", o.start + s, static_cast<int>(nav.status),
                h, e.up, sp, static_cast<double>(nav.horizontalError), nav.satellitesUsed);
    if (nav.status == 0) ++fixes;
    if (s >= 1.0 && nav.status == 0) {
      horizontal.push_back(h);
      vertical.push_back(e.up);
      speed.push_back(sp);
    }
  }
  std::printf("summary: %d snaps, %d fixes, RMS horizontal %.2f m, vertical %.2f m, speed %.3f m/s\n",
              snaps, fixes, Rms(horizontal), Rms(vertical), Rms(speed));
  std::fflush(stdout);
  return fixes >= snaps - 1 && snaps > 0 ? 0 : 1;
}
