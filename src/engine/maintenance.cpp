// The maintenance thread's tile-loading request. The thread itself joins with the engine's
// lifecycle; until then a request is only logged, and the queued tiles wait for the next
// QkHeightDatabaseLoad.
#include "engine/maintenance.h"

#include "common/log.h"
#include "common/result_codes.h"
#include "tracknav/height_database.h"

namespace {

int WakeForTiles(void* engine) { return FmLoadingNewTile(static_cast<TQkAgpsData*>(engine)); }

}  // namespace

int FmLoadingNewTile(TQkAgpsData* data) {
  if (data == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "c1A");
  return EQkOk;
}

int QkMaintenanceRegisterTileLoader() { return QkHeightDatabaseSetWakeHook(WakeForTiles); }
