// The terrain-height database over "HiMap.db".
//
// File layout after the 16-byte tagged header (multi-byte fields in the header's byte order):
//   u8 tilesPerSectorLon, tilesPerSectorLat; u16 cellsPerTileLon, cellsPerTileLat;
//   u8 cellSizeLon, cellSizeLat (arc-seconds); u32 sectorIndexOffset, tileIndexBase,
//   tileDataBase; u16 cookieCount, cookieCount x u16 sizes, the cookie bytes.
//   Sector index: u16 count, sorted entries {u8 lat, u8 lon, u16 tileCount, u32 offset}.
//   Tile index (tileIndexBase + offset): sorted {u8 lat, u8 lon, u16 flags, u32 offset}.
//   Tile data (tileDataBase + offset): raw s16 little-endian at [c * rows + r], or s16 scale,
//   s16 offset and the rest of a JPEG stream whose start is the tile's cookie.
#include "tracknav/height_database.h"

#include <cmath>
#include <cstring>
#include <new>

#include "common/file.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/os/os_math.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "config/aiding/agps_file.h"
#include "tracknav/jpeg_decoder.h"

namespace {

constexpr u32 kModule = kQkLogModuleUtil;  // log module 0: the terrain-height database
constexpr u32 kMaxCellsPerTile = 256;      // a cell within a tile is a byte
constexpr u32 kMaxSectorsPerAxis = 256;    // a sector key is a byte
constexpr u32 kNoZone = 0xFFFFFFFFu;       // no prefetch zone requested from the slot yet
constexpr u8 kNoTile = 0xFF;               // never a tile key: tiles per sector are <= 255
constexpr double kEmptyQueue = 1e-9;
constexpr u32 kMaxSeek = 0x7FFFFFFFu;

std::atomic<TQkHeightDatabaseWakeHook> gHeightDatabaseWake{nullptr};

// Sector, tile and cell of a position: the nearest node, moved into a non-negative range.
struct TGridKey {
  u8 sectorLat, sectorLon;
  u8 tileLat, tileLon;
  u8 row, col;
};

bool ToByte(double v, u8* out) {
  if (!(v >= 0.0 && v < 256.0)) return false;
  *out = static_cast<u8>(v);
  return true;
}

// a = floor(lat / cellLat + 0.5) x cellLat + 90 + cellLat / 2 (and likewise b for longitude):
// the half cell keeps the node away from every boundary the floors below cut at.
bool GridKeyOf(const TQkHeightDatabase* db, double lat, double lon, TGridKey* key) {
  const double a = QkMathFloor(lat / db->cellLat + 0.5) * db->cellLat + 90.0 + 0.5 * db->cellLat;
  const double b = QkMathFloor(lon / db->cellLon + 0.5) * db->cellLon + 180.0 + 0.5 * db->cellLon;
  if (!(a >= 0.0) || !(b >= 0.0)) return false;
  return ToByte(QkMathFloor(a / db->sectorSizeLat), &key->sectorLat) &&
         ToByte(QkMathFloor(b / db->sectorSizeLon), &key->sectorLon) &&
         ToByte(QkMathFloor(QkMathMod(a, db->sectorSizeLat) / db->tileSizeLat), &key->tileLat) &&
         ToByte(QkMathFloor(QkMathMod(b, db->sectorSizeLon) / db->tileSizeLon), &key->tileLon) &&
         ToByte(QkMathFloor(QkMathMod(a, db->tileSizeLat) / db->cellLat), &key->row) &&
         ToByte(QkMathFloor(QkMathMod(b, db->tileSizeLon) / db->cellLon), &key->col);
}

bool InMissingRing(const TQkHeightDatabase* db, u8 tileLat, u8 tileLon) {
  for (const TQkHeightMissing& m : db->missing) {
    if (m.tileLat == tileLat && m.tileLon == tileLon) return true;
  }
  return false;
}

void RecordMissing(TQkHeightDatabase* db, u8 tileLat, u8 tileLon) {
  db->missing[db->missingNext] = {tileLat, tileLon};
  db->missingNext = static_cast<u16>((db->missingNext + 1) % kQkHeightMissingRing);
}

bool SectorHasKey(const TQkHeightSector* s, u8 sectorLat, u8 sectorLon) {
  return s != nullptr && s->sectorLat == sectorLat && s->sectorLon == sectorLon;
}

// Slot in use holding tile (tileLat, tileLon) of sector; -1 when none. A slot whose last load
// failed has no sector and matches nothing.
int CachedSlot(const TQkHeightDatabase* db, const TQkHeightSector* sector, u8 tileLat,
               u8 tileLon) {
  for (int i = 0; i < db->slotsUsed && i < kQkHeightSlots; ++i) {
    if (db->slotSector[i] != nullptr && db->slotSector[i] == sector &&
        db->slotKey[i].tileLat == tileLat && db->slotKey[i].tileLon == tileLon) {
      return i;
    }
  }
  return -1;
}

bool QueueEntryEmpty(const TQkHeightQueued& q) {
  return std::fabs(q.lat) < kEmptyQueue && std::fabs(q.lon) < kEmptyQueue;
}

int LessKey(u8 lat1, u8 lon1, u8 lat2, u8 lon2) {
  const int k1 = lat1 * 256 + lon1;
  const int k2 = lat2 * 256 + lon2;
  return k1 < k2 ? -1 : (k1 > k2 ? 1 : 0);
}

// Field readers in the descriptor's byte order.
int ReadByte(TQkBinaryDataFile* d, u8* v) { return QkBinaryDataFileReadByte(d, v); }
int ReadWord(TQkBinaryDataFile* d, u16* v) { return QkBinaryDataFileReadWord(d, v); }
int ReadLong(TQkBinaryDataFile* d, u32* v) { return QkBinaryDataFileReadLong(d, v); }

int Seek(TQkBinaryDataFile* d, u64 offset) {
  if (offset > kMaxSeek) return EQkOutOfBounds;
  return QkBinaryDataFileSeek(d->file, static_cast<s32>(offset), 0) == EQkOk ? EQkOk
                                                                             : EQkEndOfFile;
}

// Opens the file and checks its whole header: "QK", a byte order, tag "HGDB", version 001,
// four zero bytes and the end byte. The stream is left after the header.
int OpenTagged(const char* path, TQkBinaryDataFile* d) {
  std::memset(d, 0, sizeof *d);
  int rc = QkBinaryDataFileOpen(d, path, "HGDB", 0);
  if (rc != EQkOk) return rc;
  u8 raw[16] = {};
  if (QkBinaryDataFileSeek(d->file, 0, 0) != EQkOk ||
      QkFileRead(raw, 1, sizeof raw, d->file) != sizeof raw) {
    QkBinaryDataFileClose(d);
    return EQkBadConfiguration;
  }
  const bool tag = std::memcmp(d->tag, "HGDB", 4) == 0;
  const bool fixed = raw[11] == 0 && raw[12] == 0 && raw[13] == 0 && raw[14] == 0 &&
                     raw[15] == 0x1A;
  if (!tag || d->version != 1 || !fixed) {
    QkBinaryDataFileClose(d);
    return EQkBadConfiguration;
  }
  return EQkOk;
}

int AllocateHandle(TQkHeightDatabase** db) {
  void* block = nullptr;
  int rc = QkMemoryAllocate(&block, sizeof(TQkHeightDatabase), "HeightDB", "global");
  if (rc != EQkOk) return rc;
  *db = new (block) TQkHeightDatabase{};
  return EQkOk;
}

template <typename T>
int FreeIfSet(T** block) {
  if (*block == nullptr) return EQkOk;
  return QkMemoryFree(block);
}

// The grid must be usable: cells of at least one arc-second, at most 256 cells per tile (a
// cell is a byte), at least one tile per sector, and sector keys that fit a byte.
bool GridUsable(const TQkHeightDatabase* db) {
  if (db->cellSizeLat == 0 || db->cellSizeLon == 0) return false;
  if (db->cellsPerTileLat == 0 || db->cellsPerTileLon == 0) return false;
  if (db->cellsPerTileLat > kMaxCellsPerTile || db->cellsPerTileLon > kMaxCellsPerTile) {
    return false;
  }
  if (db->tilesPerSectorLat == 0 || db->tilesPerSectorLon == 0) return false;
  return (180.0 + db->cellLat) / db->sectorSizeLat < kMaxSectorsPerAxis &&
         (360.0 + db->cellLon) / db->sectorSizeLon < kMaxSectorsPerAxis;
}

void DeriveSizes(TQkHeightDatabase* db) {
  db->cellLat = db->cellSizeLat / 3600.0;
  db->tileSizeLat = db->cellLat * db->cellsPerTileLat;
  db->sectorSizeLat = db->tileSizeLat * db->tilesPerSectorLat;
  db->cellLon = db->cellSizeLon / 3600.0;
  db->tileSizeLon = db->cellLon * db->cellsPerTileLon;
  db->sectorSizeLon = db->tileSizeLon * db->tilesPerSectorLon;
}

int ReadGrid(TQkBinaryDataFile* d, TQkHeightDatabase* db) {
  int rc = ReadByte(d, &db->tilesPerSectorLon);
  if (rc == EQkOk) rc = ReadByte(d, &db->tilesPerSectorLat);
  if (rc == EQkOk) rc = ReadWord(d, &db->cellsPerTileLon);
  if (rc == EQkOk) rc = ReadWord(d, &db->cellsPerTileLat);
  if (rc == EQkOk) rc = ReadByte(d, &db->cellSizeLon);
  if (rc == EQkOk) rc = ReadByte(d, &db->cellSizeLat);
  if (rc == EQkOk) rc = ReadLong(d, &db->sectorIndexOffset);
  if (rc == EQkOk) rc = ReadLong(d, &db->tileIndexBase);
  if (rc == EQkOk) rc = ReadLong(d, &db->tileDataBase);
  return rc;
}

// Cookie table and bytes: every cookie has at least its two type bytes, and together they
// fit in the file (so a garbage count cannot ask for a huge block).
int ReadCookies(TQkBinaryDataFile* d, TQkHeightDatabase* db, u32 fileSize) {
  int rc = ReadWord(d, &db->cookieCount);
  if (rc != EQkOk) return rc;
  if (db->cookieCount == 0) return EQkInvalidData;
  rc = QkMemoryAllocate(&db->cookies, db->cookieCount * sizeof(TQkHeightCookie), "Cookies",
                        "global");
  if (rc != EQkOk) return rc;
  u64 total = 0;
  for (u16 i = 0; i < db->cookieCount; ++i) {
    rc = ReadWord(d, &db->cookies[i].size);
    if (rc != EQkOk) return rc;
    if (db->cookies[i].size < 2) return EQkInvalidData;
    total += db->cookies[i].size;
  }
  if (total > fileSize) return EQkInvalidData;
  rc = QkMemoryAllocate(&db->cookieData, static_cast<u32>(total), "CookiesData", "global");
  if (rc != EQkOk) return rc;
  u8* next = db->cookieData;
  for (u16 i = 0; i < db->cookieCount; ++i) {
    db->cookies[i].bytes = next;
    if (QkFileRead(next, 1, db->cookies[i].size, d->file) != db->cookies[i].size) {
      return EQkEndOfFile;
    }
    next += db->cookies[i].size;
  }
  return EQkOk;
}

int ReadSectorIndex(TQkBinaryDataFile* d, TQkHeightDatabase* db, u32 fileSize) {
  int rc = Seek(d, db->sectorIndexOffset);
  if (rc == EQkOk) rc = ReadWord(d, &db->sectorCount);
  if (rc != EQkOk) return rc;
  if (db->sectorCount == 0) return EQkOk;
  if (static_cast<u64>(db->sectorIndexOffset) + 2 + 8ull * db->sectorCount > fileSize) {
    return EQkEndOfFile;
  }
  rc = QkMemoryAllocate(&db->sectorIndex, db->sectorCount * sizeof(TQkHeightSector),
                        "RootIndex", "global");
  if (rc != EQkOk) return rc;
  for (u16 i = 0; i < db->sectorCount; ++i) {
    TQkHeightSector& s = db->sectorIndex[i];
    rc = ReadByte(d, &s.sectorLat);
    if (rc == EQkOk) rc = ReadByte(d, &s.sectorLon);
    if (rc == EQkOk) rc = ReadWord(d, &s.tileCount);
    if (rc == EQkOk) rc = ReadLong(d, &s.tileIndexOffset);
    if (rc != EQkOk) return rc;
    // The walks stop early at the first key past the one sought: the order must hold.
    if (i > 0) {
      const TQkHeightSector& p = db->sectorIndex[i - 1];
      if (LessKey(p.sectorLat, p.sectorLon, s.sectorLat, s.sectorLon) >= 0) return EQkInvalidData;
    }
  }
  return EQkOk;
}

int Fail(TQkHeightDatabase** db, TQkBinaryDataFile* d, int rc) {
  if (d->file != nullptr) QkBinaryDataFileClose(d);
  QkHeightDatabaseDestroy(db);
  return rc;
}

// Slot for the next tile: the next free one, else the one after the newest in rotation,
// never the current nor the newest.
u16 ChooseSlot(const TQkHeightDatabase* db) {
  if (db->slotsUsed < kQkHeightSlots) return db->slotsUsed;
  u16 slot = static_cast<u16>((db->newestSlot + 1) % kQkHeightSlots);
  while (slot == db->currentSlot || slot == db->newestSlot) {
    slot = static_cast<u16>((slot + 1) % kQkHeightSlots);
  }
  return slot;
}

// Walks the sorted tile index of sector for (tileLat, tileLon): 0 and the entry, -9 when it is
// not listed, -35 for an index out of order, or the read code.
int FindTileEntry(TQkBinaryDataFile* d, const TQkHeightDatabase* db,
                  const TQkHeightSector* sector, u8 tileLat, u8 tileLon, TQkHeightTileKey* out) {
  int rc = Seek(d, static_cast<u64>(db->tileIndexBase) + sector->tileIndexOffset);
  if (rc != EQkOk) return rc;
  TQkHeightTileKey previous{};
  for (u32 i = 0; i < sector->tileCount; ++i) {
    TQkHeightTileKey e{};
    rc = ReadByte(d, &e.tileLat);
    if (rc == EQkOk) rc = ReadByte(d, &e.tileLon);
    if (rc == EQkOk) rc = ReadWord(d, &e.flags);
    if (rc == EQkOk) rc = ReadLong(d, &e.offset);
    if (rc != EQkOk) return rc;
    if (i > 0 && LessKey(previous.tileLat, previous.tileLon, e.tileLat, e.tileLon) >= 0) {
      return EQkInvalidData;
    }
    const int order = LessKey(e.tileLat, e.tileLon, tileLat, tileLon);
    if (order == 0) {
      *out = e;
      out->edgeZone = kNoZone;
      return EQkOk;
    }
    if (order > 0) return EQkNotFound;
    previous = e;
  }
  return EQkNotFound;
}

// The slot's sample buffer must hold `bytes`: kept when large enough, else replaced.
int EnsureTileBuffer(TQkHeightTileData* data, u32 bytes) {
  if (data->samples != nullptr && data->capacity < bytes) {
    QkMemoryFree(&data->samples);
    data->capacity = 0;
  }
  if (data->samples == nullptr) {
    int rc = QkMemoryAllocate(&data->samples, bytes, "TileData", "global");
    if (rc != EQkOk) return rc;
    data->capacity = bytes;
  }
  return QkMemoryClear(data->samples, bytes);
}

// Raw tile: cells little-endian s16 values, converted in place; a short tile is refused
// rather than answered with zero heights.
int LoadRawTile(TQkBinaryDataFile* d, TQkHeightTileData* data) {
  const u32 bytes = 2 * data->cells;
  u8* raw = static_cast<u8*>(data->samples);
  if (QkFileRead(raw, 1, bytes, d->file) != bytes) return EQkEndOfFile;
  s16* samples = static_cast<s16*>(data->samples);
  for (u32 i = 0; i < data->cells; ++i) {
    const u16 v = static_cast<u16>(raw[2 * i] | (raw[2 * i + 1] << 8));
    samples[i] = static_cast<s16>(v);
  }
  data->scale = 0;
  data->offset = 0;
  return EQkOk;
}

// JPEG tile: the cookie, then the stored rest of the stream up to 0xFF 0xD9 (taken in pairs
// after the cookie), assembled in the stream buffer and decoded to one byte a cell.
int LoadJpegTile(TQkBinaryDataFile* d, TQkHeightDatabase* db, const TQkHeightCookie* cookie,
                 TQkHeightTileData* data) {
  const u32 cells = data->cells;
  if (db->jpegBuffer != nullptr && db->jpegBufferSize < cells) {
    QkMemoryFree(&db->jpegBuffer);
    db->jpegBufferSize = 0;
  }
  if (db->jpegBuffer == nullptr) {
    int rc = QkMemoryAllocate(&db->jpegBuffer, cells, "jpegBuff", "global");
    if (rc != EQkOk) return rc;
    db->jpegBufferSize = cells;
  }
  QkMemoryClear(db->jpegBuffer, db->jpegBufferSize);
  if (cookie->size >= cells) return EQkInvalidData;
  std::memcpy(db->jpegBuffer, cookie->bytes, cookie->size);
  u16 scale = 0, offset = 0;
  int rc = ReadWord(d, &scale);
  if (rc == EQkOk) rc = ReadWord(d, &offset);
  if (rc != EQkOk) return rc;
  data->scale = static_cast<s16>(scale);
  data->offset = static_cast<s16>(offset);
  const u32 room = cells - cookie->size;
  const u32 got = QkFileRead(db->jpegBuffer + cookie->size, 1, room, d->file);
  u32 length = cookie->size + (got & ~1u);
  for (u32 n = cookie->size + 2; n <= cookie->size + got; n += 2) {
    if (db->jpegBuffer[n - 2] == 0xFF && db->jpegBuffer[n - 1] == 0xD9) {
      length = n;
      break;
    }
  }
  if (db->jpegRows != nullptr && db->jpegRowsWidth != data->cols) QkJpegFreeArray(&db->jpegRows);
  if (db->jpegRows == nullptr) {
    rc = QkJpegAllocArray(data->cols, kQkHeightJpegRows, &db->jpegRows);
    if (rc != EQkOk) return rc;
    db->jpegRowsWidth = data->cols;
  }
  u32 written = 0;
  rc = QkJpegDecompressFromBuff(db->jpegBuffer, length, data->cols, data->rows,
                                static_cast<u8*>(data->samples), cells, db->jpegRows,
                                kQkHeightJpegRows, &written);
  if (rc == EQkOk && written != cells) rc = EQkInvalidData;
  return rc;
}

int LoadTileData(TQkBinaryDataFile* d, TQkHeightDatabase* db, u16 slot) {
  const TQkHeightTileKey& key = db->slotKey[slot];
  TQkHeightTileData& data = db->slotData[slot];
  data.rows = db->cellsPerTileLat;
  data.cols = db->cellsPerTileLon;
  data.cells = static_cast<u32>(data.rows) * data.cols;
  if (key.flags & kQkTileFlagConstant) return EQkOk;
  const u32 cookieIndex = key.flags >> kQkTileCookieShift;
  if (cookieIndex >= db->cookieCount) return EQkInvalidData;
  const TQkHeightCookie& cookie = db->cookies[cookieIndex];
  const s16 type = static_cast<s16>((cookie.bytes[0] << 8) | cookie.bytes[1]);
  if (type == kQkTileTypeNoData) return EQkInvalidArgument;
  if (type != kQkTileTypeRaw && type != kQkTileTypeJpeg) return EQkNotFound;
  int rc = EnsureTileBuffer(&data, type == kQkTileTypeRaw ? 2 * data.cells : data.cells);
  if (rc == EQkOk) rc = Seek(d, static_cast<u64>(db->tileDataBase) + key.offset);
  if (rc != EQkOk) return rc;
  rc = type == kQkTileTypeRaw ? LoadRawTile(d, &data) : LoadJpegTile(d, db, &cookie, &data);
  if (rc == EQkOk) data.type = type;
  return rc;
}

// Height of cell (r, c) of the current slot: steps of the lookup after the tile is cached.
int HeightFromSlot(TQkHeightDatabase* db, u8 r, u8 c, s16 result[2]) {
  const TQkHeightTileKey& key = db->slotKey[db->currentSlot];
  const TQkHeightTileData& data = db->slotData[db->currentSlot];
  const bool constant = (key.flags & kQkTileFlagConstant) != 0;
  const s16 quality = static_cast<s16>((key.flags >> kQkTileQualityShift) & 0xFF);
  if (constant) {
    result[0] = static_cast<s16>(key.offset & 0xFFFF);
    result[1] = quality;
  } else if (r < data.rows && c < data.cols) {
    result[1] = quality;
    if (data.type == kQkTileTypeJpeg) {
      const u8 sample = static_cast<const u8*>(data.samples)[data.cols * r + c];
      // 16-bit arithmetic: the stored scale and offset wrap as the format defines.
      result[0] = static_cast<s16>(static_cast<u16>(data.scale * sample + data.offset));
    } else if (data.type == kQkTileTypeRaw) {
      result[0] = static_cast<const s16*>(data.samples)[data.rows * c + r];
    } else if (data.type == kQkTileTypeNoData) {
      result[1] = kQkHeightQualityNone;
    }
  } else {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "GetHeightFromTile", "c1p,%d,%d", r, c);
    return EQkNotFound;
  }
  if (result[0] == kQkHeightNone) result[1] = kQkHeightQualityNone;
  return EQkOk;
}

int GetLocked(TQkHeightDatabase* db, const double position[3], s16 result[2]) {
  TGridKey key{};
  if (!GridKeyOf(db, position[0], position[1], &key)) return EQkNotFound;
  if (InMissingRing(db, key.tileLat, key.tileLon)) {
    if (db->loading.load() == 0) UpdateLoadingKeyList(db, position, key.row, key.col);
    return EQkNotFound;
  }
  if (!SectorHasKey(db->currentSector, key.sectorLat, key.sectorLon)) {
    const int rc = FindSectorIndex(db, key.sectorLat, key.sectorLon, &db->currentSector);
    if (rc != EQkOk) {
      RecordMissing(db, key.tileLat, key.tileLon);
      return rc;
    }
  }
  const int slot = CachedSlot(db, db->currentSector, key.tileLat, key.tileLon);
  if (slot >= 0) {
    db->currentSlot = static_cast<u16>(slot);
  } else {
    const int rc = FindTileFromSector(db, db->currentSector, key.tileLat, key.tileLon);
    if (rc != EQkOk) return rc;
    db->currentSlot = db->newestSlot;
  }
  const int rc = HeightFromSlot(db, key.row, key.col, result);
  if (rc != EQkOk) return rc;
  if (db->loading.load() == 0) UpdateLoadingKeyList(db, position, key.row, key.col);
  return EQkOk;
}

}  // namespace

namespace {

int LookupForFixes(void* database, const double position[3], s16 out[2]) {
  return QkHeightDatabaseGet(static_cast<TQkHeightDatabase*>(database), position, out);
}

}  // namespace

int QkHeightDatabaseRegisterLookup() { return QkPositionSetHeightLookup(LookupForFixes); }

int QkHeightDatabaseSetWakeHook(TQkHeightDatabaseWakeHook hook) {
  gHeightDatabaseWake.store(hook);
  return EQkOk;
}

int QkHeightDatabaseCreate(TQkHeightDatabase** handle, const char* path) {
  if (handle == nullptr || path == nullptr) return EQkGeneralError;
  // A cut path would name another file when the tiles are read again: refuse it instead.
  const size_t length = strnlen(path, kQkHeightPathSize);
  if (length == 0 || length >= kQkHeightPathSize) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "c1h,%d,path", EQkInvalidArgument);
    return EQkInvalidArgument;
  }
  u32 fileSize = 0;
  TQkBinaryDataFile d{};
  int rc = OpenTagged(path, &d);
  if (rc == EQkOk) rc = QkFileSize(path, &fileSize);
  if (rc != EQkOk) {
    if (d.file != nullptr) QkBinaryDataFileClose(&d);
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "c1h,%d,%s", rc, path);
    return rc;
  }
  TQkHeightDatabase* db = nullptr;
  rc = AllocateHandle(&db);
  if (rc != EQkOk) return Fail(&db, &d, rc);
  std::memcpy(db->path, path, length + 1);
  db->littleEndian = d.littleEndian;
  rc = ReadGrid(&d, db);
  if (rc == EQkOk) {
    DeriveSizes(db);
    if (!GridUsable(db)) rc = EQkInvalidData;
  }
  if (rc != EQkOk) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "c1h,%d,%u,%u,%u,%u,%u,%u", rc,
                          db->tilesPerSectorLat, db->tilesPerSectorLon, db->cellsPerTileLat,
                          db->cellsPerTileLon, db->cellSizeLat, db->cellSizeLon);
    return Fail(&db, &d, rc);
  }
  rc = ReadCookies(&d, db, fileSize);
  if (rc != EQkOk) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "c1c,%d,%u", rc, db->cookieCount);
    return Fail(&db, &d, rc);
  }
  rc = ReadSectorIndex(&d, db, fileSize);
  if (rc != EQkOk) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, "SectorIndexRead", "c1z,%s", path);
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "c1s,%d,%u", rc, db->sectorCount);
    return Fail(&db, &d, rc);
  }
  QkBinaryDataFileClose(&d);
  rc = QkLockCreate(&db->lock, "HeightDB");
  if (rc != EQkOk) return Fail(&db, &d, rc);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "c1n,%d,%d", db->cookieCount,
                        db->sectorCount);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "c1m,%s", path);
  for (int i = 0; i < kQkHeightSlots; ++i) {
    db->slotKey[i] = {};
    db->slotKey[i].edgeZone = kNoZone;
    db->slotData[i] = {};
  }
  // The ring starts with keys no tile has, so no tile counts as missing before it failed.
  for (TQkHeightMissing& m : db->missing) m = {kNoTile, kNoTile};
  db->edgeLonLow = static_cast<u8>(db->cellsPerTileLon * 0.2);
  db->edgeLonHigh = static_cast<u8>(db->cellsPerTileLon * 0.8);
  db->edgeLatLow = static_cast<u8>(db->cellsPerTileLat * 0.2);
  db->edgeLatHigh = static_cast<u8>(db->cellsPerTileLat * 0.8);
  db->loading.store(0);
  *handle = db;
  return EQkOk;
}

int QkHeightDatabaseDestroy(TQkHeightDatabase** handle) {
  if (handle == nullptr) return EQkGeneralError;
  TQkHeightDatabase* db = *handle;
  if (db == nullptr) return EQkNullPointer;
  if (db->lock != nullptr) QkLockDestroy(&db->lock);
  int rc = FreeIfSet(&db->sectorIndex);
  rc = FreeIfSet(&db->cookieData);
  rc = FreeIfSet(&db->cookies);
  for (TQkHeightTileData& data : db->slotData) rc = FreeIfSet(&data.samples);
  if (db->jpegRows != nullptr) rc = QkJpegFreeArray(&db->jpegRows);
  rc = FreeIfSet(&db->jpegBuffer);
  db->~TQkHeightDatabase();
  void* block = db;
  rc = QkMemoryFree(&block);
  *handle = nullptr;
  return rc;
}

int QkHeightDatabaseGet(TQkHeightDatabase* db, const double position[3], s16 result[2]) {
  if (db == nullptr || position == nullptr || result == nullptr) return EQkGeneralError;
  result[0] = kQkHeightNone;
  result[1] = kQkHeightQualityNone;
  const double lat = position[0], lon = position[1];
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0 ||
      std::fabs(lon) > 180.0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "c1q,%f,%f", lat, lon);
    return EQkInvalidArgument;
  }
  QkLock(db->lock);
  const int rc = GetLocked(db, position, result);
  QkLockRelease(db->lock);
  return rc;
}

int QkHeightDatabaseLoad(TQkHeightDatabase* db) {
  if (db == nullptr) return EQkGeneralError;
  QkLock(db->lock);
  if (db->loading.load() == 0) qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "c1k");
  int result = EQkOk;
  for (int i = kQkHeightQueue - 1; i >= 0; --i) {
    const TQkHeightQueued& q = db->queue[i];
    if (QueueEntryEmpty(q)) continue;
    TGridKey key{};
    if (!GridKeyOf(db, q.lat, q.lon, &key)) {
      result = EQkNotFound;
      continue;
    }
    if (InMissingRing(db, key.tileLat, key.tileLon)) {
      RecordMissing(db, key.tileLat, key.tileLon);
      result = EQkNotFound;
      continue;
    }
    const TQkHeightSector* sector = db->currentSector;
    if (!SectorHasKey(sector, key.sectorLat, key.sectorLon)) {
      result = FindSectorIndex(db, key.sectorLat, key.sectorLon, &sector);
      if (result != EQkOk) continue;
    }
    result = FindTileFromSector(db, sector, key.tileLat, key.tileLon);
  }
  for (TQkHeightQueued& q : db->queue) q = {};
  db->loading.store(0);
  QkLockRelease(db->lock);
  return result;
}

int FindSectorIndex(TQkHeightDatabase* db, u8 sectorLat, u8 sectorLon,
                    const TQkHeightSector** out) {
  if (db == nullptr || out == nullptr) return EQkGeneralError;
  for (u16 i = 0; i < db->sectorCount; ++i) {
    const TQkHeightSector& s = db->sectorIndex[i];
    const int order = LessKey(s.sectorLat, s.sectorLon, sectorLat, sectorLon);
    if (order == 0) {
      *out = &s;
      return EQkOk;
    }
    if (order > 0) break;
  }
  return EQkNotFound;
}

int FindTileFromSector(TQkHeightDatabase* db, const TQkHeightSector* sector, u8 tileLat,
                       u8 tileLon) {
  if (db == nullptr || sector == nullptr) return EQkGeneralError;
  QkLock(db->lock);
  if (CachedSlot(db, sector, tileLat, tileLon) >= 0) {
    QkLockRelease(db->lock);
    return EQkNotFound;
  }
  TQkBinaryDataFile d{};
  int rc = OpenTagged(db->path, &d);
  if (rc != EQkOk) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, __func__, "c1t,%u,%u,%d,open", tileLat, tileLon,
                          rc);
    QkLockRelease(db->lock);
    return rc;
  }
  TQkHeightTileKey entry{};
  rc = FindTileEntry(&d, db, sector, tileLat, tileLon, &entry);
  if (rc == EQkOk) {
    const u16 slot = ChooseSlot(db);
    // Until the load succeeds the slot holds nothing a lookup could match.
    db->slotSector[slot] = nullptr;
    db->slotData[slot].type = 0;
    db->slotKey[slot] = entry;
    rc = LoadTileData(&d, db, slot);
    if (rc == EQkOk) {
      if (slot == db->slotsUsed && db->slotsUsed < kQkHeightSlots) ++db->slotsUsed;
      db->newestSlot = slot;
      db->slotSector[slot] = sector;
    } else {
      db->slotKey[slot].flags = 0;
    }
  }
  if (rc != EQkOk) {
    RecordMissing(db, tileLat, tileLon);
    // Tiles that are simply absent or hold no data are part of a valid file.
    const u32 level = rc == EQkNotFound || rc == EQkInvalidArgument ? QKLOG_INFO : QKLOG_ERROR;
    qkxlog_with_arguments(level, kModule, __func__, "c1t,%u,%u,%d", tileLat, tileLon, rc);
  }
  QkBinaryDataFileClose(&d);
  QkLockRelease(db->lock);
  return rc;
}

void UpdateLoadingKeyList(TQkHeightDatabase* db, const double position[3], u8 cellRow,
                          u8 cellColumn) {
  if (db == nullptr || position == nullptr) return;
  const int latSide = cellRow < db->edgeLatLow ? -1 : (cellRow > db->edgeLatHigh ? 1 : 0);
  const int lonSide =
      cellColumn < db->edgeLonLow ? -1 : (cellColumn > db->edgeLonHigh ? 1 : 0);
  if (latSide == 0 && lonSide == 0) return;
  const u32 zone = static_cast<u32>((latSide + 1) + 3 * (lonSide + 1));
  TQkHeightTileKey& current = db->slotKey[db->currentSlot];
  if (current.edgeZone == zone) return;
  current.edgeZone = zone;
  const double tileLat = latSide * db->cellsPerTileLat * db->cellSizeLat / 3600.0;
  const double tileLon = lonSide * db->cellsPerTileLon * db->cellSizeLon / 3600.0;
  u8 queued = 0;
  if (latSide != 0) {
    const double p[3] = {position[0] + tileLat, position[1], position[2]};
    UpdateLoading(db, p, &queued);
  }
  if (lonSide != 0) {
    const double p[3] = {position[0], position[1] + tileLon, position[2]};
    UpdateLoading(db, p, &queued);
  }
  if (latSide != 0 && lonSide != 0) {
    int filled = 0;
    for (const TQkHeightQueued& q : db->queue) filled += QueueEntryEmpty(q) ? 0 : 1;
    if (filled < kQkHeightQueue) {
      const double p[3] = {position[0] + tileLat, position[1] + tileLon, position[2]};
      UpdateLoading(db, p, &queued);
    }
  }
  if (queued == 0) return;
  void* engine = nullptr;
  QkContextGet("AGPS", &engine);
  db->loading.store(1);
  const TQkHeightDatabaseWakeHook wake = gHeightDatabaseWake.load();
  if (wake != nullptr) wake(engine);
}

void UpdateLoading(TQkHeightDatabase* db, const double position[3], u8* queued) {
  if (db == nullptr || position == nullptr || queued == nullptr) return;
  TGridKey key{};
  if (!GridKeyOf(db, position[0], position[1], &key)) return;
  for (int i = 0; i < db->slotsUsed && i < kQkHeightSlots; ++i) {
    if (SectorHasKey(db->slotSector[i], key.sectorLat, key.sectorLon) &&
        db->slotKey[i].tileLat == key.tileLat && db->slotKey[i].tileLon == key.tileLon) {
      return;
    }
  }
  if (InMissingRing(db, key.tileLat, key.tileLon)) return;
  for (TQkHeightQueued& q : db->queue) {
    if (QueueEntryEmpty(q)) {
      q = {position[0], position[1], position[2]};
      ++*queued;
      return;
    }
  }
}
