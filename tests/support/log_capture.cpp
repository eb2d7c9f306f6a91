// Capture sink of the compact-log slot.
#include "support/log_capture.h"

// Captures the engine's compact log lines for a test by holding the log control's compact slot for
// as long as the object lives. The logging thread enters Print, which stores the line under the
// lock, and the test thread gets copies or counts under that same lock. An action armed through
// OnFirst is fired from Print on the logging thread.
LogCapture::LogCapture(u32 flags) {
  sink_.head.print.compact = &LogCapture::Print;
  sink_.head.flags.store(kQkLogSinkEnabled);
  sink_.owner = this;
  TQkLogControl* c = QkLogControlPtr();
  c->level.store(QKLOG_DEBUG5);
  c->moduleFilter.store(0xFFFFFFFFu);
  c->flags.store(flags);
  // A compact sink QkLogInit made is released, not leaked (capture sinks have no Stop).
  TQkLogSink* previous = c->compactSink.exchange(&sink_.head);
  if (previous != nullptr && previous->stop != nullptr) previous->stop(previous);
  c->compactReporterOn.store(1);
}

LogCapture::~LogCapture() {
  TQkLogControl* c = QkLogControlPtr();
  // The slot is emptied before the wait, so the wait only has to cover prints already under way,
  // which still use the lock and the lines.
  c->compactReporterOn.store(0);
  c->compactSink.store(nullptr);
  // An engine thread may be inside Print right now (a job still running when the test ends).
  QkLogWaitForPrints();
}

int LogCapture::Print(TQkLogSink* sink, const char* line, const TQkAgpsTime*, u32,
                      const char* threadName, u32) {
  // The cast holds because head is the first member of Sink.
  LogCapture* self = reinterpret_cast<Sink*>(sink)->owner;
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    self->lines_.push_back({line, threadName != nullptr ? threadName : "", threadName != nullptr});
    if (self->trigger_ && std::string(line).rfind(self->triggerPrefix_, 0) == 0) {
      // Taken out under the lock but run after its release, since the action may call Lines or
      // Count, which lock the same non-recursive mutex.
      action = std::move(self->trigger_);
      self->trigger_ = nullptr;
    }
  }
  if (action) action();
  return 0;
}

void LogCapture::OnFirst(const std::string& prefix, std::function<void()> action) {
  std::lock_guard<std::mutex> hold(lock_);
  triggerPrefix_ = prefix;
  trigger_ = std::move(action);
}

std::vector<TQkCapturedLine> LogCapture::Lines() {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

size_t LogCapture::Count(const std::string& prefix) {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool LogCapture::Has(const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& l : lines_) {
    if (l.text == text) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.clear();
}
