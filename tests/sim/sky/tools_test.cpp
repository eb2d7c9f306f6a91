// The command-line tools' answers to bad input: an error exit with the reason on stderr.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_root.h"

namespace {

struct Outcome {
  int exit = -1;
  std::string errors;
};

// Runs a tool of the build tree; skipped by the caller when the tool was not built.
Outcome RunTool(const std::string& tool, const std::string& args, const TempFolder& folder) {
  const std::string errors = folder.Path("stderr.txt");
  const std::string command = std::string(SORVANE_BINARY_DIR) + "/" + tool + " " + args +
                              " >/dev/null 2>" + errors;
  Outcome o;
  const int status = std::system(command.c_str());
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (std::FILE* f = std::fopen(errors.c_str(), "r")) {
    char buffer[4096];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    o.errors.assign(buffer, n);
    std::fclose(f);
  }
  return o;
}

bool Built(const std::string& tool) {
  return access((std::string(SORVANE_BINARY_DIR) + "/" + tool).c_str(), X_OK) == 0;
}

TEST(HwProbe, SnapLengthMustBeAWholeNumberInRange) {
  if (!Built("tools/sorvane-hw-probe")) GTEST_SKIP() << "sorvane-hw-probe not built";
  TempFolder folder;
  for (const char* bad : {"5xyz", "x", "0", "2001", "5 6"}) {
    const Outcome o = RunTool("tools/sorvane-hw-probe", bad, folder);
    EXPECT_EQ(o.exit, 2) << bad;
    EXPECT_NE(o.errors.find("usage"), std::string::npos) << bad;
  }
}

TEST(SimRequestLog, ABadScenarioNamesItsReason) {
  if (!Built("sorvane-sim-request-log")) GTEST_SKIP() << "sorvane-sim-request-log not built";
  TempFolder folder;
  const std::string scenario = folder.Path("bad.xml");
  std::FILE* f = std::fopen(scenario.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("<scenario>\n<nonsense/>\n</scenario>\n", f);
  std::fclose(f);
  const Outcome o = RunTool("sorvane-sim-request-log", scenario, folder);
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.errors.find("bad.xml:2: unknown element: nonsense"), std::string::npos) << o.errors;
}

}  // namespace

namespace {

// A fuzz target that crashes leaves its reproducer where the run says, after the run.
TEST(RunFuzz, KeepsTheCrashInputOfAFailedTarget) {
  TempFolder build;
  std::filesystem::create_directories(build.Path("fuzz"));
  const std::string target = build.Path("fuzz/fuzz_fake");
  std::FILE* f = std::fopen(target.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Writes a crash file at its artifact prefix and fails, as a crashing target does.
  std::fputs("#!/bin/sh\nfor a in \"$@\"; do case $a in -artifact_prefix=*) p=${a#*=};; esac; done\n"
             "printf boom > \"${p}crash-1\"\nexit 1\n", f);
  std::fclose(f);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  TempFolder out;
  const std::string command = std::string(SORVANE_SOURCE_DIR) + "/scripts/run-fuzz " +
                              build.Path() + " 1 >" + out.Path("log.txt") + " 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  int crashes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(build.Path("fuzz-artifacts")))
    crashes += e.path().filename() == "fake-crash-1" ? 1 : 0;
  EXPECT_EQ(crashes, 1);
  // The committed corpus folder the run made for the fake target is its own to remove.
  std::filesystem::remove_all(std::string(SORVANE_SOURCE_DIR) + "/fuzz/corpus/fake");
}

}  // namespace
