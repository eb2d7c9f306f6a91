// The fixes' hook to the terrain-height database.
#include "position/height_lookup.h"

#include <atomic>

#include "common/result_codes.h"

namespace {
// Holds the one process-wide pointer through which height requests are forwarded to whatever
// lookup has been installed.
std::atomic<TQkHeightLookup> gHeightLookup{nullptr};
}  // namespace

int QkPositionSetHeightLookup(TQkHeightLookup lookup) {
  gHeightLookup.store(lookup);
  return EQkOk;
}

int QkPositionHeightGet(void* database, const double position[3], s16 out[2]) {
  if (database == nullptr || position == nullptr || out == nullptr) return EQkGeneralError;
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces it
  // meanwhile.
  if (const TQkHeightLookup lookup = gHeightLookup.load(); lookup != nullptr) {
    return lookup(database, position, out);
  }
  out[0] = kQkHeightNone;
  out[1] = kQkHeightQualityNone;
  return EQkNotFound;
}
