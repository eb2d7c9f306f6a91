#include "tools/ttff_table.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sky/sky.h"

namespace {

constexpr double kWeekS = 604800.0;
constexpr double kFrameS = 30.0;
constexpr double kSubframeS = 6.0;
constexpr double kUnaidedMarginS = 3.0;
// Satellites whose subframes 1, 2 and 3 a first fix needs.
constexpr int kFixSatellites = 4;
constexpr int kMaxStarts = 8;
// Start offsets over the ephemeris day (s after the scenario's start): spread over the hours
// and over the phase of the 30-s navigation frame.
constexpr double kStartOffsets[kMaxStarts] = {0, 10807, 25213, 43217, 64829, 3611, 17993, 50411};
// The hot start's earlier run: this long before the measured start, tracking this long.
constexpr double kHotLeadS = 60.0;
constexpr const char* kHotPrepSeconds = "40";
// Seconds of signal a measured run may take: a run without a fix by then counts as slower than
// every fixed one (it stays in the median, shown as ">S").
constexpr const char* kUnaidedSeconds = "150";
constexpr const char* kAidedSeconds = "60";
// A median more than this share over its target is a miss to look into.
constexpr double kMissShare = 0.2;

struct TKind {
  std::string name;
  double target;  // s; unaided: the margin over the physical limit
};

struct TOptions {
  std::string scenario;
  int seeds = 10;
  int starts = 5;
  int jobs = 0;
  bool keep = false;  // the runs' folder is left for a look at each run
  std::vector<std::string> kinds = {"unaided", "coarse", "fine", "hot"};
  std::vector<std::string> levels = {"45", "35", "28", "spread"};
};

struct TResult {
  bool fixed = false;
  double ttff = 0, horizontal = 0, vertical = 0, clock = 0;
  double limit = 0;  // physical limit of the run (unaided)
};

struct TRunSpec {
  std::string kind, level;
  int seed = 0;
  double startOffset = 0;
  std::vector<std::vector<std::string>> commands;  // run one after the other
  std::string output;                              // the last command's standard output
  double limit = 0;
  double timeout = 0;  // s of signal the measured run may take
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "sorvane-scenario --ttff: %s\n"
               "usage: sorvane-scenario SCENARIO.xml --ttff [--seeds N] [--starts N] [--jobs N]\n"
               "         [--kinds unaided,coarse,fine,hot] [--levels 45,35,28,spread] [--keep]\n",
               why);
  return 2;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool Count(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

int Parse(int argc, char** argv, TOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--ttff") continue;
    if (a == "--keep") {
      o->keep = true;
      continue;
    }
    if (a == "--seeds" && next != nullptr) {
      if (!Count(argv[++i], 1, 100, &o->seeds)) return Usage("bad --seeds");
    } else if (a == "--starts" && next != nullptr) {
      if (!Count(argv[++i], 1, kMaxStarts, &o->starts)) return Usage("bad --starts");
    } else if (a == "--jobs" && next != nullptr) {
      if (!Count(argv[++i], 1, 256, &o->jobs)) return Usage("bad --jobs");
    } else if (a == "--kinds" && next != nullptr) {
      o->kinds = Split(argv[++i]);
      for (const std::string& k : o->kinds) {
        if (k != "unaided" && k != "coarse" && k != "fine" && k != "hot") return Usage("bad --kinds");
      }
    } else if (a == "--levels" && next != nullptr) {
      o->levels = Split(argv[++i]);
      for (const std::string& l : o->levels) {
        int v = 0;
        if (l != "spread" && !Count(l.c_str(), 10, 60, &v)) return Usage("bad --levels");
      }
    } else if (!a.empty() && a[0] != '-' && o->scenario.empty()) {
      o->scenario = a;
    } else {
      return Usage(("unknown or incomplete argument " + a).c_str());
    }
  }
  if (o->scenario.empty()) return Usage("no scenario");
  if (o->kinds.empty() || o->levels.empty()) return Usage("nothing to run");
  // The runs are CPU-bound: half the cores, and no more than three on a shared machine.
  if (o->jobs == 0) o->jobs = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 3u));
  return 0;
}

// The scenario's text with the paths its elements name (ephemeris, track, recording) made
// absolute: the runs read their copies from the work folder.
bool ReadScenario(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string original = whole.str();
  const std::regex named(R"re((<(?:ephemeris|track|recording)\b[^>]*\bfile=")([^"]*)("))re");
  text->clear();
  auto from = original.cbegin();
  for (std::sregex_iterator it(original.begin(), original.end(), named), end; it != end; ++it) {
    const std::smatch& m = *it;
    std::filesystem::path file = m[2].str();
    if (file.is_relative()) file = std::filesystem::absolute(std::filesystem::path(path).parent_path() / file);
    text->append(from, m[0].first).append(m[1].str()).append(file.lexically_normal().string()).append(m[3].str());
    from = m[0].second;
  }
  text->append(from, original.cend());
  return true;
}

bool StartOf(const std::string& text, double* week, double* seconds) {
  const std::regex start(R"re(<start\s+week="([0-9]+)"\s+seconds="([0-9.]+)")re");
  std::smatch m;
  if (!std::regex_search(text, m, start)) return false;
  *week = std::stod(m[1].str());
  *seconds = std::stod(m[2].str());
  return true;
}

// A copy of the scenario with its start moved by offset seconds, the noise seed and the level.
std::string Variant(const std::string& text, double offset, int seed, const std::string& level) {
  double week = 0, seconds = 0;
  std::string s = text;
  if (StartOf(s, &week, &seconds)) {
    double t = week * kWeekS + seconds + offset;
    week = std::floor(t / kWeekS);
    t -= week * kWeekS;
    char start[96];
    std::snprintf(start, sizeof start, "<start week=\"%.0f\" seconds=\"%.3f\"", week, t);
    s = std::regex_replace(s, std::regex(R"re(<start\s+week="[0-9]+"\s+seconds="[0-9.]+")re"), start);
  }
  const std::string seedText = "seed=\"" + std::to_string(seed) + "\"";
  if (std::regex_search(s, std::regex(R"re(<signal[^>]*\bseed=")re"))) {
    s = std::regex_replace(s, std::regex(R"re((<signal[^>]*\b)seed="[0-9]+")re"), "$1" + seedText);
  } else {
    s = std::regex_replace(s, std::regex(R"re(<signal\b)re"), "<signal " + seedText);
  }
  if (level == "spread") {
    // 25..45 dB-Hz over the PRNs, in a scrambled order so rising and setting satellites get both.
    std::string sats;
    for (int prn = 1; prn <= 32; ++prn) {
      const double cn0 = 25.0 + 20.0 * ((prn * 7) % 32) / 31.0;
      char line[80];
      std::snprintf(line, sizeof line, "  <satellite prn=\"%d\" cn0=\"%.1f\"/>\n", prn, cn0);
      sats += line;
    }
    s = std::regex_replace(s, std::regex(R"re(</scenario>)re"), sats + "</scenario>");
  } else if (std::regex_search(s, std::regex(R"re(<signal[^>]*\bcn0=")re"))) {
    s = std::regex_replace(s, std::regex(R"re((<signal[^>]*\b)cn0="[0-9.]+")re"), "$1cn0=\"" + level + "\"");
  } else {
    s = std::regex_replace(s, std::regex(R"re(<signal\b)re"), "<signal cn0=\"" + level + "\"");
  }
  return s;
}

// Seconds from an instant at which a satellite's signal carries satellite time of week tow
// until each of its subframes 1, 2 and 3 has been received whole once.
double SubframesLimit(double tow) {
  double last = 0;
  for (int j = 0; j < 3; ++j) {
    const double begin = j * kSubframeS;
    const double next = kFrameS * std::ceil((tow - begin) / kFrameS) + begin;
    last = std::max(last, next + kSubframeS);
  }
  return last - tow;
}

// The unaided start's physical limit: seconds of signal until four healthy satellites in view
// have each delivered subframes 1, 2 and 3 whole, from the sky's truth at the start (each
// satellite's time of week as its signal arrives, so the transit time is in); infinite when
// fewer than four are in view, negative when the scenario cannot be read.
double PhysicalLimit(const std::string& scenario) {
  TSky* sky = nullptr;
  TSkyError error{};
  if (SkyOpen(scenario.c_str(), &sky, &error) < 0) return -1.0;
  TSkyTruth truth{};
  std::vector<double> limits;
  if (SkyTruthAt(sky, 0.0, &truth) == 0) {
    for (int i = 0; i < truth.count; ++i) {
      const TSkySatTruth& sat = truth.sat[i];
      if (sat.visible && sat.health == 0) limits.push_back(SubframesLimit(sat.tow));
    }
  }
  SkyDestroy(&sky);
  if (static_cast<int>(limits.size()) < kFixSatellites) return INFINITY;
  std::nth_element(limits.begin(), limits.begin() + (kFixSatellites - 1), limits.end());
  return limits[kFixSatellites - 1];
}

bool ParseRun(const std::string& file, TResult* r) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (std::sscanf(line.c_str(), "%lf fix horizontal %lf m vertical %lf m clock %lf s", &r->ttff,
                    &r->horizontal, &r->vertical, &r->clock) == 4) {
      r->fixed = true;
      return true;
    }
  }
  return false;
}

// Runs the commands one after the other, the last one's output into output; its exit status.
int RunSequence(const TRunSpec& spec) {
  int status = 0;
  for (size_t i = 0; i < spec.commands.size(); ++i) {
    const pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
      const bool last = i + 1 == spec.commands.size();
      const int out = open(last ? spec.output.c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open("/dev/null", O_WRONLY);
      if (out >= 0) dup2(out, STDOUT_FILENO);
      if (err >= 0) dup2(err, STDERR_FILENO);
      std::vector<char*> args;
      for (const std::string& a : spec.commands[i]) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv("/proc/self/exe", args.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  }
  return status;
}

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double Worst(const std::vector<double>& v) {
  double w = NAN;
  for (double x : v) w = std::isnan(w) ? x : std::max(w, x);
  return w;
}

// A time to first fix for the table: ">S" for a run without a fix (infinite in the list).
std::string Seconds(double t, double timeout) {
  char text[24];
  if (std::isinf(t))
    std::snprintf(text, sizeof text, ">%.0f", timeout);
  else
    std::snprintf(text, sizeof text, "%.1f", t);
  return text;
}

// A median/worst pair of figures; "-" for a figure without any fixed run.
std::string Pair(double median, double worst, int width) {
  const auto figure = [](double v) {
    char text[24];
    if (std::isnan(v))
      std::snprintf(text, sizeof text, "-");
    else
      std::snprintf(text, sizeof text, "%.1f", v);
    return std::string(text);
  };
  char text[64];
  std::snprintf(text, sizeof text, "%*s/%-*s", width, figure(median).c_str(), width, figure(worst).c_str());
  return text;
}

// The median against its target: "ok", "+NN %" within the allowed share, "MISS +NN %" beyond.
std::string Verdict(double median, double target) {
  if (std::isinf(median)) return "MISS (no fix)";
  if (median <= target) return "ok";
  const double over = median / target - 1.0;
  char text[32];
  std::snprintf(text, sizeof text, "%s+%.0f %%", over > kMissShare ? "MISS " : "", 100.0 * over);
  return text;
}

}  // namespace

int TtffTableMain(int argc, char** argv) {
  TOptions o;
  if (const int bad = Parse(argc, argv, &o); bad != 0) return bad;
  std::string text;
  double week = 0, startTow = 0;
  if (!ReadScenario(o.scenario, &text) || !StartOf(text, &week, &startTow)) {
    std::fprintf(stderr, "sorvane-scenario --ttff: cannot read the scenario's start from %s\n",
                 o.scenario.c_str());
    return 2;
  }
  char folder[] = "/tmp/sorvane-ttff-XXXXXX";
  if (mkdtemp(folder) == nullptr) return Usage("cannot make a temporary folder");
  const std::string work = folder;

  // The runs.
  std::vector<TRunSpec> specs;
  for (const std::string& kind : o.kinds) {
    for (const std::string& level : o.levels) {
      if (level == "spread" && kind != "unaided") continue;
      for (int k = 0; k < o.starts; ++k) {
        for (int seed = 1; seed <= o.seeds; ++seed) {
          TRunSpec s;
          s.kind = kind;
          s.level = level;
          s.seed = seed;
          s.startOffset = kStartOffsets[k];
          const std::string id = std::to_string(specs.size());
          const std::string scenario = work + "/scenario-" + id + ".xml";
          std::ofstream(scenario) << Variant(text, s.startOffset, seed, level);
          const std::string root = work + "/root-" + id;
          s.output = work + "/run-" + id + ".txt";
          const std::string tool = "sorvane-scenario";
          if (kind == "unaided") {
            s.commands.push_back({tool, scenario, "--root", root, "--clock-error", "3600", "--until", "fix",
                                  "--seconds", kUnaidedSeconds});
            s.timeout = std::atof(kUnaidedSeconds);
            s.limit = PhysicalLimit(scenario);
            if (s.limit < 0) {
              std::fprintf(stderr, "sorvane-scenario --ttff: cannot read the sky of %s\n", scenario.c_str());
              std::error_code ignored;
              std::filesystem::remove_all(work, ignored);
              return 2;
            }
          } else if (kind == "coarse" || kind == "fine") {
            const std::string aiding = kind == "coarse" ? "ephemeris,almanac,position:3000,time:1.5"
                                                        : "ephemeris,almanac,position:3000,time:0.00001";
            s.commands.push_back({tool, scenario, "--root", root, "--aiding", aiding, "--until", "fix",
                                  "--seconds", kAidedSeconds});
            s.timeout = std::atof(kAidedSeconds);
          } else {
            const std::string earlier = work + "/scenario-" + id + "-earlier.xml";
            std::ofstream(earlier) << Variant(text, s.startOffset - kHotLeadS, seed, level);
            s.commands.push_back({tool, earlier, "--root", root, "--aiding",
                                  "ephemeris,almanac,position:3000,time:1.5", "--seconds", kHotPrepSeconds});
            s.commands.push_back({tool, scenario, "--root", root, "--until", "fix", "--seconds", kAidedSeconds});
            s.timeout = std::atof(kAidedSeconds);
          }
          specs.push_back(std::move(s));
        }
      }
    }
  }

  // Run them, o.jobs at a time.
  std::map<pid_t, size_t> running;
  size_t next = 0;
  while (next < specs.size() || !running.empty()) {
    while (next < specs.size() && static_cast<int>(running.size()) < o.jobs) {
      const pid_t pid = fork();
      if (pid == 0) _exit(RunSequence(specs[next]));
      if (pid > 0) running[pid] = next;
      ++next;
    }
    int st = 0;
    const pid_t done = waitpid(-1, &st, 0);
    if (done <= 0) break;
    running.erase(done);
  }

  // The table.
  std::printf("time to first fix on %s: %d seeds x %d start times (virtual clock)\n", o.scenario.c_str(),
              o.seeds, o.starts);
  std::printf("%-8s %-7s %7s %9s %9s %22s %17s %17s %21s  %s\n", "start", "C/N0", "fixed", "TTFF med",
              "worst", "limit / target", "horiz med/worst", "vert med/worst", "clock med/worst us",
              "median vs target");
  for (const std::string& kind : o.kinds) {
    for (const std::string& level : o.levels) {
      std::vector<double> ttff, horizontal, vertical, clock, limits;
      int runs = 0, fixedRuns = 0;
      double timeout = 0;
      for (const TRunSpec& s : specs) {
        if (s.kind != kind || s.level != level) continue;
        ++runs;
        TResult r;
        if (s.kind == "unaided") limits.push_back(s.limit);
        timeout = s.timeout;
        if (!ParseRun(s.output, &r)) {
          ttff.push_back(INFINITY);
          continue;
        }
        ++fixedRuns;
        ttff.push_back(r.ttff);
        horizontal.push_back(r.horizontal);
        vertical.push_back(r.vertical);
        clock.push_back(std::fabs(r.clock) * 1e6);
      }
      if (runs == 0) continue;
      // Beside the figures: the physical limit (unaided: median and worst over the runs, the
      // target being the median limit + the margin) or, for the aided starts, "-", and the target.
      char target[48];
      double targetS = 0;
      if (kind == "unaided") {
        const double limit = Median(limits);
        targetS = limit + kUnaidedMarginS;
        std::snprintf(target, sizeof target, "%.2f/%.2f / %.2f", limit, Worst(limits), targetS);
      } else {
        targetS = kind == "coarse" ? 3.0 : kind == "fine" ? 1.5 : 1.0;
        std::snprintf(target, sizeof target, "- / %.1f", targetS);
      }
      char fixed[32];
      std::snprintf(fixed, sizeof fixed, "%d/%d", fixedRuns, runs);
      const std::string cn0 = level == "spread" ? "25..45" : level;
      const double median = Median(ttff);
      std::printf("%-8s %-7s %7s %9s %9s %22s %17s %17s %21s  %s\n", kind.c_str(), cn0.c_str(), fixed,
                  Seconds(median, timeout).c_str(), Seconds(Worst(ttff), timeout).c_str(), target,
                  Pair(Median(horizontal), Worst(horizontal), 8).c_str(),
                  Pair(Median(vertical), Worst(vertical), 8).c_str(), Pair(Median(clock), Worst(clock), 10).c_str(),
                  Verdict(median, targetS).c_str());
    }
  }
  std::printf("limit: unaided, seconds until four healthy satellites in view have delivered subframes 1, 2 and 3\n"
              "       whole (median/worst over the runs), the target being the median + %.0f s; \"-\" for the aided\n"
              "       starts, whose targets are fixed\n",
              kUnaidedMarginS);
  if (o.keep) {
    std::printf("runs kept in %s (run-N.txt is the output of scenario-N.xml)\n", work.c_str());
  }
  std::fflush(stdout);
  std::error_code ignored;
  if (!o.keep) std::filesystem::remove_all(work, ignored);
  return 0;
}
