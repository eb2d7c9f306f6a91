// Helpers of the end-to-end tests: child processes (the daemon, the scenario tool) with a pipe
// on their standard input and output, reading their output lines with a wall-time limit, and
// the GGA sentences among them.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

inline constexpr const char* kScenario = SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml";
using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A bundled scenario's text (the open-sky one unless named) with another noise seed and start
// (s of its GPS week), its data files named by absolute paths so that a copy anywhere reads it.
inline std::string ScenarioVariantText(int seed, int start, const char* scenario = kScenario) {
  std::ifstream in(scenario);
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  text = std::regex_replace(text, std::regex("seed=\"[0-9]+\""), "seed=\"" + std::to_string(seed) + "\"");
  text = std::regex_replace(text, std::regex("<start week=\"2190\" seconds=\"[0-9.]+\""),
                            "<start week=\"2190\" seconds=\"" + std::to_string(start) + "\"");
  text = std::regex_replace(text, std::regex("<track file=\"([^/\"]+)\""),
                            "<track file=\"" SORVANE_SOURCE_DIR "/data/scenarios/$1\"");
  return std::regex_replace(text, std::regex("file=\"\\.\\./"), "file=\"" SORVANE_SOURCE_DIR "/data/");
}

// Nearest-rank percentile (p in 0..1): the smallest value with at least p of them at or below it.
inline double NearestRank(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Seconds of the day of a GGA time field "hhmmss.ss"; -1 when malformed.
inline double GgaSeconds(const std::string& line) {
  const size_t comma = line.find(',');
  if (comma == std::string::npos || line.size() < comma + 7) return -1;
  const std::string t = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
  if (t.size() < 6) return -1;
  return std::stoi(t.substr(0, 2)) * 3600.0 + std::stoi(t.substr(2, 2)) * 60.0 +
         std::stod(t.substr(4));
}

// A child process with a pipe on its standard input (kept open) and one on its output.
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;

  // Waits up to limit seconds of wall time; the exit status, or -1000 after a kill.
  int Wait(double limit) {
    const Clock::time_point start = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (SecondsSince(start) > limit) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1000;
      }
      usleep(10000);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (input >= 0) close(input);
    if (output >= 0) close(output);
  }
};

inline void Start(Child* c, const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::string& errorFile) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  c->pid = fork();
  ASSERT_GE(c->pid, 0);
  if (c->pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    const int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  c->input = in[1];
  c->output = out[0];
}

// Reads lines of the child's output until done(line) says so or limit seconds of wall time
// pass; the lines read.
inline std::vector<std::string> ReadLines(Child* c, double limit, bool (*done)(const std::vector<std::string>&)) {
  std::vector<std::string> lines;
  std::string partial;
  const Clock::time_point start = Clock::now();
  while (SecondsSince(start) < limit && !done(lines)) {
    pollfd p{c->output, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(c->output, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
      std::string line = partial.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      partial.erase(0, end + 1);
    }
  }
  return lines;
}

inline std::vector<std::string> Gga(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("$GPGGA,", 0) == 0) out.push_back(l);
  }
  return out;
}

// The output lines and exit status of one scenario-tool run.
struct ToolOutput {
  std::vector<std::string> lines;
  int exit = -1;
};

// The scenario tool on each scenario side by side (each child runs its own virtual clock), the
// same options for all, each run's standard error in errorPath(i); the lines are read for up to
// wallLimitS (three times that in a sanitizer build).
template <typename ErrorPath>
std::vector<ToolOutput> RunScenarioTools(const std::vector<std::string>& scenarios,
                                         const std::vector<std::string>& options, double wallLimitS,
                                         ErrorPath errorPath) {
  std::vector<Child> tools(scenarios.size());
  for (size_t i = 0; i < scenarios.size(); ++i) {
    std::vector<std::string> argv = {SORVANE_SCENARIO_TOOL, scenarios[i]};
    argv.insert(argv.end(), options.begin(), options.end());
    Start(&tools[i], argv, {}, errorPath(i));
  }
  std::vector<ToolOutput> out(scenarios.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    readers.emplace_back([&, i] {
      out[i].lines = ReadLines(&tools[i], kSanitized ? 3 * wallLimitS : wallLimitS,
                               [](const std::vector<std::string>&) { return false; });
    });
  }
  for (std::thread& t : readers) t.join();
  for (size_t i = 0; i < scenarios.size(); ++i) out[i].exit = tools[i].Wait(60);
  return out;
}

}  // namespace e2e
