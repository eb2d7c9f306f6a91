// The terrain-height database read back from files that the format's own writer made:
// nearest-node indexing, the tile kinds, the cache and prefetch observed through the file,
// the missing ring, malformed files and two threads sharing a handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/result_codes.h"
#include "support/himap_writer.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "tracknav/height_database.h"
#include "tracknav/jpeg_decoder.h"

namespace {

constexpr const char* kPath = "/data/HiMap.db";  // handset path, under the test's root

// A grid whose node spacing is 1/16 degree, so nodes and midpoints are exact in binary.
THiMapPlan ExactGrid() {
  // 225 arc seconds are 225 / 3600 = 0.0625 degree. With 32 cells a tile spans 2 degrees, and with
  // 5 tiles a sector spans 10.
  THiMapPlan s;
  s.cellSizeLat = s.cellSizeLon = 225;
  s.cellsPerTileLat = s.cellsPerTileLon = 32;
  s.tilesPerSectorLat = s.tilesPerSectorLon = 5;
  return s;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<u8> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Each test gets a temporary root of its own, writes a database file there and looks heights up
// through db_. TearDown destroys a handle that a test left open and takes the wake hook out again;
// the hook is set without a handle, so it would otherwise carry over into the next test.
class HiMap : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.Host("/data")); }
  void TearDown() override {
    if (db_ != nullptr) QkHeightDatabaseDestroy(&db_);
    QkHeightDatabaseSetWakeHook(nullptr);
  }
  std::string Host() const { return root_.Host(kPath); }
  void Write(const THiMapPlan& plan, THiMapLayout* layout = nullptr) {
    ASSERT_EQ(HiMapWrite(plan, Host(), layout), 0);
  }
  // Writes the file anew on each call, so a test that has removed it gets it back by opening
  // again. The previous handle must be destroyed first, because db_ is overwritten. A failed
  // ASSERT returns from this helper only.
  void Open(const THiMapPlan& plan) {
    Write(plan);
    ASSERT_EQ(QkHeightDatabaseCreate(&db_, kPath), EQkOk);
  }
  // Lookup at node (nLat, nLon) plus fractions of a cell.
  int At(const THiMapPlan& plan, double nLat, double nLon, s16 out[2]) {
    const double p[3] = {HiMapLatOfNode(plan, nLat), HiMapLonOfNode(plan, nLon), 300.0};
    return QkHeightDatabaseGet(db_, p, out);
  }

  TempRoot root_;
  TQkHeightDatabase* db_ = nullptr;
};

// ---- nearest node ----------------------------------------------------------------------

TEST_F(HiMap, RawTilesAnswerTheNearestNodeInBothByteOrders) {
  THiMapPlan plan = ExactGrid();
  const long lat0 = HiMapNodeLat(plan, 46.0), lon0 = HiMapNodeLon(plan, 6.0);  // a tile corner
  const int n = plan.cellsPerTileLat;
  // South-west, north-west, south-east, north-east. The tile number computed below follows this
  // order, 1 for north plus 2 for east, and the qualities 11 to 14 tell which tile answered.
  const long corners[4][2] = {{lat0, lon0}, {lat0 + n, lon0}, {lat0, lon0 + n}, {lat0 + n, lon0 + n}};
  for (int i = 0; i < 4; ++i) {
    THiMapTile t = HiMapTileOfNode(plan, corners[i][0], corners[i][1], HiMapTileKind::kRaw);
    t.quality = static_cast<u8>(11 + i);
    if (i == 0) {
      for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) t.heights.push_back(HiMapRawDefault(r, c));
      // One node without a height inside an otherwise filled tile.
      t.heights[9 * n + 9] = kQkHeightNone;
    }
    plan.tiles.push_back(t);
  }
  // Node offsets from the south-western node of the first tile; .5 is exactly between two
  // nodes, where the northern or eastern one is taken.
  struct Case { double dLat, dLon; };
  const Case cases[] = {{0, 0},   {5, 7},    {31, 31},  {31, 0},    {0, 31},     {4.5, 7},
                        {4, 6.5}, {4.49, 7.49}, {-0.5, 0}, {0, -0.5}, {31.5, 3},  {3, 31.5},
                        {31.5, 31.5}, {9, 9}};
  for (bool big : {false, true}) {
    plan.bigEndian = big;
    Open(plan);
    for (const Case& c : cases) {
      // Rounds halves up: 4.5 gives node 5 and 4.49 node 4. -0.5 gives node 0, still in the first
      // tile, while 31.5 gives node 32, which is row 0 of the tile to the north.
      const long nodeLat = lat0 + static_cast<long>(std::floor(c.dLat + 0.5));
      const long nodeLon = lon0 + static_cast<long>(std::floor(c.dLon + 0.5));
      const THiMapNodeKeys k = HiMapKeysOfNode(plan, nodeLat, nodeLon);
      const int tile = (nodeLat >= lat0 + n ? 1 : 0) + (nodeLon >= lon0 + n ? 2 : 0);
      s16 out[2] = {0, 0};
      const int rc = At(plan, lat0 + c.dLat, lon0 + c.dLon, out);
      SCOPED_TRACE(::testing::Message() << (big ? "BE " : "LE ") << c.dLat << "," << c.dLon);
      ASSERT_EQ(rc, EQkOk);
      // A node without a height is still a successful lookup. The caller has to look at the value,
      // and the quality is the none mark too, not the tile's 11.
      if (tile == 0 && k.row == 9 && k.col == 9) {
        EXPECT_EQ(out[0], kQkHeightNone);
        EXPECT_EQ(out[1], kQkHeightQualityNone);
      } else {
        EXPECT_EQ(out[0], HiMapRawDefault(k.row, k.col));
        EXPECT_EQ(out[1], 11 + tile);
      }
    }
    // Just south of the first tile's southern edge: a tile the file does not hold.
    s16 out[2] = {0, 0};
    // floor(-0.51 + 0.5) is -1, one node south of the edge; the -0.5 in the table above still
    // rounded into the tile.
    EXPECT_EQ(At(plan, lat0 - 0.51, lon0, out), EQkNotFound);
    EXPECT_EQ(out[0], kQkHeightNone);
    EXPECT_EQ(out[1], kQkHeightQualityNone);
    ASSERT_EQ(QkHeightDatabaseDestroy(&db_), EQkOk);
    EXPECT_EQ(db_, nullptr);
  }
}

// ---- tile kinds --------------------------------------------------------------------------

TEST_F(HiMap, JpegConstantAndNoDataTiles) {
  THiMapPlan plan;  // 60" cells, 60 x 60 cells a tile
  const int n = plan.cellsPerTileLat;
  const long lat0 = HiMapNodeLat(plan, 46.0), lon0 = HiMapNodeLon(plan, 6.0);
  // Grey levels rise to the north by block rows and a little to the east by block columns.
  auto level = [](int r, int c) { return static_cast<u8>(20 + 10 * (r / 8) + 2 * (c / 8)); };
  THiMapTile gradient = HiMapTileOfNode(plan, lat0, lon0, HiMapTileKind::kJpeg);
  gradient.quality = 4;
  gradient.scale = 3;
  gradient.offset = -100;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) gradient.image.push_back(level(r, c));
  THiMapTile wrapping = HiMapTileOfNode(plan, lat0, lon0 + n, HiMapTileKind::kJpeg);
  wrapping.scale = 300;
  wrapping.offset = 1000;
  wrapping.image.assign(static_cast<size_t>(n) * n, 250);  // 300 x 250 + 1000 = 76000
  THiMapTile constant = HiMapTileOfNode(plan, lat0 + n, lon0, HiMapTileKind::kConstant);
  constant.constant = -412;
  constant.quality = 9;
  THiMapTile empty = HiMapTileOfNode(plan, lat0 + n, lon0 + n, HiMapTileKind::kNoData);
  plan.tiles = {gradient, wrapping, constant, empty};
  Open(plan);

  // {7, 8} and {8, 7} sit on opposite sides of a block edge and have levels 22 and 30, so swapped
  // rows and columns would show. {59, 59} lies in the last block, which the 60-pixel image fills
  // only in part.
  const int cells[][2] = {{0, 0}, {59, 0}, {7, 8}, {8, 7}, {33, 47}, {59, 59}, {30, 30}};
  for (const auto& rc : cells) {
    s16 out[2] = {0, 0};
    ASSERT_EQ(At(plan, lat0 + rc[0], lon0 + rc[1], out), EQkOk) << rc[0] << "," << rc[1];
    // For {33, 47} the level is 20 + 40 + 10 = 70 and the height 3 x 70 - 100 = 110.
    EXPECT_EQ(out[0], 3 * level(rc[0], rc[1]) - 100) << rc[0] << "," << rc[1];
    EXPECT_EQ(out[1], 4);
  }
  s16 out[2] = {0, 0};
  ASSERT_EQ(At(plan, lat0 + 20, lon0 + n + 20, out), EQkOk);
  EXPECT_EQ(out[0], 76000 - 65536);  // the product wraps in 16 bits
  for (const auto& rc : cells) {
    ASSERT_EQ(At(plan, lat0 + n + rc[0], lon0 + rc[1], out), EQkOk);
    EXPECT_EQ(out[0], -412);
    EXPECT_EQ(out[1], 9);
  }
  // The first lookup reads the tile's entry and reports that it has no data. It also records the
  // tile as missing, so the same lookup then gives the not-found code.
  EXPECT_EQ(At(plan, lat0 + n + 30, lon0 + n + 30, out), EQkInvalidArgument);
  EXPECT_EQ(At(plan, lat0 + n + 30, lon0 + n + 30, out), EQkNotFound);
  EXPECT_EQ(out[1], kQkHeightQualityNone);
}

// Goes through the lookup that the position code calls instead of calling the database directly.
// Registration takes no handle and so outlives this test's database; the last line removes it
// again.
TEST_F(HiMap, TheFixesLookupReachesTheDatabase) {
  THiMapPlan plan;
  const long lat0 = HiMapNodeLat(plan, 46.0), lon0 = HiMapNodeLon(plan, 6.0);
  THiMapTile t = HiMapTileOfNode(plan, lat0, lon0, HiMapTileKind::kConstant);
  t.constant = 731;
  t.quality = 6;
  plan.tiles = {t};
  Open(plan);
  ASSERT_EQ(QkHeightDatabaseRegisterLookup(), EQkOk);
  const double p[3] = {HiMapLatOfNode(plan, lat0 + 30), HiMapLonOfNode(plan, lon0 + 30), 0};
  s16 out[2] = {0, 0};
  EXPECT_EQ(QkPositionHeightGet(db_, p, out), EQkOk);
  EXPECT_EQ(out[0], 731);
  EXPECT_EQ(out[1], 6);
  QkPositionSetHeightLookup(nullptr);
}

// ---- cache and prefetch --------------------------------------------------------------------

TEST_F(HiMap, RotationEvictsTheOldestTileOnly) {
  // Five tiles in a row against a cache of four: loading the fifth pushes out the first. The
  // lookups are made near the tile centres, away from the edge zones that would queue further
  // tiles.
  THiMapPlan plan;
  const int n = plan.cellsPerTileLat;
  const long lat0 = HiMapNodeLat(plan, 41.0), lon0 = HiMapNodeLon(plan, 1.0);
  for (int i = 0; i < 5; ++i) plan.tiles.push_back(HiMapTileOfNode(plan, lat0, lon0 + i * n, HiMapTileKind::kRaw));
  Open(plan);
  s16 out[2];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(At(plan, lat0 + 30, lon0 + i * n + 30, out), EQkOk);
  // From here on an answer can only come from memory. The final check relies on a cache miss
  // opening the file by its path, since on Linux a descriptor held open could still read a removed
  // file.
  std::filesystem::remove(Host());
  for (int i = 1; i < 5; ++i) {
    // A different node from the one asked for before, so the whole tile must be in memory and not
    // just the last answer.
    ASSERT_EQ(At(plan, lat0 + 31, lon0 + i * n + 29, out), EQkOk) << i;
    EXPECT_EQ(out[0], HiMapRawDefault(31, 29));
  }
  EXPECT_LT(At(plan, lat0 + 30, lon0 + 30, out), 0);
}

// Counts the wake calls. It is shared by the whole program, so a test sets it to 0 before it
// counts.
std::atomic<int> gWakes{0};
int CountWake(void*) { return ++gWakes, 0; }

// A lookup near a tile edge does not load the neighbour itself: it queues the tile, sets the
// loading byte and calls the wake hook. QkHeightDatabaseLoad then does the reading and clears the
// byte. Whether a neighbour was fetched is seen by removing the file and asking for a node inside
// it.
TEST_F(HiMap, EdgeZonesQueueNeighboursForTheMaintenanceLoad) {
  THiMapPlan plan;
  const int n = plan.cellsPerTileLat;
  const long lat0 = HiMapNodeLat(plan, 44.0), lon0 = HiMapNodeLon(plan, 4.0);  // centre tile
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      plan.tiles.push_back(HiMapTileOfNode(plan, lat0 + dy * n, lon0 + dx * n, HiMapTileKind::kRaw));
  QkHeightDatabaseSetWakeHook(CountWake);
  LogCapture log;
  s16 out[2];

  // South edge: one neighbour; the same zone again asks for nothing.
  Open(plan);
  gWakes = 0;
  ASSERT_EQ(At(plan, lat0 + 5, lon0 + 30, out), EQkOk);
  EXPECT_EQ(db_->loading.load(), 1);
  EXPECT_EQ(gWakes, 1);
  EXPECT_EQ(QkHeightDatabaseLoad(db_), EQkOk);
  EXPECT_EQ(db_->loading.load(), 0);
  // One row and one column further on, still in the southern zone: the neighbour is already held,
  // so neither the byte nor the wake count changes.
  ASSERT_EQ(At(plan, lat0 + 6, lon0 + 31, out), EQkOk);
  EXPECT_EQ(db_->loading.load(), 0);
  EXPECT_EQ(gWakes, 1);
  // Cleared so that the count below covers only a load with nothing queued.
  log.Clear();
  EXPECT_EQ(QkHeightDatabaseLoad(db_), EQkOk);
  EXPECT_EQ(log.Count("c1k"), 1u);
  std::filesystem::remove(Host());
  ASSERT_EQ(At(plan, lat0 - n + 30, lon0 + 30, out), EQkOk);
  EXPECT_EQ(out[0], HiMapRawDefault(30, 30));
  ASSERT_EQ(QkHeightDatabaseDestroy(&db_), EQkOk);

  // South-western corner: three neighbours.
  Open(plan);
  gWakes = 0;
  ASSERT_EQ(At(plan, lat0 + 5, lon0 + 5, out), EQkOk);
  // Three tiles are queued but the hook is called once, so wakes count requests and not tiles.
  EXPECT_EQ(gWakes, 1);
  EXPECT_EQ(QkHeightDatabaseLoad(db_), EQkOk);
  std::filesystem::remove(Host());
  const int neighbours[3][2] = {{-1, 0}, {0, -1}, {-1, -1}};
  for (const auto& d : neighbours) {
    ASSERT_EQ(At(plan, lat0 + d[0] * n + 40, lon0 + d[1] * n + 20, out), EQkOk) << d[0] << d[1];
    EXPECT_EQ(out[0], HiMapRawDefault(40, 20));
  }
  // The centre tile and its three neighbours fill the four slots; the prefetch has not pushed out
  // the tile in use.
  ASSERT_EQ(At(plan, lat0 + 30, lon0 + 30, out), EQkOk);
  // The north-eastern corner would need a fifth slot: it was not fetched.
  EXPECT_LT(At(plan, lat0 + n + 30, lon0 + n + 30, out), 0);
}

// A tile that failed to load is recorded in a ring of ten, and while it stands there lookups fail
// without reading the file. The test makes one tile fail, repairs the file, and then pushes the
// record out with ten other failures.
TEST_F(HiMap, MissingTilesStayMissingUntilTenNewerFailures) {
  THiMapPlan plan;
  const int n = plan.cellsPerTileLat;
  const long lat0 = HiMapNodeLat(plan, 45.0), lon0 = HiMapNodeLon(plan, 5.0);
  const long sectorLon = plan.tilesPerSectorLon * n;  // the same tile key one sector east
  THiMapTile target = HiMapTileOfNode(plan, lat0, lon0, HiMapTileKind::kRaw);
  THiMapTile twin = HiMapTileOfNode(plan, lat0, lon0 + sectorLon, HiMapTileKind::kRaw);
  twin.quality = 3;
  plan.tiles = {target, twin};
  THiMapLayout layout;
  Write(plan, &layout);
  // First a copy whose target names a cookie the file lacks; then the good file.
  std::vector<u8> good = ReadAll(Host()), bad = good;
  // 0x0A is 5 shifted up by one bit, as the index does not start at the lowest bit of this byte.
  bad[layout.tileEntry[0] + 3] |= 0x0A;  // cookie index 5 (flags high byte, "LE")
  ASSERT_EQ(HiMapWriteBytes(bad, Host()), 0);
  ASSERT_EQ(QkHeightDatabaseCreate(&db_, kPath), EQkOk);
  s16 out[2];
  EXPECT_EQ(At(plan, lat0 + 30, lon0 + 30, out), EQkInvalidData);
  // The file is repaired under the open handle, so the failure that follows comes from the record
  // and not from the file.
  ASSERT_EQ(HiMapWriteBytes(good, Host()), 0);
  EXPECT_EQ(At(plan, lat0 + 30, lon0 + 30, out), EQkNotFound);
  // The twin has not been looked up before and its data is good, but the record matches on the
  // tile key without the sector, so it is answered as missing too.
  EXPECT_EQ(At(plan, lat0 + 30, lon0 + sectorLon + 30, out), EQkNotFound);
  // Nine newer failures (tiles the sector does not hold) leave it recorded; the tenth frees it.
  const int absent[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 0},
                             {2, 0}, {3, 0}, {4, 0}, {1, 1}, {2, 2}};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(At(plan, lat0 + absent[i][0] * n + 30, lon0 + absent[i][1] * n + 30, out),
              EQkNotFound) << i;
    // After nine failures the target is still recorded. This lookup is answered from the record
    // and does not renew it; otherwise the tenth failure could not free it.
    if (i == 8) {
      EXPECT_EQ(At(plan, lat0 + 30, lon0 + 30, out), EQkNotFound);
    }
  }
  ASSERT_EQ(At(plan, lat0 + 30, lon0 + 30, out), EQkOk);
  EXPECT_EQ(out[0], HiMapRawDefault(30, 30));
  ASSERT_EQ(At(plan, lat0 + 30, lon0 + sectorLon + 30, out), EQkOk);
  // Quality 3 belongs to the twin alone, so the answer does not come from the target held in the
  // cache under the same tile key.
  EXPECT_EQ(out[1], 3);
}

// ---- malformed files --------------------------------------------------------------------

// A file with a raw, a JPEG and a raw tile in two sectors; the last tile is the JPEG one, so
// cutting the file cuts its stream.
struct Malformed {
  const char* name;
  std::function<void(THiMapPlan&)> plan;                          // before writing
  std::function<void(std::vector<u8>&, const THiMapLayout&)> bytes;  // after writing
  int create;  // expected code of the create
  int tile;    // tile to look up when the create succeeds (plan order)
  // Left at 0 where the create is expected to fail, because no lookup is made then.
  int get;     // expected code of that lookup
};

// Overwrites four bytes in place, lowest first: 0x7FFFFF00 becomes 00 FF FF 7F. The vector is not
// extended, so at + 4 must lie within it.
void PutU32(std::vector<u8>& b, u32 at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

TEST_F(HiMap, MalformedFilesGiveCodesAndLogLines) {
  THiMapPlan base;
  const int n = base.cellsPerTileLat;
  const long lat0 = HiMapNodeLat(base, 43.0), lon0 = HiMapNodeLon(base, 3.0);
  base.tiles.push_back(HiMapTileOfNode(base, lat0, lon0, HiMapTileKind::kRaw));
  // Ten tiles make a sector here, so this tile has the same key as the first one, one sector
  // further east.
  base.tiles.push_back(HiMapTileOfNode(base, lat0, lon0 + 10 * n, HiMapTileKind::kRaw));
  THiMapTile jpeg = HiMapTileOfNode(base, lat0, lon0 + 10 * n + 1 * n, HiMapTileKind::kJpeg);
  jpeg.image.assign(static_cast<size_t>(n) * n, 90);
  base.tiles.push_back(jpeg);
  // Changes the picture size only; the grid still says 60 x 60 cells a tile.
  auto jpegImage = [](THiMapPlan& s, u32 size) {
    s.tiles[2].imageCols = s.tiles[2].imageRows = size;
    s.tiles[2].image.assign(static_cast<size_t>(size) * size, 90);
  };
  // A row may change the plan before the file is built, the bytes after it, or both. Grid, cookie
  // and sector index errors are found by the create; errors in a single tile appear only when that
  // tile is looked up. Rows that cut a raw tile drop the JPEG tile first, which makes the raw one
  // the last in the file.
  const std::vector<Malformed> cases = {
      {"good file", nullptr, nullptr, EQkOk, 2, EQkOk},
      {"zero cell size", [](THiMapPlan& s) { s.cellSizeLat = 0; }, nullptr, EQkInvalidData, 0, 0},
      {"300 cells a tile", [](THiMapPlan& s) {
         s.cellsPerTileLon = 300;
         s.tiles.resize(2);
       }, nullptr, EQkInvalidData, 0, 0},
      {"wrong magic", nullptr, [](auto& b, auto&) { b[0] = 'X'; }, EQkBadConfiguration, 0, 0},
      {"wrong tag", nullptr, [](auto& b, auto&) { b[4] = 'E'; }, EQkBadConfiguration, 0, 0},
      {"wrong version", nullptr, [](auto& b, auto&) { b[10] = '2'; }, EQkBadConfiguration, 0, 0},
      {"wrong end byte", nullptr, [](auto& b, auto&) { b[15] = 0; }, EQkBadConfiguration, 0, 0},
      {"garbage", nullptr, [](auto& b, auto&) {
         // A fixed pattern, the same in each run; its first byte is 11.
         for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i * 37 + 11);
       }, EQkBadConfiguration, 0, 0},
      {"cut in the header", nullptr, [](auto& b, auto&) { b.resize(12); }, EQkBadConfiguration, 0, 0},
      {"cut in the grid", nullptr, [](auto& b, auto&) { b.resize(22); }, EQkEndOfFile, 0, 0},
      {"cut in the cookies", nullptr, [](auto& b, auto& l) { b.resize(l.sectorIndexOffset - 1); },
       EQkEndOfFile, 0, 0},
      {"cut in the sector index", nullptr,
       [](auto& b, auto& l) { b.resize(l.sectorIndexOffset + 7); }, EQkEndOfFile, 0, 0},
      {"sector index past the end", nullptr, [](auto& b, auto&) { PutU32(b, 24, 0x7FFFFF00); },
       EQkEndOfFile, 0, 0},
      {"unsorted sector index", nullptr, [](auto& b, auto& l) {
         // Exchanges the first two 8-byte entries, which start 2 bytes into the index.
         for (int i = 0; i < 8; ++i) std::swap(b[l.sectorIndexOffset + 2 + i], b[l.sectorIndexOffset + 10 + i]);
       }, EQkInvalidData, 0, 0},
      {"a cookie of one byte", nullptr, [](auto& b, auto&) { b[38] = 1; }, EQkInvalidData, 0, 0},
      {"cookie index 5 of 3", [](THiMapPlan& s) { s.tiles[0].cookie = 5; }, nullptr, EQkOk, 0,
       EQkInvalidData},
      {"tile data past the end", nullptr, [](auto& b, auto& l) { PutU32(b, l.tileEntry[0] + 4, 0x10000000); },
       EQkOk, 0, EQkEndOfFile},
      {"tiles out of order", nullptr, [](auto& b, auto& l) {
         // the JPEG tile's key moved below the raw tile before it in the same sector
         b[l.tileEntry[2] + 1] = 0;
       }, EQkOk, 2, EQkInvalidData},
      {"short raw tile", [](THiMapPlan& s) { s.tiles.resize(2); },
       [](auto& b, auto& l) { b.resize(l.tileData[1] + l.tileDataSize[1] - 3); }, EQkOk, 1,
       EQkEndOfFile},
      {"64 x 64 JPEG in a 60 x 60 tile", [&](THiMapPlan& s) { jpegImage(s, 64); }, nullptr,
       EQkOk, 2, EQkInvalidData},
      {"JPEG stream without its end", [](THiMapPlan& s) { s.tiles[2].dropEoi = true; }, nullptr,
       EQkOk, 2, EQkInvalidData},
      {"JPEG stream cut", nullptr, [](auto& b, auto& l) { b.resize(l.tileData[2] + l.tileDataSize[2] / 2); },
       EQkOk, 2, EQkInvalidData},
      {"JPEG scan header broken", nullptr, [](auto& b, auto& l) {
         // the stored rest starts with the start-of-scan marker and its length
         b[l.tileData[2] + 4 + 3] = 0x03;
       }, EQkOk, 2, EQkInvalidData},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    THiMapPlan plan = base;
    if (c.plan) c.plan(plan);
    THiMapLayout layout;
    std::vector<u8> bytes;
    ASSERT_EQ(HiMapBuild(plan, &bytes, &layout), 0);
    if (c.bytes) c.bytes(bytes, layout);
    ASSERT_EQ(HiMapWriteBytes(bytes, Host()), 0);
    // A marker that is not null and is not dereferenced: a failed create must leave the caller's
    // pointer as it was.
    TQkHeightDatabase* earlier = reinterpret_cast<TQkHeightDatabase*>(0x1234);
    TQkHeightDatabase* db = earlier;
    LogCapture log;
    const int rc = QkHeightDatabaseCreate(&db, kPath);
    EXPECT_EQ(rc, c.create);
    if (rc != EQkOk) {
      EXPECT_EQ(db, earlier);
      EXPECT_GE(log.Count("c1"), 1u);
    } else {
      const THiMapTile& t = plan.tiles[c.tile];
      // Rebuilds the south-western node from the sector and tile numbers; adding 30 below lands in
      // the middle of the tile. n may come from the base plan, because the row that changes the
      // cells per tile does not get past the create.
      const long nLat = (static_cast<long>(t.sectorLat) * plan.tilesPerSectorLat + t.tileLat) * n;
      const long nLon = (static_cast<long>(t.sectorLon) * plan.tilesPerSectorLon + t.tileLon) * n;
      const double p[3] = {HiMapLatOfNode(plan, nLat + 30), HiMapLonOfNode(plan, nLon + 30), 0};
      s16 out[2] = {0, 0};
      // Drops the lines of the create, so the c1t line counted below belongs to this lookup.
      log.Clear();
      EXPECT_EQ(QkHeightDatabaseGet(db, p, out), c.get);
      if (c.get != EQkOk) {
        EXPECT_EQ(out[0], kQkHeightNone);
        EXPECT_EQ(out[1], kQkHeightQualityNone);
        EXPECT_GE(log.Count("c1t"), 1u);
        // Recorded missing: the next lookup answers at once.
        EXPECT_EQ(QkHeightDatabaseGet(db, p, out), EQkNotFound);
      }
      EXPECT_EQ(QkHeightDatabaseDestroy(&db), EQkOk);
    }
    EXPECT_EQ(ReadAll(Host()), bytes);  // the reader never writes
  }
}

// Covers refusals by the create, by the lookup and by the calls that take a handle. A missing
// pointer gives the general error in the calls below, except that destroying an empty handle has a
// code of its own.
TEST_F(HiMap, BadArgumentsAreRefused) {
  THiMapPlan plan;
  plan.tiles.push_back(HiMapTileOfNode(plan, 8000, 11000, HiMapTileKind::kRaw));
  Open(plan);
  LogCapture log;
  // 306 characters. The length is refused with a different code from that of a file that is not
  // there.
  const std::string longPath = "/data/" + std::string(300, 'h');
  TQkHeightDatabase* other = nullptr;
  EXPECT_EQ(QkHeightDatabaseCreate(&other, longPath.c_str()), EQkInvalidArgument);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(QkHeightDatabaseCreate(&other, "/data/none.db"), EQkFileNotFound);
  EXPECT_EQ(QkHeightDatabaseCreate(nullptr, kPath), EQkGeneralError);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN, infinity, a latitude beyond 90 and a longitude beyond -180.
  const double bad[][3] = {{nan, 6.0, 0}, {46.0, std::numeric_limits<double>::infinity(), 0},
                           {90.5, 6.0, 0}, {46.0, -180.5, 0}};
  // Starts at 1, so finding the none mark proves that a refused lookup wrote to it.
  s16 out[2] = {1, 1};
  for (const auto& p : bad) {
    EXPECT_EQ(QkHeightDatabaseGet(db_, p, out), EQkInvalidArgument);
    EXPECT_EQ(out[0], kQkHeightNone);
  }
  EXPECT_GE(log.Count("c1q"), 4u);
  const double p[3] = {46.0, 6.0, 0};
  EXPECT_EQ(QkHeightDatabaseGet(nullptr, p, out), EQkGeneralError);
  EXPECT_EQ(QkHeightDatabaseGet(db_, nullptr, out), EQkGeneralError);
  EXPECT_EQ(QkHeightDatabaseLoad(nullptr), EQkGeneralError);
  EXPECT_EQ(QkHeightDatabaseDestroy(&other), EQkNullPointer);
}

// ---- two threads ---------------------------------------------------------------------------

TEST_F(HiMap, LookupsAndMaintenanceLoadsShareTheHandle) {
  // 25 tiles compete for the four cache slots while a second thread loads the queued neighbours,
  // so tiles are replaced all the time by both threads. Each answer is compared with the height
  // computed for its node; a tile swapped or half written during a lookup would show as a wrong
  // value.
  THiMapPlan plan;
  const int n = plan.cellsPerTileLat;
  const long lat0 = HiMapNodeLat(plan, 42.0), lon0 = HiMapNodeLon(plan, 2.0);  // tiles 2..6
  for (int dy = 0; dy < 5; ++dy)
    for (int dx = 0; dx < 5; ++dx) {
      THiMapTile t = HiMapTileOfNode(plan, lat0 + dy * n, lon0 + dx * n,
                                     (dx + dy) % 2 ? HiMapTileKind::kJpeg : HiMapTileKind::kRaw);
      if (t.kind == HiMapTileKind::kJpeg) {
        t.scale = 2;
        // Up to 440, different for each tile, so a height taken from the wrong JPEG tile does not
        // match.
        t.offset = static_cast<s16>(100 * dy + 10 * dx);
        t.image.assign(static_cast<size_t>(n) * n, 0);
        for (int r = 0; r < n; ++r)
          for (int c = 0; c < n; ++c) t.image[r * n + c] = static_cast<u8>(4 * (r / 8) + (c / 8));
      }
      plan.tiles.push_back(t);
    }
  Open(plan);
  std::atomic<bool> done{false};
  std::atomic<int> loads{0};
  // Plays the maintenance task: it polls the loading byte and runs a load when it is set. Nothing
  // between here and the join may return early, since destroying a thread that is still joinable
  // ends the program. That is why the walk uses ADD_FAILURE and not ASSERT.
  std::thread maintenance([&] {
    while (!done.load()) {
      if (db_->loading.load() != 0) {
        QkHeightDatabaseLoad(db_);
        ++loads;
      } else {
        std::this_thread::yield();
      }
    }
  });
  // A walk over the 5 x 5 tiles: edges, corners and cache misses in every order.
  u32 seed = 12345;
  int wrong = 0;
  for (int i = 0; i < 20000 && wrong < 5; ++i) {
    // A linear congruential step that wraps at 32 bits. The fixed seed makes the walk the same in
    // each run, though not how the threads interleave. The shifts leave out the low bits, which
    // repeat quickly in such a generator.
    seed = seed * 1664525u + 1013904223u;
    const long dLat = (seed >> 8) % (5 * n), dLon = (seed >> 20) % (5 * n);
    const int dy = static_cast<int>(dLat / n), dx = static_cast<int>(dLon / n);
    const int r = static_cast<int>(dLat % n), c = static_cast<int>(dLon % n);
    // For node 70,0 the tile is dy = 1, dx = 0, a JPEG one, with r = 10 and c = 0: 2 x 4 + 100 =
    // 108.
    const s16 want = (dx + dy) % 2 ? static_cast<s16>(2 * (4 * (r / 8) + (c / 8)) + 100 * dy + 10 * dx)
                                   : HiMapRawDefault(r, c);
    s16 out[2] = {0, 0};
    const int rc = At(plan, lat0 + dLat, lon0 + dLon, out);
    if (rc != EQkOk || out[0] != want) {
      ++wrong;
      ADD_FAILURE() << "node " << dLat << "," << dLon << ": " << rc << " " << out[0] << " != " << want;
    }
  }
  // The first edge query set the loading byte; it stays set until a maintenance pass ran.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The thread must still be running here. If done were set first, it could leave with a load
  // queued and the byte would stay set. The deadline turns a hang into a failed check.
  while (db_->loading.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  done = true;
  maintenance.join();
  EXPECT_EQ(db_->loading.load(), 0);
  EXPECT_GT(loads.load(), 0);
}

// ---- the data maker -------------------------------------------------------------------------

TEST_F(HiMap, ScenarioDatabaseAnswersTheScenarioHeight) {
  // Runs the real command-line tool. It writes to the host path, and the database then opens the
  // same file under its handset path.
  const std::string tool = std::string(SORVANE_BINARY_DIR) + "/tools/sorvane-himap";
  const std::string scenario = std::string(SORVANE_SOURCE_DIR) + "/data/scenarios/open-sky.xml";
  const std::string command = tool + " " + scenario + " --tilt 2 --out " + Host() + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_EQ(QkHeightDatabaseCreate(&db_, kPath), EQkOk);
  // open-sky.xml: 46.5197, 6.6323, 450 m; one cell (60") north the plane is 2 m higher.
  const double at[3] = {46.5197, 6.6323, 450.0};
  // 1/60 degree is one 60-second cell, so this point rounds to the next node north in the same
  // column.
  const double north[3] = {46.5197 + 1.0 / 60, 6.6323, 450.0};
  s16 out[2] = {0, 0};
  ASSERT_EQ(QkHeightDatabaseGet(db_, at, out), EQkOk);
  EXPECT_EQ(out[0], 450);
  EXPECT_EQ(out[1], 10);
  ASSERT_EQ(QkHeightDatabaseGet(db_, north, out), EQkOk);
  EXPECT_EQ(out[0], 452);
}

// ---- the JPEG decoder ----------------------------------------------------------------------

TEST(JpegDecoder, EveryCutOfAStreamFailsCleanly) {
  // Builds a one-tile file and joins its two stored parts back into a complete JPEG stream. That
  // stream must decode first, so that the failures further down are due to the cuts alone. As
  // above, flat 8 x 8 blocks make an exact comparison possible.
  THiMapPlan plan;
  plan.cellsPerTileLat = plan.cellsPerTileLon = 32;
  THiMapTile t = HiMapTileOfNode(plan, 8000, 11000, HiMapTileKind::kJpeg);
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c) t.image.push_back(static_cast<u8>(200 - 20 * (r / 8) + (c / 8)));
  plan.tiles = {t};
  std::vector<u8> file;
  THiMapLayout layout;
  ASSERT_EQ(HiMapBuild(plan, &file, &layout), 0);
  // The whole stream: the tile's cookie (the third), then its stored rest after scale and offset.
  const u32 sizes = 16 + 8 + 12 + 2;
  // The table of two-byte cookie sizes starts at 38; the third size is at 42, low byte first.
  const u32 cookieSize = file[sizes + 4] | (file[sizes + 5] << 8);
  const u32 cookieAt = sizes + 2 * layout.cookieCount + 4;
  std::vector<u8> stream(file.begin() + cookieAt, file.begin() + cookieAt + cookieSize);
  stream.insert(stream.end(), file.begin() + layout.tileData[0] + 4,
                file.begin() + layout.tileData[0] + layout.tileDataSize[0]);
  u8** rows = nullptr;
  ASSERT_EQ(QkJpegAllocArray(32, kQkHeightJpegRows, &rows), EQkOk);
  std::vector<u8> out(32 * 32);
  u32 written = 0;
  ASSERT_EQ(QkJpegDecompressFromBuff(stream.data(), static_cast<u32>(stream.size()), 32, 32,
                                     out.data(), 1024, rows, kQkHeightJpegRows, &written), EQkOk);
  EXPECT_EQ(written, 1024u);
  EXPECT_EQ(out, t.image);
  // The size in the stream has to match the one asked for: 32 rows are refused where 16 are
  // expected. The next call refuses an output buffer of 1000 bytes for a picture of 1024.
  EXPECT_EQ(QkJpegDecompressFromBuff(stream.data(), static_cast<u32>(stream.size()), 32, 16,
                                     out.data(), 1024, rows, kQkHeightJpegRows, &written),
            EQkInvalidData);
  EXPECT_EQ(QkJpegDecompressFromBuff(stream.data(), static_cast<u32>(stream.size()), 32, 32,
                                     out.data(), 1000, rows, kQkHeightJpegRows, &written),
            EQkInvalidData);
  LogCapture log;
  // Takes each proper prefix, down to a single byte and up to the stream without its last byte.
  // Rows decoded before the cut may already be in out, but never more than the 1024 bytes it
  // holds.
  for (size_t length = 1; length < stream.size(); ++length) {
    std::vector<u8> cut(stream.begin(), stream.begin() + length);  // exactly sized for ASan
    ASSERT_EQ(QkJpegDecompressFromBuff(cut.data(), static_cast<u32>(length), 32, 32, out.data(),
                                       1024, rows, kQkHeightJpegRows, &written),
              EQkInvalidData) << length;
    ASSERT_LE(written, 1024u);
  }
  // The capture started after the two refused calls, so these lines come from the cuts, at least
  // one for each.
  EXPECT_GE(log.Count("c1j"), stream.size() - 1);
  EXPECT_EQ(QkJpegFreeArray(&rows), EQkOk);
  EXPECT_EQ(rows, nullptr);
  // Freeing sets the pointer to null, so a second call is reported and releases nothing twice.
  EXPECT_EQ(QkJpegFreeArray(&rows), EQkNullPointer);
  EXPECT_EQ(QkJpegFreeArray(nullptr), EQkInvalidArgument);
  // Zero rows count as success and give a null array, so there is nothing to free afterwards.
  EXPECT_EQ(QkJpegAllocArray(32, 0, &rows), EQkOk);
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(QkJpegAllocArray(32, 8, nullptr), EQkInvalidArgument);
}

}  // namespace
