// A daemon run inside the test process: the bundled configuration with its NMEA protocol on a
// CALLBACK interface instead of standard input and output, on a fresh temporary root, over the
// simulated driver, on the process virtual clock (the test's thread is the daemon's thread).
// Each test adds what it does before the start and at each tick of the wait loop.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/temp_root.h"

struct TQkAgpsData;

class DaemonRun : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes system/etc/SorvaneEngine.xml under the root (with edit applied to the text).
  void WriteConfiguration(const std::function<void(std::string&)>& edit = nullptr);
  // Writes the 4-byte status value (or raw bytes) under the root.
  void WriteStatus(s32 value);
  void WriteStatusBytes(const std::string& bytes);
  // The status value; -1 when the file is missing or not 4 bytes.
  s32 ReadStatus();
  // Runs the daemon; beforeStart's result goes to the daemon (negative: no start); tick is called after every 0.5 s of virtual time (non-zero ends the
  // wait). The run's exit status.
  int Run(const std::function<int(TQkAgpsData*, double seconds)>& tick,
          const std::function<int(TQkAgpsData*)>& beforeStart = nullptr);
  // Hands one line to the NMEA protocol as if it came in on its interface.
  void Incoming(TQkAgpsData* data, const std::string& line);
  // NMEA lines written so far.
  std::vector<std::string> Nmea();
  // Virtual seconds since the run started.
  double Seconds() const;
  std::string Host(const std::string& handsetPath) const { return root_->Host(handsetPath); }

  std::unique_ptr<TempRoot> root_;
  s64 startNs_ = 0;
};
