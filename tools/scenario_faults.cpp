/*
 * Turns fault options into records and plays them on the simulated driver as the run's clock
 * passes them. ScenarioFaultsApply is built for repeated calls with a rising time: the started and
 * ended flags in the records carry its progress from one call to the next.
 */
#include "tools/scenario_faults.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/driver/sim_backend.h"

namespace {

constexpr double kDefaultLostS = 5.0;
constexpr s32 kBadStatusWord = -5;

bool Seconds(const std::string& text, double* out) {
  // strtod would read an empty text as 0 with end at the terminator, which the test below would
  // accept.
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(*out) && *out >= 0.0;
}

void Install(const TSimDrvFaults& faults) {
  if (TSimDriver* d = SimDrvInstalled(); d != nullptr) SimDrvFaultsSet(d, &faults);
}

}  // namespace

bool ScenarioFaultParse(const std::string& text, TScenarioFault* out) {
  const size_t at = text.find('@');
  if (at == std::string::npos) return false;
  TScenarioFault f;
  f.kind = text.substr(0, at);
  std::string when = text.substr(at + 1);
  const size_t colon = when.find(':');
  if (colon != std::string::npos) {
    // lost@30:2.5 gives at 30 and span 2.5; a span of 0, or one on another kind, is refused.
    if (f.kind != "lost" || !Seconds(when.substr(colon + 1), &f.span) || f.span <= 0.0) return false;
    when = when.substr(0, colon);
  } else if (f.kind == "lost") {
    f.span = kDefaultLostS;
  }
  if (!Seconds(when, &f.at)) return false;
  if (f.kind != "hang" && f.kind != "status" && f.kind != "lost" && f.kind != "restart" &&
      f.kind != "overrun") {
    return false;
  }
  *out = f;
  return true;
}

void ScenarioFaultsApply(std::vector<TScenarioFault>* faults, double now) {
  for (TScenarioFault& f : *faults) {
    if (!f.started && now >= f.at) {
      f.started = true;
      TSimDrvFaults set{};
      // A wait that times out is followed by a status read: what it answers decides.
      if (f.kind == "hang") {
        set.waitTimeouts = 1;
        set.stalledStatus = 1;
      }
      if (f.kind == "status") {
        set.waitTimeouts = 1;
        set.badStatus = kBadStatusWord;
      }
      if (f.kind == "lost") set.lost = true;
      if (f.kind == "restart") set.resumePending = true;
      if (f.kind == "overrun") set.overruns = 1;
      Install(set);
      std::printf("%9.3f fault %s start\n", now, f.kind.c_str());
      // The other kinds are one-shot: they end here, so the clearing below is not run for them.
      f.ended = f.kind != "lost";
      if (f.ended) std::printf("%9.3f fault %s end\n", now, f.kind.c_str());
    }
    // Counted from the requested second, not from the call that started it: lost@10:5 first seen
    // at 12 still ends at 15.
    if (f.started && !f.ended && now >= f.at + f.span) {
      f.ended = true;
      Install(TSimDrvFaults{});
      std::printf("%9.3f fault %s end\n", now, f.kind.c_str());
    }
  }
}
