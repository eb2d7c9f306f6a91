// End to end: the engine's NMEA on a serial line read by gpsd. The scenario tool runs the
// engine (aided start, ten minutes of virtual time) with its NMEA protocol on a SERIAL
// interface whose device is a pseudo-terminal; the test carries what comes out of it to the
// line gpsd reads, as a cable would. gpsd has to report a 3-D fix near the scenario's position,
// the satellites used, and reject no sentence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "support/gpsd_feed.h"
#include "support/temp_root.h"

namespace {

using namespace e2e;

constexpr double kLatitudeDeg = 46.5197;  // open-sky.xml's receiver
constexpr double kLongitudeDeg = 6.6323;
constexpr double kEarthRadiusM = 6371000.0;
constexpr double kPi = 3.14159265358979323846;

// The bundled configuration with its NMEA protocol on serial port 101 (<root>/dev/ttyV1).
bool WriteSerialConfiguration(const TempFolder& root) {
  std::ifstream in(SORVANE_SOURCE_DIR "/data/SorvaneEngine.xml");
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  const std::string from = "<INTERFACE NAME=\"STDOUT\" TYPE=\"STDIO\"/>";
  const size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(),
               "<INTERFACE NAME=\"STDOUT\" TYPE=\"SERIAL\"><PROPERTY NAME=\"PortNumber\" VALUE=\"101\"/></INTERFACE>");
  std::filesystem::create_directories(root.Path("system/etc"));
  std::ofstream out(root.Path("system/etc/SorvaneEngine.xml"));
  out << text;
  return static_cast<bool>(out);
}

double HorizontalM(double latDeg, double lonDeg) {
  const double north = (latDeg - kLatitudeDeg) * kPi / 180.0 * kEarthRadiusM;
  const double east = (lonDeg - kLongitudeDeg) * kPi / 180.0 * kEarthRadiusM * std::cos(kLatitudeDeg * kPi / 180.0);
  return std::hypot(north, east);
}

TEST(GpsdSerial, TenVirtualMinutesGiveAThreeDimensionalFixTheSatellitesAndNoRejectedSentence) {
  const std::string missing = GpsdFeed::Missing();
  if (!missing.empty()) GTEST_SKIP() << "gpsd check skipped: " << missing;
  GpsdFeed feed;
  std::string error;
  ASSERT_TRUE(feed.Start(2, &error)) << error;
  ASSERT_TRUE(feed.Watch(100000, &error)) << error;

  TempFolder root;
  ASSERT_TRUE(WriteSerialConfiguration(root));
  int master = -1, slave = -1;
  char slaveName[128] = {};
  ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
  std::filesystem::create_directories(root.Path("dev"));
  std::filesystem::create_symlink(slaveName, root.Path("dev/ttyV1"));

  // The cable: the engine's line into gpsd's.
  std::atomic<bool> stop{false};
  std::atomic<long> carried{0};
  std::thread cable([&] {
    char buffer[4096];
    while (!stop.load()) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) continue;
      feed.Write(std::string(buffer, static_cast<size_t>(n)));
      carried += n;
    }
  });

  Child tool;
  Start(&tool,
        {SORVANE_SCENARIO_TOOL, kScenario, "--root", root.Path(), "--aiding",
         "ephemeris,almanac,position:3000,time:1.5", "--seconds", "600"},
        {}, root.Path("stderr.txt"));
  ReadLines(&tool, kSanitized ? 3600 : 1200, [](const std::vector<std::string>&) { return false; });
  EXPECT_EQ(tool.Wait(120), 0);
  // gpsd reads the line in real time and may lag behind the virtual-clock run on a loaded
  // machine: take its reports until they stop coming (3 s without a new one, 120 s at most).
  std::vector<std::string> reports;
  for (int slice = 0; slice < 40; ++slice) {
    const size_t before = reports.size();
    reports = feed.Reports(3000);
    if (slice > 0 && reports.size() == before) break;
  }
  stop = true;
  cable.join();
  close(master);
  close(slave);
  ASSERT_GT(carried.load(), 0) << "nothing came out of the serial line";

  bool threeD = false, skyUsed = false;
  double worst = 0;
  int fixes = 0;
  for (const std::string& r : reports) {
    if (GpsdText(r, "class") == "TPV" && GpsdNumber(r, "mode") == 3) {
      threeD = true;
      ++fixes;
      worst = std::max(worst, HorizontalM(GpsdNumber(r, "lat"), GpsdNumber(r, "lon")));
    }
    if (GpsdText(r, "class") == "SKY") {
      int used = 0;
      for (const std::string& s : GpsdSatellites(r)) used += s.find("\"used\":true") != std::string::npos ? 1 : 0;
      skyUsed = skyUsed || used >= 4;
    }
  }
  EXPECT_TRUE(threeD) << "gpsd reported no 3-D fix";
  EXPECT_GT(fixes, 300) << "3-D fixes over ten virtual minutes";
  EXPECT_LE(worst, 30.0) << "the farthest 3-D fix from the scenario's position, m";
  EXPECT_TRUE(skyUsed) << "no SKY report with 4 or more satellites used";
  const std::string log = feed.Log();
  std::printf("gpsd: %d 3-D fixes, farthest %.1f m, %zu bytes of log\n", fixes, worst, log.size());
  for (const char* rejected : {"checksum", "rejected", "malformed"}) {
    EXPECT_EQ(log.find(rejected), std::string::npos) << "gpsd: " << rejected;
  }
}

}  // namespace
