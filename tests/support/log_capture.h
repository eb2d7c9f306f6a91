// A capture sink for the compact-log slot: tests install it to see the engine's coded lines.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

struct TQkCapturedLine {
  std::string text;
  std::string threadName;  // empty when no name was passed
  bool hadName;
};

// Installs itself as the enabled compact sink with the reporter on, control level 9, every
// module and the given flags; restores an empty log on destruction.
class LogCapture {
 public:
  explicit LogCapture(u32 flags = kQkLogInitFlags);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<TQkCapturedLine> Lines();
  // Number of captured lines that start with prefix.
  size_t Count(const std::string& prefix);
  bool Has(const std::string& text);
  void Clear();
  // Runs action (once) on the thread that logs the first line starting with prefix, before
  // the logging call returns: a test's way to act at a known point inside a long call.
  void OnFirst(const std::string& prefix, std::function<void()> action);

 private:
  static int Print(TQkLogSink* sink, const char* line, const TQkAgpsTime* time, u32 marker,
                   const char* threadName, u32 flags);
  struct Sink {
    TQkLogSink head;
    LogCapture* owner;
  };
  Sink sink_{};
  std::mutex lock_;
  std::vector<TQkCapturedLine> lines_;
  std::string triggerPrefix_;
  std::function<void()> trigger_;
};
