// Shared pieces of the transport tests: a pseudo-terminal linked as a serial device under the
// temporary root, a TCP listener on 127.0.0.1, and bounded waits.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Polls cond every 5 ms for at most ms milliseconds.
// The deadline of every wait for a condition the test needs: generous, since a passing wait
// returns as soon as the condition holds and a loaded machine may take long to get there.
inline constexpr int kPatienceMs = 20000;

inline bool WaitFor(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// openpty pair whose slave is linked at a host path (e.g. <root>/dev/ttyV1).
class Pty {
 public:
  explicit Pty(const std::string& link);
  ~Pty();
  void Reopen();         // a new pair, linked at the same path
  void HangUp();         // removes the link and closes both ends
  int master() const { return master_; }
  // Reads what the master has within ms milliseconds (bounded).
  std::string ReadMaster(size_t want, int ms);
  void WriteMaster(const std::string& bytes);

 private:
  void Open();
  std::string link_;
  int master_ = -1;
  int slave_ = -1;
};

// Listening socket on 127.0.0.1 with an ephemeral port; accepts and reads on demand.
class Listener {
 public:
  Listener();
  ~Listener();
  unsigned port() const { return port_; }
  int Accept(int ms);  // the accepted descriptor, -1 on time-out
  void Close();
  static std::string ReadSome(int fd, size_t want, int ms);

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// Collects bytes handed to a data handler from other threads.
struct ByteSink {
  std::mutex lock;
  std::string bytes;
  std::atomic<int> calls{0};
  void Add(const void* data, unsigned length) {
    std::lock_guard<std::mutex> hold(lock);
    bytes.append(static_cast<const char*>(data), length);
    calls.fetch_add(1);
  }
  std::string Get() {
    std::lock_guard<std::mutex> hold(lock);
    return bytes;
  }
};
