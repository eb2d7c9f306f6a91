// End to end: the daemon binary on the simulated receiver in a temporary root, on the virtual
// clock, read through its standard output; and the scenario tool's contract.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kScenario = SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml";
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of the day of a GGA time field "hhmmss.ss"; -1 when malformed.
double GgaSeconds(const std::string& line) {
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

void Start(Child* c, const std::vector<std::string>& argv, const std::vector<std::string>& env,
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
std::vector<std::string> ReadLines(Child* c, double limit, bool (*done)(const std::vector<std::string>&)) {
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

std::vector<std::string> Gga(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("$GPGGA,", 0) == 0) out.push_back(l);
  }
  return out;
}

int ReadStatus(const std::string& root) {
  std::ifstream in(root + "/data/qk/online/stasync", std::ios::binary);
  int value = -1;
  in.read(reinterpret_cast<char*>(&value), sizeof value);
  return in ? value : -1;
}

// The daemon on the open-sky scenario: a GGA a second for 60 virtual seconds, in well under
// the wall time the same minute would take, and an orderly stop on SIGTERM.
TEST(DaemonE2E, SixtyVirtualSecondsThenSigtermStopsWithExitZeroAndTheStoppedStatus) {
  TempFolder root;
  std::filesystem::create_directories(root.Path("system/etc"));
  std::filesystem::copy_file(SORVANE_SOURCE_DIR "/data/SorvaneEngine.xml",
                             root.Path("system/etc/SorvaneEngine.xml"));
  Child daemon;
  const Clock::time_point start = Clock::now();
  Start(&daemon, {SORVANE_DAEMON},
        {"SORVANE_ROOT=" + root.Path(), "SORVANE_CLOCK=virtual", "SORVANE_DRIVER=sim",
         std::string("SORVANE_SCENARIO=") + kScenario},
        root.Path("stderr.txt"));
  // Standard input at its end from the start, as for a daemon started without a terminal:
  // the commands end, the engine runs on.
  close(daemon.input);
  daemon.input = -1;
  const std::vector<std::string> lines = ReadLines(&daemon, 120, [](const std::vector<std::string>& l) {
    const std::vector<std::string> gga = Gga(l);
    return gga.size() >= 2 && GgaSeconds(gga.back()) - GgaSeconds(gga.front()) >= 60.0;
  });
  const double wall = SecondsSince(start);
  const std::vector<std::string> gga = Gga(lines);
  ASSERT_GE(gga.size(), 2u) << "no NMEA from the daemon";
  EXPECT_GE(GgaSeconds(gga.back()) - GgaSeconds(gga.front()), 60.0);
  EXPECT_GE(gga.size(), 60u) << "one GGA a second";
  if (!kSanitized) {
    EXPECT_LT(wall, 20.0) << "60 virtual seconds took " << wall << " s";
  }
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(120), 0);
  EXPECT_EQ(ReadStatus(root.Path()), 1005);
}

// The scenario tool: 30 virtual seconds and its summary line; a --until that is not met gives
// 1 and a bad command line 2.
TEST(ScenarioTool, RunsTheAskedSecondsAndPrintsItsSummary) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* summary;  // start of the summary line; null: no summary expected
  };
  const std::vector<Case> cases = {
      {{kScenario, "--seconds", "30"}, 0, "summary: 30.0 s, "},
      {{kScenario, "--seconds", "3", "--until", "status:NO-SUCH-TEXT"}, 1, "summary: 3.0 s, "},
      {{kScenario, "--until", "sometime"}, 2, nullptr},
      {{"/nonexistent/scenario.xml"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    TempFolder scratch;
    std::vector<std::string> argv = {SORVANE_SCENARIO_TOOL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Child tool;
    Start(&tool, argv, {}, scratch.Path("stderr.txt"));
    const std::vector<std::string> lines =
        ReadLines(&tool, 120, [](const std::vector<std::string>&) { return false; });
    const std::string what = c.arguments.back();
    EXPECT_EQ(tool.Wait(120), c.status) << what;
    std::string summary;
    for (const std::string& l : lines) {
      if (l.rfind("summary: ", 0) == 0) summary = l;
    }
    if (c.summary == nullptr) {
      EXPECT_EQ(summary, "") << what;
      continue;
    }
    EXPECT_EQ(summary.rfind(c.summary, 0), 0u) << what << ": " << summary;
    for (const char* part : {" events, ", " fixes, ", "engine clock error "}) {
      EXPECT_NE(summary.find(part), std::string::npos) << what << ": " << summary;
    }
  }
}

}  // namespace
