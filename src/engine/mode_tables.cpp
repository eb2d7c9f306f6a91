// Installed mode tables (see the header).
#include "engine/mode_tables.h"

#include <atomic>

#include "common/result_codes.h"

namespace {
// Two atomic pointers carry the mode tables: the setters store with release and the getters load
// with acquire, so a reader on another thread sees a table's contents as they stood when it was
// installed.
std::atomic<const TQkColdStartModes*> gColdStartModes{nullptr};
std::atomic<const TQkTrackModes*> gTrackModes{nullptr};
}  // namespace

int QkApiGpsSetColdStartModes(const TQkColdStartModes* modes) {
  gColdStartModes.store(modes, std::memory_order_release);
  return EQkOk;
}

int QkApiGpsSetTrackModes(const TQkTrackModes* modes) {
  gTrackModes.store(modes, std::memory_order_release);
  return EQkOk;
}

const TQkColdStartModes* QkFmColdStartModes() {
  return gColdStartModes.load(std::memory_order_acquire);
}

const TQkTrackModes* QkFmTrackModes() { return gTrackModes.load(std::memory_order_acquire); }

TQkJobHandler QkFmModeJobHandler(u32 type) {
  if (type >= kQkJobTypeCount) return nullptr;
  // The pointer is loaded once into a local, so the null check and the call slot come from the
  // same table.
  if (const TQkColdStartModes* cold = QkFmColdStartModes(); cold && cold->jobs[type]) {
    return cold->jobs[type];
  }
  if (const TQkTrackModes* track = QkFmTrackModes(); track && track->jobs[type]) {
    return track->jobs[type];
  }
  return nullptr;
}
