// gpsd as the NMEA consumer of the tests: a pseudo-terminal pair whose slave gpsd reads as a
// GPS device, gpsd itself on a free local port with its log in a temporary file, and
// gpspipe collecting the JSON reports gpsd makes of what is written into the master.
// Everything is started by the test and stopped by the destructor.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

class GpsdFeed {
 public:
  // Empty when gpsd and gpspipe can be run here, else what is missing.
  static std::string Missing();

  GpsdFeed() = default;
  ~GpsdFeed();
  GpsdFeed(const GpsdFeed&) = delete;
  GpsdFeed& operator=(const GpsdFeed&) = delete;

  // Starts gpsd (debug level debugLevel) on a fresh pty pair and waits until it listens.
  // False with the reason in *error.
  bool Start(int debugLevel, std::string* error);
  // Starts "gpspipe -w -n count" against the daemon and waits until gpsd has answered its
  // watch request, so that nothing written afterwards is missed.
  bool Watch(int count, std::string* error);
  // Writes bytes into the pty master, as a receiver's serial line would carry them.
  bool Write(const std::string& bytes);
  // Waits until gpspipe has ended (its count reached), enough says the lines so far suffice,
  // or timeoutMs passed; the lines so far.
  std::vector<std::string> Reports(
      int timeoutMs, const std::function<bool(const std::vector<std::string>&)>& enough = {});
  // gpsd's log so far.
  std::string Log() const;
  // The pty master (what Write writes to) and the device path gpsd reads, for a test that
  // hands the line to a program of its own.
  int MasterFd() const { return master_; }
  const std::string& DevicePath() const { return slaveName_; }

 private:
  void ReadPipe(int waitMs);
  static std::vector<std::string> Lines(const std::string& text);
  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
  int port_ = 0;
  std::string folder_;
  pid_t gpsd_ = -1;
  pid_t pipe_ = -1;
  int pipeOut_ = -1;
  bool pipeEnded_ = false;
  std::string pipeText_;
};

// Minimal readers of gpsd's JSON reports: the number or text value of key in one object
// ("lat" of a TPV), NaN or empty when absent; and the objects of the SKY report's
// "satellites" array, one string each.
double GpsdNumber(const std::string& json, const std::string& key);
std::string GpsdText(const std::string& json, const std::string& key);
std::vector<std::string> GpsdSatellites(const std::string& sky);
