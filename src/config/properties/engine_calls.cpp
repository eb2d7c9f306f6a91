// The property rows' hook to the engine's services.
#include "config/properties/engine_calls.h"

#include <atomic>

#include "common/result_codes.h"

namespace {
std::atomic<const TQkPropEngineCalls*> gEngineCalls{nullptr};
}  // namespace

int QkPropSetEngineCalls(const TQkPropEngineCalls* calls) {
  gEngineCalls.store(calls);
  return EQkOk;
}

const TQkPropEngineCalls* QkPropEngineCalls() { return gEngineCalls.load(); }
