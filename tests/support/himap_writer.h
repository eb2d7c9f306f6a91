// Writer of small terrain-height database files ("HiMap.db"), written from the file format
// alone so that it is the reader's independent truth: the tagged header, the grid, the
// cookies, the sorted sector and tile indexes and the tiles (raw, JPEG, constant, no data) in
// "LE" or "BE". JPEG tiles come from libjpeg's compressor; their images are constant within
// each 8 x 8 block so they decode exactly. Shared by the tests and the sorvane-himap tool.
#pragma once
#include <string>
#include <vector>

#include "common/types.h"

enum class HiMapTileKind { kRaw, kJpeg, kConstant, kNoData };

struct THiMapTile {
  u8 sectorLat = 0, sectorLon = 0;  // keys as the format counts them (see HiMapKeysOfNode)
  u8 tileLat = 0, tileLon = 0;
  HiMapTileKind kind = HiMapTileKind::kRaw;
  u8 quality = 0;
  s16 constant = 0;           // kConstant: the height of every cell
  std::vector<s16> heights;   // kRaw: [r * cols + c], row 0 south; empty: 1000 + 100 r + c
  std::vector<u8> image;      // kJpeg: [r * cols + c], row 0 south, constant in 8 x 8 blocks
  s16 scale = 1, offset = 0;  // kJpeg: height = scale x sample + offset
  // Faults for the reader's tests.
  u32 imageCols = 0, imageRows = 0;  // kJpeg: image size when it is not the tile's
  int cookie = -1;                   // cookie index stored instead of the right one
  bool dropEoi = false;              // kJpeg: the stream is stored without its end marker
};

struct THiMapPlan {
  bool bigEndian = false;
  u8 tilesPerSectorLon = 10, tilesPerSectorLat = 10;
  u16 cellsPerTileLon = 60, cellsPerTileLat = 60;
  u8 cellSizeLon = 60, cellSizeLat = 60;  // arc-seconds
  std::vector<THiMapTile> tiles;
};

// Where the parts went, for tests that cut or flip a file at a chosen place.
struct THiMapLayout {
  u32 sectorIndexOffset = 0;
  u32 tileIndexBase = 0;
  u32 tileDataBase = 0;
  u32 cookieCount = 0;
  std::vector<u32> tileEntry;  // file offset of each tile's index entry (plan order)
  std::vector<u32> tileData;   // file offset of each tile's data, 0 when it has none
  std::vector<u32> tileDataSize;
  u32 size = 0;
};

// Cookie indexes the writer uses: raw, no data, then the JPEG cookies.
inline constexpr int kHiMapCookieRaw = 0;
inline constexpr int kHiMapCookieNoData = 1;

// Global node index of latitude / longitude nodes: node n lies at n x cellSize" - 90 degrees
// (- 180 for longitude). Keys and cell of the node (nLat, nLon) by integer arithmetic.
struct THiMapNodeKeys {
  u8 sectorLat, sectorLon, tileLat, tileLon;
  int row, col;
};
THiMapNodeKeys HiMapKeysOfNode(const THiMapPlan& plan, long nLat, long nLon);
// Node nearest (below) the position in degrees, and the position of a node.
long HiMapNodeLat(const THiMapPlan& plan, double latDeg);
long HiMapNodeLon(const THiMapPlan& plan, double lonDeg);
double HiMapLatOfNode(const THiMapPlan& plan, double nLat);
double HiMapLonOfNode(const THiMapPlan& plan, double nLon);
// A tile of the given kind holding node (nLat, nLon).
THiMapTile HiMapTileOfNode(const THiMapPlan& plan, long nLat, long nLon, HiMapTileKind kind);
// The default raw heights 1000 + 100 r + c.
s16 HiMapRawDefault(int r, int c);

// The file's bytes. 0; -35 for a tile the format cannot hold (an image that is not constant
// in 8 x 8 blocks or of the wrong size, a stream that does not start with the shared cookie
// or does not fit in cells bytes); -5 when libjpeg fails.
int HiMapBuild(const THiMapPlan& plan, std::vector<u8>* bytes, THiMapLayout* layout);
// Builds and writes the file to path through a temporary name: 0, a build code or -12.
int HiMapWrite(const THiMapPlan& plan, const std::string& path, THiMapLayout* layout = nullptr);
// Writes bytes to path as they are (for damaged copies): 0 or -12.
int HiMapWriteBytes(const std::vector<u8>& bytes, const std::string& path);
