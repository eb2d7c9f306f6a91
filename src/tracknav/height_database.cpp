// Terrain-height lookup without a tile cache: no tile is ever cached.
#include "tracknav/height_database.h"

#include "common/result_codes.h"

int QkHeightDatabaseGet(void* database, const double position[3], s16 out[2]) {
  if (database == nullptr || position == nullptr || out == nullptr) return EQkGeneralError;
  out[0] = kQkHeightNone;
  out[1] = kQkHeightQualityNone;
  return EQkNotFound;
}
