// Terrain heights for altitude aiding from the read-only tiled database file "HiMap.db".
// The file (tagged "HGDB") covers the Earth with a grid of height nodes in tiles, and tiles
// in sectors; a tile is raw 16-bit heights, an 8-bit grey-scale JPEG with a linear scale and
// offset, or one constant. The handle keeps the header, the cookies, the sector index and up
// to four decoded tiles; lookups answer the nearest node, and tiles near the edge being
// approached are queued for the maintenance thread. Records: TQkHeightDatabase.
#pragma once
#include <atomic>
#include <cstddef>

#include "common/lock.h"
#include "common/types.h"
#include "position/height_lookup.h"

inline constexpr u32 kQkHeightPathSize = 260;   // path buffer, terminator included
inline constexpr int kQkHeightSlots = 4;        // decoded tiles kept
inline constexpr int kQkHeightMissingRing = 10; // tiles remembered as missing
inline constexpr int kQkHeightQueue = 4;        // positions waiting for the maintenance thread
inline constexpr u32 kQkHeightJpegRows = 8;     // rows of the decoder's row array

// Tile types: the first two bytes of the tile's cookie, big-endian, as a signed 16-bit value.
inline constexpr s16 kQkTileTypeJpeg = static_cast<s16>(0xFFD8);    // -40
inline constexpr s16 kQkTileTypeRaw = static_cast<s16>(0xFFDB);     // -37
inline constexpr s16 kQkTileTypeNoData = static_cast<s16>(0xFFDA);  // -38

// Tile-index flags.
inline constexpr u16 kQkTileFlagConstant = 0x0001;
inline constexpr u32 kQkTileQualityShift = 1;   // bits 1..8
inline constexpr u32 kQkTileCookieShift = 9;    // bits 9..15

// Sector-index entry, as in the file (8 bytes).
struct TQkHeightSector {
  u8 sectorLat;
  u8 sectorLon;
  u16 tileCount;
  u32 tileIndexOffset;
};
static_assert(sizeof(TQkHeightSector) == 8);

// Tile-index entry of a cache slot and the last prefetch zone requested from it.
struct TQkHeightTileKey {
  u8 tileLat;
  u8 tileLon;
  u16 flags;
  u32 offset;
  u32 edgeZone;
};

// A decoded tile. `capacity` is the byte size of `samples`, so a buffer is reused only for a
// tile that fits it. type 0 marks a slot whose last load failed: it matches no lookup.
struct TQkHeightTileData {
  void* samples;  // raw: s16 at [c * rows + r]; JPEG: u8 at [r * cols + c]
  u16 rows;
  u16 cols;
  u32 cells;
  s16 type;
  s16 scale;
  s16 offset;
  u32 capacity;
};

struct TQkHeightCookie {
  u16 size;
  u8* bytes;
};

// A tile remembered as missing, by its position within a sector.
struct TQkHeightMissing {
  u8 tileLat;
  u8 tileLon;
};

// A position whose tile the maintenance thread is to load; lat and lon both within 1e-9 of 0
// mark an empty entry.
struct TQkHeightQueued {
  double lat;     // degrees
  double lon;     // degrees
  double height;  // m
};

// Wakes the maintenance thread for the queued tiles (the engine registers it); engine is the
// context registered under "AGPS", null when none is.
using TQkHeightDatabaseWakeHook = int (*)(void* engine);

// The handle (tag "HeightDB", owner "global").
struct TQkHeightDatabase {
  char path[kQkHeightPathSize];  // the file, reopened for every tile load
  // header fields
  u8 tilesPerSectorLon;
  u8 tilesPerSectorLat;
  u16 cellsPerTileLon;
  u16 cellsPerTileLat;
  u8 cellSizeLon;  // arc-seconds
  u8 cellSizeLat;  // arc-seconds
  u32 sectorIndexOffset;
  u32 tileIndexBase;
  u32 tileDataBase;
  // prefetch thresholds: cells per tile x 0.2 and x 0.8, truncated
  u8 edgeLonLow;
  u8 edgeLonHigh;
  u8 edgeLatLow;
  u8 edgeLatHigh;
  u16 currentSlot;
  u16 slotsUsed;
  u16 newestSlot;
  u16 sectorCount;
  u16 cookieCount;
  TQkHeightCookie* cookies;  // "Cookies"
  u8* cookieData;            // "CookiesData": every cookie's bytes in one block
  TQkHeightSector* sectorIndex;  // "RootIndex"
  const TQkHeightSector* currentSector;
  const TQkHeightSector* slotSector[kQkHeightSlots];
  TQkHeightTileKey slotKey[kQkHeightSlots];
  TQkHeightTileData slotData[kQkHeightSlots];
  // derived sizes, degrees
  double cellLat;
  double tileSizeLat;
  double sectorSizeLat;
  double cellLon;
  double tileSizeLon;
  double sectorSizeLon;
  TQkHeightMissing missing[kQkHeightMissingRing];
  TQkHeightQueued queue[kQkHeightQueue];
  u16 missingNext;
  u8** jpegRows;   // QkJpegAllocArray: cols wide, kQkHeightJpegRows rows
  u8* jpegBuffer;  // "jpegBuff": the assembled stream
  u32 jpegRowsWidth;
  u32 jpegBufferSize;
  // Set by the looking-up side after it filled the queue, cleared by the loading side after
  // it emptied it; while set, no prefetch is requested.
  std::atomic<u8> loading;
  u8 littleEndian;  // byte order of the header and index fields
  // Held around every lookup and every load: the "_FM_" lookups and the "MANT" loads share
  // the slots, the queue, the missing ring and the JPEG buffers.
  TQkLock lock;
};

// Opens path (at most 259 characters), reads and checks the header, the grid, the cookies
// and the sorted sector index, and closes the file. *handle is written only on success.
// 0; -3 null argument; -1 empty or too long path; -20 not a tagged "HGDB" version-1 file;
// -35 a grid, cookie or index that cannot be used; else the open, read or allocation code.
// Every failure logs a line.
int QkHeightDatabaseCreate(TQkHeightDatabase** handle, const char* path);
// Frees everything the handle owns and the handle, and clears *handle: the result of the
// last free; -3 for a null argument, -11 for a null handle.
int QkHeightDatabaseDestroy(TQkHeightDatabase** handle);
// Height of the nearest grid node: position = latitude, longitude (degrees) and height (m,
// only carried into the load queue); result = height (m) and quality (standard deviation, m).
// result is (0x8000, -1) unless a height is found. 0 (quality -1 for a node without height);
// -9 tile missing (now or recorded) or node outside the tile; -3 null argument; -1 position
// not finite or outside +-90 / +-180 degrees; a loading code when the tile cannot be read.
int QkHeightDatabaseGet(TQkHeightDatabase* db, const double position[3], s16 result[2]);
// Loads the queued tiles (the maintenance thread's part), empties the queue and clears the
// loading byte. The result of the last queued position processed (0, -9 or a loading code),
// 0 for an empty queue, -3 for a null handle.
int QkHeightDatabaseLoad(TQkHeightDatabase* db);

// The wake-up of the maintenance thread called when tiles were queued; null removes it.
int QkHeightDatabaseSetWakeHook(TQkHeightDatabaseWakeHook hook);
// Installs QkHeightDatabaseGet as the fixes' height lookup (their database pointer is a
// TQkHeightDatabase); called at engine create. 0.
int QkHeightDatabaseRegisterLookup();

// Sector-index entry of (sectorLat, sectorLon) by a walk of the sorted index: 0, or -9.
int FindSectorIndex(TQkHeightDatabase* db, u8 sectorLat, u8 sectorLon,
                    const TQkHeightSector** out);
// Reads tile (tileLat, tileLon) of the sector into a cache slot, which becomes the newest.
// 0; -9 already cached, not in the sector or not loadable; -1 a no-data tile; a read code.
// A failure after the file was opened records the tile in the missing ring.
int FindTileFromSector(TQkHeightDatabase* db, const TQkHeightSector* sector, u8 tileLat,
                       u8 tileLon);
// Queues the neighbouring tiles when cell (cellRow, cellColumn) lies in the outer fifth of
// the current tile, once per zone, and wakes the maintenance thread.
void UpdateLoadingKeyList(TQkHeightDatabase* db, const double position[3], u8 cellRow,
                          u8 cellColumn);
// Appends position to the load queue unless its tile is cached, recorded missing or the
// queue is full; *queued counts the positions appended.
void UpdateLoading(TQkHeightDatabase* db, const double position[3], u8* queued);
