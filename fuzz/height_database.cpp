// Feeds arbitrary bytes to the terrain-height database as a "HiMap.db" file (create, lookups
// over the file's own grid, a maintenance load) and straight to the JPEG tile decoder. The
// file goes to a scratch path of this process; each lookup must end in a result code.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/result_codes.h"
#include "tracknav/height_database.h"
#include "tracknav/jpeg_decoder.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 18) return 0;
  static char path[64];
  if (path[0] == '\0') std::snprintf(path, sizeof path, "/tmp/sorvane-fuzz-himap-%d.db", getpid());

  // The decoder alone, on a buffer of exactly the input's size, as a 16 x 16 tile.
  std::vector<u8> stream(data, data + size);
  u8 image[16 * 16];
  u8** rows = nullptr;
  Check(QkJpegAllocArray(16, 8, &rows) == EQkOk);
  u32 written = 0;
  const int decoded = QkJpegDecompressFromBuff(size ? stream.data() : image, static_cast<u32>(size),
                                               16, 16, image, sizeof image, rows, 8, &written);
  Check(decoded == EQkOk || decoded == EQkInvalidData || decoded == EQkInvalidArgument);
  Check(written <= sizeof image);
  Check(QkJpegFreeArray(&rows) == EQkOk);

  if (!FuzzWriteFile(path, data, size)) return 0;
  TQkHeightDatabase* db = nullptr;
  if (QkHeightDatabaseCreate(&db, path) == EQkOk) {
    Check(db != nullptr);
    // Tiles of the file's first sectors, near their edges so prefetch is queued and loaded.
    int n = 0;
    for (u16 k = 0; k < db->sectorCount && k < 3; ++k) {
      const TQkHeightSector& s = db->sectorIndex[k];
      for (int t = 0; t < 4; ++t) {
        const double p[3] = {
            s.sectorLat * db->sectorSizeLat - 90.0 + ((t & 1) + 0.1) * db->tileSizeLat,
            s.sectorLon * db->sectorSizeLon - 180.0 + ((t >> 1) + 0.9) * db->tileSizeLon, 0};
        s16 out[2] = {0, 0};
        const int rc = QkHeightDatabaseGet(db, p, out);
        Check(rc <= 0);
        if (rc != EQkOk) Check(out[0] == kQkHeightNone && out[1] == kQkHeightQualityNone);
        if (++n % 3 == 0) Check(QkHeightDatabaseLoad(db) <= 0);
      }
    }
    Check(QkHeightDatabaseDestroy(&db) == EQkOk && db == nullptr);
  } else {
    Check(db == nullptr);
  }
  std::remove(path);
  return 0;
}
